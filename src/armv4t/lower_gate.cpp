// Gated runs: which straight runs of cartridge code get a gated copy, and its text. The
// instructions of a run touch nothing but registers and the flags and make no call, so between
// two of its yield tests only the clock and R15 move; the copy, entered after the first test
// where the runtime's gate opens (runtime_yield_gate_arm/_thumb), leaves for the ordinary text where the
// clock reaches the quick deadline, or where a conditional branch inside it is taken. The tests
// of the run's later instructions but its last open the gate too (a resume or a jump lands
// there), entering the copy at that instruction.
#include <cstdio>
#include <stdexcept>

#include "armv4t/lower.h"
#include "armv4t/register_only.h"

namespace armv4t {

namespace {

constexpr const char* kTraceLine = "    if (g_runtime_insn_trace) runtime_insn_fp();\n";

// Fixed-address cartridge code the quick test passes, lowered without a local register file.
bool quick_passed(const Instr& in, const CodegenCtx& ctx) {
    if (ctx.native_region || !ctx.pc_base.empty() || ctx.live_immediate) return false;
    if (in.undefined || in.cond == Cond::nv) return false;
    if (in.pc - 0x0800'0000u >= 0x0600'0000u) return false;
    // The session passes cartridge ARM words only under a check that passes multiplies too.
    return in.thumb != 0 ? register_only_thumb(in.raw & 0xFFFFu) : register_only_arm(in.raw, true);
}

}  // namespace

bool gated_run_member(const Instr& in, const CodegenCtx& ctx) {
    if (!quick_passed(in, ctx) || !is_data_processing(in.op)) return false;
    // R15 written (a jump or an exception return), a register-specified shift (its internal
    // cycle asks the prefetch correction out of line) or an override of the immediate.
    if (in.rd == 15 || in.writes_pc || (in.op2.is_reg && in.op2.shift_by_reg)) return false;
    return ctx.alu_override_sites == nullptr || ctx.alu_override_sites->count(in.pc) == 0;
}

bool gated_run_end(const Instr& in, const CodegenCtx& ctx) {
    if (gated_run_member(in, ctx)) return true;
    return quick_passed(in, ctx) && ((in.op == IrOp::b && in.link == 0) || in.op == IrOp::bx);
}

bool gated_run_passes(const Instr& in, const CodegenCtx& ctx) {
    return in.cond != Cond::always && !gated_run_member(in, ctx) && gated_run_end(in, ctx);
}

std::vector<GatedRun> gated_runs(const std::vector<Instr>& instructions, const CodegenCtx& ctx,
                                 const std::set<u32>& breaks) {
    std::vector<GatedRun> runs;
    std::vector<Instr> open;  // the run so far: members and conditional branches
    // `ended`: the instruction after them ends the run; otherwise the last of them does.
    const auto close = [&](bool ended) {
        const std::size_t charged = ended ? open.size() : (open.empty() ? 0u : open.size() - 1u);
        if (charged != 0) runs.push_back({open.front().pc, static_cast<u32>(charged) + 1u});
        open.clear();
    };
    for (const Instr& in : instructions) {
        if (!open.empty() && breaks.count(in.pc) != 0) close(false);
        if (open.empty()) {
            if (gated_run_member(in, ctx)) open.push_back(in);
            continue;
        }
        if (gated_run_member(in, ctx) || gated_run_passes(in, ctx)) {
            open.push_back(in);
        } else if (gated_run_end(in, ctx)) {
            close(true);
        } else {
            close(false);
        }
    }
    close(false);
    return runs;
}

namespace {

std::string label(const char* prefix, u32 address) {
    char buf[24];
    std::snprintf(buf, sizeof buf, "%s_%08X", prefix, static_cast<unsigned>(address));
    return buf;
}

void replace_all(std::string& text, const std::string& from, const std::string& to) {
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
}

}  // namespace

std::string gated_label(u32 address) { return label("GR", address); }

bool gated_entry(u32 index, u32 count) { return index + 1 < count; }

std::string gated_test_lines(const Instr& in, const CodegenCtx& ctx) {
    const std::string tests = yield_test_line(in) + kTraceLine;
    if (ctx.native_region || ctx.gate_head == 0) return tests;
    // The gate opens only without an instruction trace: the copy makes none.
    const char* test = in.thumb != 0 ? "runtime_yield_gate_thumb()" : "runtime_yield_gate_arm()";
    return std::string("    switch (") + test + ") {\n    case 0: break;\n    case 2: goto " + label("GS", in.pc) +
           ";\n    default: return;\n    }\n" + kTraceLine;
}

std::string gated_copy_text(const Instr& in, const std::string& lowered, u32 index, u32 count,
                            const CodegenCtx& ctx) {
    const std::string prologue = "    g_cpu.R[15] = " + pc_expr(in.pc, ctx) + ";\n" + yield_test_line(in) + kTraceLine;
    if (lowered.compare(0, prologue.size(), prologue) != 0)
        throw std::logic_error("gated run instruction without the ordinary prologue");
    std::string body = lowered.substr(prologue.size());
    // A member's charge is never negative and only moves the clock there; a branch keeps its
    // own tick where taken (a prefetch correction may make its charge negative), and where a
    // conditional one is not, it charges the skip, as a member's.
    if (gated_run_member(in, ctx)) {
        replace_all(body, "runtime_tick(", "runtime_gated_tick(");
    } else if (in.cond != Cond::always) {
        const std::string skip = "    runtime_tick(" + cyc_var_for(in) + ");\n";
        if (body.size() < skip.size() || body.compare(body.size() - skip.size(), skip.size(), skip) != 0)
            throw std::logic_error("gated run branch without its closing tick");
        body.replace(body.size() - skip.size(), skip.size(), "    runtime_gated_tick(" + cyc_var_for(in) + ");\n");
    }
    // A conditional branch inside the run leaves it where taken: the tests of the run's later
    // instructions were counted on entry and are not made, so they are given back first.
    if (index + 1 < count && !gated_run_member(in, ctx)) {
        if (!gated_run_passes(in, ctx)) throw std::logic_error("gated run goes on past an instruction that ends it");
        const std::string taken = "    if (arm_cond_passes(0x" + lower_hex(static_cast<u32>(in.cond)) + "u)) {\n";
        const std::size_t at = body.find(taken);
        if (at == std::string::npos) throw std::logic_error("gated run branch without its condition block");
        body.insert(at + taken.size(), "        runtime_gate_uncount(" + std::to_string(count - index - 1) + "u);\n");
    }
    std::string text;
    if (index == 0) {
        text += label("GS", in.pc) + ": {\n";
        text += "    runtime_gate_count(" + std::to_string(count - 1) + "u);\n";
    } else {
        text += "    if (runtime_gate_ends(runtime_gate_deadline())) {\n";
        text += "        runtime_gate_uncount(" + std::to_string(count - index) + "u);\n";
        text += "        goto " + gated_label(in.pc) + ";\n";
        text += "    }\n";
        // Entered here from the instruction's own gate, which made its test and the clock check.
        if (gated_entry(index, count)) text += label("GE", in.pc) + ":;\n";
    }
    text += "    {\n" + body + "    }\n";
    if (index + 1 != count) return text;
    const u32 size = in.thumb != 0 ? 2u : 4u;
    text += "    goto " + gated_label(in.pc + size) + ";\n";
    // The later entries count the tests after them.
    for (u32 k = 1; gated_entry(k, count); ++k) {
        const u32 at = in.pc - (count - 1 - k) * size;
        text += label("GS", at) + ":\n    runtime_gate_count(" + std::to_string(count - 1 - k) + "u);\n    goto " +
                label("GE", at) + ";\n";
    }
    return text + "    }\n";
}

}  // namespace armv4t
