// The self-heal reports: clustering, the proposal and coverage texts, the summary, the files
// on disk and what the fatal stops and aborts leave behind.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <thread>
#include <tuple>

#include "runtime/runtime.h"
#include "scratch_dir.h"
#include "selfheal/bridge_internal.h"
#include "selfheal/selfheal.h"
#include "selfheal/selfheal_internal.h"

namespace {

using vantle::SelfHealMiss;

// A fresh miss table for each test, and none left behind for the next.
struct Table {
    // The miss state is global to the process, so it is cleared on entry as well as on exit; a
    // test that ran before without a Table cannot leak in.
    Table() { vantle::self_heal_reset(); }
    ~Table() { vantle::self_heal_reset(); }
    Table(const Table&) = delete;
    Table& operator=(const Table&) = delete;
    // Writes the entry directly, so the count is exactly the one given. Entries are keyed by
    // address alone: a second call for the same address replaces the first, whatever its mode.
    void miss(u32 address, bool thumb, u64 count) { vantle::self_heal_state().misses[address] = {thumb, count, false}; }
};

using Run = std::tuple<std::size_t, std::size_t, bool>;  // first, last, candidate

struct ClusterCase {
    const char* what;
    std::vector<SelfHealMiss> misses;
    // Indices into misses, with last one past the end: {0, 3} covers entries 0, 1 and 2.
    std::vector<Run> runs;
};

// Clusters with a largest gap of 128 bytes and at least 3 misses for a jump-table candidate, then
// flattens each run into a tuple that compares and prints easily.
std::vector<Run> runs_of(const std::vector<SelfHealMiss>& misses) {
    std::vector<Run> out;
    for (const vantle::SelfHealMissCluster& run : vantle::self_heal_cluster_misses(misses, 128, 3))
        out.emplace_back(run.first, run.last, run.jump_table_candidate);
    return out;
}

TEST(selfheal_reports, ClustersRunsOfNearbySameModeMisses) {
    // The clustering takes the misses in the order given and does not sort them. In the case that
    // steps back from 0x08000100 to 0x08000080 a run ends there, and the next two, 0x10 apart,
    // form {1, 3}, which is one short of a candidate.
    const ClusterCase cases[] = {
        {"gaps 0x40 and 0x80: one candidate of 3",
         {{0x08010000, true, 1}, {0x08010040, true, 1}, {0x080100C0, true, 1}},
         {{0, 3, true}}},
        {"gap 0x84 splits: runs of 2 and 1, no candidate",
         {{0x08010000, true, 1}, {0x08010040, true, 1}, {0x080100C4, true, 1}},
         {{0, 2, false}, {2, 3, false}}},
        {"a mode change between them: three runs of 1",
         {{0x08010000, true, 1}, {0x08010008, false, 1}, {0x08010010, true, 1}},
         {{0, 1, false}, {1, 2, false}, {2, 3, false}}},
        {"gap of exactly 128 still extends", {{0x100, false, 1}, {0x180, false, 1}, {0x200, false, 1}}, {{0, 3, true}}},
        {"an address below its predecessor starts a run",
         {{0x08000100, true, 1}, {0x08000080, true, 1}, {0x08000090, true, 1}},
         {{0, 1, false}, {1, 3, false}}},
        {"no misses: no runs", {}, {}},
    };
    for (const ClusterCase& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(runs_of(c.misses), c.runs);
    }
}

// Two BIOS and cartridge ARM misses around a THUMB candidate run of 5.
void fill_sample(Table& table) {
    // The empty title is deliberate: the reports must print a placeholder for it.
    vantle::self_heal_set_program_identity("", "AVRE", "0123456789abcdef0123456789abcdef01234567");
    table.miss(0x00000128, false, 1);
    // Addresses 0x08010000 to 0x08010080 in steps of 0x20, with counts 2 to 6. All gaps are within
    // 128, so the five join; the ARM misses on either side are too far away and in the other mode.
    for (u32 i = 0; i < 5; ++i) table.miss(0x08010000 + i * 0x20, true, 2 + i);
    table.miss(0x08020000, false, 7);
}

TEST(selfheal_reports, ProposalMatchesGolden) {
    Table table;
    fill_sample(table);
    scratch::Dir dir;
    // Setting the paths writes the files at once, so the proposal can be read on the next line.
    // The coverage path may be null.
    vantle::self_heal_set_persist_paths((dir / "misses.toml.frag").c_str(), nullptr);
    const std::string proposal = scratch::read(dir / "misses.toml.frag");
    EXPECT_EQ(proposal, scratch::read(VANTLE_SELFHEAL_GOLDEN_DIR "/proposal.toml.frag"));
    // The fixed header is 792 bytes; the empty title reads "(unknown)".
    EXPECT_EQ(proposal.find("#\n# game:  (unknown)\n"), 792u);
}

TEST(selfheal_reports, CoverageJsonKeysInOrder) {
    Table table;
    vantle::self_heal_set_program_identity("Ridge", "AVRE", "ab");
    table.miss(0x08000100, true, 3);
    vantle::self_heal_state().interp_insns = 42;
    // The expected text is split in two because the file form inserts a phase key between the
    // totals and the misses, while the string form has none.
    const std::string expected_head =
        "{\"ok\":true,\"program\":\"Ridge\",\"code\":\"AVRE\",\"sha1\":\"ab\",\"coverage\":\"NOT_STATIC\","
        "\"enabled\":false,\"distinct_misses\":1,\"interpreted_insns\":42,\"healed_native\":0,\"native_calls\":0,"
        "\"inflight\":0,\"failed\":0,\"jump_table_candidate_regions\":0,";
    const std::string expected_misses =
        "\"misses\":[{\"pc\":\"0x08000100\",\"mode\":\"thumb\",\"bridged\":3,\"healed\":false,\"native_calls\":0,"
        "\"jump_table_candidate\":false}]}";
    EXPECT_EQ(vantle::self_heal_misses_json(), expected_head + expected_misses);

    scratch::Dir dir;
    ASSERT_TRUE(vantle::self_heal_write_coverage_json((dir / "cov.json").c_str()));
    // The file ends in a newline that the returned string lacks.
    EXPECT_EQ(scratch::read(dir / "cov.json"), expected_head + "\"phase\":\"exit\"," + expected_misses + "\n");
    // A null path is reported as a failure and must not crash.
    EXPECT_FALSE(vantle::self_heal_write_coverage_json(nullptr));
}

TEST(selfheal_reports, EmptySessionIsFullyStatic) {
    Table table;
    scratch::Dir dir;
    vantle::self_heal_set_persist_paths((dir / "p.frag").c_str(), (dir / "c.json").c_str());
    const std::string json = scratch::read(dir / "c.json");
    EXPECT_NE(json.find("\"coverage\":\"FULLY_STATIC\""), std::string::npos);
    EXPECT_NE(json.find("\"phase\":\"running\",\"misses\":[]}\n"), std::string::npos);
    // With no misses the proposal is exactly the header and the identity block. Other tests set a
    // program identity, so the (unknown) entries also depend on the reset clearing it.
    EXPECT_EQ(scratch::read(dir / "p.frag").size(), 792u + std::string("#\n# game:  (unknown)\n# code:  (unknown)\n# sha1:  (unknown)\n\n").size());

    testing::internal::CaptureStdout();
    vantle::self_heal_write_report((dir / "exit.frag").c_str());
    // A session without misses prints a shorter line that leaves out the native_calls, inflight
    // and failed counts.
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "self_heal_coverage=FULLY_STATIC dispatch_misses=0 interpreted_insns=0 healed_native=0\n");
    // The exit report creates no proposal when there is nothing to propose, unlike setting the
    // paths, which wrote one above.
    EXPECT_FALSE(std::filesystem::exists(dir / "exit.frag"));
}

