// Routing tables of the ARM and THUMB decoders: one rule per encoding, written as a bit pattern
// and tried in precedence order (the first rule whose fixed bits match decides). Used by the
// decoders and by the tests that check the tables; everything here is constant data.
#pragma once

#include <array>
#include <cstddef>
#include <type_traits>

#include "armv4t/instr.h"

namespace armv4t {

// A pattern is written most significant bit first: '0' and '1' are bits the rule tests, any
// other letter names a field the rule does not test, and spaces only group bits for reading.
struct BitPattern {
    u32 mask = 0;
    u32 value = 0;
    int width = 0;  // number of bit characters
};

constexpr BitPattern parse_bit_pattern(const char* text) {
    BitPattern p;
    for (; *text != '\0'; ++text) {
        if (*text == ' ') continue;
        p.mask <<= 1;
        p.value <<= 1;
        ++p.width;
        if (*text == '0' || *text == '1') {
            p.mask |= 1;
            p.value |= (*text == '1') ? 1u : 0u;
        }
    }
    return p;
}

template <typename Word>
struct DecodeRule {
    using Handler = Instr (*)(Word, u32) noexcept;

    const char* pattern;
    const char* name;
    Handler decode;
    Word mask;
    Word value;

    constexpr bool matches(Word word) const { return (word & mask) == value; }
};

template <typename Word>
constexpr DecodeRule<Word> decode_rule(const char* pattern, const char* name,
                                       typename DecodeRule<Word>::Handler decode) {
    const BitPattern p = parse_bit_pattern(pattern);
    return {pattern, name, decode, static_cast<Word>(p.mask), static_cast<Word>(p.value)};
}

template <typename Word, std::size_t N>
constexpr bool patterns_have_width(const std::array<DecodeRule<Word>, N>& rules) {
    for (const auto& r : rules)
        if (parse_bit_pattern(r.pattern).width != 8 * static_cast<int>(sizeof(Word))) return false;
    return true;
}

// A word's route starts at the first rule that agrees with its key bits (a few bits that
// separate most encodings); only rules that also test other bits make the search go on. This
// keeps a decode to one or two pattern tests while the table stays the single source of truth.
template <std::size_t Keys, typename Word, std::size_t N, typename KeyToWord>
constexpr std::array<u8, Keys> route_starts(const std::array<DecodeRule<Word>, N>& rules,
                                            Word key_mask, KeyToWord key_to_word) {
    static_assert(N < 255, "rule index must fit a byte");
    std::array<u8, Keys> starts{};
    for (std::size_t key = 0; key < Keys; ++key) {
        const Word word = key_to_word(static_cast<u32>(key));
        std::size_t i = 0;
        while (i < N && ((word ^ rules[i].value) & rules[i].mask & key_mask) != 0) ++i;
        starts[key] = static_cast<u8>(i);
    }
    return starts;
}

// The index of the rule that claims `word`, or N when no rule does.
template <typename Word, std::size_t N>
constexpr std::size_t route_from(const std::array<DecodeRule<Word>, N>& rules, std::size_t start,
                                 Word word) {
    for (std::size_t i = start; i < N; ++i)
        if (rules[i].matches(word)) return i;
    return N;
}

// Field extraction shared by the decoders.
namespace bits {

constexpr u32 field(u32 word, int low, int count) { return (word >> low) & ((1u << count) - 1); }
constexpr u8 bit(u32 word, int n) { return static_cast<u8>((word >> n) & 1u); }
constexpr u8 reg4(u32 word, int low) { return static_cast<u8>(field(word, low, 4)); }
constexpr u8 reg3(u32 word, int low) { return static_cast<u8>(field(word, low, 3)); }
constexpr u32 sign_extend(u32 value, int width) {
    const u32 sign = 1u << (width - 1);
    return (value ^ sign) - sign;
}

}  // namespace bits

// R15 written by data processing, a load or a block load: the target is known only at run time.
constexpr void mark_pc_from_data(Instr& r) {
    r.writes_pc = 1;
    r.indirect = 1;
    r.pc_from_data = 1;
}

// A block load that lists R15, or lists nothing (the hardware then transfers R15 alone), ends
// the routine as a return.
constexpr void mark_block_load_flow(Instr& r) {
    if (r.block_load && (r.reg_list == 0 || (r.reg_list & 0x8000) != 0)) {
        mark_pc_from_data(r);
        r.is_return = 1;
    }
}

}  // namespace armv4t
