// The per-instruction step of the walk's register facts: which registers an instruction may
// write, what it makes unknown, the constants it produces and what stores leave in stack
// slots. Index, byte and table rules are in walk_facts_tables.cpp.
//
// Every rule is evaluated on the facts as they stood before the instruction, and only then are
// the old facts dropped and the new ones recorded: in `ldr r3, [r3, r0]` the table base is r3's
// old constant, and in `lsls r1, r1, #1` the bound that goes into the scaled record is r1's
// bound before the shift.
#include "recompiler/walk_facts.h"

#include <array>
#include <bit>
#include <cassert>
#include <cstring>

#include "armv4t/arm_decoder.h"
#include "armv4t/thumb_decoder.h"

namespace vantle {

using armv4t::Cond;
using armv4t::Instr;
using armv4t::IrOp;

namespace {

// Keeps, for the block being walked, what registers and stack slots are known to hold, and reports
// code addresses met on the way to the finder. begin_block clears everything, then step runs for
// each instruction in order: it drops the facts the instruction ends, lets the rules record new
// ones from the state before it, and has sync_before bring the before-image up to date. The
// address here serves one of those reports: record_store seeds a handler when a known value is
// stored there.
constexpr u32 kInterruptVector = 0x0300'7FFC;  // the BIOS calls the game's handler through it

bool is_branch_op(IrOp op) {
    return op == IrOp::b || op == IrOp::bl || op == IrOp::bx || op == IrOp::bl_hi || op == IrOp::bl_lo;
}

bool writes_back_base(const Instr& in) {
    return armv4t::is_single_transfer(in.op) && in.writeback;
}

}  // namespace

WalkFacts::WalkFacts(FunctionFinder& finder, WalkedFunction& walked) : finder_(finder), walked_(walked) {}

// Both copies of the facts are cleared together, because sync_before later copies only what a step
// touched and would leave old entries elsewhere in the before-image. The epoch moves on and does
// not restart, so dates from an earlier block cannot equal the current one.
void WalkFacts::begin_block() {
    facts_ = RegisterFacts{};
    before_ = RegisterFacts{};
    referring_ = 0;
    any_slot_ = false;
    compare_ = {};
    table_ = {};
    relative_ = {};
    patch_ = {};
    bl_hi_ = {};
    ++epoch_;
}

void WalkFacts::bound_at_entry(u8 reg, u32 max) {
    if (reg < 16) facts_.regs[reg].bound = before_.regs[reg].bound = IndexBound{true, max, 1};
}

// Brings the before-image level with the facts by copying only the registers a step named, which
// relies on each rule adding what it changes to touched_. Slots are copied when slots_changed_ is
// set, or along with everything else for the full mask.
void WalkFacts::sync_before(u16 touched) {
    if (touched == 0xFFFF) {
        before_ = facts_;
    } else {
        for (; touched != 0; touched &= static_cast<u16>(touched - 1)) {
            const int r = std::countr_zero(touched);
            before_.regs[r] = facts_.regs[r];
        }
        if (slots_changed_) before_.slots = facts_.slots;
    }
    slots_changed_ = false;
    assert(before_ == facts_);  // a step changed a register that `touched_` did not name
#ifndef NDEBUG
    // A register holding an alias or a live scaled index must have its bit in referring_, because
    // forget_register looks for dependants only there. The reverse need not hold: a bit without a
    // reference just costs a look.
    for (u8 r = 0; r < 16; ++r)
        assert(!(facts_.regs[r].alias.valid || facts_.regs[r].scaled.index_live) || (referring_ & (1u << r)) != 0);
#endif
}

// Feeds the facts and the open trackers to the mixer in a fixed order. A field added to a record
// or tracker has to be added here as well, or states that differ in it would mix alike. With the
// epoch at 9, a fact dated 7 counts as 3 and one dated 9 as 1.
void WalkFacts::mix_state(StateMixer& mixer) const {
    // Epochs only ever meet the current one, so they count as distances from it; 0 is none.
    auto relative = [&](u64 epoch) { return epoch == 0 ? 0 : epoch_ - epoch + 1; };
    auto word = [](u64 low, u64 high) { return low | (high << 32); };
    // Most registers hold nothing; a record whose bytes are those of an empty one is one word.
    static const RegisterRecord empty{};
    for (const RegisterRecord& r : facts_.regs) {
        if (std::memcmp(&r, &empty, sizeof r) == 0) {
            mixer.add(0x5EED);
            continue;
        }
        // The flags take bits 0 to 13 and the small fields start at 16, 24 and 32, so none
        // overlap. Each is widened to 64 bits before its shift, which the index at bit 32 needs.
        const u64 flags = u64{r.constant.known} | u64{r.alias.valid} << 1 | u64{r.bound.known} << 2 |
                          u64{r.scaled.valid} << 3 | u64{r.scaled.has_bound} << 4 | u64{r.scaled.index_live} << 5 |
                          u64{r.byte.is_byte} << 6 | u64{r.byte.is_signed} << 7 | u64{r.scaled_byte.valid} << 8 |
                          u64{r.scaled_byte.is_signed} << 9 | u64{r.byte_table.valid} << 10 |
                          u64{r.byte_table.is_signed} << 11 | u64{r.word_table.valid} << 12 |
                          u64{r.word_table.has_bound} << 13 | u64{r.alias.base} << 16 | u64{r.scaled.shift} << 24 |
                          u64{r.scaled.index} << 32;
        mixer.add(flags);
        mixer.add(word(r.constant.value, static_cast<u32>(r.alias.offset)));
        mixer.add(word(r.bound.max, r.scaled.bound));
        mixer.add(relative(r.address_epoch));
        mixer.add(relative(r.bound.epoch));
        mixer.add(relative(r.scaled.bound_epoch));
        mixer.add(word(r.scaled_byte.origin, r.scaled_byte.scale));
        mixer.add(word(r.byte_table.base, r.byte_table.stride));
        mixer.add(word(r.word_table.base, r.word_table.scale));
        mixer.add(r.word_table.bound);
    }
    for (const StackSlot& slot : facts_.slots) {
        mixer.add(word(u64{slot.valid} | u64{slot.base} << 8, static_cast<u32>(slot.offset)));
        mixer.add(slot.value);
    }
    mixer.add(word(u64{compare_.active} | u64{compare_.reg} << 8, compare_.imm));
    mixer.add(compare_.addr);
    mixer.add(word(u64{table_.active} | u64{table_.reg} << 8 | u64{table_.bounded} << 16 | u64{table_.byte_domain} << 17 |
                       u64{table_.in_window} << 18 | u64{table_.is_signed} << 19,
                   table_.base));
    mixer.add(word(table_.stride, table_.count));
    mixer.add(word(u64{relative_.active} | u64{relative_.stage} << 8 | u64{relative_.reg} << 16, relative_.base));
    mixer.add(word(relative_.entry_size, relative_.count));
    mixer.add(word(relative_.next, patch_.next));
    mixer.add(word(u64{patch_.stage} | u64{patch_.rd} << 8 | u64{patch_.rb} << 16 | u64{patch_.rm} << 24, patch_.table));
    mixer.add(word(patch_.expected, u64{bl_hi_.valid}));
    mixer.add(word(bl_hi_.pc, bl_hi_.partial_target));
}

u32 WalkFacts::pc_value(const Instr& in) const { return in.thumb ? ((in.pc + 4) & ~3u) : in.pc + 8; }

bool WalkFacts::in_image(u32 addr) const {
    u32 mapped = 0;
    return finder_.map_addr_to_source(addr, mapped);
}

bool WalkFacts::may_clobber_register(const Instr& in, u8 reg) {
    return reg < 16 && (clobber_mask(in) & (1u << reg)) != 0;
}

namespace {

// How an operation's clobbered registers follow from its fields, by operation number, so that
// the per-instruction mask is one table read and a few bit operations.
enum class ClobberKind : u8 { all, none, load, store, block_load, block_store, long_multiply, destination };

// Starts each operation as one that writes rd and then lists the exceptions, so an operation added
// to the decoder without an entry here is treated as writing rd alone.
constexpr std::array<ClobberKind, armv4t::kIrOpCount> clobber_kinds() {
    std::array<ClobberKind, armv4t::kIrOpCount> kinds{};
    kinds.fill(ClobberKind::destination);
    auto set = [&](IrOp op, ClobberKind kind) { kinds[armv4t::op_number(op)] = kind; };
    for (IrOp op : {IrOp::swi, IrOp::undefined}) set(op, ClobberKind::all);
    for (IrOp op : {IrOp::tst, IrOp::teq, IrOp::cmp, IrOp::cmn, IrOp::b, IrOp::bx, IrOp::msr}) set(op, ClobberKind::none);
    for (IrOp op : {IrOp::ldr, IrOp::ldrb, IrOp::ldrh, IrOp::ldrsb, IrOp::ldrsh}) set(op, ClobberKind::load);
    for (IrOp op : {IrOp::str, IrOp::strb, IrOp::strh}) set(op, ClobberKind::store);
    set(IrOp::ldm, ClobberKind::block_load);
    set(IrOp::stm, ClobberKind::block_store);
    for (IrOp op : {IrOp::umull, IrOp::umlal, IrOp::smull, IrOp::smlal}) set(op, ClobberKind::long_multiply);
    return kinds;
}

constexpr std::array<ClobberKind, armv4t::kIrOpCount> kClobberKinds = clobber_kinds();

constexpr u16 reg_bit(u8 reg) { return reg < 16 ? static_cast<u16>(1u << reg) : u16{0}; }

inline u16 clobbers(const Instr& in) {
    if (in.is_call) return 0xFFFF;
    const u16 op = armv4t::op_number(in.op);
    switch (op < kClobberKinds.size() ? kClobberKinds[op] : ClobberKind::destination) {
    case ClobberKind::all: return 0xFFFF;
    case ClobberKind::none: return 0;
    case ClobberKind::load: return static_cast<u16>(reg_bit(in.rd) | (in.writeback ? reg_bit(in.mem_base) : 0));
    case ClobberKind::store: return in.writeback ? reg_bit(in.mem_base) : u16{0};
    case ClobberKind::block_load:
        // An empty list loads the PC alone, so its mask is 0x8000, the same reading that
        // record_block_load and slot_offset use.
        return static_cast<u16>((in.reg_list == 0 ? 0x8000 : in.reg_list) | (in.block_writeback ? reg_bit(in.block_base) : 0));
    case ClobberKind::block_store: return in.block_writeback ? reg_bit(in.block_base) : u16{0};
    case ClobberKind::long_multiply: return static_cast<u16>(reg_bit(in.rd) | reg_bit(in.rn));
    case ClobberKind::destination: break;
    }
    return reg_bit(in.rd);
}

// The rule families an operation can trigger in the step.
constexpr u16 kRuleConstant = 1;        // mov, add, sub, ldr
constexpr u16 kRuleStore = 2;           // str, strb, strh
constexpr u16 kRuleIndices = 4;         // ldrb, ldrsb, mov, add
constexpr u16 kRuleHalfOrByteLoad = 8;  // ldrb, ldrh: relative-table entries

// An operation may belong to several families, so the bits are ORed: ldrb gets 4 | 8 = 12 and mov
// gets 1 | 4 = 5. An operation not listed stays 0 and triggers none of these rules.
constexpr std::array<u16, armv4t::kIrOpCount> rule_table() {
    std::array<u16, armv4t::kIrOpCount> rules{};
    auto add = [&](IrOp op, u16 rule) { rules[armv4t::op_number(op)] |= rule; };
    for (IrOp op : {IrOp::mov, IrOp::add, IrOp::sub, IrOp::ldr}) add(op, kRuleConstant);
    for (IrOp op : {IrOp::str, IrOp::strb, IrOp::strh}) add(op, kRuleStore);
    for (IrOp op : {IrOp::ldrb, IrOp::ldrsb, IrOp::mov, IrOp::add}) add(op, kRuleIndices);
    for (IrOp op : {IrOp::ldrb, IrOp::ldrh}) add(op, kRuleHalfOrByteLoad);
    return rules;
}

constexpr std::array<u16, armv4t::kIrOpCount> kRules = rule_table();

}  // namespace

// Every register the instruction may write, as a mask; the step asks once per instruction.
u16 WalkFacts::clobber_mask(const Instr& in) { return clobbers(in); }

// The order matters. The table checks run on untouched facts, then invalidate drops what the
// instruction ends, and only then do the rules record; the other way round, a new fact for rd
// would be wiped at once. The epoch change for a call follows the rules, so they still work with
// the epoch before it.
void WalkFacts::step(const Instr& in) {
    const u16 clobbered = clobbers(in);
    clobbered_ = clobbered;
    // Only an instruction that writes a register or memory changes the facts before its rules
    // have read them; compares and branches read them as they stand, not the before-image.
    const bool snapshot = clobbered != 0 || in.op == IrOp::str || in.op == IrOp::strb || in.op == IrOp::strh ||
                          in.op == IrOp::stm;
    in_step_ = snapshot;
    // The registers whose facts change: the clobbered ones, those forget_register clears
    // because they refer to a clobbered one, and the register a compare's bound lands on.
    // Calls and SWIs clear every register's live index at the end.
    touched_ = in.is_call || in.op == IrOp::swi ? u16{0xFFFF} : clobbered;
    if (compare_.active && compare_.reg < 16) touched_ |= static_cast<u16>(1u << compare_.reg);

    u32 site = 0;
    bool via_bx = false;
    if (table_.active && is_table_jump(in, site, via_bx)) {
        take_table_jump(site, via_bx);
    } else if (table_.active && (clobbered & (1u << table_.reg)) != 0 && in.op != IrOp::bl_hi) {
        // The first half of a THUMB BL pair may be the jump itself: its second half decides.
        table_ = {};
    }
    const bool configured_matched = in.thumb && !finder_.thumb_relative_tables.empty() && configured_relative_tables(in);

    // Each rule runs only for the operations it can act on, and the trackers only while open.
    const u16 rules = kRules[armv4t::op_number(in.op) < kRules.size() ? armv4t::op_number(in.op) : 0];
    if (clobbered != 0) invalidate(in, clobbered);
    if ((rules & kRuleConstant) != 0) record_constant(in);
    if ((rules & kRuleStore) != 0) record_store(in);
    if (in.op == IrOp::stm) record_block_store(in);
    if (in.op == IrOp::ldm) record_block_load(in);
    if (compare_.active || in.op == IrOp::cmp) record_compare(in);
    if ((rules & kRuleIndices) != 0) record_indices(in);
    if (in.op == IrOp::add) record_word_table_add(in);
    if (jump_tables_ && in.op == IrOp::ldr) record_table_load(in);
    if (in.thumb && (relative_.active || (rules & kRuleHalfOrByteLoad) != 0)) track_relative_table(in, configured_matched);
    if (!in.thumb && (patch_.stage != 0 || in.op == IrOp::ldr)) track_ram_patch(in);

    if (in.op == IrOp::bl_hi) {
        // The first half is remembered for one step: the rules of the next instruction can pair
        // with it, and anything but another first half then clears it.
        bl_hi_ = BlHalf{true, in.pc, in.target};
    } else if (bl_hi_.valid) {
        bl_hi_ = {};
    }
    if (in.is_call || in.op == IrOp::swi) end_of_call();
    in_step_ = false;
    sync_before(touched_);
}

// Moving the epoch makes addresses and bounds recorded so far older than the call without visiting
// them. Scaled values stay, but the callee may have changed their index registers, so the link to
// a live index is cut in all sixteen records.
void WalkFacts::end_of_call() {
    ++epoch_;
    for (RegisterRecord& r : facts_.regs) r.scaled.index_live = false;
    relative_ = {};
}

// Drops what reg holds, then what other registers and slots say in terms of it. With R7 an alias
// of R13, a write to R13 removes R7's alias but keeps R7's constant, since R7 itself has not
// changed. keep_bound spares reg's own bound and the live links of values scaled from it. reg must
// be below 16.
void WalkFacts::forget_register(u8 reg, bool keep_bound) {
    touched_ |= static_cast<u16>(1u << reg);
    facts_.regs[reg].constant = {};
    facts_.regs[reg].address_epoch = 0;
    facts_.regs[reg].alias = {};
    facts_.regs[reg].word_table = {};
    facts_.regs[reg].scaled = {};
    if (!keep_bound) facts_.regs[reg].bound = {};
    referring_ &= static_cast<u16>(~(1u << reg));
    for (u16 left = referring_; left != 0; left &= static_cast<u16>(left - 1)) {
        const int r = std::countr_zero(left);
        RegScaled& scaled = facts_.regs[r].scaled;
        if (!keep_bound && scaled.index == reg && scaled.index_live) {
            scaled.index_live = false;
            touched_ |= static_cast<u16>(1u << r);
        }
        RegAlias& alias = facts_.regs[r].alias;
        if (alias.valid && alias.base == reg) {
            alias = {};
            touched_ |= static_cast<u16>(1u << r);
        }
    }
    forget_slots_based_on(reg);
}

void WalkFacts::invalidate(const Instr& in, u16 clobbered) {
    // Byte facts go for each register in the mask, but forget_register below is called for named
    // fields only. Registers loaded by LDM are therefore left to record_block_load, and after a
    // call the constants in registers other than rd stay.
    for (u16 left = clobbered; left != 0; left &= static_cast<u16>(left - 1)) {
        const int r = std::countr_zero(left);
        facts_.regs[r].byte = {};
        facts_.regs[r].scaled_byte = {};
        facts_.regs[r].byte_table = {};
    }
    if (in.is_call) {
        for (RegisterRecord& r : facts_.regs) r.byte = {};
    }
    // Branches keep index bounds: a call's R0 is its result, but the compare's bound on the
    // fall-through is about the register before it.
    const bool branch = is_branch_op(in.op);
    if ((clobbered & (1u << in.rd)) != 0) forget_register(in.rd, branch);
    // The long multiplies write a second result to rn; the comparison relies on them being
    // numbered from umull on.
    if (armv4t::is_multiply(in.op) && in.op >= IrOp::umull && (clobbered & (1u << in.rn)) != 0)
        forget_register(in.rn, false);
    // A written-back base no longer holds the value it had: keeping its constant would make
    // every later address through it wrong.
    if (writes_back_base(in) && in.mem_base != in.rd) forget_register(in.mem_base, false);
    if (in.op == IrOp::stm && in.block_writeback && in.block_base < 15) {
        // The alias is read from the before-image because forget_register clears the current one.
        // If the base stood for another register, places recorded under that other name would
        // survive forget_register, so all slots are dropped.
        const bool aliased = before_.regs[in.block_base].alias.valid;
        forget_register(in.block_base, false);
        if (aliased) forget_all_slots();
    }
}

void WalkFacts::record_constant(const Instr& in) {
    if (in.rd > 15 || (clobbered_ & (1u << in.rd)) == 0) return;
    const RegisterFacts& f = view();
    RegConst& out = facts_.regs[in.rd].constant;
    const bool plain_reg = in.op2.is_reg && in.op2.shift == armv4t::kShiftLsl && in.op2.shift_amount == 0 &&
                           !in.op2.shift_by_reg;
    switch (in.op) {
    case IrOp::mov:
        if (!in.op2.is_reg) {
            out = {true, in.op2.imm};
        } else if (plain_reg && in.op2.rm == 15) {
            out = {true, pc_value(in)};
        } else if (plain_reg) {
            const u8 rm = in.op2.rm;
            out = f.regs[rm].constant;
            // An alias of the source is passed on as it is, so chains stay one level deep: with R1
            // an alias of R13, `mov r2, r1` makes R2 an alias of R13 too, and forget_register
            // needs no second pass.
            if (rm != in.rd) facts_.regs[in.rd].alias = f.regs[rm].alias.valid ? f.regs[rm].alias : RegAlias{true, rm, 0};
            facts_.regs[in.rd].scaled = f.regs[rm].scaled;
            referring_ |= static_cast<u16>(1u << in.rd);
            facts_.regs[in.rd].word_table = f.regs[rm].word_table;
        }
        return;
    case IrOp::add: case IrOp::sub:
        if (in.op2.is_reg) return;
        if (in.rn == 15) {
            if (in.op == IrOp::sub && in.cond != Cond::always) return;
            const u32 value = in.op == IrOp::add ? pc_value(in) + in.op2.imm : pc_value(in) - in.op2.imm;
            out = {true, value};
            if (in.op == IrOp::add) facts_.regs[in.rd].address_epoch = epoch_;
            note(WalkEvent::Kind::aot_reference, value);
            finder_.harvest_aot_reference(value);
        } else if (f.regs[in.rn].constant.known) {
            const u32 rn = f.regs[in.rn].constant.value;
            out = {true, in.op == IrOp::add ? rn + in.op2.imm : rn - in.op2.imm};
        }
        return;
    case IrOp::ldr: {
        if (in.offset_is_reg || in.writeback) return;
        const std::optional<u32> addr = transfer_address(in);
        if (!addr || !finder_.can_read_at(*addr & ~3u, 4)) return;
        // An unaligned word load rotates the aligned word: 0x4433'2211 read at offset 1 becomes
        // 0x1144'3322. Without this the recorded constant would differ from what the processor
        // loads.
        const u32 value = std::rotr(finder_.read_u32(*addr & ~3u), static_cast<int>(8 * (*addr & 3u)));
        out = {true, value};
        if (in.mem_base == 15) record_literal(in, value);
        return;
    }
    default:
        return;
    }
}

void WalkFacts::record_literal(const Instr& in, u32 value) {
    facts_.regs[in.rd].address_epoch = epoch_;
    if (finder_.literal_code_seeds) {
        ++finder_.stats.literal_pointers;
        // Bit 0 picks THUMB and a multiple of four picks ARM: 0x0800'1235 gives THUMB at
        // 0x0800'1234, 0x0800'1240 gives ARM, and 0x0800'1236 gives no candidate.
        std::optional<CpuMode> mode;
        if ((value & 1u) != 0) {
            mode = CpuMode::thumb;
        } else if (value % 4 == 0) {
            mode = CpuMode::arm;
        }
        const u32 target = value & ~1u;
        // ARM candidates also need a function prologue, since a word-aligned data pointer passes
        // the mode test above just as well.
        if (mode && finder_.looks_like_code(target, *mode, true) &&
            (is_thumb(*mode) || finder_.is_arm_func_prologue(target))) {
            ++finder_.stats.literal_seeds;
            note(WalkEvent::Kind::literal_seed, target, static_cast<u8>(*mode));
            finder_.speculative_seeds.push_back(speculative_seed(target, *mode));
        }
    }
    note(WalkEvent::Kind::aot_reference, value);
    finder_.harvest_aot_reference(value);
}

void WalkFacts::record_store(const Instr& in) {
    if (in.op != IrOp::str) {
        forget_all_slots();
        return;
    }
    const RegisterFacts& f = view();
    std::optional<u32> value;
    if (in.rd == 15) {
        value = in.thumb ? ((in.pc + 4) & ~3u) : in.pc + 12;
    } else if (f.regs[in.rd].constant.known) {
        value = f.regs[in.rd].constant.value;
    }
    if (value && is_thumb(walked_.function.mode) && in.cond == Cond::always && !in.writeback) {
        note(WalkEvent::Kind::stored_callback, *value);
        finder_.harvest_stored_callback(*value);
    }
    if (value && !in.offset_is_reg && !in.writeback && transfer_address(in) == kInterruptVector) {
        // Bit 0 of the stored value chooses the mode and is removed from the address. Seeds are
        // limited to addresses from 0x0800'0000 up, so a handler placed in RAM gives none here.
        const u32 handler = *value & ~1u;
        const CpuMode mode = (*value & 1u) != 0 ? CpuMode::thumb : CpuMode::arm;
        if (handler > 0x07FF'FFFFu && in_image(handler) && finder_.looks_like_code(handler, mode, true)) {
            note(WalkEvent::Kind::callback_seed, handler, static_cast<u8>(mode));
            finder_.add_callback_seed(handler, mode);
        }
    }
    // A known value at a place that can be named replaces just that slot. A register offset, a
    // moving base or an unknown value drops all slots, which gives up facts but keeps none the
    // store may have made false.
    const std::optional<std::pair<u8, s32>> place = canonical_slot(in);
    if (value && !in.writeback && place) {
        remember_slot(place->first, place->second, *value);
    } else {
        forget_all_slots();
    }
}

void WalkFacts::record_block_store(const Instr& in) {
    if (in.reg_list == 0 || in.block_base >= 15) return;
    const RegisterFacts& f = view();
    for (u8 r = 0; r < 16; ++r) {
        if ((in.reg_list & (1u << r)) == 0) continue;
        // Offsets are counted from the base after writeback, as later loads will see it: `push
        // {r4, lr}` leaves R4 at offset 0 and LR at offset 4 from the new SP.
        const std::optional<s32> offset = slot_offset(in, r, true);
        if (!offset) {
            forget_all_slots();
            return;
        }
        const auto [base, at] = translate_alias(in.block_base, *offset);
        if (r != 15 && !f.regs[r].constant.known) {
            forget_slot(base, at);
        } else {
            remember_slot(base, at, f.regs[r].constant.value);
        }
    }
}

void WalkFacts::record_block_load(const Instr& in) {
    // invalidate does not fully forget the listed registers, so it is done here; their bounds go
    // too, because the loaded values are new.
    const u16 list = in.reg_list == 0 ? u16{1u << 15} : in.reg_list;
    for (u8 r = 0; r < 16; ++r) {
        if ((list & (1u << r)) != 0) forget_register(r, false);
    }
    if (in.block_writeback) forget_register(in.block_base, false);
}

std::optional<u32> WalkFacts::transfer_address(const Instr& in) const {
    if (!armv4t::is_single_transfer(in.op) || in.offset_is_reg) return std::nullopt;
    const RegisterFacts& f = view();
    u32 base = 0;
    if (in.mem_base == 15) {
        base = in.thumb ? ((in.pc + 4) & ~3u) : in.pc + 8;
    } else if (in.mem_base < 16 && f.regs[in.mem_base].constant.known) {
        base = f.regs[in.mem_base].constant.value;
    } else {
        return std::nullopt;
    }
    if (!in.pre_index) return base;
    return in.up ? base + in.offset_imm : base - in.offset_imm;
}

std::optional<s32> WalkFacts::slot_offset(const Instr& in, u8 reg, bool after_writeback) const {
    // ARMv4 transfers the PC alone for an empty list and moves the base by 64 bytes.
    const bool empty = in.reg_list == 0;
    const u16 list = empty ? u16{1u << 15} : in.reg_list;
    if (reg > 15 || (list & (1u << reg)) == 0) return std::nullopt;
    const s32 n = empty ? 16 : std::popcount(list);
    // The position of a register is the number of listed registers below it. For `stmdb r13!, {r4,
    // r5, r14}`, n is 3 and first is -12; R14 has two below it, giving -4 from the old SP. The
    // writeback correction adds 12, so it lies at 8 from the new one.
    const s32 below = std::popcount(static_cast<u16>(list & ((1u << reg) - 1u)));
    s32 first = 0;
    if (in.block_up) {
        first = in.block_pre ? 4 : 0;
    } else {
        first = in.block_pre ? -4 * n : -4 * n + 4;
    }
    s32 offset = first + 4 * below;
    if (after_writeback && in.block_writeback) offset -= in.block_up ? 4 * n : -4 * n;
    return offset;
}

std::optional<std::pair<u8, s32>> WalkFacts::canonical_slot(const Instr& in) const {
    if (in.offset_is_reg || in.mem_base >= 15) return std::nullopt;
    const s32 imm = static_cast<s32>(in.offset_imm);
    const s32 offset = !in.pre_index ? 0 : in.up ? imm : -imm;
    return translate_alias(in.mem_base, offset);
}

// A store and a load may reach one place through different registers; naming it by the alias's
// base makes the two compare equal. With an alias of R13 plus 8, offset 4 becomes R13 plus 12.
std::pair<u8, s32> WalkFacts::translate_alias(u8 reg, s32 offset) const {
    const RegAlias& a = view().regs[reg].alias;
    if (!a.valid) return {reg, offset};
    return {a.base, offset + a.offset};
}

std::optional<u32> WalkFacts::slot_value_for_load(const Instr& in) const {
    std::optional<std::pair<u8, s32>> place;
    if (in.op == IrOp::ldr) {
        place = canonical_slot(in);
    } else if (in.op == IrOp::ldm && in.block_base < 15) {
        // For LDM only the PC's word is looked up, at its offset from the base before the load. If
        // `push {r4, lr}` recorded a known LR at offset 4, `pop {r4, pc}` starts at 0 with one
        // register below R15, so it finds that slot.
        if (const std::optional<s32> offset = slot_offset(in, 15, false))
            place = translate_alias(in.block_base, *offset);
    }
    if (!place) return std::nullopt;
    for (const StackSlot& slot : view().slots) {
        if (slot.valid && slot.base == place->first && slot.offset == place->second) return slot.value;
    }
    return std::nullopt;
}

void WalkFacts::remember_slot(u8 base, s32 offset, u32 value) {
    any_slot_ = true;
    slots_changed_ = true;
    StackSlot* free_slot = nullptr;
    for (StackSlot& slot : facts_.slots) {
        // A place has at most one entry, so a repeated store overwrites it; with two,
        // slot_value_for_load could return the older value.
        if (slot.valid && slot.base == base && slot.offset == offset) {
            slot.value = value;
            return;
        }
        if (!slot.valid && free_slot == nullptr) free_slot = &slot;
    }
    // All eight in use: the oldest place gives way.
    StackSlot& target = free_slot != nullptr ? *free_slot : facts_.slots[0];
    target = StackSlot{true, base, offset, value};
}

void WalkFacts::forget_slot(u8 base, s32 offset) {
    if (!any_slot_) return;
    slots_changed_ = true;
    for (StackSlot& slot : facts_.slots) {
        if (slot.valid && slot.base == base && slot.offset == offset) slot = {};
    }
}

void WalkFacts::forget_slots_based_on(u8 reg) {
    if (!any_slot_) return;
    slots_changed_ = true;
    // Slot offsets are counted from the register's value, so once that changes the same pair of
    // register and offset would name another address.
    for (StackSlot& slot : facts_.slots) {
        if (slot.valid && slot.base == reg) slot = {};
    }
}

}  // namespace vantle
