// The sound unit with the MP2K shadow mixer: arming, the driver-entry hook, dormancy at other
// rates, the self-check taking the shadow live and reverting it, the live slot mix, the
// player's switch and the summary line. The hardware FIFO samples are fed by a twin shadow
// mixer over the same driver state, whose driver-side output is what the real driver writes.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>

#include "alloc_counter.h"
#include "audio_fixture.h"
#include "mp2k_fixture.h"

namespace {

using gba::GbaAudio;
using gba::Mp2kShadow;
using gba::Mp2kSig;

// Bit 0 marks a Thumb entry point. The hook runs at kEntry & ~1u, the address the instruction is
// really fetched from.
constexpr u32 kEntry = 0x0300'1001;
constexpr u32 kWave = 0x0800'0100;
constexpr u32 kWaveSamples = 0x1'0000;
// One self-check window in output samples, exactly one second at 65,536 Hz.
constexpr u32 kWindow = 65'536;
// run() looks at the clock only at multiples of four, so this must stay divisible by four (1096 /
// 4 = 274 events). With 1098 the two would meet only every 2,196 samples.
constexpr u32 kTickEvery = 1096;  // about one console frame, a whole number of sample events

// Restores VANTLE_AUDIO_SHADOW when it goes out of scope.
struct ShadowSwitch {
    std::string saved;
    bool had = false;
    explicit ShadowSwitch(const char* value) {
        // The value is copied because the pointer from getenv may go stale once setenv or unsetenv
        // runs. The had flag keeps an unset variable apart from one set to an empty value.
        if (const char* old = std::getenv("VANTLE_AUDIO_SHADOW")) saved = old, had = true;
        if (value == nullptr) {
            unsetenv("VANTLE_AUDIO_SHADOW");
        } else {
            setenv("VANTLE_AUDIO_SHADOW", value, 1);
        }
    }
    ~ShadowSwitch() {
        if (had) {
            setenv("VANTLE_AUDIO_SHADOW", saved.c_str(), 1);
        } else {
            unsetenv("VANTLE_AUDIO_SHADOW");
        }
    }
};

// Drives the unit and a second shadow mixer from one block of driver memory. The twin supplies the
// value the driver would have written to the FIFOs, so a test picks agreement or divergence just
// by how it converts that value.
struct ShadowRig : AudioFixture {
    OwnedDriverMemory mem;
    Mp2kShadow twin;

