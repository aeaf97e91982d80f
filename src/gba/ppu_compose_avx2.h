// The AVX2 forms of the native line's passes that the compiler does not vectorise by itself:
// text rows, sprite rows and the RGB888 row. Only the AVX2 build of the line (ppu_compose.cpp) calls
// them; the portable passes beside them give the same bytes.
#pragma once

#if defined(__x86_64__) && defined(__GNUC__)

#include <immintrin.h>

#include <bit>

#include "gba/ppu_background_rows.h"
#include "gba/ppu_sprite_rows.h"

namespace gba::ppu_detail::avx2 {

// Entries 8q to 8q + 7 of two map rows of 32 laid end to end, widened to 32 bits.
[[gnu::target("avx2")]] static inline __m256i eight_map_entries(const u8* first_row, const u8* next_row, unsigned q) {
    const u8* from = q < 4 ? first_row + 16 * q : next_row + 16 * (q - 4);
    return _mm256_cvtepu16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(from)));
}

// The map entries of a text row's 32 tiles from `column` on, eight at a time, widened to 32
// bits. They are the first screen block's row from its place in it, then the next block's
// row (the same block in a 32-wide map); of the two rows laid end to end, eight entries at a
// time come from two loads of eight, each moved into place.
struct MapEntryRun {
    const u8* first_row;
    const u8* next_row;
    unsigned skip;
    __m256i lane_in_eight;
    __m256i from_next_eight;

    [[gnu::target("avx2")]] MapEntryRun(const u8* vram, u32 row_base, unsigned column, unsigned columns_mask)
        : first_row(vram + row_base + (column & 32) * 64),
          next_row(vram + row_base + (((column | 31) + 1) & columns_mask & 32) * 64),
          skip(column & 31) {
        const __m256i shifted = _mm256_add_epi32(_mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7),
                                                 _mm256_set1_epi32(static_cast<int>(skip & 7)));
        lane_in_eight = _mm256_and_si256(shifted, _mm256_set1_epi32(7));
        from_next_eight = _mm256_cmpgt_epi32(shifted, _mm256_set1_epi32(7));
    }

    // Entries 8g to 8g + 7 of the run.
    [[gnu::target("avx2")]] __m256i group(unsigned g) const {
        const unsigned q = skip / 8 + g;
        return _mm256_blendv_epi8(
            _mm256_permutevar8x32_epi32(eight_map_entries(first_row, next_row, q), lane_in_eight),
            _mm256_permutevar8x32_epi32(eight_map_entries(first_row, next_row, q + 1), lane_in_eight), from_next_eight);
    }
};

// All ones in the 32-bit lanes of `e` that have `bit`.
[[gnu::target("avx2")]] static inline __m256i lanes_with(__m256i e, int bit) {
    const __m256i b = _mm256_set1_epi32(bit);
    return _mm256_cmpeq_epi32(_mm256_and_si256(e, b), b);
}

// Where the tile rows of eight map entries start: tile number << `tile_shift` plus the row's
// offset, `flipped_row` for vertically flipped tiles.
[[gnu::target("avx2")]] static inline __m256i tile_row_addresses(__m256i e, int tile_shift, __m256i row,
                                                                 __m256i flipped_row) {
    const __m256i tile = _mm256_and_si256(e, _mm256_set1_epi32(0x3FF));
    return _mm256_add_epi32(_mm256_sll_epi32(tile, _mm_cvtsi32_si128(tile_shift)),
                            _mm256_blendv_epi8(row, flipped_row, lanes_with(e, 0x800)));
}

// A shuffle that reverses the bytes of each 64-bit lane.
[[gnu::target("avx2")]] static inline __m256i reverse_eights() {
    return _mm256_setr_epi8(7, 6, 5, 4, 3, 2, 1, 0, 15, 14, 13, 12, 11, 10, 9, 8,  //
                            7, 6, 5, 4, 3, 2, 1, 0, 15, 14, 13, 12, 11, 10, 9, 8);
}

