// The debug set-ups' status texts and game-command handler, and the scripted key patterns.
#include "session/session_tcp.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "session/run_options.h"
#include "session/scripted_keys.h"

namespace {

using vantle::session::ConsoleAccess;
using vantle::session::CoreRun;
using vantle::session::game_command;
using vantle::session::kCoreNotParked;
using vantle::session::scripted_keyinput;

TEST(SessionDebugStatus, BothTextsCarryTheirMembers) {
    // The values are the program counter, the status register, the frame count and the count of
    // VBlank starts. The first two appear as hex padded to eight digits, the counts as plain
    // numbers.
    const vantle::session::StatusValues values{0x08000120, 0x6000001F, 42, 43};
    EXPECT_EQ(vantle::session::headless_status_json({CoreRun::paused, true}, values),
              "{\"ok\":true,\"run\":\"paused\",\"parked\":true,\"pc\":\"0x08000120\",\"cpsr\":\"0x6000001F\","
              "\"frame\":42,\"vblank_starts\":43}");
    // The largest 64-bit value has 20 digits, so this gives the longest status text. The closing
    // brace checked below shows that it was not cut off.
    const u64 big = ~u64{0};
    const std::string widest =
        vantle::session::headless_status_json({CoreRun::stepping, false}, {0xFFFFFFFF, 0xFFFFFFFF, big, big});
    EXPECT_NE(widest.find("\"run\":\"stepping\",\"parked\":false"), std::string::npos);
    EXPECT_EQ(widest.back(), '}');
    EXPECT_EQ(vantle::session::headless_status_json({CoreRun::running, false}, values).substr(0, 30),
              "{\"ok\":true,\"run\":\"running\",\"pa");
    // The windowed text has no "cpsr" member, and its run state is either "windowed" or "paused",
    // depending on the flag.
    EXPECT_EQ(vantle::session::windowed_status_json(false, values),
              "{\"ok\":true,\"run\":\"windowed\",\"parked\":false,\"pc\":\"0x08000120\",\"frame\":42,"
              "\"vblank_starts\":43}");
    EXPECT_EQ(vantle::session::windowed_status_json(true, values).substr(0, 40),
              "{\"ok\":true,\"run\":\"paused\",\"parked\":true,");
}

// The game's command: answers "game_echo" lines with their length, counts its calls.
int g_game_calls = 0;
int game_echo(const char* line, void (*reply)(void*, const char*, size_t), void* context) {
    ++g_game_calls;
    if (std::strstr(line, "\"game_echo\"") == nullptr) return 0;
    const std::string text = "{\"ok\":true,\"length\":" + std::to_string(std::strlen(line)) + "}";
    // The answer is sent in two pieces, the first being {"ok":true, so the caller has to join what
    // it receives and not keep only the last piece.
    reply(context, text.data(), 10);
    reply(context, text.data() + 10, text.size() - 10);
    return 1;
}

TEST(SessionDebugCommands, GameCommandTable) {
    vantle::RunOptions options{};
    options.debug_command = game_echo;
    bool parked = true;
    int accesses = 0;
    // Plays the part of the server's access to the core. It counts refused attempts too, and when
    // the core is not parked it sets the error and leaves the work undone. `parked` is captured by
    // reference, so each row can change it.
    const ConsoleAccess access = [&](const std::function<void()>& work, std::string& error) {
        ++accesses;
        if (!parked) {
            error = kCoreNotParked;
            return false;
        }
        work();
        return true;
    };
    const std::string cheats = "{\"ok\":true,\"active\":false,\"frames_applied\":0,\"cheats\":[]}";
    const std::string refused = std::string("{\"ok\":false,\"error\":\"") + kCoreNotParked + "\"}";
    struct Case {
        const char* line;
        bool parked;
        bool handled;
        std::string reply;  // when handled
        int game_calls;
        int accesses;
    };
    // The command is recognised by its name in quotes: {"cmd":mod_cheats} is passed on to the
    // game, which declines it. The echo reports 19, the length of {"cmd":"game_echo"}. Both the
    // cheats and the game need one access to the core, and a refusal is answered only for the
    // cheats.
    const Case cases[] = {
        {"{\"cmd\":\"mod_cheats\"}", true, true, cheats, 0, 1},
        {"{\"x\":1,\"what\":\"mod_cheats\",\"y\":2}", true, true, cheats, 0, 1},
        {"{\"cmd\":\"mod_cheats\"}", false, true, refused, 0, 1},
        {"{\"cmd\":mod_cheats}", true, false, "", 1, 1},
        {"{\"cmd\":\"game_echo\"}", true, true, "{\"ok\":true,\"length\":19}", 1, 1},
        // The game cannot be reached while the guest runs: the server answers instead.
        {"{\"cmd\":\"game_echo\"}", false, false, "", 0, 1},
        {"{\"cmd\":\"ping\"}", true, false, "", 1, 1},
        // The touch family answers on the calling thread, whatever the core does.
        {"{\"cmd\":\"touch_nonsense\"}", false, true, "", 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        parked = c.parked;
        g_game_calls = 0;
        accesses = 0;
        // A marker text: a command that is not handled must leave the caller's reply alone.
        std::string reply = "untouched";
        EXPECT_EQ(game_command(options, access, c.line, reply), c.handled);
        if (!c.handled) {
            EXPECT_EQ(reply, "untouched");
        } else if (c.reply.empty()) {
            // In a handled row an empty expected text means that only the start of the answer is
            // fixed.
            EXPECT_EQ(reply.rfind("{\"ok\":", 0), 0u) << reply;
        } else {
            EXPECT_EQ(reply, c.reply);
        }
        EXPECT_EQ(g_game_calls, c.game_calls);
        EXPECT_EQ(accesses, c.accesses);
    }
    // Without a game handler the same line that was answered above counts as not handled.
    options.debug_command = nullptr;
    std::string reply;
    EXPECT_FALSE(game_command(options, access, "{\"cmd\":\"game_echo\"}", reply));
}

TEST(ScriptedKeys, StrategyTable) {
    // Strategies are addressed by their position in this list, so a change in its order would make
    // the rows test the wrong patterns.
    const auto& names = vantle::session::kScriptedStrategies;
    struct Case {
        std::string_view strategy;
        u64 n;
        u16 keys;
    };
    // The key register is active low: 0x3FF means no key, and each cleared bit is a key held down.
    // 0x2FE clears bits 0 and 8, which are A and R; 0x3DD clears bits 1 and 5, which are B and
    // Left. The fallback gives 0x3EC at 20, which is Right, A and B.
    const Case cases[] = {
        {names[0], 5500, 0x3EF},   // Right only
        {names[0], 0, 0x3FF},      // before the window
        {names[0], 18, 0x3FE},     // A in the window
        {names[0], 30, 0x2FE},     // A and R in the inner window
        {names[0], 5554, 0x3FE},   // A mashing: 4 of 12
        {names[0], 5558, 0x3FF},
        {names[0], 6200 + 31, 0x2FE},
        {names[0], 9700 + 12, 0x3FE},
        {names[0], 9820, 0x3EF},          // m = 0: Right
        {names[0], 9820 + 50, 0x3ED},     // m = 50: Right and B
        {names[0], 9820 + 70 + 2, 0x3FD}, // m = 72: B only
        {names[0], 9820 + 120 + 20, 0x3FE},  // m = 140 (c = 20): A, no B (140 % 12 = 8)
        {names[1], 0, 0x3FD},
        {names[1], 3, 0x3FF},
        {names[2], 20, 0x3FC},
        {names[3], 0, 0x3DD},      // Left and B
        {names[3], 180, 0x3FD},
        {names[4], 31, 0x3FC},
        {names[4], 36, 0x3FE},
        {names[5], 0, 0x3FD},
        {names[5], 30, 0x3FC},
        {names[5], 72, 0x3FF},
        {names[6], 37, 0x2FE},
        {names[7], 65, 0x2FE},
        {names[7], 71, 0x2FF},
        {names[7], 72, 0x3FF},
        {"unknown", 20, 0x3EC},
        {"Staged", 25, 0x3EE},     // names compare exactly: the fallback
    };
    for (const Case& c : cases) {
        // The frame number is passed in directly, so each row is independent of the others and
        // they may stand in any order.
        EXPECT_EQ(scripted_keyinput(c.strategy, c.n), c.keys) << c.strategy << " n=" << c.n;
    }
}

}  // namespace
