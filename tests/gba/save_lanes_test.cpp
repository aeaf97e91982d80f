// Save-region loads and stores as the interpreter makes them on the console bus: the chip sits
// on an 8-bit bus that sees the address as the instruction gave it. A load of any width gets
// the byte at that address in every lane (then the CPU's rotation of a misaligned load, which
// the repeated byte hides); a store of any width gives the chip the lane of the value that the
// address selects. SRAM, flash (programmed with each width) and no chip at all (reads all ones).
#include <gtest/gtest.h>

#include <memory>

#include "armv4t/arm_decoder.h"
#include "armv4t/interpreter.h"
#include "gba/bus.h"

namespace {

constexpr u32 kSave = 0x0E00'0000;
constexpr u32 kValue = 0xA1B2'C3D4;  // R0 of every store

enum class Chip { sram, flash, none };

struct Console {
    std::unique_ptr<gba::GbaBus> bus = std::make_unique<gba::GbaBus>();
    armv4t::CPUState s;

    explicit Console(Chip chip) {
        if (chip == Chip::sram) bus->save.configure_sram(32768);
        if (chip == Chip::flash) bus->save.configure_flash(65536);
        s.cpsr.mode = armv4t::kModeSys;
    }
    // One ARM instruction at a ROM address; R1 holds the address it accesses.
    void run(u32 word, u32 address) {
        s.R[0] = kValue;
        s.R[1] = address;
        s.R[15] = 0x0800'0000;
        u32 cycles = 0;
        armv4t::Interpreter::step(s, *bus, armv4t::ArmDecoder::decode(word, s.R[15]), &cycles);
    }
    u8 byte_at(u32 offset) const {
        return bus->save.sram_enabled ? bus->save.sram[offset] : bus->save.flash[offset];
    }
};

// ldr r2, [r1]; ldrh r2, [r1]; ldrb r2, [r1]; ldrsh r2, [r1]; ldrsb r2, [r1]
constexpr u32 kLdr = 0xE591'2000, kLdrh = 0xE1D1'20B0, kLdrb = 0xE5D1'2000, kLdrsh = 0xE1D1'20F0,
              kLdrsb = 0xE1D1'20D0;
// str r0, [r1]; strh r0, [r1]; strb r0, [r1]
constexpr u32 kStr = 0xE581'0000, kStrh = 0xE1C1'00B0, kStrb = 0xE5C1'0000;

struct LoadCase {
    const char* what;
    u32 word;
    u32 offset;  // from 0x0E000000; the chip holds 0x11, 0x82, 0x33, 0x44 at 0x100-0x103
    u32 r2;      // with a chip
    u32 r2_without;
};

constexpr LoadCase kLoads[] = {
    {"ldrb", kLdrb, 0x101, 0x82, 0xFF},
    {"ldrsb sign-extends", kLdrsb, 0x101, 0xFFFF'FF82, 0xFFFF'FFFF},
    {"ldrh aligned", kLdrh, 0x100, 0x1111, 0xFFFF},
    {"ldrh odd: the byte there, rotated", kLdrh, 0x103, 0x4400'0044, 0xFF00'00FF},
    {"ldrsh aligned", kLdrsh, 0x102, 0x3333, 0xFFFF'FFFF},
    {"ldrsh odd loads the signed byte there", kLdrsh, 0x101, 0xFFFF'FF82, 0xFFFF'FFFF},
    {"ldr aligned", kLdr, 0x100, 0x1111'1111, 0xFFFF'FFFF},
    {"ldr +1", kLdr, 0x101, 0x8282'8282, 0xFFFF'FFFF},
    {"ldr +2", kLdr, 0x102, 0x3333'3333, 0xFFFF'FFFF},
    {"ldr +3", kLdr, 0x103, 0x4444'4444, 0xFFFF'FFFF},
};

TEST(SaveRegionLanes, LoadsSeeTheByteAtTheAddress) {
    for (const Chip chip : {Chip::sram, Chip::flash, Chip::none}) {
        for (const LoadCase& c : kLoads) {
            SCOPED_TRACE(testing::Message() << c.what << (chip == Chip::sram ? ", SRAM" : chip == Chip::flash ? ", flash" : ", no chip"));
            Console con(chip);
            const u8 bytes[] = {0x11, 0x82, 0x33, 0x44};
            for (u32 k = 0; k < 4; ++k) {
                if (chip == Chip::sram) con.bus->save.sram[0x100 + k] = bytes[k];
                if (chip == Chip::flash) con.bus->save.flash[0x100 + k] = bytes[k];
            }
            con.run(c.word, kSave + c.offset);
            EXPECT_EQ(con.s.R[2], chip == Chip::none ? c.r2_without : c.r2);
        }
    }
}

struct StoreCase {
    const char* what;
    u32 word;
    u32 offset;
    u8 byte;  // what the chip holds at the offset afterwards
};

constexpr StoreCase kStores[] = {
    {"strb", kStrb, 0x201, 0xD4},
    {"strh aligned: the low byte", kStrh, 0x200, 0xD4},
    {"strh odd: the high byte, at the odd address", kStrh, 0x201, 0xC3},
    {"strh +2: the low byte", kStrh, 0x202, 0xD4},
    {"str aligned: byte 0", kStr, 0x200, 0xD4},
    {"str +1: byte 1", kStr, 0x201, 0xC3},
    {"str +2: byte 2", kStr, 0x202, 0xB2},
    {"str +3: byte 3", kStr, 0x203, 0xA1},
};

// Flash takes the byte through its program command, so each store reaches the chip's state
// machine as that one byte.
void unlock_program(Console& con) {
    con.bus->write8(kSave + 0x5555, 0xAA);
    con.bus->write8(kSave + 0x2AAA, 0x55);
    con.bus->write8(kSave + 0x5555, 0xA0);
}

TEST(SaveRegionLanes, StoresGiveTheChipTheLaneTheAddressSelects) {
    for (const Chip chip : {Chip::sram, Chip::flash}) {
        for (const StoreCase& c : kStores) {
            SCOPED_TRACE(testing::Message() << c.what << (chip == Chip::sram ? ", SRAM" : ", flash"));
            Console con(chip);
            if (chip == Chip::flash) unlock_program(con);
            con.run(c.word, kSave + c.offset);
            EXPECT_EQ(con.byte_at(c.offset), c.byte);
            u32 changed = 0;
            for (u32 o = 0x1FC; o < 0x208; ++o) changed += o != c.offset && con.byte_at(o) != 0xFF ? 1 : 0;
            EXPECT_EQ(changed, 0u) << "the other bytes stay erased";
            if (chip == Chip::flash) {
                EXPECT_EQ(con.bus->save.flash_state, 0) << "the program took exactly one byte";
            }
        }
    }
}

// The flash command sequence itself may come as halfword stores: each unlock byte is the lane
// its (odd) command address selects.
TEST(SaveRegionLanes, FlashCommandsByHalfwordStores) {
    Console con(Chip::flash);
    const u32 strh_r2 = 0xE1C1'20B0;  // strh r2, [r1]
    auto store = [&con, strh_r2](u32 offset, u32 value) {
        con.s.R[2] = value;
        con.s.R[1] = kSave + offset;
        con.s.R[15] = 0x0800'0000;
        armv4t::Interpreter::step(con.s, *con.bus, armv4t::ArmDecoder::decode(strh_r2, con.s.R[15]), nullptr);
    };
    store(0x5555, 0xAA00);
    store(0x2AAA, 0x0055);
    store(0x5555, 0x9000);
    EXPECT_TRUE(con.bus->save.flash_id_mode);
    EXPECT_EQ(con.bus->read16(kSave + 1), 0x1C1C) << "the 64 KiB part's device ID";
}

TEST(SaveRegionLanes, StoresWithoutAChipChangeNothing) {
    Console con(Chip::none);
    con.run(kStr, kSave + 0x203);
    EXPECT_EQ(con.bus->read8(kSave + 0x203), 0xFF);
    EXPECT_EQ(con.bus->unmapped_accesses, 2u);
}

}  // namespace
