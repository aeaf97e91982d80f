// Summaries of THUMB code that callback discovery judges without walking it: whether an address
// opens a small leaf routine of the kind registered as a callback, through which RAM variables
// the straight start of a routine stores, and what a call to a routine does to its caller's
// registers and stack. Every read goes through the finder's checked image access.
#include <algorithm>
#include <bit>
#include <map>
#include <unordered_set>

#include "armv4t/arm_decoder.h"
#include "armv4t/thumb_decoder.h"
#include "recompiler/function_finder.h"
#include "recompiler/walk_facts.h"

namespace vantle {

using armv4t::Cond;
using armv4t::Instr;
using armv4t::IrOp;

namespace {

// Decodes instructions from the image and condenses a routine into a few facts, giving up on code
// outside its model. The leaf test follows forward paths, the store-root scan runs straight down
// from the entry with known constants, and the call-effects analysis explores paths over abstract
// register values. That last one recurses into callees through thumb_call_effects, which keeps its
// cache and its set of routines in progress in the finder. The constants here cap how far each may
// go, so a wrong candidate address costs bounded work.
constexpr u32 kLeafSpan = 64;
constexpr u32 kStoreRootInstructions = 32;
constexpr u32 kEffectsDepth = 11;
constexpr u32 kEffectsBudget = 2048;
constexpr u32 kEffectsSpan = 4096;
constexpr size_t kEffectsSlots = 128;

bool is_ram(u32 addr) { return addr >= 0x0200'0000u && addr <= 0x03FF'FFFFu; }
bool is_store(IrOp op) { return op == IrOp::str || op == IrOp::strb || op == IrOp::strh; }
bool is_bl_half(IrOp op) { return op == IrOp::bl_hi || op == IrOp::bl_lo; }
u32 access_size(IrOp op) {
    switch (op) {
    case IrOp::ldr: case IrOp::str: return 4;
    case IrOp::ldrh: case IrOp::strh: case IrOp::ldrsh: return 2;
    default: return 1;
    }
}
bool plain_register(const armv4t::Op2& op2) {
    return op2.is_reg && op2.shift == armv4t::kShiftLsl && op2.shift_amount == 0 && !op2.shift_by_reg;
}
bool is_push(const Instr& in) {
    return in.op == IrOp::stm && in.block_base == 13 && in.block_pre && !in.block_up && in.block_writeback;
}

// The operations a callback leaf may use; their destination must be an argument register or R12.
bool leaf_operation(const Instr& in) {
    // Limiting destinations to R0-R3 and R12 means R4-R11, SP and LR keep their entry values, so a
    // leaf built from these operations needs no saves and its BX LR goes back to the caller.
    auto scratch = [](u8 reg) { return reg <= 3 || reg == 12; };
    switch (in.op) {
    case IrOp::tst: case IrOp::teq: case IrOp::cmp: case IrOp::cmn:
        return true;
    case IrOp::and_: case IrOp::eor: case IrOp::sub: case IrOp::rsb: case IrOp::add: case IrOp::adc:
    case IrOp::sbc: case IrOp::orr: case IrOp::mov: case IrOp::bic: case IrOp::mvn: case IrOp::mul:
        return scratch(in.rd);
    case IrOp::ldr: case IrOp::ldrb: case IrOp::ldrh: case IrOp::ldrsb: case IrOp::ldrsh:
        return scratch(in.rd) && !in.writeback && in.mem_base != 13;
    case IrOp::str: case IrOp::strb: case IrOp::strh:
        return !in.writeback && in.mem_base != 13;
    default:
        return false;
    }
}

}  // namespace

bool FunctionFinder::is_thumb_callback_leaf(u32 addr) const {
    if (addr % 2 != 0 || addr < ram_code_lo || u64{addr} + 2 > ram_code_hi) return false;
    // Forward branches only, within 64 bytes: at most 32 instructions, each pushing two paths.
    std::array<u32, 2 * kLeafSpan> pending{};
    size_t waiting = 0;
    u64 visited = 0;  // bit per halfword of the span
    pending[waiting++] = addr;
    bool returned = false;
    while (waiting > 0) {
        const u32 at = pending[--waiting];
        const u64 end = u64{at} + 2;
        // Keeping each halfword inside the 64-byte span also keeps the shift below in range: the
        // last halfword, at offset 62, uses bit 31 of the visited mask.
        if (at < addr || end > u64{addr} + kLeafSpan) return false;
        const u64 bit = u64{1} << ((at - addr) / 2);
        if ((visited & bit) != 0) continue;
        visited |= bit;
        if (end > ram_code_hi || !can_read_at(at, 2) || addr_in_data_range(at)) return false;
        const Instr in = armv4t::ThumbDecoder::decode(read_u16(at), at);
        if (in.undefined || is_bl_half(in.op) || in.op == IrOp::swi) return false;
        if (in.op == IrOp::bx) {
            if (in.rm != 14) return false;
            returned = true;
            continue;
        }
        if (in.op == IrOp::b) {
            // A target at or before the branch could form a loop, so the whole candidate is
            // refused, not just this path. With forward steps only, each path must end in BX LR, a
            // rejoined path or a refusal.
            if (in.target <= at) return false;
            pending[waiting++] = in.target;
            if (in.cond != Cond::always) pending[waiting++] = at + 2;
            continue;
        }
        if (in.writes_pc || !leaf_operation(in)) return false;
        pending[waiting++] = at + 2;
    }
    return returned;
}

// Interprets up to 32 instructions in a straight line, tracking constants for R0-R14. A tracked
// value carries the RAM address it came from, so a store reports that starting address and not the
// exact field written. Roots found before the scan stops are kept, and the result is sorted
// without duplicates.
std::vector<u32> FunctionFinder::thumb_ram_store_roots(u32 addr) const {
    std::vector<u32> roots;
    if (addr % 2 != 0 || !in_ram_window(addr)) return roots;
    struct Value {
        bool known = false;
        u32 value = 0;
        u32 root = 0;  // the RAM address the value derives from, 0 when none
    };
    std::array<Value, 16> regs{};  // R15 stays unknown
    auto set = [&](u8 reg, Value v) {
        if (reg < 15) regs[reg] = v;
    };
    // Arithmetic may carry a pointer out of RAM; its root is then lost for good, even if a later
    // step brings the value back. A root of 0 can mean none because 0 is not a RAM address.
    auto derived = [](u32 value, u32 root) { return Value{true, value, is_ram(value) ? root : 0}; };

    for (u32 i = 0; i < kStoreRootInstructions; ++i) {
        const u32 at = addr + 2 * i;
        if (u64{at} + 2 > ram_code_hi || !can_read_at(at, 2) || addr_in_data_range(at)) break;
        const Instr in = armv4t::ThumbDecoder::decode(read_u16(at), at);
        if (in.undefined || in.writes_pc || is_bl_half(in.op) || in.op == IrOp::ldm || in.op == IrOp::swi) break;
        if (in.op == IrOp::stm) {
            if (!is_push(in)) break;
            regs[13] = {};
            continue;
        }
        if (is_store(in.op)) {
            if (in.writeback || !in.pre_index || in.mem_base == 15) break;
            const Value& b = regs[in.mem_base];
            std::optional<u32> where;
            if (b.known && !in.offset_is_reg) {
                where = in.up ? b.value + in.offset_imm : b.value - in.offset_imm;
            } else if (b.known && in.offset_shift_amount == 0 && regs[in.offset_rm].known) {
                where = in.up ? b.value + regs[in.offset_rm].value : b.value - regs[in.offset_rm].value;
            }
            const u32 width = access_size(in.op);
            // The whole access has to lie in RAM and be aligned to its size; the sum is 64-bit so
            // it cannot wrap. The base's root is what gets recorded: with R1 loaded as
            // 0x0200'1000, `str r0, [r1, #8]` writes 0x0200'1008 but reports 0x0200'1000.
            if (where && b.root != 0 && *where >= 0x0200'0000u && u64{*where} + width <= 0x0400'0000u &&
                *where % width == 0)
                roots.push_back(b.root);
            continue;
        }
        switch (in.op) {
        case IrOp::tst: case IrOp::teq: case IrOp::cmp: case IrOp::cmn:
            break;
        case IrOp::mov:
            if (!in.op2.is_reg) {
                set(in.rd, Value{true, in.op2.imm, 0});
            } else if (plain_register(in.op2)) {
                set(in.rd, regs[in.op2.rm]);
            } else {
                set(in.rd, {});
            }
            break;
        case IrOp::ldr:
            if (in.mem_base == 15 && !in.offset_is_reg && !in.writeback) {
                // The PC reads four ahead, rounded down to a word: for a load at 0x0200'0006 with
                // offset 4, pc is 0x0200'0008 and the literal is at 0x0200'000C.
                const u32 pc = (at + 4) & ~3u;
                const u32 literal = in.up ? pc + in.offset_imm : pc - in.offset_imm;
                set(in.rd, can_read_at(literal, 4) ? derived(read_u32(literal), read_u32(literal)) : Value{});
            } else {
                set(in.rd, {});
            }
            break;
        case IrOp::add: case IrOp::sub: {
            const Value& n = regs[in.rn];
            // A register operand is used only if it has no root. A pointer plus a plain index thus
            // keeps the pointer's root, while a pointer as the second operand makes the result
            // unknown instead of forcing a choice of root.
            std::optional<u32> operand;
            if (!in.op2.is_reg) {
                operand = in.op2.imm;
            } else if (plain_register(in.op2) && regs[in.op2.rm].known && regs[in.op2.rm].root == 0) {
                operand = regs[in.op2.rm].value;
            }
            if (n.known && operand) {
                set(in.rd, derived(in.op == IrOp::add ? n.value + *operand : n.value - *operand, n.root));
            } else {
                set(in.rd, {});
            }
            break;
        }
        default:
            for (u16 mask = WalkFacts::clobber_mask(in); mask != 0; mask &= static_cast<u16>(mask - 1))
                set(static_cast<u8>(std::countr_zero(mask)), {});
            break;
        }
    }
    std::sort(roots.begin(), roots.end());
    roots.erase(std::unique(roots.begin(), roots.end()), roots.end());
    return roots;
}

namespace {

// Abstract values of the call-effects analysis: k (0-15) is register k's value at entry;
// kStackBase + d is the entry stack pointer plus d; -1 is unknown.
constexpr s32 kUnknown = -1;
constexpr s32 kStackBase = 0x10000;
constexpr s32 kStackReach = 4096;

// The window around kStackBase runs from 0xF000 to 0x11000, far from the register codes 0 to 15
// and from -1, so one integer can hold all three kinds of value without a tag.
bool is_stack(s32 v) { return v >= kStackBase - kStackReach && v <= kStackBase + kStackReach; }

struct EffectsState {
    u32 pc = 0;
    bool thumb = true;
    std::array<s32, 16> regs{};
    std::map<s32, s32> slots;  // word slots by offset from the entry stack pointer

