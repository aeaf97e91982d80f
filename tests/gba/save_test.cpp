// Cartridge save memory: sizes each configure resolves to, the SRAM mirror, the EEPROM serial
// protocol and its size switch, the flash command machine, change tracking and battery images.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <vector>

#include "gba/bus.h"
#include "gba/save.h"

namespace {

using gba::GbaSave;

struct SizeCase {
    const char* what;
    // Pointers to members let one loop drive all three kinds of save: this one picks the configure
    // call, the one below the size field it must set.
    void (GbaSave::*configure)(u64);
    u64 requested;
    u64 GbaSave::*size;
    u64 expect;
};

// Requests that fit no supported size resolve to a default rather than fail: 32 KiB for SRAM, 8
// KiB for EEPROM and 128 KiB for flash.
const SizeCase kSizes[] = {
    {"SRAM 0 falls back to 32 KiB", &GbaSave::configure_sram, 0, &GbaSave::sram_size, 32768},
    {"SRAM 100000 falls back to 32 KiB", &GbaSave::configure_sram, 100000, &GbaSave::sram_size, 32768},
    {"SRAM 64 KiB kept", &GbaSave::configure_sram, 65536, &GbaSave::sram_size, 65536},
    {"EEPROM 0 gives 8 KiB", &GbaSave::configure_eeprom, 0, &GbaSave::eeprom_size, 8192},
    {"EEPROM 10000 gives 8 KiB", &GbaSave::configure_eeprom, 10000, &GbaSave::eeprom_size, 8192},
    {"EEPROM 512 kept", &GbaSave::configure_eeprom, 512, &GbaSave::eeprom_size, 512},
    {"flash 64 KiB kept", &GbaSave::configure_flash, 65536, &GbaSave::flash_size, 65536},
    {"flash 0 gives 128 KiB", &GbaSave::configure_flash, 0, &GbaSave::flash_size, 131072},
    {"flash 128 KiB kept", &GbaSave::configure_flash, 131072, &GbaSave::flash_size, 131072},
};

TEST(GbaSaveConfigure, SizesResolve) {
    for (const auto& c : kSizes) {
        SCOPED_TRACE(c.what);
        GbaSave save;
        (save.*c.configure)(c.requested);
        // Member access binds tighter than .*, so c.size is fetched first and then applied to
        // save. The call above needs its parentheses because a call would also bind first.
        EXPECT_EQ(save.*c.size, c.expect);
        // Configuring fills the part but is not a change by the game, so it must not mark the save
        // for writing.
        EXPECT_FALSE(save.dirty);
    }
}

// EEPROM blocks are 8 bytes, so the mask is size / 8 - 1: 63 for 512 bytes and 1,023 for 8,192.
// The larger part is sent 14 address bits although 10 are enough to number its 1,024 blocks.
TEST(GbaSaveConfigure, GeometryAndIds) {
    GbaSave save;
    save.configure_eeprom(512);
    EXPECT_EQ(save.eeprom_address_bits, 6u);
    EXPECT_EQ(save.eeprom_block_mask, 63u);
    // Configuring the same object again must replace the whole geometry, with nothing left from
    // the 512-byte setup.
    save.configure_eeprom(0);
    EXPECT_EQ(save.eeprom_address_bits, 14u);
    EXPECT_EQ(save.eeprom_block_mask, 1023u);

    GbaSave small;
    small.configure_flash(65536);
    EXPECT_EQ(small.flash_banks, 1u);
    EXPECT_EQ(small.flash_manufacturer_id, 0xC2);
    EXPECT_EQ(small.flash_device_id, 0x1C);
    GbaSave large;
    large.configure_flash(0);
    EXPECT_EQ(large.flash_banks, 2u);
    EXPECT_EQ(large.flash_device_id, 0x09);
}

// Addresses wrap at the SRAM size. With 32 KiB, both 0x8001 and 0x1FF8001 leave 1 after masking
// with 0x7FFF, so all three addresses name one byte.
TEST(GbaSaveSram, MirrorsAndTracksChanges) {
    GbaSave save;
    EXPECT_EQ(save.sram_read(0), 0xFF);  // not configured
    save.configure_sram(32768);
    save.sram_write(0x8001, 0x5A);
    EXPECT_EQ(save.sram_read(1), 0x5A);
    EXPECT_EQ(save.sram_read(0x1FF8001), 0x5A);
    EXPECT_EQ(save.change_count, 1u);
    EXPECT_TRUE(save.dirty);
    // Cleared by hand so that the next write can show whether it sets the flag again.
    save.dirty = false;
    save.sram_write(1, 0x5A);  // the value already stored
    EXPECT_EQ(save.change_count, 1u);
    EXPECT_FALSE(save.dirty);
}

// --- EEPROM -------------------------------------------------------------------------------

void send_bits(GbaSave& save, u64 value, u32 count) {
    // Sends the highest of the count bits first, so value 2 with count 2 goes out as 1, 0. The
    // test before the decrement ends the unsigned loop after bit 0 without wrapping, and a count
    // of 0 sends nothing.
    for (u32 k = count; k-- > 0;) save.eeprom_write_bit(static_cast<u16>((value >> k) & 1));
}

// Start bits 1, 1, then the block number, then a stop bit. The width comes from the current
// geometry, so the request is 9 bits long on a 512-byte part and 17 on an 8 KiB part. The part
// must be configured first.
void send_read(GbaSave& save, u32 block) {
    send_bits(save, 3, 2);
    send_bits(save, block, save.eeprom_address_bits);
    send_bits(save, 0, 1);
}

// Start bits 1, 0, then the block number, 64 data bits and a stop bit: 2 + 6 + 64 + 1 = 73 bits on
// the small part and 2 + 14 + 64 + 1 = 81 on the large one.
void send_write(GbaSave& save, u32 block, u64 data) {
    send_bits(save, 2, 2);
    send_bits(save, block, save.eeprom_address_bits);
    send_bits(save, data, 64);
    send_bits(save, 0, 1);
}

// The 68 bits a read answers with, then the one after them.
std::vector<u16> read_bits(GbaSave& save, int count = 69) {
    std::vector<u16> bits;
    // Each call consumes one bit of the answer, so the order of the calls is the order of the
    // bits.
    for (int k = 0; k < count; ++k) bits.push_back(save.eeprom_read_bit());
    return bits;
}

// Four 0 bits come before the data, which follows highest bit first. The final 1 is the ready
// level that the part returns once the 68 bits are used up.
std::vector<u16> expected_read(u64 data) {
    std::vector<u16> bits = {0, 0, 0, 0};
    for (int k = 63; k >= 0; --k) bits.push_back(static_cast<u16>((data >> k) & 1));
    bits.push_back(1);
    return bits;
}

TEST(GbaSaveEeprom, WriteThenReadBackOnBothParts) {
    for (u64 size : {u64{8192}, u64{512}}) {
        SCOPED_TRACE(size);
        GbaSave save;
        save.configure_eeprom(size);
        const u64 data = 0x0123456789ABCDEFull;
        send_write(save, 5, data);
        // The stop bit completes the request, which must empty the queue; leftover bits would be
        // taken as the start of the next request.
        EXPECT_EQ(save.eeprom_bits.size(), 0u);
        EXPECT_EQ(save.eeprom_read_bit(), 1);  // a completed write is ready at once
        // Block 5 begins at byte 5 * 8 = 40, and the first data bits sent fill the first byte, so
        // the top byte 0x01 lands there.
        EXPECT_EQ(save.eeprom[40], 0x01);
        send_read(save, 5);
        EXPECT_TRUE(save.eeprom_reading);
        EXPECT_EQ(read_bits(save), expected_read(data));
    }
}

// A request is carried out only when its last bit arrives, and that length depends on the address
// width. The address is kept in bytes: block 1 gives 8 and block 2 gives 16.
TEST(GbaSaveEeprom, ReadRequestLengthFollowsTheAddressWidth) {
    GbaSave save;
    save.configure_eeprom(8192);
    send_bits(save, 3, 2);
    send_bits(save, 1, 14);
    EXPECT_FALSE(save.eeprom_reading);  // 16 bits: the stop bit is still missing
    send_bits(save, 0, 1);
    EXPECT_TRUE(save.eeprom_reading);
    EXPECT_EQ(save.eeprom_read_address, 8u);

    GbaSave small;
    small.configure_eeprom(512);
    send_bits(small, 3, 2);
    send_bits(small, 2, 6);
    send_bits(small, 0, 1);
    EXPECT_TRUE(small.eeprom_reading);
    EXPECT_EQ(small.eeprom_read_address, 16u);
}

TEST(GbaSaveEeprom, ChangeCountCountsChangedBytes) {
    GbaSave save;
    save.configure_eeprom(8192);
    send_write(save, 0, 0xFFFFFFFFFFFFFFFFull);  // the erased bytes again
    EXPECT_EQ(save.change_count, 0u);
    EXPECT_FALSE(save.dirty);
    // Three of these eight bytes are 00 and the rest are FF, which the erased block already holds,
    // so the count rises by 3 and not by 8.
    send_write(save, 0, 0x00FF00FFFF00FFFFull);
    EXPECT_EQ(save.change_count, 3u);
    EXPECT_TRUE(save.dirty);
}

// A request has to begin with a 1 bit. Anything else is discarded instead of queued, and it also
// ends a read that is still being answered.
TEST(GbaSaveEeprom, NonRequestBitsAreDroppedAndCancelARead) {
    for (u64 start : {u64{0}, u64{1}}) {
        SCOPED_TRACE(start);
        GbaSave save;
        save.configure_eeprom(8192);
        send_read(save, 0);
        // Takes the first of the four leading 0 bits. If the read were still running, the next bit
        // would be 0 as well, so the 1 expected below proves that it was dropped.
        save.eeprom_read_bit();
        send_bits(save, start, 2);  // 0,0 or 0,1
        EXPECT_TRUE(save.eeprom_bits.empty());
        EXPECT_FALSE(save.eeprom_reading);
        EXPECT_EQ(save.eeprom_read_bit(), 1);
    }
}

// The transfer length reveals which part the game expects: 9 or 73 bits mean 6 address bits, 17 or
// 81 mean 14. The call returns true only when the geometry changes, so 73 after 9 gives false, as
// does 12, which is no request length.
TEST(GbaSaveEeprom, DmaLengthSwitchesTheGeometryOnce) {
    GbaSave save;
    save.configure_eeprom(8192);
    save.eeprom[100] = 0x11;
    save.eeprom[600] = 0x22;
    EXPECT_TRUE(save.eeprom_observe_request_length(9));
    EXPECT_EQ(save.eeprom_size, 512u);
    EXPECT_EQ(save.eeprom_address_bits, 6u);
    EXPECT_EQ(save.eeprom[100], 0x11);
    // Byte 600 lies beyond the 512 bytes that survive the switch and reads as erased, while byte
    // 100 is kept.
    EXPECT_EQ(save.eeprom[600], 0xFF);
    EXPECT_FALSE(save.eeprom_observe_request_length(73));
    EXPECT_FALSE(save.eeprom_observe_request_length(12));
    EXPECT_TRUE(save.eeprom_observe_request_length(81));
    EXPECT_EQ(save.eeprom_size, 8192u);
    EXPECT_EQ(save.eeprom_bytes().size(), 8192u);
    // Changing the geometry is not a write by the game, so it leaves the dirty flag alone.
    EXPECT_FALSE(save.dirty);

    GbaSave off;
    EXPECT_FALSE(off.eeprom_observe_request_length(9));
}

// --- Flash --------------------------------------------------------------------------------

void flash_command(GbaSave& save, u8 command) {
    // The two unlock writes must come first, in this order and at these addresses. The chip
    // accepts a command only as the third write.
    save.flash_write(0x5555, 0xAA);
    save.flash_write(0x2AAA, 0x55);
    save.flash_write(0x5555, command);
}

// In ID mode offsets 0 and 1 answer with the manufacturer and device numbers instead of the stored
// bytes. Writing 0xF0 leaves the mode without an unlock sequence, here at an unrelated address.
TEST(GbaSaveFlash, IdModeShowsTheChipIds) {
    for (u64 size : {u64{65536}, u64{131072}}) {
        SCOPED_TRACE(size);
        GbaSave save;
        save.configure_flash(size);
        flash_command(save, 0x90);
        EXPECT_EQ(save.flash_read(0), 0xC2);
        EXPECT_EQ(save.flash_read(1), size == 65536 ? 0x1C : 0x09);
        EXPECT_EQ(save.flash_read(2), 0xFF);
        save.flash_write(0x1234, 0xF0);
        EXPECT_FALSE(save.flash_id_mode);
        EXPECT_EQ(save.flash_read(0), 0xFF);
    }
}

// Reads and programs go to bank * 65,536 + offset, so offset 5 in bank 1 is byte 65,541. The 64
// KiB chip has one bank, and asking it for bank 1 leaves it on bank 0.
TEST(GbaSaveFlash, BankSelectAndProgram) {
    struct Case {
        u64 size;
        u8 bank;
        u64 programmed_at;
    };
    for (const Case c : {Case{131072, 1, 65541}, Case{65536, 0, 5}}) {
        SCOPED_TRACE(c.size);
        GbaSave save;
        save.configure_flash(c.size);
        flash_command(save, 0xB0);
        // The bank number is taken from the value of the write after the command; its address
        // plays no part.
        save.flash_write(0x9999, 1);
        EXPECT_EQ(save.flash_bank, c.bank);
        flash_command(save, 0xA0);
        save.flash_write(5, 0x42);
        EXPECT_EQ(save.flash[c.programmed_at], 0x42);
        EXPECT_EQ(save.flash_read(5), 0x42);
        // Only the programmed byte is counted, not the command writes or the bank change.
        EXPECT_EQ(save.change_count, 1u);
    }
}

// Programming replaces the byte instead of only clearing bits. Combining 0xF0 and 0x0F with AND
// would give 0x00, but the second value is expected as written.
TEST(GbaSaveFlash, ProgramStoresTheWholeByte) {
    GbaSave save;
    save.configure_flash(65536);
    flash_command(save, 0xA0);
    save.flash_write(7, 0xF0);  // 0xF0 in the program state is data, not a reset
    EXPECT_EQ(save.flash[7], 0xF0);
    flash_command(save, 0xA0);
    save.flash_write(7, 0x0F);
    EXPECT_EQ(save.flash[7], 0x0F);
}

TEST(GbaSaveFlash, Erases) {
    GbaSave save;
    save.configure_flash(131072);
    flash_command(save, 0xB0);
    // Bank 1 moves the later offsets up by 0x10000: the program lands at 0x12000, and the erase at
    // 0x1234 covers the 4 KiB from 0x11000.
    save.flash_write(0, 1);
    flash_command(save, 0xA0);
    save.flash_write(0x2000, 0x00);  // just past the sector
    save.dirty = false;
    const u64 before = save.change_count;
    // An erase takes two unlock sequences: one for 0x80, then a second that ends in 0x30 at an
    // address in the sector, or in 0x10 at 0x5555 for the whole chip.
    flash_command(save, 0x80);
    save.flash_write(0x5555, 0xAA);
    save.flash_write(0x2AAA, 0x55);
    save.flash_write(0x1234, 0x30);  // sector 0x11000-0x11FFF, every byte already erased
    EXPECT_TRUE(save.dirty);
    // An erase counts as one change however many bytes it clears, even when none of them differ.
    // This is unlike EEPROM writes, which count each changed byte.
    EXPECT_EQ(save.change_count, before + 1);
    EXPECT_EQ(save.flash[0x12000], 0x00);

    flash_command(save, 0x80);
    save.flash_write(0x5555, 0xAA);
    save.flash_write(0x2AAA, 0x55);
    save.flash_write(0x5555, 0x10);
    EXPECT_EQ(save.flash[0x12000], 0xFF);
    EXPECT_EQ(save.change_count, before + 2);
}

// A wrong value or a wrong address at any step drops the sequence, so the next attempt has to
// start again from the first unlock write.
TEST(GbaSaveFlash, WrongSequenceReturnsToIdle) {
    GbaSave save;
    save.configure_flash(65536);
    save.flash_write(0x5555, 0xAA);
    save.flash_write(0x2AAA, 0x54);
    EXPECT_EQ(save.flash_state, 0);
    save.flash_write(0x5555, 0xAA);
    save.flash_write(0x2AAA, 0x55);
    save.flash_write(0x5554, 0x90);  // a command at another address
    EXPECT_EQ(save.flash_state, 0);
    EXPECT_FALSE(save.flash_id_mode);
}

// --- Battery images -----------------------------------------------------------------------

TEST(GbaSaveImages, ShortImagePaddedLargeRefused) {
    GbaSave save;
    save.configure_sram(32768);
    // Makes the save dirty before the load, so that the check below shows the load clearing the
    // flag.
    save.sram_write(0, 1);
    std::vector<u8> image(100, 0x33);
    ASSERT_TRUE(save.load_sram_bytes(image.data(), image.size()));
    EXPECT_FALSE(save.dirty);
    const std::vector<u8> out = save.sram_bytes();
    ASSERT_EQ(out.size(), 32768u);
    EXPECT_EQ(std::vector<u8>(out.begin(), out.begin() + 100), image);
    // The rest of the part is filled with the erased value: 32,768 - 100 = 32,668 bytes.
    EXPECT_EQ(std::count(out.begin() + 100, out.end(), 0xFF), 32668);

    save.sram_write(200, 7);
    const std::vector<u8> big(40000, 0x44);
    // An image larger than the part is refused before anything changes, so the earlier write and
    // its dirty flag both survive.
    EXPECT_FALSE(save.load_sram_bytes(big.data(), big.size()));
    EXPECT_EQ(save.sram_read(200), 7);
    EXPECT_TRUE(save.dirty);
}

TEST(GbaSaveImages, RefusedWhenNotConfiguredOrNull) {
    GbaSave save;
    const u8 byte = 0;
    EXPECT_FALSE(save.load_sram_bytes(&byte, 1));
    EXPECT_FALSE(save.load_eeprom_bytes(&byte, 1));
    EXPECT_FALSE(save.load_flash_bytes(&byte, 1));
    EXPECT_TRUE(save.sram_bytes().empty());
    save.configure_flash(65536);
    // A null pointer is refused when the length says there are bytes to read, but accepted with
    // length 0, where it acts as an empty image.
    EXPECT_FALSE(save.load_flash_bytes(nullptr, 4));
    EXPECT_TRUE(save.load_flash_bytes(nullptr, 0));  // loads an erased part
    EXPECT_EQ(save.flash_bytes(), std::vector<u8>(65536, 0xFF));
}

// Export, write to a file, read it back and load it into a fresh part: identical, for every kind.
TEST(GbaSaveImages, RoundTripThroughAFile) {
    struct Kind {
        const char* what;
        void (GbaSave::*configure)(u64);
        u64 size;
        bool (GbaSave::*load)(const u8*, u64);
        std::vector<u8> (GbaSave::*bytes)() const;
    };
    const Kind kinds[] = {
        {"sram", &GbaSave::configure_sram, 65536, &GbaSave::load_sram_bytes, &GbaSave::sram_bytes},
        {"eeprom", &GbaSave::configure_eeprom, 512, &GbaSave::load_eeprom_bytes, &GbaSave::eeprom_bytes},
        {"flash", &GbaSave::configure_flash, 131072, &GbaSave::load_flash_bytes, &GbaSave::flash_bytes},
    };
    // The process number keeps test runs that go on at the same time from sharing a file.
    const auto path = std::filesystem::temp_directory_path() / ("vantle_save_round_trip_" + std::to_string(::getpid()));
    for (const auto& k : kinds) {
        SCOPED_TRACE(k.what);
        GbaSave save;
        (save.*k.configure)(k.size);
        std::vector<u8> pattern(k.size);
        // The step of 7 is odd, so the low byte passes through all 256 values before it repeats.
        // Shifted, missing or padded bytes would show up in the comparison.
        for (u64 i = 0; i < k.size; ++i) pattern[i] = static_cast<u8>(i * 7 + 3);
        ASSERT_TRUE((save.*k.load)(pattern.data(), pattern.size()));
        const std::vector<u8> exported = (save.*k.bytes)();
        EXPECT_EQ(exported, pattern);
        {
            // The inner scope closes the stream, which flushes the data before the file is opened
            // for reading.
            std::ofstream out(path, std::ios::binary);
            out.write(reinterpret_cast<const char*>(exported.data()), static_cast<std::streamsize>(exported.size()));
        }
        std::ifstream in(path, std::ios::binary);
        // The extra parentheses around the first iterator keep this from being parsed as a
        // function declaration.
        const std::vector<u8> file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        GbaSave fresh;
        (fresh.*k.configure)(k.size);
        ASSERT_TRUE((fresh.*k.load)(file.data(), file.size()));
        EXPECT_EQ((fresh.*k.bytes)(), exported);
    }
    std::filesystem::remove(path);
}

}  // namespace

