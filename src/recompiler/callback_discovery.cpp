// Referenced callback seeds: function pointers that no direct call reaches, found where the game
// keeps them: callback tables, pairs of a setter routine and its callback, self-relative tables
// and constants the walk loads from literal pools. Pointers count only when they aim into the
// RAM code window; without a window only one rule is left: a literal or PC-relative constant
// that points at a THUMB function with a prologue becomes a seed. Runs on the finder's thread.
#include <algorithm>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include "recompiler/function_finder.h"

namespace vantle {

namespace {

// Caps the scan of one table in harvest_aot_reference at 4096 bytes; words beyond that are not
// read.
constexpr u32 kAotTableWords = 1024;
// The THUMB encoding of "bx lr". harvest_relative_callbacks accepts a target that starts with it
// as a callback that returns at once.
constexpr u16 kBxLr = 0x4770;

// The working sets of one image-wide collection.
class ReferencedCallbacks {
public:
    // Seeds the finder already holds count as seen, so neither add nor defer issues them again.
    explicit ReferencedCallbacks(FunctionFinder& finder) : f_(finder) {
        for (const FunctionSeed& seed : f_.seeds) seen_.insert(code_key(seed.addr, seed.mode));
    }

    // The order matters: table_pass fills thumb_words_, callback_variables_ and store_roots_,
    // which the later passes read, and thumb_word_pass fills adopted_ for follower_pass. The
    // guards skip passes that could find nothing; registration_pass wants a function that stores
    // through more than one known root, hence the minimum of two. The result is moved out, so an
    // object serves for one collection.
    std::vector<FunctionSeed> collect() {
        table_pass();
        if (!callback_variables_.empty()) setter_pair_pass();
        thumb_word_pass();
        if (!adopted_.empty()) follower_pass();
        if (!callback_variables_.empty() && store_roots_.size() >= 2) registration_pass();
        return std::move(result_);
    }

private:
    // Takes an offset into the image, not an address; the sum is formed in 64 bits so that it
    // cannot wrap.
    u32 word_at(u64 offset) const { return f_.read_image(u64{f_.base} + offset, 4); }
    bool image_has(u32 addr) const {
        u32 mapped = 0;
        return f_.map_addr_to_source(addr, mapped);
    }
    bool prologue_code(u32 t) const {
        return f_.is_thumb_func_prologue(t) && f_.looks_like_code(t, CpuMode::thumb, true);
    }
    // Asks for no prologue, so that leaf routines can pass as table entries too.
    bool plausible(u32 t) const { return f_.fits_ram_window(t) && f_.looks_like_code(t, CpuMode::thumb, true); }

    // Returns the RAM root a leaf routine works on, or 0 when there is none. The 0 is stored
    // before the analysis, so failures are cached as well and a target met in several passes is
    // analysed once.
    u32 leaf_root(u32 t) {
        const auto [it, fresh] = leaf_roots_.try_emplace(t, 0);
        if (fresh) {
            u32 root = 0;
            if (f_.is_thumb_ram_leaf(t, &root)) it->second = root;
        }
        return it->second;
    }
    bool is_variable(u32 root) const { return root != 0 && callback_variables_.contains(root); }

    // A routine that may run as a callback of a registered variable: it keeps the caller's
    // callee-saved registers and stack intact.
    bool well_behaved(u32 t) {
        // Mask 0x2FF0 has bits 4 to 11 and 13 set: r4 to r11 and sp. A routine that loses even one
        // of them is refused.
        const FunctionFinder::ThumbCallEffects e = f_.thumb_call_effects(t, CpuMode::thumb, 0);
        return e.valid && !e.writes_caller_stack && (e.preserved & 0x2FF0u) == 0x2FF0u;
    }

