// Data processing (ops 1-16) as generated code: the shifter operand with its carry-out, the
// sixteen operations, their flags, and the writes of R15 (a run-time jump, or an exception
// return when S is set in a privileged mode). Mirrors interp_alu.cpp.
#include <string>
#include <vector>

#include "armv4t/lower.h"

namespace armv4t {

namespace {

std::string reg_text(u32 r) { return "g_cpu.R[" + std::to_string(r) + "]"; }

// Lines of a shift by the low byte of a register. The column layout is fixed so that
// generated sources stay comparable between builds.
std::string shift_by_register_lines(const Instr& in, const CodegenCtx& ctx, const std::string& ind,
                                    const std::string& rm, const std::string& op2,
                                    const std::string& co) {
    const std::string sfx = uniq_suffix(in);
    const std::string cnt = "_cnt" + sfx;
    const u32 rs = in.op2.shift_amount;
    const std::string sh = rs == 15 ? pc_expr(in.pc + (in.thumb ? 8u : 12u), ctx) : reg_text(rs);
    std::string out = ind + "uint32_t " + cnt + " = (" + sh + ") & 0xFFu;\n";
    if (in.op2.shift == kShiftRrx) {
        out += ind + "runtime_unimplemented_op(\"reg-shift RRX\", " + pc_expr(in.pc, ctx) + ");\n";
        out += ind + op2 + " = 0u; " + co + " = 0u;\n";
        return out;
    }
    out += ind + "if (" + cnt + " == 0)      { " + op2 + " = " + rm + "; " + co + " = cpsr_c(); }\n";
    const std::string zero_tail =
        ind + "else                                { " + op2 + " = 0u; " + co + " = 0u; }\n";
    switch (in.op2.shift) {
    case kShiftLsl:
        out += ind + "else if (" + cnt + " < 32) { " + op2 + " = " + rm + " << " + cnt + "; " + co +
               " = (" + rm + " >> (32u - " + cnt + ")) & 1u; }\n";
        out += ind + "else if (" + cnt + " == 32){ " + op2 + " = 0u; " + co + " = " + rm +
               " & 1u; }\n";
        out += zero_tail;
        break;
    case kShiftLsr:
        out += ind + "else if (" + cnt + " < 32) { " + op2 + " = " + rm + " >> " + cnt + "; " + co +
               " = (" + rm + " >> (" + cnt + " - 1u)) & 1u; }\n";
        out += ind + "else if (" + cnt + " == 32){ " + op2 + " = 0u; " + co + " = (" + rm +
               " >> 31) & 1u; }\n";
        out += zero_tail;
        break;
    case kShiftAsr:
        out += ind + "else if (" + cnt + " < 32) { " + op2 + " = (uint32_t)((int32_t)" + rm +
               " >> " + cnt + "); " + co + " = (" + rm + " >> (" + cnt + " - 1u)) & 1u; }\n";
        out += ind + "else                                { " + op2 + " = (" + rm +
               " & 0x80000000u) ? 0xFFFFFFFFu : 0u; " + co + " = (" + rm + " >> 31) & 1u; }\n";
        break;
    default:  // ROR
        out += ind + "else { uint32_t _n = " + cnt + " & 31u; if (_n == 0) { " + op2 + " = " + rm +
               "; " + co + " = (" + rm + " >> 31) & 1u; } else { " + op2 + " = (" + rm +
               " >> _n) | (" + rm + " << (32u - _n)); " + co + " = (" + op2 +
               " >> 31) & 1u; } }\n";
        break;
    }
    return out;
}

// Value and carry lines of a shift by a constant amount (LSR and ASR by 0 mean by 32).
std::string shift_by_constant_lines(const Instr& in, const std::string& ind, const std::string& rm,
                                    const std::string& op2, const std::string& co) {
    const u32 n = in.op2.shift_amount;
    const std::string ns = std::to_string(n);
    const std::string up = std::to_string(32 - n);
    const std::string down = std::to_string(n - 1);
    std::string value;
    std::string carry;
    switch (in.op2.shift) {
    case kShiftLsl:
        value = n == 0 ? rm : rm + " << " + ns;
        carry = n == 0 ? "cpsr_c()" : "(" + rm + " >> " + up + ") & 1u";
        break;
    case kShiftLsr:
        value = n == 0 ? "0u" : rm + " >> " + ns;
        carry = "(" + rm + " >> " + (n == 0 ? std::string("31") : down) + ") & 1u";
        break;
    case kShiftAsr:
        value = n == 0 ? "(" + rm + " & 0x80000000u) ? 0xFFFFFFFFu : 0u"
                       : "(uint32_t)((int32_t)" + rm + " >> " + ns + ")";
        carry = "(" + rm + " >> " + (n == 0 ? std::string("31") : down) + ") & 1u";
        break;
    case kShiftRor:
        if (n != 0) {
            value = "(" + rm + " >> " + ns + ") | (" + rm + " << " + up + ")";
            carry = "(" + op2 + " >> 31) & 1u";
            break;
        }
        [[fallthrough]];
    default:  // RRX
        value = "(" + rm + " >> 1) | (cpsr_c() << 31)";
        carry = rm + " & 1u";
        break;
    }
    return ind + op2 + " = " + value + ";\n" + ind + co + " = " + carry + ";\n";
}

// The override sites that can apply to this instruction. Relocated code may run at any site of
// its own area, so it tests them all at run time.
std::vector<u32> override_sites(const Instr& in, const CodegenCtx& ctx) {
    std::vector<u32> sites;
    if (!ctx.alu_override_sites) return sites;
    if (ctx.pc_base.empty()) {
        if (ctx.alu_override_sites->count(in.pc)) sites.push_back(in.pc);
        return sites;
    }
    const bool in_work_ram = in.pc >= 0x0200'0000u && in.pc <= 0x03FF'FFFFu;
    for (u32 site : *ctx.alu_override_sites) {  // std::set: ascending
        const u32 region = site >> 24;
        const bool same_area = in_work_ram ? (site >= 0x0200'0000u && site <= 0x03FF'FFFFu)
                                           : (region >= 8 && region <= 13);
        if (same_area) sites.push_back(site);
    }
    return sites;
}

Op2Code immediate_op2(const Instr& in, const CodegenCtx& ctx, const std::string& ind) {
    const std::string pc = pc_expr(in.pc, ctx);
    const std::string base = ctx.live_immediate ? "runtime_native_arm_immediate(" + pc + ")"
                                                : fmt_hex32(in.op2.imm);
    const std::string carry = in.op2.imm_carry == kCarryUnchanged ? "cpsr_c()"
                              : in.op2.imm_carry != 0             ? "1u"
                                                                  : "0u";
    const std::vector<u32> sites = override_sites(in, ctx);
    if (sites.empty()) return {{}, base, carry};

    std::string test;
    std::string otherwise;
    if (!ctx.pc_base.empty()) {
        test = "(";
        for (std::size_t i = 0; i < sites.size(); ++i) {
            if (i) test += " || ";
            test += pc + " == " + fmt_hex32(sites[i]);
        }
        test += ") ? ";
        otherwise = " : " + base;
    }
    const std::string imm = "_imm" + uniq_suffix(in);
    return {ind + "uint32_t " + imm + " = " + test + "runtime_thumb_alu_immediate(" + pc + ", " +
                base + ")" + otherwise + ";\n",
            imm, carry};
}

const char* result_template(IrOp op) {
    // A and B stand for the first and second operand.
    switch (op) {
    case IrOp::and_:
    case IrOp::tst: return "A & B";
    case IrOp::eor:
    case IrOp::teq: return "A ^ B";
    case IrOp::sub:
    case IrOp::cmp: return "A - B";
    case IrOp::rsb: return "B - A";
    case IrOp::add:
    case IrOp::cmn: return "A + B";
    case IrOp::adc: return "A + B + cpsr_c()";
    case IrOp::sbc: return "A - B - (1u - cpsr_c())";
    case IrOp::rsc: return "B - A - (1u - cpsr_c())";
    case IrOp::orr: return "A | B";
    case IrOp::mov: return "B";
    case IrOp::bic: return "A & ~(B)";
    default: return "~(B)";  // mvn
    }
}

std::string fill_template(const char* tmpl, const std::string& a, const std::string& b) {
    std::string out;
    for (const char* p = tmpl; *p; ++p) {
        if (*p == 'A') out += a;
        else if (*p == 'B') out += b;
        else out += *p;
    }
    return out;
}

std::string flags_call(IrOp op, const std::string& rn, const std::string& v,
                       const std::string& co, const std::string& r) {
    switch (op) {
    case IrOp::sub:
    case IrOp::cmp: return "arm_set_nzcv_sub(" + rn + ", " + v + ", " + r + ")";
    case IrOp::rsb: return "arm_set_nzcv_sub(" + v + ", " + rn + ", " + r + ")";
    case IrOp::add:
    case IrOp::cmn: return "arm_set_nzcv_add(" + rn + ", " + v + ", " + r + ")";
    case IrOp::adc: return "arm_set_nzcv_adc(" + rn + ", " + v + ", cpsr_c(), " + r + ")";
    case IrOp::sbc: return "arm_set_nzcv_sbc(" + rn + ", " + v + ", cpsr_c(), " + r + ")";
    case IrOp::rsc: return "arm_set_nzcv_sbc(" + v + ", " + rn + ", cpsr_c(), " + r + ")";
    default: return "arm_set_nzc_logic(" + r + ", " + co + ")";
    }
}

// MOV PC, LR with no shift amount: the one shape that may be a return to a native caller.
bool is_return_shape(const Instr& in) {
    return in.op == IrOp::mov && in.op2.is_reg && in.op2.rm == 14 && !in.op2.shift_by_reg &&
           in.op2.shift_amount == 0;
}

}  // namespace

Op2Code emit_op2(const Instr& in, const CodegenCtx& ctx, const std::string& ind) {
    if (!in.op2.is_reg) return immediate_op2(in, ctx, ind);
    const std::string sfx = uniq_suffix(in);
    const std::string rm = "_rm" + sfx;
    const std::string op2 = "_op2" + sfx;
    const std::string co = "_co" + sfx;
    const bool by_reg = in.op2.shift_by_reg != 0;
    // The extra cycle of a register-specified shift lets ARM see R15 one word further on.
    const std::string source = by_reg && in.op2.rm == 15 && !in.thumb
                                   ? pc_expr(in.pc + 12, ctx)
                                   : read_reg_expr(in.op2.rm, in, ctx);
    std::string out = ind + "uint32_t " + rm + " = " + source + ";\n";
    out += ind + "uint32_t " + op2 + ";\n";
    out += ind + "uint32_t " + co + ";\n";
    out += by_reg ? shift_by_register_lines(in, ctx, ind, rm, op2, co)
                  : shift_by_constant_lines(in, ind, rm, op2, co);
    return {out, op2, co};
}

bool emit_data_processing(std::string& out, const Instr& in, const CodegenCtx& ctx,
                          const std::string& ind) {
    if (!is_data_processing(in.op)) return false;
    const Op2Code b = emit_op2(in, ctx, ind);
    out += b.statements;

    const std::string sfx = uniq_suffix(in);
    const std::string r = "_r" + sfx;
    const std::string rn = "_rn" + sfx;
    if (in.op != IrOp::mov && in.op != IrOp::mvn) {
        const bool beside_reg_shift = in.op2.is_reg && in.op2.shift_by_reg;
        const std::string source = !in.thumb && in.rn == 15 && beside_reg_shift
                                       ? pc_expr(in.pc + 12, ctx)
                                       : read_reg_expr(in.rn, in, ctx);
        // THUMB ADD Rd, PC, #imm computes from the word-aligned PC.
        const char* align = in.thumb && in.rn == 15 && !in.op2.is_reg ? " & ~3u" : "";
        out += ind + "uint32_t " + rn + " = " + source + align + ";\n";
    }
    out += ind + "uint32_t " + r + ";\n";
    out += ind + r + " = " + fill_template(result_template(in.op), rn, b.value) + ";\n";

    const bool writes_result = !is_compare(in.op);
    const std::string cyc = cyc_var_for(in);
    if (in.set_flags) {
        // In a mode with an SPSR, S with rd 15 is an exception return and sets no flags.
        if (writes_result && in.rd == 15) {
            out += ind + "if (" + kPrivilegedTest + ") {\n";
            out += ind + "    " + cyc + " += runtime_exception_return_refill(" + r + ");\n";
            out += prefetch_jump_stmt(in, ind + "    ", ctx);
            out += ind + "    runtime_tick(" + cyc + ");\n";
            out += ind + "    runtime_exception_return(" + r + ");\n";
            out += ind + "    return;\n";
            out += ind + "}\n";
        }
        out += ind + flags_call(in.op, rn, b.value, b.carry, r) + ";\n";
        // The ARM compare into R15 copies the SPSR into the CPSR in a mode that has one, an
        // exception return to the next instruction with its refill (the interpreter's rule);
        // THUMB's CMP PC, Rm only sets the flags.
        if (!writes_result && in.rd == 15 && !in.thumb) {
            out += ind + "if (" + kPrivilegedTest + ") {\n";
            out += ind + "    " + cyc + " += 2u + runtime_exception_return_refill(" +
                   pc_expr(in.pc + 4, ctx) + ");\n";
            out += prefetch_jump_stmt(in, ind + "    ", ctx);
            out += ind + "    runtime_restore_cpsr_from_spsr();\n";
            out += ind + "}\n";
        }
    }
    if (!writes_result) return true;

    if (in.rd != 15) {
        out += ind + "g_cpu.R[" + std::to_string(in.rd) + "] = " + r + ";\n";
        return true;
    }
    const std::string pcv = "_pc" + sfx;
    out += ind + "uint32_t " + pcv + " = " + r + (in.thumb ? " & ~1u" : " & ~3u") + ";\n";
    out += ind + "g_cpu.R[15] = " + pcv + ";\n";
    out += dynamic_refill_stmt(in, pcv, in.thumb ? "1u" : "0u", ind);
    out += prefetch_jump_stmt(in, ind, ctx);
    out += ind + "runtime_tick(" + cyc + ");\n";
    if (is_return_shape(in)) out += ind + "if (runtime_call_should_return(" + pcv + ")) return;\n";
    out += ind + "VANTLE_TAIL_DISPATCH(" + pcv + ");\n";
    return true;
}

}  // namespace armv4t
