// Direct host views of guest memory for the runtime: code views for RAM-resident and
// mapped cartridge code, and the EWRAM/IWRAM block copy that DMA uses as a fast path.
#include <cstring>

#include "gba/bus.h"

namespace gba {

namespace {

constexpr u32 kScratchBytes = GbaBus::kCodeScratchBytes;

const u8* ram_view(const u8* mem, u32 mask, u32 address, u32 length, u8* scratch) {
    const u32 o = address & mask;
    if (mask - o + 1 >= length) return mem + o;
    if (length > kScratchBytes) return nullptr;
    for (u32 k = 0; k < length; ++k) scratch[k] = mem[(o + k) & mask];
    return scratch;
}

bool in_ram(u32 address) {
    const u32 top = address >> 24;
    return top == 0x02 || top == 0x03;
}

}  // namespace

const u8* GbaBus::native_code_view(u32 address, u32 length) const {
    if (length == 0) return nullptr;
    const u64 region_end = (u64{address >> 24} + 1) << 24;
    if (u64{address} + length > region_end) return nullptr;
    const u32 top = address >> 24;
    if (top == 0x02) return ram_view(ewram, kEwramBytes - 1, address, length, code_scratch_);
    if (top == 0x03) return ram_view(iwram, kIwramBytes - 1, address, length, code_scratch_);
    if (top < 0x08 || top > 0x0D) return nullptr;
    if (!rom_mapper.active || rom_data == nullptr || (address & 0x1FFE000u) != 0) return nullptr;

    const u32 offset = address & 0x1FFFFFF;
    u64 first = 0, last = 0;
    if (!rom_mapper.translate(offset, 1, &first) || !rom_mapper.translate(offset + length - 1, 1, &last))
        return nullptr;
    const bool one_page = (offset >> 9) == ((offset + length - 1) >> 9);
    if (one_page) return rom_data + first;
    // Past 512 bytes the range spans pages whose middle the two ends say nothing about.
    if (length > GbaMatrixMemory::kPageBytes) return nullptr;
    if (last - first == length - 1) return rom_data + first;
    if (length > kScratchBytes) return nullptr;
    for (u32 k = 0; k < length; ++k) {
        u64 at = 0;
        if (!rom_mapper.translate(offset + k, 1, &at)) return nullptr;
        code_scratch_[k] = rom_data[at];
    }
    return code_scratch_;
}

bool GbaBus::dma_copy_ram(u32 source, u32 destination, u32 length) {
    if (write_observer != nullptr || length == 0 || !in_ram(source) || !in_ram(destination)) return false;
    auto host = [this](u32 address, u32 bytes) -> u8* {
        const bool ew = (address >> 24) == 0x02;
        const u32 size = ew ? kEwramBytes : kIwramBytes;
        const u32 o = address & (size - 1);
        if (bytes > size - o) return nullptr;  // no wrap-around inside the mirror
        return (ew ? ewram : iwram) + o;
    };
    u8* from = host(source, length);
    u8* to = host(destination, length);
    if (from == nullptr || to == nullptr) return false;
    if (from < to + length && to < from + length) return false;
    std::memcpy(to, from, length);
    return true;
}

}  // namespace gba
