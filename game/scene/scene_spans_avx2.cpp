// The eight-lane form of the span loops, for processors with AVX2: the same operations in
// the same order in every lane as the four-lane form (no fused multiply-adds: AVX2 alone
// does not enable them).

#include "scene/scene_spans.h"

#if defined(__x86_64__)
#include <immintrin.h>

namespace qelscene::detail {

namespace {

#define SCENE_AVX2 [[gnu::target("avx2")]]

SCENE_AVX2 inline __m256 lane_columns(int k) {
    return _mm256_add_ps(_mm256_set1_ps(static_cast<float>(k)), _mm256_setr_ps(0, 1, 2, 3, 4, 5, 6, 7));
}

// The integer part of v clamped to 0..top, NaN giving 0: max and min take their second
// operand where the comparison fails, as the four-lane selects do.
SCENE_AVX2 inline __m256i texel_coordinate(__m256 v, __m256 top) {
    return _mm256_cvttps_epi32(_mm256_min_ps(_mm256_max_ps(v, _mm256_setzero_ps()), top));
}

// The colours of the texels at offsets `at` (all within the texture). Lane by lane: on the
// processors measured, gathers cost more than the loads.
SCENE_AVX2 inline __m256i texel_colours(const u8* texture, const u32* colours, __m256i at) {
    s32 offsets[8];
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(offsets), at);
    u32 c[8];
    for (int i = 0; i < 8; ++i) c[i] = colours[texture[offsets[i]]];
    return _mm256_setr_epi32(static_cast<int>(c[0]), static_cast<int>(c[1]), static_cast<int>(c[2]),
                             static_cast<int>(c[3]), static_cast<int>(c[4]), static_cast<int>(c[5]),
                             static_cast<int>(c[6]), static_cast<int>(c[7]));
}

SCENE_AVX2 inline __m256i select(__m256i put, __m256i value, __m256i old) {
    return _mm256_or_si256(_mm256_and_si256(put, value), _mm256_andnot_si256(put, old));
}

}  // namespace

SCENE_AVX2 int textured_octets(const SpanTexture& texture, const u32* colours, const Span& span, int lo, int hi,
                               int room, u32* row, float* depth_row) {
    const __m256 last = _mm256_set1_ps(static_cast<float>(hi));
    const __m256 top = _mm256_set1_ps(static_cast<float>(texture.size - 1));
    const __m128i size_shift = _mm_cvtsi32_si128(__builtin_ctz(static_cast<unsigned>(texture.size)));
    const __m256 w0 = _mm256_set1_ps(span.w0), dw = _mm256_set1_ps(span.dw);
    const __m256 uw0 = _mm256_set1_ps(span.uw0), duw = _mm256_set1_ps(span.duw);
    const __m256 vw0 = _mm256_set1_ps(span.vw0), dvw = _mm256_set1_ps(span.dvw);
    int k = lo;
    __m256 kf = lane_columns(k);  // exact: columns are far below 2^24
    for (; k <= hi && k + 7 < room; k += 8, kf = _mm256_add_ps(kf, _mm256_set1_ps(8.0f))) {
        const __m256 w = _mm256_add_ps(w0, _mm256_mul_ps(kf, dw));
        const __m256 d = _mm256_loadu_ps(depth_row + k);
        const __m256 nearer = _mm256_and_ps(_mm256_cmp_ps(d, w, _CMP_LT_OQ), _mm256_cmp_ps(kf, last, _CMP_LE_OQ));
        if (_mm256_movemask_ps(nearer) == 0) continue;
        const __m256i tu = texel_coordinate(_mm256_div_ps(_mm256_add_ps(uw0, _mm256_mul_ps(kf, duw)), w), top);
        const __m256i tv = texel_coordinate(_mm256_div_ps(_mm256_add_ps(vw0, _mm256_mul_ps(kf, dvw)), w), top);
        const __m256i at = _mm256_add_epi32(_mm256_sll_epi32(tv, size_shift), tu);
        // Texel 0 reads colour 0, which no texel colour is (they are all opaque).
        const __m256i colour = texel_colours(texture.texels, colours, at);
        const __m256i opaque = _mm256_xor_si256(_mm256_cmpeq_epi32(colour, _mm256_setzero_si256()), _mm256_set1_epi32(-1));
        const __m256i put = _mm256_and_si256(_mm256_castps_si256(nearer), opaque);
        u32* out = row + k;
        float* depth_out = depth_row + k;
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out),
                            select(put, colour, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(out))));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(depth_out),
                            select(put, _mm256_castps_si256(w), _mm256_castps_si256(d)));
    }
    return k > hi ? k : textured_quads(texture, colours, span, k, hi, room, row, depth_row);
}

