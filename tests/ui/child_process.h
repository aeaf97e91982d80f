// Runs a piece of the test in a forked child, so that it can have its own standard streams,
// environment or terminal: plain pipes (standard input from /dev/null) or a pseudo-terminal.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <functional>
#include <string>

namespace testchild {

struct Finished {
    int exit_code = -1;
    std::string out;  // standard output (on a terminal: everything the terminal showed)
    std::string err;
};

inline std::string drain(int fd) {
    std::string text;
    char buffer[4096];
    while (true) {
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return text;
        text.append(buffer, static_cast<std::size_t>(got));
    }
}

inline int wait_exit(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

inline void without_display(bool also_ci) {
    ::unsetenv("DISPLAY");
    ::unsetenv("WAYLAND_DISPLAY");
    if (also_ci) ::unsetenv("CI");
}

// body's text goes to the child's standard output; standard input is /dev/null and the desktop
// display is unset, so no dialog can appear.
inline Finished run_detached(const std::function<std::string()>& body) {
    int out_pipe[2];
    int err_pipe[2];
    if (::pipe(out_pipe) != 0 || ::pipe(err_pipe) != 0) return {};
    const pid_t pid = ::fork();
    if (pid == 0) {
        const int null_fd = ::open("/dev/null", O_RDONLY);
        ::dup2(null_fd, STDIN_FILENO);
        ::dup2(out_pipe[1], STDOUT_FILENO);
        ::dup2(err_pipe[1], STDERR_FILENO);
        ::close(out_pipe[0]);
        ::close(err_pipe[0]);
        without_display(false);
        const std::string text = body();
        if (::write(STDOUT_FILENO, text.data(), text.size()) < 0) ::_exit(3);
        ::_exit(0);
    }
    ::close(out_pipe[1]);
    ::close(err_pipe[1]);
    Finished done;
    done.out = drain(out_pipe[0]);
    done.err = drain(err_pipe[0]);
    ::close(out_pipe[0]);
    ::close(err_pipe[0]);
    done.exit_code = wait_exit(pid);
    return done;
}

// A child on a pseudo-terminal (standard input, output and error) with CI and the display
// unset; the parent talks to it through the terminal.
class TerminalChild {
public:
    explicit TerminalChild(const std::function<std::string()>& body) {
        pid_ = ::forkpty(&master_, nullptr, nullptr, nullptr);
        if (pid_ == 0) {
            without_display(true);
            const std::string text = body();
            if (::write(STDOUT_FILENO, text.data(), text.size()) < 0) ::_exit(3);
            ::_exit(0);
        }
    }
    TerminalChild(const TerminalChild&) = delete;
    TerminalChild& operator=(const TerminalChild&) = delete;
    ~TerminalChild() {
        if (pid_ > 0 && exit_code_ < -1) {
            ::kill(pid_, SIGKILL);
            wait_exit(pid_);
        }
        if (master_ >= 0) ::close(master_);
    }

    bool started() const { return pid_ > 0; }

    // Reads the terminal until marker has appeared after the last match; false on timeout or when
    // the child has gone.
    bool wait_for(const std::string& marker, int timeout_ms = 20000) {
        while (true) {
            const std::size_t at = shown_.find(marker, searched_);
            if (at != std::string::npos) {
                searched_ = at + marker.size();
                return true;
            }
            pollfd p{master_, POLLIN, 0};
            if (::poll(&p, 1, timeout_ms) <= 0) return false;
            char buffer[1024];
            const ssize_t got = ::read(master_, buffer, sizeof buffer);
            if (got <= 0) return false;
            shown_.append(buffer, static_cast<std::size_t>(got));
        }
    }

    void type_line(const std::string& line) {
        const std::string text = line + "\n";
        if (::write(master_, text.data(), text.size()) < 0) ADD_FAILURE() << "write to terminal failed";
    }

    int finish() {
        while (wait_for("\x01never\x02", 2000)) {
        }
        exit_code_ = wait_exit(pid_);
        return exit_code_;
    }

    const std::string& shown() const { return shown_; }

private:
    pid_t pid_ = -1;
    int master_ = -1;
    int exit_code_ = -2;
    std::string shown_;
    std::size_t searched_ = 0;
};

}  // namespace testchild