    void add(u32 t) {
        const u64 key = code_key(t, CpuMode::thumb);
        if (!seen_.insert(key).second) return;
        result_.push_back(speculative_seed(t, CpuMode::thumb));
        f_.callback_keys.insert(key);
        ++f_.stats.callback_seeds;
    }
    // The store roots are gathered before add, and so also for a function that is already seen: a
    // known function yields no new seed but still serves as evidence for the later passes.
    void adopt(u32 t) {
        for (u32 root : f_.thumb_ram_store_roots(t)) store_roots_.insert(root);
        add(t);
    }
    // Weaker finds go to the finder's deferred list instead of the result. seen_ is left alone, so
    // a later add of the same address still yields a regular seed.
    void defer(u32 t) {
        if (seen_.contains(code_key(t, CpuMode::thumb)) || !deferred_.insert(t).second) return;
        f_.deferred_seeds.push_back(speculative_seed(t, CpuMode::thumb));
    }

    // Steps by one word, so pairs overlap and need no 8-byte alignment: a 12-byte image gives the
    // pairs at offsets 0 and 4.
    template <typename Fn>
    void for_each_pair(Fn&& fn) {
        if (f_.size < 8) return;
        for (u64 i = 0; i + 8 <= f_.size; i += 4) fn(word_at(i), word_at(i + 4));
    }

    void table_pass() {
        for (u64 i = 0; i + 4 <= f_.size; i += 4) {
            const u32 w = word_at(i);
            // An odd word may be a THUMB pointer and is kept for thumb_word_pass. A word that is a
            // multiple of 4 may instead be the address of a table, which is examined once however
            // often it is referenced.
            if ((w & 1u) != 0 && f_.in_ram_window(w & ~1u)) thumb_words_.insert(w & ~1u);
            if (w % 4 != 0 || !image_has(w) || !examined_.insert(w).second) continue;
            const u32 d = w;
            u32 entries = 4;
            const DataRange* range = f_.find_data_range(d);
            // An address inside the code window could just as well be code, so four entries are
            // demanded there. Two are enough outside the window, or where a known data range still
            // covers 8 bytes: with d at 0x1000, a range ending at 0x1008 is enough, one ending at
            // 0x1006 is not.
            if (!f_.in_ram_window(d) || (range != nullptr && u64{range->end} >= u64{d} + 8)) {
                entries = 2;
            } else if (f_.can_read_at(d, 32)) {
                pair_table(d);
            }
            plain_table(d, entries);
        }
    }

    // Four pairs of a setter and its callback.
    void pair_table(u32 d) {
        std::vector<u32> setters, prologues, leaves, roots;
        for (u32 k = 0; k < 4; ++k) {
            const u32 w0 = f_.read_u32(d + 8 * k);
            const u32 w1 = f_.read_u32(d + 8 * k + 4);
            // An empty row is skipped, while any other row that does not fit rejects the whole
            // table. Nothing is recorded until the four rows have been checked.
            if (w0 == 0 && w1 == 0) continue;
            const u32 o = w0 & ~1u;
            const u32 c = w1 & ~1u;
            if ((w0 & w1 & 1u) == 0 || !f_.in_ram_window(o) || !f_.fits_ram_window(c)) return;
            const u32 setter_root = leaf_root(o);
            if (setter_root == 0) return;
            setters.push_back(o);
            roots.push_back(setter_root);
            if (prologue_code(c)) {
                prologues.push_back(c);
            } else if (const u32 root = leaf_root(c); root != 0) {
                leaves.push_back(c);
                roots.push_back(root);
            } else {
                return;
            }
        }
        auto distinct = [](std::vector<u32>& v) {
            std::sort(v.begin(), v.end());
            v.erase(std::unique(v.begin(), v.end()), v.end());
            return v.size();
        };
        // Repeated rows prove nothing, so two different setters and two different prologue
        // callbacks are needed. Rows (A,P), (B,Q) and two empty ones pass; (A,P) four times fails.
        if (distinct(setters) < 2 || distinct(prologues) < 2) return;
        // Called for its sorting and removal of duplicates; leaves have no minimum count.
        distinct(leaves);
        ++f_.stats.callback_tables;
        callback_variables_.insert(roots.begin(), roots.end());
        for (const std::vector<u32>* group : {&setters, &prologues, &leaves}) {
            for (u32 t : *group) adopt(t);
        }
    }

