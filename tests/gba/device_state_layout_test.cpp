// Where every section of the device-state stream sits, and that a console goes through it
// unchanged for each kind of save memory.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "device_state_fixture.h"
#include "gba/device_state_codec.h"

namespace {

constexpr std::size_t kAudio = gba::kStreamAudioOffset;
constexpr std::size_t kSave = 396'738;

// Puts recognisable state everywhere the fixed sections reach, so equal streams mean more
// than equal zeros.
void fill_busy_state(StreamConsole& c, u8 seed) {
    for (u32 i = 0; i < sizeof c.bus.ewram; ++i) c.bus.ewram[i] = static_cast<u8>(i * 7 + seed);
    for (u32 i = 0; i < sizeof c.bus.vram; ++i) c.bus.vram[i] = static_cast<u8>(i * 3 + seed);
    for (u32 i = 0; i < c.ppu.working_frame.size(); ++i) c.ppu.working_frame[i] = static_cast<u8>(i + seed);
    c.bus.io.tmr_acc[2] = 0x12345u + seed;
    c.bus.audio.fifo[1].words[3] = 0xCAFEF00Du;
    c.bus.audio.fifo[1].count = 5;
    c.bus.audio.ch2.frequency = 1'234;
    mix_slots(c.bus.audio, 7);
    c.bus.rtc.emulated_cycles = 987'654'321;
    c.ppu.affine_latch[1].y = -4'000;
    c.ppu.frame_counter = 77;
    gba::GbaSave& s = c.bus.save;
    if (!s.sram.empty()) s.sram[s.sram.size() - 1] = seed;
    if (!s.flash.empty()) s.flash[s.flash.size() / 2] = seed;
    if (s.eeprom_enabled) s.eeprom[s.eeprom_size - 1] = seed;
}

struct SizeCase {
    const char* name;
    SaveKind kind;
    u64 v;
};

const SizeCase kSizes[] = {
    {"no save memory", SaveKind::None, 0},       {"SRAM 32 KiB", SaveKind::Sram32, 32'768},
    {"SRAM 64 KiB", SaveKind::Sram64, 65'536},   {"EEPROM 512 B", SaveKind::Eeprom512, 0},
    {"EEPROM 8 KiB", SaveKind::Eeprom8K, 0},     {"flash 64 KiB", SaveKind::Flash64, 65'536},
    {"flash 128 KiB", SaveKind::Flash128, 131'072},
};

TEST(DeviceStateLayout, StreamIsFixedPartPlusSaveVectorsAndRoundTrips) {
    for (const SizeCase& c : kSizes) {
        SCOPED_TRACE(c.name);
        StreamConsole console(c.kind);
        fill_busy_state(console, 0x5A);
        const std::vector<u8> first = console.save();
        EXPECT_EQ(first.size(), gba::kStreamFixedBytes + c.v);
        EXPECT_EQ(console.save(), first) << "writing twice";

        StreamConsole fresh(c.kind);
        ASSERT_TRUE(fresh.load(first));
        EXPECT_EQ(fresh.save(), first) << "write, load, write";

        // Writers put the length before the stream, so it must be known ahead, also with a
        // save-memory request half sent.
        EXPECT_EQ(gba::device_state_size(console.bus), first.size());
        console.bus.save.eeprom_bits = {1, 0, 1};
        EXPECT_EQ(gba::device_state_size(console.bus), console.save().size()) << "request in flight";
    }
}

TEST(DeviceStateLayout, NoSaveMemoryWritesEmptyImagesAndOneFlashBank) {
    const std::vector<u8> s = StreamConsole().save();
    u32 sram_count = 0, flash_count = 0, banks = 0;
    std::memcpy(&sram_count, &s[kSave + 9], 4);
    std::memcpy(&banks, &s[kSave + 8245], 4);
    std::memcpy(&flash_count, &s[kSave + 8254], 4);
    EXPECT_EQ(sram_count, 0u);
    EXPECT_EQ(flash_count, 0u);
    EXPECT_EQ(banks, 1u);
}

// A marker put into one field changes the stream exactly at that field's offset. Markers that
// must move other fields too (a save kind brings its image, mixing a slot moves the event
// phase) check only the edge of the change that is their own.
enum class Edge { Both, First, Last };

struct Probe {
    const char* field;
    std::size_t offset;  // from the start of the stream, with 128 KiB flash
    unsigned width;
    std::function<void(StreamConsole&)> mark;
    Edge edge = Edge::Both;
};

constexpr std::size_t kV = 131'072;
constexpr std::size_t kRtc = 404'996 + kV;
constexpr std::size_t kGpio = 405'058 + kV;
constexpr std::size_t kPpu = 405'062 + kV;
constexpr std::size_t kFrames = 405'109 + kV;

TEST(DeviceStateLayout, MarkersLandAtTheirOffsets) {
    const Probe probes[] = {
        {"EWRAM first byte", 0, 1, [](StreamConsole& c) { c.bus.ewram[0] = 0xA5; }},
        {"OAM last byte", 395'263, 1, [](StreamConsole& c) { c.bus.oam[1023] = 0xA5; }},
        {"last BIOS word", 395'264, 4, [](StreamConsole& c) { c.bus.last_bios_word = 0x11223344; }},
        {"prefetch head", 395'283, 4, [](StreamConsole& c) { c.bus.waits->prefetch_head = 0x08ABCDEF; }},
        {"prefetch halfwords held", 395'287, 1, [](StreamConsole& c) { c.bus.waits->prefetch_buffered = 7; }},
        {"prefetch cycles into the next", 395'288, 1, [](StreamConsole& c) { c.bus.waits->prefetch_fill = 2; }},
        {"I/O first register", 395'289, 1, [](StreamConsole& c) { c.bus.io.regs[0] = 0x5A; }},
        {"DMA stall cycles", 396'395, 4, [](StreamConsole& c) { c.bus.io.dma_cycle_debt = 0x01020304; }},
        {"channel 1 on", kAudio, 1, [](StreamConsole& c) { c.bus.audio.ch1.active = 1; }},
        {"FIFO A words", kAudio + 141, 4, [](StreamConsole& c) { c.bus.audio.fifo[0].words[0] = 0xDEADBEEF; }},
        {"FIFO B slots", kAudio + 197 + 55, 1, [](StreamConsole& c) { c.bus.audio.fifo[1].slots[15] = -5; }},
        {"FIFO A left", kAudio + 253, 1, [](StreamConsole& c) { c.bus.audio.a_left = true; }},
        {"FIFO B full volume", kAudio + 260, 1, [](StreamConsole& c) { c.bus.audio.b_full = true; }},
        {"slots mixed", kAudio + 335, 4, [](StreamConsole& c) { mix_slots(c.bus.audio, 13); }, Edge::Last},
        {"SRAM is the kind", kSave, 1, [](StreamConsole& c) { c.bus.save.sram_enabled = true; c.bus.save.sram_size = 32768; c.bus.save.sram.assign(32768, 0); }, Edge::First},
        {"flash image last byte", kSave + 8258 + kV - 1, 1, [](StreamConsole& c) { c.bus.save.flash.back() = 0x3C; }},
        {"clock active", kRtc, 1, [](StreamConsole& c) { c.bus.rtc.enabled = true; }},
        {"emulated cycles", kRtc + 54, 8, [](StreamConsole& c) { c.bus.rtc.emulated_cycles = 0x0102030405060708ull; }},
        {"GPIO data", kGpio, 1, [](StreamConsole& c) { c.bus.gpio.data = 9; }},
        {"GPIO readable", kGpio + 3, 1, [](StreamConsole& c) { c.bus.gpio.read_enable = 1; }},
        {"PPU line", kPpu, 4, [](StreamConsole& c) { c.ppu.line = 201; }},
        {"BG3 Y written", kPpu + 46, 1, [](StreamConsole& c) { c.ppu.affine_latch[1].y_reload_pending = 1; }},
        {"working frame first byte", kFrames, 1, [](StreamConsole& c) { c.ppu.working_frame[0] ^= 0xFF; }},
        {"latched frame last byte", kFrames + 2 * 115'200 - 1, 1,
         [](StreamConsole& c) { c.ppu.latched_frame[115'199] ^= 0xFF; }},
    };
    const std::vector<u8> reference = StreamConsole(SaveKind::Flash128).save();
    for (const Probe& p : probes) {
        SCOPED_TRACE(p.field);
        StreamConsole c(SaveKind::Flash128);
        p.mark(c);
        const std::vector<u8> marked = c.save();
        if (p.edge != Edge::First) {
            ASSERT_EQ(marked.size(), reference.size());
        }
        std::size_t first = marked.size(), last = 0;
        for (std::size_t i = 0; i < std::min(marked.size(), reference.size()); ++i) {
            if (marked[i] == reference[i]) continue;
            if (first == marked.size()) first = i;
            last = i;
        }
        if (p.edge != Edge::Last) {
            EXPECT_EQ(first, p.offset);
        }
        if (p.edge != Edge::First) {
            EXPECT_GE(last, p.offset);
            EXPECT_LT(last, p.offset + p.width);
        }
    }
}

TEST(DeviceStateLayout, FramesAreTheBuffersFirstBytes) {
    StreamConsole c;
    ASSERT_GT(c.ppu.working_frame.size(), gba::kStreamFrameBytes);
    c.ppu.working_frame[gba::kStreamFrameBytes] = 0x77;  // beyond the streamed part
    StreamConsole plain;
    EXPECT_EQ(c.save(), plain.save());
}

}  // namespace
