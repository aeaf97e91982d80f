// Branches as generated code: a target known now is reached by a goto inside the function, a
// direct or tail call of a named function, or the dispatcher; calls push their return address
// and leave the native frame when the callee does not come back to it. Computed targets (bx,
// the second half of a THUMB bl) go through the dispatcher. Mirrors interp_branch.cpp.
#include <cstdio>
#include <string>

#include "armv4t/lower.h"

namespace armv4t {

namespace {

std::string label_of(u32 address) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "L_%08X", static_cast<unsigned>(address));
    return buf;
}

// The named function at a target, when calls by name are possible.
const std::string* function_name(u32 target, const CodegenCtx& ctx) {
    if (ctx.names == nullptr || !ctx.pc_base.empty()) return nullptr;
    const auto it = ctx.names->find(u64{target} * 2 + ctx.thumb);
    return it == ctx.names->end() ? nullptr : &it->second;
}

// The ARM function a bx through R15 reaches (the THUMB veneer's "bx pc"), when it has a name.
const std::string* exchange_target_name(const Instr& in, const CodegenCtx& ctx) {
    if (in.rm != 15 || ctx.names == nullptr || !ctx.pc_base.empty()) return nullptr;
    const u32 target = in.pc + (in.thumb ? 4u : 8u);
    if ((target & 3u) != 0) return nullptr;
    const auto it = ctx.names->find(u64{target} * 2);
    return it == ctx.names->end() ? nullptr : &it->second;
}

// Wait states of refetching at a target known now; empty when there are none.
std::string refill_charge(u32 target, bool thumb, const CodegenCtx& ctx) {
    if (!ctx.pc_base.empty()) {
        return "runtime_refill_cycles(" + pc_expr(target, ctx) + ", " + (thumb ? "1u" : "0u") + ")";
    }
    if (target > 0x0FFF'FFFFu) return {};
    const u32 region = target >> 24;
    if (region == 2 || (region >= 8 && region <= 14)) {
        return fetch_wait_expr(target, thumb, false) + " + " + fetch_wait_expr(target, thumb, true);
    }
    if (!thumb && (region == 5 || region == 6)) return "2u";
    return {};
}

// The call protocol's check after the callee: a callee that left some other way ends this
// native frame too.
std::string call_check(const std::string& ret, const std::string& ind) {
    return ind + "if (g_cpu.R[15] != " + ret + ") { runtime_call_cancel_return(" + ret +
           "); return; }\n";
}

std::string tick_and_clear(const std::string& cyc, const std::string& ind) {
    return ind + "runtime_tick(" + cyc + ");\n" + ind + cyc + " = 0u;\n";
}

}  // namespace

std::string emit_direct_branch(u32 target, u32 address, bool link, u32 return_address, bool thumb,
                               const CodegenCtx& ctx, const std::string& ind) {
    Instr at;
    at.pc = address;
    at.thumb = thumb ? 1 : 0;
    const std::string cyc = cyc_var_for(at);
    const std::string tgt = pc_expr(target, ctx);
    std::string out;
    if (link) {
        out += ind + "g_cpu.R[14] = " + pc_expr((return_address & ~1u) | (thumb ? 1u : 0u), ctx) + ";\n";
    }
    out += ind + "g_cpu.R[15] = " + tgt + ";\n";
    const std::string refill = refill_charge(target, thumb, ctx);
    if (!refill.empty()) out += ind + cyc + " += " + refill + ";\n";
    out += prefetch_jump_stmt(at, ind, ctx);

    const bool in_block = target >= ctx.range_start && target < ctx.range_end;
    const bool labelled = ctx.labels != nullptr && ctx.labels->count(target) != 0;
    if (!link && in_block && (target < address || labelled)) {
        out += ind + "if (runtime_trace_enabled()) runtime_trace_event(RUNTIME_TRACE_BRANCH, " +
               pc_expr(address, ctx) + ", " + tgt + ", 0u, 0u);\n";
        // A straight region takes its next pass itself only where committing and beginning
        // again would: the branch's tick and the pass's most above the floor, the host-service
        // count short of its multiple. Otherwise the branch's own text runs it, outside.
        if (ctx.region_pass != 0) {
            out += ind + "if (!_region.again(" + std::to_string(ctx.region_pass) + "u, " + cyc +
                   ")) goto NR_EXIT_" + lower_hex(address) + ";\n";
            out += ind + "runtime_tick(" + cyc + ");\n";
            out += ind + "goto NR_PASS_" + lower_hex(target) + ";\n";
            return out;
        }
        out += ind + "runtime_tick(" + cyc + ");\n";
        // A loop region decides at its own label whether to run another iteration.
        if (ctx.loop_back_edge) {
            out += ind + "goto NR_AGAIN_" + lower_hex(target) + ctx.loop_label_suffix + ";\n";
            return out;
        }
        if (ctx.idle_branches != nullptr && ctx.idle_branches->count(address) != 0) {
            out += ind + "runtime_idle_backedge(" + tgt + ");\n";
        }
        if (ctx.ram_chunk != 0 &&
            (target - ctx.range_start) / ctx.ram_chunk != (address - ctx.range_start) / ctx.ram_chunk) {
            out += ind + "if (!runtime_native_ram_chain(" + tgt + ")) VANTLE_TAIL_DISPATCH(" + tgt + ");\n";
        }
        out += ind + "goto " + label_of(target) + ";\n";
        return out;
    }
    const std::string* name = function_name(target, ctx);
    if (link) {
        const std::string ret = pc_expr(return_address & ~1u, ctx);
        // A call to the next instruction only reads the program counter: nothing to return to.
        if (target != return_address) out += ind + "runtime_call_push_return(" + ret + ");\n";
        out += tick_and_clear(cyc, ind);
        out += name != nullptr ? ind + *name + "();\n" : ind + "runtime_dispatch(" + tgt + ");\n";
        out += call_check(ret, ind);
        return out;
    }
    out += ind + "runtime_tick(" + cyc + ");\n";
    // R15 holds the block's start already: the dispatcher re-enters it without nesting frames.
    if (target == ctx.range_start) out += ind + "return;\n";
    else if (name != nullptr) out += ind + "VANTLE_TAIL_CALL(" + *name + ");\n";
    else out += ind + "VANTLE_TAIL_DISPATCH(" + tgt + ");\n";
    return out;
}

