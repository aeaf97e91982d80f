// The interpreter bridge: after a dispatch miss, guest code runs in the reference interpreter
// until control reaches a point where generated code can go on (the return address of the
// innermost native call, or an address with a native entry). The interpreter works on its own
// register file, copied to g_cpu around every runtime call so the runtime always sees it.
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "armv4t/interpreter.h"
#include "gba/bus.h"
#include "runtime/bios_direct.h"
#include "runtime/interp_state.h"
#include "runtime/runtime.h"
#include "runtime/runtime_internal.h"
#include "selfheal/bridge_internal.h"
#include "selfheal/force_interp_bus.h"
#include "selfheal/overlay_layer.h"
#include "selfheal/selfheal_internal.h"

namespace vantle {

namespace {

constexpr u64 kDefaultLimit = 200'000'000;

enum class BridgeMode { call, top_level, irq_continuation };

const char* mode_text(BridgeMode m) {
    switch (m) {
        case BridgeMode::call: return "call";
        case BridgeMode::top_level: return "top-level";
        case BridgeMode::irq_continuation: return "irq-continuation";
    }
    return "?";
}

struct Transfer {
    u32 from = 0;
    u32 to = 0;
    u64 insn = 0;
    char kind = 'B';
};

// Everything one bridge run keeps; runs nest, so none of it is global.
struct BridgeRun {
    u32 pc = 0;
    u32 stop = 0;
    bool explicit_stop = false;
    BridgeMode mode = BridgeMode::call;
    u32 depth = 0;
    std::vector<u32> saved_stack;
    std::vector<u32> shadow_stack;
    Transfer ring[32];
    u32 ring_next = 0;
    u32 ring_count = 0;
    u64 insns = 0;
    u64 swis = 0;
    u64 irqs = 0;
    u64 start_cycles = 0;
    u64 start_vblanks = 0;
    u32 floor = 0;

