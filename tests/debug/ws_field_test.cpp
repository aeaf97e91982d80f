// The widescreen probes on the field fixture program: armed by their switches with the
// program's addresses, fed by an observe-only plug-in at the draw routine that calls the
// function-entry hook (the fixture has no generated code to call it), and driven frame by
// frame as the session host drives them.
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "headless_console.h"
#include "programs/ws_field/world.h"
#include "support/elf_symbols.h"
#include "support/test_files.h"
#include "support/temp_dir.h"
#include "ws_probe_fixture.h"

namespace {

using namespace ws_test;
using vantle::ws::g_provenance;
using vantle::ws::g_sidecar;

// Returning 0 lets the guest routine run as usual. The hook is looked up on each call because
// arming a probe installs it only after this plug-in has been registered.
int draw_plugin(std::uint32_t pc, int, ArmCpuState*) {
    if (g_runtime_fn_entry_hook != nullptr) g_runtime_fn_entry_hook(pc);
    return 0;
}

std::string hex(u32 v) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", v);
    return text;
}

// Runs a fixture program on a headless console. A test calls start first, then arms a probe with
// the program's symbol addresses, then steps with frame().
class WsField : public ::testing::Test {
protected:
    // The ASSERTs here return from start only, not from the test that called it.
    void start(const std::string& program) {
        clear_probes();
        rom = testfiles::read_file(testfiles::program_image(program));
        for (const auto& [name, value] : testfiles::program_symbols(program)) sym[name] = value;
        ASSERT_FALSE(rom.empty());
        // count is used because operator[] would insert a missing name with address 0 and hide its
        // absence.
        ASSERT_TRUE(sym.count("draw_metatile") && sym.count("g_tilemap_ptrs"));
        console = std::make_unique<vantle::headless::Console>(rom, nullptr);
        // Bit 0 of a Thumb function's symbol marks the instruction set and is not part of the
        // address, so it is cleared to match the pc at entry.
        ASSERT_EQ(gba_mod_register_function_entry_plugin("ws-draw", sym["draw_metatile"] & ~1u, 1, draw_plugin), 1);
        gba_mod_set_function_hook_enabled("ws-draw", 1);
    }
    void TearDown() override {
        // The plug-in registry, the hook and the switches are process-wide, so each has to be
        // cleared here or the next test would inherit them.
        console.reset();
        vantle::plugins_reset_for_tests();
        clear_probes();
    }
    // The switches must be in the environment before the init call, which is what reads them. With
    // active false the sidecar only follows the program's own draws.
    void arm_sidecar(bool active) {
        setenv("VANTLE_WS_SIDECAR", "1", 1);
        setenv("VANTLE_WS_SC_DRAWMETATILE", hex(sym["draw_metatile"]).c_str(), 1);
        setenv("VANTLE_WS_SC_TILEMAP_PTRS", hex(sym["g_tilemap_ptrs"]).c_str(), 1);
        setenv("VANTLE_WS_SC_MAPHEADER", hex(sym["g_map_header"]).c_str(), 1);
        setenv("VANTLE_WS_SC_MAIN_STATE", hex(sym["g_main_state"]).c_str(), 1);
        setenv("VANTLE_WS_SC_OVERWORLD_CB", hex(sym["field_cb"]).c_str(), 1);
        setenv("VANTLE_WS_SC_CURCOORDS", hex(sym["g_curcoords"]).c_str(), 1);
        if (active) setenv("VANTLE_WS_SC_ACTIVE", "1", 1);
        // The capture keeps the arming messages out of the test output. Whether arming worked is
        // checked through ws_sidecar_enabled instead.
        testing::internal::CaptureStderr();
        vantle::ws_sidecar_init_from_env();
        testing::internal::GetCapturedStderr();
        ASSERT_TRUE(vantle::ws_sidecar_enabled());
    }
    // One frame and the session host's per-frame call.
    void frame() {
        // The frame runs first, so that the sidecar sees memory and scroll registers as the frame
        // left them.
        console->run_frames(1);
        // A test that arms only the provenance probe stops here, as that probe is fed by the hook
        // alone.
        if (!vantle::ws_sidecar_enabled()) return;
        if (vantle::ws_sidecar_active_mode()) {
            vantle::ws_sidecar_active_fill();
        } else {
            vantle::ws_sidecar_sync_frame();
        }
    }
    u32 guest_frame() { return vantle::ws::rd32(console->bus(), sym["g_frame"]); }
    // Two signed 16-bit values lie side by side: index 0 is the horizontal position and index 1,
    // two bytes on, the vertical one, both in metatiles.
    int coord(int i) { return static_cast<s16>(vantle::ws::rd16(console->bus(), sym["g_curcoords"] + 2 * i)); }

    std::vector<u8> rom;
    std::map<std::string, u32> sym;
    std::unique_ptr<vantle::headless::Console> console;
};

