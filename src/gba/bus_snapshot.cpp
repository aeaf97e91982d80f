// The bus record (save-state section "BUS0"), 395,430 bytes, little-endian, no padding:
//   0        EWRAM         0x40000 bytes
//   0x40000  IWRAM          0x8000 bytes
//   0x48000  palette RAM     0x400 bytes
//   0x48400  VRAM          0x18000 bytes
//   0x60400  OAM             0x400 bytes
//   0x60800  last_bios_word u32 | bios_readable u8 | unmapped_accesses u64
//   0x6080D  real-time clock record, 42 bytes (rtc_snapshot.cpp)
//   0x60837  page mapper record, 97 bytes (cart_matrix_snapshot.cpp)
//   0x60898  memctl u32 | EWRAM wait (N16 of index 2, 1-15) u32 | prefetch_head u32
//   0x608A4  prefetch buffer: halfwords held u8 (0-8) | cycles into the next one u8
// A record that ends before the prefetch buffer (395,428 bytes, written before the buffer was
// modelled) loads with the buffer empty. A record that ends right after unmapped_accesses
// (395,277 bytes) is the short form: the clock and mapper keep their state and the wait
// registers take their power-on values.
//
// Loading checks the whole record before it changes anything: a record of any other length
// clears the reader's flag and leaves the console as it was.
#include <cstring>

#include "common/snapshot_stream.h"
#include "gba/bus.h"
#include "gba/bus_waits.h"

namespace gba {

namespace {

constexpr std::size_t kMemoryBytes =
    GbaBus::kEwramBytes + GbaBus::kIwramBytes + GbaBus::kPaletteBytes + GbaBus::kVramBytes + GbaBus::kOamBytes;
constexpr u32 kPowerOnMemctl = 0x0D000020;
constexpr u32 kWaitcnt = 0x204;

}  // namespace

void GbaBus::serialize(vantle::debug::SnapshotWriter& w) const {
    w.bytes(ewram, sizeof ewram);
    w.bytes(iwram, sizeof iwram);
    w.bytes(palette, sizeof palette);
    w.bytes(vram, sizeof vram);
    w.bytes(oam, sizeof oam);
    w.u32(last_bios_word);
    w.u8(bios_readable ? 1 : 0);
    w.u64(unmapped_accesses);
    rtc.serialize(w);
    rom_mapper.serialize(w);
    w.u32(memctl);
    w.u32(waits->N16[2]);
    w.u32(waits->prefetch_head);
    w.u8(waits->prefetch_buffered);
    w.u8(waits->prefetch_fill);
}

void GbaBus::deserialize(vantle::debug::SnapshotReader& r) {
    const std::size_t length = r.remaining();
    if (!r.ok || (length != kBusShortRecordBytes && length != kBusNoBufferRecordBytes && length < kBusRecordBytes)) {
        r.ok = false;
        return;
    }
    vantle::debug::SnapshotReader tail(r.cur + kMemoryBytes, r.end);
    const u32 next_bios_word = tail.u32();
    const bool next_readable = tail.u8() != 0;
    const u64 next_unmapped = tail.u64();
    GbaRtc next_rtc = rtc;
    GbaMatrixMemory next_mapper = rom_mapper;
    RuntimeWaitTable next_waits = *waits;
    waits_reset(next_waits);
    u32 next_memctl = kPowerOnMemctl;
    if (length != kBusShortRecordBytes) {
        next_rtc.deserialize(tail);
        next_mapper.deserialize(tail);
        next_memctl = tail.u32();
        const u32 ewram_wait = tail.u32();
        if (ewram_wait >= 1 && ewram_wait <= 15) next_waits.N16[2] = static_cast<u8>(ewram_wait);
        next_waits.prefetch_head = tail.u32();
    }
    if (length >= kBusRecordBytes) {
        next_waits.prefetch_buffered = tail.u8();
        next_waits.prefetch_fill = tail.u8();
        // A buffer the console cannot hold starts empty.
        if (next_waits.prefetch_buffered > 8 || next_waits.prefetch_fill > 8) wait_table_prefetch_settle(&next_waits, 0);
    }
    if (!tail.ok) {
        r.ok = false;
        return;
    }
    // WAITCNT comes from the I/O registers as they stand; the loader re-derives the table
    // with refresh_waitstates once the I/O record is in.
    waits_apply_waitcnt(next_waits, static_cast<u16>(io.regs[kWaitcnt] | (io.regs[kWaitcnt + 1] << 8)));
    waits_apply_memctl(next_waits, ((15u - next_waits.N16[2]) & 0xF) << 24);

    r.bytes(ewram, sizeof ewram);
    r.bytes(iwram, sizeof iwram);
    r.bytes(palette, sizeof palette);
    r.bytes(vram, sizeof vram);
    r.bytes(oam, sizeof oam);
    r.cur = tail.cur;
    last_bios_word = next_bios_word;
    bios_readable = next_readable;
    unmapped_accesses = next_unmapped;
    rtc = next_rtc;
    rom_mapper = next_mapper;
    memctl = next_memctl;
    note_wait_rows_written();
    *waits = next_waits;
}

}  // namespace gba
