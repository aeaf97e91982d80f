// The session host's part in the widescreen probes: armed at boot by their switches, driven
// every frame, and their reports written at exit, on the field fixture program.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>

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
    const std::string sidecar = "VANTLE_WS_WIP=1 VANTLE_WS_SIDECAR=1 VANTLE_WS_SC_ACTIVE=1 VANTLE_WS_SC_DRAWMETATILE=" +
                                hex(sym["draw_metatile"]) + " VANTLE_WS_SC_TILEMAP_PTRS=" + hex(sym["g_tilemap_ptrs"]) +
                                " VANTLE_WS_SC_MAPHEADER=" + hex(sym["g_map_header"]) +
                                " VANTLE_WS_SC_CURCOORDS=" + hex(sym["g_curcoords"]) +
                                " VANTLE_WS_SC_MAIN_STATE=" + hex(sym["g_main_state"]) +
                                " VANTLE_WS_SC_OVERWORLD_CB=" + hex(sym["field_cb"]) + " VANTLE_WS_SC_DUMP=sc.txt";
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

}  // namespace