bool emit_branch(std::string& out, const Instr& in, const CodegenCtx& ctx, const std::string& ind) {
    const bool thumb = in.thumb != 0;
    const auto jump_of = [&]() -> const u32* {
        if (ctx.bl_jumps == nullptr) return nullptr;
        const auto it = ctx.bl_jumps->find(in.pc);
        return it == ctx.bl_jumps->end() ? nullptr : &it->second;
    };
    switch (in.op) {
    case IrOp::b:
        out += emit_direct_branch(in.target, in.pc, false, 0, thumb, ctx, ind);
        return true;
    case IrOp::bl: {
        const u32 ret = in.pc + 4;
        if (const u32* jump = jump_of()) {
            // The callee never reads the link register: entered as a jump, with LR still set.
            out += ind + "g_cpu.R[14] = " + pc_expr(ret | (thumb ? 1u : 0u), ctx) + ";\n";
            out += emit_direct_branch(*jump, in.pc, false, 0, thumb, ctx, ind);
        } else {
            out += emit_direct_branch(in.target, in.pc, true, ret, thumb, ctx, ind);
        }
        return true;
    }
    case IrOp::bl_hi:
        out += ind + "g_cpu.R[14] = " + pc_expr(in.target, ctx) + ";\n";
        return true;
    case IrOp::bl_lo: {
        const u32 ret = in.pc + 2;
        if (const u32* jump = jump_of()) {
            out += ind + "g_cpu.R[14] = " + pc_expr(ret + 1, ctx) + ";\n";
            out += emit_direct_branch(*jump, in.pc, false, 0, thumb, ctx, ind);
            return true;
        }
        // The target comes from R14, which the first half left: known only at run time.
        const std::string bt = "_blt" + uniq_suffix(in);
        const std::string cyc = cyc_var_for(in);
        const std::string back = pc_expr(ret, ctx);
        out += ind + "uint32_t " + bt + " = (g_cpu.R[14] + " + fmt_hex32(in.aux_imm) + ") & ~1u;\n";
        out += ind + "g_cpu.R[14] = " + pc_expr(ret + 1, ctx) + ";\n";
        out += ind + "g_cpu.R[15] = " + bt + ";\n";
        out += ind + "runtime_call_push_return(" + back + ");\n";
        out += dynamic_refill_stmt(in, bt, "1u", ind);
        out += prefetch_jump_stmt(in, ind, ctx);
        out += tick_and_clear(cyc, ind);
        // Reached from its first half, the target is the one that half sets: called by name.
        const std::string* name = nullptr;
        u32 target = 0;
        if (ctx.bl_targets != nullptr) {
            const auto it = ctx.bl_targets->find(in.pc);
            if (it != ctx.bl_targets->end()) {
                target = it->second;
                name = function_name(target, ctx);
            }
        }
        if (name != nullptr) {
            out += ind + "if (" + bt + " == " + pc_expr(target, ctx) + ") " + *name + "(); else runtime_dispatch(" + bt + ");\n";
        } else {
            out += ind + "runtime_dispatch(" + bt + ");\n";
        }
        out += call_check(back, ind);
        return true;
    }
    case IrOp::bx: {
        const std::string v = "_bxt" + uniq_suffix(in);
        out += ind + "uint32_t " + v + " = " + read_reg_expr(in.rm, in, ctx) + ";\n";
        out += ind + "g_cpu.R[15] = " + v + " & ~1u;\n";
        out += ind + "if (" + v + " & 1u) g_cpu.cpsr |= CPSR_T_BIT; else g_cpu.cpsr &= ~CPSR_T_BIT;\n";
        out += dynamic_refill_stmt(in, v + " & ~1u", v + " & 1u", ind);
        out += prefetch_jump_stmt(in, ind, ctx);
        out += ind + "runtime_tick(" + cyc_var_for(in) + ");\n";
        if (in.rm == 14 || ctx.bx_may_return) {
            out += ind + "if (runtime_call_should_return(g_cpu.R[15])) return;\n";
        }
        if (const std::string* name = exchange_target_name(in, ctx)) {
            // bx pc: the target is known now, so it is called by name as a direct branch's is.
            out += ind + "if (runtime_trace_enabled()) runtime_trace_event(2u /* exchange */, " + v + " & ~1u, " + v +
                   ", 0u, 0u);\n";
            out += ind + "VANTLE_TAIL_CALL(" + *name + ");\n";
            return true;
        }
        out += ind + "VANTLE_TAIL_DISPATCH_WITH_EXCHANGE(" + v + ");\n";
        return true;
    }
    default: return false;
    }
}

}  // namespace armv4t
