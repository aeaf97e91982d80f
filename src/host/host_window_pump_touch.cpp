/*
 * Turns SDL's finger and mouse events into pad buttons, drags of the toggle button, and touches
 * and gestures handed to TouchHub. An event watch stamps the device position into finger and
 * button events before they are queued, and the code here prefers that stamp to the event's own
 * coordinates. While the queue drains, swallow_touch_event may drop an event; what gets past the
 * menu reaches touch_game_event, which tracks fingers in slots whose role is chosen on landing.
 * Once the queue is empty, touch_after_queue advances the hub and may open the menu, and
 * apply_touch_pad_keys merges the pad fingers into the key bits. Opening the menu clears the slots
 * and starts the swallowing.
 */
#include "host/host_window_pump_touch.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "host/imgui_compat.h"
#include "host/input_settings.h"
#include "host/touch_hub.h"
#include "host/touch_pad.h"

namespace vantle {

namespace {

constexpr u32 kSwallowTailMs = 250;
constexpr float kToggleDragMm = 2.5f;

// The device position the watch keeps, in SDL_Event's padding after the largest event it is
// written for: fingers in 1/65535 of the window, buttons in window pixels.
struct DevicePositionStamp {
    // Shows that the bytes were written by the watch and in which unit; without a match the
    // position is meaningless.
    u32 tag;
    u16 x;
    u16 y;
};
constexpr std::size_t kStampOffset = sizeof(SDL_TouchFingerEvent);
static_assert(sizeof(SDL_MouseButtonEvent) <= kStampOffset);
// The stamp has to end inside the union, because SDL copies whole SDL_Event values through its
// queue and anything beyond would overwrite other memory.
static_assert(kStampOffset + sizeof(DevicePositionStamp) <= sizeof(SDL_Event));
constexpr u32 kFingerStamp = 0x56464E47;
constexpr u32 kButtonStamp = 0x5642544E;
constexpr float kStampUnit = 65535.0f;

void put_stamp(SDL_Event& event, u32 tag, u16 x, u16 y) {
    // Copied bytewise, since the offset into the event promises neither alignment nor an object of
    // this type.
    const DevicePositionStamp stamp{tag, x, y};
    std::memcpy(reinterpret_cast<unsigned char*>(&event) + kStampOffset, &stamp, sizeof stamp);
}

bool read_stamp(const SDL_Event& event, u32 tag, DevicePositionStamp& stamp) {
    // The output is filled before the tag is checked, so callers must ignore it when this returns
    // false.
    std::memcpy(&stamp, reinterpret_cast<const unsigned char*>(&event) + kStampOffset, sizeof stamp);
    return stamp.tag == tag;
}

u16 stamp_unit(float normalised) {
    // The clamp comes first because a value just over 1 would wrap to a small number in 16 bits.
    // 0.5 becomes 32768 and reads back as about 0.50001, far less than a pixel off.
    return static_cast<u16>(std::lround(std::clamp(normalised, 0.0f, 1.0f) * kStampUnit));
}

// A button let go outside the window can have a negative position; -5 becomes 0 instead of
// wrapping to 65531.
u16 stamp_pixel(Sint32 pixel) { return static_cast<u16>(std::clamp<Sint32>(pixel, 0, 0xFFFF)); }

// SDL runs watches before it queues the event, so the change travels with it. A watch runs on
// whichever thread pushes the event, so this touches nothing but the event itself. SDL ignores a
// watch's return value.
int stamp_device_position(void*, SDL_Event* event) {
    switch (event->type) {
        case SDL_FINGERDOWN: case SDL_FINGERMOTION: case SDL_FINGERUP:
            put_stamp(*event, kFingerStamp, stamp_unit(event->tfinger.x), stamp_unit(event->tfinger.y));
            break;
        case SDL_MOUSEBUTTONDOWN: case SDL_MOUSEBUTTONUP:
            put_stamp(*event, kButtonStamp, stamp_pixel(event->button.x), stamp_pixel(event->button.y));
            break;
        default:
            break;
    }
    return 0;
}

bool touch_features_on(const HostWindow::Backend& b) {
    return b.touch_controls || b.game_touch_policy || b.mouse_emulation;
}

// The window as the pad layout sees it, from the last present's geometry.
OverlayWindowState touch_window_state(const HostWindow::Backend& b) {
    // Built anew for each layout, so a toggle that was just dragged or a pad that was just hidden
    // counts at once in the next hit test.
    OverlayWindowState s;
    s.drawable_w = b.layout.drawable_w;
    s.drawable_h = b.layout.drawable_h;
    s.game = {b.layout.x, b.layout.y, b.layout.w, b.layout.h, b.layout.integer_factor};
    s.view_w = b.surface_w;
    s.view_h = b.surface_h;
    s.px_per_mm = b.touch_px_per_mm;
    s.insets = {b.insets[0], b.insets[1], b.insets[2], b.insets[3]};
    s.touch_controls = b.touch_controls;
    s.pad_visible = b.pad_visible;
    s.mouse_emulation = b.mouse_emulation;
    s.game_touch_policy = b.game_touch_policy;
    s.toggle_saved = b.toggle_saved;
    s.toggle_x = b.toggle_x;
    s.toggle_y = b.toggle_y;
    return s;
}

bool within_toggle(const HostWindow::Backend& b, const PadRect& toggle, float x, float y) {
    // Adds 2 mm on every side to make a small button easier to hit. At 10 pixels per mm, a toggle
    // from 100 to 150 accepts 80 to 170.
    const float m = 2.0f * b.touch_px_per_mm;
    return x - m <= toggle.x + toggle.width && x + m >= toggle.x && y - m <= toggle.y + toggle.height &&
           y + m >= toggle.y;
}

// Drawable pixels to view units over the game rectangle; false without a valid geometry.
bool to_view(const HostWindow::Backend& b, float dx, float dy, float* vx, float* vy) {
    const PresentLayout& l = b.layout;
    if (l.w <= 0 || l.h <= 0 || b.surface_w <= 0 || b.surface_h <= 0) {
        *vx = *vy = 0;
        return false;
    }
    *vx = (dx - static_cast<float>(l.x)) * static_cast<float>(b.surface_w) / static_cast<float>(l.w);
    *vy = (dy - static_cast<float>(l.y)) * static_cast<float>(b.surface_h) / static_cast<float>(l.h);
    // The far edges are excluded. The outputs are set even for a point outside the view: with the
    // game at x 100, 480 wide and a 240 unit surface, drawable x 340 gives 120 and x 50 gives -25.
    return *vx >= 0 && *vx < static_cast<float>(b.surface_w) && *vy >= 0 && *vy < static_cast<float>(b.surface_h);
}

void forward(const HostWindow::Backend& b, const SDL_TouchFingerEvent& finger, TouchPhase phase, float x, float y) {
    TouchEvent event;
    event.t_ms = touch_clock_ms();
    // Finger ids are 64 bits wide in SDL; keeping the low 31 gives a value that fits the signed
    // field and is not negative.
    event.pointer = static_cast<s32>(finger.fingerId & 0x7FFFFFFF);
    event.phase = phase;
    event.source = finger.touchId == SDL_MOUSE_TOUCHID ? kTouchSourceMouse : kTouchSourceFinger;
    event.dx = x;
    event.dy = y;
    event.in_view = to_view(b, x, y, &event.vx, &event.vy);
    TouchHub::instance().submit(event);
}

TouchSlot* slot_of(HostWindow::Backend& b, SDL_FingerID finger) {
    for (TouchSlot& slot : b.finger_slots)
        if (slot.active && slot.finger == finger) return &slot;
    return nullptr;
}

void finger_down(HostWindow::Backend& b, const SDL_TouchFingerEvent& f, float x, float y) {
    TouchSlot* slot = slot_of(b, f.fingerId);
    if (!slot) {
        const auto free = std::find_if(b.finger_slots.begin(), b.finger_slots.end(),
                                       [](const TouchSlot& s) { return !s.active; });
        // With all slots taken the finger is ignored for its whole life, since finger_moved will
        // find no slot for it either.
        if (free == b.finger_slots.end()) return;
        slot = &*free;
        *slot = {};
        slot->active = true;
        slot->finger = f.fingerId;
    }
    slot->start_x = slot->x = x;
    slot->start_y = slot->y = y;
    const PadLayout pad = compute_pad_layout(touch_window_state(b));
    bool toggle = false;
    if (b.pad_visible && b.touch_controls) {
        const u16 buttons = pad_buttons_at(pad, x, y, b.touch_px_per_mm);
        // The toggle wins over pad buttons it overlaps, so it can be reached while the pad is
        // shown, and it exists only when the game has a touch policy.
        toggle = b.game_touch_policy && within_toggle(b, pad.toggle, x, y);
        if (!toggle && buttons != 0) {
            // A pad finger is not forwarded, now or later, so working the pad does not also
            // produce touches or gestures in the game.
            slot->on_pad = true;
            slot->pad_buttons = buttons;
            return;
        }
    } else if (b.game_touch_policy && (b.touch_controls || b.mouse_emulation)) {
        toggle = within_toggle(b, pad.toggle, x, y);
    }
    if (toggle) {
        slot->toggle_press = true;
        // The offset from the finger to the button's centre keeps a drag from jumping: with the
        // centre at 125 and a touch at 110 it is 15, and moving the finger to 200 puts the centre
        // at 215.
        slot->grab_x = pad.toggle.x + pad.toggle.width * 0.5f - x;
        slot->grab_y = pad.toggle.y + pad.toggle.height * 0.5f - y;
        return;
    }
    slot->forwarded = true;
    forward(b, f, TouchPhase::down, x, y);
}

// A finger on the toggle button: past 2.5 mm it drags the button within the safe area, else a
// lift on the button flips the pad.
void toggle_finger(HostWindow::Backend& b, TouchSlot& slot, bool up) {
    const float dx = slot.x - slot.start_x;
    const float dy = slot.y - slot.start_y;
    const float limit = kToggleDragMm * b.touch_px_per_mm;
    // Once dragging, it stays a drag even if the finger returns to where it started, so the lift
    // does not flip the pad. At 10 pixels per mm the limit is 25 pixels, compared as squares to
    // save the root.
    if (slot.dragging || dx * dx + dy * dy > limit * limit) {
        slot.dragging = true;
        const float left = static_cast<float>(b.insets[0]), top = static_cast<float>(b.insets[1]);
        // At least 1, so insets that use up the whole drawable do not lead to a division by zero.
        const float width = std::max(static_cast<float>(b.layout.drawable_w) - left - static_cast<float>(b.insets[2]), 1.0f);
        const float height = std::max(static_cast<float>(b.layout.drawable_h) - top - static_cast<float>(b.insets[3]), 1.0f);
        // The centre is kept as a fraction of the safe area, so it still fits after a resize or
        // rotation: 600 in an area starting at 100 and 1000 wide is 0.5.
        b.toggle_x = std::clamp((slot.grab_x + slot.x - left) / width, 0.0f, 1.0f);
        b.toggle_y = std::clamp((slot.grab_y + slot.y - top) / height, 0.0f, 1.0f);
        b.toggle_saved = true;
        // Written on the lift, not on each motion event, which would rewrite the settings
        // throughout the drag.
        if (up) save_touch_config(b.touch_config_dir, touch_settings_of(b));
    } else if (up && within_toggle(b, compute_pad_layout(touch_window_state(b)).toggle, slot.x, slot.y)) {
        set_touch_pad_visible(b, !b.pad_visible);
    }
}

void finger_moved(HostWindow::Backend& b, const SDL_TouchFingerEvent& f, float x, float y, bool up) {
    TouchSlot* slot = slot_of(b, f.fingerId);
    // A finger without a slot landed under an open menu, found the slots full, or lost its slot
    // when the menu opened; the rest of its movement is ignored.
    if (!slot) return;
    slot->x = x;
    slot->y = y;
    if (slot->on_pad) {
        // Looked up again at each move, so a thumb can slide from one button to the next without
        // lifting. The finger stays a pad finger even when it slides off the buttons.
        slot->pad_buttons = pad_buttons_at(compute_pad_layout(touch_window_state(b)), x, y, b.touch_px_per_mm);
    } else if (slot->forwarded) {
        forward(b, f, up ? TouchPhase::up : TouchPhase::move, x, y);
    } else if (slot->toggle_press) {
        toggle_finger(b, *slot, up);
    }
    // Cleared last, because the branches above still need the slot's role to deliver the lift.
    if (up) *slot = {};
}

void fingers(HostWindow::Backend& b, const SDL_Event& event) {
    const SDL_TouchFingerEvent& f = event.tfinger;
    const SDL_FPoint at = device_finger_position(event);
    const float x = at.x * static_cast<float>(b.layout.drawable_w);
    const float y = at.y * static_cast<float>(b.layout.drawable_h);
    // Under an open menu no finger starts anything, but a lift still frees its slot, which would
    // otherwise stay taken.
    if (menu_is_open(b)) {
        if (event.type == SDL_FINGERUP)
            if (TouchSlot* slot = slot_of(b, f.fingerId)) *slot = {};
        return;
    }
    if (event.type == SDL_FINGERDOWN) finger_down(b, f, x, y);
    else finger_moved(b, f, x, y, event.type == SDL_FINGERUP);
}

// A middle click is a three-finger tap, a right click a two-finger tap, at the click.
void mouse_gesture(const HostWindow::Backend& b, const SDL_Event& event) {
    int window_w = 0, window_h = 0;
    SDL_GetWindowSize(b.window, &window_w, &window_h);
    const SDL_Point at = device_button_position(event);
    // Mouse positions are in window units, which differ from drawable pixels on high-density
    // displays: 400 in an 800 wide window with a 1600 pixel drawable is 800. A zero size gives 0
    // instead of a division by zero.
    const float x = window_w > 0 ? static_cast<float>(at.x) * static_cast<float>(b.layout.drawable_w) /
                                       static_cast<float>(window_w)
                                 : 0.0f;
    const float y = window_h > 0 ? static_cast<float>(at.y) * static_cast<float>(b.layout.drawable_h) /
                                       static_cast<float>(window_h)
                                 : 0.0f;
    Gesture g;
    const bool middle = event.button.button == SDL_BUTTON_MIDDLE;
    g.kind = middle ? GestureKind::three_finger_tap : GestureKind::two_finger_tap;
    g.fingers = middle ? 3 : 2;
    g.t_ms = touch_clock_ms();
    g.source = kTouchSourceMouse;
    g.drawable_x = g.drawable_start_x = x;
    g.drawable_y = g.drawable_start_y = y;
    g.start_in_view = to_view(b, x, y, &g.x, &g.y);
    g.start_x = g.x;
    g.start_y = g.y;
    TouchHub::instance().submit_gesture(g);
}

void clear_imgui_mouse(HostWindow::Backend& b) {
    if (!b.imgui_ready) return;
    ImGui::SetCurrentContext(b.imgui);
    // The buttons are let go and the mouse stays blocked until they are up, so the touch or
    // click that opened the menu does not also act in it.
    imgui_compat::clear_input_mouse();
}

}  // namespace

void watch_device_pointer_positions() {
    // Removing it first keeps a repeated call from registering the watch twice.
    SDL_DelEventWatch(stamp_device_position, nullptr);
    SDL_AddEventWatch(stamp_device_position, nullptr);
}

void unwatch_device_pointer_positions() { SDL_DelEventWatch(stamp_device_position, nullptr); }

SDL_FPoint device_finger_position(const SDL_Event& event) {
    DevicePositionStamp stamp{};
    // An event that did not pass the watch has no matching tag, so its own coordinates are used.
    if (!read_stamp(event, kFingerStamp, stamp)) return {event.tfinger.x, event.tfinger.y};
    return {static_cast<float>(stamp.x) / kStampUnit, static_cast<float>(stamp.y) / kStampUnit};
}

SDL_Point device_button_position(const SDL_Event& event) {
    DevicePositionStamp stamp{};
    if (!read_stamp(event, kButtonStamp, stamp)) return {event.button.x, event.button.y};
    return {stamp.x, stamp.y};
}

bool swallow_touch_event(HostWindow::Backend& b, const SDL_Event& event) {
    const u32 now = SDL_GetTicks();
    // Swallowing has two stages: while fingers are still down, then a 250 ms tail. Opened under
    // two fingers, the count goes 2, 1, 0, and the last lift sets the deadline. The signed
    // difference keeps the tail right across tick wrap.
    const bool swallowing = b.touch_swallow_count > 0 ||
                            (b.touch_swallow_deadline != 0 && static_cast<s32>(b.touch_swallow_deadline - now) > 0);
    if (!swallowing) return false;
    switch (event.type) {
        // A finger landing meanwhile is counted too, so its own lift is matched and swallowing
        // does not end while it is still down.
        case SDL_FINGERDOWN: ++b.touch_swallow_count; return true;
        case SDL_FINGERUP:
            // In the tail the count is already 0, so a stray lift takes it to -1; it is put back
            // to 0 and the tail starts over.
            if (--b.touch_swallow_count <= 0) {
                b.touch_swallow_count = 0;
                b.touch_swallow_deadline = now + kSwallowTailMs;
            }
            return true;
        // Mouse events go too, since SDL can synthesise them from the same touch. Keys and
        // controller events pass.
        case SDL_FINGERMOTION: case SDL_MOUSEMOTION: case SDL_MOUSEBUTTONDOWN: case SDL_MOUSEBUTTONUP:
            return true;
        default:
            return false;
    }
}

bool touch_game_event(HostWindow::Backend& b, const SDL_Event& event) {
    switch (event.type) {
        case SDL_FINGERDOWN: case SDL_FINGERMOTION: case SDL_FINGERUP:
            // Finger events are used up even with all touch features off, so they go no further in
            // game_handling.
            if (touch_features_on(b)) fingers(b, event);
            return true;
        case SDL_MOUSEBUTTONDOWN:
            // Clicks SDL makes from touches are left out, because those fingers already reach the
            // hub themselves and would count twice.
            if (b.mouse_emulation && event.button.which != SDL_TOUCH_MOUSEID &&
                (event.button.button == SDL_BUTTON_MIDDLE || event.button.button == SDL_BUTTON_RIGHT))
                mouse_gesture(b, event);
            return true;
        case SDL_KEYDOWN: {
            const SDL_Keycode key = event.key.keysym.sym;
            // Returning false hands the key on to the quit and hotkey handling. Backspace means
            // back only under mouse emulation, so otherwise it can still be bound to a hotkey.
            if (event.key.repeat || !(key == SDLK_AC_BACK || (key == SDLK_BACKSPACE && b.mouse_emulation))) return false;
            Gesture g;
            g.kind = GestureKind::back;
            g.t_ms = touch_clock_ms();
            TouchHub::instance().submit_gesture(g);
            return true;
        }
        default:
            return false;
    }
}

void touch_after_queue(HostWindow::Backend& b) {
    if (!touch_features_on(b)) return;
    TouchHub& hub = TouchHub::instance();
    // Runs in each pump with a touch feature on, even without new events, so the hub's time moves
    // on while a finger rests still.
    hub.advance(touch_clock_ms());
    // What the actions are is not looked at: one or several, taking them opens the menu once.
    if (!hub.take_host_actions().empty()) open_runtime_menu_from_touch(b);
}

u16 apply_touch_pad_keys(const HostWindow::Backend& b, u16 keys) {
    // Key bits are active low, so a finger presses by clearing them and several fingers add up:
    // masks 0x001 and 0x010 turn 0x3FF into 0x3EE.
    if (!b.touch_controls) return keys;
    for (const TouchSlot& slot : b.finger_slots)
        if (slot.active && slot.on_pad) keys = static_cast<u16>(keys & ~slot.pad_buttons);
    return keys;
}

void open_runtime_menu_from_touch(HostWindow::Backend& b) {
    if (!b.menu || menu_is_open(b)) return;
    // Counted before the slots are cleared below, because the swallowing must know how many lifts
    // are still to come.
    const auto down = std::count_if(b.finger_slots.begin(), b.finger_slots.end(),
                                    [](const TouchSlot& s) { return s.active; });
    b.menu_calls->open(b.menu);
    b.touch_swallow_count = static_cast<s32>(down);
    // With fingers down the tail starts at the last lift; with none, as after a click or a
    // finished tap, it starts now.
    b.touch_swallow_deadline = down > 0 ? 0 : SDL_GetTicks() + kSwallowTailMs;
    clear_imgui_mouse(b);
    // The slots are about to be cleared, so the lifts of forwarded fingers will not reach the hub;
    // without the cancel it would keep those touches as still down.
    TouchHub::instance().cancel_all(touch_clock_ms());
    b.finger_slots.fill(TouchSlot{});
}

void set_touch_pad_visible(HostWindow::Backend& b, bool on) {
    const bool effective = on && b.touch_controls;
    // An unchanged state still goes on the first time, so an explicit choice is recorded as saved
    // even when it equals the current one. Without touch controls the pad counts as hidden
    // whatever was asked.
    if (effective == b.pad_visible && b.pad_visibility_saved) return;
    b.pad_visible = effective;
    b.pad_visibility_saved = true;
    std::fprintf(stderr, "host_window: touch pad %s\n", effective ? "shown" : "hidden");
    std::fflush(stderr);
    save_touch_config(b.touch_config_dir, touch_settings_of(b));
}

}  // namespace vantle
