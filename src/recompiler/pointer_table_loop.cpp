// Pointer tables filled by a copy loop: a short THUMB loop that loads words from the image and
// stores them into RAM, one after another. The loop is simulated from the constants known at its
// start; when it copies several distinct pointers to THUMB functions inside the RAM code window,
// the copied pointers become speculative callback seeds.
#include <optional>
#include <set>
#include <vector>

#include "armv4t/thumb_decoder.h"
#include "recompiler/jump_tables.h"

namespace vantle {

using armv4t::Cond;
using armv4t::Instr;
using armv4t::IrOp;

namespace {

// Decodes a backward THUMB loop and runs it on a small register model to learn which words it
// would copy. detect_pointer_table_loop accepts a straight run of instructions closed by a compare
// and a conditional branch, then hands it to CopyLoop with the starting registers. There simulate
// steps through the passes while execute tracks where register values came from; anything it
// cannot model ends the attempt with no records. The records are then read twice: strictly to
// decide whether the table is believable, then more loosely to add seeds.
constexpr u32 kMaxLoopBytes = 64;
constexpr u32 kMaxIterations = 256;

struct LoopRegister {
    bool known = false;
    u32 value = 0;
    bool loaded = false;  // the value came from a word load at `load_addr`
    u32 load_addr = 0;
};

struct CopyRecord {
    u32 load_addr = 0;
    u32 store_addr = 0;
    u32 value = 0;
};

// Both ranges include their limits, which are addresses of whole words. The second stops at
// 0x03007FF8, so a store to 0x03007FFC makes the simulation fail.
bool copy_destination(u32 addr) {
    return (addr >= 0x0200'0000u && addr <= 0x0203'FFFCu) || (addr >= 0x0300'0000u && addr <= 0x0300'7FF8u);
}

// The default case stands for le, so the caller must let through no condition beyond these five.
// Signedness matters: with a = 0xFFFFFFFF and b = 1, cc is not taken but lt is, since a then
// counts as -1.
bool branch_taken(Cond cond, u32 a, u32 b) {
    switch (cond) {
    case Cond::ne: return a != b;
    case Cond::cc: return a < b;
    case Cond::ls: return a <= b;
    case Cond::lt: return static_cast<s32>(a) < static_cast<s32>(b);
    default: return static_cast<s32>(a) <= static_cast<s32>(b);  // le
    }
}

class CopyLoop {
public:
    CopyLoop(FunctionFinder& finder, std::vector<Instr> body, const std::array<KnownRegister, 16>& start)
        : f_(finder), body_(std::move(body)) {
        // Starting values count as not loaded, so storing a register that was filled before the
        // loop is refused until the loop itself loads it.
        for (u8 r = 0; r < 16; ++r) regs_[r] = {start[r].known, start[r].value, false, 0};
    }

    // The values the loop stored, in order; nothing when the loop is not a plain copy loop.
    std::optional<std::vector<CopyRecord>> simulate() {
        for (u32 iteration = 0; iteration < kMaxIterations; ++iteration) {
            bool stored = false;
            bool loaded = false;
            for (size_t i = 0; i + 2 < body_.size(); ++i) {
                if (!execute(body_[i], stored, loaded)) return std::nullopt;
            }
            if (!stored || !loaded) return std::nullopt;
            if (records_.size() >= 2) {
                const CopyRecord& a = records_[records_.size() - 2];
                const CopyRecord& b = records_.back();
                // Source and destination must both advance by one word per pass: loads at
                // 0x08001000 then 0x08001004 are accepted, while a stale register stored again
                // repeats its load address and fails.
                if (b.load_addr != a.load_addr + 4 || b.store_addr != a.store_addr + 4) return std::nullopt;
            }
            const Instr& cmp = body_[body_.size() - 2];
            const std::optional<u32> lhs = reg(cmp.rn);
            const std::optional<u32> rhs = operand(cmp);
            if (!lhs || !rhs) return std::nullopt;
            if (!branch_taken(body_.back().cond, *lhs, *rhs)) return records_;
        }
        // Still looping after 256 passes: the records gathered so far are dropped, not returned in
        // part.
        return std::nullopt;
    }

private:
    std::optional<u32> reg(u8 r) const {
        if (r >= 15 || !regs_[r].known) return std::nullopt;
        return regs_[r].value;
    }
    std::optional<u32> operand(const Instr& in) const {
        if (!in.op2.is_reg) return in.op2.imm;
        if (in.op2.shift_by_reg) return std::nullopt;
        // PC reads as the instruction's address plus 4, rounded down to a word: at 0x08000102 that
        // gives 0x08000104.
        std::optional<u32> x = in.op2.rm == 15 ? std::optional<u32>((in.pc + 4) & ~3u) : reg(in.op2.rm);
        const u32 n = in.op2.shift_amount;
        if (!x) return std::nullopt;
        switch (in.op2.shift) {
        case armv4t::kShiftLsl: return n < 32 ? *x << n : std::optional<u32>{};
        case armv4t::kShiftLsr: return n > 0 && n < 32 ? *x >> n : std::optional<u32>{};
        case armv4t::kShiftAsr:
            return n > 0 && n < 32 ? static_cast<u32>(static_cast<s32>(*x) >> n) : std::optional<u32>{};
        default: return std::nullopt;
        }
    }
    std::optional<u32> transfer_address(const Instr& in) const {
        if (!in.pre_index || in.writeback) return std::nullopt;
        const std::optional<u32> b = in.mem_base == 15 ? std::optional<u32>((in.pc + 4) & ~3u) : reg(in.mem_base);
        std::optional<u32> offset;
        if (!in.offset_is_reg) {
            offset = in.offset_imm;
        } else if (in.offset_shift == armv4t::kShiftLsl && in.offset_shift_amount < 32) {
            const std::optional<u32> m =
                in.offset_rm == 15 ? std::optional<u32>((in.pc + 4) & ~3u) : reg(in.offset_rm);
            if (m) offset = *m << in.offset_shift_amount;
        }
        if (!b || !offset) return std::nullopt;
        const u32 at = in.up ? *b + *offset : *b - *offset;
        return at % 4 == 0 ? std::optional<u32>(at) : std::nullopt;
    }

