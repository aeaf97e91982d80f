// Runs the project's own ARM/THUMB test programs (tests/programs/<name>/main.s) through the
// headless runner and compares the result words they leave in EWRAM with the values written
// beside their source.
//
// Source format (parsed here):
//   - "@ expect VALUE [text]": one line per result word, in the order the program stores
//     them; VALUE is hexadecimal with 0x or decimal. The words start at 0x02000004; the word
//     at 0x02000000 is the done magic "DONE" (0x454E4F44), stored last.
//   - "@ +N" (N decimal) anywhere in a comment: N cycles of a hand-worked cycle sum. The sum
//     runs from the previous "@ expect" line; an "@ expect" line that closes a non-empty sum
//     must state exactly that sum (the program stores the measured count there). The vblank
//     program has no "@ expect" lines: its "@ +N" lines give the cycles from the start of the
//     last VBlank of a run to the end of the run.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "headless_run.h"
#include "support/test_files.h"

namespace {

constexpr u32 kResultBase = 0x02000000;
constexpr u32 kDoneMagic = 0x454E4F44;
// The picture unit's frame: 228 lines of 1232 cycles; VBlank starts at line 160.
constexpr u64 kCyclesPerLine = 1232;
constexpr u64 kCyclesPerFrame = 228 * kCyclesPerLine;  // 280,896

struct Expectation {
    u32 value = 0;
    int line = 0;
    std::string text;
    bool has_hand_sum = false;
    u64 hand_sum = 0;
};

std::filesystem::path program_source(const std::string& name) {
    return testfiles::source_dir() / "tests" / "programs" / name / "main.s";
}

std::vector<Expectation> read_expectations(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::vector<Expectation> out;
    const std::regex expect_re(R"(@\s*expect\s+(0[xX][0-9a-fA-F]+|[0-9]+)\s*(.*)$)");
    const std::regex cycles_re(R"(@\s*\+([0-9]+)\b)");
    std::string line;
    int number = 0;
    u64 sum = 0;
    bool summing = false;
    while (std::getline(in, line)) {
        ++number;
        for (std::sregex_iterator it(line.begin(), line.end(), cycles_re), end; it != end; ++it) {
            sum += std::stoull((*it)[1].str());
            summing = true;
        }
        std::smatch m;
        if (!std::regex_search(line, m, expect_re)) continue;
        Expectation e;
        e.value = static_cast<u32>(std::stoul(m[1].str(), nullptr, 0));
        e.line = number;
        e.text = m[2].str();
        e.has_hand_sum = summing;
        e.hand_sum = sum;
        out.push_back(e);
        sum = 0;
        summing = false;
    }
    return out;
}

// frames=N cycles=C from the runner's status line.
bool read_status(const std::string& out, u64* frames, u64* cycles) {
    unsigned long long f = 0, c = 0;
    if (std::sscanf(out.c_str(), "frames=%llu cycles=%llu", &f, &c) != 2) return false;
    *frames = f;
    *cycles = c;
    return true;
}

// The clock when the runner stops after `frames` whole frames.
u64 frame_end_cycle(u64 frames) { return frames * kCyclesPerFrame; }

void expect_results(const std::string& name, const std::vector<Expectation>& expected,
                    const std::vector<u32>& words) {
    ASSERT_EQ(words.size(), expected.size() + 1);
    EXPECT_EQ(words[0], kDoneMagic) << name << " did not finish";
    for (std::size_t i = 0; i < expected.size(); ++i) {
        const Expectation& e = expected[i];
        EXPECT_EQ(words[i + 1], e.value) << std::hex << std::showbase << name << "/main.s:" << std::dec
                                         << e.line << " result " << i << " (" << e.text << "): got "
                                         << std::hex << words[i + 1] << ", expected " << e.value;
    }
}

struct ProgramCase {
    const char* name;
    const char* what;
};

// Programs that start directly from the cartridge, store their results and spin.
constexpr ProgramCase kPrograms[] = {
    {"alu", "data processing, shifts and the THUMB ALU forms"},
    {"flags", "condition flags of arithmetic, logical and shift operations; MRS and MSR"},
    {"loadstore", "single loads and stores, addressing modes, misaligned accesses"},
    {"block", "block transfers: modes, write-back, base in the list, empty list, user bank"},
    {"swap", "SWP and SWPB"},
    {"multiply", "MUL, MLA and the long multiplies, with the S flag"},
    {"loop_regions", "ALU loops closed by a branch back: short, long, carries, conditions, THUMB"},
    {"timing", "cycle counts of instruction sequences against their hand-worked sums"},
};

void PrintTo(const ProgramCase& c, std::ostream* os) { *os << c.name; }

class OwnProgram : public ::testing::TestWithParam<ProgramCase> {};

TEST_P(OwnProgram, StoresTheHandWorkedResults) {
    const ProgramCase& c = GetParam();
    SCOPED_TRACE(c.what);
    const std::vector<Expectation> expected = read_expectations(program_source(c.name));
    ASSERT_FALSE(expected.empty()) << "no \"@ expect\" lines in " << program_source(c.name);
    for (const Expectation& e : expected) {
        if (e.has_hand_sum) {
            EXPECT_EQ(e.hand_sum, e.value) << "main.s:" << e.line << ": the \"@ +N\" lines do not add up";
        }
    }

    constexpr u64 kFrames = 4;
    const headless::Result r = headless::run("--rom " + testfiles::program_image(c.name).string() + " --frames " +
                                             std::to_string(kFrames) + " --print-mem 0x02000000:" +
                                             std::to_string(expected.size() + 1));
    ASSERT_EQ(r.exit_code, 0) << r.err;
    ASSERT_EQ(r.memory.count(kResultBase), 1u) << r.out;
    expect_results(c.name, expected, r.memory.at(kResultBase));

    // The program ends in an ARM "b ." in the cartridge (3 + S + N + S = 20 cycles), so the
    // runner stops within one such instruction after the last frame ended.
    u64 frames = 0, cycles = 0;
    ASSERT_TRUE(read_status(r.out, &frames, &cycles)) << r.out;
    EXPECT_EQ(frames, kFrames);
    EXPECT_GE(cycles, frame_end_cycle(kFrames));
    EXPECT_LT(cycles, frame_end_cycle(kFrames) + 20);
}

std::string program_name(const ::testing::TestParamInfo<ProgramCase>& param) { return param.param.name; }

INSTANTIATE_TEST_SUITE_P(Programs, OwnProgram, ::testing::ValuesIn(kPrograms), program_name);

// The VBlank counter runs behind the open BIOS, whose interrupt vector calls the handler at
// 0x03007FFC (a direct start has no code at the vector). The runner counts whole frames from
// power-on and the BIOS start-up takes its own frames, so the program counts the VBlanks of the
// frames after the one in which it started. The first run length that shows the program's start
// marker is the frame it started in.
struct VBlankRun {
    bool started = false;
    u32 count = 0;
    u64 frames = 0;
    u64 cycles = 0;
};

VBlankRun run_vblank(u64 frames) {
    const std::filesystem::path bios = testfiles::testroms_dir() / "open-bios" / "bios.bin";
    const headless::Result r = headless::run("--rom " + testfiles::program_image("vblank").string() + " --bios " +
                                             bios.string() + " --frames " + std::to_string(frames) +
                                             " --print-mem 0x02000000:2");
    VBlankRun v;
    EXPECT_EQ(r.exit_code, 0) << r.err;
    const auto it = r.memory.find(kResultBase);
    if (it == r.memory.end() || it->second.size() != 2) {
        ADD_FAILURE() << r.out;
        return v;
    }
    v.started = it->second[0] == kDoneMagic;
    v.count = it->second[1];
    EXPECT_TRUE(read_status(r.out, &v.frames, &v.cycles)) << r.out;
    return v;
}

TEST(OwnProgramVBlank, CountsEveryVBlankAfterItEnablesTheInterrupt) {
    SKIP_WITHOUT_TESTROMS();
    constexpr u64 kFrames = 600;

    // Smallest run length whose run shows the start marker.
    u64 lo = 1, hi = kFrames;
    ASSERT_TRUE(run_vblank(hi).started) << "the program never started";
    while (lo < hi) {
        const u64 mid = lo + (hi - lo) / 2;
        if (run_vblank(mid).started) {
            hi = mid;
        } else {
            lo = mid + 1;
        }
    }
    const u64 first_frame = lo;
    const VBlankRun first = run_vblank(first_frame);
    EXPECT_LE(first.count, 1u) << "at most the VBlank of the frame it started in";

    const VBlankRun run = run_vblank(kFrames);
    EXPECT_EQ(run.frames, kFrames);
    EXPECT_EQ(run.count - first.count, kFrames - first_frame) << "started in frame " << first_frame;
    EXPECT_EQ(run_vblank(2 * kFrames).count - run.count, kFrames) << "600 more frames, 600 more VBlanks";

    // Between VBlanks the program halts, so the run ends exactly where the 600th frame ends.
    EXPECT_EQ(run.cycles, frame_end_cycle(kFrames));
}

// The clock program bit-bangs the cartridge clock over GPIO; with the clock pinned at the epoch
// every date and time it reads is exact.
TEST(OwnProgramRtc, ReadsAndWritesTheClockInBothBitOrders) {
    const std::vector<Expectation> expected = read_expectations(program_source("rtc"));
    ASSERT_EQ(expected.size(), 14u);
    ::setenv("RECOMP_RTC_EPOCH", "0", 1);
    const headless::Result r = headless::run("--rom " + testfiles::program_image("rtc").string() +
                                             " --frames 2 --print-mem 0x02000000:" +
                                             std::to_string(expected.size() + 1));
    ::unsetenv("RECOMP_RTC_EPOCH");
    ASSERT_EQ(r.exit_code, 0) << r.err;
    ASSERT_EQ(r.memory.count(kResultBase), 1u) << r.out;
    expect_results("rtc", expected, r.memory.at(kResultBase));
}

// With the BIOS image loaded but its start-up skipped, the program starts in frame 0 and counts
// the VBlank of every frame.
TEST(OwnProgramVBlank, CountsEveryVBlankAfterTheIntroSkip) {
    SKIP_WITHOUT_TESTROMS();
    constexpr u64 kFrames = 600;
    const std::filesystem::path bios = testfiles::testroms_dir() / "open-bios" / "bios.bin";
    const headless::Result r = headless::run("--rom " + testfiles::program_image("vblank").string() + " --bios " +
                                             bios.string() + " --skip-bios-intro --frames " +
                                             std::to_string(kFrames) + " --print-mem 0x02000000:2");
    ASSERT_EQ(r.exit_code, 0) << r.err;
    ASSERT_EQ(r.memory.count(kResultBase), 1u) << r.out;
    const std::vector<u32>& words = r.memory.at(kResultBase);
    ASSERT_EQ(words.size(), 2u);
    EXPECT_EQ(words[0], kDoneMagic);
    EXPECT_EQ(words[1], kFrames);
    u64 frames = 0, cycles = 0;
    ASSERT_TRUE(read_status(r.out, &frames, &cycles)) << r.out;
    EXPECT_EQ(cycles, frame_end_cycle(kFrames));
}

// Only ARMv4T instructions in the project's images: nothing of ARMv5 and later.
TEST(OwnProgramImages, HoldOnlyArmv4tInstructions) {
    FILE* probe = popen("command -v arm-none-eabi-objdump 2>/dev/null", "r");
    const std::string found = probe != nullptr ? headless::read_all(probe) : std::string();
    if (probe != nullptr) pclose(probe);
    if (found.empty()) GTEST_SKIP() << "arm-none-eabi-objdump not found";

    const std::regex instruction_re(R"(^\s*[0-9a-f]+:\s+[0-9a-f]+(?: [0-9a-f]+)?\s+([a-z][a-z0-9.]*))");
    const std::regex newer_re(R"(^(blx|clz|ldrd|strd|pld|bkpt|qd?add|qd?sub|smla[bt]|smlaw|smul[bt]|smulw|smlal[bt]|ldrex|strex|mcrr|mrrc|cps|rev|sxt|uxt|sel|setend|srs|rfe))");
    std::vector<std::string> names = {"vblank", "irq_nest"};
    for (const ProgramCase& c : kPrograms) names.push_back(c.name);
    for (const std::string& name : names) {
        SCOPED_TRACE(name);
        std::filesystem::path elf = testfiles::program_image(name);
        elf.replace_extension(".elf");
        FILE* pipe = popen(("arm-none-eabi-objdump -d '" + elf.string() + "' 2>&1").c_str(), "r");
        ASSERT_NE(pipe, nullptr);
        const std::string listing = headless::read_all(pipe);
        ASSERT_EQ(pclose(pipe), 0) << listing;
        std::istringstream lines(listing);
        std::string line;
        int instructions = 0;
        while (std::getline(lines, line)) {
            std::smatch m;
            if (!std::regex_search(line, m, instruction_re)) continue;
            ++instructions;
            EXPECT_FALSE(std::regex_search(m[1].str(), newer_re)) << line;
        }
        EXPECT_GT(instructions, 20) << listing;
    }
}

}  // namespace
