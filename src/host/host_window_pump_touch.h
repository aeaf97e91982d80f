// The event pump's touch side: fingers on the on-screen pad and its toggle button or forwarded
// to the touch hub, mouse and Back gestures, the swallowing of touches that opened the menu,
// and the hub's host actions that open it. Window thread.
#pragma once

#include <SDL.h>

#include "host/host_window.h"
#include "host/host_window_internal.h"

namespace vantle {

// SDL's renderer rewrites pointer positions as events are queued: fingers into the picture's
// viewport, clamping those outside it to its edge, and mouse buttons into logical units while a
// logical size is set. The pump needs them as the devices gave them (fingers normalised to the
// window, buttons in window pixels) or a finger on the pad beside the picture lands on its edge.
// This watch runs before the renderer's and keeps that position in the event's unused tail. It
// must be installed before the renderer is created (watches run in the order they were added);
// installing twice keeps one.
void watch_device_pointer_positions();
void unwatch_device_pointer_positions();

// A finger event's position normalised to the window, as the device gave it; the event's own
// when the watch did not see it.
SDL_FPoint device_finger_position(const SDL_Event& event);

// A mouse button event's position in window pixels, as the device gave it; the event's own when
// the watch did not see it.
SDL_Point device_button_position(const SDL_Event& event);

// Finger and mouse events dropped while the fingers that opened the menu are still down and
// for 250 ms after the last lifts; true when `event` is dropped.
bool swallow_touch_event(HostWindow::Backend& b, const SDL_Event& event);

// The game-side touch events: fingers, a mouse middle or right click as a multi-finger tap
// (mouse emulation), the Back key as a back gesture. True when `event` was one of them.
bool touch_game_event(HostWindow::Backend& b, const SDL_Event& event);

// After the queue: the hub's clock moves on, and host actions open the menu.
void touch_after_queue(HostWindow::Backend& b);

// KEYINPUT (active low) with the buttons of fingers on the on-screen pad cleared.
u16 apply_touch_pad_keys(const HostWindow::Backend& b, u16 keys);

// Opens the settings menu for touch or a menu request: the fingers down are cancelled in the
// hub and swallowed until they lift.
void open_runtime_menu_from_touch(HostWindow::Backend& b);

// Shows or hides the on-screen pad (only while touch controls are on) and stores the choice.
void set_touch_pad_visible(HostWindow::Backend& b, bool on);

}  // namespace vantle
