// The netplay command line into a checked launch: every case parses a fresh launch; a refused
// command line leaves the launch and the arguments as they were.
#include <gtest/gtest.h>

#include <functional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "multiplayer/netplay_launch.h"

namespace {

using vantle::GbaNetplayLaunch;

// 64 lower-case hexadecimal digits, the form the launch check accepts; cases below break it with
// an upper-case digit and with 63 digits. The two identities use different letters, so swapping
// them would show.
const std::string kBuild(64, 'b');
const std::string kContent(64, 'c');

std::shared_ptr<GbaNetplayLaunch> fresh_launch() {
    return vantle::make_gba_netplay_launch("vedividera-rav", kBuild, kContent, nullptr);
}

// Every field the parser may set, as "key=value" words.
std::string describe(const GbaNetplayLaunch& l) {
    // Serves two checks: a refused command line must leave this text unchanged, and an accepted
    // one must show the expected words. Fields that are not printed, such as link_capability and
    // supported_devices, are covered by neither. The device goes through int so that it prints as
    // a number.
    std::ostringstream out;
    out << "enabled=" << l.enabled << " device=" << int{l.device} << " view=" << l.view << " chosen=" << l.view_chosen
        << " rollback=" << l.rollback << " players=" << l.players << " seat=" << l.seat << " session=" << l.session
        << " delay=" << l.input_delay << " prediction=" << l.prediction
        << " ports=" << l.ports[0] << ',' << l.ports[1] << ',' << l.ports[2] << ',' << l.ports[3]
        << " identity=" << vantle::gba_netplay_seat_identity(l) << " transport=" << vantle::gba_netplay_transport(l)
        << " relay=" << l.relay << " bind=" << l.bind << " peer=" << l.peer
        << " checkpoint=" << l.checkpoint_path.string() << " resume=" << l.resume_path.string();
    return out.str();
}

using Args = std::vector<std::string>;
// The least a direct host needs: bind, seat and session. Cases append options to it, and since a
// later occurrence overrides an earlier one, they can also replace these values.
const Args kHost = {"--netplay-bind", "127.0.0.1:7000", "--netplay-seat", "0", "--netplay-session", "5"};
// Not complete by itself: seat 1 must also name a peer, which the cases append or leave out on
// purpose.
const Args kJoin = {"--netplay-bind", "127.0.0.1:7001", "--netplay-seat", "1", "--netplay-session", "5"};

// Takes the left list by value, so kHost and kJoin stay unchanged however many cases extend them.
Args operator+(Args a, const Args& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Either error or expect is set. A case without an error must have an expect, because the test
// builds a string stream from it and a null pointer is not allowed there.
struct ParseCase {
    const char* what;
    Args args;  // after the program path
    const char* error;   // null: the command line is taken
    const char* expect;  // words of describe() the parsed launch shows; the other arguments stay
    // Changes the fresh launch before it is parsed, for settings that come from the game and not
    // from the command line, and for values that are broken on purpose.
    std::function<void(GbaNetplayLaunch&)> prepare = nullptr;
};

// The two sides of the endpoint length limit: 63 characters are taken and 64 refused.
const std::string k63(63, 'h');
const std::string k64(64, 'h');

// Sets how many consoles the game can link. The default allows two, so cases with more players
// raise it first, or they would be refused for that reason.
void capability(GbaNetplayLaunch& l, u32 consoles) { l.link_capability = consoles; }

// The table copies kHost, kJoin, k63 and k64 while it is initialised, so they must stay defined
// above it. Several cases pin the order of checks. A misspelt option at the end reports a missing
// value, but with an argument after it an unknown option, so the value is looked for first. Seat
// 4294967296 does not fit in 32 bits and fails as a value, while 4294967295 is read and then fails
// the launch check. A delay of 2 or 20 is taken; 1 and 21 are refused.
const ParseCase kCases[] = {
    {"no netplay option: nothing changes and nothing is checked", {"game.gba", "--frames", "10"}, nullptr,
     "enabled=0 rollback=1 players=2 session=0 identity=0:1",
     [](GbaNetplayLaunch& l) { l.build_identity[0] = 'B'; }},
    {"a short or foreign argument is no option", {"--netplay", "--netplayx", "-netplay-seat"}, nullptr, "enabled=0"},
    {"16:9 under the default policy", {"--netplay-view", "16:9"}, "this game does not authorize that netplay view",
     nullptr},
    {"an unknown view name", {"--netplay-view", "Native"},
     "netplay view must be native, 16:9, 21:9, 32:9 or adaptive", nullptr},
    {"the native view is chosen without enabling", {"--netplay-view", "native"}, nullptr, "enabled=0 view=0 chosen=1"},
    {"direct host", kHost, nullptr,
     "enabled=1 device=0 rollback=1 players=2 seat=0 session=5 delay=6 prediction=6 identity=0:1 transport=0 "
     "bind=127.0.0.1:7000 peer= "},
    {"seat 1 without a peer", kJoin, "invalid GBA multiplayer launch", nullptr},
    {"seat 1 naming its peer", kJoin + Args{"--netplay-peer", "127.0.0.1:7000"}, nullptr,
     "enabled=1 seat=1 transport=0 peer=127.0.0.1:7000"},
    {"ports 1,0 swap the consoles", kHost + Args{"--netplay-ports", "1,0"}, nullptr, "ports=1,0,2,3 identity=1:0"},
    {"ports 0,0", kHost + Args{"--netplay-ports", "0,0"}, "netplay seats must map to distinct cable ports", nullptr},
    {"a port past the players", kHost + Args{"--netplay-ports", "0,2"}, "netplay seats must map to distinct cable ports",
     nullptr},
    {"ports with a trailing comma", kHost + Args{"--netplay-ports", "0,1,"}, "invalid value for --netplay-ports",
     nullptr},
    {"ports with an empty piece", kHost + Args{"--netplay-ports", "0,,1"}, "invalid value for --netplay-ports", nullptr},
    {"five ports", kHost + Args{"--netplay-ports", "0,1,2,3,0"}, "invalid value for --netplay-ports", nullptr},
    {"one port for two players", kHost + Args{"--netplay-ports", "1"}, "--netplay-ports must name one port per player",
     nullptr},
    {"three players on a two-console game", kHost + Args{"--netplay-players", "3"}, "this game links two consoles",
     nullptr},
    {"five players on a four-console game", kHost + Args{"--netplay-players", "5"}, "this game links two to four consoles",
     nullptr, [](GbaNetplayLaunch& l) { capability(l, 4); }},
    {"a capability of five consoles", kHost, "game multiplayer capability must be two to four consoles",
     nullptr, [](GbaNetplayLaunch& l) { capability(l, 5); }},
    {"seat -1", {"--netplay-seat", "-1"}, "invalid value for --netplay-seat", nullptr},
    {"seat 1x", {"--netplay-seat", "1x"}, "invalid value for --netplay-seat", nullptr},
    {"seat as an empty argument", {"--netplay-seat", ""}, "invalid value for --netplay-seat", nullptr},
    {"seat 4294967296", {"--netplay-seat", "4294967296"}, "invalid value for --netplay-seat", nullptr},
    {"seat 0x1", {"--netplay-seat", "0x1"}, "invalid value for --netplay-seat", nullptr},
    {"seat 4294967295 reads, then fails the check", kHost + Args{"--netplay-seat", "4294967295"},
     "invalid GBA multiplayer launch", nullptr},
    {"seat as the last argument", {"game.gba", "--netplay-seat"}, "missing value for --netplay-seat", nullptr},
    {"a misspelt option with an argument after it", {"--netplay-sea", "0"}, "unknown option --netplay-sea", nullptr},
    {"a misspelt option as the last argument", {"game.gba", "--netplay-sea"}, "missing value for --netplay-sea",
     nullptr},
    {"the bare prefix", {"--netplay-", "x"}, "unknown option --netplay-", nullptr},
    {"a value is taken verbatim, even an option", {"--netplay-checkpoint", "--netplay-relay"}, nullptr,
     "enabled=0 relay=0 checkpoint=--netplay-relay"},
    {"delay 21", kHost + Args{"--netplay-delay", "21"}, "invalid GBA multiplayer launch", nullptr},
    {"delay 20 and 2", kHost + Args{"--netplay-delay", "20", "--netplay-delay", "2"}, nullptr, "delay=2"},
    {"delay 1", kHost + Args{"--netplay-delay", "1"}, "invalid GBA multiplayer launch", nullptr},
    {"session 0", kHost + Args{"--netplay-session", "0"}, "invalid GBA multiplayer launch", nullptr},
    {"a bind endpoint of 64 characters", kHost + Args{"--netplay-bind", k64}, "invalid GBA multiplayer launch",
     nullptr},
    {"a bind endpoint of 63 characters", kHost + Args{"--netplay-bind", k63}, nullptr, "enabled=1"},
    {"a peer endpoint of 64 characters", kJoin + Args{"--netplay-peer", k64}, "invalid GBA multiplayer launch",
     nullptr},
    {"bind, seat and session missing", {"--netplay-peer", "127.0.0.1:7000", "--netplay-seat", "1"},
     "direct netplay requires bind, seat and session", nullptr},
    {"an enabled launch parsed again must name them again", {"--netplay-delay", "8"},
     "direct netplay requires bind, seat and session", nullptr,
     [](GbaNetplayLaunch& l) { l.enabled = true; }},
    {"delay sync, then rollback", kHost + Args{"--netplay-delay-sync", "--netplay-rollback"}, nullptr, "rollback=1"},
    {"rollback, then delay sync", kHost + Args{"--netplay-rollback", "--netplay-delay-sync"}, nullptr, "rollback=0"},
    {"three players default to delay mode and a hub",
     kHost + Args{"--netplay-players", "3", "--netplay-ports", "2,0,1"}, nullptr,
     "rollback=0 players=3 identity=2:0:1 transport=2", [](GbaNetplayLaunch& l) { capability(l, 3); }},
    {"a hub host must not name a peer",
     kHost + Args{"--netplay-players", "3", "--netplay-peer", "127.0.0.1:7001"}, "invalid GBA multiplayer launch",
     nullptr, [](GbaNetplayLaunch& l) { capability(l, 3); }},
    {"a hub client of four",
     kJoin + Args{"--netplay-players", "4", "--netplay-peer", "127.0.0.1:7000", "--netplay-rollback"}, nullptr,
     "rollback=1 players=4 seat=1 identity=0:1:2:3 transport=3", [](GbaNetplayLaunch& l) { capability(l, 4); }},
    {"a relay with a peer", kJoin + Args{"--netplay-relay", "--netplay-peer", "relay.example:9000"}, nullptr,
     "relay=1 transport=1"},
    {"a relay without a peer", kHost + Args{"--netplay-relay"}, "invalid GBA multiplayer launch", nullptr},
    {"the wireless adapter the game does not support", {"--netplay-device", "wireless"},
     "game does not support the selected serial device", nullptr},
    {"a device by another name", {"--netplay-device", "usb"}, "netplay device must be cable or wireless", nullptr},
    {"the wireless adapter for two", kHost + Args{"--netplay-device", "wireless"}, nullptr, "device=1 players=2",
     [](GbaNetplayLaunch& l) { l.supported_devices = 3; }},
    {"the wireless adapter for three", kHost + Args{"--netplay-device", "wireless", "--netplay-players", "3"},
     "wireless adapter sessions are qualified for two consoles only", nullptr,
     [](GbaNetplayLaunch& l) {
         // The value 3 sets the bits of both devices, where the default of 1 covers the cable
         // alone. With four consoles allowed as well, the wireless rule is the one left to refuse
         // three players.
         l.supported_devices = 3;
         capability(l, 4);
     }},
    {"a later occurrence overrides", kHost + Args{"--netplay-seat", "1", "--netplay-seat", "0"}, nullptr, "seat=0"},
    {"resume and checkpoint paths", kHost + Args{"--netplay-resume", "a.paired", "--netplay-checkpoint", "b.paired"},
     nullptr, "checkpoint=b.paired resume=a.paired"},
    {"an upper-case build digest", kHost, "invalid GBA multiplayer launch", nullptr,
     [](GbaNetplayLaunch& l) { l.build_identity[63] = 'F'; }},
    {"a content digest one digit short", kHost, "invalid GBA multiplayer launch", nullptr,
     [](GbaNetplayLaunch& l) { l.content_identity.pop_back(); }},
    {"an empty title id", kHost, "invalid GBA multiplayer launch", nullptr,
     [](GbaNetplayLaunch& l) { l.title_id.clear(); }},
    {"a prediction window of 17", kHost, "invalid GBA multiplayer launch", nullptr,
     [](GbaNetplayLaunch& l) { l.prediction = 17; }},
};

// The arguments that are not netplay options (or their values), in order.
Args other_arguments(const Args& args) {
    // Works out by itself what the parser should leave. It starts with the program path, which the
    // test puts before the arguments of a case. For example, game.gba, --frames, 10 comes back
    // whole after qel.
    Args kept{"qel"};
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        // The prefix is 10 characters long with its final dash. So --netplay is too short,
        // --netplayx differs in its tenth character, and all such words stay in the list.
        const bool option = a.size() >= 10 && a.compare(0, 10, "--netplay-") == 0;
        if (!option) {
            kept.push_back(a);
            continue;
        }
        // These three take no value. After another option the next argument is skipped whatever it
        // looks like, so --netplay-checkpoint --netplay-relay removes both words and the relay is
        // never switched on.
        const bool switch_option = a == "--netplay-relay" || a == "--netplay-rollback" || a == "--netplay-delay-sync";
        if (!switch_option) ++i;
    }
    return kept;
}

TEST(NetplayLaunch, CommandLineEdgeCases) {
    for (const ParseCase& c : kCases) {
        SCOPED_TRACE(c.what);
        const auto launch = fresh_launch();
        if (c.prepare) c.prepare(*launch);
        // Taken after prepare, so that the comparison after a refusal sees what the parser did and
        // not what the case set up.
        const std::string before = describe(*launch);
        Args arguments = Args{"qel"} + c.args;
        const Args original = arguments;
        try {
            vantle::parse_gba_netplay_arguments(arguments, *launch);
            if (c.error != nullptr) {
                // This failure does not end the test, so the loop must move on by itself; a case
                // that expects an error has a null expect, which the code below would read.
                ADD_FAILURE() << "taken, expected: " << c.error;
                continue;
            }
        } catch (const std::invalid_argument& e) {
            // If a case expects no error but the parser throws, c.error is null here. EXPECT_STREQ
            // accepts a null pointer and reports the mismatch.
            EXPECT_STREQ(e.what(), c.error);
            // Options ahead of the bad one must not show either, so the parser may change neither
            // the launch nor the list until the whole command line has passed.
            EXPECT_EQ(describe(*launch), before);
            EXPECT_EQ(arguments, original);
            continue;
        }
        EXPECT_EQ(arguments, other_arguments(c.args));
        // The added space gives the last word an end like the others.
        const std::string after = describe(*launch) + " ";
        std::istringstream words(c.expect);
        // A word is looked up with the space after it, so delay=2 does not match delay=20, and
        // peer= matches just an empty peer.
        for (std::string word; words >> word;) EXPECT_NE(after.find(word + " "), std::string::npos) << word << " in " << after;
    }
}

TEST(NetplayLaunch, MakerSetsTheDefaultsAndTheRun) {
    const auto launch = fresh_launch();
    EXPECT_EQ(launch->title_id, "vedividera-rav");
    EXPECT_EQ(launch->build_identity, kBuild);
    EXPECT_EQ(launch->content_identity, kContent);
    EXPECT_EQ(launch->supported_devices, 1u);
    EXPECT_EQ(launch->view_policy.max_width, 576u);
    EXPECT_FALSE(launch->view_policy.allow_wide);
    EXPECT_TRUE(launch->escape_closes);
    EXPECT_NE(launch->run, nullptr);
    // The identity lists the ports of the players in use, two by default, although the launch has
    // room for four. With no players it becomes an empty string.
    EXPECT_EQ(vantle::gba_netplay_seat_identity(*launch), "0:1");
    launch->players = 0;
    EXPECT_EQ(vantle::gba_netplay_seat_identity(*launch), "");
}

// This is the default alone: the parse cases show that --netplay-rollback still turns rollback on
// for four players and --netplay-delay-sync turns it off for two.
TEST(NetplayLaunch, DefaultRollbackIsForTwoPlayers) {
    EXPECT_TRUE(vantle::gba_netplay_default_rollback(2));
    EXPECT_FALSE(vantle::gba_netplay_default_rollback(3));
    EXPECT_FALSE(vantle::gba_netplay_default_rollback(4));
}

}  // namespace
