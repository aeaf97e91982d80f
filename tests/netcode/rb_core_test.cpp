// The rollback core: sealing, widening, peer rows (never for this side's own slot, never outside
// the span), the resolved-through tick and the event queue, over a fake owner that hands out rows.
#include "netcode/tarn_rollback.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <utility>
#include <vector>

namespace {

// Drives the rollback core through its C functions and checks return codes, masks, spans and
// phases against worked cases. An Owner stands in for the game: the core asks it for input rows
// through the vtable, and a test decides what is real, invented or refused by filling its map.
// Most tests go through sealed_core, which creates a core, begins an episode and then seals a tick
// range, in that order; peer rows, widening and tip-hold are then tried on that sealed span. The
// vtable points at the Owner, so the tests declare it before the core and it is destroyed after
// it.
TarnRbFrame frame(uint32_t tick, uint16_t buttons, uint8_t invented = 0, uint8_t present = 1) {
    TarnRbFrame r{};
    r.tick = tick;
    r.buttons = buttons;
    r.invented = invented;
    r.present = present;
    return r;
}

// The owner's rows by (slot, tick); a row it does not have is refused.
struct Owner {
    std::map<std::pair<int32_t, uint32_t>, TarnRbFrame> rows;
    // Counts refused requests too, so a test can tell how often the core asked.
    int calls = 0;

    // The user pointer is the Owner that vtable_for stored. A refusal returns 0 and leaves out
    // untouched.
    static int get_input_row(void* user, int32_t slot, uint32_t tick, TarnRbFrame* out) {
        auto* o = static_cast<Owner*>(user);
        ++o->calls;
        const auto it = o->rows.find({slot, tick});
        if (it == o->rows.end()) return 0;
        *out = it->second;
        return 1;
    }
    // Serves as both load_state and advance: tarn_rb_create refuses a vtable without them, and
    // these tests need no real state behind them.
    static int ok(void*, uint32_t) { return 1; }

