// One console's memory system: the general-purpose memories, the region map with its
// mirrors, width rules and open-bus values, and every device on the bus. The runtime and the
// interpreter reach it through the virtual accessors; one thread uses it at a time.
#pragma once

#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "armv4t/interp_bus.h"
#include "common/snapshot_stream.h"
#include "common/types.h"
#include "gba/audio.h"
#include "gba/bus_regions.h"
#include "gba/cart_matrix.h"
#include "gba/gpio.h"
#include "gba/io.h"
#include "gba/mp2k.h"
#include "gba/rtc.h"
#include "gba/save.h"
#include "common/wait_table.h"

namespace gba {

class GbaBios;

// A memory bus that reports accesses nothing answers.
class MemoryBus : public armv4t::Bus {
public:
    virtual void log_unmapped(u32 address, u32 value, bool write, u8 size) = 0;
};

// Region codes handed to a write observer.
enum BusObserverRegion : u8 {
    kObserveEwram = 0,
    kObserveIwram = 1,
    kObservePalette = 2,
    kObserveVram = 3,
    kObserveOam = 4,
    kObserveOther = 5,
};

class BusWriteObserver {
public:
    virtual ~BusWriteObserver() = default;
    // True consumes the write: it is not performed.
    virtual bool on_bus_write(u8 region, u32 offset, u32 address, u8 size, u32 old_value, u32 new_value) = 0;
    virtual void on_bus_read(u32 address) { (void)address; }
};

// What setting an image on a console finds by searching the whole image, found once by an
// owner that sets one image on many consoles (GbaBus::scan_cartridge).
struct GbaCartridgeScan {
    std::vector<Mp2kSig> sound_driver;  // mp2k_detect of the image
    bool clock = false;                 // GbaRtc::image_has_clock of the image
};

class GbaBus final : public MemoryBus {
public:
    static constexpr u32 kEwramBytes = 0x40000;
    static constexpr u32 kIwramBytes = 0x8000;
    static constexpr u32 kPaletteBytes = 0x400;
    static constexpr u32 kVramBytes = 0x18000;
    static constexpr u32 kOamBytes = 0x400;
    // The bus state record, the form before it held the prefetch buffer's contents, and the
    // short form, which ends after the unmapped-access counter.
    static constexpr std::size_t kBusRecordBytes = 395'430;
    static constexpr std::size_t kBusNoBufferRecordBytes = 395'428;
    static constexpr std::size_t kBusShortRecordBytes = 395'277;

    const GbaBios* bios = nullptr;
    const u8* rom_data = nullptr;
    u64 rom_size = 0;
    std::string rom_digest;  // the image's digest as it was loaded under, or empty
    bool bios_readable = true;
    bool shadow_requested = false;
    u32 bios_open_bus = 0;
    // I/O register writes through the bus: while it stands still (and no device ticks) no
    // device event of this console has moved.
    u64 io_writes = 0;
    u32 cpu_pc = 0;
    bool cpu_thumb = false;
    RuntimeWaitTable own_waits{};
    RuntimeWaitTable* waits = &own_waits;
    u32 memctl = 0x0D000020;
    u8 ewram[kEwramBytes] = {};
    u8 iwram[kIwramBytes] = {};
    u8 palette[kPaletteBytes] = {};
    u8 vram[kVramBytes] = {};
    u8 oam[kOamBytes] = {};
    GbaIo io;
    GbaAudio audio;
    GbaSave save;
    GbaMatrixMemory rom_mapper;
    GbaRtc rtc;
    GbaGyro gyro;
    GpioPort gpio;
    GbaSolarSensor solar;
    bool solar_requested = false;
    u32 last_bios_word = 0;
    u64 unmapped_accesses = 0;
    BusWriteObserver* write_observer = nullptr;
    // Optional replacements of halfword and word reads of the cartridge image; nonzero means
    // *out was replaced.
    int (*rom_read16_override)(u32 address, u16 value, u16* out) = nullptr;
    int (*rom_read32_override)(u32 address, u32 value, u32* out) = nullptr;

