// Callback flow analysis: a function pointer passed as a constant argument is followed into the
// callee by a small symbolic evaluation of THUMB code, and into the callee's calls in turn. A
// pointer that reaches a call-via-register veneer (a routine that is only BX Rn) becomes a
// callback seed; a pointer stored to memory goes to harvest_stored_callback. Depth, per-context
// step, window and path limits bound one context; per-finder budgets bound the contexts of each
// flow kind. Everything needs the RAM code window.
#include <bit>
#include <cstdio>
#include <optional>

#include "armv4t/thumb_decoder.h"
#include "recompiler/function_finder.h"

namespace vantle {

using armv4t::Cond;
using armv4t::Instr;
using armv4t::IrOp;

namespace {

// A context at depth 15 still runs and one at depth 16 is refused, so a chain of calls ends even
// where each callee is new.
constexpr u32 kMaxDepth = 15;
constexpr size_t kBranchContexts = 4096;
constexpr size_t kCallSiteContexts = 262'144;
constexpr size_t kBranchCallSiteContexts = 65'536;
constexpr u32 kContextSteps = 8192;
constexpr u32 kContextSpan = 2048;
// The limit is tested before a path is added, so limited pushes can bring the list to 16 entries.
// Paths from split_and ignore it.
constexpr size_t kPendingPaths = 15;

// A default Value is unknown. The origin survives only a plain register move; arithmetic resets it
// to 0, because the result is no longer the word that was loaded.
struct Value {
    bool known = false;
    u32 value = 0;
    u32 origin = 0;  // the address a word load read the value from, else 0
};

// The machine state of one path, copied whole at each fork. The four flags mean something only
// while flags_known is true.
struct FlowState {
    u32 pc = 0;
    std::array<Value, 16> regs{};  // R15 is never known: reads of the PC are formed where used
    bool flags_known = false;
    bool z = false, c = false, n = false, v = false;
};

// Callers test flags_known first, since this reads the flags as they stand. The default case
// covers the unconditional code.
bool condition_holds(Cond cond, const FlowState& s) {
    switch (cond) {
    case Cond::eq: return s.z;
    case Cond::ne: return !s.z;
    case Cond::cs: return s.c;
    case Cond::cc: return !s.c;
    case Cond::mi: return s.n;
    case Cond::pl: return !s.n;
    case Cond::vs: return s.v;
    case Cond::vc: return !s.v;
    case Cond::hi: return s.c && !s.z;
    case Cond::ls: return !s.c || s.z;
    case Cond::ge: return s.n == s.v;
    case Cond::lt: return s.n != s.v;
    case Cond::gt: return !s.z && s.n == s.v;
    case Cond::le: return s.z || s.n != s.v;
    default: return true;
    }
}

// Operand 2 by the barrel shifter, for immediate shift amounts only.
std::optional<u32> operand2(const armv4t::Op2& op2, const FlowState& s) {
    if (!op2.is_reg) return op2.imm;
    if (op2.shift_by_reg || op2.rm >= 15 || !s.regs[op2.rm].known) return std::nullopt;
    const u32 x = s.regs[op2.rm].value;
    const u32 amount = op2.shift_amount;
    switch (op2.shift) {
    case armv4t::kShiftLsl: return amount == 0 ? x : x << amount;
    case armv4t::kShiftLsr: return amount == 0 ? 0u : x >> amount;  // #0 encodes #32
    case armv4t::kShiftAsr:
        // ASR #0 encodes a shift by 32, which leaves 32 copies of the sign bit. Shifting by 31
        // gives the same result without an out-of-range C++ shift: 0x80000000 becomes 0xFFFFFFFF.
        return static_cast<u32>(static_cast<s32>(x) >> (amount == 0 ? 31 : amount));
    default: return std::nullopt;
    }
}

u32 load_width(IrOp op) {
    switch (op) {
    case IrOp::ldr: return 4;
    case IrOp::ldrh: case IrOp::ldrsh: return 2;
    default: return 1;
    }
}

}  // namespace

// Only odd values count, as bit 0 marks a THUMB entry: 0x1235 names code at 0x1234. The target
// must lie in the window outside known data, and must look like a function with a prologue or pass
// the leaf test. Targets that are already callback seeds return before the code checks.
void FunctionFinder::harvest_stored_callback(u32 value) {
    if (ram_window_empty() || (value & 1u) == 0) return;
    const u32 target = value & ~1u;
    u32 mapped = 0;
    if (!in_ram_window(target) || !map_addr_to_source(target, mapped) || addr_in_data_range(target)) return;
    if (callback_keys.contains(code_key(target, CpuMode::thumb))) return;
    const bool function = fits_ram_window(target) && is_thumb_func_prologue(target) &&
                          looks_like_code(target, CpuMode::thumb, true);
    if (function || is_thumb_callback_leaf(target)) add_callback_seed(target, CpuMode::thumb);
}

namespace {

// The evaluation of one context.
class CallbackFlowEvaluation {
public:
    CallbackFlowEvaluation(FunctionFinder& finder, u32 start, u32 depth, FunctionFinder::CallbackFlow flow)
        : f_(finder), start_(start), depth_(depth), flow_(flow) {}

