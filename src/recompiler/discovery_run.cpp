// The discovery run: seeds in, the finished list of functions out. Each worklist entry is
// walked once; what a walk reveals goes directly behind it, so the work a function reveals is
// done before older queued work. That makes the worklist a stack of batches: a batch is pushed
// in reverse, so that popping the back yields its first entry, and no insertion shifts the
// waiting tail. Work that belongs to the explicit seeds is "counted" and is never stopped by the
// function limit; the brake stops a run whose worklist does not converge.
#include <algorithm>
#include <cstdio>

#include "recompiler/discovery_post.h"
#include "recompiler/function_finder.h"

namespace vantle {

namespace {

// Per key, in one map: the origin flags that the statistics read, and whether the key has
// entered the worklist.
constexpr u8 kOriginExplicit = 1;
constexpr u8 kOriginDiscovered = 2;
constexpr u8 kSeen = 4;

struct QueuedSeed {
    FunctionSeed seed;
    bool counted = false;
};

const CodeCopy* copy_containing(const std::vector<CodeCopy>& copies, u32 addr) {
    for (const CodeCopy& copy : copies) {
        if (copy.dest <= addr && u64{addr} < u64{copy.dest} + copy.size) return &copy;
    }
    return nullptr;
}

class DiscoveryRun {
public:
    DiscoveryRun(FunctionFinder& finder, u64 max_functions, FinderRunOptions options)
        : f_(finder), max_functions_(max_functions), options_(options) {}

    void run();

private:
    bool limit_reached() const { return f_.functions.size() >= max_functions_; }
    bool may_stop() const { return limit_reached() && remaining_explicit_ == 0; }
    void prepare();
    bool refill();
    void process(QueuedSeed entry);
    u32 call_source(const Function& fn, u32 target) const;
    static bool mark_seen(u8& flags) {
        if ((flags & kSeen) != 0) return false;
        flags |= kSeen;
        return true;
    }
    void push_batch(std::vector<QueuedSeed>& batch);
    void append_uncounted(std::vector<FunctionSeed>& list, bool as_callbacks);

