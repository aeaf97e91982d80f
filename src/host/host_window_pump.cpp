// The event pump: SDL's queue routed to the settings menu, the window's life-cycle results,
// hotkeys, save and load slots and the controller; then the held input sampled from the keyboard
// state and the controller.
#include <csignal>

#include <atomic>
#include <cmath>
#include <cstdio>

#include "host/hd_gpu_renderer.h"
#include "host/host_window.h"
#include "host/host_window_internal.h"
#include "host/host_window_pump_touch.h"
#include "host/imgui_compat.h"
#include "host/touch_hub.h"
#include "menu/runtime_ui.h"

namespace vantle {

namespace {

// Read and cleared by one exchange in after_queue, so several requests between two pumps open the
// menu once.
std::atomic<bool> g_settings_menu_requested{false};
// Counted, not a flag: two close requests before the next pump are two (a second close ends a
// netplay match's save-and-leave at once).
std::atomic<unsigned> g_quit_signals{0};
// A lock taken in the handler could deadlock against the very thread the signal interrupted, so a
// locking atomic must not build.
static_assert(std::atomic<unsigned>::is_always_lock_free, "the signal handler counts in it");

// Up, down, left and right must stay consecutive and in this order: route_menu_navigation computes
// the D-pad's action by offset from kMenuUp.
constexpr u32 kMenuBack = 1, kMenuUp = 2, kMenuDown = 3, kMenuLeft = 4, kMenuRight = 5, kMenuAccept = 6;
// Each mask holds the left and the right key's SDL modifier bits, so either side counts as the
// modifier.
constexpr u16 kCtrl = 0x00C0, kAlt = 0x0300, kShift = 0x0003;
constexpr SDL_Scancode kAppControlBack = static_cast<SDL_Scancode>(270);

int ui_is_open(const RecompRuntimeUi* menu) { return recomp_runtime_ui_is_open(menu); }
void ui_open(RecompRuntimeUi* menu) { recomp_runtime_ui_open(menu); }
void ui_close(RecompRuntimeUi* menu) { recomp_runtime_ui_close(menu); }
int ui_handle(RecompRuntimeUi* menu, u32 action, int pressed, int repeat) {
    return recomp_runtime_ui_handle_input(menu, action, pressed, repeat);
}
int ui_text(const RecompRuntimeUi* menu) { return recomp_runtime_ui_wants_text_input(menu); }

// Filled by position, so the order must follow the members of MenuCalls; open and close share a
// signature, and swapping them would still compile.
const MenuCalls kStandardMenu{ui_is_open, ui_open, ui_close, ui_handle, ui_text};

extern "C" void on_quit_signal(int) { g_quit_signals.fetch_add(1); }

// One pending signal, taken as one quit.
bool take_quit_signal() {
    // A failed exchange reloads pending, so a signal landing between the load and the exchange is
    // kept: 2 pending becomes 3, and taking one leaves 2. The zero test keeps the unsigned count
    // from wrapping below zero.
    unsigned pending = g_quit_signals.load();
    while (pending != 0 && !g_quit_signals.compare_exchange_weak(pending, pending - 1)) {
    }
    return pending != 0;
}

bool menu_open(const HostWindow::Backend& b) { return menu_is_open(b); }

void toggle_menu(HostWindow::Backend& b) {
    if (menu_open(b)) b.menu_calls->close(b.menu);
    else b.menu_calls->open(b.menu);
}


void handle(HostWindow::Backend& b, u32 action, int pressed, int repeat) {
    b.menu_calls->handle_input(b.menu, action, pressed, repeat);
}

// Sends the first press and starts the clock menu_repeat works from. One action is held at a time,
// so a later press takes over the repeat from an earlier one.
void press_held(HostWindow::Backend& b, u32 action) {
    handle(b, action, 1, 0);
    b.held_action = static_cast<s32>(action);
    b.first_press_ticks = b.last_repeat_ticks = SDL_GetTicks();
}

// The repeat stops only if the released action is the one repeating: hold up, press right, let go
// of up, and right goes on repeating.
void release_held(HostWindow::Backend& b, u32 action) {
    handle(b, action, 0, 0);
    if (b.held_action == static_cast<s32>(action)) b.held_action = -1;
}

// Controller events are not in the list, so a controller can still navigate the menu while it
// edits text.
bool is_key_text_or_mouse(Uint32 type) {
    switch (type) {
        case SDL_KEYDOWN: case SDL_KEYUP: case SDL_TEXTEDITING: case SDL_TEXTINPUT:
        case SDL_MOUSEMOTION: case SDL_MOUSEBUTTONDOWN: case SDL_MOUSEBUTTONUP: case SDL_MOUSEWHEEL:
            return true;
        default:
            return false;
    }
}

// Menu toggles (controller combinations, stick clicks, Escape); true when the event is used up.
bool route_menu_toggles(HostWindow::Backend& b, const SDL_Event& event) {
    if (event.type == SDL_CONTROLLERBUTTONDOWN || event.type == SDL_CONTROLLERBUTTONUP) {
        const bool down = event.type == SDL_CONTROLLERBUTTONDOWN;
        const auto button = static_cast<SDL_GameControllerButton>(event.cbutton.button);
        SDL_GameController* pad = SDL_GameControllerFromInstanceID(event.cbutton.which);
        // The release is used up along with the press, so neither half of a stick click goes
        // further.
        if (button == SDL_CONTROLLER_BUTTON_LEFTSTICK || button == SDL_CONTROLLER_BUTTON_RIGHTSTICK) {
            if (down) toggle_menu(b);
            return true;
        }
        const bool start = button == SDL_CONTROLLER_BUTTON_START;
        const bool back = button == SDL_CONTROLLER_BUTTON_BACK;
        // Works in either order: whichever button goes down second finds the other already held.
        // The latch then marks the pair as spent until after_queue sees both released.
        if (down && pad && ((start && SDL_GameControllerGetButton(pad, SDL_CONTROLLER_BUTTON_BACK)) ||
                            (back && SDL_GameControllerGetButton(pad, SDL_CONTROLLER_BUTTON_START)))) {
            b.back_start_latch = true;
            toggle_menu(b);
            return true;
        }
        if (start && menu_open(b)) {
            // While the latch is on, Start does not close the menu, so pressing it again with Back
            // still held leaves a menu opened by the combination alone.
            if (down && !b.back_start_latch) b.menu_calls->close(b.menu);
            return true;
        }
        return false;
    }
    // Escape is taken here only to open; with the menu open it falls through to
    // route_menu_navigation as the back action. Either way it stays out of game_handling, where it
    // would quit.
    if (event.type == SDL_KEYDOWN && event.key.keysym.scancode == SDL_SCANCODE_ESCAPE && !menu_open(b)) {
        b.menu_calls->open(b.menu);
        return true;
    }
    return false;
}

// Turns a stream of axis values into single presses and releases. Going straight from -1 to 1
// releases the negative action before pressing the positive one, so the menu does not see both
// held.
void stick_direction(HostWindow::Backend& b, s32& kept, s32 now_direction, u32 negative, u32 positive) {
    if (now_direction == kept) return;
    if (kept != 0) release_held(b, kept < 0 ? negative : positive);
    kept = now_direction;
    if (kept != 0) press_held(b, kept < 0 ? negative : positive);
}

// Navigation of the open menu; true when the event is used up, false when it goes on to the game.
bool route_menu_navigation(HostWindow::Backend& b, const SDL_Event& event) {
    const bool open = menu_open(b);
    switch (event.type) {
        case SDL_CONTROLLERAXISMOTION: {
            if (!open) return false;
            const int value = event.caxis.value;
            // The stick has to pass roughly half its travel to count. A value of 15000 gives 0,
            // which also releases a direction held until then.
            const s32 direction = value > 16000 ? 1 : value < -16000 ? -1 : 0;
            if (event.caxis.axis == SDL_CONTROLLER_AXIS_LEFTX) stick_direction(b, b.stick_x, direction, kMenuLeft, kMenuRight);
            if (event.caxis.axis == SDL_CONTROLLER_AXIS_LEFTY) stick_direction(b, b.stick_y, direction, kMenuUp, kMenuDown);
            return true;
        }
        case SDL_KEYDOWN:
        case SDL_KEYUP: {
            u32 action = 0;
            switch (event.key.keysym.scancode) {
                case SDL_SCANCODE_RETURN: case SDL_SCANCODE_SPACE: action = kMenuAccept; break;
                case SDL_SCANCODE_ESCAPE: action = kMenuBack; break;
                case SDL_SCANCODE_RIGHT: action = kMenuRight; break;
                case SDL_SCANCODE_LEFT: action = kMenuLeft; break;
                case SDL_SCANCODE_DOWN: action = kMenuDown; break;
                case SDL_SCANCODE_UP: action = kMenuUp; break;
                default: action = event.key.keysym.scancode == kAppControlBack ? kMenuBack : 0; break;
            }
            if (!open) return false;
            // Keys carry the keyboard's own repeat flag and so bypass press_held; going through it
            // as well would repeat them twice over. Keys without an action are still used up,
            // which keeps hotkeys quiet under an open menu.
            if (action != 0) handle(b, action, event.type == SDL_KEYDOWN, event.key.repeat != 0);
            return true;
        }
        case SDL_CONTROLLERBUTTONDOWN:
        case SDL_CONTROLLERBUTTONUP: {
            const bool down = event.type == SDL_CONTROLLERBUTTONDOWN;
            switch (event.cbutton.button) {
                case SDL_CONTROLLER_BUTTON_GUIDE:
                    // Handled before any test of open, so the guide button opens a closed menu as
                    // well as closing an open one.
                    if (down) toggle_menu(b);
                    return true;
                case SDL_CONTROLLER_BUTTON_A:
                case SDL_CONTROLLER_BUTTON_B:
                    if (!open) return false;
                    handle(b, event.cbutton.button == SDL_CONTROLLER_BUTTON_A ? kMenuAccept : kMenuBack, down, 0);
                    return true;
                case SDL_CONTROLLER_BUTTON_DPAD_UP:
                case SDL_CONTROLLER_BUTTON_DPAD_DOWN:
                case SDL_CONTROLLER_BUTTON_DPAD_LEFT:
                case SDL_CONTROLLER_BUTTON_DPAD_RIGHT: {
                    if (!open) return false;
                    // SDL numbers the D-pad up, down, left, right in a row, as the menu actions
                    // are. Left is 2 past up, so it gives 2 + 2 = 4, kMenuLeft.
                    const u32 action = kMenuUp + static_cast<u32>(event.cbutton.button - SDL_CONTROLLER_BUTTON_DPAD_UP);
                    if (down) press_held(b, action);
                    else release_held(b, action);
                    return true;
                }
                default:
                    return open;
            }
        }
        default:
            return false;
    }
}

void fire_hotkeys(const HostWindow::Backend& b, SDL_Keycode key, u16 modifiers, HostInput& input) {
    // Indexed in step with b.hotkeys, which must therefore hold no more than 11 entries. Entry 2
    // has no pulse because it is the turbo key, which after_queue samples as a held state.
    u8* const pulses[11] = {&input.hotkey_fullscreen,    &input.hotkey_pause,        nullptr,
                            &input.hotkey_window_bigger, &input.hotkey_window_smaller, &input.hotkey_volume_up,
                            &input.hotkey_volume_down,   &input.hotkey_display_perf, &input.hotkey_solar_brighter,
                            &input.hotkey_solar_dimmer,  &input.hotkey_solar_live};
    bool fired = false;
    // There is no early exit: when several hotkeys share a key and modifiers, all of them fire. A
    // keycode of 0 means unbound.
    for (std::size_t i = 0; i < b.hotkeys.size(); ++i) {
        const HotkeyBinding& hotkey = b.hotkeys[i];
        if (hotkey.keycode == 0 || hotkey.keycode != key || !hotkey_modifiers_match(hotkey.modifiers, modifiers)) continue;
        fired = true;
        if (pulses[i]) *pulses[i] = 1;
    }
    // An F-key bound to a hotkey is that hotkey only; otherwise F1..F9 pick a slot.
    if (fired || key < SDLK_F1 || key > SDLK_F9) return;
    // Slots count from 1: F3 loads slot 3 and Shift+F3 saves to it.
    const s32 slot = static_cast<s32>(key - SDLK_F1) + 1;
    if (modifiers & kShift) input.save_slot = slot;
    else input.load_slot = slot;
}

void game_handling(HostWindow::Backend& b, const SDL_Event& event, HostInput& input) {
    if (touch_game_event(b, event)) return;
    switch (event.type) {
        case SDL_QUIT: input.quit = 1; break;
        case SDL_APP_WILLENTERBACKGROUND:
        case SDL_APP_DIDENTERBACKGROUND:
            // SDL reports one trip to the background with two events; the kept flag turns them
            // into a single pulse, raised at the earlier one.
            if (!b.background) {
                b.background = true;
                input.background = 1;
            }
            break;
        case SDL_APP_TERMINATING:
            input.terminating = 1;
            input.quit = 1;
            break;
        case SDL_CONTROLLERDEVICEADDED:
            // One controller is used at a time, so another one plugged in is ignored while the
            // first is open.
            if (!b.controller) open_game_controller(b, event.cdevice.which);
            break;
        case SDL_CONTROLLERDEVICEREMOVED:
            // SDL gives a device index when a controller is added but an instance id when it is
            // removed, hence the comparison with the stored instance. Losing the active one falls
            // back to another that is connected.
            if (b.controller && event.cdevice.which == b.controller_instance) {
                close_game_controller(b);
                open_first_game_controller(b);
            }
            break;
        case SDL_WINDOWEVENT:
            if (event.window.event == SDL_WINDOWEVENT_CLOSE) input.quit = 1;
            break;
        case SDL_KEYDOWN: {
            // Without this, holding a hotkey would pulse it again at the keyboard's repeat rate,
            // flipping a toggle back and forth.
            if (event.key.repeat) break;
            const SDL_Keycode key = event.key.keysym.sym;
            // Reached only when there is no menu, since the menu's routing uses up Escape whether
            // it is open or closed. The extra flag lets the caller tell this quit from a window
            // close.
            if (key == SDLK_ESCAPE) {
                input.quit = 1;
                input.escape = 1;
                break;
            }
            fire_hotkeys(b, key, event.key.keysym.mod, input);
            break;
        }
        default: break;
    }
}

// SDL dropped the render targets, or the whole device: a compositor's target texture and GL
// objects went with them, so it is torn down and its frame forgotten. The event goes on.
void render_reset(HostWindow::Backend& b, const SDL_Event& event) {
    if (event.type != SDL_RENDER_TARGETS_RESET && event.type != SDL_RENDER_DEVICE_RESET) return;
    if (!b.hd_gpu) return;
    // Two different resets: the first is the compositor's own and is told whether the whole device
    // was lost, the second releases the object.
    b.hd_gpu->reset(event.type == SDL_RENDER_DEVICE_RESET);
    b.hd_gpu.reset();
}

// The order matters. Swallowed touches are dropped before ImGui sees them, and menu toggles come
// before the text filter, so the controller can still close a menu that is editing text.
void route_event(HostWindow::Backend& b, const SDL_Event& event, HostInput& input) {
    render_reset(b, event);
    if (swallow_touch_event(b, event)) return;
    if (b.imgui_ready) {
        const bool relative = SDL_GetRelativeMouseMode() == SDL_TRUE;
        // In relative mode the pointer belongs to the game, so motion and presses are kept from
        // ImGui. Releases still go through, so a button ImGui saw pressed earlier does not stay
        // down there.
        if (!(relative && (event.type == SDL_MOUSEMOTION || event.type == SDL_MOUSEBUTTONDOWN))) {
            ImGui::SetCurrentContext(b.imgui);
            ImGui_ImplSDL2_ProcessEvent(&event);
        }
    }
    if (!b.menu) {
        game_handling(b, event, input);
        return;
    }
    if (route_menu_toggles(b, event)) return;
    // While the menu edits text it takes the keys, text and mouse; quit, close and the life-cycle
    // events still reach the session.
    if (b.menu_calls->wants_text_input(b.menu) && is_key_text_or_mouse(event.type)) return;
    if (route_menu_navigation(b, event)) return;
    game_handling(b, event, input);
}

// Zero is SDL's unknown scancode and counts as unbound; the upper bound keeps a bad setting from
// reading past the keyboard array.
bool scancode_down(const Uint8* keys, s32 code) { return code > 0 && code < SDL_NUM_SCANCODES && keys[code]; }

void menu_repeat(HostWindow::Backend& b) {
    // Forgetting the held action and stick directions here stops an old press from repeating when
    // the menu opens again, and lets a stick still pushed over register as a new press.
    if (!menu_open(b) || b.menu_calls->wants_text_input(b.menu)) {
        b.held_action = -1;
        b.stick_x = b.stick_y = 0;
        return;
    }
    if (b.held_action < 0) return;
    const u32 now = SDL_GetTicks();
    // A press at 1000 ms repeats from 1380 ms on, then at least 90 ms apart. The unsigned
    // differences stay right when the tick counter wraps.
    if (now - b.first_press_ticks >= 380 && now - b.last_repeat_ticks >= 90) {
        b.last_repeat_ticks = now;
        handle(b, static_cast<u32>(b.held_action), 1, 1);
    }
}

void read_gyro(HostWindow::Backend& b, HostInput& input) {
    float values[3];
    if (b.gyro && SDL_SensorGetData(b.gyro, values, 3) == 0) {
        const float z = values[2];
        // Readings under 0.025 rad/s count as stillness, so sensor noise does not turn into slow
        // drift.
        input.gyro_z = std::fabs(z) >= 0.025f ? z : 0.0f;
        if (input.gyro_z != 0.0f && !b.gyro_logged) {
            b.gyro_logged = true;
            std::fprintf(stderr, "host_window: device gyro input active z=%.3f rad/s\n", static_cast<double>(z));
            std::fflush(stderr);
        }
    }
    // A successful controller reading replaces the device's even when it falls in its own dead
    // zone: device 0.5 and controller 0.01 give 0.
    if (b.controller && b.controller_gyro &&
        SDL_GameControllerGetSensorData(b.controller, SDL_SENSOR_GYRO, values, 3) == 0) {
        input.gyro_z = std::fabs(values[2]) >= 0.035f ? values[2] : 0.0f;
    }
}

void after_queue(HostWindow::Backend& b, HostInput& input) {
    if (b.imgui_ready) {
        ImGui::SetCurrentContext(b.imgui);
        imgui_compat::end_mouse_block(SDL_GetMouseState(nullptr, nullptr) != 0);
    }
    // Touch and settings requests may open the menu, so they run before the keys are sampled; the
    // pump that opens it then already reports no keys.
    touch_after_queue(b);
    if (g_settings_menu_requested.exchange(false)) open_runtime_menu_from_touch(b);
    if (b.menu) menu_repeat(b);

    const Uint8* keys = SDL_GetKeyboardState(nullptr);
    // Active low: a set bit means released, so 0x3FF is nothing held and pressing bit 0 gives
    // 0x3FE.
    u16 keyinput = 0x3FF;
    for (std::size_t bit = 0; bit < b.key_map.size(); ++bit) {
        if (scancode_down(keys, b.key_map[bit])) keyinput = static_cast<u16>(keyinput & ~(1u << bit));
    }
    keyinput = apply_touch_pad_keys(b, apply_gamepad_keys(b, keyinput));
    input.keys = menu_open(b) ? 0x3FF : keyinput;
    if (b.back_start_latch) {
        if (b.controller && (SDL_GameControllerGetButton(b.controller, SDL_CONTROLLER_BUTTON_START) ||
                             SDL_GameControllerGetButton(b.controller, SDL_CONTROLLER_BUTTON_BACK))) {
            // Forces bits 2 and 3 back to released until both buttons are up, so the combination
            // that toggled the menu does not also reach the game: 0x3F3 becomes 0x3FF.
            input.keys = static_cast<u16>(input.keys | 0x00C);
        } else {
            b.back_start_latch = false;
        }
    }

    int dx = 0;
    // Read on each pass through here even when unused, because the call resets SDL's accumulated
    // motion; otherwise the first drag would start with a jump from earlier movement.
    const Uint32 buttons = SDL_GetRelativeMouseState(&dx, nullptr);
    if (!b.touch_controls && !b.game_touch_policy && !b.mouse_emulation && (buttons & SDL_BUTTON_LMASK)) {
        input.mouse_held = 1;
        input.mouse_dx = dx;
    }
    read_gyro(b, input);

    // The entry fire_hotkeys gives no pulse. Turbo lasts as long as its key is down, so it is read
    // from the keyboard state instead of from key events.
    const HotkeyBinding& turbo = b.hotkeys[2];
    const bool turbo_key = turbo.keycode != 0 && scancode_down(keys, SDL_GetScancodeFromKey(turbo.keycode)) &&
                           hotkey_modifiers_match(turbo.modifiers, static_cast<u16>(SDL_GetModState()));
    input.turbo = turbo_key || (b.assist_fast_key < 512 && scancode_down(keys, b.assist_fast_key)) ||
                  assist_pad_down(b.controller, b.assist_fast_pad);

    if ((b.assist_rewind_key < 512 && scancode_down(keys, b.assist_rewind_key)) ||
        assist_pad_down(b.controller, b.assist_rewind_pad)) {
        const u32 now = SDL_GetTicks();
        // Holding rewind pulses at once and then every 500 ms at most: pressed at 2000, it is
        // quiet at 2499 and pulses again at 2500. The signed difference copes with tick wrap, and
        // letting go makes the next press pulse immediately.
        if (b.rewind_held && static_cast<s32>(b.rewind_next_pulse - now) > 0) {
            input.rewind = 0;
        } else {
            input.rewind = 1;
            b.rewind_next_pulse = now + 500;
        }
        b.rewind_held = true;
    } else {
        b.rewind_held = false;
        b.rewind_next_pulse = 0;
    }
}

}  // namespace

const MenuCalls& standard_menu_calls() { return kStandardMenu; }

void install_quit_signals() {
    struct sigaction action {};
    action.sa_handler = on_quit_signal;
    sigemptyset(&action.sa_mask);
    // SA_RESTART lets most interrupted system calls resume instead of failing, so the signal is
    // noticed through the counter and not through stray I/O errors.
    action.sa_flags = SA_RESTART;
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
}

// Looks without taking, so the pending signal is still there for pump to report.
bool quit_signal_pending() { return g_quit_signals.load() != 0; }

// Each group must be held or not held exactly as bound, with either side accepted: a left Ctrl
// binding (0x0040) matches right Ctrl (0x0080), but not Ctrl with Shift. Lock keys are outside the
// groups and do not matter.
bool hotkey_modifiers_match(u16 binding, u16 current) {
    for (const u16 group : {kCtrl, kAlt, kShift}) {
        if (((binding & group) != 0) != ((current & group) != 0)) return false;
    }
    return true;
}

HostInput HostWindow::pump() {
    // Starts fresh each time, so a hotkey or slot request lasts for one pump; state that must
    // outlive it is kept in the backend.
    HostInput input;
    if (!is_open()) {
        input.quit = 1;
        return input;
    }
    Backend& b = *backend_;
    SDL_Event event;
    while (SDL_PollEvent(&event)) route_event(b, event, input);
    after_queue(b, input);
    // One signal is taken per pump, so two signals show up as quit in two successive pumps instead
    // of merging into one.
    if (take_quit_signal()) input.quit = 1;
    return input;
}

void host_request_settings_menu() { g_settings_menu_requested.exchange(true); }

}  // namespace vantle