    // Paths are taken last in, first out, and each is followed until step() ends it. All paths
    // draw on one budget, so a long loop on one path can leave the others unvisited.
    void run(FlowState initial) {
        pending_.push_back(initial);
        while (!pending_.empty() && budget_ > 0) {
            FlowState s = pending_.back();
            pending_.pop_back();
            while (budget_ > 0) {
                --budget_;
                if (!step(s)) break;
            }
        }
        f_.stats.callback_flow_steps += kContextSteps - budget_;
    }

private:
    void push(const FlowState& s, u32 pc, bool limited = true) {
        if (limited && pending_.size() > kPendingPaths) return;
        pending_.push_back(s);
        pending_.back().pc = pc;
    }

    // One instruction; false ends the path.
    bool step(FlowState& s) {
        const u32 pc = s.pc;
        // The sum is formed in 64 bits so that a start near the top of the address space cannot
        // wrap. The check also bounds the index into code_: the highest offset let through is
        // 2046, which is slot 1023 of 1024.
        if (pc < start_ || u64{pc} + 2 > u64{start_} + kContextSpan) return false;
        // Paths of one context cross the same code again and again; each halfword's bytes are
        // checked and read once per context (nothing the analysis does adds data ranges).
        u32& halfword = code_[(pc - start_) / 2];
        // Both markers lie above 0xFFFF, so no halfword read from the image can be mistaken for
        // one.
        if (halfword == kUnchecked) {
            u32 mapped = 0;
            halfword = f_.map_addr_to_source(pc, mapped) && f_.can_read_image(mapped, 2) && !f_.addr_in_data_range(pc)
                           ? f_.read_image(mapped, 2)
                           : kNoCode;
        }
        if (halfword == kNoCode) return false;
        const Instr in = f_.decodes.decode(halfword, pc, CpuMode::thumb);
        if (in.undefined || in.op == IrOp::swi) return false;

        if (in.op == IrOp::b) {
            // An unconditional branch is always taken, whatever is known of the flags.
            if (in.cond == Cond::always || (s.flags_known && condition_holds(in.cond, s))) {
                // The taken branch is queued and this path ends; run() pops the entry straight
                // away, since it is the newest. When the list is already over its limit the target
                // is dropped.
                push(s, in.target);
                return false;
            }
            // With unknown flags both sides are explored: the target is queued and this path falls
            // through. With known flags and a false condition, only the fall-through is followed.
            if (!s.flags_known) push(s, in.target);
            s.pc = pc + 2;
            return true;
        }
        if (in.op == IrOp::bl_hi) return call(s, in);
        // Any other write to the PC, such as a return, ends the path, because its destination is
        // not followed.
        if (in.writes_pc || in.is_call || in.cond != Cond::always) return false;
        // This must come before the instruction is evaluated: a CMP with two known operands sets
        // flags_known again, and every other flag-setting instruction leaves the flags unknown.
        if (in.set_flags) s.flags_known = false;

        if (armv4t::is_data_processing(in.op)) {
            data_processing(s, in);
        } else if (in.op == IrOp::mul) {
            const Value& m = s.regs[in.rm];
            const Value& r = s.regs[in.rs];
            set(s, in.rd, m.known && r.known ? Value{true, m.value * r.value, 0} : Value{});
        } else if (armv4t::is_single_transfer(in.op)) {
            transfer(s, in);
        } else if (armv4t::is_block_transfer(in.op)) {
            // Values loaded from a block are not looked up, so each listed register becomes
            // unknown, and so does a base that is written back.
            if (in.op == IrOp::ldm) {
                for (u8 r = 0; r < 15; ++r) {
                    if ((in.reg_list & (1u << r)) != 0) s.regs[r] = {};
                }
            }
            if (in.block_writeback) set(s, in.block_base, {});
        }
        s.pc = pc + 2;
        return true;
    }

