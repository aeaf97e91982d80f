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
#include "menu_test_host.h"
#include "support/golden_png.h"
#include "support/imgui_test_frame.h"
#include "ui/menu/runtime_ui_internal.h"
#include "ui/runtime_ui_imgui.h"

namespace vantle::test {
namespace {

constexpr int kWindowX = 40, kWindowY = 30;

class XvfbMenuWindow {
public:
    XvfbMenuWindow(int w, int h, uint32_t layout_flags) : session(layout_flags), host(session.host), w_(w), h_(h) {
        window_ = SDL_CreateWindow("vantle menu test", kWindowX, kWindowY, w, h, SDL_WINDOW_SHOWN);
        if (!window_) return;
        renderer_ = SDL_CreateRenderer(window_, -1, SDL_RENDERER_SOFTWARE);
        if (!renderer_) return;
        context_ = ImGui::CreateContext();
        ImGui::GetIO().IniFilename = nullptr;
        ImGui_ImplSDL2_InitForSDLRenderer(window_);
        ImGui_ImplSDLRenderer_Init(renderer_);
        SDL_RaiseWindow(window_);
        for (int i = 0; i < 5; ++i) frame();
    }
    ~XvfbMenuWindow() {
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
            ImGui_ImplSDL2_ProcessEvent(&e);
            if (e.type == SDL_KEYDOWN && !recomp_runtime_ui_wants_text_input(session.menu.get())) pump_key(e.key);
        }
        ImGui_ImplSDLRenderer_NewFrame();
        ImGui_ImplSDL2_NewFrame();
        // A fixed frame time: the status line counts down by it and changes the footer's height,
        // and the screenshots between frames take a varying, sometimes long, time.
        ImGui::GetIO().DeltaTime = 1.0f / 60.0f;
        ImGui::NewFrame();
        recomp_runtime_ui_render_imgui(session.menu.get());
        ImGui::Render();
        draw_test_picture(renderer_, w_, h_);
        ImGui_ImplSDLRenderer_RenderDrawData(ImGui::GetDrawData());
        SDL_RenderPresent(renderer_);
    }

    void push_key(SDL_Keycode sym, SDL_Scancode code) {
        for (Uint32 type : {Uint32{SDL_KEYDOWN}, Uint32{SDL_KEYUP}}) {
            SDL_Event e{};
            e.type = type;
            e.key.windowID = SDL_GetWindowID(window_);
            e.key.state = type == SDL_KEYDOWN ? SDL_PRESSED : SDL_RELEASED;
            e.key.keysym.sym = sym;
            e.key.keysym.scancode = code;
            SDL_PushEvent(&e);
            frame();
        }
    }

    void move_to(int x, int y) {
        SDL_WarpMouseInWindow(window_, x, y);
        frame();
    }

    void click(int x, int y) {
        move_to(x, y);
        for (Uint32 type : {Uint32{SDL_MOUSEBUTTONDOWN}, Uint32{SDL_MOUSEBUTTONUP}}) {
            SDL_Event e{};
            e.type = type;
            e.button.windowID = SDL_GetWindowID(window_);
            e.button.button = SDL_BUTTON_LEFT;
            e.button.state = type == SDL_MOUSEBUTTONDOWN ? SDL_PRESSED : SDL_RELEASED;
            e.button.clicks = 1;
            e.button.x = x;
            e.button.y = y;
            SDL_PushEvent(&e);
            frame();
        }
        frame();
    }

    ImGuiID hovered_id() const { return context_->HoveredId; }