    void record(char kind, u32 from, u32 to) {
        ring[ring_next] = {from, to, insns, kind};
        ring_next = (ring_next + 1) % 32;
        if (ring_count < 32) ++ring_count;
    }
};

void print_state_report(const BridgeRun& run) {
    gba::GbaBus* bus = active_bus();
    std::fprintf(stderr,
                 "runtime_arm: bridge state for 0x%08X: mode=%s entry_depth=%u floor=%u irq_nest=%u cpsr=0x%08X "
                 "halted=%d insns=%llu vblanks=+%llu cycles=+%llu swis=%llu irqs=%llu\n",
                 run.pc, mode_text(run.mode), run.depth, runtime_call_stack_floor(), g_irq_nest_depth, g_cpu.cpsr,
                 bus != nullptr && bus->io.halted ? 1 : 0, static_cast<unsigned long long>(run.insns),
                 static_cast<unsigned long long>(g_runtime_vblank_starts - run.start_vblanks),
                 static_cast<unsigned long long>(g_runtime_cycles - run.start_cycles),
                 static_cast<unsigned long long>(run.swis), static_cast<unsigned long long>(run.irqs));
    std::fprintf(stderr, "  last %u bridged control transfers (oldest first):\n", run.ring_count);
    for (u32 k = 0; k < run.ring_count; ++k) {
        const Transfer& t = run.ring[(run.ring_next + 32 - run.ring_count + k) % 32];
        std::fprintf(stderr, "    #%llu %c 0x%08X -> 0x%08X\n", static_cast<unsigned long long>(t.insn), t.kind,
                     t.from, t.to);
    }
    RuntimeIrqLogEntry irqs[8];
    const u32 n = runtime_irq_log_copy_recent(irqs, 8);
    std::fprintf(stderr, "  last %u IRQ vectors:\n", n);
    for (u32 k = 0; k < n; ++k) {
        std::fprintf(stderr, "    cyc=%llu src=0x%04X ret=0x%08X cpsr=0x%08X from_halt=%u\n",
                     static_cast<unsigned long long>(irqs[k].cycles), irqs[k].src, irqs[k].ret, irqs[k].cpsr,
                     irqs[k].from_halt);
    }
}

void register_top_level(u32 pc, u32 thumb, u32 stop) {
    auto [it, inserted] = self_heal_state().misses.try_emplace(pc);
    if (inserted) {
        it->second.thumb = thumb != 0;
        self_heal_persist("running");
    }
    if (it->second.bridge_noted) return;
    it->second.bridge_noted = true;
    if (env_switch_on("VANTLE_SELFHEAL_VERBOSE")) {
        std::fprintf(stderr,
                     "runtime_arm: SELF-HEAL bridge entered at top level (empty call-return stack) for pc=0x%08X; "
                     "LR=0x%08X (fallback stop) - interpreting to the next static entry. [logged once/PC]\n",
                     pc, stop);
    }
}

void choose_stop(BridgeRun& run, u32 thumb, u32 stop_pc) {
    run.depth = runtime_call_stack_depth();
    const bool in_irq = g_irq_nest_depth != 0;
    if (stop_pc != 0) {
        run.explicit_stop = true;
        run.stop = stop_pc & ~1u;
        run.mode = run.depth == 0 ? BridgeMode::top_level : BridgeMode::call;
    } else if (run.depth > 0) {
        run.stop = runtime_call_stack_data()[run.depth - 1] & ~1u;
        run.mode = in_irq ? BridgeMode::irq_continuation : BridgeMode::call;
    } else {
        run.stop = g_cpu.R[14] & ~1u;
        run.mode = in_irq ? BridgeMode::irq_continuation : BridgeMode::top_level;
        register_top_level(run.pc, thumb, run.stop);
    }
}

void announce_entry(const BridgeRun& run, u32 thumb) {
    if (env_switch_on("VANTLE_SELFHEAL_VERBOSE")) {
        std::fprintf(stderr,
                     "runtime_arm: bridge entry pc=0x%08X thumb=%u stop=0x%08X lr=0x%08X sp=0x%08X cpsr=0x%08X "
                     "depth=%u top_level=%u\n",
                     run.pc, thumb, run.stop, g_cpu.R[14], g_cpu.R[13], g_cpu.cpsr, run.depth, run.depth == 0 ? 1u : 0u);
    }
    const char* fp_path = std::getenv("VANTLE_BRIDGE_ENTRY_FP");
    if (fp_path != nullptr && fp_path[0] != '\0') {
        const u32 records = runtime_fp_save_file(fp_path);
        std::fprintf(stderr, "runtime_arm: bridge entry — instruction ring dumped to %s (%u records)\n", fp_path, records);
    }
}

// Restores the runtime's call-return stack to its first `count` saved entries.
void restore_stack(const BridgeRun& run, u32 count) { runtime_call_stack_restore(run.saved_stack.data(), count); }

void finish(BridgeRun& run, const armv4t::CPUState& s, gba::GbaBus& bus, int restore_to) {
    self_heal_state().interp_insns += run.insns;
    store_interp_into_arm_cpu(s, g_cpu);
    bus.bios_readable = g_cpu.R[15] <= 0x3FFF;
    if (restore_to >= 0) restore_stack(run, static_cast<u32>(restore_to));
}

bool on_shadow_stack(const BridgeRun& run, u32 address) {
    for (u32 entry : run.shadow_stack)
        if (entry == address) return true;
    return false;
}

// In "call" mode without an explicit stop: a non-linking transfer straight to an outer frame's
// return address means the guest returned past its own frame. Returns that entry, or -1.
int returned_past_frame(const BridgeRun& run, u32 next) {
    if (run.explicit_stop || run.depth <= 1 || on_shadow_stack(run, next)) return -1;
    for (int k = static_cast<int>(run.depth) - 2; k >= static_cast<int>(run.floor); --k)
        if ((run.saved_stack[static_cast<u32>(k)] & ~1u) == next) return k;
    return -1;
}

}  // namespace

const char* step_failure_name(armv4t::StepStatus status) {
    return status == armv4t::StepStatus::undefined ? "Undefined" : "NotImplemented";
}

bool step_failed(armv4t::StepStatus status) {
    return status == armv4t::StepStatus::undefined || status == armv4t::StepStatus::not_implemented;
}

namespace {

inline u32 fetch_word(gba::GbaBus& fetch_bus, u32 address, bool thumb) {
    return thumb ? fetch_bus.read16(address) : fetch_bus.read32(address);
}

}  // namespace

const armv4t::Instr& FetchQueue::fetch_and_decode(gba::GbaBus& fetch_bus, u32 pc, bool thumb) {
    const u32 size = thumb ? 2u : 4u;
    armv4t::DecodeCache& cache = armv4t::thread_decode_cache();
    u32 word = 0;
    if (count_ != 0 && pc == next_ && thumb == thumb_) {
        word = words_[0];
        words_[0] = words_[1];
        --count_;
        next_ = pc + size;
        return cache.decode(word, pc, thumb);
    }
    count_ = 0;
    thumb_ = thumb;
    next_ = pc + size;
    const bool fixed = fixed_rom_ != 0 && fixed_rom_code(fetch_bus, pc);
    word = fetch_word(fetch_bus, pc, thumb);
    return cache.decode(word, pc, thumb, fixed ? fixed_rom_ : 0);
}

void FetchQueue::fill(gba::GbaBus& fetch_bus) {
    const u32 size = thumb_ ? 2u : 4u;
    for (; count_ < 2; ++count_) words_[count_] = fetch_word(fetch_bus, next_ + count_ * size, thumb_);
}

bool is_linking_branch(const armv4t::Instr& in) { return in.link != 0 && in.op != armv4t::IrOp::bl_hi; }

}  // namespace vantle

