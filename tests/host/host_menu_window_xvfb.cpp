// The settings menu in the program's own window on an X server (run on a virtual X server by
// with_xvfb.sh): HostWindow with its pump, present and overlay pass, SDL's software renderer, and
// the menu of this program's catalogue with a host text item and recording callbacks. Keys and
// clicks are SDL events pushed into the queue the window's pump reads. After each key the X
// server's picture of the window must equal the renderer's read-back, and the read-back its golden.
#include <gtest/gtest.h>

#include <SDL.h>
#include <SDL_syswm.h>
#include <imgui.h>
#include <imgui_internal.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>


#include "host/host_window.h"
#include "host/host_window_internal.h"
#include "host/touch_pad.h"
#include "support/golden_png.h"
#include "support/x_window_test.h"
#include "menu/runtime_ui_internal.h"
#include "menu/menu_test_host.h"
#include "ui/runtime_ui_imgui.h"

namespace vantle::test {
namespace {

constexpr int kWindowX = 40, kWindowY = 30;

// A fixed console picture: colour bands that show the scaling.
std::vector<u8> test_picture() {
    std::vector<u8> frame(240 * 160 * 3);
    for (int y = 0; y < 160; ++y)
        for (int x = 0; x < 240; ++x) {
            u8* p = &frame[(static_cast<std::size_t>(y) * 240 + static_cast<std::size_t>(x)) * 3];
            p[0] = static_cast<u8>(((x / 8) & 31) << 3);
            p[1] = static_cast<u8>(((y / 4) & 31) << 3);
            p[2] = static_cast<u8>(((x + y) & 31) << 3);
        }
    return frame;
}

class MenuInHostWindow {
public:
    MenuInHostWindow(int w, int h, uint32_t layout_flags) : session(layout_flags), host(session.host), w_(w), h_(h) {
        if (!window.open(3, 240, 160, "vantle host menu test", nullptr, false, false, false, false, 0)) return;
        b_ = window.backend_for_tests();
        window.set_fps_readout(false);
        window.set_runtime_ui(session.menu.get(), recomp_runtime_ui_render_imgui);
        SDL_SetWindowSize(b_->window, w, h);
        SDL_SetWindowPosition(b_->window, kWindowX, kWindowY);
        SDL_RaiseWindow(b_->window);
        for (int i = 0; i < 5; ++i) frame();
    }
    ~MenuInHostWindow() {
        window.set_runtime_ui(nullptr);
        window.close();
    }

    bool ok() const { return b_ != nullptr; }

    // One pump of the event queue, then one present of the fixed picture.
    void frame() {
        window.pump();
        window.present(picture_.data());
        SDL_Delay(5);
    }
    void frames(int n) {
        for (int i = 0; i < n; ++i) frame();
    }

    void push(SDL_Event e) {
        SDL_PushEvent(&e);
        frame();
    }

    // A frame first: the menu's status line counts down by ImGui's frame time, and the frame after
    // a screenshot, which may take seconds, would otherwise end the status the key shows.
    void key(SDL_Keycode sym, SDL_Scancode code) {
        frame();
        for (Uint32 type : {Uint32{SDL_KEYDOWN}, Uint32{SDL_KEYUP}}) push(key_event(SDL_GetWindowID(b_->window), type, sym, code));
        frames(2);
    }

    // A finger at drawable (x, y).
    void finger(Uint32 type, float x, float y) {
        SDL_Event e{};
        e.type = type;
        e.tfinger.touchId = 1;
        e.tfinger.fingerId = 7;
        e.tfinger.x = x / static_cast<float>(w_);
        e.tfinger.y = y / static_cast<float>(h_);
        SDL_PushEvent(&e);
    }

    void type_text(const char* text) {
        SDL_Event e{};
        e.type = SDL_TEXTINPUT;
        e.text.windowID = SDL_GetWindowID(b_->window);
        std::snprintf(e.text.text, sizeof e.text.text, "%s", text);
        push(e);
        frames(2);
    }

    void move_to(int x, int y) {
        SDL_WarpMouseInWindow(b_->window, x, y);
        frame();
    }

    void click(int x, int y) {
        move_to(x, y);
        for (Uint32 type : {Uint32{SDL_MOUSEBUTTONDOWN}, Uint32{SDL_MOUSEBUTTONUP}})
            push(left_button_event(SDL_GetWindowID(b_->window), type, x, y));
        frame();
    }

    ImGuiID hovered_id() const { return b_->imgui->HoveredId; }
    ImGuiID active_id() const { return b_->imgui->ActiveId; }

