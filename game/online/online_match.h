// The online match set-up of a match process, run by the entry point before the netplay
// arguments are parsed: it rejoins the room server ("--online-resume", the session the menu's
// process left) or starts a match from the command line ("--online-host", "--online-join"),
// hands the room client to the process-wide relay bridge and replaces the online options by
// "--netplay-bind", "--netplay-peer", "--netplay-seat" and "--netplay-session" on loopback.
// Main thread only; it blocks until the match can start or fails.
#pragma once

#include <string>
#include <vector>

namespace zorazoriz {

// True: the arguments are ready for the netplay parser (unchanged when no online match was
// asked for). False: error holds the reason, printed after "online: " by the caller.
bool prepare_online_match(std::vector<std::string>& arguments, const char* online_tag, std::string& error);

}  // namespace zorazoriz
