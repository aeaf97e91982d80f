// The inner loops of the buildings pass: one row of a flat or textured triangle, several
// pixels a step. Two forms with the same arithmetic in every lane: four lanes (SSE2, every
// x86-64) and eight lanes where the processor has AVX2, chosen at run time. Each pixel gets
// exactly what the per-pixel loop gives it, whatever the form.
#pragma once

#include "common/types.h"

namespace qelscene::detail {

// Depth and texture coordinates over depth along one row: the value at column k of the
// triangle's box is start + k * step, each product and sum rounded as in the scalar code.
struct Span {
    float w0, dw, uw0, duw, vw0, dvw;
};

// A face's texture: size x size texels (64 or 128).
struct SpanTexture {
    const u8* texels;
    s32 size;
};

// Columns lo..hi of a row whose pixels start at column 0 of `row` and `depth_row`; a group
// of lanes may reach past hi while the row has `room` columns: those lanes keep their
// pixels. Each returns the first column left over for the per-pixel loop. The textured
// forms take the texels' colours with entry 0 (the transparent texel) set to 0.
// Four lanes, and eight (only where wide_lanes_supported(), from functions built for
// AVX2), which leave the last few columns to the four-lane loop.
int flat_quads(u32 colour, float w0, float dw, int lo, int hi, int room, u32* row, float* depth_row);
int textured_quads(const SpanTexture& texture, const u32* colours, const Span& span, int lo, int hi, int room,
                   u32* row, float* depth_row);
int flat_octets(u32 colour, float w0, float dw, int lo, int hi, int room, u32* row, float* depth_row);
int textured_octets(const SpanTexture& texture, const u32* colours, const Span& span, int lo, int hi, int room,
                    u32* row, float* depth_row);

// Pixels p..end - 1 brightened (mode 2) or darkened (mode 3) by evy (at most 16), eight at
// a time, as apply_fade's four-lane loop does; returns the first pixel left over. AVX2 only.
u32* fade_octets(u32* p, const u32* end, u32 mode, u32 evy);

// Columns col.. of a sprite row from a line of colours (line[0] for column `first`, 0 where
// nothing is drawn), eight at a time while col < last and the row (`width` columns) goes on:
// the colours put, where depth_row (when given) is not 0, or with `mixes` each channel
// min(255, (colour * a + picture * b) >> 4) (a, b at most 16), as put_texel_line's four-lane
// loop does; returns the first column left over. AVX2 only.
s32 sprite_line_octets(u32* out, const float* depth_row, const u32* line, s32 first, s32 col, s32 last, s32 width,
                       bool mixes, u32 a, u32 b);

// Whether the eight-lane forms (spans, sprite lines and fade) run here, and a switch for tests and
// benchmarks that compare them with the four-lane forms (true by default).
bool wide_lanes_supported();
void allow_wide_lanes(bool allowed);
// Whether the eight-lane form is to be used: supported and allowed.
bool wide_lanes_enabled();

}  // namespace qelscene::detail