    // Real rows for every slot below `slots` over ticks from..to, buttons = slot * 1000 + offset.
    void real_rows(int32_t slots, uint32_t from, uint32_t to) {
        // Offsets count from the start of the range, not from tick 0: over 50..59, slot 1 at tick
        // 55 gets 1005. The end is included, so it must be below the largest uint32_t or the loop
        // would not stop.
        for (int32_t s = 0; s < slots; ++s)
            for (uint32_t t = from; t <= to; ++t) rows[{s, t}] = frame(t, static_cast<uint16_t>(s * 1000 + (t - from)));
    }
};

// unique_ptr skips the deleter for a null pointer, so a core that tarn_rb_create refused can be
// held and compared with nullptr.
struct CoreDeleter {
    void operator()(TarnRollback* c) const { tarn_rb_destroy(c); }
};
using Core = std::unique_ptr<TarnRollback, CoreDeleter>;

// Fields left at zero take the core's defaults: with this runway of 12 the seal slack becomes 2,
// the light-tip depth 16 and the longest seal 64 ticks.
TarnRbConfig config_of(int32_t local, int32_t slots) {
    TarnRbConfig c{};
    c.local_slot = local;
    c.input_delay = 2;
    c.slot_count = slots;
    c.tip_runway = 12;
    return c;
}

// Callbacks not set here stay null, which the core accepts; load_state, advance and get_input_row
// are the ones it insists on.
TarnRbVtable vtable_for(Owner& owner, const TarnInputContractHooks* hooks = nullptr) {
    TarnRbVtable v{};
    v.user = &owner;
    v.load_state = &Owner::ok;
    v.advance = &Owner::ok;
    v.get_input_row = &Owner::get_input_row;
    v.contract_hooks = hooks;
    return v;
}

Core make_core(Owner& owner, TarnRbConfig config = config_of(0, 2)) {
    const TarnRbVtable v = vtable_for(owner);
    return Core(tarn_rb_create(&config, &v));
}

// The mismatch and load ticks are the same, and from_peer stays 0, so the episode counts as this
// side's own. Slot 1 is the corrected one, the peer in a two-slot session with local slot 0.
TarnRbEpisode episode_of(uint32_t epoch, uint32_t load, uint32_t target) {
    TarnRbEpisode e{};
    e.epoch = epoch;
    e.mismatch_tick = load;
    e.load_tick = load;
    e.target_tick = target;
    e.corrected_slot = 1;
    e.initiated_here = 1;
    return e;
}

// A core of two slots (local 0) in an episode of epoch 3 sealed over load..target.
Core sealed_core(Owner& owner, uint32_t load, uint32_t target, TarnRbConfig config = config_of(0, 2)) {
    Core core = make_core(owner, config);
    const TarnRbEpisode e = episode_of(3, load, target);
    // EXPECT rather than ASSERT, because ASSERT returns without a value and this function must
    // return a Core. The epoch 3 given above is what later peer rows have to name to be accepted.
    EXPECT_EQ(tarn_rb_begin_episode(core.get(), &e), 1);
    EXPECT_EQ(tarn_rb_seal_inputs(core.get(), load, target), 1);
    return core;
}

// The return code is ignored on purpose of reading rows that are stored but not authoritative. The
// frame starts zeroed, so a tick with nothing stored reads as 0.
uint16_t sealed_buttons(const TarnRollback* core, int32_t slot, uint32_t tick) {
    TarnRbFrame r{};
    tarn_rb_get_sealed_frame(core, slot, tick, &r);
    return r.buttons;
}

// A failed ASSERT inside check leaves that lambda alone, so the table goes on to its next case.
struct CoreCase {
    const char* what;
    std::function<void()> check;
};

const CoreCase kCoreCases[] = {
    {"a span of 64 ticks seals, 65 does not, nor by widening",
     [] {
         Owner owner;
         Core core = sealed_core(owner, 100, 163);
         // Both ends count: 163 - 100 + 1 = 64, the longest span the core takes.
         EXPECT_EQ(tarn_rb_get_seal_span(core.get()), 64u);
         // The owner has no rows here, so the peer's half of the seal is still empty.
         EXPECT_EQ(tarn_rb_peer_seal_rows_complete(core.get(), 1), 0);
         EXPECT_EQ(tarn_rb_can_extend_target(core.get(), 164), 0);
         EXPECT_EQ(tarn_rb_extend_target(core.get(), 164), 0);
         EXPECT_EQ(tarn_rb_get_seal_span(core.get()), 64u);
         // A refused widening leaves the old span standing, but a refused seal drops it:
         // afterwards nothing is sealed and the span is 0.
         EXPECT_EQ(tarn_rb_seal_inputs(core.get(), 100, 164), 0);
         EXPECT_EQ(tarn_rb_inputs_sealed(core.get()), 0);
         EXPECT_EQ(tarn_rb_get_seal_span(core.get()), 0u);
         EXPECT_EQ(tarn_rb_seal_inputs(core.get(), 100, 99), 0); // a target before the load
         Core short_seal = sealed_core(owner, 100, 101);
         // The limit applies to the widened total, not to the ticks added: 100..163 is 64 and
         // passes, 100..164 is 65 and does not.
         EXPECT_EQ(tarn_rb_extend_target(short_seal.get(), 163), 1);
         EXPECT_EQ(tarn_rb_extend_target(short_seal.get(), 164), 0);
     }},
    {"an invented peer row never overwrites a real one, yet marks it received",
     [] {
         Owner owner;
         owner.rows[{1, 101}] = frame(101, 7);
         Core core = sealed_core(owner, 100, 103);
         // Bit n stands for tick load + n, so the real row at 101 gives bit 1.
         EXPECT_EQ(tarn_rb_get_peer_mask(core.get(), 1), 0x2u);
         // The rows carry tick 0, to show that their place comes from the offset and not from this
         // field.
         const TarnRbFrame invented[4] = {frame(0, 9, 1), frame(0, 9, 1), frame(0, 9, 1), frame(0, 9, 1)};
         ASSERT_EQ(tarn_rb_apply_peer_seal_rows(core.get(), 3, 100, 103, 1, 0, invented, 4), 1);
         TarnRbFrame r{};
         ASSERT_EQ(tarn_rb_get_sealed_frame(core.get(), 1, 101, &r), 1);
         EXPECT_EQ(r.buttons, 7);
         EXPECT_EQ(r.invented, 0);
         ASSERT_EQ(tarn_rb_get_sealed_frame(core.get(), 1, 102, &r), 1);
         EXPECT_EQ(r.buttons, 9);
         EXPECT_EQ(r.tick, 102u); // the core names the tick, not the sender
         // Ticks 100..103 are bits 0 to 3. Bit 1 is set as well, although the row behind it is
         // still the owner's.
         EXPECT_EQ(tarn_rb_get_peer_mask(core.get(), 1), 0xFu);
         EXPECT_EQ(tarn_rb_all_peer_seal_rows_complete(core.get()), 1);
     }},
    {"a larger peer target widens the span first; a smaller one is refused",
     [] {
         Owner owner;
         // Slot 0 alone gets rows, with buttons 0 to 10, so whatever shows up for slot 1 came from
         // the peer call.
         owner.real_rows(1, 100, 110);
         Core core = sealed_core(owner, 100, 103);
         const TarnRbFrame rows[3] = {frame(0, 51), frame(0, 52), frame(0, 53)};
         // Offset 8 from load 100 puts the three rows at 108, 109 and 110. The span ended at 103,
         // so without widening first they would all fall outside.
         ASSERT_EQ(tarn_rb_apply_peer_seal_rows(core.get(), 3, 100, 110, 1, 8, rows, 3), 1);
         EXPECT_EQ(tarn_rb_get_seal_span(core.get()), 11u);
         EXPECT_EQ(tarn_rb_get_target_tick(core.get()), 110u);
         EXPECT_EQ(sealed_buttons(core.get(), 1, 110), 53);
         EXPECT_EQ(sealed_buttons(core.get(), 0, 107), 7); // the local rows of the new ticks were sealed
         // The target is now 110, so 105 is too small; the refusal comes although the row itself
         // would fit the span.
         EXPECT_EQ(tarn_rb_apply_peer_seal_rows(core.get(), 3, 100, 105, 1, 0, rows, 1), 0);
         EXPECT_EQ(tarn_rb_apply_peer_seal_rows(core.get(), 3, 100, 164, 1, 0, rows, 1), 0); // cannot widen
         EXPECT_EQ(tarn_rb_apply_peer_seal_rows(core.get(), 4, 100, 110, 1, 0, rows, 1), 0); // other epoch
         EXPECT_EQ(tarn_rb_apply_peer_seal_rows(core.get(), 3, 101, 110, 1, 0, rows, 1), 0); // other load
         // A refused call must write nothing: had one of the four landed its row at offset 0, this
         // would read 51.
         EXPECT_EQ(sealed_buttons(core.get(), 1, 100), 0);
     }},
    {"a local slot equal to the slot count makes an observer; above it fails",
     [] {
         Owner owner;
         // With slots 0 and 1 in play, local slot 2 owns neither, so both are peers and the
         // expected mask is 0x3.
         Core observer = make_core(owner, config_of(2, 2));
         ASSERT_NE(observer, nullptr);
         EXPECT_EQ(tarn_rb_is_observer(observer.get()), 1);
         EXPECT_EQ(tarn_rb_expected_peer_mask(observer.get()), 0x3u);
         EXPECT_EQ(make_core(owner, config_of(3, 2)), nullptr);
         EXPECT_EQ(make_core(owner, config_of(-1, 2)), nullptr);
         Core player = make_core(owner, config_of(1, 2));
         EXPECT_EQ(tarn_rb_is_observer(player.get()), 0);
     }},
    {"resolved-through falls only through demote",
     [] {
         Owner owner;
         Core core = sealed_core(owner, 20, 30);
         // The first call raises the mark to 50. The later 40, the promotion of a seal that ends
         // at 30 and the demotion to 60 would each change it if the core did not keep the higher
         // value on a raise and the lower one on a demotion.
         tarn_rb_set_peer_convergence(core.get(), 50);
         tarn_rb_set_peer_convergence(core.get(), 40);
         tarn_rb_commit_promote_sealed(core.get());
         tarn_rb_on_post_match(core.get());
         tarn_rb_set_phase(core.get(), TARN_RB_PHASE_CLOSED);
         tarn_rb_demote_resolved_through(core.get(), 60);
         // A session reset ends the episode but keeps the mark.
         tarn_rb_session_reset(core.get());
         EXPECT_EQ(tarn_rb_resolved_through(core.get()), 50u);
         tarn_rb_demote_resolved_through(core.get(), 25);
         EXPECT_EQ(tarn_rb_resolved_through(core.get()), 25u);
         // On a new core the mark starts at 0, so the same promotion now shows its effect: it
         // rises to the sealed target, 30.
         Core again = sealed_core(owner, 20, 30);
         tarn_rb_commit_promote_sealed(again.get());
         EXPECT_EQ(tarn_rb_resolved_through(again.get()), 30u);
     }},
    {"the eighth queued event is dropped",
     [] {
         Owner owner;
         Core core = make_core(owner);
         TarnRbEvent e{};
         for (uint8_t i = 0; i < 7; ++i) {
             e.bytes[0] = i;
             // Bytes 0 and 27 are the ends of the 28-byte record, so a copy that stops short would
             // show.
             e.bytes[27] = static_cast<uint8_t>(0xF0 | i);
             EXPECT_EQ(tarn_rb_enqueue_event(core.get(), &e), 1);
         }
         e.bytes[0] = 7;
         // The newcomer is the one lost: the drain below still yields 0 to 6 in the order they
         // went in.
         EXPECT_EQ(tarn_rb_enqueue_event(core.get(), &e), 0);
         for (uint8_t i = 0; i < 7; ++i) {
             ASSERT_EQ(tarn_rb_drain_next_event(core.get(), &e), 1);
             EXPECT_EQ(e.bytes[0], i);
             EXPECT_EQ(e.bytes[27], 0xF0 | i);
         }
         EXPECT_EQ(tarn_rb_has_pending_events(core.get()), 0);
         EXPECT_EQ(tarn_rb_drain_next_event(core.get(), &e), 0);
     }},
    {"peer rows for the local slot or a slot outside the session are refused",
     [] {
         Owner owner;
         owner.real_rows(1, 100, 103);
         Core core = sealed_core(owner, 100, 103, config_of(0, 2));
         const TarnRbFrame rows[4] = {frame(0, 66), frame(0, 66), frame(0, 66), frame(0, 66)};
         // Slot 0 is the local one, 2 is the first past this session, 7 and 8 lie on either side
         // of the eight-slot limit, and -1 would be a huge index if taken as unsigned.
         for (int32_t slot : {0, 2, 7, 8, -1}) {
             SCOPED_TRACE(slot);
             EXPECT_EQ(tarn_rb_apply_peer_seal_rows(core.get(), 3, 100, 103, slot, 0, rows, 4), 0);
         }
         // The local rows must still hold the owner's 0 to 3; a 66 would mean that a peer wrote
         // this side's input.
         for (uint32_t t = 100; t <= 103; ++t) EXPECT_EQ(sealed_buttons(core.get(), 0, t), t - 100);
         EXPECT_EQ(tarn_rb_get_peer_mask(core.get(), 0), 0u);
         EXPECT_EQ(tarn_rb_get_peer_mask(core.get(), 2), 0u);
         EXPECT_EQ(tarn_rb_get_sealed_frame(core.get(), 2, 100, nullptr), 0);
     }},
    {"offsets near 2^32 never land inside the span",
     [] {
         Owner owner;
         Core core = sealed_core(owner, 100, 103);
         std::vector<TarnRbFrame> rows(255, frame(0, 77));
         // Adding the row index in 32 bits could wrap: 0xFFFFFFFF + 1 is 0, which would hit tick
         // 100. The last value, 4, is plainly one past a four-tick span.
         for (uint32_t offset : {0xFFFFFFFFu, 0xFFFFFFFCu, 0xFFFFFF01u, 0x80000000u, 4u}) {
             SCOPED_TRACE(offset);
             // Rows outside the span are skipped rather than treated as an error, so the call
             // reports 1 even when nothing lands.
             EXPECT_EQ(tarn_rb_apply_peer_seal_rows(core.get(), 3, 100, 103, 1, offset, rows.data(), 255), 1);
             EXPECT_EQ(tarn_rb_get_peer_mask(core.get(), 1), 0u);
         }
         // Rows running past the end are dropped; the ones inside land.
         EXPECT_EQ(tarn_rb_apply_peer_seal_rows(core.get(), 3, 100, 103, 1, 2, rows.data(), 255), 1);
         // Offset 2 leaves room for ticks 102 and 103, bits 2 and 3, out of 255 rows. The span
         // stays at 4, as extra rows do not widen it; a larger target does.
         EXPECT_EQ(tarn_rb_get_peer_mask(core.get(), 1), 0xCu);
         EXPECT_EQ(tarn_rb_get_seal_span(core.get()), 4u);

         // A span that ends at the last tick there is.
         Core top = sealed_core(owner, 0xFFFFFFC0u, 0xFFFFFFFFu);
         EXPECT_EQ(tarn_rb_get_seal_span(top.get()), 64u);
         // Offset 63 is the last tick, 0xFFFFFFFF. The second row would be tick 0 after wrapping
         // and has to be dropped.
         EXPECT_EQ(tarn_rb_apply_peer_seal_rows(top.get(), 3, 0xFFFFFFC0u, 0xFFFFFFFFu, 1, 63, rows.data(), 2), 1);
         EXPECT_EQ(tarn_rb_get_peer_mask(top.get(), 1), uint64_t{1} << 63);
         TarnRbFrame last{};
         EXPECT_EQ(tarn_rb_get_sealed_frame(top.get(), 1, 0xFFFFFFFFu, &last), 1);
         EXPECT_EQ(last.tick, 0xFFFFFFFFu);
         // Tick 0 follows the last tick in wrapped arithmetic, yet it is not part of the span.
         EXPECT_EQ(tarn_rb_tick_in_sealed_span(top.get(), 0), 0);
         EXPECT_EQ(tarn_rb_can_extend_target(top.get(), 0), 1); // at or below the target
         EXPECT_EQ(tarn_rb_get_seal_span(top.get()), 64u);
     }},
};

TEST(rb_core, Table) {
    for (const auto& c : kCoreCases) {
        SCOPED_TRACE(c.what);
        c.check();
    }
}

TEST(rb_core, ConfigurationIsNormalised) {
    struct Case {
        const char* what;
        int32_t slots, runway, slack, depth, seal;
        int32_t want_runway, want_slack, want_depth;
        // One bit per slot except bit 0: two slots give 0x2, eight give 0xFE.
        uint32_t want_peers; // local slot 0
        // In ticks. A seal_length of 0 or one above 64 ends up as 64, while 10 is kept.
        uint32_t longest_seal;
    };
    // A slack of 0 asks for the default, 2, if there is a runway and 0 if there is none; -1 is how
    // a caller gets no slack with a runway. A depth of 0 likewise becomes 16.
    const Case kCases[] = {
        {"the driver's values", 2, 12, 0, 16, 0, 12, 2, 16, 0x2, 64},
        {"no runway: no slack", 2, 0, 0, 0, 0, 0, 0, 16, 0x2, 64},
        {"slack -1 is 0", 2, 12, -1, 16, 0, 12, 0, 16, 0x2, 64},
        {"slack 9 is 8, runway 40 is 32, depth 40 is 32", 2, 40, 9, 40, 65, 32, 8, 32, 0x2, 64},
        {"slot count 0 is 2", 0, 12, 0, 16, 10, 12, 2, 16, 0x2, 10},
        {"slot count 9 is 8", 9, 12, 0, 16, 64, 12, 2, 16, 0xFE, 64},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.what);
        Owner owner;
        TarnRbConfig config = config_of(0, c.slots);
        config.tip_runway = c.runway;
        config.tip_seal_slack = c.slack;
        config.light_tip_max_depth = c.depth;
        config.seal_length = c.seal;
        Core core = make_core(owner, config);
        ASSERT_NE(core, nullptr);
        EXPECT_EQ(tarn_rb_get_tip_runway(core.get()), c.want_runway);
        EXPECT_EQ(tarn_rb_get_tip_seal_slack(core.get()), c.want_slack);
        EXPECT_EQ(tarn_rb_get_light_tip_max_depth(core.get()), c.want_depth);
        EXPECT_EQ(tarn_rb_expected_peer_mask(core.get()), c.want_peers);
        // From load 0, target longest_seal - 1 makes exactly the longest span, and the next target
        // is one too many. No episode has begun here, so sealing does not depend on one.
        EXPECT_EQ(tarn_rb_seal_inputs(core.get(), 0, c.longest_seal - 1), 1);
        EXPECT_EQ(tarn_rb_seal_inputs(core.get(), 0, c.longest_seal), 0);
    }
    Owner owner;
    TarnRbVtable v = vtable_for(owner);
    const TarnRbConfig config = config_of(0, 2);
    EXPECT_EQ(tarn_rb_create(nullptr, &v), nullptr);
    EXPECT_EQ(tarn_rb_create(&config, nullptr), nullptr);
    // Starting from the complete vtable on every pass leaves one callback missing at a time, so
    // each is shown to be required by itself.
    for (int missing = 0; missing < 3; ++missing) {
        TarnRbVtable partial = v;
        if (missing == 0) partial.load_state = nullptr;
        if (missing == 1) partial.advance = nullptr;
        if (missing == 2) partial.get_input_row = nullptr;
        EXPECT_EQ(tarn_rb_create(&config, &partial), nullptr);
    }
}

