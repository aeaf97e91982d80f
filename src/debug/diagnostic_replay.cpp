// The recording side of DiagnosticReplay: frame boundaries become segment records on the writer.
#include "debug/diagnostic_replay.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <thread>

#include "debug/diagnostic_replay_internal.h"
#include "debug/replay_directory.h"
#include "debug/replay_writer.h"

namespace vantle {

// The number is padded to six digits, so names sort in recording order: stem "s" and number 7 give
// "s-000007.replay".
std::string replay_segment_path(const std::string& stem, u32 number) {
    char suffix[32];
    std::snprintf(suffix, sizeof suffix, "-%06u.replay", number);
    return stem + suffix;
}

namespace {

// The one writer status treated as temporary: it leads to a gap and a fresh checkpoint, while
// other failures end the capture.
constexpr int kWriterQueueFull = 1;

const std::string& or_unknown(const std::string& text) {
    static const std::string unknown = "unknown";
    return text.empty() ? unknown : text;
}

// v & (v - 1) clears the lowest set bit, so only a single-bit value leaves 0: 8 & 7 is 0, but 6 &
// 5 is 4.
bool is_power_of_two(u64 v) { return v != 0 && (v & (v - 1)) == 0; }

// The closed frame range of VANTLE_DIAGNOSTICS_DUMP_FRAMES ("first-last"), read once per process.
struct DumpRange {
    bool armed = false;
    unsigned long long first = 0, last = 0;
};

const DumpRange& dump_range() {
    static const DumpRange range = [] {
        DumpRange r;
        const char* text = std::getenv("VANTLE_DIAGNOSTICS_DUMP_FRAMES");
        // Both numbers have to parse, otherwise the range stays unarmed and dump_frame_state does
        // nothing.
        r.armed = text && std::sscanf(text, "%llu-%llu", &r.first, &r.last) == 2;
        return r;
    }();
    return range;
}

}  // namespace

DiagnosticReplay::DiagnosticReplay() = default;
DiagnosticReplay::~DiagnosticReplay() { shutdown(); }

// Prepares the writer and the file names only; the first segment is opened by record_frame_begin.
// If no directory is found the writer is dropped again, so shutdown has nothing to drain.
bool DiagnosticReplay::start_recording(const DiagnosticReplayConfig& config, DiagnosticReplayHost host) {
    config_ = config;
    host_ = std::move(host);
    writer_ = debug::ReplayWriter::create();
    if (!writer_) {
        std::fprintf(stderr, "[vantle:diagnostics] replay capture unavailable on this host (no worker thread)\n");
        return false;
    }
    const auto dir = debug::choose_replays_directory(config_.replays_dir, config_.file_prefix);
    if (!dir) {
        std::fprintf(stderr, "[vantle:diagnostics] replay capture disabled: no writable diagnostics directory\n");
        writer_.reset();
        return false;
    }
    replays_dir_ = *dir;
    stem_ = debug::session_stem(replays_dir_, config_.file_prefix);
    bytes_per_segment_.fill(0);
    recording_ = true;
    return true;
}

// True when the frame counter has not moved since the last handled frame_begin. boundary_seen_
// keeps the first boundary from being compared with a frame number that was never recorded.
bool DiagnosticReplay::repeated_boundary() const {
    return (recording_ || playing_) && boundary_seen_ && host_.frame_counter() == last_boundary_frame_;
}

void DiagnosticReplay::frame_end() {
    if (!recording_ && !playing_) return;
    // The verdict is kept in repeated_boundary_ for the matching frame_begin, which skips its half
    // too and clears the flag. Handling only one half would split an input from its fingerprint.
    if (repeated_boundary()) {
        repeated_boundary_ = true;
        return;
    }
    repeated_boundary_ = false;
    if (recording_) record_frame_end();
    if (playing_) {
        dump_frame_state();
        playback_end();
    }
}

void DiagnosticReplay::frame_begin(char site) {
    if (!recording_ && !playing_) return;
    if (repeated_boundary_) {
        repeated_boundary_ = false;
        return;
    }
    if (recording_) record_frame_begin(site);
    if (playing_) playback_begin(site);
    boundary_seen_ = true;
    last_boundary_frame_ = host_.frame_counter();
}

void DiagnosticReplay::record_frame_end() {
    dump_frame_state();
    // A fingerprint is owed only if record_frame_begin managed to queue this frame's input line.
    if (!awaiting_fingerprint_) return;
    awaiting_fingerprint_ = false;
    if (!recording_ || !segment_open_) return;
    const u64 frame = host_.frame_counter();
    if (host_.identity_epoch() != epoch_at_last_input_) {
        // The machine was replaced during the frame: its end state says nothing about its input.
        if (queue_line("X " + std::to_string(frame) + "\n")) ++frames_in_segment_;
        return;
    }
    regions_.clear();
    host_.regions(regions_);
    debug::ReplayWriter::Part parts[debug::ReplayWriter::kMaxParts];
    u32 count = 0;
    for (const DiagnosticRegion& r : regions_) {
        // One slot stays free for the battery part added after the loop, so at most kMaxParts - 1
        // regions are passed on.
        if (count == debug::ReplayWriter::kMaxParts - 1) break;
        parts[count++] = {r.data, r.size, false};
    }
    const u64 save_counter = host_.save_change_counter();
    // Battery bytes are sent when the change counter moved or a checkpoint was written since the
    // last fingerprint; otherwise an empty part with its flag set stands in for them.
    if (save_part_forced_ || save_counter != save_counter_at_last_fingerprint_) {
        host_.battery_bytes(battery_);
        parts[count++] = {battery_.data(), battery_.size(), false};
    } else {
        parts[count++] = {nullptr, 0, true};
    }
    if (!writer_->frame(frame, parts, count)) {
        note_writer_failure();
        return;
    }
    ++frames_in_segment_;
    // Updated only after the writer took the frame, so a refused one does not count its battery
    // bytes as delivered.
    save_counter_at_last_fingerprint_ = save_counter;
    save_part_forced_ = false;
}

void DiagnosticReplay::record_frame_begin(char site) {
    // Errors from the background writer are picked up here, once per frame, before anything more
    // is queued.
    const int status = writer_->status();
    if (status == 2 || status == 3) {
        stop_recording(writer_->error().value_or("unknown error"));
        return;
    }
    const u64 frame = host_.frame_counter();
    const u64 epoch = host_.identity_epoch();
    if (resync_pending_) {
        // Wait for room for a whole checkpoint before the new segment starts.
        if (writer_->free_bytes() < kCheckpointLimit) return;
        if (gap_owed_) {
            // If the gap line is refused, both flags stay set and the next frame tries again.
            // Input is not recorded until the resync succeeds.
            if (!writer_->line("G\n")) return;
            gap_owed_ = false;
        }
        resync_pending_ = false;
    }
    const bool same_machine = epoch == epoch_at_last_input_;
    const bool segment_full = frames_in_segment_ >= kFramesPerSegment;
    const u64 resync_room = std::min<u64>(config_.checkpoint_budget, kCheckpointLimit);
    bool ok = true;
    // Three cases follow: the same machine continues with at most a delta line; a replaced machine
    // gets an 'R' checkpoint inside the open segment if there is room; anything else starts a new
    // segment.
    if (segment_open_ && same_machine && !segment_full) {
        const std::string delta = host_.native_delta ? host_.native_delta() : std::string();
        // The size of the previous checkpoint serves as the estimate for the next. With a
        // resync_room of 64 and a last checkpoint of 20, a segment already holding 44 still takes
        // it, and one holding 45 does not.
        if (!delta.empty()) ok = queue_line("O " + delta + "\n");
    } else if (segment_open_ && !same_machine && !segment_full &&
               resync_room >= checkpoint_.size() + checkpoint_bytes_in_segment_) {
        const std::string delta = host_.native_delta ? host_.native_delta() : std::string();
        ok = write_checkpoint('R') && (delta.empty() || queue_line("O " + delta + "\n"));
    } else {
        // 'R' marks a replaced machine even when a full segment forces a new file. The first
        // segment, a plain rollover and a restart after a gap all get 'C', since after a gap no
        // segment is open.
        const char kind = segment_open_ && !same_machine ? 'R' : 'C';
        if (host_.native_delta) host_.native_delta();  // the full set follows
        ok = start_segment() && write_checkpoint(kind) &&
             (!host_.native_set || queue_line("N " + host_.native_set() + "\n"));
    }
    if (ok && host_.guest_settings) {
        // Every segment states them once, so that it plays back on its own, then each change.
        const std::string settings = host_.guest_settings();
        if (guest_settings_owed_ || settings != last_guest_settings_) {
            ok = queue_line("P " + settings + "\n");
            if (ok) {
                last_guest_settings_ = settings;
                guest_settings_owed_ = false;
            }
        }
    }
    if (!ok) return;
    // record_frame_end compares against this epoch to notice a machine replaced during the frame,
    // so it is taken only once the records before the input line are queued.
    epoch_at_last_input_ = epoch;
    DiagnosticFrameInput in;
    host_.capture_input(in);
    // With 32-bit int and 64-bit long long, the widest values make 145 characters plus the
    // terminator, so the line fits.
    char text[160];
    std::snprintf(text, sizeof text, "I %llu %04x %d %d %lld %u %u %u %u %u %u %c\n",
                  static_cast<unsigned long long>(frame), static_cast<unsigned>(in.keys), in.gyro_offset,
                  in.solar_level, static_cast<long long>(in.clock_offset), static_cast<unsigned>(in.view_width),
                  static_cast<unsigned>(in.view_height), static_cast<unsigned>(in.left),
                  static_cast<unsigned>(in.right), static_cast<unsigned>(in.top), static_cast<unsigned>(in.bottom),
                  site);
    if (queue_line(text)) awaiting_fingerprint_ = true;
}

// Queues a line; a refusal is handled as a writer failure.
bool DiagnosticReplay::queue_line(const std::string& text) {
    if (writer_->line(text)) return true;
    note_writer_failure();
    return false;
}

bool DiagnosticReplay::write_checkpoint(char kind) {
    std::string error;
    // The machine is serialized first because the eviction below needs the actual size.
    checkpoint_.clear();
    if (!host_.save_machine(checkpoint_, error)) {
        stop_recording("cannot serialize machine checkpoint: " + error);
        return false;
    }
    if (checkpoint_.size() >= kCheckpointLimit) {
        stop_recording("machine checkpoint exceeds the replay queue");
        return false;
    }
    // With a budget of 100, 90 held and a new checkpoint of 20, the oldest segment goes; if it
    // held 30, the total becomes 80 and the loop ends. The current segment is never evicted, so it
    // alone may exceed the budget.
    while (oldest_live_segment_ < current_segment_ &&
           config_.checkpoint_budget < checkpoint_bytes_held_ + checkpoint_.size()) {
        if (!evict_oldest()) return false;
    }
    if (!writer_->snapshot(checkpoint_.data(), checkpoint_.size(), kind) ||
        !writer_->line("T " + host_.timing_text() + "\n")) {
        note_writer_failure();
        return false;
    }
    checkpoint_bytes_in_segment_ += checkpoint_.size();
    checkpoint_bytes_held_ += checkpoint_.size();
    // Slots are reused by segment number modulo kLiveSegments. start_segment keeps no more than
    // that many segments live, so two live ones do not share a slot.
    bytes_per_segment_[current_segment_ % kLiveSegments] += checkpoint_.size();
    save_part_forced_ = true;
    return true;
}

bool DiagnosticReplay::start_segment() {
    if (segment_open_) {
        if (!writer_->end()) {
            note_writer_failure();
            return false;
        }
        segment_open_ = false;
    }
    ++current_segment_;
    // If kLiveSegments were 4, starting segment 5 while 1 is the oldest gives 4 > 3, so segment 1
    // is evicted and 2 to 5 remain.
    while (current_segment_ - oldest_live_segment_ > kLiveSegments - 1) {
        if (!evict_oldest()) return false;
    }
    checkpoint_bytes_in_segment_ = 0;
    guest_settings_owed_ = true;
    const std::string header = "VANTLE-REPLAY 1\nBUILD " + or_unknown(config_.engine_revision) + " " +
                               or_unknown(config_.executable_hash) + " " + or_unknown(config_.game_title) +
                               "\nROM " + or_unknown(config_.rom_sha1) + "\nSEGMENT " +
                               std::to_string(current_segment_) + " " + std::to_string(std::time(nullptr)) + "\n";
    const std::string path = replay_segment_path(stem_, current_segment_);
    std::vector<debug::ReplayWriter::Sidecar> copies, writes;
    // Sidecar names are the whole segment path plus a suffix; evict_oldest builds the same names,
    // so the two must change together.
    for (const auto& [source, suffix] : config_.copy_sidecars) copies.push_back({source, path + suffix});
    for (const auto& [content, suffix] : config_.written_sidecars) writes.push_back({content, path + suffix});
    if (!writer_->begin(path, header, copies, writes)) {
        note_writer_failure();
        return false;
    }
    segment_open_ = true;
    segment_begun_ = true;
    frames_in_segment_ = 0;
    if (current_segment_ == 1) {
        std::fprintf(stderr,
                     "[vantle:diagnostics] recording %s (background writer; up to one hour, %zu MiB checkpoint "
                     "budget; attach every file of this session; VANTLE_DIAGNOSTICS=0 opts out)\n",
                     path.c_str(), static_cast<size_t>(config_.checkpoint_budget / 1048576));
    }
    return true;
}

bool DiagnosticReplay::evict_oldest() {
    const std::string path = replay_segment_path(stem_, oldest_live_segment_);
    // After the first refusal no further removal is queued and the bookkeeping below is left
    // alone, so the segment still counts as live.
    bool ok = writer_->remove(path) && writer_->remove(path + ".state");
    for (const auto& sidecar : config_.copy_sidecars) ok = ok && writer_->remove(path + sidecar.second);
    for (const auto& sidecar : config_.written_sidecars) ok = ok && writer_->remove(path + sidecar.second);
    if (!ok) {
        note_writer_failure();
        return false;
    }
    u64& bytes = bytes_per_segment_[oldest_live_segment_ % kLiveSegments];
    // The total is reduced before the slot is zeroed, because bytes refers to that slot and a
    // later segment will reuse it.
    checkpoint_bytes_held_ -= bytes;
    bytes = 0;
    ++oldest_live_segment_;
    return true;
}

void DiagnosticReplay::note_writer_failure() {
    if (writer_ && writer_->status() == kWriterQueueFull) {
        ++gaps_;
        // Reports gaps 1, 2, 4, 8 and so on, so slow storage does not flood the log.
        if (is_power_of_two(gaps_)) {
            std::fprintf(stderr,
                         "[vantle:diagnostics] storage fell behind at frame %llu; replay resumes with a new "
                         "checkpoint (gaps=%llu)\n",
                         static_cast<unsigned long long>(host_.frame_counter()), static_cast<unsigned long long>(gaps_));
        }
        resync_pending_ = true;
        // Must run before segment_open_ is cleared: a gap line is owed only when a running segment
        // was cut off.
        if (segment_open_) gap_owed_ = true;
        segment_open_ = false;
        awaiting_fingerprint_ = false;
        return;
    }
    stop_recording(writer_ ? writer_->error().value_or("unknown error") : "no writer");
}

// The first call clears recording_, so later ones return at once and one reason is printed. The
// writer object is kept for shutdown to finish and release.
void DiagnosticReplay::stop_recording(const std::string& reason) {
    if (!recording_) return;
    std::fprintf(stderr, "[vantle:diagnostics] replay capture stopped: %s\n",
                 reason.empty() ? "unknown error" : reason.c_str());
    recording_ = false;
    segment_open_ = false;
    awaiting_fingerprint_ = false;
    if (writer_) writer_->end();
    if (host_.end_native_parking) host_.end_native_parking();
}

// The last records may meet a ring still draining: they are retried for up to five seconds.
bool DiagnosticReplay::queue_final(const std::string& text) {
    for (int attempt = 0; attempt < kFinalAttempts; ++attempt) {
        if (writer_->line(text)) return true;
        // Only a full queue can clear by waiting; with any other status the retries stop.
        if (writer_->status() != kWriterQueueFull) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

void DiagnosticReplay::shutdown() {
    if (playback_) playback_->close();
    if (writer_) {
        if (recording_ && segment_begun_) {
            // The end line is queued only if an owed gap line got through first, so the recording
            // cannot seem to run unbroken to its last frame.
            if (!gap_owed_ || queue_final("G\n")) queue_final("E " + std::to_string(host_.frame_counter()) + "\n");
            gap_owed_ = false;
        }
        awaiting_fingerprint_ = false;
        if (segment_open_) {
            writer_->end();
            segment_open_ = false;
        }
        const auto error = writer_->shutdown();
        // recording_ is already false if stop_recording ran, so a failure it has printed is not
        // reported again. Resetting writer_ below makes a second shutdown, such as the
        // destructor's, skip this block.
        if (error && recording_) {
            std::fprintf(stderr, "[vantle:diagnostics] replay capture incomplete: %s\n", error->c_str());
        } else if (recording_ && segment_begun_) {
            std::fprintf(stderr, "[vantle:diagnostics] replay saved: %s-*.replay (segments %u..%u, gaps=%llu)\n",
                         stem_.c_str(), oldest_live_segment_, current_segment_, static_cast<unsigned long long>(gaps_));
        }
        writer_.reset();
    }
    recording_ = false;
}

void DiagnosticReplay::dump_frame_state() {
    const DumpRange& range = dump_range();
    const u64 frame = host_.frame_counter();
    // The range includes both ends: "100-102" dumps frames 100, 101 and 102.
    if (!range.armed || frame < range.first || frame > range.last || stem_.empty()) return;
    std::vector<u8> blob;
    std::string error;
    // A dump is an optional extra: if serializing fails it is skipped without stopping the capture
    // or playback.
    if (!host_.save_machine(blob, error)) return;
    const std::string path =
        stem_ + "-frame-" + std::to_string(frame) + (playing_ ? ".replay.state" : ".record.state");
    if (FILE* f = std::fopen(path.c_str(), "wb")) {
        std::fwrite(blob.data(), 1, blob.size(), f);
        std::fclose(f);
    }
}

}  // namespace vantle
