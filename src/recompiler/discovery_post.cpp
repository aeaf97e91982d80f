// Post-processing of a discovery run. The walk lets every noted target become a function of its
// own, so functions overlap: here each one is clipped at the next function that runs at the
// same displacement, nested-entry seeds are folded into the function that contains or calls
// them, and every instruction address becomes an entry of its function.
#include "recompiler/discovery_post.h"

#include <algorithm>
#include <functional>
#include <limits>
#include <map>
#include <utility>

namespace vantle {

namespace {

constexpr u32 kNoNext = 0xFFFF'FFFFu;

u64 key_of(const Function& fn) { return code_key(fn.start, fn.mode); }

// Functions compare for clipping by instruction set and by displacement (source - start).
s64 displacement(const Function& fn) {
    const u32 source = fn.source == 0 ? fn.start : fn.source;
    return s64{source} - s64{fn.start};
}

bool same_kind(const Function& a, const Function& b) {
    return is_thumb(a.mode) == is_thumb(b.mode) && displacement(a) == displacement(b);
}

void remove_excluded(FunctionFinder& f) {
    if (f.excludes.empty()) return;
    const size_t before = f.functions.size();
    std::erase_if(f.functions, [&](const Function& fn) { return f.excludes.contains(fn.start); });
    f.stats.excluded_functions = before - f.functions.size();
}

void clip_ends(FunctionFinder& f) {
    // Walking backwards, `next` holds the start of the nearest later function of each kind.
    std::map<std::pair<bool, s64>, u32> next;
    for (size_t i = f.functions.size(); i-- > 0;) {
        Function& g = f.functions[i];
        if (f.nested_entry_keys.contains(key_of(g))) continue;
        const std::pair<bool, s64> kind{is_thumb(g.mode), displacement(g)};
        const auto it = next.find(kind);
        if (it != next.end() && it->second > g.start) g.end = std::min(g.end, it->second);
        next[kind] = g.start;
    }
}

// The lowest start above `caller`'s among the non-nested functions of its kind.
u32 next_start_after(const FunctionFinder& f, const Function& caller) {
    u32 next = kNoNext;
    for (const Function& other : f.functions) {
        if (f.nested_entry_keys.contains(key_of(other)) || !same_kind(other, caller)) continue;
        if (other.start > caller.start) next = std::min(next, other.start);
    }
    return next;
}

void absorb_nested_entries(FunctionFinder& f) {
    if (f.nested_entry_keys.empty()) return;
    std::vector<Function>& fns = f.functions;
    for (Function& n : fns) {
        if (!f.nested_entry_keys.contains(key_of(n))) continue;
        Function* container = nullptr;
        for (Function& c : fns) {
            if (&c == &n || f.nested_entry_keys.contains(key_of(c)) || !same_kind(c, n)) continue;
            if (c.start < n.start && n.start < c.end && (container == nullptr || c.start > container->start))
                container = &c;
        }
        if (container == nullptr) {
            const u64 reach = std::max(u64{n.end}, u64{n.start} + instruction_size(n.mode));
            for (Function& c : fns) {
                if (&c == &n || f.nested_entry_keys.contains(key_of(c)) || !same_kind(c, n)) continue;
                if (c.start >= n.start || std::find(c.calls.begin(), c.calls.end(), n.start) == c.calls.end())
                    continue;
                const u32 next = next_start_after(f, c);
                if (n.start < next && reach <= next && (container == nullptr || c.start > container->start))
                    container = &c;
            }
            // The caller grows to cover the entry it reaches.
            if (container != nullptr) container->end = static_cast<u32>(std::max(u64{container->end}, reach));
        }
        if (container == nullptr) continue;
        container->entries.push_back(n.start);
        n.absorbed = true;
    }
    for (Function& fn : fns) std::sort(fn.entries.begin(), fn.entries.end());
    std::erase_if(fns, [](const Function& fn) { return fn.absorbed; });
}

bool inside(const Function& fn, u32 addr) {
    if (fn.start <= addr && addr < fn.end) return true;
    return std::any_of(fn.ranges.begin(), fn.ranges.end(),
                       [&](const auto& r) { return r.first <= addr && addr < r.second; });
}

void sort_unique(std::vector<u32>& v) {
    // Usually ascending already: the addresses of one straight run.
    if (std::adjacent_find(v.begin(), v.end(), std::greater_equal<>()) == v.end()) return;
    std::sort(v.begin(), v.end());
    v.erase(std::unique(v.begin(), v.end()), v.end());
}

void list_entries(FunctionFinder& f) {
    f.stats.entries = 0;
    f.stats.functions_with_entries = 0;
    for (Function& fn : f.functions) {
        const u64 s = instruction_size(fn.mode);
        if (f.all_entries) {
            for (u64 at = u64{fn.start} + s; at < fn.end; at += s) fn.entries.push_back(static_cast<u32>(at));
            for (const auto& [lo, hi] : fn.ranges) {
                for (u64 at = lo; at < hi; at += s) fn.entries.push_back(static_cast<u32>(at));
            }
            sort_unique(fn.entries);
        }
        std::erase_if(fn.entries, [&](u32 addr) { return !inside(fn, addr); });
        if (!f.all_entries) sort_unique(fn.entries);
        f.stats.entries += fn.entries.size();
        if (!fn.entries.empty()) ++f.stats.functions_with_entries;
    }
}

void count_functions(FunctionFinder& f, const KeyMap<u64, u8>& origin) {
    FinderStats& s = f.stats;
    s.functions = f.functions.size();
    s.arm_functions = s.thumb_functions = 0;
    s.functions_explicit_only = s.functions_discovered_only = s.functions_explicit_and_discovered = 0;
    for (const Function& fn : f.functions) {
        ++(is_thumb(fn.mode) ? s.thumb_functions : s.arm_functions);
        const auto it = origin.find(key_of(fn));
        const u8 flags = it == origin.end() ? 0 : it->second & 3;
        if (flags == 1) ++s.functions_explicit_only;
        if (flags == 2) ++s.functions_discovered_only;
        if (flags == 3) ++s.functions_explicit_and_discovered;
    }
}

// By (start, mode), ARM before THUMB. Sorting the functions themselves moves each one many
// times; sorting packed keys and moving each function once is much cheaper on a whole image.
void sort_by_start(std::vector<Function>& fns) {
    std::vector<std::pair<u64, size_t>> keys(fns.size());  // ((start << 1) | THUMB, index)
    for (size_t i = 0; i < fns.size(); ++i) keys[i] = {(u64{fns[i].start} << 1) | (is_thumb(fns[i].mode) ? 1u : 0u), i};
    std::sort(keys.begin(), keys.end());
    std::vector<Function> sorted;
    sorted.reserve(fns.size());
    for (const auto& key : keys) sorted.push_back(std::move(fns[key.second]));
    fns = std::move(sorted);
}

// The index follows the sorted result; a walked key that left the result (excluded,
// absorbed) stays known, so it is never walked again, but points at no function.
void reindex(FunctionFinder& f) {
    for (auto& [key, index] : f.function_index) index = std::numeric_limits<size_t>::max();
    for (size_t i = 0; i < f.functions.size(); ++i) f.function_index[key_of(f.functions[i])] = i;
}

}  // namespace

void postprocess_functions(FunctionFinder& f, const KeyMap<u64, u8>& origin) {
    remove_excluded(f);
    sort_by_start(f.functions);
    clip_ends(f);
    absorb_nested_entries(f);
    list_entries(f);
    count_functions(f, origin);
    reindex(f);
}

}  // namespace vantle
