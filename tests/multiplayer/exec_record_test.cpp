// The execution-state record: its bytes for a fresh console, round trips, the bounds and
// consistency rules on both sides, truncation, and that every record the reader accepts is one
// the runtime restores.
#include "multiplayer/exec_record.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using gba::SimulationArchive;
using vantle::RuntimeArmContext;

// The record written word by word from the layout, with no checks: the reader's input for
// contexts the writer refuses, and an independent model of the writer's bytes.
std::vector<u8> raw_record(const RuntimeArmContext& c) {
    // The register part is 16 + 1 + 6 + 6 + 6 + 5 + 5 = 45 words, so the call-stack count is word
    // 45, the index HugeCountsAreRefusedBeforeTheirEntries relies on. Adding a word before it
    // moves all three counts.
    std::vector<u8> out;
    // Shifting takes the low byte first whatever the host's byte order, so 0x000000D3 becomes D3
    // 00 00 00.
    const auto put = [&out](u32 w) {
        for (int b = 0; b < 4; ++b) out.push_back(static_cast<u8>(w >> (8 * b)));
    };
    const ArmCpuState& r = c.cpu;
    for (const u32 w : r.R) put(w);
    put(r.cpsr);
    for (const u32 w : r.bank_sp) put(w);
    for (const u32 w : r.bank_lr) put(w);
    for (const u32 w : r.bank_spsr) put(w);
    for (const u32 w : r.usr_r8_r12) put(w);
    for (const u32 w : r.fiq_r8_r12) put(w);
    // A count comes before each list even when the list is empty, so with three empty lists words
    // 45 to 47 are zero and the closing values start at word 48.
    put(static_cast<u32>(c.call_stack.size()));
    for (const u32 w : c.call_stack) put(w);
    put(static_cast<u32>(c.irq_continuations.size()));
    for (const RuntimeIrqContinuation& k : c.irq_continuations) {
        for (const u32 w : {k.r0_r3[0], k.r0_r3[1], k.r0_r3[2], k.r0_r3[3], k.r12, k.call_floor, k.call_depth,
                            k.iret_depth})
            put(w);
    }
    put(static_cast<u32>(c.swi_ledger.size()));
    for (const RuntimeSwiContinuation& s : c.swi_ledger) {
        put(s.continuation);
        put(s.swi_pc);
    }
    // These five words follow the lists, so their place depends on the counts. With empty lists
    // they are words 48 to 52, which makes the shortest record 53 words.
    for (const u32 w : {c.call_floor, c.irq_nest_depth, c.irq_iret_depth, c.resume_pc, c.irq_from_halt}) put(w);
    return out;
}

std::vector<u8> written(const RuntimeArmContext& c) {
    // The writer applies its rules while it writes and throws std::invalid_argument for a context
    // it refuses; write_refusal depends on that exception passing through here.
    SimulationArchive<false> out;
    vantle::execution_state(out, c);
    return out.take();
}

// The message of the std::invalid_argument the call throws, or "" when it returns.
std::string refusal(const std::function<void()>& call) {
    // Only std::invalid_argument counts as a refusal. An exception of another type leaves this
    // function and fails the test, so it cannot pass for a rule being enforced.
    try {
        call();
    } catch (const std::invalid_argument& e) {
        return e.what();
    }
    return {};
}

std::string write_refusal(const RuntimeArmContext& c) {
    return refusal([&] { written(c); });
}

std::string read_refusal(const std::vector<u8>& bytes, RuntimeArmContext* into = nullptr) {
    // Callers that only want the message read into a throwaway context; those that go on to use
    // the result pass their own.
    RuntimeArmContext scratch;
    RuntimeArmContext& target = into != nullptr ? *into : scratch;
    return refusal([&] {
        SimulationArchive<true> in(bytes.data(), bytes.size());
        vantle::execution_state(in, target);
        // A reader that stops early is reported as a refusal too, so "" means the record was
        // accepted and every byte of it was used.
        if (in.consumed() != bytes.size()) throw std::invalid_argument("record shorter than its bytes");
    });
}

