// The widescreen probes on synthetic memory: arming, the owner grid, the alias map, the
// provider's column arithmetic and the active fill's refusals.
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "support/temp_dir.h"
#include "ws_probe_fixture.h"

namespace {

using namespace ws_test;
using vantle::ws::g_provenance;
using vantle::ws::g_sidecar;

// The entry address has bit 0 clear. Switches in these tests give it as 0x08000401, the Thumb
// form, and arming must reduce it to this.
constexpr u32 kDraw = 0x08000400;
constexpr u32 kPtrs = 0x03000100;

// Imitates the entry of the draw routine: slot and metatile position go into the registers the
// hook reads, then the hook is called as if the guest had arrived there. R0 is left as it was.
void draw(void (*hook)(std::uint32_t), u32 slot, u32 mx, u32 my) {
    g_cpu.R[1] = slot;
    g_cpu.R[2] = mx;
    g_cpu.R[3] = my;
    hook(kDraw);
}

// Counts occurrences and not lines. The two agree as long as the text appears at most once on a
// line.
int count_lines_with(const std::string& text, const std::string& needle) {
    int n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
    return n;
}

using WsProbes = SyntheticConsole;

TEST_F(WsProbes, UnarmedInstallsNothingAndWritesNothing) {
    vantle::ws_provenance_init_from_env();
    vantle::ws_sidecar_init_from_env();
    EXPECT_FALSE(vantle::ws_provenance_armed());
    EXPECT_FALSE(vantle::ws_sidecar_enabled());
    EXPECT_EQ(g_runtime_fn_entry_hook, nullptr);
    EXPECT_EQ(ppu->wide_view.tilemap_provider, nullptr);
    // The per-frame calls are made although nothing is armed: they must return without counting a
    // sync or touching the picture unit.
    vantle::ws_sidecar_sync_frame();
    vantle::ws_sidecar_active_fill();
    EXPECT_EQ(g_sidecar.syncs, 0u);
    EXPECT_EQ(ppu->wide_view.pillarbox, 0);
    testfiles::TempDir dir;
    const std::string path = (dir.path() / "report.txt").string();
    EXPECT_FALSE(vantle::ws_provenance_dump(path.c_str(), 40));
    EXPECT_FALSE(vantle::ws_sidecar_dump(path.c_str(), 40));
    // A refused dump must not leave an empty report behind.
    EXPECT_FALSE(std::filesystem::exists(path));
}

TEST_F(WsProbes, SidecarWithoutPointerArraySaysWhyAndStaysUnarmed) {
    setenv("VANTLE_WS_SIDECAR", "1", 1);
    // Only one of the two required addresses is given, so arming has to stop before it installs
    // the hook.
    setenv("VANTLE_WS_SC_DRAWMETATILE", "0x08000401", 1);
    testing::internal::CaptureStderr();
    vantle::ws_sidecar_init_from_env();
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "[ws-sidecar] NOT armed: need VANTLE_WS_SC_DRAWMETATILE and _TILEMAP_PTRS\n");
    EXPECT_FALSE(vantle::ws_sidecar_enabled());
    EXPECT_EQ(g_runtime_fn_entry_hook, nullptr);
}

TEST_F(WsProbes, SidecarArmedAfterProbeTakesTheHookWithAWarning) {
    setenv("VANTLE_WS_PROBE_DRAWMETATILE", "0x08000401", 1);
    setenv("VANTLE_WS_SIDECAR", "1", 1);
    setenv("VANTLE_WS_SC_DRAWMETATILE", "0x08000401", 1);
    setenv("VANTLE_WS_SC_TILEMAP_PTRS", "0x03000100", 1);
    testing::internal::CaptureStderr();
    // The order matters: the sidecar can only find and replace a hook that the provenance probe
    // has already installed.
    vantle::ws_provenance_init_from_env();
    EXPECT_EQ(g_runtime_fn_entry_hook, &ws_prov_fn_entry_hook);
    EXPECT_EQ(g_provenance.dm_pc, kDraw);
    vantle::ws_sidecar_init_from_env();
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("[ws-sidecar] WARNING: fn-entry hook already installed by another probe; sidecar overriding\n"),
              std::string::npos);
    EXPECT_NE(err.find("[ws-sidecar] armed: metatile_draw=0x08000400 tilemap_ptrs=0x03000100 cache=64x32\n"),
              std::string::npos);
    EXPECT_EQ(g_runtime_fn_entry_hook, &ws_sidecar_fn_entry_hook);
    EXPECT_EQ(ppu->wide_view.tilemap_provider, &ws_sidecar_provider_adapter);
    // There is one hook slot and the sidecar does not pass calls on, so only its own count rises.
    draw(g_runtime_fn_entry_hook, 0, 3, 4);
    EXPECT_EQ(g_provenance.draws, 0u);
    EXPECT_EQ(g_sidecar.draws, 1u);
}

