// The event pump's touch side on a real window (dummy driver) with pushed finger, mouse and key
// events: taps reaching the hub, the on-screen pad, the toggle button, the menu opened from
// touch and the swallowing that follows.
#include <gtest/gtest.h>

#include <SDL.h>

#include <string>
#include <vector>

#include "host/host_window.h"
#include "host/host_window_internal.h"
#include "host/touch_hub.h"
#include "host/touch_pad.h"
#include "settings_test_support.h"
#include "touch_test_support.h"

namespace {

using vantle::HostWindow;

// The state is static because MenuCalls holds plain function pointers. A test closes the menu by
// clearing open, as if the user had left it.
struct FakeMenu {
    static inline bool open = false;
    static int is_open(const RecompRuntimeUi*) { return open; }
    static void do_open(RecompRuntimeUi*) { open = true; }
    static void do_close(RecompRuntimeUi*) { open = false; }
    static int handle(RecompRuntimeUi*, u32, int, int) { return 1; }
    static int wants_text(const RecompRuntimeUi*) { return 0; }
    static constexpr vantle::MenuCalls kCalls{is_open, do_open, do_close, handle, wants_text};
};

class TouchPump : public ::testing::Test {
protected:
    void SetUp() override {
        setenv("SDL_VIDEODRIVER", "dummy", 1);
        setenv("SDL_AUDIODRIVER", "dummy", 1);
        // A 240x160 window at scale 1 makes drawable and view coordinates the same, so most tests
        // can use one set of numbers for both.
        ASSERT_TRUE(window.open(1, 240, 160, nullptr, nullptr, false, false, false, false, 0));
        // One present gives the pump the picture's geometry.
        const std::vector<u8> frame(240 * 160 * 3, 0);
        window.present(frame.data());
        ASSERT_TRUE(b().layout_valid);
        // This pump takes the events that opening the window queued, before the hub is made fresh.
        // In the other order they could leave traces in a test's reports.
        window.pump();
        touchtest::fresh_hub();
        b().touch_controls = true;
        FakeMenu::open = false;
    }
    void TearDown() override {
        b().menu = nullptr;
        window.close();
        SDL_Quit();
    }
    HostWindow::Backend& b() { return *window.backend_for_tests(); }
    // Kept out of SetUp so that the tests without a menu run with none attached. The address is a
    // token that FakeMenu never reads.
    void attach_menu() {
        b().menu = reinterpret_cast<RecompRuntimeUi*>(&FakeMenu::open);
        b().menu_calls = &FakeMenu::kCalls;
    }
    // A finger event at drawable (x, y).
    static void finger(Uint32 type, SDL_FingerID id, float x, float y) {
        SDL_Event event{};
        event.type = type;
        event.tfinger.touchId = 1;
        event.tfinger.fingerId = id;
        event.tfinger.x = x / 240.0f;
        event.tfinger.y = y / 160.0f;
        SDL_PushEvent(&event);
    }
    // The layout is computed from the backend's current geometry, so tests aim at buttons by name
    // and do not repeat coordinates. The visibility flags are forced on, which gives positions
    // even while the pad is hidden, and a moved toggle is taken into account.
    vantle::PadLayout pad() {
        vantle::OverlayWindowState s;
        s.drawable_w = b().layout.drawable_w;
        s.drawable_h = b().layout.drawable_h;
        s.game = {b().layout.x, b().layout.y, b().layout.w, b().layout.h, b().layout.integer_factor};
        s.px_per_mm = b().touch_px_per_mm;
        s.touch_controls = s.pad_visible = s.game_touch_policy = true;
        s.toggle_saved = b().toggle_saved;
        s.toggle_x = b().toggle_x;
        s.toggle_y = b().toggle_y;
        return vantle::compute_pad_layout(s);
    }
    // The window at 720x240 with the picture drawn through SDL's logical size: 360x240 at x 180.
    void widen_window() {
        SDL_SetWindowSize(b().window, 720, 240);
        const std::vector<u8> frame(240 * 160 * 3, 0);
        window.present(frame.data());
        window.pump();
        ASSERT_EQ(b().layout.drawable_w, 720);
        ASSERT_EQ(b().layout.drawable_h, 240);
        ASSERT_EQ(b().layout.x, 180);
        int logical_w = 0, logical_h = 0;
        SDL_RenderGetLogicalSize(b().renderer, &logical_w, &logical_h);
        ASSERT_EQ(logical_w, 240);
    }
    static std::string gestures() { return vantle::TouchHub::instance().gestures_json(0, 100); }
    static std::string samples() { return vantle::TouchHub::instance().events_json(0, 100); }
    static int count(const std::string& text, const std::string& what) {
        int n = 0;
        for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
        return n;
    }