TEST(selfheal_reports, SummaryListsEveryMiss) {
    Table table;
    fill_sample(table);
    vantle::self_heal_state().interp_insns = 1000;
    scratch::Dir dir;
    testing::internal::CaptureStdout();
    vantle::self_heal_write_report((dir / "exit.frag").c_str());
    const std::string out = testing::internal::GetCapturedStdout();
    const std::string path = dir / "exit.frag";
    // Seven distinct misses: one ARM, the THUMB run of five and another ARM. The line counts
    // addresses, not how often each was bridged.
    std::string expected =
        "self_heal_coverage=NOT_STATIC dispatch_misses=7 interpreted_insns=1000 healed_native=0 native_calls=0 "
        "inflight=0 failed=0\n"
        "  (the interpreter bridged 7 distinct PC(s) this session; see " + path +
        " for [[extra_func]] / [[jump_table]] proposals — human-review + merge, never auto-merged)\n"
        "  1 jump-table candidate region(s) flagged — prefer a sized [[jump_table]] over the per-PC [[extra_func]] "
        "runs.\n"
        "    bridged 0x00000128 (arm) x1\n";
    // Follows the counts of fill_sample, from x2 at 0x08010000 to x6 at 0x08010080.
    for (u32 i = 0; i < 5; ++i) {
        char line[64];
        std::snprintf(line, sizeof line, "    bridged 0x%08X (thumb) x%u\n", 0x08010000 + i * 0x20, 2 + i);
        expected += line;
    }
    expected += "    bridged 0x08020000 (arm) x7\n";
    EXPECT_EQ(out, expected);
    // The exit report and the persisted proposal must give the same bytes, so both are held to one
    // golden file.
    EXPECT_EQ(scratch::read(path), scratch::read(VANTLE_SELFHEAL_GOLDEN_DIR "/proposal.toml.frag"));
}