TEST(rb_core, ExpectedPeerMask) {
    struct Case {
        const char* what;
        int32_t local, slots, expected;
        uint32_t mask;
    };
    // An expected mask of 0 means every slot but the local one. Otherwise it is cut down to slots
    // in the session and the local bit is removed: 0x5 with local 0 leaves 0x4, and 0xF0 with two
    // slots leaves nothing.
    const Case kCases[] = {
        {"two slots, local 0", 0, 2, 0, 0x2},
        {"two slots, local 1", 1, 2, 0, 0x1},
        {"four slots, two expected", 0, 4, 0x5, 0x4},
        {"observer", 4, 4, 0, 0xF},
        {"expected bits past the slot count", 0, 2, 0xF0, 0x0},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.what);
        Owner owner;
        TarnRbConfig config = config_of(c.local, c.slots);
        config.expected_mask = c.expected;
        Core core = make_core(owner, config);
        EXPECT_EQ(tarn_rb_expected_peer_mask(core.get()), c.mask);
    }
}

TEST(rb_core, SealingTakesTheLocalRowAsGivenAndOnlyRealPeerRows) {
    Owner owner;
    owner.rows[{0, 10}] = frame(10, 1, 1);    // local, invented: kept as given
    owner.rows[{0, 11}] = frame(11, 2, 0, 0); // local, not present: kept, not authoritative
    owner.rows[{1, 10}] = frame(10, 3, 1);    // peer, invented: left out
    owner.rows[{1, 11}] = frame(11, 4);       // peer, real
    Core core = sealed_core(owner, 10, 12);   // tick 12: refused for both
    TarnRbFrame r{};
    EXPECT_EQ(tarn_rb_get_sealed_frame(core.get(), 0, 10, &r), 1);
    EXPECT_EQ(r.invented, 1);
    // The return code tells whether the row is authoritative, not whether the frame was filled:
    // buttons 2 still comes out next to the 0.
    EXPECT_EQ(tarn_rb_get_sealed_frame(core.get(), 0, 11, &r), 0);
    EXPECT_EQ(r.buttons, 2);
    EXPECT_EQ(tarn_rb_get_sealed_frame(core.get(), 0, 12, &r), 0);
    // The owner refused tick 12, but the core still names the tick in the empty row.
    EXPECT_EQ(r.tick, 12u);
    EXPECT_EQ(tarn_rb_get_sealed_frame(core.get(), 1, 10, &r), 0);
    EXPECT_EQ(tarn_rb_get_sealed_frame(core.get(), 1, 11, &r), 1);
    // Bit 1 is tick 11, the peer's one real row. The local slot keeps no such mask, so slot 0
    // reads 0.
    EXPECT_EQ(tarn_rb_get_peer_mask(core.get(), 1), 0x2u);
    EXPECT_EQ(tarn_rb_get_peer_mask(core.get(), 0), 0u);

    EXPECT_EQ(tarn_rb_seat_row_authoritative(core.get(), 0, 10), 1);
    EXPECT_EQ(tarn_rb_seat_row_authoritative(core.get(), 0, 11), 0);
    EXPECT_EQ(tarn_rb_seat_row_authoritative(core.get(), 1, 10), 0);
    EXPECT_EQ(tarn_rb_seat_row_authoritative(core.get(), 1, 11), 1);
    EXPECT_EQ(tarn_rb_seat_row_authoritative(core.get(), 1, 13), 0); // outside the span
    EXPECT_EQ(owner.calls, 6);                                       // two slots, three ticks

    EXPECT_EQ(tarn_rb_tick_in_sealed_span(core.get(), 9), 0);
    EXPECT_EQ(tarn_rb_tick_in_sealed_span(core.get(), 12), 1);
    EXPECT_EQ(tarn_rb_get_seal_base_tick(core.get()), 10u);
    EXPECT_EQ(tarn_rb_get_sealed_frame(core.get(), 8, 10, &r), 0);

    // Re-signing the peer slot takes the now-real rows of the range only.
    owner.rows[{1, 10}] = frame(10, 30);
    owner.rows[{1, 12}] = frame(12, 32);
    // The range 0..10 is cut to the span, leaving tick 10. Tick 12 is real at the owner by now
    // too, but stays out until a range covers it: mask 0x3, then 0x7.
    EXPECT_EQ(tarn_rb_resign_slot_range(core.get(), 1, 0, 10), 1);
    EXPECT_EQ(tarn_rb_get_peer_mask(core.get(), 1), 0x3u);
    EXPECT_EQ(tarn_rb_resign_slot_range(core.get(), 1, 11, 0xFFFFFFFFu), 1);
    EXPECT_EQ(tarn_rb_get_peer_mask(core.get(), 1), 0x7u);
    EXPECT_EQ(tarn_rb_peer_seal_rows_complete(core.get(), 1), 1);
    EXPECT_EQ(sealed_buttons(core.get(), 1, 12), 32);
    // Slot 2 is not in this two-slot session.
    EXPECT_EQ(tarn_rb_resign_slot_range(core.get(), 2, 0, 20), 0);
}

