// The window's overlay pass on SDL's dummy driver: the settings menu drawn inside the window's
// Dear ImGui frame while it is open, the host chrome (here the game layer's overlay) otherwise,
// the pad layout line on a layout change, and the pump's mouse block around a menu opened from
// outside the keyboard.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "host/host_overlay.h"
#include "host/host_window.h"
#include "host/host_window_internal.h"
#include "host/imgui_compat.h"

namespace {

using vantle::HostWindow;

// Everything is static because MenuCalls takes plain function pointers. None of these functions
// reads the RecompRuntimeUi pointer it is given, so it can be a mere token.
struct RecordingMenu {
    static inline bool open = false;
    static inline int renders = 0;
    static inline bool inside_frame = false;
    static int is_open(const RecompRuntimeUi*) { return open; }
    static void do_open(RecompRuntimeUi*) { open = true; }
    static void do_close(RecompRuntimeUi*) { open = false; }
    static int handle(RecompRuntimeUi*, u32, int, int) { return 1; }
    static int wants_text(const RecompRuntimeUi*) { return 0; }
    static void render(RecompRuntimeUi*) {
        ++renders;
        // Dear ImGui has no draw data between NewFrame and Render, so a null here, with a context
        // and a counted frame, places the call inside an open frame. The flag keeps the result of
        // the latest render.
        inside_frame = ImGui::GetCurrentContext() != nullptr && ImGui::GetFrameCount() > 0 &&
                       ImGui::GetDrawData() == nullptr;
        ImGui::GetForegroundDrawList()->AddRectFilled(ImVec2(0, 0), ImVec2(40, 40), IM_COL32(0, 0, 255, 255));
    }
    static constexpr vantle::MenuCalls kCalls{is_open, do_open, do_close, handle, wants_text};
};

class OverlayWindow : public ::testing::Test {
protected:
    void SetUp() override {
        setenv("SDL_VIDEODRIVER", "dummy", 1);
        setenv("SDL_AUDIODRIVER", "dummy", 1);
        ASSERT_TRUE(window.open(1, 0, 0, nullptr, nullptr, false, false, false, false, 0));
        // The menu's statics outlive the fixture and would carry counts from one test into the
        // next.
        RecordingMenu::open = false;
        RecordingMenu::renders = 0;
        RecordingMenu::inside_frame = false;
        // A non-null address is enough to make a menu present; it does not point at a real
        // RecompRuntimeUi.
        b().menu = reinterpret_cast<RecompRuntimeUi*>(&RecordingMenu::open);
        b().menu_calls = &RecordingMenu::kCalls;
        b().menu_render = RecordingMenu::render;
        window.set_host_overlay([this](vantle::HostOverlay* overlay) {
            ++overlay_calls;
            game_rect = overlay->game_rect();
            // The square covers 200 to 240 by 120 to 160 in view units. At scale 1 these are
            // output pixels, so (220, 140) is its centre.
            overlay->fill_rect(200, 120, 40, 40, 0, vantle::overlay_rgba(255, 0, 0, 255), vantle::OverlaySpace::view);
        });
    }
    void TearDown() override {
        // The token is taken back before close, so that the window does not shut down holding a
        // pointer that is no menu.
        b().menu = nullptr;
        window.close();
        SDL_Quit();
    }
    HostWindow::Backend& b() { return *window.backend_for_tests(); }

    // One present without SDL_RenderPresent; the pixel at (x, y) of the drawn output, RGB.
    std::vector<u8> draw_and_read(int x, int y) {
        vantle::draw_presentation(b(), frame.data(), 0, 0);
        // With the logical size off and the viewport reset, x and y count output pixels and the
        // read is not cut to the picture's area.
        SDL_RenderSetLogicalSize(b().renderer, 0, 0);
        SDL_RenderSetViewport(b().renderer, nullptr);
        std::vector<u8> pixel(3);
        const SDL_Rect one{x, y, 1, 1};
        EXPECT_EQ(SDL_RenderReadPixels(b().renderer, &one, SDL_PIXELFORMAT_RGB24, pixel.data(), 3), 0);
        // The next draw in the same test needs the logical size back, or it would be laid out
        // differently from the first.
        SDL_RenderSetLogicalSize(b().renderer, b().surface_w, b().surface_h);
        return pixel;
    }

