// The match launch: the opening script, the two command lines, the detached process start,
// the match-end callback and the end message.
#pragma once

#include <string>
#include <vector>

#include "common/types.h"
#include "online_layer/layer_state.h"

namespace qel::online {

struct ScriptPress {
    u32 first;
    u32 last;
    u32 keys;
};

// The presses of one seat's opening: the common six, then for seat 0 the mode and settings.
std::vector<ScriptPress> opening_presses(int seat, int mode, const Mode* chosen, const u8* values);
// The file's text: seat 0's lines, then seat 1's.
std::string opening_script(int mode, const Mode* chosen, const u8* values);
u32 match_id_for(u64 now, u16 room);

struct MatchCommand {
    std::string exe;
    std::string server;
    std::string name;
    int seat = 1;
    u32 peer = 0;
    u32 match_id = 0;
    u16 room = 0;
    std::string save_path;
};
// The match process's arguments; the room token goes in its environment, never here.
std::vector<std::string> match_arguments(const MatchCommand& command);
std::vector<std::string> return_arguments(const std::string& exe, const std::string& message,
                                          const std::string& save_path);
std::string end_message(const MatchEnd& end, int result);

// The per-user directory for opening scripts (0700, ours), created when missing; empty when it
// cannot be had safely.
std::string private_directory();
// Writes `text` to a new file `path` (exclusive, no link followed, 0600); false on any failure.
bool write_private_file(const std::string& path, const std::string& text);

// Starts `arguments` detached in the executable's directory with `environment` changes
// (name, value; an empty value removes it). False when the process was not created.
struct EnvironmentChange {
    std::string name;
    std::string value;
    bool remove = false;
};
bool spawn_game(const std::vector<std::string>& arguments, const std::vector<EnvironmentChange>& environment,
                bool fresh_log);

// Puts /dev/null on descriptors 0 to 2 where they are closed, so that the files and sockets the
// program opens never take their numbers (its output would go into them: a socket ends the
// process by SIGPIPE). Run before main. True when standard output and standard error were both
// closed: the relaunches then still write to online.log.
bool hold_standard_streams();

void match_finished(bool left_here, const std::string& reason);
void restart_into_match();

}  // namespace qel::online