// In the round-trip test this hook and the next serve only as addresses to compare; nothing there
// calls them.
int hook_a(u32, bool) { return 1; }
void boundary_hook(u32) {}

// A console in the middle of things: calls, one interrupt, two software interrupts.
RuntimeArmContext busy_context() {
    // The context has to satisfy the record's own rules, because kRules changes it one case at a
    // time: call_floor 3 equals the three entries on the call stack, the highest it may be, and
    // irq_nest_depth 1 matches the single continuation. Mostly distinct values make swapped fields
    // visible.
    RuntimeArmContext c;
    for (u32 i = 0; i < 16; ++i) c.cpu.R[i] = 0x1000 * i + 7;
    c.cpu.cpsr = 0x6000003F;
    for (u32 i = 0; i < 6; ++i) {
        c.cpu.bank_sp[i] = 0x03007F00 - i * 0x10;
        c.cpu.bank_lr[i] = 0x08000100 + i;
        c.cpu.bank_spsr[i] = 0x10 + i;
    }
    for (u32 i = 0; i < 5; ++i) {
        c.cpu.usr_r8_r12[i] = 0x80 + i;
        c.cpu.fiq_r8_r12[i] = 0x90 + i;
    }
    c.call_stack = {0x08000201, 0x08000345, 0x03000011};
    c.irq_continuations = {RuntimeIrqContinuation{{1, 2, 3, 4}, 12, 1, 3, 0}};
    c.swi_ledger = {{0x08000402, 0x08000400}, {0x08000504, 0x08000500}};
    c.call_floor = 3;
    c.irq_nest_depth = 1;
    c.irq_iret_depth = 2;
    c.resume_pc = 0x08000600;
    c.irq_from_halt = 1;
    return c;
}

TEST(exec_record, FreshConsoleGivesTheSmallestRecord) {
    RuntimeArmContext fresh;
    fresh.cpu.cpsr = 0xD3;  // as a console starts: supervisor mode, interrupts off
    std::vector<u8> expected(vantle::kExecRecordMinBytes, 0);
    // The status register is word 16, so its low byte is byte 64; all other bytes, the three
    // counts included, are zero.
    expected[16 * 4] = 0xD3;
    EXPECT_EQ(written(fresh), expected);
}

TEST(exec_record, RoundTripKeepsHooksAndEntryCount) {
    const RuntimeArmContext source = busy_context();
    const std::vector<u8> bytes = written(source);
    EXPECT_EQ(bytes, raw_record(source));
    // The 53 words of an empty record, three return addresses, eight words for the continuation
    // and two for each software interrupt: 53 + 3 + 8 + 4 = 68 words, or 272 bytes.
    EXPECT_EQ(bytes.size(), 4u * (53 + 3 + 8 * 1 + 2 * 2));

    RuntimeArmContext target;
    // The entry count and the hooks are not part of the record. They get values the source does
    // not have, so a reader that cleared or replaced them would show below.
    target.irq_entries = 77;
    target.ram_dispatch_filter = &hook_a;
    target.ram_dispatch_boundary = &boundary_hook;
    target.force_interp_hook = &hook_a;
    target.call_stack = std::vector<u32>(9, 0xEE);  // replaced, not appended to
    ASSERT_EQ(read_refusal(bytes, &target), "");
    EXPECT_EQ(std::memcmp(&target.cpu, &source.cpu, sizeof source.cpu), 0);
    EXPECT_EQ(target.call_stack, source.call_stack);
    ASSERT_EQ(target.irq_continuations.size(), 1u);
    EXPECT_EQ(std::memcmp(&target.irq_continuations[0], &source.irq_continuations[0], sizeof(RuntimeIrqContinuation)), 0);
    ASSERT_EQ(target.swi_ledger.size(), 2u);
    EXPECT_EQ(target.swi_ledger[1].continuation, 0x08000504u);
    EXPECT_EQ(target.swi_ledger[1].swi_pc, 0x08000500u);
    EXPECT_EQ(target.call_floor, 3u);
    EXPECT_EQ(target.irq_nest_depth, 1u);
    EXPECT_EQ(target.irq_iret_depth, 2u);
    EXPECT_EQ(target.resume_pc, 0x08000600u);
    EXPECT_EQ(target.irq_from_halt, 1u);
    EXPECT_EQ(target.irq_entries, 77u);
    EXPECT_EQ(target.ram_dispatch_filter, &hook_a);
    EXPECT_EQ(target.ram_dispatch_boundary, &boundary_hook);
    EXPECT_EQ(target.force_interp_hook, &hook_a);
    // The target still differs from the source in its hooks and entry count, so equal bytes also
    // show that the writer leaves those out.
    EXPECT_EQ(written(target), bytes);
}

