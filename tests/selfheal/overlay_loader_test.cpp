// The start of the overlay compiler: its switches and status line, the cache directory, and a
// real session pair: a cold run that compiles and dispatches natively, then a warm run that
// loads the cached object without running the compiler.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <optional>
#include <regex>

#include "overlay_fixture.h"
#include "selfheal/external_compiler.h"
#include "selfheal/overlay_layer.h"
#include "selfheal/overlay_layer_internal.h"
#include "selfheal/selfheal_internal.h"

namespace {

using overlay_fixture::Fixture;
using overlay_fixture::kEntry;

// Starts the real overlay loader under chosen environment variables and checks its status line,
// its cache directory and the code it runs. EnvSwitch sets a variable for one scope, and
// start_layer() resets the layer, starts it and returns what it printed, with stop_layer() as its
// counterpart. The switches must be in place before start_layer(), and each test points the cache
// at its own scratch directory. Two starts on one directory act as two sessions: the first fills
// the cache, the second loads from it.
class EnvSwitch {
public:
    EnvSwitch(const char* name, const std::string& value) : name_(name) { ::setenv(name, value.c_str(), 1); }
    ~EnvSwitch() { ::unsetenv(name_); }
    EnvSwitch(const EnvSwitch&) = delete;
    EnvSwitch& operator=(const EnvSwitch&) = delete;

private:
    const char* name_;
};

// One start and stop of the layer; the status line it printed.
std::string start_layer(const std::string& rom_key) {
    // The layer's state is global, so it is cleared before each start. A key healed in the session
    // before would otherwise hide whether the cache was really read.
    vantle::overlay_layer_reset_for_tests();
    testing::internal::CaptureStdout();
    vantle::overlay_loader_init("", rom_key, nullptr);
    return testing::internal::GetCapturedStdout();
}

void stop_layer() {
    vantle::overlay_loader_shutdown();
    vantle::overlay_layer_reset_for_tests();
}

}  // namespace

