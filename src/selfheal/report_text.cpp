// The texts of the self-heal reports: the generator proposal (TOML), the coverage JSON and the
// clustering of misses into jump-table candidates. Everything is built from the miss table
// anew on every call; nothing here touches files.
#include <cstdarg>
#include <cstdio>

#include "selfheal/overlay_layer.h"
#include "selfheal/report_internal.h"
#include "selfheal/selfheal_internal.h"

namespace vantle {

namespace {

// Both report texts and self_heal_candidate_regions cluster with this one pair of limits, so their
// candidates agree. The gap is inclusive: a miss at 0x08000180 joins one at 0x08000100 (128
// bytes), one at 0x08000184 does not.
constexpr u32 kClusterGap = 128;
constexpr u64 kClusterMinRun = 3;

const char* mode_name(bool thumb) { return thumb ? "thumb" : "arm"; }

// The cartridge's title and code come from the image: any bytes at all. Both texts are UTF-8,
// so every byte that does not start a well-formed sequence becomes U+FFFD.
std::string valid_utf8(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        const u8 lead = static_cast<u8>(text[i]);
        // Number of continuation bytes the lead byte announces. 4 marks a byte that cannot start a
        // sequence: a stray continuation byte (0x80-0xBF) or 0xF8 and above.
        const std::size_t extra = lead < 0x80 ? 0 : (lead & 0xE0) == 0xC0 ? 1 : (lead & 0xF0) == 0xE0 ? 2
                                                  : (lead & 0xF8) == 0xF0 ? 3 : 4;
        // Requires the whole sequence to lie inside the text, which keeps text[i + k] in range,
        // and keeps extra within the four entries of kSmallest.
        bool ok = extra < 4 && text.size() - i > extra;
        if (ok && extra > 0) {
            constexpr u32 kSmallest[] = {0, 0x80, 0x800, 0x10000};
            // Keeps the payload bits of the lead: 5, 4 or 3 of them for 1, 2 or 3 continuation
            // bytes. For C3 A9 this gives 3, and the loop makes (3 << 6) | 0x29 = 0xE9.
            u32 code = lead & (0x7Fu >> (extra + 1));
            for (std::size_t k = 1; k <= extra && ok; ++k) {
                const u8 next = static_cast<u8>(text[i + k]);
                ok = (next & 0xC0) == 0x80;
                code = (code << 6) | (next & 0x3Fu);
            }
            // Well-shaped bytes can still be invalid: an overlong form (C0 AF decodes to 0x2F,
            // below 0x80), a UTF-16 surrogate, or a value past the last code point.
            ok = ok && code >= kSmallest[extra] && code <= 0x10FFFF && (code < 0xD800 || code > 0xDFFF);
        }
        if (!ok) {
            // Only the lead is dropped and scanning resumes at the next byte, so a good character
            // after a broken one survives: C3 41 becomes U+FFFD followed by "A".
            out += "\xEF\xBF\xBD";
            ++i;
            continue;
        }
        out.append(text, i, extra + 1);
        i += extra + 1;
    }
    return out;
}

// JSON string contents: quote and backslash escaped, control bytes as \u00XX.
std::string json_escaped(const std::string& text) {
    std::string out;
    for (char c : valid_utf8(text)) {
        // Compared as unsigned, because char may be signed and the bytes of a multi-byte character
        // would then count as control bytes. Bytes from 0x80 up pass unchanged, being valid UTF-8
        // by now.
        const u8 byte = static_cast<u8>(c);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (byte < 0x20) {
            appendf(out, "\\u%04X", byte);
        } else {
            out += c;
        }
    }
    return out;
}

// The text of a TOML comment line: a control byte would end the comment or make the file
// invalid, so each one reads "?".
std::string comment_text(const std::string& text) {
    if (text.empty()) return "(unknown)";
    std::string out = valid_utf8(text);
    // Replacing byte by byte cannot damage a multi-byte character, since all its bytes are 0x80 or
    // above. Tabs and line breaks become "?" too, so the text stays on its one comment line.
    for (char& c : out)
        if (static_cast<u8>(c) < 0x20 || c == 0x7F) c = '?';
    return out;
}

constexpr const char kProposalHeader[] =
    "# recomp_master_misses.toml.frag — AUTO-GENERATED proposal.\n"
    "# These guest PCs were reached by runtime_dispatch with no generated\n"
    "# function and were bridged through the interpreter this session.\n"
    "# A HUMAN reviews these and merges the genuine ones into the binary's\n"
    "# config; this file is NEVER auto-merged (PRINCIPLES.md \"Never\n"
    "# auto-write game.toml\").\n"
    "#\n"
    "# Proposal shapes:\n"
    "#   [[extra_func]]  — a standalone missed function entry.\n"
    "#   [[jump_table]]  — flagged in a comment when a tight run of\n"
    "#       consecutive same-mode misses looks like a computed-jump\n"
    "#       switch's case targets. Sizing the table covers the whole\n"
    "#       switch in ONE entry; prefer it over the per-case [[extra_func]].\n"
    "# BIOS PCs (< 0x4000) belong in bios/gba_bios.toml; cart PCs in the\n"
    "# game's game.toml.\n";

// Needs a run of at least one miss, as it reads both the first and the last one. The run's end is
// exclusive while the printed address range is inclusive, hence last - 1.
void append_candidate_comment(std::string& out, const std::vector<SelfHealMiss>& misses,
                              const SelfHealMissCluster& run) {
    const std::size_t count = run.last - run.first;
    appendf(out,
            "# ── JUMP-TABLE CANDIDATE: %zu consecutive %s misses in [0x%08X, 0x%08X] ──\n"
            "# Likely the case targets of a computed-jump switch the finder\n"
            "# could not size. PREFER one sized [[jump_table]] over the %zu\n"
            "# [[extra_func]] below: find the abs32 table base (the\n"
            "# `ldr rT,[pc,#..]; add rT,index<<2; ldr/mov pc` dispatcher) and\n"
            "# add `[[jump_table]] addr=<base> stride=4 count=<CMP bound> format=\"abs32\" entries_mode=\"auto\"`.\n",
            count, mode_name(misses[run.first].thumb), misses[run.first].address, misses[run.last - 1].address, count);
}

// Which misses belong to a candidate run, by index.
std::vector<bool> candidate_members(const std::vector<SelfHealMissCluster>& runs, std::size_t count) {
    // The runs partition the list, so each index is set once; runs below the minimum length leave
    // their members false.
    std::vector<bool> member(count, false);
    for (const SelfHealMissCluster& run : runs)
        for (std::size_t i = run.first; i < run.last; ++i) member[i] = run.jump_table_candidate;
    return member;
}

std::size_t candidate_count(const std::vector<SelfHealMissCluster>& runs) {
    std::size_t count = 0;
    for (const SelfHealMissCluster& run : runs) count += run.jump_table_candidate ? 1 : 0;
    return count;
}

}  // namespace