SCENE_AVX2 int flat_octets(u32 colour, float w0, float dw, int lo, int hi, int room, u32* row, float* depth_row) {
    const __m256 last = _mm256_set1_ps(static_cast<float>(hi));
    const __m256 start = _mm256_set1_ps(w0), step = _mm256_set1_ps(dw);
    const __m256i colours = _mm256_set1_epi32(static_cast<int>(colour));
    int k = lo;
    __m256 kf = lane_columns(k);  // exact: columns are far below 2^24
    for (; k <= hi && k + 7 < room; k += 8, kf = _mm256_add_ps(kf, _mm256_set1_ps(8.0f))) {
        const __m256 w = _mm256_add_ps(start, _mm256_mul_ps(kf, step));
        const __m256 d = _mm256_loadu_ps(depth_row + k);
        const __m256i put =
            _mm256_castps_si256(_mm256_and_ps(_mm256_cmp_ps(d, w, _CMP_LT_OQ), _mm256_cmp_ps(kf, last, _CMP_LE_OQ)));
        u32* out = row + k;
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(depth_row + k),
                            select(put, _mm256_castps_si256(w), _mm256_castps_si256(d)));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out),
                            select(put, colours, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(out))));
    }
    return k > hi ? k : flat_quads(colour, w0, dw, k, hi, room, row, depth_row);
}

namespace {

// 16-bit channels brightened, v + ((255 - v) * y >> 4), or darkened, v - (v * y >> 4).
SCENE_AVX2 inline __m256i faded(__m256i v, __m256i y, __m256i full, bool brighten) {
    return brighten ? _mm256_add_epi16(v, _mm256_srli_epi16(_mm256_mullo_epi16(_mm256_sub_epi16(full, v), y), 4))
                    : _mm256_sub_epi16(v, _mm256_srli_epi16(_mm256_mullo_epi16(v, y), 4));
}

}  // namespace

SCENE_AVX2 u32* fade_octets(u32* p, const u32* end, u32 mode, u32 evy) {
    const __m256i zero = _mm256_setzero_si256();
    const __m256i y = _mm256_set1_epi16(static_cast<short>(evy));
    const __m256i full = _mm256_set1_epi16(255);
    const __m256i alpha = _mm256_set1_epi32(static_cast<int>(0xFF00'0000u));
    const bool brighten = mode == 2;
    for (; end - p >= 8; p += 8) {
        const __m256i bytes = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
        // Unpacking and packing both work within each 128-bit half: the bytes keep their places.
        const __m256i lo = faded(_mm256_unpacklo_epi8(bytes, zero), y, full, brighten);
        const __m256i hi = faded(_mm256_unpackhi_epi8(bytes, zero), y, full, brighten);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), _mm256_or_si256(_mm256_packus_epi16(lo, hi), alpha));
    }
    return p;
}

namespace {

// 16-bit channels (colour * a + picture * b) >> 4.
SCENE_AVX2 inline __m256i mixed_channels(__m256i colour, __m256i picture, __m256i a, __m256i b) {
    return _mm256_srli_epi16(_mm256_add_epi16(_mm256_mullo_epi16(colour, a), _mm256_mullo_epi16(picture, b)), 4);
}

}  // namespace

SCENE_AVX2 s32 sprite_line_octets(u32* out, const float* depth_row, const u32* line, s32 first, s32 col, s32 last,
                                  s32 width, bool mixes, u32 a, u32 b) {
    const __m256i zero = _mm256_setzero_si256();
    const __m256i source_weight = _mm256_set1_epi16(static_cast<short>(a));
    const __m256i picture_weight = _mm256_set1_epi16(static_cast<short>(b));
    const __m256i alpha = _mm256_set1_epi32(static_cast<int>(0xFF00'0000u));
    for (; col < last && width - col >= 8; col += 8) {
        const __m256i colours = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(line + (col - first)));
        __m256i put = _mm256_xor_si256(_mm256_cmpeq_epi32(colours, zero), _mm256_set1_epi32(-1));
        if (depth_row != nullptr) {
            const __m256 depth = _mm256_loadu_ps(depth_row + col);
            put = _mm256_and_si256(put, _mm256_castps_si256(_mm256_cmp_ps(depth, _mm256_setzero_ps(), _CMP_NEQ_UQ)));
        }
        const __m256i old = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(out + col));
        __m256i value = colours;
        if (mixes) {
            // Unpacking and packing both work within each 128-bit half: the bytes keep their places.
            const __m256i lo = mixed_channels(_mm256_unpacklo_epi8(colours, zero), _mm256_unpacklo_epi8(old, zero),
                                              source_weight, picture_weight);
            const __m256i hi = mixed_channels(_mm256_unpackhi_epi8(colours, zero), _mm256_unpackhi_epi8(old, zero),
                                              source_weight, picture_weight);
            value = _mm256_or_si256(_mm256_packus_epi16(lo, hi), alpha);
        }
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + col), select(put, value, old));
    }
    return col;
}

#undef SCENE_AVX2

}  // namespace qelscene::detail

#endif
