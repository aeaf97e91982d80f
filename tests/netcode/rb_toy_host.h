// A toy rollback host for driver tests: a 64-bit state folded from the published rows, snapshots
// of it by tick, every log line kept, and a clock the test moves by hand.
#pragma once

#include "netcode/tarn_rb_driver.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace netcode_test {

// Among the callbacks, only publish and snap_load change state: publish folds rows in, and
// snap_load puts a saved value back. Loading a tick and publishing the same rows again therefore
// ends in the same state and the same digests. run_tick reports success and simulates nothing.
struct RbToyHost {
    uint64_t state = 0x9E3779B97F4A7C15ull;
    std::map<uint32_t, uint64_t> snaps;
    std::vector<std::string> lines;
    uint32_t clock_ms = 1000;
    int lobby_calls = 0;
    int resim_begins = 0, resim_ends = 0;
    bool fail_load = false;
    int loads_left = -1; // loads that succeed before every later one fails (-1: all succeed)
    std::vector<TarnRbFrame> published;

    // config keeps the addresses of these fields, so a value written after construction is what a
    // later read through the pointer finds.
    TarnSession* session = nullptr;
    int slot = 0, slots = 2, delay = 2, prediction = 0;
    TarnRbDriverConfig config{};
    TarnRbDriverCallbacks table{};

    static RbToyHost* self(void* u) { return static_cast<RbToyHost*>(u); }

    RbToyHost() {
        config.session = &session;
        config.local_slot = &slot;
        config.slot_count = &slots;
        config.input_delay = &delay;
        config.prediction = &prediction;
        config.replay_shape = TARN_RB_REPLAY_INCREMENTAL;
        config.log_prefix = "toy";
        config.snapshot_depth = 120;
        table.user = this;
        // The comma operator stores first and then yields 1. A second save at the same tick
        // replaces the first.
        table.snap_save = [](void* u, uint32_t t) { return self(u)->snaps[t] = self(u)->state, 1; };
        table.snap_load = [](void* u, uint32_t t) {
            auto* h = self(u);
            auto it = h->snaps.find(t);
            // A refused load leaves both state and the budget alone, so asking for a missing tick
            // costs nothing. With loads_left at 1, one load succeeds and leaves 0, and later ones
            // fail; -1 passes both tests and is not counted down.
            if (h->fail_load || it == h->snaps.end() || h->loads_left == 0) return 0;
            if (h->loads_left > 0) --h->loads_left;
            h->state = it->second;
            return 1;
        };
        table.snap_has = [](void* u, uint32_t t) { return self(u)->snaps.count(t) != 0 ? 1 : 0; };
        table.snap_oldest = [](void* u, uint32_t* t) {
            auto* h = self(u);
            if (h->snaps.empty()) return 0;
            *t = h->snaps.begin()->first;
            return 1;
        };
        table.snap_drop_after = [](void* u, uint32_t t) {
            auto* h = self(u);
            // upper_bound starts strictly past t, so the snapshot at t survives: with 10, 11 and
            // 12 held and t = 11, only 12 goes.
            h->snaps.erase(h->snaps.upper_bound(t), h->snaps.end());
        };
        table.publish = [](void* u, uint32_t tick, const TarnRbFrame* rows, int n, int) {
            auto* h = self(u);
            for (int s = 0; s < n; ++s) {
                // Tick and slot are mixed in with the buttons, so equal buttons at another tick or
                // slot still move the state differently. Of the row itself only buttons count.
                h->state ^= (static_cast<uint64_t>(tick) << 20) + static_cast<uint64_t>(s);
                h->state = (h->state ^ rows[s].buttons) * 0x100000001B3ull;
                h->published.push_back(rows[s]);
            }
        };
        table.run_tick = [](void*, uint32_t) { return 1; };
        table.resim_begin = [](void* u) { ++self(u)->resim_begins; };
        table.resim_end = [](void* u) { ++self(u)->resim_ends; };
        table.digest_master = [](void* u) { return fold(self(u)->state); };
        table.digest_parts = [](void* u, uint32_t* p) {
            const uint64_t s = self(u)->state;
            p[0] = fold(s);
            p[1] = static_cast<uint32_t>(s);
            p[2] = static_cast<uint32_t>(s >> 32);
            p[3] = 0;
        };
        table.decode_sample = [](void*, int, const TarnInputSample* in, TarnRbFrame* row) {
            // Low byte first: 0x34 then 0x12 gives 0x1234. A sample shorter than two bytes reads
            // as no buttons.
            row->buttons = in->length >= 2 ? static_cast<uint16_t>(in->data[0] | in->data[1] << 8) : 0;
        };
        table.neutral_row = [](void*, int, TarnRbFrame* row) { row->buttons = 0; };
        table.request_return_to_lobby = [](void* u) { ++self(u)->lobby_calls; };
        table.log_sink = [](void* u, const char* line) { self(u)->lines.emplace_back(line); };
        table.now_ms = [](void* u) { return self(u)->clock_ms; };
    }
    // table.user and the pointers in config aim into this very object, so a copied table would
    // still act on the original.
    RbToyHost(const RbToyHost&) = delete;
    RbToyHost& operator=(const RbToyHost&) = delete;

    // FNV-1a over the eight bytes, taken by shifts from the lowest up, so the result does not
    // depend on the machine's byte order.
    static uint32_t fold(uint64_t s) {
        uint32_t h = 2166136261u;
        for (int i = 0; i < 8; ++i) h = (h ^ static_cast<uint8_t>(s >> (8 * i))) * 16777619u;
        return h;
    }

    bool logged(const std::string& part) const {
        for (const std::string& l : lines)
            if (l.find(part) != std::string::npos) return true;
        return false;
    }
    // Counts matching lines, not occurrences: a line that holds part twice adds one.
    size_t count(const std::string& part) const {
        size_t n = 0;
        for (const std::string& l : lines)
            if (l.find(part) != std::string::npos) ++n;
        return n;
    }
};

// Clears the tunables a test may have set.
inline void clear_rb_tunables() {
    static const char* const kNames[] = {"PREDICTION",      "SNAP_INTERVAL",     "EPISODE_TIMEOUT_MS", "LOCKSTEP_TICKS",
                                         "LOCKSTEP",        "TIP_RUNWAY",        "FORCE_FORK",         "FORCE_MISPREDICT",
                                         "FORCE_BOOT_FORK", "FORCE_MOD_MISMATCH", "FORCE_MODSET",      "ALLOW_BOOT_FORK",
                                         "ALLOW_MOD_MISMATCH"};
    for (const char* n : kNames) {
        // Unsetting a name that is not set is no error, so both prefixes are cleared without
        // looking first.
        unsetenv((std::string("TARN_RB_") + n).c_str());
        unsetenv((std::string("GBA_RB_") + n).c_str());
    }
}

}  // namespace netcode_test