    void plain_table(u32 d, u32 n) {
        if (!f_.can_read_at(d, 4 * n)) return;
        std::array<u32, 4> targets{};
        std::array<bool, 4> prologue{};
        std::array<u32, 4> roots{};
        for (u32 k = 0; k < n; ++k) {
            const u32 w = f_.read_u32(d + 4 * k);
            targets[k] = w & ~1u;
            if ((w & 1u) == 0 || !plausible(targets[k])) return;
            prologue[k] = f_.is_thumb_func_prologue(targets[k]);
            if (!prologue[k]) roots[k] = leaf_root(targets[k]);
        }
        if (targets[0] == targets[1]) return;
        // Of the first two entries at least one must have a prologue; the other may be a leaf with
        // a RAM root. Two leaves are too weak as evidence.
        const bool pair_ok = (prologue[0] && prologue[1]) || (prologue[0] && roots[1] != 0) ||
                             (prologue[1] && roots[0] != 0);
        if (!pair_ok) return;
        // The four-entry form is stricter: four different functions, each with a prologue. Its
        // roots therefore stay 0, and it adds no callback variables, just the store roots gathered
        // by adopt.
        if (n == 4) {
            std::set<u32> distinct(targets.begin(), targets.end());
            if (!prologue[2] || !prologue[3] || !prologue[0] || !prologue[1] || distinct.size() != 4) return;
        }
        ++f_.stats.callback_tables;
        for (u32 k = 0; k < n; ++k) {
            if (roots[k] != 0) callback_variables_.insert(roots[k]);
        }
        for (u32 k = 0; k < n; ++k) adopt(targets[k]);
    }

    // Once the variables are known, a single pair is evidence enough: a leaf on a known variable
    // followed by a function with a prologue. It uses add rather than adopt, so store_roots_ does
    // not grow from these weaker finds.
    void setter_pair_pass() {
        for_each_pair([&](u32 w0, u32 w1) {
            const u32 o = w0 & ~1u;
            const u32 c = w1 & ~1u;
            if ((w0 & w1 & 1u) == 0 || o == c || !f_.in_ram_window(o) || !f_.fits_ram_window(c)) return;
            if (!prologue_code(c) || !is_variable(leaf_root(o))) return;
            add(o);
            add(c);
        });
    }

    void thumb_word_pass() {
        for (u32 e : thumb_words_) {
            // A leaf on a known callback variable becomes a seed at once. Sharing a store root
            // with an adopted function, tested below, is weaker evidence and leads to defer.
            if (is_variable(leaf_root(e))) add(e);
            const std::vector<u32> roots = f_.thumb_ram_store_roots(e);
            const bool candidate = std::any_of(roots.begin(), roots.end(), [&](u32 r) { return store_roots_.contains(r); });
            if (!candidate) continue;
            if (f_.is_thumb_callback_leaf(e) || (prologue_code(e) && well_behaved(e))) {
                // Recorded even if defer then skips the address as already seen, so that known
                // functions also anchor follower_pass.
                adopted_.insert(e);
                defer(e);
            }
        }
    }

    // Looks at the word right after a pointer to an adopted routine. Finds are not put into
    // adopted_, so the search does not chain: with words A, B, C and just A adopted, B is
    // considered but C is not.
    void follower_pass() {
        for_each_pair([&](u32 w0, u32 w1) {
            const u32 c = w1 & ~1u;
            if ((w0 & w1 & 1u) == 0 || w0 == w1 || !adopted_.contains(w0 & ~1u)) return;
            if (c < f_.ram_code_lo || u64{c} + 2 > f_.ram_code_hi || f_.addr_in_data_range(c)) return;
            // 0xB5 in the high byte is a THUMB push that includes LR; the low byte, which lists r0
            // to r7, is free.
            const bool function = f_.can_read_at(c, 2) && (f_.read_u16(c) & 0xFF00u) == 0xB500u &&
                                  f_.looks_like_code(c, CpuMode::thumb, true) && well_behaved(c);
            if (f_.is_thumb_callback_leaf(c) || function) defer(c);
        });
    }

