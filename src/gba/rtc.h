// The cartridge's serial real-time clock on the GPIO pins (0 SCK, 1 SIO, 2 CS). Its time is the
// host's local time read at start, advanced by the host's steady clock, plus the offset the game
// sets by writing the date or time; linked consoles run it on an emulated clock driven by their
// cycle count instead, so every peer reads the same time.
#pragma once

#include "common/snapshot_stream.h"
#include "common/types.h"
#include "gba/gpio.h"

namespace gba {

class GbaRtc : public GpioDevice {
public:
    struct Civil {
        s32 year = 1970;
        u8 month = 1;
        u8 day = 1;
        u8 weekday = 4;  // 0 = Sunday
        u8 hour = 0;
        u8 minute = 0;
        u8 second = 0;
    };

    bool emulated_clock = false;
    u64 emulated_cycles = 0;  // 16,777,216 per second
    bool enabled = false;
    bool last_sck = false;
    bool last_cs = false;
    u8 sio_out = 0;
    u32 transfer_state = 0;  // 0 idle, 1 command, 2 sending, 3 receiving
    u8 command = 0;
    u8 bit_index = 0;
    u64 byte_index = 0;
    u64 data_length = 0;
    u8 data[7] = {};
    u8 reg = 0;
    bool command_msb_first = false;
    u8 status = 0;  // bit 6: 24-hour mode
    s64 offset_seconds = 0;
    bool seeded = false;
    s64 base_seconds = 0;
    s64 steady_seconds_at_seed = 0;
    bool epoch_fixed = false;
    bool replay_override = false;
    s64 replay_seconds = 0;
    s64 epoch_seconds = 0;
    bool trace = false;

    GbaRtc();

    void configure(const u8* rom, u64 size);
    // The same with the answer of image_has_clock for this image already found.
    void configure(bool clock_in_image);
    // Whether the image holds the clock library's tag "SIIRTC_V" (a search of the whole image).
    static bool image_has_clock(const u8* rom, u64 size);
    bool gpio_active() const override { return enabled; }
    void gpio_write(u8 pins) override;
    int gpio_drive(u8 pin) const override { return pin == 1 ? sio_out : -1; }

    s64 current_seconds() const;
    Civil now() const;
    Civil host_now() const;
    s64 linear_seconds(const Civil& civil) const;
    Civil civil_from_seconds(s64 seconds) const;
    void seed_boot_time();
    void set_emulated_clock(s64 base, u64 cycles);
    void advance_emulated_clock(u32 cycles);
    void reset_clock();

    // The 42-byte state record inside the bus record. A failed read changes nothing.
    void serialize(vantle::debug::SnapshotWriter& writer) const;
    void deserialize(vantle::debug::SnapshotReader& reader);

    // Whole seconds of the host's steady clock.
    static s64 steady_seconds();

private:
    enum State : u32 { kIdle = 0, kCommand = 1, kSending = 2, kReceiving = 3 };

    s64 clock_without_offset() const;
    void decode_command();
    void clock_bit(u8 bit);
    void advance_byte(bool allow_commit);
    u8 bit_pos() const { return command_msb_first ? bit_index : static_cast<u8>(7 - bit_index); }
    void load_datetime();
    void load_time();
    u8 hour_byte(u32 hour) const;
    u32 hour_from(u8 byte) const;
    void commit_write();
    void set_offset_from(const Civil& civil);
};

}  // namespace gba
