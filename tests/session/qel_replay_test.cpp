// qel's diagnostic replay end to end: windowed present-in-place sessions record (on SDL's
// dummy drivers), and the recording plays back with or without a window, matched, from a
// later segment, after a slot load, from tampered copies, and after the recorder was killed.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "qel_run.h"
#include "support/test_files.h"

namespace {

namespace fs = std::filesystem;
using qel::operator+;

// Splits at newlines and drops them, so a file ending in a newline yields no empty last line. A
// file that cannot be opened yields an empty list, not an error.
std::vector<std::string> lines_of(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// Ends every line with a newline, the last one too, so text read by lines_of from a
// newline-terminated file and written here unedited comes back byte for byte.
void write_lines(const fs::path& path, const std::vector<std::string>& lines) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    for (const std::string& line : lines) out << line << "\n";
}

// Keeps the line breaks, unlike lines_of, so that a search can span several lines, as the one for
// the --frames argument and its value does.
std::string read_text(const fs::path& path) {
    const std::vector<std::uint8_t> bytes = testfiles::read_file(path);
    return {bytes.begin(), bytes.end()};
}

// Finds the first line that begins with start; the same text further along a line does not count.
// The result is lines.size() when there is none, so it may serve as an index only where the line
// is known to exist.
std::size_t index_of(const std::vector<std::string>& lines, const std::string& start) {
    for (std::size_t i = 0; i < lines.size(); ++i)
        if (lines[i].rfind(start, 0) == 0) return i;
    return lines.size();
}

// A session recorded in its own sandbox, its segments in replay order.
class QelReplay : public ::testing::Test {
protected:
    void SetUp() override {
        if (!fs::exists(qel::open_bios())) GTEST_SKIP() << "no open BIOS";
    }

    // The busy program folding its keys into EWRAM and writing SRAM, copied into the sandbox
    // so that its battery save lands there.
    fs::path busy_rom() {
        const fs::path rom = box / "busy.gba";
        // Later calls in the same test reuse the copy; copying again without an overwrite option
        // would be an error.
        if (!fs::exists(rom)) fs::copy_file(testfiles::program_image("busy_keys"), rom);
        return rom;
    }
    static fs::path stripes_rom() { return testfiles::testroms_dir() / "gba-tests" / "ppu" / "stripes.gba"; }

    std::string recording_environment() const {
        return "VANTLE_DIAGNOSTICS=1 VANTLE_DIAGNOSTICS_DIR=" + qel::quoted((box / "replays").string());
    }
    // Records in a window, since only windowed sessions record, and leaves the segments found
    // afterwards in the fixture, whatever the exit code. The directory is not cleared first: a
    // test that records twice must remove it in between, or the earlier segments are listed too.
    qel::Result record(const fs::path& rom, int frames, const std::string& environment = "") {
        const qel::Result r =
            box.run(std::vector<std::string>{"--window", "--uncapped", "--frames", std::to_string(frames)} +
                        qel::cartridge_args(rom),
                    recording_environment() + " " + environment);
        segments = segments_in(box / "replays");
        return r;
    }
    // The words in extra replace the default rather than add to it, so a caller that passes its
    // own must also say whether there is a window.
    qel::Result play(const fs::path& rom, const fs::path& segment, const std::vector<std::string>& extra = {"--no-window"}) {
        return box.run(extra + std::vector<std::string>{"--replay-diagnostic", segment.string()} + qel::cartridge_args(rom));
    }