// Formats twice: the first pass only measures, the second writes. The first pass uses up args, so
// the second needs its own copy, taken beforehand. A zero or negative length (empty text or a
// format error) leaves out unchanged.
void vappendf(std::string& out, const char* format, std::va_list args) {
    std::va_list again;
    va_copy(again, args);
    const int length = std::vsnprintf(nullptr, 0, format, args);
    if (length > 0) {
        const std::size_t at = out.size();
        // One byte more than the text, because vsnprintf also writes a terminating zero; the
        // second resize drops it again.
        out.resize(at + static_cast<std::size_t>(length) + 1);
        std::vsnprintf(out.data() + at, static_cast<std::size_t>(length) + 1, format, again);
        out.resize(at + static_cast<std::size_t>(length));
    }
    va_end(again);
}

void appendf(std::string& out, const char* format, ...) {
    std::va_list args;
    va_start(args, format);
    vappendf(out, format, args);
    va_end(args);
}

// Each gap is measured from the previous miss, not from the start of the run, so a run may span
// far more than max_gap. With 128 and 3, same-mode misses at 0x100, 0x120 and 0x1A0 (gaps 32 and
// 128) form one candidate {0, 3}; a miss of the other mode at 0x1B0 opens a new run. The address
// order test keeps the unsigned subtraction from wrapping. An empty list gives no runs.
std::vector<SelfHealMissCluster> self_heal_cluster_misses(const std::vector<SelfHealMiss>& misses, u32 max_gap,
                                                          u64 min_run) {
    std::vector<SelfHealMissCluster> runs;
    std::size_t i = 0;
    while (i < misses.size()) {
        std::size_t j = i + 1;
        while (j < misses.size() && misses[j].thumb == misses[i].thumb && misses[j].address >= misses[j - 1].address &&
               misses[j].address - misses[j - 1].address <= max_gap)
            ++j;
        // j is at least i + 1, so a run is never empty and the outer loop always advances.
        runs.push_back({i, j, j - i >= min_run});
        i = j;
    }
    return runs;
}

