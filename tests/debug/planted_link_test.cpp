// Every writer that goes through a temporary file, with a symbolic link planted at that name
// pointing out of the folder: the file the link points to stays as it was, and the write lands
// where it was asked to.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>

#include "debug/mod_state_sidecar.h"
#include "debug/save_state.h"
#include "gba/save.h"
#include "recorder_fixture.h"
#include "replay_machine.h"
#include "session/battery_save.h"
#include "session/save_configuration.h"
#include "session/session_diagnostics.h"
#include "state_fixture.h"
#include "support/temp_dir.h"
#include "tcp_debug_fixture.h"
#include "writer_fixture.h"

namespace {

namespace fs = std::filesystem;

// Runs `work` with the working directory set to `dir`.
void inside(const fs::path& dir, const std::function<void()>& work) {
    // The working directory belongs to the whole process, so the earlier one is kept and put back
    // once `work` returns. Paths that `work` uses must be absolute unless they are meant to land
    // in `dir`.
    const fs::path previous = fs::current_path();
    fs::current_path(dir);
    work();
    fs::current_path(previous);
}

void save_a_state(const fs::path& dir) {
    state_test::Machine m;
    m.run(2);
    std::string error;
    EXPECT_TRUE(vantle::debug::save_state((dir / "s.state").c_str(), m.context(), &error)) << error;
}

// The byte written to the chip after boot is what gives flush something to put down, so the result
// expected is `written` and the temporary name really is used.
void flush_a_battery_save(const fs::path& dir) {
    gba::GbaSave chip;
    vantle::BatterySave battery(chip, true);
    const vantle::SaveConfiguration sram{gba::SaveType::Sram, 32768, vantle::SaveTypeSource::rom_signature};
    ASSERT_TRUE(battery.boot(sram, gba::RomHeader{}, (dir / "game.sav").string(), ""));
    chip.sram_write(0, 0x22);
    EXPECT_EQ(battery.flush(), vantle::FlushResult::written);
}

// The slot and the kind together name the file, slot1.mods, while the temporary is slot1.tmp. The
// stale-temporary test calls this too and reads the same three bytes back, so the two must change
// together.
void write_a_mod_state(const fs::path& dir) {
    std::string error;
    EXPECT_TRUE(vantle::debug::write_mod_state_slot(dir.string(), "slot1", "mods", {1, 2, 3}, &error)) << error;
}

// A recorded session whose fingerprint of frame 20 is altered, played back in `dir`, so that
// the divergent machine is written there.
void diverge_a_replay(const fs::path& dir) {
    // The recording has a folder of its own, so `dir` receives only what the playback writes.
    testfiles::TempDir recording;
    const vantle::DiagnosticReplayConfig config = replaytest::test_config(recording);
    {
        // The scope ends the recording machine and its replay before the segment is edited and
        // played on another machine.
        replaytest::FoldingMachine m;
        vantle::DiagnosticReplay replay;
        testing::internal::CaptureStderr();
        ASSERT_TRUE(replay.start_recording(config, m.host()));
        for (int f = 0; f < 40; ++f) {
            replay.frame_end();
            // The keys change every frame: 0x3FF is all ten GBA keys released, and f = 5 gives
            // 0x3FA, which holds down bits 0 and 2.
            m.keys = static_cast<u16>(0x3FF ^ f);
            replay.frame_begin('h');
            m.run_frame();
        }
        // Shutdown comes before the capture ends, so what it prints is swallowed as well, and
        // before the segment is read back.
        replay.shutdown();
        testing::internal::GetCapturedStderr();
    }
    const fs::path segment = replaytest::segments_in(recording / "replays").at(0);
    std::vector<std::string> text = replaytest::lines_of(segment);
    // The blank after 20 keeps records such as "H 200" out. The last digit always changes: 0
    // becomes 1, and anything else becomes 0, so "...a" ends as "...0".
    for (std::string& line : text)
        if (line.rfind("H 20 ", 0) == 0) line.back() = line.back() == '0' ? '1' : '0';
    // The lines were read without their newlines, so each gets one back. The unnamed stream closes
    // at the end of this statement, which puts the edited segment on disk before the playback
    // opens it.
    std::ofstream(segment, std::ios::trunc | std::ios::binary) << [&] {
        std::string joined;
        for (const std::string& line : text) joined += line + "\n";
        return joined;
    }();
    inside(dir, [&] {
        const replaytest::PlayOutcome out = replaytest::play_on_fresh_machine(segment.string(), config);
        EXPECT_TRUE(out.failed) << out.log;
    });
}

// One run makes both the copied and the written sidecar, so two table rows share this function,
// each with its link planted at a different name. The copied file's source stays in the fixture's
// own folder.
void write_replay_sidecars(const fs::path& dir) {
    replaytest::WriterFixture f;
    const fs::path source = f.dir.write("config.ini", "[Diagnostics]\n");
    const std::string segment = (dir / "s-000001.replay").string();
    ASSERT_TRUE(f.writer->begin(segment, "HEADER\n", {{source.string(), segment + ".config.ini"}},
                                {{"--rom\ngame.gba\n", segment + ".args.txt"}}));
    ASSERT_TRUE(f.writer->end());
    // The test looks at the files as soon as this returns, so the writer has to be drained first.
    ASSERT_TRUE(f.drained());
    EXPECT_NE(f.writer->status(), 3);
}

// The last three arguments form the name the table expects: "exit", 5 and 1000 give
// session-1000-5-exit.json.
void write_session_diagnostics(const fs::path& dir) {
    testing::internal::CaptureStderr();
    vantle::session::write_session_diagnostics_file(dir / "diagnostics", vantle::RunOptions{}, "exit", 5, 1000);
    testing::internal::GetCapturedStderr();
}

void save_over_tcp(const fs::path& dir) {
    tcp_test::LiveConsole live("busy_state");
    live.machine.console().run_frames(2);
    // The handler passes the path on as received, so the relative "t.state" resolves against the
    // working directory that `inside` sets.
    live.context.savestate_save = [&live](const std::string& path, std::string& error) {
        return vantle::debug::save_state(path.c_str(), live.machine.context(), &error);
    };
    inside(dir, [&] {
        EXPECT_EQ(tcp_test::answer(live.context, R"({"cmd":"savestate_save","path":"t.state"})"),
                  R"({"ok":true,"saved":"t.state"})");
    });
}

// Both names are relative to the folder given to `write`. If `link` is not the name the writer
// really uses, the planted link survives and the row fails on its last check, so a renamed
// temporary cannot go unnoticed.
struct PlantedLink {
    const char* what;
    const char* link;     // the temporary file's name, in the folder
    const char* written;  // the file the writer makes there
    void (*write)(const fs::path& dir);
};

const PlantedLink kPlantedLinks[] = {
    {"state file", "s.state.tmp", "s.state", save_a_state},
    {"battery save", "game.sav.tmp", "game.sav", flush_a_battery_save},
    {"mod-state sidecar", "slot1.tmp", "slot1.mods", write_a_mod_state},
    {"replay divergence state", "replay-divergence.state.tmp", "replay-divergence.state", diverge_a_replay},
    {"replay copied sidecar", "s-000001.replay.config.ini.tmp", "s-000001.replay.config.ini", write_replay_sidecars},
    {"replay written sidecar", "s-000001.replay.args.txt.tmp", "s-000001.replay.args.txt", write_replay_sidecars},
    {"session diagnostics", "diagnostics/session-1000-5-exit.json.tmp", "diagnostics/session-1000-5-exit.json",
     write_session_diagnostics},
    {"TCP save", "t.state.tmp", "t.state", save_over_tcp},
};

TEST(PlantedLinks, ATemporaryNameNeverWritesThroughALink) {
    REQUIRE_OPEN_BIOS();
    for (const PlantedLink& row : kPlantedLinks) {
        SCOPED_TRACE(row.what);
        testfiles::TempDir dir;
        testfiles::TempDir outside;
        const fs::path victim = outside.write("victim", "precious");
        // Needed for the diagnostics row, whose link lies in a subfolder; for the other rows the
        // parent is the folder itself and nothing is made.
        fs::create_directories((dir / row.link).parent_path());
        fs::create_symlink(victim, dir / row.link);

        row.write(dir.path());

        EXPECT_TRUE(testfiles::read_text(victim) == "precious") << "the link's target was written";
        // symlink_status does not follow links, so a link renamed into the final place fails here
        // even though its target is a regular file.
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(dir / row.written))) << row.written;
        EXPECT_FALSE(fs::exists(fs::symlink_status(dir / row.link))) << "the temporary name is gone";
    }
}

// A temporary left by an earlier, interrupted write is replaced, not appended to or refused.
TEST(PlantedLinks, AStaleTemporaryIsReplaced) {
    testfiles::TempDir dir;
    // The leftover is far longer than the new content, so bytes that survived an overwrite or an
    // append would still be in the file when it is read back.
    dir.write("slot1.tmp", std::string(4096, 'x'));
    write_a_mod_state(dir.path());
    std::vector<std::uint8_t> payload;
    std::string error;
    EXPECT_TRUE(vantle::debug::read_mod_state_slot(dir.path().string(), "slot1", "mods", &payload, &error)) << error;
    EXPECT_EQ(payload, (std::vector<std::uint8_t>{1, 2, 3}));
    EXPECT_FALSE(fs::exists(dir / "slot1.tmp"));
}

}  // namespace
