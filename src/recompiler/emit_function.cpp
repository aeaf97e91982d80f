// The body text: preamble (RAM-code base and views, plug-in entries, the resume switch, entry
// hooks), then per merged block every instruction with its label, native-region block, comment
// line and lowering, and a tail for code that runs off the block's end.
#include "recompiler/emit_function.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "armv4t/format.h"
#include "armv4t/lower.h"
#include "recompiler/emit_function_internal.h"

namespace vantle {
namespace {

using armv4t::Cond;
using armv4t::Instr;
using armv4t::IrOp;

// printf-style append of any length.
__attribute__((format(printf, 2, 3))) void appendf(std::string& text, const char* format, ...) {
    char buffer[512];
    va_list args;
    va_start(args, format);
    const int length = std::vsnprintf(buffer, sizeof buffer, format, args);
    va_end(args);
    if (length < 0) return;
    if (static_cast<size_t>(length) < sizeof buffer) {
        text.append(buffer, static_cast<size_t>(length));
        return;
    }
    std::vector<char> exact(static_cast<size_t>(length) + 1);
    va_start(args, format);
    const int again = std::vsnprintf(exact.data(), exact.size(), format, args);
    va_end(args);
    if (again >= 0) text.append(exact.data(), static_cast<size_t>(again));
}

constexpr const char* kNativeGuardOpen = "#if defined(VANTLE_NATIVE_REGIONS) && defined(__cplusplus) && !defined(GBA_COSIM)\n";
// RAM code's regions stand on its inline checks: a region begins only on bytes the body has
// compared, and a store that may reach them leaves it first.
constexpr const char* kRamRegionGuardOpen =
    "#if defined(VANTLE_NATIVE_REGIONS) && defined(VANTLE_NATIVE_RAM_CODE_VIEWS) && defined(__cplusplus) && !defined(GBA_COSIM)\n";

const char* region_guard(bool ram_code) { return ram_code ? kRamRegionGuardOpen : kNativeGuardOpen; }

// RAM code's inline checks (C++ units that ask for them): the body's bytes as one span,
// compared once and trusted until work RAM may have changed under it, the body's own stores
// watched for the span; the immediates read live from RAM. Without them every instruction asks
// the runtime.
constexpr const char* kRamCodeViewsOpen =
    "#if defined(VANTLE_NATIVE_RAM_CODE_VIEWS) && defined(__cplusplus) && !defined(GBA_COSIM)\n"
    "    const RuntimeNativeRamCodeView _ram_code;\n";

constexpr const char* kRamCodeViewsClose =
    "    [[maybe_unused]] const auto runtime_native_ram_instruction_matches = [&_ram_code, &_ram_run](uint32_t pc, uint32_t opcode, uint32_t size) VANTLE_RAM_LAMBDA {\n"
    "        return _ram_run.holds() || _ram_run.check(_ram_code, pc, opcode, size);\n"
    "    };\n"
    "    [[maybe_unused]] const auto runtime_native_ram_instruction_matches_masked = [&_ram_code, &_ram_run](uint32_t pc, uint32_t opcode, uint32_t size, uint32_t mask) VANTLE_RAM_LAMBDA {\n"
    "        return _ram_run.holds() || _ram_run.check(_ram_code, pc, opcode, size, mask);\n"
    "    };\n"
    "    [[maybe_unused]] const auto runtime_native_arm_immediate = [&_ram_code](uint32_t pc) VANTLE_RAM_LAMBDA {\n"
    "        return _ram_code.arm_immediate(pc);\n"
    "    };\n"
    "    [[maybe_unused]] const auto _ram_region_ready = [&_ram_code, &_ram_run](uint32_t) VANTLE_RAM_LAMBDA {\n"
    "        return _ram_run.whole(_ram_code);\n"
    "    };\n"
    "    [[maybe_unused]] const auto _ram_region_range = [&_ram_run](RuntimeNativeRegion& region, uint32_t address, uint32_t width, bool store) VANTLE_RAM_LAMBDA {\n"
    "        return !(store && _ram_run.reaches(address)) && region.memory_range(address, width, store);\n"
    "    };\n"
    "    [[maybe_unused]] const auto bus_write_u8 = [&_ram_run](uint32_t address, uint32_t value) VANTLE_RAM_LAMBDA {\n"
    "        _ram_run.store(address);\n"
    "        ::bus_write_u8(address, value);\n"
    "    };\n"
    "    [[maybe_unused]] const auto bus_write_u16 = [&_ram_run](uint32_t address, uint32_t value) VANTLE_RAM_LAMBDA {\n"
    "        _ram_run.store(address);\n"
    "        ::bus_write_u16(address, value);\n"
    "    };\n"
    "    [[maybe_unused]] const auto bus_write_u32 = [&_ram_run](uint32_t address, uint32_t value) VANTLE_RAM_LAMBDA {\n"
    "        _ram_run.store(address);\n"
    "        ::bus_write_u32(address, value);\n"
    "    };\n"
    "#endif\n";

// A body that runs on through the templates after its own keeps two spans, its own template's
// and the rest, each compared and trusted on its own; a jump between templates goes on only
// while the runtime would do nothing else at that dispatch and the span it enters matches.
constexpr const char* kRamChainClose =
    "    [[maybe_unused]] const auto runtime_native_ram_instruction_matches = [&_ram_code, &_ram_run, &_ram_next, _ram_base](uint32_t pc, uint32_t opcode, uint32_t size) VANTLE_RAM_LAMBDA {\n"
    "        RuntimeNativeRamRun& run = pc - _ram_base < _ram_run.length ? _ram_run : _ram_next;\n"
    "        return run.holds() || run.check(_ram_code, pc, opcode, size);\n"
    "    };\n"
    "    [[maybe_unused]] const auto runtime_native_ram_instruction_matches_masked = [&_ram_code, &_ram_run, &_ram_next, _ram_base](uint32_t pc, uint32_t opcode, uint32_t size, uint32_t mask) VANTLE_RAM_LAMBDA {\n"
    "        RuntimeNativeRamRun& run = pc - _ram_base < _ram_run.length ? _ram_run : _ram_next;\n"
    "        return run.holds() || run.check(_ram_code, pc, opcode, size, mask);\n"
    "    };\n"
    "    RuntimeNativeRamChain _ram_chain;\n"
    "    [[maybe_unused]] const auto runtime_native_ram_chain = [&_ram_code, &_ram_run, &_ram_next, &_ram_chain, _ram_base](uint32_t target) VANTLE_RAM_LAMBDA {\n"
    "        RuntimeNativeRamRun& run = target - _ram_base < _ram_run.length ? _ram_run : _ram_next;\n"
    "        return _ram_chain.open() && run.whole(_ram_code);\n"
    "    };\n"
    "    [[maybe_unused]] const auto runtime_native_arm_immediate = [&_ram_code](uint32_t pc) VANTLE_RAM_LAMBDA {\n"
    "        return _ram_code.arm_immediate(pc);\n"
    "    };\n"
    "    [[maybe_unused]] const auto _ram_region_ready = [&_ram_code, &_ram_run, &_ram_next, _ram_base](uint32_t pc) VANTLE_RAM_LAMBDA {\n"
    "        RuntimeNativeRamRun& run = pc - _ram_base < _ram_run.length ? _ram_run : _ram_next;\n"
    "        return run.whole(_ram_code);\n"
    "    };\n"
    "    [[maybe_unused]] const auto _ram_region_range = [&_ram_run, &_ram_next](RuntimeNativeRegion& region, uint32_t address, uint32_t width, bool store) VANTLE_RAM_LAMBDA {\n"
    "        return !(store && _ram_run.reaches(address, _ram_run.length + _ram_next.length)) && region.memory_range(address, width, store);\n"
    "    };\n"
    "    [[maybe_unused]] const auto bus_write_u8 = [&_ram_run, &_ram_next](uint32_t address, uint32_t value) VANTLE_RAM_LAMBDA {\n"
    "        _ram_run.store(address);\n"
    "        _ram_next.store(address);\n"
    "        ::bus_write_u8(address, value);\n"
    "    };\n"
    "    [[maybe_unused]] const auto bus_write_u16 = [&_ram_run, &_ram_next](uint32_t address, uint32_t value) VANTLE_RAM_LAMBDA {\n"
    "        _ram_run.store(address);\n"
    "        _ram_next.store(address);\n"
    "        ::bus_write_u16(address, value);\n"
    "    };\n"
    "    [[maybe_unused]] const auto bus_write_u32 = [&_ram_run, &_ram_next](uint32_t address, uint32_t value) VANTLE_RAM_LAMBDA {\n"
    "        _ram_run.store(address);\n"
    "        _ram_next.store(address);\n"
    "        ::bus_write_u32(address, value);\n"
    "    };\n"
    "#endif\n";

void append_byte_array(std::string& text, const char* name, const std::vector<u8>& bytes) {
    appendf(text, "    static const uint8_t %s[%zu] = {", name, bytes.size());
    for (size_t k = 0; k < bytes.size(); ++k) appendf(text, "%s0x%02X", k == 0 ? "" : (k % 16 == 0 ? ",\n        " : ", "), bytes[k]);
    text += "};\n";
}

// ARM immediates of these shapes are re-read from RAM at run time, so a patched immediate
// does not fail the instruction's match guard.
bool has_live_immediate(const Instr& in) {
    if (in.thumb || in.undefined || in.op == IrOp::undefined || in.cond != Cond::always || in.op2.is_reg)
        return false;
    if (in.op == IrOp::cmp) return in.rn != 15;
    if (in.op == IrOp::mov) return !in.set_flags && in.rd != 15;
    if (in.op == IrOp::and_ || in.op == IrOp::add) return !in.set_flags && in.rd != 15 && in.rn != 15;
    return false;
}

// The span a RAM body checks: its bytes from its start to its last block's end, and which bits
// count (not the immediates read live, nor gaps between blocks); split at fn.end when the body
// runs on past it.
void emit_ram_code_views(std::string& text, const Function& fn, const FunctionImage& img,
                         const std::vector<std::pair<u32, u32>>& blocks, bool chained) {
    const u32 size = img.instr_size();
    const u32 end = blocks.empty() ? fn.start : blocks.back().second;
    std::vector<u8> bytes(end - fn.start, 0), mask(end - fn.start, 0);
    for (const auto& [block_start, block_end] : blocks) {
        Instr in;
        u32 raw = 0;
        for (u32 a = std::max(block_start, fn.start); a < block_end && img.read(a, in, &raw); a += size) {
            const u32 compared = has_live_immediate(in) ? 0xFFFFF000u : 0xFFFFFFFFu;
            for (u32 k = 0; k < size; ++k) {
                bytes[a - fn.start + k] = static_cast<u8>(raw >> (8 * k));
                mask[a - fn.start + k] = static_cast<u8>(compared >> (8 * k));
            }
        }
    }
    text += kRamCodeViewsOpen;
    append_byte_array(text, "_ram_bytes", bytes);
    const bool every_bit = std::all_of(mask.begin(), mask.end(), [](u8 m) { return m == 0xFF; });
    if (!every_bit) append_byte_array(text, "_ram_mask", mask);
    if (chained) {
        const u32 own = fn.end - fn.start;
        appendf(text, "    RuntimeNativeRamRun _ram_run(_ram_base, %uu, _ram_bytes, %s);\n", own,
                every_bit ? "nullptr" : "_ram_mask");
        appendf(text, "    RuntimeNativeRamRun _ram_next(_ram_base + %uu, %zuu, _ram_bytes + %u, %s%s);\n", own,
                bytes.size() - own, own, every_bit ? "nullptr" : "_ram_mask + ", every_bit ? "" : std::to_string(own).c_str());
        text += kRamChainClose;
        return;
    }
    appendf(text, "    RuntimeNativeRamRun _ram_run(_ram_base, %zuu, _ram_bytes, %s);\n", bytes.size(),
            every_bit ? "nullptr" : "_ram_mask");
    text += kRamCodeViewsClose;
}

bool in_ram_area(u32 address) { return address >= 0x02000000u && address <= 0x03FFFFFFu; }

// The hooked entries a RAM-code body checks at its run-time entry: those of its instruction set
// in its own memory area.
std::vector<u32> hooked_in_area(const Function& fn, const std::set<u64>& hooked, bool thumb) {
    std::vector<u32> out;
    const bool ram = in_ram_area(fn.start);
    for (u64 key : hooked) {
        if ((key & 1u) != (thumb ? 1u : 0u)) continue;
        const u32 address = static_cast<u32>(key >> 1);
        const bool inside = ram ? in_ram_area(address)
                                : address >= 0x08000000u && address <= 0x0DFFFFFFu && (address & 0x01FFE000u) == 0;
        if (inside) out.push_back(address);
    }
    std::sort(out.begin(), out.end());
    return out;
}

void emit_preamble(std::string& text, const Function& fn, const FunctionImage& img,
                   const std::vector<std::pair<u32, u32>>& blocks, const std::set<u64>* hooked, bool ram_code,
                   bool chained) {
    const bool thumb = img.thumb;
    const int thumb_flag = thumb ? 1 : 0;
    if (ram_code) {
        text += "    const uint32_t _ram_base = g_runtime_native_ram_base;\n";
        emit_ram_code_views(text, fn, img, blocks, chained);
        const std::vector<u32> entries = hooked ? hooked_in_area(fn, *hooked, thumb) : std::vector<u32>{};
        if (!entries.empty()) {
            appendf(text,
                    "    const uint32_t _native_entry = _ram_base + (g_runtime_resume_pc ? g_runtime_resume_pc - 0x%08Xu : 0u);\n"
                    "    switch (_native_entry) {\n",
                    fn.start);
            for (u32 address : entries) appendf(text, "    case 0x%08Xu:\n", address);
            appendf(text,
                    "        if (gba_mod_function_entry(_native_entry, %du, &g_cpu)) {\n"
                    "            g_runtime_resume_pc = 0u; return;\n"
                    "        }\n"
                    "        break;\n"
                    "    default: break;\n"
                    "    }\n",
                    thumb_flag);
        }
    }
    if (!fn.entries.empty()) {
        text += "    if (g_runtime_resume_pc) {\n";
        text += "        uint32_t _resume = g_runtime_resume_pc; g_runtime_resume_pc = 0u;\n";
        text += "        switch (_resume) {\n";
        for (u32 entry : fn.entries) appendf(text, "        case 0x%08Xu: goto L_%08X;\n", entry, entry);
        text += "        default: break;\n";
        text += "        }\n    }\n";
    }
    if (ram_code) {
        text += "    if (g_runtime_fn_entry_hook) g_runtime_fn_entry_hook(_ram_base);\n";
        return;
    }
    if (hooked && hooked->count(code_key(fn.start, fn.mode)))
        appendf(text, "    if (gba_mod_function_entry(0x%08Xu, %du, &g_cpu)) return;\n", fn.start, thumb_flag);
    appendf(text, "    if (g_runtime_fn_entry_hook) g_runtime_fn_entry_hook(0x%08Xu);\n", fn.start);
}

// A region block's opening: the gate, begin for `count` instructions' most, the local
// register file bound as g_cpu. RAM code: `pc` is the address as text (counted from the
// body's base), `next` the last instruction's when the region runs on into the next template.
void open_region_block(std::string& text, u32 address, unsigned count, bool thumb, const std::string& pc = {},
                       const std::string& next = {}) {
    if (pc.empty()) {
        text += kNativeGuardOpen;
        appendf(text,
                "    {\n"
                "    g_cpu.R[15]=0x%08Xu;\n"
                "    RuntimeNativeRegion _region;\n"
                "    if(g_runtime_native_region_context && !g_runtime_shadow_tick && !g_force_interp &&\n"
                "       runtime_native_region_begin(&_region,%uu,0x%08Xu,%uu)) {\n"
                "        auto& g_cpu=_region.cpu;\n",
                address, count, address, thumb ? 1u : 0u);
        return;
    }
    text += kRamRegionGuardOpen;
    appendf(text,
            "    {\n"
            "    g_cpu.R[15]=%s;\n"
            "    RuntimeNativeRegion _region;\n"
            "    if(g_runtime_native_region_context && !g_runtime_shadow_tick && !g_force_interp && _ram_region_ready(%s) &&\n"
            "       %s%s%sruntime_native_region_begin(&_region,%uu,%s,%uu)) {\n"
            "        auto& g_cpu=_region.cpu;\n",
            pc.c_str(), pc.c_str(), next.empty() ? "" : "runtime_native_ram_chain(", next.c_str(),
            next.empty() ? "" : ") && ", count, pc.c_str(), thumb ? 1u : 0u);
}

// Each of a RAM region's data accesses also leaves it before a store that may reach the body's
// own bytes; the instruction's own text then makes the store and drops the trust in them.
std::string watch_region_stores(std::string text) {
    static const std::string call = "_region.memory_range(";
    static const std::string watched = "_ram_region_range(_region, ";
    for (size_t at = text.find(call); at != std::string::npos; at = text.find(call, at + watched.size()))
        text.replace(at, call.size(), watched);
    return text;
}

// A conditional branch taken inside a region leaves it for the branch's own text.
void emit_region_exits(std::string& text, const std::vector<Instr>& instructions) {
    for (const Instr& in : instructions)
        if (armv4t::ArmCodegen::leaves_native_region(in))
            appendf(text, "    NR_EXIT_%x:\n        _region.commit(); goto L_%08X;\n", in.pc, in.pc);
}

// The instruction's text; a refusal names the instruction, so that a generator run that
// cannot take a program says where in one line.
std::string lowered_text(const Instr& in, const armv4t::CodegenCtx& ctx, bool* no_lowering) {
    try {
        return armv4t::ArmCodegen::emit_instr(in, ctx, no_lowering);
    } catch (const std::invalid_argument& e) {
        char where[32];
        std::snprintf(where, sizeof where, "0x%08X", in.pc);
        throw std::invalid_argument(std::string(e.what()) + " at " + where + " (" + armv4t::format_ir(in) + ")");
    }
}

// A RAM region closed by a branch back to its first instruction (a loop that loads and stores,
// as hot code copied to work RAM is) runs its next pass itself: leaving and beginning again
// would only copy the registers out and in. Its checks all hold from one pass to the next:
// nothing outside it runs in between to move the RAM write epoch, and a store that may reach
// the body's bytes leaves it first.
bool runs_passes(const NativeRegion& region, u32 address, const armv4t::CodegenCtx& ctx) {
    const Instr& last = region.instructions.back();
    return !ctx.pc_base.empty() && last.op == IrOp::b && !last.link && last.target == address &&
           armv4t::ArmCodegen::leaves_native_region(last);
}

void emit_region_block(std::string& text, u32 address, const NativeRegion& region, const armv4t::CodegenCtx& ctx,
                       const std::set<u32>& return_sites, bool thumb) {
    const bool ram_code = !ctx.pc_base.empty();
    // A RAM region that runs on into the next template begins only where the jump there
    // would go on in the body.
    const u32 last = region.instructions.back().pc;
    const bool crosses =
        ctx.ram_chunk != 0 && (address - ctx.range_start) / ctx.ram_chunk != (last - ctx.range_start) / ctx.ram_chunk;
    open_region_block(text, address, static_cast<unsigned>(region.instructions.size()), thumb,
                      ram_code ? armv4t::pc_expr(address, ctx) : std::string(),
                      crosses ? armv4t::pc_expr(last, ctx) : std::string());
    armv4t::CodegenCtx region_ctx = ctx;
    region_ctx.native_region = 1;
    const bool passes = runs_passes(region, address, ctx);
    if (passes) appendf(text, "    NR_PASS_%x:;\n", address);
    for (const Instr& in : region.instructions) {
        region_ctx.bx_may_return = ram_code ? 1 : (return_sites.count(in.pc) ? 1 : 0);
        region_ctx.live_immediate = ram_code && has_live_immediate(in) ? 1 : 0;
        region_ctx.region_pass = passes && in.pc == last ? static_cast<u32>(region.instructions.size()) : 0u;
        text += "        {\n";
        const std::string lowered = armv4t::ArmCodegen::emit_instr(in, region_ctx, nullptr);
        text += ram_code ? watch_region_stores(lowered) : lowered;
        text += "        }\n";
    }
    appendf(text, "        _region.commit(); goto NR_END_%x;\n", address);
    emit_region_exits(text, region.instructions);
    text += "    }\n    }\n#endif\n";
}

// The weight begin reserves for a loop: its instructions, the closing branch three times
// (it refetches twice).
unsigned loop_weight(const NativeRegion& loop) { return static_cast<unsigned>(loop.instructions.size()) + 2u; }

// A loop region: its loop on the region's registers, then at the back-edge another iteration
// while the budget and the host-service count leave room for one and the visit is one
// idle-loop elision would pass over (RuntimeNativeLoop). Without room for a whole iteration
// the tail runs what fits, instruction by instruction, and leaves at the first that might not.
// Leaving at the back-edge makes the visit for real and starts again at the loop's label.
// When the branch is not taken the visits made inside reach the back-edge's record and the
// region runs on through the chain (ALU instructions, further loops the same way) with a room
// check before each instruction and loop, leaving where one fails or where the chain ends.
class LoopRegionText {
public:
    LoopRegionText(std::string& text, const armv4t::CodegenCtx& ctx, u32 first, bool thumb)
        : text_(text), ctx_(ctx), first_(first), thumb_(thumb) {
        ctx_.native_region = 1;
        ctx_.bx_may_return = 0;
    }

