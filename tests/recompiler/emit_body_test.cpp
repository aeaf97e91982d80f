// The function-body emitter: body shape as golden texts, and the analyses behind it (labels,
// idle loops, return sites, calls turned into jumps, link-register liveness, native regions).
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <vector>

#include "recompiler/emit_function.h"
#include "recompiler/emit_function_internal.h"
#include "support/temp_dir.h"

namespace {

using vantle::CpuMode;
using vantle::Function;

// Start of cartridge ROM on this platform. The address matters as well as the bytes: the liveness
// test feeds one and the same word to the walk at 0x02000000 and gets another answer there.
constexpr u32 kRom = 0x08000000u;

// A code image at `base`: THUMB halfwords or ARM words placed at guest addresses.
struct Image {
    // Guest address of bytes[0]. Every put subtracts it, so a test for RAM code sets it before
    // placing its first instruction. Changing it afterwards relabels the same bytes for another
    // address, which suits code whose branches are PC-relative.
    u32 base = kRom;
    // Its size is also the end of the readable code: a function may reach past it, and the emitter
    // then has nothing left to decode there.
    std::vector<u8> bytes;

    // The address must not lie below base, since the offset is an unsigned difference. The buffer
    // grows to fit and a gap left on the way holds zero bytes; a second write to the same address
    // replaces the first, which lets a test patch code it has already placed.
    void put16(u32 address, u16 value) {
        const size_t at = address - base;
        if (bytes.size() < at + 2) bytes.resize(at + 2);
        bytes[at] = static_cast<u8>(value);
        bytes[at + 1] = static_cast<u8>(value >> 8);
    }
    // Low halfword first, as the guest is little-endian: 0xE2800001 is stored as 01 00 80 E2.
    void put32(u32 address, u32 value) {
        put16(address, static_cast<u16>(value));
        put16(address + 2, static_cast<u16>(value >> 16));
    }
    // The address is a by-value copy that steps by 2 for each halfword, so a list is laid out
    // without gaps. A THUMB bl takes two elements of the list.
    void thumb(u32 address, std::initializer_list<u16> code) {
        for (u16 h : code) put16(address, h), address += 2;
    }
    void arm(u32 address, std::initializer_list<u32> code) {
        for (u32 w : code) put32(address, w), address += 4;
    }
};

// The end is exclusive. Entries are inner addresses at which the body can be resumed, ranges are
// further blocks beside start..end. The source field is left alone here; a test that wants code
// copied from elsewhere sets it on the result.
Function make_function(u32 start, u32 end, CpuMode mode, std::vector<u32> entries = {},
                       std::vector<std::pair<u32, u32>> ranges = {}) {
    Function fn;
    fn.start = start;
    fn.end = end;
    fn.mode = mode;
    fn.entries = std::move(entries);
    fn.ranges = std::move(ranges);
    return fn;
}

// An empty name map, so that the expected texts depend on addresses alone.
const std::map<u64, std::string> kNoNames;

// The emitted text with short native regions at most and no next template. Tests that need long
// regions or a chain end call the emitter directly or go through ram_body.
std::string body(const Function& fn, const Image& img, bool ram_code = false, bool native_regions = false,
                 const std::set<u32>* alu = nullptr, const std::set<u64>* hooked = nullptr) {
    return vantle::emit_function_body_str(fn, img.bytes.data(), img.bytes.size(), img.base, kNoNames, alu, hooked,
                                          ram_code, native_regions);
}

// Runs the analysis alone, without emitting text. It merges the blocks itself and hands over
// fn.source with the view, so a function that runs at 0x03000100 but was copied from 0x08000100
// can be scanned against the ROM image.
vantle::FunctionScan scan(const Function& fn, const Image& img, bool ram_code = false, bool native_regions = false,
                          const std::set<u32>* alu = nullptr, bool long_regions = false) {
    const vantle::FunctionImage view{img.bytes.data(), img.bytes.size(), img.base, fn.start, fn.source,
                                     vantle::is_thumb(fn.mode)};
    return vantle::scan_function(fn, view, vantle::merged_blocks(fn), alu, ram_code, native_regions, long_regions);
}

// Counts matches that do not overlap, as the search goes on behind the whole match. The pattern
// must not be empty: the position would then stand still and the loop would not end.
size_t count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
    return n;
}

// Compares with tests/recompiler/golden/<name>.txt; VANTLE_UPDATE_GOLDEN=1 rewrites the file.
void expect_golden(const std::string& name, const std::string& text) {
    const std::string path = std::string(VANTLE_SOURCE_DIR) + "/tests/recompiler/golden/" + name + ".txt";
    // Any value other than exactly "1" leaves the golden file alone. After an update the function
    // goes on to read the file back, so an updating run passes when the write succeeded.
    if (const char* update = std::getenv("VANTLE_UPDATE_GOLDEN"); update && std::string(update) == "1") {
        // The stream is a temporary, closed at the end of this statement, so the read below sees
        // the complete text. Binary mode on both sides keeps line ends byte for byte.
        std::ofstream(path, std::ios::binary) << text;
    }
    std::ifstream in(path, std::ios::binary);
    // A failed ASSERT returns from this helper only; the calling test carries on with its own
    // checks.
    ASSERT_TRUE(in) << "missing golden " << path;
    std::stringstream expected;
    expected << in.rdbuf();
    EXPECT_EQ(expected.str(), text) << "golden " << path;
}

TEST(emit_body, thumb_function_hook_instructions_and_fall_through) {
    Image img;
    img.thumb(0x08000100, {0x2001, 0x3001, 0x46C0, 0x4770});  // movs r0,#1; adds r0,#1; nop; bx lr
    const Function fn = make_function(0x08000100, 0x08000108, CpuMode::thumb);
    const std::string text = body(fn, img);
    expect_golden("emit_body_thumb_plain", text);

    // Expecting position 0 from find pins the text to the very start of the body, where a mere
    // search would accept it anywhere.
    EXPECT_EQ(0u, text.find("    if (g_runtime_fn_entry_hook) g_runtime_fn_entry_hook(0x08000100u);\n"));
    const std::string tail =
        "    /* fall-through to 0x08000108 */\n    g_cpu.R[15] = 0x08000108u;\n    VANTLE_TAIL_DISPATCH(0x08000108u);\n";
    ASSERT_GE(text.size(), tail.size());
    // The body closes with the fall-through dispatch even though its last instruction is a bx lr:
    // the tail belongs to the block's end address and does not depend on what the last instruction
    // does.
    EXPECT_EQ(tail, text.substr(text.size() - tail.size()));
    // The pattern matches the comment in front of each instruction, at 0x100, 0x102, 0x104 and
    // 0x106. The fall-through comment starts with other words and is not counted.
    EXPECT_EQ(4u, count(text, "    /* 080001"));
    EXPECT_EQ(0u, count(text, "*/\n    {\n"));  // no inner entries: instructions are not braced
    EXPECT_EQ(0u, count(text, "\nL_"));
}

