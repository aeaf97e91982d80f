// The overlay source emitter around the body, and that source built by each backend into a
// shared object that exports the three names and reaches the runtime only through its table.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <set>
#include <sstream>

#include "overlay_header.h"
#include "runtime/runtime.h"
#include "scratch_dir.h"
#include "selfheal/executable_path.h"
#include "selfheal/external_compiler.h"
#include "selfheal/overlay_source.h"

namespace {

// An address minus this base is its offset in the fixture image: the entry at 0x0800024C lies at
// 0x24C and the one at 0x08000300 at 0x300.
constexpr u32 kRomBase = 0x08000000;
constexpr u32 kThumbEntry = 0x0800024C;
constexpr u32 kArmOnly = 0x08000300;

// What the last call of fixed_body was given. The writer is installed as a plain function with no
// object to record in, so the values live here.
u64 g_body_key = 0;
u32 g_body_start = 0;

// A fixed body standing in for the generated-code form: it touches the register file and ends
// in a dispatch, both through the runtime table.
std::string fixed_body(const vantle::Function& function, const u8*, u64, u32, u64 hooked_key) {
    g_body_key = hooked_key;
    g_body_start = function.start;
    // The text is constant so the golden file pins only what the emitter puts around a body.
    return "    g_cpu.R[0] = g_cpu.R[0] + 1u;\n    VANTLE_TAIL_DISPATCH(g_cpu.R[14]);\n";
}

// Installs fixed_body for its lifetime. A copy would hold the same previous writer and put it back
// too early, so copying is deleted.
struct Emitter {
    std::vector<u8> image = [] {
        const std::string bytes = scratch::read(VANTLE_SELFHEAL_FIXTURE_DIR "/overlay_entry.bin");
        return std::vector<u8>(bytes.begin(), bytes.end());
    }();
    vantle::OverlayBodyEmitter previous = vantle::install_overlay_body_emitter(&fixed_body);
    ~Emitter() { vantle::install_overlay_body_emitter(previous); }
    // The deleted copy constructor suppresses the implicit default one, so it has to be asked for.
    Emitter() = default;
    Emitter(const Emitter&) = delete;
    Emitter& operator=(const Emitter&) = delete;

