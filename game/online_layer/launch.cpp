// The relaunch into a match and back: command lines as argument vectors, the opening script in
// a private directory, the end message, and the detached start of the next process.
#include "online_layer/launch.h"

#include <SDL.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "online_layer.h"
#include "online_layer/menu.h"

extern char** environ;

namespace qel::online {

// Each value is an argument of its own, with no shell between, so spaces in a name or path arrive
// intact. The save path is left out when empty.
std::vector<std::string> match_arguments(const MatchCommand& c) {
    std::vector<std::string> arguments{c.exe,
                                       "--online-server", c.server,
                                       "--online-name", c.name,
                                       "--online-resume", "env",
                                       "--online-seat", std::to_string(c.seat),
                                       "--online-peer", std::to_string(c.peer),
                                       "--online-match", std::to_string(c.match_id),
                                       "--online-room", std::to_string(c.room)};
    if (!c.save_path.empty()) arguments.insert(arguments.end(), {"--save-path", c.save_path});
    return arguments;
}

std::vector<std::string> return_arguments(const std::string& exe, const std::string& message,
                                          const std::string& save_path) {
    std::vector<std::string> arguments{exe};
    if (!message.empty()) {
        std::string quoted = message;
        // The message travels as one argument with its double quotes turned into single ones.
        for (char& c : quoted)
            if (c == '"') c = '\'';
        arguments.insert(arguments.end(), {"--online-ended", quoted});
    }
    if (!save_path.empty()) arguments.insert(arguments.end(), {"--save-path", save_path});
    return arguments;
}

// The order decides: a match that never ended gives a text only for a non-zero result, and leaving
// here comes before any reason. After that the first matching word wins, so "left during startup"
// counts as left. An empty result means there is nothing to tell.
std::string end_message(const MatchEnd& end, int result) {
    if (!end.ended) return result != 0 ? "the match could not start" : "";
    if (end.left_here) return "you left the match";
    if (end.reason.find("left") != std::string::npos) return "the other player left the match";
    if (end.reason.find("startup") != std::string::npos) return "the other player's game did not start the match";
    if (end.reason.find("timed out") != std::string::npos) return "the connection to the other player was lost";
    return "the match ended: " + end.reason;
}

namespace {

// lstat looks at the path itself, so a symbolic link is refused even if it leads to a directory.
// The mode may give group and others nothing: 0700 passes, 0750 does not.
bool own_private_directory(const std::string& path) {
    struct stat info {};
    return lstat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode) && info.st_uid == geteuid() &&
           (info.st_mode & 0077) == 0;
}

}  // namespace

// Prefers the session's runtime directory, then a directory named after the user id under TMPDIR
// or /tmp. Relative paths in either variable are ignored.
std::string private_directory() {
    if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime != nullptr && *runtime == '/')
        if (own_private_directory(runtime)) return runtime;
    const char* tmp = std::getenv("TMPDIR");
    const std::string base = tmp != nullptr && *tmp == '/' ? tmp : "/tmp";
    const std::string path = base + "/qel-online-" + std::to_string(geteuid());
    // An existing directory is no error here, but mkdir then says nothing about its owner or mode,
    // so the check below decides for both cases.
    if (mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return {};
    return own_private_directory(path) ? path : std::string{};
}

bool write_private_file(const std::string& path, const std::string& text) {
    // O_EXCL makes the call fail when the name exists, so a caller that reuses a name must remove
    // the old file first.
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    std::size_t done = 0;
    // write may take only part of the text, so the loop continues from what is done; an error or
    // zero ends it.
    while (done < text.size()) {
        const ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
    }
    // close can report a late write error, so it counts as well. After any failure the partial
    // file is removed and no half script stays behind.
    const bool closed = close(fd) == 0;
    if (done == text.size() && closed) return true;
    unlink(path.c_str());
    return false;
}

namespace {

bool output_is_open(int fd) {
    struct stat info {};
    return fstat(fd, &info) == 0;
}

bool g_outputs_closed_at_start = false;

// Drops inherited variables named in the changes before adding the new values, so the child does
// not get the old and new value side by side. A change marked remove is only dropped.
std::vector<std::string> child_environment(const std::vector<EnvironmentChange>& changes) {
    std::vector<std::string> result;
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
        const std::string text = *entry;
        const std::string name = text.substr(0, text.find('='));
        bool replaced = false;
        for (const EnvironmentChange& change : changes) replaced = replaced || change.name == name;
        if (!replaced) result.push_back(text);
    }
    for (const EnvironmentChange& change : changes)
        if (!change.remove) result.push_back(change.name + "=" + change.value);
    return result;
}

}  // namespace

