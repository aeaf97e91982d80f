// The room control messages a non-host takes from the host, on a client put into a room by
// hand (no server).
#include <gtest/gtest.h>

#include "online_layer/menu.h"

namespace {

using namespace qel::online;
using zorazoriz::RoomClient;

// Puts the shared ui() into a room as member 2, with member 1 as host, and clears it again when
// the object goes out of scope. The tests hand raw control messages to room_message through
// deliver and read the result from ui(), or build the menu rows from that state. Values start as
// 0xEE, so a byte that no message wrote can be told from one set to 0.
struct GuestInRoom {
    GuestInRoom() {
        Ui& u = ui();
        u.client = std::make_unique<RoomClient>();
        u.client->room = 1234;
        u.client->self_id = 2;
        u.client->host_id = 1;
        u.client->members = {{1, "host", false}, {2, "guest", false}};
        u.mode = 0;
        u.values.fill(0xEE);
        u.screen = Screen::room_screen;
    }
    ~GuestInRoom() {
        ui() = Ui{};
    }
};

void deliver(u32 sender, std::vector<u8> message) {
    room_message(RoomClient::Channel::control, sender, message.data(), static_cast<int>(message.size()));
}

TEST(OnlineMenuMessages, SettingsFromTheHostWithinTheirBytes) {
    struct Case {
        const char* name;
        u32 sender;
        std::vector<u8> message;
        int mode;
        std::vector<u8> values;
    };
    // A settings message is the type 4, a mode, a count and then the values. The count is bounded
    // twice, by the 8 value slots and by the bytes that really arrived: a claim of 9 writes 8, and
    // a claim of 3 with one byte behind it writes one.
    const Case cases[] = {
        {"claims 9, writes 8", 1, {4, 2, 9, 1, 2, 3, 4, 5, 6, 7, 8, 9}, 2, {1, 2, 3, 4, 5, 6, 7, 8}},
        {"claims 3, carries 1", 1, {4, 1, 3, 7}, 1, {7, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE}},
        {"mode above 3 is 3", 1, {4, 9, 0}, 3, {0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE}},
        {"from a non-host", 2, {4, 2, 1, 5}, 0, {0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE}},
        {"too short", 1, {4, 2}, 0, {0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        GuestInRoom room;
        deliver(c.sender, c.message);
        EXPECT_EQ(ui().mode, c.mode);
        EXPECT_EQ(std::vector<u8>(ui().values.begin(), ui().values.end()), c.values);
    }
}

TEST(OnlineMenuMessages, StartMessageTakesTheGuestToStartingAndShortOnesAreIgnored) {
    {
        GuestInRoom room;
        deliver(1, {1, 0x99, 0, 0, 0});  // the stand-alone set-up's 5-byte form
        EXPECT_EQ(ui().screen, Screen::room_screen);
        // After the type 1 come four id bytes, lowest first, so 35 12 00 00 reads as 0x1235. Then
        // follow mode 1, a count of 2 and the values 1 and 0.
        deliver(1, {1, 0x35, 0x12, 0, 0, 1, 2, 1, 0});
        EXPECT_EQ(ui().screen, Screen::starting);
        EXPECT_EQ(ui().match_id, 0x1235u);
        EXPECT_EQ(ui().mode, 1);
        EXPECT_EQ(ui().peer, 1u);
        EXPECT_EQ(ui().values[0], 1);
        EXPECT_EQ(ui().values[1], 0);
    }
    {
        GuestInRoom room;
        // Type 3 is room chat. The message carries no name; \"host\" is found through the sender's
        // id in the member list.
        deliver(1, {3, 'h', 'i'});
        ASSERT_EQ(ui().client->chat.size(), 1u);
        EXPECT_EQ(ui().client->chat[0].name, "host");
        EXPECT_EQ(ui().client->chat[0].text, "hi");
        EXPECT_TRUE(ui().client->chat[0].room);
    }
}

TEST(OnlineMenuRows, GuestRowsAreDimAndIgnoreChanges) {
    GuestInRoom room;
    modes() = {{"BATTLE", {{"ROUNDS", {"1", "3", "5"}}}}, {"RACE", {}}, {"TAG", {}}, {"COOP", {}}};
    ui().values.fill(0);
    // An index past the three options is kept as it is and only reduced for display: 4 mod 3 picks
    // \"3\".
    ui().values[0] = 4;
    const std::vector<Row> guest = rows();
    ASSERT_EQ(guest.size(), 4u);
    EXPECT_EQ(guest[0].label, "MODE: BATTLE");
    EXPECT_EQ(guest[1].label, "ROUNDS: 3") << "the index modulo the option count";
    EXPECT_FALSE(guest[0].enabled);
    EXPECT_FALSE(guest[1].enabled);
    EXPECT_EQ(guest[2].label, "CHAT");
    EXPECT_EQ(guest[3].label, "LEAVE ROOM");
    change_setting(guest[1], 1);
    EXPECT_EQ(ui().values[0], 4);

    ui().client->self_id = 1;  // now the host
    const std::vector<Row> host = rows();
    ASSERT_EQ(host.size(), 5u);
    EXPECT_TRUE(host[1].enabled);
    EXPECT_EQ(host[2].label, "START");
    EXPECT_TRUE(host[2].enabled);
    change_setting(host[1], 1);
    EXPECT_EQ(ui().values[0], 2) << "(4 + 1 + 3) mod 3";
    // One step left of mode 0 wraps to mode 3, and changing the mode also sets the first value
    // back to 0.
    change_setting(host[0], -1);
    EXPECT_EQ(ui().mode, 3);
    EXPECT_EQ(ui().values[0], 0);
    // modes() lives outside Ui, so the fixture's destructor does not clear it.
    modes().clear();
}

}  // namespace