TEST_F(WsProbes, DrawMarksFourSlotsWrappingAtTheMapEnd) {
    g_provenance.dm_pc = kDraw;
    // A metatile covers slots s, s + 1, s + 32 and s + 33, modulo 1024. From 1023 that is 1023, 0,
    // 31 and 32. The x passed is -2 as an unsigned register value.
    draw(ws_prov_fn_entry_hook, 1023, 0xFFFFFFFEu, 7);
    draw(ws_prov_fn_entry_hook, 5, 1, 1);
    g_cpu.R[1] = 100;
    ws_prov_fn_entry_hook(kDraw + 4);  // not the draw routine
    EXPECT_EQ(g_provenance.draws, 2u);
    int valid = 0;
    for (const auto& slot : g_provenance.owner) valid += slot.valid;
    // The second draw covers 5, 6, 37 and 38, which do not overlap the first four. The call with
    // another pc adds none.
    EXPECT_EQ(valid, 8);
    for (u32 slot : {1023u, 0u, 31u, 32u}) {
        EXPECT_EQ(g_provenance.owner[slot].valid, 1) << slot;
        EXPECT_EQ(g_provenance.owner[slot].x, -2) << slot;
        EXPECT_EQ(g_provenance.owner[slot].y, 7) << slot;
    }

    // The sidecar stores world tiles, two per metatile.
    g_sidecar.dm_pc = kDraw;
    // Metatile (-2, 7) starts at tile (-4, 14). Slot 1023 is its top left, 0 its top right, 31 its
    // bottom left and 32 its bottom right, so the right half has x = -3 and the bottom half y =
    // 15.
    draw(ws_sidecar_fn_entry_hook, 1023, 0xFFFFFFFEu, 7);
    EXPECT_EQ(g_sidecar.owner[1023].x, -4);
    EXPECT_EQ(g_sidecar.owner[0].x, -3);
    EXPECT_EQ(g_sidecar.owner[31].y, 15);
    EXPECT_EQ(g_sidecar.owner[32].x, -3);
}

// A ring drawn as a field program draws it: map column c holds world metatile column
// floor((c - c0) / 2) + 10 for the 30 columns from c0, and stale metatile 99 elsewhere.
void fill_ring(int c0, int r0) {
    for (int col = 0; col < 32; ++col) {
        // Distance from c0 going right around the ring. With c0 = 6, column 6 gives 0 and holds
        // metatile 10, while column 5 gives 31 and holds the stale 99.
        const int o = vantle::ws::wrap(col - c0, 32);
        g_provenance.owner[r0 * 32 + col] = {static_cast<s16>(o < 30 ? 10 + o / 2 : 99), 5, 1};
    }
}

// lines is the number of tiles the report must list: the 30 central ones and the margins on both
// sides.
struct SpanCase {
    int extra_px;
    int c0;
    int lines;
};

TEST_F(WsProbes, AliasMapSpansAndStatuses) {
    // Extra pixels round up to whole tiles: 40 gives five a side and 40 lines, 41 gives six and 42
    // lines. The third case moves the ring's start to column 6, and the last has no margins.
    const SpanCase cases[] = {{40, 0, 40}, {41, 0, 42}, {40, 6, 40}, {0, 0, 30}};
    testfiles::TempDir dir;
    const std::string path = (dir.path() / "prov.txt").string();
    for (const SpanCase& c : cases) {
        // The records are process-wide, so each case has to start from cleared ones.
        clear_probes();
        g_provenance.armed = true;
        g_provenance.dm_pc = kDraw;
        // These are the horizontal and vertical scroll of BG1. A scroll of c0 * 8 pixels puts ring
        // column c0 at the left edge, and 24 pixels select row 3, the one that fill_ring writes.
        set_io16(*bus, 0x14, static_cast<u16>(c.c0 * 8));
        set_io16(*bus, 0x16, 3 * 8);
        fill_ring(c.c0, 3);
        testing::internal::CaptureStderr();
        ASSERT_TRUE(vantle::ws_provenance_dump(path.c_str(), c.extra_px));
        testing::internal::GetCapturedStderr();
        const std::string text = read_text(path);
        const int e = (c.extra_px + 7) / 8;
        const int listed = count_lines_with(text, "(ok)") + count_lines_with(text, "(alias)") +
                           count_lines_with(text, "(wrong-owner)") + count_lines_with(text, "(untracked)");
        EXPECT_EQ(listed, c.lines) << c.extra_px;
        EXPECT_NE(text.find("extra_tiles=" + std::to_string(e) + "\n"), std::string::npos);
        EXPECT_NE(text.find("central(30 tiles): correct=30 incorrect=0"), std::string::npos) << text;
        EXPECT_EQ(count_lines_with(text, "<margin>"), 2 * e);
        // A ring of 32 columns must repeat as soon as the span is wider than that, so an alias is
        // expected for 40 and 42 tiles but not for 30.
        EXPECT_EQ(text.find("YELLOW(alias)") != std::string::npos, 2 * e + 30 > 32) << c.extra_px;
        // c0 = 0, o = -1: map column 31, expected one metatile left of the reference; the
        // stale owner there is the wrong one.
        if (c.c0 == 0 && e > 0) {
            EXPECT_NE(text.find("\n  -1       31   (99,5)  9  RED(wrong-owner)  <margin>\n"), std::string::npos);
        }
    }
}

