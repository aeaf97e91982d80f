// Shared by the bridge and the forced step: fetching, decoding and judging one interpreted
// instruction, and the strict-static refusal.
#pragma once

#include "armv4t/interp_bus.h"
#include "armv4t/decode_cache.h"
#include "armv4t/instr.h"
#include "armv4t/interpreter.h"
#include "common/types.h"
#include "gba/bus.h"

namespace vantle {

// Prints the refusal, writes the report files for the abort, dumps the recent trace and
// aborts (no crash log).
[[noreturn]] void reject_strict_interpreter(u32 pc, const char* what);

const char* step_failure_name(armv4t::StepStatus status);
bool step_failed(armv4t::StepStatus status);

// The instruction words the CPU has already fetched ahead of the one it executes. The
// ARM7TDMI fetches the instruction two places ahead in the first cycle of every instruction,
// before any data access, so a store into the next one or two instructions does not change
// what runs next: the old words are in the pipeline. Only a store can make memory differ from
// what was fetched, so the words ahead are read just before a store executes and are then
// decoded in place of memory while execution runs on in sequence. A change of flow empties
// the queue, as it empties the pipeline.
class FetchQueue {
public:
    // Decodes the instruction at pc: the queued word when pc is next in line, else memory.
    // The record stays valid until the next decode on this thread.
    const armv4t::Instr& decode(gba::GbaBus& fetch_bus, u32 pc, bool thumb) {
        if (fixed_rom_ != 0 && count_ == 0 && fixed_rom_code(fetch_bus, pc)) {
            if (const armv4t::Instr* known = fixed_cache_->find(pc, thumb, fixed_rom_)) {
                thumb_ = thumb;
                next_ = pc + (thumb ? 2u : 4u);
                return *known;
            }
        }
        return fetch_and_decode(fetch_bus, pc, thumb);
    }
    // Between decode and execute: a store first fetches the two words after it.
    void before_execute(gba::GbaBus& fetch_bus, const armv4t::Instr& in) {
        if (writes_memory(in.op)) fill(fetch_bus);
    }
    // After execute: anything but plain sequential execution refills the pipeline.
    void after_execute(armv4t::StepStatus status) {
        if (status != armv4t::StepStatus::executed) count_ = 0;
    }
    void clear() { count_ = 0; }
    u32 queued() const { return count_; }
    // Nonzero: a name for the cartridge image as it stands now, promised not to change while
    // it is set (the caller holds the host off). Decoded cartridge code that no device, page
    // mapping or read override can change is then reused without being fetched again.
    void set_fixed_rom(u64 name) {
        fixed_rom_ = name;
        fixed_cache_ = name != 0 ? &armv4t::thread_decode_cache() : nullptr;
    }

private:
    static constexpr bool writes_memory(armv4t::IrOp op) {
        using armv4t::IrOp;
        return op == IrOp::str || op == IrOp::strb || op == IrOp::strh || op == IrOp::stm || op == IrOp::swp ||
               op == IrOp::swpb;
    }
    void fill(gba::GbaBus& fetch_bus);
    const armv4t::Instr& fetch_and_decode(gba::GbaBus& fetch_bus, u32 pc, bool thumb);
    // Cartridge code past the header whose words only a new image could change: outside the
    // GPIO port and the EEPROM window, outside a mapped page window, with no read override.
    bool fixed_rom_code(const gba::GbaBus& bus, u32 pc) const {
        const u32 top = pc >> 24;
        if (top < 0x08 || top > 0x0C) return false;
        const u32 offset = pc & 0x1FFFFFF;
        if (offset < 0x100 || (bus.rom_mapper.active && offset < gba::GbaMatrixMemory::kWindowBytes)) return false;
        return bus.rom_read16_override == nullptr && bus.rom_read32_override == nullptr;
    }

    u32 next_ = 0;  // address of words_[0]
    u32 words_[2] = {0, 0};
    u32 count_ = 0;
    bool thumb_ = false;
    u64 fixed_rom_ = 0;
    armv4t::DecodeCache* fixed_cache_ = nullptr;  // set with fixed_rom_
};

// ARM BL or the second half of a THUMB BL pair: a call whose return address is in LR.
bool is_linking_branch(const armv4t::Instr& in);

}  // namespace vantle
