// The session host's part in the widescreen probes: armed at boot by their switches, driven
// every frame, and their reports written at exit, on the field fixture program.
#include <gtest/gtest.h>

#include <cstdio>
#include <array>
#include <filesystem>
#include <map>
#include <string>

#include "programs/ws_field/world.h"
#include "qel_run.h"
#include "support/elf_symbols.h"

namespace {

using qel::cartridge_args;
using qel::Sandbox;
using qel::operator+;

std::string hex(unsigned v) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", v);
    return text;
}

std::string sidecar_switches(std::map<std::string, u32>& sym) {
    return "VANTLE_WS_WIP=1 VANTLE_WS_SIDECAR=1 VANTLE_WS_SC_ACTIVE=1 VANTLE_WS_SC_DRAWMETATILE=" +
           hex(sym["draw_metatile"]) + " VANTLE_WS_SC_TILEMAP_PTRS=" + hex(sym["g_tilemap_ptrs"]) +
           " VANTLE_WS_SC_MAPHEADER=" + hex(sym["g_map_header"]) + " VANTLE_WS_SC_CURCOORDS=" +
           hex(sym["g_curcoords"]) + " VANTLE_WS_SC_MAIN_STATE=" + hex(sym["g_main_state"]) +
           " VANTLE_WS_SC_OVERWORLD_CB=" + hex(sym["field_cb"]);
}

std::string read_text(const std::filesystem::path& path) {
    const auto bytes = testfiles::read_file(path);
    return {bytes.begin(), bytes.end()};
}

TEST(QelWidescreenProbes, ArmedByTheirSwitchesFilledEachFrameReportedAtExit) {
    SKIP_WITHOUT_TESTROMS();
    auto sym = testfiles::program_symbols("ws_field");
    ASSERT_TRUE(sym.count("draw_metatile"));
    const auto rom = testfiles::program_image("ws_field");
    Sandbox box;
    const std::string sidecar = sidecar_switches(sym) + " VANTLE_WS_SC_DUMP=sc.txt";
    const std::string probe = "VANTLE_WS_PROBE_DRAWMETATILE=" + hex(sym["draw_metatile"]) + " VANTLE_WS_PROBE_DUMP=prov.txt";
    const auto args = std::vector<std::string>{"--no-window", "--bios-skip-intro", "--frames", "60", "--widescreen", "40"} + cartridge_args(rom);

    // Unarmed: nothing said, nothing written.
    qel::Result r = box.run(args, "VANTLE_WS_PROBE_DUMP=prov.txt VANTLE_WS_SC_DUMP=sc.txt");
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_FALSE(r.err_has("[ws-"));
    EXPECT_FALSE(std::filesystem::exists(box / "prov.txt"));
    EXPECT_FALSE(std::filesystem::exists(box / "sc.txt"));

    // The sidecar only with VANTLE_WS_WIP; the provenance probe always.
    r = box.run(args, probe + " " + sidecar);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_TRUE(r.err_has("[ws-probe] armed: metatile_draw=" + hex(sym["draw_metatile"] & ~1u)));
    EXPECT_TRUE(r.err_has("[ws-sidecar] WARNING: fn-entry hook already installed by another probe; sidecar overriding\n"));
    EXPECT_TRUE(r.err_has("[ws-probe] wrote prov.txt"));
    const std::string report = read_text(box / "sc.txt");
    EXPECT_NE(report.find("extra_px=40\n"), std::string::npos) << report;
    // Interpreted runs have no generated code to call the entry hook: no draw is seen, but
    // every frame's active fill has called the guest's routine.
    const std::size_t calls = report.find("active_calls=");
    ASSERT_NE(calls, std::string::npos);
    EXPECT_GT(std::stoul(report.substr(calls + 13)), 117u) << report;
    EXPECT_NE(report.find("draws=0 "), std::string::npos);
    EXPECT_NE(report.find("pillarbox=0"), std::string::npos);
    const std::size_t hits = report.find("provider_hits=");
    ASSERT_NE(hits, std::string::npos);
    EXPECT_GT(std::stoul(report.substr(hits + 14)), 0u) << "the margins were drawn from the cache";
}

