// Fuzz target: random calls with wire-range values (ticks near 0, 2^31 and 2^32, offsets up to
// 2^32 - 1, slots -2..9, counts 0..255) on one rollback core, one input history and one hash
// confirmation record, with the owner's rows drawn from the input too. After every call the
// core's masks stay within its span, rows of slots outside the session stay empty, peer rows never
// touch the local slot, and the watermarks move only where their operations allow.
#include "netcode/tarn_hash_confirm.h"
#include "netcode/tarn_input_contract.h"
#include "netcode/tarn_input_history.h"
#include "netcode/tarn_rollback.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

namespace {

// Unlike assert, this stays active when NDEBUG is defined. The do/while makes it a single
// statement that can follow an unbraced if, and abort turns a broken rule into a crash the fuzzer
// can tie to its input.
#define FUZZ_CHECK(cond)                                                               \
    do {                                                                               \
        if (!(cond)) {                                                                 \
            std::fprintf(stderr, "rollback fuzz: %s (line %d)\n", #cond, __LINE__);    \
            std::abort();                                                              \
        }                                                                              \
    } while (0)

// Decodes the fuzz bytes front to back. A read past the end gives 0 instead of failing, so a call
// that starts on the last byte still gets a full set of arguments.
struct Input {
    const uint8_t* data;
    size_t size;
    size_t at = 0;

    bool more() const { return at < size; }
    uint8_t u8() { return at < size ? data[at++] : 0; }
    uint32_t u32() {
        uint32_t v = 0;
        for (int i = 0; i < 4; ++i) v = v << 8 | u8();
        return v;
    }
    // Ticks cluster where arithmetic goes wrong: near 0, 2^31 and the top of the range.
    uint32_t tick() {
        // Picks below 250 add 0..255 to a base, which crosses the edges: 0x7FFFFFC0 + 0x40 is
        // 0x80000000, and 0xFFFFFF80 + 0x80 wraps to 0. Picks 250..255 take a raw 32-bit value
        // instead.
        static const uint32_t kBases[] = {0, 100, 0x7FFFFFC0u, 0xFFFFFF80u, 0xFFFFFFC0u};
        const uint8_t pick = u8();
        if (pick >= 250) return u32();
        return kBases[pick % 5] + u8();
    }
    // Aims at the edges of the row masks and of 32-bit arithmetic: 0..69 runs a little past 64
    // bits, the second case covers the top 256 values, and the third covers
    // 0x7FFFFFF8..0x80000007.
    uint32_t offset() {
        switch (u8() % 4) {
            case 0: return u8() % 70;
            case 1: return 0xFFFFFF00u + u8();
            case 2: return 0x80000000u - 8 + u8() % 16;
            default: return u32();
        }
    }
    int32_t slot() { return static_cast<int32_t>(u8() % 12) - 2; }
};

// The owner's rows are a function of slot and tick and a salt from the input.
struct Owner {
    uint32_t salt = 0;
    // The shifts with xor and the odd multipliers can each be undone, so two different inputs
    // never mix to the same value.
    static uint32_t mix(uint32_t x) {
        x ^= x >> 16;
        x *= 0x7FEB352Du;
        x ^= x >> 15;
        x *= 0x846CA68Bu;
        return x ^ (x >> 16);
    }
    static int get_input_row(void* user, int32_t slot, uint32_t tick, TarnRbFrame* out) {
        // Nothing is stored: asking again for the same slot and tick gives the same row while salt
        // stays put. Multiplying the tick by 8 leaves room for slots 0..7, so they get different
        // keys within one tick.
        const uint32_t h = mix(static_cast<Owner*>(user)->salt ^ mix(tick * 8u + static_cast<uint32_t>(slot)));
        // About one key in eight has no row, and out is then left unwritten.
        if ((h & 7) == 0) return 0;
        out->tick = tick;
        out->buttons = static_cast<uint16_t>(h >> 8);
        out->stick = static_cast<uint16_t>(h >> 12);
        out->present = (h & 8) ? 0 : 1;
        out->invented = (h & 16) ? 1 : 0;
        return 1;
    }
    // Serves as both load_state and advance, so the core sees success each time without a
    // simulation behind it.
    static int ok(void*, uint32_t) { return 1; }
};

TarnRbFrame row_from(Input& in) {
    TarnRbFrame r{};
    r.tick = in.tick();
    r.buttons = static_cast<uint16_t>(in.u8() | in.u8() << 8);
    r.stick = static_cast<uint16_t>(in.u8() | in.u8() << 8);
    // A zero byte means present and not invented, so an exhausted input yields a present row at
    // tick 0.
    const uint8_t flags = in.u8();
    r.invented = flags & 1;
    r.present = (flags & 2) ? 0 : 1;
    r.aux0 = in.u8();
    return r;
}

// Shifting a 64-bit value by 64 is undefined, hence the separate case for a full span. A span of 3
// gives binary 111.
uint64_t span_mask(uint32_t span) { return span >= 64 ? ~uint64_t{0} : (uint64_t{1} << span) - 1; }

struct CoreDeleter {
    void operator()(TarnRollback* c) const { tarn_rb_destroy(c); }
};

// Holds the three objects under test and the values the checks compare with. Members are destroyed
// in reverse order, so the core goes before the owner its callbacks point to. For the same reason
// a World must stay at its address once make has run.
struct World {
    Owner owner;
    TarnRbConfig config{};
    std::unique_ptr<TarnRollback, CoreDeleter> core;
    std::unique_ptr<TarnInputHistory> history = std::make_unique<TarnInputHistory>();
    std::unique_ptr<TarnHashConfirm> hc = std::make_unique<TarnHashConfirm>();
    int32_t slots = 0;
    uint32_t resolved = 0;

    // Has to run before the other calls, since it creates the core and resets the other two
    // records. The configuration bytes go in unfiltered, negative and oversized ones included.
    void make(Input& in) {
        owner.salt = in.u32();
        config.local_slot = static_cast<int32_t>(in.u8() % 11) - 1;
        config.input_delay = static_cast<int8_t>(in.u8());
        config.seal_length = static_cast<int8_t>(in.u8());
        config.slot_count = static_cast<int8_t>(in.u8());
        config.tip_runway = static_cast<int8_t>(in.u8());
        config.tip_seal_slack = static_cast<int8_t>(in.u8());
        config.light_tip_max_depth = static_cast<int8_t>(in.u8());
        config.expected_mask = in.u8();
        TarnRbVtable v{};
        v.user = &owner;
        v.load_state = &Owner::ok;
        v.advance = &Owner::ok;
        v.get_input_row = &Owner::get_input_row;
        core.reset(tarn_rb_create(&config, &v));
        // The slot count the checks expect of the core: a config value of 0 or -56 counts as 2,
        // and 20 counts as 8. If the core's own limits change, this line has to follow.
        slots = config.slot_count <= 0 ? 2 : config.slot_count > 8 ? 8 : config.slot_count;
        tarn_ih_reset(history.get(), static_cast<int8_t>(in.u8()));
        tarn_hc_reset(hc.get());
    }

    // The local slot's rows over the span, to show that peer rows leave them alone.
    std::vector<TarnRbFrame> local_rows() const {
        std::vector<TarnRbFrame> rows(64);
        uint32_t count = 0;
        // On refusal count goes back to 0, so the caller gets an empty vector and not 64 blank
        // rows.
        if (!tarn_rb_export_seal_rows_chunk(core.get(), config.local_slot, 0, 64, rows.data(), &count)) count = 0;
        rows.resize(count);
        return rows;
    }

    void check_core() const {
        const TarnRollback* c = core.get();
        if (c == nullptr) return;
        const uint32_t span = tarn_rb_get_seal_span(c);
        const uint32_t base = tarn_rb_get_seal_base_tick(c);
        FUZZ_CHECK(span <= TARN_RB_MAX_SEAL);
        FUZZ_CHECK(tarn_rb_inputs_sealed(c) == (span > 0));
        for (int32_t s = 0; s < TARN_RB_MAX_SLOTS; ++s) {
            // Bit i of a mask stands for tick base + i, so with a span of 3 the bits from 3 up
            // must be clear.
            FUZZ_CHECK((tarn_rb_get_peer_mask(c, s) & ~span_mask(span)) == 0);
            if (s >= slots) FUZZ_CHECK(tarn_rb_get_peer_mask(c, s) == 0);
        }
        if (span == 0) return;
        // Widened to 64 bits before adding: in 32 bits a span running over the top would wrap to a
        // small tick and pass.
        FUZZ_CHECK(uint64_t{base} + span - 1 <= 0xFFFFFFFFu);
        FUZZ_CHECK(tarn_rb_tick_in_sealed_span(c, base) && tarn_rb_tick_in_sealed_span(c, base + span - 1));
        if (base > 0) FUZZ_CHECK(!tarn_rb_tick_in_sealed_span(c, base - 1));
        // A span may end on the last tick. With base 0xFFFFFFFE and span 2, base + span wraps to
        // 0, and tick 0 must count as outside too.
        FUZZ_CHECK(!tarn_rb_tick_in_sealed_span(c, base + span));
        for (int32_t s = slots; s < TARN_RB_MAX_SLOTS; ++s)
            for (uint32_t i = 0; i < span; ++i) FUZZ_CHECK(tarn_rb_get_sealed_frame(c, s, base + i, nullptr) == 0);
    }

    // Makes one core operation, then compares the resolved watermark with its value from before
    // and checks the masks. Only the demotion sets may_fall; a session reset is held to the same
    // rule as the rest.
    void core_call(Input& in) {
        TarnRollback* c = core.get();
        const uint32_t before = tarn_rb_resolved_through(c);
        bool may_fall = false;
        switch (in.u8() % 16) {
            case 0: {
                const uint32_t load = in.tick();
                // Most targets lie 0..69 ticks past load, so spans just over the 64 limit are
                // tried along with ones that fit. The others may fall anywhere, even below load.
                tarn_rb_seal_inputs(c, load, in.u8() < 200 ? load + in.u8() % 70 : in.tick());
                break;
            }
            case 1: tarn_rb_extend_target(c, in.u8() < 200 ? tarn_rb_get_seal_base_tick(c) + in.u8() % 70 : in.tick()); break;
            case 2: {
                TarnRbEpisode e{};
                e.epoch = in.u8() % 4;
                e.load_tick = in.tick();
                e.target_tick = e.load_tick + in.u8() % 70;
                e.from_peer = in.u8() & 1;
                tarn_rb_begin_episode(c, &e);
                break;
            }
            case 3: {
                // Rows from the input in a heap block of exactly their count.
                const uint32_t count = in.u8();
                // With no spare rows behind the last one, a read too far leaves the allocation,
                // where a memory checker can notice it. A count of 0 passes a null pointer.
                std::unique_ptr<TarnRbFrame[]> rows(count ? new TarnRbFrame[count] : nullptr);
                for (uint32_t i = 0; i < count; ++i) rows[i] = row_from(in);
                // Mostly the episode's own epoch, load and target, so that the rows get in.
                const uint32_t epoch = in.u8() % 4 ? tarn_rb_get_epoch_id(c) : in.u8() % 4;
                const uint32_t load = in.u8() % 4 ? tarn_rb_get_seal_base_tick(c) : in.tick();
                const uint8_t widen = in.u8();
                const uint32_t target = widen < 128  ? tarn_rb_get_target_tick(c)
                                        : widen < 224 ? tarn_rb_get_target_tick(c) + in.u8() % 8
                                                      : in.tick();
                // One byte value in four aims at the local slot on purpose, to exercise the rule
                // that peer rows leave it alone.
                const int32_t slot = in.u8() % 4 ? in.slot() : config.local_slot;
                const uint32_t offset = in.offset();
                // Rows, mask and span must be taken before the call, because a widening target can
                // change the span.
                const std::vector<TarnRbFrame> local = local_rows();
                const uint64_t mask_before = tarn_rb_get_peer_mask(c, slot);
                const uint64_t old_span = span_mask(tarn_rb_get_seal_span(c));
                tarn_rb_apply_peer_seal_rows(c, epoch, load, target, slot, offset, rows.get(), count);
                // Within the old span (a widening seals the new ticks itself), rows land only at
                // offset .. offset + count - 1, counted without wrapping.
                const uint64_t landed = tarn_rb_get_peer_mask(c, slot) & ~mask_before & old_span;
                // Offset 5 with count 3 gives end 8, so only bits 5, 6 and 7 may be new. The
                // 64-bit sum matters for an offset of 0xFFFFFFFF, which would wrap to a small end
                // in 32 bits. The tests against 64 also keep the shifts below within range.
                const uint64_t end = uint64_t{offset} + count;
                FUZZ_CHECK(offset >= 64 ? landed == 0 : (landed & ((uint64_t{1} << offset) - 1)) == 0);
                FUZZ_CHECK(end >= 64 || (landed >> end) == 0);
                const std::vector<TarnRbFrame> after = local_rows();
                // A widening may append local rows but must not drop any, and the rows that were
                // there must match byte for byte.
                FUZZ_CHECK(after.size() >= local.size());
                if (!local.empty()) FUZZ_CHECK(std::memcmp(local.data(), after.data(), local.size() * sizeof local[0]) == 0);
                break;
            }
            case 4: {
                const uint32_t max_rows = in.u8();
                std::unique_ptr<TarnRbFrame[]> rows(max_rows ? new TarnRbFrame[max_rows] : nullptr);
                uint32_t count = 0;
                // The count has to respect both the buffer, which is allocated to exactly
                // max_rows, and the sealed span.
                if (tarn_rb_export_seal_rows_chunk(c, in.slot(), in.offset(), max_rows, rows.get(), &count))
                    FUZZ_CHECK(count <= max_rows && count <= tarn_rb_get_seal_span(c));
                break;
            }
            case 5: {
                TarnRbFrame r{};
                const int32_t slot = in.slot();
                const uint32_t t = in.tick();
                // A row may be returned only for a tick inside the span; a refusal is accepted for
                // any tick. The seating call below runs either way.
                if (tarn_rb_get_sealed_frame(c, slot, t, &r)) FUZZ_CHECK(tarn_rb_tick_in_sealed_span(c, t));
                tarn_rb_seat_row_authoritative(c, slot, t);
                break;
            }
            case 6: tarn_rb_resign_slot_range(c, in.slot(), in.tick(), in.tick()); break;
            case 7: tarn_rb_set_phase(c, in.u8() % 10 - 1); break;
            case 8: tarn_rb_set_peer_convergence(c, in.tick()); break;
            case 9:
                // Lowering the watermark is what this operation is for, so the check at the end is
                // lifted for it.
                tarn_rb_demote_resolved_through(c, in.tick());
                may_fall = true;
                break;
            case 10: tarn_rb_commit_promote_sealed(c); break;
            case 11: tarn_rb_enter_tip_hold(c); break;
            case 12: in.u8() & 1 ? tarn_rb_on_post_match(c) : tarn_rb_on_post_diverge(c); break;
            case 13: {
                TarnRbEvent e{};
                e.bytes[0] = in.u8();
                if (in.u8() & 1) {
                    tarn_rb_enqueue_event(c, &e);
                } else {
                    tarn_rb_drain_next_event(c, &e);
                }
                break;
            }
            case 14: {
                const TarnRbFrame a = row_from(in);
                const TarnRbFrame b = row_from(in);
                const int decided = tarn_rb_decide_stick_replace(c, &a, &b, in.u8() & 1);
                FUZZ_CHECK(decided >= 0 && decided <= 9);
                break;
            }
            default:
                // The results here are dropped: what counts is that the calls return and that the
                // checks below still hold.
                tarn_rb_all_peer_seal_rows_complete(c);
                tarn_rb_suggest_target(c, in.tick(), in.tick());
                tarn_rb_is_light_tip_candidate_ex(in.tick(), in.tick(), in.tick(), static_cast<int8_t>(in.u8()));
                // An exhausted input reads 0 and so takes the reset.
                if (in.u8() == 0) tarn_rb_session_reset(c);
                break;
        }
        if (!may_fall) FUZZ_CHECK(tarn_rb_resolved_through(c) >= before);
        check_core();
    }

    // Makes one call on the input history and reads the result back where a rule can be stated. A
    // call that reports failure is accepted as it is, since slots may lie outside the session.
    void history_call(Input& in) {
        TarnInputHistory* h = history.get();
        const int slot = in.slot();
        TarnRbFrame r = row_from(in);
        TarnRbFrame out{};
        const uint32_t invented = h->invent_count;
        switch (in.u8() % 6) {
            case 0:
                if (tarn_ih_put(h, slot, &r)) FUZZ_CHECK(tarn_ih_get(h, slot, r.tick, &out) && out.present);
                break;
            case 1:
                if (tarn_ih_invent_hold_last(h, slot, r.tick, &out)) {
                    // An invented row must carry the tick asked for, raise the counter by exactly
                    // one, and be stored so that a later lookup finds it.
                    FUZZ_CHECK(out.tick == r.tick && out.invented == 1 && h->invent_count == invented + 1);
                    FUZZ_CHECK(tarn_ih_get(h, slot, r.tick, nullptr));
                }
                break;
            case 2:
                if (tarn_ih_invent_idle(h, slot, r.tick, &out)) FUZZ_CHECK(out.invented == 1 && out.present == 1);
                break;
            case 3:
                // The row passed in may itself be flagged invented; after a successful promote the
                // stored one must not be.
                if (tarn_ih_promote(h, slot, &r)) FUZZ_CHECK(tarn_ih_get(h, slot, r.tick, &out) && out.invented == 0);
                break;
            case 4: tarn_ih_set_neutral(h, slot, &r); break;
            default: {
                TarnContractRow a{};
                TarnContractRow b{};
                tarn_ih_frame_to_contract(&r, &a);
                const TarnRbFrame other = row_from(in);
                tarn_ih_frame_to_contract(&other, &b);
                TarnInputContractParams p{};
                // Defaults go in first, so that each override below replaces one field and leaves
                // the rest usable.
                tarn_input_contract_params_init_defaults(&p);
                if (in.u8() & 1) p.dash_gate = static_cast<int8_t>(in.u8());
                if (in.u8() & 1) p.digital_value = static_cast<int8_t>(in.u8());
                const int classified = tarn_input_contract_classify_correction(&a, &b, &p);
                FUZZ_CHECK(classified >= 0 && classified <= 5);
                tarn_input_contract_correction_is_significant(&a, &b, in.u8() & 1, &p);
                break;
            }
        }
    }

    // Makes one call on the hash confirmation record. Its watermark must not fall, except when
    // case 4 primes it to a tick that may lie below the current one.
    void confirm_call(Input& in) {
        TarnHashConfirm* c = hc.get();
        const uint32_t before = tarn_hc_resolved_through(c);
        const uint32_t t = in.tick();
        // Only four digests are used, so local and peer values for a tick often agree as well as
        // differ. Full 32-bit values would hardly ever match.
        const uint32_t digest = in.u8() % 4;
        bool may_fall = false;
        switch (in.u8() % 7) {
            case 0: tarn_hc_note_local(c, t, digest); break;
            case 1: tarn_hc_note_peer(c, t, digest); break;
            case 2: tarn_hc_note_peer_from(c, in.slot(), t, digest); break;
            case 3: tarn_hc_set_peer_mask(c, in.u8()); break;
            case 4:
                tarn_hc_prime_after(c, t);
                may_fall = true;
                // Priming at t must count t itself as confirmed.
                FUZZ_CHECK(tarn_hc_confirm_through(c, t));
                break;
            case 5: tarn_hc_heal_stale_gap(c); break;
            default: {
                uint32_t tick = 0, local = 0, peer = 0;
                // A reported mismatch must name a tick for which both digests are still held.
                if (tarn_hc_peek_mismatch(c, &tick, &local, &peer))
                    FUZZ_CHECK(tarn_hc_local_digest(c, tick, nullptr) && tarn_hc_peer_digest(c, tick, nullptr));
                break;
            }
        }
        if (!may_fall) FUZZ_CHECK(tarn_hc_resolved_through(c) >= before);
    }
};

}  // namespace

// The entry point libFuzzer calls once per input. The World is built anew each time, so nothing
// carries over and a failing input can be replayed alone.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Input in{data, size};
    World world;
    world.make(in);
    world.check_core();
    // Each pass reads at least one byte, so the loop ends. Half of the byte values go to the core,
    // a quarter to the history and a quarter to the confirmation record.
    while (in.more()) {
        switch (in.u8() % 4) {
            case 0:
            case 1: world.core_call(in); break;
            case 2: world.history_call(in); break;
            default: world.confirm_call(in); break;
        }
    }
    return 0;
}
