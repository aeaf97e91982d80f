// Save-chip resolution, the battery-save schedule, and the flush's backup and replacement,
// on a chip of the console model with files in a temporary directory.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "session/battery_save.h"
#include "session/save_configuration.h"
#include "support/temp_dir.h"
#include "support/test_files.h"

namespace {

using gba::SaveType;
using vantle::SaveConfiguration;
using vantle::SaveTypeSource;

// Each row resolves one mix of detected type, configured type, size and environment text. Rows
// that must fail are checked by their message alone, so their type, size and source columns are
// fillers that nothing compares.
TEST(SaveConfiguration, Resolution) {
    struct Case {
        const char* name;
        SaveType detected;
        std::optional<SaveType> configured;
        u64 size;
        const char* environment;
        bool ok;
        SaveType type;
        u64 resolved_size;
        SaveTypeSource source;
        const char* error;
    };
    // The environment wins over the configured type, which wins over the detected one. Size 0
    // means none is given, and the type then supplies it: SRAM 32768, FLASH1M 131072. A null
    // environment is unset, while an empty one counts as a bad name and is refused. FLASH1M is
    // taken although the message lists the names in lower case.
    const Case cases[] = {
        {"tag only", SaveType::Sram, std::nullopt, 0, nullptr, true, SaveType::Sram, 32768, SaveTypeSource::rom_signature,
         ""},
        {"no chip", SaveType::Unknown, std::nullopt, 0, nullptr, true, SaveType::Unknown, 0,
         SaveTypeSource::rom_signature, ""},
        {"TOML over tag", SaveType::Sram, SaveType::Eeprom, 512, nullptr, true, SaveType::Eeprom, 512,
         SaveTypeSource::game_config, ""},
        {"environment over TOML", SaveType::Eeprom, SaveType::Sram, 0, "FLASH1M", true, SaveType::Flash128K, 131072,
         SaveTypeSource::environment, ""},
        {"unknown environment name", SaveType::Sram, std::nullopt, 0, "flash", false, SaveType::Unknown, 0,
         SaveTypeSource::rom_signature, "unknown VANTLE_SAVE_TYPE=\"flash\" (expected sram|eeprom|flash512|flash1m)"},
        {"set but empty", SaveType::Sram, std::nullopt, 0, "", false, SaveType::Unknown, 0, SaveTypeSource::rom_signature,
         "unknown VANTLE_SAVE_TYPE=\"\" (expected sram|eeprom|flash512|flash1m)"},
        {"SRAM of 8192", SaveType::Unknown, SaveType::Sram, 8192, nullptr, false, SaveType::Unknown, 0,
         SaveTypeSource::rom_signature, "save size 8192 is incompatible with SRAM (expected 32768)"},
        {"EEPROM of 4096", SaveType::Eeprom, std::nullopt, 4096, nullptr, false, SaveType::Unknown, 0,
         SaveTypeSource::rom_signature, "save size 4096 is incompatible with EEPROM (expected 512 or 8192)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SaveConfiguration out;
        std::string error;
        // ASSERT ends the whole test on a wrong verdict, so an output that was not filled is not
        // compared.
        ASSERT_EQ(vantle::resolve_save_configuration(c.detected, c.configured, c.size, c.environment, &out, &error), c.ok);
        if (!c.ok) {
            EXPECT_EQ(error, c.error);
            continue;
        }
        EXPECT_EQ(out.type, c.type);
        EXPECT_EQ(out.size, c.resolved_size);
        EXPECT_EQ(out.source, c.source);
    }
    std::string error;
    EXPECT_FALSE(vantle::resolve_save_configuration(SaveType::Sram, std::nullopt, 0, nullptr, nullptr, &error));
    EXPECT_EQ(error, "save configuration output is null");
    EXPECT_STREQ(vantle::save_type_source_name(static_cast<SaveTypeSource>(7)), "unknown");
}

// Frame by frame, a chip written in frames [first, last] of a run; returns the frames at which
// the schedule asked for a flush (the flush itself clears the dirty flag).
std::vector<u64> scheduled_flushes(u64 first, u64 last, u64 frames, const std::vector<u64>& failing = {}) {
    vantle::BatteryFlushSchedule schedule;
    bool dirty = false;
    u64 counter = 0;
    std::vector<u64> flushes;
    for (u64 f = 0; f < frames; ++f) {
        // Several steps in a frame each see the same frame number.
        for (int step = 0; step < 3; ++step) {
            // The write falls between two polls of the same frame: step 0 sees the state before
            // it, step 1 the state after it.
            if (step == 1 && f >= first && f <= last) {
                dirty = true;
                ++counter;
            }
            if (!schedule.due(f, dirty, counter)) continue;
            flushes.push_back(f);
            const bool fails = std::find(failing.begin(), failing.end(), f) != failing.end();
            // A failed flush stays dirty but is reported to the schedule like a good one. That
            // starts a new wait, so the remaining steps of this frame do not ask again and the
            // retry comes 60 frames later.
            if (!fails) dirty = false;
            schedule.flushed(f);
        }
    }
    return flushes;
}

TEST(BatteryFlushSchedule, BurstsQuietAndLongRuns) {
    struct Case {
        const char* name;
        u64 first, last, frames;
        std::vector<u64> failing;
        std::vector<u64> flushes;
    };
    // A flush comes 60 frames after the last change, or 600 after the first one when the writes do
    // not pause. One write at 10 gives 70. Writes in 0..999 give 600, then 999 + 60 = 1059;
    // starting at 25 they give 625, then 1024 + 60 = 1084. A flush that fails at 70 comes again at
    // 130. The last row would write at frame 1000 of a 600-frame run, so the chip stays clean.
    const Case cases[] = {
        {"one write", 10, 10, 200, {}, {70}},
        {"short burst", 10, 40, 200, {}, {100}},
        {"every frame 0..999", 0, 999, 1200, {}, {600, 1059}},
        {"every frame, later start", 25, 1024, 1200, {}, {625, 1084}},
        {"failed flush retried", 10, 10, 300, {70}, {70, 130}},
        {"never written", 1000, 1000, 600, {}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(scheduled_flushes(c.first, c.last, c.frames, c.failing), c.flushes);
    }
}

TEST(BatteryFlushSchedule, ChangeCounterMustMove) {
    // A chip that stays dirty without new writes (a failed flush) is retried from its last change.
    vantle::BatteryFlushSchedule schedule(5);
    // The counter already equals the 5 given to the constructor, so the wait starts at the first
    // call that sees a dirty chip: 100 + 60 = 160, and 159 is one frame early.
    EXPECT_FALSE(schedule.due(100, true, 5));
    EXPECT_FALSE(schedule.due(159, true, 5));
    EXPECT_TRUE(schedule.due(160, true, 5));
    EXPECT_FALSE(schedule.due(161, false, 5));
}

class BatteryFiles : public ::testing::Test {
protected:
    SaveConfiguration sram{SaveType::Sram, 32768, SaveTypeSource::rom_signature};
    gba::RomHeader header;
    testfiles::TempDir dir;
    gba::GbaSave chip;

    std::string path(const std::string& name) const { return (dir / name).string(); }
    static std::vector<u8> bytes_of(const std::string& p) { return testfiles::read_file(p); }
    // Only the file name of p is used, so the file lands directly in the temporary folder whatever
    // directories p names.
    void write_bytes(const std::string& p, size_t size, u8 value) const {
        dir.write(std::filesystem::path(p).filename(), std::string(size, static_cast<char>(value)));
    }
};

TEST_F(BatteryFiles, ShrinkKeepsTheFirstLargerFile) {
    const std::string save = path("game.sav");
    vantle::BatterySave battery(chip, true);
    ASSERT_TRUE(battery.boot(sram, header, save, ""));
    EXPECT_EQ(battery.flush(), vantle::FlushResult::nothing);  // clean chip: nothing to write

    write_bytes(save, 65536, 0x11);  // a larger file appears after the boot
    chip.sram_write(0, 0x22);
    ASSERT_EQ(battery.flush(), vantle::FlushResult::written);
    EXPECT_EQ(bytes_of(save).size(), 32768u);
    EXPECT_EQ(bytes_of(save)[0], 0x22);
    EXPECT_EQ(bytes_of(save + ".prev-size.bak"), std::vector<u8>(65536, 0x11));

    // 40000 bytes is again more than 32768, so this flush meets the backup case a second time and
    // must not overwrite the 65536-byte copy.
    write_bytes(save, 40000, 0x33);
    chip.sram_write(1, 0x44);
    ASSERT_EQ(battery.flush(), vantle::FlushResult::written);
    EXPECT_EQ(bytes_of(save + ".prev-size.bak"), std::vector<u8>(65536, 0x11)) << "the first backup stays";
    EXPECT_FALSE(std::filesystem::exists(save + ".tmp"));
    EXPECT_FALSE(chip.dirty);
}

TEST_F(BatteryFiles, FailedFlushLeavesTheChipDirty) {
    // A regular file where a directory is needed makes creating the directory fail whatever rights
    // the test runs with.
    dir.write("blocker", "a regular file");
    const std::string save = path("blocker") + "/saves/game.sav";
    vantle::BatterySave battery(chip, true);
    ASSERT_TRUE(battery.boot(sram, header, save, "")) << "a path below a file is a save that does not exist yet";
    chip.sram_write(0, 0x01);
    testing::internal::CaptureStderr();
    EXPECT_EQ(battery.flush(), vantle::FlushResult::failed);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("[vantle:runtime] could not create save directory " + path("blocker") + "/saves: "),
              std::string::npos)
        << err;
    // The flag is what makes the schedule ask again, so clearing it here would lose the write.
    EXPECT_TRUE(chip.dirty);
}

TEST_F(BatteryFiles, BootLoadsChecksAndDerivesThePath) {
    // The default path is the ROM's with ".sav"; a short file fills the start of the chip.
    write_bytes(path("cart.sav"), 100, 0x5A);
    vantle::BatterySave battery(chip, true);
    ASSERT_TRUE(battery.boot(sram, header, "", path("cart.gba")));
    EXPECT_EQ(battery.path(), path("cart.sav"));
    // Bytes 0 to 99 come from the file; 100 is the first one past it and reads as 0xFF.
    EXPECT_EQ(chip.sram_read(99), 0x5A);
    EXPECT_EQ(chip.sram_read(100), 0xFF);
    // Loading is not a change: a dirty chip here would have the file just read written back.
    EXPECT_FALSE(chip.dirty);

    // One byte too large: refused from its size, the file untouched.
    write_bytes(path("big.sav"), 32769, 0x01);
    gba::GbaSave other;
    vantle::BatterySave refusing(other, true);
    testing::internal::CaptureStderr();
    EXPECT_FALSE(refusing.boot(sram, header, path("big.sav"), ""));
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "[vantle:runtime] save file too large: " + path("big.sav") + " (32769 bytes, SRAM is 32768 bytes)\n");
    EXPECT_EQ(bytes_of(path("big.sav")), std::vector<u8>(32769, 0x01));

    // Only regular files are read.
    std::filesystem::create_directory(path("dir.sav"));
    gba::GbaSave third;
    vantle::BatterySave on_directory(third, true);
    testing::internal::CaptureStderr();
    EXPECT_FALSE(on_directory.boot(sram, header, path("dir.sav"), ""));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "[vantle:runtime] could not open " + path("dir.sav") + "\n");
}

// A file larger than the configured 512 bytes is not refused here, as the SRAM one of 32769 bytes
// is: 8192 is the other EEPROM size, so the file overrides the configured size.
TEST_F(BatteryFiles, EightKibFileWidensA512ByteEeprom) {
    write_bytes(path("e.sav"), 8192, 0x00);
    vantle::BatterySave battery(chip, true);
    ASSERT_TRUE(battery.boot({SaveType::Eeprom, 512, SaveTypeSource::game_config}, header, path("e.sav"), ""));
    EXPECT_EQ(chip.eeprom_size, 8192u);
}

}  // namespace
