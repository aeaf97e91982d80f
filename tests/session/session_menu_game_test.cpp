// The session's menu with the game's own items as the game's start-up installs them: the PC
// controls' eight items follow the session's, their keys reach the game's callbacks (which keep
// them in qel_pc.ini) and never config.ini [Menu], whose rewrite keeps the game's [KeyMap] block.
#include <gtest/gtest.h>

#include <SDL.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "pc_controls.h"
#include "session/session_menu.h"
#include "support/temp_dir.h"
#include "menu/runtime_ui.h"

namespace {

// The items and callbacks reach the menu through the options that the install call fills, so the
// install comes before attach. Both later checks of config.ini compare it with the text read in
// between.
TEST(SessionMenuGame, ThePcControlsItemsFollowTheSessionsAndStayOutOfConfigIni) {
    // SDL reads these variables when its video and audio subsystems start, so they are set before
    // the window opens.
    setenv("SDL_VIDEODRIVER", "dummy", 1);
    setenv("SDL_AUDIODRIVER", "dummy", 1);
    testfiles::TempDir dir;
    vantle::RunOptions options{};
    vantle::set_run_option_defaults(options);
    qel_pc_controls_install(&options, (dir / "qel").c_str());
    const std::string game_config = testfiles::read_text(dir / "config.ini");
    ASSERT_NE(game_config.find("[KeyMap]"), std::string::npos) << "the game adds its hotkey block";

    vantle::HostWindow window;
    ASSERT_TRUE(window.open(2, 0, 0, nullptr, nullptr, false, false, false, false, 0));
    {
        // The inner scope destroys the menu before the window it is attached to closes.
        vantle::session::SessionMenu menu;
        ASSERT_TRUE(menu.attach(window, options));
        menu.load_saved((dir / "config.ini").string(), {});
        std::vector<std::string> graphics, controls;
        const RecompRuntimeUiItem* layout = nullptr;
        const RecompRuntimeUiItem* volume = nullptr;
        // Sixteen is just an upper bound for the scan: an index past the last section is expected
        // to report no items, so its inner loop does not run.
        for (uint64_t section = 0; section < 16; ++section) {
            for (uint64_t i = 0; i < recomp_runtime_ui_section_item_count(menu.menu(), section); ++i) {
                const RecompRuntimeUiItem* item = recomp_runtime_ui_section_item(menu.menu(), section, i);
                const std::string path = item->section_path;
                if (path == "Graphics") graphics.push_back(item->label);
                if (path == "Controls") controls.push_back(item->label);
                if (std::strcmp(item->key, "qel.pc_layout") == 0) layout = item;
                if (std::strcmp(item->key, "audio.volume") == 0) volume = item;
            }
        }
        // The session's four items come first, then six of the game's; the two under Controls make
        // up the eight.
        EXPECT_EQ(graphics, (std::vector<std::string>{"Integer scaling", "Linear filter", "Scanlines",
                                                      "Scanline strength", "Native renderer", "Render resolution",
                                                      "Smooth motion", "Show people and cars under cover",
                                                      "Frame rate", "Scaling filter (next launch)"}));
        EXPECT_EQ(controls, (std::vector<std::string>{"WASD layout", "Mouse buttons"}));
        ASSERT_NE(layout, nullptr);
        ASSERT_NE(volume, nullptr);

        // The settings outlive this test's menu, so the old value is kept and put back at the end.
        const int before = qel::pc_settings().pc_layout;
        // The new value differs from the old one, 0 becoming 1 and anything else 0, so the set is
        // a real change.
        EXPECT_EQ(vantle::session::runtime_ui_set(&menu.context(), layout, before == 0 ? 1 : 0), 1);
        EXPECT_EQ(qel::pc_settings().pc_layout, before == 0 ? 1 : 0);
        EXPECT_NE(testfiles::read_text(dir / "qel_pc.ini").find("pc_layout = "), std::string::npos);
        // The whole text is compared, so even an empty [Menu] header would fail here.
        EXPECT_EQ(testfiles::read_text(dir / "config.ini"), game_config) << "a Controls key never reaches [Menu]";

        EXPECT_EQ(vantle::session::runtime_ui_set(&menu.context(), volume, 45), 1);
        const std::string after = testfiles::read_text(dir / "config.ini");
        // The game's text must survive byte for byte as a prefix; what follows it must be exactly
        // the appended section with its separating blank line.
        EXPECT_EQ(after.substr(0, game_config.size()), game_config) << after;
        EXPECT_EQ(after.substr(game_config.size()), "\n[Menu]\naudio.volume = 45\n") << after;
        qel::pc_settings().pc_layout = before;
    }
    window.close();
    SDL_Quit();
}

}  // namespace
