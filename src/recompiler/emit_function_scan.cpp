// The body emitter's analyses: merged blocks, the scan for branch labels, idle loops, return-like
// exchanges and calls that are really jumps, the link-register liveness walk and the collection
// of native regions.
#include <algorithm>
#include <unordered_set>

#include "armv4t/arm_decoder.h"
#include "armv4t/lower.h"
#include "armv4t/thumb_decoder.h"
#include "recompiler/emit_function.h"
#include "recompiler/emit_function_internal.h"

namespace vantle {
namespace {

using armv4t::Cond;
using armv4t::Instr;
using armv4t::IrOp;

// Reads `size` bytes little-endian at image offset `offset`, when the image holds them.
bool read_le(const u8* image, u64 image_size, s64 offset, u32 size, u32& value) {
    // The offset is signed so that an address below the image base arrives as a negative number
    // and fails here instead of wrapping to a huge one.
    if (image == nullptr || offset < 0 || static_cast<u64>(offset) + size > image_size) return false;
    value = 0;
    for (u32 i = 0; i < size; ++i) value |= static_cast<u32>(image[offset + i]) << (8 * i);
    return true;
}

Instr decode_raw(u32 raw, u32 address, bool thumb) {
    return thumb ? armv4t::ThumbDecoder::decode(static_cast<u16>(raw), address)
                 : armv4t::ArmDecoder::decode(raw, address);
}

bool is_single_load(IrOp op) {
    return op == IrOp::ldr || op == IrOp::ldrb || op == IrOp::ldrh || op == IrOp::ldrsb || op == IrOp::ldrsh;
}

bool is_long_multiply(IrOp op) {
    return op == IrOp::umull || op == IrOp::umlal || op == IrOp::smull || op == IrOp::smlal;
}

bool is_undefined(const Instr& in) { return in.undefined != 0 || in.op == IrOp::undefined; }

// The upper bound is inclusive. Liveness answers also cover the lowest 16 KiB (up to 0x3FFF); a
// walk that reaches any other address gives up with false.
bool in_cartridge(u32 address) { return address >= 0x08000000u && address <= 0x0DFFFFFFu; }
bool in_liveness_area(u32 address) { return in_cartridge(address) || address <= 0x3FFFu; }

// Instructions that compute without side effects: a loop made only of them (and its branch)
// waits for something outside the CPU to change.
bool is_effect(const Instr& in) {
    // True marks an instruction that counts as an effect. Compares change nothing but flags, so
    // they never do, whatever their rd field holds.
    if (armv4t::is_compare(in.op)) return false;
    const bool single_destination = armv4t::is_data_processing(in.op) || is_single_load(in.op) ||
                                    in.op == IrOp::mul || in.op == IrOp::mla || in.op == IrOp::mrs;
    // Loads count as harmless here, which lets a loop polling a memory location qualify as idle.
    // Writing r15 is a jump, so it counts as an effect.
    if (single_destination) return in.rd == 15;
    if (is_long_multiply(in.op)) return in.rd == 15 || in.rn == 15;
    // Everything left over counts: stores, block transfers, swaps, software interrupts and also
    // branches, so a second branch inside a loop body keeps the loop from being idle.
    return true;
}

// Errs towards true: a wrong true merely costs the caller a proof, while a wrong false would let a
// live return address be treated as dead.
bool reads_r14(const Instr& in) {
    constexpr u32 lr = 14;
    if (armv4t::is_data_processing(in.op)) {
        // mov and mvn have no first operand, so their rn field must not be taken for a register
        // read.
        const bool has_first = in.op != IrOp::mov && in.op != IrOp::mvn;
        if (has_first && in.rn == lr) return true;
        // With shift_by_reg set, shift_amount is a register number rather than a count, so 14
        // means lr only in that case.
        if (in.op2.is_reg && (in.op2.rm == lr || (in.op2.shift_by_reg && in.op2.shift_amount == lr))) return true;
        return false;
    }
    if (armv4t::is_single_transfer(in.op)) {
        if (in.mem_base == lr || (in.offset_is_reg && in.offset_rm == lr)) return true;
        // For a store, rd is the value being stored and therefore a read; for a load it is the
        // destination, which writes_r14 handles.
        return !is_single_load(in.op) && in.rd == lr;
    }
    if (armv4t::is_block_transfer(in.op)) {
        // A transfer with block_user set is treated as a read whatever its list says, which stops
        // the walk with false.
        if (in.block_base == lr || in.block_user) return true;
        return in.op == IrOp::stm && (in.reg_list & (1u << lr)) != 0;
    }
    if (in.op == IrOp::swp || in.op == IrOp::swpb) return in.rn == lr || in.rm == lr;
    // The destination fields are tested along with the sources, so a multiply that touches r14 at
    // all ends the walk. That is why writes_r14 has no multiply case.
    if (armv4t::is_multiply(in.op)) return in.rd == lr || in.rn == lr || in.rs == lr || in.rm == lr;
    return false;
}

bool writes_r14(const Instr& in) {
    constexpr u32 lr = 14;
    if (armv4t::is_data_processing(in.op)) return !armv4t::is_compare(in.op) && in.rd == lr;
    if (in.op == IrOp::mrs || is_single_load(in.op) || in.op == IrOp::swp || in.op == IrOp::swpb) return in.rd == lr;
    if (in.op == IrOp::ldm) return (in.reg_list & (1u << lr)) != 0;
    return false;
}

// Depth-first walk over the paths from one address. The budget and the visited set are shared by
// all recursive calls, so 256 instructions is the total for all paths together, not for each.
struct LivenessWalk {
    const u8* image = nullptr;
    u64 image_size = 0;
    u32 image_base = 0;
    bool thumb = false;
    u32 budget = 256;
    std::unordered_set<u32> visited;

