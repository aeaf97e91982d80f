// A child process saves states to one path in a loop, each told apart by its step counter,
// and writes a sidecar slot after each; it is killed at seeded random moments. After every
// kill the state file is one the child completed (or the one it was finishing) and loads, and
// the sidecar reads back an old or new payload; neither is ever absent once written.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <random>
#include <thread>

#include "debug/mod_state_sidecar.h"
#include "state_fixture.h"
#include "support/temp_dir.h"

namespace {

using state_test::Bytes;

[[noreturn]] void save_forever(state_test::Machine& m, const std::string& path, const std::string& dir, int report,
                               std::uint64_t first) {
    for (std::uint64_t i = first;; ++i) {
        m.steps = i;
        if (!vantle::debug::save_state(path.c_str(), m.context(), nullptr)) _exit(2);
        const std::string payload = std::to_string(i);
        if (!vantle::debug::write_mod_state_slot(dir, "slot", "torn-test", Bytes(payload.begin(), payload.end()),
                                                 nullptr)) {
            _exit(3);
        }
        if (::write(report, &i, sizeof i) != sizeof i) _exit(4);
    }
}

TEST(SaveStateNeverTorn, KilledWritersLeaveACompleteState) {
    REQUIRE_OPEN_BIOS();
    state_test::Machine m;
    m.run(5);
    testfiles::TempDir dir;
    const std::string path = (dir / "slot.state").string();
    const std::string d = dir.path().string();
    std::mt19937_64 random(27);
    // Every state the children write is this one with its own step counter (and the host
    // clock's reading, which is left out of the comparison).
    const Bytes baseline = m.save();
    std::size_t meta_at = 0, clock_at = 0;
    for (std::size_t at = 52; at + 8 <= baseline.size();) {
        vantle::debug::SnapshotReader header(baseline.data() + at, std::size_t{8});
        const std::uint32_t t = header.u32();
        const std::uint32_t length = header.u32();
        if (t == state_test::tag("META")) meta_at = at + 8;
        if (t == state_test::tag("BUS0")) clock_at = at + 8 + state_test::kClockReadingAt;
        at += 8 + length;
    }
    ASSERT_TRUE(meta_at != 0 && clock_at != 0);
    std::uint64_t next = 1;  // the first counter the next child saves
    std::int64_t last_done = -1;   // the last counter a child reported complete
    std::int64_t state_seen = -1;  // what the file and the slot held after the previous kill
    std::int64_t slot_seen = -1;
    for (int kill = 0; kill < 200; ++kill) {
        int pipe_fds[2];
        ASSERT_EQ(::pipe(pipe_fds), 0);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            ::close(pipe_fds[0]);
            save_forever(m, path, d, pipe_fds[1], next);
        }
        ::close(pipe_fds[1]);
        std::this_thread::sleep_for(std::chrono::microseconds(random() % 40'000));
        ::kill(child, SIGKILL);
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFSIGNALED(status)) << "the child stopped on its own: " << WEXITSTATUS(status);
        std::uint64_t done = 0;
        bool reported = false;
        while (::read(pipe_fds[0], &done, sizeof done) == sizeof done) {
            last_done = static_cast<std::int64_t>(done);
            reported = true;
        }
        ::close(pipe_fds[0]);

        // Counters only grow; the newest a file can hold is the one the child was finishing.
        const std::int64_t finishing = reported ? last_done + 1 : static_cast<std::int64_t>(next);
        next = static_cast<std::uint64_t>(finishing) + 1;
        if (!std::filesystem::exists(path)) {
            ASSERT_LT(state_seen, 0) << "absent after a completed save";
            ASSERT_LT(last_done, 0);
            continue;
        }
        Bytes on_disk = testfiles::read_file(path);
        ASSERT_EQ(on_disk.size(), baseline.size());
        vantle::debug::SnapshotReader meta_reader(on_disk.data() + meta_at, std::size_t{8});
        const auto saved = static_cast<std::int64_t>(meta_reader.u64());
        ASSERT_GE(saved, std::max(last_done, state_seen)) << "after completing " << last_done;
        ASSERT_LE(saved, finishing);
        state_seen = saved;
        std::string error;
        ASSERT_TRUE(vantle::debug::load_state(path.c_str(), m.context(), &error)) << error;
        std::copy_n(baseline.begin() + static_cast<std::ptrdiff_t>(meta_at), 8, on_disk.begin() + static_cast<std::ptrdiff_t>(meta_at));
        std::copy_n(baseline.begin() + static_cast<std::ptrdiff_t>(clock_at), 8, on_disk.begin() + static_cast<std::ptrdiff_t>(clock_at));
        ASSERT_TRUE(on_disk == baseline) << "the file is exactly state " << saved;

        Bytes payload;
        if (vantle::debug::read_mod_state_slot(d, "slot", "torn-test", &payload, &error)) {
            const auto slot = static_cast<std::int64_t>(std::stoull(std::string(payload.begin(), payload.end())));
            ASSERT_GE(slot, std::max(last_done, slot_seen));
            ASSERT_LE(slot, finishing);
            slot_seen = slot;
        } else {
            ASSERT_EQ(error, "mod state: no valid sidecar slot");
            ASSERT_LT(slot_seen, 0);
            ASSERT_LT(last_done, 0);
        }
    }
}

}  // namespace