    void emit(const NativeRegion& loop, const std::map<u32, NativeRegion>& loops) {
        open_region_block(text_, first_, loop_weight(loop), thumb_);
        emit_loop(loop, 0, loop_weight(loop));
        for (size_t k = 0; k < loop.chained.size(); ++k) {
            emit_run(loop.runs[k]);
            emit_loop(loops.at(loop.chained[k]), static_cast<unsigned>(k + 1), loop_weight(loop));
        }
        emit_run(loop.runs.back());
        if (loop.chain_leaves_block) {
            appendf(text_, "        _region.commit();\n        VANTLE_TAIL_DISPATCH(0x%08Xu);\n", loop.chain_end);
        } else {
            appendf(text_, "        _region.commit();\n        goto L_%08X;\n", loop.chain_end);
        }
        text_ += "    }\n    }\n#endif\n";
    }

private:
    // ALU instructions, each only while its tick fits (every loop of a region has the same
    // bounds and room: the first one's serve).
    void emit_run(const std::vector<Instr>& run) {
        for (const Instr& in : run) emit_checked(in, "_loop0", "_region.commit();");
    }

    // An instruction run only while its tick fits; `loop` names the RuntimeNativeLoop that
    // knows the bounds, `leave` what is settled before leaving.
    void emit_checked(const Instr& in, const std::string& loop, const std::string& leave) {
        const bool branch = in.op == IrOp::b;
        const bool shift = in.op2.is_reg && in.op2.shift_by_reg;
        const char* bound = branch ? ".branch_bound" : (shift ? ".alu_bound+1u" : ".alu_bound");
        appendf(text_, "        if(!%s.fits(_region,%s%s)){%sgoto L_%08X;}\n", loop.c_str(), loop.c_str(), bound,
                leave.c_str(), in.pc);
        emit_plain(in, branch);
    }