TEST_F(WsField, ProvenanceMarksTheRingAndItsMarginSeam) {
    start("ws_field");
    // The provenance probe has switches of its own, so arm_sidecar is not used and the sidecar
    // stays off.
    setenv("VANTLE_WS_PROBE_DRAWMETATILE", hex(sym["draw_metatile"]).c_str(), 1);
    setenv("VANTLE_WS_PROBE_MAIN_STATE", hex(sym["g_main_state"]).c_str(), 1);
    setenv("VANTLE_WS_PROBE_OVERWORLD_CB", hex(sym["field_cb"]).c_str(), 1);
    testing::internal::CaptureStderr();
    vantle::ws_provenance_init_from_env();
    testing::internal::GetCapturedStderr();
    for (int i = 0; i < 100; ++i) frame();
    ASSERT_GT(g_provenance.draws, 0u);
    int drawn = 0;
    // The program keeps one byte for each of the 1024 map slots, set when it draws there. Their
    // sum is an independent count to hold against the probe's valid_slots. Subtracting 0x03000000
    // turns the guest address into an IWRAM offset.
    for (u32 i = 0; i < 1024; ++i) drawn += console->bus().iwram[sym["g_drawn"] - 0x03000000u + i];
    testfiles::TempDir dir;
    const std::string path = (dir.path() / "prov.txt").string();
    testing::internal::CaptureStderr();
    // 40 extra pixels are five tiles on each side, hence the ten margin tiles expected below.
    ASSERT_TRUE(vantle::ws_provenance_dump(path.c_str(), 40));
    testing::internal::GetCapturedStderr();
    const std::string text = read_text(path);
    EXPECT_NE(text.find("valid_slots=" + std::to_string(drawn) + "/1024"), std::string::npos) << text;
    EXPECT_NE(text.find("overworld=YES"), std::string::npos);
    EXPECT_NE(text.find("central(30 tiles): correct=30 incorrect=0   margins(10 tiles): seam(alias|wrong|untracked)="),
              std::string::npos)
        << text;
    const size_t seam = text.find("seam(alias|wrong|untracked)=");
    // The searched text is 28 characters long, so the number starts right after it. The map ring
    // has 32 columns and the view uses 30, so at most two of the ten margin tiles can have a
    // column of their own, leaving at least eight on the seam.
    EXPECT_GE(std::stoi(text.substr(seam + 28)), 8);
    // The whole report, reviewed once and pinned: the fixture is deterministic.
    const std::string golden_path = VANTLE_SOURCE_DIR "/tests/debug/golden/ws_provenance_field.txt";
    std::string pinned = text;
    const size_t header = pinned.find("metatile_draw=");
    pinned.replace(header, pinned.find("  draws_recorded") - header, "metatile_draw=ADDR");
    // The second position is searched for only after this replacement, because the replacement
    // changes the length of the text before it.
    const size_t callback = pinned.find("main_callback=") + 14;
    // 14 is the length of "main_callback=", and 10 covers 0x with eight digits.
    pinned.replace(callback, 10, "ADDR");  // addresses move whenever the program is rebuilt
    // The temporary stream is closed at the end of this statement, so the read below already sees
    // the new file. In an update run the comparison therefore passes with whatever was just
    // written.
    if (std::getenv("VANTLE_UPDATE_GOLDENS") != nullptr) std::ofstream(golden_path) << pinned;
    const std::string golden = read_text(golden_path);
    EXPECT_EQ(pinned, golden);
}

TEST_F(WsField, ActiveSidecarSuppliesTheWorldInTheMargins) {
    start("ws_field");
    arm_sidecar(true);
    // Long enough for the camera to pass beyond every tile of its first view: tiles are
    // cached only by active fills, which never call for the central columns.
    for (int i = 0; i < 176; ++i) frame();
    ASSERT_GT(g_sidecar.active_calls, 0u);
    EXPECT_GT(g_sidecar.draws, 0u);
    // A metatile is two tiles wide and high, and the view starts 14 tiles left of and 9 tiles
    // above the position. A position of 20 gives a left column of 2 * 20 - 14 = 26.
    const int w0x = 2 * coord(0) - 14, w0y = 2 * coord(1) - 9;
    ASSERT_TRUE(g_sidecar.cam_valid);
    EXPECT_EQ(g_sidecar.cam_w0x, w0x);
    int supplied = 0, wrong = 0;
    for (int bg = 1; bg <= 3; ++bg) {
        for (int y = 0; y < 160; y += 3) {
            for (int x = -40; x < 280; ++x) {
                // Jumps over the 240 central pixels, leaving 40 on each side.
                if (x == 0) x = 240;
                u16 entry = 0;
                if (vantle::ws_sidecar_tilemap_entry(bg, x, y, &entry) != 1) continue;
                ++supplied;
                // Division in C++ rounds towards zero, so negative x needs its own form to round
                // down: -1 and -8 give tile -1, and -9 gives -2. x = 240 gives tile 30, and y is
                // never negative.
                const int tx = w0x + (x >= 0 ? x / 8 : -((-x + 7) / 8)), ty = w0y + y / 8;
                if (entry != ws_world_entry(tx, ty, bg)) ++wrong;
            }
        }
    }
    EXPECT_EQ(wrong, 0);
    // Rows 0, 3, up to 159 make 54, and each has 80 margin pixels. Checking the total matters
    // because refused pixels are skipped above and would otherwise pass unnoticed.
    EXPECT_EQ(supplied, 3 * 54 * 80);  // every margin pixel of every layer

    testfiles::TempDir dir;
    const std::string path = (dir.path() / "sc.txt").string();
    testing::internal::CaptureStderr();
    ASSERT_TRUE(vantle::ws_sidecar_dump(path.c_str(), 40));
    testing::internal::GetCapturedStderr();
    const std::string text = read_text(path);
    // The span is the 30 central tiles and five on each side.
    EXPECT_NE(text.find("SUMMARY: span=40  resolved_from_cache=40  world_tiles_consecutive(no-alias)=YES\n"),
              std::string::npos)
        << text;
}