TEST(emit_body, hooked_entry_checks_the_plug_in_first) {
    Image img;
    img.thumb(0x08000100, {0x4770});
    const Function fn = make_function(0x08000100, 0x08000102, CpuMode::thumb);
    // The key joins address and CPU mode, so a THUMB entry and an ARM entry at one address are
    // told apart.
    const std::set<u64> hooked{vantle::code_key(0x08000100, CpuMode::thumb)};
    // The order matters: when the plug-in call returns true the body returns before the runtime's
    // entry hook has run.
    EXPECT_EQ(0u, body(fn, img, false, false, nullptr, &hooked)
                      .find("    if (gba_mod_function_entry(0x08000100u, 1u, &g_cpu)) return;\n"
                            "    if (g_runtime_fn_entry_hook) g_runtime_fn_entry_hook(0x08000100u);\n"));
}

TEST(emit_body, touching_blocks_merge_and_a_gap_keeps_two_tails) {
    Image img;
    for (u32 a = 0x08000100; a < 0x08000120; a += 2) img.put16(a, 0x46C0);
    // Blocks are half-open, so an end of 0x110 and a start of 0x110 touch. They become one block,
    // and the text has a single tail at 0x120.
    const Function touching = make_function(0x08000100, 0x08000110, CpuMode::thumb, {}, {{0x08000110, 0x08000120}});
    // One halfword, the one at 0x110, belongs to neither block. That is enough to keep them apart,
    // and each then needs a tail of its own because control cannot simply run on into the next
    // block's text.
    const Function gap = make_function(0x08000100, 0x08000110, CpuMode::thumb, {}, {{0x08000112, 0x08000120}});

    EXPECT_EQ((std::vector<std::pair<u32, u32>>{{0x08000100, 0x08000120}}), vantle::merged_blocks(touching));
    EXPECT_EQ((std::vector<std::pair<u32, u32>>{{0x08000100, 0x08000110}, {0x08000112, 0x08000120}}),
              vantle::merged_blocks(gap));

    const std::string one = body(touching, img);
    EXPECT_EQ(1u, count(one, "/* fall-through to"));
    EXPECT_EQ(1u, count(one, "/* fall-through to 0x08000120 */"));
    const std::string two = body(gap, img);
    EXPECT_EQ(1u, count(two, "/* fall-through to 0x08000110 */"));
    EXPECT_EQ(1u, count(two, "/* fall-through to 0x08000120 */"));
    // The space after the address makes this match an instruction's comment; the first block's
    // tail also names 0x08000110 but is written differently.
    EXPECT_EQ(0u, count(two, "/* 08000110 "));  // the gap is not emitted
}

TEST(emit_body, backward_branch_target_gets_a_label_forward_one_only_as_inner_entry) {
    Image img;
    // 100: nop; 102: beq 106 (forward); 104: nop; 106: b 100 (backward)
    img.thumb(0x08000100, {0x46C0, 0xD000, 0x46C0, 0xE7FB});
    // Both branches stay inside the function: beq at 0x102 reaches 0x102 + 4 = 0x106, and b at
    // 0x106 reaches 0x106 + 4 - 10 = 0x100.
    const Function plain = make_function(0x08000100, 0x08000108, CpuMode::thumb);
    const std::string text = body(plain, img);
    const size_t label = text.find("L_08000100:\n");
    ASSERT_NE(std::string::npos, label);
    // Nothing may stand between the label and the instruction's own comment, so a jump to the
    // label runs that instruction from its beginning.
    EXPECT_EQ(text.find("    /* 08000100 "), label + std::string("L_08000100:\n").size());
    EXPECT_EQ(std::string::npos, text.find("L_08000106:\n"));

    // Listing 0x106 as an entry is the one change from the plain function. Resuming there needs
    // something to jump to, so the label now appears.
    const Function entry = make_function(0x08000100, 0x08000108, CpuMode::thumb, {0x08000106});
    EXPECT_NE(std::string::npos, body(entry, img).find("L_08000106:\n    /* 08000106 "));
}

// A loop that just loads and compares repeats the same work until something outside it changes the
// memory. A store inside the loop ends that certainty, even one that writes back the value just
// read.
TEST(emit_body, load_compare_loop_is_idle_until_it_stores) {
    Image idle;
    idle.thumb(0x08000100, {0x6801, 0x2900, 0xD1FC});  // ldr r1,[r0]; cmp r1,#0; bne 100
    Image busy;
    busy.thumb(0x08000100, {0x6801, 0x6001, 0x2900, 0xD1FB});  // ... str r1,[r0] ...; bne 100
    // The set names the branch that closes the loop, 0x104, and not the loop's top at 0x100.
    EXPECT_EQ(std::set<u32>{0x08000104}, scan(make_function(0x08000100, 0x08000106, CpuMode::thumb), idle).idle_branches);
    EXPECT_TRUE(scan(make_function(0x08000100, 0x08000108, CpuMode::thumb), busy).idle_branches.empty());
}

struct ReturnCase {
    const char* what;
    CpuMode mode;
    std::vector<u32> code;  // halfwords or words from 0x08000100
    // Address of the bx under test, which need not be the first instruction.
    u32 bx_at;
    bool return_site;
};

// A bx counts as a return when its register holds a popped word or an unconditional copy of lr.
// Popping r4 says nothing about r3; a bl overwrites lr before the bx; moveq may leave r2 as it
// was. An add of 0 gives the same value as a mov but is not recognised as a copy, so the bx after
// it stays an ordinary jump.
TEST(emit_body, return_sites_through_pop_and_register_copies) {
    const ReturnCase cases[] = {
        {"pop {r3}; bx r3", CpuMode::thumb, {0xBC08, 0x4718}, 0x08000102, true},
        {"pop {r4}; bx r3", CpuMode::thumb, {0xBC10, 0x4718}, 0x08000102, false},
        {"mov r2, lr; bx r2", CpuMode::thumb, {0x4672, 0x4710}, 0x08000102, true},
        {"bx lr", CpuMode::thumb, {0x4770}, 0x08000100, true},
        {"bl; bx lr: lr no longer the return address", CpuMode::thumb, {0xF000, 0xF802, 0x4770}, 0x08000104, false},
        {"arm mov r2, lr; bx r2", CpuMode::arm, {0xE1A0200E, 0xE12FFF12}, 0x08000104, true},
        {"arm moveq r2, lr; bx r2", CpuMode::arm, {0x01A0200E, 0xE12FFF12}, 0x08000104, false},
        {"arm add r2, lr, #0; bx r2", CpuMode::arm, {0xE28E2000, 0xE12FFF12}, 0x08000104, false},
    };
    // The running address doubles as the function's end, so each case is exactly as long as its
    // code: two halfwords end at 0x104, two words at 0x108.
    for (const ReturnCase& c : cases) {
        Image img;
        u32 a = 0x08000100;
        for (u32 v : c.code) {
            if (c.mode == CpuMode::thumb) img.put16(a, static_cast<u16>(v)), a += 2;
            else img.put32(a, v), a += 4;
        }
        const vantle::FunctionScan s = scan(make_function(0x08000100, a, c.mode), img);
        EXPECT_EQ(c.return_site, s.return_sites.count(c.bx_at) == 1) << c.what;
    }
}

