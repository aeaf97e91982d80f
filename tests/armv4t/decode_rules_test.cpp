// The routing tables: every word is claimed by exactly one rule (the first in precedence order
// whose pattern matches), the fast route finds that same rule, and no rule is dead.
#include <gtest/gtest.h>

#include <span>
#include <vector>

#include "armv4t/arm_decoder.h"
#include "armv4t/thumb_decoder.h"

namespace armv4t {
namespace {

// The rules that claim a word: a rule claims it when its pattern matches and no earlier
// rule's does.
template <typename Word>
std::vector<std::size_t> claiming_rules(std::span<const DecodeRule<Word>> rules, Word word) {
    std::vector<std::size_t> claims;
    bool matched_earlier = false;
    for (std::size_t i = 0; i < rules.size(); ++i) {
        if (!rules[i].matches(word)) continue;
        if (!matched_earlier) claims.push_back(i);
        matched_earlier = true;
    }
    return claims;
}

// Deterministic sample of ARM words: every combination of the bits that separate the classes
// (27-20 and 7-4) under several fillings of the rest, including the BX filling, then random
// words.
std::vector<u32> arm_sample() {
    std::vector<u32> words;
    constexpr u32 kFillers[] = {0x0000'0000, 0xF00F'FF0F, 0xE00F'FF10, 0x5A05'A50A};
    for (u32 key = 0; key < 4096; ++key)
        for (u32 filler : kFillers)
            words.push_back((filler & ~0x0FF0'00F0u) | ((key & 0xFF0) << 16) | ((key & 0xF) << 4));
    u32 state = 0x1234'5678;
    for (int i = 0; i < 200'000; ++i) {
        state = state * 1'664'525u + 1'013'904'223u;
        words.push_back(state);
    }
    return words;
}

TEST(DecodeRules, PatternsAreWholeWords) {
    for (const auto& r : ArmDecoder::rules())
        EXPECT_EQ(parse_bit_pattern(r.pattern).width, 32) << r.name;
    for (const auto& r : ThumbDecoder::rules())
        EXPECT_EQ(parse_bit_pattern(r.pattern).width, 16) << r.name;
}

TEST(DecodeRules, EveryThumbHalfwordIsClaimedByExactlyOneRule) {
    const auto rules = ThumbDecoder::rules();
    std::vector<int> claimed(rules.size(), 0);
    for (u32 h = 0; h <= 0xFFFF; ++h) {
        const auto hw = static_cast<u16>(h);
        const std::vector<std::size_t> claims = claiming_rules(rules, hw);
        ASSERT_EQ(claims.size(), 1u) << "halfword 0x" << std::hex << h;
        ASSERT_EQ(ThumbDecoder::route(hw), claims[0]) << "halfword 0x" << std::hex << h;
        ++claimed[claims[0]];
    }
    for (std::size_t i = 0; i < rules.size(); ++i)
        EXPECT_GT(claimed[i], 0) << "rule never claims a halfword: " << rules[i].name;
}

TEST(DecodeRules, SampledArmWordsAreClaimedByExactlyOneRule) {
    const auto rules = ArmDecoder::rules();
    std::vector<int> claimed(rules.size(), 0);
    for (u32 word : arm_sample()) {
        const std::vector<std::size_t> claims = claiming_rules(rules, word);
        ASSERT_EQ(claims.size(), 1u) << "word 0x" << std::hex << word;
        ASSERT_EQ(ArmDecoder::route(word), claims[0]) << "word 0x" << std::hex << word;
        ++claimed[claims[0]];
    }
    for (std::size_t i = 0; i < rules.size(); ++i)
        EXPECT_GT(claimed[i], 0) << "rule never claims a sampled word: " << rules[i].name;
}

}  // namespace
}  // namespace armv4t
