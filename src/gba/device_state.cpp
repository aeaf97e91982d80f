#include "gba/device_state.h"

#include <stdexcept>

#include "gba/bus.h"
#include "gba/device_state_codec.h"
#include "gba/ppu.h"

namespace gba {

namespace {

constexpr u32 kSaveImageBound = 131'072;
constexpr u32 kEepromRequestBound = 128;

template <bool Reading, typename T, std::size_t N>
void values(SimulationArchive<Reading>& ar, T (&fields)[N]) {
    for (auto& field : fields) ar.value(field);
}

template <bool Reading>
void memories(SimulationArchive<Reading>& ar, StreamedDevice<Reading, GbaBus>& bus) {
    ar.region(bus.ewram, sizeof bus.ewram);
    ar.region(bus.iwram, sizeof bus.iwram);
    ar.region(bus.palette, sizeof bus.palette);
    ar.region(bus.vram, sizeof bus.vram);
    ar.region(bus.oam, sizeof bus.oam);
}

template <bool Reading>
void bus_latches(SimulationArchive<Reading>& ar, StreamedDevice<Reading, GbaBus>& bus) {
    ar.value(bus.last_bios_word);
    ar.value(bus.bios_readable);
    ar.value(bus.bios_open_bus);
    ar.value(bus.cpu_pc);
    ar.value(bus.cpu_thumb);
    ar.value(bus.memctl);
    if constexpr (Reading) GbaBus::note_wait_rows_written();
    ar.value(bus.waits->N16[2]);
    ar.value(bus.waits->prefetch_head);
    ar.value(bus.waits->prefetch_buffered);
    ar.value(bus.waits->prefetch_fill);
    const u8 ewram_wait = bus.waits->N16[2];
    require_state(ewram_wait >= 1 && ewram_wait <= 15, "invalid EWRAM wait state");
    require_state(bus.waits->prefetch_buffered <= 8 && bus.waits->prefetch_fill <= 8, "invalid prefetch buffer");
}

template <bool Reading>
void io_state(SimulationArchive<Reading>& ar, StreamedDevice<Reading, GbaIo>& io) {
    ar.region(io.regs, sizeof io.regs);
    ar.value(io.halted);
    ar.value(io.host_keys);
    ar.value(io.synth_keys);
    values(ar, io.tmr_rld);
    values(ar, io.tmr_cnt);
    values(ar, io.tmr_ctl);
    values(ar, io.tmr_acc);
    values(ar, io.dma_src);
    values(ar, io.dma_dst);
    ar.value(io.sio_busy);
    ar.value(io.sio_countdown);
    ar.value(io.dma_cycle_debt);
}

// The kinds, sizes and geometry must agree with what configure_* can produce, so a stream
// never hands the save memory a shape it would index out of range.
bool save_shape_valid(const GbaSave& s) {
    const bool sram_ok = s.sram_enabled ? (s.sram_size == 32'768 || s.sram_size == 65'536) : s.sram_size == 0;
    const bool flash_ok = s.flash_enabled ? ((s.flash_size == 65'536 && s.flash_banks == 1) ||
                                             (s.flash_size == 131'072 && s.flash_banks == 2))
                                          : (s.flash_size == 0 && s.flash_banks == 1);
    const bool eeprom_ok = !s.eeprom_enabled || s.eeprom_block_mask == static_cast<u32>(s.eeprom_size / 8) - 1;
    bool bits_ok = true;
    for (const u8 bit : s.eeprom_bits) bits_ok = bits_ok && bit <= 1;
    return sram_ok && flash_ok && eeprom_ok && bits_ok && s.sram.size() == s.sram_size &&
           s.flash.size() == s.flash_size && s.eeprom_size <= GbaSave::kEepromMaxBytes &&
           s.eeprom_address_bits <= 14 && s.eeprom_read_address <= 8'192 && s.eeprom_read_count <= 68 &&
           s.flash_banks <= 2 && s.flash_bank < s.flash_banks && s.flash_state <= 7;
}

template <bool Reading>
void save_memory(SimulationArchive<Reading>& ar, StreamedDevice<Reading, GbaSave>& save) {
    ar.value(save.sram_enabled);
    ar.value(save.sram_size);
    ar.vector(save.sram, kSaveImageBound);
    ar.value(save.eeprom_enabled);
    ar.value(save.dirty);
    ar.value(save.eeprom_size);
    ar.value(save.eeprom_address_bits);
    ar.value(save.eeprom_block_mask);
    ar.region(save.eeprom.data(), save.eeprom.size());
    ar.vector(save.eeprom_bits, kEepromRequestBound);
    ar.value(save.eeprom_reading);
    ar.value(save.eeprom_read_address);
    ar.value(save.eeprom_read_count);
    ar.value(save.flash_enabled);
    ar.value(save.flash_size);
    ar.value(save.flash_banks);
    ar.value(save.flash_manufacturer_id);
    ar.value(save.flash_device_id);
    ar.value(save.flash_state);
    ar.value(save.flash_id_mode);
    ar.value(save.flash_bank);
    ar.vector(save.flash, kSaveImageBound);
    require_state(save_shape_valid(save), "invalid cartridge save state");
}

template <bool Reading>
void clock(SimulationArchive<Reading>& ar, StreamedDevice<Reading, GbaRtc>& rtc) {
    ar.value(rtc.enabled);
    ar.value(rtc.last_sck);
    ar.value(rtc.last_cs);
    ar.flag(rtc.sio_out);
    ar.value(rtc.transfer_state);
    ar.value(rtc.command);
    ar.value(rtc.bit_index);
    ar.value(rtc.byte_index);
    ar.value(rtc.data_length);
    ar.region(rtc.data, sizeof rtc.data);
    ar.value(rtc.reg);
    ar.value(rtc.command_msb_first);
    ar.value(rtc.status);
    ar.value(rtc.offset_seconds);
    ar.value(rtc.seeded);
    ar.value(rtc.base_seconds);
    ar.value(rtc.emulated_clock);
    ar.value(rtc.emulated_cycles);
    require_state(rtc.emulated_clock && rtc.byte_index <= 7 && rtc.data_length <= 7 &&
                      rtc.byte_index <= rtc.data_length && rtc.bit_index <= 8 && rtc.transfer_state <= 3 &&
                      rtc.reg <= 7,
                  "invalid emulated RTC state");
}

template <bool Reading>
void gpio_port(SimulationArchive<Reading>& ar, StreamedDevice<Reading, GpioPort>& gpio) {
    ar.value(gpio.data);
    ar.value(gpio.driven);
    ar.value(gpio.direction);
    ar.flag(gpio.read_enable);
    require_state((gpio.data | gpio.driven | gpio.direction) <= 15, "invalid GPIO state");
}

template <bool Reading>
void picture_timing(SimulationArchive<Reading>& ar, StreamedDevice<Reading, GbaPpu>& ppu) {
    ar.value(ppu.line);
    ar.value(ppu.dot);
    ar.value(ppu.dot_cycles);
    ar.value(ppu.vcount);
    ar.value(ppu.frame_counter);
    ar.value(ppu.frame_latched);
    for (auto& latch : ppu.affine_latch) {
        ar.value(latch.x);
        ar.value(latch.y);
        ar.flag(latch.x_loaded);
        ar.flag(latch.y_loaded);
        ar.flag(latch.x_reload_pending);
        ar.flag(latch.y_reload_pending);
    }
    require_state(ppu.line <= 227 && ppu.dot <= 307 && ppu.dot_cycles <= 3 && ppu.vcount <= 227, "invalid PPU phase");
}

template <bool Reading>
void frames(SimulationArchive<Reading>& ar, StreamedDevice<Reading, GbaPpu>& ppu) {
    require_state(ppu.working_frame.size() >= kStreamFrameBytes, "invalid state region");
    if constexpr (Reading) {
        // Only the plain layout comes from the stream (margins were refused before).
        ppu.settle_working_rows();
        ar.region(ppu.working_frame.data(), kStreamFrameBytes);
    } else if (ppu.working_mirrors_latched) {
        // The streamed layout is the plain one: row by row, as the working frame holds it.
        for (unsigned row = 0; row < 160; ++row) ar.region(ppu.working_row(row), kStreamFrameBytes / 160);
    } else {
        ar.region(ppu.working_frame.data(), kStreamFrameBytes);
    }
    require_state(ppu.latched_frame.size() >= kStreamFrameBytes, "invalid state region");
    ar.region(ppu.latched_frame.data(), kStreamFrameBytes);
}

// The stream carries none of these devices' state, so a console using them is refused
// before its first byte.
void require_streamable(const GbaBus& bus, const GbaPpu& ppu) {
    require_state(!bus.gyro.enabled && !bus.solar.enabled && !bus.rom_mapper.active,
                  "cartridge peripheral is not qualified for multiplayer");
    require_state((ppu.margin_left | ppu.margin_right | ppu.margin_top | ppu.margin_bottom) == 0,
                  "expanded view is not qualified for multiplayer");
}

}  // namespace

template <bool Reading>
void SimulationStateCodec::visit(SimulationArchive<Reading>& ar, StreamedDevice<Reading, GbaBus>& bus,
                                 StreamedDevice<Reading, GbaPpu>& ppu) {
    require_streamable(bus, ppu);
    memories<Reading>(ar, bus);
    bus_latches<Reading>(ar, bus);
    io_state<Reading>(ar, bus.io);
    audio<Reading>(ar, bus.audio);
    save_memory<Reading>(ar, bus.save);
    clock<Reading>(ar, bus.rtc);
    gpio_port<Reading>(ar, bus.gpio);
    picture_timing<Reading>(ar, ppu);
    frames<Reading>(ar, ppu);
}

template void SimulationStateCodec::visit<false>(SimulationArchive<false>&, const GbaBus&, const GbaPpu&);
template void SimulationStateCodec::visit<true>(SimulationArchive<true>&, GbaBus&, GbaPpu&);

void append_device_state(SimulationArchive<false>& archive, const GbaBus& bus, const GbaPpu& ppu) {
    SimulationStateCodec::visit<false>(archive, bus, ppu);
}

std::size_t device_state_size(const GbaBus& bus) {
    const GbaSave& save = bus.save;
    return kStreamFixedBytes + save.sram.size() + save.eeprom_bits.size() + save.flash.size();
}

std::vector<u8> save_device_state(const GbaBus& bus, const GbaPpu& ppu) {
    SimulationArchive<false> archive(device_state_size(bus));
    append_device_state(archive, bus, ppu);
    return archive.take();
}

bool load_device_state(GbaBus& bus, GbaPpu& ppu, std::span<const u8> stream) {
    SimulationArchive<true> archive(stream.data(), stream.size());
    try {
        SimulationStateCodec::visit<true>(archive, bus, ppu);
    } catch (const std::invalid_argument&) {
        return false;
    }
    if (archive.consumed() != stream.size()) return false;
    bus.refresh_waitstates();
    return true;
}

}  // namespace gba