bool spawn_game(const std::vector<std::string>& arguments, const std::vector<EnvironmentChange>& environment,
                bool fresh_log) {
    if (arguments.empty()) return false;
    // Pushes out our buffered text before the child starts writing to the same outputs.
    std::fflush(stdout);
    std::fflush(stderr);
    const std::filesystem::path exe(arguments.front());
    const std::string directory = exe.parent_path().string();
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attributes);
    // A new session detaches the child from our terminal and process group, so it can outlive this
    // process.
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    if (!directory.empty()) posix_spawn_file_actions_addchdir_np(&actions, directory.c_str());
    // The log is used only when neither output leads anywhere. The flag is needed because held
    // streams look open by now, although they lead to /dev/null.
    if (g_outputs_closed_at_start || (!output_is_open(1) && !output_is_open(2))) {
        const std::string log = (directory.empty() ? std::string(".") : directory) + "/online.log";
        const int flags = O_WRONLY | O_CREAT | (fresh_log ? O_TRUNC : O_APPEND);
        posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), flags, 0644);
        // Standard error shares the descriptor's file position with standard output, so the two do
        // not overwrite each other in the log.
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
    }
    // Nothing of ours but the three standard streams reaches the child.
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    // The pointer arrays below refer into these strings, so env and arguments must stay unchanged
    // until posix_spawn returns.
    std::vector<std::string> env = child_environment(environment);
    std::vector<char*> argv, envp;
    for (const std::string& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    for (const std::string& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    pid_t child = 0;
    // posix_spawn returns the error number itself, with 0 for success. The child is not waited
    // for.
    const int failed = posix_spawn(&child, arguments.front().c_str(), &actions, &attributes, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    return failed == 0;
}

bool hold_standard_streams() {
    // Read before the loop, as afterwards /dev/null makes every held descriptor look open.
    const bool closed = !output_is_open(1) && !output_is_open(2);
    for (int fd = 0; fd <= 2; ++fd) {
        if (output_is_open(fd)) continue;
        // The lowest free number: this one, as those below it are open.
        const int held = open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
        // If open gave another number, the file is moved to the wanted one and the spare closed.
        if (held >= 0 && held != fd) {
            dup2(held, fd);
            close(held);
        }
    }
    // Once true it stays true: a second call finds the streams held and would otherwise report
    // them as open.
    g_outputs_closed_at_start = g_outputs_closed_at_start || closed;
    return closed;
}

namespace {

// Its initialiser makes the call before main. The flag above starts from a constant, which is set
// earlier, so it is not reset afterwards.
[[maybe_unused]] const bool g_streams_held = hold_standard_streams();

}  // namespace

// Only records the end and logs it; qel_online_after_match later turns the record into the message
// for the next process.
void match_finished(bool left_here, const std::string& reason) {
    MatchEnd& end = match_end();
    end.ended = true;
    end.left_here = left_here;
    end.reason = reason;
    std::fprintf(stderr, "online: match ended (%s) %s\n", left_here ? "left here" : "not here", reason.c_str());
    std::fflush(stderr);
}

// Writes the opening script, starts the match process and then ends this one. Until the start
// succeeds, each failure shows a message and returns to the room with the client kept.
void restart_into_match() {
    Ui& u = ui();
    Identity& id = identity();
    zorazoriz::RoomClient* client = u.client.get();
    const bool in_room = client != nullptr && client->room != 0;
    // The host takes seat 0; everyone else, also without a room, takes seat 1. The seat is part of
    // the script's name, so two players on one machine do not share a file.
    const int seat = in_room && client->self_id == client->host_id ? 0 : 1;
    const std::vector<Mode>& all = modes();
    // A mode outside the list gives null instead of an index past the end.
    const Mode* chosen = u.mode >= 0 && static_cast<std::size_t>(u.mode) < all.size() ? &all[static_cast<std::size_t>(u.mode)] : nullptr;
    const std::string directory = private_directory();
    const std::string script =
        directory + "/qel_online_" + std::to_string(u.match_id) + "_" + std::to_string(seat) + ".opening";
    if (directory.empty()) {
        show_message("could not restart the game", Screen::room_screen);
        return;
    }
    // The file is created exclusively, so one left from an earlier try with the same match and
    // seat would make the write fail.
    unlink(script.c_str());
    if (!write_private_file(script, opening_script(u.mode, chosen, u.values.data()))) {
        show_message("could not restart the game", Screen::room_screen);
        return;
    }
    MatchCommand command{id.exe, id.server, id.name, seat, u.peer, u.match_id,
                         client != nullptr ? client->room : u16{0}, id.save_path};
    // The script's path and the room token go through the environment. An inherited
    // VANTLE_NETPLAY_SCRIPT is removed so that it does not reach the match.
    const std::vector<EnvironmentChange> environment{
        {"VANTLE_NETPLAY_OPENING", script, false},
        {"VANTLE_NETPLAY_SCRIPT", "", true},
        {"VANTLE_ONLINE_TOKEN", std::to_string(client != nullptr ? client->token : 0u), false}};
    if (!spawn_game(match_arguments(command), environment, true)) {
        unlink(script.c_str());
        show_message("could not restart the game", Screen::room_screen);
        return;
    }
    // Given up only now that the new process exists; earlier, a failed start would have cost the
    // player the room.
    if (client != nullptr) client->abandon();
    u.client.reset();
    u.screen = Screen::closed;
    // With video running, a quit event lets the main loop end in its normal way.
    if (SDL_WasInit(SDL_INIT_VIDEO) != 0) {
        SDL_Event quit{};
        quit.type = SDL_QUIT;
        SDL_PushEvent(&quit);
        return;
    }
    // _Exit runs no destructors and flushes no streams, so the log text has to be pushed out
    // first.
    std::fflush(stderr);
    std::_Exit(0);
}

}  // namespace qel::online

void qel_online_after_match(int result) {
    using namespace qel::online;
    const Identity& id = identity();
    // Only a process started with --online-resume goes back to the game; a plain run ends here.
    if (!id.in_match) return;
    std::string message = end_message(match_end(), result);
    for (char& c : message)
        if (c == '"') c = '\'';
    std::fprintf(stderr, "online: back to the game (%s)\n", message.c_str());
    const char* driver = std::getenv("SDL_VIDEODRIVER");
    // With SDL's dummy video driver nothing is relaunched.
    if (driver != nullptr && std::strcmp(driver, "dummy") == 0) return;
    // Appends to the log, so the match's own lines stay; the start of a match empties it.
    spawn_game(return_arguments(id.exe, message, id.save_path), {}, false);
}
