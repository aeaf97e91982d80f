// Installation: what the command line sets, the netplay launch's end handling, and the hooks
// chained in front of the game's while the menu is closed.
#include <gtest/gtest.h>

#include "online_layer.h"
#include "online_layer/layer_state.h"

namespace {

using namespace qel::online;

// Runs the install once on options that already hold an input hook and a picture hook. It checks
// what the argument list left in identity(), then that both hooks were replaced, then that calls
// through the new ones still reach game_input (0x155) and game_present (1). Last, the finish hook
// is called by hand to fill match_end(). All this state is process-wide, so the test saves
// identity() first and puts it back at the end.
u16 game_input(const vantle::TouchFrameInfo*) { return 0x155; }
int game_present(vantle::RunOptions::PresentFrame*) { return 1; }

TEST(OnlineInstall, ReadsTheCommandLineAndChainsTheHooks) {
    const Identity saved = identity();
    vantle::RunOptions options{};
    options.input = game_input;
    options.present_frame = game_present;
    options.netplay_launch = std::make_shared<vantle::GbaNetplayLaunch>();
    options.netplay_launch->enabled = true;
    std::string words[] = {"qel", "--save-path", "/a", "--online-ended", "first", "--online-resume", "7",
                           "--online-ended", "the other player left", "--save-path"};
    std::vector<char*> argv;
    // The argument vector points into the strings of words, so words has to stay alive and
    // unchanged until the install call has returned.
    for (std::string& w : words) argv.push_back(w.data());
    qel_online_install(&options, static_cast<int>(argv.size()), argv.data(), "qel-pc-tag");
    const Identity& id = identity();
    EXPECT_EQ(id.build, "qel-pc-tag");
    EXPECT_EQ(id.save_path, "/a") << "a value option given last is ignored";
    EXPECT_EQ(id.end_message, "the other player left") << "the last one wins";
    EXPECT_TRUE(id.in_match);
    EXPECT_FALSE(id.exe.empty());
    EXPECT_EQ(id.ini.filename(), "qel_online.ini");
    EXPECT_FALSE(options.netplay_launch->escape_closes);
    ASSERT_TRUE(options.netplay_launch->finished_hook);
    // A different pointer only shows that the hook was replaced; the calls further down show that
    // the old one is still reached.
    EXPECT_NE(options.input, game_input);
    EXPECT_NE(options.present_frame, game_present);
    EXPECT_EQ(gba_mod_function_hook_enabled("qel.online"), 1);

    // Closed menu, no console: the game's hooks answer; the end message waits for a console.
    EXPECT_EQ(options.input(nullptr), 0x155);
    EXPECT_EQ(identity().end_message, "the other player left");
    vantle::RunOptions::PresentFrame frame;
    EXPECT_EQ(options.present_frame(&frame), 1);
    EXPECT_EQ(frame.output, nullptr) << "the game's picture is left alone";

    options.netplay_launch->finished_hook(true, "quit");
    EXPECT_TRUE(match_end().ended);
    EXPECT_TRUE(match_end().left_here);
    match_end() = MatchEnd{};
    identity() = saved;
    gba_mod_set_function_hook_enabled("qel.online", 0);
}

}  // namespace
