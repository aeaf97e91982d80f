// The function walk: one seed becomes at most one function. The walk is linear: it follows the
// straight run of instructions from the start to the first one that leaves for good, plus the
// blocks that Thumb relative tables lead into. Conditional branches only note their targets;
// every noted target becomes a function of its own, and the run later clips ends and makes
// every instruction an entry. So the walk never merges control flow or register knowledge.
// After each call a walk may take up the recorded rest of an earlier walk (walk_memo.h).
#include <algorithm>
#include <array>
#include <bit>
#include <set>
#include <memory>
#include <optional>

#include "armv4t/arm_decoder.h"
#include "armv4t/thumb_decoder.h"
#include "common/bytes.h"
#include "recompiler/function_finder.h"
#include "recompiler/jump_tables.h"
#include "recompiler/walk_facts.h"

namespace vantle {

using armv4t::Cond;
using armv4t::Instr;
using armv4t::IrOp;

namespace {

constexpr u64 kBlockInstructions = 4096;

class FunctionWalk {
public:
    FunctionWalk(FunctionFinder& finder, Function& fn, bool speculative)
        : finder_(finder), fn_(fn), walked_{fn, {}}, facts_(finder, walked_), speculative_(speculative),
          step_(instruction_size(fn.mode)), log_(finder.walk_memo.enabled ? &finder.walk_memo.events : nullptr) {
        const s64 displacement = static_cast<s64>(fn.source) - s64{fn.start};
        const s64 image_end = std::min(s64{finder.base} + static_cast<s64>(finder.size), s64{1} << 32);
        fetch_lo_ = s64{finder.base} - displacement;
        fetch_hi_ = image_end - s64{step_} - displacement;
        if (log_.recording()) facts_.set_log(&log_);
    }

    void run();
    // The walk is kept: its contextual candidates join the finder's pending set.
    void finish();

private:
    // Code is read at the function's displacement: source + (address - start), inside the
    // image and below 2^32; unreadable code reads as 0.
    bool fetchable(u32 pc) const { return fetch_lo_ <= s64{pc} && s64{pc} <= fetch_hi_; }
    const Instr& fetch(u32 pc) const {  // valid until the next decode
        const u32 word = fetchable(pc) ? load_le(finder_.data + (s64{pc} - fetch_lo_), step_) : 0;
        return finder_.decodes.decode(word, pc, fn_.mode);
    }
    // Whether the instruction lies in a data range; a page found free of ranges is remembered
    // until the next range is added.
    bool in_data_range(u32 pc) {
        if ((pc >> FunctionFinder::kRangePageShift) == free_page_ && finder_.data_ranges.size() == free_page_ranges_)
            return false;
        if (finder_.addr_in_data_range(pc)) return true;
        if (finder_.page_free_of_ranges(pc)) {
            free_page_ = pc >> FunctionFinder::kRangePageShift;
            free_page_ranges_ = finder_.data_ranges.size();
        }
        return false;
    }

    bool next_block();
    void note_target(u32 target, CpuMode mode);
    void note_direct_branch(u32 target);
    void note_bl_pair(const Instr& first);
    void note_indirect(const Instr& in);
    void note_data_processing_jump(const Instr& in);
    void thumb_patterns(const Instr& in);
    void note_relative_offset(const Instr& in);
    void after_instruction(const Instr& in);
    // Resumable walks: a state after a call either resumes an earlier walk or is left for a
    // later one. True: the rest of the walk was replayed.
    bool checkpoint();
    void replay(const WalkMemo::ResumePoint& point);
    void apply(const WalkEvent& event);
    WalkCounters counters() const;
    void leave_resume_points();
    void unreplayable() { log_.unreplayable(); }

