// The I/O block's lifecycle, interrupt line and diagnostics: the process-wide capture ring of
// I/O writes and the once-per-kind report of accesses beyond the register file.
#include "gba/io.h"

#include <cstdio>
#include <memory>
#include <new>

#include "gba/io_internal.h"

namespace gba {

namespace {

constexpr u64 kCapEntries = 0x40000;
constexpr u64 kCapMask = kCapEntries - 1;

// Shared by every console of the process (a multiplayer session writes into one ring).
struct CaptureRing {
    std::unique_ptr<MmioCapEntry[]> entries;
    u64 count = 0;
    bool alloc_failed = false;
};

CaptureRing& capture_ring() {
    static CaptureRing ring;
    return ring;
}

constexpr u32 kMaxWarnKeys = 64;

struct WarnSet {
    u64 keys[kMaxWarnKeys] = {};
    u32 size = 0;
    bool suppressed = false;
};

WarnSet& warn_set() {
    static WarnSet set;
    return set;
}

bool verbose_io_warnings() {
    static const bool on = io_detail::env_switch_on("VANTLE_VERBOSE_IO_WARNINGS");
    return on;
}

}  // namespace

bool gba_mmio_cap_enabled() {
    static const bool on = [] {
        if (io_detail::env_switch_on("VANTLE_MMIO_CAP")) return true;
        const char* dump = std::getenv("VANTLE_MMIO_DUMP");
        return dump != nullptr && dump[0] != '\0';
    }();
    return on;
}

u64 gba_mmio_cap_total() { return capture_ring().count; }

u64 gba_mmio_cap_oldest() {
    const u64 count = capture_ring().count;
    if (!gba_mmio_cap_enabled() || count < kCapEntries) return 0;
    return count - kCapEntries;
}

u64 gba_mmio_cap_query(u64 first, u64 maximum, MmioCapEntry* out, u64& actual_first) {
    actual_first = first;
    const CaptureRing& ring = capture_ring();
    if (!gba_mmio_cap_enabled() || !ring.entries || maximum == 0 || out == nullptr) return 0;
    u64 start = first;
    const u64 oldest = gba_mmio_cap_oldest();
    if (start < oldest) start = oldest;
    actual_first = start;
    if (start >= ring.count) return 0;
    const u64 available = ring.count - start;
    const u64 n = maximum < available ? maximum : available;
    for (u64 i = 0; i < n; ++i) out[i] = ring.entries[(start + i) & kCapMask];
    return n;
}

void io_detail::capture_write(u32 offset, u32 value, u32 size, u64 cycle, u32 pc) {
    if (!gba_mmio_cap_enabled()) return;
    CaptureRing& ring = capture_ring();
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
    e.cycle = cycle;
    e.address = 0x04000000u + offset;
    e.value = value;
    e.size = size;
    e.pc = pc;
    ++ring.count;
}

void GbaIo::capture_write(u32 offset, u32 value, u32 size) const {
    io_detail::capture_write(offset, value, size, guest_cycles(), guest_pc());
}

GbaIo::GbaIo() {
    store16(0x130, 0x03FF);  // KEYINPUT: no key pressed (active low)
    store16(0x088, 0x0200);  // SOUNDBIAS: bias level at mid-scale
}

GbaIo::~GbaIo() { set_serial_device(nullptr); }

void GbaIo::request_irq(u16 bits) { store16(0x202, static_cast<u16>(if_reg() | bits)); }


void GbaIo::warn_unhandled(u32 offset, u32 value, bool write, u8 size) {
    ++unhandled_count;
    if (!verbose_io_warnings()) return;
    WarnSet& set = warn_set();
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
