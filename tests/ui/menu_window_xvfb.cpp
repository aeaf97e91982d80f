// The settings menu in a real SDL window on an X server (run under xvfb-run): SDL's software
// renderer, ImGui's SDL2 platform back end and the project's renderer back end. Key and mouse
// input arrive as SDL events; a stand-in for the window's pump turns keys into menu actions. After
// each step the X screenshot must equal the renderer's read-back, and the read-back its golden.
#include <gtest/gtest.h>

#include <SDL.h>
#include <backends/imgui_impl_sdl.h>
#include <imgui.h>
#include <imgui_internal.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <unistd.h>

#include "host/imgui_sdl_renderer.h"
#include "menu/menu_test_host.h"
#include "support/golden_png.h"
#include "support/x_window_test.h"
#include "support/imgui_test_frame.h"
#include "menu/runtime_ui_internal.h"
#include "ui/runtime_ui_imgui.h"

namespace vantle::test {
namespace {

// The screenshot crop starts at these root-window coordinates, so creating the window and
// comparing it must share them.
constexpr int kWindowX = 40, kWindowY = 30;

// Construction stops at the first SDL object that cannot be made, so a test has to check ok()
// before it draws. The object must be gone before SDL_Quit, which holds as the tests keep it as a
// local of the test body.
class XvfbMenuWindow {
public:
    // The reference host binds to session.host, so session must stay declared before it.
    XvfbMenuWindow(int w, int h, uint32_t layout_flags) : session(layout_flags), host(session.host), w_(w), h_(h) {
        window_ = SDL_CreateWindow("vantle menu test", kWindowX, kWindowY, w, h, SDL_WINDOW_SHOWN);
        if (!window_) return;
        renderer_ = SDL_CreateRenderer(window_, -1, SDL_RENDERER_SOFTWARE);
        if (!renderer_) return;
        context_ = ImGui::CreateContext();
        // Without this ImGui would load and save imgui.ini, and window state left by an earlier
        // run could change the pictures.
        ImGui::GetIO().IniFilename = nullptr;
        ImGui_ImplSDL2_InitForSDLRenderer(window_);
        ImGui_ImplSDLRenderer_Init(renderer_);
        SDL_RaiseWindow(window_);
        // These frames drain the events that creating and raising the window cause, and let
        // ImGui's layout settle before the first key.
        for (int i = 0; i < 5; ++i) frame();
    }
    ~XvfbMenuWindow() {
        // A context exists only if window and renderer do, and both back ends were started with
        // it. They shut down first because they keep their state in the context and use the
        // renderer.
        if (context_) {
            ImGui_ImplSDLRenderer_Shutdown();
            ImGui_ImplSDL2_Shutdown();
            ImGui::DestroyContext(context_);
        }
        if (renderer_) SDL_DestroyRenderer(renderer_);
        if (window_) SDL_DestroyWindow(window_);
    }

    bool ok() const { return renderer_ && context_; }

    // Events, then one presented frame: a fixed picture with the menu over it.
    void frame() {
        SDL_Event e;
        while (SDL_PollEvent(&e)) {
            // ImGui sees every event, while the menu gets key presses only when it is not taking
            // text; otherwise typing in an edit field would also move the selection.
            ImGui_ImplSDL2_ProcessEvent(&e);
            if (e.type == SDL_KEYDOWN && !recomp_runtime_ui_wants_text_input(session.menu.get())) pump_key(e.key);
        }
        ImGui_ImplSDLRenderer_NewFrame();
        // The platform back end writes a measured DeltaTime here, so the fixed value has to be set
        // after this call and before ImGui::NewFrame reads it.
        ImGui_ImplSDL2_NewFrame();
        // A fixed frame time: the status line counts down by it and changes the footer's height,
        // and the screenshots between frames take a varying, sometimes long, time.
        ImGui::GetIO().DeltaTime = 1.0f / 60.0f;
        ImGui::NewFrame();
        recomp_runtime_ui_render_imgui(session.menu.get());
        ImGui::Render();
        // ImGui::Render only builds the draw lists. The picture is drawn before they are
        // submitted, so the menu lands on top of it.
        draw_test_picture(renderer_, w_, h_);
        ImGui_ImplSDLRenderer_RenderDrawData(ImGui::GetDrawData());
        SDL_RenderPresent(renderer_);
    }

