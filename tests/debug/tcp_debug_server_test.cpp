// The server over real loopback sockets: framing, limits, refusals, several clients, and the
// ways a connection or the server ends.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <thread>
#include <vector>

#include "gba/bus.h"
#include "gba/ppu.h"
#include "tcp_debug_fixture.h"

namespace {

using tcp_test::Context;
using tcp_test::json;
using vantle::debug::TcpDebugServer;

// Binding to port 0 lets the kernel pick an unused loopback port, which getsockname then reads
// back. The socket is closed before returning, so the number is not held: it is only there for the
// server to bind next.
int free_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Zero-initialising leaves sin_port at 0, which is what asks the kernel to choose.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(fd);
    // The kernel stores the port in network byte order, while Client and the server's run take it
    // in host order.
    return ntohs(address.sin_port);
}

// A blocking client that owns one socket. Bytes received beyond the current line wait in buffer_,
// so one recv may bring several replies or only part of one.
class Client {
public:
    explicit Client(int port) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(static_cast<u16>(port));
        // The server may not be listening yet, or its one-place backlog may be taken.
        for (int attempt = 0; attempt < 6000; ++attempt) {
            // Each attempt gets a new socket, because the state of a socket after a failed connect
            // is unspecified. With 6000 attempts and a 10 ms pause after each failure, the
            // constructor waits for at least a minute before giving up.
            fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) return;
            ::close(fd_);
            // Without this the destructor would close a number that may by then belong to another
            // descriptor.
            fd_ = -1;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        // A constructor cannot use the ASSERT macros, since they return from the function. The
        // failure is recorded and the object lives on with fd_ at -1.
        ADD_FAILURE() << "cannot connect to port " << port;
    }
    ~Client() {
        if (fd_ >= 0) ::close(fd_);
    }
    // MSG_NOSIGNAL turns a write to a closed connection into an error return instead of a SIGPIPE
    // that would end the test process. The ASSERT leaves only this function, so the calling test
    // goes on after a failure.
    void send(const std::string& bytes) const {
        ASSERT_EQ(::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
    }
    // The next reply line without its newline; empty when the server closed the connection.
    std::string line() {
        for (;;) {
            // The buffer is searched before receiving, because an earlier recv may already have
            // delivered this line. Calling recv first could block forever on a server that has
            // nothing more to say.
            const std::size_t newline = buffer_.find('\n');
            if (newline != std::string::npos) {
                std::string out = buffer_.substr(0, newline);
                buffer_.erase(0, newline + 1);
                return out;
            }
            char chunk[65536];
            const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
            // Zero is an orderly close and a negative value an error. Bytes of an unfinished line
            // stay in buffer_, so closed_by_server would then return false.
            if (n <= 0) return {};
            buffer_.append(chunk, static_cast<std::size_t>(n));
        }
    }
    // Blocks until the server closes or sends something. It is true only if no unread reply is
    // left, so it also proves that nothing followed the last line read. A byte that does arrive is
    // consumed and lost.
    bool closed_by_server() {
        char byte;
        // A reset (the server closed with our bytes unread) counts as closed too.
        return buffer_.empty() && ::recv(fd_, &byte, 1, 0) <= 0;
    }
    void close() {
        ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_ = -1;
    std::string buffer_;
};

// A server on its own thread over a bare bus (and, when asked, a picture unit).
struct Served {
    // Members are built in this order and destroyed in reverse. The bus, picture unit, context and
    // server therefore exist before the thread starts and outlive it.
    std::unique_ptr<gba::GbaBus> bus = std::make_unique<gba::GbaBus>();
    std::unique_ptr<gba::GbaPpu> ppu = std::make_unique<gba::GbaPpu>();
    Context context;
    TcpDebugServer server;
    int port = free_port();
    // Written by the server thread without a lock, so a test may read it only after join().
    bool result = false;
    std::thread thread;

    // The context and the reply limit are set before the thread starts, so the server thread never
    // sees them change. The thread captures this, which ties the object to its address.
    explicit Served(bool with_ppu = false, std::size_t reply_limit = TcpDebugServer::kMaxReplyBytes) {
        context.bus = bus.get();
        if (with_ppu) context.ppu = ppu.get();
        server.set_reply_limit(reply_limit);
        thread = std::thread([this] { result = server.run(port, context); });
    }
    // Destroying a joinable std::thread ends the process, so the server is stopped first to make
    // run return. The joinable test covers tests that have already called join().
    ~Served() {
        server.stop();
        if (thread.joinable()) thread.join();
    }
    // Waits without asking the server to stop, so something else must already be ending it, or
    // this blocks forever.
    void join() { thread.join(); }
};

constexpr char kPing[] = R"({"ok":true,"who":"vantle_native"})";
constexpr char kUnknown[] = R"({"ok":false,"error":"unknown command"})";

TEST(TcpDebugServer, LinesAreFramedByNewlines) {
    Served served;
    Client client(served.port);
    // The carriage return before the newline is dropped, so line endings of either kind reach the
    // same command.
    client.send("ping\r\n");
    EXPECT_EQ(client.line(), kPing);
    client.send("ping\r\r\n");  // only one carriage return is dropped
    EXPECT_EQ(client.line(), kUnknown);
    // An empty line is still a request and gets its own reply, which keeps requests and replies
    // paired.
    client.send("\n");
    EXPECT_EQ(client.line(), kUnknown);
    // One request is split over three sends, and the last send also carries two more requests. The
    // server must join the pieces, split at newlines and answer in order.
    client.send("{\"cmd\":\"pi");
    client.send("ng\"}");
    client.send("\nping\n{\"cmd\":\"read_ewram\",\"addr\":0,\"len\":2}\n");
    EXPECT_EQ(client.line(), kPing);
    EXPECT_EQ(client.line(), kPing);
    // The base is 0x02000000 in decimal, and two zero bytes make four hex digits.
    EXPECT_EQ(client.line(), R"({"ok":true,"base":33554432,"len":2,"data":"0000"})");
}

TEST(TcpDebugServer, AnOverlongLineEndsOnlyItsConnection) {
    Served served;
    {
        Client client(served.port);
        // No newline is ever sent, so the refusal has to come from the pending byte count alone.
        client.send(std::string(TcpDebugServer::kMaxPendingBytes + 1, 'x'));
        EXPECT_EQ(client.line(), R"({"ok":false,"error":"line too long"})");
        EXPECT_TRUE(client.closed_by_server());
    }
    {
        Client client(served.port);
        client.send(std::string(TcpDebugServer::kMaxPendingBytes, ' '));  // the longest line still kept
        // The newline does not count towards the limit: exactly kMaxPendingBytes spaces are still
        // read as one line and answered as an unknown command.
        client.send("\n");
        EXPECT_EQ(client.line(), kUnknown);
        client.send("ping\n");
        EXPECT_EQ(client.line(), kPing);
    }
}

TEST(TcpDebugServer, QuitAnswersThenEndsTheServer) {
    Served served;
    Client client(served.port);
    // Both lines go out in one send, so the ping may already be in the server's hands when it
    // handles quit. The closed_by_server check below shows that it gets no reply.
    client.send("{\"cmd\":\"quit\"}\nping\n");
    EXPECT_EQ(client.line(), R"({"ok":true,"bye":true})");
    EXPECT_TRUE(client.closed_by_server());
    // No stop() is called here: run must return by itself after quit, or this join would hang.
    served.join();
    EXPECT_TRUE(served.result);
}

TEST(TcpDebugServer, StopWakesAnAcceptAndAReceive) {
    {
        Served served;
        Client probe(served.port);  // the server is listening once this connects
        probe.send("ping\n");
        EXPECT_EQ(probe.line(), kPing);
        probe.close();
        std::this_thread::sleep_for(std::chrono::milliseconds(50));  // back in accept
        served.server.stop();
        served.join();
        EXPECT_TRUE(served.result);
    }
    {
        Served served;
        Client client(served.port);
        client.send("ping\n");
        // Once the reply is read, the server has accepted this client and is serving it, so the
        // stop below meets an open connection.
        EXPECT_EQ(client.line(), kPing);
        served.server.stop();  // the server waits in recv for this client
        served.join();
        EXPECT_TRUE(client.closed_by_server());
    }
    {
        // A stop that comes before run is remembered: run returns true instead of waiting for a
        // client that never comes.
        TcpDebugServer server;
        server.stop();
        EXPECT_TRUE(server.run(free_port(), Context{}));
    }
}

TEST(TcpDebugServer, APortInUseIsReported) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    // This socket keeps the port occupied until it is closed, so the server's own bind has to
    // fail.
    ASSERT_EQ(::listen(fd, 1), 0);
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    TcpDebugServer server;
    testing::internal::CaptureStderr();
    EXPECT_FALSE(server.run(ntohs(address.sin_port), Context{}));
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "tcp_debug_server: bind 127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + " failed\n");
    ::close(fd);
    EXPECT_FALSE(server.run(0, Context{}));
    // 70000 is above the largest port, 65535. Cut to 16 bits it would become 4464, so the range
    // must be checked before any narrowing.
    EXPECT_FALSE(server.run(70000, Context{}));
}