    // The program counter, mode, registers and slots all go into the key in a fixed order, and the
    // map iterates by offset, so equal states give equal keys. A field added to the state but not
    // here would make follow() take different states for one already seen.
    std::vector<s32> key() const {
        std::vector<s32> k;
        k.reserve(18 + 2 * slots.size());
        k.push_back(static_cast<s32>(pc));
        k.push_back(thumb ? 2 : 4);
        k.insert(k.end(), regs.begin(), regs.end());
        for (const auto& [offset, value] : slots) {
            k.push_back(offset);
            k.push_back(value);
        }
        return k;
    }
};

struct KeyHash {
    size_t operator()(const std::vector<s32>& k) const noexcept {
        u64 h = 0xcbf29ce484222325ull;
        for (s32 v : k) h = (h ^ static_cast<u32>(v)) * 0x100000001b3ull;
        return static_cast<size_t>(h);
    }
};

// One analysis: follows every path of a routine over abstract register values.
class CallEffectsAnalysis {
public:
    CallEffectsAnalysis(FunctionFinder& finder, u32 addr, CpuMode mode, u32 depth)
        : finder_(finder), addr_(addr), depth_(depth) {
        EffectsState entry;
        entry.pc = addr;
        entry.thumb = is_thumb(mode);
        // Each register starts as its own number, which lets returns() recognise an unchanged
        // register by regs[i] == i. SP alone starts as a stack position, because its value has to
        // take part in arithmetic.
        for (s32 i = 0; i < 16; ++i) entry.regs[static_cast<size_t>(i)] = i;
        entry.regs[13] = kStackBase;
        pending_.push_back(std::move(entry));
    }

