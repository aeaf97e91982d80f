// The cartridge's save memory kept in a battery-save file, in the raw image of the chip: the
// chip configured and the file loaded at boot, the schedule that turns a burst of guest writes
// into one file write, and the flush that backs the file up before shrinking it and replaces it
// in one step. Session thread; the chip is read only between guest instructions.
#pragma once

#include <string>

#include "common/types.h"
#include "gba/cart_header.h"
#include "gba/save.h"
#include "session/save_configuration.h"

namespace vantle {

// When the battery save is due: once the chip's write counter has stayed unchanged for 60
// frames since its last change, and at the latest 600 frames after the chip became dirty.
class BatteryFlushSchedule {
public:
    static constexpr u64 kQuietFrames = 60;
    static constexpr u64 kLongestFrames = 600;

    explicit BatteryFlushSchedule(u64 write_counter = 0) : last_counter_(write_counter) {}

    // Called with the frames completed (repeated calls within a frame see the same number).
    bool due(u64 frame, bool dirty, u64 write_counter);
    // After any flush attempt at `frame`: a failed one is retried 60 or 600 frames later.
    void flushed(u64 frame) { first_dirty_ = last_change_ = frame; }

private:
    bool dirty_seen_ = false;
    u64 first_dirty_ = 0;
    u64 last_change_ = 0;
    u64 last_counter_ = 0;
};

enum class FlushResult : int { nothing = 0, written = 1, failed = 2 };

class BatterySave {
public:
    BatterySave(gba::GbaSave& chip, bool quiet) : chip_(chip), quiet_(quiet) {}

    // Configures the chip for `config` and loads the file at `path` (the ROM path with ".sav"
    // when empty and a chip is configured). False after printing the one line that says why;
    // a missing file is no error.
    bool boot(const SaveConfiguration& config, const gba::RomHeader& header, const std::string& path,
              const std::string& rom_path);

    FlushResult flush();
    // While held no flush writes the file (a replay playback runs another session's saves).
    void hold_writes(bool held) { writes_held_ = held; }
    // The schedule at `frame`: flushes when due; true when a flush was started.
    bool on_frame(u64 frame);

    const std::string& path() const { return path_; }

private:
    bool load_file();

    gba::GbaSave& chip_;
    bool quiet_ = false;
    gba::SaveType type_ = gba::SaveType::Unknown;
    std::string path_;
    BatteryFlushSchedule schedule_;
    bool writes_held_ = false;
};

// The ROM path with its extension replaced by ".sav".
std::string default_battery_path(const std::string& rom_path);

}  // namespace vantle