// text_tile_rows<false> (ppu_background_rows.h), eight tiles at a time: eight map entries,
// then one gather of their tiles' rows, the nibbles spread to bytes, flipped tiles' bytes
// reversed and the banks laid above them. All 4bpp rows lie inside VRAM.
[[gnu::target("avx2")]] static inline void text_rows_4bpp(u8* index, const u8* vram, u32 char_base, u32 row_base,
                                                          unsigned hofs, unsigned y, unsigned columns_mask) {
    const int x = -static_cast<int>(hofs & 7);
    // The 32 tiles from column x (at least -7) end by x + 256, inside the plane's tail.
    static_assert(kPlaneGuard + kScreenWidth + kPlaneGuard + kPlaneTail >= kPlaneGuard + 256);
    const MapEntryRun run(vram, row_base, (hofs >> 3) & columns_mask, columns_mask);
    u8* rows = index + x;
    const auto* tile_rows = reinterpret_cast<const int*>(vram + char_base);
    const __m256i row = _mm256_set1_epi32(static_cast<int>((y & 7) * 4));
    const __m256i flipped_row = _mm256_set1_epi32(static_cast<int>((7 - (y & 7)) * 4));
    const __m256i nibble = _mm256_set1_epi8(0x0F);
    const __m256i reverse = reverse_eights();
    const __m256i spread_bank = _mm256_setr_epi8(0, 0, 0, 0, 0, 0, 0, 0, 8, 8, 8, 8, 8, 8, 8, 8,  //
                                                 0, 0, 0, 0, 0, 0, 0, 0, 8, 8, 8, 8, 8, 8, 8, 8);
    for (unsigned g = 0; g < 4; ++g) {
        const __m256i e = run.group(g);
        const __m256i address = tile_row_addresses(e, 5, row, flipped_row);
        const __m256i bits = _mm256_i32gather_epi32(tile_rows, address, 1);
        const __m256i low = _mm256_and_si256(bits, nibble);
        const __m256i high = _mm256_and_si256(_mm256_srli_epi16(bits, 4), nibble);
        // Per 128-bit half: unpacklo gives tiles 0, 1 (4, 5), unpackhi tiles 2, 3 (6, 7).
        const __m256i a = _mm256_unpacklo_epi8(low, high);
        const __m256i b = _mm256_unpackhi_epi8(low, high);
        const __m256i hflip = lanes_with(e, 0x400);
        const __m256i bank = _mm256_slli_epi32(_mm256_srli_epi32(e, 12), 4);
        const __m256i halves[2] = {_mm256_permute2x128_si256(a, b, 0x20), _mm256_permute2x128_si256(a, b, 0x31)};
        for (unsigned h = 0; h < 2; ++h) {
            const __m128i flip4 = h == 0 ? _mm256_castsi256_si128(hflip) : _mm256_extracti128_si256(hflip, 1);
            const __m128i bank4 = h == 0 ? _mm256_castsi256_si128(bank) : _mm256_extracti128_si256(bank, 1);
            const __m256i texels = halves[h];
            const __m256i shown = _mm256_blendv_epi8(texels, _mm256_shuffle_epi8(texels, reverse),
                                                     _mm256_cvtepi32_epi64(flip4));
            const __m256i banks = _mm256_shuffle_epi8(_mm256_cvtepu32_epi64(bank4), spread_bank);
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(rows + 64 * g + 32 * h), _mm256_or_si256(shown, banks));
        }
    }
}

