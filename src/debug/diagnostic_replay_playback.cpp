// The playback side of DiagnosticReplay: the recorded records fed back at each frame boundary,
// checkpoints restored where the recording resynchronised, every fingerprint compared.
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <filesystem>
#include <sys/stat.h>

#include "common/file_ops.h"
#include "debug/diagnostic_replay_internal.h"
#include "debug/replay_hash.h"

namespace vantle {
namespace {

// "<stem>-NNNNNN.replay": the stem and the segment number, or false.
bool split_segment_name(const std::string& path, std::string* stem, u32* number) {
    // Works from the end of the path, so the stem may hold dashes itself. "run-000012.replay" has
    // 17 characters, which puts the dash at 17 - 14 = 3, the digits at 4 to 9 and the number at
    // 12.
    static constexpr std::size_t kTail = 7 + 7;  // "-NNNNNN" and ".replay"
    if (path.size() < kTail || path.compare(path.size() - 7, 7, ".replay") != 0) return false;
    const std::size_t dash = path.size() - kTail;
    if (path[dash] != '-') return false;
    u32 value = 0;
    // Six digits are at most 999999, so the sum cannot overflow a u32. The outputs are written
    // only after every digit has passed, so a rejected path leaves them untouched.
    for (std::size_t i = dash + 1; i < dash + 7; ++i) {
        if (path[i] < '0' || path[i] > '9') return false;
        value = value * 10 + static_cast<u32>(path[i] - '0');
    }
    *stem = path.substr(0, dash);
    *number = value;
    return true;
}

const char* site_name(char site) { return site == 'h' ? "present hook" : "runner loop"; }

// Drops the record letter and the space behind it. A record of the bare letter gives an empty
// string.
std::string rest_of(const std::string& line) { return line.size() > 2 ? line.substr(2) : std::string(); }

// The message of a record too long to read, named by its first letter.
std::string too_long_message(char kind) {
    const std::string what = kind == 'I' ? "invalid input record: " : kind == 'H' ? "invalid fingerprint record: "
                             : kind == 'S' ? "invalid checkpoint record: "
                                           : "unexpected record: ";
    return what + "a line longer than 16 MiB";
}

// Like every state file: written beside the target, forced to the device and moved over it, so
// an older copy is never left half overwritten.
bool save_divergent_machine(const std::vector<u8>& machine) {
    // A relative path, so the file lands in the working directory; that is why "." is the
    // directory synced after the move.
    static const std::string target = "replay-divergence.state";
    const std::string temp = target + ".tmp";
    int code = 0;
    if (debug::write_file_synced(temp, machine.data(), machine.size(), &code) != debug::SyncedWrite::done) {
        debug::file_ops().remove(temp);
        return false;
    }
    std::string error;
    if (!debug::replace_file_preserving(temp, target, &error)) return false;
    debug::file_ops().sync_directory(".");
    return true;
}

}  // namespace

// Builds the line from pieces of at most 511 characters, going on until one ends in a newline. On
// too_long, `out` keeps what was read so far, and callers take the record letter for their message
// from it. An empty line is reported as none, just like the end of the file, so a caller that gets
// Read::line can use line[0] without a check.
DiagnosticReplay::Playback::Read DiagnosticReplay::Playback::next_line(std::string& out) {
    out.clear();
    char piece[512];
    bool ended = false;
    while (std::fgets(piece, sizeof piece, text) != nullptr) {
        out += piece;
        // The extra 1 leaves room for the newline: a line of exactly kLongestLine characters still
        // passes.
        if (out.size() > kLongestLine + 1) return Read::too_long;
        if (!out.empty() && out.back() == '\n') {
            ended = true;
            break;
        }
    }
    if (!ended) return std::ferror(text) ? Read::error : Read::none;
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    return out.empty() ? Read::none : Read::line;
}

// Clearing both pointers makes a second call harmless, which matters because finishing, failing,
// opening the next segment and the destructor all end up here.
void DiagnosticReplay::Playback::close() {
    if (text != nullptr) std::fclose(text);
    if (checkpoints != nullptr) std::fclose(checkpoints);
    text = checkpoints = nullptr;
}

bool DiagnosticReplay::start_playback(const std::string& path, const DiagnosticReplayConfig& config,
                                      DiagnosticReplayHost host) {
    config_ = config;
    // The host must be in place before the first check below, because fail_playback asks it for
    // the frame counter.
    host_ = std::move(host);
    playback_ = std::make_unique<Playback>();
    playing_ = true;
    std::error_code error;
    // The stem is taken from the absolute path, so later segments are still found if the working
    // directory changes during playback.
    const std::string absolute = std::filesystem::absolute(path, error).string();
    u32 number = 0;
    if (error || !split_segment_name(absolute, &playback_->stem, &number)) {
        fail_playback("replay path must name a <stem>-NNNNNN.replay segment");
        return false;
    }
    stem_ = playback_->stem;
    if (!playback_open_segment(number, false)) {
        // If playback_open_segment has already reported a more exact cause, such as a bad header
        // or the wrong ROM, this message is dropped: fail_playback keeps only the first failure.
        // It is printed when the segment file does not exist.
        fail_playback("cannot open " + absolute + " and its .state checkpoint file");
        return false;
    }
    std::fprintf(stderr, "[vantle:diagnostics] replaying %s\n", absolute.c_str());
    return true;
}

// `following`: the segment after the one played, where a missing or cut header (a recording
// killed while starting it) means the recording ends here.
bool DiagnosticReplay::playback_open_segment(u32 number, bool following) {
    Playback& p = *playback_;
    const std::string path = replay_segment_path(p.stem, number);
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) return false;
    std::FILE* text = std::fopen(path.c_str(), "rb");
    std::FILE* checkpoints = std::fopen((path + ".state").c_str(), "rb");
    if (text == nullptr || checkpoints == nullptr) {
        if (text != nullptr) std::fclose(text);
        if (checkpoints != nullptr) std::fclose(checkpoints);
        if (!following) fail_playback("cannot open " + path + " and its .state checkpoint file");
        return false;
    }
    // The files of the segment being played are closed only once both new ones are open, so a
    // missing next segment leaves the current state untouched.
    p.close();
    p.text = text;
    p.checkpoints = checkpoints;
    p.segment = number;
    std::string lines[4];
    // The first line must match exactly, while the other three only need their prefix. The substr
    // and compare offsets below rely on this: 4 skips "ROM " and 6 skips "BUILD ".
    static constexpr const char* kStarts[4] = {"VANTLE-REPLAY 1", "BUILD ", "ROM ", "SEGMENT "};
    for (int i = 0; i < 4; ++i) {
        const bool whole = p.next_line(lines[i]) == Playback::Read::line;
        const bool fits = i == 0 ? lines[i] == kStarts[0] : lines[i].rfind(kStarts[i], 0) == 0;
        if (!whole && following) {
            p.close();
            return false;
        }
        if (!whole || !fits) {
            fail_playback("invalid or truncated replay header in " + path);
            return false;
        }
    }
    const std::string recorded_rom = lines[2].substr(4);
    // An empty configured hash skips the ROM check. A different ROM ends playback, while a
    // different build below only gives a warning.
    if (!config_.rom_sha1.empty() && recorded_rom != config_.rom_sha1) {
        fail_playback("recorded ROM " + recorded_rom + " differs from the loaded ROM " + config_.rom_sha1);
        return false;
    }
    const std::string build = config_.engine_revision + " " + config_.executable_hash;
    // Compares only as many characters as the running build's text has, so anything recorded after
    // the revision and hash does not cause the warning.
    if (lines[1].compare(6, build.size(), build) != 0) {
        std::fprintf(stderr,
                     "[vantle:diagnostics] WARNING: recorded %s; replaying with BUILD %s %s. A divergence may be a "
                     "build difference.\n",
                     lines[1].c_str(), config_.engine_revision.c_str(), config_.executable_hash.c_str());
    }
    return true;
}