// Without misses the text is just the header and the identity lines, which are all TOML comments.
std::string frag_text() {
    const SelfHealState& state = self_heal_state();
    const std::vector<SelfHealMiss> misses = sorted_misses();
    const std::vector<SelfHealMissCluster> runs = self_heal_cluster_misses(misses, kClusterGap, kClusterMinRun);
    std::string out = kProposalHeader;
    // comment_text has turned zero bytes into "?", so passing c_str() to %s cannot cut a title
    // short.
    appendf(out, "#\n# game:  %s\n# code:  %s\n# sha1:  %s\n\n", comment_text(state.prog_title).c_str(),
            comment_text(state.prog_code).c_str(), comment_text(state.prog_sha1).c_str());
    for (const SelfHealMissCluster& run : runs) {
        // The hint goes above the run's entries but does not replace them: each miss still gets
        // its own [[extra_func]], and in a candidate run its note points to the jump table.
        if (run.jump_table_candidate) append_candidate_comment(out, misses, run);
        for (std::size_t i = run.first; i < run.last; ++i) {
            appendf(out,
                    "[[extra_func]]\naddr = 0x%08X\nmode = \"%s\"\nnote = \"proposed from self-heal miss-log; "
                    "bridged x%llu%s\"\n\n",
                    misses[i].address, mode_name(misses[i].thumb), static_cast<unsigned long long>(misses[i].bridged),
                    run.jump_table_candidate ? "; part of a JUMP-TABLE CANDIDATE (prefer a sized [[jump_table]])" : "");
        }
    }
    return out;
}

// Clusters the list exactly as frag_text does, then flattens the runs to one flag per miss,
// because the JSON lists misses singly and not by run.
std::string misses_json(const char* phase) {
    const SelfHealState& state = self_heal_state();
    const std::vector<SelfHealMiss> misses = sorted_misses();
    const std::vector<SelfHealMissCluster> runs = self_heal_cluster_misses(misses, kClusterGap, kClusterMinRun);
    const std::vector<bool> member = candidate_members(runs, misses.size());
    u64 healed = 0, native_calls = 0, inflight = 0, failed = 0;
    overlay_counters(&healed, &native_calls, &inflight, &failed);
    // A program without misses still counts as NOT_STATIC when the overlay healed something or any
    // instruction was interpreted.
    const bool fully_static = misses.empty() && healed == 0 && state.interp_insns == 0;

    std::string out;
    // Ends in a comma, which is valid because "misses" always follows, with or without a phase
    // before it.
    appendf(out,
            "{\"ok\":true,\"program\":\"%s\",\"code\":\"%s\",\"sha1\":\"%s\",\"coverage\":\"%s\",\"enabled\":%s,"
            "\"distinct_misses\":%zu,\"interpreted_insns\":%llu,\"healed_native\":%llu,\"native_calls\":%llu,"
            "\"inflight\":%llu,\"failed\":%llu,\"jump_table_candidate_regions\":%zu,",
            json_escaped(state.prog_title).c_str(), json_escaped(state.prog_code).c_str(),
            json_escaped(state.prog_sha1).c_str(), fully_static ? "FULLY_STATIC" : "NOT_STATIC",
            overlay_was_enabled() ? "true" : "false", misses.size(),
            static_cast<unsigned long long>(state.interp_insns), static_cast<unsigned long long>(healed),
            static_cast<unsigned long long>(native_calls), static_cast<unsigned long long>(inflight),
            static_cast<unsigned long long>(failed), candidate_count(runs));
    if (phase != nullptr) appendf(out, "\"phase\":\"%s\",", json_escaped(phase).c_str());
    out += "\"misses\":[";
    for (std::size_t i = 0; i < misses.size(); ++i) {
        u64 calls = 0;
        // The call count is reported only for a healed miss; otherwise the entry says 0 whatever
        // the query left in calls.
        const bool is_healed = overlay_query(misses[i].address, misses[i].thumb, &calls);
        appendf(out,
                "%s{\"pc\":\"0x%08X\",\"mode\":\"%s\",\"bridged\":%llu,\"healed\":%s,\"native_calls\":%llu,"
                "\"jump_table_candidate\":%s}",
                i == 0 ? "" : ",", misses[i].address, mode_name(misses[i].thumb),
                static_cast<unsigned long long>(misses[i].bridged), is_healed ? "true" : "false",
                static_cast<unsigned long long>(is_healed ? calls : 0), member[i] ? "true" : "false");
    }
    out += "]}";
    return out;
}

// Expects the list in sorted order, as sorted_misses gives it: the clustering compares only
// neighbours, so an unsorted list would split into more runs.
std::size_t self_heal_candidate_regions(const std::vector<SelfHealMiss>& misses) {
    return candidate_count(self_heal_cluster_misses(misses, kClusterGap, kClusterMinRun));
}

std::string self_heal_misses_json() { return misses_json(nullptr); }

}  // namespace vantle