    // A pair of a function and the setter that registers it.
    void registration_pass() {
        // The order is the reverse of setter_pair_pass: the function comes first, its setter
        // second.
        for_each_pair([&](u32 w0, u32 w1) {
            const u32 fn = w0 & ~1u;
            const u32 s = w1 & ~1u;
            if ((w0 & w1 & 1u) == 0 || w0 == w1) return;
            if (!f_.fits_ram_window(fn) || f_.addr_in_data_range(fn) || !prologue_code(fn)) return;
            if (s < f_.ram_code_lo || u64{s} + 2 > f_.ram_code_hi) return;
            const u32 r = leaf_root(s);
            if (!is_variable(r)) return;
            const std::vector<u32> roots = f_.thumb_ram_store_roots(fn);
            const auto stored = std::count_if(roots.begin(), roots.end(), [&](u32 x) { return store_roots_.contains(x); });
            // The function must itself store through the setter's variable r, and through more
            // than one root in store_roots_. With roots {r, x}, both must be known; x alone gives
            // a count of 1 and fails.
            if (std::find(roots.begin(), roots.end(), r) == roots.end() || stored <= 1) return;
            // Adopting extends store_roots_ during the scan, so a pair later in the image can
            // qualify through an earlier one.
            adopt(fn);
            add(s);
        });
    }

