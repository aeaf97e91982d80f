// The slice check on encodings assembled by arm-none-eabi-as (slice_cases_arm.s and
// slice_cases_thumb.s), with registers on either side of each memory bound, and its decode
// caches against a cache-free evaluation.
#include "multiplayer/slice_safe.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <memory>
#include <random>
#include <string>
#include <unordered_set>
#include <vector>

#include "gba/bios.h"

namespace {

// Tests the slice check in three ways: tables of encodings with expected answers, random words and
// registers where the cached and cache-free forms must agree, and a scope that installs the check
// and later restores the previous one. A table row travels through check_table, which finds the
// row's encoding by its source text, writes it where the program counter fetches it in a fresh
// Console, fills the registers and asks both forms. The random tests skip the assembled files and
// write raw words into work RAM. The cache entry count and the installed check are reached without
// a console, so they outlive each Console built here.
constexpr u32 kArm = 0x1F;          // system mode, ARM state
// Same mode bits as kArm with bit 5 added, the status register bit that selects THUMB state.
constexpr u32 kThumb = 0x3F;        // system mode, THUMB state
constexpr u32 kCode = 0x08000200;   // where a row's instruction sits unless it says otherwise
// The fetch rows at the image's end are computed from this: the last ARM word is at 0x0801FFFC,
// and 0x08020000 is already outside.
constexpr u32 kRomBytes = 0x20000;

// One instruction with the few registers it may use for an address. Registers without a field here
// are zero when the check runs.
struct SliceCase {
    const char* what;
    // Lookup key as well as label: it must equal the trimmed source line character for character,
    // spacing included.
    const char* text;  // the line of the assembly source
    // Also the base of PC-relative operands. In ARM state the base reads 8 ahead, so from
    // 0x08000000 an offset of 244 gives 0x080000FC, inside the header, and 248 gives 0x08000100,
    // just past it.
    u32 pc;
    u32 r1, r2, sp;
    // Expected from the cached and the cache-free form alike.
    bool safe;
};

// Block transfers are expected to be judged by a window of 0x40 bytes on each side of the base,
// whatever the register list: a store at 0x02000040 passes because its window starts at
// 0x02000000, while 0x0200003C fails. Register offsets shifted left by 5, or shifted right, are
// expected to fail even with index 0, where the address itself would be fine, so those rows pin
// the shift rule and not a range.
constexpr SliceCase kArmCases[] = {
    {"store into work RAM", "str r0, [r1]", kCode, 0x02000000, 0, 0, true},
    {"store at work RAM's last word", "str r0, [r1]", kCode, 0x03FFFFFC, 0, 0, true},
    {"store below work RAM", "str r0, [r1]", kCode, 0x01FFFFFC, 0, 0, false},
    {"store to an I/O register", "str r0, [r1]", kCode, 0x04000000, 0, 0, false},
    {"store into palette memory", "str r0, [r1]", kCode, 0x05000000, 0, 0, true},
    {"store at object memory's last word", "str r0, [r1]", kCode, 0x07FFFFFC, 0, 0, true},
    {"store just below palette memory", "str r0, [r1]", kCode, 0x04FFFFFC, 0, 0, false},
    {"store into ROM", "str r0, [r1]", kCode, 0x08000200, 0, 0, false},
    {"load from the ROM header", "ldr r0, [r1]", kCode, 0x080000FC, 0, 0, false},
    {"load at the header's last byte", "ldr r0, [r1]", kCode, 0x080000FF, 0, 0, false},
    {"load just past the header", "ldr r0, [r1]", kCode, 0x08000100, 0, 0, true},
    {"load at the first mirror's last word", "ldr r0, [r1]", kCode, 0x09FFFFFC, 0, 0, true},
    {"load from the second ROM mirror", "ldr r0, [r1]", kCode, 0x0A000000, 0, 0, false},
    {"load from work RAM", "ldr r0, [r1]", kCode, 0x02000000, 0, 0, true},
    {"load from an I/O register", "ldr r0, [r1]", kCode, 0x04000000, 0, 0, false},
    {"pre-indexed offset stays in work RAM", "str r0, [r1, #4]", kCode, 0x03FFFFF8, 0, 0, true},
    {"pre-indexed offset reaches I/O", "str r0, [r1, #4]", kCode, 0x03FFFFFC, 0, 0, false},
    {"post-indexed store uses the base", "str r0, [r1], #4", kCode, 0x03FFFFFC, 0, 0, true},
    {"subtracted offset leaves work RAM", "str r0, [r1, #-4]", kCode, 0x02000000, 0, 0, false},
    {"subtracted offset stays in work RAM", "str r0, [r1, #-4]", kCode, 0x02000004, 0, 0, true},
    {"PC-relative load into the header", "ldr r0, [pc, #244]", 0x08000000, 0, 0, 0, false},
    {"PC-relative load past the header", "ldr r0, [pc, #248]", 0x08000000, 0, 0, 0, true},
    {"register offset shifted by 4", "ldr r0, [r1, r2, lsl #4]", kCode, 0x02000000, 1, 0, true},
    {"register offset shifted by 5", "ldr r0, [r1, r2, lsl #5]", kCode, 0x02000000, 1, 0, false},
    {"register offset shifted by 5, index 0", "ldr r0, [r1, r2, lsl #5]", kCode, 0x02000000, 0, 0, false},
    {"subtracted register offset stays", "ldr r0, [r1, -r2, lsl #2]", kCode, 0x02000008, 2, 0, true},
    {"subtracted register offset leaves", "ldr r0, [r1, -r2, lsl #2]", kCode, 0x02000008, 3, 0, false},
    {"register offset shifted right", "ldr r0, [r1, r2, lsr #1]", kCode, 0x02000000, 0, 0, false},
    {"register-offset store in work RAM", "str r0, [r1, r2]", kCode, 0x03000000, 0x7FFC, 0, true},
    {"register-offset store reaching I/O", "str r0, [r1, r2]", kCode, 0x03000000, 0x01000000, 0, false},
    {"halfword store at work RAM's end", "strh r0, [r1, #2]", kCode, 0x03FFFFFC, 0, 0, true},
    {"halfword store into I/O", "strh r0, [r1, #2]", kCode, 0x03FFFFFE, 0, 0, false},
    {"halfword load past the header", "ldrh r0, [r1, r2]", kCode, 0x08000100, 0, 0, true},
    {"halfword load from the header", "ldrh r0, [r1, r2]", kCode, 0x08000000, 0xFE, 0, false},
    {"signed byte load from the second mirror", "ldrsb r0, [r1]", kCode, 0x0A000000, 0, 0, false},
    {"signed byte load at the first mirror's end", "ldrsb r0, [r1]", kCode, 0x09FFFFFF, 0, 0, true},
    {"signed halfword load into the header", "ldrsh r0, [r1, #-2]", kCode, 0x08000100, 0, 0, false},
    {"signed halfword load past the header", "ldrsh r0, [r1, #-2]", kCode, 0x08000102, 0, 0, true},
    {"block store, window at work RAM's start", "stmia r1, {r0}", kCode, 0x02000040, 0, 0, true},
    {"block store, window off work RAM's start", "stmia r1, {r0}", kCode, 0x0200003C, 0, 0, false},
    {"block store, window at work RAM's end", "stmia r1, {r0}", kCode, 0x03FFFFBC, 0, 0, true},
    {"block store, window off work RAM's end", "stmia r1, {r0}", kCode, 0x03FFFFC0, 0, 0, false},
    {"block store into ROM", "stmia r1, {r0}", kCode, 0x08000140, 0, 0, false},
    {"block load from ROM", "ldmia r1, {r0}", kCode, 0x08000140, 0, 0, true},
    {"block load, window into the header", "ldmia r1, {r0}", kCode, 0x0800013C, 0, 0, false},
    {"block load, window off the first mirror", "ldmia r1, {r0}", kCode, 0x09FFFFC0, 0, 0, false},
    {"block load, base below 0x40", "ldmia r1, {r0}", kCode, 0x30, 0, 0, false},
    {"block load, window wraps", "ldmia r1, {r0}", kCode, 0xFFFFFFF0, 0, 0, false},
    {"push onto the stack", "push {r0}", kCode, 0, 0, 0x03007F00, true},
    {"push below work RAM", "push {r0}", kCode, 0, 0, 0x02000000, false},
    {"pop from the stack", "pop {r0, pc}", kCode, 0, 0, 0x03007F00, true},
    {"pop, stack pointer 0x30", "pop {r0, pc}", kCode, 0, 0, 0x30, false},
    {"software interrupt", "swi 0", kCode, 0, 0, 0, false},
    {"swap in work RAM", "swp r0, r1, [r2]", kCode, 0, 0x02000000, 0, false},
    {"byte swap in work RAM", "swpb r0, r1, [r2]", kCode, 0, 0x02000000, 0, false},
    {"immediate data processing", "add r0, r1, #1", kCode, 0, 0, 0, true},
    {"shift by register", "add r0, r1, r2, lsl r3", kCode, 0, 0, 0, true},
    {"multiply", "mul r0, r1, r2", kCode, 0, 0, 0, true},
    {"long multiply", "umull r0, r1, r2, r3", kCode, 0, 0, 0, true},
    {"status register read", "mrs r0, cpsr", kCode, 0, 0, 0, true},
    {"status register write", "msr cpsr_c, r0", kCode, 0, 0, 0, true},
    {"status flags from an immediate", "msr cpsr_f, #0xF0000000", kCode, 0, 0, 0, true},
    {"branch and exchange", "bx lr", kCode, 0, 0, 0, true},
    {"branch", "b .", kCode, 0, 0, 0, true},
    {"branch with link", "bl .", kCode, 0, 0, 0, true},
    {"coprocessor register transfer", "mcr p15, 0, r0, c1, c0, 0", kCode, 0, 0, 0, false},
    {"coprocessor data operation", "cdp p1, 0, c0, c0, c0, 0", kCode, 0, 0, 0, false},
    {"condition 0xF data processing", ".inst 0xF2800001", kCode, 0, 0, 0, true},
    {"condition 0xF load from I/O", ".inst 0xF5910000", kCode, 0x04000000, 0, 0, false},
    {"condition 0xF load from work RAM", ".inst 0xF5910000", kCode, 0x02000000, 0, 0, true},
    {"undefined instruction", ".inst 0xE7F000F0", kCode, 0, 0, 0, false},
    // Fetching the instruction.
    {"BIOS word", "add r0, r1, #1", 0x00003FFC, 0, 0, 0, true},
    {"word across the BIOS end", "add r0, r1, #1", 0x00003FFE, 0, 0, 0, false},
    {"unmapped program counter", "add r0, r1, #1", 0x01000000, 0, 0, 0, false},
    {"work RAM code", "add r0, r1, #1", 0x02000000, 0, 0, 0, true},
    {"work RAM mirror", "add r0, r1, #1", 0x02FFFFFC, 0, 0, 0, true},
    {"internal work RAM code", "add r0, r1, #1", 0x03007FFC, 0, 0, 0, true},
    {"misaligned ARM program counter", "add r0, r1, #1", 0x08000202, 0, 0, 0, false},
    {"ROM mirror code", "add r0, r1, #1", 0x0A000200, 0, 0, 0, true},
    {"last word of the ROM image", "add r0, r1, #1", 0x08000000 + kRomBytes - 4, 0, 0, 0, true},
    {"past the ROM image", "add r0, r1, #1", 0x08000000 + kRomBytes, 0, 0, 0, false},
    {"beyond cartridge space", "add r0, r1, #1", 0x0E000000, 0, 0, 0, false},
};

// The PC-relative base here is 4 ahead and rounded down to a word: 0x080000F6 becomes 0x080000FA,
// then 0x080000F8, and adding 8 reaches 0x08000100. Push, pop and the multiple transfers follow
// the same 0x40 window as the ARM block rows, so a push at 0x02000040 passes and one at 0x0200003C
// does not.
constexpr SliceCase kThumbCases[] = {
    {"PC-relative load into the header", "ldr r0, [pc, #8]", 0x080000F0, 0, 0, 0, false},
    {"PC-relative load past the header", "ldr r0, [pc, #12]", 0x080000F0, 0, 0, 0, true},
    {"PC-relative base aligned down", "ldr r0, [pc, #8]", 0x080000F6, 0, 0, 0, true},
    {"register-offset store in work RAM", "str r0, [r1, r2]", kCode, 0x02000000, 0, 0, true},
    {"register-offset store to I/O", "str r0, [r1, r2]", kCode, 0x04000000, 0, 0, false},
    {"register-offset load past the header", "ldr r0, [r1, r2]", kCode, 0x08000000, 0x100, 0, true},
    {"register-offset load from the header", "ldr r0, [r1, r2]", kCode, 0x08000000, 0xFC, 0, false},
    {"register-offset byte store into ROM", "strb r0, [r1, r2]", kCode, 0x08000100, 0, 0, false},
    {"register-offset halfword store into ROM", "strh r0, [r1, r2]", kCode, 0x08000100, 0, 0, false},
    {"register-offset halfword store in video memory", "strh r0, [r1, r2]", kCode, 0x06000000, 0, 0, true},
    {"signed halfword load at the first mirror's end", "ldrsh r0, [r1, r2]", kCode, 0x09FFFFFE, 0, 0, true},
    {"signed halfword load from the second mirror", "ldrsh r0, [r1, r2]", kCode, 0x0A000000, 0, 0, false},
    {"word store at work RAM's end", "str r0, [r1, #4]", kCode, 0x03FFFFF8, 0, 0, true},
    {"word store into I/O", "str r0, [r1, #4]", kCode, 0x03FFFFFC, 0, 0, false},
    {"byte load just past the header", "ldrb r0, [r1, #31]", kCode, 0x080000E1, 0, 0, true},
    {"byte load at the header's last byte", "ldrb r0, [r1, #31]", kCode, 0x080000E0, 0, 0, false},
    {"halfword load from ROM", "ldrh r0, [r1, #2]", kCode, 0x08000200, 0, 0, true},
    {"SP-relative store on the stack", "str r0, [sp, #4]", kCode, 0, 0, 0x03007F00, true},
    {"SP-relative store into I/O", "str r0, [sp, #4]", kCode, 0, 0, 0x03FFFFFC, false},
    {"push onto the stack", "push {r0, lr}", kCode, 0, 0, 0x03007F00, true},
    {"push, stack pointer 0x30", "push {r0, lr}", kCode, 0, 0, 0x30, false},
    {"push, window at work RAM's start", "push {r0, lr}", kCode, 0, 0, 0x02000040, true},
    {"push, window off work RAM's start", "push {r0, lr}", kCode, 0, 0, 0x0200003C, false},
    {"pop from ROM", "pop {r0, pc}", kCode, 0, 0, 0x08000140, true},
    {"pop, window into the header", "pop {r0, pc}", kCode, 0, 0, 0x0800013C, false},
    {"multiple store, window at work RAM's end", "stmia r1!, {r0}", kCode, 0x03FFFFBC, 0, 0, true},
    {"multiple store, window off work RAM's end", "stmia r1!, {r0}", kCode, 0x03FFFFC0, 0, 0, false},
    {"multiple store into ROM", "stmia r1!, {r0}", kCode, 0x08000140, 0, 0, false},
    {"multiple load at the first mirror's end", "ldmia r1!, {r0}", kCode, 0x09FFFFBC, 0, 0, true},
    {"software interrupt", "svc 0", kCode, 0, 0, 0, false},
    {"adjust the stack pointer", "add sp, #8", kCode, 0, 0, 0, true},
    {"address generation", "add r0, pc, #4", kCode, 0, 0, 0, true},
    {"conditional branch", "beq .", kCode, 0, 0, 0, true},
    {"branch", "b .", kCode, 0, 0, 0, true},
    {"shift", "lsls r0, r1, #2", kCode, 0, 0, 0, true},
    {"high-register move", "mov r8, r9", kCode, 0, 0, 0, true},
    {"branch and exchange", "bx lr", kCode, 0, 0, 0, true},
    {"long branch, first half", ".hword 0xF000", kCode, 0, 0, 0, true},
    {"long branch, second half", ".hword 0xF800", kCode, 0, 0, 0, true},
    {"condition 0xE in the branch space decodes as a branch", ".hword 0xDE00", kCode, 0, 0, 0, true},
    {"long branch exchange suffix", ".hword 0xE800", kCode, 0, 0, 0, false},
    {"miscellaneous space", ".hword 0xB100", kCode, 0, 0, 0, false},
    // Fetching the instruction.
    {"BIOS halfword at its end", "lsls r0, r1, #2", 0x00003FFE, 0, 0, 0, true},
    {"misaligned THUMB program counter", "lsls r0, r1, #2", 0x08000201, 0, 0, 0, false},
    {"last halfword of the ROM image", "lsls r0, r1, #2", 0x08000000 + kRomBytes - 2, 0, 0, 0, true},
    {"internal work RAM code", "lsls r0, r1, #2", 0x03000000, 0, 0, 0, true},
};

std::string trim(std::string s) {
    // In this assembler's ARM syntax '@' starts a comment, so a line holding nothing else becomes
    // empty and instruction_lines drops it.
    const auto at = s.find('@');
    if (at != std::string::npos) s.erase(at);
    const auto first = s.find_first_not_of(" \t");
    if (first == std::string::npos) return {};
    // The search from the end cannot fail here, because a non-blank character was already found at
    // first.
    return s.substr(first, s.find_last_not_of(" \t") - first + 1);
}

// The instruction lines of an assembly source, in order (directives other than .inst and
// .hword left out).
std::vector<std::string> instruction_lines(const std::string& name) {
    // A source that cannot be opened yields no lines, and the first lookup in Encodings::of then
    // reports a failure.
    std::ifstream in(std::string(VANTLE_SOURCE_DIR) + "/tests/multiplayer/" + name);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) {
        line = trim(line);
        if (line.empty()) continue;
        // The position of a line is the index of its encoding, so whatever is kept must assemble
        // to exactly one instruction. The two directives kept here emit one encoding each; keeping
        // one that emits nothing would shift every later lookup.
        if (line[0] == '.' && line.rfind(".inst", 0) != 0 && line.rfind(".hword", 0) != 0) continue;
        lines.push_back(line);
    }
    return lines;
}