    void emit_plain(const Instr& in, bool back_edge) {
        ctx_.loop_back_edge = back_edge ? 1 : 0;
        text_ += "        {\n";
        text_ += armv4t::ArmCodegen::emit_instr(in, ctx_, nullptr);
        text_ += "        }\n";
    }

    void emit_loop(const NativeRegion& loop, unsigned k, unsigned reserved) {
        const u32 top = loop.instructions.front().pc;
        unsigned shifts = 0;
        for (const Instr& in : loop.instructions) shifts += in.op2.is_reg && in.op2.shift_by_reg ? 1u : 0u;
        const std::string name = "_loop" + std::to_string(k);
        std::string tag;
        appendf(tag, "%x", top);
        if (k != 0) appendf(tag, "_%x", first_);
        ctx_.loop_label_suffix = k != 0 ? tag.substr(tag.find('_')) : std::string();
        appendf(text_, "        RuntimeNativeLoop %s(_region,0x%08Xu,%uu,%uu,%uu,%uu,%d);\n", name.c_str(), top, reserved,
                loop_weight(loop), loop_weight(loop) - 3u, shifts, loop.idle_branch ? 1 : 0);
        if (k != 0) appendf(text_, "        if(!%s.room_for_iteration(_region)){_region.commit();goto L_%08X;}\n", name.c_str(), top);
        std::string changed;
        std::string remember;
        std::string settle = "if(" + name + ".visits){" + name + ".record_visit(_region);";
        for (u32 r : loop.written) {
            const std::string lv = "_lv" + std::to_string(k) + "_" + std::to_string(r);
            appendf(text_, "        uint32_t %s=%s.last_visit(%uu,g_cpu.R[%u]);\n", lv.c_str(), name.c_str(), r, r);
            appendf(changed, "%sg_cpu.R[%u]!=%s", changed.empty() ? "" : "||", r, lv.c_str());
            appendf(remember, "            %s=g_cpu.R[%u];\n", lv.c_str(), r);
            appendf(settle, "%s.record->registers[%u]=%s;", name.c_str(), r, lv.c_str());
        }
        if (changed.empty()) changed = "false";
        settle += name + ".visits=0u;}";
        const std::string leave = "_region.commit();" + settle;

        appendf(text_, "    NL_TOP_%s:;\n", tag.c_str());
        for (const Instr& in : loop.instructions) emit_plain(in, &in == &loop.instructions.back());
        appendf(text_, "        %s\n        goto NL_DONE_%s;\n", settle.c_str(), tag.c_str());
        appendf(text_,
                "    NR_AGAIN_%s:\n"
                "        if(%s.again(_region,%s)) {\n%s            goto NL_TOP_%s;\n        }\n"
                "        if(%s.tail(_region,%s)) {\n%s            goto NL_TAIL_%s;\n        }\n"
                "        %s\n",
                tag.c_str(), name.c_str(), changed.c_str(), remember.c_str(), tag.c_str(), name.c_str(), changed.c_str(),
                remember.c_str(), tag.c_str(), leave.c_str());
        if (loop.idle_branch) appendf(text_, "        runtime_idle_backedge(0x%08Xu);\n", top);
        appendf(text_, "        goto L_%08X;\n    NL_TAIL_%s:;\n", top, tag.c_str());
        for (const Instr& in : loop.instructions) emit_checked(in, name, leave);
        appendf(text_, "        %s\n    NL_DONE_%s:;\n", settle.c_str(), tag.c_str());
        ctx_.loop_label_suffix.clear();
    }

