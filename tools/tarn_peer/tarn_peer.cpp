// A lockstep toy host for the netplay session: its state is a 64-bit mix of the rows admitted per
// tick, printed as "tick <n> <digest>" per tick; events of the session print as "event ..." lines.
// Two of these meet on loopback, agree on the host's delay and a capability profile, run in
// lockstep, change the delay together, hand a blob over after a probe, and part with BYE.
#include "netcode/tarn_os.h"
#include "netcode/tarn_proto.h"
#include "netcode/tarn_session.h"
#include "netcode/tarn_session_control.h"

#include "peer_options.h"
#include "rb_peer.h"
#include "rb_script.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

using tarn_peer::Options;

// Both sides can build the same bytes from size and seed alone, which lets the joiner check a
// received blob without a reference file. The seed is 32 bits wide, so the upper half of the
// constant survives the xor. The state therefore starts nonzero, and these shifts never turn a
// nonzero state into zero.
std::vector<uint8_t> make_blob(uint32_t size, uint32_t seed) {
    std::vector<uint8_t> blob(size);
    uint64_t x = 0x9E3779B97F4A7C15ull ^ seed;
    for (uint8_t& b : blob) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        b = static_cast<uint8_t>(x >> 24);
    }
    return blob;
}

// Holds one side of the pair. The session keeps a pointer to this object for its callbacks, so the
// object must stay in place until run() destroys the session.
struct Peer {
    Options opt;
    TarnSession* session = nullptr;
    uint64_t state = 0x9E3779B97F4A7C15ull;
    uint32_t admitted = 0;

    // The blob exchange: the host's phases, the joiner's held copy.
    std::vector<uint8_t> blob;
    // Host only: 0 not started, 1 first probe out, 2 blob in transfer, 3 second probe out, 4 done.
    // A joiner without a copy takes it through 0, 1, 2, 3, 4. A match on the first probe goes from
    // 1 straight to 4, and a mismatch on the second goes from 3 back to 2.
    int phase = 0;
    int transfers = 0;
    std::vector<uint8_t> held;
    // Set when a probe was answered with a match, cleared once the session is no longer busy.
    int awaiting_done = 0;

    static void sample(uint32_t tick, TarnInputSample* out, void* user) {
        auto* p = static_cast<Peer*>(user);
        out->length = 2;
        tarn_peer::sample_bytes(p->opt, tick, out->data);
    }
    // Tick, slot and length go in before the bytes, so a row of length 0 still feeds the digest.
    // For tick 3, slot 1 and length 2 the value mixed in is 3145728 + 1 + 2 = 3145731. The
    // multiply makes the order of bytes and rows count, so both sides must see the rows in the
    // same order.
    static void deliver(uint32_t tick, const TarnInputSample* rows, int count, void* user) {
        auto* p = static_cast<Peer*>(user);
        for (int s = 0; s < count; ++s) {
            p->state ^= (static_cast<uint64_t>(tick) << 20) + static_cast<uint64_t>(s) + rows[s].length;
            for (int i = 0; i < rows[s].length; ++i) p->state = (p->state ^ rows[s].data[i]) * 0x100000001B3ull;
        }
        // Ticks admitted while lingering after BYE still change the state but are not printed.
        // With 600 ticks asked for, 599 is the highest that prints.
        if (tick < p->opt.ticks) std::printf("tick %u %016llx\n", tick, static_cast<unsigned long long>(p->state));
    }

    bool host() const { return opt.slot == 0; }
    int other() const { return host() ? 1 : 0; }

    void host_blob_step() {
        // A blob_at of 0 turns the exchange off. The test is >= because a probe that is not
        // accepted leaves phase at 0, and a later pass tries again.
        if (phase == 0 && opt.blob_at != 0 && tarn_session_sim_tick(session) >= opt.blob_at) {
            blob = make_blob(opt.blob_size, opt.seed);
            if (tarn_session_state_probe(session, 2, 0, opt.blob_size, tarn_checksum(blob.data(), blob.size())) == 0)
                phase = 1;
        }
        int all = 0;
        if ((phase == 1 || phase == 3) && tarn_session_state_probe_take_reply(session, &all) == 1) {
            std::printf("event probe%d all_match=%d\n", phase == 1 ? 1 : 2, all);
            tarn_session_state_probe_finish(session);
            if (all) {
                phase = 4;
            } else if (tarn_session_state_begin(session, 2, 0, blob.data(), opt.blob_size) == 0) {
                ++transfers;
                phase = 2;
            }
        }
        int from = -1;
        if (phase == 2 && tarn_session_state_take_ready_from(session, &from, nullptr, nullptr, nullptr, nullptr) == 1) {
            std::printf("event blob sent size=%u\n", opt.blob_size);
            tarn_session_state_finish(session, 0);
            // Repeats the first probe's size and checksum, so the joiner now compares them with
            // the copy it has just received.
            if (tarn_session_state_probe(session, 2, 0, opt.blob_size, tarn_checksum(blob.data(), blob.size())) == 0)
                phase = 3;
        }
    }

