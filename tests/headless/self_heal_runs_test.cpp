// Whole programs with no generated code at all, run with --self-heal: every function is a
// dispatch miss that the overlay compiler turns into native code. For each program and each
// compiler, a cold run (compiles made at the miss), a warm run (everything loaded from the
// cache, the compiler never runs) and a run after a third of the cached overlays were deleted
// (the worker compiles the missing ones while the guest runs) must leave the same result words
// and final picture as the fully interpreted run. Misses the compiler refuses are RAM code only.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <ostream>
#include <regex>
#include <string>
#include <vector>

#include "headless_run.h"
#include "support/temp_dir.h"
#include "support/test_files.h"

namespace {

namespace fs = std::filesystem;

// The programs halt or spin on their verdict well before this; a healed run hands back to the
// host loop at VBlank rather than at the frame's end, so only settled results are compared.
constexpr int kFrames = 20;

struct Program {
    const char* name;
    bool public_rom;       // under gba-tests/, else one of the project's own programs
    const char* compared;  // "--print-mem" argument, or empty to compare the test register
    const char* test_register;
};

const Program kPrograms[] = {
    {"alu", false, "0x02000000:16", nullptr},
    {"flags", false, "0x02000000:16", nullptr},
    {"loadstore", false, "0x02000000:16", nullptr},
    {"multiply", false, "0x02000000:16", nullptr},
    {"block", false, "0x02000000:16", nullptr},
    {"swap", false, "0x02000000:16", nullptr},
    {"bios_call", false, "0x02000000:16", nullptr},
    {"irq_nest", false, "0x02000000:16", nullptr},
    {"timing", false, "0x02000000:16", nullptr},
    {"vblank", false, "0x02000000:16", nullptr},
    {"ppu_text", false, "0x02000000:16", nullptr},
    {"arm/arm.gba", true, "", "r12"},
    {"thumb/thumb.gba", true, "", "r7"},
    {"memory/memory.gba", true, "", "r12"},
    {"ppu/stripes.gba", true, "", nullptr},
};

struct Case {
    const Program* program;
    const char* backend;  // "gcc" or "tcc"
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.program->name << " with " << c.backend; }

std::vector<Case> all_cases() {
    std::vector<Case> cases;
    for (const Program& p : kPrograms)
        for (const char* backend : {"gcc", "tcc"}) cases.push_back({&p, backend});
    return cases;
}

std::string case_name(const testing::TestParamInfo<Case>& info) {
    std::string name = info.param.program->name;
    if (const auto slash = name.find('/'); slash != std::string::npos) name = name.substr(slash + 1);
    if (const auto dot = name.find('.'); dot != std::string::npos) name.resize(dot);
    return name + "_" + info.param.backend;
}

fs::path rom_of(const Program& p) {
    return p.public_rom ? testfiles::testroms_dir() / "gba-tests" / p.name : testfiles::program_image(p.name);
}

std::string on_path(const std::string& program) {
    return headless::command_output("command -v " + program + " 2>/dev/null");
}

// What a run must reproduce.
struct Outcome {
    std::string frame;
    std::vector<u32> words;
    u32 test_register = 0;
};

Outcome outcome_of(const headless::Result& r, const Program& p) {
    Outcome o;
    o.frame = r.frame_sha1;
    if (!r.memory.empty()) o.words = r.memory.begin()->second;
    if (p.test_register != nullptr) o.test_register = r.reg(p.test_register);
    return o;
}

u64 field(const std::string& out, const std::string& key) {
    const std::regex re("\\b" + key + "=([0-9]+)");
    std::smatch m;
    return std::regex_search(out, m, re) ? std::stoull(m[1].str()) : ~u64{0};
}

// The report's miss lines: RAM-code misses, and misses outside RAM left without native code.
struct Misses {
    u64 ram = 0;
    std::vector<std::string> unhealed_outside_ram;
};

Misses misses_of(const std::string& out) {
    Misses m;
    const std::regex line_re(R"(bridged 0x([0-9A-F]{8}) \((arm|thumb)\) x[0-9]+( \[HEALED->native\])?)");
    for (std::sregex_iterator it(out.begin(), out.end(), line_re), end; it != end; ++it) {
        const u32 address = static_cast<u32>(std::stoul((*it)[1].str(), nullptr, 16));
        const bool ram = (address >> 24) == 0x02 || (address >> 24) == 0x03;
        if (ram) ++m.ram;
        else if (!(*it)[3].matched) m.unhealed_outside_ram.push_back((*it)[0].str());
    }
    return m;
}

std::vector<fs::path> cached_objects(const fs::path& base) {
    std::vector<fs::path> objects;
    if (!fs::exists(base)) return objects;
    for (const auto& entry : fs::recursive_directory_iterator(base))
        if (entry.is_regular_file() && entry.path().extension() == ".so") objects.push_back(entry.path());
    std::sort(objects.begin(), objects.end());
    return objects;
}

class SelfHealRuns : public testing::TestWithParam<Case> {
protected:
    void SetUp() override {
        const Program& p = *GetParam().program;
        if (p.public_rom) SKIP_WITHOUT_TESTROMS();
        if (!fs::is_directory(testfiles::testroms_dir())) GTEST_SKIP() << "the open BIOS is not available";
        const bool gcc = std::string(GetParam().backend) == "gcc";
        compiler_ = on_path(gcc ? "g++" : "tcc");
        if (compiler_.empty()) GTEST_SKIP() << (gcc ? "g++" : "tcc") << " is not installed";
        // Counts compiles, not the version question asked at every start.
        wrapper_ = (dir_ / "compiler").string();
        dir_.write("compiler", "#!/bin/sh\ncase \"$1\" in --version|-v) ;; *) echo x >> '" +
                                   (dir_ / "compiles").string() + "' ;; esac\nexec '" + compiler_ + "' \"$@\"\n");
        fs::permissions(wrapper_, fs::perms::owner_all);
    }