    // The last presented picture, RGB888, over the whole window.
    std::vector<u8> read_back_rgb() {
        int logical_w = 0, logical_h = 0;
        SDL_RenderGetLogicalSize(b_->renderer, &logical_w, &logical_h);
        SDL_RenderSetLogicalSize(b_->renderer, 0, 0);
        SDL_RenderSetViewport(b_->renderer, nullptr);
        std::vector<u8> rgb(static_cast<std::size_t>(w_) * static_cast<std::size_t>(h_) * 3);
        const int read = SDL_RenderReadPixels(b_->renderer, nullptr, SDL_PIXELFORMAT_RGB24, rgb.data(), w_ * 3);
        EXPECT_EQ(read, 0) << SDL_GetError();
        SDL_RenderSetLogicalSize(b_->renderer, logical_w, logical_h);
        return rgb;
    }

    // The X server's picture of the window, by its X id, against the read-back: differing pixels.
    long screenshot_difference(const std::vector<u8>& rgb, const std::string& name) {
        SDL_SysWMinfo info;
        SDL_VERSION(&info.version);
        if (!SDL_GetWindowWMInfo(b_->window, &info) || info.subsystem != SDL_SYSWM_X11) return -1;
        char source[64];
        std::snprintf(source, sizeof source, "-window 0x%lx", static_cast<unsigned long>(info.info.x11.window));
        return test::screenshot_difference(rgb, w_, h_, name, source);
    }

    int width() const { return w_; }
    int height() const { return h_; }

