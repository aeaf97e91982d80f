// Chooser back ends: zenity started with posix_spawn and an argument vector (no shell, so a
// title or a path can never become a command), or a terminal prompt.
#include "ui/file_dialog.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string_view>

extern char** environ;

namespace vantle {
namespace {

// Everything a child writes before it closes its end.
std::string read_to_end(int fd) {
    // An interrupted read is tried again, while a real read error ends the loop like end of file,
    // so the caller gets whatever arrived before it.
    std::string out;
    char buffer[4096];
    while (true) {
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return out;
        out.append(buffer, static_cast<std::size_t>(got));
    }
}

// One line typed on the terminal, without its line feed; nullopt at the end of input with
// nothing typed. Read a byte at a time so nothing after the line is taken from the terminal.
std::optional<std::string> read_line(int fd) {
    std::string line;
    while (true) {
        char c = 0;
        const ssize_t got = ::read(fd, &c, 1);
        if (got < 0 && errno == EINTR) continue;
        // Text typed before the end of input counts as a line even without its line feed. A read
        // error is handled the same way as the end.
        if (got <= 0) return line.empty() ? std::nullopt : std::optional<std::string>(line);
        if (c == '\n') return line;
        line.push_back(c);
    }
}

// A variable that is set but empty counts as unset.
bool env_set(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr && value[0] != '\0';
}

// zenity's full path when it is installed on the PATH, else empty.
std::string find_zenity() {
    const char* path = std::getenv("PATH");
    // Without a PATH two standard directories are searched. The last element has no colon after
    // it: find gives npos, substr then takes the whole rest, and the loop ends after that
    // candidate.
    std::string_view rest = path != nullptr ? path : "/usr/bin:/bin";
    while (true) {
        const std::size_t colon = rest.find(':');
        const std::string dir(rest.substr(0, colon));
        // An empty PATH element means the current directory, as in a shell: "/usr/bin::/opt" tries
        // /usr/bin/zenity, ./zenity, then /opt/zenity.
        const std::string candidate = (dir.empty() ? std::string(".") : dir) + "/zenity";
        if (::access(candidate.c_str(), X_OK) == 0) return candidate;
        if (colon == std::string_view::npos) return {};
        rest.remove_prefix(colon + 1);
    }
}

// Runs program with args, its standard output captured into output when given. Returns the exit
// status, or -1 when it could not run or did not exit normally.
int run_program(const std::string& program, const std::vector<std::string>& args, std::string* output) {
    // The pointers refer to the strings in args, so args must stay alive and unchanged until the
    // spawn returns. The closing null pointer ends the vector, as posix_spawn requires.
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);

    int pipe_fds[2] = {-1, -1};
    // Close-on-exec keeps both pipe ends out of the new program. The copy that dup2 makes on
    // standard output does not carry the flag, so that one stays open there.
    if (output != nullptr && ::pipe2(pipe_fds, O_CLOEXEC) != 0) return -1;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (output != nullptr) posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
    pid_t pid = -1;
    const int spawned = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // The parent's write end has to be closed before reading, or the pipe would never report its
    // end. Reading comes before waitpid because a child that fills the pipe blocks until someone
    // empties it, and would never exit.
    if (output != nullptr) {
        ::close(pipe_fds[1]);
        if (spawned == 0) *output = read_to_end(pipe_fds[0]);
        ::close(pipe_fds[0]);
    }
    // No child exists after a failed spawn, so there is nothing to wait for.
    if (spawned != 0) return -1;
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    // A child ended by a signal has no exit status and gives -1, which callers see as a failure
    // like any nonzero status.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class ZenityDialogs {
public:
    explicit ZenityDialogs(std::string program) : program_(std::move(program)) {}

    std::optional<std::string> choose_file(const char* title, const char* filter) const {
        std::string output;
        // Cancelling, a failed start and a crash all give a nonzero result here, so they all count
        // as "nothing chosen".
        if (run_program(program_, zenity_chooser_args(title, filter), &output) != 0) return std::nullopt;
        while (!output.empty() && (output.back() == '\n' || output.back() == '\r')) output.pop_back();
        if (output.empty()) return std::nullopt;
        return output;
    }

