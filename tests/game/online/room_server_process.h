// The test room server (room_server.py) as a child process on 127.0.0.1 and a port of its
// own, with its event log read line by line; and a plain UDP socket for tests that play the
// server or the netplay session themselves.
#pragma once

#include <netinet/in.h>
#include <sys/types.h>

#include <string>
#include <vector>

#include "common/types.h"
#include "online/room_client.h"

namespace online_test {

// A child process whose standard output (and, when asked, standard error) is read by lines.
class ChildProcess {
public:
    // environment: extra "NAME=value" entries.
    ChildProcess(const std::vector<std::string>& argv, bool with_stderr,
                 const std::vector<std::string>& environment = {});
    // Ends the child (SIGTERM) unless it has ended.
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    // The next line that begins with the prefix, skipping others; empty after the time.
    std::string wait_line(const std::string& prefix, int timeout_ms);
    // The lines until none comes for the time.
    std::vector<std::string> drain(int quiet_ms);
    // Every line read so far, skipped ones included.
    const std::vector<std::string>& seen() const { return seen_; }
    // The exit status, or -1 when the child is still running after the time.
    int wait_exit(int timeout_ms);

private:
    bool read_line(std::string& line, int timeout_ms);
    pid_t pid_ = -1;
    int output_ = -1;
    int status_ = -1;
    std::string pending_;
    std::vector<std::string> seen_;
};

class RoomServerProcess {
public:
    explicit RoomServerProcess(const std::vector<std::string>& switches = {});

    std::string address() const { return "127.0.0.1:" + std::to_string(port); }
    // The next log line that begins with the prefix, skipping others; empty after the time.
    std::string wait_line(const std::string& prefix, int timeout_ms) { return process_.wait_line(prefix, timeout_ms); }
    // The lines logged until none comes for the time.
    std::vector<std::string> drain(int quiet_ms) { return process_.drain(quiet_ms); }
    const std::vector<std::string>& seen() const { return process_.seen(); }
    // The client datagrams the server found malformed so far (after reading what is pending).
    std::vector<std::string> complaints();

    u16 port = 0;

private:
    ChildProcess process_;
};

// A UDP socket bound to 127.0.0.1 on a free port.
struct LoopbackSocket {
    // Bound to the port, or to a free one for 0.
    explicit LoopbackSocket(u16 bind_port = 0);
    ~LoopbackSocket();
    LoopbackSocket(const LoopbackSocket&) = delete;
    LoopbackSocket& operator=(const LoopbackSocket&) = delete;
    void send_to(u16 to_port, const std::vector<u8>& data) const;
    // One datagram within the time (empty optional-like: false when none came).
    bool receive(std::vector<u8>& data, int timeout_ms, sockaddr_in* from = nullptr) const;
    int fd = -1;
    u16 port = 0;
};

// Pumps until the condition holds or the time has passed; whether it held.
template <typename Condition>
bool pump_until(zorazoriz::RoomClient& client, int timeout_ms, Condition condition) {
    const u64 end = zorazoriz::now_ms() + static_cast<u64>(timeout_ms);
    while (!condition()) {
        if (zorazoriz::now_ms() >= end) return false;
        client.wait_and_pump(10);
    }
    return true;
}

// A client connected to the server under the name, or a failed test.
void connect_client(zorazoriz::RoomClient& client, const std::string& server, const std::string& name);
u16 local_port(int socket);
// A field of a log line "word key=value ...", empty when absent.
std::string log_field(const std::string& line, const std::string& key);

}  // namespace online_test