TEST_F(WsProbes, ProviderRefusesBg0AndUntaggedCells) {
    g_sidecar.enabled = true;
    g_sidecar.cam_valid = true;
    // The provider reads the scroll through this pointer, so it must be set before any call that
    // gets past the first checks.
    g_sidecar.io_raw = bus->io.regs;
    // A marker value, to show that a refusal leaves the caller's entry untouched.
    u16 entry = 0xAAAA;
    EXPECT_EQ(vantle::ws_sidecar_tilemap_entry(0, -1, 0, &entry), 0);
    EXPECT_EQ(vantle::ws_sidecar_tilemap_entry(2, -1, 0, &entry), 0);
    EXPECT_EQ(vantle::ws_sidecar_tilemap_entry(2, -1, 0, nullptr), 0);
    EXPECT_EQ(entry, 0xAAAA);
    // Refusals count as calls but not as hits.
    EXPECT_EQ(vantle::g_prov_calls, 3u);
    EXPECT_EQ(vantle::g_prov_hits, 0u);
}

struct ColumnCase {
    u16 hofs;
    int x;
    int column_from_h;  // world column relative to h
};

TEST_F(WsProbes, ProviderColumnFollowsTheScrollWithFloorDivision) {
    // The column is the floor of (hofs mod 8 + x) / 8. For 0x107 and -1 that is 6 / 8, giving 0.
    // For 0x003 and -4 it is -1 / 8, giving -1, where plain division would give 0. For 0x0F8 and
    // -9 it is -9 / 8, giving -2.
    const ColumnCase cases[] = {{0x100, -1, -1}, {0x107, -1, 0}, {0x000, -8, -1}, {0x003, -4, -1}, {0x004, -4, 0},
                                {0x000, 240, 30}, {0x0F8, -9, -2}};
    g_sidecar.enabled = true;
    g_sidecar.cam_valid = true;
    g_sidecar.io_raw = bus->io.regs;
    g_sidecar.cam_w0x = 40;
    g_sidecar.cam_w0y = 20;
    for (const ColumnCase& c : cases) {
        set_io16(*bus, 0x18, c.hofs);  // BG2HOFS and BG3HOFS
        set_io16(*bus, 0x1C, c.hofs);
        set_io16(*bus, 0x1A, 0);
        // h: the scroll tile plus 12, brought within 16 of the camera's column by whole rings.
        int h = ((c.hofs & 0xFF) >> 3) + 12;
        while (h - 40 > 16) h -= 32;
        while (40 - h > 16) h += 32;
        // With hofs 0, h starts at 12, which is 28 from the camera's column 40, so one ring is
        // added and h becomes 44. An offset of -1 then gives column 43.
        const int col = h + c.column_from_h;
        const int v = 14;  // VOFS 0 plus 14 lies within 16 of the camera's row 20
        // Every tag is cleared first, so a hit can only come from the one cell filled below.
        for (auto& line : g_sidecar.cache_world)
            for (u32& tag : line) tag = vantle::ws::kNoTag;
        const int r = vantle::ws::wrap(v, 32), cc = vantle::ws::wrap(col, 64);
        g_sidecar.cache_valid[r][cc] = 1;
        // The tag holds the row in its upper half and the column in its lower half: row 14 and
        // column 43 give 0x000E002B. It tells apart world tiles that share a cell, such as columns
        // 43 and 107.
        g_sidecar.cache_world[r][cc] = (static_cast<u32>(v) << 16) | static_cast<u16>(col);
        g_sidecar.cache[1][r][cc] = 0x1234;
        u16 entry = 0;
        EXPECT_EQ(vantle::ws_sidecar_tilemap_entry(2, c.x, 0, &entry), 1) << c.hofs << " " << c.x;
        EXPECT_EQ(entry, 0x1234);
        // Only the returned value is checked, because the test stores an entry for BG2 alone. The
        // tag is shared by the layers.
        EXPECT_EQ(vantle::ws_sidecar_tilemap_entry(3, c.x, 0, &entry), 1);
        // The valid flag stays set, so this shows that the tag decides.
        g_sidecar.cache_world[r][cc] = vantle::ws::kNoTag;
        EXPECT_EQ(vantle::ws_sidecar_tilemap_entry(2, c.x, 0, &entry), 0);
    }
}

