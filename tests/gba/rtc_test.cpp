// The cartridge clock: activation by tag and environment, calendar arithmetic, the serial
// protocol in both bit orders, BCD hours in both modes, writes and their commit rule, and the
// emulated clock of linked consoles.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "gba/rtc.h"

namespace {

using gba::GbaRtc;

constexpr u8 kSck = 1, kSio = 2, kCs = 4;

// A clock pinned at `epoch` (RECOMP_RTC_EPOCH is read at construction), enabled by its tag.
struct PinnedClock {
    GbaRtc rtc;
    explicit PinnedClock(const char* epoch = "0") : rtc(make(epoch)) {}
    static GbaRtc make(const char* epoch) {
        ::setenv("RECOMP_RTC_EPOCH", epoch, 1);
        GbaRtc rtc;
        ::unsetenv("RECOMP_RTC_EPOCH");
        return rtc;
    }
    void configure() {
        const std::string rom = "xxxxSIIRTC_V";
        rtc.configure(reinterpret_cast<const u8*>(rom.data()), rom.size());
    }

    void begin() {
        rtc.gpio_write(kSck);
        rtc.gpio_write(kSck | kCs);
    }
    void end() { rtc.gpio_write(kSck); }
    void send_bit(u32 bit) {
        const u8 sio = bit != 0 ? kSio : 0;
        rtc.gpio_write(kCs | sio);
        rtc.gpio_write(kCs | sio | kSck);
    }
    void send_msb_first(u8 byte) {
        for (int k = 7; k >= 0; --k) send_bit((byte >> k) & 1);
    }
    void send_lsb_first(u8 byte) {
        for (int k = 0; k < 8; ++k) send_bit((byte >> k) & 1);
    }
    u8 receive(bool msb_first) {
        u8 value = 0;
        for (int k = 0; k < 8; ++k) {
            rtc.gpio_write(kCs);
            rtc.gpio_write(kCs | kSck);
            const int bit = rtc.gpio_drive(1);
            value = static_cast<u8>(value | (bit << (msb_first ? 7 - k : k)));
        }
        return value;
    }
    // Sends command `c` as given on the wire and reads `n` bytes.
    std::vector<u8> read(u8 c, int n, bool msb_first) {
        begin();
        send_msb_first(c);
        std::vector<u8> bytes;
        for (int k = 0; k < n; ++k) bytes.push_back(receive(msb_first));
        end();
        return bytes;
    }
    void write(u8 c, const std::vector<u8>& bytes, std::size_t stop_after = 99) {
        begin();
        send_msb_first(c);
        for (std::size_t k = 0; k < bytes.size() && k < stop_after; ++k) send_lsb_first(bytes[k]);
        end();
    }
};

TEST(GbaRtc, Activation) {
    ::unsetenv("RECOMP_RTC_OFF");
    struct Case {
        const char* what;
        std::string rom;
        bool active;
    };
    const Case cases[] = {
        {"tag in the last 8 bytes", std::string(100, 'x') + "SIIRTC_V", true},
        {"no tag", std::string(100, 'x'), false},
        {"7 bytes", "SIIRTC_", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        GbaRtc rtc;
        rtc.configure(reinterpret_cast<const u8*>(c.rom.data()), c.rom.size());
        EXPECT_EQ(rtc.gpio_active(), c.active);
    }
    ::setenv("RECOMP_RTC_OFF", "0", 1);
    GbaRtc off;
    const std::string rom = "SIIRTC_V";
    off.configure(reinterpret_cast<const u8*>(rom.data()), rom.size());
    EXPECT_FALSE(off.gpio_active());
    ::unsetenv("RECOMP_RTC_OFF");
}

TEST(GbaRtc, CalendarArithmetic) {
    GbaRtc rtc;
    struct Case {
        s64 seconds;
        s32 year;
        u8 month, day, weekday, hour, minute, second;
    };
    const Case cases[] = {
        {0, 1970, 1, 1, 4, 0, 0, 0},
        {-1, 1969, 12, 31, 3, 23, 59, 59},
        {951782400, 2000, 2, 29, 2, 0, 0, 0},
        {1796083200 + 45045, 2026, 12, 1, 2, 12, 30, 45},
        {4102444800, 2100, 1, 1, 5, 0, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.seconds);
        const GbaRtc::Civil civil = rtc.civil_from_seconds(c.seconds);
        EXPECT_EQ(civil.year, c.year);
        EXPECT_EQ(civil.month, c.month);
        EXPECT_EQ(civil.day, c.day);
        EXPECT_EQ(civil.weekday, c.weekday);
        EXPECT_EQ(civil.hour, c.hour);
        EXPECT_EQ(civil.minute, c.minute);
        EXPECT_EQ(civil.second, c.second);
        EXPECT_EQ(rtc.linear_seconds(civil), c.seconds);
    }
}

TEST(GbaRtc, EpochReadsInBothBitOrders) {
    PinnedClock c;
    c.configure();
    const std::vector<u8> epoch = {0x70, 0x01, 0x01, 0x04, 0x12, 0x00, 0x00};
    EXPECT_EQ(c.read(0x65, 7, false), epoch);
    EXPECT_TRUE(c.rtc.command_msb_first);
    ::setenv("RECOMP_TRACE_RTC", "", 1);
    PinnedClock traced;
    ::unsetenv("RECOMP_TRACE_RTC");
    traced.configure();
    testing::internal::CaptureStderr();
    EXPECT_EQ(traced.read(0xA6, 7, true), epoch);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "rtc: cmd reg=2 read len=7 lsb\n");
    EXPECT_EQ(c.read(0x65, 7, false), epoch);  // the pinned clock stands still
}

TEST(GbaRtc, HourBytesInBothModes) {
    struct Case {
        const char* epoch;
        u8 status;
        std::vector<u8> time;
    };
    const Case cases[] = {
        {"47109", 0x40, {0x13, 0x05, 0x09}},  // 13:05:09
        {"47109", 0x00, {0x81, 0x05, 0x09}},
        {"1800", 0x00, {0x12, 0x30, 0x00}},   // 00:30:00
        {"45000", 0x00, {0x92, 0x30, 0x00}},  // 12:30:00
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.epoch);
        PinnedClock c(k.epoch);
        c.configure();
        c.write(0x62, {k.status});
        EXPECT_EQ(c.rtc.status, k.status);
        EXPECT_EQ(c.read(0x67, 3, false), k.time);
    }
}

