// A replay writer over a fresh temporary folder, with helpers to wait for the worker.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "debug/replay_writer.h"
#include "support/temp_dir.h"

namespace replaytest {

using vantle::debug::ReplayWriter;

struct WriterFixture {
    testfiles::TempDir dir;
    std::unique_ptr<ReplayWriter> writer = ReplayWriter::create();
    std::string segment = (dir / "s-000001.replay").string();

    // Waits until the worker has taken everything queued; false after ten seconds.
    bool drained() const {
        for (int i = 0; i < 10000; ++i) {
            if (writer->free_bytes() == ReplayWriter::kRingBytes - 1) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return false;
    }
    // Waits until the worker has failed; false after ten seconds.
    bool failed() const {
        for (int i = 0; i < 10000 && writer->status() != 3; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return writer->status() == 3;
    }
    bool begin(const std::string& header = "HEADER\n") { return writer->begin(segment, header, {}, {}); }
};

// Queues a line, waiting while the ring is full.
inline bool line_waiting(ReplayWriter& w, std::string_view text) {
    for (int i = 0; i < 100000; ++i) {
        if (w.line(text)) return true;
        if (w.status() != 1) return false;
        std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    return false;
}

}  // namespace replaytest
