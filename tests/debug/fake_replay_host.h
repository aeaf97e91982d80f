// A console stand-in for the replay recorder: memory regions that change every frame, a save
// memory, a checkpoint blob of chosen size, and the hooks a test needs to replace the machine or
// adopt native code between frames.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "debug/diagnostic_replay.h"

namespace replaytest {

struct FakeMachine {
    u64 frame = 0;
    u64 epoch = 0;
    std::vector<u8> ewram = std::vector<u8>(4096);
    std::vector<u8> iwram = std::vector<u8>(512);
    std::vector<u8> battery = std::vector<u8>(64, 0xFF);
    u64 save_counter = 0;
    u64 checkpoint_bytes = 1000;
    bool save_fails = false;
    std::string pending_native;  // keys adopted at the next native_delta
    std::string active_native;
    u16 keys = 0x3FF;
    int extra_regions = 0;  // more small regions, for longer fingerprint lines (at most 8)
    std::string guest_settings;  // the host's guest settings as text; empty: the host has none

    // One frame of guest work: every region changes.
    void run_frame() {
        ++frame;
        for (size_t i = 0; i < ewram.size(); i += 64) ewram[i] = static_cast<u8>(frame + i);
        iwram[frame % iwram.size()] ^= 0x5A;
        keys = static_cast<u16>(0x3FF ^ (frame & 0x0F));
    }
    void write_save() {
        battery[frame % battery.size()] = static_cast<u8>(frame);
        ++save_counter;
    }

    vantle::DiagnosticReplayHost host() {
        vantle::DiagnosticReplayHost h;
        h.frame_counter = [this] { return frame; };
        h.identity_epoch = [this] { return epoch; };
        h.save_machine = [this](std::vector<u8>& out, std::string& error) {
            if (save_fails) {
                error = "no save state here";
                return false;
            }
            out.assign(checkpoint_bytes, 0);
            for (size_t i = 0; i < out.size(); i += 4096) out[i] = static_cast<u8>(frame + i);
            return true;
        };
        h.load_machine = [](const std::vector<u8>&, std::string&) { return true; };
        h.timing_text = [this] { return std::to_string(frame * 280896) + " " + std::to_string(frame) + " 0 0 -12"; };
        h.apply_timing = [](const std::string&) { return true; };
        h.regions = [this](std::vector<vantle::DiagnosticRegion>& out) {
            out.push_back({"EWRAM", ewram.data(), ewram.size(), false});
            out.push_back({"IWRAM", iwram.data(), iwram.size(), false});
            out.push_back({"call-stack", iwram.data(), 16, true});
            for (int i = 0; i < extra_regions; ++i) out.push_back({"extra", iwram.data() + 32 * i, 32, false});
        };
        h.battery_bytes = [this](std::vector<u8>& out) { out = battery; };
        h.save_change_counter = [this] { return save_counter; };
        h.capture_input = [this](vantle::DiagnosticFrameInput& in) { in.keys = keys; };
        h.apply_input = [](const vantle::DiagnosticFrameInput&) {};
        h.request_unwind = [] {};
        h.native_delta = [this] {
            std::string adopted;
            adopted.swap(pending_native);
            if (!adopted.empty()) active_native += (active_native.empty() ? "" : " ") + adopted;
            return adopted;
        };
        h.native_set = [this] { return active_native; };
        h.end_native_parking = [] {};
        h.apply_native_set = [](const std::string&, std::string&) { return true; };
        if (!guest_settings.empty()) {
            h.guest_settings = [this] { return guest_settings; };
            h.apply_guest_settings = [](const std::string&) { return true; };
        }
        return h;
    }
};

// One boundary and one frame of guest work, as the session host's frame-present hook drives it.
inline void boundary_and_frame(vantle::DiagnosticReplay& replay, FakeMachine& m) {
    replay.frame_end();
    replay.frame_begin('h');
    m.run_frame();
}

// The segment texts in dir, in segment order.
inline std::vector<std::filesystem::path> segments_in(const std::filesystem::path& dir) {
    std::vector<std::filesystem::path> out;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
        if (e.path().extension() == ".replay") out.push_back(e.path());
    }
    std::sort(out.begin(), out.end());
    return out;
}

}  // namespace replaytest