    // Writes to R15 are dropped here, which keeps the rule that R15 is never known.
    static void set(FlowState& s, u8 reg, Value v) {
        if (reg < 15) s.regs[reg] = v;
    }

    // Handles a BL, which is a pair of halfwords. A callee that begins with BX Rn and a known Rn
    // is a veneer and ends the path. Otherwise the known arguments go into a context of their own,
    // and this path goes on after the call with only the registers the callee preserves.
    bool call(FlowState& s, const Instr& first) {
        const u32 pc = s.pc;
        if (!f_.can_read_at(pc + 2, 2)) return false;
        const Instr second = armv4t::ThumbDecoder::decode(f_.read_u16(pc + 2), pc + 2);
        if (second.op != IrOp::bl_lo) return false;
        const u32 target = (first.target + second.aux_imm) & ~1u;
        if (!f_.can_read_at(target, 2) || f_.addr_in_data_range(target)) return false;

        const Instr callee = armv4t::ThumbDecoder::decode(f_.read_u16(target), target);
        if (callee.op == IrOp::bx && callee.rm <= 13 && s.regs[callee.rm].known) {
            veneer(s.regs[callee.rm]);
            return false;
        }
        // Each bit of the mask marks a known argument register: with R0 and R2 known the mask is
        // 5. Unknown registers keep the value 0, so equal calls give equal context keys.
        u8 mask = 0;
        u32 values[4] = {};
        for (u8 r = 0; r < 4; ++r) {
            if (!s.regs[r].known) continue;
            mask |= static_cast<u8>(1u << r);
            values[r] = s.regs[r].value;
        }
        // The callee is evaluated to its end before this path resumes. With an empty mask the call
        // returns at once, as there is no constant to follow.
        f_.harvest_contextual_callbacks(target, mask, values, depth_ + 1, false, flow_);
        const FunctionFinder::ThumbCallEffects effects = f_.thumb_call_effects(target, CpuMode::thumb, 0);
        if (!effects.valid) return false;
        // A register the callee may change must lose its value, or a stale constant could be taken
        // for a pointer later. R14 is cleared too, because BL overwrites it.
        for (u8 r = 0; r <= 13; ++r) {
            if ((effects.preserved & (1u << r)) == 0) s.regs[r] = {};
        }
        s.regs[14] = {};
        s.flags_known = false;
        s.pc = pc + 4;
        return true;
    }

    // A call through BX Rn with a known Rn: the value is a code pointer in the window.
    void veneer(const Value& reg) {
        const u32 target = reg.value & ~1u;
        const CpuMode mode = (reg.value & 1u) != 0 ? CpuMode::thumb : CpuMode::arm;
        u32 mapped = 0;
        if (!f_.in_ram_window(target) || !f_.map_addr_to_source(target, mapped) ||
            !f_.looks_like_code(target, mode, false))
            return;
        f_.add_callback_seed(target, mode);
        // The pointer came from a table: its neighbour may be a callback too.
        if (u64{reg.origin} >= u64{f_.base} + 4 && f_.can_read_at(reg.origin - 4, 4))
            f_.harvest_stored_callback(f_.read_u32(reg.origin - 4));
    }

