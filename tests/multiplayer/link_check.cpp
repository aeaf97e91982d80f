/*
 * Compares the result words a console left in its EWRAM with values worked out from its role, the
 * transfer rate and the words each side sends, printing a row for each mismatch. Word 0 is the
 * done word and the results follow it in a fixed order, so the sequence of checks is itself the
 * layout. A missing done word adds a row but does not stop the comparison. Timed words may differ
 * from the expected value by a given slack.
 */
#include "link_check.h"

#include <cstdio>
#include <cstring>

extern "C" {
#include "link.h"
}

namespace {

static_assert(kLinkResultWords == LINK_RESULT_WORDS);

// Busy time as a console's own timer sees it: the transfer's time, give or take one turn of
// the polling loop (the child starts counting when it first sees the busy bit).
constexpr u32 kPollSlack = 96;
constexpr u32 kMultiplayerCycles[4] = {63427, 16241, 10998, 5755};  // two ports
// A bit takes 64 cycles at the slow rate and 8 at the fast one: 8 bits give 512 or 64, and 32 bits
// give 2048 or 256.
constexpr u32 kNormalCycles[2][2] = {{512, 64}, {2048, 256}};       // [32-bit][2 MHz]

struct Expect {
    const char* what;
    u32 value;
    u32 slack = 0;
};

u64 check(u32 id, const u8* ewram, u32 index, const Expect& e) {
    u32 got = 0;
    std::memcpy(&got, ewram + 4 * (1 + index), 4);
    // The slack is added to the reading instead of taken from the expected value, which would wrap
    // below zero: value 0 with slack 400 accepts 0 to 400.
    const bool ok = e.slack == 0 ? got == e.value : got + e.slack >= e.value && got <= e.value + e.slack;
    if (ok) return 0;
    std::printf("console%u word %u (%s): %08X, expected %08X", id, index, e.what, got, e.value);
    if (e.slack != 0) std::printf(" within %u", e.slack);
    std::printf("\n");
    return 1;
}

}  // namespace

u64 link_check_print(u32 id, const u8* ewram) {
    const bool parent = id == 0;
    u64 rows = 0;
    u32 done = 0;
    std::memcpy(&done, ewram, 4);
    if (done != 0x454E4F44u) {
        std::printf("console%u: no done word (%08X)\n", id, done);
        ++rows;
    }
    u32 at = 0;
    // Every call moves to the next word, so both roles must make the same number of calls, in the
    // program's order. That is why untimed child words are still checked, as zero.
    const auto expect = [&](const Expect& e) { rows += check(id, ewram, at++, e); };
    expect({"id from SIOCNT bits 4-5", id});
    expect({"SI in multi-player mode", parent ? 0u : 1u});
    for (u32 baud = 0; baud < 4; ++baud) {
        expect({"SIOMULTI0", LINK_PARENT_WORD(baud)});
        expect({"SIOMULTI1", LINK_CHILD_WORD(baud)});
        expect({"SIOMULTI2", 0xFFFF});
        expect({"SIOMULTI3", 0xFFFF});
        expect({"multi-player busy cycles", kMultiplayerCycles[baud], kPollSlack});
        expect({"multi-player serial interrupts", 1});
    }
    for (u32 wide = 0; wide < 2; ++wide) {
        for (u32 fast = 0; fast < 2; ++fast) {
            // An 8-bit transfer carries only the low byte of the parent's word.
            const u32 sent = wide != 0 ? LINK_PARENT_NORMAL(wide, fast) : LINK_PARENT_NORMAL(wide, fast) & 0xFF;
            const u32 ones = wide != 0 ? 0xFFFFFFFFu : 0xFFu;
            expect({"normal received", parent ? ones : sent});
            expect({"normal serial interrupts", 1});
            if (parent) expect({"normal busy cycles", kNormalCycles[wide][fast], kPollSlack});
            else expect({"normal busy cycles (not timed)", 0});
        }
    }
    expect({"no child start: received", parent ? 0xFFu : LINK_CHILD_NORMAL(0, 1)});
    expect({"no child start: serial interrupts", parent ? 1u : 0u});
    if (parent) expect({"no child start: busy cycles", kNormalCycles[0][1], kPollSlack});
    else expect({"no child start: busy cycles (not timed)", 0});
    expect({"cancelled: SIOMULTI0", 0xFFFF});
    expect({"cancelled: SIOMULTI1", 0xFFFF});
    expect({"cancelled: serial interrupts", 0});
    if (parent) expect({"cancelled: busy cycles until the child's mode change", 0, 400});
    else expect({"cancelled: busy cycles (not timed)", 0});
    return rows;
}