    void push_key(SDL_Keycode sym, SDL_Scancode code) {
        // Press and release get a frame each; sent together, the press could be gone before ImGui
        // looks at the key state.
        for (Uint32 type : {Uint32{SDL_KEYDOWN}, Uint32{SDL_KEYUP}}) {
            SDL_Event e = key_event(SDL_GetWindowID(window_), type, sym, code);
            SDL_PushEvent(&e);
            frame();
        }
    }

    void move_to(int x, int y) {
        SDL_WarpMouseInWindow(window_, x, y);
        frame();
    }

    // A click takes four frames: the move, so the widget is hovered before the press, then press,
    // release, and one more that shows the result.
    void click(int x, int y) {
        move_to(x, y);
        for (Uint32 type : {Uint32{SDL_MOUSEBUTTONDOWN}, Uint32{SDL_MOUSEBUTTONUP}}) {
            SDL_Event e = left_button_event(SDL_GetWindowID(window_), type, x, y);
            SDL_PushEvent(&e);
            frame();
        }
        frame();
    }

    ImGuiID hovered_id() const { return context_->HoveredId; }
    ImGuiID active_id() const { return context_->ActiveId; }

    std::vector<u8> read_back_rgb() {
        std::vector<u32> argb(static_cast<size_t>(w_) * h_);
        // The rows are packed without padding, hence a pitch of w_ * 4. Each pixel is one 32-bit
        // value, so the shifts below work on either byte order: 0xFF102030 gives the bytes 10, 20,
        // 30 in hexadecimal.
        SDL_RenderReadPixels(renderer_, nullptr, SDL_PIXELFORMAT_ARGB8888, argb.data(), w_ * 4);
        std::vector<u8> rgb(argb.size() * 3);
        for (size_t i = 0; i < argb.size(); ++i) {
            rgb[3 * i] = static_cast<u8>(argb[i] >> 16);
            rgb[3 * i + 1] = static_cast<u8>(argb[i] >> 8);
            rgb[3 * i + 2] = static_cast<u8>(argb[i]);
        }
        return rgb;
    }

    // The X server's picture of the window against the renderer's read-back: differing pixels.
    long screenshot_difference(const std::vector<u8>& rgb, const std::string& name) {
        char source[96];
        // For the 640x480 window this reads "-window root -crop 640x480+40+30 +repage".
        std::snprintf(source, sizeof source, "-window root -crop %dx%d+%d+%d +repage", w_, h_, kWindowX, kWindowY);
        return test::screenshot_difference(rgb, w_, h_, name, source);
    }

    int width() const { return w_; }
    int height() const { return h_; }

    SessionMenu session;
    MenuTestHost& host;

private:
    // Stand-in for the window's pump: Escape toggles, arrows move, Return accepts.
    void pump_key(const SDL_KeyboardEvent& key) {
        uint32_t action = 99;
        switch (key.keysym.sym) {
        // Escape goes back while the menu is open; on a closed menu it sends action 0, which is
        // how MouseClicks opens it.
        case SDLK_ESCAPE: action = recomp_runtime_ui_is_open(session.menu.get()) ? RECOMP_RUNTIME_UI_INPUT_BACK : 0; break;
        case SDLK_UP: action = RECOMP_RUNTIME_UI_INPUT_UP; break;
        case SDLK_DOWN: action = RECOMP_RUNTIME_UI_INPUT_DOWN; break;
        case SDLK_LEFT: action = RECOMP_RUNTIME_UI_INPUT_LEFT; break;
        case SDLK_RIGHT: action = RECOMP_RUNTIME_UI_INPUT_RIGHT; break;
        case SDLK_RETURN: action = RECOMP_RUNTIME_UI_INPUT_ACCEPT; break;
        default: return;
        }
        recomp_runtime_ui_handle_input(session.menu.get(), action, 1, key.repeat);
    }

