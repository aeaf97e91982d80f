// The window's game controller: opening under the player-GUID filter, its bindings from the
// binding profiles, the assist pad codes and the controller's share of KEYINPUT.
#include <cstdio>
#include <cstring>
#include <string>

#include "host/host_window.h"
#include "host/host_window_internal.h"
#include "host/pad_binds.h"

namespace vantle {

namespace {

// Opens at most one SDL game controller, resolves its bindings from an ini file, and turns its
// state into cleared bits of an active-low key mask. Opening stores the handle and instance id in
// the shared Backend record and then loads the bindings, because the profile lookup is keyed by
// the GUID of the open controller. Polling reads only the arrays that loading filled. When the
// player GUID changes, a controller that no longer matches is dropped and the devices are scanned
// again.
std::string guid_text(SDL_Joystick* joystick) {
    char text[40] = "";
    if (joystick) SDL_JoystickGetGUIDString(SDL_JoystickGetGUID(joystick), text, sizeof text);
    return text;
}

std::string input_ini_path(const HostWindow::Backend& b) {
    std::string directory = b.input_config_dir;
    if (directory.empty()) {
        // SDL allocates this string, so it is copied and then released with SDL_free.
        if (char* base = SDL_GetBasePath()) {
            directory = base;
            SDL_free(base);
        }
    }
    return directory + "/input.ini";
}

}  // namespace

bool open_game_controller(HostWindow::Backend& b, int device_index) {
    // Refusing while a controller is open keeps the stored handle from being overwritten and
    // leaked.
    if (b.controller || device_index < 0 || !SDL_IsGameController(device_index)) return false;
    SDL_GameController* controller = SDL_GameControllerOpen(device_index);
    if (!controller) return false;
    SDL_Joystick* joystick = SDL_GameControllerGetJoystick(controller);
    // The GUID is read from the opened handle, so a mismatch has to close it again. An empty
    // player GUID accepts any controller.
    if (!b.player_guid.empty() && guid_text(joystick) != b.player_guid) {
        SDL_GameControllerClose(controller);
        return false;
    }
    b.controller = controller;
    b.controller_instance = joystick ? SDL_JoystickInstanceID(joystick) : -1;
    // Needs b.controller set above; without it the lookup would run with an empty GUID.
    load_controller_bindings(b);
    // True only if the sensor exists and enabling it returned 0; closing uses the flag to decide
    // whether to switch it off.
    b.controller_gyro = SDL_GameControllerHasSensor(controller, SDL_SENSOR_GYRO) &&
                        SDL_GameControllerSetSensorEnabled(controller, SDL_SENSOR_GYRO, SDL_TRUE) == 0;
    const char* name = SDL_GameControllerName(controller);
    std::fprintf(stderr, "host_window: controller=%s id=%d gyro=%s\n", name ? name : "unknown", b.controller_instance,
                 b.controller_gyro ? "enabled" : "unavailable");
    std::fflush(stderr);
    return true;
}

void load_controller_bindings(HostWindow::Backend& b) {
    const std::string path = input_ini_path(b);
    const std::string guid = b.controller ? guid_text(SDL_GameControllerGetJoystick(b.controller)) : std::string();
    rui_pad_binds_init(&kRuiGbaPadSpec, path.c_str());
    const long percent = rui_pad_binds_deadzone(&kRuiGbaPadSpec, path.c_str(), guid.c_str());
    // 20 percent gives 655340 / 100 = 6553, and 0 percent gives 1. With a threshold of 0 a centred
    // axis, which reads 0, would count as pressed in both directions.
    b.axis_dead_zone = percent * 32767 < 200 ? 1 : static_cast<s32>(percent * 32767 / 100);
    for (std::size_t i = 0; i < b.pad_buttons.size(); ++i) {
        char label[48];
        rui_pad_binds_label(&kRuiGbaPadSpec, path.c_str(), guid.c_str(), static_cast<int>(i), label, sizeof label);
        // An axis label is no button name, so this yields -1 for it and polling skips the button
        // test.
        b.pad_buttons[i] = SDL_GameControllerGetButtonFromString(label);
        b.pad_axes[i] = -1;
        b.pad_directions[i] = 0;
        const std::size_t length = std::strlen(label);
        // A trailing sign marks half an axis: "leftx-" stores direction -1, is cut to "leftx" and
        // resolves to axis 0.
        if (length > 0 && (label[length - 1] == '+' || label[length - 1] == '-')) {
            b.pad_directions[i] = label[length - 1] == '+' ? 1 : -1;
            label[length - 1] = '\0';
            b.pad_axes[i] = SDL_GameControllerGetAxisFromString(label);
        }
    }
}

void close_game_controller(HostWindow::Backend& b) {
    if (!b.controller) return;
    if (b.controller_gyro) SDL_GameControllerSetSensorEnabled(b.controller, SDL_SENSOR_GYRO, SDL_FALSE);
    SDL_GameControllerClose(b.controller);
    b.controller = nullptr;
    b.controller_instance = -1;
    b.controller_gyro = false;
}

void open_first_game_controller(HostWindow::Backend& b) {
    const int count = SDL_NumJoysticks();
    for (int index = 0; index < count && !b.controller; ++index) open_game_controller(b, index);
}

void apply_player_guid(HostWindow::Backend& b) {
    if (!b.player_guid.empty() && b.controller &&
        guid_text(SDL_GameControllerGetJoystick(b.controller)) != b.player_guid) {
        close_game_controller(b);
    }
    if (!b.controller) open_first_game_controller(b);
}

bool assist_pad_down(SDL_GameController* controller, int code) {
    if (!controller) return false;
    if (code >= 1 && code <= 21) {
        return SDL_GameControllerGetButton(controller, static_cast<SDL_GameControllerButton>(code - 1)) != 0;
    }
    if (code >= 100 && code <= 111) {
        // Code 109 gives 9 / 2 = axis 4, and being odd it asks for the positive side.
        const Sint16 value = SDL_GameControllerGetAxis(controller, static_cast<SDL_GameControllerAxis>((code - 100) / 2));
        return code % 2 == 1 ? value > 15999 : value < -15999;
    }
    return false;
}

u16 apply_gamepad_keys(const HostWindow::Backend& b, u16 keys) {
    if (!b.controller || !SDL_GameControllerGetAttached(b.controller)) return keys;
    for (std::size_t i = 0; i < b.pad_buttons.size(); ++i) {
        bool pressed = b.pad_buttons[i] >= 0 &&
                       SDL_GameControllerGetButton(b.controller, static_cast<SDL_GameControllerButton>(b.pad_buttons[i]));
        // The axis is consulted only when the button did not already count as pressed.
        if (!pressed && b.pad_axes[i] >= 0) {
            const int value = SDL_GameControllerGetAxis(b.controller, static_cast<SDL_GameControllerAxis>(b.pad_axes[i]));
            pressed = b.pad_directions[i] == 1 ? value >= b.axis_dead_zone : value <= -b.axis_dead_zone;
        }
        // Bindings i and i + 10 share one key, so 3 and 13 clear the same bit and either can hold
        // it down.
        if (pressed) keys = static_cast<u16>(keys & ~(1u << kRuiGbaKeyBits[i % 10]));
    }
    return keys;
}

}  // namespace vantle
