// The replay writer's worker thread: it drains the ring in order into the open segment's text
// file and checkpoint file, copies sidecars, deletes evicted files, and flushes at most every
// 100 ms. Any failed file operation sets status 3, closes the files and ends the thread.
//
// What a SIGKILL leaves behind: a segment header is flushed as soon as it is written, a checkpoint
// blob is flushed before its S line is printed, and sidecars are written under a temporary name
// and renamed, so every S line on disk has its whole blob and every sidecar is whole or absent.
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "common/file_ops.h"
#include "debug/replay_hash.h"
#include "debug/replay_writer_internal.h"

namespace vantle::debug {
namespace {

using Clock = std::chrono::steady_clock;
constexpr size_t kFileBuffer = 64 * 1024;
constexpr auto kIdleSleep = std::chrono::milliseconds(2);
// The comparison in run is strict, so 99,999,999 ns lets a flush through once a full 100 ms has
// gone by, and not a nanosecond earlier.
constexpr auto kFlushInterval = std::chrono::nanoseconds(99'999'999);

class Worker {
public:
    explicit Worker(ReplayWriter::Impl& w) : w_(w), text_buffer_(kFileBuffer), state_buffer_(kFileBuffer) {
        // Test hook that slows each frame record by this many microseconds. Text with no leading
        // number gives 0, which means no delay.
        if (const char* delay = std::getenv("VANTLE_DIAGNOSTICS_TEST_WRITER_DELAY_US")) {
            delay_us_ = std::strtoull(delay, nullptr, 10);
        }
    }

    void run() {
        last_flush_ = Clock::now();
        for (;;) {
            const u64 tail = w_.tail.load(std::memory_order_relaxed);
            if (tail == w_.head.load(std::memory_order_acquire)) {
                // The second look at head matters. The producer may queue a last record between
                // the first load and its stop request; once stop reads true with acquire, every
                // earlier head store is visible, so an equal tail means nothing is left.
                if (w_.stop_requested.load(std::memory_order_acquire) &&
                    tail == w_.head.load(std::memory_order_acquire)) {
                    if (!close_files()) w_.fail(kWriterFileFailed);
                    return;
                }
                std::this_thread::sleep_for(kIdleSleep);
            } else {
                RecordHeader h;
                w_.read_ring(tail, &h, sizeof h);
                if (!handle(h, tail + sizeof h)) {
                    w_.fail(kWriterFileFailed);
                    close_files();
                    return;
                }
                // Released only after the record is handled, because the handlers read payload
                // straight out of the ring and the producer may overwrite anything behind tail.
                w_.tail.store(tail + sizeof h + h.payload_bytes, std::memory_order_release);
            }
            // last_flush_ moves only when a flush happens, so the first write after a quiet spell
            // is flushed right away. Idle passes come through here too, which gets the last lines
            // out when no more records arrive.
            if (unflushed_ && Clock::now() - last_flush_ > kFlushInterval && !flush()) {
                w_.fail(kWriterFileFailed);
                close_files();
                return;
            }
        }
    }

private:
    bool handle(const RecordHeader& h, u64 payload) {
        switch (h.kind) {
        case kRecordBegin: return begin(payload, h.payload_bytes);
        case kRecordCheckpoint: return checkpoint(h, payload);
        case kRecordLine: return line(payload, h.payload_bytes);
        case kRecordFrame: return frame(h, payload);
        case kRecordRemove: return remove(payload, h.payload_bytes);
        case kRecordEnd: return close_files();
        default: return false;
        }
    }

    // Reads one length-prefixed text of a begin payload; false when it runs past the payload.
    bool take_text(u64& pos, u64 end, std::string& out) {
        u32 n = 0;
        // The length is compared with what is left before the resize, so a bad one cannot cause a
        // huge allocation or a read past the payload. pos never passes end, which keeps the
        // unsigned difference from wrapping.
        if (!take_u32(pos, end, n) || end - pos < n) return false;
        out.resize(n);
        w_.read_ring(pos, out.data(), n);
        pos += n;
        return true;
    }
    bool take_u32(u64& pos, u64 end, u32& out) {
        if (end - pos < sizeof out) return false;
        w_.read_ring(pos, &out, sizeof out);
        pos += sizeof out;
        return true;
    }