TEST(TcpDebugServer, HttpRequestsRunNothing) {
    Served served;
    // The first request opens with a request line, the second directly with a header line. Both
    // carry a write command on a line of its own that would succeed if it were run.
    for (const char* request :
         {"POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 60\r\n\r\n"
          "{\"cmd\":\"write_mem\",\"addr\":\"0x02000000\",\"hex\":\"ff\"}\n",
          "Host: 127.0.0.1\r\n{\"cmd\":\"write_mem\",\"addr\":\"0x02000000\",\"hex\":\"ff\"}\n"}) {
        Client client(served.port);
        testing::internal::CaptureStderr();
        client.send(request);
        // Waiting for the close also orders the two threads: the capture below is read after the
        // server has dropped the connection, when its message must already be written.
        EXPECT_TRUE(client.closed_by_server());
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "tcp_debug_server: refused an HTTP request\n");
    }
    Client after(served.port);
    // The refused requests tried to store ff at this first byte of EWRAM, so reading 00 shows that
    // neither write ran.
    after.send("{\"cmd\":\"read_ewram\",\"addr\":0,\"len\":1}\n");
    EXPECT_EQ(after.line(), R"({"ok":true,"base":33554432,"len":1,"data":"00"})");
}

TEST(TcpDebugServer, ClientsThatLeaveEarlyHarmNothing) {
    // The picture unit is attached because the screenshot command is used below.
    Served served(true);
    {
        Client client(served.port);
        client.send("{\"cmd\":\"write_mem\",\"addr\":\"0x02000000\",\"hex\":\"ff\"}");  // no newline
    }
    {
        Client client(served.port);
        client.send("{\"cmd\":\"screenshot\"}\n");
        client.close();  // before the reply: the server's send fails without a signal
    }
    Client after(served.port);
    after.send("{\"cmd\":\"read_ewram\",\"addr\":0,\"len\":1}\n");
    // The write had no newline when its client left, so it was discarded and not run at the close.
    EXPECT_EQ(after.line(), R"({"ok":true,"base":33554432,"len":1,"data":"00"})");
    after.send("{\"cmd\":\"screenshot\"}\n");
    EXPECT_EQ(json::parse(after.line())["w"], 240);
}