    FunctionFinder::ThumbCallEffects run() {
        while (!pending_.empty() && !failed_) {
            EffectsState state = std::move(pending_.back());
            pending_.pop_back();
            follow(state);
        }
        // An empty summary is the answer for a failure, a spent budget or a routine with no return
        // found, such as an endless loop; facts from paths that did finish are not handed out.
        if (failed_ || !pending_.empty() || budget_ == 0 || !returned_) return {};
        return {true, preserved_, writes_caller_stack_};
    }

private:
    void follow(EffectsState& s) {
        while (!failed_) {
            // A state seen before ends the path, and this is how loops stop: once a round brings
            // no new abstract value, the key repeats. A loop that keeps moving SP makes new keys
            // until its values settle or a limit trips.
            if (!visited_.insert(s.key()).second) return;
            if (budget_ == 0) {
                failed_ = true;
                return;
            }
            --budget_;
            if (!step(s)) return;
        }
    }

    bool fail() {
        failed_ = true;
        return false;
    }

    // One instruction; false ends the path (a return, an unconditional branch, or a failure).
    bool step(EffectsState& s) {
        const u32 size = s.thumb ? 2 : 4;
        // The routine must stay within 4096 bytes from its entry. A branch to code before the
        // entry or past that span makes the analysis give up, which covers tail jumps to distant
        // routines.
        if (s.pc < addr_ || u64{s.pc} + size > u64{addr_} + kEffectsSpan) return fail();
        if (!finder_.can_read_at(s.pc, size) || finder_.addr_in_data_range(s.pc)) return fail();
        if (s.slots.size() > kEffectsSlots) return fail();
        const Instr in = s.thumb ? finder_.decodes.decode(finder_.read_u16(s.pc), s.pc, CpuMode::thumb)
                                 : finder_.decodes.decode(finder_.read_u32(s.pc), s.pc, CpuMode::arm);
        if (in.undefined || in.op == IrOp::swi) return fail();
        // A conditional ARM instruction forks: the queued copy skips it and this path executes it.
        // Branches are left out because the B case below makes its own fork.
        if (!s.thumb && in.cond != Cond::always && in.op != IrOp::b) {
            EffectsState skipped = s;
            skipped.pc += 4;
            pending_.push_back(std::move(skipped));
        }
        const u32 next = s.pc + size;

        if (in.op == IrOp::b) {
            EffectsState taken = s;
            taken.pc = in.target;
            pending_.push_back(std::move(taken));
            if (in.cond == Cond::always) return false;
            s.pc = next;
            return true;
        }
        if (in.op == IrOp::bl || in.op == IrOp::bl_hi) return call(s, in);
        if (in.op == IrOp::bx) {
            if (s.thumb && in.rm == 15) {
                s.pc = (s.pc + 4) & ~3u;
                s.thumb = false;
                return true;
            }
            return returns(s, s.regs[in.rm]);
        }
        if (in.op == IrOp::mov || in.op == IrOp::add || in.op == IrOp::sub) {
            // A plain MOV copies the abstract value, so moving LR to R3 and ending with BX R3
            // still counts as a return. Arithmetic is done on stack positions only: code 4 means
            // R4 at entry, and 4 + 1 would read as R5.
            s32 value = kUnknown;
            if (in.op == IrOp::mov && plain_register(in.op2)) {
                value = s.regs[in.op2.rm];
            } else if (in.op != IrOp::mov && !in.op2.is_reg && in.rn < 16 && is_stack(s.regs[in.rn])) {
                const s64 moved = s64{s.regs[in.rn]} + (in.op == IrOp::add ? s64{in.op2.imm} : -s64{in.op2.imm});
                if (moved >= kStackBase - kStackReach && moved <= kStackBase + kStackReach)
                    value = static_cast<s32>(moved);
            }
            if (in.rd == 15) return returns(s, value);
            s.regs[in.rd] = value;
            s.pc = next;
            return true;
        }
        if (armv4t::is_single_transfer(in.op)) {
            if (!transfer(s, in)) return false;
            s.pc = next;
            return true;
        }
        if (armv4t::is_block_transfer(in.op)) return block_transfer(s, in, next);
        if (armv4t::is_compare(in.op)) {
            s.pc = next;
            return true;
        }
        if (in.writes_pc || is_bl_half(in.op)) return fail();
        for (u16 mask = WalkFacts::clobber_mask(in); mask != 0; mask &= static_cast<u16>(mask - 1))
            s.regs[static_cast<size_t>(std::countr_zero(mask))] = kUnknown;
        s.pc = next;
        return true;
    }