    std::vector<u8> read_back_rgb() {
        std::vector<u32> argb(static_cast<size_t>(w_) * h_);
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
        namespace fs = std::filesystem;
        const fs::path dir = fs::temp_directory_path();
        const std::string tag = std::to_string(::getpid()) + "_" + name + ".png";
        const fs::path shot = dir / ("vantle_xshot_" + tag), back = dir / ("vantle_back_" + tag);
        const std::vector<u8> png = encode_png_rgb(rgb.data(), static_cast<u32>(w_), static_cast<u32>(h_));
        std::ofstream(back, std::ios::binary).write(reinterpret_cast<const char*>(png.data()),
                                                    static_cast<std::streamsize>(png.size()));
        char command[1024];
        std::snprintf(command, sizeof command, "import -window root -crop %dx%d+%d+%d +repage '%s' 2>/dev/null", w_, h_,
                      kWindowX, kWindowY, shot.c_str());
        if (std::system(command) != 0) return -1;
        std::snprintf(command, sizeof command, "compare -metric AE '%s' '%s' null: 2>&1", shot.c_str(), back.c_str());
        FILE* pipe = popen(command, "r");
        if (!pipe) return -1;
        long differing = -1;
        if (std::fscanf(pipe, "%ld", &differing) != 1) differing = -1;
        pclose(pipe);
        if (differing == 0) {
            fs::remove(shot);
            fs::remove(back);
        }
        return differing;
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

bool goldens_apply() {
    SDL_version v;
    SDL_GetVersion(&v);
    return IMGUI_VERSION_NUM == 18600 && v.major == 2 && v.minor == 26 && v.patch == 5;
}

class MenuWindowXvfb : public ::testing::Test {
protected:
    void SetUp() override {
        if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no X display (run under xvfb-run)";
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
    struct Step {
        const char* name;
        SDL_Keycode sym;
        SDL_Scancode code;
    };
    const Step steps[] = {{"escape", SDLK_ESCAPE, SDL_SCANCODE_ESCAPE},
                          {"down", SDLK_DOWN, SDL_SCANCODE_DOWN},
                          {"return", SDLK_RETURN, SDL_SCANCODE_RETURN},
                          {"right", SDLK_RIGHT, SDL_SCANCODE_RIGHT}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        XvfbMenuWindow w(c.w, c.h, c.layout);
        ASSERT_TRUE(w.ok()) << SDL_GetError();
        for (const Step& s : steps) {
            SCOPED_TRACE(s.name);
            w.push_key(s.sym, s.code);
            const std::vector<u8> rgb = w.read_back_rgb();
            const std::string name = std::string("xvfb_") + c.name + "_" + s.name;
            EXPECT_EQ(w.screenshot_difference(rgb, name), 0) << "X screenshot against the read-back";
            if (goldens_apply())
                expect_matches_golden_rgb("ui", name, rgb.data(), static_cast<u32>(c.w), static_cast<u32>(c.h));
        }
        EXPECT_EQ(w.host.calls,
                  (std::vector<std::string>{"opened 1", "set graphics.integer_scale 0", "changed"}));
    }
}

// Pointer positions are found the way a user finds them: by moving over the menu.
struct PointerScan {
    XvfbMenuWindow& w;

    int row_y(uint64_t index) {
        int first = -1, last = -1;
        for (int y = 0; y < w.height(); y += 2) {
            w.session.menu->selected_entry = ~uint64_t{0};
            w.move_to(100, y);
            const bool over = w.session.menu->in_section && w.session.menu->selected_entry == index;
            if (over && first < 0) first = y;
            if (over) last = y;
            if (!over && first >= 0) break;
        }
        w.session.menu->selected_entry = 0;
        EXPECT_GE(first, 0) << "no row for entry " << index;
        return (first + last) / 2;
    }
    int widget_x(int y) {
        w.move_to(100, y);
        const ImGuiID row = w.hovered_id();
        for (int x = w.width() - 20; x > 100; x -= 2) {
            w.move_to(x, y);
            if (w.hovered_id() != 0 && w.hovered_id() != row) return x - 4;
        }
        ADD_FAILURE() << "no widget over the row at y " << y;
        return 0;
    }
};

TEST_F(MenuWindowXvfb, MouseClicks) {
    XvfbMenuWindow w(640, 480, 0);
    ASSERT_TRUE(w.ok()) << SDL_GetError();
    w.push_key(SDLK_ESCAPE, SDL_SCANCODE_ESCAPE);
    for (int i = 0; i < 2; ++i) w.push_key(SDLK_DOWN, SDL_SCANCODE_DOWN);
    w.push_key(SDLK_RETURN, SDL_SCANCODE_RETURN);  // Audio
    PointerScan scan{w};
    const int volume_y = scan.row_y(1);
    const int plus_x = scan.widget_x(volume_y);
    w.host.calls.clear();
    w.click(plus_x, volume_y);
    EXPECT_EQ(w.host.calls, (std::vector<std::string>{"set audio.volume 85", "changed"})) << "+ steps once";
    w.host.calls.clear();
    w.click(100, scan.row_y(0));
    EXPECT_EQ(w.host.calls, (std::vector<std::string>{"set audio.enabled 0", "changed"})) << "the row flips once";
}

}  // namespace
}  // namespace vantle::test