    GbaBus();
    // A bus whose sound unit only reads records (GbaAudio::RecordCheck); it must never run.
    explicit GbaBus(GbaAudio::RecordCheck check);
    // A bus as GbaBus() makes it, its sound unit built on the storage another unit gave up.
    explicit GbaBus(GbaAudio::Storage kept);
    ~GbaBus() override;
    GbaBus(const GbaBus&) = delete;
    GbaBus& operator=(const GbaBus&) = delete;

    u8 read8(u32 address) override;
    u16 read16(u32 address) override;
    u32 read32(u32 address) override;
    void write8(u32 address, u8 value) override;
    void write16(u32 address, u16 value) override;
    void write32(u32 address, u32 value) override;
    int access_cycles(u32 address, u8 size, bool sequential) const override;
    int code_wait(u32 address, bool thumb, bool sequential) const override;
    int prefetch_stall(int cycles, u32 pc, bool thumb) override;
    void log_unmapped(u32 address, u32 value, bool write, u8 size) override;

    // The word an unmapped read returns: the instruction being prefetched after pc.
    u32 prefetch_word(u32 pc, bool thumb) const;
    // Host pointer to `length` bytes of guest code (valid until the next call on this bus
    // when it points at the scratch copy), or null.
    static constexpr u32 kCodeScratchBytes = 64;
    const u8* native_code_view(u32 address, u32 length) const;
    bool dma_copy_ram(u32 source, u32 destination, u32 length);
    // `digest` names the image's content (the loader's digest of it) for the checks that
    // would otherwise hash the whole image again; empty when the caller has none.
    void set_rom(const u8* rom, u64 size, std::string_view digest = {});
    // The same with the searches of this very image already done.
    void set_rom(const u8* rom, u64 size, std::string_view digest, const GbaCartridgeScan& scan);
    // The searches set_rom does, the sound driver's answered from this console's detection cache.
    GbaCartridgeScan scan_cartridge(const u8* rom, u64 size, std::string_view digest);

    // The bus state record: memories, bus scalars, clock, page mapper and wait registers.
    // A record that fails its checks clears the reader's flag and changes nothing.
    void serialize(vantle::debug::SnapshotWriter& writer) const;
    void deserialize(vantle::debug::SnapshotReader& reader);

    // Wait-table binding: the runtime binds its global table to the active console.
    void bind_wait_table(RuntimeWaitTable* table);
    static GbaBus* wait_table_owner();
    // Every write to the wait rows (N16-S32) of a bound table calls this: the owner then takes
    // the whole table back when it hands it on, not its prefetch words alone.
    static void note_wait_rows_written();
    void refresh_waitstates();
    u32 memctl_read(u32 offset, u8 size) const;
    void memctl_write(u32 offset, u32 value, u8 size);
    void note_io_write(u32 offset, u8 size);

private:
    u32 read_value(u32 address, u8 size);
    void write_value(u32 address, u32 value, u8 size);
    u32 read_rom(u32 address, u32 offset, u8 size);
    u32 read_save(u32 address, u8 size);
    void write_save(u32 address, u32 offset, u32 value, u8 size);
    void write_rom(u32 address, u32 offset, u32 value, u8 size);
    u32 display_mode() const;
    bool in_bitmap_vram_hole(u32 address) const;
    u32 read_vram(u32 address, u32 offset, u8 size) const;
    void write_vram(u32 address, u32 offset, u32 value, u8 size);
    bool observer_consumes(Region region, u32 offset, u32 address, u8 size, u32 value);

    // The copy of code that wraps a RAM mirror or spans mapped cartridge pages.
    mutable u8 code_scratch_[kCodeScratchBytes] = {};
    // Read once: a DMA to an unmapped address logs thousands of accesses a frame.
    const bool log_unmapped_on_ = std::getenv("VANTLE_LOG_UNMAPPED") != nullptr;
};

}  // namespace gba