    ShadowRig() {
        // The ROM is sized before its pointer is taken, since a later resize could move the bytes.
        // The wave ends at offset 0x100 + 16 + 0x10000 = 0x10110, well inside the 0x20000 bytes.
        mem.rom_bytes.resize(0x2'0000);
        mem.rom = mem.rom_bytes.data();
        mem.rom_size = mem.rom_bytes.size();
        power_on();
        w16(0x82, 0x330E);  // PSG 100 %, both FIFOs full volume on both sides
        w16(0x88, 0x4200);  // 65,536 Hz
        driver_state();
        twin.init({{0, kEntry}});
        // Flush the event the register writes started and stop the unit's clock at the
        // start of an event: from here on each run_sample_event mixes exactly four slots.
        audio.run_sample_event();
        drain();
        audio.cycle_position = 0;
    }

    // Unsets the environment variable during the call so that the requested argument decides,
    // whatever the shell running the tests has set. The test of the variable itself calls
    // configure() directly for that reason.
    void arm(bool requested = true, std::vector<Mp2kSig> sigs = {{0, kEntry}}) {
        const ShadowSwitch unset(nullptr);
        configure(requested, std::move(sigs));
    }
    void configure(bool requested, std::vector<Mp2kSig> sigs) {
        audio.configure_shadow(sigs, mem.rom, mem.rom_size, mem.ewram, 0x40000, mem.iwram, 0x8000, requested);
    }

    // One PCM channel at full volume playing a looped square wave whose loudness steps
    // between two levels every 4,096 samples, one wave sample per output sample.
    void driver_state() {
        mem.live_driver();
        mem.put8(DriverMemory::kInfo + 5, 0);  // no reverb
        mem.put8(DriverMemory::kInfo + 7, 0x0F);
        mem.wave_header(kWave, 0xC000, 0, kWaveSamples);
        for (u32 n = 0; n < kWaveSamples; ++n) {
            // Example: n = 4100 is in the second block of 4,096, so loud is 30, and 4100 % 32 = 4
            // is in the first half of the 32-sample period, so the sample is +30. One window holds
            // 16 such blocks.
            const int loud = (n / 4096) % 2 == 0 ? 100 : 30;
            *mem.at(kWave + 16 + n) = static_cast<u8>(static_cast<s8>((n % 32) < 16 ? loud : -loud));
        }
        const u32 ch = DriverMemory::channel(0);
        mem.play(0, 0x80, 0, kWave, 0);
        for (u32 i = 2; i <= 6; ++i) mem.put8(ch + i, 255);  // volumes, attack, decay, sustain
        mem.put8(ch + 9, 255);
        // The channel's rate equals the output rate, so the wave moves on one sample per output
        // sample and its 65,536-sample loop lasts exactly one window.
        mem.put32(ch + 32, 65'536);
    }

    // Runs `samples` output samples (a multiple of four, one sample event each); the FIFO
    // sample is `fifo` of the twin's driver-side value. The driver runs every kTickEvery.
    void run(u32 samples, const std::function<s8(float)>& fifo) {
        // A count that is not a multiple of four is rounded up, because a sample event always
        // mixes four slots: run(6) would play 8 samples.
        for (u32 done = 0; done < samples; done += 4) {
            if (audio.shadow_clock % kTickEvery == 0) {
                // The unit and the twin must see the same memory at the same clock. The channel's
                // status byte changes only after both have been hooked; changed between the two
                // calls, it would show the twin a channel already sustaining instead of one
                // starting.
                audio.shadow_driver_tick(kEntry & ~1u, true);
                twin.frame_hook(mem.view(), audio.shadow_clock, kEntry);
                mem.put8(DriverMemory::channel(0), 0x01);  // started: now sustaining
            }
            for (u32 s = 0; s < 4; ++s) {
                float b = 0;
                float a = 0;
                // The mixed outputs b and a are thrown away. Only last_driver, the twin's
                // driver-side value, goes on to the FIFO slots, and it has to be there before the
                // sample event reads them.
                twin.render(mem.view(), 0, 0, b, a, message);
                audio.fifo[0].slots[s] = audio.fifo[1].slots[s] = fifo(twin.last_driver[0]);
            }
            audio.run_sample_event();
            drain();
        }
    }
    // Empties the ring 64 frames at a time into a fixed array. It avoids drain_all(), whose
    // returned vector would spoil the test that counts allocations during run().
    void drain() {
        u32 rate = 0;
        while (audio.drain_stereo_sample_block(frames, 64, rate) != 0) {
        }
    }
    std::string message;
    GbaAudio::StereoFrame frames[64];
};

// Full scale is 128, so 0.5 becomes 64. The clamp matters at 1.0, where 128 does not fit an s8 and
// is held at 127.
s8 as_driver_wrote(float driver) { return static_cast<s8>(std::lround(std::clamp(driver * 128.0f, -128.0f, 127.0f))); }
// A tenth of the scale above: 0.5 gives 6.4, rounded to 6. Values near full scale stay around 13,
// so no clamp is needed.
s8 ten_times_quieter(float driver) { return static_cast<s8>(std::lround(driver * 12.8f)); }

TEST(GbaAudioShadow, ArmingFollowsTheSwitchAndTheSessionDefault) {
    struct Case {
        const char* what;
        const char* env;
        bool requested;
        bool driver;
        bool armed;
    };
    const Case cases[] = {
        {"default on with a driver", nullptr, true, true, true},
        {"default off", nullptr, false, true, false},
        {"default on without a driver", nullptr, true, false, false},
        {"switch 0 overrides the default", "0", true, true, false},
        {"switch 1 arms although the default is off", "1", false, true, true},
        {"switch 1 needs a driver", "1", true, false, false},
        {"any other value arms", "00", false, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ShadowRig rig;
        // Set after the rig is built and kept until the end of the iteration, so the variable is
        // in place while configure() runs and restored before the next case.
        const ShadowSwitch sw(c.env);
        testing::internal::CaptureStderr();
        rig.configure(c.requested, c.driver ? std::vector<Mp2kSig>{{0, kEntry}} : std::vector<Mp2kSig>{});
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(rig.audio.shadow_armed, c.armed);
        EXPECT_EQ(err, c.armed ? "[audio] MP2K shadow mixer ARMED (verified-enhancement; reverts to hardware mix on "
                                 "divergence)\n"
                               : "");
    }
}

TEST(GbaAudioShadow, HookAddressesAreTheDriverEntries) {
    ShadowRig rig;
    // One entry has bit 0 set and one does not. The first must come back with it cleared, the
    // second unchanged.
    rig.arm(true, {{0x10, 0x0300'1001}, {0x40, 0x0200'0100}});
    u32 out[4] = {};
    EXPECT_EQ(rig.audio.shadow_hook_pcs(out, 4), 2u);
    EXPECT_EQ(out[0], 0x0300'1000u);
    EXPECT_EQ(out[1], 0x0200'0100u);
    // The count returned is capped by the room the caller gives: two entries with room for one
    // report 1, and with no room 0.
    EXPECT_EQ(rig.audio.shadow_hook_pcs(out, 1), 1u);
    EXPECT_EQ(rig.audio.shadow_hook_pcs(out, 0), 0u);
    // Arming again replaces the earlier entries, so an empty list leaves no address to hook.
    rig.arm(true, {});
    EXPECT_EQ(rig.audio.shadow_hook_pcs(out, 4), 0u);
}

TEST(GbaAudioShadow, DormantAtOtherRates) {
    ShadowRig rig;
    rig.arm();
    rig.w16(0x88, 0x0200);  // 32,768 Hz
    rig.audio.shadow_driver_tick(kEntry & ~1u, true);
    EXPECT_EQ(rig.audio.shadow.driver_ticks, 0u);
    // Live and synced are forced on to show that the rate alone keeps the shadow out of the mix,
    // even in the state where it would otherwise play.
    rig.audio.shadow.verifier.live = true;
    rig.audio.shadow.synced = true;
    rig.audio.fifo[0].slots[0] = rig.audio.fifo[0].slots[1] = 64;
    rig.audio.run_sample_event();
    EXPECT_EQ(rig.audio.shadow_armed_samples, 0u);
    EXPECT_EQ(rig.audio.shadow_clock, 0u);
    const std::vector<GbaAudio::StereoFrame> out = rig.drain_all();
    ASSERT_FALSE(out.empty());
    EXPECT_EQ(out[0].left, 64 * 4 * 48);  // the hardware FIFO mix
}

TEST(GbaAudioShadow, AgreeingDriverGoesLiveAfterOneWindow) {
    ShadowRig rig;
    rig.arm();
    testing::internal::CaptureStderr();
    // Stops one sample event before the window closes, so the next four samples pin the exact
    // moment of the change.
    rig.run(kWindow - 4, as_driver_wrote);
    EXPECT_FALSE(rig.audio.shadow.verifier.live);
    rig.run(4, as_driver_wrote);
    EXPECT_TRUE(rig.audio.shadow.verifier.live);
    rig.run(kWindow, as_driver_wrote);
    EXPECT_TRUE(rig.audio.shadow.verifier.live);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_GE(rig.audio.shadow.verifier.last_correlation, 0.9f);
    EXPECT_NEAR(rig.audio.shadow.verifier.last_ratio, 1.0f, 0.05f);
    // The sample that closes the window already plays the shadow.
    EXPECT_EQ(rig.audio.shadow_live_samples, u64{kWindow} + 1);
    // Armed samples count from the start, live or not, which is why this is two full windows while
    // the live count is just over one.
    EXPECT_EQ(rig.audio.shadow_armed_samples, 2u * kWindow);
    EXPECT_EQ(rig.audio.shadow.stale_ticks, 0u);
}

TEST(GbaAudioShadow, DivergingDriverNeverGoesLiveAndSaysNothing) {
    ShadowRig rig;
    rig.arm();
    testing::internal::CaptureStderr();
    // The shadow was never live, so there is nothing to revert and no message, however many
    // windows disagree.
    rig.run(4 * kWindow, ten_times_quieter);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_FALSE(rig.audio.shadow.verifier.live);
    EXPECT_EQ(rig.audio.shadow_live_samples, 0u);
    EXPECT_EQ(rig.audio.shadow.verifier.reverts, 0u);
}

TEST(GbaAudioShadow, LiveShadowThatDivergesRevertsWithTheMessageAndNoAllocation) {
    ShadowRig rig;
    rig.arm();
    rig.run(kWindow, as_driver_wrote);
    ASSERT_TRUE(rig.audio.shadow.verifier.live);

    testing::internal::CaptureStderr();
    // The counter is cleared before counting starts, and counting stops before the captured text
    // is fetched, since that returns a string and may allocate.
    gba::test::g_allocations = 0;
    gba::test::g_counting = true;
    rig.run(2 * kWindow, ten_times_quieter);
    // Two diverging windows must not be enough to revert; the third one is.
    const bool live_after_two = rig.audio.shadow.verifier.live;
    rig.run(kWindow, ten_times_quieter);
    gba::test::g_counting = false;
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(gba::test::g_allocations.load(), 0);
    EXPECT_TRUE(live_after_two);
    EXPECT_FALSE(rig.audio.shadow.verifier.live);
    EXPECT_EQ(rig.audio.shadow.verifier.reverts, 1u);
    EXPECT_EQ(rig.audio.shadow.verifier.windows_needed, 2u);
    char expect[200];
    // The two figures are taken from the verifier, so the test fixes the wording and the
    // two-decimal format without depending on exact measurements.
    std::snprintf(expect, sizeof expect,
                  "[audio] MP2K shadow DEGRADED: shadow/canon correlation %.2f, level ratio %.2f (driver variant or "
                  "unsupported feature)\n",
                  static_cast<double>(rig.audio.shadow.verifier.last_correlation),
                  static_cast<double>(rig.audio.shadow.verifier.last_ratio));
    EXPECT_EQ(err, expect);
    // The ratio is shadow level over hardware level, so a tenfold quieter FIFO puts it near 10.
    // The loose bound leaves room for rounding to small integers.
    EXPECT_GT(rig.audio.shadow.verifier.last_ratio, 5.0f);
    // One sample from the window that went live, plus three windows, less the last sample, which
    // closes the third bad window and is already hardware again: 1 + 196,608 - 1.
    EXPECT_EQ(rig.audio.shadow_live_samples, 3u * kWindow);
}

TEST(GbaAudioShadow, LiveSlotMixPutsTheShadowInTheFifosPlace) {
    struct Case {
        const char* what;
        bool master;
        bool psg;  // channel 3 steady at +15 on the left: 9,000
        u16 direct;  // SOUNDCNT_H
        s32 left, right;
    };
    // Shadow A = 100/128 x 0.5 (volume) x 0.25 = 0.09765625; x 512 x 4 x 48 = 9,600.
    const Case cases[] = {
        {"A full volume on both sides", true, false, 0x330E, 9600, 9600},
        {"A at half volume", true, false, 0x330A, 4800, 4800},
        {"A left only", true, false, 0x320E, 9600, 0},
        {"the unit switched off still plays the shadow", false, false, 0x330E, 9600, 9600},
        {"a steady PSG passes the restarted low-pass unchanged", true, true, 0x330E, 18600, 9600},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ShadowRig rig;
        rig.arm();
        rig.w16(0x82, c.direct);
        if (!c.master) rig.w8(0x84, 0x00);
        if (c.psg) {
            rig.start_flat_wave();
            rig.w8(0x81, 0x40);  // channel 3 on the left
        }
        // The voice is set up by hand, without a driver tick, so the output is an exact number and
        // not the result of an envelope.
        Mp2kShadow& s = rig.audio.shadow;
        s.synced = true;
        s.verifier.live = true;
        Mp2kShadow::Voice& v = s.voices[0];
        v.active = true;
        v.data = kWave + 16;
        v.size = 64;
        v.loop = true;
        // A constant wave gives the same value at every position, so neither stepping nor
        // interpolation can alter the result.
        for (u32 n = 0; n < 64; ++n) *rig.mem.at(kWave + 16 + n) = 100;
        // Start, target and current volume are equal, so a ramp between them stays flat at 0.5.
        v.from[0] = v.to[0] = v.current[0] = 0.5f;  // A side only
        rig.audio.run_sample_event();
        const std::vector<GbaAudio::StereoFrame> out = rig.drain_all();
        ASSERT_EQ(out.size(), 4u);
        for (const GbaAudio::StereoFrame& frame : out) {
            EXPECT_EQ(frame.left, c.left);
            EXPECT_EQ(frame.right, c.right);
        }
        EXPECT_EQ(rig.audio.shadow_live_samples, 4u);
    }
}

TEST(GbaAudioShadow, PlayerSwitchRestartsFromScratch) {
    ShadowRig rig;
    rig.arm();
    rig.run(kWindow, as_driver_wrote);
    ASSERT_TRUE(rig.audio.shadow.verifier.live);
    testing::internal::CaptureStderr();
    rig.audio.set_shadow_enabled(false);
    // The second call changes nothing and must print nothing: the text expected below has a single
    // "off" line.
    rig.audio.set_shadow_enabled(false);
    rig.run(8, as_driver_wrote);
    EXPECT_EQ(rig.audio.shadow_armed_samples, u64{kWindow});
    rig.audio.set_shadow_enabled(true);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "[audio] MP2K shadow mixer off by the player\n[audio] MP2K shadow mixer ARMED by the player\n");
    EXPECT_TRUE(rig.audio.shadow_armed);
    EXPECT_EQ(rig.audio.shadow_clock, 0u);
    EXPECT_EQ(rig.audio.shadow.driver_ticks, 0u);
    EXPECT_FALSE(rig.audio.shadow.verifier.live);
    EXPECT_FALSE(rig.audio.shadow.synced);
    // The driver found when arming is kept, so switching back on needs no new configuration.
    EXPECT_EQ(rig.audio.shadow.driver_count, 1);
    EXPECT_EQ(rig.audio.shadow_armed_samples, u64{kWindow});  // never reset

    ShadowRig none;
    none.arm(true, {});
    testing::internal::CaptureStderr();
    // Without a known driver the player's request is ignored, silently.
    none.audio.set_shadow_enabled(true);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_FALSE(none.audio.shadow_armed);
}

TEST(GbaAudioShadow, SummaryLine) {
    ShadowRig rig;
    rig.arm();
    testing::internal::CaptureStderr();
    // With no samples rendered there is no share to report, so this call prints nothing and the
    // text below holds one line only.
    rig.audio.log_shadow_summary("exit");  // nothing rendered yet
    rig.run(2 * kWindow, as_driver_wrote);
    rig.audio.log_shadow_summary("exit");
    const std::string err = testing::internal::GetCapturedStderr();
    const u64 ticks = rig.audio.shadow.driver_ticks;
    // Live for 65,537 of 131,072 samples, which prints as 50.0%; 131,072 / 65,536 Hz is 2.0 s.
    EXPECT_EQ(err, "[audio] MP2K shadow (exit): live 50.0% of 2.0 s, driver ticks " + std::to_string(ticks) +
                       " (stale 0), reverts 0, unsupported waves 0\n");
}

}  // namespace