// text_tile_rows<true>, four tiles a gather: the eight-byte rows of eight map entries in two
// gathers, flipped tiles' bytes reversed. A row past the end of VRAM (high tiles from
// character base 0xC000) is not read and stays transparent.
[[gnu::target("avx2")]] static inline void text_rows_8bpp(u8* index, const u8* vram, u32 char_base, u32 row_base,
                                                          unsigned hofs, unsigned y, unsigned columns_mask) {
    const int x = -static_cast<int>(hofs & 7);
    const MapEntryRun run(vram, row_base, (hofs >> 3) & columns_mask, columns_mask);
    u8* rows = index + x;
    const auto* tile_rows = reinterpret_cast<const long long*>(vram);
    const __m256i row = _mm256_set1_epi32(static_cast<int>(char_base + (y & 7) * 8));
    const __m256i flipped_row = _mm256_set1_epi32(static_cast<int>(char_base + (7 - (y & 7)) * 8));
    // A row inside VRAM starts at least 8 bytes before its end.
    const __m256i rows_end = _mm256_set1_epi32(static_cast<int>(kVramBytes - 7));
    const __m256i reverse = reverse_eights();
    for (unsigned g = 0; g < 4; ++g) {
        const __m256i e = run.group(g);
        const __m256i address = tile_row_addresses(e, 6, row, flipped_row);
        const __m256i inside = _mm256_cmpgt_epi32(rows_end, address);
        const __m256i hflip = lanes_with(e, 0x400);
        for (unsigned h = 0; h < 2; ++h) {
            const __m128i address4 = h == 0 ? _mm256_castsi256_si128(address) : _mm256_extracti128_si256(address, 1);
            const __m128i inside4 = h == 0 ? _mm256_castsi256_si128(inside) : _mm256_extracti128_si256(inside, 1);
            const __m128i flip4 = h == 0 ? _mm256_castsi256_si128(hflip) : _mm256_extracti128_si256(hflip, 1);
            const __m256i texels = _mm256_mask_i32gather_epi64(_mm256_setzero_si256(), tile_rows, address4,
                                                               _mm256_cvtepi32_epi64(inside4), 1);
            const __m256i shown = _mm256_blendv_epi8(texels, _mm256_shuffle_epi8(texels, reverse),
                                                     _mm256_cvtepi32_epi64(flip4));
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(rows + 64 * g + 32 * h), shown);
        }
    }
}

// Both text row walks for draw_text_background.
struct TextRows {
    template <bool Bpp8>
    [[gnu::target("avx2")]] void operator()(std::bool_constant<Bpp8>, u8* index, const u8* vram, u32 char_base,
                                            u32 row_base, unsigned hofs, unsigned y, unsigned columns_mask) const {
        if constexpr (Bpp8) {
            text_rows_8bpp(index, vram, char_base, row_base, hofs, y, columns_mask);
        } else {
            text_rows_4bpp(index, vram, char_base, row_base, hofs, y, columns_mask);
        }
    }
};

// Offers eight keys to eight lanes of the sprite planes; `hidden` (kNoSprite where the window
// hides sprites) may be null.
[[gnu::target("avx2")]] static inline void offer_keys(u32* top, u32* second, const u32* hidden, __m256i key) {
    auto* lanes_top = reinterpret_cast<__m256i*>(top);
    auto* lanes_second = reinterpret_cast<__m256i*>(second);
    if (hidden != nullptr) key = _mm256_or_si256(key, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(hidden)));
    const __m256i near = _mm256_loadu_si256(lanes_top);
    const __m256i next = _mm256_loadu_si256(lanes_second);
    _mm256_storeu_si256(lanes_top, _mm256_min_epi32(key, near));
    _mm256_storeu_si256(lanes_second, _mm256_min_epi32(_mm256_max_epi32(key, near), next));
}

// Keys of eight texels: `base` with the texel, kNoSprite where it is 0.
[[gnu::target("avx2")]] static inline __m256i texel_keys(__m256i texels, __m256i base) {
    return _mm256_blendv_epi8(_mm256_or_si256(texels, base), _mm256_set1_epi32(static_cast<int>(kNoSprite)),
                              _mm256_cmpeq_epi32(texels, _mm256_setzero_si256()));
}