// Reads records up to and including the next input record, which completes the frame boundary. The
// records before it only collect state in Playback; playback_input then applies it in a fixed
// order. At the end of a segment the loop moves on to the next one, and playback finishes when
// there is none.
void DiagnosticReplay::playback_begin(char site) {
    if (finished_ || failed_) return;
    Playback& p = *playback_;
    std::string line;
    for (;;) {
        const Playback::Read read = p.next_line(line);
        if (read == Playback::Read::error) return fail_playback("replay read failed");
        if (read == Playback::Read::too_long) return fail_playback(too_long_message(line.empty() ? '?' : line[0]));
        if (read == Playback::Read::none) {
            if (playback_open_segment(p.segment + 1, true)) continue;
            if (failed_) return;
            return finish_playback(" (last segment " + std::to_string(p.segment) + ")");
        }
        switch (line[0]) {
        case 'E':
            return finish_playback("; the session ended normally");
        case 'G':
            // The recording lost records here, so the running machine can no longer be trusted to
            // match; the flag makes the next checkpoint of either kind get loaded.
            p.resync_pending = true;
            continue;
        case 'N':
            // A full set replaces whatever was collected before it, whereas each 'O' record is
            // appended with a space. "N a" followed by "O b" gives "a b"; "O a" and "O b" alone
            // give " a b", ready to be put behind the host's current set.
            p.native = rest_of(line);
            p.native_set_pending = true;
            continue;
        case 'O':
            p.native += " " + rest_of(line);
            p.native_delta_pending = true;
            continue;
        case 'S':
            if (!playback_checkpoint(line)) return;
            // Scheduling text belongs to the checkpoint before it, so a new checkpoint discards
            // the old text and a 'T' record has to follow its 'S' to take effect.
            p.timing.clear();
            continue;
        case 'T':
            p.timing = rest_of(line);
            continue;
        case 'P':
            p.guest_settings = rest_of(line);
            p.guest_settings_pending = true;
            continue;
        case 'I':
            // The result is not needed here, since a failure is already noted in failed_ and stops
            // the following calls.
            playback_input(line, site);
            return;
        default:
            return fail_playback("unexpected record: " + line);
        }
    }
}

