// What playback keeps while it reads a recorded session back; shared by the recording and the
// playback halves of DiagnosticReplay.
#pragma once

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "debug/diagnostic_replay.h"

namespace vantle {

struct DiagnosticReplay::Playback {
    std::string stem;
    u32 segment = 0;
    std::FILE* text = nullptr;
    std::FILE* checkpoints = nullptr;
    bool first_checkpoint_required = true;
    bool resync_pending = true;
    bool checkpoint_loaded = false;
    char checkpoint_kind = 'C';
    std::vector<u8> checkpoint;
    u64 last_checkpoint_frame = 0;
    std::string timing;
    std::string native;
    bool native_set_pending = false;
    bool native_delta_pending = false;
    std::string guest_settings;
    bool guest_settings_pending = false;
    std::chrono::steady_clock::time_point progress_due{};  // the next progress line; zero before the first frame
    u32 last_checkpoint_segment = 0;

    enum class Read { line, none, error, too_long };
    // The next whole line without its line end. A last line without "\n" (the cut tail of a
    // killed recording) counts as absent; a line over kLongestLine is too_long.
    Read next_line(std::string& out);
    void close();
    ~Playback() { close(); }
};

}  // namespace vantle