// Reads the flat binary as raw bytes. A missing file gives an empty vector, which the size
// comparison in load reports when the source has lines.
std::vector<u8> assembled(const std::string& name) {
    std::ifstream in(std::string(VANTLE_SLICE_CASES_DIR) + "/" + name, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The encodings of one source, by the text of their line.
struct Encodings {
    // Line i owns the bytes from i * size up to, but not including, (i + 1) * size.
    std::vector<std::string> lines;
    std::vector<u8> bytes;
    u32 size;

    // Searches linearly and takes the first match, so a text that occurs twice in the source
    // resolves to its earlier encoding.
    u32 of(const std::string& text) const {
        for (std::size_t i = 0; i < lines.size(); ++i) {
            if (lines[i] != text) continue;
            u32 w = 0;
            // Counts down from the highest byte, since the binary is little-endian: 01 00 81 E2
            // becomes 0xE2810001. The bounds-checked at() throws if the binary is shorter than the
            // source suggests.
            for (u32 b = size; b-- > 0;) w = (w << 8) | bytes.at(i * size + b);
            return w;
        }
        // The test is already marked failed at this point; the zero only lets the remaining rows
        // run.
        ADD_FAILURE() << "no line \"" << text << "\" in the assembly source";
        return 0;
    }
};

// Pairs a source with its binary. The size comparison catches a line that assembled to another
// width or a directive that emitted bytes, either of which would give later lines the wrong
// encoding.
Encodings load(const std::string& stem, u32 size) {
    Encodings e{instruction_lines(stem + ".s"), assembled(stem + ".bin"), size};
    EXPECT_EQ(e.bytes.size(), e.lines.size() * size) << stem;
    return e;
}

// A console's memories with a BIOS image and a small cartridge.
struct Console {
    // The bus holds a pointer to this member. Members are destroyed in reverse order, so the bus
    // goes first and never points at a dead BIOS.
    gba::GbaBios bios;
    std::vector<u8> rom = std::vector<u8>(kRomBytes);
    std::unique_ptr<gba::GbaBus> bus = std::make_unique<gba::GbaBus>();

    Console() {
        // Needed by the rows that fetch from BIOS addresses; BiosCodeNeedsALoadedImage clears it
        // again to see the answer change.
        bios.loaded = true;
        bus->bios = &bios;
        bus->set_rom(rom.data(), rom.size());
    }

    // Writes the encoding where the program counter fetches it (nothing for unmapped ones).
    void place(u32 pc, u32 code, u32 size) {
        u8* at = nullptr;
        // BIOS code is written only when it is aligned and ends by 0x4000: a word at 0x3FFC fits,
        // one at 0x3FFE does not. The other regions are masked to their mirrors, so 0x02FFFFFC
        // lands at offset 0x3FFFC and 0x0A000200 at ROM offset 0x200. They have no alignment test,
        // so the misaligned row at 0x08000202 still finds its instruction in memory and must be
        // refused for its address.
        if (pc < 0x4000 && (pc & (size - 1)) == 0 && pc + size <= 0x4000) at = bios.image.data() + pc;
        else if ((pc >> 24) == 0x02) at = bus->ewram + (pc & 0x3FFFF);
        else if ((pc >> 24) == 0x03) at = bus->iwram + (pc & 0x7FFF);
        else if ((pc >> 24) >= 0x08 && (pc >> 24) <= 0x0D && (pc & 0x1FFFFFF) + size <= rom.size())
            at = rom.data() + (pc & 0x1FFFFFF);
        if (at == nullptr) return;
        // Low byte first, the inverse of the assembly done in Encodings::of.
        for (u32 b = 0; b < size; ++b) at[b] = static_cast<u8>(code >> (8 * b));
    }
};

// R15 receives the address of the instruction itself, the same one given to place, and not the
// value a running instruction would read from the register.
ArmCpuState registers(const SliceCase& c, u32 cpsr) {
    ArmCpuState cpu{};
    cpu.R[1] = c.r1;
    cpu.R[2] = c.r2;
    cpu.R[13] = c.sp;
    cpu.R[15] = c.pc;
    cpu.cpsr = cpsr;
    return cpu;
}

// The size sets both the stride through the binary and the width written to memory, so it has to
// match the state selected by cpsr: 4 with kArm, 2 with kThumb.
void check_table(const char* stem, u32 size, u32 cpsr, const SliceCase* begin, const SliceCase* end) {
    const Encodings encodings = load(stem, size);
    for (const SliceCase* c = begin; c != end; ++c) {
        // Names the row in any failure below, since the expectations themselves show only true or
        // false.
        SCOPED_TRACE(std::string(c->what) + ": " + c->text);
        // A new console per row keeps code placed for one row from being fetched by another, which
        // matters for rows whose address place leaves unwritten.
        Console console;
        console.place(c->pc, encodings.of(c->text), size);
        const ArmCpuState cpu = registers(*c, cpsr);
        EXPECT_EQ(vantle::multiplayer_slice_safe(*console.bus, cpu), c->safe);
        EXPECT_EQ(vantle::multiplayer_slice_safe_uncached(*console.bus, cpu), c->safe);
    }
}

TEST(slice_safe, ArmEncodingsAroundEveryBound) {
    check_table("slice_cases_arm", 4, kArm, std::begin(kArmCases), std::end(kArmCases));
}

TEST(slice_safe, ThumbEncodingsAroundEveryBound) {
    check_table("slice_cases_thumb", 2, kThumb, std::begin(kThumbCases), std::end(kThumbCases));
}

// Asks three times about the same instruction and registers and changes only the BIOS in between,
// so a different answer can come from nothing else. The last step also covers a bus that has no
// BIOS object at all.
TEST(slice_safe, BiosCodeNeedsALoadedImage) {
    const Encodings arm = load("slice_cases_arm", 4);
    Console console;
    console.place(0x100, arm.of("add r0, r1, #1"), 4);
    ArmCpuState cpu{};
    cpu.R[15] = 0x100;
    cpu.cpsr = kArm;
    EXPECT_TRUE(vantle::multiplayer_slice_safe(*console.bus, cpu));
    console.bios.loaded = false;
    EXPECT_FALSE(vantle::multiplayer_slice_safe(*console.bus, cpu));
    console.bus->bios = nullptr;
    EXPECT_FALSE(vantle::multiplayer_slice_safe(*console.bus, cpu));
}

// Register values on both sides of the bounds the checks test, and a few from anywhere.
u32 boundary_value(std::mt19937& random) {
    // The entries 0x40 away from a region's edge are where a block transfer's window starts or
    // stops fitting.
    static constexpr u32 kBounds[] = {0x00000040, 0x02000000, 0x02000040, 0x03FFFFC0, 0x04000000, 0x05000000,
                                      0x08000000, 0x08000100, 0x08000140, 0x09FFFFC0, 0x0A000000, 0xFFFFFFC0};
    switch (random() % 4) {
    case 0: return static_cast<u32>(random());
    // Values from 0 to 7 act as small indexes, so that a base near a bound can stay near it after
    // a register offset is added.
    case 1: return static_cast<u32>(random() % 8);
    // Reached for two of the four draws. The offset runs from -0x48 to +0x47, wide enough to cross
    // a 0x40 window: around 0x08000100 it gives 0x080000B8 to 0x08000147. Unsigned arithmetic
    // wraps, so 0x40 can also yield addresses near 0xFFFFFFFF.
    default: return kBounds[random() % std::size(kBounds)] + static_cast<u32>(random() % 0x90) - 0x48;
    }
}

// A word of a class that the bit patterns leave to the decoded form.
u32 decoded_path_word(std::mt19937& random) {
    const u32 w = static_cast<u32>(random());
    switch (random() % 5) {
    case 0: return w | 0xF0000000;                                          // condition 0xF
    // Clears bits 27 to 25 and 7 to 4, then sets bits 7 and 4. The added 1 to 3 keeps bits 6 and 5
    // from both being zero, a pattern that belongs to multiplies and swaps.
    case 1: return (w & 0xF1FFFF0F) | 0x00000090 | ((random() % 3 + 1) << 5);  // halfword and signed
    // The mask keeps the condition, the byte flag in bit 22 and the three register fields; the
    // rest is fixed by the swap encoding.
    case 2: return (w & 0xF04FF00F) | 0x01000090;                            // swaps
    case 3: return (w & 0xF1FFFFFF) | 0x06000000;                            // register offset
    // Puts 4 to 7 into bits 27 to 25; the value 5 is the branch group, so branches turn up here as
    // well.
    default: return (w & 0xF1FFFFFF) | ((random() % 4 + 4) << 25);           // block, coprocessor, SWI
    }
}

TEST(slice_safe, ArmCacheStartsOverWithoutChangingAnswers) {
    // The fixed seed repeats the same words and registers on each run, so a reported mismatch can
    // be reproduced.
    std::mt19937 random(0x5AFE);
    Console console;
    std::unordered_set<u32> seen;
    std::vector<u32> words;
    while (words.size() < 20'000) {
        const u32 w = decoded_path_word(random);
        // Repeats are dropped so that 20,000 different encodings reach the check, enough to push
        // the entry count past its bound.
        if (seen.insert(w).second) words.push_back(w);
    }
    std::size_t safe = 0;
    std::size_t largest = 0;
    bool started_over = false;
    // The second pass asks about the same words with newly drawn registers, so a cached result
    // that depended on the first registers would disagree with the cache-free one.
    for (int pass = 0; pass < 2; ++pass) {
        for (const u32 w : words) {
            // Each word overwrites the last at one address, so an answer remembered by address
            // instead of by encoding would show up as a mismatch.
            console.place(0x03000100, w, 4);
            ArmCpuState cpu{};
            for (u32& r : cpu.R) r = boundary_value(random);
            // Has to follow the loop, which fills all the registers including this one; otherwise
            // the fetch would come from a random address.
            cpu.R[15] = 0x03000100;
            cpu.cpsr = kArm;
            // Read before the call, because a count that is lower afterwards is the only sign used
            // here that the cache was emptied.
            const std::size_t before = vantle::slice_safe_arm_cache_entries();
            const bool answer = vantle::multiplayer_slice_safe(*console.bus, cpu);
            ASSERT_EQ(answer, vantle::multiplayer_slice_safe_uncached(*console.bus, cpu)) << std::hex << w;
            safe += answer ? 1 : 0;
            const std::size_t after = vantle::slice_safe_arm_cache_entries();
            started_over = started_over || after < before;
            largest = std::max(largest, after);
        }
    }
    // Without this the test could pass with a cache that never filled, and the restart would go
    // unexercised.
    EXPECT_TRUE(started_over);
    // The peak is sampled after each call and may stand one entry above the bound.
    EXPECT_LE(largest, vantle::kSliceSafeArmCacheBound + 1);
    // Both answers occur, so the comparison has something to compare.
    EXPECT_GT(safe, 1000u);
    // Two passes make 40,000 answers, so between 1,001 and 38,999 of them have to be safe.
    EXPECT_LT(safe, 2 * words.size() - 1000);
}

TEST(slice_safe, ThumbCacheAgreesForEveryHalfword) {
    std::mt19937 random(0x7B);
    Console console;
    // Covers each 16-bit encoding once with one draw of registers: complete over instructions, but
    // only a sample over addresses.
    for (u32 h = 0; h < 0x10000; ++h) {
        console.place(0x02000100, h, 2);
        ArmCpuState cpu{};
        for (u32& r : cpu.R) r = boundary_value(random);
        cpu.R[15] = 0x02000100;
        cpu.cpsr = kThumb;
        ASSERT_EQ(vantle::multiplayer_slice_safe(*console.bus, cpu),
                  vantle::multiplayer_slice_safe_uncached(*console.bus, cpu))
            << std::hex << h;
    }
}

// Stands in as the previously installed check. It refuses the instruction the real check accepts,
// so the two can be told apart by their answers as well as by pointer.
bool never_safe(const gba::GbaBus&, const ArmCpuState&) { return false; }

TEST(slice_safe, ScopeInstallsTheCheckAndPutsThePreviousBack) {
    const Encodings arm = load("slice_cases_arm", 4);
    Console console;
    console.place(kCode, arm.of("str r0, [r1]"), 4);
    ArmCpuState cpu{};
    cpu.R[1] = 0x02000000;
    cpu.R[15] = kCode;
    cpu.cpsr = kArm;
    // A non-null previous check is needed to show restoration; a scope that merely cleared the
    // pointer on exit would otherwise pass.
    vantle::runtime_install_slice_safe_check(&never_safe);
    {
        const vantle::SliceSafeCheckScope scope;
        EXPECT_EQ(vantle::runtime_slice_safe_check(), &vantle::multiplayer_slice_safe);
        // Same bus and registers as the call after the scopes, which must return false: the full
        // check follows whichever check is installed.
        EXPECT_TRUE(vantle::multiplayer_slice_safe_full(*console.bus, cpu));
    }
    EXPECT_EQ(vantle::runtime_slice_safe_check(), &never_safe);
    try {
        const vantle::SliceSafeCheckScope scope;
        // Leaves the block by unwinding, so the previous check returns only if the scope's
        // destructor restores it.
        throw std::runtime_error("leaving early");
    } catch (const std::runtime_error&) {
    }
    EXPECT_EQ(vantle::runtime_slice_safe_check(), &never_safe);
    EXPECT_FALSE(vantle::multiplayer_slice_safe_full(*console.bus, cpu));
    // The installed check is shared state, and never_safe left in place would affect later tests
    // in the same process.
    vantle::runtime_install_slice_safe_check(nullptr);
}

}  // namespace
