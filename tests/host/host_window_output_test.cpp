// The window's output as a player gets it: the picture of a real X window (under Xvfb, taken
// with ImageMagick's `import`) and the sound SDL's "disk" audio driver writes to a file.
#include <SDL.h>
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "host/host_window.h"
#include "host/host_window_internal.h"
#include "support/temp_dir.h"

namespace {

using vantle::HostWindow;

constexpr const char* kTitle = "vantle-x11-test";
constexpr int kDeviceRate = 64000;
// The test tone's period at the device rate.
constexpr double kOutputPeriod = 64.0 * kDeviceRate / 65536.0;

struct Image {
    int w = 0, h = 0;
    std::vector<u8> rgb;
    const u8* at(int x, int y) const { return &rgb[(static_cast<std::size_t>(y) * static_cast<std::size_t>(w) + static_cast<std::size_t>(x)) * 3]; }
};

// Reads a binary PPM (P6, maxval 255).
bool read_ppm(const std::string& path, Image& image) {
    std::ifstream in(path, std::ios::binary);
    std::string magic;
    int maxval = 0;
    in >> magic >> image.w >> image.h >> maxval;
    if (magic != "P6" || maxval != 255 || image.w <= 0 || image.h <= 0) return false;
    in.get();
    image.rgb.resize(static_cast<std::size_t>(image.w) * static_cast<std::size_t>(image.h) * 3);
    in.read(reinterpret_cast<char*>(image.rgb.data()), static_cast<std::streamsize>(image.rgb.size()));
    return static_cast<bool>(in);
}

std::vector<u8> stripes(int w, int h) {
    std::vector<u8> frame(static_cast<std::size_t>(w) * static_cast<std::size_t>(h) * 3);
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            u8* p = &frame[(static_cast<std::size_t>(y) * static_cast<std::size_t>(w) + static_cast<std::size_t>(x)) * 3];
            p[0] = static_cast<u8>(((x / 8) & 31) << 3);
            p[1] = static_cast<u8>(((y / 4) & 31) << 3);
            p[2] = static_cast<u8>(((x + y) & 31) << 3);
        }
    }
    return frame;
}

class HostWindowX11 : public ::testing::Test {
protected:
    void SetUp() override {
        const char* display = std::getenv("DISPLAY");
        if (!display || !*display) GTEST_SKIP() << "no X display (the suite runs this under xvfb-run)";
        if (std::system("command -v import >/dev/null 2>&1") != 0) GTEST_SKIP() << "ImageMagick's import is missing";
        // Keep the GL libraries loaded to the end, so their leftovers keep their names.
        for (const char* name : {"libGL.so.1", "libGLX_mesa.so.0", "libglapi.so.0",
                                 "/usr/lib/x86_64-linux-gnu/dri/swrast_dri.so"}) {
            dlopen(name, RTLD_NOW | RTLD_GLOBAL | RTLD_NODELETE);
        }
        setenv("SDL_VIDEODRIVER", "x11", 1);
        setenv("SDL_AUDIODRIVER", "dummy", 1);
    }
    void TearDown() override { window.close(); }

    // Presents the frame a few times (the first presents may land before the window is mapped)
    // and takes the window's picture.
    Image shoot(const std::vector<u8>& frame) {
        for (int i = 0; i < 10; ++i) {
            window.present(frame.data());
            window.service_events();
            SDL_Delay(30);
        }
        // `import` finds the window by its title.
        const std::string path = (dir.path() / "shot.ppm").string();
        const std::string command = std::string("import -depth 8 -window ") + kTitle + " '" + path + "'";
        EXPECT_EQ(std::system(command.c_str()), 0) << command;
        Image image;
        EXPECT_TRUE(read_ppm(path, image)) << command;
        if (image.rgb.empty()) image = Image{1, 1, {0, 0, 0}};
        return image;
    }

    testfiles::TempDir dir;
    HostWindow window;
};

TEST_F(HostWindowX11, WindowShowsEachPixelAsAThreeByThreeBlock) {
    ASSERT_TRUE(window.open(3, 240, 160, kTitle, nullptr, false, false, false, false, 0));
    const std::vector<u8> frame = stripes(240, 160);
    const Image shot = shoot(frame);
    ASSERT_EQ(shot.w, 720);
    ASSERT_EQ(shot.h, 480);
    int wrong = 0;
    for (int y = 0; y < 480; ++y) {
        for (int x = 0; x < 720; ++x) {
            const u8* got = shot.at(x, y);
            const u8* want = &frame[(static_cast<std::size_t>(y / 3) * 240 + static_cast<std::size_t>(x / 3)) * 3];
            if (!std::equal(got, got + 3, want)) ++wrong;
        }
    }
    EXPECT_EQ(wrong, 0);
}

TEST_F(HostWindowX11, ScanlinesDarkenTheLowerTwoRowsOfEachBlock) {
    ASSERT_TRUE(window.open(3, 240, 160, kTitle, nullptr, false, false, false, false, 0));
    window.set_integer_scale(true);
    window.set_scanlines(true, 35);
    const std::vector<u8> white(240 * 160 * 3, 0xF8);
    const Image shot = shoot(white);
    ASSERT_EQ(shot.h, 480);
    const int dark = 0xF8 * (255 - 89) / 255;
    for (int y = 0; y < 480; ++y) {
        const int value = shot.at(360, y)[0];
        if (y % 3 == 0) {
            EXPECT_EQ(value, 0xF8) << "row " << y;
        } else {
            EXPECT_NEAR(value, dark, 2) << "row " << y;
        }
    }
}

