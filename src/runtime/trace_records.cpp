// The instruction fingerprint ring ("GFP1" files and CSV tails) and the interrupt and
// software-interrupt logs. Each ring is allocated at its first use; the fingerprint ring is
// 640 MiB, so it exists only once VANTLE_INSN_TRACE has asked for a record. Guest thread.
#include <cstdio>
#include <cstring>

#include "common/bytes.h"
#include "runtime/runtime_internal.h"

namespace vantle {

namespace {

TraceState& trace() { return runtime_state().trace; }

// Closes the file however the writer leaves.
struct File {
    FILE* f;
    explicit File(const char* path, const char* mode) : f(path != nullptr ? std::fopen(path, mode) : nullptr) {}
    ~File() {
        if (f != nullptr) std::fclose(f);
    }
    File(const File&) = delete;
    File& operator=(const File&) = delete;
};

constexpr u32 kFingerprintBytes = 80;
static_assert(sizeof(RuntimeInsnFingerprint) == kFingerprintBytes);

void put_u64(u8* out, u64 value) {
    store_le<4>(out, static_cast<u32>(value));
    store_le<4>(out + 4, static_cast<u32>(value >> 32));
}

void put_fingerprint(u8* out, const RuntimeInsnFingerprint& fp) {
    put_u64(out, fp.cycles);
    store_le<4>(out + 8, fp.pc);
    store_le<4>(out + 12, fp.cpsr);
    for (u32 r = 0; r < 16; ++r) store_le<4>(out + 16 + 4 * r, fp.r[r]);
}

}  // namespace

}  // namespace vantle

using namespace vantle;

extern "C" {

void runtime_insn_fp(void) {
    ++trace().fingerprint_calls;
    auto& ring = trace().fingerprints;
    if (!ring.ensure()) {
        g_runtime_insn_trace = 0;
        return;
    }
    RuntimeInsnFingerprint fp;
    fp.cycles = g_runtime_cycles;
    fp.pc = g_cpu.R[15];
    fp.cpsr = g_cpu.cpsr;
    std::memcpy(fp.r, g_cpu.R, sizeof fp.r);
    ring.push(fp);
}

void runtime_native_insn_fp(void) {
    ++trace().native_fingerprint_calls;
    if ((g_cpu.R[15] >> 25) == 1) ++trace().native_work_ram_calls;  // 0x02000000-0x03FFFFFF
    runtime_insn_fp();
}

u64 runtime_native_fp_calls(void) { return trace().native_fingerprint_calls; }

u64 runtime_native_work_ram_fp_calls(void) { return trace().native_work_ram_calls; }

void runtime_fp_reset(void) { trace().fingerprints.clear(); }

u32 runtime_fp_count(void) { return trace().fingerprints.count; }

u64 runtime_fp_calls(void) { return trace().fingerprint_calls; }

u32 runtime_fp_save_file(const char* path) {
    const auto& ring = trace().fingerprints;
    if (path == nullptr || !ring.slots || ring.count == 0) return 0;
    File file(path, "wb");
    if (file.f == nullptr) return 0;
    u8 header[16] = {'G', 'F', 'P', '1'};
    store_le<4>(header + 4, kFingerprintBytes);
    put_u64(header + 8, ring.count);
    std::fwrite(header, 1, sizeof header, file.f);
    u8 record[kFingerprintBytes];
    for (u32 i = 0; i < ring.count; ++i) {
        put_fingerprint(record, ring.recent(ring.count, i));
        std::fwrite(record, 1, sizeof record, file.f);
    }
    return ring.count;
}

u32 runtime_fp_save_tail_csv(const char* path, u32 max) {
    const auto& ring = trace().fingerprints;
    File file(path, "w");
    if (file.f == nullptr) return 0;
    std::fputs("idx,cycles,pc,cpsr,r0,r1,r2,r3,r4,r5,r6,r7,r8,r9,r10,r11,r12,sp,lr,r15\n", file.f);
    const u32 held = ring.slots ? ring.count : 0;
    const u32 n = max == 0 || max > held ? held : max;
    for (u32 i = 0; i < n; ++i) {
        const RuntimeInsnFingerprint& fp = ring.recent(n, i);
        std::fprintf(file.f, "%u,%llu,0x%08X,0x%08X", i, static_cast<unsigned long long>(fp.cycles), fp.pc, fp.cpsr);
        for (u32 r = 0; r < 16; ++r) std::fprintf(file.f, ",0x%08X", fp.r[r]);
        std::fputc('\n', file.f);
    }
    return n;
}

u32 runtime_fp_query_pc(u32 pc, u32 max, u64* out) {
    const auto& ring = trace().fingerprints;
    if (!ring.slots || out == nullptr) return 0;
    u32 n = 0;
    for (u32 i = 0; i < ring.count && n < max; ++i) {
        const RuntimeInsnFingerprint& fp = ring.recent(ring.count, i);
        if (fp.pc == pc) out[n++] = fp.cycles;
    }
    return n;
}

void runtime_irq_log_record(u32 src, u32 ret, u32 cpsr) {
    auto& log = trace().irq_log;
    if (!log.ensure()) return;
    log.push({g_runtime_cycles, src, ret, cpsr, g_runtime_irq_from_halt});
}

u32 runtime_irq_log_count(void) { return trace().irq_log.count; }

u32 runtime_irq_log_copy_recent(RuntimeIrqLogEntry* out, u32 n) {
    const auto& log = trace().irq_log;
    if (out == nullptr) return 0;
    const u32 count = n < log.count ? n : log.count;
    for (u32 i = 0; i < count; ++i) out[i] = log.recent(count, i);
    return count;
}

u32 runtime_irq_log_save_file(const char* path) {
    const auto& log = trace().irq_log;
    File file(path, "w");
    if (file.f == nullptr) return 0;
    std::fputs("seq,cycles,src,ret,cpsr,from_halt\n", file.f);
    for (u32 i = 0; i < log.count; ++i) {
        const RuntimeIrqLogEntry& e = log.recent(log.count, i);
        std::fprintf(file.f, "%u,%llu,0x%04x,0x%08x,0x%08x,%u\n", i, static_cast<unsigned long long>(e.cycles), e.src,
                     e.ret, e.cpsr, e.from_halt);
    }
    return log.count;
}

void runtime_swi_log_record(u32 imm, u32 ret, u32 r0, u32 r1, u32 r2, u32 lr, u32 iwflags) {
    if (!runtime_switches().swi_log) return;
    auto& log = trace().swi_log;
    if (!log.ensure()) return;
    log.push({g_runtime_cycles, imm, ret, r0, r1, r2, lr, iwflags, 0});
}

u32 runtime_swi_log_save_file(const char* path) {
    const auto& log = trace().swi_log;
    File file(path, "w");
    if (file.f == nullptr) return 0;
    std::fputs("seq,cycles,imm,ret,r0,r1,r2,lr,iwflags\n", file.f);
    for (u32 i = 0; i < log.count; ++i) {
        const RuntimeSwiLogEntry& e = log.recent(log.count, i);
        std::fprintf(file.f, "%u,%llu,%u,0x%08x,0x%08x,0x%08x,0x%08x,0x%08x,0x%08x\n", i,
                     static_cast<unsigned long long>(e.cycles), e.imm, e.ret, e.r0, e.r1, e.r2, e.lr, e.iwflags);
    }
    return log.count;
}

}  // extern "C"