using namespace vantle;

namespace vantle {

namespace {

// One interpreted instruction as the stop rules see it.
struct BridgeStep {
    u32 cur = 0;
    bool cur_thumb = false;
    u32 mode_before = 0;
    armv4t::Instr in{};
    armv4t::StepStatus status = armv4t::StepStatus::executed;
    u32 next = 0;
    bool transfer = false;
    bool linking = false;
    // A return to a call made while bridging ends that call, never the bridged frame.
    bool returned_to_bridged_call = false;
};

void begin_run(BridgeRun& run, u32 pc, u32 thumb, u32 stop_pc) {
    run.pc = pc;
    choose_stop(run, thumb, stop_pc);
    announce_entry(run, thumb);
    run.saved_stack.assign(runtime_call_stack_data(), runtime_call_stack_data() + run.depth);
    run.floor = runtime_call_stack_floor();
    run.start_cycles = g_runtime_cycles;
    run.start_vblanks = g_runtime_vblank_starts;
}

// The plug-in did the function's work; its registers stand. Only a plug-in that took over the
// bridged call itself ends that call's frame.
bool plugin_took_over(BridgeRun& run, gba::GbaBus& bus, const BridgeStep& step) {
    if (gba_mod_function_entry(step.cur, step.cur_thumb ? 1 : 0, &g_cpu) == 0) return false;
    self_heal_state().interp_insns += run.insns;
    bus.bios_readable = g_cpu.R[15] <= 0x3FFF;
    if (run.mode == BridgeMode::call && run.depth > 0 && step.cur == run.pc) restore_stack(run, run.depth - 1);
    return true;
}

void interpret(BridgeRun& run, armv4t::CPUState& s, gba::GbaBus& bus, FetchQueue& fetched, BridgeStep& step) {
    step.in = fetched.decode(bus, step.cur, step.cur_thumb);
    fetched.before_execute(bus, step.in);
    u32 cycles = 1;
    // Data accesses take the runtime's access path, as generated code's and forced steps' do:
    // devices catch up before an I/O access, so a timer read sees the current count.
    ForceInterpBus access{&bus};
    step.status = armv4t::Interpreter::step(s, access, step.in, &cycles);
    fetched.after_execute(step.status);
    ++run.insns;

    if (step.status == armv4t::StepStatus::undefined) {
        store_interp_into_arm_cpu(s, g_cpu);
        if (runtime_enter_undefined(step.cur, step.cur_thumb)) {
            fetched.clear();
            load_arm_cpu_into_interp(g_cpu, s);
            return;
        }
    }
    if (step_failed(step.status)) {
        store_interp_into_arm_cpu(s, g_cpu);
        self_heal_state().interp_insns += run.insns;
        print_state_report(run);
        runtime_trace_dump_recent(96);
        fatal_abort("runtime_arm: SELF-HEAL bridge stopped at pc=0x%08X (dispatch miss 0x%08X): the guest's %s "
                    "0x%0*X is an %s instruction\n",
                    step.cur, run.pc, step.cur_thumb ? "THUMB halfword" : "ARM word", step.cur_thumb ? 4 : 8,
                    step.in.raw, step_failure_name(step.status));
    }
    store_interp_into_arm_cpu(s, g_cpu);
    if (step.status == armv4t::StepStatus::software_interrupt) {
        g_cpu.R[15] = step.cur + (step.cur_thumb ? 2u : 4u);
        runtime_swi(step.in.aux_imm);
        ++run.swis;
        run.record('S', step.cur, g_cpu.R[15]);
    } else {
        if (step.status == armv4t::StepStatus::exception_return)
            runtime_note_interpreted_exception_return(step.mode_before);
        const u64 irqs_before = g_runtime_irq_entries;
        g_tick_ctx = "bridge";
        runtime_tick(cycles);
        g_tick_ctx = "gen";
        if (g_runtime_irq_entries != irqs_before) {
            fetched.clear();
            run.irqs += g_runtime_irq_entries - irqs_before;
            run.record('I', step.cur, g_cpu.R[15]);
        }
    }
    load_arm_cpu_into_interp(g_cpu, s);
}

// The control transfers of the run: the ring of recent ones and the calls made while bridging.
void track_transfer(BridgeRun& run, const armv4t::CPUState& s, BridgeStep& step) {
    step.next = s.R[15] & ~1u;
    const u32 seq = (step.cur + (step.cur_thumb ? 2u : 4u)) & ~1u;
    step.transfer = step.next != seq;
    step.linking = is_linking_branch(step.in);
    if (!step.transfer) return;
    while (!run.shadow_stack.empty() && run.shadow_stack.back() == step.next) {
        run.shadow_stack.pop_back();
        step.returned_to_bridged_call = true;
    }
    if (step.linking) {
        run.record('C', step.cur, step.next);
        run.shadow_stack.push_back(s.R[14] & ~1u);
    } else if (step.status != armv4t::StepStatus::software_interrupt) {
        run.record('B', step.cur, step.next);
    }
}

// Whether control reached a point where generated code goes on; the run is finished then.
bool reached_stop(BridgeRun& run, const armv4t::CPUState& s, gba::GbaBus& bus, const BridgeStep& step) {
    const u32 next = step.next;
    // Native code is static code or a healed function; the missed pc itself is neither yet.
    const bool native_next =
        next != run.pc && (runtime_has_static_entry(next, s.thumb) != 0 || overlay_has_native(next, s.thumb != 0));
    switch (run.mode) {
        case BridgeMode::irq_continuation: {
            const bool handler_done = step.status == armv4t::StepStatus::exception_return &&
                                      step.mode_before == ARM_MODE_IRQ && g_irq_nest_depth == g_irq_iret_depth &&
                                      !runtime_has_resumable_context();
            if (!handler_done && !native_next) return false;
            finish(run, s, bus, -1);
            return true;
        }
        case BridgeMode::top_level:
            if (next != run.stop && !native_next) return false;
            finish(run, s, bus, -1);
            return true;
        case BridgeMode::call: {
            if (next == run.stop) {
                // A call bridged at depth 0 (explicit stop) has no entry of its own to pop.
                finish(run, s, bus, run.depth > 0 ? static_cast<int>(run.depth) - 1 : -1);
                return true;
            }
            const int k = step.transfer && !step.linking && !step.returned_to_bridged_call
                              ? returned_past_frame(run, next)
                              : -1;
            if (k < 0) return false;
            if (env_switch_on("VANTLE_SELFHEAL_VERBOSE")) {
                std::fprintf(stderr,
                             "runtime_arm: SELF-HEAL bridge for 0x%08X returned past its frame from pc=0x%08X to "
                             "0x%08X (outer frame %u of %u, stop_pc=0x%08X)\n",
                             run.pc, step.cur, next, static_cast<u32>(k), run.depth, run.stop);
            }
            finish(run, s, bus, k);
            return true;
        }
    }
    return false;
}

// Generated code asks the yield test before each of its instructions; the bridge asks it
// where the test could do more than go on: in the BIOS, while the runtime has raised its
// attention word, with a force-interpret hook or at the break address.
bool yield_test_due(u32 cur) {
    return cur < 0x4000 || g_runtime_yield_attention != 0 || g_runtime_force_interp_hook != nullptr ||
           cur == g_runtime_break_pc;
}

// A frame may be presented in place here. An unwind request (HALT, quit, a present that wants
// the guest frames back, a break point) ends the run at this instruction: the native frames
// below then see a pc other than the one they wait for and unwind to the host loop as well.
// The force-interpret hook is not consulted: the bridge already interprets.
bool yield_test_says_unwind() {
    g_runtime_force_interp_step_active = 1;
    const int yield = runtime_should_yield();
    g_runtime_force_interp_step_active = 0;
    return yield != 0;
}

// Finished compiles are installed only between guest steps. A run that is not inside an
// interrupt handler hands control back once a frame has begun since it started, at the first
// user- or system-mode instruction (where a frame is presented in place), even when a present
// in place keeps the guest going: otherwise a guest loop that never reaches native code would
// never let its own compiled code in. The host loop then dispatches at the current pc.
bool frame_began(const BridgeRun& run) {
    return g_runtime_vblank_starts != run.start_vblanks && g_irq_nest_depth == 0 &&
           mode_has_no_spsr(g_cpu.cpsr & ARM_PSR_MODE);
}

[[noreturn]] void stop_runaway(BridgeRun& run) {
    const char* fp_path = std::getenv("VANTLE_BRIDGE_ABORT_FP");
    if (fp_path != nullptr && fp_path[0] != '\0') {
        const u32 records = runtime_fp_save_file(fp_path);
        std::fprintf(stderr, "runtime_arm: bridge runaway — instruction ring dumped to %s (%u records)\n", fp_path, records);
    }
    runtime_trace_dump_recent(96);
    self_heal_state().interp_insns += run.insns;
    print_state_report(run);
    fatal_abort("runtime_arm: SELF-HEAL bridge for 0x%08X exceeded %llu instructions without returning to "
                "stop_pc=0x%08X (current pc=0x%08X). Aborting rather than spinning silently.\n",
                run.pc, static_cast<unsigned long long>(kDefaultLimit), run.stop, g_cpu.R[15]);
}

}  // namespace

}  // namespace vantle

