// The GPU compositor against the CPU resolver: recorded frames drawn through SDL's "opengl"
// renderer read back byte for byte what the high-resolution frame draws on the CPU, with and
// without a colour table. Needs an OpenGL context: under X (xvfb-run -a) or, without a
// display, SDL's "offscreen" driver on Mesa; the tests skip when neither gives one.
#include <gtest/gtest.h>

#include <SDL.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "gba/ppu.h"
#include "gba/ppu_high_resolution.h"
#include "gba/ppu_scene.h"
#include "gba/ppu_wide.h"
#include "host/hd_gpu_renderer.h"
#include "host/color_lut.h"

namespace {

using Frame = gba::GbaHighResolutionFrame;

bool accept_all(int, int) {
    return true;
}

// Mesa's drivers keep some allocations until the process ends; the GL objects below stay
// loaded for the whole run so that these can be told apart from the code's own.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libGLX_mesa\nleak:libEGL_mesa\nleak:_dri.so\nleak:libgallium\nleak:libLLVM\nleak:libglapi\n"
           "leak:libX11\nleak:libxcb\nleak:libdbus\n";
}

// A hidden window with an "opengl" renderer and one texture of it, made once for the run
// (SDL stays initialised), or the reason there is none.
struct GlSetup {
    SDL_Window* window = nullptr;
    SDL_Renderer* renderer = nullptr;
    SDL_Texture* texture = nullptr;
    std::string missing;

    GlSetup() {
        if (std::getenv("DISPLAY") == nullptr) SDL_SetHint(SDL_HINT_VIDEODRIVER, "offscreen");
        SDL_SetHint(SDL_HINT_RENDER_DRIVER, "opengl");
        if (SDL_Init(SDL_INIT_VIDEO) != 0) {
            missing = std::string("SDL video: ") + SDL_GetError();
            return;
        }
        window = SDL_CreateWindow("hd_gpu", 0, 0, 64, 64, SDL_WINDOW_OPENGL | SDL_WINDOW_HIDDEN);
        if (window != nullptr) renderer = SDL_CreateRenderer(window, -1, SDL_RENDERER_TARGETTEXTURE);
        SDL_RendererInfo info{};
        if (renderer == nullptr || SDL_GetRendererInfo(renderer, &info) != 0 || std::strcmp(info.name, "opengl") != 0) {
            missing = std::string("no \"opengl\" renderer: ") + SDL_GetError();
            return;
        }
        texture = SDL_CreateTexture(renderer, SDL_PIXELFORMAT_ARGB8888, SDL_TEXTUREACCESS_STATIC, 4, 4);
        if (texture == nullptr) missing = std::string("texture: ") + SDL_GetError();
    }
};

GlSetup& gl_setup() {
    static GlSetup setup;
    return setup;
}

class GlRenderer : public ::testing::Test {
protected:
    void SetUp() override {
        const GlSetup& gl = gl_setup();
        if (!gl.missing.empty()) GTEST_SKIP() << "no OpenGL context: " << gl.missing;
        if (!gpu.initialize(gl.renderer, gl.texture)) GTEST_SKIP() << "no OpenGL context: the compositor cannot run here";
    }
    void TearDown() override { gpu.reset(false); }

    std::vector<u8> drawn(const Frame::DrawFrame& frame, const vantle::ColorLut* table) {
        if (gpu.render(frame, table) == nullptr) return {};
        std::vector<u8> pixels;
        unsigned w = 0;
        unsigned h = 0;
        if (!gpu.readback(pixels, w, h) || w != frame.width * frame.scale || h != frame.height * frame.scale) return {};
        return pixels;
    }

    vantle::HdGpuRenderer gpu;
};

// Frames recorded by a deferred picture unit from an affine scene.
struct Recorder {
    gba::GbaPpu ppu;
    Recorder(unsigned scale, unsigned left, unsigned top, bool filter = false) {
        ppu.wide_view.affine_filter_enabled = filter ? 1 : 0;
        ppu.deferred_rendering = true;
        ppu.set_view_margins(left, left, top, top);
        ppu.set_internal_resolution(scale, accept_all);
    }
    // Draws one frame of `s`; `change_at` (when below 160) rewrites BG2's tiles from that line.
    std::shared_ptr<const Frame::DrawFrame> record(ppu_test::Scene s, unsigned change_at = 160) {
        ppu.picture_memory = s.memory();
        for (unsigned line = 0; line < 160; ++line) {
            if (line == change_at)
                for (u32 a = 0; a < 0x4000; ++a) s.vram[a] = static_cast<u8>(s.vram[a] * 5 + 1);
            ppu.render_scanline(line, s.dispcnt);
        }
        ppu.mark_framebuffer_latched();
        return ppu.high_resolution->latched_draw_frame;
    }
};

ppu_test::Scene affine_scene(unsigned seed, u16 mode) {
    ppu_test::Scene s = ppu_test::random_scene(seed, mode);
    s.dispcnt = static_cast<u16>((s.dispcnt & ~0x0F00u) | 0x0D00 | 0x1000);
    return s;
}

