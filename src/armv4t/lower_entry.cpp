// The entry into instruction lowering: the reference text outside native regions; inside one,
// a gate on what the region may hold, then the text stripped of its yield and trace lines with
// the runtime's names turned into the region's own.
#include <cctype>
#include <stdexcept>
#include <unordered_map>

#include "armv4t/lower.h"

namespace armv4t {

namespace {

constexpr const char* kGateRefused = "Unsupported bounded native-region instruction";
constexpr const char* kNoLowering = "Native-region instruction shape has no lowering";

// Names the region's code reaches through its own object instead of the runtime. g_cpu is
// not among them: the region block binds a local g_cpu to its register copy.
const std::unordered_map<std::string, std::string>& replacements() {
    static const std::unordered_map<std::string, std::string> table = [] {
        std::unordered_map<std::string, std::string> t;
        t["g_runtime_waits"] = "_region.waits";
        t["g_runtime_insn_trace"] = "_region.insn_trace";
        for (const char* cpu : {"arm_cond_passes", "arm_shift_lsl", "arm_shift_lsr", "arm_shift_asr",
                                "arm_shift_ror", "arm_set_nz", "arm_set_nzc_logic", "arm_set_nzcv_add",
                                "arm_set_nzcv_adc", "arm_set_nzcv_sub", "arm_set_nzcv_sbc", "cpsr_n",
                                "cpsr_z", "cpsr_c", "cpsr_v"}) {
            t[cpu] = std::string("_region.cpu.") + cpu;
        }
        for (const char* own : {"bus_read_u8", "bus_read_u16", "bus_read_u32", "bus_write_u8",
                                "bus_write_u16", "bus_write_u32", "runtime_should_yield", "runtime_tick",
                                "runtime_trace_enabled", "runtime_insn_fp", "runtime_mem_cycles",
                                "runtime_prefetch_adjust", "runtime_prefetch_jump"}) {
            t[own] = std::string("_region.") + own;
        }
        return t;
    }();
    return table;
}

bool writes_r15(const Instr& in) {
    if (in.writes_pc || in.rd == 15) return true;
    return is_single_transfer(in.op) && in.writeback && in.mem_base == 15;
}

void remove_all(std::string& text, const std::string& line) {
    for (std::size_t at = text.find(line); at != std::string::npos; at = text.find(line, at)) {
        text.erase(at, line.size());
    }
}

// Removes each trace call with the rest of its line; the indentation before it stays.
void remove_trace_calls(std::string& text) {
    static const std::string call = "if (runtime_trace_enabled()) runtime_trace_event(";
    for (std::size_t at = text.find(call); at != std::string::npos; at = text.find(call, at)) {
        const std::size_t end = text.find('\n', at);
        text.erase(at, end == std::string::npos ? std::string::npos : end + 1 - at);
    }
}

bool identifier_char(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_';
}

}  // namespace

std::string native_region_rename(const std::string& text) {
    const auto& table = replacements();
    std::string out;
    out.reserve(text.size() + text.size() / 4);
    for (std::size_t i = 0; i < text.size();) {
        if (!identifier_char(text[i])) {
            out += text[i++];
            continue;
        }
        std::size_t end = i;
        while (end < text.size() && identifier_char(text[end])) ++end;
        const std::string run = text.substr(i, end - i);
        const auto it = table.find(run);
        out += it != table.end() ? it->second : run;
        i = end;
    }
    return out;
}

bool ArmCodegen::leaves_native_region(const Instr& in) {
    if (in.undefined || in.cond == Cond::always || in.cond == Cond::nv) return false;
    return (in.op == IrOp::b && !in.link) || in.op == IrOp::bx;
}

namespace {

// A conditional branch inside a region: not taken, it costs what any skipped instruction
// costs; taken, the region ends before it (NR_EXIT_<address>, where the emitter commits) and
// the branch's own text runs it.
std::string region_exit_text(const Instr& in, const CodegenCtx& ctx) {
    const bool thumb = in.thumb != 0;
    std::string text = "    g_cpu.R[15] = " + pc_expr(in.pc, ctx) + ";\n";
    text += "    if (arm_cond_passes(0x" + lower_hex(static_cast<u32>(in.cond)) + "u)) goto NR_EXIT_" + lower_hex(in.pc) + ";\n";
    text += "    g_cpu.R[15] = " + pc_expr(in.pc + (thumb ? 2u : 4u), ctx) + ";\n";
    text += "    runtime_tick(" + cost_with_fetch(1, in.pc, thumb, true, ctx) + ");\n";
    return native_region_rename(text);
}

}  // namespace

bool ArmCodegen::supports_native_region(const Instr& in) {
    if (in.undefined || writes_r15(in)) return false;
    if (is_data_processing(in.op) || is_single_transfer(in.op)) return true;
    // Short multiplies write one register and, setting flags, N and Z alone; long ones two
    // registers and no flags (their N and Z text writes the status word itself).
    if (in.op == IrOp::mul || in.op == IrOp::mla) return true;
    return is_multiply(in.op) && !in.set_flags && in.rn != 15;
}

std::string ArmCodegen::emit_instr(const Instr& in, const CodegenCtx& ctx, bool* no_lowering) {
    if (!ctx.native_region) return emit_reference_instr(in, ctx, no_lowering);
    const bool override_site = ctx.alu_override_sites != nullptr && ctx.alu_override_sites->count(in.pc) != 0;
    const bool pass_branch = ctx.region_pass != 0 && in.op == IrOp::b && !in.link;
    const bool loop_branch = (ctx.loop_back_edge && in.op == IrOp::b && !in.link) || pass_branch;
    if (leaves_native_region(in) && !loop_branch) {
        if (override_site) throw std::invalid_argument(kGateRefused);
        if (no_lowering) *no_lowering = false;
        return region_exit_text(in, ctx);
    }
    // RAM code (a run-time PC base, immediates read live) runs in regions only as straight blocks
    // (a block's passes included).
    if ((!supports_native_region(in) && !loop_branch) || (!ctx.pc_base.empty() && loop_branch && !pass_branch) ||
        override_site) {
        throw std::invalid_argument(kGateRefused);
    }
    bool missing = false;
    std::string text = emit_reference_instr(in, ctx, &missing);
    if (missing) throw std::invalid_argument(kNoLowering);
    if (no_lowering) *no_lowering = false;
    remove_all(text, yield_test_line(in));
    remove_all(text, "    if (g_runtime_insn_trace) runtime_insn_fp();\n");
    remove_trace_calls(text);
    return native_region_rename(text);
}

EmittedBlock ArmCodegen::emit_block(const std::vector<Instr>& instructions, const CodegenCtx& ctx) {
    EmittedBlock block;
    for (const Instr& in : instructions) {
        bool missing = false;
        block.text += emit_instr(in, ctx, &missing);
        if (missing) block.has_unsupported = 1;
    }
    block.instruction_count = instructions.size();
    return block;
}

}  // namespace armv4t