TEST(emit_body, pop_just_before_the_function_counts_for_its_first_bx) {
    Image img;
    img.thumb(0x08000100, {0xBC08, 0x4718});  // pop {r3} lies before the function's start
    // The function starts at its bx, yet the scan looks at the instruction in front of the start
    // and finds the pop there.
    EXPECT_EQ(1u, scan(make_function(0x08000102, 0x08000104, CpuMode::thumb), img).return_sites.count(0x08000102));
    // The same bytes with ram_code set: the scan does not use what lies in front of the start, and
    // the bx is no return site.
    EXPECT_EQ(0u, scan(make_function(0x08000102, 0x08000104, CpuMode::thumb), img, true).return_sites.count(0x08000102));
}

struct LivenessCase {
    const char* what;
    std::vector<u32> code;  // ARM words from 0x08000000
    // True when lr is overwritten before it is read on the paths walked, or when those paths close
    // without reading it. Any doubt gives false, which keeps lr alive.
    bool dead;
};

// The two beq cases differ in their last word alone. The branch at word 0 goes to 0 + 8 = word 2,
// the other path runs into the bl at word 1. A bl overwrites lr and settles its path as dead; a bx
// lr at word 2 reads it, and one such path makes the answer false.
TEST(emit_body, link_register_liveness_walk) {
    // Longer than the walk is willing to go. The short loop in the table also leaves lr untouched,
    // but it comes back to code already seen and so ends with an answer; this one runs out without
    // one and counts as live.
    std::vector<u32> straight(300, 0xE2800001u);  // add r0, r0, #1, never closing
    const LivenessCase cases[] = {
        {"mov lr, r0", {0xE1A0E000}, true},
        {"push {lr}", {0xE92D4000}, false},
        {"movne lr, r0 then bx lr", {0x11A0E000, 0xE12FFF1E}, false},
        {"beq to a bl; the other path a bl", {0x0A000000, 0xEB000010, 0xEB000010}, true},
        {"beq to a bx lr; the other path a bl", {0x0A000000, 0xEB000010, 0xE12FFF1E}, false},
        {"loop that never touches lr", {0xE2800001, 0xEAFFFFFD}, true},
        {"300 instructions without lr", straight, false},
        {"str lr", {0xE580E000}, false},
        {"undefined instruction", {0xE7F000F0}, false},
        {"swi", {0xEF000000}, false},
    };
    for (const LivenessCase& c : cases) {
        Image img;
        u32 a = kRom;
        for (u32 w : c.code) img.put32(a, w), a += 4;
        // In the first case the image ends right after mov lr, r0. The answer is still true
        // because the write has already decided it.
        EXPECT_EQ(c.dead, vantle::link_register_dead_at(img.bytes.data(), img.bytes.size(), kRom, kRom, false)) << c.what;
    }
    EXPECT_FALSE(vantle::link_register_dead_at(nullptr, 0, kRom, kRom, false)) << "no image";
    // The bytes of 0xE1A0E000, mov lr, r0, the table's first case. Only the address given with
    // them changes in the two checks below.
    const u8 word[4] = {0x00, 0xE0, 0xA0, 0xE1};
    EXPECT_FALSE(vantle::link_register_dead_at(word, 4, 0x02000000, 0x02000000, false)) << "outside ROM and BIOS";
    EXPECT_TRUE(vantle::link_register_dead_at(word, 4, 0, 0, false)) << "BIOS area";
}

TEST(emit_body, thumb_calls_become_jumps_only_to_code_that_drops_lr) {
    Image img;
    // 100: bl 108; 104: bl 106 (the next instruction); 108: mov lr, r0 (hi-register move); 10A: bx lr
    img.thumb(0x08000100, {0xF000, 0xF802, 0xF7FF, 0xFFFF, 0x4686, 0x4770});
    // Overwrites the pair placed just before. The old one, F7FF FFFF, reached 0x108 - 0x1000 +
    // 0xFFE = 0x106, inside itself; the new one reaches 0x108 + 0.
    img.put16(0x08000104, 0xF000);
    img.put16(0x08000106, 0xF800);  // target 0x08000108 = the next instruction after the pair
    const vantle::FunctionScan s = scan(make_function(0x08000100, 0x0800010C, CpuMode::thumb), img);
    // Both calls now go to 0x108, where mov lr, r0 drops the return address. Only the first
    // becomes a jump: a bl to the instruction right behind it is left as it is. The map's key is
    // the bl's second halfword, 0x102, and its value the target.
    EXPECT_EQ((std::map<u32, u32>{{0x08000102, 0x08000108}}), s.call_jumps);

    Function copy = make_function(0x03000100, 0x0300010C, CpuMode::thumb);
    // The function runs at 0x03000100 while its instructions are read from the ROM image, so the
    // scan sees the same two calls as before.
    copy.source = 0x08000100;
    EXPECT_TRUE(scan(copy, img).call_jumps.empty()) << "a copy never turns calls into jumps";
}

TEST(emit_body, inner_entries_resume_in_list_order_and_brace_every_instruction) {
    Image img;
    for (u32 a = 0x08000100; a < 0x08000120; a += 4) img.put32(a, 0xE2800001u);
    // The entries are deliberately not in address order, to show that the switch keeps the list's
    // order.
    const Function fn = make_function(0x08000100, 0x08000120, CpuMode::arm, {0x08000110, 0x08000104});
    const std::string text = body(fn, img);
    // The resume address is cleared before the jump, so a later call starts at the top again. The
    // switch stands in front of the entry hook: a resumed body does not report a fresh entry,
    // while an address with no case falls through to the normal start.
    EXPECT_EQ(0u, text.find("    if (g_runtime_resume_pc) {\n"
                            "        uint32_t _resume = g_runtime_resume_pc; g_runtime_resume_pc = 0u;\n"
                            "        switch (_resume) {\n"
                            "        case 0x08000110u: goto L_08000110;\n"
                            "        case 0x08000104u: goto L_08000104;\n"
                            "        default: break;\n"
                            "        }\n    }\n"
                            "    if (g_runtime_fn_entry_hook) g_runtime_fn_entry_hook(0x08000100u);\n"));
    // Eight words from 0x100 to 0x11C, eight braced blocks. C++ does not allow a goto to jump over
    // an initialised declaration into its scope; with each instruction's locals in a block of
    // their own, the resume jumps cross none.
    EXPECT_EQ(8u, count(text, "*/\n    {\n"));
    EXPECT_EQ(1u, count(text, "L_08000104:\n"));
    EXPECT_EQ(1u, count(text, "L_08000110:\n"));
}