    void data_processing(FlowState& s, const Instr& in) {
        const std::optional<u32> b = operand2(in.op2, s);
        std::optional<u32> a;
        // Only these operations accept the PC as first operand, and only with an immediate. The PC
        // reads as the instruction's address plus 4, rounded down to a word: at 0x1002 it gives
        // 0x1004.
        const bool pc_operand = in.op == IrOp::and_ || in.op == IrOp::eor || in.op == IrOp::sub ||
                                in.op == IrOp::add || in.op == IrOp::orr || in.op == IrOp::bic;
        if (in.rn == 15) {
            if (pc_operand && !in.op2.is_reg) a = (in.pc + 4) & ~3u;
        } else if (s.regs[in.rn].known) {
            a = s.regs[in.rn].value;
        }
        switch (in.op) {
        case IrOp::and_:
            if (a && b) {
                set(s, in.rd, {true, *a & *b, 0});
            } else if (a || b) {
                // Exactly one operand is known here, and it serves as the mask whichever side it
                // is on.
                split_and(s, in.rd, a ? *a : *b);
            } else {
                set(s, in.rd, {});
            }
            return;
        case IrOp::eor: case IrOp::sub: case IrOp::add: case IrOp::orr: case IrOp::bic: {
            if (!a || !b) {
                set(s, in.rd, {});
                return;
            }
            u32 r = 0;
            switch (in.op) {
            case IrOp::eor: r = *a ^ *b; break;
            case IrOp::sub: r = *a - *b; break;
            case IrOp::add: r = *a + *b; break;
            case IrOp::orr: r = *a | *b; break;
            default: r = *a & ~*b; break;
            }
            set(s, in.rd, {true, r, 0});
            return;
        }
        case IrOp::cmp:
            if (a && b) {
                // For 3 compared with 5, d is 0xFFFFFFFE: Z and C are clear, N is set and V is
                // clear, so both lt and cc hold.
                const u32 d = *a - *b;
                s.flags_known = true;
                s.z = *a == *b;
                s.c = *a >= *b;
                s.n = (d >> 31) != 0;
                // Overflow needs operands of different sign and a result whose sign differs from
                // the first operand's. 0x80000000 minus 1 gives 0x7FFFFFFF, so V is set while N is
                // clear, and lt still holds.
                s.v = (((*a ^ *b) & (*a ^ d)) >> 31) != 0;
            }
            return;
        // These write no register, and step() has already marked the flags unknown.
        case IrOp::tst: case IrOp::teq: case IrOp::cmn:
            return;
        case IrOp::mov: {
            const bool plain = in.op2.is_reg && in.op2.shift == armv4t::kShiftLsl && in.op2.shift_amount == 0 &&
                               !in.op2.shift_by_reg && in.op2.rm < 15;
            set(s, in.rd, b ? Value{true, *b, plain ? s.regs[in.op2.rm].origin : 0u} : Value{});
            return;
        }
        default:
            set(s, in.rd, {});
            return;
        }
    }

    // AND with a small known mask: every value the result can take is tried as a path.
    void split_and(FlowState& s, u8 rd, u32 mask) {
        // At most four set bits means at most 16 possible results. Wider masks give an unknown
        // value instead of a flood of paths.
        if (mask > 255 || std::popcount(mask) > 4 || rd >= 15) {
            set(s, rd, {});
            return;
        }
        // Walks the non-empty subsets of the mask in falling order: mask 5 gives 5, 4 and 1. The
        // result 0 is left to the current path, which carries on after the loop.
        for (u32 subset = mask; subset != 0; subset = (subset - 1) & mask) {
            FlowState copy = s;
            copy.regs[rd] = {true, subset, 0};
            push(copy, s.pc + 2, false);
        }
        s.regs[rd] = {true, 0, 0};
        s.flags_known = false;
    }

    // Stores are not remembered, so a later load from the same address still reads the image. A
    // word store of a known value, without writeback, offers that value as a possible callback.
    void transfer(FlowState& s, const Instr& in) {
        const bool store = in.op == IrOp::str || in.op == IrOp::strb || in.op == IrOp::strh;
        if (store) {
            if (in.op == IrOp::str && !in.writeback && in.rd < 15 && s.regs[in.rd].known)
                f_.harvest_stored_callback(s.regs[in.rd].value);
            if (in.writeback) set(s, in.mem_base, {});
            return;
        }
        std::optional<u32> address;
        // An address is formed only for pre-indexed transfers without writeback; other forms load
        // an unknown value.
        if (!in.writeback && in.pre_index) {
            std::optional<u32> base;
            if (in.mem_base == 15) {
                base = (in.pc + 4) & ~3u;
            } else if (s.regs[in.mem_base].known) {
                base = s.regs[in.mem_base].value;
            }
            std::optional<u32> offset;
            if (!in.offset_is_reg) {
                offset = in.offset_imm;
            } else if (in.offset_shift == armv4t::kShiftLsl && in.offset_rm < 15 && s.regs[in.offset_rm].known) {
                offset = s.regs[in.offset_rm].value << in.offset_shift_amount;
            }
            if (base && offset) address = in.up ? *base + *offset : *base - *offset;
        }
        if (in.writeback) set(s, in.mem_base, {});
        const u32 width = load_width(in.op);
        u32 mapped = 0;
        // A misaligned, unmapped or unreadable address does not end the path; only the destination
        // becomes unknown.
        if (!address || *address % width != 0 || !f_.map_addr_to_source(*address, mapped) ||
            !f_.can_read_at(*address, width)) {
            set(s, in.rd, {});
            return;
        }
        u32 value = 0;
        switch (in.op) {
        case IrOp::ldr: value = f_.read_u32(*address); break;
        case IrOp::ldrh: value = f_.read_u16(*address); break;
        // Sign extension through s16: 0x8000 becomes 0xFFFF8000.
        case IrOp::ldrsh: value = static_cast<u32>(static_cast<s32>(static_cast<s16>(f_.read_u16(*address)))); break;
        case IrOp::ldrb: value = f_.read_u8(*address); break;
        default: value = static_cast<u32>(static_cast<s32>(static_cast<s8>(f_.read_u8(*address)))); break;
        }
        set(s, in.rd, {true, value, in.op == IrOp::ldr ? *address : 0u});
    }