    HostWindow window;
};

TEST_F(TouchPump, FingerTapAtThePictureCentre) {
    // Both events wait in the queue and one pump handles them in order, so a tap shorter than a
    // host frame must still be recognised.
    finger(SDL_FINGERDOWN, 7, 120, 80);
    finger(SDL_FINGERUP, 7, 120, 80);
    window.pump();
    const std::string report = gestures();
    EXPECT_EQ(count(report, "\"kind\":\""), 1) << report;
    EXPECT_NE(report.find("\"kind\":\"tap\",\"t_ms\":"), std::string::npos) << report;
    EXPECT_NE(report.find("\"x\":120.00,\"y\":80.00"), std::string::npos) << report;
    EXPECT_NE(report.find("\"source\":\"finger\"}"), std::string::npos) << report;
    // A slot left active would keep a finger that is gone and could spoil the next gesture.
    for (const vantle::TouchSlot& slot : b().finger_slots) EXPECT_FALSE(slot.active);
}

TEST_F(TouchPump, WithoutTouchFeaturesFingersAreIgnored) {
    b().touch_controls = false;
    finger(SDL_FINGERDOWN, 7, 120, 80);
    finger(SDL_FINGERUP, 7, 120, 80);
    window.pump();
    EXPECT_EQ(count(samples(), "\"phase\""), 0) << samples();
}

TEST_F(TouchPump, FingerSlidesAcrossThePadButtons) {
    b().pad_visible = true;
    const vantle::PadLayout p = pad();
    finger(SDL_FINGERDOWN, 3, p.a_x, p.a_y);
    // The key bits are active low: 0x3FF is nothing held, A clears bit 0 and gives 0x3FE, and B
    // clears bit 1 and gives 0x3FD. Sliding from one to the other releases A without a lift.
    EXPECT_EQ(window.pump().keys, 0x3FE);
    finger(SDL_FINGERMOTION, 3, p.b_x, p.b_y);
    EXPECT_EQ(window.pump().keys, 0x3FD);
    finger(SDL_FINGERUP, 3, p.b_x, p.b_y);
    EXPECT_EQ(window.pump().keys, 0x3FF);
    EXPECT_EQ(count(samples(), "\"phase\""), 0) << "pad fingers never reach the hub: " << samples();
}

// What the overlay pass draws follows the fingers: the buttons held light up, the toggle shows
// its press, and nothing stays lit after the fingers lift.
TEST_F(TouchPump, OverlayStateShowsTheFingersOnThePad) {
    // Using the toggle can write the configuration, so it is pointed at a scratch directory.
    settings_test::ScratchDir dir;
    window.set_touch_config_dir(dir.path().c_str());
    b().pad_visible = true;
    b().game_touch_policy = true;
    const vantle::PadLayout p = pad();
    finger(SDL_FINGERDOWN, 3, p.a_x, p.a_y);
    // 0.7 of the half width left of the centre is well inside the left arm and away from the
    // middle, so one direction is pressed.
    finger(SDL_FINGERDOWN, 4, p.dpad_x - p.dpad_half * 0.7f, p.dpad_y);
    window.pump();
    EXPECT_EQ(vantle::overlay_window_state(b()).pad_pressed, vantle::kPadA | vantle::kPadLeft);
    EXPECT_FALSE(vantle::overlay_window_state(b()).toggle_held);
    finger(SDL_FINGERUP, 3, p.a_x, p.a_y);
    const float cx = p.toggle.x + p.toggle.width / 2, cy = p.toggle.y + p.toggle.height / 2;
    finger(SDL_FINGERDOWN, 5, cx, cy);
    window.pump();
    EXPECT_EQ(vantle::overlay_window_state(b()).pad_pressed, vantle::kPadLeft);
    EXPECT_TRUE(vantle::overlay_window_state(b()).toggle_held);
    finger(SDL_FINGERUP, 4, p.dpad_x - p.dpad_half * 0.7f, p.dpad_y);
    // The finger moves 20 mm before it lifts, which makes this a drag and not a tap that would
    // flip the pad.
    finger(SDL_FINGERMOTION, 5, cx - 20 * b().touch_px_per_mm, cy);
    finger(SDL_FINGERUP, 5, cx - 20 * b().touch_px_per_mm, cy);
    window.pump();
    EXPECT_EQ(vantle::overlay_window_state(b()).pad_pressed, 0);
    EXPECT_FALSE(vantle::overlay_window_state(b()).toggle_held);
}

TEST_F(TouchPump, ToggleTapFlipsThePadAndDragMovesIt) {
    settings_test::ScratchDir dir;
    window.set_touch_config_dir(dir.path().c_str());
    b().game_touch_policy = true;
    b().pad_visible = true;
    // Taken once before the tap. A tap does not move the toggle, so the drag below can start from
    // the same point.
    const vantle::PadRect toggle = pad().toggle;
    const float cx = toggle.x + toggle.width / 2, cy = toggle.y + toggle.height / 2;
    finger(SDL_FINGERDOWN, 1, cx, cy);
    finger(SDL_FINGERUP, 1, cx, cy);
    window.pump();
    EXPECT_FALSE(b().pad_visible);

    // 8 mm to the left: a drag, clamped to the safe area, written when the finger lifts.
    const float shift = 8 * b().touch_px_per_mm;
    finger(SDL_FINGERDOWN, 1, cx, cy);
    finger(SDL_FINGERMOTION, 1, cx - shift, cy);
    window.pump();
    EXPECT_TRUE(b().toggle_saved);
    // The position is stored as a fraction of the drawable width, 240 here, so it still makes
    // sense after the window changes size.
    EXPECT_NEAR(b().toggle_x, (cx - shift) / 240.0f, 1e-4);
    // Far outside the window: the stored position stops at 0 and does not become negative. The
    // same value is then expected in config.ini once the finger has lifted.
    finger(SDL_FINGERMOTION, 1, -500, cy);
    finger(SDL_FINGERUP, 1, -500, cy);
    window.pump();
    EXPECT_EQ(b().toggle_x, 0.0f);
    EXPECT_FALSE(b().pad_visible) << "a drag does not flip the pad";
    EXPECT_NE(settings_test::read(dir / "config.ini").find("toggle_x = 0\n"), std::string::npos)
        << settings_test::read(dir / "config.ini");
    EXPECT_EQ(count(samples(), "\"phase\""), 0) << samples();
}

// A window larger than its logical size (the native picture without integer scale): SDL's
// renderer maps queued finger positions into the picture and clamps those beside it to its edge.
// The pump reads the positions the device gave, so the pad on either side of the picture works.
TEST_F(TouchPump, PadBesideTheLogicalPictureReachesItsButtons) {
    ASSERT_NO_FATAL_FAILURE(widen_window());
    b().pad_visible = true;
    const vantle::PadLayout p = pad();
    // The picture covers x from 180 to 540, and each case must lie outside that span to prove
    // anything.
    const float left = static_cast<float>(b().layout.x), right = left + static_cast<float>(b().layout.w);
    struct Case {
        const char* name;
        float x, y, clamped_x;
        u16 keys;
    };
    // The left direction clears bit 5, so 0x3FF becomes 0x3DF. clamped_x is the picture edge
    // nearest to the finger, 1 on the right and 0 on the left.
    const Case cases[] = {{"A right of the picture", p.a_x, p.a_y, 1.0f, 0x3FE},
                          {"left on the pad left of it", p.dpad_x - p.dpad_half * 0.7f, p.dpad_y, 0.0f, 0x3DF}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(c.x < left || c.x > right) << "the point lies beside the picture";
        // The lift is sent as well, so the keys return to 0x3FF and the second case starts with no
        // finger down.
        for (Uint32 type : {Uint32{SDL_FINGERDOWN}, Uint32{SDL_FINGERUP}}) {
            SDL_Event e{};
            e.type = type;
            e.tfinger.touchId = 1;
            e.tfinger.fingerId = 2;
            e.tfinger.x = c.x / 720.0f;
            e.tfinger.y = c.y / 240.0f;
            SDL_PushEvent(&e);
            SDL_Event queued{};
            // Peeking leaves the event queued for the pump. It shows that the queued position has
            // already lost where the finger was, so the right keys below must come from the
            // device's own position.
            ASSERT_EQ(SDL_PeepEvents(&queued, 1, SDL_PEEKEVENT, type, type), 1);
            EXPECT_EQ(queued.tfinger.x, c.clamped_x) << "SDL's renderer clamps it to the picture's edge";
            EXPECT_EQ(window.pump().keys, type == SDL_FINGERDOWN ? c.keys : 0x3FF);
        }
    }
    EXPECT_EQ(count(samples(), "\"phase\""), 0) << samples();
}

// SDL's renderer turns the click into logical units; the gesture is where the click was.
TEST_F(TouchPump, RightClickOnTheLogicalPictureIsATwoFingerTapThere) {
    ASSERT_NO_FATAL_FAILURE(widen_window());
    b().mouse_emulation = true;
    SDL_Event click{};
    click.type = SDL_MOUSEBUTTONDOWN;
    // SDL's renderer converts mouse events that belong to its window, so without this id the click
    // would stay in window pixels.
    click.button.windowID = SDL_GetWindowID(b().window);
    click.button.button = SDL_BUTTON_RIGHT;
    // (300 - 180) / 1.5 = 80 and 120 / 1.5 = 80, the view position expected in the report.
    click.button.x = 300;
    click.button.y = 120;
    SDL_PushEvent(&click);
    window.pump();
    const std::string report = gestures();
    EXPECT_NE(report.find("\"kind\":\"two_finger_tap\""), std::string::npos) << report;
    EXPECT_NE(report.find("\"x\":80.00,\"y\":80.00"), std::string::npos) << report;
    EXPECT_NE(report.find("\"start_in_view\":true"), std::string::npos) << report;
}

TEST_F(TouchPump, MiddleClickOpensTheMenuAndTouchIsSwallowed) {
    attach_menu();
    b().mouse_emulation = true;
    // This finger is down before the menu opens, so its later motion and lift belong to a touch
    // that the game must no longer see.
    finger(SDL_FINGERDOWN, 5, 50, 50);
    window.pump();
    SDL_Event click{};
    click.type = SDL_MOUSEBUTTONDOWN;
    click.button.button = SDL_BUTTON_MIDDLE;
    click.button.x = 10;
    click.button.y = 10;
    SDL_PushEvent(&click);
    window.pump();
    EXPECT_TRUE(FakeMenu::open) << "the three-finger tap is a host action: " << gestures();
    EXPECT_EQ(b().touch_swallow_count, 1) << "the finger that was down";
    EXPECT_NE(gestures().find("\"kind\":\"three_finger_tap\""), std::string::npos);

    FakeMenu::open = false;  // closed from the menu
    // The old finger lifts and leaves the swallowed set; the new one lands at once, within the
    // quiet time, and joins it. The count is therefore 1 again, for a different finger.
    finger(SDL_FINGERMOTION, 5, 60, 60);
    finger(SDL_FINGERUP, 5, 60, 60);
    finger(SDL_FINGERDOWN, 6, 120, 80);
    window.pump();
    // Samples from before the menu opened are in the report too, so the last check compares with
    // this count and not with zero.
    const int samples_before = count(samples(), "\"phase\"");
    EXPECT_EQ(b().touch_swallow_count, 1) << "the new finger is swallowed too";
    finger(SDL_FINGERUP, 6, 120, 80);
    window.pump();
    EXPECT_EQ(b().touch_swallow_count, 0);
    // Longer than the quiet time of 250 ms after the last lift, with a margin, so the next finger
    // is taken as a new touch.
    SDL_Delay(300);
    finger(SDL_FINGERDOWN, 8, 120, 80);
    window.pump();
    EXPECT_EQ(count(samples(), "\"phase\""), samples_before + 1) << "250 ms after the last lift touch is back";
}

TEST_F(TouchPump, BackKeyIsABackGesture) {
    attach_menu();
    SDL_Event key{};
    key.type = SDL_KEYDOWN;
    key.key.keysym.sym = SDLK_AC_BACK;
    key.key.keysym.scancode = SDL_SCANCODE_AC_BACK;
    SDL_PushEvent(&key);
    const vantle::HostInput input = window.pump();
    // The back key must not end the program: it becomes a gesture, and since the game has not
    // claimed it, the host uses it to open the menu.
    EXPECT_EQ(input.quit, 0);
    EXPECT_NE(gestures().find("\"kind\":\"back\""), std::string::npos) << gestures();
    EXPECT_TRUE(FakeMenu::open) << "an unclaimed back opens the menu";
}

}  // namespace
