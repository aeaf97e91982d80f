// The online menu against the test room server, driven and photographed by "qel_online"
// requests as a debug client would; the pictures are compared by digest with goldens that were
// looked at once (tests/game/online_layer/goldens.txt, refreshed with QEL_ONLINE_WRITE_GOLDENS=1).
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>

#include "gba/bus.h"
#include "gba/digest.h"
#include "online_layer.h"
#include "online_layer/layer_state.h"
#include "room_server_process.h"
#include "runtime/runtime_internal.h"
#include "synthetic_cartridge.h"

namespace {

using online_test::RoomServerProcess;
using zorazoriz::RoomClient;

// Drives the online menu from outside: each test sends JSON lines through the debug command, runs
// frames by calling the installed hooks, and reads the state back from the replies. A real room
// server process and plain RoomClient objects play the other side. Injected keys, text and clicks
// take effect when a frame runs, so a request is followed by frame(), press() or step_until().
// Pictures are written into a temporary directory that is also the current one, then hashed and
// compared. The menu state is process-wide, and TearDown resets it between tests.
std::string request(const std::string& line) {
    std::string answer;
    const int taken = qel_online_tcp_command(
        line.c_str(), [](void* context, const char* text, size_t length) { static_cast<std::string*>(context)->assign(text, length); },
        &answer);
    EXPECT_EQ(taken, 1) << line;
    return answer;
}

// Finds the quoted name with its colon and reads the number after it; the 3 covers two quotes and
// the colon. A missing field gives -1, which differs from a real 0. In these replies screen 1 is
// home, 3 the code entry, 4 the room list, 5 the room and 6 the chat line, while conn 1 means
// connecting and 2 connected.
int reply_field(const std::string& reply, const std::string& name) {
    const std::size_t at = reply.find("\"" + name + "\":");
    return at == std::string::npos ? -1 : std::atoi(reply.c_str() + at + name.size() + 3);
}


// Reads pairs split by white space. A name that occurs twice keeps its last digest, so lines
// appended by a refresh override older ones, and a file that cannot be opened gives an empty map.
std::map<std::string, std::string> read_goldens() {
    std::map<std::string, std::string> goldens;
    std::ifstream in(std::string(QEL_ONLINE_GOLDENS));
    std::string name, digest;
    while (in >> name >> digest) goldens[name] = digest;
    return goldens;
}

class OnlineMenuServer : public testing::Test {
protected:
    void SetUp() override {
        bus_->rom_data = image_.data();
        bus_->rom_size = image_.size();
        vantle::set_active_bus(bus_.get());
        directory_ = std::filesystem::temp_directory_path() / ("qel-online-menu-" + std::to_string(getpid()));
        std::filesystem::create_directories(directory_);
        previous_ = std::filesystem::current_path();
        // Shots are requested and read back by bare file name, so the directory must be current
        // before a test takes one.
        std::filesystem::current_path(directory_);
        static char program[] = "qel";
        static char* argv[] = {program, nullptr};
        // The options are static because the install runs once per process: later tests fetch the
        // chained hooks from this same object.
        static vantle::RunOptions options{};
        static bool installed = false;
        if (!installed) qel_online_install(&options, 1, argv, "qel-pc-test");
        installed = true;
        input_ = options.input;
        present_ = options.present_frame;
        // Set again for every test, outside the install guard, so that the settings file lies in
        // the directory TearDown removes.
        qel::online::identity().ini = directory_ / "qel_online.ini";
    }
    void TearDown() override {
        // The menu is asked to close and a few frames run while the bus and the directory still
        // exist. Only then is the state replaced, the old directory made current again and the
        // temporary one removed.
        request("{\"qel_online\":1,\"close\":1,\"mx\":-1}");
        for (int i = 0; i < 3; ++i) input_(nullptr);
        qel::online::ui() = qel::online::Ui{};
        std::filesystem::current_path(previous_);
        std::filesystem::remove_all(directory_);
        // The bus belongs to the fixture and goes away with it, so the global pointer must be
        // cleared first.
        vantle::set_active_bus(nullptr);
        if (std::getenv("QEL_ONLINE_WRITE_GOLDENS") != nullptr) {
            // Appending lets each test add its own shots without wiping those of the tests before
            // it.
            std::ofstream out(std::string(QEL_ONLINE_GOLDENS), std::ios::app);
            for (const auto& [name, digest] : written_) out << name << " " << digest << "\n";
        }
    }

