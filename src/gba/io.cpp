// The I/O block's lifecycle, interrupt line and diagnostics: its switches, the capture ring of
// I/O writes and the once-per-kind report of accesses beyond the register file.
#include "gba/io.h"

#include <cstdio>
#include <cstdlib>
#include <new>

#include "gba/io_internal.h"

namespace gba {

namespace {

constexpr u64 kCapEntries = 0x40000;
constexpr u64 kCapMask = kCapEntries - 1;

}  // namespace

GbaIo::Switches GbaIo::read_switches() {
    Switches s;
    s.verbose_warnings = io_detail::env_switch_on("VANTLE_VERBOSE_IO_WARNINGS");
    s.mmio_capture = io_detail::env_switch_on("VANTLE_MMIO_CAP") || env_text("VANTLE_MMIO_DUMP") != nullptr;
    if (const char* text = std::getenv("VANTLE_DMA_WATCH_ADDR")) {
        char* end = nullptr;
        const unsigned long long value = std::strtoull(text, &end, 0);
        s.dma_watch = end != text;
        s.dma_watch_address = s.dma_watch ? static_cast<u32>(value) : 0;
    }
    return s;
}

u64 GbaIo::mmio_cap_oldest() const {
    if (!mmio_cap_enabled() || capture_.count < kCapEntries) return 0;
    return capture_.count - kCapEntries;
}

u64 GbaIo::mmio_cap_query(u64 first, u64 maximum, MmioCapEntry* out, u64& actual_first) const {
    actual_first = first;
    const CaptureRing& ring = capture_;
    if (!mmio_cap_enabled() || !ring.entries || maximum == 0 || out == nullptr) return 0;
    u64 start = first;
    const u64 oldest = mmio_cap_oldest();
    if (start < oldest) start = oldest;
    actual_first = start;
    if (start >= ring.count) return 0;
    const u64 available = ring.count - start;
    const u64 n = maximum < available ? maximum : available;
    for (u64 i = 0; i < n; ++i) out[i] = ring.entries[(start + i) & kCapMask];
    return n;
}

void GbaIo::capture_write(u32 offset, u32 value, u32 size) {
    if (!mmio_cap_enabled()) return;
    CaptureRing& ring = capture_;
    if (!ring.entries) {
        if (ring.alloc_failed) return;
        // Allocated once, on the first capture; value-initialised to zero.
        ring.entries.reset(new (std::nothrow) MmioCapEntry[kCapEntries]());
        if (!ring.entries) {
            ring.alloc_failed = true;
            return;
        }
    }
    MmioCapEntry& e = ring.entries[ring.count & kCapMask];
    e.cycle = guest_cycles();
    e.address = 0x04000000u + offset;
    e.value = value;
    e.size = size;
    e.pc = guest_pc();
    ++ring.count;
}

GbaIo::GbaIo() {
    store16(0x130, 0x03FF);  // KEYINPUT: no key pressed (active low)
    store16(0x088, 0x0200);  // SOUNDBIAS: bias level at mid-scale
}

GbaIo::~GbaIo() { set_serial_device(nullptr); }

void GbaIo::request_irq(u16 bits) { store16(0x202, static_cast<u16>(if_reg() | bits)); }


void GbaIo::warn_unhandled(u32 offset, u32 value, bool write, u8 size) {
    ++unhandled_count;
    if (!switches_.verbose_warnings) return;
    WarnSet& set = warned_;
    const u64 key = (u64{offset} << 16) | (u64{size} << 8) | (write ? 1u : 0u);
    for (u32 i = 0; i < set.size; ++i) {
        if (set.keys[i] == key) return;
    }
    if (set.size == kMaxWarnKeys) {
        if (!set.suppressed) {
            set.suppressed = true;
            std::fprintf(stderr,
                         "[gba:io] further unhandled-I/O warnings suppressed; the aggregate io_unhandled counter "
                         "remains available\n");
        }
        return;
    }
    set.keys[set.size++] = key;
    std::fprintf(stderr, "[gba:io] unhandled %s%u @ 0x%08x = 0x%x pc=0x%08x cycles=%llu\n", write ? "W" : "R",
                 unsigned{size}, 0x04000000u + offset, value, guest_pc(),
                 static_cast<unsigned long long>(guest_cycles()));
}

}  // namespace gba
