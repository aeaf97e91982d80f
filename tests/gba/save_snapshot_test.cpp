// tests/gba/save_snapshot_test.cpp: the save memory state record (src/gba/save_snapshot.cpp).
#include <gtest/gtest.h>

#include <functional>
#include <random>

#include "gba/save.h"
#include "gba/snapshot_support.h"

namespace {

using namespace snapshot_test;

// Byte offset of the u32 that counts the queued EEPROM serial bits. The 8,192-byte EEPROM image
// starts at offset 18, so the count follows at 18 + 8,192 = 8,210.
constexpr std::size_t kBitsCountAt = 8210;

// Overwrites four bytes in place, lowest byte first: 70,000 is 0x00011170 and becomes 70 11 01 00.
// Nothing here checks the range, so at + 4 must not pass the end of the record.
void put_u32(Bytes& b, std::size_t at, u32 v) {
    for (int k = 0; k < 4; ++k) b[at + k] = static_cast<u8>(v >> (8 * k));
}
// Same byte order over eight bytes. For 1 << 40 only the byte at + 5 becomes 1, the others become
// 0.
void put_u64(Bytes& b, std::size_t at, u64 v) {
    for (int k = 0; k < 8; ++k) b[at + k] = static_cast<u8>(v >> (8 * k));
}

// The offsets checked here hold only while the variable parts are empty. B, F and S mark their
// lengths: queued serial bits, flash image and SRAM image. The EEPROM image takes its full 8,192
// bytes even with no EEPROM configured.
TEST(SaveRecord, NoSaveKindWritesTheFixedPartOnly) {
    gba::GbaSave save;
    const Bytes r = record_of(save);
    ASSERT_EQ(r.size(), 8'258u);
    EXPECT_EQ(r[0], 0);
    EXPECT_EQ(r[1], 0);
    for (std::size_t i = 18; i < 18 + 8192; ++i) ASSERT_EQ(r[i], 0xFF);
    EXPECT_EQ(r[kBitsCountAt], 0);  // B
    EXPECT_EQ(r[8232], 1);          // flash banks
    EXPECT_EQ(r[8236], 0xC2);
    EXPECT_EQ(r[8237], 0x09);
    EXPECT_EQ(r[8241], 0);  // F
    EXPECT_EQ(r[8254], 0);  // S
}

// The flash command state has to travel with the record. If only the chip contents were restored,
// the write after the load would reach an idle chip and be ignored, like the first write to the
// source.
TEST(SaveRecord, FlashCommandInProgressContinuesAfterTheLoad) {
    gba::GbaSave source;
    source.configure_flash(65536);
    source.flash_write(0x1234, 0x00);  // idle: ignored
    source.flash_write(0x5555, 0xAA);
    source.flash_write(0x2AAA, 0x55);
    source.flash_write(0x5555, 0xA0);  // byte program armed
    const Bytes r = record_of(source);
    ASSERT_EQ(r.size(), 8'258u + 65'536u);

    gba::GbaSave target;
    target.configure_flash(65536);
    ASSERT_TRUE(load(target, r));
    target.flash_write(0x0042, 0x5A);
    EXPECT_EQ(target.flash_read(0x0042), 0x5A) << "the program sequence entered before saving completes";
    EXPECT_TRUE(target.dirty);
}

// A record may stop after the EEPROM part or after the flash part. The parts it holds are applied,
// and those it lacks keep the target's own values instead of being reset.
TEST(SaveRecord, ShortFormsKeepTheOtherParts) {
    gba::GbaSave source;
    source.configure_eeprom(512);
    source.eeprom[3] = 0x33;
    source.dirty = true;
    const Bytes full = record_of(source);

    gba::GbaSave target;
    target.configure_sram(32768);
    target.sram[7] = 0x77;
    // With no serial bits queued the EEPROM part ends at 8,223, so this cut carries the EEPROM and
    // the dirty flag but nothing of flash or SRAM.
    ASSERT_TRUE(load(target, cut(full, 8223)));
    EXPECT_EQ(target.eeprom[3], 0x33);
    EXPECT_TRUE(target.eeprom_enabled);
    EXPECT_TRUE(target.dirty) << "dirty comes from the record";
    EXPECT_TRUE(target.sram_enabled);
    EXPECT_EQ(target.sram[7], 0x77) << "the SRAM is left as it was";

    gba::GbaSave flash_target;
    flash_target.configure_sram(32768);
    // 8,245 is the end of the flash part: its u32 length sits at 8,241 and is 0 here, so no image
    // bytes follow.
    ASSERT_TRUE(load(flash_target, cut(full, 8245)));
    EXPECT_EQ(flash_target.sram.size(), 32768u) << "a record ending after the flash part keeps the SRAM";
}

TEST(SaveRecord, RoundTripOfAnEepromRequestInProgress) {
    gba::GbaSave source;
    source.configure_eeprom(8192);
    // An 8 KiB part needs 17 bits for a read request, so these five stay queued. Each takes one
    // byte in the record, hence the 5 extra bytes.
    for (u16 bit : {1, 1, 0, 0, 1}) source.eeprom_write_bit(bit);
    const Bytes r = record_of(source);
    ASSERT_EQ(r.size(), 8'258u + 5u);
    gba::GbaSave target;
    ASSERT_TRUE(load(target, r));
    EXPECT_EQ(target.eeprom_bits, source.eeprom_bits);
    // Writing the loaded state out again compares every recorded field at once, including those
    // without a check of their own. The target was never configured, so its geometry must come
    // from the record.
    EXPECT_EQ(record_of(target), r);
}

// One way to make a bad record. A null function gives an empty std::function, which the loop tests
// before it calls, so a case can use either step alone.
struct Refusal {
    const char* what;
    std::function<void(gba::GbaSave&)> spoil;  // applied to the saved console
    std::function<void(Bytes&)> edit;          // applied to its record
};

// The spoil cases write inconsistent state through the normal path, and the edit cases damage the
// bytes of a default save. A flash length of 70,000 is refused because only 13 bytes follow that
// field in an 8,258-byte record.
const Refusal kRefusals[] = {
    {"SRAM size 0 while enabled", [](gba::GbaSave& s) { s.sram_enabled = true; }, nullptr},
    {"SRAM image shorter than its size",
     [](gba::GbaSave& s) {
         s.configure_sram(32768);
         // The size field stays at 32,768, so it no longer agrees with the 100 bytes of image.
         s.sram.resize(100);
     },
     nullptr},
    {"SRAM image while SRAM is off", [](gba::GbaSave& s) { s.sram.assign(16, 0); }, nullptr},
    {"flash size that is no chip size",
     [](gba::GbaSave& s) {
         s.configure_flash(65536);
         s.flash_size = 4096;
         // The image shrinks along with the size, so the two lengths agree and only the size
         // itself can be the reason for refusal.
         s.flash.resize(4096);
     },
     nullptr},
    {"EEPROM above 8,192 bytes", [](gba::GbaSave& s) { s.eeprom_size = 9000; }, nullptr},
    {"EEPROM of 4,096 bytes",
     [](gba::GbaSave& s) {
         s.configure_eeprom(8192);
         s.eeprom_size = 4096;
     },
     nullptr},
    {"EEPROM block mask that does not match",
     [](gba::GbaSave& s) {
         s.configure_eeprom(512);
         // 512 bytes are 64 blocks of 8, so the matching mask is 63; 1,023 belongs to the 8 KiB
         // part.
         s.eeprom_block_mask = 1023;
     },
     nullptr},
    {"15 address bits", [](gba::GbaSave& s) { s.eeprom_address_bits = 15; }, nullptr},
    {"read address above 8,192", [](gba::GbaSave& s) { s.eeprom_read_address = 8193; }, nullptr},
    {"read count above 68", [](gba::GbaSave& s) { s.eeprom_read_count = 69; }, nullptr},
    {"serial bit that is not 0 or 1", [](gba::GbaSave& s) { s.eeprom_bits = {1, 2}; }, nullptr},
    {"three flash banks", [](gba::GbaSave& s) { s.flash_banks = 3; }, nullptr},
    {"flash bank not below the bank count", [](gba::GbaSave& s) { s.flash_bank = 1; }, nullptr},
    {"flash state above 7", [](gba::GbaSave& s) { s.flash_state = 8; }, nullptr},
    {"serial bit count of 4 billion", nullptr, [](Bytes& b) { put_u32(b, kBitsCountAt, 0xFFFFFFFF); }},
    {"flash length beyond the payload", nullptr, [](Bytes& b) { put_u32(b, 8241, 70000); }},
    {"EEPROM image cut short", nullptr, [](Bytes& b) { b.resize(4000); }},
    {"cut inside the flash part", nullptr, [](Bytes& b) { b.resize(8230); }},
    {"cut inside the SRAM size", nullptr, [](Bytes& b) { b.resize(8250); }},
    {"EEPROM size field of 2^40", nullptr, [](Bytes& b) { put_u64(b, 2, 1ull << 40); }},
};

TEST(SaveRecord, RecordsThatBreakThePartsRulesAreRefusedUntouched) {
    for (const Refusal& c : kRefusals) {
        SCOPED_TRACE(c.what);
        gba::GbaSave source;
        if (c.spoil) c.spoil(source);
        Bytes r = record_of(source);
        if (c.edit) c.edit(r);
        gba::GbaSave target;
        target.configure_flash(131072);
        // A marker in otherwise erased flash. A refused load that cleared or replaced the target
        // first would lose it and change the second record.
        target.flash[9] = 0x19;
        const Bytes before = record_of(target);
        EXPECT_FALSE(load(target, r));
        EXPECT_EQ(record_of(target), before);
    }
}

TEST(SaveRecordFuzz, DamagedRecordsAreTakenWholeOrNotAtAll) {
    gba::GbaSave source;
    source.configure_flash(65536);
    source.flash_write(0x5555, 0xAA);
    const Bytes good = record_of(source);
    // The fixed seed gives the same sequence of damage on every run, so a failing round can be
    // repeated.
    std::mt19937_64 random(109);
    gba::GbaSave scratch;
    scratch.configure_sram(32768);
    for (int round = 0; round < 300; ++round) {
        // Taken anew each round, because scratch is kept across rounds and both an accepted record
        // and the accesses below change it.
        const Bytes before = record_of(scratch);
        const Bytes bad = damaged(good, random, random() % 2 == 0 ? 0 : 8200, 60);
        vantle::debug::SnapshotReader r(bad.data(), bad.size());
        scratch.deserialize(r);
        // Damage may still leave a valid record, so acceptance is no failure. Only a refused
        // record must leave the state unchanged.
        if (!r.ok) {
            EXPECT_EQ(record_of(scratch), before);
        }
        // Whatever was taken must be safe to use.
        for (u32 a : {0u, 0x5555u, 0xFFFFu}) {
            (void)scratch.flash_read(a);
            scratch.flash_write(a, 0xAA);
            (void)scratch.sram_read(a);
        }
        scratch.eeprom_write_bit(1);
        (void)scratch.eeprom_read_bit();
    }
}

}  // namespace
