// Streams of the differential harness: straight-line code placed in a console's memory runs as
// one lowered function (a label and a resume case at every instruction, its own native program
// with a mid entry per instruction, a stop function at the end), re-dispatched whenever it
// yields, against the same code under forced interpretation on a fresh console.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <set>

#include "armv4t/arm_decoder.h"
#include "armv4t/format.h"
#include "armv4t/lower.h"
#include "armv4t/thumb_decoder.h"
#include "gba/bios.h"
#include "runtime/guest_fixture.h"
#include "runtime/lower_diff.h"
#include "runtime/runtime_state.h"
#include "selfheal/selfheal.h"
#include "selfheal/selfheal_internal.h"

namespace lower_diff {

namespace {

// Turns a batch of streams into a single source text, builds it, and runs each stream twice to
// find where the two runs part. layout_of gives the generator and the runner the same view of a
// stream, so the labels in the text match the dispatch entries made in run_once. run_once starts
// from a fresh runtime because both runs go through the same globals, g_cpu and the cycle counter
// among them. Its Outcome records go to compare, which words the first difference, and run_streams
// returns those texts; an empty list means agreement.
constexpr u32 kRomBytes = 0x4000;  // small: the bus scans the whole image when it is set
constexpr u32 kDispatchLimit = 20000;

u32 step_of(bool thumb) { return thumb ? 2u : 4u; }

// A stream as functions over bytes: one function of the stream's code, or its image's.
struct Layout {
    std::vector<Stream::Function> functions;
    std::vector<u8> bytes;  // placed at the stream's base
    std::vector<u32> stops;
    u32 base = 0;

    const Stream::Function* function_at(u32 pc) const {
        for (const Stream::Function& f : functions) {
            if (pc >= f.start && pc < f.end) return &f;
        }
        return nullptr;
    }
    // Bytes are joined lowest first, so 05 23 decodes as the THUMB word 0x2305. Bytes past the end
    // of the image count as zero.
    armv4t::Instr decode(u32 pc, bool thumb) const {
        const u32 at = pc - base;
        u32 word = 0;
        for (u32 b = 0; b < step_of(thumb) && at + b < bytes.size(); ++b) word |= u32{bytes[at + b]} << (8 * b);
        return thumb ? armv4t::ThumbDecoder::decode(static_cast<u16>(word), pc)
                     : armv4t::ArmDecoder::decode(word, pc);
    }
    std::string name(u32 pc) const {
        const Stream::Function* f = function_at(pc);
        return f ? armv4t::format_ir(decode(pc, f->thumb)) : std::string("an address outside the stream");
    }
};

Layout layout_of(const Stream& s) {
    Layout l;
    l.base = s.base;
    if (!s.functions.empty()) {
        l.functions = s.functions;
        l.bytes = s.image;
        l.stops = {s.stop};
        return l;
    }
    const u32 step = step_of(s.thumb);
    for (const u32 c : s.code) {
        // Stores the low byte first, as the bus expects: 0xE3A03005 becomes 05 30 A0 E3. For THUMB
        // just the low 16 bits of the code word are kept.
        for (u32 b = 0; b < step; ++b) l.bytes.push_back(static_cast<u8>(c >> (8 * b)));
    }
    l.functions = {{s.base, stream_end(s), s.thumb}};
    // Both the end and the address one instruction past it finish the run. Three ARM instructions
    // at 0x03000200 give the stops 0x0300020C and 0x03000210.
    l.stops = {stream_end(s), stream_end(s) + step};
    return l;
}

std::string stream_fn(std::size_t k, std::size_t f) {
    return "lowered_stream_" + std::to_string(k) + "_" + std::to_string(f);
}

std::string label(u32 pc) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "L_%08X", static_cast<unsigned>(pc));
    return buf;
}