    int w_, h_;
    SDL_Window* window_ = nullptr;
    SDL_Renderer* renderer_ = nullptr;
    ImGuiContext* context_ = nullptr;
};

class MenuWindowXvfb : public ::testing::Test {
protected:
    void SetUp() override {
        // A skip in SetUp leaves out the test body but TearDown still runs; SDL_Quit may be called
        // without a successful SDL_Init.
        if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no X display (run under xvfb-run)";
        // Both hints must precede what they steer: SDL_Init picks the video driver and
        // SDL_CreateRenderer the render driver.
        SDL_SetHint(SDL_HINT_RENDER_DRIVER, "software");
        SDL_SetHint(SDL_HINT_VIDEODRIVER, "x11");
        ASSERT_EQ(SDL_Init(SDL_INIT_VIDEO), 0) << SDL_GetError();
        // The pointer waits outside every window until a test moves it.
        SDL_WarpMouseGlobal(2500, 1550);
    }
    void TearDown() override { SDL_Quit(); }
};

TEST_F(MenuWindowXvfb, KeysThroughTheEventQueue) {
    struct Case {
        const char* name;
        int w, h;
        uint32_t layout;
    };
    const Case cases[] = {{"1920x1080", 1920, 1080, 0},
                          {"640x480", 640, 480, 0},
                          {"touch_720x1280", 720, 1280, RECOMP_RUNTIME_UI_LAYOUT_TOUCH}};
    // Each case starts with a new window and menu, while the steps inside a case build on each
    // other: a step's picture depends on all the keys before it.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        XvfbMenuWindow w(c.w, c.h, c.layout);
        ASSERT_TRUE(w.ok()) << SDL_GetError();
        for (const MenuKeyStep& s : kMenuKeySteps) {
            SCOPED_TRACE(s.name);
            w.push_key(s.sym, s.code);
            const std::vector<u8> rgb = w.read_back_rgb();
            const std::string name = std::string("xvfb_") + c.name + "_" + s.name;
            // This check needs no golden and so runs with any library versions; the golden
            // comparison below depends on x_goldens_apply().
            EXPECT_EQ(w.screenshot_difference(rgb, name), 0) << "X screenshot against the read-back";
            if (x_goldens_apply())
                expect_matches_golden_rgb("ui", name, rgb.data(), static_cast<u32>(c.w), static_cast<u32>(c.h));
        }
        // The exact list also proves that the keys which just move the selection report nothing to
        // the host.
        EXPECT_EQ(w.host.calls,
                  (std::vector<std::string>{"opened 1", "set graphics.integer_scale 0", "changed"}));
    }
}

TEST_F(MenuWindowXvfb, MouseClicks) {
    XvfbMenuWindow w(640, 480, 0);
    ASSERT_TRUE(w.ok()) << SDL_GetError();
    w.push_key(SDLK_ESCAPE, SDL_SCANCODE_ESCAPE);
    for (int i = 0; i < 2; ++i) w.push_key(SDLK_DOWN, SDL_SCANCODE_DOWN);
    w.push_key(SDLK_RETURN, SDL_SCANCODE_RETURN);  // Audio
    // The scan moves the real pointer over the rows, so the Audio section must already be showing.
    // Entry 0 is the Audio switch and entry 1 the volume.
    PointerScan<XvfbMenuWindow> scan{w};
    const int volume_y = scan.row_y(1);
    const int plus_x = scan.widget_x(volume_y);
    // Drops the calls made while opening the menu, so the next check sees the click alone.
    w.host.calls.clear();
    w.click(plus_x, volume_y);
    // The button is held across a frame, so a step on both press and release, or a click that also
    // reached the row beneath, would add calls here.
    EXPECT_EQ(w.host.calls, (std::vector<std::string>{"set audio.volume 85", "changed"})) << "+ steps once";
    w.host.calls.clear();
    w.click(100, scan.row_y(0));
    EXPECT_EQ(w.host.calls, (std::vector<std::string>{"set audio.enabled 0", "changed"})) << "the row flips once";
}

}  // namespace
}  // namespace vantle::test