TEST_F(WsProbes, ActiveFillOutsideTheFieldPillarboxesAndDoesNothingElse) {
    g_sidecar.enabled = true;
    g_sidecar.dm_pc = kDraw;
    g_sidecar.tilemap_ptrs = kPtrs;
    g_sidecar.mapheader = 0x03000200;
    g_sidecar.main_state = 0x03000300;
    g_sidecar.overworld_cb = 0x08000500;
    // The current callback is read four bytes into the main state. 0x08000601 is not the field's
    // callback, so the fill must only pillarbox.
    put32(*bus, 0x03000304, 0x08000601);
    vantle::ws_sidecar_active_fill();
    EXPECT_EQ(ppu->wide_view.pillarbox, 1);
    EXPECT_FALSE(g_sidecar.cam_valid);
    EXPECT_EQ(g_sidecar.active_calls, 0u);
    // Now the field's own callback with its Thumb bit set. It must compare equal to 0x08000500.
    put32(*bus, 0x03000304, 0x08000501);
    vantle::ws_sidecar_active_fill();  // no position record: the camera stays unknown
    EXPECT_EQ(ppu->wide_view.pillarbox, 0);
    EXPECT_FALSE(g_sidecar.cam_valid);
}

TEST_F(WsProbes, ActiveFillSkipsWhenThePointerArrayIsNotInIwram) {
    g_sidecar.enabled = true;
    g_sidecar.dm_pc = kDraw;
    // An EWRAM address. The map header and position are filled in below, so that the fill gets as
    // far as looking at the pointers.
    g_sidecar.tilemap_ptrs = 0x02000100;
    g_sidecar.mapheader = 0x03000200;
    g_sidecar.curcoords = 0x03000210;
    put32(*bus, 0x03000200, 0x08001000);
    // Three map buffers, 0x800 bytes apart, which is room for 1024 two-byte entries each.
    for (u32 k = 0; k < 3; ++k) put32(*bus, 0x02000100 + 4 * k, 0x02001000 + 0x800 * k);
    put16(*bus, 0x03000210, 20);
    put16(*bus, 0x03000212, 12);
    const std::vector<u8> ewram(bus->ewram, bus->ewram + gba::GbaBus::kEwramBytes);
    const std::vector<u8> vram(bus->vram, bus->vram + gba::GbaBus::kVramBytes);
    testing::internal::CaptureStderr();
    vantle::ws_sidecar_active_fill();
    // Called twice under one capture, so the exact match proves that the warning is given once.
    vantle::ws_sidecar_active_fill();
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "[ws-sidecar] WARNING: tilemap pointers not in IWRAM; active fill skipped\n");
    EXPECT_EQ(g_sidecar.active_calls, 0u);
    EXPECT_TRUE(std::equal(ewram.begin(), ewram.end(), bus->ewram));
    EXPECT_TRUE(std::equal(vram.begin(), vram.end(), bus->vram));
}

TEST_F(WsProbes, SidecarDumpWithoutFieldDrawsStopsAfterTheControlLines) {
    g_sidecar.enabled = true;
    // Read as a background control value: bits 0 and 1 give priority 1, bits 8 to 12 give screen
    // base 28, and 28 * 0x800 is 0xE000. The top two bits give size 1, which is 512 by 256.
    set_io16(*bus, 0x0A, 0x5C01);
    testfiles::TempDir dir;
    const std::string path = (dir.path() / "sc.txt").string();
    ASSERT_TRUE(vantle::ws_sidecar_dump(path.c_str(), 40));
    const std::string text = read_text(path);
    EXPECT_NE(text.find("BG1CNT=0x5C01 prio=1 charBase=0(0x00000) scrBase=28(0x0E000) size=1(512x256)\n"
                        "BG2CNT"),
              std::string::npos)
        << text;
    // With no recorded draw there is no reference tile to measure from, so the report has to end
    // here and still count as written.
    EXPECT_TRUE(text.ends_with("central slot not owned yet (no field draw seen)\n")) << text;
    EXPECT_FALSE(vantle::ws_sidecar_dump("", 40));
}

}  // namespace
