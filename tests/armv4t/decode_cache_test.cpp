// The decode memo gives exactly what the decoders give, follows a changed word at the same
// address, keeps the two instruction sets and aliasing addresses apart, and skips a fetch only
// for the source it was told the word came from.
#include <gtest/gtest.h>

#include <memory>
#include <random>

#include "armv4t/arm_decoder.h"
#include "armv4t/decode_cache.h"
#include "armv4t/thumb_decoder.h"

namespace armv4t {
namespace {

Instr decoded(u32 word, u32 pc, bool thumb) {
    return thumb ? ThumbDecoder::decode(static_cast<u16>(word), pc) : ArmDecoder::decode(word, pc);
}

TEST(DecodeCache, MatchesTheDecodersWhateverCameBefore) {
    auto cache = std::make_unique<DecodeCache>();
    std::mt19937 random(11);
    // Few addresses, many words: most lookups land on a slot that holds something else.
    for (int k = 0; k < 20000; ++k) {
        const bool thumb = (random() & 1) != 0;
        const u32 pc = 0x0800'0000u + (random() % 64) * (thumb ? 2u : 4u) + (random() % 2) * 0x2000u;
        const u32 word = random() % 3 == 0 ? 0xE1A0'0000u : static_cast<u32>(random());
        SCOPED_TRACE(testing::Message() << std::hex << "pc=" << pc << " word=" << word << " thumb=" << thumb);
        ASSERT_EQ(cache->decode(word, pc, thumb), decoded(word, pc, thumb));
    }
}

TEST(DecodeCache, FindAnswersOnlyForTheNamedSourceOfTheSameCode) {
    auto cache = std::make_unique<DecodeCache>();
    constexpr u32 kPc = 0x0800'0200;
    EXPECT_EQ(cache->find(kPc, false, 7), nullptr) << "nothing decoded yet";
    cache->decode(0xE3A0'0001, kPc, false, 7);  // mov r0, #1
    ASSERT_NE(cache->find(kPc, false, 7), nullptr);
    EXPECT_EQ(*cache->find(kPc, false, 7), decoded(0xE3A0'0001, kPc, false));
    EXPECT_EQ(cache->find(kPc, false, 8), nullptr) << "another source";
    EXPECT_EQ(cache->find(kPc, true, 7), nullptr) << "the other instruction set";
    EXPECT_EQ(cache->find(kPc + 0x2000, false, 7), nullptr) << "an address sharing the slot";

    cache->decode(0xE3A0'0001, kPc, false);  // the same word fetched with no source keeps the name
    EXPECT_NE(cache->find(kPc, false, 7), nullptr);
    cache->decode(0xE3A0'0002, kPc, false);  // a new word there forgets it
    EXPECT_EQ(cache->find(kPc, false, 7), nullptr);
}

}  // namespace
}  // namespace armv4t