    bool dead_from(u32 a) {
        const u32 size = thumb ? 2u : 4u;
        for (;;) {
            // A visited address is either already proven or still being walked further up.
            // Returning true is sound because a single false passes through every && and fails the
            // whole walk. A loop that never touches lr thus counts as dead.
            if (!visited.insert(a).second) return true;
            if (budget == 0 || !in_liveness_area(a)) return false;
            Instr in;
            if (!decode_image_instr(image, image_size, image_base, a, thumb, in)) return false;
            --budget;
            if (is_undefined(in)) return false;
            switch (in.op) {
            case IrOp::b:
                if (in.cond == Cond::always) {
                    a = in.target;
                    continue;
                }
                // A conditional branch may go either way, so both the target and the fall-through
                // have to prove lr dead.
                return dead_from(in.target) && dead_from(a + size);
            // A call that is certain to run replaces lr with its own return address before the
            // callee starts. A conditional one may be skipped and leave the old value live.
            case IrOp::bl: return in.cond == Cond::always;
            // The first half of a THUMB call writes lr, which ends the old value's life. The
            // second half reads lr, so meeting it on its own below gives false.
            case IrOp::bl_hi: return true;
            case IrOp::bl_lo:
            case IrOp::swi:
            case IrOp::msr:
            case IrOp::blx:
            case IrOp::bx: return false;
            default: break;
            }
            // After a write to pc the next address is unknown, so no claim can be made about that
            // path.
            if (armv4t::op_number(in.op) >= armv4t::kIrOpCount || in.writes_pc) return false;
            // The read test must come before the write test: add lr, lr, #4 does both, and the old
            // value is still needed there.
            if (reads_r14(in)) return false;
            // A conditional write may not happen, so it proves nothing and the walk goes on past
            // it.
            if (writes_r14(in) && in.cond == Cond::always) return true;
            a += size;
        }
    }
};

// Per block: which registers hold the function's return address, for the return-site test.
void update_return_flags(const Instr& in, bool (&holds)[16]) {
    // A call puts its own return address in r14, so r14 no longer holds this function's.
    if (in.op == IrOp::bl || in.op == IrOp::bl_hi || in.op == IrOp::bl_lo) {
        holds[14] = false;
        return;
    }
    // An unconditional plain register move carries the flag along: after mov r3, lr a bx r3 is
    // still a return. A conditional or shifted move falls through and clears the destination's
    // flag instead.
    if (in.op == IrOp::mov && in.op2.is_reg && in.op2.shift == armv4t::kShiftLsl && in.op2.shift_amount == 0 &&
        !in.op2.shift_by_reg && in.cond == Cond::always) {
        holds[in.rd & 15] = holds[in.op2.rm & 15];
        return;
    }
    const bool clears_rd = (armv4t::is_data_processing(in.op) && !armv4t::is_compare(in.op)) ||
                           is_single_load(in.op) || in.op == IrOp::mul || in.op == IrOp::mla ||
                           in.op == IrOp::mrs || in.op == IrOp::swp || in.op == IrOp::swpb;
    if (clears_rd) {
        holds[in.rd & 15] = false;
    } else if (is_long_multiply(in.op)) {
        holds[in.rd & 15] = false;
        holds[in.rn & 15] = false;
    } else if (in.op == IrOp::ldm) {
        // Loaded registers lose their flag even when the value came from the stack. A return
        // through a popped register is recognised by is_pop_of, which looks at the instruction
        // just before the bx.
        for (u32 r = 0; r < 16; ++r)
            if (in.reg_list & (1u << r)) holds[r] = false;
    }
}

bool is_pop_of(const Instr& prev, u32 reg) {
    return prev.op == IrOp::ldm && prev.block_base == 13 && prev.block_writeback && prev.block_load &&
           (prev.reg_list & (1u << reg)) != 0;
}

// Tests a range of enumerators, so it depends on the order of IrOp: whatever is numbered between
// ldr and ldrsh counts as a memory operation.
bool is_region_memory_op(IrOp op) {
    return armv4t::op_number(op) >= armv4t::op_number(IrOp::ldr) && armv4t::op_number(op) <= armv4t::op_number(IrOp::ldrsh);
}

// Straight regions: up to eight ALU, load and store instructions, and the conditional branches
// between them, which leave the region only when taken. Long regions (the generator's; the
// self-heal compiler's overlays keep the short form) take up to 32 and multiplies, and
// end at a backward branch (a loop's, taken nearly always): what follows runs after the loop,
// as a region of its own.
void collect_native_regions(FunctionScan& scan, const FunctionImage& img, u32 block_start, u32 block_end,
                            const std::set<u32>* alu_override_sites, bool long_regions) {
    // Work counts the instructions other than leaving branches; kMaxRegion limits both kinds
    // together. Without labels or other stops, 19 ALU instructions in the short form split into 8,
    // 8 and 3, and the last 3 stay below kMinRegion and form no region.
    const size_t kMaxWork = long_regions ? 32 : 8;
    const size_t kMaxRegion = long_regions ? 48 : 16;
    constexpr size_t kMinRegion = 4;
    const u32 size = img.instr_size();
    u32 address = block_start;
    while (address < block_end) {
        const u32 first = address;
        NativeRegion region;
        size_t work = 0;
        Instr in;
        // A region may begin at a branch label but not run across one, since a jump to that label
        // would land in its middle. branch_labels must therefore be complete before this runs.
        while (address < block_end && work < kMaxWork && region.instructions.size() < kMaxRegion &&
               (address == first || !scan.branch_labels.count(address)) && img.read(address, in) &&
               !(alu_override_sites && alu_override_sites->count(address))) {
            // A branch first would leave for its own label, which stands before the region.
            const bool leaves = armv4t::ArmCodegen::leaves_native_region(in);
            const bool multiply = armv4t::is_multiply(in.op);
            if (leaves ? address == first : !armv4t::ArmCodegen::supports_native_region(in) || (multiply && !long_regions))
                break;
            work += leaves ? 0u : 1u;
            region.instructions.push_back(in);
            address += size;
            // The branch has already been added, so it is the region's last instruction and the
            // next region starts right after it.
            if (long_regions && leaves && in.op == IrOp::b && in.target < in.pc) break;
        }
        // A run of one to three instructions is dropped and not scanned again, because address
        // already stands behind it. An empty region has to step over the instruction that stopped
        // it, or the outer loop would never advance.
        if (region.instructions.size() >= kMinRegion) {
            for (const Instr& member : region.instructions)
                if (is_region_memory_op(member.op) || armv4t::is_multiply(member.op))
                    scan.region_fallbacks.insert(member.pc);
            scan.region_ends[address] = first;
            scan.regions[first] = std::move(region);
        } else if (region.instructions.empty()) {
            address += size;
        }
    }
}

// A backward branch whose target starts a run of plain ALU instructions reaching it: the loop
// becomes one region that iterates inside itself. Loads and stores stay out (a loop that reads
// memory may be waiting for something outside it), as do ALU-override sites.
bool collect_loop_region(FunctionScan& scan, const FunctionImage& img, u32 loop_floor, u32 branch_at,
                         const std::set<u32>* alu_override_sites, u32& top) {
    constexpr u32 kMaxLoopBody = 24;
    const u32 size = img.instr_size();
    const auto overridden = [&](u32 at) { return alu_override_sites && alu_override_sites->count(at); };
    Instr branch;
    // Both conditional and unconditional branches qualify; calls do not.
    if (!img.read(branch_at, branch) || branch.op != IrOp::b || branch.link || overridden(branch_at)) return false;
    top = branch.target;
    // The floor keeps a loop inside its block and clear of the previous loop. Testing top >=
    // branch_at first rules out forward and self branches, so the subtraction cannot wrap. The
    // limit excludes the branch: 24 body instructions are 48 bytes in THUMB, 96 in ARM.
    if (top < loop_floor || top >= branch_at || (branch_at - top) / size > kMaxLoopBody) return false;
    NativeRegion loop;
    u32 written = 0;
    for (u32 at = top; at < branch_at; at += size) {
        Instr in;
        if (!img.read(at, in) || !armv4t::is_data_processing(in.op) ||
            !armv4t::ArmCodegen::supports_native_region(in) || overridden(at))
            return false;
        if (!armv4t::is_compare(in.op)) written |= 1u << (in.rd & 15);
        loop.instructions.push_back(in);
    }
    // The branch goes last; chain_loop relies on this when it takes back().pc to find where the
    // loop ends.
    loop.instructions.push_back(branch);
    loop.idle_branch = scan.idle_branches.count(branch_at) != 0;
    for (u32 r = 0; r < 15; ++r)
        if (written & (1u << r)) loop.written.push_back(r);
    scan.loops[top] = std::move(loop);
    return true;
}

// What a loop region runs on after its loop: plain ALU instructions and the loops they reach,
// up to the first instruction that is neither.
void chain_loop(FunctionScan& scan, const FunctionImage& img, u32 block_end, NativeRegion& loop,
                const std::set<u32>* alu_override_sites) {
    constexpr size_t kMaxLoops = 4;
    constexpr size_t kMaxRun = 16;
    const u32 size = img.instr_size();
    u32 at = loop.instructions.back().pc + size;
    for (;;) {
        std::vector<Instr> run;
        Instr in;
        while (at < block_end && run.size() < kMaxRun && !scan.loops.count(at) && img.read(at, in) &&
               armv4t::is_data_processing(in.op) && armv4t::ArmCodegen::supports_native_region(in) &&
               !(alu_override_sites && alu_override_sites->count(at))) {
            run.push_back(in);
            at += size;
        }
        loop.runs.push_back(std::move(run));
        const auto next = scan.loops.find(at);
        // The limit includes the loop the chain starts from, so at most three more are chained.
        // When it is hit, chain_end is the start of the loop that was not taken.
        if (at >= block_end || next == scan.loops.end() || loop.chained.size() + 1 >= kMaxLoops) break;
        loop.chained.push_back(at);
        at = next->second.instructions.back().pc + size;
    }
    loop.chain_end = at;
    loop.chain_leaves_block = at >= block_end;
}

// Loop regions, and straight regions everywhere: inside a loop they run what the loop
// region leaves to the per-instruction path near a device event.
void collect_block_regions(FunctionScan& scan, const FunctionImage& img, u32 block_start, u32 block_end,
                           const std::set<u32>* alu_override_sites, bool long_regions) {
    const u32 size = img.instr_size();
    u32 loop_floor = block_start;
    for (u32 at = block_start; at < block_end; at += size) {
        u32 top = 0;
        // The floor moves only after a success, so a rejected branch does not keep a later one
        // from claiming the same instructions.
        if (collect_loop_region(scan, img, loop_floor, at, alu_override_sites, top)) loop_floor = at + size;
    }
    // Chaining needs a second pass because a run stops at, and continues through, loops that lie
    // further on and must already be recorded. The map also holds loops of earlier blocks, hence
    // the range test.
    for (auto& [top, loop] : scan.loops)
        if (top >= block_start && top < block_end) chain_loop(scan, img, block_end, loop, alu_override_sites);
    collect_native_regions(scan, img, block_start, block_end, alu_override_sites, long_regions);
}

}  // namespace

bool decode_image_instr(const u8* image, u64 image_size, u32 image_base, u32 address, bool thumb, Instr& out) {
    if (address < image_base) return false;
    const u32 size = thumb ? 2u : 4u;
    u32 raw = 0;
    if (!read_le(image, image_size, static_cast<s64>(address) - image_base, size, raw)) return false;
    out = decode_raw(raw, address, thumb);
    return true;
}

bool FunctionImage::read(u32 address, Instr& out, u32* raw_out) const {
    // For a copy started at 0x03000000 from source 0x08001000, address 0x03000010 is read at
    // 0x08001010. Decoding still uses the run-time address.
    const s64 image_address = static_cast<s64>(address) - start + (source != 0 ? source : start);
    u32 raw = 0;
    if (!read_le(image, size, image_address - base, instr_size(), raw)) return false;
    out = decode_raw(raw, address, thumb);
    if (raw_out) *raw_out = raw;
    return true;
}

bool link_register_dead_at(const u8* image, u64 image_size, u32 image_base, u32 address, bool thumb) {
    if (image == nullptr || !in_liveness_area(address)) return false;
    LivenessWalk walk;
    walk.image = image;
    walk.image_size = image_size;
    walk.image_base = image_base;
    walk.thumb = thumb;
    // Bit 0 is dropped, so a THUMB address carrying its state bit is accepted; the state itself
    // comes from the thumb argument.
    return walk.dead_from(address & ~1u);
}

std::vector<std::pair<u32, u32>> merged_blocks(const Function& fn) {
    std::vector<std::pair<u32, u32>> all(fn.ranges.begin(), fn.ranges.end());
    all.emplace_back(fn.start, fn.end);
    std::sort(all.begin(), all.end(), [](const auto& x, const auto& y) { return x.first < y.first; });
    std::vector<std::pair<u32, u32>> merged;
    for (const auto& block : all) {
        if (!merged.empty() && block.first <= merged.back().second) {
            // The maximum matters for nested blocks: with 0x100-0x200 followed by 0x120-0x140 the
            // end has to stay 0x200. Sorting by start is what makes comparing with the last merged
            // block enough.
            merged.back().second = std::max(merged.back().second, block.second);
        } else {
            merged.push_back(block);
        }
    }
    return merged;
}

FunctionScan scan_function(const Function& fn, const FunctionImage& img,
                           const std::vector<std::pair<u32, u32>>& blocks,
                           const std::set<u32>* alu_override_sites, bool ram_code, bool native_regions,
                           bool long_regions) {
    FunctionScan scan;
    const u32 size = img.instr_size();
    // Call targets are looked up in the image without copy translation, so they are followed only
    // for code that runs at the address where the image holds it.
    const bool fixed_calls = !ram_code && !img.is_copy();

    Instr prev;
    // The instruction before the function is read so that a bx at the very start can still be
    // matched with a pop in front of it.
    bool prev_known = !ram_code && fn.start >= size && img.read(fn.start - size, prev);
    for (const auto& [block_start, block_end] : blocks) {
        bool holds[16] = {};
        // Each block starts with the assumption that r14 holds the return address, including
        // blocks other than the entry.
        holds[14] = true;
        s64 last_effect = static_cast<s64>(block_start) - 1;
        if (block_start != fn.start) prev_known = false;

        Instr in;
        for (u32 a = block_start; a < block_end && img.read(a, in); a += size) {
            if (in.op == IrOp::b) {
                const u32 t = in.target;
                if (t >= block_start && t < block_end && t < a) {
                    scan.branch_labels.insert(t);
                    // Idle means no effect between the target and the branch. With ldr at 0x100,
                    // cmp at 0x104 and bne 0x100 at 0x108 the loop is idle; a str at 0x104 would
                    // set last_effect to 0x104 and rule it out.
                    if (last_effect < static_cast<s64>(t)) scan.idle_branches.insert(a);
                }
            }
            auto consider_call = [&](u32 t, u32 next) {
                // A call to the very next instruction is left as a call. Otherwise, a target that
                // overwrites lr before reading it cannot return through it, so the call acts as a
                // jump.
                if (t == next || !link_register_dead_at(img.image, img.size, img.base, t, img.thumb)) return;
                scan.call_jumps[a] = t;
                if (t >= block_start && t < std::min(block_end, a)) scan.branch_labels.insert(t);
            };
            if (fixed_calls && in.op == IrOp::bl) consider_call(in.target, a + 4);
            if (fixed_calls && in.op == IrOp::bl_lo && a >= 2) {
                Instr hi;
                if (decode_image_instr(img.image, img.size, img.base, a - 2, true, hi) && hi.op == IrOp::bl_hi) {
                    // The first half supplies the upper part of the target and the second half
                    // adds its offset. The result is recorded even when the call turns out not to
                    // be a jump.
                    const u32 target = (hi.target + in.aux_imm) & ~1u;
                    scan.thumb_call_targets[a] = target;
                    consider_call(target, a + 2);
                }
            }
            if (in.op == IrOp::bx && ((prev_known && is_pop_of(prev, in.rm)) || holds[in.rm & 15]))
                scan.return_sites.insert(a);
            update_return_flags(in, holds);
            // Must follow the idle test above: a branch counts as an effect itself and would
            // otherwise disqualify its own loop.
            if (is_effect(in)) last_effect = a;
            prev = in;
            prev_known = true;
        }
    }

    // Runs after the scan of all blocks because region building reads the finished branch_labels
    // and idle_branches. A block has to lie wholly in the cartridge range to get regions.
    if (native_regions && !ram_code && !img.is_copy()) {
        for (const auto& [block_start, block_end] : blocks)
            if (block_start > 0x07FFFFFFu && block_end <= 0x0DFFFFFFu)
                collect_block_regions(scan, img, block_start, block_end, alu_override_sites, long_regions);
    }
    // RAM code: straight regions only (a loop region's back-edge records are kept by fixed
    // address).
    if (native_regions && ram_code) {
        for (const auto& [block_start, block_end] : blocks)
            collect_native_regions(scan, img, block_start, block_end, alu_override_sites, long_regions);
    }
    return scan;
}

}  // namespace vantle