TEST(rb_core, WideningByPhase) {
    struct Case {
        const char* what;
        int phase;
        int widens;
        int phase_after;
    };
    const Case kCases[] = {
        {"idle", TARN_RB_PHASE_IDLE, 0, TARN_RB_PHASE_IDLE},
        {"sealing", TARN_RB_PHASE_SEALING, 1, TARN_RB_PHASE_SEALING},
        {"replaying", TARN_RB_PHASE_REPLAYING, 1, TARN_RB_PHASE_REPLAYING},
        {"verifying returns to replaying", TARN_RB_PHASE_VERIFYING, 1, TARN_RB_PHASE_REPLAYING},
        {"tip-hold", TARN_RB_PHASE_TIP_HOLD, 1, TARN_RB_PHASE_TIP_HOLD},
        {"post-matched", TARN_RB_PHASE_POST_MATCHED, 0, TARN_RB_PHASE_POST_MATCHED},
        {"closed", TARN_RB_PHASE_CLOSED, 0, TARN_RB_PHASE_CLOSED},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.what);
        Owner owner;
        owner.real_rows(2, 0, 20);
        Core core = sealed_core(owner, 5, 8);
        // sealed_core leaves the core in SEALING, so the phase is forced here without the steps
        // that would normally lead to it.
        tarn_rb_set_phase(core.get(), c.phase);
        EXPECT_EQ(tarn_rb_can_extend_target(core.get(), 12), c.widens);
        EXPECT_EQ(tarn_rb_extend_target(core.get(), 12), c.widens);
        EXPECT_EQ(tarn_rb_get_phase(core.get()), c.phase_after);
        // 5..8 is 4 ticks and 5..12 is 8; a refused widening must leave the 4.
        EXPECT_EQ(tarn_rb_get_seal_span(core.get()), c.widens ? 8u : 4u);
        if (c.widens) {
            EXPECT_EQ(sealed_buttons(core.get(), 1, 12), 1012);
            // Widening also asks the owner for the peer's rows of the new ticks, so all eight bits
            // are set with no peer message.
            EXPECT_EQ(tarn_rb_get_peer_mask(core.get(), 1), 0xFFu);
            EXPECT_EQ(tarn_rb_extend_target(core.get(), 7), 1); // at or below the target: nothing to do
            EXPECT_EQ(tarn_rb_get_seal_span(core.get()), 8u);
            // Even a target before the load tick, 5, counts as already covered.
            EXPECT_EQ(tarn_rb_extend_target(core.get(), 4), 1);
        }
    }
    Owner owner;
    Core unsealed = make_core(owner);
    // The phase would allow widening, but without a seal there is no span to widen.
    tarn_rb_set_phase(unsealed.get(), TARN_RB_PHASE_REPLAYING);
    EXPECT_EQ(tarn_rb_can_extend_target(unsealed.get(), 3), 0);
}

