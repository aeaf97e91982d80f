// A machine for playback tests: everything of it is in its checkpoint, and its input changes
// its memory, so a replay that feeds the wrong input or restores the wrong state shows.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "common/types.h"
#include "debug/diagnostic_replay.h"
#include "debug/replay_host.h"

namespace replaytest {

struct FoldingMachine {
    u64 frame = 0;
    u64 epoch = 0;
    u16 keys = 0x3FF;
    // A setting of the host that changes what the guest does and is no part of its state (as
    // a game's renderer switch is): it reaches the replay only through its own records.
    int setting = 0;
    std::vector<u8> ewram = std::vector<u8>(2048);
    std::vector<u8> iwram = std::vector<u8>(256);
    std::vector<u8> battery = std::vector<u8>(32, 0xFF);

    void run_frame() {
        ++frame;
        ewram[frame % ewram.size()] = static_cast<u8>(frame * 7 + keys + setting);
        iwram[(frame * 3) % iwram.size()] ^= static_cast<u8>(keys >> 2);
        if (frame % 50 == 0) battery[frame % battery.size()] = static_cast<u8>(frame);
    }
    std::vector<u8> save() const {
        std::vector<u8> out(reinterpret_cast<const u8*>(&frame), reinterpret_cast<const u8*>(&frame) + 8);
        out.insert(out.end(), ewram.begin(), ewram.end());
        out.insert(out.end(), iwram.begin(), iwram.end());
        out.insert(out.end(), battery.begin(), battery.end());
        return out;
    }
    bool load(const std::vector<u8>& in) {
        if (in.size() != 8 + ewram.size() + iwram.size() + battery.size()) return false;
        std::memcpy(&frame, in.data(), 8);
        std::copy_n(in.begin() + 8, ewram.size(), ewram.begin());
        std::copy_n(in.begin() + 8 + static_cast<long>(ewram.size()), iwram.size(), iwram.begin());
        std::copy_n(in.end() - static_cast<long>(battery.size()), battery.size(), battery.begin());
        ++epoch;
        return true;
    }
    vantle::DiagnosticReplayHost host() {
        vantle::DiagnosticReplayHost h;
        h.frame_counter = [this] { return frame; };
        h.identity_epoch = [this] { return epoch; };
        h.save_machine = [this](std::vector<u8>& out, std::string&) {
            out = save();
            return true;
        };
        h.load_machine = [this](const std::vector<u8>& in, std::string& error) {
            if (load(in)) return true;
            error = "wrong size";
            return false;
        };
        h.timing_text = [this] { return std::to_string(frame); };
        h.apply_timing = [](const std::string&) { return true; };
        h.regions = [this](std::vector<vantle::DiagnosticRegion>& out) {
            out.push_back({"EWRAM", ewram.data(), ewram.size(), false});
            out.push_back({"IWRAM", iwram.data(), iwram.size(), false});
        };
        h.battery_bytes = [this](std::vector<u8>& out) { out = battery; };
        h.save_change_counter = [this] { return frame / 50; };
        h.capture_input = [this](vantle::DiagnosticFrameInput& in) { in.keys = keys; };
        h.apply_input = [this](const vantle::DiagnosticFrameInput& in) { keys = in.keys; };
        h.request_unwind = [] {};
        h.guest_settings = [this] { return "setting=" + std::to_string(setting); };
        h.apply_guest_settings = [this](const std::string& text) {
            return std::sscanf(text.c_str(), "setting=%d", &setting) == 1;
        };
        return h;
    }
};

struct PlayOutcome {
    bool started = false;
    bool finished = false;
    bool failed = false;
    std::string log;
};

// Plays `segment` on a fresh machine until playback ends or `most_boundaries` frames passed.
inline PlayOutcome play_on_fresh_machine(const std::string& segment, const vantle::DiagnosticReplayConfig& config,
                                         int most_boundaries = 5000) {
    FoldingMachine m;
    vantle::DiagnosticReplay replay;
    PlayOutcome out;
    testing::internal::CaptureStderr();
    out.started = replay.start_playback(segment, config, m.host());
    for (int f = 0; out.started && f < most_boundaries; ++f) {
        replay.frame_end();
        replay.frame_begin('h');
        if (replay.playback_finished() || replay.playback_failed()) break;
        m.run_frame();
    }
    out.finished = replay.playback_finished();
    out.failed = replay.playback_failed();
    replay.shutdown();
    out.log = testing::internal::GetCapturedStderr();
    return out;
}

}  // namespace replaytest
