// The event ring: recent control-flow and memory events of generated code and the runtime,
// with the abort triggers that stop the process at a chosen store, read or branch, and the
// fatal-condition helper that dumps the ring. While the event switch is off every
// instrumented site costs one test of g_runtime_trace_enabled. Guest thread only.
#include <cstdarg>
#include <cstdio>
#include <cstdlib>

#include "runtime/runtime_internal.h"

extern "C" {
int g_runtime_trace_enabled = 0;
int g_runtime_insn_trace = 0;
void (*g_runtime_fn_entry_hook)(u32 pc) = nullptr;
}

namespace vantle {

namespace {

// The switches as the process starts; runtime_trace_reset reads them again.
struct TraceInit {
    TraceInit() { read_trace_switches(); }
};
const TraceInit s_trace_init;

TraceState& trace() { return runtime_state().trace; }

const char* kind_name(u32 kind) {
    switch (kind) {
        case kTraceDispatch: return "dispatch";
        case kTraceExchange: return "exchange";
        case kTraceSwi: return "swi";
        case kTraceMemWrite: return "mem_w";
        case kTraceBranch: return "branch";
        case kTraceIrq: return "irq";
        case kTraceCall: return "call";
        case kTraceMemRead: return "mem_r";
        case kTraceCodeMismatch: return "code_mismatch";
        default: return "unknown";
    }
}

[[noreturn]] void trace_abort(u32 dump_events, const char* format, ...) __attribute__((format(printf, 2, 3)));
void trace_abort(u32 dump_events, const char* format, ...) {
    std::va_list args;
    va_start(args, format);
    runtime_vfatal(dump_events, format, args);
}

void check_store(const RuntimeTraceEvent& e) {
    const RuntimeSwitches& s = runtime_switches();
    if (s.abort_on_bios_write && e.addr < 0x4000) {
        trace_abort(96, "runtime_trace: generated BIOS-region write pc=0x%08X addr=0x%08X value=0x%08X width=%u\n", e.pc,
                    e.addr, e.value, e.aux);
    }
    if (!s.abort_on_write_addr || e.addr != s.write_addr || g_runtime_vblank_starts < s.write_min_frame) return;
    if (s.write_value_filter && e.value != s.write_value) return;
    const SymbolSuffix code = function_suffix(e.pc);
    const SymbolSuffix data = data_suffix(e.addr);
    trace_abort(s.dump_depth,
                "runtime_trace: mem-write-addr abort pc=0x%08X%s addr=0x%08X%s value=0x%08X width=%u (vblanks=%llu)\n",
                e.pc, code.text, e.addr, data.text, e.value, e.aux, static_cast<unsigned long long>(g_runtime_vblank_starts));
}

void check_branch(const RuntimeTraceEvent& e) {
    const RuntimeSwitches& s = runtime_switches();
    TraceState& t = trace();
    if (t.branch_countdown_on) {
        if (t.branch_countdown == 0)
            trace_abort(96, "runtime_trace: branch abort at pc=0x%08X target=0x%08X\n", e.pc, e.addr);
        --t.branch_countdown;
    }
    if (s.abort_on_branch_pc && e.pc == s.branch_pc)
        trace_abort(160, "runtime_trace: branch-pc abort at pc=0x%08X target=0x%08X\n", e.pc, e.addr);
}

void run_abort_checks(const RuntimeTraceEvent& e) {
    if (e.kind == kTraceMemWrite) {
        check_store(e);
    } else if (e.kind == kTraceMemRead && e.addr > 0x0DFFFFFF && runtime_switches().abort_on_read_high) {
        trace_abort(160, "runtime_trace: high mem-read abort pc=0x%08X addr=0x%08X value=0x%08X width=%u\n", e.pc,
                    e.addr, e.value, e.aux);
    } else if (e.kind == kTraceBranch) {
        check_branch(e);
    }
}

void restart_branch_countdown() {
    TraceState& t = trace();
    t.branch_countdown_on = runtime_switches().abort_after_branches;
    t.branch_countdown = runtime_switches().branches_before_abort;
}

}  // namespace

SymbolSuffix function_suffix(u32 pc) {
    SymbolSuffix s;
    u32 offset = 0;
    if (const char* name = gba_symbol_lookup(pc, &offset)) std::snprintf(s.text, sizeof s.text, " <%s+0x%X>", name, offset);
    return s;
}

SymbolSuffix data_suffix(u32 address) {
    SymbolSuffix s;
    u32 offset = 0;
    if (const char* name = gba_data_symbol_lookup(address, &offset))
        std::snprintf(s.text, sizeof s.text, " <%s+0x%X>", name, offset);
    return s;
}

void runtime_vfatal(u32 dump_events, const char* format, std::va_list args) {
    std::vfprintf(stderr, format, args);
    std::fflush(stderr);
    // With tracing off the ring is empty: the stop stays the one line above.
    if (trace().events.count != 0) runtime_trace_dump_recent(dump_events);
    std::abort();
}

void runtime_fatal(u32 dump_events, const char* format, ...) {
    std::va_list args;
    va_start(args, format);
    runtime_vfatal(dump_events, format, args);
}

}  // namespace vantle

