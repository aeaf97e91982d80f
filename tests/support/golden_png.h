// Golden pictures for drawing tests: a picture is written as PNG with the project's own writer and
// compared byte for byte with tests/<folder>/goldens/NAME.png. Run the tests with
// VANTLE_UPDATE_GOLDENS=1 to rewrite the goldens from the current output (then review the diff).
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <unistd.h>

#include "common/types.h"
#include "runtime/frame_dumps.h"

namespace vantle::test {

inline std::vector<u8> slurp(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<u8>(std::istreambuf_iterator<char>(in), {});
}

// pixels: RGB888 rows. folder: the test folder under tests/ holding goldens/.
inline void expect_matches_golden_rgb(const char* folder, const std::string& name, const u8* rgb, u32 width,
                                      u32 height) {
    namespace fs = std::filesystem;
    const fs::path out = fs::temp_directory_path() / ("vantle_golden_" + std::to_string(::getpid()) + "_" + name + ".png");
    ASSERT_TRUE(vantle::write_png(out.string(), rgb, width, height));
    const fs::path golden = fs::path(VANTLE_SOURCE_DIR) / "tests" / folder / "goldens" / (name + ".png");
    const char* update = std::getenv("VANTLE_UPDATE_GOLDENS");
    if (update && update[0] && update[0] != '0') {
        fs::create_directories(golden.parent_path());
        fs::copy_file(out, golden, fs::copy_options::overwrite_existing);
    }
    const std::vector<u8> got = slurp(out), want = slurp(golden);
    EXPECT_FALSE(want.empty()) << "missing golden " << golden;
    EXPECT_TRUE(got == want) << name << " differs from its golden; the output is at " << out;
    if (got == want) fs::remove(out);
}

// pixels: 0xAARRGGBB words, alpha dropped.
inline void expect_matches_golden_argb(const char* folder, const std::string& name, const u32* argb, u32 width,
                                       u32 height, u32 stride_words = 0) {
    if (!stride_words) stride_words = width;
    std::vector<u8> rgb(static_cast<size_t>(width) * height * 3);
    for (u32 y = 0; y < height; ++y)
        for (u32 x = 0; x < width; ++x) {
            const u32 p = argb[static_cast<size_t>(y) * stride_words + x];
            u8* o = &rgb[(static_cast<size_t>(y) * width + x) * 3];
            o[0] = static_cast<u8>(p >> 16);
            o[1] = static_cast<u8>(p >> 8);
            o[2] = static_cast<u8>(p);
        }
    expect_matches_golden_rgb(folder, name, rgb.data(), width, height);
}

}  // namespace vantle::test
