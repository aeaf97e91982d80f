// The real-time clock's serial protocol and its time keeping. A transfer starts when CS rises:
// an 8-bit command (in either bit order), then the register bytes, one bit per rising SCK.
// Register values are BCD; a write commits only once its last byte is complete.
#include "gba/rtc.h"

#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace gba {

namespace {

constexpr s64 kSecondsPerDay = 86400;

// Two digits fit: 59 becomes 5 * 16 + 9 = 0x59. Callers keep the value below 100.
u8 bcd(u32 value) { return static_cast<u8>((value / 10) * 16 + value % 10); }
// Nibbles above 9 are not rejected, so 0x7F gives 85; commit_write limits the month, day, minute
// and second afterwards.
u32 from_bcd(u8 byte) { return (byte >> 4) * 10u + (byte & 0xF); }

// Plain division rounds towards zero. Rounding down puts second -1 in day -1 and leaves 86399
// seconds as the rest, so times before 1970 still split into a valid time of day.
s64 floor_div(s64 a, s64 b) { return a / b - ((a % b != 0 && (a < 0) != (b < 0)) ? 1 : 0); }

// Days since 1970-01-01 of a proleptic Gregorian date, and back (years counted from March).
s64 days_from_civil(s64 y, u32 m, u32 d) {
    // January and February belong to the previous year here, which puts the leap day at the very
    // end of a year.
    y -= m <= 2 ? 1 : 0;
    const s64 era = floor_div(y, 400);
    const s64 yoe = y - era * 400;
    // The 153/5 ratio reproduces the 31- and 30-day month pattern from March: 1 April gives (153 *
    // 1 + 2) / 5 = 31 days after 1 March.
    const s64 doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
    const s64 doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // An era is 400 years or 146097 days, and 719468 is the distance from 0000-03-01 to
    // 1970-01-01.
    return era * 146097 + doe - 719468;
}

void civil_from_days(s64 z, s64* y, u32* m, u32* d) {
    z += 719468;
    const s64 era = floor_div(z, 146097);
    const s64 doe = z - era * 146097;
    // The leap days are taken out before dividing by 365. The last term matters only on an era's
    // final day: for 146096 the sum is 145999, giving year 399, where 146000 would give 400.
    const s64 yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const s64 doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const s64 mp = (5 * doy + 2) / 153;
    *d = static_cast<u32>(doy - (153 * mp + 2) / 5 + 1);
    *m = static_cast<u32>(mp < 10 ? mp + 3 : mp - 9);
    *y = yoe + era * 400 + (*m <= 2 ? 1 : 0);
}

}  // namespace

s64 GbaRtc::steady_seconds() {
    // A monotonic clock measures elapsed time, so changes to the host's wall clock do not move a
    // running game clock.
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
        std::chrono::steady_clock::now().time_since_epoch());
    return ns.count() / 1'000'000'000;
}

namespace {

// The host's local wall-clock time as linear seconds, taken as it is (no zone conversion).
s64 host_local_seconds(u8* weekday) {
    const std::time_t t = std::time(nullptr);
    std::tm local{};
    localtime_r(&t, &local);
    if (weekday != nullptr) *weekday = static_cast<u8>(local.tm_wday);
    return days_from_civil(local.tm_year + 1900, static_cast<u32>(local.tm_mon + 1), static_cast<u32>(local.tm_mday)) *
               kSecondsPerDay +
           local.tm_hour * 3600 + local.tm_min * 60 + local.tm_sec;
}

// Signed decimal with leading blanks and a sign; true when at least one digit was read.
bool parse_epoch(const char* text, s64* out) {
    if (text == nullptr) return false;
    char* end = nullptr;
    const long long value = std::strtoll(text, &end, 10);
    // Text without digits leaves the output untouched. Anything after the digits is ignored, so
    // "12abc" reads as 12.
    if (end == text) return false;
    *out = value;
    return true;
}

}  // namespace

