// The eight-lane form of the span loops, for processors with AVX2: the same operations in
// the same order in every lane as the four-lane form (no fused multiply-adds: AVX2 alone
// does not enable them), texels and colours read by gathers.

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

// Texels at offsets `at` (all within the texture): four bytes at a time where three bytes
// of padding follow the texture, else one by one.
SCENE_AVX2 inline __m256i fetch_texels(const SpanTexture& texture, __m256i at) {
    if (texture.padded) {
        const __m256i words = _mm256_i32gather_epi32(reinterpret_cast<const int*>(texture.texels), at, 1);
        return _mm256_and_si256(words, _mm256_set1_epi32(0xFF));
    }
    alignas(32) s32 offsets[8];
    _mm256_store_si256(reinterpret_cast<__m256i*>(offsets), at);
    alignas(32) s32 texels[8];
    for (int i = 0; i < 8; ++i) texels[i] = texture.texels[offsets[i]];
    return _mm256_load_si256(reinterpret_cast<const __m256i*>(texels));
}

SCENE_AVX2 inline __m256i select(__m256i put, __m256i value, __m256i old) {
    return _mm256_or_si256(_mm256_and_si256(put, value), _mm256_andnot_si256(put, old));
}

}  // namespace

SCENE_AVX2 int textured_octets(const SpanTexture& texture, const u32* palette, const Span& span, int lo, int hi,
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
        const __m256i texel = fetch_texels(texture, at);
        const __m256i colour = _mm256_i32gather_epi32(reinterpret_cast<const int*>(palette), texel, 4);
        const __m256i opaque = _mm256_xor_si256(_mm256_cmpeq_epi32(texel, _mm256_setzero_si256()), _mm256_set1_epi32(-1));
        const __m256i put = _mm256_and_si256(_mm256_castps_si256(nearer), opaque);
        u32* out = row + k;
        float* depth_out = depth_row + k;
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out),
                            select(put, colour, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(out))));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(depth_out),
                            select(put, _mm256_castps_si256(w), _mm256_castps_si256(d)));
    }
    return textured_quads(texture, palette, span, k, hi, room, row, depth_row);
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
    return flat_quads(colour, w0, dw, k, hi, room, row, depth_row);
}

#undef SCENE_AVX2

}  // namespace qelscene::detail

#endif
