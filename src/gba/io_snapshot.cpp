// The I/O record (save-state section "IO_0"), 1,169 bytes, little-endian, no padding:
//   0     regs, the register file, 1,024 bytes raw (KEYINPUT travels inside)
//   1024  halted u8
//   1025  unhandled_count u64
//   1033  dma_runs 4 x u64, channel 0 first
//   1065  dma_units 4 x u64
//   1097  tmr_rld 4 x u16, then tmr_cnt 4 x u16, then tmr_ctl 4 x u16, timer 0 first
//   1121  tmr_acc 4 x u32
//   1137  dma_src 4 x u32
//   1153  dma_dst 4 x u32
// Not recorded: the key halves and host-block flag, the serial device and a device-less
// transfer in flight, the DMA cycle debt. A timer remainder is always below the largest
// prescale (1,024): a record with a larger one is damaged and refused. A failed read changes
// nothing.
#include <cstring>

#include "common/snapshot_stream.h"
#include "gba/io.h"

namespace gba {

namespace {

constexpr u32 kLargestPrescale = 1024;

// The recorded part of the block, read in full before any of it is applied.
struct IoRecord {
    u8 regs[GbaIo::kSize];
    bool halted;
    u64 unhandled_count;
    u64 dma_runs[4];
    u64 dma_units[4];
    u16 tmr_rld[4];
    u16 tmr_cnt[4];
    u16 tmr_ctl[4];
    u32 tmr_acc[4];
    u32 dma_src[4];
    u32 dma_dst[4];
};

template <typename T, std::size_t N>
void write_all(vantle::debug::SnapshotWriter& w, const T (&values)[N]) {
    for (T v : values) {
        if constexpr (sizeof(T) == 8) w.u64(v);
        else if constexpr (sizeof(T) == 4) w.u32(v);
        else w.u16(v);
    }
}

template <typename T, std::size_t N>
void read_all(vantle::debug::SnapshotReader& r, T (&values)[N]) {
    for (T& v : values) {
        if constexpr (sizeof(T) == 8) v = r.u64();
        else if constexpr (sizeof(T) == 4) v = r.u32();
        else v = r.u16();
    }
}

}  // namespace

void GbaIo::serialize(vantle::debug::SnapshotWriter& w) const {
    w.bytes(regs, sizeof regs);
    w.u8(halted ? 1 : 0);
    w.u64(unhandled_count);
    write_all(w, dma_runs);
    write_all(w, dma_units);
    write_all(w, tmr_rld);
    write_all(w, tmr_cnt);
    write_all(w, tmr_ctl);
    write_all(w, tmr_acc);
    write_all(w, dma_src);
    write_all(w, dma_dst);
}

void GbaIo::deserialize(vantle::debug::SnapshotReader& r) {
    IoRecord next{};
    r.bytes(next.regs, sizeof next.regs);
    next.halted = r.u8() != 0;
    next.unhandled_count = r.u64();
    read_all(r, next.dma_runs);
    read_all(r, next.dma_units);
    read_all(r, next.tmr_rld);
    read_all(r, next.tmr_cnt);
    read_all(r, next.tmr_ctl);
    read_all(r, next.tmr_acc);
    read_all(r, next.dma_src);
    read_all(r, next.dma_dst);
    for (u32 acc : next.tmr_acc) {
        if (acc >= kLargestPrescale) r.ok = false;
    }
    if (!r.ok) return;
    std::memcpy(regs, next.regs, sizeof regs);
    halted = next.halted;
    unhandled_count = next.unhandled_count;
    std::memcpy(dma_runs, next.dma_runs, sizeof dma_runs);
    std::memcpy(dma_units, next.dma_units, sizeof dma_units);
    std::memcpy(tmr_rld, next.tmr_rld, sizeof tmr_rld);
    std::memcpy(tmr_cnt, next.tmr_cnt, sizeof tmr_cnt);
    std::memcpy(tmr_ctl, next.tmr_ctl, sizeof tmr_ctl);
    std::memcpy(tmr_acc, next.tmr_acc, sizeof tmr_acc);
    std::memcpy(dma_src, next.dma_src, sizeof dma_src);
    std::memcpy(dma_dst, next.dma_dst, sizeof dma_dst);
}

}  // namespace gba
