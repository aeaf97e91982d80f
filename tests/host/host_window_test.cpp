// The window in process under SDL's "dummy" video driver (software renderer) and its "offscreen"
// driver (opengl through Mesa), with the dummy audio driver. The picture is read back before
// SDL_RenderPresent, where the back buffer still holds it.
#include "host/host_window.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <array>
#include <cstdlib>
#include <limits>
#include <string>
#include <vector>

#include "host/host_window_internal.h"
#include "host/imgui_compat.h"
#include "host/touch_hub.h"
#include "host/color_lut.h"

namespace {

using vantle::HostWindow;

struct Drivers {
    const char* video;
};

// SDL unloads the GL libraries with the last GL window, and Mesa its driver; allocations they
// keep until exit would then be reported from unnamed modules, which no suppression can match.
// Loading them once more, never to be unloaded, keeps their names.
void pin_gl_libraries() {
    // The initialiser of a function's static runs once per process, so calling this from each
    // SetUp costs nothing after the first test.
    static const bool pinned = [] {
        for (const char* name : {"libEGL.so.1", "libEGL_mesa.so.0", "libGL.so.1", "libGLX_mesa.so.0", "libglapi.so.0",
                                 "/usr/lib/x86_64-linux-gnu/dri/swrast_dri.so",
                                 "/usr/lib/x86_64-linux-gnu/dri/kms_swrast_dri.so"}) {
            // The handle is dropped because RTLD_NODELETE keeps the library mapped without it. A
            // name that does not load gives null and is passed over, so the list may hold
            // libraries this machine lacks.
            dlopen(name, RTLD_NOW | RTLD_GLOBAL | RTLD_NODELETE);
        }
        return true;
    }();
    (void)pinned;
}

// SetUp prepares the environment but does not open the window, because the tests differ in the
// arguments they open it with, and some set further variables that open reads.
class HostWindowTest : public ::testing::TestWithParam<Drivers> {
protected:
    void SetUp() override {
        setenv("SDL_VIDEODRIVER", GetParam().video, 1);
        pin_gl_libraries();
        setenv("SDL_AUDIODRIVER", "dummy", 1);
        // These may come from the shell or from an earlier test in the same process: the queue
        // test sets VANTLE_AUDIO_DIRECT and relies on this line to clear it for the next one.
        unsetenv("VANTLE_AUDIO_DIRECT");
        unsetenv("VANTLE_SCREEN");
        unsetenv("VANTLE_PRESENT_CADENCE");
    }
    void TearDown() override {
        // The window goes first, while SDL is still running. Tests that have closed it already are
        // fine, since close on a closed window does nothing.
        window.close();
        SDL_Quit();
    }

    // Zero for width and height selects the native 240x160 picture; screen names the colour table,
    // and null leaves the choice to the window.
    bool open_default(int scale = 1, int width = 0, int height = 0, const char* screen = nullptr) {
        if (!window.open(scale, width, height, nullptr, screen, false, false, false, false, 0)) return false;
        return true;
    }
    HostWindow::Backend& backend() { return *window.backend_for_tests(); }

    // The drawn output as RGB888, rows top-down.
    std::vector<u8> read_back() {
        int w = 0, h = 0;
        SDL_GetRendererOutputSize(backend().renderer, &w, &h);
        int logical_w = 0, logical_h = 0;
        // The logical size is saved here and put back at the end, so a test can draw again after
        // reading without a changed layout.
        SDL_RenderGetLogicalSize(backend().renderer, &logical_w, &logical_h);
        SDL_RenderSetLogicalSize(backend().renderer, 0, 0);
        SDL_RenderSetViewport(backend().renderer, nullptr);
        // The factors are widened before they are multiplied, so the product is formed in size_t
        // and not in int.
        std::vector<u8> pixels(static_cast<std::size_t>(w) * static_cast<std::size_t>(h) * 3);
        // A pitch of w * 3 leaves no padding between rows, so pixel (x, y) starts at (y * w + x) *
        // 3, the index the tests use.
        EXPECT_EQ(SDL_RenderReadPixels(backend().renderer, nullptr, SDL_PIXELFORMAT_RGB24, pixels.data(), w * 3), 0)
            << SDL_GetError();
        SDL_RenderSetLogicalSize(backend().renderer, logical_w, logical_h);
        return pixels;
    }

