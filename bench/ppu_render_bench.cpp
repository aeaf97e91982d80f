// Render-only throughput of the scanline compositor: a busy mode-0 frame (four text
// backgrounds, 128 sprites, two windows, alpha blending; also with the OBJ window, through the
// portable build, and with nothing kept between lines), a mode-2 affine frame and the city
// stand-in's street picture, each drawn line by line through
// the native renderer as the picture unit draws and through the extended-view renderer with 40
// columns either side and 8 margin rows above and below; and the LCD colour correction of one
// 240 x 160 frame; and the affine frame through the picture unit at internal resolutions 2, 4
// and 8. Also counts heap allocations made while drawing, which must be zero.

#include <benchmark/benchmark.h>

#include <array>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <new>
#include <random>
#include <vector>

#include "common/types.h"
#include "gba/ppu.h"
#include "gba/ppu_line_cache.h"
#include "gba/ppu_render.h"
#include "gba/ppu_wide.h"
#include "host/color_lut.h"

namespace {

u64 g_allocations = 0;

}  // namespace

// The counting allocator pairs malloc with free; GCC cannot see that the replaced operator
// new is what returned the pointer.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t bytes) {
    ++g_allocations;
    if (void* p = std::malloc(bytes == 0 ? 1 : bytes)) return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept {
    std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
    std::free(p);
}
#pragma GCC diagnostic pop

namespace {

struct Scene {
    u16 dispcnt = 0;
    std::array<u8, gba::kRenderIoBytes> io{};
    std::vector<u8> vram = std::vector<u8>(gba::kVramBytes);
    std::vector<u8> oam = std::vector<u8>(gba::kOamBytes);
    std::vector<u8> palette = std::vector<u8>(gba::kPaletteBytes);
    std::vector<u8> frame = std::vector<u8>(gba::kScreenFrameBytes);
    gba::WideView view;

