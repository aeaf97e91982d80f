// Pieces shared by the tests that drive an SDL window on an X server: SDL input events as the
// tests push them, the X server's picture of a window against the renderer's read-back, whether
// the goldens apply to the linked Dear ImGui and SDL, and finding menu rows by moving the pointer.
#pragma once

#include <SDL.h>
#include <gtest/gtest.h>
#include <imgui.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/golden_png.h"

namespace vantle::test {

// The goldens belong to Dear ImGui 1.86 and SDL 2.26.5; other versions draw text differently.
inline bool x_goldens_apply() {
    SDL_version v;
    SDL_GetVersion(&v);
    return IMGUI_VERSION_NUM == 18600 && v.major == 2 && v.minor == 26 && v.patch == 5;
}

// The key steps through a menu of this program's catalogue: open, down to Graphics, into
// it, and a change of its first row.
struct MenuKeyStep {
    const char* name;
    SDL_Keycode sym;
    SDL_Scancode code;
};
inline constexpr MenuKeyStep kMenuKeySteps[] = {{"escape", SDLK_ESCAPE, SDL_SCANCODE_ESCAPE},
                                                {"down", SDLK_DOWN, SDL_SCANCODE_DOWN},
                                                {"return", SDLK_RETURN, SDL_SCANCODE_RETURN},
                                                {"right", SDLK_RIGHT, SDL_SCANCODE_RIGHT}};

inline SDL_Event key_event(Uint32 window_id, Uint32 type, SDL_Keycode sym, SDL_Scancode code) {
    SDL_Event e{};
    e.type = type;
    e.key.windowID = window_id;
    e.key.state = type == SDL_KEYDOWN ? SDL_PRESSED : SDL_RELEASED;
    e.key.keysym.sym = sym;
    e.key.keysym.scancode = code;
    return e;
}

inline SDL_Event left_button_event(Uint32 window_id, Uint32 type, int x, int y) {
    SDL_Event e{};
    e.type = type;
    e.button.windowID = window_id;
    e.button.button = SDL_BUTTON_LEFT;
    e.button.state = type == SDL_MOUSEBUTTONDOWN ? SDL_PRESSED : SDL_RELEASED;
    e.button.clicks = 1;
    e.button.x = x;
    e.button.y = y;
    return e;
}

// Pixels differing between ImageMagick's import of `source` (its arguments naming the window or
// a crop of the root) and rgb (RGB888, w x h); -1 when either program fails. The pictures stay
// in the temporary folder when they differ.
inline long screenshot_difference(const std::vector<u8>& rgb, int w, int h, const std::string& name,
                                  const std::string& source) {
    namespace fs = std::filesystem;
    const fs::path dir = fs::temp_directory_path();
    const std::string tag = std::to_string(::getpid()) + "_" + name + ".png";
    const fs::path shot = dir / ("vantle_xshot_" + tag), back = dir / ("vantle_back_" + tag);
    const std::vector<u8> png = encode_png_rgb(rgb.data(), static_cast<u32>(w), static_cast<u32>(h));
    std::ofstream(back, std::ios::binary)
        .write(reinterpret_cast<const char*>(png.data()), static_cast<std::streamsize>(png.size()));
    const std::string import = "import -depth 8 " + source + " '" + shot.string() + "' 2>/dev/null";
    if (std::system(import.c_str()) != 0) return -1;
    const std::string compare = "compare -metric AE '" + shot.string() + "' '" + back.string() + "' null: 2>&1";
    FILE* pipe = popen(compare.c_str(), "r");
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

// Pointer positions found the way a user finds them: by moving over the menu. Window has
// move_to(x, y) (one frame after the move), width(), height(), hovered_id(), active_id() and
// session.menu, the menu it shows.
template <class Window>
struct PointerScan {
    Window& w;

    // The middle of the row of entry index on the open page, found by moving down at x 100.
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
        w.session.menu->selected_entry = index;
        if (first < 0) ADD_FAILURE() << "no row for entry " << index;
        return (first + last) / 2;
    }
    // The first widget of the row from the right that is not the row itself.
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
    // A point of the row over the widget that has the keyboard (the edit field while editing).
    int active_widget_x(int y) {
        for (int x = w.width() - 20; x > 100; x -= 2) {
            w.move_to(x, y);
            if (w.hovered_id() != 0 && w.hovered_id() == w.active_id()) return x - 4;
        }
        ADD_FAILURE() << "no active widget over the row at y " << y;
        return 0;
    }
};

}  // namespace vantle::test