GbaRtc::GbaRtc() {
    epoch_fixed = parse_epoch(std::getenv("RECOMP_RTC_EPOCH"), &epoch_seconds);
    trace = std::getenv("RECOMP_TRACE_RTC") != nullptr;
}

bool GbaRtc::image_has_clock(const u8* rom, u64 size) {
    if (rom == nullptr || size < 8) return false;
    // The compare length of 8 leaves out the terminating zero, so whatever follows the tag in the
    // image does not matter.
    static constexpr char kTag[] = "SIIRTC_V";
    // The library search: a byte-by-byte compare over 16 MiB is a noticeable part of start-up.
    return memmem(rom, size, kTag, 8) != nullptr;
}

void GbaRtc::configure(const u8* rom, u64 size) { configure(image_has_clock(rom, size)); }

void GbaRtc::configure(bool clock_in_image) {
    enabled = false;
    if (std::getenv("RECOMP_RTC_OFF") != nullptr || !clock_in_image) return;
    enabled = true;
    // Seeding happens once; configuring again keeps the running time and any offset the game has
    // set.
    if (!seeded) seed_boot_time();
}

void GbaRtc::seed_boot_time() {
    base_seconds = epoch_fixed ? epoch_seconds : host_local_seconds(nullptr);
    // Only the top status bit is cleared, so the 24-hour bit (0x40) survives seeding.
    status &= 0x7F;
    offset_seconds = 0;
    seeded = true;
    steady_seconds_at_seed = steady_seconds();
}

void GbaRtc::set_emulated_clock(s64 base, u64 cycles) {
    emulated_clock = true;
    emulated_cycles = cycles;
    base_seconds = base;
    // Marking the clock as seeded stops a later configure from replacing this base with host time.
    seeded = true;
    offset_seconds = 0;
}

void GbaRtc::advance_emulated_clock(u32 cycles) {
    if (emulated_clock) emulated_cycles += cycles;
}

void GbaRtc::reset_clock() {
    // This also clears the 24-hour bit, so hours are encoded in 12-hour form until the status is
    // written again.
    status = 0;
    offset_seconds = 0;
}

s64 GbaRtc::clock_without_offset() const {
    // The shift divides by 2^24 = 16777216 cycles a second: 33554432 cycles add 2 seconds to the
    // base. This source takes precedence over the others.
    if (emulated_clock) return static_cast<s64>(emulated_cycles >> 24) + base_seconds;
    // With a fixed epoch no elapsed time is added, so the clock stands still at its base.
    if (seeded) return base_seconds + (epoch_fixed ? 0 : steady_seconds() - steady_seconds_at_seed);
    return epoch_fixed ? epoch_seconds : host_local_seconds(nullptr);
}

s64 GbaRtc::current_seconds() const {
    if (replay_override) return replay_seconds + offset_seconds;
    return clock_without_offset() + offset_seconds;
}

GbaRtc::Civil GbaRtc::now() const { return civil_from_seconds(current_seconds()); }

GbaRtc::Civil GbaRtc::host_now() const {
    if (epoch_fixed) return civil_from_seconds(epoch_seconds);
    u8 weekday = 0;
    Civil c = civil_from_seconds(host_local_seconds(&weekday));
    c.weekday = weekday;
    return c;
}

s64 GbaRtc::linear_seconds(const Civil& c) const {
    return days_from_civil(c.year, c.month, c.day) * kSecondsPerDay + c.hour * 3600 + c.minute * 60 + c.second;
}

GbaRtc::Civil GbaRtc::civil_from_seconds(s64 seconds) const {
    const s64 days = floor_div(seconds, kSecondsPerDay);
    const s64 rest = seconds - days * kSecondsPerDay;
    s64 year = 0;
    u32 month = 0, day = 0;
    civil_from_days(days, &year, &month, &day);
    Civil c;
    c.year = static_cast<s32>(year);
    c.month = static_cast<u8>(month);
    c.day = static_cast<u8>(day);
    // Day 0 was a Thursday, which is 4 when Sunday is 0. The second +7 handles negative
    // remainders: day -5 gives -1, then 6, a Saturday.
    c.weekday = static_cast<u8>(((days + 4) % 7 + 7) % 7);
    c.hour = static_cast<u8>(rest / 3600);
    c.minute = static_cast<u8>(rest % 3600 / 60);
    c.second = static_cast<u8>(rest % 60);
    return c;
}

