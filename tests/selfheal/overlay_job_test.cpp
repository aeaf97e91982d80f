// The compile job: its refusals and error texts, the cache files it leaves, names bound to the
// guest bytes, racing publishers, and the checks that keep a planted shared object from ever
// being loaded.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <stdexcept>

#include "overlay_fixture.h"
#include "selfheal/external_compiler.h"
#include "selfheal/overlay_callbacks.h"
#include "selfheal/overlay_loader.h"

namespace {

using overlay_fixture::exists;
using overlay_fixture::Fixture;
using overlay_fixture::kEntry;

// Compiles with tcc through a script of the test's making.
class CompilerScript {
public:
    // The destructor unsets the variable rather than restoring an earlier value, so the object
    // must stay alive for as long as the job should use the script.
    CompilerScript(const scratch::Dir& dir, const std::string& text) : path_(dir / "compiler.sh") {
        scratch::write_script(path_, "#!/bin/bash\n" + text);
        ::setenv("VANTLE_HEAL_TCC", path_.c_str(), 1);
    }
    ~CompilerScript() { ::unsetenv("VANTLE_HEAL_TCC"); }
    CompilerScript(const CompilerScript&) = delete;
    CompilerScript& operator=(const CompilerScript&) = delete;

private:
    std::string path_;
};

// Looks on PATH rather than at VANTLE_HEAL_TCC, because the racing test's script runs tcc by name.
bool have_tcc() { return !vantle::find_on_path("tcc").empty(); }

struct JobRun {
    bool ok = false;
    std::string error;
    vantle::OverlayCompiled result;
};

JobRun run_job(const Fixture& f, const vantle::OverlayWorkItem& item, bool allow_compile,
               vantle::HealBackend backend = vantle::HealBackend::tcc) {
    // Static because an overlay's init may keep the pointer it is given, and call_entry runs the
    // loaded code after run_job has returned.
    static const vantle::GbaOverlayCallbacks table = vantle::make_overlay_callbacks();
    JobRun run;
    run.ok = vantle::overlay_compile_one(item, f.cache(), &table, allow_compile, backend, &run.result, &run.error);
    return run;
}

// Runs a loaded entry as dispatch would: r0 in, r0 out.
u32 call_entry(const vantle::OverlayCompiled& compiled, u32 r0) {
    // The entry takes no arguments, so r0 and the link register travel in the global g_cpu. The
    // fixture's body ends by copying the link register to R[15], hence an address outside the
    // function's own 0x08000100 to 0x08000108.
    g_cpu.R[0] = r0;
    g_cpu.R[14] = 0x08000200;
    compiled.entry();
    return g_cpu.R[0];
}

std::string body_throws(const vantle::Function&, const u8*, u64, u32, u64) { throw std::runtime_error("boom"); }

}  // namespace

