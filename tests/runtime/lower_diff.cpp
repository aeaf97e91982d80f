#include "runtime/lower_diff.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>

#include "armv4t/format.h"
#include "armv4t/interpreter.h"
#include "armv4t/lower.h"
#include "runtime/guest_fixture.h"
#include "runtime/interp_state.h"

namespace lower_diff {

namespace {

// Entry points only lowered code calls: referenced here so that the linker keeps them in the
// binary, which exports them to the loaded units.
[[maybe_unused]] void* const kKeep[] = {
    reinterpret_cast<void*>(&runtime_restore_cpsr_from_spsr),
    reinterpret_cast<void*>(&runtime_exception_return),
    reinterpret_cast<void*>(&runtime_exception_return_refill),
    reinterpret_cast<void*>(&runtime_call_should_return),
    reinterpret_cast<void*>(&runtime_native_arm_immediate),
    reinterpret_cast<void*>(&runtime_unimplemented_op),
    reinterpret_cast<void*>(&runtime_msr_cpsr),
    reinterpret_cast<void*>(&runtime_msr_spsr),
    reinterpret_cast<void*>(&runtime_mrs_cpsr),
    reinterpret_cast<void*>(&runtime_mrs_spsr),
    reinterpret_cast<void*>(&arm_set_nzc_logic),
    reinterpret_cast<void*>(&arm_set_nzcv_add),
    reinterpret_cast<void*>(&arm_set_nzcv_adc),
    reinterpret_cast<void*>(&arm_set_nzcv_sub),
    reinterpret_cast<void*>(&arm_set_nzcv_sbc),
    reinterpret_cast<void*>(&arm_cond_passes),
    reinterpret_cast<void*>(&runtime_insn_fp),
    reinterpret_cast<void*>(&runtime_should_yield),
    reinterpret_cast<void*>(&runtime_tick),
    reinterpret_cast<void*>(&runtime_dispatch),
};

std::string fn_name(std::size_t i) { return "lowered_case_" + std::to_string(i); }

std::string unit_source(const std::vector<Case>& cases, const TextEdit& edit) {
    std::string src = "#include <stdint.h>\n#include \"runtime/generated_code.h\"\n";
    src += "#ifdef __cplusplus\nextern \"C\" {\n#endif\n";
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const armv4t::CodegenCtx ctx;
        std::string text = armv4t::emit_reference_instr(cases[i].in, ctx, nullptr);
        if (edit) text = edit(cases[i].in, std::move(text));
        src += "void " + fn_name(i) + "(void);\nvoid " + fn_name(i) + "(void) {\n" + text + "}\n";
    }
    src += "#ifdef __cplusplus\n}\n#endif\n";
    return src;
}

std::string replace_all(std::string s, const std::string& from, const std::string& to) {
    for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) {
        s.replace(at, from.size(), to);
    }
    return s;
}

}  // namespace

// Flags first, as they are the usual fault.
std::string first_difference(const ArmCpuState& a, const ArmCpuState& b, u64 ca, u64 cb) {
    static constexpr const char* kFlags[] = {"N flag", "Z flag", "C flag", "V flag"};
    for (int f = 0; f < 4; ++f) {
        const u32 bit = 31u - static_cast<u32>(f);
        if (((a.cpsr ^ b.cpsr) >> bit) & 1u) {
            return std::string(kFlags[f]) + " (lowered " + std::to_string((a.cpsr >> bit) & 1u) +
                   ", interpreter " + std::to_string((b.cpsr >> bit) & 1u) + ")";
        }
    }
    char buf[96];
    auto diff = [&](const char* name, u32 x, u32 y) {
        std::snprintf(buf, sizeof buf, "%s (lowered 0x%08X, interpreter 0x%08X)", name,
                      static_cast<unsigned>(x), static_cast<unsigned>(y));
        return std::string(buf);
    };
    if (a.cpsr != b.cpsr) return diff("cpsr", a.cpsr, b.cpsr);
    for (int r = 0; r < 16; ++r) {
        if (a.R[r] != b.R[r]) return diff(("r" + std::to_string(r)).c_str(), a.R[r], b.R[r]);
    }
    for (int i = 0; i < 6; ++i) {
        if (a.bank_sp[i] != b.bank_sp[i]) return diff("banked sp", a.bank_sp[i], b.bank_sp[i]);
        if (a.bank_lr[i] != b.bank_lr[i]) return diff("banked lr", a.bank_lr[i], b.bank_lr[i]);
        if (a.bank_spsr[i] != b.bank_spsr[i]) return diff("spsr", a.bank_spsr[i], b.bank_spsr[i]);
    }
    for (int i = 0; i < 5; ++i) {
        if (a.usr_r8_r12[i] != b.usr_r8_r12[i]) return diff("usr r8-r12", a.usr_r8_r12[i], b.usr_r8_r12[i]);
        if (a.fiq_r8_r12[i] != b.fiq_r8_r12[i]) return diff("fiq r8-r12", a.fiq_r8_r12[i], b.fiq_r8_r12[i]);
    }
    if (ca != cb) {
        return "cycles (lowered " + std::to_string(ca) + ", interpreter " + std::to_string(cb) + ")";
    }
    return {};
}