// Runs a program with arguments; true when it exits 0. The log keeps its output.
bool runs_clean(const std::vector<std::string>& argv, const std::string& log) {
    std::string error;
    // The last argument is a limit in seconds. A program that cannot start or runs too long gives
    // -1, which counts as false here too.
    return vantle::run_process(argv, log, &error, 60) == 0;
}

TEST(selfheal_reports, HostileTitleStillGivesValidFiles) {
    const std::string python = vantle::find_on_path("python3");
    if (python.empty()) GTEST_SKIP() << "python3 not found";
    Table table;
    // Holds a quote, a backslash, a newline, a control byte and 0xFF, which is not valid UTF-8.
    // The X after \x01 also ends that escape, since it is no hex digit.
    vantle::self_heal_set_program_identity("Q\"B\\N\nC\x01X\xFF", "A\tB", "");
    table.miss(0x08000200, true, 1);
    scratch::Dir dir;
    vantle::self_heal_set_persist_paths((dir / "p.frag").c_str(), (dir / "c.json").c_str());
    const std::string json = scratch::read(dir / "c.json");
    EXPECT_NE(json.find("\"program\":\"Q\\\"B\\\\N\\u000AC\\u0001X\xEF\xBF\xBD\""), std::string::npos) << json;
    // In the proposal the title stands in a TOML comment, where a newline would end the comment
    // and leave the rest to be parsed as TOML. Control characters therefore become question marks,
    // while quotes need no escape.
    EXPECT_NE(scratch::read(dir / "p.frag").find("# game:  Q\"B\\N?C?X\xEF\xBF\xBD\n# code:  A?B\n"),
              std::string::npos);

    // Real parsers check the whole files, since the searches above see only the identity.
    EXPECT_TRUE(runs_clean({python, "-m", "json.tool", dir / "c.json"}, dir / "json.log")) << scratch::read(dir / "json.log");
    EXPECT_TRUE(runs_clean({python, "-c", "import sys, tomllib; tomllib.load(open(sys.argv[1], 'rb'))", dir / "p.frag"},
                           dir / "toml.log"))
        << scratch::read(dir / "toml.log");
}

// ---- what a child process leaves behind ----

bool has_temporary(const std::string& dir) {
    // Looks only at the top level of the directory. Reports are first written under a name ending
    // in .tmp, so one left over means a write that was not completed.
    for (const auto& entry : std::filesystem::directory_iterator(dir))
        if (entry.path().extension() == ".tmp") return true;
    return false;
}

TEST(selfheal_reports, FatalStopLeavesAbortFilesAndCrashLog) {
    scratch::Dir dir;
    // A child killed by a signal is reported as 128 plus the signal number, as shells do; SIGABRT
    // is 6 on Linux, giving 134.
    EXPECT_EQ(scratch::run_scenario(dir, "fatal"), 128 + SIGABRT) << scratch::read(dir / "child.log");
    EXPECT_NE(scratch::read(dir / "c.json").find("\"phase\":\"abort\""), std::string::npos);
    EXPECT_NE(scratch::read(dir / "p.frag").find("addr = 0x08000300"), std::string::npos);
    // The log is compared whole: the formatted stop message, the number of distinct addresses, one
    // line for each and a closing blank line.
    EXPECT_EQ(scratch::read(dir / "crash.log"),
              "scenario stop 7\nsession dispatch misses: 2 distinct PCs\n  pc=0x08000300 (thumb) count=2\n"
              "  pc=0x08000400 (arm) count=1\n\n");
    EXPECT_FALSE(has_temporary(dir.path()));
}

TEST(selfheal_reports, StrictStaticRefusalWritesNoCrashLog) {
    scratch::Dir dir;
    EXPECT_EQ(scratch::run_scenario(dir, "strict"), 128 + SIGABRT) << scratch::read(dir / "child.log");
    EXPECT_NE(scratch::read(dir / "child.log").find("STRICT_STATIC bridge interpreter execution"), std::string::npos);
    EXPECT_NE(scratch::read(dir / "c.json").find("\"phase\":\"abort\""), std::string::npos);
    // The refusal does go through the abort files, but its message is found only in the child's
    // output.
    EXPECT_FALSE(std::filesystem::exists(dir / "crash.log"));
}