TEST(GbaRtc, DateWriteCommitsOnlyWhenComplete) {
    PinnedClock c;
    c.configure();
    const std::vector<u8> date = {0x26, 0x13, 0x00, 0x05, 0x10, 0x20, 0x30};  // month 13, day 0 clamp
    c.write(0x64, date, 3);
    EXPECT_EQ(c.rtc.offset_seconds, 0);
    c.write(0x64, date);
    EXPECT_EQ(c.read(0x65, 7, false), (std::vector<u8>{0x26, 0x12, 0x01, 0x02, 0x10, 0x20, 0x30}));
    // A time write changes only the time of day.
    c.write(0x62, {0x40});
    c.write(0x66, {0x23, 0x59, 0x58});
    EXPECT_EQ(c.read(0x65, 7, false), (std::vector<u8>{0x26, 0x12, 0x01, 0x02, 0x23, 0x59, 0x58}));
    // Reset: status 0 and the host time again.
    c.write(0x60, {});
    EXPECT_EQ(c.rtc.status, 0);
    EXPECT_EQ(c.read(0x65, 7, false), (std::vector<u8>{0x70, 0x01, 0x01, 0x04, 0x12, 0x00, 0x00}));
}

TEST(GbaRtc, InvalidBcdIsClamped) {
    PinnedClock c;
    c.configure();
    c.write(0x62, {0x40});
    c.write(0x64, {0x99, 0x99, 0x99, 0x00, 0x3F, 0xFF, 0xFF});
    // Year 2000 + 99; month 99 -> 12; day 99 -> 31; hour 3*10+15 -> 23; minute, second 165 -> 59.
    EXPECT_EQ(c.read(0x65, 7, false), (std::vector<u8>{0x99, 0x12, 0x31, 0x04, 0x23, 0x59, 0x59}));
}

TEST(GbaRtc, EmulatedClock) {
    GbaRtc rtc;
    rtc.advance_emulated_clock(1000);
    EXPECT_EQ(rtc.emulated_cycles, 0u);  // off: nothing
    rtc.set_emulated_clock(1000, 0);
    rtc.offset_seconds = 7;
    for (int k = 0; k < 90; ++k) rtc.advance_emulated_clock(16777216);
    EXPECT_EQ(rtc.current_seconds(), 1000 + 90 + 7);
    const std::string rom = "SIIRTC_V";
    rtc.configure(reinterpret_cast<const u8*>(rom.data()), rom.size());
    EXPECT_EQ(rtc.base_seconds, 1000);  // the base set earlier survives
}

TEST(GbaRtc, CsFallAbandonsAndOtherRegistersTransferNothing) {
    PinnedClock c;
    c.configure();
    c.begin();
    c.send_msb_first(0x6E);  // register 7, write
    EXPECT_EQ(c.rtc.data_length, 0u);
    c.send_lsb_first(0xFF);
    c.end();
    EXPECT_EQ(c.rtc.transfer_state, 0u);
    EXPECT_EQ(c.rtc.offset_seconds, 0);
}

}  // namespace
