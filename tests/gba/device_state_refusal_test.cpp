// What the device-state stream refuses, and where: cut and padded streams, every range check at
// its edge values in both directions, and consoles the stream cannot express.
#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>

#include "device_state_fixture.h"
#include "gba/device_state_codec.h"

namespace {

constexpr std::size_t kAudio = gba::kStreamAudioOffset;
constexpr std::size_t kSave = 396'738;
constexpr std::size_t kRtc = 404'996;  // with no save vectors
constexpr std::size_t kGpio = 405'058;
constexpr std::size_t kPpu = 405'062;
constexpr std::size_t kFrames = 405'109;

// The message a visit in reading mode throws over `stream`, "" when it loads and consumes it.
std::string read_fault(StreamConsole& target, const std::vector<u8>& stream) {
    gba::SimulationArchive<true> ar(stream.data(), stream.size());
    try {
        gba::SimulationStateCodec::visit<true>(ar, target.bus, target.ppu);
    } catch (const std::invalid_argument& e) {
        return e.what();
    }
    return ar.consumed() == stream.size() ? "" : "bytes left over";
}

std::string write_fault(const StreamConsole& c) {
    try {
        (void)c.save();
    } catch (const std::invalid_argument& e) {
        return e.what();
    }
    return "";
}

using Setter = std::function<void(StreamConsole&, u64)>;

struct RangeCase {
    const char* field;
    SaveKind kind;
    std::size_t offset;
    unsigned width;
    u64 value;
    const char* message;  // "" when the value is accepted
    Setter set;           // the live field; null when a live device cannot hold the value
    Setter prepare = nullptr;  // applied to both sides before the case
};

constexpr const char* kOk = "";
constexpr const char* kEwram = "invalid EWRAM wait state";
constexpr const char* kChannel = "invalid audio channel state";
constexpr const char* kFifo = "invalid audio FIFO state";
constexpr const char* kSaveState = "invalid cartridge save state";
constexpr const char* kRtcState = "invalid emulated RTC state";
constexpr const char* kGpioState = "invalid GPIO state";
constexpr const char* kPhase = "invalid PPU phase";

#define FIELD(expr) [](StreamConsole& c, u64 v) { expr = static_cast<std::remove_reference_t<decltype(expr)>>(v); }

const RangeCase kRanges[] = {
    {"EWRAM wait", SaveKind::None, 395'282, 1, 0, kEwram, FIELD(c.bus.waits->N16[2])},
    {"EWRAM wait", SaveKind::None, 395'282, 1, 1, kOk, FIELD(c.bus.waits->N16[2])},
    {"EWRAM wait", SaveKind::None, 395'282, 1, 15, kOk, FIELD(c.bus.waits->N16[2])},
    {"EWRAM wait", SaveKind::None, 395'282, 1, 16, kEwram, FIELD(c.bus.waits->N16[2])},
    {"prefetch halfwords held", SaveKind::None, 395'287, 1, 8, kOk, FIELD(c.bus.waits->prefetch_buffered)},
    {"prefetch halfwords held", SaveKind::None, 395'287, 1, 9, "invalid prefetch buffer", FIELD(c.bus.waits->prefetch_buffered)},
    {"prefetch cycles into the next", SaveKind::None, 395'288, 1, 9, "invalid prefetch buffer", FIELD(c.bus.waits->prefetch_fill)},

    {"ch1 duty", SaveKind::None, kAudio + 1, 1, 3, kOk, FIELD(c.bus.audio.ch1.duty)},
    {"ch1 duty", SaveKind::None, kAudio + 1, 1, 4, kChannel, FIELD(c.bus.audio.ch1.duty)},
    {"ch1 initial volume", SaveKind::None, kAudio + 4, 1, 15, kOk, FIELD(c.bus.audio.ch1.env_initial)},
    {"ch1 initial volume", SaveKind::None, kAudio + 4, 1, 16, kChannel, FIELD(c.bus.audio.ch1.env_initial)},
    {"ch1 envelope period", SaveKind::None, kAudio + 6, 1, 7, kOk, FIELD(c.bus.audio.ch1.env_step)},
    {"ch1 envelope period", SaveKind::None, kAudio + 6, 1, 8, kChannel, FIELD(c.bus.audio.ch1.env_step)},
    {"ch1 volume", SaveKind::None, kAudio + 7, 1, 16, kChannel, FIELD(c.bus.audio.ch1.volume)},
    {"ch1 frequency", SaveKind::None, kAudio + 8, 2, 2'047, kOk, FIELD(c.bus.audio.ch1.frequency)},
    {"ch1 frequency", SaveKind::None, kAudio + 8, 2, 2'048, kChannel, FIELD(c.bus.audio.ch1.frequency)},
    {"ch1 duty step", SaveKind::None, kAudio + 14, 1, 8, kChannel, FIELD(c.bus.audio.ch1.duty_pos)},
    {"ch2 duty", SaveKind::None, kAudio + 24, 1, 4, kChannel, FIELD(c.bus.audio.ch2.duty)},
    {"ch2 initial volume", SaveKind::None, kAudio + 27, 1, 16, kChannel, FIELD(c.bus.audio.ch2.env_initial)},
    {"ch2 envelope period", SaveKind::None, kAudio + 29, 1, 8, kChannel, FIELD(c.bus.audio.ch2.env_step)},
    {"ch2 volume", SaveKind::None, kAudio + 30, 1, 15, kOk, FIELD(c.bus.audio.ch2.volume)},
    {"ch2 volume", SaveKind::None, kAudio + 30, 1, 16, kChannel, FIELD(c.bus.audio.ch2.volume)},
    {"ch2 frequency", SaveKind::None, kAudio + 31, 2, 2'048, kChannel, FIELD(c.bus.audio.ch2.frequency)},
    {"ch2 duty step", SaveKind::None, kAudio + 37, 1, 7, kOk, FIELD(c.bus.audio.ch2.duty_pos)},
    {"ch2 duty step", SaveKind::None, kAudio + 37, 1, 8, kChannel, FIELD(c.bus.audio.ch2.duty_pos)},
    {"sweep shift", SaveKind::None, kAudio + 46, 1, 7, kOk, FIELD(c.bus.audio.ch1.sweep_shift)},
    {"sweep shift", SaveKind::None, kAudio + 46, 1, 8, kChannel, FIELD(c.bus.audio.ch1.sweep_shift)},
    {"sweep period", SaveKind::None, kAudio + 48, 1, 8, kChannel, FIELD(c.bus.audio.ch1.sweep_time)},
    {"ch3 bank", SaveKind::None, kAudio + 56, 1, 1, kOk, FIELD(c.bus.audio.ch3.bank)},
    {"ch3 bank", SaveKind::None, kAudio + 56, 1, 2, kChannel, FIELD(c.bus.audio.ch3.bank)},
    {"ch3 volume code", SaveKind::None, kAudio + 60, 1, 3, kOk, FIELD(c.bus.audio.ch3.volume_code)},
    {"ch3 volume code", SaveKind::None, kAudio + 60, 1, 4, kChannel, FIELD(c.bus.audio.ch3.volume_code)},
    {"ch3 frequency", SaveKind::None, kAudio + 62, 2, 2'048, kChannel, FIELD(c.bus.audio.ch3.frequency)},
    {"ch3 position", SaveKind::None, kAudio + 68, 1, 63, kOk, FIELD(c.bus.audio.ch3.position)},
    {"ch3 position", SaveKind::None, kAudio + 68, 1, 64, kChannel, FIELD(c.bus.audio.ch3.position)},
    {"ch4 initial volume", SaveKind::None, kAudio + 108, 1, 16, kChannel, FIELD(c.bus.audio.ch4.env_initial)},
    {"ch4 envelope period", SaveKind::None, kAudio + 110, 1, 8, kChannel, FIELD(c.bus.audio.ch4.env_step)},
    {"ch4 volume", SaveKind::None, kAudio + 111, 1, 16, kChannel, FIELD(c.bus.audio.ch4.volume)},
    {"ch4 divisor", SaveKind::None, kAudio + 112, 1, 7, kOk, FIELD(c.bus.audio.ch4.divide_ratio)},
    {"ch4 divisor", SaveKind::None, kAudio + 112, 1, 8, kChannel, FIELD(c.bus.audio.ch4.divide_ratio)},
    {"ch4 shift clock", SaveKind::None, kAudio + 114, 1, 15, kOk, FIELD(c.bus.audio.ch4.shift_clock)},
    {"ch4 shift clock", SaveKind::None, kAudio + 114, 1, 16, kChannel, FIELD(c.bus.audio.ch4.shift_clock)},
    {"left volume", SaveKind::None, kAudio + 130, 1, 7, kOk, FIELD(c.bus.audio.left_volume)},
    {"left volume", SaveKind::None, kAudio + 130, 1, 8, kChannel, FIELD(c.bus.audio.left_volume)},
    {"right volume", SaveKind::None, kAudio + 131, 1, 8, kChannel, FIELD(c.bus.audio.right_volume)},
    {"channel ratio", SaveKind::None, kAudio + 140, 1, 3, kOk, FIELD(c.bus.audio.psg_volume)},
    {"channel ratio", SaveKind::None, kAudio + 140, 1, 4, kChannel, FIELD(c.bus.audio.psg_volume)},
    {"FIFO A write index", SaveKind::None, kAudio + 173, 1, 7, kOk, FIELD(c.bus.audio.fifo[0].write_index)},
    {"FIFO A write index", SaveKind::None, kAudio + 173, 1, 8, kFifo, FIELD(c.bus.audio.fifo[0].write_index)},
    {"FIFO A read index", SaveKind::None, kAudio + 174, 1, 8, kFifo, FIELD(c.bus.audio.fifo[0].read_index)},
    {"FIFO A count", SaveKind::None, kAudio + 175, 1, 8, kOk, FIELD(c.bus.audio.fifo[0].count)},
    {"FIFO A count", SaveKind::None, kAudio + 175, 1, 9, kFifo, FIELD(c.bus.audio.fifo[0].count)},
    {"FIFO A bytes left", SaveKind::None, kAudio + 180, 1, 4, kOk, FIELD(c.bus.audio.fifo[0].bytes_left)},
    {"FIFO A bytes left", SaveKind::None, kAudio + 180, 1, 5, kFifo, FIELD(c.bus.audio.fifo[0].bytes_left)},
    {"FIFO B count", SaveKind::None, kAudio + 231, 1, 9, kFifo, FIELD(c.bus.audio.fifo[1].count)},
    {"FIFO B bytes left", SaveKind::None, kAudio + 236, 1, 5, kFifo, FIELD(c.bus.audio.fifo[1].bytes_left)},
    {"sample period", SaveKind::None, kAudio + 263, 4, 64, kOk, FIELD(c.bus.audio.sample_period)},
    {"sample period", SaveKind::None, kAudio + 263, 4, 96, kChannel, FIELD(c.bus.audio.sample_period)},
    {"sample period", SaveKind::None, kAudio + 263, 4, 1'024, kChannel, FIELD(c.bus.audio.sample_period)},
    {"event phase", SaveKind::None, kAudio + 267, 4, 1'024, kOk, FIELD(c.bus.audio.cycle_position)},
    {"event phase", SaveKind::None, kAudio + 267, 4, 1'025, kChannel, FIELD(c.bus.audio.cycle_position)},
    {"slots mixed", SaveKind::None, kAudio + 335, 4, 16, kOk, [](StreamConsole& c, u64 v) { mix_slots(c.bus.audio, static_cast<u32>(v)); }},
    {"slots mixed", SaveKind::None, kAudio + 335, 4, 17, kChannel, nullptr},

    {"SRAM size off its image", SaveKind::Sram32, kSave + 1, 8, 32'767, kSaveState, FIELD(c.bus.save.sram_size)},
    {"SRAM size when not the kind", SaveKind::None, kSave + 1, 8, 32'768, kSaveState, FIELD(c.bus.save.sram_size)},
    {"EEPROM 512 with the 8 KiB size", SaveKind::Eeprom512, kSave + 15, 8, 8'192, kSaveState, FIELD(c.bus.save.eeprom_size)},
    {"EEPROM size", SaveKind::None, kSave + 15, 8, 8'192, kOk, FIELD(c.bus.save.eeprom_size)},
    {"EEPROM size", SaveKind::None, kSave + 15, 8, 8'193, kSaveState, FIELD(c.bus.save.eeprom_size)},
    {"EEPROM address width", SaveKind::Eeprom8K, kSave + 23, 4, 14, kOk, FIELD(c.bus.save.eeprom_address_bits)},
    {"EEPROM address width", SaveKind::Eeprom8K, kSave + 23, 4, 15, kSaveState, FIELD(c.bus.save.eeprom_address_bits)},
    {"EEPROM mask", SaveKind::Eeprom512, kSave + 27, 4, 63, kOk, FIELD(c.bus.save.eeprom_block_mask)},
    {"EEPROM mask", SaveKind::Eeprom512, kSave + 27, 4, 62, kSaveState, FIELD(c.bus.save.eeprom_block_mask)},
    {"EEPROM request bit", SaveKind::Eeprom8K, kSave + 8227, 1, 1, kOk, FIELD(c.bus.save.eeprom_bits[0]),
     [](StreamConsole& c, u64) { c.bus.save.eeprom_bits = {0, 1}; }},
    {"EEPROM request bit", SaveKind::Eeprom8K, kSave + 8227, 1, 2, kSaveState, FIELD(c.bus.save.eeprom_bits[0]),
     [](StreamConsole& c, u64) { c.bus.save.eeprom_bits = {0, 1}; }},
    {"EEPROM read address", SaveKind::Eeprom8K, kSave + 8228, 4, 8'192, kOk, FIELD(c.bus.save.eeprom_read_address)},
    {"EEPROM read address", SaveKind::Eeprom8K, kSave + 8228, 4, 8'193, kSaveState, FIELD(c.bus.save.eeprom_read_address)},
    {"EEPROM read bit", SaveKind::Eeprom8K, kSave + 8232, 4, 68, kOk, FIELD(c.bus.save.eeprom_read_count)},
    {"EEPROM read bit", SaveKind::Eeprom8K, kSave + 8232, 4, 69, kSaveState, FIELD(c.bus.save.eeprom_read_count)},
    {"flash size when not the kind", SaveKind::None, kSave + 8237, 8, 65'536, kSaveState, FIELD(c.bus.save.flash_size)},
    {"flash banks when not the kind", SaveKind::None, kSave + 8245, 4, 0, kSaveState, FIELD(c.bus.save.flash_banks)},
    {"64 KiB flash with two banks", SaveKind::Flash64, kSave + 8245, 4, 2, kSaveState, FIELD(c.bus.save.flash_banks)},
    {"flash command state", SaveKind::Flash64, kSave + 8251, 1, 7, kOk, FIELD(c.bus.save.flash_state)},
    {"flash command state", SaveKind::Flash64, kSave + 8251, 1, 8, kSaveState, FIELD(c.bus.save.flash_state)},
    {"flash bank of one", SaveKind::Flash64, kSave + 8253, 1, 1, kSaveState, FIELD(c.bus.save.flash_bank)},
    {"flash bank of two", SaveKind::Flash128, kSave + 8253, 1, 1, kOk, FIELD(c.bus.save.flash_bank)},
    {"flash bank of two", SaveKind::Flash128, kSave + 8253, 1, 2, kSaveState, FIELD(c.bus.save.flash_bank)},

    {"RTC serial phase", SaveKind::None, kRtc + 4, 4, 3, kOk, FIELD(c.bus.rtc.transfer_state)},
    {"RTC serial phase", SaveKind::None, kRtc + 4, 4, 4, kRtcState, FIELD(c.bus.rtc.transfer_state)},
    {"RTC bit index", SaveKind::None, kRtc + 9, 1, 8, kOk, FIELD(c.bus.rtc.bit_index)},
    {"RTC bit index", SaveKind::None, kRtc + 9, 1, 9, kRtcState, FIELD(c.bus.rtc.bit_index)},
    {"RTC byte index", SaveKind::None, kRtc + 10, 8, 7, kOk, FIELD(c.bus.rtc.byte_index),
     [](StreamConsole& c, u64) { c.bus.rtc.data_length = 7; }},
    {"RTC byte index", SaveKind::None, kRtc + 10, 8, 8, kRtcState, FIELD(c.bus.rtc.byte_index),
     [](StreamConsole& c, u64) { c.bus.rtc.data_length = 7; }},
    {"RTC byte index past the data", SaveKind::None, kRtc + 10, 8, 2, kRtcState, FIELD(c.bus.rtc.byte_index),
     [](StreamConsole& c, u64) { c.bus.rtc.data_length = 1; }},
    {"RTC data length", SaveKind::None, kRtc + 18, 8, 7, kOk, FIELD(c.bus.rtc.data_length)},
    {"RTC data length", SaveKind::None, kRtc + 18, 8, 8, kRtcState, FIELD(c.bus.rtc.data_length)},
    {"RTC register", SaveKind::None, kRtc + 33, 1, 7, kOk, FIELD(c.bus.rtc.reg)},
    {"RTC register", SaveKind::None, kRtc + 33, 1, 8, kRtcState, FIELD(c.bus.rtc.reg)},
    {"emulated clock off", SaveKind::None, kRtc + 53, 1, 0, kRtcState, FIELD(c.bus.rtc.emulated_clock)},

    {"GPIO data", SaveKind::None, kGpio, 1, 15, kOk, FIELD(c.bus.gpio.data)},
    {"GPIO data", SaveKind::None, kGpio, 1, 16, kGpioState, FIELD(c.bus.gpio.data)},
    {"GPIO driven", SaveKind::None, kGpio + 1, 1, 16, kGpioState, FIELD(c.bus.gpio.driven)},
    {"GPIO direction", SaveKind::None, kGpio + 2, 1, 16, kGpioState, FIELD(c.bus.gpio.direction)},

    {"PPU line", SaveKind::None, kPpu, 4, 227, kOk, FIELD(c.ppu.line)},
    {"PPU line", SaveKind::None, kPpu, 4, 228, kPhase, FIELD(c.ppu.line)},
    {"PPU dot", SaveKind::None, kPpu + 4, 4, 307, kOk, FIELD(c.ppu.dot)},
    {"PPU dot", SaveKind::None, kPpu + 4, 4, 308, kPhase, FIELD(c.ppu.dot)},
    {"PPU sub-dot cycles", SaveKind::None, kPpu + 8, 4, 3, kOk, FIELD(c.ppu.dot_cycles)},
    {"PPU sub-dot cycles", SaveKind::None, kPpu + 8, 4, 4, kPhase, FIELD(c.ppu.dot_cycles)},
    {"VCOUNT", SaveKind::None, kPpu + 12, 2, 227, kOk, FIELD(c.ppu.vcount)},
    {"VCOUNT", SaveKind::None, kPpu + 12, 2, 228, kPhase, FIELD(c.ppu.vcount)},

    // Booleans: bytes the archive reads and bytes the codec reads into u8 device fields.
    {"BIOS readable", SaveKind::None, 395'268, 1, 2, "invalid state boolean", nullptr},
    {"halted", SaveKind::None, 396'313, 1, 2, "invalid state boolean", nullptr},
    {"ch1 on", SaveKind::None, kAudio, 1, 2, "invalid state boolean", FIELD(c.bus.audio.ch1.active)},
    {"ch4 short mode", SaveKind::None, kAudio + 113, 1, 2, "invalid state boolean", FIELD(c.bus.audio.ch4.seven_bit)},
    {"SRAM is the kind", SaveKind::None, kSave, 1, 2, "invalid state boolean", nullptr},
    {"RTC data out", SaveKind::None, kRtc + 3, 1, 2, "invalid state boolean", FIELD(c.bus.rtc.sio_out)},
    {"GPIO readable", SaveKind::None, kGpio + 3, 1, 2, "invalid state boolean", FIELD(c.bus.gpio.read_enable)},
    {"BG2 X held", SaveKind::None, kPpu + 31, 1, 2, "invalid state boolean", FIELD(c.ppu.affine_latch[0].x_loaded)},
};

#undef FIELD

TEST(DeviceStateRefusal, RangeChecksAtTheirEdgesInBothDirections) {
    for (const RangeCase& r : kRanges) {
        SCOPED_TRACE(std::string(r.field) + " = " + std::to_string(r.value));
        StreamConsole source(r.kind);
        if (r.prepare) r.prepare(source, 0);
        std::vector<u8> stream = source.save();
        poke_le(stream, r.offset, r.value, r.width);
        StreamConsole target(r.kind);
        EXPECT_EQ(read_fault(target, stream), r.message) << "reading";
        if (!r.set) continue;
        StreamConsole live(r.kind);
        if (r.prepare) r.prepare(live, 0);
        r.set(live, r.value);
        EXPECT_EQ(write_fault(live), r.message) << "writing";
    }
}

// The save section's image counts are compared with their sizes only after the whole section.
TEST(DeviceStateRefusal, SramImageOffByOneIsRefusedAfterTheSaveSection) {
    StreamConsole live(SaveKind::Sram32);
    live.bus.save.sram.resize(32'767);
    EXPECT_EQ(write_fault(live), kSaveState);
    gba::SimulationArchive<false> ar;
    EXPECT_THROW(gba::append_device_state(ar, live.bus, live.ppu), std::invalid_argument);
    EXPECT_EQ(ar.bytes().size(), kSave + 8'258 + 32'767);
}

TEST(DeviceStateRefusal, CutStreamsLoadAsFalse) {
    struct Stream {
        SaveKind kind;
        std::vector<std::size_t> inside;  // cuts inside the save vectors
    };
    const Stream streams[] = {
        {SaveKind::Sram32, {kSave + 11, kSave + 13 + 1, kSave + 13 + 16'384, kSave + 13 + 32'767}},
        {SaveKind::Eeprom8K, {kSave + 8'225, kSave + 8'227 + 1}},
        {SaveKind::Flash128, {kSave + 8'256, kSave + 8'258 + 1, kSave + 8'258 + 131'071}},
    };
    for (const Stream& s : streams) {
        StreamConsole source(s.kind);
        if (s.kind == SaveKind::Eeprom8K) source.bus.save.eeprom_bits = {1, 1, 0};
        const std::vector<u8> full = source.save();
        const std::size_t v = save_vector_bytes(source.bus.save);
        std::vector<std::size_t> cuts = s.inside;
        for (std::size_t start : {std::size_t{0}, std::size_t{395'264}, std::size_t{395'289}, kAudio, kSave,
                                  kRtc + v, kGpio + v, kPpu + v, kFrames + v, kFrames + v + 115'200}) {
            for (std::size_t d : {std::size_t{0}, std::size_t{1}, std::size_t{2}}) {
                if (start + d >= 1) cuts.push_back(start + d - 1);
            }
        }
        cuts.push_back(full.size() - 1);
        StreamConsole target(s.kind);
        for (std::size_t cut : cuts) {
            SCOPED_TRACE(cut);
            const std::vector<u8> part(full.begin(), full.begin() + static_cast<std::ptrdiff_t>(cut));
            EXPECT_FALSE(target.load(part));
        }
    }
    StreamConsole empty;
    EXPECT_EQ(read_fault(empty, {}), "truncated state region");
}

TEST(DeviceStateRefusal, TrailingByteLoadsAsFalseAndLeavesTheWaitTable) {
    std::vector<u8> stream = StreamConsole().save();
    StreamConsole target;
    target.bus.waits->S32[8] = 0xAB;  // a sentinel that a refresh from WAITCNT replaces
    stream.push_back(0);
    EXPECT_FALSE(target.load(stream));
    EXPECT_EQ(target.bus.waits->S32[8], 0xAB);
    stream.pop_back();
    EXPECT_TRUE(target.load(stream));
    EXPECT_NE(target.bus.waits->S32[8], 0xAB);
}

struct Unstreamable {
    const char* name;
    std::function<void(StreamConsole&)> make;
    const char* message;
    std::size_t before;  // bytes written or read before the refusal
};

TEST(DeviceStateRefusal, ConsolesTheStreamCannotExpress) {
    const Unstreamable cases[] = {
        {"gyro", [](StreamConsole& c) { c.bus.gyro.enabled = true; },
         "cartridge peripheral is not qualified for multiplayer", 0},
        {"solar sensor", [](StreamConsole& c) { c.bus.solar.enabled = true; },
         "cartridge peripheral is not qualified for multiplayer", 0},
        {"page mapper", [](StreamConsole& c) { c.bus.rom_mapper.active = true; },
         "cartridge peripheral is not qualified for multiplayer", 0},
        {"left margin", [](StreamConsole& c) { c.ppu.set_view_margins(8, 0, 0, 0); },
         "expanded view is not qualified for multiplayer", 0},
        {"bottom margin", [](StreamConsole& c) { c.ppu.set_view_margins(0, 0, 0, 1); },
         "expanded view is not qualified for multiplayer", 0},
        {"shadow mixer", [](StreamConsole& c) { c.bus.audio.shadow_armed = true; },
         "audio shadow is not qualified for multiplayer", kAudio},
    };
    const std::vector<u8> valid = StreamConsole().save();
    for (const Unstreamable& u : cases) {
        SCOPED_TRACE(u.name);
        StreamConsole c;
        u.make(c);
        gba::SimulationArchive<false> out;
        out.value(u32{0x600DF00D});  // an owner's earlier record stays as it was
        try {
            gba::append_device_state(out, c.bus, c.ppu);
            ADD_FAILURE() << "written";
        } catch (const std::invalid_argument& e) {
            EXPECT_STREQ(e.what(), u.message);
        }
        EXPECT_EQ(out.bytes().size(), 4 + u.before);

        gba::SimulationArchive<true> in(valid.data(), valid.size());
        try {
            gba::SimulationStateCodec::visit<true>(in, c.bus, c.ppu);
            ADD_FAILURE() << "read";
        } catch (const std::invalid_argument& e) {
            EXPECT_STREQ(e.what(), u.message);
        }
        EXPECT_EQ(in.consumed(), u.before);
        EXPECT_FALSE(c.load(valid));
    }
}

TEST(DeviceStateRefusal, ClockOffTheEmulatedClockIsRefusedEvenWithoutACartridgeClock) {
    StreamConsole c;
    c.bus.rtc.emulated_clock = false;
    ASSERT_FALSE(c.bus.rtc.enabled);
    EXPECT_EQ(write_fault(c), kRtcState);
}

}  // namespace
