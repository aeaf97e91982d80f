// Multiplies as generated code. The internal cycles depend on the multiplier's value, so they
// are counted at run time; flags change only in N and Z. Mirrors interp_multiply.cpp.
#include <string>

#include "armv4t/lower.h"

namespace armv4t {

namespace {

std::string reg_text(u32 r) { return "g_cpu.R[" + std::to_string(r) + "]"; }

// N from bit 63 and Z from all 64 bits; C and V keep their values.
std::string nz64_line(const std::string& sign_test, const std::string& value) {
    return "{ uint32_t _c = g_cpu.cpsr & ~(CPSR_N_BIT|CPSR_Z_BIT); if (" + sign_test +
           " >> 63) _c |= CPSR_N_BIT; if (" + value + " == 0) _c |= CPSR_Z_BIT; g_cpu.cpsr = _c; }\n";
}

// Low word first: a long multiply naming one register for both halves leaves the high word.
std::string long_result_lines(const Instr& in, const std::string& ind, const std::string& value,
                              const std::string& as_unsigned) {
    return ind + reg_text(in.rn) + " = (uint32_t)(" + as_unsigned + value + " & 0xFFFFFFFFu);\n" +
           ind + reg_text(in.rd) + " = (uint32_t)(" + as_unsigned + value + " >> 32);\n";
}

}  // namespace

bool emit_multiply(std::string& out, const Instr& in, const CodegenCtx& ctx, const std::string& ind) {
    const char* ending = nullptr;
    switch (in.op) {
    case IrOp::mul: ending = "], 1u, 0u);\n"; break;
    case IrOp::mla:
    case IrOp::smull: ending = "], 1u, 1u);\n"; break;
    case IrOp::umull: ending = "], 0u, 1u);\n"; break;
    case IrOp::umlal: ending = "], 0u, 2u);\n"; break;
    case IrOp::smlal: ending = "], 1u, 2u);\n"; break;
    default: return false;
    }
    const std::string sfx = uniq_suffix(in);
    const std::string mw = "_mw" + sfx, r = "_r" + sfx, p = "_p" + sfx, acc = "_acc" + sfx,
                      sum = "_sum" + sfx;
    const u32 multiplier = in.thumb && in.op == IrOp::mul ? in.rm : in.rs;
    out += ind + "uint32_t " + mw + " = runtime_mul_cycles(g_cpu.R[" + std::to_string(multiplier) +
           ending;
    // Inside a native region the cycles past one must fit what is left.
    if (ctx.native_region) {
        out += ind + "if (!_region.internal_fits(" + mw + ")) { _region.commit(); goto NR_REF_" + lower_hex(in.pc) +
               "; }\n";
    }
    out += ind + cyc_var_for(in) + " += " + mw + ";\n";
    out += prefetch_adjust_stmt(in, mw, "0u", ind, ctx);

    const std::string rm = reg_text(in.rm), rs = reg_text(in.rs);
    const std::string accumulator = ind + "uint64_t " + acc + " = ((uint64_t)" + reg_text(in.rd) +
                                    " << 32) | " + reg_text(in.rn) + ";\n";
    switch (in.op) {
    case IrOp::mul:
    case IrOp::mla:
        out += ind + "uint32_t " + r + " = " + rm + " * " + rs +
               (in.op == IrOp::mla ? " + " + reg_text(in.rn) : std::string()) + ";\n";
        out += ind + reg_text(in.rd) + " = " + r + ";\n";
        if (in.set_flags) out += ind + "arm_set_nz(" + r + ");\n";
        break;
    default: {  // the long forms
        const bool is_signed = in.op == IrOp::smull || in.op == IrOp::smlal;
        const std::string as_unsigned = is_signed ? "(uint64_t)" : "";
        out += ind + (is_signed ? "int64_t " + p + " = (int64_t)(int32_t)" + rm + " * (int64_t)(int32_t)" + rs
                                : "uint64_t " + p + " = (uint64_t)" + rm + " * (uint64_t)" + rs) +
               ";\n";
        if (in.op == IrOp::umull || in.op == IrOp::smull) {
            out += long_result_lines(in, ind, p, as_unsigned);
            if (in.set_flags) out += ind + nz64_line(as_unsigned + p, p);
            break;
        }
        out += accumulator;
        out += ind + "uint64_t " + sum + " = " + acc + " + " + as_unsigned + p + ";\n";
        out += long_result_lines(in, ind, sum, "");
        if (in.set_flags) out += ind + nz64_line(sum, sum);
        break;
    }
    }
    return true;
}

}  // namespace armv4t