    HostWindow window;
};

// A frame whose every pixel differs from its neighbours, in the console's 5-bit steps.
std::vector<u8> test_frame(int w, int h) {
    std::vector<u8> frame(static_cast<std::size_t>(w) * static_cast<std::size_t>(h) * 3);
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            u8* p = &frame[(static_cast<std::size_t>(y) * static_cast<std::size_t>(w) + static_cast<std::size_t>(x)) * 3];
            p[0] = static_cast<u8>(((x * 3 + y) & 31) << 3);
            p[1] = static_cast<u8>(((x + y * 5) & 31) << 3);
            p[2] = static_cast<u8>(((x * 7 + y * 11) & 31) << 3);
        }
    }
    return frame;
}

TEST_P(HostWindowTest, OpenDefaults) {
    // The audio, renderer and upload lines are written while the window opens, so the capture has
    // to start before it.
    testing::internal::CaptureStderr();
    // A scale of 0 is raised to 1 and a size of 0 by 0 means the native picture, which gives the
    // 240x160 window checked below.
    ASSERT_TRUE(window.open(0, 0, 0, nullptr, nullptr, false, false, false, false, 0));
    const std::string log = testing::internal::GetCapturedStderr();
    HostWindow::Backend& b = backend();
    EXPECT_STREQ(SDL_GetWindowTitle(b.window), "vantle");
    int w = 0, h = 0;
    SDL_GetWindowSize(b.window, &w, &h);
    EXPECT_EQ(w, 240);
    EXPECT_EQ(h, 160);
    EXPECT_EQ(SDL_GetWindowFlags(b.window) & SDL_WINDOW_RESIZABLE, 0u);
    SDL_RenderGetLogicalSize(b.renderer, &w, &h);
    EXPECT_EQ(w, 240);
    EXPECT_EQ(h, 160);
    EXPECT_NE(log.find("host_window: audio requested=65536Hz"), std::string::npos) << log;
    EXPECT_NE(log.find("host_window: renderer="), std::string::npos);
    EXPECT_NE(log.find("host_window: upload_format="), std::string::npos);
    EXPECT_TRUE(b.bridge_ready);
    // A second open on an open window answers true, so a caller need not ask is_open first.
    EXPECT_TRUE(window.open(0, 0, 0, nullptr, nullptr, false, false, false, false, 0)) << "already open";
}

TEST_P(HostWindowTest, ExtendedViewIsResizableWithoutLogicalSize) {
    // A 424x240 view at scale 2 makes a window 848 wide.
    ASSERT_TRUE(window.open(2, 424, 240, "wide", nullptr, false, false, false, false, 0));
    HostWindow::Backend& b = backend();
    EXPECT_NE(SDL_GetWindowFlags(b.window) & SDL_WINDOW_RESIZABLE, 0u);
    // Starting at -1 lets the zeros below prove that SDL wrote them; SDL reports 0 by 0 when no
    // logical size is set.
    int w = -1, h = -1;
    SDL_RenderGetLogicalSize(b.renderer, &w, &h);
    EXPECT_EQ(w, 0);
    EXPECT_EQ(h, 0);
    SDL_GetWindowSize(b.window, &w, &h);
    EXPECT_EQ(w, 848);
    EXPECT_TRUE(b.non_native);
}

TEST_P(HostWindowTest, SharpWinsOverLinear) {
    ASSERT_TRUE(window.open(3, 0, 0, nullptr, nullptr, true, true, false, false, 0));
    HostWindow::Backend& b = backend();
    EXPECT_TRUE(b.sharp);
    EXPECT_FALSE(window.linear_filter());
    // SDL takes this hint as the scale mode of a texture when it is created, yet the upload
    // texture is nearest. The sharp scaler needs the two to differ, so the texture's own mode is
    // checked apart from the hint.
    EXPECT_STREQ(SDL_GetHint(SDL_HINT_RENDER_SCALE_QUALITY), "linear");
    // The variable starts at the opposite of the expected mode, so a query that failed would not
    // pass for a right answer.
    SDL_ScaleMode mode = SDL_ScaleModeLinear;
    SDL_GetTextureScaleMode(b.upload, &mode);
    EXPECT_EQ(mode, SDL_ScaleModeNearest);
    // Turning the linear filter on ends the sharp scaler.
    window.set_linear_filter(true);
    EXPECT_FALSE(b.sharp);
    SDL_GetTextureScaleMode(b.upload, &mode);
    EXPECT_EQ(mode, SDL_ScaleModeLinear);
}