    bool begin(u64 pos, u64 size) {
        const u64 end = pos + size;
        std::string path, header;
        u32 copies = 0, writes = 0;
        if (!take_text(pos, end, path) || !take_text(pos, end, header) || !take_u32(pos, end, copies) ||
            !take_u32(pos, end, writes)) {
            return false;
        }
        if (!close_files()) return false;
        // An absent part repeats the hash in its slot, so nothing may carry over from the previous
        // segment. A part absent from the first frame prints as zeros.
        for (u64& hash : last_hash_) hash = 0;
        text_ = open_buffered(path, text_buffer_);
        state_ = text_ ? open_buffered(path + ".state", state_buffer_) : nullptr;
        if (!text_ || !state_) return false;
        if (!write_all(text_, header.data(), header.size()) || std::fflush(text_) != 0) return false;
        std::string first, second;
        // An index below copies selects the copy list. With two copies and one write, entries 0
        // and 1 are copied and entry 2 is written.
        for (u32 i = 0; i < copies + writes; ++i) {
            if (!take_text(pos, end, first) || !take_text(pos, end, second)) return false;
            if (!(i < copies ? copy_sidecar(first, second) : write_sidecar(first, second))) return false;
        }
        offset_ = 0;
        return true;
    }

    bool checkpoint(const RecordHeader& h, u64 pos) {
        if (!text_) return false;
        ReplayHash hash;
        bool ok = true;
        // The payload may wrap, so hash and file both take it in one or two pieces, in order. Once
        // a write fails, ok keeps the later piece from being written.
        w_.for_each_piece(pos, h.payload_bytes, [&](const u8* p, u64 n) {
            hash.update(p, n);
            ok = ok && write_all(state_, p, n);
        });
        if (!ok || std::fflush(state_) != 0) return false;
        // The offset is where the blob starts in the checkpoint file. After a 1,000-byte blob at
        // offset 0, a 500-byte one is listed with offset 1000 and leaves offset_ at 1500.
        if (std::fprintf(text_, "S %llu %llu %016llx %c\n", static_cast<unsigned long long>(offset_),
                         static_cast<unsigned long long>(h.payload_bytes),
                         static_cast<unsigned long long>(hash.finish()), h.checkpoint_kind) < 0) {
            return false;
        }
        offset_ += h.payload_bytes;
        unflushed_ = true;
        return true;
    }

    bool line(u64 pos, u64 size) {
        if (!text_) return false;
        bool ok = true;
        w_.for_each_piece(pos, size, [&](const u8* p, u64 n) { ok = ok && write_all(text_, p, n); });
        unflushed_ = true;
        return ok;
    }

    bool frame(const RecordHeader& h, u64 pos) {
        if (!text_ || h.part_count > ReplayWriter::kMaxParts) return false;
        if (delay_us_ > 0) std::this_thread::sleep_for(std::chrono::microseconds(delay_us_));
        // Room for the letter and space, a 20-digit frame number, 12 hashes of 17 characters each
        // with their space, and the newline: 227 characters at most in 244 bytes.
        char text[16 + 24 + 17 * ReplayWriter::kMaxParts];
        int n = std::snprintf(text, sizeof text, "H %llu", static_cast<unsigned long long>(h.frame));
        for (u32 i = 0; i < h.part_count; ++i) {
            if ((h.absent_mask & (1u << i)) == 0) {
                ReplayHash hash;
                w_.for_each_piece(pos, h.part_sizes[i], [&](const u8* p, u64 size) { hash.update(p, size); });
                pos += h.part_sizes[i];
                last_hash_[i] = hash.finish();
            }
            n += std::snprintf(text + n, sizeof text - static_cast<size_t>(n), " %016llx",
                               static_cast<unsigned long long>(last_hash_[i]));
        }
        text[n++] = '\n';
        unflushed_ = true;
        return write_all(text_, text, static_cast<size_t>(n));
    }