    FunctionFinder& f_;
    std::unordered_set<u64> seen_;
    std::unordered_map<u32, u32> leaf_roots_;
    // Ordered, so that thumb_word_pass goes through the targets by ascending address.
    std::set<u32> thumb_words_;
    std::unordered_set<u32> examined_;
    // RAM roots of the leaf routines found in accepted tables; 0 is never stored, as it means no
    // root.
    std::unordered_set<u32> callback_variables_;
    // RAM roots that adopted functions store through; a shared root ties further candidates to
    // them.
    std::unordered_set<u32> store_roots_;
    std::unordered_set<u32> adopted_;
    std::unordered_set<u32> deferred_;
    std::vector<FunctionSeed> result_;
};

}  // namespace

std::vector<FunctionSeed> FunctionFinder::collect_referenced_callback_seeds() {
    if (ram_window_empty()) return {};
    return ReferencedCallbacks(*this).collect();
}

// Tries a referenced value first as a function, then as the address of a table of code pointers.
// The table part needs a RAM window, since entries are recognised by aiming into it.
void FunctionFinder::harvest_aot_reference(u32 value) {
    // Bit 0 plays no part: a referenced address is taken as THUMB code when it opens with a push
    // of LR and decodes as code.
    const u32 target = value & ~1u;
    const bool function = is_thumb_func_prologue(target) && looks_like_code(target, CpuMode::thumb, true);
    if (ram_window_empty()) {
        if (function) add_callback_seed(target, CpuMode::thumb);
        return;
    }
    if (function && fits_ram_window(target)) add_callback_seed(target, CpuMode::thumb);

    // A referenced word-aligned address may start a table of code pointers into the window.
    u32 mapped = 0;
    if (value % 4 != 0 || !map_addr_to_source(value, mapped)) return;
    // harvest_relative_callbacks reads this set later; the flag is raised for a new address only,
    // so repeated references cause no new search.
    if (aot_references.insert(value).second) references_changed = true;
    if (!aot_tables_scanned.insert(value).second) return;

    std::vector<u32> entries;
    for (u32 k = 0; k < kAotTableWords; ++k) {
        // Computed in 64 bits, so that a table near the top of the address space ends there
        // instead of wrapping to 0.
        const u64 at = u64{value} + 4 * k;
        if (at + 4 > (u64{1} << 32) || !can_read_at(static_cast<u32>(at), 4)) break;
        const u32 w = read_u32(static_cast<u32>(at));
        // A word with remainder 2 modulo 4 has no THUMB bit and is not aligned for ARM, so it ends
        // the table.
        if (w % 2 == 0 && w % 4 != 0) break;
        if (!in_ram_window(w & ~1u)) break;
        entries.push_back(w);
    }
    if (entries.size() < 2) return;

    // The votes count different targets, so a table that repeats one pointer gains no weight.
    std::set<u32> all, odd_code, prologue, arm_code;
    for (u32 w : entries) {
        const u32 t = w & ~1u;
        all.insert(t);
        const bool code = looks_like_code(t, CpuMode::thumb, true);
        if ((w & 1u) != 0 && code) odd_code.insert(t);
        if (is_thumb_func_prologue(t) && code) prologue.insert(t);
    }
    for (u32 t : all) {
        if (!prologue.contains(t) && is_arm_func_prologue(t) && looks_like_code(t, CpuMode::arm, true)) arm_code.insert(t);
    }
    const size_t n = all.size(), tn = odd_code.size(), pn = prologue.size(), an = arm_code.size();
    enum class Modes { none, per_entry, all_thumb, all_arm } modes = Modes::none;
    // Set THUMB bits are the best evidence: at least two such targets, and half of the total. Of 5
    // targets, 3 suffice (6 >= 5) but 2 do not (4 < 5). Failing that, prologues decide one mode
    // for the whole table, and a mixture of THUMB and ARM prologues yields none.
    if (tn >= 2 && 2 * tn >= n) {
        modes = Modes::per_entry;
    } else if (pn >= 2) {
        if (2 * pn >= n && an == 0) modes = Modes::all_thumb;
    } else if (pn == 0 && an >= 2 && 2 * an >= n) {
        modes = Modes::all_arm;
    }
    if (modes == Modes::none) return;

    bool issued = false;
    for (u32 w : entries) {
        const u32 t = w & ~1u;
        const CpuMode mode = modes == Modes::all_thumb || (modes == Modes::per_entry && (w & 1u) != 0) ? CpuMode::thumb
                                                                                                   : CpuMode::arm;
        if (!looks_like_code(t, mode, true)) continue;
        const bool has_prologue = is_thumb(mode) ? is_thumb_func_prologue(t) : is_arm_func_prologue(t);
        // ARM entries need a prologue of their own, whereas a THUMB entry may do without one. An
        // entry that fails is passed over without giving up the table.
        if (!is_thumb(mode) && !has_prologue) continue;
        if (!add_callback_seed(t, mode)) continue;
        issued = true;
        ++(has_prologue ? stats.aot_seeds_with_prologue : stats.aot_seeds_without_prologue);
    }
    if (issued) ++stats.aot_tables;
}

void FunctionFinder::harvest_relative_callbacks() {
    if (!references_changed) return;
    references_changed = false;
    // Offset 0 is required because the first entry, at the table start itself, is what qualifies a
    // table below.
    if (!relative_offsets.contains(0) || relative_offsets.size() < 2) return;
    std::vector<u32> tables(aot_references.begin(), aot_references.end());
    // Sorted, so that seeds are issued by table address and not in the set's own order.
    std::sort(tables.begin(), tables.end());

    std::vector<u32> listed;
    std::set<u32> distinct_functions;
    for (u32 d : tables) {
        if (!can_read_at(d, 4)) continue;
        // The sum wraps at 32 bits, which lets entries point backwards: a table at 0x2000 holding
        // 0xFFFFF101 gives 0x1101, the THUMB function at 0x1100.
        const u32 self = d + read_u32(d);
        const u32 first = self & ~1u;
        if ((self & 1u) == 0 || !fits_ram_window(first) || !is_thumb_func_prologue(first) ||
            !looks_like_code(first, CpuMode::thumb, true))
            continue;
        listed.clear();
        distinct_functions.clear();
        for (u32 s : relative_offsets) {
            if (!can_read_at(d + s, 4)) continue;
            // Entries are relative to the table start, not to themselves.
            const u32 entry = d + read_u32(d + s);
            const u32 t = entry & ~1u;
            if ((entry & 1u) == 0 || !in_ram_window(t)) continue;
            if (fits_ram_window(t) && is_thumb_func_prologue(t) && looks_like_code(t, CpuMode::thumb, true)) {
                listed.push_back(t);
                distinct_functions.insert(t);
            } else if (can_read_at(t, 2) && read_u16(t) == kBxLr) {
                listed.push_back(t);
            }
        }
        // The entry at offset 0 already supplies one function, so at least one different function
        // must follow before any entry becomes a seed.
        if (distinct_functions.size() < 2) continue;
        for (u32 t : listed) add_callback_seed(t, CpuMode::thumb);
    }
}

}  // namespace vantle