TEST_P(HostWindowTest, AudioRatesAskedFor) {
    // Rates from the accepted range are passed on as asked, and 96000 still belongs to it. One
    // step beyond, at 7999 or 96001, and for 0, the window asks for 65536 and does not clamp to
    // the nearest limit.
    const std::pair<int, int> cases[] = {{44100, 44100}, {96000, 96000}, {7999, 65536}, {96001, 65536}, {0, 65536}};
    for (const auto& [asked, expect] : cases) {
        testing::internal::CaptureStderr();
        ASSERT_TRUE(window.open(1, 0, 0, nullptr, nullptr, false, false, false, false, asked));
        // The line comes from opening the device, so each rate needs a window opened afresh, and
        // the close is part of the loop.
        window.close();
        const std::string log = testing::internal::GetCapturedStderr();
        EXPECT_NE(log.find("audio requested=" + std::to_string(expect) + "Hz"), std::string::npos) << asked;
    }
}

TEST_P(HostWindowTest, SettersClampTheirValues) {
    // A scale beyond 8 is held at 8, so the window size cannot overflow.
    ASSERT_TRUE(window.open(100000, 0, 0, nullptr, nullptr, false, false, false, false, 0));
    EXPECT_EQ(window.window_scale(), 8);
    window.close();
    ASSERT_TRUE(window.open(3, 0, 0, nullptr, nullptr, false, false, false, false, 0));
    // 3 + 20 is held at 8, and later 8 - 20 is held at 1. The window really is resized, as its
    // width of 8 * 240 shows.
    window.adjust_scale(20);
    EXPECT_EQ(window.window_scale(), 8);
    int w = 0, h = 0;
    SDL_GetWindowSize(backend().window, &w, &h);
    EXPECT_EQ(w, 8 * 240);
    window.adjust_scale(-20);
    EXPECT_EQ(window.window_scale(), 1);
    // From scale 1 a plain int sum would overflow here. The step must be bounded before or during
    // the addition; a sum wrapped to a negative value would end at 1 and not at 8.
    window.adjust_scale(std::numeric_limits<int>::max());
    EXPECT_EQ(window.window_scale(), 8);

    window.set_volume(150);
    EXPECT_EQ(window.volume(), 100);
    window.set_volume(-1);
    EXPECT_EQ(window.volume(), 0);
    window.set_scanlines(true, -5);
    EXPECT_TRUE(window.scanlines());
    EXPECT_EQ(window.scanline_strength(), 0);
    window.set_scanlines(true, 101);
    EXPECT_EQ(window.scanline_strength(), 100);

    window.set_fullscreen(-3);
    EXPECT_EQ(window.fullscreen(), 0);
    window.set_fullscreen(9);
    // The value reads 2 where the driver really entered that mode. Where it did not, there is no
    // fullscreen state to test and the block is skipped.
    if (window.fullscreen() == 2) {
        // In fullscreen the window scale does not change.
        window.adjust_scale(-1);
        EXPECT_EQ(window.window_scale(), 8);
        window.set_fullscreen(0);
        EXPECT_EQ(window.fullscreen(), 0);
    }
    window.set_fps_readout(true);
    EXPECT_TRUE(window.fps_readout());
    // The title is set while the readout is on. Turning the readout off must then leave the bare
    // title, with no rest of the readout in it.
    window.set_title("base");
    window.set_fps_readout(false);
    EXPECT_STREQ(SDL_GetWindowTitle(backend().window), "base");
}

TEST_P(HostWindowTest, ClosedWindowAnswersDefaults) {
    // A window object that was never opened, so every answer comes from the class's defaults and
    // not from values an earlier open left behind.
    HostWindow closed;
    EXPECT_FALSE(closed.is_open());
    EXPECT_EQ(closed.window_scale(), 1);
    EXPECT_EQ(closed.volume(), 100);
    EXPECT_EQ(closed.scanline_strength(), 35);
    EXPECT_EQ(closed.fullscreen(), 0);
    EXPECT_FLOAT_EQ(closed.px_per_mm(), 3.7795277f);
    EXPECT_EQ(closed.fast_forward_multiplier(), 4);
    EXPECT_TRUE(closed.assist_tools_enabled());
    EXPECT_FALSE(closed.linear_filter());
    EXPECT_FALSE(closed.integer_scale());
    EXPECT_FALSE(closed.scanlines());
    EXPECT_FALSE(closed.fps_readout());
    EXPECT_FALSE(closed.audio_enabled());
    EXPECT_FALSE(closed.touch_pad_visible());
    // Preset to true so that the call has a valid place to write; the false return says that there
    // is no saved choice.
    bool enhanced = true;
    EXPECT_FALSE(closed.saved_audio_enhanced(&enhanced));
    EXPECT_FALSE(closed.set_surface_size(320, 200));
    int w = 0, h = 0;
    EXPECT_FALSE(closed.drawable_size(&w, &h));
    // A closed window asks to quit, so a loop that runs until quit ends and does not spin without
    // a window.
    EXPECT_TRUE(closed.pump().quit);
    EXPECT_FALSE(closed.wait_for_foreground());
    std::vector<u8> pixels;
    unsigned pw = 0, ph = 0;
    EXPECT_FALSE(closed.readback_hd(pixels, pw, ph));
    // Setters and pushes on a closed window do nothing and do not crash.
    closed.set_volume(10);
    closed.set_fullscreen(1);
    const std::vector<u8> frame(240 * 160 * 3);
    closed.present(frame.data());
    const s16 samples[4] = {1, 2, 3, 4};
    closed.push_audio_stereo_block(samples, 2, 65536);
    closed.reset_audio();
    closed.close();
    // The volume of 10 set above was dropped and not kept for a later open.
    EXPECT_EQ(closed.volume(), 100);
}

