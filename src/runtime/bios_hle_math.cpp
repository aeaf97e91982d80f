// The arithmetic BIOS calls: division, square root, arc tangents, affine set-up and the MIDI
// key frequency. Integer calls reproduce the BIOS routines bit for bit (wrapping products and
// arithmetic shifts, written so no step is undefined); the affine and frequency calls compute
// in single precision.
#include <bit>
#include <cmath>
#include <limits>

#include "runtime/bios_hle_internal.h"
#include "runtime/runtime.h"

namespace gba::bios_hle {

namespace {

constexpr s32 kMinS32 = std::numeric_limits<s32>::min();

// Two's-complement product, as the multiplier gives it.
s32 wrap_mul(s32 a, s32 b) { return static_cast<s32>(static_cast<u32>(a) * static_cast<u32>(b)); }
s32 wrap_shl(s32 value, u32 shift) { return static_cast<s32>(static_cast<u32>(value) << shift); }
u32 magnitude(s32 value) { return value < 0 ? 0u - static_cast<u32>(value) : static_cast<u32>(value); }

// Signed truncating division where the most negative value divided by -1 stays itself.
s32 checked_quotient(s32 numerator, s32 denominator) {
    if (numerator == kMinS32 && denominator == -1) return kMinS32;
    return numerator / denominator;
}

// Multiplier cycles of one product: fewer when its upper bytes are all sign bits.
u32 multiply_cost(s32 product) {
    const s32 v = product;
    if ((v >> 8) == 0 || (v >> 8) == -1) return 1;
    if ((v >> 16) == 0 || (v >> 16) == -1) return 2;
    if ((v >> 24) == 0 || (v >> 24) == -1) return 3;
    return 4;
}

struct ArcTanResult {
    s32 value;  // 16-bit result, sign-extended
    s32 r1;
    s32 polynomial;
    u32 cycles;
};

ArcTanResult arctan_of(s32 x) {
    static constexpr s32 kTerms[] = {0x390, 0x91C, 0xFB6, 0x16AA, 0x2081, 0x3651, 0xA2F9};
    const s32 square = wrap_mul(x, x);
    const s32 r1 = -(square >> 14);
    u32 cycles = 37 + multiply_cost(square);
    s32 a = 0xA9;
    for (s32 k : kTerms) {
        const s32 p = wrap_mul(r1, a);
        cycles += multiply_cost(p);
        a = (p >> 14) + k;
    }
    const s32 value = static_cast<s16>(static_cast<u16>(wrap_mul(x, a) >> 16));
    return {value, r1, a, cycles};
}

void set_r(int index, s32 value) { g_cpu.R[index] = static_cast<u32>(value); }
s32 reg(int index) { return static_cast<s32>(g_cpu.R[index]); }

// Sine and cosine of the BIOS angle byte (256 steps per turn) and the four parameters.
struct Affine {
    float pa, pb, pc, pd;
};

Affine affine_of(s16 scale_x, s16 scale_y, u16 angle) {
    const float theta = static_cast<float>(angle >> 8) * 0.0078125f * 3.1415927f;
    const float sx = static_cast<float>(scale_x) / 256.0f;
    const float sy = static_cast<float>(scale_y) / 256.0f;
    const float c = std::cos(theta);
    const float s = std::sin(theta);
    return {sx * c, -sx * s, sy * s, sy * c};
}

u16 fixed_8(float value) { return static_cast<u16>(float_to_s32(value * 256.0f)); }

}  // namespace

s32 float_to_s32(float value) {
    if (!(value > -2147483904.0f && value < 2147483648.0f)) return kMinS32;
    return static_cast<s32>(value);
}

s64 float_to_s64(float value) {
    if (!(value >= -9223372036854775808.0f && value < 9223372036854775808.0f)) return std::numeric_limits<s64>::min();
    return static_cast<s64>(value);
}

u32 div(s32 numerator, s32 denominator) {
    if (denominator == 0) {
        set_r(0, numerator < 0 ? -1 : 1);
        set_r(1, numerator);
        g_cpu.R[3] = 1;
        if (numerator < 0) return 427;
    } else if (numerator == kMinS32 && denominator == -1) {
        g_cpu.R[0] = 0x80000000u;
        g_cpu.R[1] = 0;
        g_cpu.R[3] = 0x80000000u;
        return 24;
    } else {
        const s32 quotient = numerator / denominator;
        set_r(0, quotient);
        set_r(1, numerator % denominator);
        g_cpu.R[3] = magnitude(quotient);
    }
    if (numerator == 0) return 24;
    const s32 lead = denominator == 0 ? 32 : std::countl_zero(static_cast<u32>(denominator));
    const s32 steps = lead - std::countl_zero(static_cast<u32>(numerator));
    return 13 * static_cast<u32>(steps > 1 ? steps : 1) + 11;
}

// The BIOS's Newton iteration, counted step by step for its cycles.
u32 sqrt() {
    const u32 x = g_cpu.R[0];
    if (x == 0) return 53;
    u32 s = 1;
    u32 cycles = 15;
    if (x != 1) {
        u32 t = x;
        do {
            t >>= 1;
            s <<= 1;
            cycles += 6;
        } while (s < t);
    }
    for (;;) {
        cycles += 6;
        u32 r = s;
        for (;;) {
            cycles += 5;
            if ((x >> 1) < r) break;
            const bool equal = (x >> 1) == r;
            r <<= 1;
            if (equal) break;
        }
        u32 q = 0;
        u32 rem = x;
        for (;;) {
            cycles += 8;
            q <<= 1;
            if (r <= rem) {
                q += 1;
                rem -= r;
            }
            if (r == s) break;
            r >>= 1;
        }
        const u32 next = static_cast<u32>((u64{s} + q) >> 1);
        if (next >= s) break;
        s = next;
    }
    g_cpu.R[0] = s;
    return cycles;
}

u32 arctan() {
    const ArcTanResult r = arctan_of(reg(0));
    set_r(0, r.value);
    set_r(1, r.r1);
    set_r(3, r.polynomial);
    return r.cycles;
}

u32 arctan2() {
    const s32 x = reg(0);
    const s32 y = reg(1);
    g_cpu.R[3] = 0x170;
    if (y == 0 || x == 0) {
        if (y == 0) g_cpu.R[0] = x >= 0 ? 0u : 0x8000u;
        else g_cpu.R[0] = y > 0 ? 0x4000u : 0xC000u;
        set_r(1, y);
        return 11;
    }
    // The comparisons take magnitudes in 64 bits so the most negative inputs do not overflow.
    const s64 ax = x, ay = y;
    const bool y_over_x = (x > 0 && y > 0 && ay <= ax) || (x < 0 && y > 0 && ay <= -ax) ||
                          (x < 0 && y < 0 && -ax > -ay) || (x > 0 && y < 0 && ax >= -ay);
    const s32 q = y_over_x ? checked_quotient(wrap_shl(y, 14), x) : checked_quotient(wrap_shl(x, 14), y);
    const ArcTanResult r = arctan_of(q);
    s32 base = 0;
    s32 sign = 1;
    if (x > 0 && y > 0) base = y_over_x ? 0 : 0x4000, sign = y_over_x ? 1 : -1;
    else if (x < 0 && y > 0) base = y_over_x ? 0x8000 : 0x4000, sign = y_over_x ? 1 : -1;
    else if (x < 0 && y < 0) base = y_over_x ? 0x8000 : 0xC000, sign = y_over_x ? 1 : -1;
    else base = y_over_x ? 0x10000 : 0xC000, sign = y_over_x ? 1 : -1;
    set_r(0, base + sign * r.value);
    set_r(1, r.r1);
    return r.cycles;
}

u32 bg_affine_set() {
    u32 source = g_cpu.R[0];
    u32 destination = g_cpu.R[1];
    const s32 count = reg(2);
    for (s32 i = 0; i < count; ++i, source += 20, destination += 16) {
        const auto centre_x = static_cast<s32>(bus_read_u32(source));
        const auto centre_y = static_cast<s32>(bus_read_u32(source + 4));
        const auto display_x = static_cast<s16>(bus_read_u16(source + 8));
        const auto display_y = static_cast<s16>(bus_read_u16(source + 10));
        const auto scale_x = static_cast<s16>(bus_read_u16(source + 12));
        const auto scale_y = static_cast<s16>(bus_read_u16(source + 14));
        const auto angle = static_cast<u16>(bus_read_u16(source + 16));
        const Affine m = affine_of(scale_x, scale_y, angle);
        const float dx = display_x, dy = display_y;
        const float start_x = (static_cast<float>(centre_x) / 256.0f - (dx * m.pa + dy * m.pb)) * 256.0f;
        const float start_y = (static_cast<float>(centre_y) / 256.0f - (dx * m.pc + dy * m.pd)) * 256.0f;
        bus_write_u16(destination, fixed_8(m.pa));
        bus_write_u16(destination + 2, fixed_8(m.pb));
        bus_write_u16(destination + 4, fixed_8(m.pc));
        bus_write_u16(destination + 6, fixed_8(m.pd));
        bus_write_u32(destination + 8, static_cast<u32>(float_to_s32(start_x)));
        bus_write_u32(destination + 12, static_cast<u32>(float_to_s32(start_y)));
    }
    return count > 0 ? 60 * static_cast<u32>(count) + 10 : 10;
}

u32 obj_affine_set() {
    u32 source = g_cpu.R[0];
    u32 destination = g_cpu.R[1];
    const s32 count = reg(2);
    const u32 stride = g_cpu.R[3];
    for (s32 i = 0; i < count; ++i, source += 8, destination += 4 * stride) {
        const Affine m = affine_of(static_cast<s16>(bus_read_u16(source)), static_cast<s16>(bus_read_u16(source + 2)),
                                   static_cast<u16>(bus_read_u16(source + 4)));
        bus_write_u16(destination, fixed_8(m.pa));
        bus_write_u16(destination + stride, fixed_8(m.pb));
        bus_write_u16(destination + 2 * stride, fixed_8(m.pc));
        bus_write_u16(destination + 3 * stride, fixed_8(m.pd));
    }
    return count > 0 ? 40 * static_cast<u32>(count) + 10 : 10;
}

u32 midi_key_to_freq() {
    const float frequency = static_cast<float>(bus_read_u32(g_cpu.R[0] + 4));
    const float key = static_cast<float>(g_cpu.R[1]);
    const float adjust = static_cast<float>(g_cpu.R[2]);
    const float octaves = (180.0f - key - adjust / 256.0f) / 12.0f;
    const float result = frequency / std::pow(2.0f, octaves);
    g_cpu.R[0] = static_cast<u32>(static_cast<u64>(float_to_s64(result)));
    return 45;
}

}  // namespace gba::bios_hle
