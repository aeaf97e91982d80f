// The device-state stream on consoles that ran real programs: the save-type test programs after
// their checks, and a busy program restored from a stream (registers and timing carried beside
// it) that must run on exactly like the console it was taken from.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/types.h"
#include "gba/device_state.h"
#include "gba/digest.h"
#include "headless_console.h"
#include "runtime/runtime_internal.h"
#include "support/test_files.h"

namespace {

constexpr std::size_t kFixedBytes = 635'509;
constexpr std::size_t kFrameBytes = 240 * 160 * 3;

std::vector<u8> stream_of(vantle::headless::Console& c) { return gba::save_device_state(c.bus(), c.ppu()); }

struct SaveProgram {
    const char* name;
    std::filesystem::path rom;
    std::size_t v;
};

TEST(DeviceStatePrograms, SaveProgramsStreamTheirSaveMemoryAndReloadIt) {
    const auto pub = [](const char* rom) { return testfiles::testroms_dir() / "gba-tests" / "save" / rom; };
    const SaveProgram programs[] = {
        {"none", pub("none.gba"), 0},
        {"sram", pub("sram.gba"), 32'768},
        {"flash64", pub("flash64.gba"), 65'536},
        {"flash128", pub("flash128.gba"), 131'072},
        {"eeprom_512", testfiles::program_image("eeprom_512"), 0},
        {"eeprom_8k", testfiles::program_image("eeprom_8k"), 0},
    };
    for (const SaveProgram& p : programs) {
        SCOPED_TRACE(p.name);
        // The public programs are optional (skipped without the test ROM folder); ours are built.
        if (!std::filesystem::exists(p.rom)) {
            if (p.rom.string().rfind(testfiles::testroms_dir().string(), 0) != 0)
                ADD_FAILURE_AT(__FILE__, __LINE__) << "missing " << p.rom;
            continue;
        }
        const std::vector<u8> rom = testfiles::read_file(p.rom);
        std::vector<u8> stream;
        {
            vantle::headless::Console c(rom, nullptr);
            c.bus().rtc.set_emulated_clock(0, 0);
            c.run_frames(10);
            if (p.rom.extension() == ".gba" && std::string(p.name).starts_with("eeprom")) {
                EXPECT_EQ(vantle::headless::peek32(c.bus(), 0x02000000), 0x454E4F44u) << "program finished";
                EXPECT_EQ(vantle::headless::peek32(c.bus(), 0x02000004), 1u) << "block read back";
                EXPECT_EQ(c.bus().save.eeprom_size, std::string(p.name) == "eeprom_512" ? 512u : 8192u);
            }
            stream = stream_of(c);
        }
        EXPECT_EQ(stream.size(), kFixedBytes + p.v);
        vantle::headless::Console fresh(rom, nullptr);
        ASSERT_TRUE(gba::load_device_state(fresh.bus(), fresh.ppu(), stream));
        EXPECT_EQ(stream_of(fresh), stream);
    }
}

struct Observed {
    std::vector<gba::Sha1Digest> frames;
    std::vector<gba::Sha1Digest> streams;
};

void run_observed(vantle::headless::Console& c, int frames, Observed& out) {
    for (int i = 0; i < frames; ++i) {
        c.run_frames(1);
        out.frames.push_back(gba::sha1(c.ppu().latched_framebuffer(), kFrameBytes));
        const std::vector<u8> s = stream_of(c);
        out.streams.push_back(gba::sha1(s.data(), s.size()));
    }
}

TEST(DeviceStatePrograms, RestoredConsoleRunsOnLikeTheOriginal) {
    const std::vector<u8> rom = testfiles::read_file(testfiles::program_image("bench_cpu_sound"));
    ASSERT_FALSE(rom.empty());
    constexpr int kFrames = 100;
    std::vector<u8> start;
    vantle::RuntimeArmContext arm;
    vantle::RuntimeTimingContext timing;
    Observed original;
    {
        vantle::headless::Console a(rom, nullptr);
        a.bus().rtc.set_emulated_clock(0, 0);
        a.run_frames(30);
        start = stream_of(a);
        vantle::runtime_capture_arm_context(arm);
        vantle::runtime_capture_timing_context(timing);
        run_observed(a, kFrames, original);
    }
    Observed restored;
    {
        vantle::headless::Console b(rom, nullptr);
        ASSERT_TRUE(gba::load_device_state(b.bus(), b.ppu(), start));
        vantle::runtime_restore_arm_context(arm);
        vantle::runtime_restore_timing_context(timing);
        ASSERT_EQ(stream_of(b), start);
        run_observed(b, kFrames, restored);
    }
    ASSERT_EQ(restored.frames.size(), original.frames.size());
    for (int i = 0; i < kFrames; ++i) {
        ASSERT_EQ(restored.streams[i], original.streams[i]) << "stream after frame " << i + 1;
        ASSERT_EQ(restored.frames[i], original.frames[i]) << "picture of frame " << i + 1;
    }
    EXPECT_NE(original.streams.front(), original.streams.back()) << "the program must be busy";
}

}  // namespace