    HostWindow window;
    // Black, so a pixel read as {0, 0, 0} shows that nothing was drawn over the frame there.
    std::vector<u8> frame = std::vector<u8>(240 * 160 * 3, 0);
    int overlay_calls = 0;
    vantle::OverlayRect game_rect;
};

TEST_F(OverlayWindow, ClosedMenuDrawsTheChromeAndAnOpenOneOnlyTheMenu) {
    ASSERT_TRUE(b().imgui_ready);
    EXPECT_EQ(draw_and_read(220, 140), (std::vector<u8>{255, 0, 0})) << "the game overlay, in view space";
    EXPECT_EQ(overlay_calls, 1);
    EXPECT_EQ(RecordingMenu::renders, 0);
    EXPECT_EQ(game_rect.width, 240);
    EXPECT_EQ(game_rect.height, 160);

    // The menu's blue square ends at 40, so (220, 140) can show just the chrome or the black
    // frame. The two draws that follow raise the render count to 2, while the overlay callback
    // stays at its one call from the closed menu.
    RecordingMenu::open = true;
    EXPECT_EQ(draw_and_read(20, 20), (std::vector<u8>{0, 0, 255}));
    EXPECT_EQ(draw_and_read(220, 140), (std::vector<u8>{0, 0, 0})) << "no chrome under an open menu";
    EXPECT_EQ(RecordingMenu::renders, 2);
    EXPECT_TRUE(RecordingMenu::inside_frame) << "between ImGui's new frame and its render";
    EXPECT_EQ(overlay_calls, 1);
}

TEST_F(OverlayWindow, WithoutImGuiAnOpenMenuDrawsNothingAndAClosedOneTheChrome) {
    // The menu draws into an ImGui frame, so without ImGui it is not called at all. An open menu
    // still holds the chrome back: overlay_calls stays at 1 through the last two draws.
    vantle::stop_imgui(b());
    EXPECT_EQ(draw_and_read(220, 140), (std::vector<u8>{255, 0, 0})) << "through the SDL back end";
    RecordingMenu::open = true;
    EXPECT_EQ(draw_and_read(220, 140), (std::vector<u8>{0, 0, 0}));
    EXPECT_EQ(draw_and_read(20, 20), (std::vector<u8>{0, 0, 0}));
    EXPECT_EQ(RecordingMenu::renders, 0);
    EXPECT_EQ(overlay_calls, 1);
}

TEST_F(OverlayWindow, PadLayoutIsLoggedWhenTheLayoutChanges) {
    b().touch_controls = true;
    b().pad_visible = true;
    const auto pad_lines = [](const std::string& log) {
        int n = 0;
        for (std::size_t at = log.find("host_window: pad insets="); at != std::string::npos;
             at = log.find("host_window: pad insets=", at + 1))
            ++n;
        return n;
    };
    testing::internal::CaptureStderr();
    // The first draw sets a layout and logs it; the second has the same layout and must stay
    // silent.
    draw_and_read(0, 0);
    draw_and_read(0, 0);
    EXPECT_EQ(pad_lines(testing::internal::GetCapturedStderr()), 1);
    testing::internal::CaptureStderr();
    // Two changes before a single draw give one line, since the layout is compared when it is
    // drawn and not at each setter.
    window.set_integer_scale(true);
    SDL_SetWindowSize(b().window, 720, 480);
    draw_and_read(0, 0);
    EXPECT_EQ(pad_lines(testing::internal::GetCapturedStderr()), 1);
}

TEST_F(OverlayWindow, MenuRequestedFromOutsideBlocksTheMouseUntilTheButtonsAreUp) {
    // The request is made before the pump and takes effect inside it, with no key event involved.
    vantle::host_request_settings_menu();
    window.pump();
    EXPECT_TRUE(RecordingMenu::open);
    // The current context is global to ImGui, and GetIO must read the flags of the window's own
    // context.
    ImGui::SetCurrentContext(b().imgui);
    EXPECT_NE(ImGui::GetIO().ConfigFlags & ImGuiConfigFlags_NoMouse, 0) << "blocked for the pump that opened it";
    window.pump();
    EXPECT_EQ(ImGui::GetIO().ConfigFlags & ImGuiConfigFlags_NoMouse, 0) << "no button is down";
}

}  // namespace