// Reads the gated copies of a body in order: at every way out of a copy (a goto, a return, a
// dispatch) the RAM-write epoch the copy counted on entry, less what it gave back there, must be
// the tests the ordinary text would have made after the run's first instruction: one for each
// later instruction begun. An entry at a later instruction counts as many fewer as the tests
// its own gate and those before it made. Returns the ways out seen.
size_t expect_copies_count_the_tests_made(const std::string& text) {
    // The text must contain the marker, as substr throws on a failed search. The ordinary text
    // before it, which makes its own tests, is left out of the reading.
    std::istringstream lines(text.substr(text.find("/* gated copies")));
    std::string line;
    // All four describe the copy being read. The value -1 in counted means that its opening count
    // is still to come; begun is the index of the instruction being read, so -1 stands before the
    // first and the first is 0.
    long counted = -1, given_back = 0, begun = -1, entry_counts = -1;
    std::map<std::string, long> entries;  // GE label: the instruction it begins
    size_t exits = 0;
    while (std::getline(lines, line)) {
        SCOPED_TRACE(line);
        // The opening brace tells a copy's head from the short stubs that enter it later on. Those
        // have a GS_ label too, but no brace.
        if (line.rfind("GS_", 0) == 0 && line.back() == '{') {
            counted = -1, given_back = 0, begun = -1;
        } else if (line.rfind("GS_", 0) == 0) {
            entry_counts = -1;
        } else if (line.rfind("GE_", 0) == 0) {
            // The label stands in front of its instruction's block, before begun is raised, hence
            // the 1.
            entries[line.substr(0, line.find(':'))] = begun + 1;
        } else if (line == "    {") {
            // The whole line is compared, so a nested block with deeper indentation does not count
            // as an instruction.
            ++begun;
        } else if (line == "    }") {
            // What was given back holds on the path that leaves and no further. For the path that
            // stays in the copy the full count is in force again after the block.
            given_back = 0;
        } else if (const size_t at = line.find("runtime_gate_count("); at != std::string::npos) {
            (counted < 0 ? counted : entry_counts) = std::stol(line.substr(at + 19));
        } else if (const size_t back = line.find("runtime_gate_uncount("); back != std::string::npos) {
            // 21 is the length of the searched text up to its parenthesis, and stol stops at the u
            // behind the digits.
            given_back = std::stol(line.substr(back + 21));
        } else if (const size_t entry = line.find("goto GE_"); entry != std::string::npos) {
            // This branch comes before the general one for goto: a stub's jump leads into a copy
            // and must not be taken for a way out. The 5 skips the word goto and its space.
            const std::string label = line.substr(entry + 5, line.find(';') - entry - 5);
            EXPECT_EQ(1u, entries.count(label));
            // With 5 counted for the whole copy, entering at instruction 3 has to count 5 - 3 = 2.
            EXPECT_EQ(entry_counts, counted - entries[label]);
        } else if (line.find("goto ") != std::string::npos || line.find("return;") != std::string::npos ||
                   line.find("VANTLE_TAIL") != std::string::npos) {
            EXPECT_GE(counted, 0);
            // A branch that is instruction 3 of a copy that counted 5 must have given back 2 when
            // it leaves, as three tests after the first instruction's would have been made by
            // then.
            EXPECT_EQ(counted - given_back, begun);
            ++exits;
        }
    }
    return exits;
}

// Every goto to a gated run's labels finds the label once; the runs' first instructions open
// the copies, which skip the tests the ordinary text makes.
TEST(emit_body, gated_runs_get_copies_that_leave_for_the_ordinary_text) {
    // The run has six instructions, so a copy entered at its head counts five tests. The branch at
    // 0x106 goes to 0x106 + 4 - 8 = 0x102, back into the run.
    Image img;
    // 100: movs r0,#0; 102: adds r0,#1; cmp r0,r1; bne 102; 10A: movs r1,#0; bx lr
    img.thumb(0x08000100, {0x2000, 0x3001, 0x4288, 0xD1FC, 0x2100, 0x4770});
    const Function fn = make_function(0x08000100, 0x0800010C, CpuMode::thumb, {0x08000108});
    const std::string text = body(fn, img);
    expect_golden("emit_body_gated_run", text);

    // One run over all six: the loop's target and the inner entry enter its copy from their
    // own gates; the return, its last, is no entry.
    for (const char* entry : {"GS_08000100", "GS_08000102", "GS_08000104", "GS_08000106", "GS_08000108"})
        EXPECT_EQ(1u, count(text, std::string("case 2: goto ") + entry + ";\n")) << entry;
    EXPECT_EQ(0u, count(text, "GS_0800010A"));
    // The prefix covers the three kinds of label: GS_ to enter a copy, GE_ for a later instruction
    // inside it, GR_ to go back to the ordinary text. The line break in the pattern below keeps a
    // goto from being taken for a definition.
    for (size_t at = text.find("goto G"); at != std::string::npos; at = text.find("goto G", at + 1)) {
        const std::string label = text.substr(at + 5, text.find(';', at) - at - 5);
        SCOPED_TRACE(label);
        EXPECT_EQ(1u, count(text, "\n" + label + ":")) << "defined once";
    }
    // The two entries agree with each other: 5 from the head, and 2 from 0x106, which is
    // instruction 3.
    EXPECT_EQ(1u, count(text, "GS_08000100: {\n    runtime_gate_count(5u);\n"));
    EXPECT_EQ(1u, count(text, "GS_08000106:\n    runtime_gate_count(2u);\n    goto GE_08000106;\n"));
    // Leaving before 0x102 means that one instruction has begun and none of the five tests was
    // due. Leaving before 0x10A comes after five instructions, so four were due and 5 - 4 = 1 goes
    // back.
    EXPECT_EQ(1u, count(text, "runtime_gate_uncount(5u);\n        goto GR_08000102;\n"));
    EXPECT_EQ(1u, count(text, "runtime_gate_uncount(1u);\n        goto GR_0800010A;\n"));
    EXPECT_EQ(1u, count(text, "    if (arm_cond_passes(0x1u)) {\n        runtime_gate_uncount(2u);\n"))
        << "the loop's branch, taken, gives back the two tests after it";
    EXPECT_EQ(1u, count(text, "    goto GR_0800010C;\nGS_08000102:\n")) << "the copy ends after the return";
    EXPECT_EQ(1u, count(text, "GR_0800010C:;\n    /* fall-through to 0x0800010C */\n"));
    const std::string copies = text.substr(text.find("/* gated copies"));
    EXPECT_EQ(0u, count(copies, "runtime_should_yield")) << copies;
    // Six instructions make six tests in the ordinary text. Five of them are gates that can enter
    // the copy; the return at 0x10A is no entry and keeps the plain form.
    EXPECT_EQ(1u, count(text, "runtime_should_yield_thumb()"));
    EXPECT_EQ(5u, count(text, "runtime_yield_gate_thumb()"));
    EXPECT_EQ(1u, count(text, "L_08000108:\n")) << "the inner entry keeps its label";
    EXPECT_EQ(9u, expect_copies_count_the_tests_made(text));
}

