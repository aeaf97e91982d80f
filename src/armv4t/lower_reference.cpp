// The per-instruction frame of lowered code and its dispatch by operation: prologue, cycle
// variable, condition block, the family lowering (or the unsupported-operation stop), and the
// closing program-counter store and tick. Software interrupts and PSR moves are lowered here.
#include <cstdio>
#include <stdexcept>

#include "armv4t/cycles.h"
#include "armv4t/format.h"
#include "armv4t/lower.h"

namespace armv4t {

namespace {

constexpr const char* kLiveImmediateRefused =
    "live ARM immediate requires a guarded AL non-S MOV/ADD without PC operands";
constexpr const char* kPcBaseRefused = "runtime PC base requires canonical RAM/cartridge IR";

// Only these shapes may have their immediate re-read from guest memory at run time.
bool live_immediate_allowed(const Instr& in, const CodegenCtx& ctx) {
    if (ctx.pc_base.empty() || in.thumb || in.undefined || in.cond != Cond::always ||
        in.op2.is_reg) {
        return false;
    }
    switch (in.op) {
    case IrOp::cmp: return in.rn != 15;
    case IrOp::mov: return !in.set_flags && in.rd != 15;
    case IrOp::and_:
    case IrOp::add: return !in.set_flags && in.rd != 15 && in.rn != 15;
    default: return false;
    }
}

// Relocatable code must stay inside one work-RAM or cartridge area.
bool pc_base_allowed(const Instr& in, const CodegenCtx& ctx) {
    const u32 region = in.pc >> 24;
    const bool canonical = region == 2 || region == 3 || (region >= 8 && region <= 13);
    return canonical && region == (ctx.range_start >> 24);
}

// Operations whose write of R15 costs the two extra refill cycles.
bool refills_on_rd15(IrOp op) {
    switch (op) {
    case IrOp::ldr:
    case IrOp::ldrb:
    case IrOp::ldrh:
    case IrOp::ldrsb:
    case IrOp::ldrsh: return true;
    default: return is_data_processing(op) && !is_compare(op);
    }
}

u32 base_cycles(const Instr& in) {
    u32 m = static_cast<u32>(instr_cycle_base(in.op));
    if (in.op2.is_reg && in.op2.shift_by_reg) m += 1;
    if (refills_on_rd15(in.op) && in.rd == 15) m += 2;
    if (in.op == IrOp::ldm && (in.reg_list == 0 || (in.reg_list & 0x8000u) != 0)) m += 2;
    return m;
}

std::string quoted(const char* text) { return std::string("\"") + text + "\""; }

void emit_psr_move(std::string& out, const Instr& in, const std::string& ind) {
    const char* side = in.use_spsr ? "spsr" : "cpsr";
    if (in.op == IrOp::mrs) {
        out += ind + "g_cpu.R[" + std::to_string(in.rd) + "] = runtime_mrs_" + side + "();\n";
        return;
    }
    const std::string v = "_msrv" + uniq_suffix(in);
    out += ind + "uint32_t " + v + ";\n";
    out += ind + v + " = " +
           (in.op2.is_reg ? "g_cpu.R[" + std::to_string(in.op2.rm) + "]" : fmt_hex32(in.op2.imm)) +
           ";\n";
    out += ind + "runtime_msr_" + side + "(" + v + ", " + std::to_string(in.psr_mask) + "u);\n";
}

// The family lowering of the operation; false when there is none for it yet.
bool emit_operation(std::string& out, const Instr& in, const CodegenCtx& ctx,
                    const std::string& ind, const std::string& next) {
    if (is_data_processing(in.op)) return emit_data_processing(out, in, ctx, ind);
    if (is_single_transfer(in.op)) return emit_memory(out, in, ctx, ind);
    if (is_multiply(in.op)) return emit_multiply(out, in, ctx, ind);
    if (emit_branch(out, in, ctx, ind)) return true;
    switch (in.op) {
    case IrOp::ldm:
    case IrOp::stm: emit_block_transfer(out, in, ctx, ind); return true;
    case IrOp::swp:
    case IrOp::swpb: emit_swap(out, in, ctx, ind); return true;
    case IrOp::swi:
        out += ind + "g_cpu.R[15] = " + next + ";\n";
        out += ind + "VANTLE_TAIL_SWI(" + fmt_hex32(in.aux_imm) + ");\n";
        return true;
    case IrOp::mrs:
    case IrOp::msr: emit_psr_move(out, in, ind); return true;
    default: return false;  // blx, which no decoder produces
    }
}

}  // namespace

std::string read_reg_expr(u32 r, const Instr& in, const CodegenCtx& ctx) {
    if (r == 15) return pc_expr(in.pc + (in.thumb ? 4u : 8u), ctx);
    return "g_cpu.R[" + std::to_string(r) + "]";
}

std::string dynamic_refill_stmt(const Instr& in, const std::string& target,
                                const std::string& thumb_text, const std::string& indent) {
    return indent + cyc_var_for(in) + " += runtime_refill_cycles(" + target + ", " + thumb_text +
           ");\n";
}

std::string yield_test_line(const Instr& in) {
    return in.thumb != 0 ? "    if (runtime_should_yield_thumb()) return;\n" : "    if (runtime_should_yield_arm()) return;\n";
}

std::string emit_reference_instr(const Instr& in, const CodegenCtx& ctx, bool* no_lowering) {
    if (no_lowering) *no_lowering = false;
    if (ctx.live_immediate && !live_immediate_allowed(in, ctx)) {
        throw std::invalid_argument(kLiveImmediateRefused);
    }
    if (!ctx.pc_base.empty() && !pc_base_allowed(in, ctx)) {
        throw std::invalid_argument(kPcBaseRefused);
    }

    const bool thumb = in.thumb != 0;
    const std::string pc = pc_expr(in.pc, ctx);
    std::string out;
    if (in.undefined) {
        out += "    /* undefined instruction at 0x" + lower_hex(in.pc) + " */\n";
        out += "    runtime_unimplemented_op(" + quoted("undefined") + ", " + pc + ");\n";
        out += "    return;\n";
        return out;
    }

    const std::string next = pc_expr(in.pc + (thumb ? 2u : 4u), ctx);
    // A skipped instruction costs one sequential fetch.
    const std::string skip_cost = cost_with_fetch(1, in.pc, thumb, true, ctx);
    if (in.cond == Cond::nv) {
        out += "    /* cond NV: never executes */\n";
        out += "    g_cpu.R[15] = " + pc + ";\n";
        out += "    if (g_runtime_insn_trace) runtime_insn_fp();\n";
        out += "    g_cpu.R[15] = " + next + ";\n";
        out += "    runtime_tick(" + skip_cost + ");\n";
        return out;
    }

    out += "    g_cpu.R[15] = " + pc + ";\n";
    out += gated_test_lines(in, ctx);

    // A software interrupt charges its entry inside the runtime.
    const std::string cost =
        in.op == IrOp::swi
            ? std::string()
            : cost_with_fetch(base_cycles(in), in.pc, thumb, !next_fetch_nonsequential(in.op), ctx);
    const bool conditional = in.cond != Cond::always;
    const bool init_is_cost = !conditional && !cost.empty();
    const std::string cyc = cyc_var_for(in);
    out += "    uint32_t " + cyc + " = " + (init_is_cost ? cost : skip_cost) + ";\n";

    std::string ind = "    ";
    // Inside a native region a conditional ALU instruction that leaves the flags alone runs
    // whatever its condition, then keeps or drops its result: the compiler selects instead of
    // branching on a guest condition that may go either way each time (a division's
    // conditional subtracts). Flag-setting ones keep the branch: four selects cost more than
    // the branches they save.
    const bool selected =
        conditional && ctx.native_region && is_data_processing(in.op) && !is_compare(in.op) && !in.set_flags && in.rd != 15;
    const std::string sfx = uniq_suffix(in);
    const std::string rd = "g_cpu.R[" + std::to_string(in.rd) + "]";
    if (selected) {
        out += "    {\n";
        out += "        const int _p" + sfx + " = arm_cond_passes(0x" + lower_hex(static_cast<u32>(in.cond)) + "u);\n";
        out += "        const uint32_t _kc" + sfx + " = " + cyc + ";\n";
        out += "        const uint32_t _kd" + sfx + " = " + rd + ";\n";
        ind = "        ";
    } else if (conditional) {
        out += "    if (arm_cond_passes(0x" + lower_hex(static_cast<u32>(in.cond)) + "u)) {\n";
        ind = "        ";
    }
    if (!init_is_cost && !cost.empty()) out += ind + cyc + " = " + cost + ";\n";

    if (!emit_operation(out, in, ctx, ind, next)) {
        out += ind + "runtime_unimplemented_op(" + quoted(ir_op_name(in.op)) + ", " + pc + ");\n";
        out += ind + "return;\n";
        if (no_lowering) *no_lowering = true;
    }

    if (selected) {
        out += ind + cyc + " = vantle_region_select(_p" + sfx + ", " + cyc + ", _kc" + sfx + ");\n";
        out += ind + rd + " = vantle_region_select(_p" + sfx + ", " + rd + ", _kd" + sfx + ");\n";
    }
    // Written also after a lowering that always leaves the function.
    if (conditional) out += "    }\n";
    out += "    g_cpu.R[15] = " + next + ";\n";
    out += "    runtime_tick(" + cyc + ");\n";
    return out;
}

}  // namespace armv4t
