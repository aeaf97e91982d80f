// Child processes for the two-process netplay tests: spawned with their output in files (the
// link simulator's TARN_SIM_* variables are not inherited, only those given), the port a child
// bound read back from its first line, and line checks over the outputs.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

// Starts a program with its stdout and stderr sent to files in a fresh temporary directory, then
// lets a test poll and search those files. spawn fills a Child with the paths and the pid,
// bound_port rereads the out file until the port line appears, and the text helpers split what
// slurp returned. check prints a verdict and counts into the shared failures. No function here
// waits on the pid, so reaping the child stays with whoever called spawn.
extern char** environ;

namespace netcode_test::processes {

struct Child {
    pid_t pid = -1;
    std::string out_path, err_path;
    int status = -1;
};

inline Child spawn(const std::vector<std::string>& args, const std::vector<std::string>& extra_env, const std::string& tag) {
    Child c;
    char dir_template[] = "/tmp/netplay_pair_XXXXXX";
    const std::string dir = mkdtemp(dir_template);
    c.out_path = dir + "/" + tag + ".out";
    c.err_path = dir + "/" + tag + ".err";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, c.out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, c.err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<std::string> env_strings;
    // The first nine characters decide, so an entry like TARN_SIM_X=1 stays behind.
    for (char** e = environ; *e != nullptr; ++e)
        if (std::strncmp(*e, "TARN_SIM_", 9) != 0) env_strings.emplace_back(*e);
    for (const std::string& e : extra_env) env_strings.push_back(e);
    std::vector<char*> envp;
    // Pointers are taken once env_strings is complete, since a later push_back could move the
    // strings.
    for (std::string& e : env_strings) envp.push_back(e.data());
    envp.push_back(nullptr);
    // posix_spawn returns an error number and does no PATH search, so args must start with a
    // usable path.
    if (posix_spawn(&c.pid, args[0].c_str(), &actions, nullptr, argv.data(), envp.data()) != 0) c.pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    return c;
}

inline std::string slurp(const std::string& path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

inline std::optional<unsigned> bound_port(const Child& c, int wait_ms) {
    // Tries are 5 ms apart: 1000 gives 200 tries, and anything under 5 gives none.
    for (int i = 0; i < wait_ms / 5; ++i) {
        std::smatch m;
        const std::string out = slurp(c.out_path);
        // The newline keeps a half-written number from matching.
        static const std::regex re("bound (\\d+)\n");
        if (std::regex_search(out, m, re)) return static_cast<unsigned>(std::stoul(m[1]));
        usleep(5000);
    }
    return std::nullopt;
}

inline std::vector<std::string> lines_with(const std::string& text, const std::string& prefix) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        if (line.rfind(prefix, 0) == 0) out.push_back(line);
    return out;
}

inline bool has_line(const std::string& text, const std::string& line) {
    for (const std::string& l : lines_with(text, line))
        if (l == line) return true;
    return false;
}

inline int failures = 0;
inline void check(bool ok, const std::string& what) {
    std::printf("%s: %s\n", ok ? "ok" : "FAILED", what.c_str());
    if (!ok) ++failures;
}

}  // namespace netcode_test::processes
