// A seven-tick rollback of two linked consoles running natively, as the netplay host replays
// one: load a stored session state, then seven ticks, each running the frame with its input
// rows, saving the state after it (the next tick's snapshot, into one buffer reused every
// tick) and taking that blob's digest while it is written: the host serialises a state once
// for both. `--digest-apart` digests the blob after it is written (the split then shows the
// digests apart from the snapshots); `--serialise-twice` saves each tick's snapshot before its
// frame and digests the state after it with state_hash(), which serialises again.
// The state is stored after `--from` frames of the booted session. Prints milliseconds per
// rollback (mean, 99th percentile), the split into load, frames, snapshots and digests, the
// blob size and the rollback's share of one frame, and checks that every rollback ends on the
// same digest.
//
// `--undrawn` turns the second console's rasterization off, as the netplay host runs the
// remote player's console. `--ring` also copies each tick's blob into a block of its own in a
// ring of 120, freeing the oldest, as the host keeps its snapshots (the ring filled before the
// first rollback; not with --serialise-twice).
//
//   <bench> ROM --bios F [--lookahead] [--digest-apart] [--serialise-twice] [--undrawn] [--ring]
//           [--rollbacks N] [--from F]
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "gba/digest.h"
#include "multiplayer/multiplayer_session.h"
#include "runtime/runtime.h"
#include "session_boot.h"

namespace {

constexpr int kTicks = 7;
constexpr double kFrameMs = 16.742706;  // 280,896 cycles

struct Options {
    std::string rom, bios;
    bool lookahead = false;
    bool serialise_twice = false;
    bool digest_apart = false;
    bool undrawn = false;
    bool ring = false;
    u64 rollbacks = 1000;
    u64 from = 3;
};

Options parse(int argc, char** argv) {
    const auto fail = [](const std::string& message) {
        std::fprintf(stderr, "rollback7_bench: %s\nusage: ROM --bios F [--lookahead] [--digest-apart] [--serialise-twice] [--undrawn] [--ring] [--rollbacks N] [--from F]\n",
                     message.c_str());
        std::exit(2);
    };
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const auto value = [&]() -> const char* {
            if (i + 1 >= argc) fail("missing value after " + arg);
            return argv[++i];
        };
        if (arg == "--lookahead") o.lookahead = true;
        else if (arg == "--serialise-twice") o.serialise_twice = true;
        else if (arg == "--digest-apart") o.digest_apart = true;
        else if (arg == "--undrawn") o.undrawn = true;
        else if (arg == "--ring") o.ring = true;
        else if (arg == "--bios") o.bios = value();
        else if (arg == "--rollbacks") o.rollbacks = std::strtoull(value(), nullptr, 10);
        else if (arg == "--from") o.from = std::strtoull(value(), nullptr, 10);
        else if (!arg.empty() && arg[0] != '-' && o.rom.empty()) o.rom = arg;
        else fail("unknown option " + arg);
    }
    if (o.rom.empty() || o.bios.empty() || o.rollbacks == 0) fail("missing ROM, BIOS or rollbacks");
    return o;
}

using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point& at) {
    const Clock::time_point now = Clock::now();
    const double ms = std::chrono::duration<double, std::milli>(now - at).count();
    at = now;
    return ms;
}

struct Split {
    double load = 0, frames = 0, snapshots = 0, digests = 0, ring = 0;
    double total() const { return load + frames + snapshots + digests + ring; }
};

// The host's snapshot ring: a block from malloc for each snapshot, the oldest freed.
class SnapshotRing {
public:
    SnapshotRing() = default;
    SnapshotRing(const SnapshotRing&) = delete;
    SnapshotRing& operator=(const SnapshotRing&) = delete;
    ~SnapshotRing() {
        for (void* block : slots_) std::free(block);
    }

    void keep(const std::vector<u8>& blob) {
        void* block = std::malloc(blob.size());
        if (block == nullptr) throw std::bad_alloc();
        std::memcpy(block, blob.data(), blob.size());
        std::free(slots_[next_]);
        slots_[next_] = block;
        next_ = (next_ + 1) % slots_.size();
    }

    std::size_t size() const { return slots_.size(); }

private:
    std::vector<void*> slots_ = std::vector<void*>(120, nullptr);
    std::size_t next_ = 0;
};

double percentile(std::vector<double> values, double p) {
    std::sort(values.begin(), values.end());
    const auto rank = static_cast<std::size_t>(std::ceil(p * static_cast<double>(values.size())));
    return values[std::max<std::size_t>(rank, 1) - 1];
}

}  // namespace