struct RuleCase {
    const char* what;
    std::function<void(RuntimeArmContext&)> change;
    const char* message;  // "" when the record is valid
};

// Sets the floor to zero and drops the continuations, so that the length of the call stack is the
// only thing a case tests. Since it clears them, a case that needs both calls this before
// set_continuations.
void set_depth(RuntimeArmContext& c, std::size_t n) {
    c.call_stack.assign(n, 0x08000001);
    c.call_floor = 0;
    c.irq_continuations.clear();
    c.irq_nest_depth = 0;
}

// Entries with floor 0 and depth 0 fit a call stack of any length, and the nesting depth follows
// the count. A case that wants a mismatch sets irq_nest_depth or an entry afterwards.
void set_continuations(RuntimeArmContext& c, std::size_t m) {
    c.irq_continuations.assign(m, RuntimeIrqContinuation{{0, 0, 0, 0}, 0, 0, 0, 0});
    c.irq_nest_depth = static_cast<u32>(m);
}

// Each case starts from busy_context, whose other fields stay valid. Limits come in pairs, the
// last value accepted and the first refused, such as 1,024 and 1,025. The mode is the low five
// bits of the status register, so 0xF000003F counts as 0x1F and passes in spite of its higher
// bits.
const RuleCase kRules[] = {
    {"mode 0x1A", [](RuntimeArmContext& c) { c.cpu.cpsr = 0x1A; }, "invalid CPU mode"},
    {"mode 0x00", [](RuntimeArmContext& c) { c.cpu.cpsr = 0x00; }, "invalid CPU mode"},
    {"mode 0x1B", [](RuntimeArmContext& c) { c.cpu.cpsr = 0x1B; }, ""},
    {"mode 0x1F", [](RuntimeArmContext& c) { c.cpu.cpsr = 0xF000003F; }, ""},
    {"mode 0x17", [](RuntimeArmContext& c) { c.cpu.cpsr = 0x17; }, ""},
    {"call-return depth 1,024", [](RuntimeArmContext& c) { set_depth(c, 1024); }, ""},
    {"call-return depth 1,025", [](RuntimeArmContext& c) { set_depth(c, 1025); }, "excessive guest return depth"},
    {"1,024 continuations", [](RuntimeArmContext& c) { set_continuations(c, 1024); }, ""},
    {"1,025 continuations", [](RuntimeArmContext& c) { set_continuations(c, 1025); }, "excessive IRQ depth"},
    {"ledger of 64", [](RuntimeArmContext& c) { c.swi_ledger.assign(64, {2, 0}); }, ""},
    {"ledger of 65", [](RuntimeArmContext& c) { c.swi_ledger.assign(65, {2, 0}); }, "excessive SWI depth"},
    {"floor 4, depth 4", [](RuntimeArmContext& c) { set_depth(c, 4); c.call_floor = 4; }, ""},
    {"floor 5, depth 4", [](RuntimeArmContext& c) { set_depth(c, 4); c.call_floor = 5; },
     "inconsistent execution continuation"},
    {"nesting depth 1, no continuation", [](RuntimeArmContext& c) { set_depth(c, 2); c.irq_nest_depth = 1; },
     "inconsistent execution continuation"},
    {"nesting depth 0, one continuation",
     [](RuntimeArmContext& c) { set_depth(c, 2); set_continuations(c, 1); c.irq_nest_depth = 0; },
     "inconsistent execution continuation"},
    {"entry depth below its floor",
     [](RuntimeArmContext& c) {
         // Floor 3 and depth 2 both lie within the four calls, so only their order relative to
         // each other is wrong.
         set_depth(c, 4);
         set_continuations(c, 1);
         c.irq_continuations[0].call_floor = 3;
         c.irq_continuations[0].call_depth = 2;
     },
     "inconsistent IRQ return floor"},
    {"entry depth at the call-return depth",
     [](RuntimeArmContext& c) { set_depth(c, 4); set_continuations(c, 1); c.irq_continuations[0].call_depth = 4; }, ""},
    {"entry depth above the call-return depth",
     [](RuntimeArmContext& c) { set_depth(c, 4); set_continuations(c, 1); c.irq_continuations[0].call_depth = 5; },
     "inconsistent IRQ return floor"},
    {"second continuation bad",
     [](RuntimeArmContext& c) { set_depth(c, 4); set_continuations(c, 2); c.irq_continuations[1].call_depth = 9; },
     "inconsistent IRQ return floor"},
};