    static std::vector<fs::path> segments_in(const fs::path& directory) {
        std::vector<fs::path> found;
        std::error_code ec;
        // With the error code, a directory that was never created gives an empty list instead of
        // an exception; the tests that expect no recording rely on this. Comparing the extension
        // leaves out the files kept beside a segment: the extension of x-000001.replay.state is
        // .state.
        for (const auto& entry : fs::directory_iterator(directory, ec))
            if (entry.path().extension() == ".replay") found.push_back(entry.path());
        // The segment numbers are padded to six digits, so order by name is replay order within
        // one recording.
        std::sort(found.begin(), found.end());
        return found;
    }
    // Counts the H lines, one for each fingerprinted frame, over all segments of the recording. A
    // playback from segment 1 runs through the later segments as well and must report exactly this
    // total.
    std::size_t fingerprints() const {
        std::size_t n = 0;
        for (const fs::path& s : segments)
            for (const std::string& line : lines_of(s)) n += line.rfind("H ", 0) == 0;
        return n;
    }
    // Segment `number` (1-based) of the recording copied under another stem, text edited.
    fs::path copy(std::size_t number, const std::function<void(std::vector<std::string>&)>& edit = {}) {
        // Numbers start at 1; a 0 wraps around and makes at() throw. The target name has room for
        // a single digit after its five zeros, which keeps the six digits a segment's name must
        // have.
        const fs::path source = segments.at(number - 1);
        const fs::path target = box / "copies" / ("copy-00000" + std::to_string(number) + ".replay");
        fs::create_directories(target.parent_path());
        std::vector<std::string> text = lines_of(source);
        if (edit) edit(text);
        write_lines(target, text);
        // The checkpoint travels with the text, because playback looks for it beside the segment
        // under the same name. The other sidecars are left behind, so a copy plays without
        // recorded switches, which draws a warning but no refusal.
        fs::copy_file(source.string() + ".state", target.string() + ".state", fs::copy_options::overwrite_existing);
        return target;
    }

