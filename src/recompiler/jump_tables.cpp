// Word-table and Thumb relative table validation. A word table is examined once per base; the
// report line (VANTLE_JT_REPORT) shows every verdict, so a missed switch can be diagnosed.
#include "recompiler/jump_tables.h"

#include <cstdio>
#include <cstdlib>
#include <vector>

#include "armv4t/thumb_decoder.h"

namespace vantle {

namespace {

constexpr u32 kUnboundedScanEntries = 1024;
constexpr u32 kExactEndMaxBytes = 4096;

// These two count whenever the variable exists, even set empty or to "0".
bool env_present(const char* name) { return std::getenv(name) != nullptr; }

struct TableTarget {
    u32 addr = 0;
    CpuMode mode = CpuMode::arm;
    u32 index = 0;
};

TableTarget entry_target(u32 word, bool via_bx, CpuMode function_mode) {
    if (via_bx) {
        return {word & ~1u, (word & 1u) != 0 ? CpuMode::thumb : CpuMode::arm, 0};
    }
    return {word & (is_thumb(function_mode) ? ~1u : ~3u), function_mode, 0};
}

// An ARM function that starts right behind its table: the table may end exactly there. Returns
// the exact entry count, or 0 when the words up to the function do not look like a table.
u32 exact_count_before_function(const FunctionFinder& finder, const Function& fn, u32 table_base,
                                bool via_bx) {
    if (is_thumb(fn.mode) || fn.start <= table_base) return 0;
    const u32 span = fn.start - table_base;
    if (span % 4 != 0 || span > kExactEndMaxBytes || !finder.is_arm_func_prologue(fn.start)) return 0;
    u32 passed = 0;
    for (u32 at = table_base; at < fn.start; at += 4) {
        if (!finder.can_read_at(at, 4) || finder.addr_in_data_range(at)) return 0;
        const u32 word = finder.read_u32(at);
        if (word == 0) continue;
        const TableTarget t = entry_target(word, via_bx, fn.mode);
        if (!finder.looks_like_code(t.addr, t.mode, true)) return 0;
        ++passed;
    }
    return passed >= 2 ? span / 4 : 0;
}

}  // namespace

bool jump_table_detection_enabled() {
    static const bool enabled = !env_present("VANTLE_NO_JT");
    return enabled;
}

bool jt_report_enabled() {
    static const bool enabled = env_present("VANTLE_JT_REPORT");
    return enabled;
}

void validate_word_table(FunctionFinder& finder, const WalkedFunction& walked, u32 table_base,
                         u32 entry_size, u32 site, bool via_bx, u32 wanted_count) {
    if (entry_size != 4) return;
    if (!finder.table_bases.insert(table_base).second) return;
    const Function& fn = walked.function;

    const bool bounded = wanted_count > 0;
    u32 exact_count = 0;
    if (!bounded) exact_count = exact_count_before_function(finder, fn, table_base, via_bx);
    const u32 scan = bounded ? wanted_count : exact_count > 0 ? exact_count : kUnboundedScanEntries;

    std::vector<TableTarget> kept;
    bool overlap = false;
    for (u32 i = 0; i < scan; ++i) {
        const u64 at = u64{table_base} + u64{4} * i;
        if (at > 0xFFFF'FFFFu || !finder.can_read_at(static_cast<u32>(at), 4)) break;
        const u32 addr = static_cast<u32>(at);
        if (finder.addr_in_data_range(addr)) {
            overlap = overlap || i == 0;
            break;
        }
        const u32 word = finder.read_u32(addr);
        if (exact_count > 0 && word == 0) continue;  // a hole in a table of known length
        TableTarget t = entry_target(word, via_bx, fn.mode);
        if (t.addr == 0 || !finder.looks_like_code(t.addr, t.mode, !bounded)) break;
        t.index = i;
        kept.push_back(t);
    }

    const bool accepted = bounded ? kept.size() == wanted_count : kept.size() >= 2;
    const char* verdict = accepted ? "EMIT" : overlap ? "overlap" : "reject";
    if (jt_report_enabled()) {
        std::fprintf(stderr, "[jt] base=0x%08X site=0x%08X %-6s bound=%-4s want=%u got=%zu -> %s\n",
                     table_base, site, via_bx ? "BX" : "MOVpc", bounded ? "yes" : "no", wanted_count,
                     kept.size(), verdict);
    }
    if (!accepted) {
        if (overlap) {
            ++finder.stats.tables_overlap;
        } else if (bounded) {
            ++finder.stats.tables_rejected_bounded;
        } else {
            ++finder.stats.tables_rejected_unbounded;
        }
        return;
    }

    const u32 count = exact_count > 0 ? exact_count : static_cast<u32>(kept.size());
    finder.add_data_range(table_base, table_base + 4 * count, "auto jump_table");
    for (const TableTarget& t : kept) {
        char note[32];
        std::snprintf(note, sizeof note, "autojt_%08X_%02u", table_base, t.index);
        FunctionSeed seed;
        seed.addr = t.addr;
        seed.mode = t.mode;
        seed.note = note;
        finder.cross_seeds.push_back(std::move(seed));
        ++finder.stats.table_targets;
    }
    finder.jump_tables.push_back(
        JumpTable{table_base, 4, count, site, fn.mode, via_bx, bounded || exact_count > 0});
    ++finder.stats.tables_accepted;
}

bool validate_thumb_relative_table(FunctionFinder& finder, WalkedFunction& walked, u32 table_base,
                                   u32 entry_size, u32 count, u32 site, bool configured) {
    if ((entry_size != 1 && entry_size != 2) || count == 0) return false;
    if (entry_size == 2 && table_base % 2 != 0) return false;
    const u64 bytes = u64{entry_size} * count;
    if (finder.size < bytes || u64{table_base} + bytes > 0xFFFF'FFFFu) return false;
    if (bytes > 0xFFFF'FFFFu || !finder.can_read_at(table_base, static_cast<u32>(bytes))) return false;
    const u64 pc_value = u64{site} + 4;
    if (pc_value % 2 != 0) return false;

    const u64 table_end = u64{table_base} + bytes;
    std::vector<u32> targets;
    targets.reserve(count);
    for (u32 i = 0; i < count; ++i) {
        const u32 at = table_base + i * entry_size;
        const u32 entry = entry_size == 1 ? finder.read_u8(at) : finder.read_u16(at);
        const u64 target = pc_value + u64{2} * entry;
        if (target > 0xFFFF'FFFFu) return false;
        if (target >= table_base && target < table_end) return false;
        const u32 addr = static_cast<u32>(target);
        if (!finder.can_read_at(addr, 2) || finder.addr_in_data_range(addr)) return false;
        if (armv4t::ThumbDecoder::decode(finder.read_u16(addr), addr).undefined) return false;
        targets.push_back(addr);
    }

    if (!configured && finder.table_bases.insert(table_base).second) {
        finder.add_data_range(table_base, static_cast<u32>(table_end), "auto Thumb relative jump_table");
        finder.jump_tables.push_back(
            JumpTable{table_base, entry_size, count, site, CpuMode::thumb, false, true});
        ++finder.stats.tables_accepted;
        finder.stats.table_targets += count;
    }
    for (u32 target : targets) walked.add_block(target);
    return true;
}

}  // namespace vantle