// The picture at exit, 40 columns each side: with the sidecar the margins show the world the
// fixture defines; without it they repeat the 256-column map ring (its aliases); the central
// 240 columns are the same either way.
TEST(QelWidescreenProbes, SidecarMarginsShowTheWorldInTheExitPicture) {
    SKIP_WITHOUT_TESTROMS();
    if (!qel::have_imagemagick()) GTEST_SKIP() << "ImageMagick is not installed";
    auto sym = testfiles::program_symbols("ws_field");
    const auto rom = testfiles::program_image("ws_field");
    Sandbox box;
    // 100 frames leave the camera two frames after a step, so the picture and the final
    // position agree.
    const auto args = std::vector<std::string>{"--no-window", "--quiet", "--bios-skip-intro", "--frames", "100",
                                               "--widescreen", "40", "--dump-png"};
    qel::Result r = box.run(args + std::vector<std::string>{"on.png"} + cartridge_args(rom),
                            sidecar_switches(sym) + " VANTLE_IWRAM_DUMP=iwram.bin");
    ASSERT_EQ(r.exit_code, 0) << r.err;
    r = box.run(args + std::vector<std::string>{"off.png"} + cartridge_args(rom), "VANTLE_WS_WIP=1");
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const std::vector<u8> on = qel::decoded_rgb(box / "on.png"), off = qel::decoded_rgb(box / "off.png");
    constexpr int kWidth = 320, kHeight = 160, kMargin = 40;
    ASSERT_EQ(on.size(), 3u * kWidth * kHeight);
    ASSERT_EQ(off.size(), on.size());

    const auto iwram = testfiles::read_file(box / "iwram.bin");
    const u32 coords = sym["g_curcoords"] - 0x03000000u;
    ASSERT_GE(iwram.size(), coords + 4);
    const int cam_x = static_cast<s16>(iwram[coords] | iwram[coords + 1] << 8);
    const int cam_y = static_cast<s16>(iwram[coords + 2] | iwram[coords + 3] << 8);
    // The view's top-left world tile; BG1 lies on top and every tile is opaque, one colour.
    const int w0x = 2 * cam_x - 14, w0y = 2 * cam_y - 9;
    const auto world_rgb = [&](int x, int y) {
        const int tx = w0x + (x >= 0 ? x / 8 : -((-x + 7) / 8)), ty = w0y + y / 8;
        const unsigned index = ws_world_entry(tx, ty, 1) & 0x3FFu;
        const unsigned colour = (index * 2) | 9u << 5 | ((index * 5 + 7) & 31u) << 10;
        const auto widen = [](unsigned c5) { return static_cast<u8>(c5 << 3 | c5 >> 2); };
        return std::array<u8, 3>{widen(colour & 31), widen(colour >> 5 & 31), widen(colour >> 10 & 31)};
    };
    const auto pixel = [&](const std::vector<u8>& picture, int x, int y) {
        const std::size_t at = 3u * (static_cast<std::size_t>(y) * kWidth + static_cast<std::size_t>(x + kMargin));
        return std::array<u8, 3>{picture[at], picture[at + 1], picture[at + 2]};
    };

    int world_on = 0, world_off = 0, alias_off = 0, margin_pixels = 0, central_differs = 0;
    for (int y = 0; y < kHeight; ++y) {
        for (int x = -kMargin; x < 240 + kMargin; ++x) {
            if (x >= 0 && x < 240) {
                central_differs += pixel(on, x, y) != pixel(off, x, y);
                continue;
            }
            ++margin_pixels;
            world_on += pixel(on, x, y) == world_rgb(x, y);
            world_off += pixel(off, x, y) == world_rgb(x, y);
            const int alias = x < 0 ? x + 256 : x - 256;  // the same map column of the ring
            if (alias >= -kMargin && alias < 240 + kMargin) alias_off += pixel(off, x, y) == pixel(off, alias, y);
        }
    }
    EXPECT_EQ(central_differs, 0);
    EXPECT_EQ(world_on, margin_pixels) << "camera " << cam_x << "," << cam_y;
    EXPECT_LT(world_off, margin_pixels / 2) << "without the sidecar the margins are not the world";
    // Every margin column has its map column's twin 256 columns away inside the picture.
    EXPECT_EQ(alias_off, margin_pixels);
}

}  // namespace