    std::string& text_;
    armv4t::CodegenCtx ctx_;
    const u32 first_;
    const bool thumb_;
};

}  // namespace

std::string emit_function_body_str(const Function& fn, const u8* image, u64 image_size, u32 image_base,
                                   const std::map<u64, std::string>& names,
                                   const std::set<u32>* alu_override_sites, const std::set<u64>* hooked_entries,
                                   bool ram_code, bool native_regions, u32 chain_end, bool long_regions) {
    const bool thumb = is_thumb(fn.mode);
    const FunctionImage img{image, image_size, image_base, fn.start, fn.source, thumb};
    const u32 size = img.instr_size();
    std::vector<std::pair<u32, u32>> blocks = merged_blocks(fn);
    const bool chained = ram_code && chain_end > fn.end && blocks.size() == 1 && blocks.back().second == fn.end;
    if (chained) blocks.back().second = chain_end;
    const FunctionScan scan = scan_function(fn, img, blocks, alu_override_sites, ram_code, native_regions, long_regions);

    std::set<u32> labels = scan.branch_labels;
    labels.insert(fn.entries.begin(), fn.entries.end());
    // Past its own template a body is entered only by its own jumps, forward ones too.
    if (chained) {
        Instr in;
        for (u32 a = fn.start; a < chain_end && img.read(a, in); a += size)
            if (in.op == IrOp::b && !in.link && in.target >= fn.end && in.target < chain_end) labels.insert(in.target);
    }
    // A loop region leaves at any instruction of its loops and chain and where the chain ends, a
    // straight region at each of its conditional branches.
    for (const auto& [start, loop] : scan.loops) {
        for (const Instr& in : loop.instructions) labels.insert(in.pc);
        for (const auto& run : loop.runs)
            for (const Instr& in : run) labels.insert(in.pc);
        if (!loop.chain_leaves_block) labels.insert(loop.chain_end);
    }
    for (const auto& [start, region] : scan.regions)
        for (const Instr& in : region.instructions)
            if (armv4t::ArmCodegen::leaves_native_region(in)) labels.insert(in.pc);

    armv4t::CodegenCtx ctx;
    ctx.names = &names;
    ctx.thumb = thumb ? 1 : 0;
    ctx.alu_override_sites = alu_override_sites;
    ctx.idle_branches = ram_code ? nullptr : &scan.idle_branches;
    ctx.bl_jumps = &scan.call_jumps;
    ctx.bl_targets = &scan.thumb_call_targets;
    ctx.labels = &labels;
    ctx.ram_chunk = chained ? fn.end - fn.start : 0u;

    // The gated runs of each block, by first instruction; a run starts where a native region
    // block stands rather than passing over it (the ordinary text tries the region there). A
    // branch target inside a run enters the copy from its own gate. The copies' gotos need
    // every instruction's text in its own braces.
    const bool braced = !fn.entries.empty() || native_regions;
    std::set<u32> region_starts;
    for (const auto& [start, loop] : scan.loops) region_starts.insert(start);
    for (const auto& [start, region] : scan.regions) region_starts.insert(start);
    std::map<u32, armv4t::GatedRun> runs;
    for (const auto& [block_start, block_end] : blocks) {
        if (ram_code || !braced) break;
        ctx.range_start = block_start;
        ctx.range_end = block_end;
        std::vector<Instr> block;
        Instr in;
        for (u32 a = block_start; a < block_end && img.read(a, in); a += size) block.push_back(in);
        for (const armv4t::GatedRun& run : armv4t::gated_runs(block, ctx, region_starts)) runs.emplace(run.first, run);
    }

    std::string text;
    emit_preamble(text, fn, img, blocks, hooked_entries, ram_code, chained);
    std::string gated_copies;               // after the function's own text
    const armv4t::GatedRun* run = nullptr;  // the run the instruction belongs to

    for (const auto& [block_start, block_end] : blocks) {
        ctx.range_start = block_start;
        ctx.range_end = block_end;
        ctx.pc_base = ram_code ? "(_ram_base + " + std::to_string(block_start - fn.start) + "u)" : std::string();

        Instr in;
        u32 raw = 0;
        for (u32 a = block_start; a < block_end && img.read(a, in, &raw); a += size) {
            // Running on into the next template, as a dispatch there would.
            if (chained && a != fn.start && (a - fn.start) % ctx.ram_chunk == 0)
                appendf(text,
                        "    if (!runtime_native_ram_chain(_ram_base + %uu)) {\n"
                        "        g_cpu.R[15] = _ram_base + %uu;\n        VANTLE_TAIL_DISPATCH(_ram_base + %uu);\n    }\n",
                        a - fn.start, a - fn.start, a - fn.start);
            // Where a gated copy goes on: after a run, or at one of its later instructions.
            const bool after_run = run != nullptr && a == run->first + run->count * size;
            if (after_run) run = nullptr;
            if (auto first = runs.find(a); first != runs.end()) run = &first->second;
            const u32 in_run = run != nullptr ? (a - run->first) / size : 0u;
            if (run != nullptr && in_run >= run->count) run = nullptr;
            if (after_run || (run != nullptr && in_run != 0)) text += armv4t::gated_label(a) + ":;\n";
            if (labels.count(a)) appendf(text, "L_%08X:\n", a);
            ctx.gate_head = 0;
            if (auto loop = scan.loops.find(a); loop != scan.loops.end())
                LoopRegionText(text, ctx, a, thumb).emit(loop->second, scan.loops);
            if (auto region = scan.regions.find(a); region != scan.regions.end())
                emit_region_block(text, a, region->second, ctx, scan.return_sites, thumb);
            if (scan.region_fallbacks.count(a)) {
                text += region_guard(ram_code);
                appendf(text, "NR_REF_%x:\n#endif\n", a);
            }
            appendf(text, "    /* %08X  %s */\n", a, armv4t::format_ir(in).c_str());

            ctx.bx_may_return = ram_code ? 1 : (scan.return_sites.count(a) ? 1 : 0);
            ctx.live_immediate = ram_code && has_live_immediate(in) ? 1 : 0;
            bool no_lowering = false;
            const std::string lowered = lowered_text(in, ctx, &no_lowering);
            if (run != nullptr) {
                gated_copies += armv4t::gated_copy_text(in, lowered, in_run, run->count, ctx);
                ctx.gate_head = armv4t::gated_entry(in_run, run->count) ? 1 : 0;
            }
            const std::string head = ctx.gate_head != 0 ? lowered_text(in, ctx, nullptr) : std::string();
            ctx.gate_head = 0;

            std::string guard;
            if (ram_code) {
                const u32 offset = a - fn.start;
                if (ctx.live_immediate) {
                    appendf(guard,
                            "    if (!runtime_native_ram_instruction_matches_masked(_ram_base + %uu, 0x%08Xu, %uu, 0xFFFFF000u)) {\n",
                            offset, raw, size);
                } else {
                    appendf(guard, "    if (!runtime_native_ram_instruction_matches(_ram_base + %uu, 0x%08Xu, %uu)) {\n",
                            offset, raw, size);
                }
                appendf(guard, "        g_cpu.R[15] = _ram_base + %uu;\n        VANTLE_TAIL_DISPATCH(_ram_base + %uu);\n    }\n",
                        offset, offset);
            }
            if (braced) {
                text += "    {\n";
                text += guard;
                text += head.empty() ? lowered : head;
                text += "    }\n";
            } else {
                text += guard;
                text += lowered;
            }
            if (auto end = scan.region_ends.find(a + size); end != scan.region_ends.end()) {
                text += region_guard(ram_code);
                appendf(text, "NR_END_%x:;\n#endif\n", end->second);
            }
        }

        // A run that ends the block's instructions ends its copy before the fall-through.
        if (run != nullptr) {
            text += armv4t::gated_label(run->first + run->count * size) + ":;\n";
            run = nullptr;
        }
        if (ram_code) {
            const u32 offset = block_end - fn.start;
            appendf(text, "    g_cpu.R[15] = _ram_base + %uu;\n    VANTLE_TAIL_DISPATCH(_ram_base + %uu);\n", offset, offset);
        } else {
            appendf(text, "    /* fall-through to 0x%08X */\n    g_cpu.R[15] = 0x%08Xu;\n    VANTLE_TAIL_DISPATCH(0x%08Xu);\n",
                    block_end, block_end, block_end);
        }
    }
    if (!gated_copies.empty()) text += "    /* gated copies of the runs above */\n" + gated_copies;
    return text;
}

void emit_function_body(std::ostream& out, const Function& fn, const u8* image, u64 image_size, u32 image_base,
                        const std::map<u64, std::string>& names, const std::set<u32>* alu_override_sites,
                        const std::set<u64>* hooked_entries, bool native_regions) {
    const std::string text = emit_function_body_str(fn, image, image_size, image_base, names, alu_override_sites,
                                                    hooked_entries, false, native_regions);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
}

}  // namespace vantle