TEST(rb_core, ExportingRows) {
    Owner owner;
    owner.real_rows(2, 50, 59);
    Core core = sealed_core(owner, 50, 59);
    TarnRbFrame rows[4];
    // Starts at a value no call should return, so the checks show that count was really written.
    uint32_t count = 99;
    // The arguments after the slot are an offset into the span and the room in rows: offset 2 from
    // base 50 starts at tick 52, and the fourth row is tick 55.
    ASSERT_EQ(tarn_rb_export_seal_rows_chunk(core.get(), 1, 2, 4, rows, &count), 1);
    EXPECT_EQ(count, 4u);
    EXPECT_EQ(rows[0].tick, 52u);
    EXPECT_EQ(rows[3].buttons, 1005);
    // Two ticks, 58 and 59, remain at offset 8. An offset at or past the end is a success with 0
    // rows, so a sender can step on until count is 0.
    ASSERT_EQ(tarn_rb_export_seal_rows_chunk(core.get(), 1, 8, 4, rows, &count), 1);
    EXPECT_EQ(count, 2u);
    ASSERT_EQ(tarn_rb_export_seal_rows_chunk(core.get(), 1, 10, 4, rows, &count), 1);
    EXPECT_EQ(count, 0u);
    ASSERT_EQ(tarn_rb_export_seal_rows_chunk(core.get(), 1, 0xFFFFFFFFu, 4, rows, &count), 1);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(tarn_rb_export_seal_rows_chunk(core.get(), 8, 0, 4, rows, &count), 0);
    EXPECT_EQ(tarn_rb_export_seal_rows_chunk(core.get(), 1, 0, 4, nullptr, &count), 0);
    Core unsealed = make_core(owner);
    EXPECT_EQ(tarn_rb_export_seal_rows_chunk(unsealed.get(), 1, 0, 4, rows, &count), 0);
}