// ---- serial protocol ----

void GbaRtc::gpio_write(u8 pins) {
    // Bit 0 carries SCK, bit 1 SIO and bit 2 CS.
    const bool sck = (pins & 1) != 0;
    const u8 sio = (pins >> 1) & 1;
    const bool cs = (pins & 4) != 0;
    const bool rising = !last_sck && sck;
    if (last_cs) {
        // Dropping CS abandons the transfer, so a register write with bytes still to come changes
        // nothing.
        if (!cs) transfer_state = kIdle;
        else if (rising) clock_bit(sio);
    } else if (cs) {
        transfer_state = kCommand;
        command = 0;
        bit_index = 0;
        // CS and SCK may rise in the same write, and that edge already carries the first command
        // bit.
        if (rising) clock_bit(sio);
    }
    last_sck = sck;
    last_cs = cs;
}

void GbaRtc::clock_bit(u8 bit) {
    // A damaged restored transfer is treated as idle rather than shifted out of range.
    if (bit_index > 7) return;
    switch (transfer_state) {
        case kCommand:
            command = static_cast<u8>((command << 1) | bit);
            if (++bit_index == 8) decode_command();
            return;
        case kSending:
            // Clocks past the register's end are ignored, and sio_out keeps its last bit.
            if (byte_index >= data_length || byte_index >= sizeof data) return;
            sio_out = (data[byte_index] >> bit_pos()) & 1;
            advance_byte(false);
            return;
        case kReceiving: {
            if (byte_index >= data_length || byte_index >= sizeof data) return;
            const u8 mask = static_cast<u8>(1u << bit_pos());
            // Only the addressed bit is replaced; the buffer was zeroed when the command was
            // decoded.
            data[byte_index] = static_cast<u8>(bit != 0 ? data[byte_index] | mask : data[byte_index] & ~mask);
            advance_byte(true);
            return;
        }
        default: return;
    }
}

void GbaRtc::advance_byte(bool allow_commit) {
    if (bit_index < 7) {
        ++bit_index;
        return;
    }
    bit_index = 0;
    ++byte_index;
    // The test holds just once per transfer, because clock_bit stops calling here once byte_index
    // has reached data_length.
    if (allow_commit && byte_index == data_length) commit_write();
}

void GbaRtc::decode_command() {
    const u8 c = command;
    // A high nibble of 0110 marks a command sent most significant bit first; any other is
    // reversed. A date read is 0x65 in that order and arrives as 0xA6 in the other; both yield
    // register 2 with the read bit set.
    command_msb_first = (c >> 4) == 0x6;
    u8 value = c;
    if (!command_msb_first) {
        value = 0;
        for (int k = 0; k < 8; ++k) value = static_cast<u8>(value | (((c >> k) & 1) << (7 - k)));
    }
    std::memset(data, 0, sizeof data);
    // The command left bit_index at 8, which clock_bit would refuse, so it must return to 0 before
    // data bits arrive.
    bit_index = 0;
    byte_index = 0;
    reg = (value >> 1) & 7;
    const bool reading = (value & 1) != 0;
    switch (reg) {
        case 2:
            data_length = 7;
            if (reading) load_datetime();
            break;
        case 3:
            data_length = 3;
            if (reading) load_time();
            break;
        case 1:
            data_length = 1;
            if (reading) data[0] = status;
            break;
        case 0:
            data_length = 0;
            // The reset takes effect as soon as the command is complete, whatever the read bit
            // says, since no data bytes follow.
            reset_clock();
            break;
        default: data_length = 0; break;
    }
    transfer_state = reading ? kSending : kReceiving;
    if (trace)
        std::fprintf(stderr, "rtc: cmd reg=%u %s len=%zu %s\n", unsigned{reg}, reading ? "read" : "write",
                     static_cast<std::size_t>(data_length), command_msb_first ? "msb" : "lsb");
}

