// The window's input: settings files read into a real window (dummy driver), the event pump on
// pushed events, and a virtual game controller through SDL's game-controller API.
#include <gtest/gtest.h>

#include <array>
#include <csignal>
#include <cmath>
#include <filesystem>
#include <vector>
#include <string>

#include "host/hd_gpu_renderer.h"
#include "host/host_window.h"
#include "host/host_window_internal.h"
#include "host/input_settings.h"
#include "settings_test_support.h"

namespace {

using settings_test::read;
using settings_test::ScratchDir;
using settings_test::write;
using vantle::HostInput;
using vantle::HostWindow;

// Each test gets a real window on SDL's dummy drivers and its own scratch directory for settings
// files. A test writes the .ini files, calls load(), pushes SDL events and checks either what
// pump() returns or the window's backend state through b().
class InputWindow : public ::testing::Test {
protected:
    void SetUp() override {
        // SDL reads the driver names when it starts, so they must be in the environment before
        // open().
        setenv("SDL_VIDEODRIVER", "dummy", 1);
        setenv("SDL_AUDIODRIVER", "dummy", 1);
        // The dummy driver's window never has focus; without this SDL drops controller input.
        setenv("SDL_JOYSTICK_ALLOW_BACKGROUND_EVENTS", "1", 1);
        ASSERT_TRUE(window.open(1, 0, 0, nullptr, nullptr, false, false, false, false, 0));
        // Opening a window queues events of its own. Dropping them here means the first pump in a
        // test reports just what that test pushed.
        drain();
    }
    void TearDown() override {
        // The window must close while SDL is still running. Quitting SDL afterwards makes the next
        // test start it afresh, with an empty event queue.
        window.close();
        SDL_Quit();
    }
    HostWindow::Backend& b() { return *window.backend_for_tests(); }
    void drain() {
        SDL_Event event;
        while (SDL_PollEvent(&event)) {
        }
    }
    // Reads the settings files from the scratch directory, so write them first. It may be called
    // again after a rewrite, and it also tells the window where its setters save config.ini.
    void load() { window.load_input_config(dir.path().c_str(), true, 4, nullptr, nullptr); }

