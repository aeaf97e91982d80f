// Decoding runs once per interpreted instruction: it must not allocate and cannot throw. This
// file holds the test binary's one replacement of the global allocation functions, which
// counts allocations while a test asks it to.
#include <gtest/gtest.h>

#define VANTLE_COUNTING_NEW_DEFINE
#include "alloc_counter.h"
#include "armv4t/arm_decoder.h"
#include "armv4t/cycles.h"
#include "armv4t/thumb_decoder.h"

using armv4t::test::g_allocations;
using armv4t::test::g_counting;

namespace armv4t {
namespace {

static_assert(noexcept(ArmDecoder::decode(0u, 0u)));
static_assert(noexcept(ThumbDecoder::decode(u16{0}, 0u)));
static_assert(noexcept(instr_cycle_base(IrOp::add)));
static_assert(noexcept(mul_wait_cycles(0u, true, 0u)));

TEST(DecodeHotPath, DecodingAllocatesNothing) {
    u32 sink = 0;
    g_allocations = 0;
    g_counting = true;
    for (u32 h = 0; h <= 0xFFFF; ++h) {
        const Instr t = ThumbDecoder::decode(static_cast<u16>(h), 0x0800'0000);
        const Instr a = ArmDecoder::decode(h * 0x9E37'79B9u, 0x0800'0000);
        sink += t.raw + a.raw + static_cast<u32>(instr_cycle_base(a.op));
    }
    g_counting = false;
    EXPECT_EQ(g_allocations.load(), 0);
    EXPECT_NE(sink, 0u);
}

}  // namespace
}  // namespace armv4t