TEST(rb_core, EpisodesAndTheLightTip) {
    struct Case {
        const char* what;
        uint32_t load, target, resolved;
        int depth;
        int candidate;
    };
    // The distance is target - load and may equal the depth: 116 - 100 = 16 passes, 117 gives 17
    // and fails. The load may not lie below the resolved tick. With nothing resolved the distance
    // must be under 3, whatever the depth of 16 would allow.
    const Case kCases[] = {
        {"short span past resolved", 100, 116, 90, 16, 1},
        {"one tick too deep", 100, 117, 90, 16, 0},
        {"starts before resolved", 100, 105, 101, 16, 0},
        {"starts at resolved", 101, 105, 101, 16, 1},
        {"nothing resolved yet: under 3 ticks", 0, 2, 0, 16, 1},
        {"nothing resolved yet: 3 ticks", 0, 3, 0, 16, 0},
        {"target before load", 10, 9, 1, 16, 0},
        {"deeper limit", 100, 130, 90, 32, 1},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(tarn_rb_is_light_tip_candidate_ex(c.load, c.target, c.resolved, c.depth), c.candidate);
        // The short form has a fixed depth of 16, so it can be compared on those rows alone.
        if (c.depth == 16) {
            EXPECT_EQ(tarn_rb_is_light_tip_candidate(c.load, c.target, c.resolved), c.candidate);
        }
    }

    Owner owner;
    Core core = make_core(owner);
    // Resolved through 90 with an episode over 100..110 is a distance of 10, which makes it a
    // light-tip candidate.
    tarn_rb_set_peer_convergence(core.get(), 90);
    TarnRbEpisode e = episode_of(9, 100, 110);
    ASSERT_EQ(tarn_rb_begin_episode(core.get(), &e), 1);
    EXPECT_EQ(tarn_rb_get_phase(core.get()), TARN_RB_PHASE_SEALING);
    EXPECT_EQ(tarn_rb_recommend_light_tip(core.get()), 1);
    EXPECT_EQ(tarn_rb_get_epoch_id(core.get()), 9u);
    EXPECT_EQ(tarn_rb_get_corrected_slot(core.get()), 1);
    // The same ticks would qualify again, but for a peer's episode the core does not work out the
    // recommendation itself and keeps the 0 sent with it. Beginning over an open episode is
    // allowed.
    e.from_peer = 1; // a peer's episode keeps its own flags
    ASSERT_EQ(tarn_rb_begin_episode(core.get(), &e), 1);
    EXPECT_EQ(tarn_rb_recommend_light_tip(core.get()), 0);
    EXPECT_EQ(tarn_rb_is_from_peer_notify(core.get()), 1);
    tarn_rb_session_reset(core.get());
    EXPECT_EQ(tarn_rb_get_corrected_slot(core.get()), -1);
    EXPECT_EQ(tarn_rb_get_phase(core.get()), TARN_RB_PHASE_IDLE);

    // The later of the two ticks plus the slack, in either argument order: 40 + 2 = 42.
    EXPECT_EQ(tarn_rb_suggest_target(core.get(), 40, 35), 42u); // slack 2 with a runway
    EXPECT_EQ(tarn_rb_suggest_target(core.get(), 35, 40), 42u);
    // Adding 2 would wrap to 0, so the tick comes back without slack.
    EXPECT_EQ(tarn_rb_suggest_target(core.get(), 0xFFFFFFFEu, 0), 0xFFFFFFFEu); // would overflow
    TarnRbConfig no_runway = config_of(0, 2);
    no_runway.tip_runway = 0;
    Core plain = make_core(owner, no_runway);
    EXPECT_EQ(tarn_rb_suggest_target(plain.get(), 40, 35), 40u);
}

