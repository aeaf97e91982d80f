/*
 * Turns the command line into a configured session and runs it. The arguments are filtered,
 * rewritten by the online step, read by the netplay parser and then checked; a failure in one of
 * the last three ends the start before the game layer is installed. After that the run options are
 * filled, the hooks enabled, and the scene, controls and online layers installed on the same
 * options object. The session runs last, and its result goes to the online layer and back to the
 * caller.
 */
#include "main_start.h"

#include <cstdio>
#include <cstring>
#include <exception>
#include <filesystem>

#include "crash_report.h"
#include "launch/session_config.h"
#include "multiplayer/netplay_launch.h"
#include "game_hooks.h"
#include "online_layer.h"
#include "pc_controls.h"
#include "rom_patch.h"

namespace qel {

// online_tag reads 16 characters from the build identity without looking for its end, so it must
// be at least that long.
const char kBuildIdentity[] = QEL_BUILD_IDENTITY;
const char kContentIdentity[] = QEL_CONTENT_IDENTITY;
const char kGameId[] = "vedividera-rav";

namespace {

constexpr const char kTitle[] = "Varnhollow Ridozav";

// The arguments as the online layer and the netplay parser read and rewrite them; the
// session's argument pointers point into these strings, so they live until process exit.
std::vector<std::string>& arg_strings() {
    static std::vector<std::string> strings;
    return strings;
}

struct FilteredArguments {
    std::vector<std::string> kept;
    bool headless = false;
    bool display_chosen = false;
};

// Drops "--no-launcher" and "--online-ended" with its value (never argument 0) and notes what
// the kept ones say about the display.
FilteredArguments filter_arguments(int argc, char** argv) {
    // For example, "qel --online-ended 5 --tcp" keeps "qel --tcp" and sets headless. The dropped
    // value is skipped unread, so it cannot set either flag.
    FilteredArguments out;
    for (int i = 0; i < argc; ++i) {
        const std::string argument = argv[i];
        if (i > 0 && argument == "--no-launcher") continue;
        if (i > 0 && argument == "--online-ended") {
            ++i;
            continue;
        }
        if (argument == "--no-window" || argument == "--frames" || argument == "--tcp" ||
            argument == "--replay-diagnostic")
            out.headless = true;
        // Compares the first 12 characters, so "--fullscreen=1" counts as well as "--fullscreen".
        if (argument.compare(0, 12, "--fullscreen") == 0 || argument == "--linear-filter" ||
            argument == "--sharp-filter")
            out.display_chosen = true;
        out.kept.push_back(argument);
    }
    return out;
}

int check_session_arguments(int argc, const char* const* argv) {
    // The parsed values are dropped on return; this pass just judges the arguments, and run_game
    // is given the argument strings themselves.
    vantle::Args args;
    std::string message;
    if (!vantle::parse_cli(argc, argv, args, &message)) {
        std::fprintf(stderr, "[vantle:runtime] %s\n", message.c_str());
        return 1;
    }
    if (!args.help) return -1;
    const std::string program = argc > 0 ? std::filesystem::path(argv[0]).filename().string() : "qel";
    std::fputs(vantle::session_usage(program).c_str(), stdout);
    return 0;
}

std::shared_ptr<vantle::GbaNetplayLaunch> make_launch(const char* game_id, const char* build, const char* content,
                                                      qelscene::NetplaySetup setup) {
    return vantle::make_gba_netplay_launch(game_id, build, content, setup);
}

}  // namespace

std::string online_tag() {
    std::string tag = "qel-pc-";
    tag.append(kBuildIdentity, 16);
    return tag;
}

MainCalls program_calls() {
    // The entries are positional and must follow the field order of MainCalls. Each field has a
    // different function type, so a swapped pair does not compile.
    return MainCalls{install_crash_report,
                     qelscene::qel_scene_netplay_setup,
                     make_launch,
                     zorazoriz::prepare_online_match,
                     vantle::parse_gba_netplay_arguments,
                     qelscene::qel_scene_netplay,
                     gba_mod_set_function_hook_enabled,
                     qelscene::qel_scene_install,
                     qel_pc_controls_install,
                     qel_online_install,
                     qel_pc_controls_startup_args,
                     vantle::run_game,
                     qel_online_after_match,
                     check_session_arguments};
}

int qel_main(int argc, char** argv, const MainCalls& calls) {
    // Comes first so that a crash in the later start-up steps is reported too; the identity is a
    // static array and so lives as long as the handlers need it.
    calls.install_crash_report(kBuildIdentity);
    FilteredArguments arguments = filter_arguments(argc, argv);

    vantle::RunOptions options{};
    vantle::set_run_option_defaults(options);
    const qelscene::NetplaySetup setup = calls.scene_netplay_setup();
    std::shared_ptr<vantle::GbaNetplayLaunch> launch =
        calls.make_netplay_launch(kGameId, kBuildIdentity, kContentIdentity, setup);
    launch->supported_devices = 1;
    // The options refer to the same launch object that the netplay parser and scene_netplay fill
    // in further down.
    options.netplay_launch = launch;

    std::vector<std::string>& strings = arg_strings();
    strings = arguments.kept;
    const std::string tag = online_tag();
    std::string error;
    // Runs before the netplay parser because it may rewrite the arguments that the parser then
    // reads. The headless and display flags were set earlier, so they reflect the player's own
    // arguments.
    if (!calls.prepare_online_match(strings, tag.c_str(), error)) {
        std::fprintf(stderr, "online: %s\n", error.c_str());
        return 1;
    }
    try {
        calls.parse_netplay_arguments(strings, *launch);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "netplay: %s\n", e.what());
        return 1;
    }
    std::vector<const char*> session;
    // Pointers are taken after both rewriting steps, since a later change to the strings could
    // leave them dangling.
    for (const std::string& s : strings) session.push_back(s.c_str());
    // Nothing is written beside the program (config.ini, settings) before the arguments hold.
    if (const int code = calls.check_arguments(static_cast<int>(session.size()), session.data()); code >= 0)
        return code;
    if (launch->enabled) calls.scene_netplay(*launch);