TEST(overlay_loader, SwitchesThatKeepTheLayerOff) {
    struct Case {
        const char* what;
        const char* variable;
        const char* value;
        const char* line;  // null: the layer starts
    };
    // The values are matched exactly: off and false disable recompiling, while OFF and 00 do not.
    // The printed line says VANTLE_SELFHEAL_RECOMPILE=0 whichever disabling value was set.
    const Case cases[] = {
        {"strict static", "VANTLE_STRICT_STATIC", "1",
         "strict_static=ENABLED self_heal_recompile=DISABLED cache_load=DISABLED interpreter_bridge=ABORT\n"},
        {"strict static 0", "VANTLE_STRICT_STATIC", "0x", nullptr},
        {"recompile off", "VANTLE_SELFHEAL_RECOMPILE", "off",
         "self_heal_recompile=DISABLED (VANTLE_SELFHEAL_RECOMPILE=0 - pure Stage-1 interpreter bridge this session)\n"},
        {"recompile false", "VANTLE_SELFHEAL_RECOMPILE", "false",
         "self_heal_recompile=DISABLED (VANTLE_SELFHEAL_RECOMPILE=0 - pure Stage-1 interpreter bridge this session)\n"},
        {"recompile OFF", "VANTLE_SELFHEAL_RECOMPILE", "OFF", nullptr},
        {"recompile 00", "VANTLE_SELFHEAL_RECOMPILE", "00", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Fixture f;
        EnvSwitch cache("VANTLE_HEAL_CACHE", f.scratch / "cache");
        EnvSwitch variable(c.variable, c.value);
        const std::string line = start_layer("rom");
        EXPECT_EQ(vantle::overlay_enabled(), c.line == nullptr);
        if (c.line != nullptr) {
            EXPECT_EQ(line, c.line);
        } else {
            EXPECT_EQ(line.rfind("self_heal_recompile=ENABLED", 0), 0u) << line;
        }
        stop_layer();
    }
}

TEST(overlay_loader, CacheDirectoryNamesRomBackendCompilerAndAbi) {
    Fixture f;
    EnvSwitch cache("VANTLE_HEAL_CACHE", f.scratch / "cache");
    EnvSwitch backend("VANTLE_HEAL_BACKEND", "tcc");
    const std::string line = start_layer("0123abcd");
    stop_layer();
    // The path runs from the ROM key through the backend and a platform name with 16 hex digits to
    // the ABI directory, so a change of one of them leads to another directory. A fresh cache
    // loads 0 objects.
    const std::regex expected("self_heal_recompile=ENABLED backend=tcc cache=\"" + f.scratch.path() +
                              "/cache/0123abcd/tcc/linux-x64-[0-9a-f]{16}/abi8-ram3\" warm_loaded=0\n");
    EXPECT_TRUE(std::regex_match(line, expected)) << line;
    struct stat info {};
    ASSERT_EQ(::stat((f.scratch / "cache/0123abcd").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);
}

TEST(overlay_loader, RefusesACacheOthersCanWrite) {
    Fixture f;
    const std::string base = f.scratch / "cache";
    vantle::make_private_dirs(base);
    ::chmod(base.c_str(), 0777);
    EnvSwitch cache("VANTLE_HEAL_CACHE", base);
    EnvSwitch backend("VANTLE_HEAL_BACKEND", "tcc");
    // Compiling on this thread makes the request itself return the outcome, so false here means
    // the refusal and not a key still in flight.
    EnvSwitch sync("VANTLE_SYNC_OVERLAY_HEAL", "1");
    testing::internal::CaptureStderr();
    start_layer("rom");
    EXPECT_FALSE(vantle::overlay_request_compile(kEntry, false));
    stop_layer();
    const std::string errors = testing::internal::GetCapturedStderr();
    EXPECT_NE(errors.find("refusing the overlay cache: " + base + " is writable by group or others"), std::string::npos)
        << errors;
}

TEST(overlay_loader, ColdRunCompilesWarmRunLoadsWithoutTheCompiler) {
    if (vantle::find_on_path("tcc").empty()) GTEST_SKIP() << "tcc not found";
    Fixture f;
    const std::string count = f.scratch / "compiles";
    const std::string wrapper = f.scratch / "tcc-counting.sh";
    // Only calls with -shared add a line to the count file, so other uses of the compiler, such as
    // asking for its version, do not count as builds. Each call is then passed on to tcc.
    scratch::write_script(wrapper, "#!/bin/bash\n[[ \" $* \" == *\" -shared \"* ]] && echo x >> '" + count +
                                       "'\nexec tcc \"$@\"\n");
    EnvSwitch cache("VANTLE_HEAL_CACHE", f.scratch / "cache");
    EnvSwitch backend("VANTLE_HEAL_BACKEND", "tcc");
    EnvSwitch compiler("VANTLE_HEAL_TCC", wrapper);
    {
        EnvSwitch sync("VANTLE_SYNC_OVERLAY_HEAL", "1");
        EXPECT_NE(start_layer("rom").find("warm_loaded=0"), std::string::npos);
        ASSERT_TRUE(vantle::overlay_request_compile(kEntry, false));
        // The function adds 1 to R0 and stores the sum, so 5 must appear in guest memory as 6.
        g_cpu.R[0] = 5;
        g_cpu.R[14] = 0x08000200;
        g_cpu.cpsr &= ~ARM_PSR_T;
        runtime_dispatch(kEntry);
        EXPECT_EQ(f.console.bus->read32(overlay_fixture::kStoreAddress), 6u);
        stop_layer();
    }
    EXPECT_EQ(scratch::read(count), "x\n");

    EXPECT_NE(start_layer("rom").find("warm_loaded=1"), std::string::npos);
    EXPECT_TRUE(vantle::overlay_query(kEntry, false, nullptr));
    // Another input than in the cold run: 10 can only come from the loaded object running now,
    // since the cold run left 6 at this address.
    g_cpu.R[0] = 9;
    EXPECT_EQ(vantle::self_heal_overlay_try_dispatch(kEntry, 0), 1);
    EXPECT_EQ(f.console.bus->read32(overlay_fixture::kStoreAddress), 10u);
    stop_layer();
    EXPECT_EQ(scratch::read(count), "x\n") << "the warm run compiled nothing";
}

// A cached object of version 7 under the current directory is deleted by the warm load and
// compiled again at the next miss; the version-7 directory beside it is never read or emptied.
TEST(overlay_loader, ObjectsOfTheOldVersionAreDroppedOrLeftAlone) {
    Fixture f;
    std::string old = f.source();
    const std::string own = "return 8u;";
    // If the emitter no longer wrote this text, find() would return npos and replace() would
    // throw, so the test cannot go on with an unchanged object.
    old.replace(old.find(own), own.size(), "return 7u;");
    const std::string object = f.scratch / "abi7.so";
    if (!overlay_fixture::build(f.scratch, old, object)) GTEST_SKIP() << "tcc not found";
    EnvSwitch cache("VANTLE_HEAL_CACHE", f.scratch / "cache");
    EnvSwitch backend("VANTLE_HEAL_BACKEND", "tcc");
    EnvSwitch sync("VANTLE_SYNC_OVERLAY_HEAL", "1");
    std::smatch found;
    // Run only to learn the cache path, part of which is not known beforehand. The string needs a
    // name because the match results point into it.
    const std::string first = start_layer("rom");
    stop_layer();
    ASSERT_TRUE(std::regex_search(first, found, std::regex("cache=\"([^\"]*)/abi8-ram3\"")));
    // The name includes a CRC of the function's bytes from kEntry to kEnd. It has to equal the
    // name the loader looks up, or the planted object would be ignored instead of rejected.
    const std::string name =
        "/" + vantle::overlay_cache_name(kEntry, gba::crc32(f.console.rom.data() + (kEntry - bridge_fixture::kRom),
                                                            overlay_fixture::kEnd - kEntry),
                                         false);
    const std::string current = found[1].str() + "/abi8-ram3" + name;
    const std::string previous = found[1].str() + "/abi7-ram3" + name;
    // Sums that describe the source emitted now: only the object's answer is old.
    overlay_fixture::publish(current, object, f.source());
    overlay_fixture::publish(previous, object, f.source());

    testing::internal::CaptureStderr();
    EXPECT_NE(start_layer("rom").find("warm_loaded=0"), std::string::npos);
    const std::string errors = testing::internal::GetCapturedStderr();
    EXPECT_NE(errors.find("ABI mismatch in " + current + ".so (dll=7 runtime=8)"), std::string::npos) << errors;
    EXPECT_FALSE(overlay_fixture::exists(current + ".so"));
    ASSERT_TRUE(vantle::overlay_request_compile(kEntry, false));
    g_cpu.R[0] = 3;
    EXPECT_EQ(vantle::self_heal_overlay_try_dispatch(kEntry, 0), 1);
    EXPECT_EQ(f.console.bus->read32(overlay_fixture::kStoreAddress), 4u);
    stop_layer();
    // The same name exists again after its deletion, now holding the object built by the request
    // above.
    EXPECT_TRUE(overlay_fixture::exists(current + ".so"));
    EXPECT_EQ(scratch::read(previous + ".so"), scratch::read(object)) << "the old directory was touched";
}
