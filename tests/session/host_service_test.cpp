// The host service on a window under SDL's dummy driver, with the units it drives replaced by
// recording fakes; the assist script and the motion sample as tables.
#include "session/host_service.h"

#include <SDL.h>
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

#include "host/host_window.h"
#include "session/session.h"

namespace {

using vantle::HostInput;
using vantle::session::AssistEvent;
using vantle::session::AssistKind;
using vantle::session::HostService;
using vantle::session::HostServiceLinks;
using vantle::session::HostServiceMenu;
using vantle::session::LifeCycleFlush;
using vantle::session::LoopState;

// Parsing is all or nothing: a bad entry leaves no events behind, even when earlier entries were
// good, and is handed back word for word. In "3:rewind;2:fast_on" the rewind is fine, but 2 is
// below 3, so the result is false, zero events and "2:fast_on". Equal pump numbers are allowed,
// slot 10 is accepted and 11 is not, and a trailing semicolon passes while an empty entry in the
// middle does not.
TEST(AssistScript, Entries) {
    struct Case {
        const char* text;
        bool valid;
        std::size_t events;
        const char* bad;
    };
    // The service's first call is pump 1, so an event at 0 could never fire and is refused. The
    // two 20-digit rows sit on either side of the 64-bit limit: 18446744073709551615 fits, one
    // more must be rejected rather than wrapped.
    const Case cases[] = {
        {"0:save1", false, 0, "0:save1"},
        {"30:fast_on;90:fast_off", true, 2, ""},
        {"1:fast_on;", true, 1, ""},
        {"5:load10;5:save1;6:rewind", true, 3, ""},
        {"2:menu;9:menu", true, 2, ""},
        {"2:menus", false, 0, "2:menus"},
        {"5:save11", false, 0, "5:save11"},
        {"5:save", false, 0, "5:save"},
        {"5:save3x", false, 0, "5:save3x"},
        {"3:rewind;2:fast_on", false, 0, "2:fast_on"},
        {"18446744073709551615:fast_on", true, 1, ""},
        {"18446744073709551616:fast_on", false, 0, "18446744073709551616:fast_on"},
        {"4", false, 0, "4"},
        {"1:fast_on;;2:fast_off", false, 0, ""},
        {" 1:fast_on", false, 0, " 1:fast_on"},
        {"1:jump", false, 0, "1:jump"},
    };
    for (const Case& c : cases) {
        std::vector<AssistEvent> events;
        // Starts as a marker text, so the row with the empty entry in the middle passes only if
        // the parser really wrote an empty string here.
        std::string bad = "unset";
        EXPECT_EQ(vantle::session::parse_assist_script(c.text, &events, &bad), c.valid) << c.text;
        EXPECT_EQ(events.size(), c.events) << c.text;
        if (!c.valid) {
            EXPECT_EQ(bad, c.bad) << c.text;
        }
    }
    std::vector<AssistEvent> events;
    std::string bad;
    // An assertion rather than an expectation, because events[0] is read next and would be out of
    // bounds on an empty list.
    ASSERT_TRUE(vantle::session::parse_assist_script("7:load10", &events, &bad));
    EXPECT_EQ(events[0].pump, 7u);
    EXPECT_EQ(events[0].kind, AssistKind::load);
    EXPECT_EQ(events[0].slot, 10);
    EXPECT_EQ(events[0].action, "load10");
}

TEST(MotionSample, ScaledClampedAndNeverUndefined) {
    struct Case {
        const char* what;
        bool mouse;
        s32 dx;
        float gyro;
        float sensitivity;
        s32 expected;
    };
    const float inf = std::numeric_limits<float>::infinity();
    // In "huge gyro", -3e38 times a sensitivity of 10 is past the largest float (about 3.4e38), so
    // finite inputs can still reach the clamp as an infinity; "infinite" feeds one in directly.
    const Case cases[] = {
        {"mouse", true, 10, 0.0f, 1.0f, 250},
        {"mouse beats gyro", true, -2, 5.0f, 1.0f, -50},
        {"gyro inverted", false, 0, 1.0f, 1.0f, -128},
        {"truncated toward zero", false, 0, 0.01f, 1.0f, -1},
        {"clamped high", true, 1000, 0.0f, 1.0f, 1536},
        {"huge gyro", false, 0, -3e38f, 10.0f, 1536},
        {"infinite", false, 0, inf, 1.0f, -1536},
        {"NaN", false, 0, std::nanf(""), 1.0f, 0},
        {"NaN sensitivity", true, 3, 0.0f, std::nanf(""), 0},
    };
    for (const Case& c : cases) {
        HostInput input;
        input.mouse_held = c.mouse;
        input.mouse_dx = c.dx;
        input.gyro_z = c.gyro;
        EXPECT_EQ(vantle::session::motion_sample(input, c.sensitivity, 1.0f), c.expected) << c.what;
    }
}

// The modifier travels inside the event itself, so a test can send Shift+F3 without first sending
// a Shift key press.
SDL_Event key_down(SDL_Keycode key, Uint16 mod = 0) {
    SDL_Event event{};
    event.type = SDL_KEYDOWN;
    event.key.keysym.sym = key;
    event.key.keysym.scancode = SDL_GetScancodeFromKey(key);
    event.key.keysym.mod = mod;
    return event;
}

// The fakes log what they were asked to do in `calls`, so one vector shows both which units ran
// and in what order. The lambdas read the fixture through `this` and run() takes `links` anew at
// each call, so a test may change `frame` or replace a link between two calls.
class HostServiceTest : public ::testing::Test {
protected:
    void SetUp() override {
        // SDL chooses a driver when the subsystem is initialised, so both variables must be set
        // before the window opens.
        setenv("SDL_VIDEODRIVER", "dummy", 1);
        setenv("SDL_AUDIODRIVER", "dummy", 1);
        ASSERT_TRUE(window.open(1, 0, 0, nullptr, nullptr, false, false, false, false, 0));
        SDL_Event event;
        // Opening the window can queue events of its own; they are drained so that a test starts
        // from an empty queue.
        while (SDL_PollEvent(&event)) {
        }
        // The override is a global that outlives the fixture. -1 means no override, so a step set
        // in one test can't leak into the next.
        vantle::session::g_solar_override_step = -1;
        links.window = &window;
        links.loop = &loop;
        links.menu = &menu;
        links.frames_completed = [this] { return frame; };
        links.set_host_keys = [this](u16 keys) { host_keys.push_back(keys); };
        links.reset_pacer = [this] { ++pacer_resets; };
        links.save_slot = [this](s32 slot, std::string* path, std::string*) {
            calls.push_back("save" + std::to_string(slot));
            *path = "slot" + std::to_string(slot) + ".state";
            return true;
        };
        // The error text is written on success too, so the service has to go by the return value.
        // Slot 9 stands for a slot that can't be loaded.
        links.load_slot = [this](s32 slot, std::string* path, std::string* error) {
            calls.push_back("load" + std::to_string(slot));
            *path = "slot" + std::to_string(slot) + ".state";
            *error = "no such state";
            return slot != 9;
        };
        links.rewind = [this] { calls.push_back("rewind"); };
        links.toggle_menu = [this] { calls.push_back("menu"); };
        links.flush_battery = [this] {
            calls.push_back("flush");
            return LifeCycleFlush::written;
        };
        links.write_suspend_state = [this](std::string* path, std::string*) {
            calls.push_back("suspend");
            *path = "suspend.state";
            return true;
        };
        links.remove_suspend_marker = [this] { calls.push_back("unmark"); };
    }
    void TearDown() override {
        window.close();
        SDL_Quit();
    }
    // SDL_PushEvent returns 1 when the event was queued. A failed ASSERT leaves only this helper:
    // the test is marked as failed but carries on.
    void push(SDL_Event event) { ASSERT_EQ(SDL_PushEvent(&event), 1); }
    void push_type(Uint32 type) {
        SDL_Event event{};
        event.type = type;
        push(event);
    }

