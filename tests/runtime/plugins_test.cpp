#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "runtime/runtime.h"
#include "runtime/runtime_internal.h"

namespace {

int returns_from_function(u32, int, ArmCpuState* cpu) {
    cpu->R[0] = 42;
    cpu->R[15] = cpu->R[14];
    return 1;
}

int scribbles_and_declines(u32, int, ArmCpuState* cpu) {
    for (u32& r : cpu->R) r = 0xDEADBEEF;
    cpu->cpsr = 0;
    return 0;
}

int seen_r0 = 0;
int records_r0_and_declines(u32, int, ArmCpuState* cpu) {
    seen_r0 = static_cast<int>(cpu->R[0]);
    return 0;
}

class RuntimePlugins : public testing::Test {
protected:
    void SetUp() override { vantle::plugins_reset_for_tests(); }
    void TearDown() override { vantle::plugins_reset_for_tests(); }
};

TEST_F(RuntimePlugins, RegistrationRules) {
    struct Case {
        const char* what;
        const char* name;
        u32 pc;
        u32 thumb;
        bool with_handler;
        int result;
    };
    const Case cases[] = {
        {"ARM, aligned", "a", 0x08000100, 0, true, 1},
        {"THUMB, halfword aligned", "a", 0x08000102, 1, true, 1},
        {"THUMB at an odd pc", "a", 0x08000103, 1, true, 0},
        {"ARM not word aligned", "a", 0x08000102, 0, true, 0},
        {"thumb above 1", "a", 0x08000100, 2, true, 0},
        {"empty name", "", 0x08000100, 0, true, 0},
        {"null name", nullptr, 0x08000100, 0, true, 0},
        {"null handler", "a", 0x08000100, 0, false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(gba_mod_register_function_entry_plugin(c.name, c.pc, c.thumb,
                                                         c.with_handler ? returns_from_function : nullptr),
                  c.result);
    }
}

TEST_F(RuntimePlugins, DuplicatesAndCapacity) {
    EXPECT_EQ(gba_mod_register_function_entry_plugin("dup", 0x08000000, 0, returns_from_function), 1);
    EXPECT_EQ(gba_mod_register_function_entry_plugin("dup", 0x08000000, 0, returns_from_function), 1);
    static std::string names[40];
    for (int i = 1; i < 32; ++i) {
        char name[8];
        std::snprintf(name, sizeof name, "p%d", i);
        names[i] = name;
        ASSERT_EQ(gba_mod_register_function_entry_plugin(names[i].c_str(), 0x08000000 + 4u * i, 0,
                                                         returns_from_function),
                  1);
    }
    EXPECT_EQ(gba_mod_register_function_entry_plugin("full", 0x08001000, 0, returns_from_function), 0)
        << "the duplicate took no slot, so the 33rd distinct one is refused";
}

TEST_F(RuntimePlugins, EnableDisableAndHits) {
    ArmCpuState cpu{};
    cpu.R[14] = 0x08000200;
    ASSERT_EQ(gba_mod_register_function_entry_plugin("qel.test", 0x08000100, 1, returns_from_function), 1);
    EXPECT_EQ(gba_mod_function_entry(0x08000101, 1, &cpu), 0) << "registered disabled";
    EXPECT_EQ(gba_mod_set_function_hook_enabled("qel.test", 1), 1);
    EXPECT_EQ(gba_mod_set_function_hook_enabled("qel.test", 1), 1);
    EXPECT_EQ(gba_mod_set_function_hook_enabled("other", 1), 0);
    EXPECT_EQ(gba_mod_function_hook_enabled("qel.test"), 1);
    EXPECT_EQ(gba_mod_function_entry(0x08000100, 0, &cpu), 0) << "instruction set must match";
    EXPECT_EQ(gba_mod_function_entry(0x08000101, 1, &cpu), 1) << "bit 0 of pc is ignored";
    EXPECT_EQ(cpu.R[0], 42u);
    EXPECT_EQ(cpu.R[15], 0x08000200u);
    EXPECT_EQ(gba_mod_function_hook_hits(), 1u);
    EXPECT_EQ(gba_mod_function_entry(0x08000100, 1, nullptr), 0);
    // Enabling twice counted once: one disable turns the last active plug-in off.
    gba_mod_set_function_hook_enabled("qel.test", 0);
    EXPECT_EQ(gba_mod_function_hook_enabled("qel.test"), 0);
    EXPECT_EQ(gba_mod_function_entry(0x08000100, 1, &cpu), 0);
}

TEST_F(RuntimePlugins, DecliningHandlerLeavesNoTrace) {
    ASSERT_EQ(gba_mod_register_function_entry_plugin("a", 0x08000100, 0, scribbles_and_declines), 1);
    ASSERT_EQ(gba_mod_register_function_entry_plugin("b", 0x08000100, 0, records_r0_and_declines), 1);
    gba_mod_set_function_hook_enabled("a", 1);
    gba_mod_set_function_hook_enabled("b", 1);
    ArmCpuState cpu{};
    cpu.R[0] = 7;
    cpu.cpsr = 0x1F;
    EXPECT_EQ(gba_mod_function_entry(0x08000100, 0, &cpu), 0);
    EXPECT_EQ(seen_r0, 7) << "the next plug-in sees the registers as they were";
    EXPECT_EQ(cpu.R[0], 7u);
    EXPECT_EQ(cpu.cpsr, 0x1Fu);
    gba_mod_disable_all_function_hooks();
    EXPECT_EQ(gba_mod_function_hook_enabled("a"), 0);
}

// The interpreter skips the table walk wherever the filter says no plug-in can run, so the
// filter must answer yes at every enabled plug-in's entry.
TEST_F(RuntimePlugins, EntryFilterAnswersYesAtEveryEnabledEntry) {
    ASSERT_EQ(gba_mod_register_function_entry_plugin("f.arm", 0x08000100, 0, returns_from_function), 1);
    ASSERT_EQ(gba_mod_register_function_entry_plugin("f.thumb", 0x08012346, 1, returns_from_function), 1);
    EXPECT_FALSE(vantle::function_entry_plugin_may_run(0x08000100)) << "registered disabled";
    gba_mod_set_function_hook_enabled("f.arm", 1);
    gba_mod_set_function_hook_enabled("f.thumb", 1);
    for (const u32 pc : {0x08000100u, 0x08012346u, 0x08012347u}) {
        SCOPED_TRACE(pc);
        EXPECT_TRUE(vantle::function_entry_plugin_may_run(pc));
    }
    EXPECT_FALSE(vantle::function_entry_plugin_may_run(0x08000102));
    gba_mod_disable_all_function_hooks();
    EXPECT_FALSE(vantle::function_entry_plugin_may_run(0x08000100));
    EXPECT_FALSE(vantle::function_entry_plugin_may_run(0x08012346));
}

TEST(RuntimeSymbols, Lookups) {
    static const GbaSymbolEntry cart[] = {{0x08000100, 0, "gf_first"}, {0x08000200, 0, "gf_second"}};
    static const GbaSymbolEntry bios[] = {{0x00000000, 0, "bios_reset"}, {0x00000100, 0, nullptr}};
    static const GbaSymbolEntry data[] = {{0x02000000, 0, "small"}, {0x02000100, 0x200, "big"}};
    gba_symbol_register_cart(cart, 2);
    gba_symbol_register_bios(bios, 2);
    gba_data_symbol_register_cart(data, 2);
    struct Case {
        u32 address;
        const char* name;
        u32 offset;
    };
    const Case functions[] = {
        {0x080000FF, nullptr, 0}, {0x08000100, "gf_first", 0}, {0x080001FE, "gf_first", 0xFE},
        {0x08100000, "gf_second", 0xFFE00}, {0x00000010, "bios_reset", 0x10},
    };
    for (const auto& c : functions) {
        SCOPED_TRACE(c.address);
        u32 offset = 99;
        const char* name = gba_symbol_lookup(c.address, &offset);
        EXPECT_EQ(name == nullptr ? std::string("(null)") : std::string(name),
                  c.name == nullptr ? std::string("(null)") : std::string(c.name));
        EXPECT_EQ(offset, c.offset);
    }
    const Case datas[] = {
        {0x02000000 + 31, "small", 31}, {0x02000000 + 40, nullptr, 0}, {0x020002FF, "big", 0x1FF},
        {0x01FFFFFF, nullptr, 0},
    };
    for (const auto& c : datas) {
        SCOPED_TRACE(c.address);
        u32 offset = 99;
        const char* name = gba_data_symbol_lookup(c.address, &offset);
        EXPECT_EQ(name == nullptr ? std::string("(null)") : std::string(name),
                  c.name == nullptr ? std::string("(null)") : std::string(c.name));
        EXPECT_EQ(offset, c.offset);
    }
    gba_symbol_register_cart(nullptr, 0);
    gba_symbol_register_bios(nullptr, 0);
    gba_data_symbol_register_cart(nullptr, 0);
}

}  // namespace