    options.title = kTitle;
    options.expected_rom_sha1 = VANTLE_EXPECTED_ROM_SHA1;
    options.rom_preparation = restore_multiplayer_menu;
    options.ground_layer_predicate = ground_layer_is_affine;
    options.window_resizable = 1;
    options.fps_readout = 1;
    options.debug_command = debug_tcp_command;
    if (g_link_irq_registered) calls.set_function_hook_enabled("qel.link_irq", 1);
    if (g_mp_event_registered) calls.set_function_hook_enabled("qel.mp_events", 1);

    calls.scene_install(&options);
    calls.pc_controls_install(&options, argv[0]);
    // Gets the original argc and argv, which still hold the options that filter_arguments dropped.
    calls.online_install(&options, argc, argv, tag.c_str());

    // The saved display choices go before the player's arguments: those override them, and a
    // value option given last must not take one of them as its value.
    std::vector<std::string> display_choices;
    // With "qel --tag" as the session and one saved choice, the result is "qel", the choice,
    // "--tag". The strings of display_choices are declared outside this block because session
    // points into them until run_game returns.
    if (!arguments.headless && !arguments.display_chosen) {
        calls.pc_controls_startup_args(display_choices);
        std::vector<const char*> with_choices;
        if (!session.empty()) with_choices.push_back(session.front());
        for (const std::string& s : display_choices) with_choices.push_back(s.c_str());
        if (!session.empty()) with_choices.insert(with_choices.end(), session.begin() + 1, session.end());
        session = std::move(with_choices);
    }
    const int result = calls.run_game(static_cast<int>(session.size()), session.data(), options);
    calls.online_after_match(result);
    return result;
}

}  // namespace qel