    vantle::HostWindow window;
    LoopState loop;
    HostServiceMenu menu;
    HostServiceLinks links;
    // Not 0, because at frame 0 the service refuses to write a suspend state.
    u64 frame = 100;
    std::vector<u16> host_keys;
    std::vector<std::string> calls;
    int pacer_resets = 0;
};

// The quit event must still be in SDL's queue afterwards, which shows that run() returned before
// pumping. The pump count stays at 0 as well, so script numbers don't advance without a window.
TEST_F(HostServiceTest, WithoutAWindowNothingHappens) {
    HostService service;
    links.window = nullptr;
    push_type(SDL_QUIT);
    service.run(links);
    EXPECT_EQ(service.pump_count(), 0u);
    EXPECT_FALSE(loop.quit_requested);
    SDL_Event event;
    EXPECT_EQ(SDL_PollEvent(&event), 1) << "the window was not pumped";
}

TEST_F(HostServiceTest, ScriptSavesThenLoadsInOneCall) {
    std::vector<AssistEvent> script;
    std::string bad;
    // Pump 1 has no entry, so the first call does nothing. Both entries for pump 2 fire in the
    // second call, the save ahead of the load, so loading the same slot finds the state just
    // written.
    ASSERT_TRUE(vantle::session::parse_assist_script("2:save3;2:load3;3:fast_on;4:fast_off", &script, &bad));
    HostService service(script);
    ::testing::internal::CaptureStdout();
    service.run(links);
    EXPECT_TRUE(calls.empty());
    service.run(links);
    EXPECT_EQ(calls, (std::vector<std::string>{"save3", "load3"}));
    // `frame` is still 100 here, so the expected value is 99.
    EXPECT_EQ(loop.last_presented_frame, frame - 1);
    service.run(links);
    EXPECT_TRUE(loop.fast_forward_active);
    EXPECT_EQ(loop.fast_forward_skip, 4);
    service.run(links);
    EXPECT_FALSE(loop.fast_forward_active);
    const std::string out = ::testing::internal::GetCapturedStdout();
    // Both pump 2 lines come before the slot lines: the due events are announced first, and the
    // slots are saved and loaded later in the same call.
    EXPECT_EQ(out,
              "assist_script_event pump=2 action=save3\n"
              "assist_script_event pump=2 action=load3\n"
              "savestate_saved slot=3 path=\"slot3.state\"\n"
              "savestate_loaded slot=3 path=\"slot3.state\" pc=0x00000000 frame=100\n"
              "assist_script_event pump=3 action=fast_on\n"
              "assist_script_event pump=4 action=fast_off\n");
    // Four calls give four key updates, including the first call, where no script event was due.
    EXPECT_EQ(host_keys.size(), 4u);
}

// The settings menu opens at one event and closes at the next; two in one call cancel.
TEST_F(HostServiceTest, ScriptTogglesTheMenu) {
    std::vector<AssistEvent> script;
    std::string bad;
    ASSERT_TRUE(vantle::session::parse_assist_script("1:menu;2:menu;2:menu;3:menu", &script, &bad));
    HostService service(script);
    ::testing::internal::CaptureStdout();
    for (int i = 0; i < 3; ++i) service.run(links);
    ::testing::internal::GetCapturedStdout();
    // Four menu events leave two toggles: one at pump 1, none at pump 2 where the pair cancels,
    // and one at pump 3.
    EXPECT_EQ(calls, (std::vector<std::string>{"menu", "menu"}));
}

// The observe server's request runs once per call, after the pump has emptied SDL's queue and
// before the assist script fires.
TEST_F(HostServiceTest, ObserveRequestRunsBetweenPumpAndScript) {
    std::vector<AssistEvent> script;
    std::string bad;
    ASSERT_TRUE(vantle::session::parse_assist_script("1:load3", &script, &bad));
    HostService service(script);
    // -1 can't be a queue length, so a request that was never served is told apart from an empty
    // queue.
    int queued_when_served = -1;
    links.serve_observe_request = [&] {
        // With a null buffer, SDL_PeepEvents only counts the queued events and removes none.
        queued_when_served = SDL_PeepEvents(nullptr, 0, SDL_PEEKEVENT, SDL_FIRSTEVENT, SDL_LASTEVENT);
        calls.push_back("observe");
    };
    push(key_down(SDLK_F3, KMOD_LSHIFT));
    ::testing::internal::CaptureStdout();
    service.run(links);
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(queued_when_served, 0) << "the window was pumped first";
    // The key's save and the script's load meet in one call. The observe request is served ahead
    // of both, even though the key was pumped before it.
    EXPECT_EQ(calls, (std::vector<std::string>{"observe", "save3", "load3"}));
    EXPECT_EQ(out.find("assist_script_event pump=1 action=load3\n"), 0u) << out;
    // The service is otherwise unchanged, so a request served without a window would show up as a
    // fourth call.
    links.window = nullptr;
    service.run(links);
    EXPECT_EQ(calls.size(), 3u) << "a session without a window serves nothing";
}

TEST_F(HostServiceTest, FKeySlotsMenuRequestsAndFailures) {
    HostService service;
    push(key_down(SDLK_F3, KMOD_LSHIFT));
    ::testing::internal::CaptureStdout();
    service.run(links);
    push(key_down(SDLK_F3));
    service.run(links);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(),
              "savestate_saved slot=3 path=\"slot3.state\"\n"
              "savestate_loaded slot=3 path=\"slot3.state\" pc=0x00000000 frame=100\n");
    calls.clear();
    // Menu requests and a key press compete in one call: slot 9 from the menu replaces slot 2 from
    // F2, and because the fake refuses slot 9, the failure path runs too.
    menu.pending_load_slot = 9;
    menu.rewind_request = true;
    menu.quit_request = true;
    push(key_down(SDLK_F2));
    ::testing::internal::CaptureStderr();
    service.run(links);
    EXPECT_NE(::testing::internal::GetCapturedStderr().find("[vantle:runtime] savestate load (slot 9) failed: no such state"),
              std::string::npos);
    EXPECT_EQ(calls, (std::vector<std::string>{"load9", "rewind"})) << "the menu's slot wins over F2";
    // The requests are cleared even though the load failed; otherwise the next call would try slot
    // 9 again.
    EXPECT_EQ(menu.pending_load_slot, 0);
    EXPECT_FALSE(menu.rewind_request);
    EXPECT_TRUE(loop.quit_requested);
}

