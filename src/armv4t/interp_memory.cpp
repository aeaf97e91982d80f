// Single loads and stores (ops 23-30) and the swaps. Misaligned accesses follow the ARM7TDMI:
// words are read aligned and rotated, halfwords read aligned and rotated by a byte, a signed
// halfword from an odd address is its byte sign-extended, stores drop the low address bits.
// The 8-bit save region is the exception: it sees the address as given (bus_unit_address).
#include "armv4t/interp_internal.h"

namespace armv4t::interp {

namespace {

constexpr bool is_load(IrOp op) {
    return op == IrOp::ldr || op == IrOp::ldrb || op == IrOp::ldrh || op == IrOp::ldrsb ||
           op == IrOp::ldrsh;
}

constexpr u8 width_of(IrOp op) {
    if (op == IrOp::ldr || op == IrOp::str) return 4;
    if (op == IrOp::ldrb || op == IrOp::strb || op == IrOp::ldrsb) return 1;
    return 2;
}

// The base register: R15 reads pc + 8 (ARM) or the word-aligned pc + 4 (THUMB literal loads).
u32 base_value(const CPUState& s, const Instr& in) noexcept {
    const u32 r = in.mem_base & 15u;
    if (r != 15) return s.R[r];
    return in.thumb ? (in.pc + 4) & ~3u : in.pc + 8;
}

// A register offset takes the immediate-shift forms (LSR and ASR by 0 mean by 32).
u32 offset_value(const CPUState& s, const Instr& in) noexcept {
    if (!in.offset_is_reg) return in.offset_imm;
    const u32 b = Interpreter::read_reg(s, in.offset_rm, in);
    return shift(b, in.offset_shift, in.offset_shift_amount, false, s.cpsr.c).value;
}

inline u32 rotate_word(u32 word, u32 address) noexcept {
    return std::rotr(word, static_cast<int>(8 * (address & 3u)));
}

template <IrOp Op>
u32 load(Bus& bus, u32 address) noexcept {
    if constexpr (Op == IrOp::ldr) {
        return rotate_word(bus.read32(bus_unit_address(address, 4)), address);
    } else if constexpr (Op == IrOp::ldrb) {
        return bus.read8(address);
    } else if constexpr (Op == IrOp::ldrsb) {
        return static_cast<u32>(static_cast<s32>(static_cast<s8>(bus.read8(address))));
    } else if constexpr (Op == IrOp::ldrh) {
        const u32 h = bus.read16(bus_unit_address(address, 2));
        return (address & 1u) ? std::rotr(h, 8) : h;
    } else {  // ldrsh
        if (address & 1u)
            return static_cast<u32>(static_cast<s32>(static_cast<s8>(bus.read8(address))));
        return static_cast<u32>(static_cast<s32>(static_cast<s16>(bus.read16(address))));
    }
}

template <IrOp Op>
void store(Bus& bus, u32 address, u32 value) noexcept {
    if constexpr (Op == IrOp::str) bus.write32(bus_unit_address(address, 4), value);
    if constexpr (Op == IrOp::strh) bus.write16(bus_unit_address(address, 2), static_cast<u16>(value));
    if constexpr (Op == IrOp::strb) bus.write8(address, static_cast<u8>(value));
}

}  // namespace

template <IrOp Op>
ExecResult exec_single_transfer(CPUState& s, Bus& bus, const Instr& in) noexcept {
    const u32 base = base_value(s, in);
    const u32 offset = offset_value(s, in);
    const u32 moved = in.up ? base + offset : base - offset;
    const u32 address = in.pre_index ? moved : base;
    const u32 rd = in.rd & 15u;
    const u32 base_reg = in.mem_base & 15u;

    // Charged before the access, as generated code charges it: a store to WAITCNT must not
    // change the cost of its own data cycles or of the prefetch running during them.
    ExecResult r;
    r.work = bus.access_cycles(address, width_of(Op), false);
    r.stall = prefetch_delta(bus, is_load(Op) ? r.work + 1 : r.work, in, address);
    if constexpr (is_load(Op)) {
        const u32 value = load<Op>(bus, address);
        // Write-back first, so that a load into the base register keeps the loaded value.
        if (in.writeback) s.R[base_reg] = moved;
        if (rd == 15) {
            s.R[15] = value & pc_mask(in.thumb != 0);
            r.status = StepStatus::branched;
        } else {
            s.R[rd] = value;
        }
    } else {
        // R15 is stored as pc + 12; the value is taken before the base is written back.
        const u32 value = rd == 15 ? in.pc + 12 : s.R[rd];
        store<Op>(bus, address, value);
        if (in.writeback) s.R[base_reg] = moved;
    }
    return r;
}

template ExecResult exec_single_transfer<IrOp::ldr>(CPUState&, Bus&, const Instr&) noexcept;
template ExecResult exec_single_transfer<IrOp::str>(CPUState&, Bus&, const Instr&) noexcept;
template ExecResult exec_single_transfer<IrOp::ldrb>(CPUState&, Bus&, const Instr&) noexcept;
template ExecResult exec_single_transfer<IrOp::strb>(CPUState&, Bus&, const Instr&) noexcept;
template ExecResult exec_single_transfer<IrOp::ldrh>(CPUState&, Bus&, const Instr&) noexcept;
template ExecResult exec_single_transfer<IrOp::strh>(CPUState&, Bus&, const Instr&) noexcept;
template ExecResult exec_single_transfer<IrOp::ldrsb>(CPUState&, Bus&, const Instr&) noexcept;
template ExecResult exec_single_transfer<IrOp::ldrsh>(CPUState&, Bus&, const Instr&) noexcept;

namespace {

// A swap is a read and a write, each a non-sequential access, and an internal cycle; the
// prefetch buffer runs during all three, and the fetch after them is charged sequential. ARM
// only. Charged before the accesses, as a single transfer is.
ExecResult swap_timing(Bus& bus, const Instr& in, u32 address, u8 width) noexcept {
    const int a = bus.access_cycles(address, width, false);
    ExecResult r;
    r.work = 2 * a;
    const u32 pc = wait_table_prefetch_pc(in.pc, address) | WAIT_TABLE_PREFETCH_PLAIN_AFTER;
    r.stall = bus.prefetch_stall(2 * a + 1, pc, false) - (2 * a + 1);
    return r;
}

}  // namespace

ExecResult exec_swp(CPUState& s, Bus& bus, const Instr& in) noexcept {
    const u32 address = Interpreter::read_reg(s, in.rn, in);
    const u32 value = Interpreter::read_reg(s, in.rm, in);
    const ExecResult r = swap_timing(bus, in, address, 4);
    const u32 unit = bus_unit_address(address, 4);
    const u32 old = bus.read32(unit);
    bus.write32(unit, value);
    s.R[in.rd & 15u] = rotate_word(old, address);
    return r;
}

ExecResult exec_swpb(CPUState& s, Bus& bus, const Instr& in) noexcept {
    const u32 address = Interpreter::read_reg(s, in.rn, in);
    const u32 value = Interpreter::read_reg(s, in.rm, in);
    const ExecResult r = swap_timing(bus, in, address, 1);
    const u8 old = bus.read8(address);
    bus.write8(address, static_cast<u8>(value));
    s.R[in.rd & 15u] = old;
    return r;
}

}  // namespace armv4t::interp