// One function per stream function, with a resume case and a label at every instruction;
// each instruction is a block of its own so that the gotos never cross a declaration.
std::string function_source(const Stream& s, const Layout& l, std::size_t k, std::size_t fi,
                            const TextEdit& edit) {
    const Stream::Function& f = l.functions[fi];
    std::map<u64, std::string> names;
    for (std::size_t j = 0; j < l.functions.size(); ++j) {
        // The key is the address doubled plus the THUMB bit, so a THUMB function at 0x08000300 is
        // filed under 0x10000601. Widening to 64 bits first keeps the top address bit from being
        // lost.
        names[u64{l.functions[j].start} * 2 + (l.functions[j].thumb ? 1 : 0)] = stream_fn(k, j);
    }
    std::set<u32> labels;
    // The set iterates in ascending order, so the blocks below are written in address order and
    // falling out of one block enters the next instruction.
    for (u32 pc = f.start; pc < f.end; pc += step_of(f.thumb)) labels.insert(pc);
    armv4t::CodegenCtx ctx;
    ctx.names = &names;
    ctx.range_start = f.start;
    ctx.range_end = f.end;
    ctx.thumb = f.thumb ? 1 : 0;
    ctx.labels = &labels;
    ctx.idle_branches = &s.idle_branches;

    const std::string fn = stream_fn(k, fi);
    std::string src = "void " + fn + "(void) {\n";
    src += "    if (g_runtime_resume_pc != 0u) {\n";
    src += "        const uint32_t resume = g_runtime_resume_pc;\n";
    // The resume address is copied and cleared before the switch. If it stayed set, a later plain
    // call would jump into the middle of the function again.
    src += "        g_runtime_resume_pc = 0u;\n        switch (resume) {\n";
    for (const u32 pc : labels) {
        // The start needs no case: the default leaves the switch and runs on into the first label.
        if (pc != f.start) src += "            case " + armv4t::fmt_hex32(pc) + ": goto " + label(pc) + ";\n";
    }
    src += "            default: break;\n        }\n    }\n";
    for (const u32 pc : labels) {
        const armv4t::Instr in = l.decode(pc, f.thumb);
        std::string text = armv4t::emit_reference_instr(in, ctx, nullptr);
        // The edit sees the decoded instruction along with its text, so a caller can change the
        // lowering of chosen instructions before the build.
        if (edit) text = edit(in, std::move(text));
        src += label(pc) + ": {\n" + text + "    }\n";
    }
    // Reached by falling off the last instruction. For straight-line code this address is the
    // first stop, which ends the run.
    src += "    VANTLE_TAIL_DISPATCH(" + armv4t::fmt_hex32(f.end) + ");\n}\n";
    return src;
}

std::string stream_source(const std::vector<Stream>& streams, const TextEdit& edit) {
    std::string src = "#include <stdint.h>\n#include \"runtime/generated_code.h\"\n";
    // C linkage keeps the symbol names unmangled, so that run_streams can look them up by the
    // plain text from stream_fn.
    src += "#ifdef __cplusplus\nextern \"C\" {\n#endif\n";
    for (std::size_t k = 0; k < streams.size(); ++k) {
        const Layout l = layout_of(streams[k]);
        // All prototypes of a stream come before its bodies, because a function may name one that
        // is defined later.
        for (std::size_t f = 0; f < l.functions.size(); ++f) src += "void " + stream_fn(k, f) + "(void);\n";
        for (std::size_t f = 0; f < l.functions.size(); ++f) src += function_source(streams[k], l, k, f, edit);
    }
    src += "#ifdef __cplusplus\n}\n#endif\n";
    return src;
}

// Gives the stop addresses a native entry, so dispatching to one is not taken for a stray jump.
// The loop in run_once ends once R15 holds a stop.
void stop_function() {}

// A lowered run that jumps where nothing is lowered has gone wrong: the miss is noted and the
// run sent to its stop address instead of being interpreted from there.
u32 g_stray_target = 0;
u32 g_stray_stop = 0;
int stray_jump(u32 target) {
    // Keeps the first miss and ignores later ones. Bit 0 is set so that a jump to address 0 is
    // stored as 1 and still differs from "no miss"; the report masks it off again.
    if (g_stray_target == 0) g_stray_target = target | 1u;
    g_cpu.R[15] = g_stray_stop;
    return 1;
}

// Both runs get the standard hooks. The native run then swaps the dispatch miss for stray_jump and
// keeps the rest, since the bridge is still needed for the BIOS handler. The stray record is
// cleared just for native runs, so run_once must not read it after an interpreted one.
void install_self_heal(bool native, u32 stop) {
    vantle::self_heal_install();
    if (!native) return;
    vantle::SelfHealEntryPoints entries;
    entries.dispatch_miss = &stray_jump;
    entries.overlay_try_dispatch = &vantle::self_heal_overlay_try_dispatch;
    entries.overlay_entry = &vantle::self_heal_overlay_entry;
    entries.bridge_interpret = &vantle::self_heal_bridge_interpret;
    entries.force_interp_step = &vantle::self_heal_force_interp_step;
    vantle::runtime_install_self_heal(entries);
    g_stray_target = 0;
    g_stray_stop = stop;
}