// Checks one input record, then applies in order the input, the checkpoint if one is due, the
// native set and the guest settings. The frame number is compared last, because restoring a
// checkpoint can change the machine's counter.
bool DiagnosticReplay::playback_input(const std::string& line, char site) {
    Playback& p = *playback_;
    unsigned long long frame = 0;
    unsigned keys = 0, width = 0, height = 0, left = 0, right = 0, top = 0, bottom = 0;
    int gyro = 0, solar = 0;
    long long clock = 0;
    char recorded_site = 0;
    const int n = std::sscanf(line.c_str(), "I %llu %x %d %d %lld %u %u %u %u %u %u %c", &frame, &keys, &gyro, &solar,
                              &clock, &width, &height, &left, &right, &top, &bottom, &recorded_site);
    // The view must be the 240 by 160 screen plus its margins: a width of 432 fits left 96 and
    // right 96, as 240 + 96 + 96 = 432. The sums are made in 64 bits so that huge margins cannot
    // wrap round to a fitting value. The 65535 limits also keep the u16 casts below lossless.
    const bool valid = n == 12 && (recorded_site == 'h' || recorded_site == 'l') && keys <= 0x3FF && solar >= -1 &&
                       solar <= 255 && width >= 240 && width <= 65535 && height >= 160 && height <= 65535 &&
                       u64{width} == 240ull + left + right && u64{height} == 160ull + top + bottom;
    if (!valid) {
        fail_playback("invalid input record: " + line);
        return false;
    }
    // A record with a checkpoint in front of it is excused from this check; otherwise both runs
    // must reach the boundary at the same place.
    if (!p.checkpoint_loaded && recorded_site != site) {
        fail_playback("FIRST DIVERGENCE: frame " + std::to_string(frame) + " reached at the " + site_name(site) +
                      " but recorded at the " + site_name(recorded_site));
        return false;
    }
    DiagnosticFrameInput in;
    in.keys = static_cast<u16>(keys);
    in.gyro_offset = gyro;
    in.solar_level = solar;
    in.clock_offset = clock;
    in.view_width = static_cast<u16>(width);
    in.view_height = static_cast<u16>(height);
    in.left = static_cast<u16>(left);
    in.right = static_cast<u16>(right);
    in.top = static_cast<u16>(top);
    in.bottom = static_cast<u16>(bottom);
    host_.apply_input(in);
    if (p.checkpoint_loaded) {
        p.checkpoint_loaded = false;
        const bool first = p.first_checkpoint_required;
        p.first_checkpoint_required = false;
        // An 'R' checkpoint is always loaded. A 'C' one is loaded only at the start of playback or
        // after a gap; otherwise the running machine carries on, so a divergence is not hidden by
        // restoring good state over it.
        if (p.checkpoint_kind == 'R' || p.resync_pending) {
            std::string reason;
            if (!host_.load_machine(p.checkpoint, reason)) {
                fail_playback("checkpoint does not load in this build: " + reason);
                return false;
            }
            if (!p.timing.empty() && !host_.apply_timing(p.timing)) {
                fail_playback("invalid scheduling record for the checkpoint");
                return false;
            }
            // The input was applied before the load, so it is set again on the machine that has
            // just replaced the old one.
            host_.apply_input(in);
            host_.request_unwind();
            std::fprintf(stderr, "[vantle:diagnostics] replay %s checkpoint (segment %u, frame %llu)\n",
                         p.checkpoint_kind == 'R' && !first ? "restored recorded" : "synchronized to", p.segment,
                         static_cast<unsigned long long>(host_.frame_counter()));
        }
        p.last_checkpoint_segment = p.segment;
        p.last_checkpoint_frame = host_.frame_counter();
        // Reached even when a 'C' checkpoint was not loaded, so the last-checkpoint values name
        // the nearest one recorded before a divergence.
        p.resync_pending = false;
    } else if (p.first_checkpoint_required) {
        fail_playback("segment " + std::to_string(p.segment) + " does not begin with a machine checkpoint");
        return false;
    }
    // Runs after the checkpoint, so a delta is added to the set the host has at that point. A
    // refused set gives only a warning, unlike refused guest settings, which end playback.
    if (host_.apply_native_set) {
        std::string wanted;
        if (p.native_set_pending) {
            wanted = p.native;
        } else if (p.native_delta_pending) {
            wanted = (host_.native_set ? host_.native_set() : std::string()) + p.native;
        }
        if (p.native_set_pending || p.native_delta_pending) {
            std::string reason;
            if (!host_.apply_native_set(wanted, reason))
                std::fprintf(stderr, "[vantle:diagnostics] WARNING: %s; native-code coverage differs from the recording\n",
                             reason.c_str());
        }
    }
    // Cleared even when the host takes no native sets, so that old text never mixes with later
    // records.
    p.native.clear();
    p.native_set_pending = p.native_delta_pending = false;
    if (p.guest_settings_pending) {
        p.guest_settings_pending = false;
        if (!host_.apply_guest_settings || !host_.apply_guest_settings(p.guest_settings)) {
            fail_playback("the game's settings of the recording do not apply here: " + p.guest_settings);
            return false;
        }
    }
    if (host_.frame_counter() != frame) {
        fail_playback("FIRST DIVERGENCE: recorded input for frame " + std::to_string(frame) +
                      " but the machine reached frame " + std::to_string(host_.frame_counter()));
        return false;
    }
    // Set only once the whole record was accepted; without it playback_end reads nothing, which
    // keeps input and fingerprint records paired.
    awaiting_fingerprint_ = true;
    return true;
}

