// Lowered loads, stores, swaps and block transfers against forced interpretation, as streams
// in ROM (two wait-state settings, prefetch on) and IWRAM, compared at every instruction and
// in the work RAM: every addressing mode, unaligned accesses, writeback into the loaded
// register, PC-relative loads, stores of R15, base-in-list and empty-list block transfers,
// user-bank transfers, exception returns, device reads, the decode corpus and random streams.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <bit>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "armv4t/arm_decoder.h"
#include "armv4t/thumb_decoder.h"
#include "runtime/guest_fixture.h"
#include "runtime/lower_diff.h"

namespace {

using armv4t::Instr;
using armv4t::IrOp;

constexpr u32 kIwramScratch = 0x0300'6800;
constexpr u32 kEwramScratch = 0x0203'0800;

// Where the code runs: ROM with two wait-state settings (prefetch on), and IWRAM.
struct Placement {
    u32 base;
    u16 waitcnt;
};
constexpr Placement kPlacements[] = {{0x0800'0200, 0x4317}, {0x0800'0200, 0x4010}, {0x0300'0200, 0}};

// Registers hold addresses inside the scratch areas; the scratch words do too, so that a
// loaded base stays inside them. r2 and r3 are small offsets.
ArmCpuState scratch_state(std::mt19937& rng, u32 mode) {
    ArmCpuState s{};
    for (u32 r = 0; r < 15; ++r) s.R[r] = (r & 1 ? kEwramScratch : kIwramScratch) + (rng() & 0xFFu);
    s.R[2] = 0x10;
    s.R[3] = 0x80;
    for (int i = 0; i < 6; ++i) {
        s.bank_sp[i] = kIwramScratch + 0x100u + (rng() & 0xF0u);
        s.bank_lr[i] = kEwramScratch + (rng() & 0xFCu);
        s.bank_spsr[i] = (static_cast<u32>(rng()) & 0xF000'0000u) | ARM_MODE_USR;
    }
    for (int i = 0; i < 5; ++i) {
        s.usr_r8_r12[i] = kIwramScratch + (rng() & 0xFCu);
        s.fiq_r8_r12[i] = kEwramScratch + (rng() & 0xFCu);
    }
    s.cpsr = ARM_PSR_I | mode;
    return s;
}

void fill_scratch(lower_diff::Stream& st, std::mt19937& rng) {
    for (u32 i = 0; i < 0x400; i += 4) {
        st.data.emplace_back(kIwramScratch - 0x200 + i, kIwramScratch + (rng() & 0x1FCu) + (rng() & 3));
        st.data.emplace_back(kEwramScratch - 0x200 + i, kEwramScratch + (rng() & 0x1FCu) + (rng() & 3));
    }
}

lower_diff::Stream stream(std::vector<u32> code, const Placement& at, u64 seed, u32 mode = ARM_MODE_SYS) {
    std::mt19937 rng(static_cast<u32>(seed));
    lower_diff::Stream st;
    st.code = std::move(code);
    st.base = at.base;
    st.waitcnt = at.waitcnt;
    st.seed = seed;
    st.start = scratch_state(rng, mode);
    fill_scratch(st, rng);
    return st;
}

// Single transfers: word and byte with immediate and shifted register offsets, halfword and
// signed forms with immediate and register offsets, each pre- and post-indexed, up and down,
// with and without writeback; bases r1 (IWRAM) and r4 (EWRAM) at every alignment.
std::vector<u32> single_transfer_words() {
    constexpr u32 kShifts[] = {0x000, 0x180, 0x020, 0x2A0, 0x040, 0x140, 0x3E0, 0x060};  // lsl #0, #3, lsr #32, #5, asr #32, #2, ror #7, rrx
    std::vector<u32> words;
    for (u32 l = 0; l < 2; ++l) {
        for (u32 pw : {0b10u, 0b11u, 0b00u}) {  // offset, pre-indexed with writeback, post-indexed
            const u32 p = pw >> 1, w = pw & 1;
            for (u32 u = 0; u < 2; ++u) {
                for (u32 rn : {1u, 4u}) {
                    const u32 common = 0xE000'0000u | (p << 24) | (u << 23) | (w << 21) | (l << 20) | (rn << 16);
                    for (u32 b = 0; b < 2; ++b) {
                        words.push_back(0x0400'0000u | common | (b << 22) | (0u << 12) | 0x024u);
                        for (u32 sh : kShifts) {
                            const u32 rm = (sh & 0x60) == 0x60 ? 3u : 2u;  // ROR and RRX of the larger offset
                            words.push_back(0x0600'0000u | common | (b << 22) | (5u << 12) | sh | rm);
                        }
                    }
                    for (u32 sh : l ? std::vector<u32>{0x1, 0x2, 0x3} : std::vector<u32>{0x1}) {  // h, sb, sh
                        words.push_back(common | (1u << 22) | (6u << 12) | 0x090u | (sh << 5) | 0x203u);
                        words.push_back(common | (7u << 12) | 0x090u | (sh << 5) | 2u);
                    }
                }
            }
        }
    }
    return words;
}

class LowerDiffMem : public RuntimeTest {};

TEST_F(LowerDiffMem, AddressingModesUnalignedAndWriteback) {
    const std::vector<u32> words = single_transfer_words();
    std::vector<lower_diff::Stream> streams;
    u64 seed = 1;
    for (const Placement& at : kPlacements) {
        for (std::size_t i = 0; i < words.size(); i += 8) {
            std::vector<u32> code(words.begin() + static_cast<long>(i),
                                  words.begin() + static_cast<long>(std::min(words.size(), i + 8)));
            streams.push_back(stream(code, at, seed++));
        }
    }
    // Writeback into the loaded register, and stores of the base and of R15.
    const std::vector<u32> special = {
        0xE5B1'1004,  // ldr r1, [r1, #4]!
        0xE491'1004,  // ldr r1, [r1], #4
        0xE5A4'4004,  // str r4, [r4, #4]!
        0xE0D1'10F2,  // ldrsh r1, [r1], #2
        0xE581'F000,  // str pc, [r1]
        0xE591'00FC,  // ldr r0, [r1, #0xFC]
    };
    for (const Placement& at : kPlacements) streams.push_back(stream(special, at, seed++));
    lower_diff::expect_stream_agreement(streams);
}

TEST_F(LowerDiffMem, PcRelativeLoads) {
    std::vector<lower_diff::Stream> streams;
    u64 seed = 500;
    for (const Placement& at : kPlacements) {
        // ldr r0, [pc, #4]; ldr r1, [pc, #-8]; ldrh r2, [pc, #2]; ldrb r3, [pc, #1]
        lower_diff::Stream arm = stream({0xE59F'0004, 0xE51F'1008, 0xE1DF'20B2, 0xE5DF'3001}, at, seed++);
        // THUMB ldr r0, [pc, #4] at an address with bit 1 set and clear
        lower_diff::Stream thumb = stream({0x4801, 0x4901, 0x4A00, 0x4B00}, at, seed++);
        thumb.thumb = true;
        thumb.base += 2;
        for (u32 i = 0; i < 8; ++i) {
            const u32 word = 0x1111'1111u * (i + 1) + 0x0102'0304u;
            arm.data.emplace_back(arm.base + 16 + 4 * i, word);
            thumb.data.emplace_back(thumb.base + 10 + 4 * i, word);
        }
        streams.push_back(arm);
        streams.push_back(thumb);
    }
    lower_diff::expect_stream_agreement(streams);
}

TEST_F(LowerDiffMem, BlockTransfers) {
    const std::vector<u32> words = {
        0xE8B1'0013,  // ldmia r1!, {r0, r1, r4}: base in the list, loaded
        0xE8A1'0013,  // stmia r1!, {r0, r1, r4}: base second, stored moved
        0xE8A1'0006,  // stmia r1!, {r1, r2}: base first, stored unmoved
        0xE931'0006,  // ldmdb r1!, {r1, r2}
        0xE92D'40F0,  // stmdb sp!, {r4-r7, lr}
        0xE8BD'00F0,  // ldmia sp!, {r4-r7}
        0xE9B4'0300,  // ldmib r4!, {r8, r9}
        0xE824'0300,  // stmda r4!, {r8, r9}
        0xE8A4'0000,  // stmia r4!, {}: R15 alone, base + 0x40
        0xE824'0000,  // stmda r4!, {}
        0xE9A4'0000,  // stmib r4!, {}
        0xE924'0000,  // stmdb r4!, {}
    };
    std::vector<lower_diff::Stream> streams;
    u64 seed = 800;
    for (const Placement& at : kPlacements) {
        for (const u32 mode : {ARM_MODE_SYS, ARM_MODE_IRQ, ARM_MODE_FIQ}) {
            streams.push_back(stream(words, at, seed++, mode));
            // User-bank transfers: the user registers whatever the mode.
            streams.push_back(stream({0xE8C1'7F00, 0xE8D4'7F00, 0xE9C1'6000, 0xE9D4'0300}, at, seed++, mode));
        }
        // The empty list loads R15 alone: each of the four modes jumps to the stop address.
        // So do ldr pc, [r4] and ldr pc, [r4], #4: in ARM state bits 0-1 of the loaded word
        // are cleared.
        for (const u32 word : {0xE8B4'0000u, 0xE834'0000u, 0xE9B4'0000u, 0xE934'0000u, 0xE594'F000u, 0xE494'F004u}) {
            lower_diff::Stream st = stream({word}, at, seed++);
            st.start.R[4] &= ~3u;  // a word load would rotate the target otherwise
            const u32 base = st.start.R[4];
            const u32 loads_from = word == 0xE834'0000u ? base - 0x3C : word == 0xE9B4'0000u ? base + 4
                                   : word == 0xE934'0000u ? base - 0x40 : base;
            st.data.emplace_back(loads_from & ~3u, lower_diff::stream_end(st) | 2u);  // bit 1 cleared in ARM
            streams.push_back(st);
        }
    }
    lower_diff::expect_stream_agreement(streams);
}

// ldm with S and R15: an exception return from IRQ and SVC, with the exception stack
// written back first; a plain jump in SYS.
TEST_F(LowerDiffMem, ExceptionReturnsByBlockLoad) {
    std::vector<lower_diff::Stream> streams;
    u64 seed = 900;
    for (const Placement& at : kPlacements) {
        for (const u32 mode : {ARM_MODE_IRQ, ARM_MODE_SVC, ARM_MODE_SYS}) {
            for (const u32 word : {0xE8FD'8003u, 0xE8DD'8003u, 0xE8FD'8000u}) {  // ldmfd sp!, {r0, r1, pc}^ ...
                lower_diff::Stream st = stream({word}, at, seed++, mode);
                const u32 sp = st.start.R[13];
                const u32 regs = static_cast<u32>(std::popcount(word & 0xFFFFu));
                st.data.emplace_back((sp & ~3u) + 4 * (regs - 1), lower_diff::stream_end(st));
                for (u32& spsr : st.start.bank_spsr) spsr = (0x6u << 28) | ARM_MODE_USR;
                streams.push_back(st);
            }
        }
    }
    lower_diff::expect_stream_agreement(streams);
}

TEST_F(LowerDiffMem, SwapsAndDeviceReads) {
    std::vector<lower_diff::Stream> streams;
    u64 seed = 1000;
    for (const Placement& at : kPlacements) {
        // swp r0, r2, [r1]; swpb r5, r3, [r4]; swp r6, r6, [r4] at unaligned addresses
        streams.push_back(stream({0xE101'0092, 0xE144'5093, 0xE104'6096}, at, seed++));
        // Device catch-up: VCOUNT and timer 0's counter read between ALU work, after a store
        // that starts the timer.
        lower_diff::Stream io = stream({0xE3A0'9301,   // mov r9, #0x04000000
                                        0xE289'8C01,   // add r8, r9, #0x100
                                        0xE3A0'A080,   // mov r10, #0x80 (timer 0 on, prescaler 1)
                                        0xE1C8'A0B2,   // strh r10, [r8, #2]
                                        0xE1D9'00B6,   // ldrh r0, [r9, #6] (VCOUNT)
                                        0xE081'1002,   // add r1, r1, r2
                                        0xE1D8'30B0,   // ldrh r3, [r8] (timer 0)
                                        0xE1D8'50B0},  // ldrh r5, [r8]
                                       at, seed++);
        io.lead_cycles = 5000;
        streams.push_back(io);
    }
    lower_diff::expect_stream_agreement(streams);
}

// The 8-bit save region, SRAM and flash: stores of every width at every lane (flash takes them
// through its program and command sequences, so each must reach the chip as the same byte),
// loads of every width back at every alignment, and a swap, each compared in the registers
// and the chip's bytes.
TEST_F(LowerDiffMem, SaveRegionWidthsAndLanes) {
    const std::vector<u32> sram_code = {
        0xE3A0'140E,  // mov r1, #0x0E000000
        0xE581'0001,  // str r0, [r1, #1]
        0xE5C1'0002,  // strb r0, [r1, #2]
        0xE1C1'00B3,  // strh r0, [r1, #3]
        0xE581'0006,  // str r0, [r1, #6]
        0xE1C1'00B8,  // strh r0, [r1, #8]
        0xE591'2001,  // ldr r2, [r1, #1]
        0xE1D1'30B3,  // ldrh r3, [r1, #3]
        0xE1D1'40F3,  // ldrsh r4, [r1, #3]
        0xE591'5007,  // ldr r5, [r1, #7]
        0xE1D1'60B8,  // ldrh r6, [r1, #8]
        0xE5D1'7006,  // ldrb r7, [r1, #6]
        0xE101'8090,  // swp r8, r0, [r1]
        0xE591'9000,  // ldr r9, [r1]
    };
    // Flash: unlock (0xAA at 0x5555, 0x55 at 0x2AAA) by halfword stores at odd and even
    // addresses, program (0xA0) with a word store's lane, then read back.
    const std::vector<u32> flash_code = {
        0xE3A0'140E,  // mov r1, #0x0E000000
        0xE281'2C55,  // add r2, r1, #0x5500
        0xE282'2055,  // add r2, r2, #0x55      r2 = 0x0E005555
        0xE281'3C2A,  // add r3, r1, #0x2A00
        0xE283'30AA,  // add r3, r3, #0xAA      r3 = 0x0E002AAA
        0xE3A0'4CAA,  // mov r4, #0xAA00
        0xE3A0'5055,  // mov r5, #0x55
        0xE3A0'6CA0,  // mov r6, #0xA000
        0xE1C2'40B0,  // strh r4, [r2]  (odd: the high byte 0xAA)
        0xE1C3'50B0,  // strh r5, [r3]
        0xE1C2'60B0,  // strh r6, [r2]  (0xA0: program)
        0xE581'0013,  // str r0, [r1, #0x13] (byte 3 of r0)
        0xE591'7013,  // ldr r7, [r1, #0x13]
        0xE1D1'80B3,  // ldrh r8, [r1, #3]
    };
    std::vector<lower_diff::Stream> streams;
    u64 seed = 3000;
    for (const Placement& at : kPlacements) {
        for (const u8 chip : {u8{1}, u8{2}}) {
            lower_diff::Stream st = stream(sram_code, at, seed++);
            st.start.R[0] = 0xA1B2'C3D4;
            st.save_chip = chip;
            streams.push_back(st);
        }
        lower_diff::Stream flash = stream(flash_code, at, seed++);
        flash.start.R[0] = 0xA1B2'C3D4;
        flash.save_chip = 2;
        streams.push_back(flash);
    }
    lower_diff::expect_stream_agreement(streams);
}

std::vector<u8> read_file(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

bool memory_op(const Instr& in) {
    return !in.undefined && in.cond != armv4t::Cond::nv &&
           ((armv4t::is_single_transfer(in.op) && in.rd != 15 && in.mem_base != 15) ||
            in.op == IrOp::swp || in.op == IrOp::swpb ||
            (armv4t::is_block_transfer(in.op) && (in.reg_list & 0x8000u) == 0 && in.reg_list != 0 &&
             in.block_base != 15));
}

TEST_F(LowerDiffMem, DecodeCorpusMemoryLines) {
    const std::vector<u8> arm = read_file(std::string(VANTLE_DECODE_CORPUS_DIR) + "/corpus_arm.bin");
    const std::vector<u8> thumb = read_file(std::string(VANTLE_DECODE_CORPUS_DIR) + "/corpus_thumb.bin");
    ASSERT_FALSE(arm.empty());
    ASSERT_FALSE(thumb.empty());
    std::vector<lower_diff::Stream> streams;
    u64 seed = 2000;
    const Placement& at = kPlacements[0];
    for (std::size_t i = 0; i + 4 <= arm.size(); i += 4) {
        const u32 word = arm[i] | (arm[i + 1] << 8) | (arm[i + 2] << 16) | (u32{arm[i + 3]} << 24);
        if (memory_op(armv4t::ArmDecoder::decode(word, at.base))) streams.push_back(stream({word}, at, seed++));
    }
    for (std::size_t i = 0; i + 2 <= thumb.size(); i += 2) {
        const u32 hw = thumb[i] | (thumb[i + 1] << 8);
        if (!memory_op(armv4t::ThumbDecoder::decode(static_cast<u16>(hw), at.base))) continue;
        lower_diff::Stream st = stream({hw}, at, seed++);
        st.thumb = true;
        streams.push_back(st);
    }
    lower_diff::expect_stream_agreement(streams);
}

// Random streams mixing data processing (never into the bases r10 and r11 or the offset
// r12), single transfers and swaps off the bases, block transfers of r0-r9 (the base in the
// list or not, ^ forms included) and multiplies. VANTLE_LOWER_DIFF_COUNT raises the count.
TEST_F(LowerDiffMem, SeededRandomStreams) {
    u32 count = 2000;
    if (const char* env = std::getenv("VANTLE_LOWER_DIFF_COUNT")) count = static_cast<u32>(std::strtoul(env, nullptr, 10));
    std::mt19937 rng(0x2020);
    const auto pick = [&](u32 n) { return static_cast<u32>(rng() % n); };
    const auto free_reg = [&] { return pick(10); };
    std::vector<lower_diff::Stream> streams;
    u32 instructions = 0;
    constexpr u32 kModes[] = {ARM_MODE_USR, ARM_MODE_SYS, ARM_MODE_IRQ, ARM_MODE_SVC, ARM_MODE_FIQ};
    for (u64 seed = 400000; instructions < count; ++seed) {
        std::vector<u32> code;
        while (code.size() < 12) {
            const u32 cond = (pick(16) == 0 ? pick(14) : 14u) << 28;
            const u32 rn = 10 + pick(2);
            u32 word = 0;
            switch (pick(6)) {
            case 0:  // data processing into r0-r9
                word = cond | (static_cast<u32>(rng()) & 0x03FF'0FFFu) | (free_reg() << 12);
                if (!armv4t::is_data_processing(armv4t::ArmDecoder::decode(word, 0).op)) continue;
                break;
            case 1:  // word or byte transfer, immediate or register offset (r12)
                word = cond | 0x0400'0000u | ((static_cast<u32>(rng()) & 0x1Fu) << 20) | (rn << 16) |
                       (free_reg() << 12) | (pick(2) ? (0x0200'0000u | (pick(3) << 7) | (pick(3) << 5) | 12u) : pick(0x100));
                break;
            case 2:  // halfword and signed transfers
                word = cond | ((static_cast<u32>(rng()) & 0x1B) << 20) | (1u << 22) | (rn << 16) |
                       (free_reg() << 12) | ((pick(16)) << 8) | 0x90u | ((1 + pick(3)) << 5) | pick(16);
                if ((word & (1u << 20)) == 0) word = (word & ~0x60u) | 0x20u;  // strh only
                break;
            case 3: {  // block transfer of r0-r9
                u32 list = static_cast<u32>(rng()) & 0x3FFu;
                if (list == 0) list = 1;
                const u32 load = pick(2);
                if (!load && pick(2)) list |= 1u << rn;  // stored base
                const u32 user = pick(2), writeback = user ? 0u : pick(2);
                word = cond | 0x0800'0000u | (pick(4) << 23) | (user << 22) | (writeback << 21) |
                       (load << 20) | (rn << 16) | list;
                break;
            }
            case 4:  // swap
                word = cond | 0x0100'0090u | (pick(2) << 22) | (rn << 16) | (free_reg() << 12) | free_reg();
                break;
            default: {  // multiply
                const u32 op = pick(6);
                const u32 rd = free_reg(), rlo = free_reg();
                if (op < 2) {
                    word = cond | 0x0000'0090u | (op << 21) | (pick(2) << 20) | (rd << 16) | (rlo << 12) |
                           (free_reg() << 8) | free_reg();
                } else {
                    if (rd == rlo) continue;
                    word = cond | 0x0080'0090u | ((op - 2) << 21) | (pick(2) << 20) | (rd << 16) |
                           (rlo << 12) | (free_reg() << 8) | free_reg();
                }
                break;
            }
            }
            const Instr in = armv4t::ArmDecoder::decode(word, 0);
            if (in.undefined || in.rd == 15 || in.op == IrOp::msr || in.op == IrOp::mrs) continue;
            code.push_back(word);
        }
        lower_diff::Stream st = stream(code, kPlacements[seed % std::size(kPlacements)], seed,
                                       kModes[seed % std::size(kModes)]);
        st.start.R[12] = 0x10u << (seed % 3);
        st.start.cpsr |= static_cast<u32>(rng()) & 0xF000'0000u;
        instructions += static_cast<u32>(code.size());
        streams.push_back(std::move(st));
    }
    lower_diff::expect_stream_agreement(streams);
}

}  // namespace
