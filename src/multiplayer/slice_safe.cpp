// Classification of the instruction at the program counter. Common encodings are settled from
// their bits; the rest go through their decoded form, decoded once per encoding at address 0
// (only address-free fields are used; addresses come from the live registers). Memory classes,
// for an access from a = start AND NOT 3 to e = end OR 3:
//   private RAM    a >= 0x02000000 and e < 0x04000000 (both work RAMs)
//   private video  a >= 0x05000000 and e < 0x08000000 (palette, video and object memory)
//   readable ROM   a >  0x080000FF and e < 0x0A000000 (first mirror, past the header): loads only
// Block transfers and stack operations are judged on the window base - 0x40 .. base + 0x40.
#include "multiplayer/slice_safe.h"

#include <unordered_map>
#include <vector>

#include "armv4t/arm_decoder.h"
#include "armv4t/thumb_decoder.h"
#include "gba/bios.h"

namespace vantle {

namespace {

using armv4t::Instr;
using armv4t::IrOp;

constexpr u32 kBlockReach = 0x40;

bool access_safe(u32 first, u32 last, bool load) {
    const u32 a = first & ~3u;
    const u32 e = last | 3u;
    if (a >= 0x02000000 && e < 0x04000000) return true;
    if (a >= 0x05000000 && e < 0x08000000) return true;
    return load && a > 0x080000FF && e < 0x0A000000;
}

bool window_safe(u32 base, bool load) {
    if (base < kBlockReach || base > 0xFFFFFFFFu - kBlockReach) return false;
    return access_safe(base - kBlockReach, base + kBlockReach, load);
}

// The code at pc (kSize 2: a THUMB halfword) from the memory it lies in, little-endian as the
// console; false when the fetch fails.
template <u32 kSize>
bool fetch(const gba::GbaBus& bus, u32 pc, u32& code) {
    if ((pc & (kSize - 1)) != 0) return false;
    if (pc < 0x4000) {
        if (pc + kSize > 0x4000 || bus.bios == nullptr || !bus.bios->loaded) return false;
        code = kSize == 2 ? bus.bios->read16(pc) : bus.bios->read32(pc);
        return true;
    }
    const u8* p = nullptr;
    switch (pc >> 24) {
    case 0x02: p = bus.ewram + (pc & (gba::GbaBus::kEwramBytes - 1)); break;
    case 0x03: p = bus.iwram + (pc & (gba::GbaBus::kIwramBytes - 1)); break;
    case 0x08: case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: {
        const u64 offset = pc & 0x01FFFFFF;
        if (bus.rom_data == nullptr || offset + kSize > bus.rom_size) return false;
        p = bus.rom_data + offset;
        break;
    }
    default: return false;
    }
    code = 0;
    for (u32 i = kSize; i-- > 0;) code = (code << 8) | p[i];
    return true;
}

// ---- decoded path ----

bool safe_operation(IrOp op) {
    switch (op) {
    case IrOp::and_: case IrOp::eor: case IrOp::sub: case IrOp::rsb: case IrOp::add: case IrOp::adc:
    case IrOp::sbc: case IrOp::rsc: case IrOp::tst: case IrOp::teq: case IrOp::cmp: case IrOp::cmn:
    case IrOp::orr: case IrOp::mov: case IrOp::bic: case IrOp::mvn: case IrOp::b: case IrOp::bl:
    case IrOp::bx: case IrOp::bl_hi: case IrOp::bl_lo: case IrOp::mul: case IrOp::mla: case IrOp::umull:
    case IrOp::umlal: case IrOp::smull: case IrOp::smlal: case IrOp::mrs: case IrOp::msr: return true;
    default: return false;
    }
}

bool is_load(IrOp op) {
    return op == IrOp::ldr || op == IrOp::ldrb || op == IrOp::ldrh || op == IrOp::ldrsb || op == IrOp::ldrsh;
}

// R15 as an address base (THUMB aligns it, as its PC-relative forms do) and as an operand.
u32 base_value(const ArmCpuState& cpu, u8 r, bool thumb) {
    if (r != 15) return cpu.R[r];
    return thumb ? ((cpu.R[15] + 4) & ~3u) : cpu.R[15] + 8;
}

u32 operand_value(const ArmCpuState& cpu, u8 r, bool thumb) {
    if (r != 15) return cpu.R[r];
    return cpu.R[15] + (thumb ? 4 : 8);
}

bool single_transfer_safe(const Instr& in, const ArmCpuState& cpu, bool thumb) {
    const u32 base = base_value(cpu, in.mem_base, thumb);
    u32 offset = in.offset_imm;
    if (in.offset_is_reg) {
        // Larger scaled indexes are rare enough to run alone.
        if (in.offset_shift != armv4t::kShiftLsl || in.offset_shift_amount > 4) return false;
        offset = operand_value(cpu, in.offset_rm, thumb) << in.offset_shift_amount;
    }
    u32 address = base;
    if (in.pre_index) address = in.up ? base + offset : base - offset;
    return access_safe(address, address, is_load(in.op));
}

bool decoded_safe(const Instr& in, const ArmCpuState& cpu, bool thumb) {
    if (in.undefined || armv4t::op_number(in.op) >= armv4t::kIrOpCount) return false;
    if (safe_operation(in.op)) return true;
    if (armv4t::is_single_transfer(in.op)) return single_transfer_safe(in, cpu, thumb);
    if (armv4t::is_block_transfer(in.op))
        return window_safe(operand_value(cpu, in.block_base, thumb), in.op == IrOp::ldm);
    return false;
}

// ---- decode caches ----

struct ThumbCache {
    std::vector<Instr> slots = std::vector<Instr>(0x10000);
    std::vector<u8> filled = std::vector<u8>(0x10000, 0);
};

ThumbCache& thumb_cache() {
    static ThumbCache cache;
    return cache;
}

std::unordered_map<u32, Instr>& arm_cache() {
    static std::unordered_map<u32, Instr> cache;
    return cache;
}

struct CachedDecode {
    const Instr& arm(u32 word) const {
        auto& cache = arm_cache();
        if (const auto it = cache.find(word); it != cache.end()) return it->second;
        if (cache.size() > kSliceSafeArmCacheBound) cache.clear();
        return cache.emplace(word, armv4t::ArmDecoder::decode(word, 0)).first->second;
    }
    const Instr& thumb(u16 halfword) const {
        ThumbCache& cache = thumb_cache();
        if (!cache.filled[halfword]) {
            cache.slots[halfword] = armv4t::ThumbDecoder::decode(halfword, 0);
            cache.filled[halfword] = 1;
        }
        return cache.slots[halfword];
    }
};

struct FreshDecode {
    Instr arm(u32 word) const { return armv4t::ArmDecoder::decode(word, 0); }
    Instr thumb(u16 halfword) const { return armv4t::ThumbDecoder::decode(halfword, 0); }
};

// ---- the two instruction sets ----

// The decoded path, kept out of line: the bit tests around it run for nearly every
// instruction of a slice and stay small.
template <typename Decode>
[[gnu::noinline]] bool arm_decoded_safe(u32 w, const ArmCpuState& cpu, const Decode& decode) {
    return decoded_safe(decode.arm(w), cpu, false);
}

template <typename Decode>
[[gnu::noinline]] bool thumb_decoded_safe(u16 h, const ArmCpuState& cpu, const Decode& decode) {
    return decoded_safe(decode.thumb(h), cpu, true);
}

template <typename Decode>
bool arm_safe(u32 w, const ArmCpuState& cpu, const Decode& decode) {
    const auto decoded = [&] { return arm_decoded_safe(w, cpu, decode); };
    if ((w >> 28) == 0xF) return decoded();
    if (((w >> 25) & 3) == 1) return true;  // data processing and PSR writes with an immediate; branches
    const u32 group = (w >> 25) & 7;
    if (group == 0) {
        if ((w & 0x90) != 0x90) return true;  // register data processing, PSR transfers, BX
        const bool multiply = (w & 0x60) == 0 && (w & 0x0FB00FF0) != 0x01000090;
        return multiply || decoded();
    }
    if (group == 2) {  // single transfer, immediate offset
        const u32 base = base_value(cpu, static_cast<u8>((w >> 16) & 15), false);
        const u32 offset = w & 0xFFF;
        u32 address = base;
        if ((w >> 24) & 1) address = ((w >> 23) & 1) ? base + offset : base - offset;
        return access_safe(address, address, ((w >> 20) & 1) != 0);
    }
    return decoded();
}

template <typename Decode>
bool thumb_safe(u16 h, const ArmCpuState& cpu, const Decode& decode) {
    const auto decoded = [&] { return thumb_decoded_safe(h, cpu, decode); };
    const auto reg = [&cpu](u32 r) { return cpu.R[r & 7]; };
    const bool load_bit = ((h >> 11) & 1) != 0;
    if (h < 0x4800) return true;
    if (h < 0x5000) {
        const u32 address = ((cpu.R[15] + 4) & ~3u) + (h & 0xFF) * 4u;
        return access_safe(address, address, true);
    }
    if (h < 0x6000) {
        const u32 address = reg(h >> 6) + reg(h >> 3);
        const bool load = ((h >> 9) & 1) == 0 ? load_bit : (h & 0xC00) != 0;
        return access_safe(address, address, load);
    }
    if (h < 0xA000) {
        u32 address = 0;
        switch (h >> 12) {
        case 0x6: address = ((h >> 4) & 0x7Cu) + reg(h >> 3); break;
        case 0x7: address = ((h >> 6) & 0x1Fu) + reg(h >> 3); break;
        case 0x8: address = ((h >> 5) & 0x3Eu) + reg(h >> 3); break;
        default: address = ((h * 4u) & 0x3FCu) + cpu.R[13]; break;  // 0x9: SP-relative
        }
        return access_safe(address, address, load_bit);
    }
    switch (h >> 12) {
    case 0xA: case 0xF: return true;  // address generation, long branch halves
    case 0xB:
        if ((h & 0xF00) == 0) return true;  // adjust SP
        if ((h & 0x600) == 0x400) return window_safe(cpu.R[13], load_bit);
        return decoded();
    case 0xC: return window_safe(reg(h >> 8), load_bit);
    case 0xD: return (h & 0xF00) < 0xE00 || decoded();
    default: return ((h >> 11) & 1) == 0 || decoded();
    }
}

template <typename Decode>
bool slice_safe(const gba::GbaBus& bus, const ArmCpuState& cpu, const Decode& decode) {
    u32 code = 0;
    if ((cpu.cpsr & ARM_PSR_T) != 0) return fetch<2>(bus, cpu.R[15], code) && thumb_safe(static_cast<u16>(code), cpu, decode);
    return fetch<4>(bus, cpu.R[15], code) && arm_safe(code, cpu, decode);
}

}  // namespace

bool multiplayer_slice_safe(const gba::GbaBus& bus, const ArmCpuState& cpu) {
    return slice_safe(bus, cpu, CachedDecode{});
}

bool multiplayer_slice_safe_uncached(const gba::GbaBus& bus, const ArmCpuState& cpu) {
    return slice_safe(bus, cpu, FreshDecode{});
}

std::size_t slice_safe_arm_cache_entries() { return arm_cache().size(); }

SliceSafeCheckScope::SliceSafeCheckScope() : previous_(runtime_slice_safe_check()) {
    runtime_install_slice_safe_check(&multiplayer_slice_safe, true);
}

SliceSafeCheckScope::~SliceSafeCheckScope() {
    runtime_install_slice_safe_check(previous_, previous_ == &multiplayer_slice_safe);
}

}  // namespace vantle
