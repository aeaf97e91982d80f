// The emulated BIOS calls against the open BIOS: each integer call runs once natively and once
// through the open BIOS image in the interpreter, from the same registers and memory, and must
// leave the same argument registers and the same output memory. Where the open BIOS departs
// from what the console's BIOS is documented to do, the difference is listed below and those
// registers are not compared.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "bridge_fixture.h"
#include "gba/bios.h"
#include "runtime/bios_hle.h"
#include "support/test_files.h"

namespace {

constexpr u32 kCode = bridge_fixture::kRom + 0x1000;
constexpr u32 kInput = 0x02010000;
constexpr u32 kOutput = 0x02020000;
constexpr u32 kVramOutput = 0x06004000;
constexpr u32 kOutputBytes = 0x400;
constexpr u64 kStepLimit = 2'000'000;

struct Outcome {
    bool finished = false;
    u32 r[4] = {};
    std::vector<u8> ram;
    std::vector<u8> vram;
    u16 sound_bias = 0;
};

// Registers and memory a call starts from.
struct CallInput {
    u32 r[4] = {};
    std::vector<u8> input;  // at kInput
};

std::vector<u8> open_bios_image() {
    return testfiles::read_file(testfiles::testroms_dir() / "open-bios" / "bios.bin");
}

Outcome run_call(u32 swi, const CallInput& setup, bool emulated) {
    static const std::vector<u8> image = open_bios_image();
    gba::GbaBios bios;
    EXPECT_TRUE(bios.load_from_bytes(image.data(), image.size(), ""));
    bridge_fixture::Console console;
    console.bus->bios = &bios;
    console.put(kCode, 0xEF000000u | (swi << 16));  // swi
    console.put(kCode + 4, bridge_fixture::kBranchSelf);
    gba::bios_hle_boot_skip(kCode);
    // Output areas start non-zero, so padding and stray writes show.
    for (u32 k = 0; k < kOutputBytes; k += 2) {
        bus_write_u16(kOutput + k, 0xEEEE);
        bus_write_u16(kVramOutput + k, 0xEEEE);
    }
    for (std::size_t k = 0; k < setup.input.size(); ++k) bus_write_u8(kInput + static_cast<u32>(k), setup.input[k]);
    for (int k = 0; k < 4; ++k) g_cpu.R[k] = setup.r[k];
    gba::bios_hle_set_mode(emulated ? gba::kBiosHle : gba::kBiosLle);
    g_force_interp = 1;
    Outcome out;
    for (u64 step = 0; step < kStepLimit; ++step) {
        runtime_force_interp_step();
        if (g_cpu.R[15] == kCode + 4 && (g_cpu.cpsr & ARM_PSR_MODE) == ARM_MODE_SYS) {
            out.finished = true;
            break;
        }
    }
    g_force_interp = 0;
    gba::bios_hle_set_mode(gba::kBiosLle);
    for (int k = 0; k < 4; ++k) out.r[k] = g_cpu.R[k];
    for (u32 k = 0; k < kOutputBytes; ++k) out.ram.push_back(static_cast<u8>(bus_read_u8(kOutput + k)));
    for (u32 k = 0; k < kOutputBytes; k += 2) {
        const u32 half = bus_read_u16(kVramOutput + k);
        out.vram.push_back(static_cast<u8>(half));
        out.vram.push_back(static_cast<u8>(half >> 8));
    }
    out.sound_bias = static_cast<u16>(bus_read_u16(0x04000088));
    return out;
}

std::string describe(const CallInput& s) {
    char text[96];
    std::snprintf(text, sizeof text, "r0=0x%08X r1=0x%08X r2=0x%08X r3=0x%08X", s.r[0], s.r[1], s.r[2], s.r[3]);
    return text;
}

// Runs both ways and compares the registers in `compared` (bit k = Rk), the first
// `compared_bytes` of each output area and the sound bias.
void expect_same(u32 swi, const CallInput& setup, u32 compared, u32 compared_bytes = kOutputBytes) {
    SCOPED_TRACE("swi " + std::to_string(swi) + ": " + describe(setup));
    const Outcome lle = run_call(swi, setup, false);
    const Outcome hle = run_call(swi, setup, true);
    ASSERT_TRUE(hle.finished);
    ASSERT_TRUE(lle.finished) << "the open BIOS did not return";
    for (int k = 0; k < 4; ++k) {
        if (((compared >> k) & 1) == 0) continue;
        EXPECT_EQ(hle.r[k], lle.r[k]) << "r" << k;
    }
    const auto bytes = static_cast<std::ptrdiff_t>(compared_bytes);
    EXPECT_EQ(std::vector<u8>(hle.ram.begin(), hle.ram.begin() + bytes),
              std::vector<u8>(lle.ram.begin(), lle.ram.begin() + bytes));
    EXPECT_EQ(std::vector<u8>(hle.vram.begin(), hle.vram.begin() + bytes),
              std::vector<u8>(lle.vram.begin(), lle.vram.begin() + bytes));
    EXPECT_EQ(hle.sound_bias, lle.sound_bias);
}

class BiosDifferential : public ::testing::Test {
protected:
    void SetUp() override {
        if (!std::filesystem::exists(testfiles::testroms_dir() / "open-bios" / "bios.bin"))
            GTEST_SKIP() << "open BIOS not found under " << testfiles::testroms_dir();
    }
};

// Edge values and a seeded random set of argument pairs.
std::vector<std::pair<u32, u32>> argument_pairs(u32 seed, bool nonzero_second) {
    const u32 edges[] = {0, 1, 2, 7, 0xFFFFFFFF, 0xFFFFFFFE, 0x80000000, 0x7FFFFFFF, 0x10000, 0x8000, 0xFFFF8000};
    std::vector<std::pair<u32, u32>> pairs;
    for (u32 a : edges) {
        for (u32 b : edges) {
            if (!nonzero_second || b != 0) pairs.emplace_back(a, b);
        }
    }
    std::mt19937 rng(seed);
    for (int k = 0; k < 40; ++k) {
        const u32 a = rng() >> (rng() % 32);
        u32 b = rng() >> (rng() % 32);
        if (nonzero_second && b == 0) b = 3;
        pairs.emplace_back(rng() % 2 ? a : 0u - a, rng() % 2 ? b : 0u - b);
    }
    return pairs;
}

constexpr u32 kAllRegisters = 0xF;
constexpr u32 kMinS32 = 0x80000000;

// ---- documented differences of the open BIOS ----
// Each returns the registers that are still compared (bit k = Rk) for one argument set.
//
// Div and DivArm:
//  - a zero denominator returns R0 = numerator, R1 = 0, R3 = 0; the console's BIOS gives
//    R0 = 1 or -1 by the numerator's sign, R1 = numerator, R3 = 1;
//  - a negative denominator gives the remainder the opposite sign; the console's remainder
//    has the numerator's sign;
//  - with 0x80000000 as numerator or denominator quotient and remainder are wrong (it takes
//    the magnitude in 32 signed bits).
u32 div_compared(u32 numerator, u32 denominator) {
    if (denominator == 0 || numerator == kMinS32 || denominator == kMinS32) return 0;
    if (static_cast<s32>(denominator) < 0) return kAllRegisters & ~2u;
    return kAllRegisters;
}
// Sqrt: the root of 0 is 1 in the open BIOS (0 on the console).
u32 sqrt_compared(u32 value) { return value == 0 ? kAllRegisters & ~1u : kAllRegisters; }
// ArcTan2:
//  - on the y axis (x = 0) R1 is left 0; the console leaves y there;
//  - a coordinate of 0x80000000 is negated in 32 bits and gives another angle.
u32 arctan2_compared(u32 x, u32 y) {
    if (x == kMinS32 || y == kMinS32) return 0;
    if (x == 0 && y != 0) return kAllRegisters & ~2u;
    return kAllRegisters;
}

// CpuSet advances R0 and R1 past the units; the console's BIOS leaves the registers as they were.
constexpr u32 kCpuSetCompared = 0xC;
// CpuFastSet leaves other scratch in R3; the console leaves the second word of the last block.
constexpr u32 kCpuFastSetCompared = 0x7;
// HuffUnComp leaves R0 at the tree's root; the console leaves it after the last stream word.
constexpr u32 kHuffCompared = 0xE;
// RLUnComp writes no zero padding after an output whose size is not a multiple of 4 and
// leaves R1 at the unpadded end; the console pads to the word and leaves R1 after the padding.
constexpr u32 kRunLengthCompared = 0xD;
// The unfilters leave R0 one unit past the last source unit read.
constexpr u32 kUnfilterCompared = 0xE;
// SoundBias with R0 = 0 leaves the bias at 0x200; the console lowers it to 0 (checked in the
// emulation's own tests only).

CallInput two_registers(u32 r0, u32 r1) {
    CallInput in;
    in.r[0] = r0;
    in.r[1] = r1;
    return in;
}

TEST_F(BiosDifferential, DivAndDivArm) {
    for (auto [a, b] : argument_pairs(13, false)) {
        expect_same(0x06, two_registers(a, b), div_compared(a, b));
        expect_same(0x07, two_registers(b, a), div_compared(a, b));
    }
}

TEST_F(BiosDifferential, SqrtArcTanArcTan2) {
    for (auto [a, b] : argument_pairs(14, false)) {
        if (b == 0) expect_same(0x08, two_registers(a, 0), sqrt_compared(a));
        if (b == 1) expect_same(0x09, two_registers(a, 0), kAllRegisters);
        expect_same(0x0A, two_registers(a, b), arctan2_compared(a, b));
    }
    std::mt19937 rng(15);
    for (int k = 0; k < 40; ++k) {
        const u32 v = rng() >> (rng() % 32);
        expect_same(0x08, two_registers(v, 0), sqrt_compared(v));
        expect_same(0x09, two_registers(rng() % 2 ? v : 0u - v, 0), kAllRegisters);
    }
}

std::vector<u8> random_bytes(std::mt19937& rng, std::size_t n) {
    std::vector<u8> bytes(n);
    for (u8& b : bytes) b = static_cast<u8>(rng());
    return bytes;
}

// Bytes with runs and repeats, so the compressors below find matches.
std::vector<u8> patterned_bytes(std::mt19937& rng, std::size_t n) {
    std::vector<u8> bytes;
    while (bytes.size() < n) {
        const u32 kind = rng() % 3;
        const std::size_t len = 1 + rng() % 12;
        const u8 value = static_cast<u8>(rng());
        for (std::size_t k = 0; k < len && bytes.size() < n; ++k) {
            if (kind == 0) bytes.push_back(value);
            else if (kind == 1 && bytes.size() >= 8) bytes.push_back(bytes[bytes.size() - 8]);
            else bytes.push_back(static_cast<u8>(rng()));
        }
    }
    return bytes;
}

void put_header(std::vector<u8>& out, u8 type, std::size_t size) {
    const u32 header = type | (static_cast<u32>(size) << 8);
    for (int k = 0; k < 4; ++k) out.push_back(static_cast<u8>(header >> (8 * k)));
}

// Greedy LZ77 in the BIOS format; `min_distance` 2 keeps the stream safe for the halfword form.
std::vector<u8> lz77_compress(const std::vector<u8>& data, std::size_t min_distance) {
    std::vector<u8> out;
    put_header(out, 0x10, data.size());
    std::size_t i = 0;
    while (i < data.size()) {
        const std::size_t flag_at = out.size();
        out.push_back(0);
        for (int token = 7; token >= 0 && i < data.size(); --token) {
            std::size_t best = 0, best_distance = 0;
            for (std::size_t d = min_distance; d <= 4096 && d <= i; ++d) {
                std::size_t len = 0;
                while (len < 18 && i + len < data.size() && data[i + len] == data[i + len - d]) ++len;
                if (len > best) best = len, best_distance = d;
            }
            if (best >= 3) {
                out[flag_at] = static_cast<u8>(out[flag_at] | (1 << token));
                out.push_back(static_cast<u8>(((best - 3) << 4) | ((best_distance - 1) >> 8)));
                out.push_back(static_cast<u8>(best_distance - 1));
                i += best;
            } else {
                out.push_back(data[i++]);
            }
        }
    }
    return out;
}

std::vector<u8> rl_compress(const std::vector<u8>& data) {
    std::vector<u8> out;
    put_header(out, 0x30, data.size());
    std::size_t i = 0;
    while (i < data.size()) {
        std::size_t run = 1;
        while (run < 130 && i + run < data.size() && data[i + run] == data[i]) ++run;
        if (run >= 3) {
            out.push_back(static_cast<u8>(0x80 | (run - 3)));
            out.push_back(data[i]);
            i += run;
            continue;
        }
        std::size_t literal = 0;
        while (literal < 128 && i + literal < data.size()) {
            const std::size_t at = i + literal;
            if (at + 2 < data.size() && data[at] == data[at + 1] && data[at] == data[at + 2]) break;
            ++literal;
        }
        out.push_back(static_cast<u8>(literal - 1));
        out.insert(out.end(), data.begin() + static_cast<std::ptrdiff_t>(i),
                   data.begin() + static_cast<std::ptrdiff_t>(i + literal));
        i += literal;
    }
    return out;
}

CallInput memory_call(std::vector<u8> input, u32 r1, u32 r2 = 0, u32 r3 = 0) {
    CallInput in;
    in.input = std::move(input);
    in.r[0] = kInput;
    in.r[1] = r1;
    in.r[2] = r2;
    in.r[3] = r3;
    return in;
}

TEST_F(BiosDifferential, CpuSetAndCpuFastSet) {
    std::mt19937 rng(16);
    const std::vector<u8> data = random_bytes(rng, 0x100);
    for (u32 count : {0u, 1u, 7u, 64u}) {
        for (u32 mode : {0u, 1u << 24, 1u << 26, (1u << 24) | (1u << 26)}) {
            SCOPED_TRACE(count | mode);
            expect_same(0x0B, memory_call(data, kOutput, count | mode), kCpuSetCompared);
        }
    }
    for (u32 count : {1u, 8u, 9u, 50u}) {
        for (u32 mode : {0u, 1u << 24}) {
            SCOPED_TRACE(count | mode);
            expect_same(0x0C, memory_call(data, kOutput, count | mode), kCpuFastSetCompared);
        }
    }
}

TEST_F(BiosDifferential, BitUnPack) {
    std::mt19937 rng(17);
    struct Widths {
        u8 source, destination;
    };
    for (const Widths w : {Widths{1, 4}, Widths{2, 8}, Widths{4, 16}, Widths{8, 32}, Widths{1, 2}, Widths{4, 8}}) {
        for (u32 offset : {0u, 5u, 0x80000003u}) {
            SCOPED_TRACE(std::to_string(w.source) + "->" + std::to_string(w.destination) + " +" + std::to_string(offset));
            std::vector<u8> input = random_bytes(rng, 16);
            input.resize(0x100, 0);
            const u8 record[8] = {16, 0, w.source, w.destination, static_cast<u8>(offset), static_cast<u8>(offset >> 8),
                                  static_cast<u8>(offset >> 16), static_cast<u8>(offset >> 24)};
            input.insert(input.end(), record, record + 8);
            expect_same(0x10, memory_call(input, kOutput, kInput + 0x100), kAllRegisters);
        }
    }
}

TEST_F(BiosDifferential, Decompression) {
    std::mt19937 rng(18);
    for (std::size_t size : {1u, 2u, 9u, 64u, 300u}) {
        SCOPED_TRACE(size);
        const std::vector<u8> data = patterned_bytes(rng, size);
        expect_same(0x11, memory_call(lz77_compress(data, 1), kOutput), kAllRegisters);
        expect_same(0x12, memory_call(lz77_compress(data, 2), kVramOutput), kAllRegisters);
        const std::vector<u8> rl = rl_compress(data);
        const auto unpadded = static_cast<u32>(size);
        expect_same(0x14, memory_call(rl, kOutput), kRunLengthCompared, unpadded);
        expect_same(0x15, memory_call(rl, kVramOutput), kRunLengthCompared, unpadded);
        // Huffman with a two-leaf tree: the bit stream picks 'a' or 'b' per bit.
        std::vector<u8> huff;
        put_header(huff, 0x28, (size + 3) & ~std::size_t{3});
        for (u8 b : {u8{1}, u8{0xC0}, u8{'a'}, u8{'b'}}) huff.push_back(b);
        const std::vector<u8> bits = random_bytes(rng, ((size + 3) & ~std::size_t{3}) + 4);
        huff.insert(huff.end(), bits.begin(), bits.end());
        expect_same(0x13, memory_call(huff, kOutput), kHuffCompared);
    }
}

TEST_F(BiosDifferential, UnfiltersAndSoundBias) {
    std::mt19937 rng(19);
    for (std::size_t size : {2u, 4u, 6u, 16u, 100u}) {
        SCOPED_TRACE(size);
        std::vector<u8> input;
        put_header(input, 0x81, size);
        const std::vector<u8> data = random_bytes(rng, size);
        input.insert(input.end(), data.begin(), data.end());
        expect_same(0x16, memory_call(input, kOutput), kUnfilterCompared);
        expect_same(0x17, memory_call(input, kVramOutput), kUnfilterCompared);
        input[0] = 0x82;
        expect_same(0x18, memory_call(input, kOutput), kUnfilterCompared);
    }
    expect_same(0x19, two_registers(1, 0), kAllRegisters);
}

}  // namespace
