// The replay's background disk writer. The recorder, on the emulation thread, queues records into
// a 32 MiB ring and never waits; one worker thread drains the ring in order into segment files,
// checkpoint files and sidecars. A full ring refuses the record instead of blocking. All queueing
// calls and queries come from one producer thread.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/types.h"

namespace vantle::debug {

class ReplayWriter {
public:
    static constexpr u64 kRingBytes = 32ull << 20;
    static constexpr u32 kMaxParts = 12;

    // One piece of a frame record. An absent part carries no bytes: its hash repeats the last one
    // written for the same index in this segment.
    struct Part {
        const void* data = nullptr;
        u64 size = 0;
        bool absent = false;
    };
    // Copy list: (source path, destination path). Write list: (content, destination path).
    struct Sidecar {
        std::string first;
        std::string second;
    };

    // Starts the worker; empty when no thread can be started.
    static std::unique_ptr<ReplayWriter> create();
    ~ReplayWriter();
    ReplayWriter(const ReplayWriter&) = delete;
    ReplayWriter& operator=(const ReplayWriter&) = delete;

    bool begin(const std::string& segment_path, const std::string& header,
               const std::vector<Sidecar>& copies, const std::vector<Sidecar>& writes);
    bool snapshot(const void* data, u64 size, char kind);
    // The caller includes the line's "\n".
    bool line(std::string_view text);
    bool frame(u64 frame_number, const Part* parts, u32 count);
    bool remove(const std::string& path);
    bool end();

    // 0 healthy, 1 last record refused for a full ring, 2 invalid or oversized write, 3 a file
    // operation failed. 2 and 3 are permanent.
    int status() const;
    std::optional<std::string> error() const;
    // Ring room for one record, header and payload together.
    u32 free_bytes() const;
    // Writes everything queued, stops and joins the worker (once); the text of status 2 or 3.
    std::optional<std::string> shutdown();

    struct Impl;

private:
    explicit ReplayWriter(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace vantle::debug
