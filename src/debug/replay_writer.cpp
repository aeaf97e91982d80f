// The producer side of the replay writer: records are copied into the ring and published with a
// release store of head; the worker's tail, read with acquire, says which space is free again.
#include "debug/replay_writer.h"

#include <cstring>
#include <system_error>

#include "debug/replay_writer_internal.h"

namespace vantle::debug {
namespace {

struct Piece {
    const void* data;
    u64 size;
};

void append_text(std::string& out, const std::string& text) {
    const u32 n = static_cast<u32>(text.size());
    out.append(reinterpret_cast<const char*>(&n), sizeof n);
    out.append(text);
}

void append_u32(std::string& out, u32 value) { out.append(reinterpret_cast<const char*>(&value), sizeof value); }

}  // namespace

void ReplayWriter::Impl::read_ring(u64 pos, void* out, u64 size) const {
    u8* dst = static_cast<u8*>(out);
    for_each_piece(pos, size, [&](const u8* src, u64 n) {
        std::memcpy(dst, src, n);
        dst += n;
    });
}

namespace {

// Positions grow without bound and wrap only here. With 33,554,432 ring bytes, five bytes at
// position 33,554,430 put two at the end of the ring and three at its start. The caller must have
// checked the room, since nothing here looks at tail.
void write_ring(std::vector<u8>& ring, u64 pos, const void* data, u64 size) {
    const u8* src = static_cast<const u8*>(data);
    const u64 at = pos % ReplayWriter::kRingBytes;
    const u64 first = size < ReplayWriter::kRingBytes - at ? size : ReplayWriter::kRingBytes - at;
    std::memcpy(ring.data() + at, src, first);
    if (size > first) std::memcpy(ring.data(), src + first, size - first);
}

// Copies the header and pieces in as one record and returns true, or leaves the ring and both
// positions untouched and returns false; each refusal comes before the first write_ring call.
// payload_bytes is filled in here from the pieces, so callers leave it alone.
bool queue(ReplayWriter::Impl& w, RecordHeader& header, const Piece* pieces, u32 count) {
    if (w.stop_requested.load(std::memory_order_relaxed)) return false;
    if (w.status.load(std::memory_order_acquire) != kWriterHealthy) return false;
    u64 payload = 0;
    for (u32 i = 0; i < count; ++i) payload += pieces[i].size;
    header.payload_bytes = payload;
    const u64 total = sizeof(RecordHeader) + payload;
    // A record larger than the largest possible free space would never fit, however far the worker
    // drains, so it is a permanent failure and not a full ring. The limit is 33,554,431 bytes,
    // header included.
    if (total > ReplayWriter::kRingBytes - 1) {
        w.fail(kWriterInvalid);
        return false;
    }
    // Acquire pairs with the worker's release store of tail, so bytes counted as free are ones it
    // has finished reading.
    const u64 used = w.write_position - w.tail.load(std::memory_order_acquire);
    if (ReplayWriter::kRingBytes - 1 - used < total) {
        w.queue_full = true;
        return false;
    }
    for (u32 i = 0; i < count; ++i) {
        if (pieces[i].size != 0 && pieces[i].data == nullptr) {
            w.fail(kWriterInvalid);
            return false;
        }
    }
    u64 pos = w.write_position;
    write_ring(w.ring, pos, &header, sizeof header);
    pos += sizeof header;
    for (u32 i = 0; i < count; ++i) {
        if (pieces[i].size == 0) continue;
        write_ring(w.ring, pos, pieces[i].data, pieces[i].size);
        pos += pieces[i].size;
    }
    w.write_position = pos;
    w.queue_full = false;
    // Publishing last, after every byte is in place, means the worker never sees part of a record.
    w.head.store(pos, std::memory_order_release);
    return true;
}

}  // namespace

ReplayWriter::ReplayWriter(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

std::unique_ptr<ReplayWriter> ReplayWriter::create() {
    auto impl = std::make_unique<Impl>();
    Impl* raw = impl.get();
    try {
        // The thread keeps the raw pointer, which stays valid when the unique_ptr moves into the
        // ReplayWriter: ownership moves, the object does not.
        raw->worker = std::thread([raw] { raw->run(); });
    } catch (const std::system_error&) {
        return nullptr;
    }
    return std::unique_ptr<ReplayWriter>(new ReplayWriter(std::move(impl)));
}

ReplayWriter::~ReplayWriter() { shutdown(); }

bool ReplayWriter::begin(const std::string& segment_path, const std::string& header,
                         const std::vector<Sidecar>& copies, const std::vector<Sidecar>& writes) {
    // The order here is the contract with Worker::begin: path, header text, both counts, then the
    // copy pairs followed by the write pairs. The worker tells the two lists apart by the counts
    // alone.
    std::string payload;
    append_text(payload, segment_path);
    append_text(payload, header);
    append_u32(payload, static_cast<u32>(copies.size()));
    append_u32(payload, static_cast<u32>(writes.size()));
    for (const auto* list : {&copies, &writes}) {
        for (const Sidecar& s : *list) {
            append_text(payload, s.first);
            append_text(payload, s.second);
        }
    }
    RecordHeader h;
    h.kind = kRecordBegin;
    const Piece piece{payload.data(), payload.size()};
    return queue(*impl_, h, &piece, 1);
}

bool ReplayWriter::snapshot(const void* data, u64 size, char kind) {
    RecordHeader h;
    h.kind = kRecordCheckpoint;
    h.checkpoint_kind = kind;
    const Piece piece{data, size};
    return queue(*impl_, h, &piece, 1);
}

bool ReplayWriter::line(std::string_view text) {
    RecordHeader h;
    h.kind = kRecordLine;
    const Piece piece{text.data(), text.size()};
    return queue(*impl_, h, &piece, 1);
}

bool ReplayWriter::frame(u64 frame_number, const Part* parts, u32 count) {
    // Tested before the arguments so that a call after shutdown is refused without turning the
    // status into a failure.
    if (impl_->stop_requested.load(std::memory_order_relaxed)) return false;
    if (count > kMaxParts || (count != 0 && parts == nullptr)) {
        impl_->fail(kWriterInvalid);
        return false;
    }
    RecordHeader h;
    h.kind = kRecordFrame;
    h.frame = frame_number;
    h.part_count = count;
    Piece pieces[kMaxParts];
    for (u32 i = 0; i < count; ++i) {
        if (parts[i].absent) {
            // Absent parts keep their index but add no payload. With three parts and the middle
            // one absent, the mask is 2 and the payload is parts 0 and 2 back to back.
            h.absent_mask |= 1u << i;
            pieces[i] = {nullptr, 0};
        } else {
            h.part_sizes[i] = parts[i].size;
            pieces[i] = {parts[i].data, parts[i].size};
        }
    }
    return queue(*impl_, h, pieces, count);
}

bool ReplayWriter::remove(const std::string& path) {
    RecordHeader h;
    h.kind = kRecordRemove;
    const Piece piece{path.data(), path.size()};
    return queue(*impl_, h, &piece, 1);
}

bool ReplayWriter::end() {
    RecordHeader h;
    h.kind = kRecordEnd;
    return queue(*impl_, h, nullptr, 0);
}

int ReplayWriter::status() const {
    const int s = impl_->status.load(std::memory_order_acquire);
    if (s == kWriterInvalid || s == kWriterFileFailed) return s;
    return impl_->queue_full ? kWriterQueueFull : kWriterHealthy;
}

std::optional<std::string> ReplayWriter::error() const {
    switch (status()) {
    case kWriterQueueFull: return "replay disk writer fell behind; bounded queue full";
    case kWriterInvalid: return "invalid or oversized replay write";
    case kWriterFileFailed: return "replay file write failed";
    default: return std::nullopt;
    }
}

u32 ReplayWriter::free_bytes() const {
    const u64 used = impl_->write_position - impl_->tail.load(std::memory_order_acquire);
    // Fits 32 bits, since the result is at most 33,554,431. The worker may free more at any
    // moment, so the value can be too low but not too high.
    return static_cast<u32>(kRingBytes - 1 - used);
}

std::optional<std::string> ReplayWriter::shutdown() {
    if (!impl_->shut_down) {
        // The worker leaves only once the ring is empty or an operation has failed, so without a
        // failure the join waits for all queued records.
        impl_->stop_requested.store(true, std::memory_order_release);
        if (impl_->worker.joinable()) impl_->worker.join();
        impl_->shut_down = true;
    }
    // Read after the join so that a failure while closing the files is reported too.
    const int s = impl_->status.load(std::memory_order_acquire);
    if (s == kWriterInvalid) return "invalid or oversized replay write";
    if (s == kWriterFileFailed) return "replay file write failed";
    return std::nullopt;
}

}  // namespace vantle::debug
