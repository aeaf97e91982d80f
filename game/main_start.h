// The program's start-up: the command line filtered, the netplay launch and the online step,
// the run options filled with the game's callbacks, the game layer installed in order, the
// saved display choices added, and the session run. Outside calls go through a table so that
// tests can watch them.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "session/run_options.h"
#include "scene/city/city.h"

namespace qel {

extern const char kBuildIdentity[];    // 64 lower-case hex digits
extern const char kContentIdentity[];  // 64 lower-case hex digits
extern const char kGameId[];

struct MainCalls {
    void (*install_crash_report)(const char* build_identity);
    qelscene::NetplaySetup (*scene_netplay_setup)();
    std::shared_ptr<vantle::GbaNetplayLaunch> (*make_netplay_launch)(const char* game_id, const char* build_identity,
                                                                     const char* content_identity,
                                                                     qelscene::NetplaySetup setup);
    bool (*prepare_online_match)(std::vector<std::string>& arguments, const char* online_tag, std::string& error);
    void (*parse_netplay_arguments)(std::vector<std::string>& arguments, vantle::GbaNetplayLaunch& launch);
    void (*scene_netplay)(vantle::GbaNetplayLaunch& launch);
    int (*set_function_hook_enabled)(const char* name, int enabled);
    void (*scene_install)(vantle::RunOptions* options);
    void (*pc_controls_install)(vantle::RunOptions* options, const char* argv0);
    void (*online_install)(vantle::RunOptions* options, int argc, char** argv, const char* online_tag);
    void (*pc_controls_startup_args)(std::vector<std::string>& arguments);
    int (*run_game)(int argc, const char* const* argv, const vantle::RunOptions& options);
    void (*online_after_match)(int exit_code);
    // Checks the session's arguments before anything is installed or written: -1 to go on,
    // else the exit code (the usage for --help, one line for a refused argument).
    int (*check_arguments)(int argc, const char* const* argv);
};

// The real calls.
MainCalls program_calls();

// The online layer's build tag: "qel-pc-" and the first 16 digits of the build identity.
std::string online_tag();

int qel_main(int argc, char** argv, const MainCalls& calls);

}  // namespace qel