    // A write of the PC with this value: a return when it is the entry LR and the stack is
    // back where it was at entry.
    bool returns(EffectsState& s, s32 value) {
        if (value != 14 || s.regs[13] != kStackBase) return fail();
        u16 mask = 0;
        for (u8 i = 0; i <= 12; ++i) {
            if (s.regs[i] == i) mask |= static_cast<u16>(1u << i);
        }
        if (s.regs[13] == kStackBase) mask |= 1u << 13;
        if (s.regs[14] == 14) mask |= 1u << 14;
        // A register counts as preserved only if all returns agree, so the masks are intersected:
        // if one path restores R4 and R5 and another only R4, R5 drops out.
        preserved_ &= mask;
        returned_ = true;
        return false;
    }

    bool call(EffectsState& s, const Instr& in) {
        u32 target = in.target;
        u32 after = s.pc + 4;
        // THUMB BL comes as two halfwords, the first holding the upper part of the target and the
        // second adding the lower. Both are consumed here, which is why `after` lies four bytes on
        // in either mode.
        if (in.op == IrOp::bl_hi) {
            if (!finder_.can_read_at(s.pc + 2, 2)) return fail();
            const Instr second = armv4t::ThumbDecoder::decode(finder_.read_u16(s.pc + 2), s.pc + 2);
            if (second.op != IrOp::bl_lo) return fail();
            target = (in.target + second.aux_imm) & ~1u;
        }
        // The callee is summarised one level deeper; a refusal there, for depth or for a routine
        // already in progress, fails this caller too.
        const FunctionFinder::ThumbCallEffects callee =
            finder_.thumb_call_effects(target, s.thumb ? CpuMode::thumb : CpuMode::arm, depth_ + 1);
        if (!callee.valid) return fail();
        for (u8 r = 0; r <= 13; ++r) {
            if ((callee.preserved & (1u << r)) == 0) s.regs[r] = kUnknown;
        }
        // BL itself overwrites LR with the return address, so R14 is lost whatever the callee
        // preserves; a routine that makes calls must have saved it to return.
        s.regs[14] = kUnknown;
        if (callee.writes_caller_stack) {
            // The callee may have written anything at or above its own stack pointer.
            const bool known_sp = is_stack(s.regs[13]);
            // After `push {r4, lr}` at entry, SP sits at offset -8, so the slots at -8 and -4 both
            // become unknown and a later `pop {r4, pc}` no longer finds the entry LR. If SP itself
            // is unknown, all slots go.
            const s32 from = known_sp ? s.regs[13] - kStackBase : 0;
            for (auto& [offset, value] : s.slots) {
                if (!known_sp || offset >= from) value = kUnknown;
            }
            writes_caller_stack_ = true;
        }
        s.pc = after;
        return true;
    }