TEST(overlay_job, RefusalsBeforeAnyFileIsWritten) {
    struct Case {
        const char* what;
        u32 pc;
        bool null_image;
        u64 size;
        const char* error;
    };
    // The image starts at 0x08000000, so with 0x10000 bytes the first address outside it is
    // 0x08010000. 0x07FFFFFE lies two bytes below the base, where an unsigned subtraction would
    // wrap to 0xFFFFFFFE instead of going negative. With size 0 kEntry is out of range too, so
    // that row also fixes which of the two errors comes first.
    const Case cases[] = {
        {"no image", kEntry, true, 0x10000, "no code image for the overlay function"},
        {"empty image", kEntry, false, 0, "no code image for the overlay function"},
        {"pc at the image's end", 0x08010000, false, 0x10000, "overlay PC is outside the supplied code image"},
        {"pc below the base", 0x07FFFFFE, false, 0x10000, "overlay PC is outside the supplied code image"},
        {"nothing to find", 0x08000400, false, 0x10000, "function finder found no entry at the miss PC"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Fixture f;
        // Every case gets the undefined word, but only the last row's pc points at it.
        f.console.put(0x08000400, bridge_fixture::kUndefined);
        vantle::OverlayWorkItem item = f.item(c.pc);
        item.image_size = c.size;
        if (c.null_image) item.image = nullptr;
        const JobRun run = run_job(f, item, true);
        EXPECT_FALSE(run.ok);
        EXPECT_EQ(run.error, c.error);
        EXPECT_FALSE(exists(f.cache().dir));
    }
}

TEST(overlay_job, EmitterFailuresFailTheJob) {
    Fixture f;
    {
        // Replaces the fixture's writer until the block ends. The job has to turn the exception
        // into its error text, not let it escape.
        overlay_fixture::BodyWriter throwing(&body_throws);
        EXPECT_EQ(run_job(f, f.item(), true).error, "emitter refused: boom");
    }
    // Without a writer the job reports the same error as for undecodable code, although the
    // function at kEntry is valid. This object is destroyed before the fixture, so the writers are
    // put back in reverse order.
    overlay_fixture::BodyWriter none(nullptr);
    EXPECT_EQ(run_job(f, f.item(), true).error, "function finder found no entry at the miss PC");
}

TEST(overlay_job, LoadOnlyWithoutObjectCreatesNothing) {
    Fixture f;
    // The function itself could be compiled, so the false flag alone makes this job fail.
    const JobRun run = run_job(f, f.item(), false);
    EXPECT_FALSE(run.ok);
    EXPECT_EQ(run.error, "no cached DLL (load-only)");
    EXPECT_FALSE(exists(f.cache().dir));
}

TEST(overlay_job, CompilesLoadsAndReusesWithEachBackend) {
    for (const vantle::HealBackend backend : {vantle::HealBackend::gcc, vantle::HealBackend::tcc}) {
        SCOPED_TRACE(vantle::heal_backend_name(backend));
        if (vantle::overlay_compiler_path(backend).empty()) GTEST_SKIP() << "no compiler for a backend";
        // Each backend gets a fixture of its own: the cache name comes from the pc and the
        // checksum of the guest bytes, not from the backend, so in a shared cache the second round
        // could find the first one's object.
        Fixture f;
        const JobRun built = run_job(f, f.item(), true, backend);
        ASSERT_TRUE(built.ok) << built.error;
        EXPECT_EQ(built.result.pc, kEntry);
        EXPECT_EQ(built.result.end, overlay_fixture::kEnd);
        EXPECT_EQ(call_entry(built.result, 41), 42u);
        EXPECT_EQ(f.console.bus->read32(overlay_fixture::kStoreAddress), 42u) << "the store went through the table";
        const std::string stem = f.stem();
        for (const char* suffix : {".c", ".log", ".so", ".sum"}) EXPECT_TRUE(exists(stem + suffix)) << suffix;
        EXPECT_EQ(scratch::read(stem + ".c"), f.source());
        for (const auto& entry : std::filesystem::directory_iterator(f.cache().dir))
            EXPECT_EQ(entry.path().string().find(".tmp"), std::string::npos) << entry.path();

        // Compiling is not allowed here, so success means the object left by the first job was
        // found, accepted and loaded.
        const JobRun reused = run_job(f, f.item(), false, backend);
        ASSERT_TRUE(reused.ok) << reused.error;
        EXPECT_EQ(reused.result.crc, built.result.crc);
    }
}

TEST(overlay_job, CompilerFailureKeepsSourceAndLog) {
    if (!have_tcc()) GTEST_SKIP() << "tcc not found";
    Fixture f;
    // The script ignores its arguments and never writes an object. Its stderr must land in the log
    // unchanged, and its exit status in the error text.
    CompilerScript script(f.scratch, "echo 'nope' >&2\nexit 1\n");
    const JobRun run = run_job(f, f.item(), true);
    const std::string stem = f.stem();
    EXPECT_EQ(run.error, "tcc exit 1 compiling " + stem + ".c \u2014 see " + stem + ".log");
    EXPECT_EQ(scratch::read(stem + ".log"), "nope\n");
    EXPECT_TRUE(exists(stem + ".c"));
    EXPECT_FALSE(exists(stem + ".so"));
    for (const auto& entry : std::filesystem::directory_iterator(f.cache().dir))
        EXPECT_EQ(entry.path().string().find(".tmp"), std::string::npos) << entry.path();
}

TEST(overlay_job, ChangedGuestByteGivesNewNameAndKeepsOldObject) {
    if (!have_tcc()) GTEST_SKIP() << "tcc not found";
    Fixture f;
    ASSERT_TRUE(run_job(f, f.item(), true).ok);
    // Taken before the guest word changes, since stem() computes the checksum from the cartridge
    // as it is at the time of the call.
    const std::string old_stem = f.stem();
    f.console.put(kEntry, 0xE2800002);  // add r0, r0, #2
    const std::string new_stem = f.stem();
    ASSERT_NE(old_stem, new_stem);
    // A load-only job finds nothing although the old object is still in the cache, so code built
    // from the old bytes is not used for the new ones.
    EXPECT_EQ(run_job(f, f.item(), false).error, "no cached DLL (load-only)");
    const JobRun rebuilt = run_job(f, f.item(), true);
    ASSERT_TRUE(rebuilt.ok) << rebuilt.error;
    EXPECT_TRUE(exists(old_stem + ".so"));
    EXPECT_TRUE(exists(new_stem + ".so"));
}

TEST(overlay_job, LoserOfARacingPublishLoadsTheWinner) {
    if (!have_tcc()) GTEST_SKIP() << "tcc not found";
    Fixture f;
    // The compiler script plays the other process: while this job compiles, it publishes an
    // object of its own (built with OVL_WINNER) with matching sums.
    CompilerScript script(f.scratch,
                          "args=(\"$@\"); n=${#args[@]}; src=${args[n-1]}\n"
                          "tcc \"$@\" || exit $?\n"
                          "stem=${src%.*.c}\n"
                          "for ((i=0;i<n;i++)); do [[ ${args[i]} == -o ]] && args[i+1]=\"$stem.win\"; done\n"
                          "tcc -DOVL_WINNER \"${args[@]}\" || exit 1\n"
                          "mv \"$stem.win\" \"$stem.so\"\n"
                          "printf 'so=%s\\nsource=%s\\n' \"$(sha1sum < \"$stem.so\" | cut -c1-40)\" "
                          "\"$(sha1sum < \"$src\" | cut -c1-40)\" > \"$stem.sum\"\n");
    // The script first runs tcc with the job's own arguments, so the job gets its object as usual.
    // It then takes the source path, the last argument, and strips the ending that matches .*.c to
    // get the stem, redirects the argument after -o to a .win file, and builds again with
    // OVL_WINNER. The sums are written after the object is moved into place, so both are there
    // before the compiler returns to the job.
    const JobRun run = run_job(f, f.item(), true);
    ASSERT_TRUE(run.ok) << run.error;
    // The job's own object would add 1 and return 2; 1000 comes only from the OVL_WINNER branch.
    EXPECT_EQ(call_entry(run.result, 1), 1000u) << "the winner's object is the one loaded";
    for (const auto& entry : std::filesystem::directory_iterator(f.cache().dir))
        EXPECT_EQ(entry.path().string().find(".tmp"), std::string::npos) << entry.path();
}

TEST(overlay_job, GeneratedBodyBuildsAndRunsWithEachBackend) {
    for (const vantle::HealBackend backend : {vantle::HealBackend::gcc, vantle::HealBackend::tcc}) {
        SCOPED_TRACE(vantle::heal_backend_name(backend));
        if (vantle::overlay_compiler_path(backend).empty()) GTEST_SKIP() << "no compiler for a backend";
        Fixture f;
        // Swaps the fixture's handwritten body for the real generator, so this test covers the
        // translation of the guest's add and bx lr as well as the build. The result has to reach
        // g_cpu.R[0], where call_entry reads it.
        const overlay_fixture::BodyWriter generated(&vantle::generated_overlay_body);
        const JobRun built = run_job(f, f.item(), true, backend);
        ASSERT_TRUE(built.ok) << built.error << "\n" << scratch::read(f.stem() + ".log");
        EXPECT_EQ(call_entry(built.result, 41), 42u);
    }
}