    void notify(NoticeKind kind, const char* caption, const std::string& text) const {
        // run_program waits for the child, so this returns only once the notice is closed. Its
        // result is ignored: a notice that cannot be shown stops nothing.
        run_program(program_, zenity_notice_args(kind, caption, text), nullptr);
    }

private:
    std::string program_;
};

std::optional<std::string> prompt_on_terminal(const char* title, const char* filter) {
    std::string patterns;
    // Only the descriptions are shown. The patterns are not enforced, so any path can be typed.
    for (const auto& [description, pattern] : filter_pairs(filter))
        patterns += (patterns.empty() ? "" : ", ") + description;
    std::fprintf(stderr, "%s\n  (%s)\n  Path (an empty line cancels): ", title != nullptr ? title : "Select a file",
                 patterns.c_str());
    // The prompt has no line feed at its end, so it is flushed before the read starts waiting.
    std::fflush(stderr);
    std::optional<std::string> line = read_line(STDIN_FILENO);
    if (!line) return std::nullopt;
    while (!line->empty() && line->back() == '\r') line->pop_back();
    // Checked after the carriage returns are gone, so a line holding just "\r" cancels too.
    if (line->empty()) return std::nullopt;
    return line;
}

class PlatformDialogs final : public AssetDialogs {
public:
    std::optional<std::string> choose_file(const char* title, const char* filter) override {
        // Once zenity is found its answer is final: a cancelled dialog does not fall through to
        // the terminal prompt.
        if (const auto zenity = desktop_zenity()) return ZenityDialogs(*zenity).choose_file(title, filter);
        if (terminal_session()) return prompt_on_terminal(title, filter);
        return std::nullopt;
    }

    void notify(NoticeKind kind, const char* caption, const std::string& text) override {
        if (const auto zenity = desktop_zenity()) {
            ZenityDialogs(*zenity).notify(kind, caption, text);
            return;
        }
        std::fprintf(stderr, "%s%s: %s\n", caption, kind == NoticeKind::Warning ? " (warning)" : "", text.c_str());
        std::fflush(stderr);
    }

private:
    static std::optional<std::string> desktop_zenity() {
        if (!env_set("DISPLAY") && !env_set("WAYLAND_DISPLAY")) return std::nullopt;
        std::string zenity = find_zenity();
        if (zenity.empty()) return std::nullopt;
        return zenity;
    }

    static bool terminal_session() {
        // Standard error is checked as well because the prompt is written there. CI counts as set
        // even when its value is empty, unlike the display variables.
        return ::isatty(STDIN_FILENO) == 1 && ::isatty(STDERR_FILENO) == 1 && std::getenv("CI") == nullptr;
    }
};

// zenity matches shell patterns: Windows' "*.*" means every file.
std::string zenity_patterns(const std::string& patterns) {
    std::string out;
    std::size_t start = 0;
    while (start <= patterns.size()) {
        // With no further semicolon the piece ends at the end of the text, and start then moves
        // one past it, which stops the loop. "*.gba;*.*" becomes "*.gba *", and empty pieces as in
        // "a;;b" are dropped.
        const std::size_t end = std::min(patterns.find(';', start), patterns.size());
        std::string one = patterns.substr(start, end - start);
        if (one == "*.*") one = "*";
        if (!one.empty()) out += (out.empty() ? "" : " ") + one;
        start = end + 1;
    }
    return out;
}

}  // namespace

AssetDialogs& platform_dialogs() {
    // Built on the first call and shared by every later one; callers hold a reference and must not
    // delete it.
    static PlatformDialogs dialogs;
    return dialogs;
}

std::vector<std::pair<std::string, std::string>> filter_pairs(const char* filter) {
    if (filter == nullptr) return {{"All Files", "*.*"}};
    std::vector<std::pair<std::string, std::string>> pairs;
    const char* at = filter;
    while (*at != '\0') {
        std::string description = at;
        // Steps over the text and its NUL. The list "ROM\0*.gba\0\0" gives one pair, after which
        // the pointer rests on the empty text that ends the list.
        at += description.size() + 1;
        // A description with no pattern after it is dropped, and the list ends there.
        if (*at == '\0') break;
        std::string pattern = at;
        at += pattern.size() + 1;
        pairs.emplace_back(std::move(description), std::move(pattern));
    }
    return pairs;
}

std::vector<std::string> zenity_chooser_args(const char* title, const char* filter) {
    // The first element is only the name the child sees as its own; run_program starts the full
    // path found on the PATH.
    std::vector<std::string> args{"zenity", "--file-selection"};
    if (title != nullptr) args.push_back(std::string("--title=") + title);
    for (const auto& [description, patterns] : filter_pairs(filter))
        args.push_back("--file-filter=" + description + " | " + zenity_patterns(patterns));
    return args;
}

std::vector<std::string> zenity_notice_args(NoticeKind kind, const char* caption, const std::string& text) {
    // Without --no-markup zenity would parse the text as markup, and a path holding "&" or "<"
    // would not show as written. The caption must not be null here, whereas a chooser title may
    // be.
    return {"zenity", kind == NoticeKind::Error ? "--error" : "--warning", std::string("--title=") + caption,
            "--text=" + text, "--no-markup"};
}

}  // namespace vantle