// The slot keys say on screen what they did; the note goes away after two seconds.
TEST_F(HostServiceTest, SlotKeysShowWhatTheyDid) {
    std::vector<std::string> notes;
    links.notify = [&notes](const std::string& text) { notes.push_back(text); };
    const struct {
        const char* what;
        SDL_Event key;
        bool save_fails;
        const char* note;
    } rows[] = {
        {"Shift+F3 saves", key_down(SDLK_F3, KMOD_LSHIFT), false, "State 3 saved"},
        {"F3 loads", key_down(SDLK_F3), false, "State 3 loaded"},
        {"F9 loads a slot never saved", key_down(SDLK_F9), false, "Slot 9 is empty"},
        {"a save that fails", key_down(SDLK_F4, KMOD_LSHIFT), true, "State 4 not saved"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        HostService service;
        notes.clear();
        // `links` is shared by the rows, so this failing save stays in place from here on. That
        // does no harm in the last row, but a saving row added below it would fail too.
        if (row.save_fails) links.save_slot = [](s32, std::string*, std::string* error) {
            *error = "disk full";
            return false;
        };
        push(row.key);
        ::testing::internal::CaptureStdout();
        ::testing::internal::CaptureStderr();
        service.run(links);
        ::testing::internal::GetCapturedStdout();
        ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(notes, std::vector<std::string>{row.note});
        // The note is set at frame 100 and lasts 120 frames, two seconds at 60 frames per second.
        // At 219 it is still up; at 220 an empty string is sent to take it down.
        frame += 119;
        service.run(links);
        EXPECT_EQ(notes.size(), 1u) << "still shown";
        frame += 1;
        service.run(links);
        EXPECT_EQ(notes, (std::vector<std::string>{row.note, ""})) << "gone after two seconds";
        frame = 100;
    }
}

// With the opt-in set and the menu's assist switch off, the gate is closed: the save is dropped,
// fast forward stays off, and the rewind request is cleared without running, so it can't fire
// later when the gate opens. No rewind point is captured either.
TEST_F(HostServiceTest, ClosedAssistGateDropsSlotsAndFastForward) {
    HostService service;
    links.assist_opt_in = true;
    menu.assist_enabled = false;
    menu.assist_fast_forward = true;
    menu.pending_save_slot = 2;
    menu.rewind_request = true;
    int captures = 0;
    links.capture_rewind_point = [&] { ++captures; };
    service.run(links);
    EXPECT_TRUE(calls.empty());
    EXPECT_FALSE(loop.fast_forward_active);
    EXPECT_FALSE(menu.rewind_request);
    EXPECT_EQ(captures, 0);

    // Without the opt-in, the menu switch, still off, no longer blocks anything here: the save
    // goes through and a rewind point is captured. The load is refused because of the playback
    // alone.
    links.replay_playing_back = true;
    links.assist_opt_in = false;
    menu.pending_save_slot = 2;
    menu.pending_load_slot = 4;
    ::testing::internal::CaptureStdout();
    service.run(links);
    ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(calls, (std::vector<std::string>{"save2"})) << "playback keeps saves, refuses loads";
    EXPECT_EQ(captures, 1);
    EXPECT_EQ(host_keys.size(), 1u) << "no host keys while the replay plays back";
}

TEST_F(HostServiceTest, SolarOverrideSteps) {
    ASSERT_TRUE(window.backend_for_tests() != nullptr);
    HostService service;
    links.solar_sensor = true;
    const char* config = "[KeyMap]\nSolarBrighter = B\nSolarDimmer = D\nSolarLive = L\n";
    const std::string dir = ::testing::TempDir() + "host_service_solar";
    std::filesystem::create_directories(dir);
    // The temporary stream closes at the end of this statement, so the file is complete before the
    // window reads it.
    std::ofstream(dir + "/config.ini") << config;
    window.load_input_config(dir.c_str(), true, 4, nullptr, nullptr);
    ::testing::internal::CaptureStdout();
    // With no override active, Brighter starts at the bottom (1/9) and Dimmer at the top (9/9).
    // SolarLive comes before the last key, so D starts afresh and gives 9/9 with brightness 159
    // instead of stepping down from 2/9.
    for (SDL_Keycode key : {SDLK_b, SDLK_b, SDLK_l, SDLK_d}) {
        push(key_down(key));
        service.run(links);
    }
    EXPECT_EQ(vantle::session::solar_host_brightness(), 159);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(),
              "solar_level=1/9 brightness=0 (override; SolarLive releases)\n"
              "solar_level=2/9 brightness=8 (override; SolarLive releases)\n"
              "solar_override=off (no provider, sensor dark)\n"
              "solar_level=9/9 brightness=159 (override; SolarLive releases)\n");
    vantle::session::g_solar_override_step = -1;
    EXPECT_EQ(vantle::session::solar_host_brightness(), 0);
    std::filesystem::remove_all(dir);
}