    FunctionFinder& finder_;
    Function& fn_;
    WalkedFunction walked_;
    WalkFacts facts_;
    bool speculative_;
    u32 step_;
    // The addresses whose whole instruction lies in the image at the function's displacement.
    s64 fetch_lo_ = 0;
    s64 fetch_hi_ = -1;
    u32 free_page_ = ~u32{0};  // no page has this number
    size_t free_page_ranges_ = 0;
    u32 pc_ = 0;
    Instr held_;  // the current instruction, copied when a RAM code window is set
    bool block_open_ = false;
    u32 block_start_ = 0;
    size_t block_read_ = 0;
    u64 block_count_ = 0;
    bool in_place_ = false;      // the function runs where the image holds it
    u32 straight_mark_ = 0;      // where the current straight run began
    bool constant_loaded_ = false;
    std::set<u32> candidates_;   // contextual callback candidates, merged when the walk ends
    // The instructions of the current straight run with the constants before each, for the copy
    // loop detector; kept only when there is a RAM code window, which the detector needs.
    struct LoopEntry {
        u32 pc = 0;
        std::array<KnownRegister, 16> registers{};
    };
    static constexpr size_t kLoopHistory = 32;
    // A ring of the newest `loop_count_` entries, made at the first instruction that needs it.
    std::unique_ptr<std::array<LoopEntry, kLoopHistory>> loop_history_;
    size_t loop_next_ = 0;
    size_t loop_count_ = 0;
    // The recording; the states passed since the last effect that a replay cannot reproduce.
    WalkLog log_;
    struct PendingPoint {
        WalkState state;
        size_t event = 0;
        u64 block_count = 0;
        WalkCounters at;
        u64 unreplayable = 0;  // the log's count when the state was passed
    };
    std::vector<PendingPoint> pending_;
};

constexpr u32 kContextualReach = 64;

bool in_ranges(const Function& fn, u32 addr) {
    for (const auto& [lo, hi] : fn.ranges) {
        if (lo <= addr && addr < hi) return true;
    }
    return false;
}

void FunctionWalk::run() {
    pc_ = fn_.start;
    straight_mark_ = fn_.start;
    in_place_ = fn_.source == fn_.start;
    const auto bound = finder_.seed_bounds.find(fn_.start);
    if (bound != finder_.seed_bounds.end() && bound->second.reg < 16)
        facts_.bound_at_entry(bound->second.reg, bound->second.bound);
    if (checkpoint()) return;

    for (;;) {
        if (block_count_ == kBlockInstructions || !fetchable(pc_)) {
            if (block_count_ == kBlockInstructions) unreplayable();  // a resumed walk may stop elsewhere
            if (!next_block()) break;
            continue;
        }
        ++block_count_;
        if (in_data_range(pc_)) {
            // Walking into data ends the whole walk: the blocks still waiting are not walked.
            unreplayable();
            finder_.record_collision(pc_, fn_.start, fn_.name, "branch");
            break;
        }
        // Without a RAM code window nothing else in this step decodes at this address, so the
        // cached decode stays valid; callback analysis inside a window may replace it.
        const Instr& in = finder_.ram_window_empty() ? fetch(pc_) : (held_ = fetch(pc_));
        if (in.undefined) {
            ++finder_.stats.undefined_stops;
            if (!next_block()) break;
            continue;
        }
        ++finder_.stats.instructions_walked;

        if (in.thumb) thumb_patterns(in);
        if (in.op == IrOp::bl_hi) {
            note_bl_pair(in);
        } else if (in.writes_pc && in.target != 0 && !in.indirect && in.op != IrOp::bl_lo) {
            note_direct_branch(in.target);
        }
        if (in.op == IrOp::swi) note_target(pc_ + step_, fn_.mode);
        if (in.indirect) note_indirect(in);
        facts_.step(in);

        pc_ += step_;
        if (!block_open_) fn_.end = pc_;
        after_instruction(in);

        // The facts step has already moved the epoch at calls and SWIs.
        if (in.is_call || in.op == IrOp::swi) {
            if (in.op != IrOp::bl_hi && checkpoint()) return;
            continue;
        }
        if (in.is_return || in.indirect) {
            if (in.cond != Cond::always) note_target(pc_, fn_.mode);
            if (!next_block()) break;
            continue;
        }
        if (in.writes_pc && in.cond == Cond::always) {
            if (!next_block()) break;
        }
    }

    if (block_open_ && block_start_ < pc_ && (fn_.ranges.empty() || fn_.ranges.back().first != block_start_))
        fn_.ranges.emplace_back(block_start_, pc_);
}

void FunctionWalk::finish() {
    finder_.contextual_pending.insert(candidates_.begin(), candidates_.end());
    leave_resume_points();
}

WalkCounters FunctionWalk::counters() const {
    const FinderStats& s = finder_.stats;
    return {s.instructions_walked, s.undefined_stops, s.noted_targets, s.indirect_jumps, s.literal_pointers,
            s.literal_seeds};
}

bool FunctionWalk::checkpoint() {
    // Blocks come only from table jumps, which a replay does not reproduce.
    if (!log_.recording() || block_open_) return false;
    StateMixer mixer;
    mixer.add(u64{pc_} | u64{static_cast<u8>(fn_.mode)} << 32 | u64{constant_loaded_} << 40);
    mixer.add(static_cast<u64>(s64{fn_.source} - s64{fn_.start}));
    mixer.add(u64{pc_ - straight_mark_} | u64{finder_.data_ranges.size()} << 32);
    facts_.mix_state(mixer);
    const WalkState state = mixer.value();
    const WalkMemo::ResumePoint* point = finder_.walk_memo.find(state);
    if (point != nullptr && block_count_ + (point->end_block_count - point->block_count) <= kBlockInstructions) {
        replay(*point);
        return true;
    }
    pending_.push_back(PendingPoint{state, finder_.walk_memo.events.size(), block_count_, counters(),
                                    log_.unreplayable_count()});
    return false;
}

void FunctionWalk::replay(const WalkMemo::ResumePoint& point) {
    std::vector<WalkEvent>& events = finder_.walk_memo.events;
    for (size_t i = point.event; i < point.events_end; ++i) {
        const WalkEvent event = events[i];
        apply(event);
        events.push_back(event);  // this walk's own record stays in one piece
    }
    FinderStats& s = finder_.stats;
    s.instructions_walked += point.end_counters.walked - point.at.walked;
    s.undefined_stops += point.end_counters.undefined_stops - point.at.undefined_stops;
    s.noted_targets += point.end_counters.noted_targets - point.at.noted_targets;
    s.indirect_jumps += point.end_counters.indirect_jumps - point.at.indirect_jumps;
    s.literal_pointers += point.end_counters.literal_pointers - point.at.literal_pointers;
    s.literal_seeds += point.end_counters.literal_seeds - point.at.literal_seeds;
    block_count_ += point.end_block_count - point.block_count;
    fn_.end = point.end;
    ++s.walks_resumed;
}

void FunctionWalk::apply(const WalkEvent& event) {
    const CpuMode mode = static_cast<CpuMode>(event.small);
    switch (event.kind) {
    case WalkEvent::Kind::call: fn_.calls.push_back(event.a); break;
    case WalkEvent::Kind::cross_seed: {
        FunctionSeed seed;
        seed.addr = event.a;
        seed.mode = mode;
        seed.speculative = speculative_;
        finder_.cross_seeds.push_back(std::move(seed));
        break;
    }
    case WalkEvent::Kind::literal_seed: finder_.speculative_seeds.push_back(speculative_seed(event.a, mode)); break;
    case WalkEvent::Kind::aot_reference: finder_.harvest_aot_reference(event.a); break;
    case WalkEvent::Kind::stored_callback: finder_.harvest_stored_callback(event.a); break;
    case WalkEvent::Kind::callback_seed: finder_.add_callback_seed(event.a, mode); break;
    case WalkEvent::Kind::seed_bound: finder_.seed_bounds[event.a] = FunctionFinder::SeedBound{event.small, event.b}; break;
    case WalkEvent::Kind::candidate: candidates_.insert(event.a); break;
    case WalkEvent::Kind::patch_site: finder_.ram_patch_sites.push_back(RamPatchSite{event.a, event.b, event.c}); break;
    case WalkEvent::Kind::indirect_jump: fn_.has_indirect_jump = true; break;
    }
}

// The walk is kept: the states it passed after its last unreproducible effect resume later
// walks.
void FunctionWalk::leave_resume_points() {
    WalkMemo& memo = finder_.walk_memo;
    for (const PendingPoint& p : pending_) {
        if (p.unreplayable != log_.unreplayable_count()) continue;
        WalkMemo::ResumePoint point;
        point.event = p.event;
        point.events_end = memo.events.size();
        point.block_count = p.block_count;
        point.end_block_count = block_count_;
        point.at = p.at;
        point.end_counters = counters();
        point.end = fn_.end;
        memo.add(p.state, point);
    }
}

void FunctionWalk::after_instruction(const Instr& in) {
    if (in.is_call || in.op == IrOp::swi || in.writes_pc) {
        straight_mark_ = pc_;
        constant_loaded_ = false;
    }
}

// THUMB patterns that look at the instruction before the facts take it in: short forward
// branches after a constant load (contextual callback candidates), copy loops, and the
// relative-offset pattern of self-relative callback tables.
void FunctionWalk::thumb_patterns(const Instr& in) {
    auto here = [&] {
        u32 mapped = 0;
        return in_place_ && finder_.map_addr_to_source(in.pc, mapped);
    };
    const bool loads_constant = in.op == IrOp::mov && !in.op2.is_reg && in.rd < 13;
    const bool candidate = in.op == IrOp::b && in.cond == Cond::always && in.target > in.pc && constant_loaded_ &&
                           in.pc - straight_mark_ <= kContextualReach;
    if ((loads_constant || candidate) && here()) {
        if (loads_constant) constant_loaded_ = true;
        if (candidate) {
            log_.add(WalkEvent::Kind::candidate, in.target);
            candidates_.insert(in.target);
        }
    }
    if (finder_.ram_window_empty()) return;
    note_relative_offset(in);
    if (!here()) return;
    const bool branch = in.writes_pc || in.is_call;
    if (in.op == IrOp::b && in.cond != Cond::always && in.target < in.pc) {
        for (size_t i = 0; i < loop_count_; ++i) {
            const LoopEntry& entry = (*loop_history_)[(loop_next_ + kLoopHistory - loop_count_ + i) % kLoopHistory];
            if (entry.pc != in.target) continue;
            detect_pointer_table_loop(finder_, in.target, in.pc, entry.registers);
            break;
        }
    }
    if (branch) {
        loop_count_ = 0;
        return;
    }
    if (!loop_history_) loop_history_ = std::make_unique<std::array<LoopEntry, kLoopHistory>>();
    LoopEntry& entry = (*loop_history_)[loop_next_];
    loop_next_ = (loop_next_ + 1) % kLoopHistory;
    loop_count_ = std::min(loop_count_ + 1, kLoopHistory);
    entry.pc = in.pc;
    const RegisterFacts& f = facts_.facts();
    for (u8 r = 0; r < 16; ++r) entry.registers[r] = {f.regs[r].constant.known, f.regs[r].constant.value};
}

// LDR Rd, [Rb, #imm]; ADD Rx, Rb, Rd; BL to a BX Rx veneer: a call through a self-relative
// table entry at offset imm.
void FunctionWalk::note_relative_offset(const Instr& in) {
    if (in.op != IrOp::ldr || in.offset_is_reg || !in.pre_index || !in.up || in.writeback || in.mem_base >= 15 ||
        in.rd >= 15 || in.rd == in.mem_base || in.offset_imm > 256 || in.offset_imm % 4 != 0)
        return;
    if (!fetchable(in.pc + 2) || !fetchable(in.pc + 4) || !fetchable(in.pc + 6)) return;
    const Instr add = fetch(in.pc + 2);
    const bool operands = (add.rn == in.mem_base && add.op2.rm == in.rd) || (add.rn == in.rd && add.op2.rm == in.mem_base);
    if (add.op != IrOp::add || add.rd >= 15 || !add.op2.is_reg || add.op2.shift != armv4t::kShiftLsl ||
        add.op2.shift_amount != 0 || add.op2.shift_by_reg || !operands)
        return;
    const Instr hi = fetch(in.pc + 4);
    const Instr lo = fetch(in.pc + 6);
    if (hi.op != IrOp::bl_hi || lo.op != IrOp::bl_lo) return;
    const u32 target = (hi.target + lo.aux_imm) & ~1u;
    if (!finder_.can_read_at(target, 2)) return;
    const Instr veneer = armv4t::ThumbDecoder::decode(finder_.read_u16(target), target);
    if (veneer.op != IrOp::bx || veneer.rm != add.rd) return;
    if (finder_.relative_offsets.insert(in.offset_imm).second) finder_.references_changed = true;
}

bool FunctionWalk::next_block() {
    if (block_open_ && block_start_ < pc_) fn_.ranges.emplace_back(block_start_, pc_);
    while (block_read_ < walked_.block_starts.size()) {
        const u32 start = walked_.block_starts[block_read_++];
        if ((fn_.start <= start && start < fn_.end) || in_ranges(fn_, start)) continue;
        pc_ = start;
        block_open_ = true;
        block_start_ = start;
        block_count_ = 0;
        straight_mark_ = start;
        constant_loaded_ = false;
        facts_.begin_block();
        return true;
    }
    return false;
}

void FunctionWalk::note_target(u32 target, CpuMode mode) {
    if (target <= 1) return;
    target &= ~1u;
    u32 mapped = 0;
    if (!finder_.map_addr_to_source(target, mapped) || !finder_.can_read_at(target, instruction_size(mode))) return;
    if (finder_.addr_in_data_range(target)) {
        unreplayable();
        finder_.record_collision(target, fn_.start, fn_.name, "branch");
        return;
    }
    if (mode == fn_.mode) {
        log_.add(WalkEvent::Kind::call, target);
        fn_.calls.push_back(target);
    } else {
        log_.add(WalkEvent::Kind::cross_seed, target, static_cast<u8>(mode));
        FunctionSeed seed;
        seed.addr = target;
        seed.mode = mode;
        seed.speculative = speculative_;
        finder_.cross_seeds.push_back(std::move(seed));
    }
    ++finder_.stats.noted_targets;
}

void FunctionWalk::note_direct_branch(u32 target) {
    if (finder_.addr_in_data_range(target)) {
        unreplayable();
        finder_.record_collision(target, fn_.start, fn_.name, "branch");
        return;
    }
    log_.add(WalkEvent::Kind::call, target);
    fn_.calls.push_back(target);
    ++finder_.stats.noted_targets;
}

void FunctionWalk::note_bl_pair(const Instr& first) {
    const u32 pc = first.pc;
    if (!fetchable(pc + 2)) return;
    const Instr second = fetch(pc + 2);
    if (second.op != IrOp::bl_lo) return;
    const u32 target = (first.target + second.aux_imm) & ~1u;
    if (target != 0 && finder_.can_read_at(target, 2)) note_direct_branch(target);
    if (finder_.can_read_at(pc + 4, 2)) note_target(pc + 4, fn_.mode);

    // Constant arguments go to callback flow analysis, which looks at nothing without a RAM
    // code window.
    u8 mask = 0;
    u32 values[4] = {};
    for (u8 r = 0; r < 4; ++r) {
        const RegConst& c = facts_.facts().regs[r].constant;
        if (!c.known) continue;
        mask |= static_cast<u8>(1u << r);
        values[r] = c.value;
    }
    finder_.harvest_contextual_callbacks(target, mask, values, 0, false, FunctionFinder::CallbackFlow::call_site);
    if (finder_.ram_window_empty()) return;

    // An argument known only to be a byte is tried value by value.
    for (u8 r = 0; r < 4; ++r) {
        const ByteValue& byte = facts_.facts().regs[r].byte;
        if ((mask & (1u << r)) != 0 || !byte.is_byte) continue;
        u32 tried[4] = {values[0], values[1], values[2], values[3]};
        for (u32 v = 0; v < 256; ++v) {
            tried[r] = byte.is_signed && v >= 128 ? (0xFFFF'FF00u | v) : v;
            finder_.harvest_contextual_callbacks(target, static_cast<u8>(mask | (1u << r)), tried, 0, false,
                                                 FunctionFinder::CallbackFlow::byte_domain_call_site);
        }
    }
}

void FunctionWalk::note_indirect(const Instr& in) {
    ++finder_.stats.indirect_jumps;
    log_.add(WalkEvent::Kind::indirect_jump, 0);
    fn_.has_indirect_jump = true;
    const RegisterFacts& f = facts_.facts();
    auto mode_of = [&](u32 value) { return (value & 1u) != 0 ? CpuMode::thumb : CpuMode::arm; };

    if (in.op == IrOp::bx) {
        if (in.rm == 15) {
            note_target(in.thumb ? ((in.pc + 4) & ~3u) : in.pc + 8, CpuMode::arm);
        } else if (f.regs[in.rm].constant.known) {
            note_target(f.regs[in.rm].constant.value, mode_of(f.regs[in.rm].constant.value));
        }
        if (in.rm != 14 && f.regs[14].constant.known) note_target(f.regs[14].constant.value, mode_of(f.regs[14].constant.value));
        return;
    }
    if (armv4t::is_data_processing(in.op) && in.rd == 15) {
        note_data_processing_jump(in);
        return;
    }
    if (in.op == IrOp::ldr && in.rd == 15) {
        const std::optional<u32> addr = in.offset_is_reg || in.writeback ? std::nullopt : facts_.transfer_address(in);
        if (addr && finder_.can_read_at(*addr & ~3u, 4)) {
            const u32 word = std::rotr(finder_.read_u32(*addr & ~3u), static_cast<int>(8 * (*addr & 3u)));
            note_target(word, (word & 1u) != 0 ? CpuMode::thumb : fn_.mode);
        } else if (const std::optional<u32> slot = facts_.slot_value_for_load(in)) {
            note_target(*slot, (*slot & 1u) != 0 ? CpuMode::thumb : fn_.mode);
        }
        return;
    }
    const bool loads_pc = in.reg_list == 0 || (in.reg_list & (1u << 15)) != 0;
    if (in.op == IrOp::ldm && loads_pc && in.block_base < 15) {
        if (const std::optional<u32> slot = facts_.slot_value_for_load(in)) note_target(*slot, fn_.mode);
    }
}

void FunctionWalk::note_data_processing_jump(const Instr& in) {
    const RegisterFacts& f = facts_.facts();
    std::optional<u32> operand;
    if (!in.op2.is_reg) {
        operand = in.op2.imm;
    } else if (in.op2.shift == armv4t::kShiftLsl && in.op2.shift_amount == 0 && !in.op2.shift_by_reg &&
               f.regs[in.op2.rm].constant.known) {
        operand = f.regs[in.op2.rm].constant.value;
    }
    if (!operand) return;
    const bool first_is_pc = in.rn == 15 && in.op != IrOp::mov && in.op != IrOp::mvn;
    std::optional<u32> first;
    if (first_is_pc) {
        first = in.thumb ? in.pc + 4 : in.pc + 8;
    } else if (f.regs[in.rn].constant.known) {
        first = f.regs[in.rn].constant.value;
    }
    std::optional<u32> result;
    switch (in.op) {
    case IrOp::mov: result = *operand; break;
    case IrOp::mvn: result = ~*operand; break;
    case IrOp::and_: if (first) result = *first & *operand; break;
    case IrOp::eor: if (first) result = *first ^ *operand; break;
    case IrOp::sub: if (first) result = *first - *operand; break;
    case IrOp::rsb: if (first) result = *operand - *first; break;
    case IrOp::add: if (first) result = *first + *operand; break;
    case IrOp::orr: if (first) result = *first | *operand; break;
    case IrOp::bic: if (first) result = *first & ~*operand; break;
    default: break;
    }
    if (!result) return;
    // An immediate jump switches to THUMB on an odd result, unless it is PC-relative; a jump
    // through a register stays in the function's instruction set.
    const bool thumb = !in.op2.is_reg && !first_is_pc && (*result & 1u) != 0;
    note_target(*result, in.op2.is_reg ? fn_.mode : (thumb ? CpuMode::thumb : fn_.mode));
}

}  // namespace

void FunctionFinder::discover_one(u32 addr, CpuMode mode, std::string_view note, u32 source, bool speculative) {
    u32 image_source = source;
    if (source != 0) {
        if (source < base || source - base >= size) return;
    } else if (!map_addr_to_source(addr, image_source)) {
        return;
    }
    const u64 key = code_key(addr, mode);
    if (function_index.contains(key)) return;
    collision_hit = false;
    collision_probe = speculative;

    Function fn;
    fn.start = addr;
    fn.source = image_source;
    fn.mode = mode;
    if (!note.empty()) {
        fn.name = std::string(note);
    } else {
        // "tfunc_%08X" / "afunc_%08X", without the formatter: every walked function gets one.
        char name[14] = {is_thumb(mode) ? 't' : 'a', 'f', 'u', 'n', 'c', '_'};
        for (int i = 0; i < 8; ++i) name[6 + i] = "0123456789ABCDEF"[(addr >> (28 - 4 * i)) & 0xF];
        fn.name.assign(name, sizeof name);
    }
    fn.end = addr;
    function_index.emplace(key, functions.size());

    FunctionWalk walk(*this, fn, speculative);
    walk.run();
    collision_probe = false;

    if (collision_hit) {
        // A guess that ran into data is no function; what it queued goes with it.
        function_index.erase(key);
        cross_seeds.clear();
        speculative_seeds.clear();
        callback_seeds.clear();
        collision_hit = false;
        ++stats.speculative_dropped;
        return;
    }
    fn.walk_end = fn.end;
    walk.finish();
    functions.push_back(std::move(fn));
}

}  // namespace vantle