TEST(selfheal_reports, AbortOnTheGuestThreadWritesAbortFiles) {
    scratch::Dir dir;
    EXPECT_EQ(scratch::run_scenario(dir, "abort"), 128 + SIGABRT) << scratch::read(dir / "child.log");
    // Setting the paths had already written the phase as running, so finding abort proves the file
    // was rewritten on the way out.
    EXPECT_NE(scratch::read(dir / "c.json").find("\"phase\":\"abort\""), std::string::npos);
    EXPECT_FALSE(std::filesystem::exists(dir / "crash.log"));
}

TEST(selfheal_reports, AbortOnAnotherThreadWritesNothing) {
    scratch::Dir dir;
    EXPECT_EQ(scratch::run_scenario(dir, "thread"), 128 + SIGABRT) << scratch::read(dir / "child.log");
    // The file still holds what was written when the paths were set, so the abort on the other
    // thread did not touch it.
    EXPECT_NE(scratch::read(dir / "c.json").find("\"phase\":\"running\""), std::string::npos);
    EXPECT_FALSE(std::filesystem::exists(dir / "crash.log"));
}

TEST(selfheal_reports, UnwritableTargetKeepsEverythingAsItWas) {
    scratch::Dir dir;
    EXPECT_EQ(scratch::run_scenario(dir, "unwritable"), 0) << scratch::read(dir / "child.log");
    const std::string log = scratch::read(dir / "child.log");
    // Takes the digits between pid= and the end of that line. For a log starting with pid=123 and
    // a newline, the newline is at 7 and the length is 7 - 0 - 4 = 3.
    const std::string pid = log.substr(log.find("pid=") + 4, log.find('\n', log.find("pid=")) - log.find("pid=") - 4);
    // Temporary names are the target, the process id and a counter that rises with each attempt,
    // so the proposal gets 0 and the coverage file 1.
    const std::string first = "self_heal: could not open " + (dir / "blocker/p.frag") + "." + pid + ".0.tmp for the miss proposal\n";
    const std::string second =
        "self_heal: could not open " + (dir / "blocker/c.json") + "." + pid + ".1.tmp for the coverage summary\n";
    EXPECT_NE(log.find(first), std::string::npos) << log;
    EXPECT_GT(log.find(second), log.find(first)) << log;
    // blocker is a regular file used as if it were a directory, so opening anything below it fails
    // even for root.
    EXPECT_EQ(scratch::read(dir / "blocker"), "earlier\n");
    EXPECT_FALSE(has_temporary(dir.path()));
}

// The children's side: one test that does nothing unless this executable runs as a scenario.
TEST(selfheal_scenario, child) {
    const char* scenario = std::getenv(scratch::kScenario);
    const char* where = std::getenv(scratch::kScenarioDir);
    // In an ordinary run the variables are not set, and the test passes without touching any
    // state.
    if (scenario == nullptr || where == nullptr) return;
    const std::string dir = where;
    const std::string name = scenario;
    Table table;
    if (name == "unwritable") {
        scratch::write(dir + "/blocker", "earlier\n");
        std::printf("pid=%ld\n", static_cast<long>(::getpid()));
        // Output to a log file is buffered, so the flush gets the line out whole before the
        // reports write theirs.
        std::fflush(stdout);
        vantle::self_heal_set_persist_paths((dir + "/blocker/p.frag").c_str(), (dir + "/blocker/c.json").c_str());
        return;
    }
    table.miss(0x08000300, true, 2);
    table.miss(0x08000400, false, 1);
    // Set after the misses, so the first files already list them with the phase running; the
    // parent compares against that state.
    vantle::self_heal_set_persist_paths((dir + "/p.frag").c_str(), (dir + "/c.json").c_str());
    if (name == "fatal") vantle::fatal_abort("scenario stop %d\n", 7);
    if (name == "strict") {
        ::setenv("VANTLE_STRICT_STATIC", "1", 1);
        vantle::self_heal_install();
        // Strict mode must refuse this call and abort, so control is not expected to come back
        // from it.
        runtime_bridge_interpret(0x08000300, 1, 0, 0);
    }
    if (name == "abort") std::abort();
    // The abort ends the whole process, so the join is only there to keep this thread waiting
    // until it does.
    if (name == "thread") std::thread([] { std::abort(); }).join();
    // Reached when a scenario fails to stop the process or its name is unknown; the failure gives
    // the child a different exit code from the one the parent expects.
    FAIL() << "scenario " << name << " returned";
}

}  // namespace