TEST_F(GlRenderer, ReadBackEqualsTheCpuPath) {
    const vantle::ColorLut lut({vantle::ScreenKind::Unlit, -1, 0},
                                        vantle::UploadPixelOrder::Rgb24);
    struct Case {
        unsigned scale, left, top, seed;
        u16 mode;
        bool filter;
    };
    for (const Case c : {Case{2, 0, 0, 1, ppu_test::kMode2, false}, Case{3, 0, 0, 2, ppu_test::kMode1, true},
                         Case{2, 20, 6, 3, ppu_test::kMode2, false}, Case{4, 0, 0, 4, ppu_test::kMode2, true}}) {
        Recorder recorder(c.scale, c.left, c.top, c.filter);
        const auto frame = recorder.record(affine_scene(c.seed, c.mode));
        ASSERT_NE(frame, nullptr);
        const std::vector<u8> cpu = Frame::render_jobs(*frame);
        EXPECT_EQ(drawn(*frame, nullptr), cpu) << "scale " << c.scale << " seed " << c.seed;
        std::vector<u8> graded(cpu.size());
        lut.map_rgb888(cpu.data(), graded.data(), static_cast<int>(frame->width * frame->scale),
                       static_cast<int>(frame->height * frame->scale));
        EXPECT_EQ(drawn(*frame, &lut), graded) << "graded, scale " << c.scale << " seed " << c.seed;
    }
}

// BG2's image changes at line 80: the rows are drawn as two bands with their own images.
TEST_F(GlRenderer, RowsWithDifferentImagesAreDrawnInBands) {
    Recorder recorder(2, 0, 0);
    const auto frame = recorder.record(affine_scene(7, ppu_test::kMode2), 80);
    ASSERT_NE(frame->rows[79].surfaces[0], frame->rows[80].surfaces[0]);
    EXPECT_EQ(drawn(*frame, nullptr), Frame::render_jobs(*frame));
}

// An image that died and whose address may be reused by a new one is uploaded again.
TEST_F(GlRenderer, NewImagesAreNotShownFromStaleTextures) {
    Recorder recorder(2, 0, 0);
    ppu_test::Scene s = affine_scene(8, ppu_test::kMode2);
    for (int i = 0; i < 3; ++i) {
        for (u32 a = 0; a < 0x4000; ++a) s.vram[a] = static_cast<u8>(s.vram[a] + 17);
        const auto frame = recorder.record(s);
        EXPECT_EQ(drawn(*frame, nullptr), Frame::render_jobs(*frame)) << "frame " << i;
    }
}

TEST_F(GlRenderer, FramesTheShaderCannotDrawAreRefused) {
    std::vector<u8> pixels = {1, 2, 3};
    unsigned w = 7;
    unsigned h = 7;
    EXPECT_FALSE(gpu.readback(pixels, w, h));
    EXPECT_EQ(pixels, (std::vector<u8>{1, 2, 3}));
    EXPECT_EQ(gpu.width(), 0u);

    Recorder recorder(2, 0, 0);
    Frame::DrawFrame frame = *recorder.record(affine_scene(9, ppu_test::kMode1));
    frame.rows[12] = {};
    EXPECT_EQ(gpu.render(frame, nullptr), nullptr);
    EXPECT_TRUE(gpu.available());
}

TEST(HdGpuRenderer, OtherRenderersAreRefused) {
    gl_setup();
    SDL_Surface* surface = SDL_CreateRGBSurfaceWithFormat(0, 16, 16, 32, SDL_PIXELFORMAT_ARGB8888);
    SDL_Renderer* software = SDL_CreateSoftwareRenderer(surface);
    ASSERT_NE(software, nullptr) << SDL_GetError();
    SDL_Texture* texture = SDL_CreateTexture(software, SDL_PIXELFORMAT_ARGB8888, SDL_TEXTUREACCESS_STATIC, 4, 4);
    vantle::HdGpuRenderer gpu;
    EXPECT_FALSE(gpu.initialize(software, texture));
    EXPECT_FALSE(gpu.initialize(nullptr, nullptr));
    EXPECT_FALSE(gpu.available());
    SDL_DestroyTexture(texture);
    SDL_DestroyRenderer(software);
    SDL_FreeSurface(surface);
}

TEST(HdGpuRenderer, TargetsHalveInStepUntilTheyFit) {
    struct Case {
        unsigned w, h, max_w, max_h, want_w, want_h;
    };
    for (const Case c : {Case{163'840, 110'592, 16'384, 16'384, 10'240, 6'912}, Case{480, 320, 16'384, 16'384, 480, 320},
                         Case{4096, 100, 1024, 16'384, 1024, 25}, Case{4096, 3, 1, 1, 1, 1}}) {
        unsigned w = c.w;
        unsigned h = c.h;
        vantle::hd_gpu_fit_target(w, h, c.max_w, c.max_h);
        EXPECT_EQ(w, c.want_w) << c.w << "x" << c.h;
        EXPECT_EQ(h, c.want_h) << c.w << "x" << c.h;
    }
}

}  // namespace
