// The replay writer's shared state and ring record layout, for its producer and worker files only.
#pragma once

#include <atomic>
#include <thread>
#include <vector>

#include "debug/replay_writer.h"

namespace vantle::debug {

enum RecordKind : u32 {
    kRecordBegin = 1,
    kRecordCheckpoint = 2,
    kRecordLine = 3,
    kRecordFrame = 4,
    kRecordRemove = 5,
    kRecordEnd = 6,
};

enum WriterStatus : int {
    kWriterHealthy = 0,
    kWriterQueueFull = 1,
    kWriterInvalid = 2,
    kWriterFileFailed = 3,
};

// Copied into the ring as raw bytes; both threads are the same process, so layout is internal.
struct RecordHeader {
    u32 kind = 0;
    u32 part_count = 0;
    u64 payload_bytes = 0;
    u64 frame = 0;
    char checkpoint_kind = 0;
    u64 part_sizes[ReplayWriter::kMaxParts] = {};
    u32 absent_mask = 0;
};

struct ReplayWriter::Impl {
    Impl() : ring(kRingBytes) {}

    // Ring positions count bytes ever written and read; the index is the position modulo the size.
    std::vector<u8> ring;
    std::atomic<u64> tail{0};
    std::atomic<u64> head{0};
    std::atomic<int> status{kWriterHealthy};
    std::atomic<bool> stop_requested{false};
    bool queue_full = false;
    u64 write_position = 0;
    std::thread worker;
    bool shut_down = false;

    // Sets the status from healthy only, so the first failure stays.
    void fail(int code) {
        int expected = kWriterHealthy;
        status.compare_exchange_strong(expected, code, std::memory_order_acq_rel);
    }
    // Copies size bytes starting at ring position pos out of the ring (wrapping).
    void read_ring(u64 pos, void* out, u64 size) const;
    // Calls fn(pointer, bytes) for the one or two contiguous pieces of [pos, pos + size).
    template <typename Fn>
    void for_each_piece(u64 pos, u64 size, Fn&& fn) const {
        const u64 at = pos % kRingBytes;
        const u64 first = size < kRingBytes - at ? size : kRingBytes - at;
        if (first != 0) fn(ring.data() + at, first);
        if (size > first) fn(ring.data(), size - first);
    }

    void run();
};

}  // namespace vantle::debug
