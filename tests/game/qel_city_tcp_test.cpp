// The game's program on the city stand-in, driven over its debug port: the game's key command,
// the native city view's picture command, the culling limits it widens and the guest's speed in
// the city view, before and after a state load.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <string>

#include "programs/city/city_blob.h"
#include "qel_debug_client.h"
#include "session/qel_run.h"
#include "support/elf_symbols.h"
#include "support/golden_png.h"

namespace {

namespace fs = std::filesystem;

// qel --tcp on one of the stand-ins in its own folder, ended by the test's quit.
class QelOverTcp : public ::testing::Test {
protected:
    // `interpreted`: every instruction in the interpreter; else the program's own generated
    // code where it has some for the cartridge.
    void start(const std::string& program, bool interpreted = true) {
        const fs::path rom = testfiles::program_image(program);
        port = qeltest::test_port(0);
        child = qeltest::start_in(qel::quoted(box.path().string()),
                                  std::string("env VANTLE_FORCE_INTERP=") + (interpreted ? "1" : "0") +
                                      " VANTLE_DIAGNOSTICS=0 SDL_VIDEODRIVER=dummy "
                                      "SDL_AUDIODRIVER=dummy ./qel --tcp " +
                                      std::to_string(port) + " --bios-skip-intro --rom " + qel::quoted(rom.string()) +
                                      " --rom-sha1 " + testfiles::sha1sum_of(rom) + " --bios " +
                                      qel::quoted(qel::open_bios().string()));
        ASSERT_TRUE(client.connect_to(port)) << "qel --tcp did not listen";
    }
    void TearDown() override {
        if (child <= 0) return;
        client.ask(R"({"cmd":"quit"})");
        int status = 0;
        for (int i = 0; i < 600 && ::waitpid(child, &status, WNOHANG) == 0; ++i) ::usleep(100'000);
        if (::waitpid(child, &status, WNOHANG) == 0) ::kill(child, SIGKILL);
    }

    qel::Sandbox box{VANTLE_QEL_BIN};
    qeltest::DebugClient client;
    pid_t child = -1;
    int port = 0;
};

// The city stand-in interpreted and as the program's generated code: the game layer's hooks
// must fire the same in both.
class QelCity : public QelOverTcp, public ::testing::WithParamInterface<bool> {
protected:
    void SetUp() override {
        SKIP_WITHOUT_TESTROMS();
        start("city", GetParam());
        for (const auto& [name, value] : testfiles::program_symbols("city_code")) symbols[name] = value;
    }
    u32 counter(int field) { return client.iwram_word(symbols["g_city"] + 4 * static_cast<u32>(field)); }
    enum Field { kFrame, kSteps, kInCity, kTitlePasses, kCityPasses, kDrawA, kDrawB };
    std::map<std::string, u32> symbols;
};

TEST_P(QelCity, KeysShotsLimitsAndSpeedOverTheDebugPort) {
    client.run_frames(5);
    EXPECT_EQ(client.ask(R"({"cmd":"qel_scene_shot","w":8,"h":8})"), R"({"ok":false,"error":"not in the city view"})");

    // The game's key command presses A for three frames, as the guest's own key word shows.
    EXPECT_EQ(client.ask(R"({"cmd":"qel_keys","buttons":1,"frames":3})"), R"({"ok":true})");
    int held = 0;
    for (int f = 0; f < 6; ++f) {
        client.run_frames(1);
        held += (client.iwram_word(CITY_HELD_KEYS) & 1) != 0;
    }
    EXPECT_EQ(held, 3);

    // At rest in the city: title 60 frames, then 60 steps every 4th frame.
    client.run_frames(CITY_TITLE_FRAMES + 4 * CITY_STEPS + 20);
    ASSERT_EQ(counter(kInCity), 1u);
    ASSERT_EQ(counter(kSteps), static_cast<u32>(CITY_STEPS));
    const std::string shot = client.ask(R"({"cmd":"qel_scene_shot","w":960,"h":640})");
    EXPECT_NE(shot.find(R"({"ok":true,"ticks":)"), std::string::npos) << shot;
    EXPECT_EQ(shot.find(R"("ticks":0,)"), std::string::npos) << shot;
    const std::vector<u8> picture = testfiles::read_file(box / "scene_shot.ppm");
    const std::string header = "P6\n960 640\n255\n";
    ASSERT_EQ(picture.size(), header.size() + 960u * 640u * 3u);
    EXPECT_EQ(std::string(picture.begin(), picture.begin() + static_cast<long>(header.size())), header);
    // Its pixels are pinned: VANTLE_UPDATE_GOLDENS=1 rewrites tests/game/goldens for review.
    vantle::test::expect_matches_golden_rgb("game", "city_scene_960x640", picture.data() + header.size(), 960, 640);

    // The game's drawing routines are skipped while the native renderer draws.
    const u32 draws = counter(kDrawA) + counter(kDrawB);
    client.run_frames(4);
    EXPECT_EQ(counter(kDrawA) + counter(kDrawB), draws) << "skipped with the renderer on";
    client.ask(R"({"cmd":"qel_scene_shot","w":960,"h":640,"native":0})");
    client.run_frames(4);
    EXPECT_EQ(counter(kDrawA) + counter(kDrawB), draws + 8) << "drawn by the game with the renderer off";
    client.ask(R"({"cmd":"qel_scene_shot","w":960,"h":640,"native":1})");

    // A 1920 x 1080 picture widens the culling range by 32/27 from the next frame on.
    client.ask(R"({"cmd":"qel_scene_shot","w":1920,"h":1080})");
    client.run_frames(1);
    const s32 camera_x = static_cast<s32>(client.iwram_word(CITY_CAMERA_X)) >> 16;
    const s32 height = static_cast<s32>(client.iwram_word(CITY_CAMERA_HEIGHT)) >> 16;
    const s32 half = static_cast<s32>(std::ceil(static_cast<float>(height) * (32.0f / 27.0f))) + 12;
    EXPECT_EQ(static_cast<s32>(client.iwram_word(CITY_LEFT_LIMIT)), camera_x - half);
    EXPECT_EQ(static_cast<s32>(client.iwram_word(CITY_RIGHT_LIMIT)), camera_x + half);

    // Every eight guest cycles count as one in the city view: the main loop waits 8 times as
    // long for its VBlank; also right after a state saved in the city is loaded.
    const auto ratio = [&] { return static_cast<double>(counter(kCityPasses)) / counter(kTitlePasses); };
    EXPECT_NEAR(ratio(), 8.0, 0.8);
    EXPECT_NE(client.ask(R"({"cmd":"savestate_save","path":"city.state"})").find(R"("ok":true)"), std::string::npos);
    client.run_frames(30);
    EXPECT_NE(client.ask(R"({"cmd":"savestate_load","path":"city.state"})").find(R"("ok":true)"), std::string::npos);
    client.run_frames(2);
    EXPECT_NEAR(ratio(), 8.0, 0.8);
}

INSTANTIATE_TEST_SUITE_P(Backends, QelCity, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& param) {
                             return param.param ? "Interpreted" : "Generated";
                         });

// The menu mouse over the debug port, on the menu program in a cartridge of the game's size.
TEST_F(QelOverTcp, MenuCommandsListTheLinesAndThePointerChoosesOne) {
    SKIP_WITHOUT_TESTROMS();
    start("menu_4m");
    client.run_frames(20);
    EXPECT_EQ(client.ask(R"({"cmd":"qel_menu"})"),
              R"({"ok":true,"screen":1,"selected":0,"lines":[[32,16,96,24,236],[32,32,104,40,120],)"
              R"([32,48,112,56,120],[32,64,120,72,120],[32,80,128,88,120]]})");
    EXPECT_EQ(client.ask(R"({"cmd":"qel_pointer","x":60,"y":68,"l":1})"), R"({"ok":true})");
    client.run_frames(60);
    const u32 menu = testfiles::program_symbols("menu")["g_menu"];
    const std::string reply = client.ask(R"({"cmd":"read_ewram","addr":)" + std::to_string(menu - 0x0200'0000u) + R"(,"len":8})");
    // selected 3, chosen 3, little-endian words
    EXPECT_NE(reply.find(R"("data":"0300000003000000")"), std::string::npos) << reply;
}

}  // namespace
