// The finder's code tests on assembled words: plausible code, ARM and THUMB prologues, and
// the RAM leaf test, which needs a RAM code window and so always answers false here.
#include "recompiler/finder_fixture.h"

namespace {

using finder_test::ImageBuilder;
using vantle::CpuMode;
using vantle::FunctionFinder;

// Start of cartridge ROM. Offsets in the rows count from here, and the image bytes begin at this
// address.
constexpr u32 kBase = 0x0800'0000;

// Encodings used below.
constexpr u16 kThumbMovs = 0x2000;      // movs r0, #0
constexpr u16 kThumbUndefined = 0xE800; // BLX suffix, not ARMv4T
constexpr u16 kThumbPushLr = 0xB500;    // push {lr}
// In a THUMB PUSH, bit 8 adds LR to the list and the low byte selects r0 to r7. 0xB500 has bit 8
// set and no low register; 0xB410 has only the bit for r4.
constexpr u16 kThumbPushR4 = 0xB410;    // push {r4}
constexpr u32 kArmNop = 0xE1A00000;     // mov r0, r0
// Bits 27 to 25 are 011 and bit 4 is set, which ARMv4T leaves undefined.
constexpr u32 kArmUndefined = 0xE7F000F0;
constexpr u32 kArmPushR4Lr = 0xE92D4010; // stmfd sp!, {r4, lr}
// Differs from the push above only in bit 21, the write-back bit. Without it SP does not move, so
// the instruction does not open a stack frame.
constexpr u32 kArmStmNoWb = 0xE90D4010;  // stmfd sp, {r4, lr}
// Bit 20 is set, making this a load. It has the same register list and write-back as the push, so
// it checks that the direction is tested too.
constexpr u32 kArmLdmR4Lr = 0xE8BD4010;  // ldmfd sp!, {r4, lr}

// Picks the finder query a row runs. The two code values call the same query and differ only in
// its thorough flag.
enum class Test { code, code_thorough, arm_prologue, thumb_prologue, ram_leaf };

struct Word {
    u32 offset;
    u32 value;
    u8 width;  // 2 or 4
};

struct CodeCase {
    const char* what;
    std::vector<Word> words;  // on a background of zero bytes (THUMB: lsls r0, r0, #0)
    u32 image_size;
    Test test;
    u32 offset;
    CpuMode mode;
    bool expect;
    // Comes last and has a default so that rows can leave it out. When set, four bytes from offset
    // are registered as data before the query runs.
    bool data_range_at_offset = false;
};

// The offsets of undefined instructions mark how far a thorough test looks. 0x16 is the fourth
// THUMB halfword from 0x10 (0x10 + 3 * 2) and 0x14 is the sixth ARM word from 0; both must be
// seen. The word at 0x18 is the seventh and must not be. Near the image end the test makes do with
// what can be read, as at 0x3E.
const CodeCase kCodeCases[] = {
    {"THUMB at an odd address is not code", {}, 0x40, Test::code, 0x11, CpuMode::thumb, false},
    {"ARM at a multiple of 2 but not 4 is not code", {}, 0x40, Test::code, 0x12, CpuMode::arm, false},
    {"an address in a data range is not code although its bytes decode", {{0x10, kThumbMovs, 2}}, 0x40,
     Test::code, 0x10, CpuMode::thumb, false, true},
    {"a thorough THUMB test at the last halfword accepts one defined instruction", {{0x3E, kThumbMovs, 2}},
     0x40, Test::code_thorough, 0x3E, CpuMode::thumb, true},
    {"a thorough THUMB test fails on an undefined fourth instruction", {{0x16, kThumbUndefined, 2}}, 0x40,
     Test::code_thorough, 0x10, CpuMode::thumb, false},
    {"a quick THUMB test reads one instruction only", {{0x12, kThumbUndefined, 2}}, 0x40, Test::code, 0x10,
     CpuMode::thumb, true},
    {"an undefined first instruction is not code", {{0x10, kThumbUndefined, 2}}, 0x40, Test::code, 0x10,
     CpuMode::thumb, false},
    {"a thorough ARM test fails on an undefined sixth word", {{0x14, kArmUndefined, 4}}, 0x40,
     Test::code_thorough, 0x00, CpuMode::arm, false},
    {"a thorough ARM test passes six defined words", {{0x18, kArmUndefined, 4}}, 0x40, Test::code_thorough,
     0x00, CpuMode::arm, true},
    {"nothing readable at the address is not code", {}, 0x40, Test::code, 0x40, CpuMode::thumb, false},
    {"PUSH {LR} is a THUMB prologue", {{0x10, kThumbPushLr, 2}}, 0x40, Test::thumb_prologue, 0x10,
     CpuMode::thumb, true},
    {"PUSH without LR is no THUMB prologue", {{0x10, kThumbPushR4, 2}}, 0x40, Test::thumb_prologue, 0x10,
     CpuMode::thumb, false},
    {"a THUMB prologue needs a readable halfword", {}, 0x40, Test::thumb_prologue, 0x3F, CpuMode::thumb, false},
    {"STMFD SP!, {R4, LR} in the second word is an ARM prologue",
     {{0x10, kArmNop, 4}, {0x14, kArmPushR4Lr, 4}}, 0x40, Test::arm_prologue, 0x10, CpuMode::arm, true},
    {"STMFD SP, {R4, LR} without write-back is no ARM prologue",
     {{0x10, kArmNop, 4}, {0x14, kArmStmNoWb, 4}}, 0x40, Test::arm_prologue, 0x10, CpuMode::arm, false},
    {"a load-multiple of LR is no ARM prologue", {{0x10, kArmLdmR4Lr, 4}}, 0x40, Test::arm_prologue, 0x10,
     CpuMode::arm, false},
    {"a push in the third word is too late", {{0x18, kArmPushR4Lr, 4}}, 0x40, Test::arm_prologue, 0x10,
     CpuMode::arm, false},
    {"the ARM prologue test stops at the image end", {{0x3C, kArmNop, 4}}, 0x40, Test::arm_prologue, 0x3C,
     CpuMode::arm, false},
    // ldr r0, [pc, #4]; str r1, [r0]; bx lr; literal 0x03000000: a RAM leaf, but no window is set.
    {"a RAM leaf is refused without a RAM code window",
     {{0x10, 0x4801, 2}, {0x12, 0x6001, 2}, {0x14, 0x4770, 2}, {0x18, 0x0300'0000, 4}}, 0x40, Test::ram_leaf,
     0x10, CpuMode::thumb, false},
};

bool run_test(const FunctionFinder& f, const CodeCase& c) {
    const u32 addr = kBase + c.offset;
    switch (c.test) {
    case Test::code: return f.looks_like_code(addr, c.mode, false);
    case Test::code_thorough: return f.looks_like_code(addr, c.mode, true);
    case Test::arm_prologue: return f.is_arm_func_prologue(addr);
    case Test::thumb_prologue: return f.is_thumb_func_prologue(addr);
    case Test::ram_leaf: {
        // A marker to show whether the query wrote its result. The check below holds because each
        // ram_leaf row expects false; a row that expects a leaf would need the marker check to
        // depend on the outcome.
        u32 ram = 0xDEAD;
        const bool leaf = f.is_thumb_ram_leaf(addr, &ram);
        EXPECT_EQ(ram, 0xDEADu) << "the out value is written only on success";
        return leaf;
    }
    }
    // Each of the five enum values returns inside the switch, so this is reached only for a value
    // outside the enum.
    return false;
}

TEST(finder_code, EdgeCases) {
    for (const CodeCase& c : kCodeCases) {
        SCOPED_TRACE(c.what);
        ImageBuilder image(c.image_size);
        const bool arm = c.mode == CpuMode::arm;
        // Has to come before the row's own words, which overwrite parts of it. ARM rows therefore
        // run on a background of NOPs, not on the zero bytes that THUMB rows get.
        if (arm) image.fill_word(0, c.image_size, kArmNop);
        for (const Word& w : c.words) {
            if (w.width == 2) {
                // Writes two bytes only, so the other half of the word keeps its background.
                image.half(w.offset, static_cast<u16>(w.value));
            } else {
                image.word(w.offset, w.value);
            }
        }
        // The finder gets a pointer into image, so the image is filled first and is declared
        // first, which also makes it the last of the two to be destroyed.
        FunctionFinder finder(image.bytes.data(), image.bytes.size(), kBase);
        // The end is exclusive: the range covers offset to offset + 3. The row that uses it places
        // a valid MOVS there, so only the range can make the test fail.
        if (c.data_range_at_offset) finder.add_data_range(kBase + c.offset, kBase + c.offset + 4, "data");
        EXPECT_EQ(run_test(finder, c), c.expect);
    }
}

// The tests read through the code copies: code copied to RAM is tested at its RAM address.
TEST(finder_code, ReadsThroughCodeCopies) {
    ImageBuilder image(0x40);
    image.half(0x20, kThumbPushLr);
    FunctionFinder finder(image.bytes.data(), image.bytes.size(), kBase);
    // Maps RAM 0x0300'0000 to 0x0300'001F onto image offsets 0x20 to 0x3F. The RAM addresses are
    // outside the image, so the checks below can read something only through this mapping.
    finder.add_code_copy(0x0300'0000, kBase + 0x20, 0x20, "copied");
    EXPECT_TRUE(finder.is_thumb_func_prologue(0x0300'0000));
    // After the PUSH come zero halfwords, which decode as lsls r0, r0, #0, so the thorough test
    // finds defined instructions throughout.
    EXPECT_TRUE(finder.looks_like_code(0x0300'0000, CpuMode::thumb, true));
    // One past the copy's last byte. Nothing backs this address, so a mapping with an inclusive
    // end would show up here.
    EXPECT_FALSE(finder.looks_like_code(0x0300'0020, CpuMode::thumb, false));
}

}  // namespace