// offer_regular_row (ppu_sprite_rows.h), a tile row of eight lanes at a time, built for the
// bit depth and the flip: a 4bpp row's four bytes go to eight lanes (each byte twice, in the
// flipped order for a flipped tile) and each lane shifts its nibble down; an 8bpp row's bytes
// are reversed for a flipped tile.
template <bool Bpp8, bool HFlip>
[[gnu::target("avx2")]] static inline void offer_regular_tiles(u32* top, u32* second, const u32* hidden,
                                                                const RegularRow& r, const u8* vram) {
    const __m256i base = _mm256_set1_epi32(static_cast<int>(r.base));
    const __m128i spread = HFlip ? _mm_setr_epi8(3, 3, 2, 2, 1, 1, 0, 0, -1, -1, -1, -1, -1, -1, -1, -1)
                                 : _mm_setr_epi8(0, 0, 1, 1, 2, 2, 3, 3, -1, -1, -1, -1, -1, -1, -1, -1);
    const __m256i nibble_shift = HFlip ? _mm256_setr_epi32(4, 0, 4, 0, 4, 0, 4, 0) : _mm256_setr_epi32(0, 4, 0, 4, 0, 4, 0, 4);
    const __m128i reverse = _mm_setr_epi8(7, 6, 5, 4, 3, 2, 1, 0, -1, -1, -1, -1, -1, -1, -1, -1);
    const __m256i nibble = _mm256_set1_epi32(0x0F);
    constexpr u32 kRowBytes = Bpp8 ? 8 : 4;
    for (int t = r.first_shown; t < r.end_shown; ++t) {
        const int source = HFlip ? r.tiles - 1 - t : t;
        const u32 address = r.first_tile + static_cast<u32>(source) * r.stride;
        // A row past the end of VRAM is transparent.
        __m128i row = _mm_setzero_si128();
        if (address + kRowBytes <= kVramBytes) {
            row = Bpp8 ? _mm_loadl_epi64(reinterpret_cast<const __m128i*>(vram + address))
                       : _mm_cvtsi32_si128(static_cast<int>(load32(vram, address)));
        }
        __m256i texels;
        if constexpr (Bpp8) {
            texels = _mm256_cvtepu8_epi32(HFlip ? _mm_shuffle_epi8(row, reverse) : row);
        } else {
            texels = _mm256_and_si256(_mm256_srlv_epi32(_mm256_cvtepu8_epi32(_mm_shuffle_epi8(row, spread)), nibble_shift),
                                      nibble);
        }
        offer_keys(top + 8 * t, second + 8 * t, hidden != nullptr ? hidden + 8 * t : nullptr, texel_keys(texels, base));
    }
}

[[gnu::target("avx2")]] static inline void offer_regular_row(u32* top, u32* second, const u32* hidden,
                                                              const RegularRow& r, const u8* vram) {
    if (r.bpp8) {
        if (r.hflip) {
            offer_regular_tiles<true, true>(top, second, hidden, r, vram);
        } else {
            offer_regular_tiles<true, false>(top, second, hidden, r, vram);
        }
    } else if (r.hflip) {
        offer_regular_tiles<false, true>(top, second, hidden, r, vram);
    } else {
        offer_regular_tiles<false, false>(top, second, hidden, r, vram);
    }
}

