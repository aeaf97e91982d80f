// Block transfers (LDM, STM, PUSH, POP): address order, write-back and the base-in-list rules,
// the user-bank forms, the exception return of LDM with R15 and the S bit, and the empty list,
// which the ARM7TDMI runs as a transfer of R15 alone with the base moved by 64 bytes.
#include "armv4t/interp_internal.h"

namespace armv4t::interp {

namespace {

constexpr u32 kPcBit = 1u << 15;

struct BlockAddresses {
    u32 first;       // address of the lowest register's word
    u32 final_base;  // the base after write-back
};

BlockAddresses block_addresses(const Instr& in, u32 base, u32 count) noexcept {
    if (in.block_up) return {in.block_pre ? base + 4 : base, base + 4 * count};
    const u32 final_base = base - 4 * count;
    return {in.block_pre ? final_base : final_base + 4, final_base};
}

// The empty list moves the base as sixteen registers would, transferring one word.
BlockAddresses empty_list_addresses(const Instr& in, u32 base) noexcept {
    if (in.block_up) return {in.block_pre ? base + 4 : base, base + 0x40};
    return {in.block_pre ? base - 0x40 : base - 0x3C, base - 0x40};
}

// A loaded R15. With the S bit outside USR and SYS the load is an exception return, and the
// fetch then runs in the restored state.
StepStatus load_pc(CPUState& s, const Instr& in, u32 word) noexcept {
    if (!in.block_user || mode_has_no_spsr(s.cpsr.mode)) {
        s.R[15] = word & pc_mask(in.thumb != 0);
        return StepStatus::branched;
    }
    Interpreter::exception_return(s, word & ~1u);
    align_pc_to_state(s);
    return StepStatus::exception_return;
}

// A block transfer takes the prefetch correction at its first address.
int block_stall(Bus& bus, const Instr& in, u32 first, int x) noexcept {
    return prefetch_delta(bus, x, in, first);
}

}  // namespace

ExecResult exec_ldm(CPUState& s, Bus& bus, const Instr& in) noexcept {
    const u32 base_reg = in.block_base & 15u;
    const u32 base = Interpreter::read_reg(s, in.block_base, in);
    const u32 list = in.reg_list;
    ExecResult r;
    if (list == 0) {
        const BlockAddresses a = empty_list_addresses(in, base);
        const u32 address = a.first & ~3u;
        const u32 word = bus.read32(address);
        r.work = bus.access_cycles(address, 4, false);
        if (in.block_writeback) s.R[base_reg] = a.final_base;
        r.status = load_pc(s, in, word);
        r.stall = block_stall(bus, in, a.first, r.work + 1);
        return r;
    }

    const BlockAddresses a = block_addresses(in, base, static_cast<u32>(std::popcount(list)));
    // With the S bit and no R15 the registers are the user bank's, whatever the mode.
    const bool user_bank = in.block_user && !(list & kPcBit);
    u32 address = a.first;
    u32 pc_word = 0;
    bool sequential = false;
    for (u32 pending = list; pending != 0; pending &= pending - 1) {
        const u32 reg = static_cast<u32>(std::countr_zero(pending));
        const u32 word = bus.read32(address & ~3u);
        r.work += bus.access_cycles(address & ~3u, 4, sequential);
        sequential = true;
        address += 4;
        if (reg == 15)
            pc_word = word;
        else if (user_bank)
            write_user_reg(s, reg, word);
        else
            s.R[reg] = word;
    }
    // A loaded base keeps its loaded value. Write-back comes before an exception return so
    // that it reaches the mode that executed the instruction.
    if (in.block_writeback && !(list & (1u << base_reg))) s.R[base_reg] = a.final_base;
    if (list & kPcBit) r.status = load_pc(s, in, pc_word);
    r.stall = block_stall(bus, in, a.first, r.work + 1);
    return r;
}

ExecResult exec_stm(CPUState& s, Bus& bus, const Instr& in) noexcept {
    const u32 base_reg = in.block_base & 15u;
    const u32 base = Interpreter::read_reg(s, in.block_base, in);
    const u32 list = in.reg_list;
    ExecResult r;
    if (list == 0) {
        const BlockAddresses a = empty_list_addresses(in, base);
        const u32 address = a.first & ~3u;
        r.work = bus.access_cycles(address, 4, false);
        r.stall = block_stall(bus, in, a.first, r.work);
        bus.write32(address, stm_pc_store_value(s, in));
        if (in.block_writeback) s.R[base_reg] = a.final_base;
        return r;
    }

    const BlockAddresses a = block_addresses(in, base, static_cast<u32>(std::popcount(list)));
    u32 address = a.first;
    bool sequential = false;
    for (u32 pending = list; pending != 0; pending &= pending - 1) {
        const u32 reg = static_cast<u32>(std::countr_zero(pending));
        u32 value;
        if (reg == 15)
            value = stm_pc_store_value(s, in);
        else
            value = in.block_user ? read_user_reg(s, reg) : s.R[reg];
        // The base is written back after the first transfer: a base that is not the lowest
        // listed register is stored already moved.
        if (reg == base_reg && in.block_writeback && sequential) value = a.final_base;
        // Each word is charged before it is written and the prefetch before the last word, as
        // generated code does, so that a store to WAITCNT does not reprice its own cycles.
        r.work += bus.access_cycles(address & ~3u, 4, sequential);
        if ((pending & (pending - 1)) == 0) r.stall = block_stall(bus, in, a.first, r.work);
        bus.write32(address & ~3u, value);
        sequential = true;
        address += 4;
    }
    if (in.block_writeback) s.R[base_reg] = a.final_base;
    return r;
}

}  // namespace armv4t::interp
