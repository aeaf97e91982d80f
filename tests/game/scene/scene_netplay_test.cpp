// The city view in netplay, driven by fake launches and present frames: the 16:9 output sizes,
// the switch (present hook replaced, plug-ins on, frame start inert), the present hook's clock
// and the hooks' netplay behaviour on the local seat and on the other console.

#include <cstring>
#include <memory>

#include "city_fixture.h"
#include "multiplayer/gba_instance.h"
#include "scene/city/city.h"

namespace {

using namespace scenetest;
using qelscene::city;

TEST(scene_compose, netplay_sizes) {
    const struct {
        int resolution, drawable_height, w, h;
    } cases[] = {
        {4, 1080, 480, 270}, {3, 1080, 632, 356}, {0, 2000, 1920, 1080}, {2, 400, 355, 200},
        {4, 400, 284, 160},  {0, 540, 960, 540},  {0, 160, 284, 160},    {0, 159, 284, 160},
        {9, 720, 320, 180},  {0, -1080, 284, 160},
    };
    for (const auto& c : cases) {
        const qelscene::OutputSize size = qelscene::netplay_size(c.resolution, c.drawable_height);
        EXPECT_EQ(size.width, c.w) << c.resolution << " " << c.drawable_height;
        EXPECT_EQ(size.height, c.h) << c.resolution << " " << c.drawable_height;
    }
}

class Netplay : public CityTest {
protected:
    vantle::GbaNetplayLaunch launch;