TEST_F(WsField, ActiveFillLeavesTheGuestAsItWas) {
    start("ws_field");
    arm_sidecar(true);
    for (int i = 0; i < 40; ++i) frame();
    // Run until the camera has just moved, so that the next fill has metatiles to call for.
    const int x = coord(0);
    while (coord(0) == x) console->run_frames(1);
    // The fill runs a guest routine on the live processor and memory, so everything it could
    // disturb is copied first: registers, cycle count and the three memories.
    const ArmCpuState cpu = g_cpu;
    const u64 cycles = g_runtime_cycles;
    auto& bus = console->bus();
    const std::vector<u8> ewram(bus.ewram, bus.ewram + gba::GbaBus::kEwramBytes);
    const std::vector<u8> iwram(bus.iwram, bus.iwram + gba::GbaBus::kIwramBytes);
    const std::vector<u8> vram(bus.vram, bus.vram + gba::GbaBus::kVramBytes);
    const u64 calls = g_sidecar.active_calls;
    vantle::ws_sidecar_active_fill();
    const u64 made = g_sidecar.active_calls - calls;
    // Without at least one call the comparisons below would hold trivially.
    EXPECT_GT(made, 0u);
    EXPECT_LE(made, 117u);
    EXPECT_EQ(std::memcmp(&cpu, &g_cpu, sizeof cpu), 0);
    EXPECT_EQ(g_runtime_cycles, cycles);
    EXPECT_TRUE(std::equal(ewram.begin(), ewram.end(), bus.ewram));
    EXPECT_TRUE(std::equal(vram.begin(), vram.end(), bus.vram));
    // The stack grows downwards, so everything from the saved stack pointer up is in use and must
    // be unchanged. The bytes just below it are free for the called routine to overwrite and are
    // not compared.
    const u32 sp = cpu.R[13] - 0x03000000u;
    EXPECT_TRUE(std::equal(iwram.begin() + sp, iwram.end(), bus.iwram + sp));
    EXPECT_TRUE(std::equal(iwram.begin(), iwram.begin() + 0x7000, bus.iwram));  // program data lies low
    vantle::ws_sidecar_active_fill();
    EXPECT_EQ(g_sidecar.active_calls - calls, made);  // the camera has not moved: nothing to call for
}

TEST_F(WsField, LeavingTheFieldPillarboxesUntilItComesBack) {
    start("ws_field");
    arm_sidecar(true);
    while (guest_frame() < WS_MENU_FROM + 2) frame();
    // The two frames past WS_MENU_FROM give the change of callback time to reach the sidecar.
    EXPECT_EQ(console->ppu().wide_view.pillarbox, 1);
    const u64 calls = g_sidecar.active_calls;
    frame();
    // While another screen is up the draw routine must not be called, as the field's data may not
    // be in place.
    EXPECT_EQ(g_sidecar.active_calls, calls);
    while (guest_frame() < WS_MENU_TO + 2) frame();
    EXPECT_EQ(console->ppu().wide_view.pillarbox, 0);
}

TEST_F(WsField, PointerArrayInEwramMeansNoActiveFill) {
    start("ws_field_ewram");
    arm_sidecar(true);
    // One capture spans all 30 frames, so the exact match below also proves that the warning is
    // printed once and not on every frame.
    testing::internal::CaptureStderr();
    for (int i = 0; i < 30; ++i) frame();
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, "[ws-sidecar] WARNING: tilemap pointers not in IWRAM; active fill skipped\n");
    EXPECT_EQ(g_sidecar.active_calls, 0u);
    // The program's own draws still reach the hook: only the fills are skipped.
    EXPECT_GT(g_sidecar.draws, 0u);
}

}  // namespace