int vantle::self_heal_bridge_interpret(u32 pc, u32 thumb, u32 stop_pc, u64 max_instructions) {
    if (env_switch_on("VANTLE_STRICT_STATIC")) reject_strict_interpreter(pc, "bridge");
    const u64 limit = max_instructions != 0 ? max_instructions : kDefaultLimit;
    gba::GbaBus* bus = active_bus();
    if (bus == nullptr) fatal_abort("runtime_arm: bridge interpret for pc=0x%08X with no active bus — cannot bridge.\n", pc);

    BridgeRun run;
    begin_run(run, pc, thumb, stop_pc);
    armv4t::CPUState s;
    load_arm_cpu_into_interp(g_cpu, s);
    s.R[15] = pc;
    s.thumb = thumb != 0 ? 1 : 0;
    s.cpsr.t = s.thumb;
    FetchQueue fetched;
    // A caller that names its own stop or limit keeps the run to itself until then.
    const bool hands_back = stop_pc == 0 && max_instructions == 0;

    // Exactly `limit` instructions run before the runaway stop.
    while (run.insns < limit) {
        BridgeStep step;
        step.cur = s.R[15];
        step.cur_thumb = s.thumb != 0;
        step.mode_before = s.cpsr.mode;
        store_interp_into_arm_cpu(s, g_cpu);
        g_cpu.R[15] = step.cur;
        if (plugin_took_over(run, *bus, step)) return 1;
        if (hands_back && yield_test_due(step.cur)) {
            const bool unwind = yield_test_says_unwind();
            // A present in place runs the host, which may have changed registers and memory.
            load_arm_cpu_into_interp(g_cpu, s);
            fetched.clear();
            if (unwind) {
                finish(run, s, *bus, -1);
                return 1;
            }
        }
        if (hands_back && frame_began(run)) {
            finish(run, s, *bus, -1);
            return 1;
        }
        // A direct start's BIOS code runs in the runtime: dispatch takes it from here.
        if (step.cur <= 0x3FFF && bios_direct_start()) {
            finish(run, s, *bus, -1);
            return 1;
        }
        bus->bios_readable = step.cur <= 0x3FFF;
        if (g_runtime_insn_trace != 0) runtime_insn_fp();
        interpret(run, s, *bus, fetched, step);
        track_transfer(run, s, step);
        if (reached_stop(run, s, *bus, step)) return 1;
    }

    store_interp_into_arm_cpu(s, g_cpu);
    if (max_instructions != 0) return 0;
    stop_runaway(run);
}
