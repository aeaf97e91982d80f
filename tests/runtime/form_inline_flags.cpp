// form_protocol, the status bits: the generated-code header's inline flag updates and
// condition test, and the overlay header's, give the runtime's own results for a table of
// operands, carries and starting status words.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>

#include "runtime/guest_fixture.h"
#include "runtime/overlay_flag_forms.h"
// Last: its names replace the runtime calls below with the inline paths.
#include "runtime/generated_code.h"

namespace {

class FormProtocolInlineFlags : public RuntimeTest {};

// Values where carry and overflow turn: 0x7FFFFFFF + 1 gives 0x80000000 with N and V set and C
// clear, while 0xFFFFFFFF + 1 gives 0 with Z and C set.
constexpr u32 kOperands[] = {0, 1, 5, 0x7FFFFFFF, 0x80000000, 0x80000001, 0xFFFFFFFF, 0x12345678};
// Flags, control bits and the THUMB bit in different mixes: only the flags may change.
constexpr u32 kStartPsrs[] = {ARM_MODE_USR, 0xF000003F, 0x5000009F, 0xA0000010};

struct Outcome {
    u32 returned;
    u32 cpsr;
    bool operator==(const Outcome&) const = default;
};

// Sets the status word afresh before the update, so that each path starts from the same bits and
// not from those the path before it left.
template <class Fn>
Outcome run_from(u32 psr, Fn&& update) {
    g_cpu.cpsr = psr;
    const u32 returned = update();
    return {returned, g_cpu.cpsr};
}

TEST_F(FormProtocolInlineFlags, InlineAndOverlayFlagsMatchTheRuntime) {
    for (const u32 psr : kStartPsrs) {
        for (const u32 a : kOperands) {
            for (const u32 b : kOperands) {
                // The carry goes in as an argument, apart from the C bit in psr, so in half of the
                // combinations the two disagree.
                for (const u32 carry : {0u, 1u}) {
                    SCOPED_TRACE(testing::Message() << std::hex << "cpsr " << psr << " a " << a << " b " << b << " c " << carry);
                    const u32 logic = a & b;
                    const u32 sum = a + b;
                    const u32 sum_c = a + b + carry;
                    const u32 diff = a - b;
                    // A carry of 0 means a borrow on ARM: 5 - 1 gives 4 with carry 1 and 3 with
                    // carry 0.
                    const u32 diff_c = a - b - (carry ^ 1u);
                    // Each update as the runtime's function, the header's inline path and the overlay's.
                    struct Update {
                        int overlay_op;
                        u32 result;
                        std::function<u32()> runtime, inline_path;
                    };
                    const Update updates[] = {
                        {OVERLAY_FORM_NZ, logic, [&] { return (arm_set_nz)(logic); }, [&] { return arm_set_nz(logic); }},
                        {OVERLAY_FORM_NZC_LOGIC, logic, [&] { return (arm_set_nzc_logic)(logic, carry); },
                         [&] { return arm_set_nzc_logic(logic, carry); }},
                        {OVERLAY_FORM_NZCV_ADD, sum, [&] { return (arm_set_nzcv_add)(a, b, sum); },
                         [&] { return arm_set_nzcv_add(a, b, sum); }},
                        {OVERLAY_FORM_NZCV_ADC, sum_c, [&] { return (arm_set_nzcv_adc)(a, b, carry, sum_c); },
                         [&] { return arm_set_nzcv_adc(a, b, carry, sum_c); }},
                        {OVERLAY_FORM_NZCV_SUB, diff, [&] { return (arm_set_nzcv_sub)(a, b, diff); },
                         [&] { return arm_set_nzcv_sub(a, b, diff); }},
                        {OVERLAY_FORM_NZCV_SBC, diff_c, [&] { return (arm_set_nzcv_sbc)(a, b, carry, diff_c); },
                         [&] { return arm_set_nzcv_sbc(a, b, carry, diff_c); }},
                    };
                    for (const Update& update : updates) {
                        SCOPED_TRACE(testing::Message() << "update " << update.overlay_op);
                        const Outcome expected = run_from(psr, update.runtime);
                        EXPECT_EQ(run_from(psr, update.inline_path), expected);
                        EXPECT_EQ(run_from(psr, [&] {
                                      return overlay_form_set_flags(&g_cpu, update.overlay_op, a, b, carry, update.result);
                                  }),
                                  expected);
                    }
                }
            }
        }
    }
}

TEST_F(FormProtocolInlineFlags, ConditionsMatchTheRuntimeForEveryFlagMix) {
    for (u32 flags = 0; flags < 16; ++flags) {
        // The mix lands in bits 31 to 28, N, Z, C and V from the top: flags 6 gives 0x60000000, Z
        // and C set, plus the mode bits.
        g_cpu.cpsr = (flags << 28) | ARM_MODE_SYS;
        for (u32 cond = 0; cond < 16; ++cond) {
            SCOPED_TRACE(testing::Message() << "flags " << flags << " cond " << cond);
            const int expected = (arm_cond_passes)(cond);
            EXPECT_EQ(arm_cond_passes(cond), expected);
            EXPECT_EQ(overlay_form_cond_passes(&g_cpu, cond), expected);
        }
    }
}

}  // namespace