    void joiner_blob_step() {
        uint8_t kind = 0, arg = 0;
        uint32_t size = 0, digest = 0;
        if (tarn_session_state_probe_pending(session, &kind, &arg, &size, &digest) == 1) {
            // An empty copy never matches, so the first probe gets 0 and brings on the transfer.
            // The size is compared first, which saves a checksum when it differs.
            const int match = !held.empty() && held.size() == size && tarn_checksum(held.data(), held.size()) == digest;
            std::printf("event probe asked match=%d\n", match);
            tarn_session_state_probe_reply(session, match);
            awaiting_done = match;
        }
        const uint8_t* data = nullptr;
        if (tarn_session_state_take_ready(session, &kind, &arg, &data, &size) == 1) {
            // Copied before the transfer is finished below, so later probes use our own bytes and
            // not the session's buffer.
            held.assign(data, data + size);
            // Built from this side's seed: verified=1 needs the same --seed on both sides.
            const std::vector<uint8_t> expect = make_blob(size, opt.seed);
            std::printf("event blob received size=%u digest=%08x verified=%d\n", size,
                        tarn_checksum(held.data(), held.size()), held == expect ? 1 : 0);
            tarn_session_state_finish(session, 0);
        }
        if (awaiting_done && !tarn_session_state_busy(session)) {
            std::printf("event probe done\n");
            awaiting_done = 0;
        }
    }

    int run();
};