TEST(TcpDebugServer, RepliesOverTheCapAreRefusedOverTheWire) {
    // Each byte read becomes two hex digits, so 1000 bytes need 2000 characters and pass the cap
    // of 1000, while four bytes fit easily. The second reply shows that the connection survives
    // the refusal.
    Served served(false, 1000);
    Client client(served.port);
    client.send("{\"cmd\":\"read_ewram\",\"addr\":0,\"len\":1000}\n{\"cmd\":\"read_ewram\",\"addr\":0,\"len\":4}\n");
    EXPECT_EQ(client.line(), R"({"ok":false,"error":"reply too large"})");
    EXPECT_EQ(client.line(), R"({"ok":true,"base":33554432,"len":4,"data":"00000000"})");
}

TEST(TcpDebugServer, ClientsOneAfterTheOtherSeeTheirOwnWrites) {
    Served served;
    constexpr int kClients = 16;
    // Sized in advance so that each thread writes only its own element and no lock is needed.
    std::vector<std::string> readback(kClients);
    std::vector<std::thread> clients;
    for (int i = 0; i < kClients; ++i) {
        // The index is captured by value because the loop changes it while the threads are
        // running.
        clients.emplace_back([&, i] {
            Client client(served.port);
            char pattern[9];
            // Eight digits and the terminator fill the nine bytes exactly. Client 15 gets 0xF000 +
            // 0xA5, written as 0000f0a5, so no two clients share a pattern.
            std::snprintf(pattern, sizeof pattern, "%08x", 0x1000 * i + 0xA5);
            client.send(std::string("{\"cmd\":\"write_mem\",\"addr\":\"0x02000100\",\"hex\":\"") + pattern +
                        "\"}\n{\"cmd\":\"read_ewram\",\"addr\":\"0x02000100\",\"len\":4}\n");
            // The reply to the write is read and dropped, so that the next line is the reply to
            // the read. All clients use the same address, so another client's write landing
            // between the two commands would show up as "other".
            client.line();
            readback[i] = json::parse(client.line())["data"].get<std::string>() == pattern ? "own" : "other";
        });
    }
    for (std::thread& t : clients) t.join();
    for (int i = 0; i < kClients; ++i) EXPECT_EQ(readback[i], "own") << "client " << i;
}

}  // namespace