int main(int argc, char** argv) {
    const Options o = parse(argc, argv);
    std::vector<u8> rom;
    gba::GbaBios bios;
    load_image_and_bios("rollback7_bench", o.rom, o.bios, rom, bios);
    try {
        vantle::GbaMultiplayerSession session(two_linked_consoles(gba::sha1(rom.data(), rom.size()).hex()));
        for (const auto& m : session.instances()) boot_console(*m, rom, bios, false);
        session.lookahead = o.lookahead ? 1 : 0;
        if (o.undrawn) session.instances()[1]->ppu->set_rasterization_enabled(false);
        vantle::set_active_bus(nullptr);
        vantle::set_active_ppu(nullptr);
        runtime_refresh_region_floor();
        std::vector<u16> rows(session.config().seats.size(), 0);
        for (u64 f = 0; f < o.from; ++f) session.run_frame(rows);
        const std::vector<u8> stored = session.save_state();

        std::vector<double> totals;
        totals.reserve(o.rollbacks);
        Split sum;
        // The serialised current state, one buffer reused every tick as the host's is.
        std::vector<u8> current;
        SnapshotRing ring;
        if (o.ring)
            for (std::size_t i = 0; i < ring.size(); ++i) ring.keep(stored);
        u32 first_digest = 0;
        u64 differing = 0;
        for (u64 r = 0; r < o.rollbacks; ++r) {
            Split s;
            Clock::time_point at = Clock::now();
            std::string error;
            if (!session.load_state(stored, &error)) throw std::runtime_error("load refused: " + error);
            s.load = ms_since(at);
            u32 digest = 0;
            for (int t = 0; t < kTicks; ++t) {
                if (o.serialise_twice) {
                    const std::vector<u8> snapshot = session.save_state();
                    s.snapshots += ms_since(at);
                    session.run_frame(rows);
                    s.frames += ms_since(at);
                    digest = session.state_hash();
                } else if (o.digest_apart) {
                    session.run_frame(rows);
                    s.frames += ms_since(at);
                    session.save_state_into(current);
                    s.snapshots += ms_since(at);
                    digest = vantle::GbaMultiplayerSession::state_digest(current);
                } else {
                    session.run_frame(rows);
                    s.frames += ms_since(at);
                    digest = session.save_state_and_digest_into(current);
                    s.snapshots += ms_since(at);
                }
                s.digests += ms_since(at);
                if (o.ring && !o.serialise_twice) {
                    ring.keep(current);
                    s.ring += ms_since(at);
                }
            }
            if (r == 0) first_digest = digest;
            else if (digest != first_digest) ++differing;
            totals.push_back(s.total());
            sum.load += s.load;
            sum.frames += s.frames;
            sum.snapshots += s.snapshots;
            sum.digests += s.digests;
            sum.ring += s.ring;
        }
        const double n = static_cast<double>(o.rollbacks);
        const double mean = sum.total() / n;
        const char* order = o.serialise_twice ? ", serialising twice a tick"
                            : o.digest_apart  ? ", digesting after the save"
                                              : ", digesting while saving";
        std::printf("%s, look-ahead %s%s%s: %llu rollbacks of %d ticks from frame %llu, blob %zu bytes\n", o.rom.c_str(),
                    o.lookahead ? "on" : "off", order, o.undrawn ? ", second console undrawn" : "", static_cast<unsigned long long>(o.rollbacks), kTicks,
                    static_cast<unsigned long long>(o.from), stored.size());
        std::printf("  rollback: mean %.3f ms, p99 %.3f ms, max %.3f ms; mean / frame %.3f\n", mean,
                    percentile(totals, 0.99), *std::max_element(totals.begin(), totals.end()), mean / kFrameMs);
        std::printf("  split (mean ms): load %.3f, frames %.3f (%.3f a tick), snapshots %.3f, digests %.3f (save and digest %.3f)\n",
                    sum.load / n, sum.frames / n, sum.frames / n / kTicks, sum.snapshots / n, sum.digests / n,
                    (sum.snapshots + sum.digests) / n);
        if (o.ring) std::printf("  ring copies (mean ms): %.3f\n", sum.ring / n);
        std::printf("  end digest %08X, rollbacks ending elsewhere: %llu\n", first_digest,
                    static_cast<unsigned long long>(differing));
        return differing == 0 ? 0 : 1;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "rollback7_bench: %s\n", e.what());
        return 1;
    }
}
