// The compositor's shaders. The fragment shader is the CPU resolver of the high-resolution
// frame in integer GLSL: the same sub-pixel positions, samples, filter weights, candidate
// insertion and colour effects, with every division written so that negative numerators do
// not depend on the driver.
#include "host/hd_gpu_internal.h"

namespace vantle::hd_gpu {

// One triangle covering the viewport, from gl_VertexID alone.
const char* const kVertexShader = R"(#version 130
void main() {
    vec2 p = vec2(float((gl_VertexID & 1) * 2), float((gl_VertexID >> 1) * 2));
    gl_Position = vec4(p * 2.0 - 1.0, 0.0, 1.0);
}
)";

// Layers 2 and 3 are sampled per output pixel; the other candidates arrive resolved in the two
// planes. The lower key wins and a tie keeps the earlier candidate, so background control priority
// 1 on layer 2 gives 1 * 256 + 130 = 386 and beats layer 3's 387. floor256(-1) is -(256 / 256) =
// -1, where truncation would give 0. The four filter weights sum to 65536, so adding 32768 before
// the shift rounds to nearest; one transparent neighbour falls back to the plain texel. main
// splits the output-to-source product into quotient and remainder, which keeps the result exact
// with smaller intermediate values.
const char* const kFragmentShader = R"(#version 130
uniform isampler2D top_plane;
uniform isampler2D second_plane;
uniform isampler2D metadata;
uniform usampler2D palette_plane;
uniform usampler2D surface0;
uniform usampler2D surface1;
uniform sampler2D grading;
uniform ivec2 source_size;
uniform ivec2 output_size;
uniform int scale;
uniform int graded;
out vec4 result;

struct Candidate {
    int color;
    int key;
    int layer;
    int t1;
    int t2;
    int valid;
};

// Division by the scale, truncating toward zero.
int d(int n) {
    return n >= 0 ? n / scale : -((-n) / scale);
}

// Floor of n / 256.
int floor256(int n) {
    return n >= 0 ? n / 256 : -((255 - n) / 256);
}

Candidate unpack(ivec4 t) {
    return Candidate(t.x, t.y, t.z & 7, (t.z >> 3) & 1, (t.z >> 4) & 1, (t.z >> 5) & 1);
}

void insert(inout Candidate top, inout Candidate second, Candidate c) {
    if (c.key < top.key) {
        second = top;
        top = c;
    } else if (c.key < second.key) {
        second = c;
    }
}

int colour_at(int index, int row) {
    return int(texelFetch(palette_plane, ivec2(index, row), 0).r);
}

int index_at(int layer, int tx, int ty) {
    if (layer == 0) return int(texelFetch(surface0, ivec2(tx, ty), 0).r);
    return int(texelFetch(surface1, ivec2(tx, ty), 0).r);
}

// The layer's colour at (u, v), or -1 where transparent.
int sample(int layer, int bgcnt, int u, int v, bool filtered, int row) {
    int size = 128 << (bgcnt >> 14);
    bool wrap = (bgcnt & 0x2000) != 0;
    int tx = floor256(u);
    int ty = floor256(v);
    if (wrap) {
        tx = tx & (size - 1);
        ty = ty & (size - 1);
    } else if (tx < 0 || ty < 0 || tx >= size || ty >= size) {
        return -1;
    }
    int i00 = index_at(layer, tx, ty);
    if (i00 == 0) return -1;
    int plain = colour_at(i00, row);
    if (!filtered) return plain;
    int tx1 = tx + 1;
    int ty1 = ty + 1;
    if (wrap) {
        tx1 = tx1 & (size - 1);
        ty1 = ty1 & (size - 1);
    } else if (tx1 == size || ty1 == size) {
        return plain;
    }
    int i10 = index_at(layer, tx1, ty);
    int i01 = index_at(layer, tx, ty1);
    int i11 = index_at(layer, tx1, ty1);
    if (i10 == 0 || i01 == 0 || i11 == 0) return plain;
    int fx = u - floor256(u) * 256;
    int fy = v - floor256(v) * 256;
    int w00 = (256 - fx) * (256 - fy);
    int w10 = fx * (256 - fy);
    int w01 = (256 - fx) * fy;
    int w11 = fx * fy;
    ivec4 c = ivec4(colour_at(i00, row), colour_at(i10, row), colour_at(i01, row), colour_at(i11, row));
    ivec4 w = ivec4(w00, w10, w01, w11);
    int r = ((c.x & 31) * w.x + (c.y & 31) * w.y + (c.z & 31) * w.z +
             (c.w & 31) * w.w + 32768) >> 16;
    int g = (((c.x >> 5) & 31) * w.x + ((c.y >> 5) & 31) * w.y + ((c.z >> 5) & 31) * w.z +
             ((c.w >> 5) & 31) * w.w + 32768) >> 16;
    int b = (((c.x >> 10) & 31) * w.x + ((c.y >> 10) & 31) * w.y + ((c.z >> 10) & 31) * w.z +
             ((c.w >> 10) & 31) * w.w + 32768) >> 16;
    return r | (g << 5) | (b << 10);
}

