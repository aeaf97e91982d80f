// Loads, stores and swaps as generated code: addressing modes and base writeback of the single
// transfers, block transfers with their register lists, user-bank forms and loads of R15, and
// the swaps. Every access is charged when it is made, with the bus's own cycle count, and
// corrected for the cartridge prefetch buffer. Mirrors interp_memory.cpp and interp_block.cpp.
// Single transfers and swaps hand the bus functions the address as formed: they align it
// themselves, except in the 8-bit save region (armv4t::bus_unit_address).
#include <bit>
#include <string>

#include "armv4t/lower.h"

namespace armv4t {

namespace {

constexpr const char* kTrace = "if (runtime_trace_enabled()) runtime_trace_event(RUNTIME_TRACE_MEM_WRITE, ";

std::string reg_text(u32 r) { return "g_cpu.R[" + std::to_string(r) + "]"; }

// A loaded R15 keeps the instruction set: ARM clears bits 0-1, THUMB bit 0.
const char* pc_load_mask(const Instr& in) { return in.thumb ? " & ~1u" : " & ~3u"; }

// The offset register's value after its immediate shift (LSR and ASR by 0 mean by 32, ROR by
// 0 is RRX).
std::string offset_shift_line(const Instr& in, const std::string& off, const std::string& m) {
    const u32 n = in.offset_shift_amount;
    const bool by32 = n == 0 || n >= 32;
    const std::string ns = std::to_string(n);
    switch (in.offset_shift) {
    case kShiftLsl: return n == 0 ? off + " = " + m + ";\n" : off + " = " + m + " << " + ns + ";\n";
    case kShiftLsr: return by32 ? off + " = 0u;\n" : off + " = " + m + " >> " + ns + ";\n";
    case kShiftAsr:
        return by32 ? off + " = (" + m + " & 0x80000000u) ? 0xFFFFFFFFu : 0u;\n"
                    : off + " = (uint32_t)((int32_t)" + m + " >> " + ns + ");\n";
    case kShiftRor:
        if (n != 0) {
            return off + " = (" + m + " >> " + ns + ") | (" + m + " << " + std::to_string(32 - n) +
                   ");\n";
        }
        [[fallthrough]];
    default: return off + " = (" + m + " >> 1) | (cpsr_c() << 31);\n";
    }
}

// The end of a jump to a loaded R15: refill at the target, tick, dispatch.
std::string pc_jump_tail(const Instr& in, const std::string& target, const std::string& ind,
                         const CodegenCtx& ctx) {
    return dynamic_refill_stmt(in, target, in.thumb ? "1u" : "0u", ind) + prefetch_jump_stmt(in, ind, ctx) +
           ind + "runtime_tick(" + cyc_var_for(in) + ");\n";
}

std::string load_read_line(const Instr& in, const std::string& v, const std::string& ea) {
    switch (in.op) {
    case IrOp::ldr:
        return "{ uint32_t _w = bus_read_u32(" + ea + "); uint32_t _rot = (" + ea +
               " & 3u) * 8u; " + v + " = (_rot == 0u) ? _w : ((_w >> _rot) | (_w << (32u - _rot))); }\n";
    case IrOp::ldrb: return v + " = bus_read_u8(" + ea + ");\n";
    case IrOp::ldrh:
        return "{ uint32_t _h = bus_read_u16(" + ea + "); if (" + ea + " & 1u) " + v +
               " = ((_h >> 8) | (_h << 24)); else " + v + " = _h; }\n";
    case IrOp::ldrsb: return v + " = (uint32_t)(int32_t)(int8_t)bus_read_u8(" + ea + ");\n";
    default:  // ldrsh: an odd address loads the sign-extended byte
        return "if (" + ea + " & 1u) " + v + " = (uint32_t)(int32_t)(int8_t)bus_read_u8(" + ea +
               ");\n";
    }
}

u32 single_width(IrOp op) {
    switch (op) {
    case IrOp::ldr:
    case IrOp::str: return 4;
    case IrOp::ldrh:
    case IrOp::strh:
    case IrOp::ldrsh: return 2;
    default: return 1;
    }
}

bool is_load(IrOp op) {
    return op == IrOp::ldr || op == IrOp::ldrb || op == IrOp::ldrh || op == IrOp::ldrsb ||
           op == IrOp::ldrsh;
}

// The load of R15 from a block: with S in a mode with an SPSR an exception return, which takes
// the written-back base with it into the mode that executed the instruction.
std::string block_pc_load(const Instr& in, const std::string& pcl, const std::string& fb,
                          bool write_base, const std::string& ind, const CodegenCtx& ctx) {
    std::string out;
    if (in.block_user) {
        const std::string cyc = cyc_var_for(in);
        out += ind + "if (" + std::string(kPrivilegedTest) + ") { ";
        if (write_base) out += reg_text(in.block_base) + " = " + fb + "; ";
        out += cyc + " += runtime_exception_return_refill(" + pcl + " & ~1u); " +
               prefetch_jump_stmt(in, "", ctx) + "runtime_tick(" + cyc + "); runtime_exception_return(" + pcl +
               " & ~1u); return; }\n";
    }
    out += ind + "g_cpu.R[15] = " + pcl + pc_load_mask(in) + ";\n";
    return out;
}

std::string access_charge(const Instr& in, const std::string& mc, const std::string& address,
                          bool load, const std::string& ind, const CodegenCtx& ctx) {
    return ind + cyc_var_for(in) + " += " + mc + ";\n" +
           prefetch_adjust_stmt(in, load ? mc + " + 1u" : mc, address, ind, ctx);
}

void emit_empty_block(std::string& out, const Instr& in, const CodegenCtx& ctx,
                      const std::string& ind) {
    const std::string sfx = uniq_suffix(in);
    const std::string b = "_b" + sfx, a = "_a" + sfx, fb = "_fb" + sfx, mc = "_mc" + sfx;
    const bool load = in.op == IrOp::ldm;
    out += ind + "uint32_t " + b + " = " + reg_text(in.block_base) + ";\n";
    if (in.block_up) {
        out += ind + "uint32_t " + a + " = " + b + (in.block_pre ? " + 4u" : "") + ";\n";
        out += ind + "uint32_t " + fb + " = " + b + " + 0x40u;\n";
    } else {
        out += ind + "uint32_t " + a + " = " + b + (in.block_pre ? " - 0x40u" : " - 0x3Cu") + ";\n";
        out += ind + "uint32_t " + fb + " = " + b + " - 0x40u;\n";
    }
    out += ind + "uint32_t " + mc + " = runtime_mem_cycles(" + a + " & ~3u, 4u, 0u);\n";
    out += access_charge(in, mc, a, load, ind, ctx);
    const std::string writeback =
        in.block_writeback ? ind + reg_text(in.block_base) + " = " + fb + ";\n" : std::string();
    if (load) {
        const std::string pcl = "_pc" + sfx;
        out += ind + "uint32_t " + pcl + " = bus_read_u32(" + a + " & ~3u);\n";
        out += writeback;
        out += block_pc_load(in, pcl, fb, false, ind, ctx);
        out += pc_jump_tail(in, "g_cpu.R[15]", ind, ctx);
        out += ind + "VANTLE_TAIL_DISPATCH(g_cpu.R[15]);\n";
        return;
    }
    const std::string sv = stm_pc_store_value(in, ctx);
    out += ind + kTrace + pc_expr(in.pc, ctx) + ", " + a + " & ~3u, " + sv + ", 4u);\n";
    out += ind + "bus_write_u32(" + a + " & ~3u, " + sv + ");\n";
    out += writeback;
}

}  // namespace

std::string stm_pc_store_value(const Instr& in, const CodegenCtx& ctx) {
    if (!in.thumb) return pc_expr(in.pc + 12, ctx);
    if (!ctx.pc_base.empty()) return "((" + pc_expr(in.pc + 4, ctx) + " & ~2u) + 4u)";
    return fmt_hex32(((in.pc + 4) & ~2u) + 4);
}

bool emit_memory(std::string& out, const Instr& in, const CodegenCtx& ctx, const std::string& ind) {
    if (!is_single_transfer(in.op)) return false;
    const std::string sfx = uniq_suffix(in);
    const std::string base = "_base" + sfx, off = "_off" + sfx, ea = "_ea" + sfx,
                      post = "_post" + sfx, mc = "_mc" + sfx;
    const u32 width = single_width(in.op);
    const bool load = is_load(in.op);

    out += ind + "uint32_t " + base + " = " + read_reg_expr(in.mem_base, in, ctx) +
           (in.thumb && in.mem_base == 15 ? " & ~3u" : "") + ";\n";
    out += ind + "uint32_t " + off + ";\n";
    if (!in.offset_is_reg) {
        out += ind + off + " = " + fmt_hex32(in.offset_imm) + ";\n";
    } else {
        const std::string m = "_morm" + sfx;
        const std::string value = in.offset_rm == 15 ? pc_expr(in.pc + (in.thumb ? 4u : 8u), ctx)
                                                     : reg_text(in.offset_rm);
        out += ind + "uint32_t " + m + " = " + value + ";\n";
        out += ind + offset_shift_line(in, off, m);
    }
    const char* sign = in.up ? " + " : " - ";
    out += ind + "uint32_t " + ea + " = " + (in.pre_index ? base + sign + off : base) + ";\n";
    out += ind + "uint32_t " + post + " = " + base + sign + off + ";\n";
    if (ctx.native_region) {
        out += ind + "if (!_region.memory_range(" + ea + ", " + std::to_string(width) + "u, " +
               (load ? "false" : "true") + ")) { _region.commit(); goto NR_REF_" + lower_hex(in.pc) +
               "; }\n";
    }
    out += ind + "uint32_t " + mc + " = runtime_mem_cycles(" + ea + ", " + std::to_string(width) +
           "u, 0u);\n";
    out += access_charge(in, mc, ea, load, ind, ctx);
    const std::string writeback_value = in.pre_index ? ea : post;

    if (load) {
        const std::string v = "_v" + sfx;
        out += ind + "uint32_t " + v + ";\n";
        out += ind + load_read_line(in, v, ea);
        if (in.op == IrOp::ldrsh) {
            out += ind + "else " + v + " = (uint32_t)(int32_t)(int16_t)bus_read_u16(" + ea + ");\n";
        }
        // Constants on both sides: a load into the base keeps the loaded value.
        if (in.writeback) {
            out += ind + "if (" + std::to_string(in.mem_base) + "u != " + std::to_string(in.rd) +
                   "u) " + reg_text(in.mem_base) + " = " + writeback_value + ";\n";
        }
        if (in.rd != 15) {
            out += ind + reg_text(in.rd) + " = " + v + ";\n";
            return true;
        }
        const std::string target = v + pc_load_mask(in);
        out += ind + "g_cpu.R[15] = " + target + ";\n";
        out += pc_jump_tail(in, target, ind, ctx);
        out += ind + "VANTLE_TAIL_DISPATCH(" + target + ");\n";
        return true;
    }

    const std::string sv = in.rd == 15 ? pc_expr(in.pc + 12, ctx) : reg_text(in.rd);
    const std::string pc = pc_expr(in.pc, ctx);
    switch (in.op) {
    case IrOp::strb:
        out += ind + kTrace + pc + ", " + ea + ", (uint32_t)(" + sv + " & 0xFFu), 1u);\n";
        out += ind + "bus_write_u8(" + ea + ", (uint8_t)(" + sv + " & 0xFFu));\n";
        break;
    case IrOp::strh:
        out += ind + kTrace + pc + ", " + ea + " & ~1u, (uint32_t)(" + sv + " & 0xFFFFu), 2u);\n";
        out += ind + "bus_write_u16(" + ea + ", (uint16_t)(" + sv + " & 0xFFFFu));\n";
        break;
    default:
        out += ind + kTrace + pc + ", " + ea + " & ~3u, " + sv + ", 4u);\n";
        out += ind + "bus_write_u32(" + ea + ", " + sv + ");\n";
        break;
    }
    if (in.writeback) out += ind + reg_text(in.mem_base) + " = " + writeback_value + ";\n";
    return true;
}

void emit_block_transfer(std::string& out, const Instr& in, const CodegenCtx& ctx,
                         const std::string& ind) {
    if (in.reg_list == 0) {
        emit_empty_block(out, in, ctx, ind);
        return;
    }
    const std::string sfx = uniq_suffix(in);
    const std::string b = "_b" + sfx, a = "_a" + sfx, fb = "_fb" + sfx, lo = "_lo" + sfx,
                      ba = "_ba" + sfx, pcl = "_pc" + sfx;
    const u32 list = in.reg_list;
    const u32 rn = in.block_base;
    const u32 n = static_cast<u32>(std::popcount(list));
    const bool load = in.op == IrOp::ldm;
    const bool base_in_list = ((list >> rn) & 1u) != 0;
    const bool write_base = in.block_writeback && !(load && base_in_list);

    out += ind + "uint32_t " + b + " = " + reg_text(rn) + ";\n";
    if (in.block_up) {
        out += ind + "uint32_t " + a + " = " + b + (in.block_pre ? " + 4u" : "") + ";\n";
    } else {
        out += ind + "uint32_t " + a + " = " + b + " - " + std::to_string(in.block_pre ? 4 * n : 4 * n - 4) +
               "u;\n";
    }
    out += ind + "uint32_t " + fb + " = " + b + (in.block_up ? " + " : " - ") + std::to_string(4 * n) +
           "u;\n";
    out += ind + "uint32_t " + lo + " = " + a + ";\n";
    out += ind + "uint32_t " + ba + " = 0u;\n";

    const u32 highest = 31u - static_cast<u32>(std::countl_zero(list));
    bool first = true;
    for (u32 i = 0; i < 16; ++i) {
        if (((list >> i) & 1u) == 0) continue;
        out += ind + ba + " += runtime_mem_cycles(" + a + " & ~3u, 4u, " + (first ? "0u" : "1u") +
               ");\n";
        if (i == highest) out += access_charge(in, ba, lo, load, ind, ctx);
        if (load) {
            if (i == 15) {
                out += ind + "uint32_t " + pcl + " = bus_read_u32(" + a + " & ~3u);\n";
                out += block_pc_load(in, pcl, fb, write_base, ind, ctx);
            } else if (in.block_user && (list & 0x8000u) == 0) {
                out += ind + "runtime_write_user_reg(" + std::to_string(i) + "u, bus_read_u32(" + a +
                       " & ~3u));\n";
            } else {
                out += ind + reg_text(i) + " = bus_read_u32(" + a + " & ~3u);\n";
            }
        } else {
            std::string sv;
            if (i == 15) sv = stm_pc_store_value(in, ctx);
            else if (in.block_writeback && i == rn && (list & ((1u << i) - 1u)) != 0) sv = fb;
            else if (in.block_user) sv = "runtime_read_user_reg(" + std::to_string(i) + "u)";
            else sv = reg_text(i);
            out += ind + kTrace + pc_expr(in.pc, ctx) + ", " + a + " & ~3u, " + sv + ", 4u);\n";
            out += ind + "bus_write_u32(" + a + " & ~3u, " + sv + ");\n";
        }
        out += ind + a + " += 4u;\n";
        first = false;
    }
    if (write_base) out += ind + reg_text(rn) + " = " + fb + ";\n";
    if (load && (list & 0x8000u) != 0) {
        out += pc_jump_tail(in, "g_cpu.R[15]", ind, ctx);
        if (rn == 13) out += ind + "if (runtime_call_should_return(g_cpu.R[15])) return;\n";
        out += ind + "VANTLE_TAIL_DISPATCH(g_cpu.R[15]);\n";
    }
}

void emit_swap(std::string& out, const Instr& in, const CodegenCtx& ctx, const std::string& ind) {
    const std::string sfx = uniq_suffix(in);
    const std::string a = "_a" + sfx, o = "_o" + sfx, sa = "_sa" + sfx;
    const bool word = in.op == IrOp::swp;
    const std::string pc = pc_expr(in.pc, ctx);
    const std::string rm = reg_text(in.rm);
    out += ind + "uint32_t " + a + " = " + reg_text(in.rn) + ";\n";
    out += ind + "uint32_t " + sa + " = runtime_mem_cycles(" + a + (word ? " & ~3u, 4u" : ", 1u") +
           ", 0u);\n";
    // One non-sequential read and one non-sequential write.
    out += ind + cyc_var_for(in) + " += 2u * " + sa + ";\n";
    out += prefetch_adjust_stmt(in, "2u * " + sa + " + 1u", a, ind, ctx, " | 2u /* fetch after charged sequential */");
    if (word) {
        out += ind + "uint32_t " + o + " = bus_read_u32(" + a + ");\n";
        out += ind + "{ uint32_t _rot = (" + a + " & 3u) * 8u; if (_rot) " + o + " = (" + o +
               " >> _rot) | (" + o + " << (32u - _rot)); }\n";
        out += ind + kTrace + pc + ", " + a + " & ~3u, " + rm + ", 4u);\n";
        out += ind + "bus_write_u32(" + a + ", " + rm + ");\n";
    } else {
        out += ind + "uint8_t " + o + " = bus_read_u8(" + a + ");\n";
        out += ind + kTrace + pc + ", " + a + ", (uint32_t)(" + rm + " & 0xFFu), 1u);\n";
        out += ind + "bus_write_u8(" + a + ", (uint8_t)(" + rm + " & 0xFFu));\n";
    }
    out += ind + reg_text(in.rd) + " = " + o + ";\n";
}

}  // namespace armv4t
