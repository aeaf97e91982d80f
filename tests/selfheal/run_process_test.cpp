// The external compiler: running a child (script compilers stand in for the real ones), the
// compiler and include-directory lookups, and the argument vectors of both backends.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>

#include "scratch_dir.h"
#include "selfheal/external_compiler.h"

namespace {

using vantle::run_process;

// Sets an environment variable for one test and puts the old value back.
class ScopedEnv {
public:
    // A null value unsets the variable for the scope, while an empty string sets it to empty; the
    // lookups are tested with both.
    ScopedEnv(const char* name, const char* value) : name_(name) {
        // The old value is copied before the change, because setenv may invalidate the pointer
        // getenv returned. had_ tells a variable that was empty from one that was not set.
        if (const char* old = std::getenv(name)) old_ = old, had_ = true;
        if (value != nullptr) {
            ::setenv(name, value, 1);
        } else {
            ::unsetenv(name);
        }
    }
    // Nested scopes for the same variable unwind in reverse order, so each puts back what it
    // found.
    ~ScopedEnv() {
        if (had_) {
            ::setenv(name_, old_.c_str(), 1);
        } else {
            ::unsetenv(name_);
        }
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    // Only the pointer is kept, so the name must outlive the object; the callers pass literals.
    const char* name_;
    std::string old_;
    bool had_ = false;
};

TEST(run_process, FailingCompilerKeepsItsExitCodeAndLog) {
    scratch::Dir dir;
    scratch::write_script(dir / "cc", "#!/bin/sh\necho \"cc: error in $1\" >&2\nexit 1\n");
    std::string error = "untouched";
    EXPECT_EQ(run_process({dir / "cc", "x.c"}, dir / "cc.log", &error), 1);
    EXPECT_EQ(scratch::read(dir / "cc.log"), "cc: error in x.c\n");
    // A child that ran and failed is not an error of run_process: the exit code and the log tell
    // the story, and the error string stays as it was.
    EXPECT_EQ(error, "untouched");
}

TEST(run_process, MissingCompilerGivesMinusOneAndAnEmptyLog) {
    scratch::Dir dir;
    // A full path and a bare name must fail alike; searching PATH is the job of find_on_path.
    for (const std::string& program : {dir / "no-such-compiler", std::string("tcc")}) {
        SCOPED_TRACE(program);
        std::string error;
        EXPECT_EQ(run_process({program, "x.c"}, dir / "cc.log", &error), -1);
        EXPECT_EQ(error, "posix_spawn(compiler) failed: No such file or directory");
        // The log exists even though nothing ran, so a caller can read it after either kind of
        // failure.
        EXPECT_TRUE(std::filesystem::exists(dir / "cc.log"));
        EXPECT_EQ(scratch::read(dir / "cc.log"), "");
    }
}

TEST(run_process, OddPathAndArgumentsRunAsThemselves) {
    scratch::Dir dir;
    // If any part of the command went through a shell, the quotes would split it and the
    // substitutions would create the pwned files.
    const std::string odd = dir / "odd dir 'q' \"dq\"; $(touch pwned) `touch pwned2`";
    std::filesystem::create_directory(odd);
    scratch::write_script(odd + "/my cc", "#!/bin/sh\nprintf '%s\\n' \"$PATH\" \"$@\"\n");
    std::string error;
    ScopedEnv path("PATH", "/usr/bin:/bin");
    ASSERT_EQ(run_process({odd + "/my cc", "a;b", "$(id)", "-o", "x y"}, dir / "cc.log", &error), 0) << error;
    // The child's PATH begins with the compiler's own directory, followed by the parent's. Each
    // argument arrives on a line of its own, so "x y" was not split.
    EXPECT_EQ(scratch::read(dir / "cc.log"), odd + ":/usr/bin:/bin\na;b\n$(id)\n-o\nx y\n");
    EXPECT_FALSE(std::filesystem::exists(dir / "pwned"));
    // A substitution would run in the current directory of the test, so that is checked as well as
    // the scratch directory.
    EXPECT_FALSE(std::filesystem::exists("pwned"));
    EXPECT_FALSE(std::filesystem::exists("pwned2"));
}

TEST(run_process, ChildSeesOnlyStandardDescriptors) {
    scratch::Dir dir;
    // A descriptor the parent left inheritable.
    const int leaked = ::open("/dev/null", O_RDONLY);
    // Must lie above the three standard descriptors, or the script would find it open for another
    // reason.
    ASSERT_GE(leaked, 3);
    // The script looks its argument up in its own descriptor directory. Its read then returns 1
    // because standard input is at its end, so a compiler that reads it cannot wait for a
    // terminal.
    scratch::write_script(dir / "cc",
                          "#!/bin/sh\nif [ -e /proc/$$/fd/$1 ]; then echo open; else echo closed; fi\n"
                          "read line; echo \"stdin $?\"\n");
    std::string error;
    EXPECT_EQ(run_process({dir / "cc", std::to_string(leaked)}, dir / "cc.log", &error), 0) << error;
    ::close(leaked);
    EXPECT_EQ(scratch::read(dir / "cc.log"), "closed\nstdin 1\n");
}

bool process_gone(pid_t pid) {
    // Signal 0 sends nothing and only asks whether the process exists.
    if (::kill(pid, 0) != 0) return true;
    // A killed orphan may wait as a zombie for a parent that never reaps it.
    const std::string stat = scratch::read("/proc/" + std::to_string(pid) + "/stat");
    // The second field is the command name in parentheses and may itself hold spaces or a closing
    // one, so the last parenthesis is taken. In "12 (sleep) Z 1" the state is two characters after
    // it.
    const std::size_t paren = stat.rfind(')');
    // No parenthesis means the entry vanished between the two looks, so the process is gone.
    return paren == std::string::npos || stat.compare(paren + 2, 1, "Z") == 0;
}

TEST(run_process, HungCompilerIsKilledWithItsGroup) {
    scratch::Dir dir;
    // The script starts a background sleep, records its process id and then sleeps itself. Killing
    // only the script would leave that helper running.
    scratch::write_script(dir / "cc", "#!/bin/sh\nsleep 60 &\necho $! > \"$1\"\nsleep 60\n");
    std::string error;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(run_process({dir / "cc", dir / "helper.pid"}, dir / "cc.log", &error, 1), -1);
    // Far above the limit of 1 s to allow for a slow machine, yet below the 60 s after which the
    // script would end by itself.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
    EXPECT_EQ(error, "compiler did not finish within 1 s; killed");
    const pid_t helper = static_cast<pid_t>(std::atoi(scratch::read(dir / "helper.pid").c_str()));
    ASSERT_GT(helper, 0);
    bool gone = false;
    // The helper may take a moment to disappear after the kill, so it is polled for up to about 2
    // s, 100 times 20 ms.
    for (int i = 0; i < 100 && !gone; ++i) {
        gone = process_gone(helper);
        if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_TRUE(gone);
}

TEST(run_process, ChildPathWithoutParentPath) {
    scratch::Dir dir;
    scratch::write_script(dir / "cc", "#!/bin/sh\necho \"$PATH\"\n");
    ScopedEnv path("PATH", nullptr);
    std::string error;
    EXPECT_EQ(run_process({dir / "cc"}, dir / "cc.log", &error), 0) << error;
    // There is no trailing colon: an empty PATH entry would mean the current directory.
    EXPECT_EQ(scratch::read(dir / "cc.log"), dir.path() + "\n");
}

// ---- which compiler, which include directories, which arguments ----

TEST(run_process, CompilerLookup) {
    scratch::Dir dir;
    std::filesystem::create_directory(dir / "bin");
    scratch::write_script(dir / "bin/tcc", "#!/bin/sh\n");
    scratch::write_script(dir / "bin/cc", "#!/bin/sh\n");
    // Without the execute bit this file must be passed over, which is why the lookups below settle
    // on cc.
    scratch::write(dir / "bin/g++", "not executable");
    // The relative entry and the empty one between the colons must be skipped; only absolute
    // directories are searched.
    ScopedEnv path("PATH", ("relative::" + (dir / "bin")).c_str());
    {
        // An override set to the empty string counts as not set, so the search goes on to PATH.
        ScopedEnv tcc("VANTLE_HEAL_TCC", "");
        ScopedEnv cxx("VANTLE_HEAL_CXX", "");
        EXPECT_EQ(vantle::overlay_compiler_path(vantle::HealBackend::tcc), dir / "bin/tcc");
        EXPECT_EQ(vantle::overlay_compiler_path(vantle::HealBackend::gcc), dir / "bin/cc");
        EXPECT_EQ(vantle::cxx_driver_on_path(), dir / "bin/cc");
    }
    // Overrides come back exactly as given, ahead of the compilers on PATH.
    ScopedEnv tcc("VANTLE_HEAL_TCC", "/opt/tcc/tcc");
    ScopedEnv cxx("VANTLE_HEAL_CXX", "/opt/gcc/bin/g++");
    EXPECT_EQ(vantle::overlay_compiler_path(vantle::HealBackend::tcc), "/opt/tcc/tcc");
    EXPECT_EQ(vantle::overlay_compiler_path(vantle::HealBackend::gcc), "/opt/gcc/bin/g++");
    ScopedEnv empty_path("PATH", "relative:bin");
    EXPECT_EQ(vantle::find_on_path("cc"), "");
}

// A source root with the overlay header and its records header, as the developer tree has them.
std::string make_root(const scratch::Dir& dir) {
    // Also repairs a root that a case has changed: it recreates missing headers and sets each mode
    // explicitly, since the umask affects the modes at creation.
    const std::string root = dir / "root";
    for (const char* folder : {"", "/src", "/src/runtime", "/src/armv4t", "/src/common"}) {
        std::filesystem::create_directories(root + folder);
        ::chmod((root + folder).c_str(), 0755);
    }
    for (const char* header : {"/src/runtime/overlay_runtime_arm.h", "/src/runtime/generated_code.h",
                               "/src/runtime/native_region.h", "/src/runtime/native_region_records.h",
                               "/src/common/abi_records.h", "/src/common/wait_table.h"}) {
        scratch::write(root + header, "");
        ::chmod((root + header).c_str(), 0644);
    }
    return root;
}

TEST(run_process, IncludeDirectories) {
    scratch::Dir dir;
    const std::string root = make_root(dir);
    const std::vector<std::string> developer{"-I" + root + "/src/runtime", "-I" + root + "/src/armv4t",
                                             "-I" + root + "/src/common", "-I" + root + "/src"};
    const std::vector<std::string> toolchain{"-I/opt/game/overlay_toolchain/include"};
    ScopedEnv backend("VANTLE_HEAL_BACKEND", nullptr);
    // An acceptable source root wins over the shipped directory.
    EXPECT_EQ(vantle::overlay_include_flags_for("/opt/game", root), developer);
    EXPECT_EQ(vantle::overlay_include_flags_for("", root), developer);
    {
        ScopedEnv no_gcc("VANTLE_HEAL_BACKEND", "auto-no-gcc");
        EXPECT_EQ(vantle::overlay_include_flags_for("/opt/game", root), toolchain);
        // Without an executable directory there is no shipped tree to prefer, so the source root
        // is used despite the setting.
        EXPECT_EQ(vantle::overlay_include_flags_for("", root), developer);
    }
    struct Case {
        const char* what;
        std::string path;
        mode_t mode;
    };
    // Each mode adds one write bit for the group (020) or for others (002) to 0755 or 0644. One
    // such bit on the root, a folder or a header is enough to reject the whole root.
    const Case untrusted[] = {
        {"root writable by its group", root, 0775},
        {"include directory writable by others", root + "/src/armv4t", 0757},
        {"header writable by its group", root + "/src/runtime/overlay_runtime_arm.h", 0664},
        {"records folder writable by others", root + "/src/common", 0757},
        {"records header writable by others", root + "/src/common/abi_records.h", 0646},
        {"generated-code header writable by its group", root + "/src/runtime/generated_code.h", 0664},
    };
    for (const Case& c : untrusted) {
        SCOPED_TRACE(c.what);
        // Undoes the mode set by the previous case, so each one is tested alone.
        make_root(dir);
        ::chmod(c.path.c_str(), c.mode);
        EXPECT_EQ(vantle::overlay_include_flags_for("/opt/game", root), toolchain);
        // With no shipped tree to fall back on, the result is empty and the rejected root is still
        // not used.
        EXPECT_EQ(vantle::overlay_include_flags_for("", root), std::vector<std::string>{});
    }
    // Restores the last case's mode first, so the missing header is the only reason left for the
    // rejection.
    make_root(dir);
    std::filesystem::remove(root + "/src/runtime/overlay_runtime_arm.h");
    EXPECT_EQ(vantle::overlay_include_flags_for("/opt/game", root), toolchain);
    make_root(dir);
    std::filesystem::remove(root + "/src/common/abi_records.h");
    EXPECT_EQ(vantle::overlay_include_flags_for("/opt/game", root), toolchain);
}

TEST(run_process, CompileArguments) {
    // The path with a space stays one argument without quotes, since no shell takes the command
    // apart.
    const std::vector<std::string> includes{"-I/a b", "-I/c"};
    EXPECT_EQ(vantle::overlay_compile_argv(vantle::HealBackend::tcc, "/t/tcc", includes, "/o/x.so.tmp", "/s/x.c"),
              (std::vector<std::string>{"/t/tcc", "-shared", "-I/a b", "-I/c", "-o", "/o/x.so.tmp", "/s/x.c"}));
    // The driver may be a plain cc, which would take a .c file for C, so -x c++ comes before the
    // source and applies to it. As tcc compiles the same file as C, the emitted text has to be
    // valid in both languages.
    EXPECT_EQ(vantle::overlay_compile_argv(vantle::HealBackend::gcc, "/g/g++", includes, "/o/x.so.tmp", "/s/x.c"),
              (std::vector<std::string>{"/g/g++", "-O2", "-std=gnu++17", "-fno-exceptions", "-fno-rtti", "-shared",
                                        "-fPIC", "-fvisibility=hidden", "-I/a b", "-I/c", "-o", "/o/x.so.tmp", "-x",
                                        "c++", "/s/x.c"}));
}

}  // namespace