    void store_slot(EffectsState& s, s32 offset, u32 width, s32 value) {
        // A held word that overlaps the write is spoiled first: a byte stored at -7 hits the slot
        // at -8, since -8 < -6 and -7 < -4. A full aligned word is then recorded anew.
        for (auto& [slot, held] : s.slots) {
            if (slot < offset + static_cast<s32>(width) && offset < slot + 4) held = kUnknown;
        }
        if (width == 4 && offset % 4 == 0) s.slots[offset] = value;
        if (offset >= 0) writes_caller_stack_ = true;
    }

    s32 load_slot(const EffectsState& s, s32 offset) const {
        const auto it = s.slots.find(offset);
        return it == s.slots.end() ? kUnknown : it->second;
    }

    bool transfer(EffectsState& s, const Instr& in) {
        const bool load = !is_store(in.op);
        const s32 base = in.mem_base == 15 ? kUnknown : s.regs[in.mem_base];
        // A base that is not a stack position leaves the slots as they are; the registers the
        // transfer writes become unknown.
        if (!is_stack(base)) {
            if (load) s.regs[in.rd] = kUnknown;
            if (in.writeback) s.regs[in.mem_base] = kUnknown;
            if (load && in.rd == 15) return fail();
            return true;
        }
        if (in.offset_is_reg || in.writeback || !in.pre_index) return fail();
        const s32 offset = base - kStackBase + (in.up ? 1 : -1) * static_cast<s32>(in.offset_imm);
        const u32 width = access_size(in.op);
        if (load) {
            if (in.rd == 15) return fail();
            s.regs[in.rd] = in.op == IrOp::ldr && offset % 4 == 0 ? load_slot(s, offset) : kUnknown;
        } else {
            store_slot(s, offset, width, s.regs[in.rd]);
        }
        return true;
    }