TEST(rb_core, PhasesAndTipHold) {
    Owner owner;
    Core core = sealed_core(owner, 10, 14);
    EXPECT_EQ(tarn_rb_enter_tip_hold(core.get()), 0); // only from verifying
    tarn_rb_set_phase(core.get(), TARN_RB_PHASE_LOADING);
    EXPECT_EQ(tarn_rb_is_resimulating(core.get()), 1);
    // Reporting a divergence moves the core to VERIFYING, the phase that tip-hold requires.
    tarn_rb_on_post_diverge(core.get());
    EXPECT_EQ(tarn_rb_get_phase(core.get()), TARN_RB_PHASE_VERIFYING);
    ASSERT_EQ(tarn_rb_enter_tip_hold(core.get()), 1);
    EXPECT_EQ(tarn_rb_is_tip_holding(core.get()), 1);
    EXPECT_EQ(tarn_rb_is_resimulating(core.get()), 0);
    // Entering tip-hold also raises the resolved tick to the sealed target, 14.
    EXPECT_EQ(tarn_rb_resolved_through(core.get()), 14u);
    // An unknown phase number is refused and the current phase stays.
    EXPECT_EQ(tarn_rb_set_phase(core.get(), 8), 0);
    EXPECT_EQ(tarn_rb_get_phase(core.get()), TARN_RB_PHASE_TIP_HOLD);
    tarn_rb_session_reset(core.get());
    EXPECT_EQ(tarn_rb_is_active(core.get()), 0);
    EXPECT_EQ(tarn_rb_inputs_sealed(core.get()), 0);
    // The reset clears the episode and the seal, while the resolved tick outlives both.
    EXPECT_EQ(tarn_rb_resolved_through(core.get()), 14u);
}