void DiagnosticReplay::playback_end() {
    if (!awaiting_fingerprint_ || failed_ || finished_) return;
    awaiting_fingerprint_ = false;
    Playback& p = *playback_;
    std::string line;
    const Playback::Read read = p.next_line(line);
    if (read == Playback::Read::too_long) return fail_playback(too_long_message(line.empty() ? '?' : line[0]));
    if (read != Playback::Read::line) {
        struct stat info {};
        // A following segment proves that the recording went on after this point. The frame goes
        // uncompared, and the next playback_begin hits the same end of file and opens that
        // segment.
        if (::stat(replay_segment_path(p.stem, p.segment + 1).c_str(), &info) == 0) {
            p.resync_pending = true;  // the rest of this segment was lost
            return;
        }
        return fail_playback(
            "INCOMPLETE: the final recorded input has no fingerprint, so the recorded frame never completed (hang, "
            "crash or kill). The replay executed that input; this frame is where to look");
    }
    // The frame has no fingerprint to compare, so it is not counted as matched.
    if (line[0] == 'X') return;
    if (line[0] == 'G') {
        p.resync_pending = true;
        return;
    }
    if (line[0] == 'E') return finish_playback("; the session ended normally");
    playback_compare(line);
}

void DiagnosticReplay::playback_compare(const std::string& line) {
    Playback& p = *playback_;
    unsigned long long frame = 0;
    int used = 0;
    if (std::sscanf(line.c_str(), "H %llu%n", &frame, &used) != 1) return fail_playback("invalid fingerprint record: " + line);
    std::vector<u64> recorded;
    // %n gives the characters consumed by each hash, so the loop steps through any number of them
    // and stops at the end or at the first text that is not hexadecimal.
    for (const char* at = line.c_str() + used;;) {
        unsigned long long hash = 0;
        int more = 0;
        if (std::sscanf(at, " %llx%n", &hash, &more) != 1) break;
        recorded.push_back(hash);
        at += more;
    }
    regions_.clear();
    host_.regions(regions_);
    host_.battery_bytes(battery_);
    // The save data is hashed as one more region at the end, so a record holds one hash more than
    // the host has regions. The region points into battery_, which must not change until the
    // hashes are done.
    regions_.push_back({"save", battery_.data(), battery_.size(), false});
    if (regions_.size() != recorded.size()) {
        return fail_playback("damaged fingerprint record at frame " + std::to_string(frame) + " (" +
                             std::to_string(recorded.size()) + " region hashes where " +
                             std::to_string(regions_.size()) + " belong): " + line);
    }
    // A wrong frame number is a divergence even if every region matches.
    bool match = host_.frame_counter() == frame;
    std::string detail, bookkeeping;
    for (std::size_t i = 0; i < regions_.size(); ++i) {
        const DiagnosticRegion& r = regions_[i];
        const bool same = debug::replay_hash(r.data, r.size) == recorded[i];
        detail += std::string(" ") + r.name + (same ? "=match" : "=DIFFERS");
        if (same) continue;
        // A bookkeeping region that differs is only noted, for the first three such frames; any
        // other difference is a divergence.
        if (r.bookkeeping) {
            bookkeeping += (bookkeeping.empty() ? "" : ",") + std::string(r.name);
        } else {
            match = false;
        }
    }
    if (match) {
        ++matched_frames_;
        report_progress();
        if (!bookkeeping.empty() && ++bookkeeping_notes_ <= 3)
            std::fprintf(stderr,
                         "[vantle:diagnostics] note: frame %llu matches; host bookkeeping differs (%s), as expected "
                         "after a resync\n",
                         frame, bookkeeping.c_str());
        return;
    }
    std::fprintf(stderr,
                 "[vantle:diagnostics] FIRST DIVERGENCE after recorded frame %llu (machine frame %llu, %llu frames "
                 "matched; last checkpoint segment %u frame %llu):%s\n",
                 frame, static_cast<unsigned long long>(host_.frame_counter()),
                 static_cast<unsigned long long>(matched_frames_), p.last_checkpoint_segment,
                 static_cast<unsigned long long>(p.last_checkpoint_frame), detail.c_str());
    std::vector<u8> machine;
    std::string reason;
    if (host_.save_machine(machine, reason) && save_divergent_machine(machine))
        std::fprintf(stderr, "[vantle:diagnostics] saved the divergent machine to replay-divergence.state\n");
    fail_playback("checkpoint mismatch");
}