// decode_affine_row (ppu_sprite_rows.h) for the eight-lane groups [first, end) of the box
// row, eight texels a gather, offered as they come. Each texel is read from the aligned word
// holding it, so that no read passes the end of VRAM.
template <bool Bpp8, bool Map1D>
[[gnu::target("avx2")]] static inline void offer_affine_groups(u32* top, u32* second, const u32* hidden,
                                                               const SpriteEntry& e, int ly, const u8* vram, int first,
                                                               int end) {
    const s32 dy = ly - e.box_height / 2;
    const s32 half = e.box_width / 2;
    const s32 u = dy * e.pb - half * e.pa + 8 * first * e.pa;
    const s32 v = dy * e.pd - half * e.pc + 8 * first * e.pc;
    const __m256i steps = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
    __m256i us = _mm256_add_epi32(_mm256_set1_epi32(u), _mm256_mullo_epi32(steps, _mm256_set1_epi32(e.pa)));
    __m256i vs = _mm256_add_epi32(_mm256_set1_epi32(v), _mm256_mullo_epi32(steps, _mm256_set1_epi32(e.pc)));
    const __m256i u_step = _mm256_set1_epi32(8 * e.pa);
    const __m256i v_step = _mm256_set1_epi32(8 * e.pc);
    const __m256i half_width = _mm256_set1_epi32(e.width / 2);
    const __m256i half_height = _mm256_set1_epi32(e.height / 2);
    const __m256i last_x = _mm256_set1_epi32(e.width - 1);
    const __m256i last_y = _mm256_set1_epi32(e.height - 1);
    const __m256i seven = _mm256_set1_epi32(7);
    // In 1D mapping a sprite row of tiles is width / 8 tiles, a power of two.
    const __m128i row_tiles_shift = _mm_cvtsi32_si128(std::countr_zero(static_cast<unsigned>(e.width / 8)));
    const __m256i tile_base = _mm256_set1_epi32(static_cast<int>(kObjTileBase + e.tile * 32));
    const __m256i vram_end = _mm256_set1_epi32(static_cast<int>(kVramBytes));
    const __m256i base = _mm256_set1_epi32(static_cast<int>(affine_row_base(e)));
    const __m256i texel_mask = _mm256_set1_epi32(Bpp8 ? 0xFF : 0x0F);
    const auto* words = reinterpret_cast<const int*>(vram);
    for (int g = first; g < end; ++g, us = _mm256_add_epi32(us, u_step), vs = _mm256_add_epi32(vs, v_step)) {
        const __m256i tx = _mm256_add_epi32(half_width, _mm256_srai_epi32(us, 8));
        const __m256i ty = _mm256_add_epi32(half_height, _mm256_srai_epi32(vs, 8));
        // Inside the sprite where 0 <= tx < width and 0 <= ty < height (unsigned compares).
        const __m256i inside = _mm256_and_si256(_mm256_cmpeq_epi32(_mm256_min_epu32(tx, last_x), tx),
                                                _mm256_cmpeq_epi32(_mm256_min_epu32(ty, last_y), ty));
        const __m256i row_in_tile = _mm256_slli_epi32(_mm256_and_si256(ty, seven), Bpp8 ? 3 : 2);
        const __m256i column_in_tile = Bpp8 ? _mm256_and_si256(tx, seven)
                                            : _mm256_srli_epi32(_mm256_and_si256(tx, seven), 1);
        const __m256i tile_y = _mm256_srli_epi32(ty, 3);
        const __m256i tile_x = _mm256_srli_epi32(tx, 3);
        __m256i address;
        if constexpr (Map1D) {
            const __m256i n = _mm256_add_epi32(_mm256_sll_epi32(tile_y, row_tiles_shift), tile_x);
            address = _mm256_add_epi32(tile_base, _mm256_slli_epi32(n, Bpp8 ? 6 : 5));
        } else {
            // The tile sheet is 32 tiles (1 KiB) wide.
            address = _mm256_add_epi32(_mm256_add_epi32(tile_base, _mm256_slli_epi32(tile_y, 10)),
                                       _mm256_slli_epi32(tile_x, Bpp8 ? 6 : 5));
        }
        address = _mm256_add_epi32(address, _mm256_add_epi32(row_in_tile, column_in_tile));
        const __m256i read = _mm256_and_si256(inside, _mm256_cmpgt_epi32(vram_end, address));
        const __m256i word =
            _mm256_mask_i32gather_epi32(_mm256_setzero_si256(), words, _mm256_srli_epi32(address, 2), read, 4);
        // The byte's place in its word; in 4bpp odd texels are the high nibble.
        __m256i shift = _mm256_slli_epi32(_mm256_and_si256(address, _mm256_set1_epi32(3)), 3);
        if constexpr (!Bpp8) {
            shift = _mm256_add_epi32(shift, _mm256_slli_epi32(_mm256_and_si256(tx, _mm256_set1_epi32(1)), 2));
        }
        const __m256i texels = _mm256_and_si256(_mm256_srlv_epi32(word, shift), texel_mask);
        offer_keys(top + 8 * g, second + 8 * g, hidden != nullptr ? hidden + 8 * g : nullptr, texel_keys(texels, base));
    }
}

// The sprite rows of draw_indexed_line_sprites.
struct SpriteRows {
    [[gnu::target("avx2")]] void regular(u32* top, u32* second, const u32* hidden, const RegularRow& r,
                                         const u8* vram) const {
        avx2::offer_regular_row(top, second, hidden, r, vram);
    }
    [[gnu::target("avx2")]] void affine(u32* top, u32* second, const u32* hidden, const SpriteEntry& e, int ly,
                                        bool map_1d, const u8* vram, int first, int end) const {
        if (e.bpp8) {
            if (map_1d) {
                offer_affine_groups<true, true>(top, second, hidden, e, ly, vram, first, end);
            } else {
                offer_affine_groups<true, false>(top, second, hidden, e, ly, vram, first, end);
            }
        } else if (map_1d) {
            offer_affine_groups<false, true>(top, second, hidden, e, ly, vram, first, end);
        } else {
            offer_affine_groups<false, false>(top, second, hidden, e, ly, vram, first, end);
        }
    }
};