Unit::~Unit() {
    if (handle) dlclose(handle);
    if (!dir.empty()) std::filesystem::remove_all(dir);
}

void* Unit::symbol(const std::string& name) const { return dlsym(handle, name.c_str()); }

std::unique_ptr<Unit> build_unit(const Compiler& compiler, const std::string& source,
                                 std::string& error) {
    if (compiler.command.empty()) {
        error = std::string(compiler.name) + ": compiler not found";
        return nullptr;
    }
    static int unit_count = 0;
    auto unit = std::make_unique<Unit>();
    const std::filesystem::path dir = std::filesystem::temp_directory_path() /
        ("vantle_lower_diff_" + std::to_string(getpid()) + "_" + std::to_string(unit_count++));
    std::filesystem::create_directories(dir);
    unit->dir = dir.string();
    const std::filesystem::path src = dir / "unit.c";
    const std::filesystem::path out = dir / "unit.so";
    std::ofstream(src) << source;

    const std::string command = replace_all(replace_all(compiler.command, "%src", src.string()),
                                            "%out", out.string());
    if (std::system((command + " 2>&1").c_str()) != 0) {
        error = std::string(compiler.name) + ": build failed: " + command;
        return nullptr;
    }
    unit->handle = dlopen(out.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!unit->handle) {
        error = std::string(compiler.name) + ": " + dlerror();
        return nullptr;
    }
    return unit;
}

void expect_with_every_compiler(std::size_t compared,
                                const std::function<std::vector<std::string>(const Compiler&)>& run) {
    ASSERT_NE(compared, 0u);
    for (const Compiler& compiler : compilers()) {
        SCOPED_TRACE(compiler.name);
        const std::vector<std::string> found = run(compiler);
        for (std::size_t i = 0; i < found.size() && i < 20; ++i) ADD_FAILURE() << found[i];
        EXPECT_TRUE(found.empty()) << found.size() << " of " << compared << " diverged";
    }
}

std::vector<Compiler> compilers() {
    const std::string include = std::string(" -I") + VANTLE_SOURCE_DIR + "/src ";
    return {
        {"tcc", std::string(VANTLE_TCC_PATH).empty()
                    ? std::string()
                    : std::string(VANTLE_TCC_PATH) + " -shared -fPIC" + include + "-o %out %src"},
        {"g++", std::string(VANTLE_GXX_PATH).empty()
                    ? std::string()
                    : std::string(VANTLE_GXX_PATH) + " -x c++ -std=c++20 -O2 -shared -fPIC -w" +
                          include + "-o %out %src"},
    };
}

std::vector<std::string> run(const Compiler& compiler, const std::vector<Case>& cases,
                             const TextEdit& edit) {
    std::string error;
    const std::unique_ptr<Unit> unit = build_unit(compiler, unit_source(cases, edit), error);
    if (!unit) return {error};

    std::vector<std::string> divergences;
    Console console;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        auto* fn = reinterpret_cast<void (*)()>(unit->symbol(fn_name(i)));
        if (!fn) return {std::string(compiler.name) + ": missing " + fn_name(i)};

        g_cpu = c.start;
        const u64 before = g_runtime_cycles;
        fn();
        const ArmCpuState lowered = g_cpu;
        const u64 lowered_cycles = g_runtime_cycles - before;

        g_cpu = c.start;
        armv4t::CPUState s;
        vantle::load_arm_cpu_into_interp(g_cpu, s);
        s.R[15] = c.in.pc;
        u32 cycles = 0;
        armv4t::Interpreter::step(s, *console.bus, c.in, &cycles);
        ArmCpuState reference = c.start;
        vantle::store_interp_into_arm_cpu(s, reference);

        const std::string field = first_difference(lowered, reference, lowered_cycles, cycles);
        if (!field.empty()) {
            divergences.push_back(std::string(compiler.name) + ", seed " + std::to_string(c.seed) +
                                  ": " + armv4t::format_ir(c.in) + ": " + field);
        }
    }
    return divergences;
}

void expect_agreement(const std::vector<Case>& cases) {
    expect_with_every_compiler(cases.size(), [&](const Compiler& c) { return run(c, cases); });
}

}  // namespace lower_diff
