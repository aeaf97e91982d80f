// Text builders of the instruction lowering.
#include "armv4t/lower_context.h"

#include <cstdio>

namespace armv4t {

namespace {

std::string hex8(const char* prefix, u32 value, const char* suffix) {
    char buf[12];
    std::snprintf(buf, sizeof buf, "%08X", static_cast<unsigned>(value));
    return prefix + std::string(buf) + suffix;
}

// The wait-table row of a fetch: "s16", "n32" and so on.
std::string wait_row(bool thumb, bool sequential) {
    return std::string(sequential ? "s" : "n") + (thumb ? "16" : "32");
}

// "<n>u" for a constant wait text, or false.
bool constant_wait(const std::string& wait, u32& value) {
    if (wait.size() < 2 || wait.back() != 'u') return false;
    u32 v = 0;
    for (std::size_t i = 0; i + 1 < wait.size(); ++i) {
        if (wait[i] < '0' || wait[i] > '9') return false;
        v = v * 10 + static_cast<u32>(wait[i] - '0');
    }
    value = v;
    return true;
}

}  // namespace

std::string fmt_hex32(u32 value) { return hex8("0x", value, "u"); }

std::string lower_hex(u32 value) {
    char buf[12];
    std::snprintf(buf, sizeof buf, "%x", static_cast<unsigned>(value));
    return buf;
}

std::string uniq_suffix(const Instr& in) { return hex8("_", in.pc, ""); }

std::string cyc_var_for(const Instr& in) { return "_cyc" + uniq_suffix(in); }

std::string pc_expr(u32 address, const CodegenCtx& ctx) {
    if (ctx.pc_base.empty()) return fmt_hex32(address);
    return "(" + ctx.pc_base + " + " + fmt_hex32(address - ctx.range_start) + ")";
}

std::string fetch_wait_expr(u32 address, bool thumb, bool sequential) {
    if (address > 0x0FFF'FFFFu) return "0u";
    const u32 region = address >> 24;
    // Work RAM on the 16-bit bus, cartridge ROM and save memory have programmable waits.
    if (region == 2 || (region >= 8 && region <= 14)) {
        return "(uint32_t)g_runtime_waits." + wait_row(thumb, sequential) + "[" +
               std::to_string(region) + "]";
    }
    // A 32-bit fetch from palette or video memory takes two 16-bit accesses.
    if (!thumb && (region == 5 || region == 6)) return "1u";
    return "0u";
}

std::string cost_with_fetch(u32 cycles, u32 address, bool thumb, bool sequential,
                            const CodegenCtx& ctx) {
    // Relocatable code picks its row from the base address it actually runs at.
    const std::string wait =
        ctx.pc_base.empty()
            ? fetch_wait_expr(address, thumb, sequential)
            : "(uint32_t)g_runtime_waits." + wait_row(thumb, sequential) + "[(" + ctx.pc_base +
                  " >> 24) & 15u]";
    u32 folded = 0;
    if (constant_wait(wait, folded)) return std::to_string(cycles + folded) + "u";
    return std::to_string(cycles) + "u + " + wait;
}

std::string prefetch_adjust_stmt(const Instr& in, const std::string& cycles,
                                 const std::string& address, const std::string& indent,
                                 const CodegenCtx& ctx, const std::string& pc_flags) {
    if (in.pc < 0x0800'0000u || in.pc > 0x0DFF'FFFFu) return {};
    return indent + cyc_var_for(in) + " += runtime_prefetch_adjust(" + cycles + ", " + address +
           ", " + pc_expr(in.pc, ctx) + pc_flags + ", " + (in.thumb ? "1u" : "0u") + ");\n";
}

std::string prefetch_jump_stmt(const Instr& in, const std::string& indent, const CodegenCtx& ctx) {
    if (in.pc < 0x0800'0000u || in.pc > 0x0DFF'FFFFu) return {};
    return indent + cyc_var_for(in) + " += runtime_prefetch_jump(" + pc_expr(in.pc, ctx) + ", " +
           (in.thumb ? "1u" : "0u") + ");\n";
}

}  // namespace armv4t
