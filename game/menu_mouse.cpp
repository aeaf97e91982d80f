// The menu mouse: points at the game's menu lines and presses Up, Down, A and B for the player,
// one short tap at a time, until the game's highlight sits on the line under the pointer.
#include <SDL.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "game_hooks.h"
#include "gba/bus.h"
#include "menu_detect.h"
#include "pc_controls.h"
#include "pc_host.h"
#include "runtime/runtime_internal.h"

namespace qel {
namespace {

// Bit numbers used in two words of opposite sense: a press clears the bit in the keys handed to
// qel_menu_mouse, while in the game's own word a set bit means the press was seen.
constexpr int kBitA = 0, kBitB = 1, kBitUp = 6, kBitDown = 7;
constexpr u32 kGameKeys = 0x0300'009C;

// What has to survive from one call of qel_menu_mouse to the next. The target is an index into the
// detected lines, -1 for none.
struct MouseState {
    bool tap_down = false;
    int tap_held = 0;
    int tap_bit = -1;
    int tap_settle = 0;
    int target = -1;
    bool click = false;
    int budget = 0;
    // Counts calls in a row on a menu screen; clicks and wheel are ignored until it passes 11, so
    // it goes back to 0 whenever that pause must start again.
    int was_screen = 0;
    int wheel = 0;
    bool watching = false;
    int last_x = -1000, last_y = -1000;
    bool was_left = false, was_right = false;
};
MouseState g_mouse;
// Atomic because SDL may run an event watch on another thread than the one that takes the notches.
std::atomic<int> g_wheel{0};
std::atomic<bool> g_test_pointer{false};
std::atomic<int> g_test_x{-1}, g_test_y{-1}, g_test_left{0}, g_test_right{0};

struct Pointer {
    bool valid = false;
    int x = 0, y = 0;
    bool left = false, right = false;
};

// Reports a button only in the call where it goes down, so holding it gives one click.
Pointer read_pointer() {
    Pointer p;
    if (g_test_pointer.load()) {
        p.valid = true;
        p.x = g_test_x.load();
        p.y = g_test_y.load();
        // The exchange spends an injected click: one read sees it, the next sees none.
        p.left = g_test_left.exchange(0) != 0;
        p.right = g_test_right.exchange(0) != 0;
        return p;
    }
    const PcHost& host = pc_host();
    PcPointer real;
    if (host.video_running()) host.pointer(&real);
    if (!console_position(real, &p.x, &p.y)) {
        // With focus kept, the remembered buttons stay while the pointer is off the picture, so
        // one held across the edge and back makes no second click. Losing focus forgets them.
        if (!real.focus) g_mouse.was_left = g_mouse.was_right = false;
        return p;
    }
    p.valid = true;
    p.left = real.left && !g_mouse.was_left;
    p.right = real.right && !g_mouse.was_right;
    g_mouse.was_left = real.left;
    g_mouse.was_right = real.right;
    return p;
}

void watch_wheel_once() {
    if (g_mouse.watching || !pc_host().video_running()) return;
    pc_host().watch_wheel();
    g_mouse.watching = true;
}

// Only sets the state; the key itself is pressed from the next call of qel_menu_mouse on, which
// also counts down the 9 settling calls after the release.
void start_tap(int bit) {
    g_mouse.tap_bit = bit;
    g_mouse.tap_held = 0;
    g_mouse.tap_down = true;
    g_mouse.tap_settle = 9;
}

void drop_target() {
    g_mouse.target = -1;
    g_mouse.click = false;
}

// A click that continues (A) or goes back (B): the next 11 frames ignore clicks again.
void chosen_tap(int bit) {
    drop_target();
    start_tap(bit);
    g_mouse.was_screen = 0;
}

u16 game_keys(const gba::GbaBus& bus) {
    const u8* word = bus.iwram + (kGameKeys - 0x0300'0000);
    return static_cast<u16>((word[0] | word[1] << 8) & 0x3FF);
}

// Steps 12 and 13: the line under the pointer becomes the target, the highlight walks there.
void steer(const MenuScreen& menu, const Pointer& pointer, bool moved) {
    int hit = -1;
    for (std::size_t i = 0; i < menu.lines.size() && hit < 0; ++i) {
        const MenuLine& line = menu.lines[i];
        // The hit zone is larger than the text: a line with top 40 and bottom 47 takes y from 38
        // to 48. Where zones overlap, the first line wins.
        if (pointer.y >= line.top - 2 && pointer.y <= line.bottom + 1 && pointer.x >= line.left - 8 && pointer.x <= line.right + 7)
            hit = static_cast<int>(i);
    }
    if (hit >= 0) {
        // A resting pointer sets no target, but an earlier one stays in force, so the walk goes on
        // without further motion.
        if (moved || pointer.left) {
            // Only a new target renews the taps, so small movements on the same line cannot
            // prolong a walk that never arrives.
            if (hit != g_mouse.target) g_mouse.budget = 12;
            g_mouse.target = hit;
            if (pointer.left) g_mouse.click = true;
        }
    } else if (pointer.left) {
        chosen_tap(kBitA);
        return;
    }
    // The target is from an earlier call and the menu may have fewer lines by now, so the index is
    // checked again.
    if (g_mouse.target < 0 || g_mouse.target >= static_cast<int>(menu.lines.size())) return;
    if (menu.selected == g_mouse.target) {
        // A click is remembered during the walk and becomes A only here, once the highlight is on
        // its line.
        if (g_mouse.click) chosen_tap(kBitA);
        return;
    }
    // A budget of 12 allows 12 taps; the next call that would need another finds 0 and gives up
    // the target and its click.
    if (g_mouse.budget-- <= 0) {
        drop_target();
        return;
    }
    start_tap(menu.selected < g_mouse.target ? kBitDown : kBitUp);
}

}  // namespace

int wheel_watch(void*, SDL_Event* event) {
    if (event->type == SDL_MOUSEWHEEL) {
        // SDL reports y with the opposite sign when the direction is flipped; negating it keeps
        // positive as up.
        const int notches = event->wheel.direction == SDL_MOUSEWHEEL_FLIPPED ? -event->wheel.y : event->wheel.y;
        g_wheel.fetch_add(notches);
    }
    return 1;
}

}  // namespace qel

using qel::g_mouse;

// Forgets a tap in progress, which releases its key because no later call clears the bit. The last
// position, remembered buttons and pending wheel notches stay.
void qel_menu_mouse_reset() {
    g_mouse.tap_down = false;
    g_mouse.tap_held = 0;
    g_mouse.tap_settle = 0;
    g_mouse.target = -1;
    g_mouse.click = false;
    g_mouse.was_screen = 0;
}

int qel_mouse_wheel_take() {
    qel::watch_wheel_once();
    return qel::g_wheel.exchange(0);
}

void qel_mouse_wheel_inject(int notches) { qel::g_wheel.fetch_add(notches); }

// Takes at most one decision per call, in this order: finish the tap, let it settle, wheel, right
// button, then lines. True means a menu screen is up, even when no key is pressed; on false the
// keys are untouched.
bool qel_menu_mouse(u16* keys) {
    gba::GbaBus* bus = vantle::active_bus();
    if (bus == nullptr) return false;
    qel::Pointer pointer = qel::read_pointer();
    // The lines count only for a pointer over the picture (a window's or the debug command's);
    // without one the screen rule alone decides, and nothing is detected.
    qel::MenuScreen menu;
    if (pointer.valid) {
        menu = qel::detect_menu(*bus);
    } else {
        menu.screen = qel::menu_screen(bus->io.read16(0));
    }
    const bool moved = pointer.valid && (pointer.x != g_mouse.last_x || pointer.y != g_mouse.last_y);
    if (pointer.valid) {
        g_mouse.last_x = pointer.x;
        g_mouse.last_y = pointer.y;
    }
    // Taken before the screen test, so notches still waiting from a screen without a menu are
    // thrown away instead of moving the next menu.
    int w = qel_mouse_wheel_take() + g_mouse.wheel;
    if (!menu.screen) {
        qel_menu_mouse_reset();
        g_mouse.wheel = 0;
        return false;
    }
    if (++g_mouse.was_screen <= 11) {
        w = 0;
        g_mouse.wheel = 0;
        pointer.left = pointer.right = false;
    } else {
        // Ten quick notches are cut to 4 and so give at most four taps.
        g_mouse.wheel = w < -4 ? -4 : w > 4 ? 4 : w;
        w = g_mouse.wheel;
    }
    if (g_mouse.tap_down) {
        const bool seen = (qel::game_keys(*bus) & (1u << g_mouse.tap_bit)) != 0;
        // The key is held for at least one call, even if the game's word already shows it, and for
        // at most three when the game never does.
        if (g_mouse.tap_held > 0 && (seen || g_mouse.tap_held > 2)) {
            g_mouse.tap_down = false;
        } else {
            *keys = static_cast<u16>(*keys & ~(1u << g_mouse.tap_bit));
            ++g_mouse.tap_held;
            return true;
        }
    }
    // The releasing call falls through to here and counts as the first of the nine. A button press
    // read meanwhile is spent, not queued.
    if (g_mouse.tap_settle > 0) {
        --g_mouse.tap_settle;
        return true;
    }
    if (w != 0) {
        qel::drop_target();
        qel::start_tap(w > 0 ? qel::kBitUp : qel::kBitDown);
        g_mouse.wheel += w > 0 ? -1 : 1;
        return true;
    }
    if (!pointer.valid) return true;
    if (pointer.right) {
        qel::chosen_tap(qel::kBitB);
        return true;
    }
    if (menu.selected < 0) {
        if (pointer.left) {
            qel::chosen_tap(qel::kBitA);
        } else {
            qel::drop_target();
        }
        return true;
    }
    qel::steer(menu, pointer, moved);
    return true;
}

// Returns 1 when the request was handled and 0 when it is for someone else. The first pointer
// command replaces the real mouse for the rest of the run, as nothing clears g_test_pointer.
int qel_menu_tcp_command(const char* request, void (*reply)(void* context, const char* text, size_t length),
                         void* context) {
    if (std::strstr(request, "\"qel_pointer\"") != nullptr) {
        qel::g_test_x = qel::request_integer(request, "\"x\"", -1);
        qel::g_test_y = qel::request_integer(request, "\"y\"", -1);
        qel::g_test_left.fetch_add(qel::request_integer(request, "\"l\"", 0));
        qel::g_test_right.fetch_add(qel::request_integer(request, "\"r\"", 0));
        qel::g_test_pointer = true;
        static constexpr char kOk[] = "{\"ok\":true}";
        reply(context, kOk, sizeof kOk - 1);
        return 1;
    }
    if (std::strstr(request, "\"qel_menu\"") == nullptr) return 0;
    qel::MenuScreen menu;
    if (gba::GbaBus* bus = vantle::active_bus(); bus != nullptr) menu = qel::detect_menu(*bus);
    char text[1024];
    int used = std::snprintf(text, sizeof text, "{\"ok\":true,\"screen\":%d,\"selected\":%d,\"lines\":[", menu.screen ? 1 : 0,
                             menu.selected);
    // Stopping at 900 leaves at least 125 bytes, enough for one more entry of at most 62
    // characters and the closing brackets.
    for (std::size_t i = 0; i < menu.lines.size() && used < 900; ++i) {
        const qel::MenuLine& l = menu.lines[i];
        used += std::snprintf(text + used, sizeof text - static_cast<std::size_t>(used), "%s[%d,%d,%d,%d,%d]", i == 0 ? "" : ",",
                              l.left, l.top, l.right, l.bottom, l.brightness);
    }
    used += std::snprintf(text + used, sizeof text - static_cast<std::size_t>(used), "]}");
    reply(context, text, static_cast<size_t>(used));
    return 1;
}
