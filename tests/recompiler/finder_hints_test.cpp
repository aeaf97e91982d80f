// Hints checked against a run from the certain seeds: what is found, walked, or dropped as
// padding, as undecodable bytes or as an address inside other code.
#include "recompiler/finder_fixture.h"
#include "recompiler/finder_hints.h"

namespace {

using finder_test::ImageBuilder;
using vantle::CpuMode;
using vantle::FunctionFinder;
using vantle::HintVerdict;

constexpr u32 kBase = 0x0800'0000;
constexpr u16 kThumbNop = 0x46C0;        // mov r8, r8
constexpr u16 kThumbBxLr = 0x4770;
constexpr u16 kThumbUndefined = 0xE800;  // BLX suffix, not ARMv4T

// A THUMB function at 0x00 that calls one at 0x20; nops from 0x40 to 0x100 (code nothing
// calls), zeros from 0x100, undefined halfwords at 0x200, erased bytes at 0x300.
ImageBuilder hint_image() {
    ImageBuilder image(0x400);
    image.fill_half(0x00, 0x100, kThumbNop);
    image.half(0x04, 0xF000);  // bl 0x20
    image.half(0x06, 0xF80C);
    image.half(0x10, kThumbBxLr);
    image.half(0x30, kThumbBxLr);
    image.half(0x60, kThumbBxLr);
    image.fill_half(0x200, 0x220, kThumbUndefined);
    image.fill_half(0x300, 0x320, 0xFFFF);
    return image;
}

struct HintCase {
    const char* what;
    u32 address;
    CpuMode mode;
    HintVerdict expect;
};

const HintCase kHintCases[] = {
    {"the entry of a function found from the seeds", kBase + 0x20, CpuMode::thumb, HintVerdict::found},
    {"code nothing calls is walked", kBase + 0x40, CpuMode::thumb, HintVerdict::seed},
    {"zero padding is dropped", kBase + 0x100, CpuMode::thumb, HintVerdict::blank},
    {"erased bytes are dropped", kBase + 0x300, CpuMode::thumb, HintVerdict::blank},
    {"undefined instructions are dropped", kBase + 0x200, CpuMode::thumb, HintVerdict::not_code},
    {"the middle of a found function is dropped", kBase + 0x24, CpuMode::thumb, HintVerdict::inside},
    {"a found THUMB function's entry as ARM is dropped", kBase + 0x20, CpuMode::arm, HintVerdict::inside},
};

TEST(finder_hints, VerdictsAgainstARunFromTheSeeds) {
    const ImageBuilder image = hint_image();
    FunctionFinder finder(image.bytes.data(), image.bytes.size(), kBase);
    vantle::FunctionSeed entry;
    entry.addr = kBase;
    entry.mode = CpuMode::thumb;
    finder.add_seed(entry);
    finder.run(64);
    for (const HintCase& c : kHintCases) {
        SCOPED_TRACE(c.what);
        vantle::FunctionSeed hint;
        hint.addr = c.address;
        hint.mode = c.mode;
        const std::vector<vantle::HintCheck> checks = vantle::check_hints(finder, {hint});
        ASSERT_EQ(checks.size(), 1u);
        EXPECT_EQ(checks[0].verdict, c.expect) << vantle::hint_verdict_text(checks[0].verdict);
        if (c.expect == HintVerdict::inside || c.expect == HintVerdict::found) {
            ASSERT_NE(checks[0].holder, nullptr);
        }
    }
}

}  // namespace