bool DiagnosticReplay::playback_checkpoint(const std::string& line) {
    Playback& p = *playback_;
    unsigned long long offset = 0, size = 0, hash = 0;
    char kind = 0;
    // Sizes from 1 byte to 64 MiB are accepted, which bounds the allocation below whatever the
    // record says.
    if (std::sscanf(line.c_str(), "S %llu %llu %llx %c", &offset, &size, &hash, &kind) != 4 ||
        (kind != 'C' && kind != 'R') || size < 1 || size > (64ull << 20)) {
        fail_playback("invalid checkpoint record: " + line);
        return false;
    }
    p.checkpoint.assign(size, 0);
    // The offset is checked before the cast because a larger value would turn into a negative
    // off_t.
    const bool read = offset <= static_cast<unsigned long long>(INT64_MAX) &&
                      ::fseeko(p.checkpoints, static_cast<off_t>(offset), SEEK_SET) == 0 &&
                      std::fread(p.checkpoint.data(), 1, size, p.checkpoints) == size;
    if (read && debug::replay_hash(p.checkpoint.data(), size) == hash) {
        // Only marks the checkpoint as ready; playback_input decides whether to load it. Of
        // several checkpoints before one input, the last one counts.
        p.checkpoint_loaded = true;
        p.checkpoint_kind = kind;
        return true;
    }
    fail_playback("missing or damaged machine checkpoint in segment " + std::to_string(p.segment));
    return false;
}