    // Runs menu frames (the input hook) until the reply to `line` satisfies the condition.
    template <typename Condition>
    std::string step_until(Condition condition, int timeout_ms = 5000, const std::string& line = "{\"qel_online\":1}") {
        // The condition is tested before any frame runs, so a state already reached costs none. On
        // a timeout the last reply is returned with no failure raised, which is why callers check
        // the field again.
        const u64 end = zorazoriz::now_ms() + static_cast<u64>(timeout_ms);
        std::string reply = request(line);
        while (!condition(reply) && zorazoriz::now_ms() < end) {
            frame();
            // A pause of 5 ms gives the server process time to answer between frames.
            usleep(5000);
            reply = request(line);
        }
        return reply;
    }

    // A key injected and one frame run.
    void press(const std::string& key) {
        // The request only queues the key; the frame after it makes the menu act on it.
        request("{\"qel_online\":1,\"key\":\"" + key + "\"}");
        frame();
    }

    // Takes a picture, checks its size and header, and compares its SHA-1 with the golden of that
    // name. The 15 header bytes and 960 x 540 pixels of 3 bytes make 1555215 bytes. The digest is
    // noted before the comparison, and in refresh mode the comparison is skipped so that new shots
    // can be recorded.
    void expect_shot(const std::string& name) {
        request("{\"qel_online\":1,\"shot\":\"" + name + ".ppm\"}");
        std::ifstream in(name + ".ppm", std::ios::binary);
        const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        ASSERT_EQ(bytes.size(), 15u + 960u * 540u * 3u) << name;
        EXPECT_EQ(bytes.substr(0, 15), "P6\n960 540\n255\n");
        const std::string digest = gba::sha1(bytes.data(), bytes.size()).hex();
        if (const char* keep = std::getenv("QEL_ONLINE_KEEP_SHOTS"); keep != nullptr)
            std::filesystem::copy_file(name + ".ppm", std::filesystem::path(keep) / (name + ".ppm"),
                                       std::filesystem::copy_options::overwrite_existing);
        written_[name] = digest;
        const std::map<std::string, std::string> goldens = read_goldens();
        const auto golden = goldens.find(name);
        if (std::getenv("QEL_ONLINE_WRITE_GOLDENS") == nullptr) {
            ASSERT_NE(golden, goldens.end()) << "no golden for " << name;
            EXPECT_EQ(digest, golden->second) << name;
        }
    }

    // Server and name must be set before the menu opens. The reply returned is the first one that
    // shows the connection up, or the last one seen after five seconds.
    std::string open_at(const RoomServerProcess& server, const std::string& name) {
        request("{\"qel_online\":1,\"server\":\"" + server.address() + "\",\"name\":\"" + name + "\"}");
        request("{\"qel_online\":1,\"open\":1}");
        return step_until([](const std::string& r) { return reply_field(r, "conn") == 2; });
    }

    // Declared before the bus, which holds a raw pointer into it; members are destroyed in reverse
    // order, so the image outlives the bus.
    std::vector<u8> image_ = qel_test::synthetic_cartridge();
    std::unique_ptr<gba::GbaBus> bus_ = std::make_unique<gba::GbaBus>();
    std::filesystem::path directory_, previous_;
    u16 (*input_)(const vantle::TouchFrameInfo*) = nullptr;
    int (*present_)(vantle::RunOptions::PresentFrame*) = nullptr;
    std::vector<u8> console_ = std::vector<u8>(240 * 160 * 3, 0x40);

