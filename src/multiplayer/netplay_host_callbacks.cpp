// The host's C callback tables: the rollback driver's twenty slots, the netplay session's
// delay-mode table and the snapshot ring's serialiser. No exception crosses into the netcode:
// each one becomes the host's failure and the callback reports it by its result.
#include <cstring>
#include <exception>

#include "multiplayer/netplay_host.h"

namespace vantle {

namespace {

// This cast holds only because each table below stores `this` as its user pointer; the host must
// therefore stay at its address for as long as a driver, session or ring may still call through
// the table.
GbaNetplayHost& host_of(void* user) { return *static_cast<GbaNetplayHost*>(user); }

// Runs `act` on the host; an exception fails the host and gives `failed`.
template <typename Result, typename Act>
Result guarded(void* user, Result failed, Act act) {
    // Fetched outside the try block so that both handlers can still reach the host to mark it
    // failed.
    GbaNetplayHost& host = host_of(user);
    try {
        return act(host);
    } catch (const std::exception& e) {
        host.fail(e.what());
    } catch (...) {
        host.fail("");
    }
    // Reached only after an exception. Where `failed` is 0 the caller sees the same result as for
    // an ordinary refusal, and the host's own failure tells the two apart.
    return failed;
}

template <typename Act>
void guarded_void(void* user, Act act) {
    // The inner 0 is a dummy: `guarded` needs a value to return, and void cannot be one.
    guarded(user, 0, [&](GbaNetplayHost& host) {
        act(host);
        return 0;
    });
}

}  // namespace

// The lambdas capture nothing, which is what lets them convert to plain C function pointers;
// whatever state they need has to come in through `user`.
TarnRbDriverCallbacks GbaNetplayHost::callbacks() {
    TarnRbDriverCallbacks t{};
    t.user = this;
    t.snap_save = [](void* u, uint32_t tick) {
        return guarded(u, 0, [&](GbaNetplayHost& h) { return h.save_snapshot(tick) ? 1 : 0; });
    };
    t.snap_load = [](void* u, uint32_t tick) {
        return guarded(u, 0, [&](GbaNetplayHost& h) { return h.restore_snapshot(tick) ? 1 : 0; });
    };
    t.snap_has = [](void* u, uint32_t tick) { return host_of(u).snapshot_present(tick) ? 1 : 0; };
    t.snap_oldest = [](void* u, uint32_t* tick) { return host_of(u).oldest_snapshot(tick) ? 1 : 0; };
    t.snap_drop_after = [](void* u, uint32_t tick) {
        guarded_void(u, [&](GbaNetplayHost& h) { h.drop_snapshots_after(tick); });
    };
    t.publish = [](void* u, uint32_t tick, const TarnRbFrame* rows, int count, int replay) {
        guarded_void(u, [&](GbaNetplayHost& h) { h.publish(tick, rows, count, replay != 0); });
    };
    t.run_tick = [](void* u, uint32_t tick) {
        return guarded(u, 0, [&](GbaNetplayHost& h) { return h.run_tick(tick) ? 1 : 0; });
    };
    t.resim_begin = [](void* u) { guarded_void(u, [](GbaNetplayHost& h) { h.resim_begin(); }); };
    t.resim_end = [](void* u) { guarded_void(u, [](GbaNetplayHost& h) { h.resim_end(); }); };
    // After an exception the digest given is 0, which by itself looks like any other digest value.
    t.digest_master = [](void* u) {
        return guarded(u, uint32_t{0}, [](GbaNetplayHost& h) { return h.digest_master(); });
    };
    t.digest_parts = [](void* u, uint32_t* parts) {
        guarded_void(u, [&](GbaNetplayHost& h) {
            // Copies 16 bytes, so `parts` must have room for four 32-bit words. If the host
            // throws, the copy is not reached and `parts` keeps its old contents.
            const std::array<u32, 4> words = h.digest_parts();
            std::memcpy(parts, words.data(), sizeof words);
        });
    };
    t.decode_sample = [](void* u, int slot, const TarnInputSample* sample, TarnRbFrame* row) {
        guarded_void(u, [&](GbaNetplayHost& h) { h.decode_sample(slot, sample, row); });
    };
    t.row_filter = [](void*, int, TarnRbFrame* row) { row_filter(row); };
    t.neutral_row = [](void*, int, TarnRbFrame* row) { neutral_row(row); };
    t.request_return_to_lobby = [](void* u) { host_of(u).request_return_to_lobby(); };
    // The cut to 32 bits wraps after 4294967296 ms, about 49.7 days, so two readings can only be
    // compared by unsigned subtraction.
    t.now_ms = [](void*) { return static_cast<uint32_t>(rbe_mono_ms()); };
    return t;
}

TarnSessionCallbacks GbaNetplayHost::delay_callbacks() {
    TarnSessionCallbacks t{};
    // In this table the user pointer comes last in the argument list, not first as in the
    // driver's.
    t.sample = [](uint32_t tick, TarnInputSample* out, void* u) {
        guarded_void(u, [&](GbaNetplayHost& h) { h.sample(tick, out); });
    };
    t.deliver = [](uint32_t tick, const TarnInputSample* rows, int count, void* u) {
        guarded_void(u, [&](GbaNetplayHost& h) { h.deliver(tick, rows, count); });
    };
    t.user = this;
    return t;
}

RbeSnapCallbacks GbaNetplayHost::snapshot_callbacks() {
    RbeSnapCallbacks t{};
    t.user = this;
    t.serialize = [](void* u, uint32_t tick, void** data, size_t* size) {
        return guarded(u, 0, [&](GbaNetplayHost& h) { return h.serialise_snapshot(tick, data, size) ? 1 : 0; });
    };
    t.deserialize = [](void* u, uint32_t tick, const void* data, size_t size) {
        return guarded(u, 0, [&](GbaNetplayHost& h) {
            return h.deserialise_snapshot(tick, {static_cast<const u8*>(data), size}) ? 1 : 0;
        });
    };
    return t;
}

}  // namespace vantle