    bool remove(u64 pos, u64 size) {
        std::string path(size, '\0');
        w_.read_ring(pos, path.data(), size);
        // A file already gone counts as removed.
        return std::remove(path.c_str()) == 0 || errno == ENOENT;
    }

    static FILE* open_buffered(const std::string& path, std::vector<char>& buffer) {
        FILE* f = std::fopen(path.c_str(), "wb");
        // The stream borrows the buffer, so the Worker's vectors must outlive it; each return from
        // run closes the files first. setvbuf has to come before any other operation on the
        // stream.
        if (f && std::setvbuf(f, buffer.data(), _IOFBF, buffer.size()) != 0) {
            std::fclose(f);
            return nullptr;
        }
        return f;
    }

    static bool write_all(FILE* f, const void* data, size_t size) {
        return size == 0 || std::fwrite(data, 1, size, f) == size;
    }

    // Writes a whole file under a temporary name and renames it, so a sidecar is whole or absent.
    template <typename Fill>
    static bool write_replacing(const std::string& dest, Fill&& fill) {
        const std::string temp = dest + ".tmp";
        int fd = -1;
        if (open_temporary(temp, &fd) != 0) return false;
        FILE* out = ::fdopen(fd, "wb");
        if (!out) {
            ::close(fd);
            std::remove(temp.c_str());
            return false;
        }
        bool ok = fill(out);
        // fclose runs even after a failed fill, and its result counts because buffered bytes may
        // first reach the file there.
        ok = (std::fclose(out) == 0) && ok;
        if (ok && std::rename(temp.c_str(), dest.c_str()) == 0) return true;
        std::remove(temp.c_str());
        return false;
    }

    static bool copy_sidecar(const std::string& source, const std::string& dest) {
        FILE* in = std::fopen(source.c_str(), "rb");
        // A source that does not exist is no failure; the destination is left as it is.
        if (!in) return errno == ENOENT;
        const bool ok = write_replacing(dest, [in](FILE* out) {
            char block[8192];
            for (;;) {
                const size_t got = std::fread(block, 1, sizeof block, in);
                if (!write_all(out, block, got)) return false;
                // A short read is the end or an error, and ferror tells which. A source of exactly
                // 8,192 bytes takes a second read, of 0 bytes.
                if (got < sizeof block) return std::ferror(in) == 0;
            }
        });
        std::fclose(in);
        return ok;
    }

    static bool write_sidecar(const std::string& content, const std::string& dest) {
        return write_replacing(dest, [&](FILE* out) { return write_all(out, content.data(), content.size()); });
    }

    bool flush() {
        last_flush_ = Clock::now();
        unflushed_ = false;
        bool ok = true;
        // ok comes last in each expression so that a failure on one file does not skip the other.
        if (state_) ok = std::fflush(state_) == 0 && ok;
        if (text_) ok = std::fflush(text_) == 0 && ok;
        return ok;
    }

    // Closes the checkpoint file, then the segment text; true with nothing open.
    bool close_files() {
        bool ok = true;
        if (state_) ok = std::fclose(state_) == 0 && ok;
        if (text_) ok = std::fclose(text_) == 0 && ok;
        // Cleared even after a failure: fclose ends the stream either way, and a second call must
        // find nothing to close.
        state_ = text_ = nullptr;
        unflushed_ = false;
        return ok;
    }

    ReplayWriter::Impl& w_;
    std::vector<char> text_buffer_;
    std::vector<char> state_buffer_;
    FILE* text_ = nullptr;
    FILE* state_ = nullptr;
    u64 offset_ = 0;
    u64 last_hash_[ReplayWriter::kMaxParts] = {};
    u64 delay_us_ = 0;
    bool unflushed_ = false;
    Clock::time_point last_flush_;
};

}  // namespace

void ReplayWriter::Impl::run() {
    Worker(*this).run();
}

}  // namespace vantle::debug