// The words of 32 columns' feed places (`word_low` and `word_high` hold each place's word's
// two bytes), the low byte masked by `keep`, as 16-bit lanes in column order.
[[gnu::target("avx2")]] static inline void store_place_words(u16* out, __m256i place, __m256i word_low,
                                                             __m256i word_high, __m256i keep) {
    const __m256i lo = _mm256_and_si256(_mm256_shuffle_epi8(word_low, place), keep);
    const __m256i hi = _mm256_shuffle_epi8(word_high, place);
    const __m256i a = _mm256_unpacklo_epi8(lo, hi);
    const __m256i b = _mm256_unpackhi_epi8(lo, hi);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), _mm256_permute2x128_si256(a, b, 0x20));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 16), _mm256_permute2x128_si256(a, b, 0x31));
}

// 32 byte lanes widened to 16 bits.
[[gnu::target("avx2")]] static inline void store_widened(u16* out, __m256i bytes) {
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), _mm256_cvtepu8_epi16(_mm256_castsi256_si128(bytes)));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 16), _mm256_cvtepu8_epi16(_mm256_extracti128_si256(bytes, 1)));
}

// offer_backgrounds (ppu_compose.cpp), 32 columns at a time in byte lanes: per column the
// palette index and the feed place (0-3 the layers, 4 the backdrop, 5 empty) of the nearest
// two candidates, the places' words looked up at the end. The last step overlaps the one
// before it, so that every store stays inside the line's 240 columns.
template <unsigned Layers, bool Second>
[[gnu::target("avx2")]] static inline void offer_backgrounds(const LayerFeed (&feed)[4], u16 backdrop_word,
                                                              const u8* mask, u16* top_index, u16* top_word,
                                                              u16* second_index, u16* second_word) {
    static_assert(kScreenWidth % 16 == 0 && kScreenWidth > 32);
    constexpr unsigned kBackdrop = 4;
    constexpr unsigned kEmpty = 5;
    u8 low[16] = {};
    u8 high[16] = {};
    for (unsigned k = 0; k < 6; ++k) {
        const u16 word = k < 4 ? feed[k].word : k == kBackdrop ? backdrop_word : kEmptyWord;
        low[k] = static_cast<u8>(word);
        high[k] = static_cast<u8>(word >> 8);
    }
    const __m256i word_low = _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(low)));
    const __m256i word_high = _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(high)));
    __m256i opaque[4];
    __m256i window_bit[4];
    for (unsigned k = 0; k < 4; ++k) {
        opaque[k] = _mm256_set1_epi8(static_cast<char>(feed[k].opaque_mask));
        window_bit[k] = _mm256_set1_epi8(static_cast<char>(feed[k].window_bit));
    }
    const __m256i zero = _mm256_setzero_si256();
    for (unsigned x = 0;; x += 32) {
        if (x + 32 > kScreenWidth) x = kScreenWidth - 32;
        const __m256i window = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(mask + x));
        __m256i ti = zero;
        __m256i tp = _mm256_set1_epi8(kBackdrop);
        __m256i si = zero;
        __m256i sp = _mm256_set1_epi8(kEmpty);
        for (unsigned k = 4 - Layers; k < 4; ++k) {
            const __m256i index = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(feed[k].index + x));
            const __m256i off = _mm256_or_si256(_mm256_cmpeq_epi8(_mm256_and_si256(index, opaque[k]), zero),
                                                _mm256_cmpeq_epi8(_mm256_and_si256(window, window_bit[k]), zero));
            if constexpr (Second) {
                si = _mm256_blendv_epi8(ti, si, off);
                sp = _mm256_blendv_epi8(tp, sp, off);
            }
            ti = _mm256_blendv_epi8(index, ti, off);
            tp = _mm256_blendv_epi8(_mm256_set1_epi8(static_cast<char>(k)), tp, off);
        }
        // Backgrounds and the backdrop are first targets only where the window has bit 5.
        const __m256i keep = _mm256_or_si256(_mm256_set1_epi8(static_cast<char>(~kFlagFirstTarget & 0xFF)),
                                             _mm256_and_si256(_mm256_srli_epi16(window, 5),
                                                              _mm256_set1_epi8(kFlagFirstTarget)));
        store_widened(top_index + x, ti);
        store_place_words(top_word + x, tp, word_low, word_high, keep);
        if constexpr (Second) {
            store_widened(second_index + x, si);
            store_place_words(second_word + x, sp, word_low, word_high, keep);
        }
        if (x + 32 == kScreenWidth) break;
    }
}