    bool execute(const Instr& in, bool& stored, bool& loaded) {
        const bool low_dest = in.rd <= 12;
        switch (in.op) {
        case IrOp::add: case IrOp::sub: {
            const std::optional<u32> a = in.rn == 15 ? std::optional<u32>((in.pc + 4) & ~3u) : reg(in.rn);
            const std::optional<u32> b = operand(in);
            if (!low_dest || !a || !b) return false;
            // The result loses its load origin, even when 0 is added, so a computed value cannot
            // be stored as a copied pointer.
            regs_[in.rd] = {true, in.op == IrOp::add ? *a + *b : *a - *b, false, 0};
            return true;
        }
        case IrOp::mov: {
            const std::optional<u32> v = operand(in);
            if (!low_dest || !v) return false;
            // An unshifted register move carries the load origin along, so a word loaded into one
            // register and stored from another still counts.
            const bool plain = in.op2.is_reg && in.op2.shift == armv4t::kShiftLsl && in.op2.shift_amount == 0 &&
                               in.op2.rm < 15;
            regs_[in.rd] = plain ? regs_[in.op2.rm] : LoopRegister{true, *v, false, 0};
            return true;
        }
        case IrOp::ldr: {
            const std::optional<u32> at = transfer_address(in);
            u32 mapped = 0;
            if (!low_dest || !at || !f_.map_addr_to_source(*at, mapped) || !f_.can_read_at(*at, 4)) return false;
            // A PC-relative load fetches a constant such as a base address, not a table element,
            // so it neither marks the register as loaded nor meets simulate's demand for a load in
            // each pass.
            const bool literal = in.mem_base == 15;
            regs_[in.rd] = {true, f_.read_u32(*at), !literal, literal ? 0u : *at};
            if (!literal) loaded = true;
            return true;
        }
        case IrOp::str: {
            const std::optional<u32> at = transfer_address(in);
            if (stored || in.rd >= 15 || !regs_[in.rd].loaded || !at || !copy_destination(*at)) return false;
            records_.push_back({regs_[in.rd].load_addr, *at, regs_[in.rd].value});
            stored = true;
            return true;
        }
        default:
            return false;
        }
    }

    FunctionFinder& f_;
    std::vector<Instr> body_;
    std::array<LoopRegister, 16> regs_{};
    std::vector<CopyRecord> records_;
};

}  // namespace

void detect_pointer_table_loop(FunctionFinder& finder, u32 loop_start, u32 loop_end,
                               const std::array<KnownRegister, 16>& registers) {
    if (finder.ram_window_empty() || loop_start >= loop_end || loop_end - loop_start > kMaxLoopBytes) return;
    std::vector<Instr> body;
    for (u32 pc = loop_start; pc <= loop_end; pc += 2) {
        if (!finder.can_read_at(pc, 2) || finder.addr_in_data_range(pc)) return;
        const Instr in = armv4t::ThumbDecoder::decode(finder.read_u16(pc), pc);
        if (in.undefined) return;
        // A branch, call or conditional instruction before the end would break the straight pass
        // that simulate assumes.
        if (pc != loop_end && (in.writes_pc || in.is_call || in.cond != Cond::always)) return;
        body.push_back(in);
    }
    const Instr& last = body.back();
    const Cond c = last.cond;
    if (body.size() < 3 || last.op != IrOp::b || last.target != loop_start ||
        (c != Cond::ne && c != Cond::cc && c != Cond::ls && c != Cond::lt && c != Cond::le) ||
        body[body.size() - 2].op != IrOp::cmp)
        return;

    // Moving body away leaves `last` unusable from here on; c is a copy.
    const std::optional<std::vector<CopyRecord>> records = CopyLoop(finder, std::move(body), registers).simulate();
    if (!records || records->size() < 2) return;

    auto inside = [&](u32 t) {
        u32 mapped = 0;
        return finder.fits_ram_window(t) && finder.map_addr_to_source(t, mapped);
    };
    // Being a set, it counts a handler repeated across the table once; two different ones are
    // needed.
    std::set<u32> qualifying;
    for (const CopyRecord& r : *records) {
        const u32 t = r.value & ~1u;
        if ((r.value & 1u) != 0 && inside(t) && finder.is_thumb_func_prologue(t) &&
            finder.looks_like_code(t, CpuMode::thumb, true))
            qualifying.insert(r.value);
    }
    if (qualifying.size() < 2) return;
    bool added = false;
    for (const CopyRecord& r : *records) {
        const u32 t = r.value & ~1u;
        // Once the table is accepted the prologue test is dropped, so entries that begin in
        // another way can be seeded too.
        if ((r.value & 1u) == 0 || !inside(t) || !finder.looks_like_code(t, CpuMode::thumb, true)) continue;
        // The call stands left of || so that it runs for each remaining record; swapped, it would
        // be skipped after the first success.
        added = finder.add_callback_seed(t, CpuMode::thumb) || added;
    }
    if (added) ++finder.stats.pointer_table_loops;
}

}  // namespace vantle