    // One frame as the session runs it: the picture presented (the menu drawn, its click areas
    // recorded), then the input hook (the menu's step).
    void frame() {
        vantle::RunOptions::PresentFrame picture;
        picture.frame = console_.data();
        picture.view_width = 240;
        picture.view_height = 160;
        // The drawable size equals the 960 x 540 that expect_shot demands of a picture.
        picture.drawable_width = 960;
        picture.drawable_height = 540;
        present_(&picture);
        input_(nullptr);
    }
    std::map<std::string, std::string> written_;
};

TEST_F(OnlineMenuServer, HomeAndRoomListAndTheConnectingLine) {
    RoomServerProcess server;
    // Before any frame the client is still connecting: the list says so.
    request("{\"qel_online\":1,\"server\":\"" + server.address() + "\",\"name\":\"ann\"}");
    std::string reply = request("{\"qel_online\":1,\"open\":1}");
    EXPECT_EQ(reply_field(reply, "screen"), 1);
    EXPECT_EQ(reply_field(reply, "rows"), 6);
    EXPECT_EQ(reply_field(reply, "blocked"), 0);
    // The room list is the second row of the home screen, one step below hosting.
    press("down");
    press("ok");
    reply = request("{\"qel_online\":1}");
    EXPECT_EQ(reply_field(reply, "screen"), 4);
    EXPECT_EQ(reply_field(reply, "blocked"), 1) << "the game gets no keys while the menu is open";

    // A full room of two and an open one, made by plain clients.
    RoomClient full_host, full_guest, open_host;
    // Three separate clients are needed: two fill a room with a capacity of 2, and the third later
    // opens one that still has a free place.
    online_test::connect_client(full_host, server.address(), "Bea");
    online_test::connect_client(full_guest, server.address(), "Cid");
    online_test::connect_client(open_host, server.address(), "Dan");
    full_host.create_room(2);
    ASSERT_TRUE(online_test::pump_until(full_host, 5000, [&] { return full_host.room != 0; }));
    full_guest.join_room(full_host.room);
    ASSERT_TRUE(online_test::pump_until(full_guest, 5000, [&] { return full_guest.room != 0; }));
    step_until([](const std::string& r) { return reply_field(r, "conn") == 2; });
    expect_shot("room_list_empty");
    open_host.create_room(2);
    ASSERT_TRUE(online_test::pump_until(open_host, 5000, [&] { return open_host.room != 0; }));
    request("{\"qel_online\":1,\"key\":\"ok\"}");  // REFRESH is under the cursor after the list shrank
    reply = step_until([](const std::string& r) { return reply_field(r, "rows") == 4; });
    ASSERT_EQ(reply_field(reply, "rows"), 4) << reply;
    expect_shot("room_list");

    // Up three times from row 0 wraps to row 1; then onto the full room, which cannot be chosen.
    press("up");
    press("up");
    press("up");
    reply = request("{\"qel_online\":1}");
    ASSERT_EQ(reply_field(reply, "cursor"), 1);
    // A copy, since the client's own list may change when later frames run.
    const std::vector<zorazoriz::RoomInfo> rooms = qel::online::ui().client->rooms;
    // The test does not rely on the order in which the server lists the rooms. From row 1 one Up
    // is needed if the full room is at index 0, and none if it is at index 1.
    const int full_index = rooms[0].players >= rooms[0].capacity ? 0 : 1;
    for (int i = 0; i < 1 - full_index; ++i) {
        press("up");
    }
    press("ok");
    EXPECT_EQ(reply_field(request("{\"qel_online\":1}"), "screen"), 4) << "a full room is not joined";

    press("back");
    reply = request("{\"qel_online\":1}");
    EXPECT_EQ(reply_field(reply, "screen"), 1);
    expect_shot("home");
}

TEST_F(OnlineMenuServer, RoomListAndChatWhileTheServerIsSilent) {
    u16 port = 0;
    {
        // Holds a port on which nobody answers. Its number is kept outside the block, and leaving
        // the block releases the port for the real server started below.
        online_test::LoopbackSocket silent;
        port = silent.port;
        request("{\"qel_online\":1,\"server\":\"127.0.0.1:" + std::to_string(port) + "\",\"name\":\"ann\"}");
        request("{\"qel_online\":1,\"open\":1}");
        press("down");
        press("ok");
        const std::string reply = request("{\"qel_online\":1}");
        EXPECT_EQ(reply_field(reply, "screen"), 4);
        EXPECT_EQ(reply_field(reply, "conn"), 1);
        expect_shot("room_list_connecting");

        // Chat typed while connecting waits in the outbox.
        press("back");
        for (int i = 0; i < 4; ++i) press("down");
        press("ok");
        ASSERT_EQ(reply_field(request("{\"qel_online\":1}"), "screen"), 6);
        request("{\"qel_online\":1,\"text\":\"waited\"}");
        frame();
        press("enter");
        EXPECT_EQ(reply_field(request("{\"qel_online\":1}"), "conn"), 1);
        // Pressing enter without a connection must keep the line, not drop it.
        EXPECT_EQ(qel::online::ui().outbox.size(), 1u);
    }
    // The server comes up on that port: the client's next hello connects and the line is said.
    RoomServerProcess server({"--port", std::to_string(port)});
    const std::string reply = step_until([](const std::string& r) { return reply_field(r, "conn") == 2; }, 5000);
    ASSERT_EQ(reply_field(reply, "conn"), 2);
    // The log gives only the length of a chat line; \"waited\" has 6 characters.
    EXPECT_EQ(online_test::log_field(server.wait_line("chat", 5000), "length"), "6");
    EXPECT_TRUE(qel::online::ui().outbox.empty());
}

TEST_F(OnlineMenuServer, HostsARoomAndSendsItsSettings) {
    RoomServerProcess server;
    open_at(server, "ann");
    // No frame is run here by hand; the first one inside step_until takes the key.
    request("{\"qel_online\":1,\"key\":\"ok\"}");  // HOST A GAME
    std::string reply = step_until([](const std::string& r) { return reply_field(r, "screen") == 5; });
    ASSERT_EQ(reply_field(reply, "screen"), 5) << reply;
    EXPECT_NE(reply_field(reply, "room"), 0);
    RoomClient guest;
    online_test::connect_client(guest, server.address(), "Bea");
    std::vector<std::vector<u8>> control;
    guest.callback = [&](RoomClient::Channel channel, u32, const u8* data, int length) {
        // The bytes are copied into a vector, so the check below does not depend on the receive
        // buffer.
        if (channel == RoomClient::Channel::control) control.emplace_back(data, data + length);
    };
    guest.join_room(static_cast<u16>(reply_field(reply, "room")));
    ASSERT_TRUE(online_test::pump_until(guest, 5000, [&] { return guest.room != 0; }));
    step_until([](const std::string& r) { return reply_field(r, "rows") == 6; });
    // Mode 1 (RACE: three settings), its first setting stepped twice to the right.
    press("right");
    press("down");
    press("right");
    press("right");
    reply = request("{\"qel_online\":1}");
    EXPECT_EQ(reply_field(reply, "mode"), 1);
    EXPECT_EQ(reply_field(reply, "v0"), 2);
    EXPECT_EQ(reply_field(reply, "rows"), 7) << "mode, three settings, START, CHAT, LEAVE ROOM";
    // Only the newest message counts, as each step may send its own. The expected bytes are type
    // 4, mode 1, three values, then 2, 0 and 0. Only the guest is pumped here, so the settings
    // must have gone out during the presses.
    ASSERT_TRUE(online_test::pump_until(guest, 3000, [&] {
        return !control.empty() && control.back() == std::vector<u8>{4, 1, 3, 2, 0, 0};
    }));
    expect_shot("room_host");
}

TEST_F(OnlineMenuServer, JoinsByCodeAsGuestAndChats) {
    RoomServerProcess server;
    RoomClient host;
    online_test::connect_client(host, server.address(), "Bea");
    host.create_room(2);
    ASSERT_TRUE(online_test::pump_until(host, 5000, [&] { return host.room != 0; }));

    // Chat typed before the connection is up waits and is then said.
    request("{\"qel_online\":1,\"server\":\"" + server.address() + "\",\"name\":\"ann\"}");
    request("{\"qel_online\":1,\"open\":1}");
    // A click is matched against areas recorded while drawing, so one picture has to be presented
    // before it.
    frame();
    request("{\"qel_online\":1,\"mx\":10,\"my\":260,\"click\":1}");
    frame();
    EXPECT_EQ(reply_field(request("{\"qel_online\":1}"), "screen"), 6) << "a click on the chat panel";
    request("{\"qel_online\":1,\"text\":\"hello all\"}");
    frame();
    press("enter");
    EXPECT_EQ(reply_field(request("{\"qel_online\":1}"), "screen"), 1) << qel::online::ui().message;
    EXPECT_EQ(online_test::log_field(server.wait_line("chat", 5000), "length"), "9");

    // The room code: letters ignored, a fifth digit ignored, OK dim until four digits.
    request("{\"qel_online\":1,\"mx\":-1,\"key\":\"down\"}");
    frame();
    press("down");
    press("ok");
    EXPECT_EQ(reply_field(request("{\"qel_online\":1}"), "screen"), 3);
    const std::string code = std::to_string(host.room);
    // The \"x\" must be dropped and three digits kept, one short of a full code.
    request("{\"qel_online\":1,\"text\":\"x" + code.substr(0, 3) + "\"}");
    frame();
    expect_shot("code_entry_three");
    press("enter");
    EXPECT_EQ(reply_field(request("{\"qel_online\":1}"), "screen"), 3) << "three digits do not join";
    // Sends the missing fourth digit and a 9 behind it. Were the 9 taken, the code would no longer
    // be the host's room.
    request("{\"qel_online\":1,\"text\":\"" + code.substr(3) + "9\"}");
    frame();
    expect_shot("code_entry_four");
    request("{\"qel_online\":1,\"key\":\"enter\"}");
    std::string reply = step_until([](const std::string& r) { return reply_field(r, "screen") == 5; });
    ASSERT_EQ(reply_field(reply, "room"), host.room) << reply;

    // Five room chat lines, three shown; settings from the host reach the rows.
    for (int i = 0; i < 5; ++i) host.say("line " + std::to_string(i), true);
    // Type 4, mode 3, one value, and that value is 2.
    const u8 settings[] = {4, 3, 1, 2};
    host.send_relay(RoomClient::Channel::control, settings, 4, 0);
    reply = step_until([](const std::string& r) { return reply_field(r, "chat") >= 5 && reply_field(r, "mode") == 3; });
    EXPECT_EQ(reply_field(reply, "v0"), 2);
    // Neither condition ever holds, so the host runs for the full 300 ms and the menu for 200 ms.
    // That lets the messages still under way settle before the picture is taken.
    online_test::pump_until(host, 300, [] { return false; });
    step_until([](const std::string&) { return false; }, 200);
    expect_shot("room_guest");
}

}  // namespace
