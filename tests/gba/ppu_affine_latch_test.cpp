// The affine reference points across a frame: lines are drawn the way the device scheduler
// draws them (render_scanline at each HBlank with the live I/O register file, then the VBlank
// latch), the game's writes go through the I/O block, which tells the picture unit about them,
// and the latched frame is compared with a picture painted here from a plain model: line 0
// starts at the registers, every later line one step (PB, PD) further, except that a point the
// game wrote restarts at the written value.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "gba/ppu.h"
#include "io_fixture.h"

namespace {

constexpr u32 kBg2Pa = 0x20, kBg2Pb = 0x22, kBg2Pc = 0x24, kBg2Pd = 0x26;
constexpr u32 kBg2X = 0x28, kBg2Y = 0x2C, kBg3X = 0x38;
constexpr s32 kPa = 0x100, kPb = 0x30, kPc = 0x10, kPd = 0x100;
constexpr u32 kStartX = 0x280;       // 2.5 pixels
constexpr u32 kStartY = 0x0FFFFD00;  // -3.0 pixels as a 28-bit value
constexpr u16 kBackdrop = 0x7C1F;

u16 bitmap_colour(u32 x, u32 y) {
    return static_cast<u16>((x & 31) | (y & 31) << 5 | ((x / 32 + 8 * (y / 32)) & 31) << 10);
}

s32 signed28(u32 value) { return static_cast<s32>(value << 4) >> 4; }

// One game write through the I/O block, made before `before_line` is drawn.
struct Write {
    u32 before_line;
    u32 offset;
    u32 value;
    int bytes;  // 1, 2 or 4
};

struct LatchCase {
    const char* what;
    std::vector<Write> writes;
};

class Console {
public:
    IoFixture fx;
    std::unique_ptr<gba::GbaPpu> ppu = std::make_unique<gba::GbaPpu>();

    Console() {
        fx.io.ppu = ppu.get();
        // The fixture's I/O block stands beside its bus.
        ppu->picture_memory = {fx.io.regs, fx.bus.vram, fx.bus.oam, fx.bus.palette};
        for (u32 y = 0; y < 160; ++y) {
            for (u32 x = 0; x < 240; ++x) {
                const u16 c = bitmap_colour(x, y);
                fx.bus.vram[(y * 240 + x) * 2] = static_cast<u8>(c);
                fx.bus.vram[(y * 240 + x) * 2 + 1] = static_cast<u8>(c >> 8);
            }
        }
        fx.bus.palette[0] = static_cast<u8>(kBackdrop);
        fx.bus.palette[1] = static_cast<u8>(kBackdrop >> 8);
        fx.io.write16(0x000, 0x0403);  // mode 3, BG2
        fx.io.write16(kBg2Pa, static_cast<u16>(kPa));
        fx.io.write16(kBg2Pb, static_cast<u16>(kPb));
        fx.io.write16(kBg2Pc, static_cast<u16>(kPc));
        fx.io.write16(kBg2Pd, static_cast<u16>(kPd));
        fx.io.write32(kBg2X, kStartX);
        fx.io.write32(kBg2Y, kStartY);
    }

    void write(const Write& w) {
        switch (w.bytes) {
            case 1: fx.io.write8(w.offset, static_cast<u8>(w.value)); break;
            case 2: fx.io.write16(w.offset, static_cast<u16>(w.value)); break;
            default: fx.io.write32(w.offset, w.value); break;
        }
    }

