#include "recompiler/finder_hints.h"

namespace vantle {

namespace {

constexpr u32 kBlankProbeBytes = 16;

// Zero-filled or erased bytes at the address: what a cartridge holds where it has no code.
bool blank_at(const FunctionFinder& finder, u32 addr) {
    if (!finder.can_read_at(addr, kBlankProbeBytes)) return false;
    const u8 first = finder.read_u8(addr);
    if (first != 0x00 && first != 0xFF) return false;
    for (u32 i = 1; i < kBlankProbeBytes; ++i) {
        if (finder.read_u8(addr + i) != first) return false;
    }
    return true;
}

}  // namespace

const Function* function_holding(const FunctionFinder& finder, u32 addr) {
    for (const Function& f : finder.functions) {
        if (f.start <= addr && addr < f.end) return &f;
    }
    return nullptr;
}

std::vector<HintCheck> check_hints(const FunctionFinder& finder, const std::vector<FunctionSeed>& hints) {
    std::vector<HintCheck> out;
    out.reserve(hints.size());
    for (const FunctionSeed& hint : hints) {
        HintCheck check{hint};
        check.holder = function_holding(finder, hint.addr);
        if (check.holder != nullptr) {
            const bool starts_here = check.holder->start == hint.addr && check.holder->mode == hint.mode;
            check.verdict = starts_here ? HintVerdict::found : HintVerdict::inside;
        } else if (blank_at(finder, hint.addr)) {
            check.verdict = HintVerdict::blank;
        } else if (!finder.looks_like_code(hint.addr, hint.mode, true)) {
            check.verdict = HintVerdict::not_code;
        }
        out.push_back(check);
    }
    return out;
}

const char* hint_verdict_text(HintVerdict verdict) {
    switch (verdict) {
    case HintVerdict::found: return "found from the seeds";
    case HintVerdict::seed: return "walked as a seed";
    case HintVerdict::blank: return "dropped: blank bytes there";
    case HintVerdict::not_code: return "dropped: the bytes there are not code";
    case HintVerdict::inside: return "dropped: it lies inside another function";
    }
    return "?";
}

}  // namespace vantle
