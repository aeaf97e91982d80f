// The guest function finder: discovers guest functions, their bounds, jump tables and callbacks
// in one code image (cartridge, BIOS or a RAM snapshot) seen by the guest at a base address.
// The self-heal compiler builds one finder per compile job on its worker thread; a finder
// belongs to one thread at a time and takes no locks.
#pragma once

#include <array>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "common/types.h"
#include "recompiler/finder_decode_cache.h"
#include "recompiler/finder_types.h"
#include "recompiler/key_map.h"
#include "recompiler/walk_memo.h"

namespace vantle {

// What the finder counted. Nothing in the program reads these; they are for diagnostics.
struct FinderStats {
    u64 functions = 0;
    u64 arm_functions = 0;
    u64 thumb_functions = 0;
    u64 explicit_seeds = 0;
    u64 code_copy_seeds = 0;
    u64 functions_explicit_only = 0;
    u64 functions_discovered_only = 0;
    u64 functions_explicit_and_discovered = 0;
    u64 excluded_functions = 0;
    u64 entries = 0;
    u64 functions_with_entries = 0;
    u64 tables_accepted = 0;
    u64 table_targets = 0;
    u64 tables_rejected_bounded = 0;
    u64 tables_rejected_unbounded = 0;
    u64 tables_overlap = 0;
    u64 table_sites = 0;
    u64 noted_targets = 0;
    u64 undefined_stops = 0;
    u64 indirect_jumps = 0;
    u64 literal_pointers = 0;
    u64 literal_seeds = 0;
    u64 callback_seeds = 0;
    u64 pointer_table_loops = 0;
    u64 speculative_dropped = 0;
    u64 contextual_contexts = 0;
    u64 instructions_walked = 0;
    // Callback discovery with a RAM code window.
    u64 callback_tables = 0;
    u64 aot_tables = 0;
    u64 aot_seeds_with_prologue = 0;
    u64 aot_seeds_without_prologue = 0;
    u64 callback_flow_steps = 0;    // instructions evaluated by callback flow analysis
    u64 call_effects_requests = 0;
    u64 call_effects_analysed = 0;  // analyses actually run; cache hits do not count
    u64 walks_resumed = 0;          // walks that took up the recorded rest of an earlier one
};

// How a run's function limit counts.
struct FinderRunOptions {
    // Off: the limit never stops work that belongs to the explicit seeds (everything reachable
    // from them). On: the limit counts all functions; the explicit seeds and what their own
    // walks reveal are still walked, deeper work only while the limit allows. The self-heal
    // compiler turns it on, so that one compile does not rediscover the whole program.
    bool limit_counts_all = false;
};

class FunctionFinder {
public:
    // The index bound that holds when execution reaches an address.
    struct SeedBound {
        u8 reg = 0;
        u32 bound = 0;
    };

    // Why callback flow analysis looks at a context; selects its budget.
    enum class CallbackFlow : u8 { call_site = 0, byte_domain_call_site = 1, branch_call_site = 2 };

    // What a call to a routine does to its caller. An invalid result has every field zero.
    struct ThumbCallEffects {
        bool valid = false;               // analysed completely; returns on every explored path
        u16 preserved = 0;                // bit i: Ri (R0-R14) holds its entry value at every return
        bool writes_caller_stack = false; // may store at or above the entry stack pointer

        bool operator==(const ThumbCallEffects&) const = default;
    };

    // Contexts already analysed with one flow kind: (address, mask, R0, R1, R2, R3). Nothing
    // iterates them, so a hash set serves: it is asked at every call the analysis meets.
    using CallbackContext = std::array<u32, 6>;
    struct CallbackContextHash {
        size_t operator()(const CallbackContext& c) const noexcept {
            u64 h = 0x9E37'79B9'7F4A'7C15ull;
            for (const u32 v : c) h = (h ^ v) * 0xBF58'476D'1CE4'E5B9ull;
            return static_cast<size_t>(h ^ (h >> 31));
        }
    };
    struct ContextSet {
        std::unordered_set<CallbackContext, CallbackContextHash> contexts;
        bool budget_reported = false;
    };

    // The worklist brake: a run whose worklist passes this many entries is not converging.
    static constexpr size_t kWorklistBrake = 2'000'000;