// palette_colours (ppu_compose.cpp), eight columns a step: the indices in two loads, each
// colour loaded into its lane, one store.
[[gnu::target("avx2")]] static inline void palette_colours(u16* plane, const u8* palette) {
    static_assert(kScreenWidth % 8 == 0);
    for (unsigned x = 0; x < kScreenWidth; x += 8) {
        const u64 low = load64(reinterpret_cast<const u8*>(plane + x), 0);
        const u64 high = load64(reinterpret_cast<const u8*>(plane + x), 8);
        __m128i colours = _mm_cvtsi32_si128(bg_colour(palette, low & 0xFFFF));
        colours = _mm_insert_epi16(colours, bg_colour(palette, (low >> 16) & 0xFFFF), 1);
        colours = _mm_insert_epi16(colours, bg_colour(palette, (low >> 32) & 0xFFFF), 2);
        colours = _mm_insert_epi16(colours, bg_colour(palette, low >> 48), 3);
        colours = _mm_insert_epi16(colours, bg_colour(palette, high & 0xFFFF), 4);
        colours = _mm_insert_epi16(colours, bg_colour(palette, (high >> 16) & 0xFFFF), 5);
        colours = _mm_insert_epi16(colours, bg_colour(palette, (high >> 32) & 0xFFFF), 6);
        colours = _mm_insert_epi16(colours, bg_colour(palette, high >> 48), 7);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(plane + x), colours);
    }
}

// Sixteen 32-bit lanes (two vectors) narrowed to 16 bits, in column order; every lane fits.
[[gnu::target("avx2")]] static inline __m256i narrow_words(__m256i first, __m256i second) {
    return _mm256_permute4x64_epi64(_mm256_packus_epi32(first, second), 0xD8);
}

// merge_sprite_column (ppu_internal.h) for the columns [first, end), sixteen at a time; both
// multiples of 16 inside the screen, over sprite lanes that the line cleared.
[[gnu::target("avx2")]] static inline void merge_sprite_columns(const u32* keys, const u32* next_keys, u16 fixed,
                                                                 u16* top_colour, u16* top_word, u16* second_colour,
                                                                 u16* second_word, unsigned first, unsigned end) {
    const __m256i last_rank = _mm256_set1_epi32(rank10(kRankEmpty));
    const __m256i fixed_flags = _mm256_set1_epi32(fixed);
    const __m256i first_target = _mm256_set1_epi32(kFlagFirstTarget);
    const __m256i colour_bits = _mm256_set1_epi32(0xFFFF);
    const __m256i sprite_flag = _mm256_set1_epi16(kFlagSprite);
    for (unsigned x = first; x < end; x += 16) {
        __m256i word32[2];
        __m256i next32[2];
        __m256i colour32[2];
        for (unsigned h = 0; h < 2; ++h) {
            const __m256i key = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(keys + x + 8 * h));
            const __m256i next = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(next_keys + x + 8 * h));
            const __m256i rank = _mm256_min_epu32(_mm256_srli_epi32(key, 17), last_rank);
            // The semi-transparent bit makes the sprite a first target.
            word32[h] = _mm256_or_si256(_mm256_slli_epi32(rank, kRankShift),
                                        _mm256_or_si256(fixed_flags, _mm256_and_si256(_mm256_srli_epi32(key, 16), first_target)));
            next32[h] = _mm256_slli_epi32(_mm256_min_epu32(_mm256_srli_epi32(next, 17), last_rank), kRankShift);
            colour32[h] = _mm256_and_si256(key, colour_bits);
        }
        const __m256i word = narrow_words(word32[0], word32[1]);
        const __m256i next = narrow_words(next32[0], next32[1]);
        const __m256i colour = narrow_words(colour32[0], colour32[1]);
        const __m256i tc = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(top_colour + x));
        const __m256i tw = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(top_word + x));
        const __m256i sc = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(second_colour + x));
        const __m256i sw = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(second_word + x));
        // Words stay below 2^13, so they compare as signed lanes.
        const __m256i front = _mm256_cmpgt_epi16(tw, word);
        const __m256i next_sprite = _mm256_cmpgt_epi16(tw, next);
        const __m256i sprite_second = _mm256_cmpgt_epi16(sw, word);
        const __m256i behind_colour = _mm256_blendv_epi8(sc, colour, sprite_second);
        const __m256i behind_word = _mm256_blendv_epi8(sw, word, sprite_second);
        const __m256i displaced_word = _mm256_blendv_epi8(tw, _mm256_or_si256(next, sprite_flag), next_sprite);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(second_colour + x), _mm256_blendv_epi8(behind_colour, tc, front));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(second_word + x), _mm256_blendv_epi8(behind_word, displaced_word, front));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(top_colour + x), _mm256_blendv_epi8(tc, colour, front));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(top_word + x), _mm256_blendv_epi8(tw, word, front));
    }
}