TEST_P(HostWindowTest, PictureThroughRawAndCorrectingTables) {
    const std::vector<u8> frame = test_frame(240, 160);
    for (const char* screen : {"raw", "frontlit"}) {
        // At scale 1 an output pixel is exactly one frame pixel, so the comparison below can ask
        // for equality with no tolerance for filtering.
        ASSERT_TRUE(open_default(1, 0, 0, screen)) << screen;
        vantle::draw_presentation(backend(), frame.data(), 0, 0);
        const std::vector<u8> drawn = read_back();
        ASSERT_EQ(drawn.size(), frame.size()) << screen;
        std::vector<u8> expect(frame.size());
        {
            vantle::ScreenKind kind = vantle::ScreenKind::Raw;
            vantle::ColorLut::screen_kind_from_name(screen, kind);
            // The expected picture comes from a second table built in RGB order. read_back
            // converts to RGB as well, so the comparison holds whichever upload format the
            // renderer chose.
            const vantle::ColorLut table(vantle::ColorSettings{kind, -1.0, 0},
                                                  vantle::UploadPixelOrder::Rgb24);
            table.map_rgb888(frame.data(), expect.data(), 240, 160);
        }
        EXPECT_EQ(drawn, expect) << screen;
        // Both sides go through the same kind of table, so a table that changed nothing would pass
        // the equality above. This check makes sure that the correction has an effect.
        if (std::string(screen) == "frontlit") {
            EXPECT_NE(drawn, frame) << "the table corrects colours";
        }
        window.close();
    }
}

TEST_P(HostWindowTest, ScanlinesDarkenTheLowerHalfOfEachRow) {
    ASSERT_TRUE(open_default(3));
    // The integer scale makes every picture row exactly 3 output rows in the 720x480 window; the
    // pattern y % 3 below depends on that.
    window.set_integer_scale(true);
    window.set_scanlines(true, 35);
    const std::vector<u8> white(240 * 160 * 3, 0xF8);
    vantle::draw_presentation(backend(), white.data(), 0, 0);
    EXPECT_EQ(backend().layout.integer_factor, 3);
    const std::vector<u8> drawn = read_back();
    ASSERT_EQ(drawn.size(), 720u * 480 * 3);
    // Rows of 3 pixels: the first of each stays, the other two are darkened by alpha 89.
    const int dark = 0xF8 * (255 - 89) / 255;
    // The first two picture rows and the last one, so a pattern that drifts down the picture is
    // caught at the bottom. Row 477 is a multiple of 3 and keeps its full brightness.
    for (int y : {0, 1, 2, 3, 4, 5, 477, 478, 479}) {
        const u8 value = drawn[(static_cast<std::size_t>(y) * 720 + 360) * 3];
        if (y % 3 == 0) {
            EXPECT_EQ(value, 0xF8) << "row " << y;
        } else {
            EXPECT_NEAR(value, dark, 2) << "row " << y;
        }
    }
}

TEST_P(HostWindowTest, TextureLimitHalvesTheUpload) {
    ASSERT_TRUE(open_default(1));
    // The limit is put into the backend by hand, so the result does not depend on the renderer.
    // The width of 1280 exceeds it and both sides are halved, to 640x432, although 864 alone would
    // fit.
    backend().texture_limit = 1024;
    const std::vector<u8> frame = test_frame(1280, 864);
    testing::internal::CaptureStderr();
    window.present(frame.data(), 1280, 864);
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("host_window: render surface logical=240x160 internal=1280x864 upload=640x432"),
              std::string::npos)
        << log;
    EXPECT_EQ(backend().upload_w, 640);
    // Nearest sampling: staged pixel (k, j) is source pixel (2k, 2j).
    EXPECT_EQ(backend().rgb_staging[(5 * 640 + 7) * 3], frame[(10 * 1280 + 14) * 3]);
}