    bool block_transfer(EffectsState& s, const Instr& in, u32 next) {
        const u8 b = in.block_base;
        if (b == 15 || in.reg_list == 0 || (in.block_writeback && (in.reg_list & (1u << b)) != 0)) return fail();
        const bool load = in.op == IrOp::ldm;
        const bool loads_pc = load && (in.reg_list & 0x8000u) != 0;
        const s32 base = s.regs[b];
        if (!is_stack(base)) {
            if (loads_pc) return fail();
            if (load) {
                for (u8 r = 0; r < 15; ++r) {
                    if ((in.reg_list & (1u << r)) != 0) s.regs[r] = kUnknown;
                }
            }
            if (in.block_writeback) s.regs[b] = kUnknown;
            s.pc = next;
            return true;
        }
        const s32 n = std::popcount(in.reg_list);
        const s32 at = base - kStackBase;
        // The lowest register takes the lowest word, so offset starts at the bottom of the
        // transfer. For `push {r4, lr}` at entry, n is 2 and at is 0: R4 goes to -8, LR to -4, and
        // SP ends at -8. `pop {r4, pc}` then reads both back and SP returns to 0.
        s32 offset = in.block_up ? (in.block_pre ? at + 4 : at) : (in.block_pre ? at - 4 * n : at - 4 * n + 4);
        s32 pc_value = kUnknown;
        for (u8 r = 0; r < 16; ++r) {
            if ((in.reg_list & (1u << r)) == 0) continue;
            const s32 slot = offset;
            offset += 4;
            if (!load) {
                store_slot(s, slot, 4, s.regs[r]);
            } else if (r == 15) {
                pc_value = load_slot(s, slot);
            } else {
                s.regs[r] = load_slot(s, slot);
            }
        }
        if (in.block_writeback) s.regs[b] = base + (in.block_up ? 4 * n : -4 * n);
        // The writeback comes first because returns() checks SP, which has to be back at its entry
        // position by then.
        if (loads_pc) return returns(s, pc_value);
        s.pc = next;
        return true;
    }

    FunctionFinder& finder_;
    u32 addr_;
    u32 depth_;
    std::vector<EffectsState> pending_;
    std::unordered_set<std::vector<s32>, KeyHash> visited_;
    u32 budget_ = kEffectsBudget;
    bool failed_ = false;
    bool returned_ = false;
    u16 preserved_ = 0xFFFF;
    bool writes_caller_stack_ = false;
};

}  // namespace

FunctionFinder::ThumbCallEffects FunctionFinder::thumb_call_effects(u32 addr, CpuMode mode, u32 depth) {
    ++stats.call_effects_requests;
    const u64 key = code_key(addr, mode);
    if (const auto hit = call_effects_cache.find(key); hit != call_effects_cache.end()) return hit->second;
    u32 mapped = 0;
    // Refusals are not cached: the same routine reached later at a smaller depth, or once the
    // recursion has unwound, is analysed then.
    if (depth > kEffectsDepth || addr % instruction_size(mode) != 0 || !map_addr_to_source(addr, mapped) ||
        !can_read_at(addr, 2) || addr_in_data_range(addr) || call_effects_active.contains(key))
        return {};
    // The mark stays set while callees are analysed, so a recursive call back to this routine is
    // refused instead of recursing without end.
    call_effects_active.insert(key);
    ++stats.call_effects_analysed;
    const ThumbCallEffects result = CallEffectsAnalysis(*this, addr, mode, depth).run();
    call_effects_cache[key] = result;
    call_effects_active.erase(key);
    return result;
}

}  // namespace vantle
