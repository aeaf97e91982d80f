// Save-state records on running programs: a console runs a program for some frames, its five
// records (bus, I/O, sound, save memory, picture unit) and its execution contexts (registers,
// call stack, timing) are taken at a frame boundary and loaded into a fresh console. The
// records read back from the fresh console equal the saved ones, and both consoles then run
// the same next 100 frames: the same picture and the same registers at every frame, and the
// same records at the end.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "common/snapshot_stream.h"
#include "gba/bios.h"
#include "gba/digest.h"
#include "gba/snapshot_support.h"
#include "headless_console.h"
#include "runtime/runtime.h"
#include "runtime/runtime_internal.h"
#include "support/test_files.h"

namespace {

using snapshot_test::Bytes;
using snapshot_test::record_of;

// The clock's reading inside the bus record: taken from the host's time when the clock is not
// on the emulated clock, so two consoles can differ there by the second that passed.
constexpr std::size_t kClockReadingAt = 0x60800 + 13 + 33;

struct Records {
    Bytes bus, io, audio, save, ppu;

    bool operator==(const Records&) const = default;
};

Records records_of(vantle::headless::Console& console) {
    Records r{record_of(console.bus()), record_of(console.bus().io), record_of(console.bus().audio),
              record_of(console.bus().save), record_of(console.ppu())};
    std::fill_n(r.bus.begin() + kClockReadingAt, 8, u8{0});
    return r;
}

// Loads in the order the save-state container applies the sections; true when every record
// was taken whole.
bool load_records(vantle::headless::Console& console, const Records& saved) {
    using snapshot_test::load;
    bool all = load(console.bus(), saved.bus);
    all = load(console.bus().io, saved.io) && all;
    console.bus().refresh_waitstates();
    all = load(console.bus().audio, saved.audio) && all;
    all = load(console.bus().save, saved.save) && all;
    return load(console.ppu(), saved.ppu) && all;
}

struct Frame {
    std::string picture;
    std::vector<u32> registers;  // R0-R15, CPSR

    bool operator==(const Frame&) const = default;
};

std::vector<Frame> run_and_watch(vantle::headless::Console& console, int frames) {
    std::vector<Frame> out;
    for (int f = 0; f < frames; ++f) {
        console.run_frames(1);
        Frame frame{gba::sha1(console.ppu().latched_framebuffer(), console.ppu().frame_bytes()).hex(), {}};
        for (u32 reg : g_cpu.R) frame.registers.push_back(reg);
        frame.registers.push_back(g_cpu.cpsr);
        out.push_back(std::move(frame));
    }
    return out;
}

struct Program {
    const char* name;
    bool through_bios;
    int frames_before;
};

// The programs that run through the BIOS come first: a console started without one leaves its
// stop-at-the-interrupt-vector plug-in installed for the rest of the process.
const Program kPrograms[] = {
    {"vblank", true, 80},            // interrupts through the BIOS, HALT between them
    {"irq_nest", true, 80},          // nested interrupts
    {"bench_cpu_sound", false, 20},  // all six sound sources with the CPU busy
    {"ppu_mode4", false, 30},        // a page flip between the saved frame and the next
};

class SnapshotRoundTrip : public ::testing::TestWithParam<std::size_t> {};

TEST_P(SnapshotRoundTrip, FreshConsoleRunsTheSameNextFrames) {
    const Program& p = kPrograms[GetParam()];
    const Bytes rom = testfiles::read_file(testfiles::program_image(p.name));
    ASSERT_FALSE(rom.empty()) << p.name;
    gba::GbaBios bios;
    if (p.through_bios) {
        const std::filesystem::path path = testfiles::testroms_dir() / "open-bios" / "bios.bin";
        if (!std::filesystem::exists(path)) GTEST_SKIP() << "open BIOS not found at " << path;
        std::string error;
        ASSERT_TRUE(bios.load_from_file(path.string(), "", &error)) << error;
    }
    const gba::GbaBios* image = p.through_bios ? &bios : nullptr;

    Records saved;
    vantle::RuntimeArmContext arm;
    vantle::RuntimeTimingContext timing;
    std::vector<Frame> expected;
    Records expected_end;
    {
        vantle::headless::Console original(rom, image);
        original.run_frames(static_cast<u64>(p.frames_before));
        saved = records_of(original);
        vantle::runtime_capture_arm_context(arm);
        vantle::runtime_capture_timing_context(timing);
        expected = run_and_watch(original, 100);
        expected_end = records_of(original);
    }
    ASSERT_EQ(saved.bus.size(), 395'430u);
    ASSERT_EQ(saved.io.size(), 1'169u);
    ASSERT_EQ(saved.audio.size(), 65'926u);
    ASSERT_EQ(saved.ppu.size(), 115'223u);

    vantle::headless::Console restored(rom, image);
    ASSERT_TRUE(load_records(restored, saved));
    vantle::runtime_restore_arm_context(arm);
    vantle::runtime_restore_timing_context(timing);
    EXPECT_TRUE(records_of(restored) == saved) << "every recorded field matches";
    const std::vector<Frame> actual = run_and_watch(restored, 100);
    for (std::size_t f = 0; f < expected.size(); ++f) {
        ASSERT_EQ(actual[f], expected[f]) << "first difference " << f + 1 << " frames after the load";
    }
    EXPECT_TRUE(records_of(restored) == expected_end);
}

INSTANTIATE_TEST_SUITE_P(Programs, SnapshotRoundTrip, ::testing::Range<std::size_t>(0, std::size(kPrograms)),
                         [](const ::testing::TestParamInfo<std::size_t>& param) {
                             return std::string(kPrograms[param.param].name);
                         });

}  // namespace