TEST_F(HostServiceTest, PauseAndWindowHotkeys) {
    HostService service;
    push(key_down(SDLK_p, KMOD_LSHIFT));
    service.run(links);
    EXPECT_TRUE(loop.pause_requested);
    EXPECT_EQ(pacer_resets, 0);
    // Both keys are handled in one call: F turns on the frame rate readout and Shift+P resumes.
    // The pacer is reset on resuming only, so the count goes from 0 to 1.
    push(key_down(SDLK_f));
    push(key_down(SDLK_p, KMOD_LSHIFT));
    service.run(links);
    EXPECT_FALSE(loop.pause_requested);
    EXPECT_EQ(pacer_resets, 1) << "resuming resets the pacer";
    EXPECT_TRUE(window.fps_readout());
}

// SDL runs timer callbacks on another thread, and SDL_PushEvent may be called from there.
// Returning 0 cancels the timer, so the event is sent once.
Uint32 push_foreground(Uint32, void*) {
    SDL_Event event{};
    event.type = SDL_APP_DIDENTERFOREGROUND;
    SDL_PushEvent(&event);
    return 0;
}

TEST_F(HostServiceTest, BackgroundFlushesAndResumes) {
    ASSERT_EQ(SDL_InitSubSystem(SDL_INIT_TIMER), 0);
    HostService service;
    push_type(SDL_APP_WILLENTERBACKGROUND);
    // run() has to stay in the background until the foreground event comes, so the timer must be
    // started beforehand; nothing after the call could wake it.
    SDL_AddTimer(50, push_foreground, nullptr);
    ::testing::internal::CaptureStderr();
    service.run(links);
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("[vantle:runtime] entering background: save=flushed suspend_state=suspend.state\n"),
              std::string::npos)
        << log;
    // Battery data is flushed before the suspend state is written, and the marker is removed once
    // the app is back.
    EXPECT_EQ(calls, (std::vector<std::string>{"flush", "suspend", "unmark"}));
    EXPECT_FALSE(loop.quit_requested);
}

TEST_F(HostServiceTest, TerminatingAtFrameZeroKeepsThePreviousState) {
    HostService service;
    frame = 0;
    // This fake doesn't log itself, so an empty `calls` below means that neither a suspend state
    // was written nor the marker removed.
    links.flush_battery = [] { return LifeCycleFlush::failed; };
    push_type(SDL_APP_TERMINATING);
    ::testing::internal::CaptureStderr();
    service.run(links);
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("[vantle:runtime] terminating: save=FAILED suspend_state=FAILED no frame run, previous state kept\n"),
              std::string::npos)
        << log;
    EXPECT_TRUE(calls.empty()) << "no suspend state at frame 0";
    // The earlier suspend state is still the one to resume from, so its marker has to survive the
    // exit.
    EXPECT_TRUE(service.keep_suspend_marker());
    EXPECT_TRUE(loop.quit_requested);
}

}  // namespace