TEST_P(HostWindowTest, ExternalFrameLastsOnePresent) {
    ASSERT_TRUE(open_default(1));
    // One word per pixel in ARGB order, opaque red. The 16x8 image is stretched over the picture,
    // so both the corner and the centre turn red.
    std::vector<u32> red(16 * 8, 0xFFFF0000u);
    const std::vector<u8> black(240 * 160 * 3, 0);
    // The frame is set before the draw and used up by it: the second draw, with no new call, shows
    // the black game frame again.
    window.set_external_frame(red.data(), 16, 8);
    vantle::draw_presentation(backend(), black.data(), 0, 0);
    std::vector<u8> drawn = read_back();
    EXPECT_EQ(drawn[0], 0xFF);
    EXPECT_EQ(drawn[(80 * 240 + 120) * 3], 0xFF);
    SDL_RenderPresent(backend().renderer);
    vantle::draw_presentation(backend(), black.data(), 0, 0);
    drawn = read_back();
    EXPECT_EQ(drawn[(80 * 240 + 120) * 3], 0x00);
    // A null frame draws nothing at all.
    window.present(nullptr);
    // The two direct draws count as frames. The null present adds none, or this would read 3.
    EXPECT_EQ(backend().health.frames, 2u);
}

TEST_P(HostWindowTest, SurfaceSizeChangesTheUploadAndLogicalSize) {
    ASSERT_TRUE(open_default(2));
    // A zero side is refused, while asking for the size already in use is accepted.
    EXPECT_FALSE(window.set_surface_size(0, 160));
    EXPECT_TRUE(window.set_surface_size(240, 160));
    EXPECT_TRUE(window.set_surface_size(424, 240));
    HostWindow::Backend& b = backend();
    EXPECT_TRUE(b.non_native);
    int w = -1, h = -1;
    SDL_RenderGetLogicalSize(b.renderer, &w, &h);
    // Leaving the native size turns SDL's logical size off, as it does when the window is opened
    // with an extended view.
    EXPECT_EQ(w, 0);
    const std::vector<u8> frame = test_frame(424, 240);
    // This call passes no size, so the frame is read as the current surface of 424x240; the buffer
    // must be made for the new size once set_surface_size has answered true.
    window.present(frame.data());
    EXPECT_EQ(b.upload_w, 424);
    EXPECT_TRUE(window.drawable_size(&w, &h));
    // The window keeps the 2 * 240 pixels it was opened with: a new surface size changes the
    // picture and not the window.
    EXPECT_EQ(w, 480);
}

TEST_P(HostWindowTest, QueueModeStartsAtHalfASecondAndPausesWhenDry) {
    setenv("VANTLE_AUDIO_DIRECT", "1", 1);
    ASSERT_TRUE(window.open(1, 0, 0, nullptr, nullptr, false, false, false, false, 48000));
    HostWindow::Backend& b = backend();
    // Zero is SDL's invalid device id, so a missing dummy device stops the test here with a clear
    // cause.
    ASSERT_NE(b.audio_device, 0u);
    ASSERT_TRUE(b.queue_mode);
    ASSERT_EQ(b.device_rate, 48000);
    std::vector<s16> block(1097 * 2, 1000);
    int pushes = 0;
    // While the device is paused nothing is taken from the queue, so the level depends on the
    // pushes alone and they can be counted. The cap of 100 turns a queue that never starts into a
    // failed assertion and not an endless loop.
    while (!b.queue_started && pushes < 100) {
        EXPECT_EQ(SDL_GetAudioDeviceStatus(b.audio_device), SDL_AUDIO_PAUSED);
        EXPECT_LT(SDL_GetQueuedAudioSize(b.audio_device), 24000u);
        window.push_audio_stereo_block(block.data(), 1097, 65536);
        ++pushes;
    }
    ASSERT_TRUE(b.queue_started);
    // Each block is 1097 / 65536 s of sound, about 3,214 bytes at 48 kHz: the start level of
    // 24,000 bytes is reached after 8 pushes or 9 (the stream holds a few frames back).
    EXPECT_GE(SDL_GetQueuedAudioSize(b.audio_device), 24000u);
    EXPECT_GE(pushes, 8);
    EXPECT_LE(pushes, 9);
    EXPECT_EQ(SDL_GetAudioDeviceStatus(b.audio_device), SDL_AUDIO_PLAYING);
    // The device plays in real time: 24,000 bytes are 6,000 stereo frames, an eighth of a second
    // at 48 kHz. The wait ends as soon as the queue is empty and gives up after 300 steps of 10
    // ms.
    for (int i = 0; i < 300 && SDL_GetQueuedAudioSize(b.audio_device) != 0; ++i) SDL_Delay(10);
    ASSERT_EQ(SDL_GetQueuedAudioSize(b.audio_device), 0u) << "the dummy device plays the queue";
    // A push that finds the started queue empty counts as an underrun and pauses the device, so
    // the level is built up again before sound resumes. This one block of about 3,214 bytes is too
    // short to restart it.
    window.push_audio_stereo_block(block.data(), 1097, 65536);
    EXPECT_EQ(b.queue_probe.underruns, 1u);
    EXPECT_FALSE(b.queue_started);
    EXPECT_EQ(SDL_GetAudioDeviceStatus(b.audio_device), SDL_AUDIO_PAUSED);
}