ivec3 compose(Candidate top, Candidate second, int bldcnt, int bldalpha, int evy) {
    int effect = (bldcnt >> 6) & 3;
    int eva = min(bldalpha & 31, 16);
    int evb = min((bldalpha >> 8) & 31, 16);
    int ey = min(evy, 16);
    int r = top.color & 31;
    int g = ((top.color >> 4) & 0x3E) | ((top.color >> 15) & 1);
    int b = (top.color >> 10) & 31;
    if (top.t1 != 0 && second.valid != 0 && second.t2 != 0 && !(top.layer == 4 && second.layer == 4) &&
        (effect == 1 || top.layer == 4)) {
        int r2 = second.color & 31;
        int g2 = ((second.color >> 4) & 0x3E) | ((second.color >> 15) & 1);
        int b2 = (second.color >> 10) & 31;
        r = min(31, (r * eva + r2 * evb + 8) >> 4);
        g = min(63, (g * eva + g2 * evb + 8) >> 4);
        b = min(31, (b * eva + b2 * evb + 8) >> 4);
    } else if (top.t1 != 0 && effect == 2) {
        r += ((31 - r) * ey + 8) >> 4;
        g += ((63 - g) * ey + 8) >> 4;
        b += ((31 - b) * ey + 8) >> 4;
    } else if (top.t1 != 0 && effect == 3) {
        r -= (r * ey + 7) >> 4;
        g -= (g * ey + 7) >> 4;
        b -= (b * ey + 7) >> 4;
    }
    ivec3 c5 = ivec3(r, g >> 1, b);
    return (c5 << 3) | (c5 >> 2);
}

ivec3 resolve(ivec2 native, int sx, int sy) {
    ivec4 m0 = texelFetch(metadata, ivec2(0, native.y), 0);
    ivec4 t = texelFetch(top_plane, native, 0);
    if (m0.x == 2) return ivec3(t.w & 255, (t.w >> 8) & 255, (t.w >> 16) & 255);
    if (((t.z >> 14) & 1) != 0) return ivec3(0);
    ivec4 m1 = texelFetch(metadata, ivec2(1, native.y), 0);
    Candidate top = unpack(t);
    Candidate second = unpack(texelFetch(second_plane, native, 0));
    int control = (t.z >> 8) & 63;
    int left = m0.y;
    int bldcnt = m0.z;
    for (int i = 0; i < 2; ++i) {
        ivec4 a = texelFetch(metadata, ivec2(2 + 3 * i, native.y), 0);
        if (a.x == 0 || ((control >> (2 + i)) & 1) == 0) continue;
        ivec4 steps = texelFetch(metadata, ivec2(3 + 3 * i, native.y), 0);
        ivec4 deltas = texelFetch(metadata, ivec2(4 + 3 * i, native.y), 0);
        int pa = steps.x + d(deltas.x * sy);
        int pc = steps.y + d(deltas.y * sy);
        int u = a.z + d(steps.z * sy) - left * pa + native.x * pa + d(pa * sx);
        int v = a.w + d(steps.w * sy) - left * pc + native.x * pc + d(pc * sx);
        int colour = sample(i, a.y, u, v, m1.y != 0, native.y);
        if (colour < 0) continue;
        Candidate c = Candidate(colour, (a.y & 3) * 256 + 130 + i, 2 + i,
                                ((control >> 5) & 1) & ((bldcnt >> (2 + i)) & 1), (bldcnt >> (10 + i)) & 1, 1);
        insert(top, second, c);
    }
    return compose(top, second, bldcnt, m0.w, m1.x);
}

void main() {
    ivec2 p = ivec2(gl_FragCoord.xy);
    if (output_size != source_size) p = p * (source_size / output_size) + p * (source_size % output_size) / output_size;
    ivec2 native = p / scale;
    ivec3 rgb = resolve(native, p.x - native.x * scale, p.y - native.y * scale);
    if (graded != 0) {
        int index = (rgb.r >> 3) | ((rgb.g >> 3) << 5) | ((rgb.b >> 3) << 10);
        result = vec4(texelFetch(grading, ivec2(index & 255, index >> 8), 0).rgb, 1.0);
    } else {
        result = vec4(vec3(rgb) / 255.0, 1.0);
    }
}
)";

}  // namespace vantle::hd_gpu
