/*
 * Runs a child process with its output on a pipe, and builds on that the test room server and its
 * log. Pipe bytes gather in pending_, and read_line alone cuts them into lines and records each in
 * seen_; wait_line and drain both go through it. A line is therefore handed out once, while
 * complaints can still search everything read so far. The room server's constructor returns only
 * after the child has reported its port, so address() is usable at once. The loopback socket and
 * the free functions serve tests that speak UDP themselves or read fields from the log.
 */
#include "room_server_process.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>

// POSIX leaves the declaration of environ to the program.
extern char** environ;

namespace online_test {

namespace {

std::vector<std::string> server_command(const std::vector<std::string>& switches) {
    // Port 0 lets the system choose a free port, so servers running at the same time don't
    // collide; the child reports the choice in its "port " line.
    std::vector<std::string> words = {VANTLE_PYTHON3, VANTLE_ROOM_SERVER, "--port", "0"};
    words.insert(words.end(), switches.begin(), switches.end());
    return words;
}

}  // namespace

ChildProcess::ChildProcess(const std::vector<std::string>& argv, bool with_stderr,
                           const std::vector<std::string>& environment) {
    int pipe_fds[2];
    // Close-on-exec keeps both pipe ends out of other children. A stray copy of the write end
    // would hold the pipe open after this child exits. The copies made by dup2 below don't carry
    // the flag, so the child keeps its output.
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    // posix_spawn takes pointers to mutable characters, hence the copies. The pointers lead into
    // these strings, so the vector must not change once they are collected.
    std::vector<std::string> words = argv;
    std::vector<char*> pointers;
    for (std::string& word : words) pointers.push_back(word.data());
    pointers.push_back(nullptr);
    std::vector<std::string> variables = environment;
    std::vector<char*> env;
    // The extra entries go before the inherited ones, so a lookup that scans from the front finds
    // them first when a name occurs twice.
    for (std::string& variable : variables) env.push_back(variable.data());
    for (char** entry = environ; *entry != nullptr; ++entry) env.push_back(*entry);
    env.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
    if (with_stderr) posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 2);
    const int failed = posix_spawn(&pid_, pointers[0], &actions, nullptr, pointers.data(), env.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipe_fds[1]);
    // The parent's write end is closed by now; were it open, read would never report the end of
    // output after the child exits.
    output_ = pipe_fds[0];
    if (failed != 0) throw std::runtime_error("cannot start " + argv[0]);
}

ChildProcess::~ChildProcess() {
    // A status_ of 0 or more means wait_exit has already reaped the child. Its pid may then belong
    // to another process and must not be signalled.
    if (pid_ > 0 && status_ < 0) {
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
    }
    if (output_ >= 0) ::close(output_);
}

int ChildProcess::wait_exit(int timeout_ms) {
    const u64 end = zorazoriz::now_ms() + static_cast<u64>(timeout_ms);
    while (status_ < 0) {
        int status = 0;
        const pid_t done = ::waitpid(pid_, &status, WNOHANG);
        if (done == pid_) {
            // A child ended by a signal gives 128 plus the signal number, so SIGTERM (15) gives
            // 143. The status is kept because a child can be reaped only once; later calls return
            // it directly.
            status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            break;
        }
        if (zorazoriz::now_ms() >= end) return -1;
        ::usleep(10000);
    }
    return status_;
}

bool ChildProcess::read_line(std::string& line, int timeout_ms) {
    const u64 end = zorazoriz::now_ms() + static_cast<u64>(timeout_ms);
    for (;;) {
        // Buffered lines come before the clock and the pipe, since one read may bring several.
        // With "a\nb" pending, the call returns "a" and leaves "b" until its newline arrives.
        const size_t newline = pending_.find('\n');
        if (newline != std::string::npos) {
            line = pending_.substr(0, newline);
            pending_.erase(0, newline + 1);
            seen_.push_back(line);
            return true;
        }
        const u64 now = zorazoriz::now_ms();
        if (now >= end) return false;
        pollfd entry{output_, POLLIN, 0};
        // A timeout or an interrupted poll goes back to the clock check, which decides whether to
        // give up.
        if (::poll(&entry, 1, static_cast<int>(end - now)) <= 0) continue;
        char buffer[4096];
        const ssize_t got = ::read(output_, buffer, sizeof buffer);
        // End of output or a read error. An unfinished last line stays in pending_ and is not
        // returned.
        if (got <= 0) return false;
        pending_.append(buffer, static_cast<size_t>(got));
    }
}