TEST_P(HostWindowTest, UnsupportedPushesAreDropped) {
    ASSERT_TRUE(open_default(1));
    HostWindow::Backend& b = backend();
    std::vector<s16> block(64 * 2, 100);
    // Three reasons to drop a push, each tried alone: a rate the window does not take, no frames,
    // and no samples. None may reach the ring, so the counter stays at 0.
    window.push_audio_stereo_block(block.data(), 64, 44100);
    window.push_audio_stereo_block(block.data(), 0, 65536);
    window.push_audio_stereo_block(nullptr, 64, 65536);
    EXPECT_EQ(b.bridge.stats.frames_pushed, 0u);
    // The volume is applied as samples are pushed, so it has to be set first and can then be read
    // from the ring.
    window.set_volume(50);
    const s16 mono[3] = {-3, 7, 32767};
    window.push_audio_block(mono, 3, 65536);
    ASSERT_EQ(b.bridge.stats.frames_pushed, 3u);
    // The ring holds floats scaled by 1 / 32768; multiplying back gives sample units. A mono
    // sample is written to both channels, as slots (0, 0) and (0, 1) show.
    const auto slot = [&](int frame, int channel) { return b.bridge.ring[frame * 2 + channel] * 32768.0f; };
    EXPECT_FLOAT_EQ(slot(0, 0), -1.0f);  // -3 x 50 / 100 truncates toward zero
    EXPECT_FLOAT_EQ(slot(0, 1), -1.0f);
    // 7 x 50 / 100 is 3.5 and becomes 3; the next, 32767 x 50 / 100, is 16383.5 and becomes 16383.
    EXPECT_FLOAT_EQ(slot(1, 1), 3.0f);
    EXPECT_FLOAT_EQ(slot(2, 0), 16383.0f);
    // A rate above the device's rebuilds the bridge for it.
    window.push_audio_stereo_block(block.data(), 64, 131072);
    EXPECT_EQ(b.bridge.cfg.input_rate, 131072.0);
    // The rebuilt bridge starts its counters again: 64 frames, and not 67 with the three mono
    // ones.
    EXPECT_EQ(b.bridge.stats.frames_pushed, 64u);
    window.reset_audio();
    EXPECT_EQ(b.bridge.stats.frames_pushed, 0u);
    // The reset empties the counters but leaves the bridge usable, so sound can be pushed again
    // without opening the window.
    EXPECT_TRUE(b.bridge_ready);
}

TEST_P(HostWindowTest, CadenceCsvAndHealthLineAtClose) {
    // The records do not depend on the driver; under "offscreen" LeakSanitizer's tracer has been
    // seen to crash at exit after this test when ctest runs it (not from a shell), so it runs on
    // the dummy driver only.
    if (std::string(GetParam().video) == "offscreen") GTEST_SKIP() << "runs on the dummy driver";
    const std::string path = testing::TempDir() + "host_window_cadence.csv";
    // Open reads this variable, so it is set before and may be removed right after while recording
    // goes on.
    setenv("VANTLE_PRESENT_CADENCE", "1", 1);
    setenv("VANTLE_PRESENT_CADENCE_DUMP", path.c_str(), 1);
    ASSERT_TRUE(open_default(1));
    unsetenv("VANTLE_PRESENT_CADENCE");
    const std::vector<u8> frame = test_frame(240, 160);
    for (int i = 0; i < 10; ++i) window.present(frame.data());
    // The capture starts after the presents, so the log holds what close writes: the dump line and
    // the session's health line.
    testing::internal::CaptureStderr();
    window.close();
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("[present-cadence] dumped 10 presents -> " + path), std::string::npos) << log;
    EXPECT_NE(log.find("host_window: session_health (exit) frames=10 "), std::string::npos) << log;
    std::FILE* file = std::fopen(path.c_str(), "r");
    ASSERT_NE(file, nullptr);
    int lines = 0;
    for (int c = std::fgetc(file); c != EOF; c = std::fgetc(file)) lines += c == '\n' ? 1 : 0;
    std::fclose(file);
    // Ten presents give ten rows, and the header is the eleventh line.
    EXPECT_EQ(lines, 11);
    std::remove(path.c_str());
}

