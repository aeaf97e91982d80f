// The black-box recorder of play sessions. At every frame boundary it queues, on the replay
// writer, the input the next frame sees (and the game's guest settings whenever they change)
// and a fingerprint of the frame just finished; at each segment start (every 600 frames) and
// whenever the machine was replaced it takes a checkpoint. At most 360 segments and the checkpoint budget are kept. Everything runs on the emulation
// thread; all disk work happens on the writer's worker, so a frame never waits for the disk.
#pragma once

#include <array>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "common/types.h"
#include "debug/replay_host.h"

namespace vantle {

namespace debug {
class ReplayWriter;
}

// The text file of segment `number` of a session: "<stem>-NNNNNN.replay".
std::string replay_segment_path(const std::string& stem, u32 number);

class DiagnosticReplay {
public:
    static constexpr u32 kFramesPerSegment = 600;
    static constexpr u32 kLiveSegments = 360;
    // Every checkpoint must be smaller; after a loss recording resumes only with more room free.
    static constexpr u64 kCheckpointLimit = 16ull << 20;
    static constexpr int kFinalAttempts = 500;
    // Playback's progress lines come this far apart.
    static constexpr std::chrono::seconds kProgressInterval{5};

    DiagnosticReplay();
    ~DiagnosticReplay();
    DiagnosticReplay(const DiagnosticReplay&) = delete;
    DiagnosticReplay& operator=(const DiagnosticReplay&) = delete;

    bool start_recording(const DiagnosticReplayConfig& config, DiagnosticReplayHost host);
    // Plays the session recorded from `segment_path` (<stem>-NNNNNN.replay) back: frame_begin and
    // frame_end then restore checkpoints, apply the recorded input and native sets and compare
    // every fingerprint, reporting MATCHED, FIRST DIVERGENCE or FAILED on standard error.
    bool start_playback(const std::string& segment_path, const DiagnosticReplayConfig& config,
                        DiagnosticReplayHost host);
    bool recording() const { return recording_; }
    bool playing() const { return playing_; }
    u64 matched_frames() const { return matched_frames_; }
    bool playback_finished() const { return finished_; }
    bool playback_failed() const { return failed_; }
    void frame_begin(char site);
    void frame_end();
    bool repeated_boundary() const;
    void shutdown();

    // Lines longer than this end playback as an invalid record.
    static constexpr std::size_t kLongestLine = 16u << 20;

private:
    struct Playback;
    void playback_begin(char site);
    void playback_end();
    bool playback_open_segment(u32 number, bool following);
    bool playback_checkpoint(const std::string& line);
    bool playback_input(const std::string& line, char site);
    void playback_compare(const std::string& line);
    void finish_playback(const std::string& how);
    void report_progress();
    void fail_playback(const std::string& message);
    void record_frame_begin(char site);
    void record_frame_end();
    void stop_recording(const std::string& reason);
    void note_writer_failure();
    bool write_checkpoint(char kind);
    bool start_segment();
    bool evict_oldest();
    void dump_frame_state();
    bool queue_line(const std::string& text);
    bool queue_final(const std::string& text);

    DiagnosticReplayConfig config_;
    DiagnosticReplayHost host_;
    std::unique_ptr<debug::ReplayWriter> writer_;
    bool recording_ = false;
    bool playing_ = false;
    bool segment_open_ = false;
    bool segment_begun_ = false;
    bool awaiting_fingerprint_ = false;
    bool resync_pending_ = false;
    bool gap_owed_ = false;
    bool save_part_forced_ = true;
    bool boundary_seen_ = false;
    bool repeated_boundary_ = false;
    u64 last_boundary_frame_ = 0;
    std::string stem_;
    std::string replays_dir_;
    u32 current_segment_ = 0;
    u32 oldest_live_segment_ = 1;
    u32 frames_in_segment_ = 0;
    u64 epoch_at_last_input_ = 0;
    u64 save_counter_at_last_fingerprint_ = 0;
    u64 gaps_ = 0;
    u64 checkpoint_bytes_in_segment_ = 0;
    u64 checkpoint_bytes_held_ = 0;
    std::array<u64, kLiveSegments> bytes_per_segment_ = {};
    std::vector<u8> checkpoint_;
    std::vector<u8> battery_;
    std::vector<DiagnosticRegion> regions_;
    std::string last_guest_settings_;
    bool guest_settings_owed_ = true;
    std::unique_ptr<Playback> playback_;
    bool finished_ = false;
    bool failed_ = false;
    u64 matched_frames_ = 0;
    u64 bookkeeping_notes_ = 0;
};

}  // namespace vantle