    std::string args() const {
        const Program& p = *GetParam().program;
        const fs::path bios = testfiles::testroms_dir() / "open-bios" / "bios.bin";
        std::string a = "--rom '" + rom_of(p).string() + "' --bios '" + bios.string() +
                        "' --skip-bios-intro --frames " + std::to_string(kFrames);
        a += p.compared[0] != '\0' ? std::string(" --print-mem ") + p.compared : std::string(" --print-regs");
        return a;
    }

    headless::Result healed(bool sync) const {
        const bool gcc = std::string(GetParam().backend) == "gcc";
        std::string env = "env VANTLE_HEAL_CACHE='" + cache().string() + "' VANTLE_HEAL_BACKEND=" +
                          GetParam().backend + (gcc ? " VANTLE_HEAL_CXX='" : " VANTLE_HEAL_TCC='") + wrapper_ +
                          "' VANTLE_MISS_FRAG='" + (dir_ / "misses.frag").string() + "' VANTLE_COVERAGE_JSON='" +
                          (dir_ / "coverage.json").string() + "'";
        env += sync ? " VANTLE_SYNC_OVERLAY_HEAL=1" : " VANTLE_SYNC_OVERLAY_HEAL=0";
        return headless::run(args() + " --self-heal", env + " timeout 600");
    }

    u64 compiles() const {
        const std::string text = testfiles::read_text(dir_ / "compiles");
        return static_cast<u64>(std::count(text.begin(), text.end(), '\n'));
    }

    fs::path cache() const { return dir_ / "cache"; }

    void expect_same(const Outcome& reference, const headless::Result& r) const {
        ASSERT_EQ(r.exit_code, 0) << r.err;
        const Outcome o = outcome_of(r, *GetParam().program);
        EXPECT_EQ(o.frame, reference.frame);
        EXPECT_EQ(o.words, reference.words);
        EXPECT_EQ(o.test_register, reference.test_register);
        // Only RAM code is refused (healing it is off); everything else compiles.
        EXPECT_EQ(field(r.out, "failed"), misses_of(r.out).ram) << r.out;
    }

    testfiles::TempDir dir_;
    std::string compiler_;
    std::string wrapper_;
};

TEST_P(SelfHealRuns, ColdWarmAndPartialCachesMatchTheInterpretedRun) {
    const headless::Result interpreted = headless::run(args(), "timeout 600");
    ASSERT_EQ(interpreted.exit_code, 0) << interpreted.err;
    const Outcome reference = outcome_of(interpreted, *GetParam().program);
    ASSERT_FALSE(reference.frame.empty());

    {
        SCOPED_TRACE("cold, compiled at the miss");
        const headless::Result r = healed(true);
        expect_same(reference, r);
        EXPECT_EQ(field(r.out, "warm_loaded"), 0u);
        EXPECT_EQ(misses_of(r.out).unhealed_outside_ram, std::vector<std::string>{}) << r.out;
        EXPECT_GT(compiles(), 0u);
        EXPECT_NE(r.out.find("first_native_ms="), std::string::npos);
        EXPECT_EQ(r.out.find("first_native_ms=none"), std::string::npos) << r.out;
    }
    const std::vector<fs::path> objects = cached_objects(cache());
    ASSERT_FALSE(objects.empty());
    const u64 cold_compiles = compiles();
    {
        SCOPED_TRACE("warm, everything from the cache");
        const headless::Result r = healed(false);
        expect_same(reference, r);
        EXPECT_EQ(field(r.out, "warm_loaded"), objects.size());
        EXPECT_EQ(compiles(), cold_compiles) << "the compiler ran in a warm run";
    }
    std::vector<fs::path> deleted;
    for (std::size_t k = 0; k < objects.size(); k += 3) {
        fs::remove(objects[k]);
        deleted.push_back(objects[k]);
    }
    {
        SCOPED_TRACE("a third of the cache deleted, the worker compiling");
        const headless::Result r = healed(false);
        expect_same(reference, r);
        EXPECT_EQ(field(r.out, "warm_loaded"), objects.size() - deleted.size());
        EXPECT_GT(compiles(), cold_compiles) << "the worker compiled nothing";
        const std::size_t restored = static_cast<std::size_t>(
            std::count_if(deleted.begin(), deleted.end(), [](const fs::path& f) { return fs::exists(f); }));
        EXPECT_GT(restored, 0u) << "no deleted overlay was compiled again";
    }
}

INSTANTIATE_TEST_SUITE_P(Programs, SelfHealRuns, testing::ValuesIn(all_cases()), case_name);

}  // namespace