    SessionMenu session;
    MenuTestHost& host;
    HostWindow window;

private:
    int w_, h_;
    HostWindow::Backend* b_ = nullptr;
    std::vector<u8> picture_ = test_picture();
};

void expect_shot(MenuInHostWindow& w, const std::string& name) {
    const std::vector<u8> rgb = w.read_back_rgb();
    EXPECT_EQ(w.screenshot_difference(rgb, name), 0) << name << ": X screenshot against the read-back";
    if (x_goldens_apply())
        expect_matches_golden_rgb("host", name, rgb.data(), static_cast<u32>(w.width()), static_cast<u32>(w.height()));
}

class HostMenuXvfb : public ::testing::Test {
protected:
    void SetUp() override {
        const char* display = std::getenv("DISPLAY");
        if (!display || !*display) GTEST_SKIP() << "no X display (the suite runs this on Xvfb)";
        if (std::system("command -v import >/dev/null 2>&1 && command -v compare >/dev/null 2>&1") != 0)
            GTEST_SKIP() << "ImageMagick's import or compare is missing";
        setenv("SDL_VIDEODRIVER", "x11", 1);
        setenv("SDL_AUDIODRIVER", "dummy", 1);
        setenv("SDL_RENDER_DRIVER", "software", 1);
        setenv("VANTLE_TOUCH_DPI", "96", 1);
        unsetenv("VANTLE_TOUCH_CONTROLS");
        ASSERT_EQ(SDL_Init(SDL_INIT_VIDEO), 0) << SDL_GetError();
        // The pointer waits outside every window until a test moves it.
        SDL_WarpMouseGlobal(2500, 1550);
    }
    void TearDown() override { SDL_Quit(); }
};

TEST_F(HostMenuXvfb, KeysThroughThePump) {
    struct Case {
        const char* name;
        int w, h;
        bool touch;
    };
    const Case cases[] = {{"1920x1080", 1920, 1080, false},
                          {"640x480", 640, 480, false},
                          {"touch_720x1280", 720, 1280, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The touch case shows the on-screen pad at 96 dpi until the menu opens over it.
        if (c.touch) setenv("VANTLE_TOUCH_CONTROLS", "1", 1);
        MenuInHostWindow w(c.w, c.h, c.touch ? RECOMP_RUNTIME_UI_LAYOUT_TOUCH : 0u);
        unsetenv("VANTLE_TOUCH_CONTROLS");
        ASSERT_TRUE(w.ok()) << SDL_GetError();
        if (c.touch) {
            // Integer scale draws the picture into a rectangle of its own. With a logical size SDL's
            // renderer would map finger positions into the picture and clamp those beyond it to its
            // edge, where no pad button is.
            w.window.set_integer_scale(true);
            w.frames(2);
            expect_shot(w, std::string("host_menu_") + c.name + "_pad");
            // A finger on A lights the button in the window's own overlay pass.
            const PadLayout pad = compute_pad_layout(overlay_window_state(*w.window.backend_for_tests()));
            w.finger(SDL_FINGERDOWN, pad.a_x, pad.a_y);
            EXPECT_EQ(w.window.pump().keys, 0x3FE);
            w.frames(2);
            expect_shot(w, std::string("host_menu_") + c.name + "_pad_a");
            w.finger(SDL_FINGERUP, pad.a_x, pad.a_y);
        }
        for (const MenuKeyStep& s : kMenuKeySteps) {
            SCOPED_TRACE(s.name);
            w.key(s.sym, s.code);
            expect_shot(w, std::string("host_menu_") + c.name + "_" + s.name);
        }
        EXPECT_EQ(w.host.calls, (std::vector<std::string>{"opened 1", "set graphics.integer_scale 0", "changed"}));
    }
}

// The index of the entry whose item has key, on the current page.
uint64_t entry_of(const RecompRuntimeUi& menu, const char* key) {
    menu::PageEntry e;
    for (uint64_t i = 0; i < recomp_runtime_ui_page_entry_count(&menu); ++i)
        if (menu::page_entry_at(menu, i, e) && e.item && e.item->key && std::string(e.item->key) == key) return i;
    ADD_FAILURE() << "no entry " << key;
    return 0;
}

TEST_F(HostMenuXvfb, MouseClicks) {
    MenuInHostWindow w(640, 480, 0);
    ASSERT_TRUE(w.ok()) << SDL_GetError();
    w.key(SDLK_ESCAPE, SDL_SCANCODE_ESCAPE);
    for (int i = 0; i < 2; ++i) w.key(SDLK_DOWN, SDL_SCANCODE_DOWN);
    w.key(SDLK_RETURN, SDL_SCANCODE_RETURN);  // Audio
    PointerScan<MenuInHostWindow> scan{w};
    const int volume_y = scan.row_y(entry_of(*w.session.menu, "audio.volume"));
    const int plus_x = scan.widget_x(volume_y);
    w.host.calls.clear();
    w.click(plus_x, volume_y);
    EXPECT_EQ(w.host.calls, (std::vector<std::string>{"set audio.volume 85", "changed"})) << "+ steps once";
    w.host.calls.clear();
    w.click(100, scan.row_y(entry_of(*w.session.menu, "audio.enabled")));
    EXPECT_EQ(w.host.calls, (std::vector<std::string>{"set audio.enabled 0", "changed"})) << "the row flips once";
}

TEST_F(HostMenuXvfb, EditFieldKeepsTypedTextAndEscapeCancels) {
    MenuInHostWindow w(640, 480, 0);
    ASSERT_TRUE(w.ok()) << SDL_GetError();
    RecompRuntimeUi& menu = *w.session.menu;
    w.key(SDLK_ESCAPE, SDL_SCANCODE_ESCAPE);
    // Down to "System", then into it.
    for (int i = 0; i < 8 && std::string(menu.section_names[menu.selected_section]) != "System"; ++i)
        w.key(SDLK_DOWN, SDL_SCANCODE_DOWN);
    w.key(SDLK_RETURN, SDL_SCANCODE_RETURN);
    ASSERT_TRUE(menu.in_section);
    PointerScan<MenuInHostWindow> scan{w};
    const int name_y = scan.row_y(entry_of(menu, "host.name"));
    w.host.calls.clear();
    w.key(SDLK_RETURN, SDL_SCANCODE_RETURN);
    ASSERT_TRUE(recomp_runtime_ui_wants_text_input(&menu)) << "Return on the text row edits it";
    w.type_text("Bob");
    EXPECT_STREQ(menu.text_buffer, "Bob") << "typing replaces the selected text";
    const int field_x = scan.active_widget_x(name_y);
    w.click(field_x, name_y);
    EXPECT_TRUE(recomp_runtime_ui_wants_text_input(&menu)) << "a click into the field keeps editing";
    EXPECT_STREQ(menu.text_buffer, "Bob") << "and keeps the typed text";
    w.key(SDLK_ESCAPE, SDL_SCANCODE_ESCAPE);
    EXPECT_FALSE(recomp_runtime_ui_wants_text_input(&menu)) << "Escape ends editing";
    EXPECT_TRUE(recomp_runtime_ui_is_open(&menu)) << "and leaves the menu open";
    EXPECT_EQ(w.host.texts["host.name"], "Ada") << "uncommitted";
    EXPECT_EQ(w.host.calls, std::vector<std::string>{});
    // Return commits what was typed.
    w.key(SDLK_RETURN, SDL_SCANCODE_RETURN);
    ASSERT_TRUE(recomp_runtime_ui_wants_text_input(&menu));
    w.type_text("Cy");
    w.key(SDLK_RETURN, SDL_SCANCODE_RETURN);
    EXPECT_FALSE(recomp_runtime_ui_wants_text_input(&menu));
    EXPECT_EQ(w.host.calls, (std::vector<std::string>{"text host.name Cy", "changed"}));
}

}  // namespace
}  // namespace vantle::test