// A run goes on past a conditional branch; taken, the branch gives back the tests of the
// run's instructions after it before it leaves for its target's ordinary text, here the head
// of another run.
TEST(emit_body, gated_runs_go_on_past_a_conditional_branch) {
    // The beq is instruction 2 of the first run and goes to 0x104 + 4 + 4 = 0x10C. The run itself
    // ends at the bx lr at 0x10A, so it has six instructions and counts five tests.
    Image img;
    // 100: movs r0,#0; cmp r0,r1; beq 10C; adds r0,#1; movs r1,#0; bx lr; 10C: movs r0,#1; bx lr
    img.thumb(0x08000100, {0x2000, 0x4288, 0xD002, 0x3001, 0x2100, 0x4770, 0x2001, 0x4770});
    const Function fn = make_function(0x08000100, 0x08000110, CpuMode::thumb, {0x0800010C});
    const std::string text = body(fn, img);
    EXPECT_EQ(1u, count(text, "case 2: goto GS_08000100;\n")) << "one run over the branch";
    // The inner entry is not what splits the runs, as the test above has one in the middle of a
    // run. The bx lr before 0x10C closes the first.
    EXPECT_EQ(1u, count(text, "case 2: goto GS_0800010C;\n")) << "the branch target starts its own";
    EXPECT_EQ(6u, count(text, "runtime_yield_gate_thumb()")) << "two heads and four later entries";
    const std::string copies = text.substr(text.find("/* gated copies"));
    EXPECT_EQ(1u, count(copies, "runtime_gate_count(5u);\n"));
    // Five counted, two due by the time the branch runs, three given back.
    EXPECT_EQ(1u, count(copies, "    if (arm_cond_passes(0x0u)) {\n        runtime_gate_uncount(3u);\n"));
    EXPECT_EQ(0u, count(text.substr(0, text.find("/* gated copies")), "runtime_gate_uncount("))
        << "the ordinary text makes its tests";
    // The count has to be put right before control leaves, since the target's ordinary text makes
    // its own tests from there on.
    EXPECT_LT(copies.find("runtime_gate_uncount(3u);"), copies.find("goto L_0800010C;"));
    EXPECT_EQ(1u, count(copies, "goto L_0800010C;"));
    EXPECT_EQ(1u, count(copies, "runtime_gate_uncount(4u);\n        goto GR_08000104;\n"))
        << "the clock's way out before the branch gives back the branch's test too";
    for (size_t at = text.find("goto G"); at != std::string::npos; at = text.find("goto G", at + 1)) {
        const std::string label = text.substr(at + 5, text.find(';', at) - at - 5);
        SCOPED_TRACE(label);
        EXPECT_EQ(1u, count(text, "\n" + label + ":")) << "defined once";
    }
    EXPECT_EQ(13u, expect_copies_count_the_tests_made(text));
}

// Reduces the region map to its keys, so that a test can compare where regions begin without
// building whole regions.
std::set<u32> region_starts(const vantle::FunctionScan& s) {
    std::set<u32> out;
    for (const auto& [start, region] : s.regions) out.insert(start);
    return out;
}

TEST(emit_body, native_regions_need_four_and_stop_at_eight_labels_and_overrides) {
    // A run of identical ALU instructions has nothing in it that ends a region, so where one ends
    // shows the length limit, or the single obstacle a test adds.
    auto arm_run = [](u32 count_words) {
        Image img;
        for (u32 i = 0; i < count_words; ++i) img.put32(kRom + 4 * i, 0xE2800001u);  // add r0, r0, #1
        return img;
    };
    const Image three = arm_run(3);
    EXPECT_TRUE(scan(make_function(kRom, kRom + 12, CpuMode::arm), three, false, true).regions.empty());

    const Image ten = arm_run(10);
    const vantle::FunctionScan s = scan(make_function(kRom, kRom + 40, CpuMode::arm), ten, false, true);
    EXPECT_EQ(std::set<u32>{kRom}, region_starts(s)) << "8 taken, the 2 left over are too few";
    EXPECT_EQ(8u, s.regions.at(kRom).instructions.size());
    // Keyed by the address just behind the region, kRom + 8 x 4 = kRom + 32, with the region's
    // start as the value.
    EXPECT_EQ((std::map<u32, u32>{{kRom + 32, kRom}}), s.region_ends);

    // The generator's long regions: 32.
    const Image run = arm_run(34);
    const vantle::FunctionScan l = scan(make_function(kRom, kRom + 136, CpuMode::arm), run, false, true, nullptr, true);
    EXPECT_EQ(std::set<u32>{kRom}, region_starts(l)) << "32 taken, the 2 left over are too few";
    EXPECT_EQ(32u, l.regions.at(kRom).instructions.size());

    // An override on word 4 cuts the ten words into 0 to 3 and 5 to 9. Both pieces reach the
    // minimum of four, so both become regions.
    const std::set<u32> alu{kRom + 16};
    const vantle::FunctionScan cut = scan(make_function(kRom, kRom + 40, CpuMode::arm), ten, false, true, &alu);
    EXPECT_EQ((std::set<u32>{kRom, kRom + 20}), region_starts(cut)) << "the override site is in neither";
    EXPECT_EQ(4u, cut.regions.at(kRom).instructions.size());
    EXPECT_EQ(5u, cut.regions.at(kRom + 20).instructions.size());

    Image looped = arm_run(9);
    // The branch is word 9 and goes to 36 + 8 - 28 = 16, which is word 4. A region cannot run
    // across a label, since a jump could then land in its middle, so the first one stops after
    // word 3.
    looped.put32(kRom + 36, 0xEAFFFFF9);  // b kRom + 16: a label inside the run
    const vantle::FunctionScan labelled = scan(make_function(kRom, kRom + 40, CpuMode::arm), looped, false, true);
    EXPECT_EQ((std::set<u32>{kRom, kRom + 16}), region_starts(labelled));
    EXPECT_EQ(4u, labelled.regions.at(kRom).instructions.size());
    EXPECT_EQ(5u, labelled.regions.at(kRom + 16).instructions.size()) << "a label may start a region";

    // The bytes are the ones that gave a region at their ROM address; running from a copy is what
    // rules regions out here.
    Function copy = make_function(0x03000000, 0x03000028, CpuMode::arm);
    copy.source = kRom;
    EXPECT_TRUE(scan(copy, ten, false, true).regions.empty());
    EXPECT_EQ(std::set<u32>{kRom}, region_starts(scan(make_function(kRom, kRom + 40, CpuMode::arm), ten, true, true)))
        << "RAM code: straight regions";
}