// A long segment plays for minutes: a line every few seconds says how far it got.
void DiagnosticReplay::report_progress() {
    using Clock = std::chrono::steady_clock;
    Playback& p = *playback_;
    const Clock::time_point now = Clock::now();
    // The first matched frame only starts the clock, so a replay shorter than five seconds prints
    // no progress.
    if (p.progress_due == Clock::time_point{}) {
        p.progress_due = now + kProgressInterval;
        return;
    }
    if (now < p.progress_due) return;
    // Counted from now and not from the missed time, so a long pause is followed by one line
    // instead of a burst.
    p.progress_due = now + kProgressInterval;
    std::fprintf(stderr, "[vantle:diagnostics] replaying: %llu frames matched (segment %u, frame %llu)\n",
                 static_cast<unsigned long long>(matched_frames_), p.segment,
                 static_cast<unsigned long long>(host_.frame_counter()));
    std::fflush(stderr);
}

// Ends playback for good: with finished_ set, playback_begin and playback_end return before they
// touch the closed files.
void DiagnosticReplay::finish_playback(const std::string& how) {
    finished_ = true;
    playback_->close();
    std::fprintf(stderr, "[vantle:diagnostics] replay MATCHED: all %llu recorded frames reproduced bit-identically%s\n",
                 static_cast<unsigned long long>(matched_frames_), how.c_str());
    std::fflush(stderr);
}

void DiagnosticReplay::fail_playback(const std::string& message) {
    // The first failure wins, so a caller may report a general message after a more exact one.
    if (failed_) return;
    failed_ = true;
    awaiting_fingerprint_ = false;
    // The host may have come without a frame counter; frame 0 is printed then.
    const u64 frame = host_.frame_counter ? host_.frame_counter() : 0;
    std::fprintf(stderr, "[vantle:diagnostics] replay FAILED at frame %llu: %s\n", static_cast<unsigned long long>(frame),
                 message.c_str());
    std::fflush(stderr);
    if (playback_) playback_->close();
}

}  // namespace vantle
