// The VBlank input hook: the game's callback sees the frame, the host keys and the touch
// mapping, its answer becomes the synthesized half of KEYINPUT, an input replay suspends it,
// and every VBlank leaves a key-synthesis sample in the touch hub.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "gba/bus.h"
#include "gba/console_wiring.h"
#include "gba/ppu.h"
#include "host/touch_hub.h"
#include "session/session.h"
#include "session/vblank_input.h"

namespace {

using namespace vantle::session;

int calls = 0;
vantle::TouchFrameInfo seen;

u16 presses_a_and_more(const vantle::TouchFrameInfo* info) {
    ++calls;
    seen = *info;
    return 0xF3FE;  // A pressed; the bits above KEYINPUT's ten are dropped
}

struct Fixture {
    vantle::RunOptions options;
    std::unique_ptr<Session> session;

    Fixture() {
        options.input = presses_a_and_more;
        session = std::make_unique<Session>(options);
        session->bus = std::make_unique<gba::GbaBus>();
        session->ppu = std::make_unique<gba::GbaPpu>();
        gba::wire_console(*session->bus, *session->ppu);
        session->ppu->set_view_margins(8, 8, 0, 0);
        vantle::TouchHub::instance().reset_for_tests();
        publish_fallback_touch_presentation(*session->ppu);
        calls = 0;
    }
};

TEST(VBlankInput, CallbackAnswerBecomesTheSynthesizedKeys) {
    Fixture f;
    gba::GbaIo& io = f.session->bus->io;
    io.set_keyinput(0x3FD);  // B held on the host
    f.session->ppu->frame_counter = 7;
    run_vblank_input(*f.session, false);
    ASSERT_EQ(calls, 1);
    EXPECT_EQ(seen.frame, 7u);
    EXPECT_EQ(seen.host_keys, 0x3FD);
    EXPECT_EQ(seen.view_w, 256);
    EXPECT_EQ(seen.view_h, 160);
    EXPECT_EQ(seen.view_margins[0], 8);
    EXPECT_EQ(seen.layout_w, 1024);
    EXPECT_EQ(seen.integer_factor, 4);
    EXPECT_FLOAT_EQ(seen.view_units_per_mm, 4.0f) << "256 view units over 1,024 pixels at 16 per mm";
    EXPECT_FALSE(seen.touch_pad_visible) << "no window";
    EXPECT_EQ(io.synth_keys, 0x3FE);
    EXPECT_EQ(vantle::TouchHub::instance().key_synth_json(0, 0),
              R"({"ok":true,"total":1,"samples":[{"frame":7,"host":1021,"synth":1022,"composed":1020}]})");
}

// A diagnostic replay knows the keys only at frame boundaries.
TEST(VBlankInput, DiagnosticReplaysTakeTheKeysAtTheBoundary) {
    {
        SCOPED_TRACE("recording: held for the boundary");
        Fixture f;
        f.session->host_links.replay_recording = true;
        run_vblank_input(*f.session, false);
        EXPECT_EQ(calls, 1);
        EXPECT_EQ(f.session->bus->io.synth_keys, 0x3FF);
        ASSERT_TRUE(f.session->loop.held_synthesized_keys.has_value());
        EXPECT_EQ(*f.session->loop.held_synthesized_keys, 0x3FE);
    }
    {
        SCOPED_TRACE("playing back: the recorded keys alone");
        Fixture f;
        f.session->host_links.replay_playing_back = true;
        f.session->bus->io.set_synthesized_keyinput(0x3FF);
        run_vblank_input(*f.session, false);
        EXPECT_EQ(f.session->bus->io.synth_keys, 0x3FF);
        EXPECT_FALSE(f.session->loop.held_synthesized_keys.has_value());
    }
}

TEST(VBlankInput, ReplaySuspendsTheCallback) {
    Fixture f;
    gba::GbaIo& io = f.session->bus->io;
    io.set_synthesized_keyinput(0x000);
    io.set_host_keys_blocked(true);
    run_vblank_input(*f.session, true);
    EXPECT_EQ(calls, 0);
    EXPECT_EQ(io.synth_keys, 0x3FF) << "all released";
    EXPECT_EQ(vantle::TouchHub::instance().key_synth_json(0, 0),
              R"({"ok":true,"total":1,"samples":[{"frame":0,"host":1023,"synth":1023,"composed":1023}]})");
}

}  // namespace
