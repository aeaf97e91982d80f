/*
 * Checks the drawing layer laid over the game picture and the touch pad's geometry, mostly without
 * a window. Small builders fill an OverlayWindowState, the common input of the pad layout, the
 * overlay back ends and the chrome pass. Two recorders take the place of real output: one sits
 * beneath the SDL back end and keeps the triangles it produces, the other replaces the back end
 * and keeps the names of the calls made on it. Only the last test renders pixels, sending one
 * chrome pass through SDL and one through ImGui and comparing each with its own stored image.
 */
#include <gtest/gtest.h>

#include <SDL.h>

#include <cmath>
#include <string>
#include <vector>

#include "host/overlay_backends.h"
#include "host/touch_pad.h"
#include "support/golden_png.h"
#include "support/imgui_test_frame.h"
#include "touch_test_support.h"

namespace vantle {
namespace {

// The drawable is four times the 240 by 160 view in both directions, so a game rectangle of 960 by
// 640 at the origin maps one view pixel to exactly 4 drawable pixels.
OverlayWindowState view_state(s32 gx, s32 gy, s32 gw, s32 gh) {
    OverlayWindowState s;
    s.drawable_w = 960;
    s.drawable_h = 640;
    s.game = {gx, gy, gw, gh, 4};
    s.view_w = 240;
    s.view_h = 160;
    s.px_per_mm = 4;
    return s;
}

// What the SDL back end would hand to SDL: one record per geometry call.
class RecordingSdlOverlay : public SdlOverlay {
public:
    using SdlOverlay::SdlOverlay;
    struct Call {
        std::vector<SDL_Vertex> vertices;
        int triangles;
    };
    std::vector<Call> calls;
    int fill_rects = 0;

