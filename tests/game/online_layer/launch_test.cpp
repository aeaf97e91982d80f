// The opening script, both command lines and the end messages.
#include <gtest/gtest.h>

#include <sstream>

#include "online_layer/launch.h"

namespace {

using namespace qel::online;

// Checks the pure functions behind a match launch: the timed key presses that walk the game's
// menus, their text form, the match id, the argument vectors and the end messages. Presses are
// compared as text, which presses_text makes from the key bits and frame numbers, while mode_with
// builds modes where only the number of options matters. Every seat 0 script begins with the same
// six presses, so the cases compare only what comes after them.
std::string presses_text(const std::vector<ScriptPress>& presses, std::size_t from) {
    std::ostringstream out;
    const char* names[] = {"A", "B", "Select", "Start", "Right", "Left", "Up", "Down"};
    for (std::size_t i = from; i < presses.size(); ++i) {
        // Shifts until only the top set bit is left, so keys must be non-zero and its top bit
        // below 8. Keys 8 gives bit 3, Start.
        int bit = 0;
        while ((presses[i].keys >> bit) != 1) ++bit;
        // A press normally ends 5 frames after it starts, as in 1500 to 1505; any other length
        // adds a \"!\" and so fails the comparison.
        out << names[bit] << " " << presses[i].first << (presses[i].last == presses[i].first + 5 ? "" : "!") << "; ";
    }
    return out.str();
}

Mode mode_with(std::vector<int> option_counts) {
    Mode mode{"M", {}};
    for (const int n : option_counts) mode.settings.push_back({"S", std::vector<std::string>(static_cast<std::size_t>(n), "o")});
    return mode;
}

TEST(OnlineOpeningScript, DrivesTheMenusIntoTheChosenMode) {
    const u8 none[8] = {};
    const std::vector<ScriptPress> common = opening_presses(1, 0, nullptr, none);
    EXPECT_EQ(presses_text(common, 0), "Start 1500; Down 1626; Down 1692; Down 1758; A 1824; A 1930; ");

    struct Case {
        const char* name;
        int mode;
        std::vector<int> options;
        std::vector<u8> values;
        const char* expected;
    };
    // Each setting costs one Down, then options - 1 Lefts to reach the first option from anywhere,
    // then value modulo options Rights. In the first case 3 options with value 2 give two Lefts
    // and two Rights, and 2 options with value 1 give one of each. One Up per setting and an A
    // close the script. In the last case 4 mod 3 leaves a single Right.
    const Case cases[] = {
        {"the example", 1, {3, 2}, {2, 1},
         "Down 2336; A 2362; Down 2568; Left 2590; Left 2610; Right 2630; Right 2650; Down 2670; Left 2692; "
         "Right 2712; Up 2732; Up 2754; A 2776; "},
        {"mode 0 without settings", 0, {}, {}, "A 2336; "},
        {"one option, a lone Down", 2, {1}, {0}, "Down 2336; Down 2362; A 2388; Down 2594; Up 2616; A 2638; "},
        {"index past the options wraps", 0, {3}, {4}, "A 2336; Down 2542; Left 2564; Left 2584; Right 2604; Up 2624; A 2646; "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Mode mode = mode_with(c.options);
        u8 values[8] = {};
        for (std::size_t k = 0; k < c.values.size(); ++k) values[k] = c.values[k];
        const std::vector<ScriptPress> seat0 = opening_presses(0, c.mode, &mode, values);
        // Guards the offset of 6 below: presses_text given a shorter list would just return an
        // empty string.
        ASSERT_GE(seat0.size(), 6u);
        EXPECT_EQ(presses_text(seat0, 6), c.expected);
        EXPECT_EQ(presses_text(opening_presses(1, c.mode, &mode, values), 0), presses_text(common, 0)) << "seat 1 stops at the common six";
    }
}

TEST(OnlineOpeningScript, FileHoldsSeatZeroThenSeatOne) {
    const Mode mode = mode_with({2});
    const u8 values[8] = {1};
    const std::string text = opening_script(0, &mode, values);
    // A line holds seat, first frame, last frame and key bits; 8 is Start.
    EXPECT_EQ(text.substr(0, 15), "0 1500 1505 8\n0");
    const std::size_t seat1 = text.find("1 1500 1505 8\n");
    ASSERT_NE(seat1, std::string::npos);
    // After the first seat 1 line no line may go back to seat 0, so the two blocks are not mixed.
    EXPECT_EQ(text.find("\n0 ", seat1), std::string::npos);
    EXPECT_EQ(text.substr(text.size() - 14), "1 1930 1935 1\n");
}

TEST(OnlineLaunch, MatchIdsAreOdd) {
    for (const u64 now : {0ull, 1ull, 123456789ull, ~0ull})
        for (const u16 room : {u16{0}, u16{1234}, u16{9999}}) EXPECT_EQ(match_id_for(now, room) & 1u, 1u);
    // Setting the low bit of the time alone would not pass: 1000 and 1001 would both become 1001.
    EXPECT_NE(match_id_for(1000, 1234), match_id_for(1001, 1234));
}

TEST(OnlineLaunch, CommandLinesAreArgumentVectors) {
    MatchCommand command{"/opt/qel/qel", "host:1", "A \"B\" --x", 0, 7, 99, 1234, ""};
    const std::vector<std::string> match = match_arguments(command);
    const std::vector<std::string> expected{"/opt/qel/qel", "--online-server", "host:1", "--online-name", "A \"B\" --x",
                                            "--online-resume", "env", "--online-seat", "0", "--online-peer", "7",
                                            "--online-match", "99", "--online-room", "1234"};
    EXPECT_EQ(match, expected) << "a quoted name is one item; no token, no save path";
    command.save_path = "/saves/a b";
    const std::vector<std::string> saved = match_arguments(command);
    EXPECT_EQ(std::vector<std::string>(saved.end() - 2, saved.end()), (std::vector<std::string>{"--save-path", "/saves/a b"}));

    // An empty message and an empty save path add no options at all, leaving just the program.
    EXPECT_EQ(return_arguments("/q", "", ""), std::vector<std::string>{"/q"});
    EXPECT_EQ(return_arguments("/q", "the match ended: \"x\"", "/s"),
              (std::vector<std::string>{"/q", "--online-ended", "the match ended: 'x'", "--save-path", "/s"}));
}

TEST(OnlineLaunch, EndMessages) {
    struct Case {
        MatchEnd end;
        int result;
        const char* message;
    };
    // The order of the checks matters because the reasons overlap. Leaving on this side wins over
    // any reason, \"peer left; timed out\" must count as the peer leaving, and \"startup timed
    // out\" must be recognised before the plain \"timed out\" it contains. A result of 1 gives a
    // message here only because no match end was recorded.
    const Case cases[] = {
        {{false, false, ""}, 1, "the match could not start"},
        {{false, false, ""}, 0, ""},
        {{true, true, "peer left"}, 0, "you left the match"},
        {{true, false, "peer left; timed out"}, 0, "the other player left the match"},
        {{true, false, "startup timed out"}, 0, "the other player's game did not start the match"},
        {{true, false, "timed out"}, 0, "the connection to the other player was lost"},
        {{true, false, "desync"}, 0, "the match ended: desync"},
    };
    for (const Case& c : cases) EXPECT_EQ(end_message(c.end, c.result), c.message) << c.end.reason;
}

}  // namespace