TEST_P(HostWindowTest, SafeInsetsAndTouchConfiguration) {
    setenv("VANTLE_SAFE_INSETS", "4,48,-3,9", 1);
    ASSERT_TRUE(open_default(1));
    unsetenv("VANTLE_SAFE_INSETS");
    HostWindow::Backend& b = backend();
    EXPECT_TRUE(b.insets_given);
    // A negative inset is raised to 0 and the other three are kept as given.
    EXPECT_EQ(b.insets, (std::array<s32, 4>{4, 48, 0, 9}));

    testing::internal::CaptureStderr();
    window.configure_touch(true, vantle::kTouchClaimLongPress, 1, false);
    // Touch controls are off, so asking for the pad leaves it hidden in effect. That is why the
    // one line logged for the two calls says hidden.
    window.set_touch_pad_visible(true);
    window.set_touch_pad_visible(false);  // same effective value, already saved: nothing
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(log,
              "host_window: touch policy=game claims=0x2 pad=hidden(default) emulation=off px_per_mm=3.78 "
              "insets=4,48,0,9\n"
              "host_window: touch pad hidden\n");
    EXPECT_EQ(vantle::TouchHub::instance().claims(), vantle::kTouchClaimLongPress);
    // The game claims the long press here and the threshold is 450 ms; without the claim, in the
    // second configuration below, it is 650 ms.
    EXPECT_EQ(vantle::TouchHub::instance().gesture_config().long_press_ms, 450u);
    EXPECT_FALSE(window.touch_pad_visible()) << "touch controls are off";

    // Mouse emulation turns touch controls on, and the touch geometry is then published.
    window.configure_touch(false, 0, 1, true);
    EXPECT_EQ(vantle::TouchHub::instance().gesture_config().long_press_ms, 650u);
    window.set_touch_pad_visible(true);
    EXPECT_TRUE(window.touch_pad_visible());
    const std::vector<u8> frame(240 * 160 * 3, 0);
    // The geometry reaches the hub through a present, so the presentation is read after one and
    // not right after configure_touch.
    window.present(frame.data());
    const vantle::TouchPresentation p = vantle::TouchHub::instance().presentation();
    EXPECT_EQ(p.view_w, 240);
    EXPECT_EQ(p.layout_w, b.layout.w);
    EXPECT_EQ(p.insets[1], 48);
    window.close();

    // The last number does not fit an int, so the whole list is refused: the insets stay at zero,
    // and the three good values before it are not used.
    setenv("VANTLE_SAFE_INSETS", "1,2,3,99999999999", 1);
    ASSERT_TRUE(open_default(1));
    unsetenv("VANTLE_SAFE_INSETS");
    EXPECT_FALSE(backend().insets_given);
    EXPECT_EQ(backend().insets, (std::array<s32, 4>{}));
}