// The shown colours as 240 RGB888 pixels (rgb888 in ppu_internal.h), sixteen at a time: each
// 5-bit channel c widened as (c x 33) >> 2, which is (c << 3) | (c >> 2); red and green
// paired in one 16-bit lane, then each eight pixels' 24 bytes gathered by two shuffles of the
// pairs and two of the blues, stored as 16 and 8 bytes.
// The low five bits of each 16-bit lane widened to eight.
[[gnu::target("avx2")]] static inline __m256i widened_channel(__m256i bits) {
    const __m256i channel = _mm256_and_si256(bits, _mm256_set1_epi16(0x1F));
    return _mm256_srli_epi16(_mm256_mullo_epi16(channel, _mm256_set1_epi16(33)), 2);
}

[[gnu::target("avx2")]] static inline void write_rgb_row(u8* row, const u16* shown) {
    static_assert(kScreenWidth % 16 == 0);
    const __m256i pairs_first = _mm256_setr_epi8(0, 1, -1, 2, 3, -1, 4, 5, -1, 6, 7, -1, 8, 9, -1, 10,  //
                                                 0, 1, -1, 2, 3, -1, 4, 5, -1, 6, 7, -1, 8, 9, -1, 10);
    const __m256i blues_first = _mm256_setr_epi8(-1, -1, 0, -1, -1, 2, -1, -1, 4, -1, -1, 6, -1, -1, 8, -1,  //
                                                 -1, -1, 0, -1, -1, 2, -1, -1, 4, -1, -1, 6, -1, -1, 8, -1);
    const __m256i pairs_last = _mm256_setr_epi8(11, -1, 12, 13, -1, 14, 15, -1, -1, -1, -1, -1, -1, -1, -1, -1,  //
                                                11, -1, 12, 13, -1, 14, 15, -1, -1, -1, -1, -1, -1, -1, -1, -1);
    const __m256i blues_last = _mm256_setr_epi8(-1, 10, -1, -1, 12, -1, -1, 14, -1, -1, -1, -1, -1, -1, -1, -1,  //
                                                -1, 10, -1, -1, 12, -1, -1, 14, -1, -1, -1, -1, -1, -1, -1, -1);
    for (unsigned x = 0; x < kScreenWidth; x += 16) {
        const __m256i c = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(shown + x));
        const __m256i green = widened_channel(_mm256_srli_epi16(c, 5));
        const __m256i red_green = _mm256_or_si256(widened_channel(c), _mm256_slli_epi16(green, 8));
        const __m256i blue = widened_channel(_mm256_srli_epi16(c, 10));
        const __m256i first = _mm256_or_si256(_mm256_shuffle_epi8(red_green, pairs_first),
                                              _mm256_shuffle_epi8(blue, blues_first));
        const __m256i last = _mm256_or_si256(_mm256_shuffle_epi8(red_green, pairs_last),
                                             _mm256_shuffle_epi8(blue, blues_last));
        u8* out = row + x * 3;
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm256_castsi256_si128(first));
        _mm_storel_epi64(reinterpret_cast<__m128i*>(out + 16), _mm256_castsi256_si128(last));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 24), _mm256_extracti128_si256(first, 1));
        _mm_storel_epi64(reinterpret_cast<__m128i*>(out + 40), _mm256_extracti128_si256(last, 1));
    }
}

}  // namespace gba::ppu_detail::avx2

#endif