TEST(exec_record, RulesOnBothSides) {
    for (const RuleCase& r : kRules) {
        SCOPED_TRACE(r.what);
        RuntimeArmContext c = busy_context();
        r.change(c);
        EXPECT_EQ(write_refusal(c), r.message);
        // raw_record checks nothing, so the reader meets the very record the writer has just
        // refused, and both must give the same message.
        EXPECT_EQ(read_refusal(raw_record(c)), r.message);
    }
}

TEST(exec_record, HugeCountsAreRefusedBeforeTheirEntries) {
    // The three counts of an empty record sit at words 45, 46 and 47.
    for (const std::size_t word : {45u, 46u, 47u}) {
        RuntimeArmContext c;
        // A zero status register would be refused for its mode, so a valid mode is set to let the
        // count be the reason.
        c.cpu.cpsr = 0x1F;
        std::vector<u8> bytes = raw_record(c);
        // The count becomes 0xFFFFFFFF while only a few words follow it. Expecting the limit's
        // message rather than the truncation one shows that the count is checked before any entry
        // is read.
        for (int b = 0; b < 4; ++b) bytes[word * 4 + b] = 0xFF;
        const char* expected[] = {"excessive guest return depth", "excessive IRQ depth", "excessive SWI depth"};
        EXPECT_EQ(read_refusal(bytes), expected[word - 45]);
    }
}

TEST(exec_record, EveryCutIsTruncated) {
    const std::vector<u8> bytes = written(busy_context());
    // The cuts run from an empty input to one byte short of the record, and so also fall inside
    // words and between a count and its entries. Each must end as truncation, not as a broken
    // rule.
    for (std::size_t cut = 0; cut < bytes.size(); ++cut) {
        SCOPED_TRACE(cut);
        EXPECT_EQ(read_refusal({bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(cut)}),
                  "truncated simulation state");
    }
}

// Picks one of the values around a bound.
template <typename T>
T pick(std::mt19937& random, std::initializer_list<T> values) {
    // The list must not be empty, as its size is the divisor. A value listed more than once is
    // chosen that much more often.
    return *(values.begin() + random() % values.size());
}

u32 near(std::mt19937& random, u32 value) {
    // Zero is listed three times out of five, so the exact value is the commonest result and the
    // rest fall one or two away.
    const u32 d = pick<u32>(random, {0, 0, 0, 1, 2});
    // The lower side stops at zero instead of wrapping: value 1 with distance 2 gives 0, not
    // 0xFFFFFFFF.
    return random() % 2 ? value + d : (value >= d ? value - d : 0);
}

