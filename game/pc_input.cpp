// The input callback of the PC controls, once per guest frame: the WASD layout and the mouse
// buttons as console keys, presses stretched in the city view until the game has seen them,
// the weapon change played for Q and E, the window's display mode remembered and the cursor
// shown only on the game's menus.
#include <SDL.h>

#include <atomic>

#include "gba/bus.h"
#include "pc_controls.h"
#include "pc_host.h"
#include "runtime/runtime_internal.h"

namespace qel {
namespace {

constexpr u16 kA = 0x001, kB = 0x002, kSelect = 0x004, kRight = 0x010, kLeft = 0x020, kUp = 0x040, kDown = 0x080,
              kR = 0x100, kL = 0x200;
constexpr u32 kGameKeys = 0x0300'009C;

struct InputState {
    u16 latched = 0;
    int age[10] = {};
    int cycle_queued = 0;
    int cycle_dir = 0;
    int cycle_step = 0;
    int cycle_wait = 0;
    bool cycle_key_was_down = false;
    int cursor_shown = -1;
    int display_tick = 0;
};
InputState g_input;
std::atomic<int> g_test_buttons{0};
std::atomic<int> g_test_frames{0};
std::atomic<int> g_test_cycle{0};

// What the game shows of its own input this frame.
struct PadView {
    bool city = false;
    u16 game_keys = 0;
};

PadView pad_view() {
    gba::GbaBus* bus = vantle::active_bus();
    if (bus == nullptr) return {};
    const u16 dispcnt = bus->io.read16(0);
    PadView view;
    view.city = (dispcnt & 7) == 1 && (dispcnt & 0x500) == 0x500;
    const u8* word = bus->iwram + (kGameKeys - 0x0300'0000);
    view.game_keys = static_cast<u16>((word[0] | word[1] << 8) & 0x3FF);
    return view;
}

void remember_display_mode() {
    if (++g_input.display_tick % 30 != 0) return;
    u32 flags = 0;
    if (!pc_host().keyboard_focus(&flags)) return;
    const int mode = (flags & kWindowDesktopFullscreen) == kWindowDesktopFullscreen ? 1 : (flags & kWindowFullscreen) != 0 ? 2 : 0;
    if (mode == pc_settings().fullscreen) return;
    pc_settings().fullscreen = mode;
    save_pc_settings();
}

u16 layout_keys() {
    const PcHost& host = pc_host();
    static constexpr struct {
        int scancode;
        u16 keys;
    } kLayout[] = {{SDL_SCANCODE_W, kUp},       {SDL_SCANCODE_A, kLeft},  {SDL_SCANCODE_S, kDown},
                   {SDL_SCANCODE_D, kRight},    {SDL_SCANCODE_LCTRL, kA}, {SDL_SCANCODE_J, kA},
                   {SDL_SCANCODE_LSHIFT, kB},   {SDL_SCANCODE_K, kB},     {SDL_SCANCODE_SPACE, kR},
                   {SDL_SCANCODE_F, kL},        {SDL_SCANCODE_C, kA | kB}, {SDL_SCANCODE_H, kR | kUp},
                   {SDL_SCANCODE_TAB, kSelect}};
    u16 pressed = 0;
    for (const auto& k : kLayout)
        if (host.key_down(k.scancode)) pressed |= k.keys;
    const bool q = host.key_down(SDL_SCANCODE_Q), e = host.key_down(SDL_SCANCODE_E);
    if ((q || e) && !g_input.cycle_key_was_down) g_input.cycle_queued = q ? -1 : 1;
    g_input.cycle_key_was_down = q || e;
    return pressed;
}

// A press lasts, in the city view, until the game's keys show it (at most 12 frames from its
// first); elsewhere it ends on the first frame its key is up.
u16 stretch_presses(u16 pressed, const PadView& view) {
    for (int i = 0; i < 10; ++i) {
        const u16 bit = static_cast<u16>(1u << i);
        if ((pressed & bit) != 0) {
            if ((g_input.latched & bit) == 0) {
                g_input.latched |= bit;
                g_input.age[i] = 0;
            }
            ++g_input.age[i];
        } else if ((g_input.latched & bit) != 0) {
            ++g_input.age[i];
            const bool seen = view.city ? ((view.game_keys & bit) != 0 || g_input.age[i] > 12) : g_input.age[i] > 1;
            if (seen) g_input.latched &= static_cast<u16>(~bit);
        }
    }
    return static_cast<u16>(pressed | g_input.latched);
}

// The weapon change: Select, Select with the shoulder, Select, nothing; each phase ends when
// the game's keys show it or after its frames.
u16 weapon_change(u16 out, const PadView& view) {
    InputState& s = g_input;
    if (!view.city) {
        s.cycle_step = 0;
        s.cycle_queued = 0;
        return out;
    }
    if (s.cycle_step == 0) {
        if (s.cycle_queued == 0) return out;
        s.cycle_dir = s.cycle_queued;
        s.cycle_queued = 0;
        s.cycle_step = 1;
        s.cycle_wait = 0;
    }
    const u16 shoulder = s.cycle_dir >= 0 ? kR : kL;
    const u16 masked = static_cast<u16>(out & ~(kL | kR | kSelect));
    const auto advance = [&s](bool reached, int limit) {
        if (!reached && ++s.cycle_wait <= limit) return;
        ++s.cycle_step;
        s.cycle_wait = 0;
    };
    switch (s.cycle_step) {
    case 1:
        advance((view.game_keys & kSelect) != 0, 12);
        return static_cast<u16>(masked | kSelect);
    case 2:
        advance((view.game_keys & (shoulder | kSelect)) == (shoulder | kSelect), 12);
        return static_cast<u16>(masked | kSelect | shoulder);
    case 3:
        advance((view.game_keys & shoulder) == 0, 10);
        return static_cast<u16>(masked | kSelect);
    default:
        advance((view.game_keys & kSelect) == 0, 10);
        if (s.cycle_step > 4) {
            s.cycle_step = 0;
            return out;
        }
        return masked;
    }
}

}  // namespace

u16 input_frame(const vantle::TouchFrameInfo*) {
    u16 keys = 0x3FF;
    const PcControlSettings& settings = pc_settings();
    const bool menu_active = settings.mouse_buttons != 0 && qel_menu_mouse(&keys);
    const PadView view = pad_view();
    u16 pressed = 0;
    if (g_test_frames.load() > 0) {
        g_test_frames.fetch_sub(1);
        pressed = static_cast<u16>(g_test_buttons.load());
    }
    if (const int cycle = g_test_cycle.exchange(0); cycle != 0) g_input.cycle_queued = cycle;
    const PcHost& host = pc_host();
    if (host.video_running()) {
        remember_display_mode();
        if (static_cast<int>(menu_active) != g_input.cursor_shown) {
            g_input.cursor_shown = menu_active ? 1 : 0;
            host.show_cursor(menu_active);
        }
        u32 flags = 0;
        if (host.keyboard_focus(&flags)) {
            if (settings.pc_layout != 0) pressed |= layout_keys();
            if (settings.mouse_buttons != 0 && !menu_active) {
                PcPointer pointer;
                host.pointer(&pointer);
                if (pointer.left) pressed |= kA;
                if (pointer.right) pressed |= kB;
            }
        }
    }
    const u16 out = weapon_change(stretch_presses(pressed, view), view);
    return static_cast<u16>(keys & ~out & 0x3FF);
}

void reset_pc_input_for_tests() {
    g_input = InputState{};
    g_test_buttons = 0;
    g_test_frames = 0;
    g_test_cycle = 0;
    qel_menu_mouse_reset();
}

}  // namespace qel

void qel_pc_controls_debug_buttons(int buttons, int frames) {
    qel::g_test_buttons = buttons;
    qel::g_test_frames = frames;
}

void qel_pc_controls_debug_cycle(int direction) { qel::g_test_cycle = direction; }