TEST(emit_body, conditional_branches_stay_inside_straight_regions) {
    Image img;
    // The bcc, word 2, goes to 8 + 8 + 16 = 32, the last bx lr. Either conditional branch may
    // leave the region early, while the bx lr at word 6 always does and therefore ends it.
    img.arm(kRom, {0xE2512001, 0x012FFF1E, 0x3A000004, 0xE1500001, 0xE2800001, 0xE2800001,  // subs, bxeq lr, bcc, cmp, add, add
                   0xE12FFF1E, 0xE2800001, 0xE12FFF1E});                                     // bx lr, add, bx lr
    const Function fn = make_function(kRom, kRom + 36, CpuMode::arm);
    const vantle::FunctionScan s = scan(fn, img, false, true);
    EXPECT_EQ(std::set<u32>{kRom}, region_starts(s));
    EXPECT_EQ(6u, s.regions.at(kRom).instructions.size()) << "up to the unconditional bx";

    const std::string text = body(fn, img, false, true);
    EXPECT_EQ(1u, count(text, "runtime_native_region_begin(&_region,6u,0x08000000u,0u)) {\n"));
    // The region's labels print the address without its leading zero, the ordinary labels with all
    // eight digits, hence the 0 put in front below. A taken branch commits what the region has
    // done so far and then runs the branch's own ordinary text, so that text needs a label.
    for (const char* exit : {"8000004", "8000008"}) {
        SCOPED_TRACE(exit);
        EXPECT_EQ(1u, count(text, std::string("goto NR_EXIT_") + exit + ";\n"));
        EXPECT_EQ(1u, count(text, std::string("    NR_EXIT_") + exit + ":\n        _region.commit(); goto L_0" + exit + ";\n"));
        EXPECT_EQ(1u, count(text, std::string("L_0") + exit + ":\n"));
    }

    // Branches do not count among a region's eight instructions of work.
    Image long_run;
    std::vector<u32> words(4, 0xE2800001);
    words.push_back(0x1A000010);  // bne
    words.insert(words.end(), 4, 0xE2800001);
    words.push_back(0x0A000010);  // beq
    words.push_back(0xE2800001);
    for (size_t i = 0; i < words.size(); ++i) long_run.put32(kRom + 4 * static_cast<u32>(i), words[i]);
    const vantle::FunctionScan l = scan(make_function(kRom, kRom + 44, CpuMode::arm), long_run, false, true);
    // Four adds, the bne and four more adds make nine instructions with eight of work. The limit
    // is reached there, and the beq behind them is not taken in.
    EXPECT_EQ(9u, l.regions.at(kRom).instructions.size());

    // A long region ends at a backward branch, the loop's: what follows is a region of its own.
    Image loop;
    std::vector<u32> looped(5, 0xE2800001);
    looped.push_back(0x1AFFFFFA);  // bne kRom + 4
    looped.insert(looped.end(), 4, 0xE2800001);
    for (size_t i = 0; i < looped.size(); ++i) loop.put32(kRom + 4 * static_cast<u32>(i), looped[i]);
    const vantle::FunctionScan back = scan(make_function(kRom, kRom + 40, CpuMode::arm), loop, false, true, nullptr, true);
    // The bne is word 5 and goes to 20 + 8 - 24 = 4. The label there leaves word 0 alone and too
    // short. Words 1 to 5 form the loop's region with the branch as its last instruction, and
    // words 6 to 9 the next one.
    EXPECT_EQ((std::set<u32>{kRom + 4, kRom + 24}), region_starts(back));
    EXPECT_EQ(5u, back.regions.at(kRom + 4).instructions.size());

    // Never first: its exit label stands before the region's block, which would begin again.
    Image branch_first;
    branch_first.arm(kRom, {0x1A000010, 0xE2800001, 0xE2800001, 0xE2800001, 0xE2800001});
    EXPECT_EQ(std::set<u32>{kRom + 4}, region_starts(scan(make_function(kRom, kRom + 20, CpuMode::arm), branch_first, false, true)));
}

TEST(emit_body, multiplies_join_long_regions_and_leave_them_when_their_cycles_do_not_fit) {
    Image img;
    // add, mla r0,r1,r2,r0, mul r3,r1,r2, add, umull r4,r5,r1,r2, umulls r4,r5,r1,r2, bx lr
    img.arm(kRom, {0xE2800001, 0xE0200291, 0xE0030291, 0xE2800001, 0xE0854291, 0xE0954291, 0xE12FFF1E});
    const Function fn = make_function(kRom, kRom + 28, CpuMode::arm);
    // Without long regions the multiplies break the code into pieces of one instruction, below the
    // minimum of four.
    EXPECT_TRUE(scan(fn, img, false, true).regions.empty()) << "not in the short regions of overlays";
    const vantle::FunctionScan s = scan(fn, img, false, true, nullptr, true);
    EXPECT_EQ(std::set<u32>{kRom}, region_starts(s));
    EXPECT_EQ(5u, s.regions.at(kRom).instructions.size()) << "a long multiply setting flags ends it";
    // The three multiplies inside the region, mla, mul and umull. Each needs a way back to its own
    // ordinary text, as its cycles may turn out not to fit when it runs.
    EXPECT_EQ((std::set<u32>{kRom + 4, kRom + 8, kRom + 16}), s.region_fallbacks);
    // Called directly because body has no parameter for long regions; the 0 is the chain end,
    // meaning none.
    const std::string text = vantle::emit_function_body_str(fn, img.bytes.data(), img.bytes.size(), img.base, kNoNames,
                                                            nullptr, nullptr, false, true, 0, true);
    for (const char* at : {"8000004", "8000008", "8000010"}) {
        SCOPED_TRACE(at);
        // The commit comes before the jump, so the ordinary text of the multiply starts from the
        // state the region has reached.
        EXPECT_EQ(1u, count(text, std::string(")) { _region.commit(); goto NR_REF_") + at + "; }\n"));
        EXPECT_EQ(1u, count(text, std::string("NR_REF_") + at + ":\n"));
    }
}

TEST(emit_body, native_region_block_text) {
    Image img;
    img.arm(kRom, {0xE2800001, 0xE5901000, 0xE2811001, 0xE5801000, 0xE12FFF1E});  // add, ldr, add, str, bx lr
    const Function fn = make_function(kRom, kRom + 20, CpuMode::arm);
    const std::string text = body(fn, img, false, true);
    expect_golden("emit_body_native_region", text);

    EXPECT_EQ(1u, count(text, "runtime_native_region_begin(&_region,4u,0x08000000u,0u)) {\n"));
    // The deeper indentation marks the blocks inside the region, one for each of its four
    // instructions. The ordinary text is there as well, outdented by one step.
    EXPECT_EQ(4u, count(text, "        {\n"));
    // The ldr at 4 and the str at 0xC can leave the region for their ordinary text, so both have a
    // label there. The adds have none.
    EXPECT_EQ(1u, count(text, "NR_REF_8000004:\n"));
    EXPECT_EQ(1u, count(text, "NR_REF_800000c:\n"));
    // The region's end label follows the fourth instruction's text, before the fifth's comment.
    const size_t end_label = text.find("NR_END_8000000:;\n");
    // An assertion, because the comparisons below would mean nothing with a position that was not
    // found.
    ASSERT_NE(std::string::npos, end_label);
    EXPECT_LT(text.find("    /* 0800000C "), end_label);
    EXPECT_GT(text.find("    /* 08000010 "), end_label);
}