// Through the console bus: the flash commands at 0x0E005555/0x0E002AAA, the byte repeated in
// every lane of a wider read, and the mirror of the save region at 0x0F000000.

namespace {

TEST(GbaSaveBus, FlashCommandsAndWideReads) {
    auto bus = std::make_unique<gba::GbaBus>();
    bus->save.configure_flash(131072);
    bus->write8(0x0E005555, 0xAA);
    bus->write8(0x0E002AAA, 0x55);
    bus->write8(0x0E005555, 0x90);
    EXPECT_EQ(bus->read8(0x0E000000), 0xC2);
    // Offset 1 selects the device number 0x09, and the read repeats that byte in both halves. It
    // neither aligns the address down to 0 nor combines two neighbouring bytes.
    EXPECT_EQ(bus->read16(0x0E000001), 0x0909);
    // Leaves ID mode; otherwise the reads below would not return stored data.
    bus->write8(0x0E000000, 0xF0);
    bus->write8(0x0F005555, 0xAA);  // the mirror reaches the same chip
    bus->write8(0x0E002AAA, 0x55);
    bus->write8(0x0E005555, 0xA0);
    bus->write8(0x0E000010, 0x3C);
    EXPECT_EQ(bus->read32(0x0E000010), 0x3C3C3C3Cu);
    EXPECT_EQ(bus->read8(0x0F010010), 0x3C);  // offsets wrap at 64 KiB within a bank
    EXPECT_TRUE(bus->save.dirty);
}

TEST(GbaSaveBus, EepromWindowAnswersWithBits) {
    auto bus = std::make_unique<gba::GbaBus>();
    std::vector<u8> rom(0x200, 0x11);
    bus->set_rom(rom.data(), rom.size());
    // Past the 0x200-byte image the read returns the low 16 bits of the halfword address:
    // 0x0D000010 >> 1 ends in 0x0008.
    EXPECT_EQ(bus->read16(0x0D000010), 0x0008);  // no EEPROM: the cartridge bus past the image
    bus->save.configure_eeprom(512);
    EXPECT_EQ(bus->read16(0x0D000000), 1);  // ready
    // A read request for block 0 (1, 1, six 0 bits, stop bit) answers four 0 bits and the data.
    for (u16 bit : {1, 1, 0, 0, 0, 0, 0, 0, 0}) bus->write16(0x0DFFFF00, bit);
    // The request went to 0x0DFFFF00 and the answer is read at 0x0D000000. The address within the
    // window does not matter, only the order of the accesses.
    for (int k = 0; k < 4; ++k) EXPECT_EQ(bus->read16(0x0D000000), 0);
    EXPECT_EQ(bus->read16(0x0D000000), 1);  // erased data bits are 1
}

}  // namespace
