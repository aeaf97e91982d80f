// The hang watchdog's dump: where the guest spins, its registers and the object R0 points at,
// on standard error and in "hang_dump.log", with the newest instruction fingerprints and trace
// events beside it in "hang_fp_tail.csv" and "hang_trace.csv" (all in the working directory).
#include <cstdio>
#include <string>
#include <vector>

#include "gba/bus.h"
#include "gba/mp2k.h"
#include "runtime/runtime_internal.h"

namespace vantle {

namespace {

constexpr u32 kTailRecords = 16384;
constexpr u32 kTraceRows = 4096;

std::string register_text() {
    char text[512] = "";
    size_t used = 0;
    for (int r = 0; r < 16 && used < sizeof text; ++r) {
        const int n = std::snprintf(text + used, sizeof text - used, "r%d=0x%08X ", r, g_cpu.R[r]);
        if (n < 0) break;
        used += static_cast<size_t>(n);
    }
    return text;
}

std::string object_text(gba::GbaBus& bus) {
    const u32 base = g_cpu.R[0];
    char text[256];
    int used = std::snprintf(text, sizeof text, "obj@r0=0x%08X  *(r0+0x5c)=0x%08X  obj[0x00..0x60]:", base,
                             bus.read32(base + 0x5C));
    for (u32 k = 0; k < 24; ++k) {
        char word[16];
        const int n = std::snprintf(word, sizeof word, " %08X", bus.read32(base + 4 * k));
        if (used + n >= static_cast<int>(sizeof text)) break;
        std::snprintf(text + used, sizeof text - static_cast<size_t>(used), "%s", word);
        used += n;
    }
    return text;
}

void write_log(const char* reason, const std::string& regs, const std::string& obj, const char* m4a) {
    FILE* f = std::fopen("hang_dump.log", "w");
    if (f == nullptr) return;
    std::fprintf(f, "reason=%s\npc=0x%08X\ncpsr=0x%08X\ncycles=%llu\nvblank_starts=%llu\nregs=%s\n%s\nm4a=%s\n", reason,
                 g_cpu.R[15], g_cpu.cpsr, static_cast<unsigned long long>(g_runtime_cycles),
                 static_cast<unsigned long long>(g_runtime_vblank_starts), regs.c_str(), obj.c_str(), m4a);
    std::fclose(f);
}

void write_trace_csv() {
    std::vector<RuntimeTraceEvent> events(kTraceRows);
    const u32 n = runtime_trace_copy_recent(events.data(), kTraceRows);
    FILE* f = std::fopen("hang_trace.csv", "w");
    if (f == nullptr) return;
    std::fputs("seq,cycles,kind,pc,addr,value,aux,r0,r1,r2,r3,r4,r5,r12,sp,lr\n", f);
    for (u32 i = 0; i < n; ++i) {
        const RuntimeTraceEvent& e = events[i];
        std::fprintf(f,
                     "%u,%llu,%u,0x%08X,0x%08X,0x%08X,0x%X,0x%08X,0x%08X,0x%08X,0x%08X,0x%08X,0x%08X,0x%08X,0x%08X,"
                     "0x%08X\n",
                     e.seq, static_cast<unsigned long long>(e.cycles), e.kind, e.pc, e.addr, e.value, e.aux, e.r0, e.r1,
                     e.r2, e.r3, e.r4, e.r5, e.r12, e.sp, e.lr);
    }
    std::fclose(f);
    std::fprintf(stderr,
                 "[hang-watchdog] wrote hang_trace.csv (%u mem-write/branch records — frozen at spin onset; find the "
                 "corrupt-value writer here).\n",
                 n);
}

}  // namespace

void runtime_write_hang_dump(const char* reason) {
    gba::GbaBus* bus = active_bus();
    if (bus == nullptr) return;
    const std::string regs = register_text();
    const std::string obj = object_text(*bus);
    std::string m4a;
    gba::mp2k_dump_live(*bus, m4a);
    std::fprintf(stderr, "\n[hang-watchdog] %s\n  pc=0x%08X cpsr=0x%08X cycles=%llu vblank_starts=%llu\n  %s\n  %s\n  m4a=%s\n",
                 reason, g_cpu.R[15], g_cpu.cpsr, static_cast<unsigned long long>(g_runtime_cycles),
                 static_cast<unsigned long long>(g_runtime_vblank_starts), regs.c_str(), obj.c_str(), m4a.c_str());
    write_log(reason, regs, obj, m4a.c_str());
    const u32 records = runtime_fp_save_tail_csv("hang_fp_tail.csv", kTailRecords);
    std::fprintf(stderr, "[hang-watchdog] wrote hang_fp_tail.csv (%u records); arm VANTLE_INSN_TRACE=1 if 0.\n", records);
    write_trace_csv();
}

}  // namespace vantle