    FunctionFinder& f_;
    u64 max_functions_;
    FinderRunOptions options_;
    std::vector<QueuedSeed> stack_;  // waiting work; the next entry is at the back
    std::vector<QueuedSeed> batch_;  // collected behind the entry being processed
    size_t entries_ = 0;             // processed and waiting together
    size_t processed_ = 0;
    u64 remaining_explicit_ = 0;
    size_t explicit_count_ = 0;
    // Every seed key with its first index in the seed list; the explicit seeds come first, so
    // a key is explicit when its first index is below explicit_count_.
    KeyMap<u64, size_t> first_seed_;
    KeyMap<u64, u8> keys_;
};

void DiscoveryRun::prepare() {
    const size_t explicit_count = f_.seeds.size();
    explicit_count_ = explicit_count;
    f_.stats.explicit_seeds = explicit_count;

    std::vector<FunctionSeed> copies = f_.collect_code_copy_seeds();
    f_.stats.code_copy_seeds = copies.size();
    f_.seeds.insert(f_.seeds.end(), std::make_move_iterator(copies.begin()), std::make_move_iterator(copies.end()));
    std::vector<FunctionSeed> callbacks = f_.collect_referenced_callback_seeds();
    f_.seeds.insert(f_.seeds.end(), std::make_move_iterator(callbacks.begin()),
                    std::make_move_iterator(callbacks.end()));

    for (const FunctionSeed& seed : f_.seeds) {
        if (f_.addr_in_data_range(seed.addr)) f_.record_collision(seed.addr, 0, seed.note, "seed");
    }
    for (size_t i = 0; i < f_.seeds.size(); ++i) {
        const u64 key = code_key(f_.seeds[i].addr, f_.seeds[i].mode);
        first_seed_.try_emplace(key, i);
        keys_[key] |= static_cast<u8>((i < explicit_count ? kOriginExplicit : kOriginDiscovered) | kSeen);
    }

    std::vector<QueuedSeed> initial;
    initial.reserve(f_.seeds.size());
    for (size_t i = 0; i < f_.seeds.size(); ++i) initial.push_back(QueuedSeed{f_.seeds[i], i < explicit_count});
    remaining_explicit_ = explicit_count;
    push_batch(initial);
}

void DiscoveryRun::push_batch(std::vector<QueuedSeed>& batch) {
    entries_ += batch.size();
    for (auto it = batch.rbegin(); it != batch.rend(); ++it) stack_.push_back(std::move(*it));
    batch.clear();
}

// Seeds waiting for an empty worklist join it uncounted, each key once.
void DiscoveryRun::append_uncounted(std::vector<FunctionSeed>& list, bool as_callbacks) {
    for (FunctionSeed& seed : list) {
        const u64 key = code_key(seed.addr, seed.mode);
        u8& flags = keys_[key];
        if (!as_callbacks) flags |= kOriginDiscovered;
        if (!mark_seen(flags)) continue;
        if (as_callbacks) {
            f_.callback_keys.insert(key);
            flags |= kOriginDiscovered;
            ++f_.stats.callback_seeds;
        }
        batch_.push_back(QueuedSeed{std::move(seed), false});
    }
    list.clear();
}

// The worklist ran dry: deferred seeds, then the contextual pass. False: the run stops.
bool DiscoveryRun::refill() {
    for (;;) {
        if (!f_.deferred_seeds.empty()) {
            if (may_stop()) return false;
            append_uncounted(f_.deferred_seeds, true);
            push_batch(batch_);
            return true;
        }
        if (f_.contextual_pending.empty() || may_stop()) return false;
        const std::set<u32> pending = std::move(f_.contextual_pending);
        f_.contextual_pending.clear();
        const u32 none[4] = {};
        for (u32 addr : pending)
            f_.harvest_contextual_callbacks(addr, 0, none, 0, true, FunctionFinder::CallbackFlow::call_site);
        append_uncounted(f_.callback_seeds, false);
        if (batch_.empty()) continue;
        append_uncounted(f_.deferred_seeds, true);
        push_batch(batch_);
        return true;
    }
}

void DiscoveryRun::run() {
    f_.walk_memo.clear();
    f_.walk_memo.enabled =
        f_.resume_walks && f_.ram_window_empty() && f_.code_copies.empty() && f_.thumb_relative_tables.empty();
    prepare();
    for (;;) {
        if (stack_.empty()) {
            if (!refill()) break;
            continue;
        }
        if (may_stop()) break;
        if (entries_ > FunctionFinder::kWorklistBrake) {
            std::fprintf(stderr,
                         "[finder] WORKLIST BRAKE at %zu (pos=%zu functions=%zu) \xE2\x80\x94 halting; "
                         "discovery is not converging\n",
                         entries_, processed_, f_.functions.size());
            std::fflush(stderr);
            break;
        }
        QueuedSeed entry = std::move(stack_.back());
        stack_.pop_back();
        ++processed_;
        if (entry.counted && remaining_explicit_ > 0) --remaining_explicit_;
        process(std::move(entry));
    }
    f_.walk_memo.clear();
    postprocess_functions(f_, keys_);
}

void DiscoveryRun::process(QueuedSeed entry) {
    FunctionSeed& seed = entry.seed;
    const u64 key = code_key(seed.addr, seed.mode);
    const auto first = first_seed_.find(key);
    const bool seed_key = first != first_seed_.end();
    const bool explicit_key = seed_key && first->second < explicit_count_;
    bool counted = entry.counted || explicit_key;
    if (!counted && limit_reached()) return;
    // Capped: only what the explicit seeds' own walks reveal is sure to be walked.
    if (options_.limit_counts_all) counted = explicit_key;

    if (seed_key) {
        const FunctionSeed& original = f_.seeds[first->second];
        if (!original.note.empty()) seed.note = original.note;
        if (seed.source == 0) seed.source = original.source;
    }
    const size_t before = f_.functions.size();
    f_.discover_one(seed.addr, seed.mode, seed.note, seed.source, seed.speculative);
    if (f_.functions.size() == before) return;

    const Function& fn = f_.functions.back();
    auto collect = [&](FunctionSeed next) {
        u8& flags = keys_[code_key(next.addr, next.mode)];
        flags |= kOriginDiscovered;
        if (!mark_seen(flags)) return;
        if (counted) ++remaining_explicit_;
        batch_.push_back(QueuedSeed{std::move(next), counted});
    };
    for (u32 target : fn.calls) {
        FunctionSeed next;
        next.addr = target;
        next.mode = fn.mode;
        next.source = call_source(fn, target);
        next.speculative = seed.speculative;
        collect(std::move(next));
    }
    for (FunctionSeed& next : f_.cross_seeds) collect(std::move(next));
    f_.cross_seeds.clear();
    for (FunctionSeed& next : f_.speculative_seeds) collect(std::move(next));
    f_.speculative_seeds.clear();
    f_.harvest_relative_callbacks();
    for (FunctionSeed& next : f_.callback_seeds) collect(std::move(next));
    f_.callback_seeds.clear();
    push_batch(batch_);
    if (!seed_key) keys_[key] |= kOriginDiscovered;  // the function's key is the seed's
}

// Where a call target's bytes are: through its own code copy when it lies in another copy than
// the caller, else at the caller's displacement (0: derived from the address later).
u32 DiscoveryRun::call_source(const Function& fn, u32 target) const {
    const CodeCopy* caller_copy = copy_containing(f_.code_copies, fn.start);
    const CodeCopy* target_copy = copy_containing(f_.code_copies, target);
    if (target_copy != nullptr && target_copy != caller_copy) return target_copy->source + (target - target_copy->dest);
    const u32 source = fn.source == 0 ? fn.start : fn.source;
    if (source == fn.start) return 0;
    const s64 at = static_cast<s64>(source) + (s64{target} - s64{fn.start});
    if (at < 0 || at > 0xFFFF'FFFF) return 0;
    const u32 mapped = static_cast<u32>(at);
    if (mapped < f_.base || mapped - f_.base >= f_.size) return 0;
    return mapped;
}

}  // namespace

void FunctionFinder::add_seed(const FunctionSeed& seed) {
    seeds.push_back(seed);
    if (seed.nested_entry) nested_entry_keys.insert(code_key(seed.addr, seed.mode));
}

void FunctionFinder::run(u64 max_functions, FinderRunOptions options) {
    DiscoveryRun(*this, max_functions, options).run();
}

}  // namespace vantle