    // Members are destroyed in reverse order, so the window goes before the directory its settings
    // path points into.
    ScratchDir dir;
    HostWindow window;
};

// Modifiers are SDL's masks covering both the left and right key: Shift 0x0003, Ctrl 0x00C0, Alt
// 0x0300, so Shift+Ctrl gives 0x00C3. A repeated modifier changes nothing. Modifier names are
// case-sensitive, and a text that fails on any part yields key 0 and modifiers 0, not a
// half-parsed binding.
TEST(ParseHotkey, Texts) {
    struct Case {
        const char* text;
        SDL_Keycode key;
        u16 modifiers;
    };
    const Case cases[] = {
        {"Shift+Ctrl+F5", SDLK_F5, 0x00C3}, {"ctrl+F5", 0, 0}, {"Ctrl+", 0, 0},       {"Tab", SDLK_TAB, 0},
        {"Alt+Return", SDLK_RETURN, 0x0300}, {"", 0, 0},        {"Alt+Nonsense", 0, 0}, {"Shift+Shift+P", SDLK_p, 0x0003},
    };
    for (const Case& c : cases) {
        const vantle::HotkeyBinding binding = vantle::parse_hotkey(c.text);
        EXPECT_EQ(binding.keycode, c.key) << c.text;
        EXPECT_EQ(binding.modifiers, c.modifiers) << c.text;
    }
}

// Key names ignore case ("lshift"), while an empty or unknown name unbinds the button, leaving
// scancode 0. The key map is indexed in the console's button order: A, B, Select, Start, Right and
// so on. Hotkeys 0, 1 and 2 are Fullscreen, Pause and Turbo.
TEST_F(InputWindow, KeyBindingsAndHotkeys) {
    write(dir / "keybinds.ini", "[PLAYER1]\na = lshift\nstart =\nselect = Keypad Enter\nb = nosuchkey\n");
    write(dir / "config.ini",
          "[KeyMap]\nFullscreen = F11\nTurbo =\n"
          "[Launcher]\nassist_tools = yes\nassist_fast_forward_multiplier = 1\nplayer_guid = 0300abcd   # mine\n");
    load();
    EXPECT_EQ(b().key_map[0], SDL_SCANCODE_LSHIFT);
    EXPECT_EQ(b().key_map[1], 0);
    EXPECT_EQ(b().key_map[2], SDL_SCANCODE_KP_ENTER);
    EXPECT_EQ(b().key_map[3], 0);
    EXPECT_EQ(b().key_map[4], SDL_SCANCODE_RIGHT) << "absent keys keep their values";
    EXPECT_EQ(b().hotkeys[0].keycode, SDLK_F11);
    EXPECT_EQ(b().hotkeys[0].modifiers, 0);
    EXPECT_EQ(b().hotkeys[2].keycode, 0);
    EXPECT_EQ(b().hotkeys[1].keycode, SDLK_p) << "Pause keeps its default";
    // The value "yes" does not switch the assist tools on.
    EXPECT_FALSE(window.assist_tools_enabled());
    // The multiplier is held between 2 and 10: the 1 in this file becomes 2, and the 25 loaded
    // below becomes 10.
    EXPECT_EQ(window.fast_forward_multiplier(), 2);
    // The spaces and the # comment after the value are cut off, or the GUID could not match a
    // device.
    EXPECT_EQ(b().player_guid, "0300abcd");
    EXPECT_EQ(b().config_ini_path, dir / "config.ini");

    // The section name is in lower case here and is still found.
    write(dir / "config.ini", "[launcher]\nassist_fast_forward_multiplier = 25\n");
    load();
    EXPECT_EQ(window.fast_forward_multiplier(), 10);
}

// Toggle positions are fractions clamped to 0..1, so 1.7 becomes 1 and -3 becomes 0.
TEST_F(InputWindow, TouchSettingsReadAndWritten) {
    write(dir / "config.ini", "[Touch]\npad_visible = 1\ntoggle_x = 1.7\ntoggle_y = -3\n[Audio]\nenhanced = 1\n");
    window.set_touch_config_dir(dir.path().c_str());
    EXPECT_FALSE(window.touch_pad_visible()) << "touch controls are off";
    EXPECT_TRUE(b().pad_visibility_saved);
    EXPECT_EQ(b().toggle_x, 1.0f);
    EXPECT_EQ(b().toggle_y, 0.0f);
    bool enhanced = false;
    EXPECT_TRUE(window.saved_audio_enhanced(&enhanced));
    EXPECT_TRUE(enhanced);
    window.save_audio_enhanced(false);
    // The file now holds the window's current state instead of the text it was loaded from: the
    // clamped positions, and pad_visible = 0 because the pad is not showing.
    EXPECT_EQ(read(dir / "config.ini"), "[Touch]\npad_visible = 0\ntoggle_x = 1\ntoggle_y = 0\n\n[Audio]\nenhanced = 0\n");

    write(dir / "config.ini", "[Touch]\ntoggle_x = nan\ntoggle_y = 0.5\n");
    window.set_touch_config_dir(dir.path().c_str());
    // NaN compares false with every bound, so a plain clamp could let it through; the expected
    // result is 0.
    EXPECT_EQ(b().toggle_x, 0.0f);
    EXPECT_EQ(b().toggle_y, 0.5f);
}

// A setter called before load() has no path to write to, but its value is kept. The first save
// after load() therefore carries integer_scale = 1 along with the scanline settings.
TEST_F(InputWindow, PresentationSettersWriteOnceThePathIsKnown) {
    window.set_integer_scale(true);
    EXPECT_FALSE(std::filesystem::exists(dir / "config.ini"));
    load();
    window.set_scanlines(true, 50);
    EXPECT_EQ(read(dir / "config.ini"), "\n[Launcher]\ninteger_scale = 1\nscanlines = 1\nscanline_strength = 50\n");
}


// Fills in both the keycode and the scancode, since hotkeys are matched by keycode and the
// console's buttons by scancode.
SDL_Event key_event(Uint32 type, SDL_Keycode key, Uint16 mod = 0, Uint8 repeat = 0) {
    SDL_Event event{};
    event.type = type;
    event.key.keysym.sym = key;
    event.key.keysym.scancode = SDL_GetScancodeFromKey(key);
    event.key.keysym.mod = mod;
    event.key.repeat = repeat;
    return event;
}

SDL_Event plain_event(Uint32 type) {
    SDL_Event event{};
    event.type = type;
    return event;
}

// SDL follows a real close of the last window with SDL_QUIT. A pushed event has no such follow-up,
// so the pump must turn the close itself into a quit.
SDL_Event window_close() {
    SDL_Event event{};
    event.type = SDL_WINDOWEVENT;
    event.window.event = SDL_WINDOWEVENT_CLOSE;
    return event;
}

struct PumpCase {
    const char* what;
    std::vector<SDL_Event> events;
    HostInput expected;
};

// Starts from a default HostInput and lets the function change the fields that matter. The
// parameter is a plain function pointer, so the lambdas passed in cannot capture anything.
HostInput expect(void (*set)(HostInput&)) {
    HostInput input;
    set(input);
    return input;
}

// Compares field by field, so a failure names both the field and the case. A HostInput field
// missing from this list goes unchecked; add new ones here.
void expect_same(const HostInput& got, const HostInput& want, const char* what) {
    EXPECT_EQ(got.quit, want.quit) << what;
    EXPECT_EQ(got.escape, want.escape) << what;
    EXPECT_EQ(got.keys, want.keys) << what;
    EXPECT_EQ(got.save_slot, want.save_slot) << what;
    EXPECT_EQ(got.load_slot, want.load_slot) << what;
    EXPECT_EQ(got.hotkey_fullscreen, want.hotkey_fullscreen) << what;
    EXPECT_EQ(got.hotkey_pause, want.hotkey_pause) << what;
    EXPECT_EQ(got.hotkey_display_perf, want.hotkey_display_perf) << what;
    EXPECT_EQ(got.hotkey_solar_brighter, want.hotkey_solar_brighter) << what;
    EXPECT_EQ(got.background, want.background) << what;
    EXPECT_EQ(got.terminating, want.terminating) << what;
}

// All cases run on one window, one pump each, so a pulse that stuck after its pump would fail the
// next case.
TEST_F(InputWindow, PumpTable) {
    const PumpCase cases[] = {
        {"Alt+Return", {key_event(SDL_KEYDOWN, SDLK_RETURN, KMOD_LALT)}, expect([](HostInput& i) { i.hotkey_fullscreen = 1; })},
        {"Return alone is no hotkey", {key_event(SDL_KEYDOWN, SDLK_RETURN)}, HostInput{}},
        {"Shift+P", {key_event(SDL_KEYDOWN, SDLK_p, KMOD_RSHIFT)}, expect([](HostInput& i) { i.hotkey_pause = 1; })},
        {"F", {key_event(SDL_KEYDOWN, SDLK_f)}, expect([](HostInput& i) { i.hotkey_display_perf = 1; })},
        {"Shift+F3", {key_event(SDL_KEYDOWN, SDLK_F3, KMOD_LSHIFT)}, expect([](HostInput& i) { i.save_slot = 3; })},
        {"Ctrl+F3", {key_event(SDL_KEYDOWN, SDLK_F3, KMOD_LCTRL)}, expect([](HostInput& i) { i.load_slot = 3; })},
        {"key repeat does not pulse", {key_event(SDL_KEYDOWN, SDLK_p, KMOD_LSHIFT, 1)}, HostInput{}},
        {"Escape without a menu",
         {key_event(SDL_KEYDOWN, SDLK_ESCAPE)},
         expect([](HostInput& i) { i.quit = i.escape = 1; })},
        {"SDL_QUIT", {plain_event(SDL_QUIT)}, expect([](HostInput& i) { i.quit = 1; })},
        {"window close", {window_close()}, expect([](HostInput& i) { i.quit = 1; })},
        {"terminating", {plain_event(SDL_APP_TERMINATING)}, expect([](HostInput& i) { i.quit = i.terminating = 1; })},
        {"two background events, one report",
         {plain_event(SDL_APP_WILLENTERBACKGROUND), plain_event(SDL_APP_WILLENTERBACKGROUND)},
         expect([](HostInput& i) { i.background = 1; })},
    };
    for (const PumpCase& c : cases) {
        // The backend remembers that it is in the background and does not report it twice.
        // Clearing the flag keeps a case independent of those before it.
        b().background = false;
        // The loop copies each event because SDL_PushEvent takes a non-const pointer and stamps
        // the time into it. It returns 1 when queued, 0 when filtered out and a negative value on
        // error.
        for (SDL_Event event : c.events) ASSERT_EQ(SDL_PushEvent(&event), 1) << SDL_GetError();
        expect_same(window.pump(), c.expected, c.what);
    }
}

// Either render reset tears a compositor down; the reset and the events after it still count.
TEST_F(InputWindow, RenderResetDropsTheCompositor) {
    for (const Uint32 type : {SDL_RENDER_TARGETS_RESET, SDL_RENDER_DEVICE_RESET}) {
        // The previous pass left no compositor, so each reset type needs a new one. The backend
        // owns it.
        b().hd_gpu = std::make_unique<vantle::HdGpuRenderer>();
        for (SDL_Event event : {plain_event(type), plain_event(SDL_QUIT)}) ASSERT_EQ(SDL_PushEvent(&event), 1);
        EXPECT_EQ(window.pump().quit, 1) << type;
        EXPECT_EQ(b().hd_gpu, nullptr) << type;
    }
    SDL_Event event = plain_event(SDL_RENDER_TARGETS_RESET);
    ASSERT_EQ(SDL_PushEvent(&event), 1);
    EXPECT_EQ(window.pump().quit, 0) << "without a compositor a reset is harmless";
}

// Shift with F1 and up normally picks a save slot, so Shift+F4 would give save_slot 4. A hotkey
// bound to the same key must win, or one press would do both.
TEST_F(InputWindow, FKeyBoundToAHotkeyPicksNoSlot) {
    write(dir / "config.ini", "[KeyMap]\nDisplayPerf = F3\nSolarBrighter = Shift+F4\n");
    load();
    for (SDL_Event event : {key_event(SDL_KEYDOWN, SDLK_F3), key_event(SDL_KEYDOWN, SDLK_F4, KMOD_LSHIFT)}) {
        SDL_PushEvent(&event);
    }
    const HostInput input = window.pump();
    EXPECT_EQ(input.hotkey_display_perf, 1);
    EXPECT_EQ(input.hotkey_solar_brighter, 1);
    EXPECT_EQ(input.load_slot, 0);
    EXPECT_EQ(input.save_slot, 0);
}

// The signal handler must be in place by now, because an unhandled SIGTERM ends the process.
// raise() returns after the handler has run, so the next pump can already see the signal.
TEST_F(InputWindow, SignalEndsThroughQuit) {
    EXPECT_EQ(window.pump().quit, 0);
    ASSERT_EQ(raise(SIGTERM), 0);
    EXPECT_EQ(window.pump().quit, 1);
    EXPECT_EQ(window.pump().quit, 0) << "reported once";
    // Two signals before a pump are two quits, one a pump.
    ASSERT_EQ(raise(SIGTERM), 0);
    ASSERT_EQ(raise(SIGTERM), 0);
    EXPECT_EQ(window.pump().quit, 1);
    EXPECT_EQ(window.pump().quit, 1);
    EXPECT_EQ(window.pump().quit, 0);
}

// A settings menu that only records what the pump asks of it.
struct FakeMenu {
    // The state is static because the menu calls are plain functions that ignore their handle. It
    // outlives a test, so MenuWindow::SetUp resets it.
    static inline bool open = false;
    static inline bool text = false;
    static inline std::vector<std::array<int, 3>> inputs;
    static int is_open(const RecompRuntimeUi*) { return open; }
    static void do_open(RecompRuntimeUi*) { open = true; }
    static void do_close(RecompRuntimeUi*) { open = false; }
    static int handle(RecompRuntimeUi*, u32 action, int pressed, int repeat) {
        inputs.push_back({static_cast<int>(action), pressed, repeat});
        return 1;
    }
    static int wants_text(const RecompRuntimeUi*) { return text; }
    static constexpr vantle::MenuCalls kCalls{is_open, do_open, do_close, handle, wants_text};
};

class MenuWindow : public InputWindow {
protected:
    void SetUp() override {
        InputWindow::SetUp();
        FakeMenu::open = FakeMenu::text = false;
        FakeMenu::inputs.clear();
        // The handle just has to be non-null for the window to believe it has a menu. It does not
        // point to a real RecompRuntimeUi, so nothing but FakeMenu's functions may receive it.
        b().menu = reinterpret_cast<RecompRuntimeUi*>(&FakeMenu::open);
        b().menu_calls = &FakeMenu::kCalls;
    }
    void TearDown() override {
        // Cleared before the window closes, so that closing never meets the fake handle.
        b().menu = nullptr;
        InputWindow::TearDown();
    }
};

// With a menu attached, Escape opens it instead of quitting. While it is open, keys go to the
// menu: Alt+Return arrives as action 6, pressed, no repeat, and does not toggle fullscreen. The
// console sees 0x3FF, its ten active-low buttons all released.
TEST_F(MenuWindow, EscapeOpensAndTextEntryKeepsQuit) {
    SDL_Event escape = key_event(SDL_KEYDOWN, SDLK_ESCAPE);
    SDL_PushEvent(&escape);
    EXPECT_EQ(window.pump().quit, 0);
    EXPECT_TRUE(FakeMenu::open);
    SDL_Event ret = key_event(SDL_KEYDOWN, SDLK_RETURN, KMOD_LALT);
    SDL_PushEvent(&ret);
    const HostInput open_menu = window.pump();
    EXPECT_EQ(open_menu.hotkey_fullscreen, 0);
    EXPECT_EQ(open_menu.keys, 0x3FF);
    ASSERT_EQ(FakeMenu::inputs.size(), 1u);
    EXPECT_EQ(FakeMenu::inputs[0], (std::array<int, 3>{6, 1, 0}));

    FakeMenu::text = true;
    SDL_Event quit = plain_event(SDL_QUIT);
    SDL_PushEvent(&ret);
    SDL_PushEvent(&quit);
    EXPECT_EQ(window.pump().quit, 1) << "text entry drops keys, not quit";
    // The second Alt+Return was not recorded, so the count stays at the one entry from before text
    // entry began.
    EXPECT_EQ(FakeMenu::inputs.size(), 1u);
}

// A virtual game controller with every standard button and axis; its device index, or -1.
int attach_virtual_pad() {
    SDL_VirtualJoystickDesc desc{};
    desc.version = SDL_VIRTUAL_JOYSTICK_DESC_VERSION;
    desc.type = SDL_JOYSTICK_TYPE_GAMECONTROLLER;
    desc.naxes = SDL_CONTROLLER_AXIS_MAX;
    desc.nbuttons = SDL_CONTROLLER_BUTTON_MAX;
    desc.name = "Virtual pad";
    return SDL_JoystickAttachVirtualEx(&desc);
}

// A virtual game controller; SDL sends its device-added event on the next poll.
class ControllerWindow : public InputWindow {
protected:
    // The pad is attached after the base class has drained the queue, so its device-added event is
    // still waiting for the test's first pump.
    void SetUp() override {
        InputWindow::SetUp();
        device = attach_virtual_pad();
        ASSERT_GE(device, 0) << SDL_GetError();
        // A GUID string is 32 hex digits and a terminator, 33 bytes.
        char text[40];
        SDL_JoystickGetGUIDString(SDL_JoystickGetDeviceGUID(device), text, sizeof text);
        guid = text;
    }
    void TearDown() override {
        if (device >= 0 && SDL_JoystickIsVirtual(device)) SDL_JoystickDetachVirtual(device);
        InputWindow::TearDown();
    }
    // Null until the window has opened the pad, so pump or load first. The values set through it
    // reach the window on the next pump.
    SDL_Joystick* joystick() { return SDL_GameControllerGetJoystick(b().controller); }
    void button(SDL_GameControllerButton which, bool down) {
        SDL_JoystickSetVirtualButton(joystick(), which, down ? 1 : 0);
    }
    void axis(SDL_GameControllerAxis which, Sint16 value) { SDL_JoystickSetVirtualAxis(joystick(), which, value); }