    // The image is not owned and must outlive the finder.
    FunctionFinder(const u8* data, u64 size, u32 base);

    // Image access. Every read maps through the code copies first and is range-checked: a read
    // that does not fit in the image returns 0 (the image comes from outside the program).
    bool map_addr_to_source(u32 addr, u32& out) const;
    bool can_read_at(u32 addr, u32 count) const;
    u8 read_u8(u32 addr) const;
    u16 read_u16(u32 addr) const;
    u32 read_u32(u32 addr) const;
    u32 read_u32_public(u32 addr) const;
    // Reads at an image address, without the code copies (the walk's displaced fetches).
    bool can_read_image(u64 image_addr, u32 count) const;
    u32 read_image(u64 image_addr, u32 count) const;

    // The walk asks this about every instruction: an image page without ranges answers at once.
    bool addr_in_data_range(u32 addr) const {
        return !data_ranges.empty() && !page_free_of_ranges(addr) && find_data_range(addr) != nullptr;
    }
    // No data range touches the 4 KiB page of the address (false: it may). Holds until the
    // next range is added.
    bool page_free_of_ranges(u32 addr) const {
        if (data_ranges.empty()) return true;
        const u32 page = (addr >> kRangePageShift) - (base >> kRangePageShift);
        return page < image_range_pages_.size() && image_range_pages_[page].empty() && wide_ranges_.empty() &&
               ranges_indexed_ == data_ranges.size();
    }
    static constexpr u32 kRangePageShift = 12;  // 4 KiB pages
    const DataRange* find_data_range(u32 addr) const;

    // Configuration, complete before the run; values are taken as given.
    void add_data_range(u32 start, u32 end, std::string_view name);
    void add_code_copy(u32 dest, u32 source, u32 size, std::string_view name);
    void add_thumb_relative_table(u32 base, u32 entry_size, u32 count, u32 pc_value);
    void add_exclude(u32 addr, std::string_view reason);

    void record_collision(u32 addr, u32 function_start, std::string_view function_name,
                          std::string_view kind);

    // Code tests: cheap questions about the bytes at a candidate code address. They never
    // fail loudly; unreadable bytes answer false.
    bool looks_like_code(u32 addr, CpuMode mode, bool thorough) const;
    bool is_arm_func_prologue(u32 addr) const;
    bool is_thumb_func_prologue(u32 addr) const;
    bool is_thumb_ram_leaf(u32 addr, u32* ram_addr = nullptr) const;
    bool ram_window_empty() const { return ram_code_lo >= ram_code_hi; }

    // Queues a speculative seed for a code pointer found as a callback, once per key.
    bool add_callback_seed(u32 addr, CpuMode mode);

    // Seeds and the run (discovery_run.cpp): the result is `functions`, sorted by (start,
    // mode), clipped and with their entries, plus `collisions`.
    void add_seed(const FunctionSeed& seed);
    void run(u64 max_functions, FinderRunOptions options = {});
    // Walks one function (function_walk.cpp); the new function, if any, ends `functions`.
    void discover_one(u32 addr, CpuMode mode, std::string_view note, u32 source, bool speculative);

    // Seed collectors. Prologues inside the code copies that hold explicit seeds.
    std::vector<FunctionSeed> collect_code_copy_seeds() const;
    // Callback discovery (callback_discovery.cpp, callback_flow.cpp). Almost all of it looks
    // only for pointers into the RAM code window; without one, only a literal or PC-relative
    // constant that points at a THUMB function with a prologue becomes a seed.
    std::vector<FunctionSeed> collect_referenced_callback_seeds();
    void harvest_aot_reference(u32 value);
    void harvest_relative_callbacks();
    void harvest_stored_callback(u32 value);
    void harvest_contextual_callbacks(u32 addr, u8 mask, const u32 (&values)[4], u32 depth, bool branch,
                                      CallbackFlow flow);
    // Summaries of THUMB code for callback discovery (thumb_summaries.cpp). The first two are
    // confined to the RAM code window; the call effects are memoised per finder.
    bool is_thumb_callback_leaf(u32 addr) const;
    std::vector<u32> thumb_ram_store_roots(u32 addr) const;
    ThumbCallEffects thumb_call_effects(u32 addr, CpuMode mode, u32 depth);
    bool in_ram_window(u32 addr) const { return ram_code_lo <= addr && addr < ram_code_hi; }
    // A THUMB target with room for a small routine inside the window: [lo, hi - 12].
    bool fits_ram_window(u32 addr) const {
        return addr >= ram_code_lo && u64{addr} + 12 <= ram_code_hi;
    }