TEST(emit_body, ram_code_guards_every_instruction_and_dispatches_relative) {
    Image img;
    // Set before the code is placed, as the offsets are taken from it.
    img.base = 0x03000000;
    img.arm(0x03000000, {0xE3A00001, 0xE2800001, 0xE0800001, 0xE12FFF1E});  // mov #1, add #1, add r0,r1, bx lr
    const Function fn = make_function(0x03000000, 0x03000010, CpuMode::arm);
    // Address 8 is hooked although it is not in the function's entry list, and still gets a case
    // of its own beside the start.
    const std::set<u64> hooked{vantle::code_key(0x03000000, CpuMode::arm), vantle::code_key(0x03000008, CpuMode::arm),
                               vantle::code_key(0x03000004, CpuMode::thumb)};
    const std::string text = body(fn, img, true, false, nullptr, &hooked);
    expect_golden("emit_body_ram_code", text);

    // The base is read once at the top, and addresses further down are offsets from it, so the one
    // body can run wherever its code has been loaded.
    EXPECT_EQ(0u, text.find("    const uint32_t _ram_base = g_runtime_native_ram_base;\n"
                            "#if defined(VANTLE_NATIVE_RAM_CODE_VIEWS) && defined(__cplusplus) && !defined(GBA_COSIM)\n"));
    EXPECT_NE(std::string::npos, text.find("    case 0x03000000u:\n    case 0x03000008u:\n        if (gba_mod_function_entry"));
    EXPECT_EQ(std::string::npos, text.find("    case 0x03000004u:")) << "a THUMB key is another function";
    EXPECT_EQ(1u, count(text, "    if (g_runtime_fn_entry_hook) g_runtime_fn_entry_hook(_ram_base);\n"));
    // The two instructions with an immediate are compared under a mask, so a different constant in
    // RAM still matches. The other two have none and must match in full.
    EXPECT_EQ(2u, count(text, "runtime_native_ram_instruction_matches_masked(_ram_base + "));  // mov #1, add #1
    EXPECT_EQ(1u, count(text, "runtime_native_ram_instruction_matches(_ram_base + 8u, 0xE0800001u, 4u)"));
    EXPECT_EQ(1u, count(text, "runtime_native_ram_instruction_matches(_ram_base + 12u, 0xE12FFF1Eu, 4u)"));
    // One span for the inline checks, the two live immediates' fields left out of it.
    EXPECT_EQ(1u, count(text, "    RuntimeNativeRamRun _ram_run(_ram_base, 16u, _ram_bytes, _ram_mask);\n"));
    // The word 0xE3A00001 lies in memory as 01 00 A0 E3. The mask 00 F0 FF FF leaves out its low
    // twelve bits, the immediate operand, and compares the rest. From the ninth byte on the add
    // r0, r0, r1 is compared completely.
    EXPECT_EQ(1u, count(text, "_ram_mask[16] = {0x00, 0xF0, 0xFF, 0xFF, 0x00, 0xF0, 0xFF, 0xFF, 0xFF,"));
    // The search starts 80 characters before the end, so the match has to be the body's tail.
    EXPECT_NE(std::string::npos,
              text.find("    g_cpu.R[15] = _ram_base + 16u;\n    VANTLE_TAIL_DISPATCH(_ram_base + 16u);\n", text.size() - 80));
    EXPECT_EQ(std::string::npos, text.find("fall-through"));
}

// RAM code with long native regions. A chain_end of 0 means that no next template follows;
// otherwise it is the exclusive end address of the code the body may run on into.
std::string ram_body(const Function& fn, const Image& img, u32 chain_end) {
    return vantle::emit_function_body_str(fn, img.bytes.data(), img.bytes.size(), img.base, kNoNames, nullptr, nullptr,
                                          true, true, chain_end, true);
}

TEST(emit_body, ram_code_regions_begin_on_compared_bytes_and_leave_before_a_store_reaching_them) {
    Image img;
    img.base = 0x03000000;
    img.arm(0x03000000, {0xE2800001, 0xE5810000, 0xE2800001, 0xE0800001, 0xE2800001, 0xE12FFF1E});  // add, str, add, add, add, bx
    const std::string text = ram_body(make_function(0x03000000, 0x03000018, CpuMode::arm), img, 0);
    // The byte comparison stands first in the condition. When it fails, && keeps the region from
    // beginning and the ordinary text runs.
    EXPECT_EQ(1u, count(text, "_ram_region_ready(((_ram_base + 0u) + 0x00000000u)) &&\n"
                              "       runtime_native_region_begin(&_region,5u,((_ram_base + 0u) + 0x00000000u),0u)) {\n"));
    // In RAM a store can hit the very code the region was built from, so its address goes through
    // a check that knows the code's range. The plain memory check must not appear anywhere.
    EXPECT_EQ(1u, count(text, "if (!_ram_region_range(_region, "));
    EXPECT_EQ(0u, count(text, "_region.memory_range("));
    EXPECT_EQ(0u, count(text, "_ram_next")) << "no next template";
}