    // Set to -1 once a test has detached the pad itself, so TearDown does not detach it again.
    int device = -1;
    std::string guid;
};

// A pressed button clears its bit: A is bit 0, giving 0x3FE, and Left is bit 5, giving 0x3DF. The
// stick drives Left through left_alt; -20000 counts as pressed and -6000 as released.
TEST_F(ControllerWindow, HotPlugButtonsAxesAndRemoval) {
    write(dir / "input.ini", "[mapping]\nleft_alt = leftx-\n");
    load();
    window.pump();
    ASSERT_NE(b().controller, nullptr) << "device-added opens it";
    button(SDL_CONTROLLER_BUTTON_A, true);
    EXPECT_EQ(window.pump().keys, 0x3FE);
    button(SDL_CONTROLLER_BUTTON_A, false);
    axis(SDL_CONTROLLER_AXIS_LEFTX, -20000);
    EXPECT_EQ(window.pump().keys, 0x3FF & ~(1u << 5));
    axis(SDL_CONTROLLER_AXIS_LEFTX, -6000);
    EXPECT_EQ(window.pump().keys, 0x3FF);
    // A is still held when the pad is detached, so the 0x3FF below shows that removal releases it.
    button(SDL_CONTROLLER_BUTTON_A, true);
    window.pump();
    ASSERT_EQ(SDL_JoystickDetachVirtual(device), 0);
    device = -1;
    EXPECT_EQ(window.pump().keys, 0x3FF);
    EXPECT_EQ(b().controller, nullptr);
}

TEST_F(ControllerWindow, PlayerGuidAndProfile) {
    write(dir / "config.ini", "[Launcher]\nplayer_guid = 0300ffffffffffffffffffffffffffff\n");
    load();
    window.pump();
    EXPECT_EQ(b().controller, nullptr) << "another player GUID refuses it";

    write(dir / "config.ini", "[Launcher]\nplayer_guid = " + guid + "\n");
    write(dir / "input.ini", "[mapping." + guid + "]\na = b\nb = a\n");
    load();
    // No pump is needed here: loading the matching GUID opens the pad that is already attached.
    ASSERT_NE(b().controller, nullptr);
    button(SDL_CONTROLLER_BUTTON_B, true);
    EXPECT_EQ(window.pump().keys, 0x3FE) << "b drives the console's A";
}

// Back held and then Start toggles the menu and sets a latch. Until the buttons are let go, the
// latch hides both from the console; otherwise Select (bit 2) and Start (bit 3) would read as
// 0x3F3 once the menu closed.
TEST_F(MenuWindow, BackStartLatch) {
    const int device = attach_virtual_pad();
    ASSERT_GE(device, 0) << SDL_GetError();
    window.pump();
    ASSERT_NE(b().controller, nullptr);
    SDL_Joystick* stick = SDL_GameControllerGetJoystick(b().controller);
    SDL_JoystickSetVirtualButton(stick, SDL_CONTROLLER_BUTTON_BACK, 1);
    window.pump();
    SDL_JoystickSetVirtualButton(stick, SDL_CONTROLLER_BUTTON_START, 1);
    window.pump();
    EXPECT_TRUE(FakeMenu::open) << "Back held, then Start: the menu toggles";
    FakeMenu::open = false;  // closed from the menu; both still held
    EXPECT_EQ(window.pump().keys, 0x3FF) << "Select and Start read released while held";
    SDL_JoystickSetVirtualButton(stick, SDL_CONTROLLER_BUTTON_BACK, 0);
    // Both buttons are up before the next pump, which clears the latch and lets Start act on its
    // own again.
    SDL_JoystickSetVirtualButton(stick, SDL_CONTROLLER_BUTTON_START, 0);
    window.pump();
    EXPECT_FALSE(b().back_start_latch);
    FakeMenu::open = true;
    SDL_JoystickSetVirtualButton(stick, SDL_CONTROLLER_BUTTON_START, 1);
    window.pump();
    EXPECT_FALSE(FakeMenu::open) << "Start alone closes the open menu";
    SDL_JoystickDetachVirtual(device);
}

}  // namespace