    // Counts calls of four vertices and two triangles, each comparison adding 0 or 1. A circle's
    // fan has more triangles and is left out, which lets a test tell segments from joins.
    int quads() const {
        int n = 0;
        for (const Call& c : calls) n += c.vertices.size() == 4 && c.triangles == 2;
        return n;
    }

protected:
    // Copies the vertices, so the record does not depend on the caller's array after the call.
    // Three indices make one triangle, hence ni / 3.
    void render_geometry(const SDL_Vertex* v, int nv, const int*, int ni) override {
        calls.push_back({std::vector<SDL_Vertex>(v, v + nv), ni / 3});
    }
    void render_fill_rect(float, float, float, float, OverlayColor) override { ++fill_rects; }
};

TEST(HostOverlay, ViewSpaceMapsThroughTheGameRectangle) {
    const OverlayWindowState s = view_state(0, 0, 960, 640);
    // The renderer can be null because both drawing hooks are overridden and pass nothing on to
    // SDL.
    RecordingSdlOverlay o(s, 0, nullptr);
    float x = 0, y = 0;
    // The centre of the view lands on the centre of the rectangle: 120 * 960 / 240 = 480 and 80 *
    // 640 / 160 = 320. Drawable coordinates below pass through unchanged, and an output pointer
    // may be null.
    o.to_drawable(120, 80, OverlaySpace::view, &x, &y);
    EXPECT_FLOAT_EQ(x, 480);
    EXPECT_FLOAT_EQ(y, 320);
    o.to_drawable(7, 9, OverlaySpace::drawable, &x, nullptr);
    EXPECT_FLOAT_EQ(x, 7);
    // A thickness of 1 in view space is 4 drawable pixels: the quad's two long edges are 4 apart.
    o.line(10, 10, 50, 10, 1, overlay_rgba(1, 2, 3, 4), OverlaySpace::view);
    ASSERT_EQ(o.calls.size(), 1u);
    const auto& v = o.calls[0].vertices;
    EXPECT_FLOAT_EQ(v[0].position.y - v[3].position.y, 4);
    EXPECT_EQ(v[0].color.r, 1);
    EXPECT_EQ(v[0].color.a, 4);

    // A rectangle of zero width has no usable scale. Both coordinates must then come out as 0,
    // even though its origin is (30, 40) and its height is not zero.
    const OverlayWindowState empty = view_state(30, 40, 0, 640);
    RecordingSdlOverlay collapsed(empty, 0, nullptr);
    collapsed.to_drawable(120, 80, OverlaySpace::view, &x, &y);
    EXPECT_EQ(x, 0);
    EXPECT_EQ(y, 0);
}

TEST(HostOverlay, SdlTessellation) {
    const OverlayWindowState s = view_state(0, 0, 960, 640);
    struct Case {
        const char* what;
        void (*draw)(SdlOverlay&);
        // triangles_first is the triangle count of the first recorded call. A filled circle is a
        // single call holding all its triangles, while a stroked circle makes one two-triangle
        // call per segment, so there calls and quads agree.
        int calls, triangles_first, quads;
    };
    const Case cases[] = {
        {"fill_circle r5: 12 triangles", [](SdlOverlay& o) { o.fill_circle(50, 50, 5, 0, OverlaySpace::drawable); },
         1, 12, 0},
        {"fill_circle r200: 64 triangles", [](SdlOverlay& o) { o.fill_circle(50, 50, 200, 0, OverlaySpace::drawable); },
         1, 64, 0},
        {"stroke_circle r4: 8 segments",
         [](SdlOverlay& o) { o.stroke_circle(50, 50, 4, 1, 0, OverlaySpace::drawable); }, 8, 2, 8},
        {"stroke_circle r500: 96 segments",
         [](SdlOverlay& o) { o.stroke_circle(50, 50, 500, 1, 0, OverlaySpace::drawable); }, 96, 2, 96},
        {"stroke_rect: four edges", [](SdlOverlay& o) { o.stroke_rect(0, 0, 10, 10, 3, 0.2f, 0, OverlaySpace::drawable); },
         4, 2, 4},
        {"zero-length line: nothing", [](SdlOverlay& o) { o.line(5, 5, 5, 5, 2, 0, OverlaySpace::drawable); }, 0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        RecordingSdlOverlay o(s, 0, nullptr);
        c.draw(o);
        // Has to stop the test on a mismatch, since calls[0] is read next. The zero-length line
        // expects no call at all, so that read is also skipped when c.calls is 0.
        ASSERT_EQ(static_cast<int>(o.calls.size()), c.calls);
        if (c.calls) {
            EXPECT_EQ(o.calls[0].triangles, c.triangles_first);
        }
        EXPECT_EQ(o.quads(), c.quads);
    }
}

TEST(HostOverlay, SdlPolylineHasRoundJoinsAndNoText) {
    const OverlayWindowState s = view_state(0, 0, 960, 640);
    RecordingSdlOverlay o(s, 0, nullptr);
    const OverlayPoint points[] = {{0, 0}, {40, 0}, {40, 30}};
    o.polyline(points, 3, 6, 0, OverlaySpace::drawable);
    // Three points give two segment quads and then one join. The join is a filled circle of half
    // the thickness, 6 / 2 = 3, and the two end points get none.
    ASSERT_EQ(o.calls.size(), 3u);
    EXPECT_EQ(o.quads(), 2);
    EXPECT_EQ(o.calls[2].triangles, 12) << "one join, radius 3, at the middle point";
    EXPECT_FLOAT_EQ(o.calls[2].vertices[0].position.x, 40);
    o.polyline(points, 1, 6, 0, OverlaySpace::drawable);
    EXPECT_EQ(o.calls.size(), 3u) << "fewer than two points draw nothing";
    EXPECT_FALSE(o.text_supported());
    EXPECT_EQ(o.text_width("60.0 fps", 12, OverlaySpace::drawable), 0);
    o.fill_rect(0, 0, 10, 10, 4, 0, OverlaySpace::drawable);
    EXPECT_EQ(o.fill_rects, 1) << "rounded rectangles come out square";
}

// Leaves a bar of the given width on each side of the game: 150 puts the picture at 150 to 1770 of
// 1920. The density equals 96 dots per inch divided by 25.4.
OverlayWindowState landscape_pad(s32 bar) {
    OverlayWindowState s;
    s.drawable_w = 1920;
    s.drawable_h = 1080;
    s.game = {bar, 0, 1920 - 2 * bar, 1080, 0};
    s.px_per_mm = 3.7795277f;
    s.touch_controls = s.pad_visible = true;
    return s;
}

// With bars of 150 the controls are centred in them: the D-pad at 75 and the middle of A and B at
// 1920 - 75 = 1845. In bars of 100 the centre would be 50, but the D-pad stays at 58.58, which
// keeps its half length of about 43.5 some 15 pixels off the screen edge.
TEST(TouchPad, LandscapeLayout) {
    const PadLayout wide = compute_pad_layout(landscape_pad(150));
    EXPECT_NEAR(wide.dpad_x, 75, 0.01);
    EXPECT_NEAR(wide.dpad_y, 998.74, 0.01);
    EXPECT_NEAR((wide.a_x + wide.b_x) / 2, 1845, 0.01);
    EXPECT_NEAR(wide.a_x, 1873.3, 0.05);
    EXPECT_NEAR(wide.a_y, 976.6, 0.05);
    EXPECT_NEAR(wide.b_x, 1816.7, 0.05);
    EXPECT_NEAR(wide.b_y, 1020.9, 0.05);
    const PadLayout narrow = compute_pad_layout(landscape_pad(100));
    EXPECT_NEAR(narrow.dpad_x, 58.58, 0.01);
    EXPECT_NEAR((narrow.a_x + narrow.b_x) / 2, 1852.06, 0.01);
}

// Positions are rounded to whole pixels, so 998.74 prints as 999 and 1816.7 as 1817. The insets
// come from their own argument; the layout is computed without them and therefore matches the one
// in LandscapeLayout.
TEST(TouchPad, LayoutLogLine) {
    OverlayWindowState s = landscape_pad(150);
    s.insets = {1, 2, 3, 4};
    EXPECT_EQ(pad_layout_log_line(s.insets, compute_pad_layout(landscape_pad(150))),
              "host_window: pad insets=1,2,3,4 dpad=75,999 r=43 a=1873,977 b=1817,1021 r=25 select=928,1056 "
              "start=992,1056\n");
}

TEST(TouchPad, PortraitNeverShrinksBelowTwoThirds) {
    for (s32 width : {200, 400, 1080}) {
        SCOPED_TRACE(width);
        OverlayWindowState s;
        s.drawable_w = width;
        s.drawable_h = 2400;
        s.game = {0, 0, width, width * 2 / 3, 0};
        s.px_per_mm = 6;
        const PadLayout p = compute_pad_layout(s);
        // At 6 pixels per millimetre the half length may lie between 0.65 * 69 = 44.85 and 69
        // pixels, however narrow the screen. The 0.001 absorbs float rounding.
        EXPECT_GE(p.dpad_half, 0.65f * 11.5f * 6 - 0.001f);
        EXPECT_LE(p.dpad_half, 11.5f * 6 + 0.001f);
    }
}

TEST(TouchPad, HitTest) {
    const PadLayout p = compute_pad_layout(landscape_pad(150));
    const float d = p.dpad_half;
    struct Case {
        const char* what;
        float x, y, slop;
        u16 keys;
    };
    // Offsets are multiples of the control's own size, so the cases hold at any density. On an
    // exact diagonal the vertical direction wins, and one key is reported, not two. Several pairs
    // straddle a limit: with a slop of 5, Start still answers 10 pixels beyond its right edge but
    // not 10.5.
    const Case cases[] = {
        {"on the diagonal counts as down", p.dpad_x + 0.5f * d, p.dpad_y + 0.5f * d, 0, kPadDown},
        {"on the upper diagonal counts as up", p.dpad_x - 0.5f * d, p.dpad_y - 0.5f * d, 0, kPadUp},
        {"inside the dead zone", p.dpad_x + 0.17f * d, p.dpad_y, 0, 0},
        {"right arm", p.dpad_x + d, p.dpad_y + 0.2f * d, 0, kPadRight},
        {"past 1.35 half lengths", p.dpad_x - 1.36f * d, p.dpad_y, 0, 0},
        {"1.3 radii from A", p.a_x + 1.299f * p.a_radius, p.a_y, 0, kPadA},
        {"beyond 1.3 radii from A", p.a_x + 1.31f * p.a_radius, p.a_y, 0, 0},
        {"2 x slop right of Start", p.start.x + p.start.width + 10, p.start.y, 5, kPadStart},
        {"past 2 x slop", p.start.x + p.start.width + 10.5f, p.start.y, 5, 0},
        {"L shoulder", p.l.x + 1, p.l.y + 1, 0, kPadL},
    };
    for (const Case& c : cases) EXPECT_EQ(pad_buttons_at(p, c.x, c.y, c.slop), c.keys) << c.what;
}

// Records the operations of a chrome pass by name.
class CallRecorder : public OverlayBase {
public:
    using OverlayBase::OverlayBase;
    std::vector<std::string> ops;
    // Where each arc ends, as a fraction of the full ring; the long-press test reads its progress
    // from here.
    std::vector<float> arc_to;

    void line(float, float, float, float, float, OverlayColor, OverlaySpace) override { ops.push_back("line"); }
    void polyline(const OverlayPoint*, u64, float, OverlayColor, OverlaySpace) override { ops.push_back("polyline"); }
    void fill_rect(float, float, float, float, float, OverlayColor, OverlaySpace) override { ops.push_back("fill_rect"); }
    void stroke_rect(float, float, float, float, float, float, OverlayColor, OverlaySpace) override {
        ops.push_back("stroke_rect");
    }
    void fill_circle(float, float, float, OverlayColor, OverlaySpace) override { ops.push_back("fill_circle"); }
    void stroke_circle(float, float, float, float, OverlayColor, OverlaySpace) override {
        ops.push_back("stroke_circle");
    }
    void arc(float, float, float, float, float, float to, OverlayColor, OverlaySpace) override {
        ops.push_back("arc");
        arc_to.push_back(to);
    }
    // Claims text support and gives every string a width of 10, so labels are laid out and
    // recorded without a font.
    bool text_supported() const override { return true; }
    void text(float, float, float, OverlayColor, const char* t, OverlayAlign, OverlaySpace) override {
        ops.push_back(std::string("text ") + t);
    }
    float text_width(const char*, float, OverlaySpace) const override { return 10; }
};

// The callback receives only the overlay, so it has to record into a global. A test must clear the
// list before counting.
std::vector<std::string> g_callback_ops;
void game_overlay(HostOverlay*) { g_callback_ops.push_back("callback"); }

TEST(HostChrome, OrderAndMenu) {
    OverlayWindowState s = landscape_pad(150);
    s.fps_readout = true;
    s.fps = 59.73f;
    s.overlay_callback = game_overlay;
    s.game_touch_policy = true;
    CallRecorder open(s, 0);
    draw_host_chrome(s, open, true);
    EXPECT_TRUE(open.ops.empty()) << "nothing while the menu is open";

    g_callback_ops.clear();
    CallRecorder o(s, 0);
    draw_host_chrome(s, o, false);
    ASSERT_GE(o.ops.size(), 3u);
    EXPECT_EQ(o.ops[0], "fill_rect");
    EXPECT_EQ(o.ops[1], "text 59.7 fps");
    EXPECT_EQ(g_callback_ops.size(), 1u);
    const std::vector<std::string> labels = {"text A", "text B", "text L", "text R", "text SELECT", "text START"};
    // Walks the operations once and advances only on the next expected label, so other drawing may
    // come between the labels but their order may not change.
    size_t found = 0;
    for (const std::string& op : o.ops)
        if (found < labels.size() && op == labels[found]) ++found;
    EXPECT_EQ(found, labels.size()) << "pad labels in order";
    // The toggle ends the pass: its box, outline and the pad glyph of two bars and two dots.
    const std::vector<std::string> tail(o.ops.end() - 6, o.ops.end());
    EXPECT_EQ(tail, (std::vector<std::string>{"fill_rect", "stroke_rect", "fill_rect", "fill_rect", "fill_circle",
                                               "fill_circle"}));
}

TEST(HostChrome, LongPressRingAfter150Ms) {
    TouchHub& hub = touchtest::fresh_hub();
    OverlayWindowState s;
    s.drawable_w = 960;
    s.drawable_h = 640;
    s.game = {0, 0, 960, 640, 4};
    s.px_per_mm = 4;
    s.touch_hub = &hub;
    s.menu_attached = true;
    // The touch is backdated from this one reading, so no case has to wait. The 0.02 tolerance
    // leaves room for the milliseconds that pass before the ring is drawn.
    const u32 now = touch_clock_ms();
    struct Case {
        u32 held_ms;
        bool ring;
        float full;
    };
    for (const Case& c : {Case{100, false, 0}, Case{225, true, 0.5f}, Case{2000, true, 1.0f}}) {
        SCOPED_TRACE(c.held_ms);
        // The hub reference and s.touch_hub were bound before the loop, so this relies on
        // fresh_hub handing back the same object each time.
        touchtest::fresh_hub();
        hub.submit(touchtest::sample(TouchPhase::down, 1, 100, 100, now - c.held_ms));
        CallRecorder o(s, 0);
        draw_host_chrome(s, o, false);
        ASSERT_EQ(o.arc_to.size(), c.ring ? 1u : 0u);
        if (c.ring) {
            EXPECT_NEAR(o.arc_to[0], c.full, 0.02);
        }
    }
    // The finger from the 2000 ms case is still down and drew a full ring a moment ago, so only
    // the claim can account for the missing arc.
    hub.set_claims(kTouchClaimLongPress);
    CallRecorder claimed(s, 0);
    draw_host_chrome(s, claimed, false);
    EXPECT_TRUE(claimed.arc_to.empty()) << "the game owns the long press";
    touchtest::fresh_hub();
}

// Compares the ImGui version fixed at compile time and the SDL version loaded at run time, because
// either library can change how edges are rasterised.
bool goldens_apply() {
    SDL_version v;
    SDL_GetVersion(&v);
    return IMGUI_VERSION_NUM == 18600 && v.major == 2 && v.minor == 26 && v.patch == 5;
}

TEST(TouchPad, PressedAGoldenPerBackEnd) {
    OverlayWindowState s = landscape_pad(150);
    s.drawable_w = 960;
    s.drawable_h = 540;
    s.game = {120, 0, 720, 540, 0};
    s.px_per_mm = 3.0f;
    s.pad_pressed = kPadA | kPadLeft;
    s.game_touch_policy = true;
    test::ImguiTestFrame frame(960, 540);
    ASSERT_TRUE(frame.ok());
    // SDL back end straight onto the renderer.
    frame.run([] {});
    SDL_SetRenderDrawColor(frame.renderer(), 30, 60, 90, 255);
    SDL_RenderClear(frame.renderer());
    SdlOverlay sdl(s, 0, frame.renderer());
    draw_host_chrome(s, sdl, false);
    SDL_RenderPresent(frame.renderer());
    // Comes after the SDL pass, so that drawing is still exercised with other library versions;
    // the comparison and the ImGui pass are not.
    if (!goldens_apply()) GTEST_SKIP() << "goldens belong to Dear ImGui 1.86 and SDL 2.26.5";
    test::expect_matches_golden_argb("host", "pad_a_pressed_sdl_960x540", frame.pixels(), 960, 540,
                                     frame.stride_words());
    // ImGui back end into the background draw list of a frame.
    frame.run([&] {
        // Built inside the frame callback because the background draw list belongs to the ImGui
        // frame in progress.
        ImGuiOverlay imgui(s, 0, ImGui::GetBackgroundDrawList());
        draw_host_chrome(s, imgui, false);
    }, true);
    test::expect_matches_golden_argb("host", "pad_a_pressed_imgui_960x540", frame.pixels(), 960, 540,
                                     frame.stride_words());
}

}  // namespace
}  // namespace vantle