using namespace vantle;

extern "C" {

void runtime_trace_event(u32 kind, u32 pc, u32 addr, u32 value, u32 aux) {
    if (g_runtime_trace_enabled == 0) return;
    TraceState& t = trace();
    if (!t.events.ensure()) return;
    // A fresh record takes its branch countdown from the switches at its first event.
    if (t.seq == 0 && t.events.count == 0) restart_branch_countdown();
    RuntimeTraceEvent e{};
    e.seq = ++t.seq;
    e.cycles = g_runtime_cycles;
    e.kind = kind;
    e.pc = pc;
    e.cpsr = g_cpu.cpsr;
    e.addr = addr;
    e.value = value;
    e.aux = aux;
    e.r0 = g_cpu.R[0];
    e.r1 = g_cpu.R[1];
    e.r2 = g_cpu.R[2];
    e.r3 = g_cpu.R[3];
    e.r4 = g_cpu.R[4];
    e.r5 = g_cpu.R[5];
    e.r12 = g_cpu.R[12];
    e.sp = g_cpu.R[13];
    e.lr = g_cpu.R[14];
    t.events.push(e);
    run_abort_checks(e);
}

void runtime_trace_reset(void) {
    TraceState& t = trace();
    t.events.clear();
    t.seq = 0;
    g_runtime_cycles = 0;
    read_trace_switches();
    restart_branch_countdown();
    t.fingerprints.clear();
}

void runtime_trace_dump_recent(u32 n) {
    const TraceState& t = trace();
    const u32 count = n < t.events.count ? n : t.events.count;
    std::fprintf(stderr, "runtime_trace: last %u event(s)\n", count);
    for (u32 i = 0; i < count; ++i) {
        const RuntimeTraceEvent& e = t.events.recent(count, i);
        const SymbolSuffix code = function_suffix(e.pc);
        const SymbolSuffix data = data_suffix(e.addr);
        std::fprintf(stderr,
                     "  #%u %-8s pc=0x%08X%s cpsr=0x%08X addr=0x%08X%s value=0x%08X aux=0x%X r0=0x%08X r1=0x%08X "
                     "r2=0x%08X r3=0x%08X r4=0x%08X r5=0x%08X r12=0x%08X sp=0x%08X lr=0x%08X\n",
                     e.seq, kind_name(e.kind), e.pc, code.text, e.cpsr, e.addr, data.text, e.value, e.aux, e.r0, e.r1,
                     e.r2, e.r3, e.r4, e.r5, e.r12, e.sp, e.lr);
    }
}

u32 runtime_trace_copy_recent(RuntimeTraceEvent* out, u32 n) {
    const TraceState& t = trace();
    if (g_runtime_trace_enabled == 0 || out == nullptr || n == 0) return 0;
    const u32 count = n < t.events.count ? n : t.events.count;
    for (u32 i = 0; i < count; ++i) out[i] = t.events.recent(count, i);
    return count;
}

}  // extern "C"