    // The end pointer may be null; on success it receives the address just past the function.
    std::string emit(u32 pc, bool thumb, u32* end) const {
        return vantle::emit_overlay_c(pc, thumb, image.data(), image.size(), kRomBase, end);
    }
};

TEST(overlay_source, ThumbFunctionMatchesGolden) {
    Emitter emitter;
    ASSERT_GT(emitter.image.size(), 0x300u);
    u32 end = 0;
    const std::string text = emitter.emit(kThumbEntry, true, &end);
    EXPECT_EQ(end, 0x08000260u);
    // The key is the address shifted left by one with the THUMB flag in bit 0: 0x0800024C gives
    // 0x10000499. The shift is done in 64 bits so that a high address keeps its top bit.
    EXPECT_EQ(g_body_key, (u64{kThumbEntry} << 1) | 1);
    EXPECT_EQ(g_body_start, kThumbEntry);
    EXPECT_EQ(text, scratch::read(VANTLE_SELFHEAL_GOLDEN_DIR "/overlay_0800024C.c"));
    // The fixed block between the include and the table pointer.
    const std::size_t block = text.find("#include");
    // Counted from the # of the include to the c of const, so a change inside the block that
    // alters its length shows up here by itself.
    EXPECT_EQ(text.find("const GbaOverlayCallbacks*") - block, 276u);
    u32 again_end = 0;
    // A second emission must give the same text, so no counter or other state may leak from one
    // call into the next.
    EXPECT_EQ(emitter.emit(kThumbEntry, true, &again_end), text);
}

TEST(overlay_source, NoFunctionInTheRequestedSetGivesNothing) {
    Emitter emitter;
    // A sentinel: when nothing is emitted, the caller's end must stay as it was.
    u32 end = 0x1234;
    EXPECT_EQ(emitter.emit(kArmOnly, true, &end), "");
    EXPECT_EQ(end, 0x1234u);
    // The same address does decode as ARM, as three words, so the mode alone decides the empty
    // result above.
    EXPECT_NE(emitter.emit(kArmOnly, false, &end), "");
    EXPECT_EQ(end, kArmOnly + 12);

    // The Emitter's destructor reinstalls the earlier writer, so this removal ends with the test.
    vantle::install_overlay_body_emitter(nullptr);
    end = 0x1234;
    EXPECT_EQ(emitter.emit(kThumbEntry, true, &end), "") << "no body writer, no source";
    EXPECT_EQ(end, 0x1234u);
}

// The names of `nm -D` with the given filter, from the log it wrote.
std::set<std::string> dynamic_symbols(const scratch::Dir& dir, const std::string& library, const char* filter) {
    const std::string nm = vantle::find_on_path("nm");
    std::string error;
    EXPECT_EQ(vantle::run_process({nm, "-D", filter, "--format=just-symbols", library}, dir / "nm.log", &error), 0);
    // A set drops the order nm lists names in, so the comparison with the exports does not depend
    // on it.
    std::set<std::string> names;
    std::istringstream lines(scratch::read(dir / "nm.log"));
    for (std::string line; std::getline(lines, line);)
        if (!line.empty()) names.insert(line);
    return names;
}

bool runtime_name(const std::string& name) {
    for (const char* prefix : {"g_cpu", "g_runtime_", "runtime_", "bus_", "arm_", "gba_"})
        if (name.rfind(prefix, 0) == 0) return true;
    return false;
}

TEST(overlay_source, BuildsWithEachBackend) {
    if (vantle::find_on_path("nm").empty()) GTEST_SKIP() << "nm not found";
    Emitter emitter;
    for (vantle::HealBackend backend : {vantle::HealBackend::gcc, vantle::HealBackend::tcc}) {
        const bool tcc = backend == vantle::HealBackend::tcc;
        SCOPED_TRACE(tcc ? "tcc" : "gcc");
        const std::string compiler = vantle::overlay_compiler_path(backend);
        if (compiler.empty()) GTEST_SKIP() << "no compiler for a backend";
        scratch::Dir dir;
        scratch::write(dir / "overlay.c", emitter.emit(kThumbEntry, true, nullptr));
        const std::string library = dir / "overlay.so";
        std::string error;
        const int code = vantle::run_process(
            vantle::overlay_compile_argv(backend, compiler, vantle::overlay_include_flags(), library, dir / "overlay.c"),
            dir / "compile.log", &error);
        ASSERT_EQ(code, 0) << error << scratch::read(dir / "compile.log");

        const std::set<std::string> defined = dynamic_symbols(dir, library, "--defined-only");
        const std::set<std::string> exports{"func_0800024C", "overlay_abi", "overlay_init"};
        // Only the gcc command line hides symbols by default. A tcc library may define further
        // names, so it is held to the looser checks below.
        if (!tcc) {
            EXPECT_EQ(defined, exports);
        }
        for (const std::string& name : exports) EXPECT_TRUE(defined.count(name)) << name;
        for (const std::string& name : defined) {
            EXPECT_FALSE(runtime_name(name)) << name;
            EXPECT_TRUE(name.rfind("func_", 0) != 0 || name == "func_0800024C") << name;
        }
        // An undefined runtime name would bind straight to the host program and bypass the table.
        // Undefined names from elsewhere are allowed.
        for (const std::string& name : dynamic_symbols(dir, library, "--undefined-only"))
            EXPECT_FALSE(runtime_name(name)) << name;

        // RTLD_NOW resolves every function at load, so a missing one fails here and not in the
        // middle of the run.
        void* handle = ::dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(handle, nullptr) << ::dlerror();
        const auto abi = reinterpret_cast<u32 (*)()>(::dlsym(handle, "overlay_abi"));
        ASSERT_NE(abi, nullptr);
        EXPECT_EQ(abi(), 8u);
        // The fixed body adds one to r0, so 41 comes back as 42, and then dispatches once to the
        // address in R[14], here 0x08000123.
        const overlay_header::EntryRun run =
            overlay_header::run_entry(::dlsym(handle, "overlay_init"), ::dlsym(handle, "func_0800024C"), 41, 0x08000123);
        EXPECT_EQ(run.r0, 42u);
        EXPECT_EQ(run.dispatched, 0x08000123u);
        EXPECT_EQ(run.dispatches, 1);
        ::dlclose(handle);
    }
}

TEST(overlay_source, HeaderShipsBesideTheExecutable) {
    const std::string shipped = vantle::exe_dir() + "/overlay_toolchain/include/";
    // The shipped tree is searched through a single include directory, so abi_records.h lies there
    // under both spellings. The source tree reaches both through two separate directories.
    const std::pair<const char*, const char*> files[] = {
        {"overlay_runtime_arm.h", "runtime/overlay_runtime_arm.h"},
        {"abi_records.h", "common/abi_records.h"},
        {"common/abi_records.h", "common/abi_records.h"},
        {"common/wait_table.h", "common/wait_table.h"},
        {"runtime/generated_code.h", "runtime/generated_code.h"},
        {"runtime/native_region.h", "runtime/native_region.h"},
        {"runtime/native_region_records.h", "runtime/native_region_records.h"},
    };
    for (const auto& [copy, source] : files)
        EXPECT_EQ(scratch::read(shipped + copy), scratch::read(std::string(VANTLE_SOURCE_DIR "/src/") + source)) << copy;
    ::setenv("VANTLE_HEAL_BACKEND", "auto-no-gcc", 1);
    // This setting picks the shipped directory even where a usable source tree exists.
    EXPECT_EQ(vantle::overlay_include_flags(),
              std::vector<std::string>{"-I" + vantle::exe_dir() + "/overlay_toolchain/include"});
    ::unsetenv("VANTLE_HEAL_BACKEND");
}

TEST(overlay_source, HeaderLayoutIsTheTable) {
    const overlay_header::Layout layout = overlay_header::layout();
    // Overlays find table members by offset. A slot added before dispatch would move it from 176
    // and shift yield, hook and RAM base along with it.
    EXPECT_EQ(layout.table_size, 576u);
    EXPECT_EQ(layout.cpu_offset, 8u);
    EXPECT_EQ(layout.dispatch_offset, 176u);
    EXPECT_EQ(layout.yield_offset, 224u);
    EXPECT_EQ(layout.hook_offset, 352u);
    EXPECT_EQ(layout.ram_base_offset, 416u);
}

}  // namespace
