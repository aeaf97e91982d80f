// form_protocol: the hand-written functions of form_cases.c on the real runtime and a real
// console, once with the generated-code header's inline paths and once with plain calls. Each
// case checks its own outcome, and both builds must end in the same registers, clock, call
// stack and landings.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "runtime/form_cases.h"
#include "runtime/guest_fixture.h"

namespace {

// One arrival at a landing function. The defaulted comparison includes the cycle count, so two
// builds that reach the same pc at different times count as different.
struct Landing {
    u32 pc;
    bool thumb;
    u64 cycles;
    bool operator==(const Landing&) const = default;
};
// A global because form_note_landing is a plain C function with no object to write to. run()
// empties it before each case and copies it into the Outcome afterwards.
std::vector<Landing> g_landings;

}  // namespace

// Has C linkage and stands outside the unnamed namespace so that code in another translation unit
// can link to it. It stores the absolute clock; run() later subtracts the case's start.
extern "C" void form_note_landing(void) {
    g_landings.push_back({g_cpu.R[15], (g_cpu.cpsr & ARM_PSR_T) != 0, g_runtime_cycles});
}

namespace {

// One build of the form functions and the dispatch table that reaches them.
struct Variant {
    const char* name;
    // RuntimeNativeProgram gets a raw pointer to this storage, so the Variant must stay alive and
    // the vector unchanged while its program is selected.
    std::vector<DispatchEntry> table;
    void (*ram_aot_0)();
};

// Builds one row. With `mid` 1 the address lies inside a function and `fn` is the function that
// contains it: 0x08001004 maps to tfunc_08001000, which is then entered in the middle.
constexpr DispatchEntry entry(u32 address, u8 thumb, u8 mid, void (*fn)()) { return {address, thumb, mid, {0, 0}, fn}; }

// Pastes `prefix` onto each function name, so both builds get the same addresses in the same
// order. The first row must stay tfunc_08001000, since run() calls table[0].fn() for the cases
// with entry 0.
#define FORM_VARIANT(prefix)                                                                                       \
    Variant {                                                                                                      \
        #prefix,                                                                                                   \
            {                                                                                                      \
                entry(0x08001000, 1, 0, &prefix##tfunc_08001000), entry(0x08001002, 1, 1, &prefix##tfunc_08001000), \
                entry(0x08001004, 1, 1, &prefix##tfunc_08001000), entry(0x08001006, 1, 1, &prefix##tfunc_08001000), \
                entry(0x08001008, 1, 0, &prefix##landing), entry(0x08002000, 1, 0, &prefix##tfunc_08002000),        \
                entry(0x08002002, 1, 1, &prefix##tfunc_08002000), entry(0x08002004, 1, 1, &prefix##tfunc_08002000), \
                entry(0x08002006, 1, 0, &prefix##landing), entry(0x08002100, 1, 0, &prefix##tfunc_08002100),        \
                entry(0x08002102, 1, 1, &prefix##tfunc_08002100), entry(0x08003000, 1, 0, &prefix##tfunc_08003000), \
                entry(0x08003100, 1, 0, &prefix##landing), entry(0x08003200, 0, 0, &prefix##landing),               \
                entry(0x08004000, 1, 0, &prefix##tfunc_08004000), entry(0x08004002, 1, 1, &prefix##tfunc_08004000), \
                entry(0x08004004, 1, 1, &prefix##tfunc_08004000), entry(0x08004006, 1, 0, &prefix##landing),        \
                entry(0x08004100, 0, 0, &prefix##afunc_08004100), entry(0x08004104, 0, 1, &prefix##afunc_08004100), \
                entry(0x08004108, 0, 0, &prefix##landing),                                                          \
                entry(0x08014650, 1, 0, &prefix##tfunc_08014650), entry(0x08014652, 1, 0, &prefix##landing),        \
            },                                                                                                     \
            &prefix##ram_aot_0                                                                                     \
    }

// The order counts: index 0 is the inline build and index 1 the plain one, and both tests compare
// results by these positions.
std::vector<Variant> variants() { return {FORM_VARIANT(form_inline_), FORM_VARIANT(form_plain_)}; }

// The template's bytes (adds r0,#1 .. adds r0,#8) and its instruction index.
const u8 kTemplateBytes[FORM_TEMPLATE_LENGTH] = {0x01, 0x30, 0x02, 0x30, 0x03, 0x30, 0x04, 0x30,
                                                 0x05, 0x30, 0x06, 0x30, 0x07, 0x30, 0x08, 0x30};

// What a case leaves behind; both builds must leave the same.
struct Outcome {
    // All of R0 to R15, so a difference in a register that the case's own check ignores still
    // fails the comparison of the builds.
    std::vector<u32> registers;
    u32 cpsr = 0;
    // Counted from after the case's setup, so cycles that the setup itself spends are left out.
    u64 cycles = 0;
    u32 resume_pc = 0;
    u32 call_depth = 0;
    std::vector<Landing> landings;
    std::vector<u32> entry_hooks;
    std::vector<u32> plugin_calls;
    // Addresses the runtime recorded as having no native code. The template cases use this to see
    // where execution left the template.
    std::vector<u32> misses;
    std::vector<u32> irq_returns;
    std::vector<u64> irq_cycles;
    bool operator==(const Outcome&) const = default;
};

// The recorders below are installed as bare function pointers and cannot carry state, so they
// write to these globals. run() must clear each of them, or one build's records would show up in
// the next outcome.
std::vector<u32> g_entry_hooks;
std::vector<u32> g_plugin_calls;
std::vector<u32> g_irq_returns;
std::vector<u64> g_irq_cycles;
int g_override_answer = 0;

// Turned on by template_at() during setup. run() turns it off before each setup, so the other
// cases never have their code rewritten.
bool g_overwrite_seventh = false;

// Records the entry; in the template cases it also rewrites the template's seventh
// instruction, so that the code changes under a template that matched on entry.
void note_entry_hook(u32 pc) {
    g_entry_hooks.push_back(pc);
    // Instructions are two bytes, so the seventh starts at 6 * 2 = 12. For a template at
    // 0x02000000 the write goes to 0x0200000C, the address that the case expects as a miss.
    if (g_overwrite_seventh) bus_write_u16(pc + 12, 0x3070);  // adds r0,#0x70
}

// Answers 0, and the fresh-entry case expects all four instructions to run after it.
int count_plugin(u32 pc, int, ArmCpuState*) {
    g_plugin_calls.push_back(pc);
    return 0;
}

// Writes 0x80 to `out` whatever it answers. The case with answer 0 therefore proves that the
// caller goes by the return value and not by a changed `out`.
int override_immediate(u32, u32, u32* out) {
    *out = 0x80;
    return g_override_answer;
}

// A case: what it sets up on the console, where it enters, and what it must leave.
struct Case {
    const char* name;
    std::function<void(Console&, const Variant&)> setup;
    u32 entry;
    // Called after the outcome is captured but before run() tears the runtime down, so a check may
    // still read runtime globals such as g_runtime_waits.
    std::function<void(const Outcome&, u64 start)> check;
};

class FormProtocol : public RuntimeTest {
protected:
    // Plays one case on one build from a reset runtime. The defaults go in first and `setup` after
    // them, so a case can override the CPSR or install its own hooks. Every hook and table
    // installed here is removed at the end, so that the next run does not inherit it.
    Outcome run(const Case& c, const Variant& v) {
        reset_runtime();
        g_landings.clear();
        g_entry_hooks.clear();
        g_plugin_calls.clear();
        g_irq_returns.clear();
        g_irq_cycles.clear();
        g_override_answer = 0;
        g_overwrite_seventh = false;
        const RuntimeNativeProgram program = {v.table.data(), static_cast<u32>(v.table.size()), nullptr, 0, nullptr, 0};
        runtime_select_native_program(&program);
        auto console = std::make_unique<Console>();
        g_cpu.cpsr = ARM_MODE_USR | ARM_PSR_T;
        g_runtime_fn_entry_hook = &note_entry_hook;
        // Bound to 0x08001000 alone, so only cases that enter that function can add to
        // g_plugin_calls.
        gba_mod_register_function_entry_plugin("form.count", 0x08001000, 1, &count_plugin);
        gba_mod_set_function_hook_enabled("form.count", 1);
        c.setup(*console, v);
        // Must come after the setup: the masked-interrupt case ticks the clock there, and those
        // cycles are not part of the result.
        const u64 start = g_runtime_cycles;
        // Entry 0: the function is called directly, as dispatch would after setting the resume pc.
        if (c.entry != 0) {
            runtime_dispatch(c.entry);
        } else {
            // The first row is tfunc_08001000, so these cases enter it with exactly the
            // g_runtime_resume_pc that their setup wrote.
            v.table[0].fn();
        }
        Outcome out;
        out.registers.assign(std::begin(g_cpu.R), std::end(g_cpu.R));
        out.cpsr = g_cpu.cpsr;
        out.cycles = g_runtime_cycles - start;
        out.resume_pc = g_runtime_resume_pc;
        out.call_depth = runtime_call_stack_depth();
        out.landings = g_landings;
        out.entry_hooks = g_entry_hooks;
        out.plugin_calls = g_plugin_calls;
        out.misses = g_selfheal.misses;
        out.irq_returns = g_irq_returns;
        out.irq_cycles = g_irq_cycles;
        // Turns absolute times into times since the start, so the outcomes can be compared even if
        // the two runs began at different clock values.
        for (Landing& l : out.landings) l.cycles -= start;
        for (u64& cycles : out.irq_cycles) cycles -= start;
        // An ASSERT that fails inside the check returns only from that lambda, so the teardown
        // below still runs.
        c.check(out, start);
        gba_mod_disable_all_function_hooks();
        g_runtime_fn_entry_hook = nullptr;
        g_runtime_thumb_alu_imm_override = nullptr;
        // Drops the pointers to the static arrays of template_at() before the next setup rewrites
        // them for the other build.
        runtime_register_native_ram_templates(nullptr, 0, nullptr, 0);
        runtime_select_native_program(nullptr);
        console.reset();
        return out;
    }
};

// The wait tables are indexed by the top byte of the address: 8 for ROM at 0x08000000, and 2 and 3
// for the two RAM areas that the template cases use.
u32 rom_s() { return 1u + g_runtime_waits.S16[8]; }  // one THUMB ALU instruction in ROM

void no_setup(Console&, const Variant&) {}

// The template at `base`, its seventh instruction overwritten, registered with its index.
std::function<void(Console&, const Variant&)> template_at(u32 base) {
    // Runs once per build and captures only `base`; the template function comes from the variant.
    // The bytes in RAM still match the template when the code is entered. The seventh instruction
    // changes only when note_entry_hook runs.
    return [base](Console&, const Variant& v) {
        // Static because the runtime is handed pointers to these arrays and uses them after this
        // lambda has returned.
        static RuntimeNativeRamTemplate templates[1];
        static RuntimeNativeRamEntry entries[FORM_TEMPLATE_LENGTH / 2];
        templates[0] = {kTemplateBytes, FORM_TEMPLATE_LENGTH, 1, v.ram_aot_0, nullptr, nullptr};
        for (u32 i = 0; i < FORM_TEMPLATE_LENGTH / 2; ++i) {
            // Joins two bytes in little-endian order: 0x01, 0x30 becomes 0x3001.
            const u32 op = kTemplateBytes[2 * i] | (u32{kTemplateBytes[2 * i + 1]} << 8);
            // The key is the opcode shifted left by one with the low bit set, so 0x3001 gives
            // 0x6003. The last field is the instruction's byte offset in the template, 12 for the
            // seventh.
            entries[i] = {(u64{op} << 1) | 1, 0, 2 * i};
        }
        runtime_register_native_ram_templates(templates, 1, entries, FORM_TEMPLATE_LENGTH / 2);
        runtime_select_native_program(nullptr);  // the built-in program holds the templates
        for (u32 i = 0; i < FORM_TEMPLATE_LENGTH; ++i) bus_write_u8(base + i, kTemplateBytes[i]);
        g_overwrite_seventh = true;
        g_cpu.R[0] = 0;
    };
}

std::vector<Case> cases() {
    return {
        {"resume at the third instruction runs no hooks and leaves 0",
         [](Console&, const Variant&) {
             // The first two instructions would leave 3 in R0, as the yield case shows, and the
             // last two add 12. Starting from 100, a proper resume gives 112, while a fresh start
             // would give 15.
             g_cpu.R[0] = 100;
             g_runtime_resume_pc = 0x08001004;
         },
         0,
         [](const Outcome& o, u64) {
             EXPECT_EQ(o.registers[0], 112u) << "only the third and fourth instructions ran";
             EXPECT_TRUE(o.entry_hooks.empty());
             EXPECT_TRUE(o.plugin_calls.empty());
             EXPECT_EQ(o.resume_pc, 0u);
             EXPECT_EQ(o.cycles, 2 * rom_s());
         }},
        {"fresh entry runs the hooks and every instruction", no_setup, 0x08001000,
         [](const Outcome& o, u64) {
             EXPECT_EQ(o.registers[0], 15u);
             EXPECT_EQ(o.entry_hooks, std::vector<u32>{0x08001000});
             EXPECT_EQ(o.plugin_calls, std::vector<u32>{0x08001000});
             EXPECT_EQ(o.cycles, 4 * rom_s());
             EXPECT_EQ(o.landings.size(), 1u);
             EXPECT_EQ(o.resume_pc, 0u);
         }},
        {"a resume value that is not one of the instructions starts fresh",
         [](Console&, const Variant&) {
             // 0x08001003 lies between two instructions. The 100 in R0 shows which path ran: a
             // fresh start overwrites it and ends at 15, and the unusable resume value must still
             // be cleared to 0.
             g_cpu.R[0] = 100;
             g_runtime_resume_pc = 0x08001003;
         },
         0,
         [](const Outcome& o, u64) {
             EXPECT_EQ(o.registers[0], 15u);
             EXPECT_EQ(o.entry_hooks, std::vector<u32>{0x08001000});
             EXPECT_EQ(o.resume_pc, 0u);
         }},
        {"a cycle discount set by the host halves every charge",
         [](Console&, const Variant&) {
             g_runtime_cycle_discount_shift = 1;
             runtime_resync_horizon();
         },
         0x08001000,
         [](const Outcome& o, u64) {
             // Four instructions at half price cost as much as two. The full sum is a multiple of
             // 4, so the halving loses nothing to rounding.
             EXPECT_EQ(o.cycles, 4 * rom_s() / 2);
             // Put back here because the teardown in run() does not touch the shift.
             g_runtime_cycle_discount_shift = 0;
         }},
        {"a yield leaves R15 at the instruction, uncharged",
         [](Console&, const Variant&) { g_runtime_break_pc = 0x08001004; }, 0x08001000,
         [](const Outcome& o, u64) {
             EXPECT_EQ(o.registers[15], 0x08001004u);
             EXPECT_EQ(o.registers[0], 3u);
             EXPECT_EQ(o.cycles, 2 * rom_s());
             EXPECT_TRUE(o.landings.empty());
         }},
        {"a call whose callee comes back continues after it", no_setup, 0x08002000,
         [](const Outcome& o, u64) {
             // In the next case the caller stops at the call and R0 stays 0, so the 1 in R0 here
             // shows that the caller went on after its callee returned.
             EXPECT_EQ(o.registers[1], 1u);
             EXPECT_EQ(o.registers[0], 1u);
             EXPECT_EQ(o.call_depth, 0u);
             ASSERT_EQ(o.landings.size(), 1u);
             EXPECT_EQ(o.landings[0].pc, 0x08002006u);
         }},
        {"an unwinding callee makes the caller cancel its return",
         [](Console&, const Variant&) { g_runtime_break_pc = 0x08002100; }, 0x08002000,
         [](const Outcome& o, u64) {
             EXPECT_EQ(o.registers[15], 0x08002100u) << "R15 stays where the callee stopped";
             EXPECT_EQ(o.registers[14], 0x08002005u);
             EXPECT_EQ(o.registers[0], 0u) << "the caller ran nothing after the call";
             EXPECT_EQ(o.call_depth, 0u) << "its return address was removed";
             EXPECT_TRUE(o.landings.empty());
         }},
        {"BX to an odd address enters THUMB code", [](Console&, const Variant&) { g_cpu.R[2] = 0x08003101; },
         0x08003000,
         [](const Outcome& o, u64) {
             ASSERT_EQ(o.landings.size(), 1u);
             // The landing's own cycle count is passed back in, so this line compares only the pc
             // and the THUMB flag. The time is checked through o.cycles below.
             EXPECT_EQ(o.landings[0], (Landing{0x08003100, true, o.landings[0].cycles}));
             EXPECT_EQ(o.cycles, 3u + g_runtime_waits.S16[8] + g_runtime_waits.N16[8] + g_runtime_waits.S16[8]);
         }},
        {"BX to an even address enters ARM code", [](Console&, const Variant&) { g_cpu.R[2] = 0x08003200; },
         0x08003000,
         [](const Outcome& o, u64) {
             ASSERT_EQ(o.landings.size(), 1u);
             EXPECT_EQ(o.landings[0], (Landing{0x08003200, false, o.landings[0].cycles}));
             // The branch's own fetch is still a 16-bit one, but the two fetches at the target use
             // the 32-bit waits because ARM instructions are four bytes long.
             EXPECT_EQ(o.cycles, 3u + g_runtime_waits.S16[8] + g_runtime_waits.N32[8] + g_runtime_waits.S32[8]);
         }},
        {"the override answering 0 leaves the compare with 0xF0",
         [](Console&, const Variant&) {
             // 0x80 minus 0xF0 borrows and is not zero, so a compare with the unchanged immediate
             // clears both C and Z.
             g_cpu.R[0] = 0x80;
             g_runtime_thumb_alu_imm_override = &override_immediate;
         },
         0x08014650, [](const Outcome& o, u64) { EXPECT_EQ(o.cpsr & (ARM_PSR_Z | ARM_PSR_C), 0u); }},
        {"the override answering 0x80 makes the compare use it",
         [](Console&, const Variant&) {
             g_cpu.R[0] = 0x80;
             // Any change to the immediate shows in the flags: 0x80 minus 0x80 is zero without a
             // borrow, which sets both Z and C.
             g_override_answer = 1;
             g_runtime_thumb_alu_imm_override = &override_immediate;
         },
         0x08014650, [](const Outcome& o, u64) { EXPECT_EQ(o.cpsr & (ARM_PSR_Z | ARM_PSR_C), ARM_PSR_Z | ARM_PSR_C); }},
        {"a template in EWRAM runs six instructions and dispatches the overwritten seventh", template_at(0x02000000),
         0x02000000,
         [](const Outcome& o, u64) {
             // 1 + 2 + 3 + 4 + 5 + 6 = 21. Running the old seventh instruction would give 28, and
             // running the new one natively would add 0x70.
             EXPECT_EQ(o.registers[0], 21u);
             EXPECT_EQ(o.misses, std::vector<u32>{0x0200000C});
             EXPECT_EQ(o.entry_hooks, std::vector<u32>{0x02000000});
             EXPECT_EQ(o.cycles, 6u * (1u + g_runtime_waits.S16[2]));
         }},
        {"a template in IWRAM runs six instructions and dispatches the overwritten seventh", template_at(0x03000000),
         0x03000000,
         [](const Outcome& o, u64) {
             EXPECT_EQ(o.registers[0], 21u);
             EXPECT_EQ(o.misses, std::vector<u32>{0x0300000C});
             EXPECT_EQ(o.cycles, 6u * (1u + g_runtime_waits.S16[3]));
         }},
        {"a timer interrupt is taken between two instructions of a loop",
         [](Console& console, const Variant&) {
             g_cpu.R[3] = 400;
             g_cpu.cpsr = ARM_MODE_USR | ARM_PSR_T;
             console.write16(0x200, 0x0008);  // IE: timer 0
             console.write16(0x208, 1);
             // The counter runs up to 0x10000, so this value overflows after 1000 timer counts. It
             // is written before the control register because the timer loads it when it is
             // enabled.
             console.write16(0x100, static_cast<u16>(0x10000 - 1000));
             console.write16(0x102, 0x00C0);  // enabled, interrupt on overflow
             runtime_resync_horizon();
             // Stands in for the BIOS interrupt handler. On an IRQ, R14 holds the return address
             // plus 4, so R14 - 4 is the instruction to go back to.
             g_bios_irq_vector = [&console] {
                 g_irq_returns.push_back(g_cpu.R[14] - 4);
                 g_irq_cycles.push_back(g_runtime_cycles);
                 // Stops the timer, and the next line acknowledges all pending interrupts by
                 // writing ones. Without both, the interrupt could be taken again and the expected
                 // single return would not hold.
                 console.write16(0x102, 0);
                 console.write16(0x202, 0xFFFF);
                 runtime_exception_return(g_cpu.R[14] - 4);
             };
         },
         0x08004000,
         [](const Outcome& o, u64) {
             EXPECT_EQ(o.registers[3], 0u);
             // All 400 iterations are counted, so the interrupt neither skipped nor repeated an
             // instruction of the loop.
             EXPECT_EQ(o.registers[0], 400u);
             ASSERT_EQ(o.irq_returns.size(), 1u);
             EXPECT_GE(o.irq_cycles[0], 1000u);
             // Allows 2 * (3 + 24) = 54 cycles of delay, since the interrupt waits for an
             // instruction boundary after the overflow at 1000.
             EXPECT_LT(o.irq_cycles[0], 1000u + 2 * (3u + 3 * 8));
             ASSERT_EQ(o.landings.size(), 1u);
         }},
        {"an interrupt waiting behind CPSR I is taken right after the instruction that clears I",
         [](Console& console, const Variant&) {
             g_cpu.cpsr = ARM_MODE_SYS | ARM_PSR_I;
             runtime_tick(2);  // past the devices' first event: the horizon is far again
             console.raise_irq(0x0001);
             runtime_resync_horizon();
             ASSERT_GT(g_runtime_event_budget, 100);
             g_bios_irq_vector = [&console] {
                 g_irq_returns.push_back(g_cpu.R[14] - 4);
                 g_irq_cycles.push_back(g_runtime_cycles);
                 console.write16(0x202, 0xFFFF);
                 runtime_exception_return(g_cpu.R[14] - 4);
             };
         },
         0x08004100,
         [](const Outcome& o, u64) {
             EXPECT_EQ(o.irq_returns, std::vector<u32>{0x08004104});
             // The handler starts after the cost of one ARM instruction. The return address
             // 0x08004104 and the 1 in R0 show that the second instruction ran after the handler
             // and not before it.
             EXPECT_EQ(o.irq_cycles, std::vector<u64>{1u + g_runtime_waits.S32[8]});
             EXPECT_EQ(o.registers[0], 1u);
         }},
    };
}

// Runs each case on the two builds in turn. A case can pass its own check in both and still fail
// here, because the full outcomes are compared, including fields its check never looks at.
TEST_F(FormProtocol, InlinePathsAndPlainCallsGiveTheSameResults) {
    const std::vector<Variant> builds = variants();
    for (const Case& c : cases()) {
        std::vector<Outcome> outcomes;
        for (const Variant& v : builds) {
            SCOPED_TRACE(std::string(c.name) + " [" + v.name + "]");
            outcomes.push_back(run(c, v));
        }
        EXPECT_TRUE(outcomes[0] == outcomes[1]) << c.name << ": the inline and the plain build differ";
    }
}

// Session execution: slices over the loop at 0x08004000 (instructions the quick slice test
// passes, each one remembered after its first slice) stop at the same instruction with the
// same registers, clock and RAM-write epoch whether generated code's inline tests answer or
// the runtime does, also on slices where the inline answers must give way (an interrupt
// waiting behind CPSR I, a function-entry hook, a halt at the begin).
TEST_F(FormProtocol, SessionSlicesStopAlikeInBothBuilds) {
    struct Slice {
        const char* what;
        // Added to the current clock to form the deadline, so a slice that overran does not
        // shorten the next one.
        u32 length;  // cycles to the deadline
        enum { kPlain, kMaskedIrq, kEntryHook, kHalted } event;
    };
    constexpr Slice kSlices[] = {
        {"shorter than an instruction", 1, Slice::kPlain}, {"one instruction", 2, Slice::kPlain},
        {"into the branch", 5, Slice::kPlain},             {"two iterations", 16, Slice::kPlain},
        {"masked interrupt waiting", 40, Slice::kMaskedIrq}, {"long", 41, Slice::kPlain},
        {"entry hook", 30, Slice::kEntryHook},             {"halted at the begin", 30, Slice::kHalted},
        {"after them", 23, Slice::kPlain},                 {"long again", 200, Slice::kPlain},
    };
    struct Stop {
        u32 r0, r3, pc;
        u64 cycles;
        // Counted from the value before the first slice, so writes made by the other build's run
        // do not matter.
        u32 epoch;
        bool operator==(const Stop&) const = default;
    };
    const auto never_full = [](const gba::GbaBus&, const ArmCpuState&) { return false; };
    std::vector<std::vector<Stop>> runs;
    for (const Variant& v : variants()) {
        SCOPED_TRACE(v.name);
        reset_runtime();
        const RuntimeNativeProgram program = {v.table.data(), static_cast<u32>(v.table.size()), nullptr, 0, nullptr, 0};
        runtime_select_native_program(&program);
        Console console;
        std::vector<u8> rom(0x5000, 0);
        // The branch offset is -8 bytes from the pc, which reads as 0x08004004 + 4, so the target
        // is 0x08004000.
        const u16 loop[] = {0x3001, 0x3B01, 0xD1FC};  // adds r0,#1 / subs r3,#1 / bne 0x08004000
        std::memcpy(rom.data() + 0x4000, loop, sizeof loop);
        // The bus gets a raw pointer into the vector, so the vector must not be resized while
        // slices run.
        console.bus->rom_data = rom.data();
        console.bus->rom_size = rom.size();
        vantle::RuntimeArmContext context;
        vantle::runtime_set_resumable_context(&context);
        vantle::runtime_install_slice_safe_check(never_full, true);
        vantle::runtime_session_execution(true);
        vantle::runtime_session_keep_cartridge_answers();
        g_cpu.cpsr = ARM_MODE_SYS | ARM_PSR_T;
        g_cpu.R[0] = 0;
        // Large enough that the loop never ends. The slices add up to 388 cycles per round, 776 in
        // all, and an iteration has three instructions of at least one cycle each.
        g_cpu.R[3] = 1000;
        g_cpu.R[15] = 0x08004000;
        const u32 epoch = g_runtime_ram_write_epoch;
        std::vector<Stop> stops;
        // The second round repeats the slices on instructions that are already remembered, so both
        // the first meeting and the remembered path are compared.
        for (int round = 0; round < 2; ++round) {
            for (const Slice& slice : kSlices) {
                SCOPED_TRACE(slice.what);
                if (slice.event == Slice::kMaskedIrq) {
                    g_cpu.cpsr |= ARM_PSR_I;
                    console.raise_irq(0x0001);
                }
                // The hook does nothing; its presence alone is what the slice has to react to.
                if (slice.event == Slice::kEntryHook) g_runtime_fn_entry_hook = [](u32) {};
                console.io.halted = slice.event == Slice::kHalted;
                vantle::runtime_set_resumable_context(&context);
                vantle::runtime_session_begin_slice(g_runtime_cycles + slice.length);
                vantle::runtime_set_return_yield(true);
                // Continues from where the last slice stopped, so a difference in one slice
                // carries into the later ones. When several slices fail, the first is the one to
                // look at.
                runtime_dispatch(g_cpu.R[15]);
                ASSERT_TRUE(vantle::runtime_dispatch_suspended()) << "the slice stopped by its test";
                stops.push_back({g_cpu.R[0], g_cpu.R[3], g_cpu.R[15], g_runtime_cycles, g_runtime_ram_write_epoch - epoch});
                g_cpu.cpsr &= ~ARM_PSR_I;
                console.write16(0x202, 0xFFFF);
                g_runtime_fn_entry_hook = nullptr;
                console.io.halted = false;
            }
        }
        // Guards against an empty success: if neither build made any progress, all the stops would
        // match and the comparison below would prove nothing.
        EXPECT_GT(stops.back().r0, 40u) << "the slices ran the loop";
        runs.push_back(stops);
        vantle::runtime_session_execution(false);
        vantle::runtime_install_slice_safe_check(nullptr);
        // Detaches the context before it goes out of scope at the end of this iteration.
        vantle::runtime_set_resumable_context(nullptr);
        runtime_select_native_program(nullptr);
    }
    ASSERT_EQ(runs.size(), 2u);
    // Each run holds 20 stops, ten per round, so index 13 is the fourth slice of the second round,
    // "two iterations".
    for (size_t i = 0; i < runs[0].size(); ++i)
        EXPECT_TRUE(runs[0][i] == runs[1][i]) << "slice " << i << ": pc 0x" << std::hex << runs[0][i].pc << " / 0x"
                                              << runs[1][i].pc << std::dec << ", cycles " << runs[0][i].cycles
                                              << " / " << runs[1][i].cycles << ", epoch " << runs[0][i].epoch
                                              << " / " << runs[1][i].epoch;
}

}  // namespace