    // Lines 0-159 as the scheduler draws them, with the case's writes in between, then the
    // VBlank latch.
    void run_frame(const std::vector<Write>& writes) {
        for (u32 line = 0; line < 160; ++line) {
            for (const Write& w : writes)
                if (w.before_line == line) write(w);
            ppu->render_scanline(line, fx.io.read16(0));
        }
        for (const Write& w : writes)
            if (w.before_line >= 160) write(w);
        ppu->mark_framebuffer_latched();
    }
};

// The frame the model expects from the register values before the frame (`x0`, `y0`) and the
// case's writes, applied to a plain copy of the two reference registers.
std::vector<u8> painted_frame(u32 x0, u32 y0, const std::vector<Write>& writes) {
    u32 reg_x = x0, reg_y = y0;
    s32 line_x = 0, line_y = 0;
    std::vector<u8> frame(240 * 160 * 3);
    for (u32 line = 0; line < 160; ++line) {
        bool wrote_x = false, wrote_y = false;
        for (const Write& w : writes) {
            if (w.before_line != line) continue;
            const bool x_reg = w.offset >= kBg2X && w.offset < kBg2X + 4;
            const bool y_reg = w.offset >= kBg2Y && w.offset < kBg2Y + 4;
            if (!x_reg && !y_reg) continue;  // another background's register
            u32* reg = x_reg ? &reg_x : &reg_y;
            const u32 shift = 8 * (w.offset & 3);
            const u32 mask = (w.bytes == 4 ? 0xFFFFFFFFu : (1u << (8 * w.bytes)) - 1) << shift;
            *reg = (*reg & ~mask) | ((w.value << shift) & mask);
            (x_reg ? wrote_x : wrote_y) = true;
        }
        line_x = line == 0 || wrote_x ? signed28(reg_x) : line_x + kPb;
        line_y = line == 0 || wrote_y ? signed28(reg_y) : line_y + kPd;
        for (u32 x = 0; x < 240; ++x) {
            const s32 tx = (line_x + static_cast<s32>(x) * kPa) >> 8;
            const s32 ty = (line_y + static_cast<s32>(x) * kPc) >> 8;
            const bool inside = tx >= 0 && tx < 240 && ty >= 0 && ty < 160;
            const u16 c = inside ? bitmap_colour(static_cast<u32>(tx), static_cast<u32>(ty)) : kBackdrop;
            u8* p = &frame[(line * 240 + x) * 3];
            for (int k = 0; k < 3; ++k) {
                const u32 c5 = (c >> (5 * k)) & 31;
                p[k] = static_cast<u8>((c5 << 3) | (c5 >> 2));
            }
        }
    }
    return frame;
}

std::vector<u8> latched(const gba::GbaPpu& ppu) {
    return {ppu.latched_framebuffer(), ppu.latched_framebuffer() + 240 * 160 * 3};
}

// The first line where two frames differ, or -1.
int first_different_line(const std::vector<u8>& a, const std::vector<u8>& b) {
    for (u32 line = 0; line < 160; ++line)
        for (u32 i = line * 720; i < (line + 1) * 720; ++i)
            if (a[i] != b[i]) return static_cast<int>(line);
    return -1;
}

const LatchCase kCases[] = {
    {"no write: every line one step further", {}},
    {"a word to BG2X mid-frame: X restarts, Y keeps counting", {{40, kBg2X, 0x0FFFF000, 4}}},  // -16.0
    {"the upper half of BG2X alone reloads the whole point", {{70, kBg2X + 2, 0x0000, 2}}},
    {"one byte of BG2X", {{100, kBg2X + 1, 0x20, 1}}},
    {"BG2X twice before one line: the last value counts", {{55, kBg2X, 0x1000, 4}, {55, kBg2X, 0x2000, 4}}},
    {"BG2Y mid-frame: Y restarts, X keeps counting", {{30, kBg2Y, 0x0000500, 4}}},
    {"BG2X and BG2Y before the same line", {{120, kBg2X, 0x100, 4}, {120, kBg2Y + 1, 0x40, 1}}},
    {"BG3X leaves BG2 counting", {{50, kBg3X, 0x1234, 4}}},
    {"a write in VBlank waits for line 0", {{200, kBg2X, 0x800, 4}}},
};

TEST(GbaPpuAffineLatch, MidFrameReferenceWritesRestartTheNextLine) {
    for (const LatchCase& c : kCases) {
        SCOPED_TRACE(c.what);
        Console console;
        console.run_frame(c.writes);
        const std::vector<u8> want = painted_frame(kStartX, kStartY, c.writes);
        EXPECT_EQ(first_different_line(latched(*console.ppu), want), -1);

        // The next frame, with no writes, starts again at the registers as the writes left them.
        const u32 x = console.fx.reg32(kBg2X), y = console.fx.reg32(kBg2Y);
        console.run_frame({});
        EXPECT_EQ(first_different_line(latched(*console.ppu), painted_frame(x, y, {})), -1) << "second frame";
    }
}

// The two latches point where the next line starts; a write marks only its own coordinate.
TEST(GbaPpuAffineLatch, WriteMarksTheReloadOfItsOwnCoordinate) {
    Console console;
    gba::GbaPpu& ppu = *console.ppu;
    for (u32 line = 0; line < 10; ++line)
        ppu.render_scanline(line, 0x0403);
    EXPECT_EQ(ppu.affine_latch[0].x, static_cast<s32>(kStartX) + 10 * kPb);
    EXPECT_EQ(ppu.affine_latch[0].y, signed28(kStartY) + 10 * kPd);

    console.fx.io.write8(kBg2X + 3, 0x00);
    EXPECT_EQ(ppu.affine_latch[0].x_reload_pending, 1);
    EXPECT_EQ(ppu.affine_latch[0].y_reload_pending, 0);
    console.fx.io.write16(kBg2Y + 2, 0x0FFF);
    EXPECT_EQ(ppu.affine_latch[0].y_reload_pending, 1);
    EXPECT_EQ(ppu.affine_latch[1].x_reload_pending + ppu.affine_latch[1].y_reload_pending, 0);

    ppu.render_scanline(10, 0x0403);
    EXPECT_EQ(ppu.affine_latch[0].x, static_cast<s32>(kStartX) + kPb);
    EXPECT_EQ(ppu.affine_latch[0].y, signed28(kStartY) + kPd);
    EXPECT_EQ(ppu.affine_latch[0].x_reload_pending + ppu.affine_latch[0].y_reload_pending, 0);
}

}  // namespace