TEST(rb_core, DecisionUsesTheOwnersContractHooks) {
    Owner owner;
    const TarnRbConfig config = config_of(0, 2);
    TarnRbVtable plain = vtable_for(owner);
    Core core(tarn_rb_create(&config, &plain));
    const TarnRbFrame invented = frame(5, 3, 1);
    TarnRbFrame same = frame(5, 3);
    const TarnRbFrame other = frame(5, 4);
    // Without hooks the core decides by its built-in rules: equal buttons give 2, different
    // buttons 0.
    EXPECT_EQ(tarn_rb_decide_stick_replace(core.get(), &invented, &same, 1), 2);
    EXPECT_EQ(tarn_rb_decide_stick_replace(core.get(), &invented, &other, 1), 0);

    TarnInputContractHooks hooks{};
    // A lambda without captures converts to the plain function pointer the hook needs. Its 1
    // replaces the 2 that the same pair gave above, which shows that the hook was asked.
    hooks.identical_invented = [](void*, uint32_t, int, const TarnInputContractParams*) { return 1; };
    TarnRbVtable hooked = vtable_for(owner, &hooks);
    Core with_hooks(tarn_rb_create(&config, &hooked));
    EXPECT_EQ(tarn_rb_decide_stick_replace(with_hooks.get(), &invented, &same, 1), 1);
}

// These structs cross a C interface, so a field added, removed or reordered on one side would
// shift what the other reads. The pointer tables are measured in pointers, which keeps the check
// valid for other pointer sizes.
TEST(rb_core, RecordSizes) {
    EXPECT_EQ(sizeof(TarnRbConfig), 8 * sizeof(int32_t));
    EXPECT_EQ(sizeof(TarnRbVtable), 14 * sizeof(void*));
    EXPECT_EQ(sizeof(TarnRbEpisode), 24u);
    EXPECT_EQ(offsetof(TarnRbEpisode, corr_flags), 22u);
    EXPECT_EQ(sizeof(TarnRbEvent), 28u);
    EXPECT_EQ(sizeof(TarnInputContractHooks), 7 * sizeof(void*));
    EXPECT_EQ(sizeof(TarnContractRow), 12u);
}

TEST(rb_core, NullCore) {
    TarnRbFrame r{};
    TarnRbEvent e{};
    uint32_t count = 0;
    // Functions without a result pass simply by returning.
    tarn_rb_destroy(nullptr);
    tarn_rb_session_reset(nullptr);
    EXPECT_EQ(tarn_rb_get_phase(nullptr), 0);
    EXPECT_EQ(tarn_rb_set_phase(nullptr, 1), 0);
    // Two getters do not fall back to 0: the depth gives its default of 16, and the corrected slot
    // gives -1 because 0 is a real slot.
    EXPECT_EQ(tarn_rb_get_light_tip_max_depth(nullptr), 16);
    EXPECT_EQ(tarn_rb_get_corrected_slot(nullptr), -1);
    EXPECT_EQ(tarn_rb_is_observer(nullptr), 0);
    EXPECT_EQ(tarn_rb_seal_inputs(nullptr, 0, 1), 0);
    EXPECT_EQ(tarn_rb_extend_target(nullptr, 1), 0);
    EXPECT_EQ(tarn_rb_get_sealed_frame(nullptr, 0, 0, &r), 0);
    EXPECT_EQ(tarn_rb_export_seal_rows_chunk(nullptr, 0, 0, 1, &r, &count), 0);
    EXPECT_EQ(tarn_rb_apply_peer_seal_rows(nullptr, 0, 0, 0, 1, 0, &r, 1), 0);
    EXPECT_EQ(tarn_rb_all_peer_seal_rows_complete(nullptr), 0);
    EXPECT_EQ(tarn_rb_expected_peer_mask(nullptr), 0u);
    EXPECT_EQ(tarn_rb_resolved_through(nullptr), 0u);
    EXPECT_EQ(tarn_rb_suggest_target(nullptr, 5, 6), 0u);
    EXPECT_EQ(tarn_rb_enter_tip_hold(nullptr), 0);
    EXPECT_EQ(tarn_rb_decide_stick_replace(nullptr, &r, &r, 1), 0);
    EXPECT_EQ(tarn_rb_enqueue_event(nullptr, &e), 0);
    EXPECT_EQ(tarn_rb_has_pending_events(nullptr), 0);
    tarn_rb_on_post_match(nullptr);
    tarn_rb_demote_resolved_through(nullptr, 0);
}

}  // namespace