TEST(emit_body, ram_code_regions_closed_by_a_branch_to_their_start_run_the_next_pass_themselves) {
    // add, add, str, subs, bne 0x03000000, bx lr; the second loop's top is an ldm, outside its region.
    struct Case {
        const char* what;
        // The word at the loop's top. The rest of the code is the same in both cases.
        u32 first;
        const char* begin;
        // How many jumps back to the region's own start the text should hold.
        size_t passes;
    };
    const Case cases[] = {
        {"the loop's top begins the region", 0xE2800001, "runtime_native_region_begin(&_region,5u,", 1},
        {"the loop's top stands before the region", 0xE8910003, "runtime_native_region_begin(&_region,4u,", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Image img;
        img.base = 0x03000000;
        img.arm(0x03000000, {c.first, 0xE2800001, 0xE5810000, 0xE2522001, 0x1AFFFFFA, 0xE12FFF1E});
        // The bne at 0x10 goes to 0x10 + 8 - 24 = 0. With an add there the region covers words 0
        // to 4 and the branch returns to its start. With the ldm there it covers words 1 to 4, so
        // the branch leads out of it.
        const std::string text = ram_body(make_function(0x03000000, 0x03000018, CpuMode::arm), img, 0);
        EXPECT_EQ(1u, count(text, c.begin));
        EXPECT_EQ(c.passes, count(text, "    NR_PASS_3000000:;\n        {\n"));
        // The pass's test comes before the branch's tick: a refusal leaves for the branch's own text.
        EXPECT_EQ(c.passes, count(text, "if (!_region.again(5u, _cyc_03000010)) goto NR_EXIT_3000010;\n"
                                        "        _region.runtime_tick(_cyc_03000010);\n"
                                        "        goto NR_PASS_3000000;\n"));
        // Present in both cases: with a pass it serves the refusal, without one it is the way the
        // taken branch leaves.
        EXPECT_EQ(1u, count(text, "    NR_EXIT_3000010:\n        _region.commit(); goto L_03000010;\n"));
    }
}

TEST(emit_body, ram_code_runs_on_into_the_next_template_only_where_a_dispatch_would_enter_it) {
    // 0x00-0x3F: the template's own bytes, ending in a loop top at 0x38; 0x40: add, subs, bne 0x38
    // (back into the own bytes), bne 0x48 (within the next template), bx lr.
    Image img;
    img.base = 0x03000000;
    // Sixteen words fill the template's own 64 bytes; the five appended after them belong to the
    // next template and end at 0x54.
    std::vector<u32> words(16, 0xE2800001);
    words.insert(words.end(), {0xE2800001, 0xE2522001, 0x1AFFFFFA, 0x1AFFFFFD, 0xE12FFF1E});
    for (size_t i = 0; i < words.size(); ++i) img.put32(0x03000000 + 4 * static_cast<u32>(i), words[i]);
    std::vector<u32> entries;
    // Starts at 4 because the function's start is an entry already, and stops before 0x40, where
    // the next template begins.
    for (u32 a = 0x03000004; a < 0x03000040; a += 4) entries.push_back(a);
    const std::string text = ram_body(make_function(0x03000000, 0x03000040, CpuMode::arm, entries), img, 0x03000054);
    EXPECT_EQ(1u, count(text, "    RuntimeNativeRamRun _ram_run(_ram_base, 64u, _ram_bytes, _ram_mask);\n"));
    // 0x54 - 0x40 = 20 bytes, compared separately from the own 64, so a change in the next
    // template does not rule out this one.
    EXPECT_EQ(1u, count(text, "    RuntimeNativeRamRun _ram_next(_ram_base + 64u, 20u, _ram_bytes + 64, _ram_mask + 64);\n"));
    EXPECT_EQ(0u, count(text, "case 0x03000040u:")) << "entered by dispatch only in its own bytes";
    // Running over the boundary is allowed only after the chain test. When it refuses, R15 is set
    // and control goes through the dispatcher, as it would at the end of a body that has no next
    // template.
    EXPECT_EQ(1u, count(text, "    if (!runtime_native_ram_chain(_ram_base + 64u)) {\n"
                              "        g_cpu.R[15] = _ram_base + 64u;\n        VANTLE_TAIL_DISPATCH(_ram_base + 64u);\n    }\n"
                              "    /* 03000040 "));
    // The bne at 0x48 goes to 0x48 + 8 - 24 = 0x38, back over the boundary, so the test applies in
    // this direction too. The one at 0x4C reaches 0x4C + 8 - 12 = 0x48 without crossing it and
    // jumps directly.
    EXPECT_EQ(1u, count(text, "if (!runtime_native_ram_chain(((_ram_base + 0u) + 0x00000038u))) "
                              "VANTLE_TAIL_DISPATCH(((_ram_base + 0u) + 0x00000038u));\n"
                              "        goto L_03000038;\n"));
    EXPECT_EQ(1u, count(text, "goto L_03000048;\n")) << "a jump inside one template";
    EXPECT_EQ(0u, count(text, "runtime_native_ram_chain(((_ram_base + 0u) + 0x00000048u))"));
    // The region over the boundary begins where the jump there would go on.
    EXPECT_EQ(1u, count(text, "runtime_native_ram_chain(((_ram_base + 0u) + 0x00000044u)) && runtime_native_region_begin("));
}

TEST(emit_body, unreadable_code_ends_the_block_but_the_tail_names_its_end) {
    Image img;
    img.thumb(0x08000100, {0x46C0});
    // The image holds two bytes and the function claims eight. One instruction is emitted, and the
    // tail still continues at the declared end.
    const std::string text = body(make_function(0x08000100, 0x08000108, CpuMode::thumb), img);
    EXPECT_EQ(1u, count(text, "    /* 080001"));
    EXPECT_EQ(1u, count(text, "/* fall-through to 0x08000108 */"));
}

TEST(emit_body, stream_form_writes_the_fixed_address_text) {
    Image img;
    img.thumb(0x08000100, {0x2001, 0x4770});
    const Function fn = make_function(0x08000100, 0x08000104, CpuMode::thumb);
    std::ostringstream out;
    vantle::emit_function_body(out, fn, img.bytes.data(), img.bytes.size(), img.base, kNoNames, nullptr, nullptr, false);
    // Both forms have to give the same text, so tests on the string form speak for the stream form
    // as well.
    EXPECT_EQ(body(fn, img), out.str());
}

// Compiles the bodies, each inside its own `void f(void)`, against the generated-code header.
bool compiles(const char* compiler, const char* standard, const std::vector<std::string>& bodies, std::string* log) {
    testfiles::TempDir dir;
    // The bodies use runtime names such as g_cpu without declaring them; this header is what has
    // to supply them.
    std::string unit = "#include \"runtime/generated_code.h\"\n";
    for (size_t i = 0; i < bodies.size(); ++i) unit += "void body_" + std::to_string(i) + "(void) {\n" + bodies[i] + "}\n";
    const auto source = dir.write("unit.c", unit);
    // The file is called unit.c in either language, so -x sets the language from the standard's
    // name: c++20 contains ++ and c11 does not. The compiler string goes into the command
    // unquoted, which lets a caller append -D options to it.
    const std::string command = std::string(compiler) + " -x " + (std::string(standard).find("++") != std::string::npos ? "c++" : "c") +
                                " -std=" + standard + " -fsyntax-only -I'" VANTLE_SOURCE_DIR "/src' '" +
                                source.string() + "' > '" + (dir / "log").string() + "' 2>&1";
    // With -fsyntax-only nothing is built or run; a status of 0 says that the unit was accepted.
    const int status = std::system(command.c_str());
    std::ifstream in(dir / "log");
    std::stringstream text;
    text << in.rdbuf();
    *log = text.str();
    return status == 0;
}

TEST(emit_body, emitted_bodies_compile_as_c_and_cxx) {
    if (!std::filesystem::exists("/usr/bin/cc") || !std::filesystem::exists("/usr/bin/c++"))
        GTEST_SKIP() << "no host C and C++ compilers";
    std::vector<std::string> bodies;
    Image thumb;
    // push {r4, lr}; 102: movs r4, r0; bl 10E; 108: subs r4, #1; bne 102; pop {r4, pc}; 10E: mov lr, r0; bx lr
    thumb.thumb(0x08000100, {0xB510, 0x0004, 0xF000, 0xF803, 0x3C01, 0xD1FA, 0xBD10, 0x4686, 0x4770});
    // The same code with and without an inner entry, so both the resumable form with its switch
    // and braces and the plain form are compiled.
    bodies.push_back(body(make_function(0x08000100, 0x08000112, CpuMode::thumb, {0x08000108}), thumb));
    bodies.push_back(body(make_function(0x08000100, 0x08000112, CpuMode::thumb), thumb));

    Image arm;
    arm.arm(kRom, {0xE92D4010, 0xE2800001, 0xE5901000, 0xE2811001, 0xE5801000, 0xE2500001, 0x1AFFFFF9,
                   0xE8BD8010});  // push; loop of add, ldr, add, str, subs, bne; pop {r4, pc}
    bodies.push_back(body(make_function(kRom, kRom + 32, CpuMode::arm, {kRom + 8, kRom + 20}), arm, false, true));
    // The loop's branch is PC-relative, so the same words work at the new base.
    Image ram = arm;
    ram.base = 0x03000000;
    bodies.push_back(body(make_function(0x03000000, 0x03000020, CpuMode::arm), ram, true));
    // RAM code with regions, running on into a next template.
    bodies.push_back(ram_body(make_function(0x03000000, 0x03000010, CpuMode::arm, {0x03000004, 0x03000008, 0x0300000C}),
                              ram, 0x03000020));

    std::string log;
    EXPECT_TRUE(compiles("cc", "c11", bodies, &log)) << log;
    EXPECT_TRUE(compiles("c++", "c++20", bodies, &log)) << log;
    // The body has parts under an #if that needs both C++ and this macro. The two compilations
    // above pass over them, so this third one is where they are checked.
    EXPECT_TRUE(compiles("c++ -DVANTLE_NATIVE_REGIONS -DVANTLE_NATIVE_RAM_CODE_VIEWS", "c++20", bodies, &log)) << log;
}

}  // namespace