std::string ChildProcess::wait_line(const std::string& prefix, int timeout_ms) {
    // One deadline covers all skipped lines: each read gets only the time left, so a talkative
    // child cannot prolong the wait.
    const u64 end = zorazoriz::now_ms() + static_cast<u64>(timeout_ms);
    std::string line;
    for (;;) {
        const u64 now = zorazoriz::now_ms();
        if (now >= end || !read_line(line, static_cast<int>(end - now))) return "";
        if (line.rfind(prefix, 0) == 0) return line;
    }
}

// The quiet time starts anew with each line, so the whole call can last much longer than quiet_ms
// while the child keeps writing.
std::vector<std::string> ChildProcess::drain(int quiet_ms) {
    std::vector<std::string> lines;
    std::string line;
    while (read_line(line, quiet_ms)) lines.push_back(line);
    return lines;
}

RoomServerProcess::RoomServerProcess(const std::vector<std::string>& switches)
    : process_(server_command(switches), false) {
    // From "port 40123", substr(5) leaves "40123".
    const std::string line = process_.wait_line("port ", 20000);
    if (line.empty()) throw std::runtime_error("the room server did not start");
    port = static_cast<u16>(std::stoi(line.substr(5)));
}

std::vector<std::string> RoomServerProcess::complaints() {
    process_.drain(100);
    std::vector<std::string> found;
    // Searches seen_ rather than the drained lines, so complaints that an earlier wait_line
    // skipped count too, and a second call returns the earlier ones again.
    for (const std::string& line : process_.seen())
        if (line.rfind("malformed", 0) == 0) found.push_back(line);
    return found;
}

LoopbackSocket::LoopbackSocket(u16 bind_port) {
    fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(bind_port);
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
        throw std::runtime_error("cannot bind a loopback socket");
    // Read back from the socket, because with bind_port 0 the system has chosen the number.
    port = local_port(fd);
}

LoopbackSocket::~LoopbackSocket() { ::close(fd); }

void LoopbackSocket::send_to(u16 to_port, const std::vector<u8>& data) const {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(to_port);
    ::sendto(fd, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&address), sizeof address);
}

bool LoopbackSocket::receive(std::vector<u8>& data, int timeout_ms, sockaddr_in* from) const {
    pollfd entry{fd, POLLIN, 0};
    if (::poll(&entry, 1, timeout_ms) <= 0) return false;
    // Larger than any UDP payload over IPv4, so no datagram is cut; the vector then shrinks to the
    // size received. An empty datagram still returns true, with empty data.
    data.resize(65536);
    sockaddr_in source{};
    socklen_t length = sizeof source;
    const ssize_t got = ::recvfrom(fd, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&source), &length);
    if (got < 0) return false;
    data.resize(static_cast<size_t>(got));
    if (from != nullptr) *from = source;
    return true;
}

// The ASSERT macros return from this function only, which must therefore be void. After a failure
// the caller runs on unless it checks for it.
void connect_client(zorazoriz::RoomClient& client, const std::string& server, const std::string& name) {
    ASSERT_TRUE(client.connect(server, name, "qel-pc-test", 0)) << client.error;
    ASSERT_TRUE(pump_until(client, 5000, [&] { return client.state != zorazoriz::RoomClient::State::connecting; }));
    ASSERT_EQ(client.state, zorazoriz::RoomClient::State::connected) << client.error;
}

u16 local_port(int socket) {
    sockaddr_in address{};
    socklen_t length = sizeof address;
    ::getsockname(socket, reinterpret_cast<sockaddr*>(&address), &length);
    return ntohs(address.sin_port);
}

std::string log_field(const std::string& line, const std::string& key) {
    // The leading space keeps a key from matching the tail of a longer one. In "hello challenge=0
    // name=Ann", "challenge" gives "0". The last field has no space after it; the length is then
    // huge and substr stops at the end of the line.
    const std::string marker = " " + key + "=";
    const size_t at = line.find(marker);
    if (at == std::string::npos) return "";
    const size_t begin = at + marker.size();
    return line.substr(begin, line.find(' ', begin) - begin);
}

}  // namespace online_test