RuntimeArmContext seeded_context(std::mt19937& random) {
    RuntimeArmContext c;
    for (u32& r : c.cpu.R) r = static_cast<u32>(random());
    // The upper 27 bits are random and the low five come from the list: the seven ARM processor
    // modes and three values that name no mode.
    c.cpu.cpsr = (static_cast<u32>(random()) & ~0x1Fu) |
                 pick<u32>(random, {0x10, 0x11, 0x12, 0x13, 0x17, 0x1B, 0x1F, 0x1A, 0x00, 0x14});
    const u32 n = pick<u32>(random, {0, 1, 2, 5, 1023, 1024, 1025});
    c.call_stack.resize(n);
    for (u32& e : c.call_stack) e = static_cast<u32>(random());
    // The starting value lies in 0 to n and near() may carry it past n, which the floor rule
    // refuses. An empty stack gets 0 or 1, one value on each side of the rule.
    c.call_floor = n == 0 ? pick<u32>(random, {0, 1}) : near(random, static_cast<u32>(random() % (n + 1)));
    const u32 m = pick<u32>(random, {0, 1, 2, 3, 1024, 1025});
    c.irq_continuations.resize(m);
    for (RuntimeIrqContinuation& k : c.irq_continuations) {
        k.r0_r3[0] = static_cast<u32>(random());
        k.r12 = static_cast<u32>(random());
        // Mostly valid, so that long arrays still pass now and then.
        k.call_floor = static_cast<u32>(random() % (n + 1));
        // The usual branch gives a depth from the entry's floor up to n: with n = 5 and floor 2 it
        // is 2 + (0 to 3). The divisor is at least 1 because the floor never exceeds n. One entry
        // in 64 on average goes near a bound instead and may break the rule.
        k.call_depth = random() % 64 == 0 ? near(random, pick<u32>(random, {k.call_floor, n}))
                                          : k.call_floor + static_cast<u32>(random() % (n + 1 - k.call_floor));
        k.iret_depth = static_cast<u32>(random() % 4);
    }
    c.irq_nest_depth = near(random, m);
    c.swi_ledger.resize(pick<u32>(random, {0, 1, 63, 64, 65}));
    for (RuntimeSwiContinuation& s : c.swi_ledger) s = {static_cast<u32>(random()), static_cast<u32>(random())};
    c.irq_iret_depth = static_cast<u32>(random() % 3);
    c.resume_pc = random() % 2 ? 0 : static_cast<u32>(random());
    c.irq_from_halt = static_cast<u32>(random() % 2);
    return c;
}

TEST(exec_record, EveryAcceptedRecordRestores) {
    RuntimeArmContext saved;
    // Restoring a record overwrites the state the runtime shares with other tests, so it is
    // captured here and put back after the loop.
    vantle::runtime_capture_arm_context(saved);
    // The seed is fixed, so the index printed with a failure leads back to the same context on the
    // next run.
    std::mt19937 random(0xEC);
    int accepted = 0;
    int refused = 0;
    for (int i = 0; i < 3000; ++i) {
        const RuntimeArmContext c = seeded_context(random);
        const std::vector<u8> bytes = raw_record(c);
        RuntimeArmContext read;
        const std::string message = read_refusal(bytes, &read);
        // The writer is compared for accepted and refused contexts alike, so neither side can be
        // stricter than the other.
        EXPECT_EQ(write_refusal(c), message) << i;
        if (!message.empty()) {
            ++refused;
            continue;
        }
        ++accepted;
        EXPECT_NO_THROW(vantle::runtime_restore_arm_context(read)) << i;
        // The continuations stay with the context; the runtime holds the rest.
        RuntimeArmContext back;
        vantle::runtime_capture_arm_context(back);
        // Without the continuations, written() would throw for a nesting depth other than zero,
        // since that depth must equal their number.
        back.irq_continuations = read.irq_continuations;
        EXPECT_EQ(written(back), bytes) << i;
    }
    vantle::runtime_restore_arm_context(saved);
    // Both outcomes have to occur often; otherwise a generator producing almost only one kind
    // would let the loop pass while testing little.
    EXPECT_GT(accepted, 300);
    EXPECT_GT(refused, 300);
}

}  // namespace