    void SetUp() override {
        CityTest::SetUp();
        gba_mod_disable_all_function_hooks();
    }
    void TearDown() override {
        gba_mod_disable_all_function_hooks();
        CityTest::TearDown();
    }
    void enter_netplay() { qelscene::qel_scene_netplay(launch); }
};

TEST_F(Netplay, scene_compose_netplay_setup_gives_each_console_the_override) {
    ASSERT_EQ(qelscene::qel_scene_netplay_setup(), &qelscene::netplay_setup_instance);
    vantle::GbaInstance instance{vantle::GbaMachineDescriptor{}};
    qelscene::qel_scene_netplay_setup()(instance);
    EXPECT_EQ(instance.context.thumb_alu_imm_override, &qelscene::right_limit_override);
    EXPECT_EQ(instance.thumb_override_slice_safe, 1);
    EXPECT_EQ(g_runtime_thumb_alu_imm_override, nullptr);  // installed per console, not here
}

TEST_F(Netplay, scene_compose_netplay_replaces_the_hook_and_makes_frame_start_inert) {
    auto previous = std::make_shared<int>(0);
    launch.present_hook = [previous](vantle::GbaNetplayPresentFrame&) { return false; };
    ASSERT_EQ(previous.use_count(), 2);
    enter_netplay();
    EXPECT_EQ(previous.use_count(), 1);  // the earlier hook is gone
    EXPECT_TRUE(city().netplay);
    EXPECT_EQ(gba_mod_function_hook_enabled("qel.widescreen"), 1);
    EXPECT_EQ(gba_mod_function_hook_enabled("qel.scene"), 1);

    vantle::GbaNetplayPresentFrame frame;
    frame.bus = &console.bus();
    ASSERT_TRUE(launch.present_hook(frame));
    EXPECT_EQ(frame.output, qelscene::composed_pixels());
    EXPECT_EQ(frame.output_width, 960);  // 540 high when the window is unknown
    EXPECT_EQ(frame.output_height, 540);

    // Frame start neither enables, nor shifts, nor counts, nor installs the override; a loaded
    // state leaves the shift alone too.
    gba_mod_disable_all_function_hooks();
    const s32 frames = city().display_frame;
    qelscene::frame_start(nullptr);
    qelscene::apply_cycle_shift();
    EXPECT_EQ(gba_mod_function_hook_enabled("qel.scene"), 0);
    EXPECT_EQ(gba_mod_function_hook_enabled("qel.widescreen"), 0);
    EXPECT_EQ(g_runtime_cycle_discount_shift, 0u);
    EXPECT_EQ(g_runtime_thumb_alu_imm_override, nullptr);
    EXPECT_EQ(city().display_frame, frames);
}

TEST_F(Netplay, scene_compose_netplay_present_clock) {
    enter_netplay();
    qelscene::flip_hook(0, 1, nullptr);
    ASSERT_TRUE(city().flip_pending);
    vantle::set_active_bus(nullptr);  // presents come between the consoles' runs
    city().settings.native_renderer = 0;  // the menu's switch is for normal play
    city().wide_factor = 1.5f;

    vantle::GbaNetplayPresentFrame frame;
    frame.bus = &console.bus();
    frame.drawable_height = 1080;
    frame.seconds_waiting = 3;  // presented again while the peer is silent: the clock stands
    ASSERT_TRUE(qelscene::netplay_present(frame));
    EXPECT_EQ(city().local_bus, &console.bus());
    EXPECT_EQ(city().display_frame, 0);
    EXPECT_TRUE(city().flip_pending);
    EXPECT_EQ(city().tick_count, 0);
    EXPECT_EQ(frame.output_width, 1920);
    EXPECT_EQ(frame.output_height, 1080);

    frame.seconds_waiting = 0;  // a fresh frame stores the step of the local console
    ASSERT_TRUE(qelscene::netplay_present(frame));
    EXPECT_EQ(city().display_frame, 1);
    EXPECT_FALSE(city().flip_pending);
    EXPECT_EQ(city().tick_count, 1);
    EXPECT_DOUBLE_EQ(city().play, 0.0);  // the first step is step 0
    EXPECT_FLOAT_EQ(city().wide_factor, 1.5f);  // the hooks widen by 16:9 in netplay

    const double play = city().play;
    frame.seconds_waiting = 1;
    ASSERT_TRUE(qelscene::netplay_present(frame));
    EXPECT_EQ(city().display_frame, 1);
    EXPECT_DOUBLE_EQ(city().play, play);

    // Outside the city view the console's own picture is shown and the out fields stay.
    console.io(kDISPCNT, kCityDispcnt | 0x80);
    vantle::GbaNetplayPresentFrame blank;
    blank.bus = &console.bus();
    EXPECT_FALSE(qelscene::netplay_present(blank));
    EXPECT_EQ(blank.output, nullptr);
    EXPECT_EQ(blank.output_width, 0);
    vantle::GbaNetplayPresentFrame no_console;
    EXPECT_FALSE(qelscene::netplay_present(no_console));
}

TEST_F(Netplay, scene_compose_netplay_hooks) {
    SceneConsole other;
    build_street(other);
    enter_netplay();
    city().settings.native_renderer = 0;
    city().local_bus = &console.bus();

    // Widening at 16:9 and the right-limit compare apply to every console, renderer off or not.
    for (SceneConsole* seat : {&console, &other}) {
        vantle::set_active_bus(&seat->bus());
        seat->camera_raw(-1000 * 65536 + 0x8000, 0, 2000 << 16, 65536);
        EXPECT_EQ(qelscene::widen_hook(0x0800'9832, 1, nullptr), 0);
        const gba::GbaBus& bus = seat->bus();
        s32 left, right;
        std::memcpy(&left, bus.iwram + (kLeftLimit - 0x0300'0000), 4);
        std::memcpy(&right, bus.iwram + (kRightLimit - 0x0300'0000), 4);
        EXPECT_EQ(left, -1000 - 2383);
        EXPECT_EQ(right, -1000 + 2383);
        seat->write32(kLeftLimit, 0);
        seat->write32(kRightLimit, 500);
        seat->write32(kPixelScale, 65536);
        u32 out = 240;
        EXPECT_EQ(qelscene::right_limit_override(0x0801'4650, 240, &out), 1);
        EXPECT_EQ(out, 500u);
    }

    // The game's own drawing always runs.
    city().settings.native_renderer = 1;
    ArmCpuState cpu{};
    cpu.R[14] = 0x0800'1235;
    cpu.R[15] = 0x0800'FDEC;
    EXPECT_EQ(qelscene::skip_drawing_hook(0x0800'FDEC, 1, &cpu), 0);
    EXPECT_EQ(cpu.R[15], 0x0800'FDECu);

    // Only the local seat's console is captured.
    vantle::set_active_bus(&other.bus());
    qelscene::flip_hook(0x0801'27EC, 1, nullptr);
    qelscene::after_sort_hook(0x0800'E3E4, 1, nullptr);
    EXPECT_FALSE(city().flip_pending);
    EXPECT_EQ(city().instance_count, -1);
    vantle::set_active_bus(&console.bus());
    qelscene::flip_hook(0x0801'27EC, 1, nullptr);
    qelscene::after_sort_hook(0x0800'E3E4, 1, nullptr);
    EXPECT_TRUE(city().flip_pending);
    EXPECT_GT(city().instance_count, 0);
}

}  // namespace