TEST_P(HostWindowTest, ImGuiDrawsThroughTheRendererInsideClipRectangles) {
    ASSERT_TRUE(open_default(1));
    HostWindow::Backend& b = backend();
    ASSERT_TRUE(b.imgui_ready);
    const std::vector<u8> black(240 * 160 * 3, 0);
    // This leaves a known black background. The test then runs an ImGui frame of its own on top
    // and reads it back before any present.
    vantle::draw_presentation(b, black.data(), 0, 0);
    // ImGui's coordinates now equal output pixels, which lets the probes below use the same
    // numbers as the shapes.
    SDL_RenderSetLogicalSize(b.renderer, 0, 0);
    ImGui::SetCurrentContext(b.imgui);
    // The back ends go first, because ImGui::NewFrame uses the display size and the time step that
    // the SDL back end writes.
    ImGui_ImplSDLRenderer2_NewFrame();
    ImGui_ImplSDL2_NewFrame();
    ImGui::NewFrame();
    ImDrawList* draw = ImGui::GetBackgroundDrawList();
    draw->AddRectFilled(ImVec2(10, 10), ImVec2(50, 30), IM_COL32(255, 0, 0, 255));
    // The green rectangle runs from 90 to 140 but is clipped to 100 to 120. The probes at 95 and
    // 130 lie inside the rectangle and outside the clip, so they turn green if clipping is lost.
    draw->PushClipRect(ImVec2(100, 0), ImVec2(120, 160));
    draw->AddRectFilled(ImVec2(90, 50), ImVec2(140, 70), IM_COL32(0, 255, 0, 255));
    draw->PopClipRect();
    draw->AddText(ImVec2(10, 100), IM_COL32(255, 255, 255, 255), "Vantle 0123");
    // The draw data exists once Render has closed the frame, so GetDrawData has to come after it.
    ImGui::Render();
    ImGui_ImplSDLRenderer2_RenderDrawData(ImGui::GetDrawData());
    const std::vector<u8> drawn = read_back();
    const auto pixel = [&](int x, int y) { return &drawn[(static_cast<std::size_t>(y) * 240 + static_cast<std::size_t>(x)) * 3]; };
    EXPECT_EQ(pixel(20, 20)[0], 255);
    EXPECT_EQ(pixel(20, 20)[1], 0);
    EXPECT_EQ(pixel(5, 5)[0], 0);
    EXPECT_EQ(pixel(110, 60)[1], 255);
    EXPECT_EQ(pixel(95, 60)[1], 0) << "left of the clip rectangle";
    EXPECT_EQ(pixel(130, 60)[1], 0) << "right of the clip rectangle";
    // Bright pixels are counted over the area of the text, and no single one is tested, so the
    // check does not depend on the shape of a glyph.
    int lit = 0;
    for (int y = 100; y < 116; ++y) {
        for (int x = 10; x < 100; ++x) lit += pixel(x, y)[0] > 128 ? 1 : 0;
    }
    EXPECT_GT(lit, 40) << "the font atlas texture reached the renderer";
}

INSTANTIATE_TEST_SUITE_P(Drivers, HostWindowTest, ::testing::Values(Drivers{"dummy"}, Drivers{"offscreen"}),
                         [](const ::testing::TestParamInfo<Drivers>& param) { return std::string(param.param.video); });

TEST(HostWindowParsing, SafeInsetsAndForcedDrawable) {
    struct Case {
        const char* text;
        bool ok;
        int a, b;
    };
    // Both sides must be positive and the text must end after the second number. A zero, a missing
    // side, trailing text, a negative side and a number too large for int are all refused.
    const Case drawables[] = {
        {"800x480", true, 800, 480}, {"0x100", false, 0, 0},        {"800x", false, 0, 0},
        {"800x480x", false, 0, 0},   {"99999999999x1", false, 0, 0}, {"-5x10", false, 0, 0},
    };
    for (const Case& c : drawables) {
        int w = 0, h = 0;
        EXPECT_EQ(vantle::parse_forced_drawable(c.text, &w, &h), c.ok) << c.text;
        // The outputs are checked after a success alone; the test promises nothing about them when
        // parsing fails.
        if (c.ok) {
            EXPECT_EQ(w, c.a) << c.text;
            EXPECT_EQ(h, c.b) << c.text;
        }
    }
    int insets[4] = {};
    // The parser keeps negative numbers. It is the window that raises a negative inset to 0, as
    // the safe insets test shows.
    EXPECT_TRUE(vantle::parse_int_list("1,-2,3,48", ',', insets, 4));
    EXPECT_EQ(insets[1], -2);
    EXPECT_EQ(insets[3], 48);
    EXPECT_FALSE(vantle::parse_int_list("1,2,3", ',', insets, 4));
    EXPECT_FALSE(vantle::parse_int_list("1,2,3,4294967344", ',', insets, 4)) << "beyond int, not wrapped to 48";
    EXPECT_FALSE(vantle::parse_int_list(nullptr, ',', insets, 4));
}

TEST(HostWindowAvailability, NamedDriverMeansAvailable) {
    setenv("SDL_VIDEODRIVER", "dummy", 1);
    EXPECT_TRUE(HostWindow::is_available());
    // SDL now has to choose a driver itself. Window tests that run later are not affected, since
    // their SetUp sets the variable again.
    unsetenv("SDL_VIDEODRIVER");
    const char* display = std::getenv("DISPLAY");
    // With a display the answer depends on the machine, so it is checked just when there is none.
    if (!display || !*display) {
        // Without a display SDL falls back to its invisible drivers: not a window.
        EXPECT_FALSE(HostWindow::is_available());
    }
}

}  // namespace