    qel::Sandbox box;
    // Refreshed by record(); a test that starts its recording through box.run must fill it itself.
    std::vector<fs::path> segments;
};

TEST_F(QelReplay, ABusyProgramRoundTripsWithAndWithoutAWindow) {
    const fs::path rom = busy_rom();
    // A segment holds about 600 frames, as the checkpoint of segment 2 near frame 600 shows below.
    // 1300 frames therefore make three segments, 700 make two, and the tests that want a single
    // one stay at 500 or less.
    const qel::Result rec = record(rom, 1300);
    ASSERT_EQ(rec.exit_code, 0) << rec.err;
    EXPECT_TRUE(rec.err_has("[vantle:diagnostics] recording ")) << rec.err;
    EXPECT_TRUE(rec.err_has("-*.replay (segments 1..3, gaps=0)")) << rec.err;
    ASSERT_EQ(segments.size(), 3u) << rec.err;
    const std::string args = read_text(segments[2].string() + ".args.txt");
    EXPECT_NE(args.find("\n--frames\n1300\n--rom\n"), std::string::npos) << args;
    // The battery save exists once the first flush wrote it, and is copied beside later segments.
    ASSERT_TRUE(fs::exists(box / "busy.sav"));
    EXPECT_TRUE(fs::exists(segments[2].string() + ".sav"));
    EXPECT_FALSE(fs::exists(segments[0].string() + ".mods.toml"));  // no such file to copy
    // Taken before the first playback, so that a replay writing to the player's save shows up as a
    // difference afterwards.
    const std::string battery = read_text(box / "busy.sav");

    const std::size_t n = fingerprints();
    qel::Result r = play(rom, segments[0]);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_TRUE(r.err_has("synchronized to checkpoint (segment 1, ")) << r.err;
    EXPECT_TRUE(r.err_has("replay MATCHED: all " + std::to_string(n) +
                          " recorded frames reproduced bit-identically; the session ended normally"))
        << r.err;
    // The checkpoints carry the recording's save memory: the player's file is left alone.
    EXPECT_EQ(read_text(box / "busy.sav"), battery);

    // Starting from the second checkpoint replays fewer frames than n counts, so only the normal
    // end is checked, not the total. The expected text stops after the digits 60, which admits any
    // frame from 600 to 609.
    r = play(rom, segments[1], {"--window", "--uncapped"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_TRUE(r.err_has("synchronized to checkpoint (segment 2, frame 60")) << r.err;
    EXPECT_TRUE(r.err_has("; the session ended normally")) << r.err;
    EXPECT_EQ(read_text(box / "busy.sav"), battery);
}

// Scripted sessions as a player has them, with each back end: a state save, the settings menu
// opened and closed, a load and a rewind, recorded and played back whole and from each of its
// segments' checkpoints. The city stand-in runs in a window wider than the console's picture
// (the game's culling range follows its shape); the busy program runs into a second segment.
class QelReplayBackends : public QelReplay, public ::testing::WithParamInterface<const char*> {};

TEST_P(QelReplayBackends, ScriptedSessionsReplayWholeAndFromEachCheckpoint) {
    // In the sandbox, so that its state slots land there.
    const fs::path city = box / "city.gba";
    fs::copy_file(testfiles::program_image("city"), city);
    // The segments field is the number of files the recording must leave: 300 frames fit in one
    // segment, 700 run into a second.
    struct Session {
        const char* what;
        fs::path rom;
        int frames;
        const char* environment;
        std::size_t segments;
    };
    const Session sessions[] = {
        // The script counts host pumps, and a frame that takes many steps (code still bridged while
        // the self-heal compiler works, slower on a loaded machine) pumps more than once: the rewind,
        // which needs 75 frames after the load (a point 60 frames back, one kept every 15), comes
        // late enough to have them.
        {"the city stand-in", city, 300,
         "VANTLE_FORCE_DRAWABLE=1280x720 VANTLE_ASSIST_SCRIPT='70:save1;80:menu;90:menu;110:load1;290:rewind'", 1},
        {"the busy program", busy_rom(), 700, "VANTLE_ASSIST_SCRIPT='100:save1;140:menu;180:menu;260:load1;400:rewind'",
         2},
    };
    for (const Session& session : sessions) {
        SCOPED_TRACE(session.what);
        // Both sessions record into the same directory, and record() lists whatever it finds
        // there; without this the second would count the first one's segment as its own.
        fs::remove_all(box / "replays");
        const qel::Result rec = record(session.rom, session.frames,
                                       std::string(GetParam()) + " QEL_TEST_REWIND_SECONDS=5 " + session.environment);
        ASSERT_EQ(rec.exit_code, 0) << rec.err;
        ASSERT_EQ(segments.size(), session.segments) << rec.err;
        // These three lines prove that the script's save, load and rewind really took place.
        // Without them a session in which nothing happened could replay perfectly and still pass.
        EXPECT_TRUE(rec.out_has("savestate_saved slot=1")) << rec.out;
        EXPECT_TRUE(rec.out_has("savestate_loaded slot=1")) << rec.out;
        EXPECT_TRUE(rec.out_has("rewind_loaded frame=")) << rec.out << rec.err;
        const std::vector<std::string> text = lines_of(segments[0]);
        EXPECT_NE(index_of(text, "P native_renderer=1 wide_factor="), text.size());
        // Each segment is a starting point of its own: its checkpoint has to carry everything the
        // rest of the session depends on.
        for (std::size_t i = 0; i < segments.size(); ++i) {
            SCOPED_TRACE("from segment " + std::to_string(i + 1));
            // Played with the sandbox's switches: the recording's own are taken over.
            const qel::Result r = play(session.rom, segments[i]);
            EXPECT_EQ(r.exit_code, 0) << r.err;
            EXPECT_TRUE(r.err_has("reproduced bit-identically; the session ended normally")) << r.err;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Backends, QelReplayBackends,
                         ::testing::Values("VANTLE_FORCE_INTERP=0", "VANTLE_FORCE_INTERP=1"),
                         [](const ::testing::TestParamInfo<const char*>& param) {
                             // Test names may hold only letters, digits and underscores, and the
                             // values contain an equals sign, so the name comes from the position:
                             // reordering or adding values means changing this line too.
                             return std::string(param.index == 0 ? "DefaultBackEnd" : "InterpreterForced");
                         });

// A recording keeps the switches that change execution beside each segment: playback takes
// them over with a line for each, and refuses a BIOS run otherwise than recorded.
TEST_F(QelReplay, PlaybackTakesOverTheRecordedSwitchesOrRefuses) {
    const fs::path rom = busy_rom();
    const qel::Result rec = record(rom, 120, "VANTLE_FORCE_INTERP=1");
    ASSERT_EQ(rec.exit_code, 0) << rec.err;
    ASSERT_EQ(segments.size(), 1u);
    const fs::path sidecar = segments[0].string() + ".switches.txt";
    // Kept as the undamaged text from which every case below starts.
    const std::string switches = read_text(sidecar);
    EXPECT_NE(switches.find("VANTLE_FORCE_INTERP=1\n"), std::string::npos) << switches;
    EXPECT_NE(switches.find("bios_sha1=" + testfiles::sha1sum_of(qel::open_bios()) + "\n"), std::string::npos);

    // The environment and the extra words belong to the playback, not to the recording; edit, when
    // given, changes the sidecar just before it. An exit code of 0 means the recorded switches
    // won, 2 that playback refused to start.
    struct Case {
        const char* what;
        std::string environment;
        std::vector<std::string> extra;
        std::function<void()> edit;
        int exit_code;
        std::string expect;
    };
    // A switch the recording did not have is taken over as empty, hence the expected text with
    // nothing after the equals sign. The way the BIOS is run and the BIOS itself are not taken
    // over: a difference there is a refusal.
    const Case cases[] = {
        {"the interpreter switched off here", "VANTLE_FORCE_INTERP=0", {}, {}, 0,
         "replay runs with VANTLE_FORCE_INTERP=1 as recorded (this run had 0)"},
        {"a switch set here that the recording did not have", "VANTLE_IDLE_ELISION=0", {}, {}, 0,
         "replay runs with VANTLE_IDLE_ELISION= as recorded (this run had 0)"},
        {"the BIOS run in HLE here", "", {"--bios-hle"}, {}, 2,
         "[vantle:diagnostics] replay refused: the recording ran the BIOS as "},
        {"another BIOS recorded", "", {},
         [&] {
             // The key with its equals sign is 10 characters long, so this overwrites the first
             // four digits of the digest, and the refusal must quote them.
             std::string edited = switches;
             edited.replace(edited.find("bios_sha1=") + 10, 4, "0000");
             std::ofstream(sidecar, std::ios::binary | std::ios::trunc) << edited;
         },
         2, "[vantle:diagnostics] replay refused: the recording ran BIOS 0000"},
        {"a damaged sidecar", "", {}, [&] { std::ofstream(sidecar, std::ios::binary | std::ios::trunc) << "junk\n"; }, 2,
         "switches.txt cannot be read or is damaged"},
        {"an older recording without one", "", {}, [&] { fs::remove(sidecar); }, 0,
         "WARNING: no .switches.txt beside the segment"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Undoes the previous case's edit, also when that removed the file. The temporary stream
        // closes at the end of the statement, so the text is on disk before qel starts.
        std::ofstream(sidecar, std::ios::binary | std::ios::trunc) << switches;
        if (c.edit) c.edit();
        const qel::Result r =
            box.run(std::vector<std::string>{"--no-window", "--replay-diagnostic", segments[0].string()} + c.extra +
                        qel::cartridge_args(rom),
                    c.environment);
        EXPECT_EQ(r.exit_code, c.exit_code) << r.err;
        EXPECT_TRUE(r.err_has(c.expect)) << c.expect << "\n" << r.err;
        if (c.exit_code == 0) {
            EXPECT_TRUE(r.err_has("replay MATCHED: all ")) << r.err;
        }
    }
}

TEST_F(QelReplay, APublicTestRomRoundTrips) {
    const qel::Result rec = record(stripes_rom(), 1300);
    ASSERT_EQ(rec.exit_code, 0) << rec.err;
    EXPECT_TRUE(rec.err_has("(segments 1..3, gaps=0)")) << rec.err;
    ASSERT_EQ(segments.size(), 3u);
    const qel::Result r = play(stripes_rom(), segments[0]);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    // Only the first segment is named on the command line, yet the total counts all three:
    // playback must move on to the following files by itself.
    EXPECT_TRUE(r.err_has("replay MATCHED: all " + std::to_string(fingerprints()) +
                          " recorded frames reproduced bit-identically; the session ended normally"))
        << r.err;
}

TEST_F(QelReplay, ASlotLoadInTheRecordingIsARestoredCheckpoint) {
    const fs::path rom = busy_rom();
    // The load comes 100 host pumps after the save, so the machine jumps back in the middle of the
    // recording; its input alone could not reproduce that.
    const qel::Result rec = record(rom, 500, "VANTLE_ASSIST_SCRIPT='300:save1;400:load1'");
    ASSERT_EQ(rec.exit_code, 0) << rec.err;
    ASSERT_EQ(segments.size(), 1u) << rec.err;
    const std::vector<std::string> text = lines_of(segments[0]);
    // The search begins after the first five lines, so that only an S line further down counts;
    // one ending in R marks a checkpoint that was restored.
    EXPECT_TRUE(std::any_of(text.begin() + 5, text.end(),
                            [](const std::string& l) { return l.rfind("S ", 0) == 0 && l.back() == 'R'; }));
    const qel::Result r = play(rom, segments[0]);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_TRUE(r.err_has("replay restored recorded checkpoint (segment 1, frame ")) << r.err;
    EXPECT_TRUE(r.err_has("replay MATCHED: all ")) << r.err;
}

TEST_F(QelReplay, TamperedCopiesEndWithTheirMessageAndCode) {
    const fs::path rom = busy_rom();
    const qel::Result rec = record(rom, 700);
    ASSERT_EQ(rec.exit_code, 0) << rec.err;
    ASSERT_EQ(segments.size(), 2u) << rec.err;

    // The segment is a function because the copies are deleted before each case: the file has to
    // be made inside the loop, not while the table is built.
    struct Case {
        const char* what;
        std::function<fs::path()> segment;
        std::vector<std::string> extra;
        int exit_code;
        std::vector<std::string> expect;
    };
    // Code 2 stands for a replay refused at the start, 3 for one that diverged, was damaged or is
    // incomplete, 4 for one stopped early. "I 100 " is six characters long, so the first edit
    // replaces the four key digits; 03fe clears bit 0, and a clear bit means a held key, here A.
    // The program folds its keys into EWRAM, so that is where the fingerprint of frame 101
    // differs.
    const Case cases[] = {
        {"the keys of the input of frame 100",
         [&] { return copy(1, [](std::vector<std::string>& t) { t[index_of(t, "I 100 ")].replace(6, 4, "03fe"); }); },
         {"--no-window"},
         3,
         {"FIRST DIVERGENCE after recorded frame 101 ", "EWRAM=DIFFERS", "saved the divergent machine"}},
        {"one hash of the fingerprint of frame 200",
         [&] {
             return copy(1, [](std::vector<std::string>& t) {
                 std::string& h = t[index_of(t, "H 200 ")];
                 // Steps over the frame number and the EWRAM hash to the first digit of the IWRAM
                 // hash. In "H 200 aaaa bbbb" the inner search finds the space at 5, the outer one
                 // the space at 10, and the result is 11.
                 const std::size_t iwram = h.find(' ', h.find(' ', 2) + 1) + 1;
                 // Picks a digit that is sure to differ. The machine itself runs as recorded, so
                 // the other three parts must still match.
                 h[iwram] = h[iwram] == '0' ? '1' : '0';
             });
         },
         {"--no-window"},
         3,
         {"FIRST DIVERGENCE after recorded frame 200 ", ": EWRAM=match IWRAM=DIFFERS CPU=match IO=match"}},
        {"a byte of the checkpoint file",
         [&] {
             const fs::path c = copy(1);
             // Opened for reading as well as writing, because a plain output stream would empty
             // the file. One byte changes and the length stays the same.
             std::fstream state(c.string() + ".state", std::ios::in | std::ios::out | std::ios::binary);
             state.seekp(1000);
             state.put('\x5A');
             return c;
         },
         {"--no-window"},
         3,
         {"missing or damaged machine checkpoint in segment 1"}},
        {"another cartridge", [&] { return copy(1); }, {"--no-window", "--rom", stripes_rom().string()}, 2, {"recorded ROM "}},
        {"a bad name", [&] { return box / "copies" / "copy.replay"; }, {"--no-window"}, 2,
         {"replay path must name a <stem>-NNNNNN.replay segment"}},
        {"the final E removed", [&] { return copy(2, [](std::vector<std::string>& t) { t.pop_back(); }); },
         {"--no-window"}, 3, {"replay FAILED at frame ", "INCOMPLETE: the final recorded input has no fingerprint"}},
        {"a shorter --frames", [&] { return segments[0]; }, {"--no-window", "--frames", "50"}, 4,
         {"replay stopped early after "}},
        {"an edited BUILD line",
         [&] { return copy(2, [](std::vector<std::string>& t) { t[1] = "BUILD ffffffffffff 00 Edited"; }); },
         {"--no-window"}, 0, {"WARNING: recorded BUILD ffffffffffff 00 Edited", "replay MATCHED: all "}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(box / "copies");
        const fs::path segment = c.segment();
        std::vector<std::string> words = c.extra + std::vector<std::string>{"--replay-diagnostic", segment.string()};
        // The case with another cartridge brings its own --rom. It gets that cartridge's own
        // digest, so that the refusal comes from the comparison with the recording and not from a
        // digest that does not fit the file.
        if (std::find(words.begin(), words.end(), "--rom") == words.end()) {
            words = words + qel::cartridge_args(rom);
        } else {
            words = words + std::vector<std::string>{"--rom-sha1", testfiles::sha1sum_of(stripes_rom()), "--bios",
                                                     qel::open_bios().string()};
        }
        const qel::Result r = box.run(words);
        EXPECT_EQ(r.exit_code, c.exit_code) << r.err;
        for (const std::string& e : c.expect) EXPECT_TRUE(r.err_has(e)) << e << "\n" << r.err;
        // The edits keep the form of the records, so each case has to fail for its own reason and
        // not as unreadable text.
        EXPECT_FALSE(r.err_has("invalid input record")) << r.err;
    }
    // The divergent machine loads as a state.
    ASSERT_TRUE(fs::exists(box / "replay-divergence.state"));
    const qel::Result loaded = box.run(std::vector<std::string>{"--no-window", "--frames", "2", "--load-state",
                                                                "replay-divergence.state"} +
                                       qel::cartridge_args(rom));
    EXPECT_EQ(loaded.exit_code, 0) << loaded.err;
}

TEST_F(QelReplay, AKilledRecordingPlaysToItsLastInput) {
    const fs::path rom = busy_rom();
    std::random_device device;
    const unsigned seed = device();
    std::mt19937 random(seed);
    // Somewhere in segment 2: once its file exists, up to about 150 frames later. $QEL_PID is
    // the time limit's process; qel is its child.
    const int delay_ms = std::uniform_int_distribution<int>(0, 1500)(random);
    // The delay is printed beside the seed because the same seed may give another delay with
    // another standard library.
    std::printf("kill seed %u: %d ms into segment 2\n", seed, delay_ms);
    SCOPED_TRACE("seed " + std::to_string(seed) + ", killed " + std::to_string(delay_ms) + " ms into segment 2");
    // Polls for the second segment's file for at least 150 seconds (3000 times 0.05), then waits
    // out the delay. The signal goes to the child found by pgrep, so that qel itself dies without
    // a chance to finish its files.
    const std::string meanwhile = "for i in $(seq 1 3000); do ls replays/*-000002.replay >/dev/null 2>&1 && break; "
                                  "sleep 0.05; done; sleep " +
                                  std::to_string(delay_ms / 1000.0) + "; kill -9 $(pgrep -P $QEL_PID)";
    // There is no --frames, so the session would go on by itself, and its exit code is not checked
    // because the kill decides it.
    const qel::Result rec = box.run(std::vector<std::string>{"--window", "--uncapped"} + qel::cartridge_args(rom),
                                    recording_environment(), meanwhile);
    segments = segments_in(box / "replays");
    ASSERT_EQ(segments.size(), 2u) << rec.err;
    const std::vector<std::string> last = lines_of(segments[1]);
    const qel::Result r = play(rom, segments[0]);
    EXPECT_FALSE(r.err_has("invalid ")) << r.err;
    // Both ends are right, depending on where the kill fell: after a fingerprint everything
    // recorded is reproduced, while between an input and its fingerprint the last frame cannot be
    // judged and the code is 3. Neither message may claim that the session ended normally.
    if (r.exit_code == 0) {
        EXPECT_TRUE(r.err_has("recorded frames reproduced bit-identically (last segment 2)")) << r.err;
    } else {
        EXPECT_EQ(r.exit_code, 3) << r.err;
        EXPECT_TRUE(r.err_has("INCOMPLETE: the final recorded input has no fingerprint")) << r.err;
    }
}

TEST_F(QelReplay, WhenTheSessionDoesNotRecordOrPlay) {
    const fs::path rom = busy_rom();
    // Cheats change the machine outside its input: no recording.
    qel::Result r = record(rom, 5, "VANTLE_CHEATS=02000000:32:1");
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_TRUE(r.err_has("[vantle:diagnostics] replay capture disabled while VANTLE_CHEATS is active\n")) << r.err;
    EXPECT_TRUE(segments.empty());
    // Without a window, or without present-in-place, nothing is recorded and nothing said.
    r = box.run(std::vector<std::string>{"--no-window", "--frames", "5"} + qel::cartridge_args(rom),
                recording_environment());
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_FALSE(r.err_has("[vantle:diagnostics]")) << r.err;
    r = box.run(std::vector<std::string>{"--window", "--uncapped", "--frames", "5"} + qel::cartridge_args(rom),
                recording_environment() + " VANTLE_PRESENT_IN_PLACE=0");
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_FALSE(r.err_has("[vantle:diagnostics]")) << r.err;
    // One check serves both runs above, since they were given the same directory.
    EXPECT_TRUE(segments_in(box / "replays").empty());
    // Playback needs present-in-place.
    r = box.run(std::vector<std::string>{"--no-window", "--replay-diagnostic", "x-000001.replay"} +
                    qel::cartridge_args(rom),
                "VANTLE_PRESENT_IN_PLACE=0");
    // The segment named here does not exist, but its name is well formed, so the message must come
    // from the check of the mode and not from the file.
    EXPECT_EQ(r.exit_code, 2) << r.err;
    EXPECT_TRUE(r.err_has("[vantle:diagnostics] --replay-diagnostic needs present-in-place and no --tcp\n")) << r.err;
    // ... and a session without a debug server.
    r = box.run(std::vector<std::string>{"--tcp", "47391", "--replay-diagnostic", "x-000001.replay"} +
                qel::cartridge_args(rom));
    EXPECT_EQ(r.exit_code, 2) << r.err;
    EXPECT_TRUE(r.err_has("[vantle:diagnostics] --replay-diagnostic needs present-in-place and no --tcp\n")) << r.err;
}

}  // namespace
