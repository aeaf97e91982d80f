// Running the overlay compiler as a child: posix_spawn with an argument vector (no shell), its
// output into a log, its own process group so that a time-out can end everything it started.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "selfheal/external_compiler.h"

extern char** environ;

namespace vantle {

namespace {

// The parent's environment with the compiler's directory first in PATH, so that a driver finds
// the programs installed beside it. An unset PATH gives the directory alone: an empty entry
// would mean the working directory.
std::vector<std::string> child_environment(const std::string& directory) {
    std::vector<std::string> entries;
    const char* parent_path = std::getenv("PATH");
    std::string path = "PATH=" + directory;
    if (parent_path != nullptr && parent_path[0] != '\0') path += std::string(":") + parent_path;
    entries.push_back(path);
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry)
        if (std::strncmp(*entry, "PATH=", 5) != 0) entries.emplace_back(*entry);
    return entries;
}

std::vector<char*> pointers(std::vector<std::string>& texts) {
    std::vector<char*> out;
    out.reserve(texts.size() + 1);
    for (std::string& text : texts) out.push_back(text.data());
    out.push_back(nullptr);
    return out;
}

int exit_code(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return 1;
}

// Waits for the child until the deadline; false when it is still running then.
bool wait_until(pid_t pid, std::chrono::steady_clock::time_point deadline, int* status) {
    auto pause = std::chrono::milliseconds(1);
    for (;;) {
        const pid_t done = ::waitpid(pid, status, WNOHANG);
        if (done == pid) return true;
        if (done < 0 && errno != EINTR) {
            *status = 0x100;  // lost track of the child: exit code 1
            return true;
        }
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(pause);
        if (pause < std::chrono::milliseconds(20)) pause *= 2;
    }
}

struct SpawnSetup {
    posix_spawn_file_actions_t actions{};
    posix_spawnattr_t attributes{};
    SpawnSetup() {
        posix_spawn_file_actions_init(&actions);
        posix_spawnattr_init(&attributes);
    }
    ~SpawnSetup() {
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attributes);
    }
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;
};

void prepare(SpawnSetup& setup, int log_fd) {
    posix_spawn_file_actions_addopen(&setup.actions, 0, "/dev/null", O_RDONLY, 0);
    if (log_fd >= 0) {
        posix_spawn_file_actions_adddup2(&setup.actions, log_fd, 1);
    } else {
        // No log: the output is lost, the compiler still runs.
        posix_spawn_file_actions_addopen(&setup.actions, 1, "/dev/null", O_WRONLY, 0);
    }
    posix_spawn_file_actions_adddup2(&setup.actions, 1, 2);
    posix_spawn_file_actions_addclosefrom_np(&setup.actions, 3);

    sigset_t none;
    sigemptyset(&none);
    sigset_t all;
    sigfillset(&all);
    posix_spawnattr_setsigmask(&setup.attributes, &none);
    posix_spawnattr_setsigdefault(&setup.attributes, &all);
    posix_spawnattr_setpgroup(&setup.attributes, 0);
    posix_spawnattr_setflags(&setup.attributes,
                             POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
}

}  // namespace

int run_process(const std::vector<std::string>& argv, const std::string& log_path, std::string* error,
                unsigned timeout_seconds) {
    const int log_fd = ::open(log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    const std::string program = argv.empty() ? std::string() : argv[0];
    const std::size_t slash = program.find_last_of('/');
    if (slash == std::string::npos) {
        // Never searched for: a bare name would run whatever the working directory holds.
        if (error) *error = std::string("posix_spawn(compiler) failed: ") + std::strerror(ENOENT);
        if (log_fd >= 0) ::close(log_fd);
        return -1;
    }

    SpawnSetup setup;
    prepare(setup, log_fd);
    std::vector<std::string> arguments = argv;
    std::vector<std::string> environment = child_environment(slash == 0 ? "/" : program.substr(0, slash));
    std::vector<char*> argument_pointers = pointers(arguments);
    std::vector<char*> environment_pointers = pointers(environment);

    pid_t pid = -1;
    const int started = ::posix_spawn(&pid, program.c_str(), &setup.actions, &setup.attributes,
                                      argument_pointers.data(), environment_pointers.data());
    if (log_fd >= 0) ::close(log_fd);
    if (started != 0) {
        if (error) *error = std::string("posix_spawn(compiler) failed: ") + std::strerror(started);
        return -1;
    }

    int status = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_seconds);
    if (wait_until(pid, deadline, &status)) return exit_code(status);
    ::kill(-pid, SIGKILL);
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (error) *error = "compiler did not finish within " + std::to_string(timeout_seconds) + " s; killed";
    return -1;
}

}  // namespace vantle
