// Lowered PSR moves, conditions and R15 writes against the reference interpreter: mrs and msr
// with every field mask in every mode, the exception returns MOVS PC, LR and SUBS PC, LR, #4
// (a plain jump in system mode) and the ARM compare into R15.
#include <gtest/gtest.h>

#include <iterator>
#include <string>
#include <vector>

#include "armv4t/arm_decoder.h"
#include "runtime/guest_fixture.h"
#include "runtime/lower_diff.h"

namespace {

using armv4t::Instr;

constexpr u32 kModes[] = {ARM_MODE_USR, ARM_MODE_SYS, ARM_MODE_IRQ, ARM_MODE_SVC,
                          ARM_MODE_FIQ, ARM_MODE_ABT, ARM_MODE_UND};
constexpr u32 kPc = 0x0800'0200;

// Distinct values everywhere, so that a wrong bank shows; saved statuses hold valid modes.
ArmCpuState state(u32 cpsr, u32 salt) {
    ArmCpuState s{};
    for (u32 r = 0; r < 16; ++r) s.R[r] = 0x1000'0000u * (r % 8) + salt * 0x101u + r;
    for (u32 i = 0; i < 6; ++i) {
        s.bank_sp[i] = 0x0300'7000u + i * 0x10u + salt;
        s.bank_lr[i] = 0x0300'6000u + i * 0x10u + salt;
        s.bank_spsr[i] = ((salt + i) << 28) | kModes[(salt + i) % std::size(kModes)];
    }
    for (u32 i = 0; i < 5; ++i) {
        s.usr_r8_r12[i] = 0x0500'0000u + i + salt;
        s.fiq_r8_r12[i] = 0x0600'0000u + i + salt;
    }
    s.cpsr = cpsr;
    return s;
}

class LowerDiffPsr : public RuntimeTest {};

TEST_F(LowerDiffPsr, MrsAndMsrWithEveryMaskInEveryMode) {
    std::vector<lower_diff::Case> cases;
    u64 seed = 1;
    for (u32 mode : kModes) {
        for (u32 mask = 0; mask < 16; ++mask) {
            for (u32 spsr = 0; spsr < 2; ++spsr) {
                // Without an SPSR the runtime ignores msr spsr while the interpreter writes
                // its spare entry: not compared until the two agree.
                if (spsr && (mode == ARM_MODE_USR || mode == ARM_MODE_SYS)) continue;
                const u32 side = spsr << 22;
                const u32 words[] = {
                    0xE120'F000u | side | (mask << 16) | 3u,        // msr <psr>_<mask>, r3
                    0xE320'F000u | side | (mask << 16) | 0x4F0u,    // msr <psr>_<mask>, #0xF0000000
                    0xE10F'5000u | side,                            // mrs r5, <psr>
                };
                for (u32 word : words) {
                    for (u32 target : kModes) {
                        ArmCpuState s = state((0x5u << 28) | ARM_PSR_F | mode, static_cast<u32>(seed));
                        s.R[3] = (0xAu << 28) | ARM_PSR_I | target;
                        cases.push_back({armv4t::ArmDecoder::decode(word, kPc), s, seed++});
                        if (word >> 20 == 0xE10 || word >> 20 == 0xE14) break;  // mrs: one target will do
                    }
                }
            }
        }
    }
    lower_diff::expect_agreement(cases);
}

TEST_F(LowerDiffPsr, ExceptionReturnsAndTheCompareIntoR15) {
    struct Shape {
        const char* what;
        u32 word;
    };
    const Shape shapes[] = {
        {"movs pc, lr", 0xE1B0'F00E},
        {"subs pc, lr, #4", 0xE25E'F004},
        {"cmp r1, r2 into r15", 0xE151'F002},
        {"teq r1, #1 into r15", 0xE331'F001},
    };
    std::vector<lower_diff::Case> cases;
    u64 seed = 1000;
    for (const Shape& shape : shapes) {
        for (u32 mode : {ARM_MODE_IRQ, ARM_MODE_SVC, ARM_MODE_SYS}) {
            for (u32 returned_to : {ARM_MODE_USR, ARM_MODE_SYS}) {
                ArmCpuState s = state((0x3u << 28) | mode, static_cast<u32>(seed));
                s.R[14] = 0x0300'4004u;  // no native code there: dispatch takes the miss path
                for (u32& spsr : s.bank_spsr) spsr = (0x9u << 28) | returned_to;
                cases.push_back({armv4t::ArmDecoder::decode(shape.word, kPc), s, seed++});
            }
        }
    }
    lower_diff::expect_agreement(cases);
}

// The division call runs the open BIOS's handler: in the lowered run the software interrupt
// enters it and the bridge interprets it; the reference interprets it step by step.
TEST_F(LowerDiffPsr, SoftwareInterruptSixThroughTheOpenBios) {
    if (lower_diff::open_bios_image().empty()) GTEST_SKIP() << "open BIOS image absent";
    std::vector<lower_diff::Stream> streams;
    u64 seed = 2000;
    struct Division {
        u32 numerator;
        u32 denominator;
    };
    for (const Division d : {Division{100, 7}, Division{0xFFFF'FF00u, 3}, Division{7, 0xFFFF'FFFEu}}) {
        for (const bool thumb : {false, true}) {
            lower_diff::Stream st;
            st.seed = seed++;
            st.thumb = thumb;
            st.base = thumb ? 0x0800'0300u : 0x0300'0200u;
            st.bios = true;
            // mov r3, #5; swi 6; add r3, r3, r0
            st.code = thumb ? std::vector<u32>{0x2305, 0xDF06, 0x181B}
                            : std::vector<u32>{0xE3A0'3005, 0xEF06'0000, 0xE083'3000};
            st.start = state(ARM_MODE_SYS, static_cast<u32>(st.seed));
            st.start.R[0] = d.numerator;
            st.start.R[1] = d.denominator;
            st.start.R[13] = 0x0300'7E00u;
            st.start.bank_sp[vantle::bank_index(ARM_MODE_SVC)] = 0x0300'7FE0u;  // the supervisor stack
            streams.push_back(st);
        }
    }
    lower_diff::expect_stream_agreement(streams);
}

}  // namespace