    FunctionFinder& f_;
    u32 start_;
    u32 depth_;
    FunctionFinder::CallbackFlow flow_;
    static constexpr u32 kUnchecked = 0xFFFF'FFFFu;
    static constexpr u32 kNoCode = 0xFFFF'FFFEu;

    std::vector<FlowState> pending_;
    u32 budget_ = kContextSteps;
    std::array<u32, kContextSpan / 2> code_ = filled(kUnchecked);

    static std::array<u32, kContextSpan / 2> filled(u32 v) {
        std::array<u32, kContextSpan / 2> a;
        a.fill(v);
        return a;
    }
};

const char* flow_word(FunctionFinder::CallbackFlow flow) {
    switch (flow) {
    case FunctionFinder::CallbackFlow::call_site: return "call-site";
    case FunctionFinder::CallbackFlow::byte_domain_call_site: return "byte-domain call-site";
    default: return "branch call-site";
    }
}

}  // namespace

void FunctionFinder::harvest_contextual_callbacks(u32 addr, u8 mask, const u32 (&values)[4], u32 depth,
                                                  bool branch, CallbackFlow flow) {
    // A branch context may start with no known register, but a call-site context needs at least
    // one constant to follow.
    if (depth > kMaxDepth || ram_window_empty() || (!branch && mask == 0)) return;
    u32 mapped = 0;
    if (addr % 2 != 0 || !map_addr_to_source(addr, mapped) || !can_read_at(addr, 2) || addr_in_data_range(addr))
        return;
    if (branch) {
        if (branch_contexts.size() >= kBranchContexts) {
            if (!branch_budget_reported) {
                std::fprintf(stderr,
                             "[finder] callback branch analysis budget exhausted; additional branch contexts "
                             "remain unexamined\n");
                branch_budget_reported = true;
            }
            return;
        }
        // Branch contexts are keyed by address alone, so a second visit with other register values
        // is skipped. Calls found inside are then charged to the branch call-site set.
        if (!branch_contexts.insert(addr).second) return;
        flow = CallbackFlow::branch_call_site;
    } else {
        ContextSet& set = flow == CallbackFlow::call_site               ? call_site_contexts
                          : flow == CallbackFlow::byte_domain_call_site ? byte_domain_contexts
                                                                        : branch_call_site_contexts;
        const size_t limit = flow == CallbackFlow::branch_call_site ? kBranchCallSiteContexts : kCallSiteContexts;
        // A full set refuses every further context, and the message is printed once per set.
        if (set.contexts.size() >= limit) {
            if (!set.budget_reported) {
                std::fprintf(stderr, "[finder] callback %s analysis budget exhausted; additional contexts remain "
                                     "unexamined\n",
                             flow_word(flow));
                set.budget_reported = true;
            }
            return;
        }
        // The key is the address, the mask and all four values. A repeated context stops here,
        // which also ends recursion between functions that pass the same constants.
        if (!set.contexts.insert(CallbackContext{addr, mask, values[0], values[1], values[2], values[3]}).second)
            return;
    }
    ++stats.contextual_contexts;
    FlowState initial;
    initial.pc = addr;
    for (u8 r = 0; r < 4; ++r) {
        if ((mask & (1u << r)) != 0) initial.regs[r] = {true, values[r], 0};
    }
    CallbackFlowEvaluation(*this, addr, depth, flow).run(initial);
}

}  // namespace vantle