// A square tone of 64-frame period at 65,536 Hz, pushed in frame-sized blocks at the console's
// frame rate for `seconds`, through SDL's disk driver into `path`. The device runs at 64,000 Hz:
// the disk driver sleeps whole milliseconds per 1,024-frame buffer, which is exactly 16 ms there
// (at 65,536 Hz it would pull 4 % fast, beyond what the bridge corrects). Returns the log.
std::string play_tone(const std::string& path, int volume, double seconds) {
    setenv("SDL_VIDEODRIVER", "dummy", 1);
    setenv("SDL_AUDIODRIVER", "disk", 1);
    setenv("SDL_DISKAUDIOFILE", path.c_str(), 1);
    HostWindow window;
    testing::internal::CaptureStderr();
    if (!window.open(1, 0, 0, nullptr, nullptr, false, false, false, false, kDeviceRate)) {
        return testing::internal::GetCapturedStderr();
    }
    window.set_volume(volume);
    const double frame_s = 280896.0 / 16777216.0;
    const std::vector<u8> black(240 * 160 * 3, 0);
    std::vector<s16> block(1100 * 2);
    u64 phase = 0;
    double owed = 0.0;
    const u64 start = SDL_GetPerformanceCounter();
    const double frequency = static_cast<double>(SDL_GetPerformanceFrequency());
    const int frames = static_cast<int>(seconds / frame_s);
    for (int f = 0; f < frames; ++f) {
        owed += 65536.0 * frame_s;
        const int n = static_cast<int>(owed);
        owed -= n;
        for (int i = 0; i < n; ++i, ++phase) {
            const s16 v = (phase % 64) < 32 ? 8000 : -8000;
            block[2 * static_cast<std::size_t>(i)] = v;
            block[2 * static_cast<std::size_t>(i) + 1] = v;
        }
        window.push_audio_stereo_block(block.data(), static_cast<u64>(n), 65536);
        window.present(black.data());
        // Paced to absolute deadlines, so the console's clock does not drift from the device's.
        const double deadline = (f + 1) * frame_s;
        while (static_cast<double>(SDL_GetPerformanceCounter() - start) / frequency < deadline) SDL_Delay(1);
    }
    window.close();
    SDL_Quit();
    return testing::internal::GetCapturedStderr();
}

struct ToneFigures {
    double period = 0.0;
    double level = 0.0;  // median magnitude of the left channel
};

ToneFigures analyse(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    const std::vector<char> bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    std::vector<s16> left;
    for (std::size_t i = 0; i + 3 < bytes.size(); i += 4) {
        left.push_back(static_cast<s16>(static_cast<u8>(bytes[i]) | (static_cast<u8>(bytes[i + 1]) << 8)));
    }
    ToneFigures t;
    // Past the 250 ms prime and its fade-in, one second of output.
    const std::size_t first = kDeviceRate / 2;
    const std::size_t last = std::min(left.size(), first + kDeviceRate);
    if (last <= first + 1000) return t;
    // The period from the spacing of rising zero crossings. The disk driver pulls a little slower
    // than real time, so the bridge's ring overflows now and then and drops input: spacings
    // broken by a drop are left out.
    std::vector<int> magnitudes;
    std::vector<double> spacings;
    std::size_t last_rise = 0;
    for (std::size_t i = first + 1; i < last; ++i) {
        magnitudes.push_back(std::abs(static_cast<int>(left[i])));
        if (left[i - 1] < 0 && left[i] >= 0) {
            if (last_rise != 0) spacings.push_back(static_cast<double>(i - last_rise));
            last_rise = i;
        }
    }
    if (spacings.empty()) return t;
    std::vector<double> sorted = spacings;
    std::sort(sorted.begin(), sorted.end());
    const double median = sorted[sorted.size() / 2];
    double sum = 0.0;
    int kept = 0;
    for (double spacing : spacings) {
        if (std::fabs(spacing - median) <= 2.0) {
            sum += spacing;
            ++kept;
        }
    }
    t.period = sum / kept;
    std::nth_element(magnitudes.begin(), magnitudes.begin() + static_cast<std::ptrdiff_t>(magnitudes.size() / 2),
                     magnitudes.end());
    t.level = magnitudes[magnitudes.size() / 2];
    return t;
}

TEST(HostWindowSound, ToneKeepsItsPeriodAndHalfVolumeHalvesIt) {
    testfiles::TempDir dir;
    const std::string full = (dir.path() / "full.raw").string();
    const std::string half = (dir.path() / "half.raw").string();
    const std::string log = play_tone(full, 100, 2.0);
    if (log.find("audio requested=64000Hz output=64000Hz") == std::string::npos) {
        GTEST_SKIP() << "SDL's disk audio driver did not open at 64,000 Hz: " << log;
    }
    EXPECT_NE(log.find("session_health (exit)"), std::string::npos) << log;
    EXPECT_NE(log.find("audio_dry_ms=0.0 "), std::string::npos) << log;
    const std::string half_log = play_tone(half, 50, 2.0);
    EXPECT_NE(half_log.find("audio_dry_ms=0.0 "), std::string::npos) << half_log;

    const ToneFigures a = analyse(full);
    const ToneFigures b = analyse(half);
    // The rate control may stretch the tone by at most 0.5 %.
    EXPECT_NEAR(a.period, kOutputPeriod, kOutputPeriod * 0.006) << log;
    EXPECT_NEAR(b.period, kOutputPeriod, kOutputPeriod * 0.006);
    EXPECT_NEAR(a.level, 8000.0, 400.0);
    EXPECT_NEAR(b.level / a.level, 0.5, 0.02);
}

}  // namespace
