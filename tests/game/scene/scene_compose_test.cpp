// The compositor on a console's memory: output sizes and widening factors, refusals, stale
// and cut steps, interpolation, the object-list refresh, sprite matching and the debug shot.

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "city_fixture.h"
#include "scene/city/city.h"

namespace {

using namespace scenetest;
using qelscene::city;
using qelscene::SceneTick;

// Checks the compositor by arranging its inputs by hand and reading back what it decided. Tests on
// a fixture write registers, camera and objects into the console, set the shared state behind
// city() (stored steps, play clock, ages, settings), call compose or an entry point above it, and
// then look at city() again. That state carries over between calls within a test, so the order of
// steps matters and settings are put back before the next check. Size calculation, sprite matching
// and installation are called directly, without a console.
TEST(scene_compose, output_sizes) {
    // The factor is the aspect ratio over 3:2: 1920 / 1080 / 1.5 = 1.1851852. A drawable narrower
    // than 3:2 is widened, so 1000x1200 becomes 1800x1200. Resolution 4 gives a quarter of each
    // side and 9 gives the same; 240x160 is the result for a small or empty drawable.
    const struct {
        int resolution, dw, dh, w, h;
        float factor;
    } cases[] = {
        {0, 1920, 1080, 1920, 1080, 1.1851852f}, {0, 1000, 1200, 1800, 1200, 1.0f}, {2, 320, 200, 240, 160, 1.0f},
        {4, 1920, 1080, 480, 270, 1.1851852f},   {9, 1920, 1080, 480, 270, 1.1851852f}, {0, 0, 0, 240, 160, 1.0f},
    };
    for (const auto& c : cases) {
        const qelscene::OutputSize size = qelscene::present_size(c.resolution, c.dw, c.dh);
        EXPECT_EQ(size.width, c.w) << c.dw << "x" << c.dh;
        EXPECT_EQ(size.height, c.h) << c.dw << "x" << c.dh;
        EXPECT_FLOAT_EQ(qelscene::wide_factor_of(size.width, size.height), c.factor);
    }
}

TEST_F(CityTest, scene_compose_present_frame_fills_the_output) {
    vantle::RunOptions::PresentFrame frame;
    frame.drawable_width = 1920;
    frame.drawable_height = 1080;
    ASSERT_EQ(qelscene::present_frame(&frame), 1);
    EXPECT_EQ(frame.output_width, 1920);
    EXPECT_EQ(frame.output_height, 1080);
    EXPECT_EQ(frame.output, qelscene::composed_pixels());
    EXPECT_FLOAT_EQ(city().wide_factor, 1.1851852f);

    // Bit 7 of DISPCNT is forced blank, which takes the console out of the city view. A fresh
    // frame is used so that a null output cannot be confused with the first call's pointer.
    console.io(kDISPCNT, kCityDispcnt | 0x80);
    vantle::RunOptions::PresentFrame refused;
    refused.drawable_width = 1920;
    refused.drawable_height = 1080;
    EXPECT_EQ(qelscene::present_frame(&refused), 0);
    EXPECT_EQ(refused.output, nullptr);
}

TEST_F(CityTest, scene_compose_refusals) {
    // Each refused case changes one thing from the accepted first one. 64x48 is the smallest size
    // taken; 0x1540 selects mode 0 instead of 1, and 0x1141 has BG2 switched off.
    const struct {
        int w, h, native;
        u16 dispcnt;
        bool ok;
    } cases[] = {
        {64, 48, 1, kCityDispcnt, true},          {63, 48, 1, kCityDispcnt, false},
        {64, 47, 1, kCityDispcnt, false},         {64, 48, 0, kCityDispcnt, false},
        {64, 48, 1, kCityDispcnt | 0x80, false},  {64, 48, 1, 0x1540, false},
        {64, 48, 1, 0x1141, false},               {-64, 48, 1, kCityDispcnt, false},
    };
    for (const auto& c : cases) {
        city().settings.native_renderer = c.native;
        console.io(kDISPCNT, c.dispcnt);
        EXPECT_EQ(qelscene::compose(c.w, c.h, 0.0f), c.ok) << c.w << "x" << c.h << " " << std::hex << c.dispcnt;
    }
    console.io(kDISPCNT, kCityDispcnt);
    city().settings.native_renderer = 1;
    console.write32(kCameraHeight, 0);  // unreadable camera
    EXPECT_FALSE(qelscene::compose(64, 48, 0.0f));
    vantle::set_active_bus(nullptr);
    EXPECT_FALSE(qelscene::compose(64, 48, 0.0f));
}

class StoredSteps : public CityTest {
protected:
    // Two stored steps taken from the live camera, the older moved by (dx, 0, dz).
    void two_steps(float dx, float dz) {
        // The hook fills city().latched from the live console, so it has to run before the copy is
        // read.
        qelscene::flip_hook(0, 1, nullptr);
        SceneTick cur = city().latched;
        SceneTick prev = cur;
        prev.cam_x -= dx;
        prev.cam_z -= dz;
        city().ticks[0] = prev;
        city().ticks[1] = cur;
        city().tick_count = 2;
        // Halfway between the steps, moving on by a quarter step per display frame. Equal frame
        // numbers below make the newer step brand new.
        city().play = 0.5;
        city().play_rate = 0.25;
        city().display_frame = 10;
        city().last_tick_frame = 10;
    }
};

TEST_F(StoredSteps, scene_compose_interpolates_and_cuts) {
    two_steps(50.0f, 0.0f);
    ASSERT_TRUE(qelscene::compose(240, 160, 0.0f));
    // The older step is at 710 and the newer at 760, so t = 0.5 shows 735 and t = 0.75 shows
    // 747.5. Looking ahead leaves the play clock at 0.5.
    EXPECT_FLOAT_EQ(city().shown_cam_x, 760.0f - 25.0f);
    ASSERT_TRUE(qelscene::compose(240, 160, 1.0f));  // a whole display frame ahead: t = 0.75
    EXPECT_FLOAT_EQ(city().shown_cam_x, 760.0f - 12.5f);
    EXPECT_DOUBLE_EQ(city().play, 0.5);

    city().settings.smooth_motion = 0;
    ASSERT_TRUE(qelscene::compose(240, 160, 0.0f));
    EXPECT_FLOAT_EQ(city().shown_cam_x, 760.0f);
    city().settings.smooth_motion = 1;

    two_steps(100.0f, 0.0f);  // a cut: the newer step, and the clock jumps to it
    ASSERT_TRUE(qelscene::compose(240, 160, 0.0f));
    EXPECT_FLOAT_EQ(city().shown_cam_x, 760.0f);
    EXPECT_DOUBLE_EQ(city().play, 1.0);

    // 49 in z is already a cut, while 50 in x was still interpolated. two_steps puts play back to
    // 0.5, without which the 1.0 left by the previous cut would satisfy the check.
    two_steps(0.0f, 49.0f);
    ASSERT_TRUE(qelscene::compose(240, 160, 0.0f));
    EXPECT_DOUBLE_EQ(city().play, 1.0);
}

TEST_F(StoredSteps, scene_compose_ignores_old_steps) {
    two_steps(50.0f, 0.0f);
    // The stored step now differs from the live camera, still at 760, so the shown position tells
    // which of the two was used.
    city().ticks[1].cam_x = 700.0f;
    city().play = 1.0;
    city().display_frame = 49;  // 39 frames old: drawn
    ASSERT_TRUE(qelscene::compose(240, 160, 0.0f));
    EXPECT_FLOAT_EQ(city().shown_cam_x, 700.0f);
    city().display_frame = 50;  // 40 frames old: live memory
    ASSERT_TRUE(qelscene::compose(240, 160, 0.0f));
    EXPECT_FLOAT_EQ(city().shown_cam_x, 760.0f);
}

TEST_F(StoredSteps, scene_compose_focus_from_the_step) {
    two_steps(0.0f, 0.0f);
    SceneTick& cur = city().ticks[1];
    cur.player_valid = 1;
    cur.player_x = cur.cam_x + 10.0f;
    cur.player_y = cur.cam_y - 20.0f;
    ASSERT_TRUE(qelscene::compose(240, 160, 0.0f));
    // The player's offset from the camera is scaled by 118 / focal and 120 is added on both axes:
    // a focal of 118 would give (130, 100).
    EXPECT_FLOAT_EQ(city().focus_x, 10.0f * 118.0f / cur.focal + 120.0f);
    EXPECT_FLOAT_EQ(city().focus_y, -20.0f * 118.0f / cur.focal + 120.0f);
}

TEST_F(CityTest, scene_compose_object_list_refresh) {
    const u32 entity = console.add_entity(console.add_model(std::vector<FaceSpec>{FaceSpec{}}), 0, 0);
    const auto grow_to = [&](int n) {
        while (console.instance_count() < n) console.add_instance(entity, 700.0f, 300.0f, 0.0f, 0, 0);
    };
    grow_to(100);
    // A made-up count that the list of 100 does not match, so finding 250 again shows that the
    // list was not taken.
    city().instance_count = 250;
    city().instance_age = 30;  // still fresh: not read
    ASSERT_TRUE(qelscene::compose(64, 48, 0.0f));
    EXPECT_EQ(city().instance_count, 250);
    city().instance_age = 31;
    ASSERT_TRUE(qelscene::compose(64, 48, 0.0f));
    EXPECT_EQ(city().instance_count, 250);  // 100 is under half of 250
    grow_to(125);
    ASSERT_TRUE(qelscene::compose(64, 48, 0.0f));
    EXPECT_EQ(city().instance_count, 125);
    // Taking the list does not reset the age; compose leaves that field alone.
    EXPECT_EQ(city().instance_age, 31);

    city().instance_count = -1;  // never read: taken whatever its length
    // An age of 0 would otherwise count as fresh, so it is the -1 that forces the read.
    city().instance_age = 0;
    ASSERT_TRUE(qelscene::compose(64, 48, 0.0f));
    EXPECT_EQ(city().instance_count, 125);
}

void put(SceneTick& tick, int e, u16 a0, u16 a1, u16 a2) {
    u8* p = tick.oam.data() + 8 * e;
    p[0] = static_cast<u8>(a0), p[1] = static_cast<u8>(a0 >> 8);
    p[2] = static_cast<u8>(a1), p[3] = static_cast<u8>(a1 >> 8);
    p[4] = static_cast<u8>(a2), p[5] = static_cast<u8>(a2 >> 8);
}

TEST(scene_compose, sprite_matching) {
    SceneTick prev, cur;
    prev.focal = cur.focal = 118.0f;
    constexpr u16 kPrio2 = 2 << 10;
    // Partners sit at different OAM indices, so matching cannot rely on the index: entry 3 at
    // (100, 50) pairs with entry 0 at (110, 60), and halfway is (105, 55).
    put(prev, 3, 50, 100, 5 | kPrio2);  // plain move
    put(cur, 0, 60, 110, 5 | kPrio2);
    put(prev, 4, 100, 201, 8 | kPrio2);  // nearer, but another tile
    put(prev, 5, 100, 204, 7 | kPrio2);
    put(cur, 1, 100, 200, 7 | kPrio2);
    put(cur, 2, 20 | 1 << 14, 50, 1 | kPrio2);  // wide shape: no partner
    put(cur, 6, 20, 50, 1);                    // priority 0: left alone
    put(cur, 7, 0x0200 | 20, 50, 1 | kPrio2);  // disabled: left alone
    put(prev, 8, 30, 40 | 0x4000, 2 | 1 << 10);  // same place, another size: no partner
    put(cur, 8, 30, 40, 2 | 1 << 10);
    put(prev, 9, 30, 500, 3 | kPrio2);  // x 500 is -12 on screen
    put(cur, 9, 30, 2, 3 | kPrio2);
    std::array<qelscene::SpritePos, 128> out;
    // A marker value: entries that match_sprites leaves alone still hold it afterwards.
    out.fill({-99.0f, -99.0f});
    qelscene::match_sprites(prev, cur, 0.5f, out.data());
    EXPECT_FLOAT_EQ(out[0].x, 105.0f);
    EXPECT_FLOAT_EQ(out[0].y, 55.0f);
    EXPECT_FLOAT_EQ(out[1].x, 202.0f);
    EXPECT_FLOAT_EQ(out[2].x, 50.0f);
    EXPECT_FLOAT_EQ(out[6].x, -99.0f);
    EXPECT_FLOAT_EQ(out[7].x, -99.0f);
    // x has nine bits, so 500 means 500 - 512 = -12; halfway from there to 2 is -5.
    EXPECT_FLOAT_EQ(out[9].x, -5.0f);

    // The camera moved 20 world units: a sprite without a partner starts where the move puts it.
    prev.cam_x = 0;
    cur.cam_x = 20;
    cur.obj_shift = 4;
    qelscene::match_sprites(prev, cur, 0.5f, out.data());
    // The sprite's x of 50 less the shift of 4 is 46. With a focal of 118 the 20 units are 20
    // pixels, so it starts at 66 and is at 56 halfway.
    EXPECT_FLOAT_EQ(out[2].x, 46.0f + 10.0f);
    EXPECT_FLOAT_EQ(out[8].x, 36.0f + 10.0f);
}

// Runs the debug command in a scratch directory and returns its reply.
class DebugShot : public CityTest {
protected:
    std::filesystem::path dir;
    std::filesystem::path previous;
    void SetUp() override {
        CityTest::SetUp();
        previous = std::filesystem::current_path();
        dir = std::filesystem::temp_directory_path() / ("scene_shot_" + std::to_string(getpid()));
        std::filesystem::create_directories(dir);
        std::filesystem::current_path(dir);
    }
    void TearDown() override {
        // Leave the scratch directory before deleting it, so the process is not left in a
        // directory that no longer exists.
        std::filesystem::current_path(previous);
        std::filesystem::remove_all(dir);
        CityTest::TearDown();
    }
    static std::string command(const char* request, int* handled = nullptr) {
        std::string reply;
        // The callback receives &reply as its first argument and appends, so a reply delivered in
        // pieces is joined.
        const int h = qelscene::qel_debug_tcp_command(
            request, [](void* c, const char* text, size_t n) { static_cast<std::string*>(c)->append(text, n); }, &reply);
        if (handled != nullptr) *handled = h;
        return reply;
    }
};

TEST_F(DebugShot, scene_compose_debug_shot) {
    int handled = -1;
    EXPECT_EQ(command(R"({"cmd":"qel_keys"})", &handled), "");
    EXPECT_EQ(handled, 0);

    const std::string ok = command(R"({"cmd":"qel_scene_shot","w":0x60,"h":64})", &handled);
    EXPECT_EQ(handled, 1);
    // Only the start of the reply is compared, because the time after "ms" varies from run to run.
    EXPECT_EQ(ok.rfind(R"({"ok":true,"ticks":0,"frame":0,"player":[0,120.0,88.0],"cam_x":760.000,"cam_y":300.000,"ms":)", 0),
              0u) << ok;
    EXPECT_EQ(ok.back(), '}');
    std::ifstream file("scene_shot.ppm", std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    const std::string header = "P6\n96 64\n255\n";
    // The width was given in hex: 0x60 is 96. The file is 13 header bytes plus three bytes per
    // pixel.
    ASSERT_EQ(bytes.size(), header.size() + 96u * 64u * 3u);
    EXPECT_EQ(bytes.substr(0, header.size()), header);
    const u32 first = qelscene::composed_pixels()[0];
    EXPECT_EQ(static_cast<u8>(bytes[header.size()]), static_cast<u8>(first >> 16));
    EXPECT_EQ(static_cast<u8>(bytes[header.size() + 2]), static_cast<u8>(first));
    EXPECT_FLOAT_EQ(city().wide_factor, 1.0f);

    EXPECT_EQ(command(R"({"cmd":"qel_scene_shot","w":8193})"), R"({"ok":false,"error":"picture size out of range"})");
    EXPECT_EQ(command(R"({"cmd":"qel_scene_shot","h":99999999999999999999})"),
              R"({"ok":false,"error":"picture size out of range"})");
    EXPECT_EQ(command(R"({"cmd":"qel_scene_shot","native":0})"), R"({"ok":false,"error":"not in the city view"})");
    // Settings given in a request stay in force after it, even a refused one, so the next request
    // has to switch native back on.
    EXPECT_EQ(city().settings.native_renderer, 0);
    command(R"({"cmd":"qel_scene_shot","native":1,"smooth":0,"w":64,"h":48})");
    EXPECT_EQ(city().settings.native_renderer, 1);
    EXPECT_EQ(city().settings.smooth_motion, 0);

    // The picture written earlier has to go first, since a directory cannot be created over a file
    // of the same name.
    std::filesystem::remove("scene_shot.ppm");
    std::filesystem::create_directory("scene_shot.ppm");  // cannot be opened for writing
    EXPECT_EQ(command(R"({"cmd":"qel_scene_shot","w":64,"h":48})"), R"({"ok":false,"error":"cannot write scene_shot.ppm"})");
}

TEST_F(DebugShot, scene_compose_shot_write_errors) {
    if (!std::filesystem::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
    // /dev/full can be opened but fails every write for lack of space, so this reaches the write
    // error rather than the open error tested above.
    EXPECT_FALSE(qelscene::qel_scene_debug_shot("/dev/full", 64, 48));
    EXPECT_TRUE(std::filesystem::exists("/dev/full"));  // a device is never removed
    EXPECT_TRUE(qelscene::qel_scene_debug_shot("plain.ppm", 64, 48));
    EXPECT_EQ(std::filesystem::file_size("plain.ppm"), 13u + 64u * 48u * 3u);
}

TEST(scene_compose, install_sets_the_callbacks) {
    vantle::RunOptions options{};
    qelscene::qel_scene_install(&options);
    EXPECT_EQ(options.frame_start, &qelscene::frame_start);
    EXPECT_EQ(options.present_frame, &qelscene::present_frame);
    EXPECT_EQ(options.present_subframes, &qelscene::present_subframes);
    EXPECT_EQ(options.state_loaded, &qelscene::apply_cycle_shift);
    EXPECT_EQ(options.debug_command, nullptr);  // the game's command chain reaches the scene's
}

}  // namespace