// What one run left behind.
struct Outcome {
    std::vector<RuntimeInsnFingerprint> fingerprints;  // of the stream's own instructions
    ArmCpuState end{};
    u64 cycles = 0;
    std::vector<u8> ewram;
    std::vector<u8> iwram;
    std::vector<u8> save;
    u32 dispatches = 0;
    std::string failure;
};

bool in_rom(u32 address) { return address >= 0x0800'0000u && address < 0x0800'0000u + kRomBytes; }

// Writes the value low byte first into the memory that the address selects. EWRAM and IWRAM
// addresses are masked to the size of the memory, so mirrors land in the same bytes; ROM addresses
// must lie within the first kRomBytes.
void place(std::vector<u8>& rom, gba::GbaBus& bus, u32 address, u32 value, u32 bytes) {
    u8* at = nullptr;
    if (in_rom(address)) at = rom.data() + (address - 0x0800'0000u);
    else if (address >> 24 == 2) at = bus.ewram + (address & (gba::GbaBus::kEwramBytes - 1));
    else if (address >> 24 == 3) at = bus.iwram + (address & (gba::GbaBus::kIwramBytes - 1));
    // A fatal assertion leaves place but not its caller: the test is marked as failed while
    // run_once carries on.
    ASSERT_NE(at, nullptr) << "no memory for the stream at " << std::hex << address;
    for (u32 b = 0; b < bytes; ++b) at[b] = static_cast<u8>(value >> (8 * b));
}

// A fresh runtime that keeps the fingerprint ring's allocation: the ring is large, and
// allocating it again for every run would take most of the test's time.
void fresh_runtime() {
    auto slots = std::move(vantle::runtime_state().trace.fingerprints.slots);
    reset_runtime();
    auto& ring = vantle::runtime_state().trace.fingerprints;
    // The old slots go back only if the reset left none, and with the position and count at zero,
    // so entries of the previous run are not read as part of this one.
    if (slots && !ring.slots) {
        ring.slots = std::move(slots);
        ring.write = 0;
        ring.count = 0;
    }
}

// Runs the stream on a fresh console: natively through its lowered functions when `fns`
// holds them, else through forced steps.
Outcome run_once(const Stream& s, const std::vector<void (*)()>& fns) {
    Outcome out;
    fresh_runtime();
    const Layout l = layout_of(s);
    install_self_heal(!fns.empty(), l.stops.front());
    std::vector<u8> rom(kRomBytes, 0);
    gba::GbaBios bios;
    Console console;
    gba::GbaBus& bus = *console.bus;
    for (std::size_t i = 0; i < l.bytes.size(); ++i) place(rom, bus, s.base + static_cast<u32>(i), l.bytes[i], 1);
    // Data goes in after the code, so where the two overlap the data wins.
    for (const auto& [address, value] : s.data) place(rom, bus, address, value, 4);
    // The image has to be complete by now, because the bus scans it in this call.
    bus.set_rom(rom.data(), rom.size());
    if (s.bios) {
        const std::vector<u8>& image = open_bios_image();
        if (image.empty() || !bios.load_from_bytes(image.data(), image.size(), {})) {
            out.failure = "open BIOS image missing";
            return out;
        }
        bus.bios = &bios;
        // The fixture's BIOS table runs this at the software-interrupt vector: the handler is
        // interpreted until it returns to code with a native entry.
        g_bios_swi_vector = [] { runtime_bridge_interpret(g_cpu.R[15], 0, 0, 100000); };
    }
    // Wait states, save chip and lead cycles are set up before the cycle count is sampled, so
    // their cost stays out of the result. Zero leaves the setting alone.
    if (s.waitcnt != 0) console.write16(0x204, s.waitcnt);
    if (s.save_chip == 1) bus.save.configure_sram(32768);
    if (s.save_chip == 2) bus.save.configure_flash(65536);
    if (s.lead_cycles != 0) runtime_tick(s.lead_cycles);

    std::vector<DispatchEntry> table;
    for (std::size_t f = 0; f < l.functions.size() && !fns.empty(); ++f) {
        const Stream::Function& fun = l.functions[f];
        const u8 t = fun.thumb ? 1 : 0;
        for (u32 pc = fun.start; pc < fun.end; pc += step_of(fun.thumb)) {
            // All addresses of a function share one native pointer. The third field marks
            // addresses other than the start, where the function has to continue at a label chosen
            // by its resume switch.
            table.push_back({pc, t, pc != fun.start ? u8{1} : u8{0}, {}, fns[f]});
        }
    }
    for (const u32 stop : l.stops) {
        // Stops are entered for both instruction sets, since a stream may arrive in ARM or THUMB
        // state.
        for (const u8 t : {u8{0}, u8{1}}) table.push_back({stop, t, 0, {}, &stop_function});
    }
    // Entries were added function by function with the stops last, so they are sorted here by
    // address, with ARM before THUMB at the same address.
    std::sort(table.begin(), table.end(), [](const DispatchEntry& a, const DispatchEntry& b) {
        return a.address != b.address ? a.address < b.address : a.thumb < b.thumb;
    });
    RuntimeNativeProgram program{};
    program.dispatch = table.data();
    program.dispatch_count = static_cast<u32>(table.size());
    runtime_select_native_program(&program);

    const bool thumb = l.functions.front().thumb;
    g_cpu = s.start;
    g_cpu.R[15] = l.functions.front().start;
    // The T bit follows the first function, whatever the start state says. This must come after
    // the copy of s.start, which would overwrite it.
    g_cpu.cpsr = thumb ? (g_cpu.cpsr | ARM_PSR_T) : (g_cpu.cpsr & ~ARM_PSR_T);
    // Returning through LR from the first function then lands on the stop, with bit 0 selecting
    // THUMB. Straight-line streams keep the R14 of their start state.
    if (!s.functions.empty()) g_cpu.R[14] = s.stop | (s.stop_thumb ? 1u : 0u);
    const u32 depth = runtime_call_stack_depth();
    g_runtime_insn_trace = 1;
    runtime_fp_reset();
    const u64 before = g_runtime_cycles;
    const auto at_end = [&] {
        return std::find(l.stops.begin(), l.stops.end(), g_cpu.R[15] & ~1u) != l.stops.end();
    };
    // One round is a whole dispatch in the native run but a single forced step in the interpreted
    // one, so the limit also bounds the number of interpreted steps. It ends streams that loop
    // forever.
    while (!at_end() && out.dispatches < kDispatchLimit) {
        ++out.dispatches;
        if (!fns.empty()) runtime_dispatch(g_cpu.R[15]);
        else runtime_force_interp_step();
    }
    if (!at_end()) out.failure = "stopped short of the end";
    // stray_jump moves R15 to a stop, so the loop ends as if all were well; this record is what
    // tells the two cases apart.
    if (!fns.empty() && g_stray_target != 0) {
        char text[80];
        std::snprintf(text, sizeof text, "jumped to 0x%08X, where nothing is lowered",
                      static_cast<unsigned>(g_stray_target & ~1u));
        out.failure = text;
    }
    // A single dispatch means the code ran through without yielding, so the resume cases were not
    // exercised.
    if (!fns.empty() && s.expect_yield && out.dispatches < 2) out.failure = "never yielded mid-stream";
    if (!fns.empty() && runtime_call_stack_depth() != depth) out.failure = "left the call-return stack deeper";

    const auto& ring = vantle::runtime_state().trace.fingerprints;
    for (u32 i = 0; i < ring.count; ++i) {
        const RuntimeInsnFingerprint& fp = ring.recent(ring.count, i);
        // Instructions outside the stream, such as those of the BIOS handler, are dropped, so the
        // comparison covers the stream's own code.
        if (l.function_at(fp.pc) != nullptr) out.fingerprints.push_back(fp);
    }
    out.end = g_cpu;
    out.cycles = g_runtime_cycles - before;
    out.ewram.assign(bus.ewram, bus.ewram + gba::GbaBus::kEwramBytes);
    out.iwram.assign(bus.iwram, bus.iwram + gba::GbaBus::kIwramBytes);
    out.save = s.save_chip == 1 ? bus.save.sram_bytes() : bus.save.flash_bytes();
    g_runtime_insn_trace = 0;
    // The program and its table are locals of this call, so the runtime must let go of them before
    // it returns.
    runtime_select_native_program(nullptr);
    return out;
}

// The banked registers are left at zero on both sides; their values are available only in the end
// states that compare looks at last.
ArmCpuState registers_of(const RuntimeInsnFingerprint& fp) {
    ArmCpuState s{};
    std::memcpy(s.R, fp.r, sizeof s.R);
    s.cpsr = fp.cpsr;
    return s;
}

std::string memory_difference(const std::vector<u8>& a, const std::vector<u8>& b, u32 origin) {
    if (a.empty() && b.empty()) return {};  // no such memory in this run (no save chip)
    // Both buffers must have the same size, which holds for two runs of one stream. The block
    // compare settles the usual equal case quickly, and the slower search runs only to find the
    // address.
    if (std::memcmp(a.data(), b.data(), a.size()) == 0) return {};
    const auto at = std::mismatch(a.begin(), a.end(), b.begin());
    if (at.first == a.end()) return {};
    char buf[96];
    std::snprintf(buf, sizeof buf, "memory at 0x%08X (lowered 0x%02X, interpreter 0x%02X)",
                  static_cast<unsigned>(origin + (at.first - a.begin())), *at.first, *at.second);
    return buf;
}

// The first divergence: the instruction whose effect first differs, and the field.
std::string compare(const Stream& s, const Outcome& lowered, const Outcome& reference) {
    const Layout l = layout_of(s);
    const auto name = [&](u32 pc) { return l.name(pc); };
    const auto& a = lowered.fingerprints;
    const auto& b = reference.fingerprints;
    for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) {
        const std::string field = first_difference(registers_of(a[i]), registers_of(b[i]),
                                                   a[i].cycles, b[i].cycles);
        if (field.empty()) continue;
        // A fingerprint shows the registers before its instruction runs, so a difference at entry
        // 3 is the work of entry 2, and one at entry 0 was there from the start.
        return (i == 0 ? std::string("the stream's start") : name(a[i - 1].pc)) + ": " + field;
    }
    const std::string last = a.empty() ? std::string("the stream") : name(a.back().pc);
    // Checked after the common part agrees, so that a differing register is reported in preference
    // to the mere difference in length it may have caused.
    if (a.size() != b.size()) {
        return last + ": instructions run (lowered " + std::to_string(a.size()) +
               ", interpreter " + std::to_string(b.size()) + ")";
    }
    // The end state shows the effect of the last instruction, which no later fingerprint records.
    // Memory is compared only here, so a memory difference carries the last instruction's name
    // even if an earlier store caused it.
    std::string field = first_difference(lowered.end, reference.end, lowered.cycles,
                                         reference.cycles);
    if (field.empty()) field = memory_difference(lowered.ewram, reference.ewram, 0x0200'0000u);
    if (field.empty()) field = memory_difference(lowered.iwram, reference.iwram, 0x0300'0000u);
    if (field.empty()) field = memory_difference(lowered.save, reference.save, 0x0E00'0000u);
    return field.empty() ? field : last + ": " + field;
}

}  // namespace

u32 stream_end(const Stream& stream) {
    // Holds for straight-line streams, whose length is in code: three THUMB instructions at
    // 0x08000300 end at 0x08000306.
    return stream.base + static_cast<u32>(stream.code.size()) * step_of(stream.thumb);
}

const std::vector<u8>& open_bios_image() {
    static const std::vector<u8> image = [] {
        // Read once and kept. A file that cannot be opened gives an empty vector, which callers
        // treat as an absent image.
        std::ifstream f(VANTLE_TESTROMS_DIR "/open-bios/bios.bin", std::ios::binary);
        return std::vector<u8>(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
    }();
    return image;
}

std::vector<std::string> run_streams(const Compiler& compiler, const std::vector<Stream>& streams,
                                     const TextEdit& edit) {
    std::string error;
    const std::unique_ptr<Unit> unit = build_unit(compiler, stream_source(streams, edit), error);
    // The streams share one unit, so a failed build leaves nothing to run and its error is the
    // whole result.
    if (!unit) return {error};
    std::vector<std::string> divergences;
    for (std::size_t k = 0; k < streams.size(); ++k) {
        const Stream& s = streams[k];
        std::vector<void (*)()> fns;
        for (std::size_t f = 0; f < layout_of(s).functions.size(); ++f) {
            auto* fn = reinterpret_cast<void (*)()>(unit->symbol(stream_fn(k, f)));
            if (!fn) return {std::string(compiler.name) + ": missing " + stream_fn(k, f)};
            fns.push_back(fn);
        }
        const Outcome lowered = run_once(s, fns);
        const Outcome reference = run_once(s, {});
        // A run that failed is reported by its own message, the lowered one first; comparing the
        // remains of an unfinished run would point at the wrong instruction.
        std::string field = !lowered.failure.empty()     ? "lowered run " + lowered.failure
                            : !reference.failure.empty() ? "interpreted run " + reference.failure
                                                         : compare(s, lowered, reference);
        if (!field.empty()) {
            divergences.push_back(std::string(compiler.name) + ", seed " + std::to_string(s.seed) +
                                  ": " + field);
        }
    }
    reset_runtime();
    return divergences;
}

void expect_stream_agreement(const std::vector<Stream>& streams) {
    expect_with_every_compiler(streams.size(),
                               [&](const Compiler& c) { return run_streams(c, streams); });
}

}  // namespace lower_diff