// Returns 2 if setup fails, 1 if the stats report a desync, else 0.
int Peer::run() {
    const TarnSessionConfig c = session_config(opt);
    TarnSessionCallbacks cb{};
    cb.sample = &Peer::sample;
    cb.deliver = &Peer::deliver;
    cb.user = this;
    session = tarn_session_create(&c, &cb);
    const uint32_t profile[4] = {1, 0, opt.profile_level_bits, 0};
    if (session == nullptr || tarn_session_profiles_begin(session, 1, profile) != 0) return 2;
    if (tarn_session_start_lan(session, opt.bind.c_str(), opt.peer.empty() ? nullptr : opt.peer.c_str()) != 0) {
        std::fprintf(stderr, "tarn_peer: cannot bind %s\n", opt.bind.c_str());
        return 2;
    }
    std::printf("bound %u\n", tarn_session_local_port(session));
    // Without the flush, a piped stdout could hold the port back while another process waits to
    // read it.
    std::fflush(stdout);

    bool announced_running = false, announced_profile = false, bye_sent = false, announced_silence = false;
    uint64_t next_tick_at = 0;
    int delay = -1;
    uint64_t linger_until = 0;
    for (;;) {
        tarn_session_pump(session);
        // Until the session runs, the loop only pumps and waits; nothing below may assume a
        // committed delay earlier than this.
        if (!tarn_session_is_running(session)) {
            tarn_session_wait_recv(session, 1);
            continue;
        }
        if (!announced_running) {
            announced_running = true;
            delay = tarn_session_committed_delay(session);
            bool prefilled = true;
            // Checks that our own slot has an empty input for each tick below the delay. A delay
            // of 3 checks ticks 0, 1 and 2; a delay of 0 checks none and prints ok.
            for (int t = 0; t < delay; ++t) {
                TarnInputSample s{};
                prefilled = prefilled && tarn_session_peek_input(session, opt.slot, static_cast<uint32_t>(t), &s) &&
                            s.length == 0;
            }
            std::printf("event running delay=%d prefill=%s\n", delay, prefilled ? "ok" : "missing");
        }
        uint32_t level = 0, value = 0;
        if (!announced_profile && tarn_session_profiles_status(session, &level, &value) == 1) {
            announced_profile = true;
            std::printf("event profile level=%u value=%08x\n", level, value);
        }
        if (host()) host_blob_step();
        else joiner_blob_step();
        const uint32_t sim = tarn_session_sim_tick(session);
        // Joiner only. The request is repeated on each pass while the sim stays at this tick, and
        // clearing delay_change_at once it is accepted keeps it to one.
        if (!host() && opt.delay_change_at != 0 && sim == opt.delay_change_at &&
            tarn_session_request_delay_change(session, opt.delay_change_to) == 1) {
            std::printf("event delay request sim=%u to=%d\n", sim, opt.delay_change_to);
            opt.delay_change_at = 0;
        }
        const int64_t silence = tarn_session_peer_rx_age_ms(session, other());
        if (!announced_silence && silence > 2000) {
            announced_silence = true;
            std::printf("event silent rx_age_over_2000=1 disconnected=%d\n",
                        tarn_session_peer_disconnected(session, 2000));
        }
        const uint64_t now = tarn_os_monotonic_ms();
        if (now < next_tick_at) {
            tarn_session_wait_recv(session, 1);
        } else if (tarn_session_try_admit(session, sim) == 1) {
            // Counted from now, not from the previous due time, so a stall is not followed by a
            // burst. With tick_ms 16, a tick due at 1000 but admitted at 1100 puts the next at
            // 1116.
            next_tick_at = now + opt.tick_ms;
            tarn_session_advance(session);
            if (tarn_session_committed_delay(session) != delay) {
                std::printf("event delay %d->%d at %u\n", delay, tarn_session_committed_delay(session),
                            tarn_session_sim_tick(session));
                delay = tarn_session_committed_delay(session);
            }
            // Equality makes this happen once, though admitted keeps counting. The loop then runs
            // on for up to 5000 ms, so a peer that is behind can still get our inputs.
            if (++admitted == opt.ticks) {
                tarn_session_send_bye(session);
                bye_sent = true;
                linger_until = tarn_os_monotonic_ms() + 5000;
            }
        } else {
            // Waiting here paces the confirmations each attempt repeats, which would otherwise
            // overrun a link simulator's queue.
            const uint64_t until = tarn_os_monotonic_ms() + opt.stall_wait_ms;
            // The body runs at least once, so even a stall wait of 0 pumps before the next
            // attempt.
            do {
                tarn_session_wait_recv(session, 1);
                tarn_session_pump(session);
            } while (tarn_os_monotonic_ms() < until);
        }
        if (tarn_session_input_desync(session, nullptr, nullptr, nullptr)) {
            std::printf("event desync\n");
            break;
        }
        // A peer that leaves early does not end the loop by itself: our own BYE must have gone out
        // first.
        if (bye_sent && (tarn_session_peer_gone(session, other()) || tarn_os_monotonic_ms() > linger_until)) break;
    }
    if (tarn_session_peer_gone(session, other())) tarn_session_send_bye(session); // in case ours were lost
    TarnSessionStats st{};
    // The stats, and the gone mask below, have to be read before the session is destroyed.
    tarn_session_get_stats(session, &st);
    std::printf("event gone_mask=0x%x\n", tarn_session_peer_gone_mask(session));
    std::printf("event transfers=%d\n", transfers);
    std::printf("summary admitted=%u stall_episodes=%u longest_stall_ms=%u datagrams=%llu desync=%u\n",
                st.admitted_ticks, st.stall_episodes, st.longest_stall_ms,
                static_cast<unsigned long long>(st.datagrams_received), st.desync);
    std::fflush(stdout);
    tarn_session_destroy(session);
    return st.desync ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
    Peer peer;
    if (!tarn_peer::parse(argc, argv, peer.opt)) {
        std::fprintf(stderr,
                     "usage: tarn_peer --slot 0|1 [--delay D] [--bind host:port] [--peer host:port] [--ticks N]\n"
                     "                 [--session ID] [--delay-change-at T] [--delay-change-to D] [--blob-at T]\n"
                     "                 [--blob-size BYTES] [--seed S] [--levels BITS] [--tick-ms MS]\n"
                     "                 [--stall-wait-ms MS] [--rollback incremental|inline] [--script FILE]\n"
                     "                 [--build-id N] [--content-id N] [--quiesce-at T] [--deadline-s S]\n"
                     "                 [--linger-ms MS]\n");
        return 2;
    }
    // Tested before rollback, so --script wins when both are given. With neither, the lockstep
    // peer runs.
    if (!peer.opt.script.empty()) return tarn_peer::run_script(peer.opt);
    if (!peer.opt.rollback.empty()) return tarn_peer::run_rollback(peer.opt);
    return peer.run();
}