u8 GbaRtc::hour_byte(u32 hour) const {
    if ((status & 0x40) != 0) return bcd(hour);
    const u32 h12 = hour % 12;
    // Bit 7 marks the afternoon and hour 0 of each half is shown as 12: midnight is 0x12, noon
    // 0x92 and 13:00 is 0x81.
    return static_cast<u8>((hour >= 12 ? 0x80 : 0) | (h12 == 0 ? 0x12 : bcd(h12)));
}

u32 GbaRtc::hour_from(u8 byte) const {
    // Masking the tens digit with 3 strips the afternoon flag and bit 6 from the hour.
    const u32 h = ((byte >> 4) & 3) * 10u + (byte & 0xF);
    if ((status & 0x40) != 0) return std::min(h, 23u);
    // The remainder turns 12 into 0 before the afternoon is added, so 0x92 gives 12 and 0x12 gives
    // 0.
    return h % 12 + ((byte & 0x80) != 0 ? 12 : 0);
}

void GbaRtc::load_datetime() {
    const Civil c = civil_from_seconds(current_seconds());
    data[0] = bcd(static_cast<u32>(((c.year % 100) + 100) % 100));
    data[1] = bcd(c.month);
    data[2] = bcd(c.day);
    data[3] = c.weekday;
    data[4] = hour_byte(c.hour);
    data[5] = bcd(c.minute);
    data[6] = bcd(c.second);
}

void GbaRtc::load_time() {
    const s64 s = current_seconds() - floor_div(current_seconds(), kSecondsPerDay) * kSecondsPerDay;
    data[0] = hour_byte(static_cast<u32>(s / 3600));
    data[1] = bcd(static_cast<u32>(s % 3600 / 60));
    data[2] = bcd(static_cast<u32>(s % 60));
}

void GbaRtc::commit_write() {
    Civil c;
    const u8* time = nullptr;
    if (reg == 1) {
        // The new 24-hour bit governs how later hour bytes are read and written; the time itself
        // is unchanged.
        status = data[0];
        return;
    }
    if (reg == 2) {
        c.year = 2000 + static_cast<s32>(from_bcd(data[0]));
        c.month = static_cast<u8>(std::clamp(from_bcd(data[1]), 1u, 12u));
        // The day is not checked against the month. 31 February carries over in the linear count
        // and reads back as 3 March in a common year.
        c.day = static_cast<u8>(std::clamp(from_bcd(data[2]), 1u, 31u));
        // The weekday in data[3] is skipped, since reads derive it from the date.
        time = data + 4;
    } else if (reg == 3) {
        // A time-only write keeps the current date and replaces just the hour, minute and second.
        c = civil_from_seconds(current_seconds());
        time = data;
    } else {
        return;
    }
    c.hour = static_cast<u8>(hour_from(time[0]));
    c.minute = static_cast<u8>(std::min(from_bcd(time[1]), 59u));
    c.second = static_cast<u8>(std::min(from_bcd(time[2]), 59u));
    set_offset_from(c);
}

void GbaRtc::set_offset_from(const Civil& c) {
    // Keeping the difference instead of the time lets the set clock run on with its source:
    // setting 4600 when the source reads 1000 stores 3600.
    offset_seconds = linear_seconds(c) - clock_without_offset();
    if (trace)
        std::fprintf(stderr, "rtc: clock set to %04d-%02u-%02u %02u:%02u:%02u (offset %lld s)\n", c.year,
                     unsigned{c.month}, unsigned{c.day}, unsigned{c.hour}, unsigned{c.minute}, unsigned{c.second},
                     static_cast<long long>(offset_seconds));
}

}  // namespace gba
