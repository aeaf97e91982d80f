// The input history: where invented rows come from, promotion, refusals and the row layout.
#include "netcode/tarn_input_history.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <vector>

namespace {

// Exercises a history that keeps input rows per slot, where ticks 128 apart share one position.
// row_of makes the rows that are stored, and History resets the record and gives its slots a
// neutral row to fall back on. Inventing fills a tick from an earlier row or the neutral one and
// stores the result; promotion later puts the real row in its place. The tests read rows back with
// tarn_ih_get and watch the invent and promote counters in the record.
TarnRbFrame row_of(uint32_t tick, uint16_t buttons, uint16_t stick = 0, uint8_t aux0 = 0) {
    TarnRbFrame r{};
    r.tick = tick;
    r.buttons = buttons;
    r.stick = stick;
    r.present = 1;
    r.aux0 = aux0;
    r.aux1 = 0x11;
    r.aux2 = 0x22;
    return r;
}

// Its values differ from those row_of fills in, so a field copied from the wrong row is noticed.
// The row is accepted as neutral although its present flag is 0.
TarnRbFrame neutral_row() {
    TarnRbFrame n{};
    n.buttons = 0x0400;
    n.stick = 0x0102;
    n.aux0 = 0xA0;
    n.aux1 = 0xA1;
    n.aux2 = 0xA2;
    return n;
}

// The reset must come first: it fills the neutral rows with its own values, so a neutral row set
// before it would be lost.
struct History {
    TarnInputHistory h;
    explicit History(int slots = 2) {
        tarn_ih_reset(&h, slots);
        const TarnRbFrame n = neutral_row();
        for (int s = 0; s < slots; ++s) tarn_ih_set_neutral(&h, s, &n);
    }
};

// Sixteen bytes, with the tick in the first four and the last aux byte at 12. Widening or moving a
// field shifts the offsets checked here.
TEST(input_history, RowLayoutIsTheWireLayout) {
    EXPECT_EQ(sizeof(TarnRbFrame), 16u);
    EXPECT_EQ(offsetof(TarnRbFrame, buttons), 4u);
    EXPECT_EQ(offsetof(TarnRbFrame, stick), 6u);
    EXPECT_EQ(offsetof(TarnRbFrame, invented), 8u);
    EXPECT_EQ(offsetof(TarnRbFrame, present), 9u);
    EXPECT_EQ(offsetof(TarnRbFrame, aux0), 10u);
    EXPECT_EQ(offsetof(TarnRbFrame, aux2), 12u);
}

// kNeutral: the invention falls back to the slot's neutral row.
constexpr uint16_t kNeutral = 0xFFFF;

// Buttons hold the low 16 bits of the tick, so 0xFFFFFFF0 is stored as 0xFFF0. No stored tick may
// end in 0xFFFF, as its buttons would be taken for kNeutral.
struct InventCase {
    const char* what;
    std::vector<uint32_t> put; // ticks stored first; each row's buttons are its tick
    uint32_t tick;
    uint16_t held_buttons;     // the buttons a hold-last invention takes
};

// The search covers 127 ticks back: 227 still finds the row of 100, and 228 does not. For tick 139
// the tick before is 138, which shares its position with 10, so the stored tick has to be compared
// or the stale row would be used.
const InventCase kInventions[] = {
    {"tick 0 has nothing before it", {}, 0, kNeutral},
    {"tick 0 ignores the row that shares its position", {128}, 0, kNeutral},
    {"the row of the tick before", {9}, 10, 9},
    {"the newest of several rows", {3, 5, 7}, 9, 7},
    {"a row 127 ticks back still counts", {100}, 227, 100},
    {"a 127-tick gap: the row 128 ticks back does not", {100}, 228, kNeutral},
    {"a stale row 129 ticks old in the position of the tick before", {10}, 139, kNeutral},
    {"never searches below tick 0", {}, 5, kNeutral},
    {"ticks near 2^32", {0xFFFFFFF0u}, 0xFFFFFFFEu, 0xFFF0},
};

TEST(input_history, InventionsHoldTheLastRowInTheWindowElseTheNeutralRow) {
    for (const auto& c : kInventions) {
        SCOPED_TRACE(c.what);
        // Hold-last and idle each run on a fresh history, so neither finds the row the other
        // invented and the counter ends at 1.
        for (int idle = 0; idle < 2; ++idle) {
            History f;
            for (uint32_t t : c.put) {
                // The first aux byte follows the tick modulo 8, for example 0x31 for tick 9. The
                // expected value below can work from the 16-bit buttons instead, because cutting a
                // tick to 16 bits does not change its remainder by 8.
                const TarnRbFrame r = row_of(t, static_cast<uint16_t>(t), 0x0305, static_cast<uint8_t>(0x30 + t % 8));
                ASSERT_EQ(tarn_ih_put(&f.h, 1, &r), 1);
            }
            TarnRbFrame out{};
            ASSERT_EQ(idle ? tarn_ih_invent_idle(&f.h, 1, c.tick, &out) : tarn_ih_invent_hold_last(&f.h, 1, c.tick, &out), 1);
            const bool found = c.held_buttons != kNeutral;
            const uint8_t last_aux0 = found ? static_cast<uint8_t>(0x30 + c.held_buttons % 8) : 0xA0;
            EXPECT_EQ(out.tick, c.tick);
            EXPECT_EQ(out.invented, 1);
            EXPECT_EQ(out.present, 1);
            // Idling takes the neutral row but keeps the first aux byte of the last row.
            EXPECT_EQ(out.buttons, idle || !found ? 0x0400 : c.held_buttons);
            EXPECT_EQ(out.stick, idle || !found ? 0x0102 : 0x0305);
            EXPECT_EQ(out.aux0, last_aux0);
            EXPECT_EQ(out.aux1, idle || !found ? 0xA1 : 0x11);
            EXPECT_EQ(out.aux2, idle || !found ? 0xA2 : 0x22);
            // An invention is also written into the history, not just handed to the caller.
            TarnRbFrame stored{};
            ASSERT_EQ(tarn_ih_get(&f.h, 1, c.tick, &stored), 1);
            EXPECT_EQ(stored.buttons, out.buttons);
            EXPECT_EQ(stored.invented, 1);
            EXPECT_EQ(f.h.invent_count, 1u);
        }
    }
}

// Nothing but the reset has touched the neutral rows here. Buttons and stick then read 0xFFFF
// while the first aux byte is 0. The row invented for slot 0 does not serve slot 1.
TEST(input_history, AnUnsetNeutralRowReadsAllOnes) {
    TarnInputHistory h;
    tarn_ih_reset(&h, 2);
    TarnRbFrame out{};
    ASSERT_EQ(tarn_ih_invent_hold_last(&h, 0, 0, &out), 1);
    EXPECT_EQ(out.buttons, 0xFFFF);
    EXPECT_EQ(out.stick, 0xFFFF);
    ASSERT_EQ(tarn_ih_invent_idle(&h, 1, 40, &out), 1);
    EXPECT_EQ(out.buttons, 0xFFFF);
    EXPECT_EQ(out.stick, 0xFFFF);
    EXPECT_EQ(out.aux0, 0);
}

TEST(input_history, PromotionReplacesAnInventedRowAndCounts) {
    History f;
    // The output pointer may be null; the row is stored all the same.
    ASSERT_EQ(tarn_ih_invent_hold_last(&f.h, 0, 12, nullptr), 1);
    TarnRbFrame real = row_of(12, 0x0021, 0, 7);
    real.present = 1;
    real.invented = 1; // promotion stores a real row whatever the caller's flag says
    ASSERT_EQ(tarn_ih_promote(&f.h, 0, &real), 1);
    TarnRbFrame got{};
    ASSERT_EQ(tarn_ih_get(&f.h, 0, 12, &got), 1);
    EXPECT_EQ(got.invented, 0);
    EXPECT_EQ(got.present, 1);
    EXPECT_EQ(got.buttons, 0x0021);
    EXPECT_EQ(got.aux0, 7);
    EXPECT_EQ(f.h.promote_count, 1u);

    // Over an empty position it counts too; a row without data is refused.
    const TarnRbFrame later = row_of(13, 1);
    EXPECT_EQ(tarn_ih_promote(&f.h, 0, &later), 1);
    EXPECT_EQ(f.h.promote_count, 2u);
    TarnRbFrame empty = row_of(14, 1);
    empty.present = 0;
    EXPECT_EQ(tarn_ih_promote(&f.h, 0, &empty), 0);
    EXPECT_EQ(f.h.promote_count, 2u);
    // Promoting over an invented row does not take back its count: both counters only tell how
    // often each thing was done.
    EXPECT_EQ(f.h.invent_count, 1u);
}

TEST(input_history, LookupsWantTheVeryTick) {
    History f;
    const TarnRbFrame r = row_of(300, 5);
    ASSERT_EQ(tarn_ih_put(&f.h, 0, &r), 1);
    EXPECT_EQ(tarn_ih_get(&f.h, 0, 300, nullptr), 1);
    // 300, 172 and 428 share one position, so a lookup must compare the tick it finds there.
    EXPECT_EQ(tarn_ih_get(&f.h, 0, 300 - 128, nullptr), 0); // the older tick of the same position
    EXPECT_EQ(tarn_ih_get(&f.h, 0, 300 + 128, nullptr), 0);
    EXPECT_EQ(tarn_ih_get(&f.h, 1, 300, nullptr), 0); // another slot
    TarnRbFrame not_present = row_of(301, 5);
    not_present.present = 0;
    // A row without data is refused and leaves nothing behind for the lookup that follows.
    EXPECT_EQ(tarn_ih_put(&f.h, 0, &not_present), 0);
    EXPECT_EQ(tarn_ih_get(&f.h, 0, 301, nullptr), 0);
}

// The slot count is held between 1 and 8. The last slot within the count must work, and both -1
// and the count itself must be refused by the row functions.
TEST(input_history, RefusalsAndSlotCounts) {
    struct Case {
        const char* what;
        int slots_asked;
        int slot_count;
    };
    const Case kCounts[] = {{"0 gives 1", 0, 1}, {"negative gives 1", -3, 1}, {"5 stays", 5, 5}, {"9 gives 8", 9, 8}};
    for (const auto& c : kCounts) {
        SCOPED_TRACE(c.what);
        TarnInputHistory h;
        tarn_ih_reset(&h, c.slots_asked);
        EXPECT_EQ(h.slot_count, c.slot_count);
        const TarnRbFrame r = row_of(1, 1);
        EXPECT_EQ(tarn_ih_put(&h, c.slot_count - 1, &r), 1);
        for (int bad : {-1, c.slot_count}) {
            EXPECT_EQ(tarn_ih_put(&h, bad, &r), 0);
            EXPECT_EQ(tarn_ih_get(&h, bad, 1, nullptr), 0);
            EXPECT_EQ(tarn_ih_invent_hold_last(&h, bad, 2, nullptr), 0);
            EXPECT_EQ(tarn_ih_invent_idle(&h, bad, 2, nullptr), 0);
            EXPECT_EQ(tarn_ih_promote(&h, bad, &r), 0);
        }
        // Refused inventions must not count.
        EXPECT_EQ(h.invent_count, 0u);
        EXPECT_EQ(tarn_ih_set_neutral(&h, 7, &r), 1); // neutral rows exist for all eight slots
        EXPECT_EQ(tarn_ih_set_neutral(&h, 8, &r), 0);
    }
    const TarnRbFrame r = row_of(1, 1);
    tarn_ih_reset(nullptr, 2);
    EXPECT_EQ(tarn_ih_put(nullptr, 0, &r), 0);
    EXPECT_EQ(tarn_ih_get(nullptr, 0, 1, nullptr), 0);
    EXPECT_EQ(tarn_ih_invent_hold_last(nullptr, 0, 1, nullptr), 0);
    EXPECT_EQ(tarn_ih_promote(nullptr, 0, &r), 0);
    EXPECT_EQ(tarn_ih_set_neutral(nullptr, 0, &r), 0);
}

// The stick 0x80FF splits into a low byte 0xFF, read as x = -1, and a high byte 0x80, read as y =
// -128. Both bytes have the top bit set, so a missing sign extension shows on either axis.
TEST(input_history, ContractFormSplitsTheStick) {
    TarnRbFrame r = row_of(77, 0x0203, 0x80FF);
    r.invented = 1;
    TarnContractRow c{};
    tarn_ih_frame_to_contract(&r, &c);
    EXPECT_EQ(c.tick, 77u);
    EXPECT_EQ(c.buttons, 0x0203);
    EXPECT_EQ(c.stick_x, -1);
    EXPECT_EQ(c.stick_y, -128);
    EXPECT_EQ(c.invented, 1);
    // The target still holds the values of the first call, so the zeros below prove that a null
    // source clears it.
    tarn_ih_frame_to_contract(nullptr, &c);
    EXPECT_EQ(c.tick, 0u);
    EXPECT_EQ(c.buttons, 0);
    EXPECT_EQ(c.invented, 0);
}

}  // namespace