    gba::PictureMemory memory() const { return {io.data(), vram.data(), oam.data(), palette.data()}; }
    void reg(std::size_t offset, u16 value) {
        io[offset] = static_cast<u8>(value);
        io[offset + 1] = static_cast<u8>(value >> 8);
    }
    void reg32(std::size_t offset, u32 value) {
        reg(offset, static_cast<u16>(value));
        reg(offset + 2, static_cast<u16>(value >> 16));
    }
    void oam16(std::size_t offset, u16 value) {
        oam[offset] = static_cast<u8>(value);
        oam[offset + 1] = static_cast<u8>(value >> 8);
    }
};

u16 load_oam16(const Scene& s, std::size_t offset) {
    return static_cast<u16>(s.oam[offset] | (s.oam[offset + 1] << 8));
}

// Random tile data with about one transparent texel in eight, random colours.
void fill_common(Scene& s, std::mt19937& rng) {
    for (auto& b : s.palette) b = static_cast<u8>(rng());
    for (u32 a = 0; a < gba::kVramBytes; ++a) {
        u8 b = static_cast<u8>(rng());
        if ((rng() & 7) == 0) b &= 0xF0;
        s.vram[a] = b;
    }
}

// 128 sprites over the screen: mostly 16 x 16 and 32 x 32, some wide, some 8bpp, some
// semi-transparent, a sixteenth affine (a few double-size).
void fill_sprites(Scene& s, std::mt19937& rng, unsigned tile_floor) {
    for (unsigned i = 0; i < 128; ++i) {
        const unsigned y = rng() % 170;
        const unsigned x = rng() % 260;
        const unsigned shape = (i % 5 == 0) ? 1 : 0;
        const unsigned size = 1 + (rng() % 2);
        const bool affine = i % 16 == 0;
        const bool semi = i % 3 == 0;
        const bool bpp8 = i % 7 == 0;
        u16 attr0 = static_cast<u16>(y | (shape << 14) | (bpp8 ? 0x2000 : 0) | (semi ? 0x0400 : 0));
        if (affine) attr0 |= (i % 32 == 0) ? 0x0300 : 0x0100;
        const u16 attr1 =
            static_cast<u16>(x | (size << 14) | (affine ? ((i / 16) << 9) : (rng() & 0x3000)));
        const u16 attr2 = static_cast<u16>((tile_floor + rng() % 256) | ((rng() % 4) << 10) |
                                           ((rng() % 16) << 12));
        s.oam16(i * 8, attr0);
        s.oam16(i * 8 + 2, attr1);
        s.oam16(i * 8 + 4, attr2);
    }
    // Affine groups: gentle rotations and zooms.
    for (unsigned g = 0; g < 32; ++g) {
        const s16 pa = static_cast<s16>(200 + g * 3), pb = static_cast<s16>(40 - g * 2);
        s.oam16(g * 32 + 6, static_cast<u16>(pa));
        s.oam16(g * 32 + 14, static_cast<u16>(pb));
        s.oam16(g * 32 + 22, static_cast<u16>(-pb));
        s.oam16(g * 32 + 30, static_cast<u16>(pa));
    }
}

Scene busy_text_scene() {
    Scene s;
    std::mt19937 rng(1234);
    fill_common(s, rng);
    // BG0-BG2 4bpp, BG3 8bpp; one 512 x 512 map; all priorities mixed.
    const u16 cnt[4] = {0x0000 | (28 << 8), 0x0001 | (1 << 2) | (29 << 8) | 0x4000,
                        0x0002 | (30 << 8), 0x0003 | (2 << 2) | 0x80 | (24 << 8) | 0xC000};
    for (unsigned bg = 0; bg < 4; ++bg) {
        s.reg(0x08 + 2 * bg, cnt[bg]);
        s.reg(0x10 + 4 * bg, static_cast<u16>(rng() & 0x1FF));
        s.reg(0x12 + 4 * bg, static_cast<u16>(rng() & 0x1FF));
    }
    // Map entries: tiles 0-511 with flips and banks.
    for (u32 a = 0xC000; a < 0x10000; a += 2) {
        const u16 entry = static_cast<u16>(rng() & 0xFDFF);
        s.vram[a] = static_cast<u8>(entry);
        s.vram[a + 1] = static_cast<u8>(entry >> 8);
    }
    fill_sprites(s, rng, 0);
    s.reg(0x40, (20 << 8) | 200);   // WIN0H
    s.reg(0x44, (30 << 8) | 130);   // WIN0V
    s.reg(0x42, (100 << 8) | 240);  // WIN1H
    s.reg(0x46, (60 << 8) | 160);   // WIN1V
    s.reg(0x48, 0x3B3F);            // WININ
    s.reg(0x4A, 0x3D37);            // WINOUT
    s.reg(0x50, 0x3E41);            // alpha: BG0 over BG1-BG3, sprites, backdrop
    s.reg(0x52, 0x060A);
    s.dispcnt = 0x0F00 | 0x1000 | 0x0040 | 0x2000 | 0x4000;
    return s;
}

Scene affine_scene() {
    Scene s;
    std::mt19937 rng(99);
    fill_common(s, rng);
    s.reg(0x0C, 0x0001 | (0 << 2) | (16 << 8) | 0x2000 | 0x8000);  // BG2 512 x 512, wrap
    s.reg(0x0E, 0x0002 | (1 << 2) | (24 << 8) | 0x4000);           // BG3 256 x 256
    // BG2 rotated by about 20 degrees and zoomed; BG3 scaled.
    s.reg(0x20, 240);
    s.reg(0x22, static_cast<u16>(-88));
    s.reg(0x24, 88);
    s.reg(0x26, 240);
    s.reg32(0x28, 0x0FFF'C000);
    s.reg32(0x2C, 0x0000'4000);
    s.reg(0x30, 300);
    s.reg(0x32, 0);
    s.reg(0x34, 0);
    s.reg(0x36, 300);
    fill_sprites(s, rng, 0);
    s.reg(0x50, 0x00C4);  // darken BG2
    s.reg(0x54, 6);
    s.dispcnt = 0x0002 | 0x0400 | 0x0800 | 0x1000 | 0x0040;
    return s;
}

// Runs `draw_frame` once per iteration; reports frames per second and the heap allocations
// made while drawing, which must be none.
template <class Draw>
void measure_frames(benchmark::State& state, Draw&& draw_frame) {
    const u64 before = g_allocations;
    for (auto _ : state) {
        draw_frame();
        benchmark::ClobberMemory();
    }
    const u64 allocations = g_allocations - before;
    state.counters["frames/s"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
    state.counters["allocs"] = static_cast<double>(allocations);
    if (allocations != 0) state.SkipWithError("line rendering allocated from the heap");
}

// As the picture unit draws: with its line cache, which sorts the sprites out of OAM afresh at
// every frame's start, as for a game that moves its sprites every frame.
void render_frames(benchmark::State& state, Scene& s) {
    gba::PictureLineCache cache;
    measure_frames(state, [&s, &cache] {
        const gba::PictureMemory memory = s.memory();
        cache.invalidate();
        for (unsigned line = 0; line < gba::kScreenHeight; ++line)
            gba::render_scanline_cached(s.frame.data(), line, s.dispcnt, memory, s.view, cache);
        benchmark::DoNotOptimize(s.frame.data());
    });
}

// Every line on its own, with nothing kept between lines.
void render_frames_uncached(benchmark::State& state, Scene& s) {
    measure_frames(state, [&s] {
        const gba::PictureMemory memory = s.memory();
        for (unsigned line = 0; line < gba::kScreenHeight; ++line)
            gba::render_scanline_impl<false, false, false>(s.frame.data(), line, s.dispcnt, memory, s.view);
        benchmark::DoNotOptimize(s.frame.data());
    });
}

void BM_Mode0BusyFrame(benchmark::State& state) {
    Scene s = busy_text_scene();
    render_frames(state, s);
}
BENCHMARK(BM_Mode0BusyFrame)->Unit(benchmark::kMicrosecond);

// The same through the portable build of the line renderer (SSE2 on x86-64), which hosts
// without AVX2 run.
void BM_Mode0BusyFramePortable(benchmark::State& state) {
    Scene s = busy_text_scene();
    gba::choose_line_renderer_build(gba::LineRendererBuild::Portable);
    render_frames(state, s);
    gba::choose_line_renderer_build(gba::LineRendererBuild::Best);
}
BENCHMARK(BM_Mode0BusyFramePortable)->Unit(benchmark::kMicrosecond);

void BM_Mode0BusyFrameUncached(benchmark::State& state) {
    Scene s = busy_text_scene();
    render_frames_uncached(state, s);
}
BENCHMARK(BM_Mode0BusyFrameUncached)->Unit(benchmark::kMicrosecond);

// The busy scene with the OBJ window on as well (every fifteenth sprite shapes it).
void BM_Mode0ObjWindowFrame(benchmark::State& state) {
    Scene s = busy_text_scene();
    for (unsigned i = 7; i < 128; i += 15) s.oam16(i * 8, static_cast<u16>((load_oam16(s, i * 8) & ~0x0C00) | 0x0800));
    s.dispcnt |= 0x8000;
    render_frames(state, s);
}
BENCHMARK(BM_Mode0ObjWindowFrame)->Unit(benchmark::kMicrosecond);

void BM_Mode2AffineFrame(benchmark::State& state) {
    Scene s = affine_scene();
    render_frames(state, s);
}
BENCHMARK(BM_Mode2AffineFrame)->Unit(benchmark::kMicrosecond);

// The city stand-in's street picture (qel's frame on its stand-in cartridge: mode 1, BG0, BG2
// and the street's sprites), read from the scene table the image carries at 0x08F00000 (the
// table's layout: tests/programs/city/city_blob.h). Runs when VANTLE_CITY_IMAGE names the
// image (build/<preset>/programs/city.gba); the picture stays the same from frame to frame,
// so the line cache keeps its sprite lists, as in qel.
bool load_city_scene(Scene& s) {
    const char* path = std::getenv("VANTLE_CITY_IMAGE");
    if (path == nullptr) return false;
    std::ifstream file(path, std::ios::binary);
    const std::vector<u8> image((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    constexpr std::size_t kTable = 0xF0'0000;
    constexpr std::size_t kRegions = 8;
    const auto word = [&image](std::size_t at) {
        u32 value = 0;
        if (at + 4 <= image.size()) std::memcpy(&value, image.data() + at, 4);
        return value;
    };
    if (word(kTable) != 0x5954'4943u) return false;
    const u32 region_count = std::min<u32>(word(kTable + 4), kRegions);
    for (u32 r = 0; r < region_count; ++r) {
        const std::size_t at = kTable + 8 + 12 * r;
        const u32 dest = word(at), bytes = word(at + 4), offset = word(at + 8);
        std::vector<u8>* target = dest == 0x0500'0000 ? &s.palette : dest == 0x0600'0000 ? &s.vram
                                  : dest == 0x0700'0000 ? &s.oam : nullptr;
        if (target == nullptr || kTable + offset + bytes > image.size()) continue;
        std::memcpy(target->data(), image.data() + kTable + offset, std::min<std::size_t>(bytes, target->size()));
    }
    // The affine backgrounds unscaled, as the console's start-up leaves them; the table names
    // only the registers the scene changes.
    for (const std::size_t regs : {0x20u, 0x30u}) {
        s.reg(regs, 0x100);
        s.reg(regs + 6, 0x100);
    }
    const std::size_t io_at = kTable + 8 + 12 * kRegions;
    const u32 io_count = std::min<u32>(word(io_at), 48);
    for (u32 i = 0; i < io_count; ++i) {
        const u32 entry = word(io_at + 4 + 4 * i);
        const u32 offset = entry & 0xFFFF;
        if (offset == 0) {
            s.dispcnt = static_cast<u16>(entry >> 16);
        } else if (offset + 2 <= gba::kRenderIoBytes) {
            s.reg(offset, static_cast<u16>(entry >> 16));
        }
    }
    return true;
}

void BM_CityStandInFrame(benchmark::State& state) {
    Scene s;
    if (!load_city_scene(s)) {
        state.SkipWithError("VANTLE_CITY_IMAGE does not name the city stand-in image");
        return;
    }
    gba::PictureLineCache cache;
    measure_frames(state, [&s, &cache] {
        const gba::PictureMemory memory = s.memory();
        for (unsigned line = 0; line < gba::kScreenHeight; ++line)
            gba::render_scanline_cached(s.frame.data(), line, s.dispcnt, memory, s.view, cache);
        benchmark::DoNotOptimize(s.frame.data());
    });
}
BENCHMARK(BM_CityStandInFrame)->Unit(benchmark::kMicrosecond);

// The extended view: 320 columns (margins 40 and 40) and 8 margin rows above and below, the
// whole view drawn row by row as the picture unit does.
constexpr u32 kWideLeft = 40;
constexpr u32 kWideWidth = 240 + 2 * kWideLeft;
constexpr u32 kWideTop = 8;
constexpr u32 kWideRows = 160 + 2 * kWideTop;

void render_wide_frames(benchmark::State& state, Scene& s) {
    std::vector<u8> frame(static_cast<std::size_t>(kWideWidth) * kWideRows * 3);
    measure_frames(state, [&s, &frame] {
        for (int row = -static_cast<int>(kWideTop); row < static_cast<int>(160 + kWideTop); ++row) {
            gba::render_scanline_wide_impl<false>(frame.data(), row, s.dispcnt, s.memory(), s.view, kWideWidth,
                                                  kWideLeft, kWideTop, nullptr, nullptr);
        }
        benchmark::DoNotOptimize(frame.data());
    });
}

void BM_WideMode0BusyFrame(benchmark::State& state) {
    Scene s = busy_text_scene();
    render_wide_frames(state, s);
}
BENCHMARK(BM_WideMode0BusyFrame)->Unit(benchmark::kMicrosecond);

void BM_WideMode2AffineFrame(benchmark::State& state) {
    Scene s = affine_scene();
    render_wide_frames(state, s);
}
BENCHMARK(BM_WideMode2AffineFrame)->Unit(benchmark::kMicrosecond);

// The affine scene at an internal resolution (the argument) through the picture unit, every
// line on the re-sampling path, and with every line refused (native lines repeated).
bool every_line(int, int) {
    return true;
}
bool no_line(int, int) {
    return false;
}

void render_high_resolution_frames(benchmark::State& state, bool (*predicate)(int, int)) {
    Scene s = affine_scene();
    gba::GbaPpu ppu;
    ppu.picture_memory = s.memory();
    ppu.set_internal_resolution(static_cast<unsigned>(state.range(0)), predicate);
    const auto draw = [&] {
        for (unsigned line = 0; line < gba::kScreenHeight; ++line) ppu.render_scanline(line, s.dispcnt);
        ppu.mark_framebuffer_latched();
        benchmark::DoNotOptimize(ppu.high_resolution->pixels());
    };
    draw();  // the first frame decodes the backgrounds
    measure_frames(state, draw);
}

void BM_HighResolutionAffineFrame(benchmark::State& state) {
    render_high_resolution_frames(state, every_line);
}
BENCHMARK(BM_HighResolutionAffineFrame)->Arg(2)->Arg(4)->Arg(8)->Unit(benchmark::kMicrosecond);

void BM_HighResolutionUpscaledFrame(benchmark::State& state) {
    render_high_resolution_frames(state, no_line);
}
BENCHMARK(BM_HighResolutionUpscaledFrame)->Arg(2)->Arg(4)->Arg(8)->Unit(benchmark::kMicrosecond);

// One 240 x 160 frame of the busy scene through the unlit screen's table, to RGB888 and to
// packed ARGB.
template <class Convert>
void colour_correct(benchmark::State& state, Convert&& convert) {
    const vantle::ColorLut lut({vantle::ScreenKind::Unlit, -1, 0},
                                        vantle::UploadPixelOrder::Argb8888);
    Scene s = busy_text_scene();
    for (unsigned line = 0; line < gba::kScreenHeight; ++line)
        gba::render_scanline_impl<false, false, false>(s.frame.data(), line, s.dispcnt, s.memory(), s.view);
    measure_frames(state, [&] { convert(lut, s.frame.data()); });
}

void BM_ColourCorrectRgb888(benchmark::State& state) {
    std::vector<u8> out(gba::kScreenFrameBytes);
    colour_correct(state, [&out](const vantle::ColorLut& lut, const u8* frame) {
        lut.map_rgb888(frame, out.data(), 240, 160);
        benchmark::DoNotOptimize(out.data());
    });
}
BENCHMARK(BM_ColourCorrectRgb888)->Unit(benchmark::kMicrosecond);

void BM_ColourCorrectPacked(benchmark::State& state) {
    std::vector<u32> out(240 * 160);
    colour_correct(state, [&out](const vantle::ColorLut& lut, const u8* frame) {
        lut.map_packed8888(frame, out.data(), 240, 160, false);
        benchmark::DoNotOptimize(out.data());
    });
}
BENCHMARK(BM_ColourCorrectPacked)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