    // The image.
    const u8* data = nullptr;
    u64 size = 0;
    u32 base = 0;

    std::vector<FunctionSeed> seeds;
    std::vector<Function> functions;
    KeyMap<u64, size_t> function_index;
    std::unordered_set<u64> nested_entry_keys;
    std::vector<JumpTable> jump_tables;
    std::unordered_set<u32> table_bases;
    std::vector<ThumbRelativeTable> thumb_relative_tables;
    KeyMap<u32, SeedBound> seed_bounds;
    FinderStats stats;
    std::vector<DataRange> data_ranges;
    std::vector<CodeCopy> code_copies;
    std::vector<RamPatchSite> ram_patch_sites;
    std::vector<DataRangeCollision> collisions;
    std::unordered_set<u32> excludes;
    std::unordered_map<u32, std::string> exclude_reasons;

    // Pending seeds that discovery fills and the run drains.
    std::vector<FunctionSeed> cross_seeds;
    std::vector<FunctionSeed> speculative_seeds;
    std::vector<FunctionSeed> callback_seeds;

    std::unordered_set<u32> aot_tables_scanned;
    std::unordered_set<u64> callback_keys;
    std::unordered_set<u32> aot_references;
    std::set<u32> relative_offsets;

    bool references_changed = false;
    bool literal_code_seeds = true;
    // Later walks take up the recorded rest of earlier ones (walk_memo.h); off: every walk
    // runs in full. The result is the same either way.
    bool resume_walks = true;
    bool all_entries = true;
    // The RAM code window [lo, hi): callback discovery looks for function pointers only into
    // it. The self-heal compiler and the session leave it empty; a finder of RAM-copied code
    // may set it before the run.
    u32 ram_code_lo = 0;
    u32 ram_code_hi = 0;
    bool collision_probe = false;
    bool collision_hit = false;

    // Context sets of callback flow analysis, one per flow kind, and the branch contexts.
    ContextSet call_site_contexts;
    ContextSet byte_domain_contexts;
    std::unordered_set<u32> branch_contexts;
    bool branch_budget_reported = false;
    ContextSet branch_call_site_contexts;

    std::set<u32> contextual_pending;
    std::unordered_map<u64, ThumbCallEffects> call_effects_cache;
    std::unordered_set<u64> call_effects_active;
    std::vector<FunctionSeed> deferred_seeds;

    // The walk's decodes (function_walk.cpp).
    DecodeCache decodes;
    // Recorded walks that later walks of the same run resume; the run turns it on when no
    // code copy, relative table or RAM code window is configured, and empties it at the end.
    WalkMemo walk_memo;

private:
    // The image offset of a guest address after the code copies, in 64 bits so that no sum
    // wraps; nullopt when the mapped address lies before the image.
    std::optional<u64> mapped_offset(u32 addr) const;
    // A range as listed on a page: its bounds beside its index, so that the per-instruction
    // test reads one list and not the ranges themselves.
    struct PagedRange {
        u32 start = 0;
        u32 end = 0;
        u32 index = 0;
    };
    void index_data_range(u32 index);
    const std::vector<PagedRange>* ranges_on_page(u32 page) const;

    // Data ranges by 4 KiB page: discovery adds one per jump table, thousands over a whole
    // cartridge, and the walk asks about every instruction. Each page lists the indices of the
    // ranges that touch it, ascending; pages of the image span sit in an array, others in a
    // map; ranges wider than a few pages stay in a list. Ranges appended to `data_ranges`
    // directly, not through add_data_range, are scanned behind the index.
    std::vector<std::vector<PagedRange>> image_range_pages_;
    std::unordered_map<u32, std::vector<PagedRange>> other_range_pages_;
    std::vector<u32> wide_ranges_;
    size_t ranges_indexed_ = 0;
};

// The process-wide switches of jump-table detection, read once on first use.
bool jump_table_detection_enabled();
bool jt_report_enabled();

}  // namespace vantle
