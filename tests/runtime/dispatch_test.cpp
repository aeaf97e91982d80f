// tests/runtime/dispatch_test.cpp: dispatch by guest address, the resume protocol and RAM-code
// templates (src/runtime/dispatch.cpp, src/runtime/dispatch_ram.cpp).
#include <gtest/gtest.h>

#include <algorithm>
#include <stdexcept>
#include <string>
#include <vector>

#include "runtime/guest_fixture.h"
#include "runtime/ram_code_view.h"

namespace {

using fixture::g_entered;

// Selects the fixture's program after the base setup, so lookups go to a table whose functions log
// their name and resume pc in g_entered. Whatever the table cannot serve shows up in g_selfheal
// instead.
class RuntimeDispatch : public RuntimeTest {
protected:
    void SetUp() override {
        RuntimeTest::SetUp();
        runtime_select_native_program(&fixture::kProgram);
    }
};

// The plain forms keep the T bit and ignore bit 0 of the target, while the exchange forms copy bit
// 0 into T. The tail forms differ only in reading the target from g_runtime_tail_arg.
enum class Form { plain, exchange, tail, exchange_tail };

struct ResolveCase {
    const char* what;
    u32 cpsr_t;
    u32 target;
    Form form;
    const char* fn;      // null: nothing in the tables, the miss path runs
    // Zero stands for an entry at the function's start; otherwise it is the guest address inside
    // the function where execution picks up.
    u32 resume_pc;
    bool thumb_after;
};

// Address 0x08000100 has both an ARM and a THUMB function, so the name entered shows which set was
// used. 0x08000200 has only a THUMB one, which makes the same address a hit with T set and a miss
// with T clear.
constexpr ResolveCase kResolves[] = {
    {"THUMB target with T clear resolves as ARM", 0, 0x08000101, Form::plain, "arm_0100", 0, false},
    {"ARM target with T set resolves as THUMB", ARM_PSR_T, 0x08000100, Form::plain, "thumb_0100", 0, true},
    {"exchange with bit 0 sets T", 0, 0x08000101, Form::exchange, "thumb_0100", 0, true},
    {"exchange without bit 0 clears T", ARM_PSR_T, 0x08000100, Form::exchange, "arm_0100", 0, false},
    {"tail form takes the target from the tail argument", ARM_PSR_T, 0x08000200, Form::tail, "thumb_0200", 0, true},
    {"exchange tail form", 0, 0x08000201, Form::exchange_tail, "thumb_0200", 0, true},
    {"mid-function entry sets the resume pc", ARM_PSR_T, 0x08000204, Form::plain, "thumb_0200", 0x08000204, true},
    {"an entry of the other set only is a miss", 0, 0x08000200, Form::plain, nullptr, 0, false},
    {"BIOS addresses use the BIOS table", ARM_PSR_T, 0x00000100, Form::plain, "bios_0100", 0, true},
};

TEST_F(RuntimeDispatch, ResolvesByAddressAndCurrentInstructionSet) {
    for (const ResolveCase& c : kResolves) {
        SCOPED_TRACE(c.what);
        // Both logs only grow, so they are emptied for each case; otherwise the size checks below
        // would count earlier entries.
        g_entered.clear();
        g_selfheal = {};
        g_cpu.cpsr = ARM_MODE_SYS | c.cpsr_t;
        g_runtime_resume_pc = 0x0BADBAD0;  // a stale value must not reach the entered function
        switch (c.form) {
            case Form::plain: runtime_dispatch(c.target); break;
            case Form::exchange: runtime_dispatch_with_exchange(c.target); break;
            case Form::tail:
                g_runtime_tail_arg = c.target;
                runtime_dispatch_tail();
                break;
            case Form::exchange_tail:
                g_runtime_tail_arg = c.target;
                runtime_dispatch_with_exchange_tail();
                break;
        }
        EXPECT_EQ((g_cpu.cpsr & ARM_PSR_T) != 0, c.thumb_after);
        if (c.fn == nullptr) {
            EXPECT_TRUE(g_entered.empty());
            EXPECT_EQ(g_selfheal.misses, std::vector<u32>{c.target}) << "the miss path gets the target as given";
            continue;
        }
        // An ASSERT stops the test here, because the next lines index element 0 and would read
        // past an empty vector.
        ASSERT_EQ(g_entered.size(), 1u);
        EXPECT_EQ(g_entered[0].fn, c.fn);
        EXPECT_EQ(g_entered[0].resume_pc, c.resume_pc);
        EXPECT_TRUE(g_selfheal.misses.empty());
    }
}

TEST_F(RuntimeDispatch, MissesGoToHealedFunctionsThenTheMissPath) {
    g_cpu.cpsr = ARM_MODE_SYS | ARM_PSR_T;
    // The lookup works on the address without bit 0, so the healed-function query sees 0x08000300
    // and THUMB as a separate 1, while the miss path still gets 0x08000301.
    runtime_dispatch(0x08000301);
    EXPECT_EQ(g_selfheal.overlay_queries, (std::vector<std::pair<u32, int>>{{0x08000300, 1}}));
    EXPECT_EQ(g_selfheal.misses, std::vector<u32>{0x08000301});

    g_selfheal = {};
    // The query now answers that a healed function exists, so dispatch runs it and never gets as
    // far as the miss path.
    g_selfheal.overlay_answer = 1;
    runtime_dispatch(0x08000300);
    EXPECT_EQ(g_selfheal.overlay_queries.size(), 1u);
    EXPECT_EQ(g_selfheal.healed_runs, 1) << "dispatch entered the healed function";
    EXPECT_TRUE(g_selfheal.misses.empty()) << "a healed function ran instead";
    runtime_dispatch(0x08000300);
    EXPECT_EQ(g_selfheal.overlay_queries.size(), 2u) << "a second dispatch finds it again past the table";
    EXPECT_EQ(g_selfheal.healed_runs, 2);
}

// A nonzero answer asks for interpretation, here at every address.
int interpret_everything(u32, bool) { return 1; }

TEST_F(RuntimeDispatch, ForceInterpretHookBridgesThroughTheInterpreter) {
    g_runtime_force_interp_hook = &interpret_everything;
    g_cpu.cpsr = ARM_MODE_SYS | ARM_PSR_T;
    // The table has a THUMB function for this address, so the empty g_entered shows that the hook
    // is asked before a table hit is used. The bridge gets the pc without bit 0 and the
    // instruction set separately.
    runtime_dispatch(0x08000101);
    ASSERT_EQ(g_selfheal.bridges.size(), 1u);
    EXPECT_EQ(g_selfheal.bridges[0].pc, 0x08000100u);
    EXPECT_EQ(g_selfheal.bridges[0].thumb, 1u);
    EXPECT_EQ(g_selfheal.bridges[0].stop_pc, 0u);
    EXPECT_EQ(g_selfheal.bridges[0].max_instructions, 0u);
    EXPECT_TRUE(g_entered.empty());
}

TEST_F(RuntimeDispatch, MultiplayerSessionsRefuseInterpretationAndMisses) {
    // Session execution closes both ways out of native code: a missing entry and a forced
    // interpretation each become a logic_error rather than a fallback.
    vantle::runtime_session_execution(true);
    g_cpu.cpsr = ARM_MODE_SYS | ARM_PSR_T;
    try {
        runtime_dispatch(0x08000300);
        // Reached only if nothing was thrown; without it the test would pass silently when
        // dispatch simply returned.
        ADD_FAILURE() << "a miss in a session must throw";
    } catch (const std::logic_error& e) {
        EXPECT_STREQ(e.what(), "multiplayer native dispatch entry is missing: 08000300 (Thumb)");
    }
    g_runtime_force_interp_hook = &interpret_everything;
    try {
        // This address has a THUMB entry, so the exception can come only from the hook's request
        // and not from a miss.
        runtime_dispatch(0x08000100);
        ADD_FAILURE() << "forced interpretation in a session must throw";
    } catch (const std::logic_error& e) {
        EXPECT_STREQ(e.what(), "multiplayer requires native dispatch coverage");
    }
    // The throw has to come before either fallback is called, so both logs stay empty.
    EXPECT_TRUE(g_selfheal.misses.empty());
    EXPECT_TRUE(g_selfheal.bridges.empty());
}

std::vector<std::pair<u32, bool>> g_observed;
void observe(u32 pc, bool thumb) { g_observed.emplace_back(pc, thumb); }
// For a session's dispatch filter a nonzero answer means the target is refused.
int refuse_all(u32, bool) { return 1; }

TEST_F(RuntimeDispatch, ObserverSeesWatchedAddressesAndResolutionGoesOn) {
    g_observed.clear();
    g_runtime_dispatch_observer = &observe;
    // The watched addresses are in no sorted order, and the count below tells how many slots are
    // in use.
    g_runtime_observed_pcs[0] = 0x08000200;
    g_runtime_observed_pcs[1] = 0x08000100;
    g_runtime_observed_pc_count = 2;
    g_cpu.cpsr = ARM_MODE_SYS | ARM_PSR_T;
    runtime_dispatch(0x08000101);
    // This enters thumb_0200, whose start is watched, but 0x08000204 itself is not on the list.
    // The observer is matched on the exact address, with bit 0 removed, so only the first dispatch
    // is seen.
    runtime_dispatch(0x08000204);
    EXPECT_EQ(g_observed, (std::vector<std::pair<u32, bool>>{{0x08000100, true}}));
    EXPECT_EQ(fixture::entered_names(), (std::vector<std::string>{"thumb_0100", "thumb_0200"}));
}

TEST_F(RuntimeDispatch, SuspensionAndSessionFilterRunNothing) {
    vantle::session_state().dispatch_suspended = true;
    vantle::session_state().suspended_pc = 0x08000042;
    // While suspended, dispatch enters nothing and puts suspended_pc into R15 in place of the
    // requested target.
    runtime_dispatch(0x08000100);
    EXPECT_EQ(g_cpu.R[15], 0x08000042u);
    // Suspension is lifted so that the second half tests the filter alone; left on, it would keep
    // g_entered empty by itself.
    vantle::session_state().dispatch_suspended = false;

    vantle::RuntimeArmContext context;
    context.dispatch_filter = &refuse_all;
    vantle::runtime_set_resumable_context(&context);
    runtime_dispatch(0x08000100);
    EXPECT_TRUE(g_entered.empty());
    // A refused target is not treated as missing, so the miss path is not called for it.
    EXPECT_TRUE(g_selfheal.misses.empty());
}

std::vector<u32> g_ram_hooked;
bool g_return_yield_in_hook = true;
// Notes the target and the return_yield state seen during the call, so the test can check both
// afterwards. One chosen address throws, to test how dispatch unwinds, and the final 1 reports the
// target as handled.
int ram_hook(u32 pc, bool) {
    g_ram_hooked.push_back(pc);
    g_return_yield_in_hook = vantle::session_state().return_yield;
    if (pc == 0x02000666) throw std::runtime_error("hook failed");
    return 1;
}
// Zero keeps the hook away from 0x03000100 and leaves that target to the ordinary lookup; any
// other target goes to the hook.
int ram_filter(u32 pc, bool) { return pc == 0x03000100 ? 0 : 1; }
std::vector<u32> g_boundaries;
void ram_boundary(u32 pc) { g_boundaries.push_back(pc); }

TEST_F(RuntimeDispatch, RamDispatchHookTakesRamTargetsOutsideReturnYieldMode) {
    g_ram_hooked.clear();
    g_boundaries.clear();
    g_runtime_ram_dispatch_hook = &ram_hook;
    runtime_dispatch(0x03000100);
    runtime_dispatch(0x02000010);
    // A cartridge address is not offered to the RAM hook, so the table serves it and it is missing
    // from g_ram_hooked.
    runtime_dispatch(0x08000100);
    EXPECT_EQ(g_ram_hooked, (std::vector<u32>{0x03000100, 0x02000010}));
    EXPECT_EQ(fixture::entered_names(), std::vector<std::string>{"arm_0100"}) << "the hook handled the RAM targets";

    // In a session the filter can skip the hook, and the boundary hears of every hooked target.
    vantle::RuntimeArmContext context;
    context.ram_dispatch_filter = &ram_filter;
    context.ram_dispatch_boundary = &ram_boundary;
    vantle::runtime_set_resumable_context(&context);
    // With return_yield on, dispatch has to switch it off around the hook and put it back
    // afterwards. The hook's recorded flag checks the first part, the session state the second.
    vantle::runtime_set_return_yield(true);
    g_ram_hooked.clear();
    g_entered.clear();
    runtime_dispatch(0x03000100);
    // The filter returns 1 for this address, so both the boundary and the hook get it, unlike
    // 0x03000100 just before.
    runtime_dispatch(0x03000300);
    EXPECT_EQ(fixture::entered_names(), std::vector<std::string>{"iwram_static"}) << "skipped: the table serves it";
    EXPECT_EQ(g_ram_hooked, std::vector<u32>{0x03000300});
    EXPECT_EQ(g_boundaries, std::vector<u32>{0x03000300});
    EXPECT_FALSE(g_return_yield_in_hook);
    EXPECT_TRUE(vantle::session_state().return_yield);
    EXPECT_THROW(runtime_dispatch(0x02000666), std::runtime_error);
    EXPECT_TRUE(vantle::session_state().return_yield) << "restored when the hook throws";
}

// The instruction set is an argument here and does not come from the cpsr, so one address can be
// asked about in both sets: 0x08000200 answers 0 for ARM because its only entry is THUMB.
TEST_F(RuntimeDispatch, HasStaticEntryAnswersForTheInterpreterBridge) {
    EXPECT_EQ(runtime_has_static_entry(0x08000100, 0), 1);
    EXPECT_EQ(runtime_has_static_entry(0x08000100, 1), 1);
    EXPECT_EQ(runtime_has_static_entry(0x08000200, 0), 0);
    EXPECT_EQ(runtime_has_static_entry(0x00000100, 1), 1);
    EXPECT_EQ(runtime_has_static_entry(0x03000100, 0), 1) << "no templates: the table answers for RAM too";
}

// ---- RAM-code templates ----

// THUMB `movs r0, #1; bx lr`, indexed under both instructions, and an ARM template whose
// immediate fields may vary (masked), 12 bytes long so the masked compare uses a whole word
// and a tail.
constexpr u8 kThumbBytes[] = {0x01, 0x20, 0x70, 0x47};
// Read as little-endian words these are 0xE3A00005 (mov r0, #5), 0xE2811001 (add r1, r1, #1) and
// 0xE12FFF1E (bx lr).
constexpr u8 kArmBytes[] = {0x05, 0x00, 0xA0, 0xE3, 0x01, 0x10, 0x81, 0xE2, 0x1E, 0xFF, 0x2F, 0xE1};
// As a word the first four bytes are 0xFFFFF000, which frees the 8-bit immediate and its rotation
// but still compares the destination register. The other two instructions must match exactly.
constexpr u8 kArmMask[] = {0x00, 0xF0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};

void thumb_template() { g_entered.push_back({"thumb_template", g_runtime_resume_pc}); }
void arm_template() { g_entered.push_back({"arm_template", g_runtime_resume_pc}); }
void other_thumb_template() { g_entered.push_back({"other_thumb_template", g_runtime_resume_pc}); }

// Each row gives the bytes, their length, the THUMB flag, the function for work RAM, the one for
// cartridge code and the mask. Without a mask every byte has to match.
const RuntimeNativeRamTemplate kTemplates[] = {
    {kThumbBytes, 4, 1, &thumb_template, nullptr, nullptr},
    {kArmBytes, 12, 0, &arm_template, nullptr, kArmMask},
};
// Keys: (word << 1) | thumb; the masked ARM word (mov r0, #imm) is indexed with its low 12
// bits cleared.
const RuntimeNativeRamEntry kEntries[] = {
    {(u64{0x2001} << 1) | 1, 0, 0},
    {(u64{0x4770} << 1) | 1, 0, 2},
    {u64{0xE3A00000} << 1, 1, 0},
};

// The bytes equal those of the first template above, so only the selected program can decide which
// function runs.
const RuntimeNativeRamTemplate kOtherTemplates[] = {
    {kThumbBytes, 4, 1, &other_thumb_template, nullptr, nullptr},
};
// An entry holds the key, the template's index and the instruction's byte offset in it. The key
// for 0x2001 in THUMB is (0x2001 << 1) | 1 = 0x4003.
const RuntimeNativeRamEntry kOtherEntries[] = {{(u64{0x2001} << 1) | 1, 0, 0}};

// The built-in program holds the templates; the selected one has them too, beside the fixture
// table (which lists an IWRAM address).
class RuntimeDispatchTemplates : public RuntimeDispatch {
protected:
    void SetUp() override {
        RuntimeDispatch::SetUp();
        console = std::make_unique<Console>();
        // These belong to the built-in program, which comes into use when a test selects a null
        // program; the program selected below carries its own reference to the same arrays.
        runtime_register_native_ram_templates(kTemplates, 2, kEntries, 3);
        program = {fixture::kProgram.dispatch, fixture::kProgram.dispatch_count, kTemplates, 2, kEntries, 3};
        runtime_select_native_program(&program);
    }
    void TearDown() override {
        // A test may already have dropped the console; resetting an empty unique_ptr does nothing,
        // so this holds either way.
        console.reset();
        RuntimeDispatch::TearDown();
    }
    void put(u32 address, const u8* bytes, u32 length) {
        for (u32 i = 0; i < length; ++i) console->bus->write8(address + i, bytes[i]);
    }
    // Empties the logs first, so that what a test reads afterwards comes from this one dispatch.
    // The mode is always SYS and only T varies.
    void dispatch(u32 target, bool thumb) {
        g_entered.clear();
        g_selfheal = {};
        g_cpu.cpsr = ARM_MODE_SYS | (thumb ? ARM_PSR_T : 0);
        runtime_dispatch(target);
    }

    std::unique_ptr<Console> console;
    RuntimeNativeProgram program{};
};

TEST_F(RuntimeDispatchTemplates, RamCodeIsServedByItsTemplateOnlyWhileTheBytesMatch) {
    put(0x03000100, kThumbBytes, 4);
    dispatch(0x03000100, true);
    ASSERT_EQ(fixture::entered_names(), std::vector<std::string>{"thumb_template"});
    EXPECT_EQ(g_entered[0].resume_pc, 0u);
    EXPECT_EQ(g_runtime_native_ram_base, 0x03000100u);

    // The second instruction is a mid-template entry, labelled from the template's origin.
    dispatch(0x03000102, true);
    ASSERT_EQ(fixture::entered_names(), std::vector<std::string>{"thumb_template"});
    // The label is the region start plus the offset, 0x03000000 + 2, and not the guest address
    // 0x03000102. The real position is kept apart in g_runtime_native_ram_base, so one template
    // can serve code at any address.
    EXPECT_EQ(g_entered[0].resume_pc, 0x03000002u);
    EXPECT_EQ(g_runtime_native_ram_base, 0x03000100u);

    // The game rewrites its RAM code: the cached hit is compared again and refused, and the
    // table entry for the address is not used either.
    console->bus->write8(0x03000103, 0x46);
    // Byte 3 turns the second instruction from 0x4770 into 0x4670. The first one still has its key
    // in the index, so only comparing the whole template reveals the change.
    dispatch(0x03000100, true);
    EXPECT_TRUE(g_entered.empty());
    EXPECT_EQ(g_selfheal.misses, std::vector<u32>{0x03000100});
    // Only 4 of the template's 12 bytes are written: the first word finds the ARM template, but
    // the full compare fails. The fixture table's own entry for this address must not step in.
    put(0x03000100, kArmBytes, 4);
    dispatch(0x03000100, false);
    EXPECT_TRUE(g_entered.empty()) << "RAM code is not served by the static table while templates exist";
    EXPECT_EQ(g_selfheal.misses, std::vector<u32>{0x03000100});
}

TEST_F(RuntimeDispatchTemplates, MaskedTemplatesIgnoreOnlyTheMaskedBits) {
    struct Case {
        const char* what;
        u32 byte_offset;
        u8 value;
        bool taken;
    };
    // The mask byte at offset 1 is 0xF0: 0x0C & 0xF0 is 0, as in the template, so that case
    // passes, while 0x30 keeps its upper nibble and fails. Offset 11 lies in the last four bytes,
    // after the one 8-byte word.
    const Case cases[] = {
        {"exact bytes", 0, 0x05, true},
        {"another immediate", 0, 0x7F, true},
        {"another rotation (masked nibble)", 1, 0x0C, true},
        {"another destination register", 1, 0x30, false},
        {"a different second instruction", 4, 0x02, false},
        {"a different tail byte", 11, 0xE0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // All 12 bytes are written again, so the byte changed by the case before does not carry
        // over.
        put(0x02000400, kArmBytes, 12);
        console->bus->write8(0x02000400 + c.byte_offset, c.value);
        dispatch(0x02000400, false);
        EXPECT_EQ(fixture::entered_names(), c.taken ? std::vector<std::string>{"arm_template"} : std::vector<std::string>{});
    }
}

TEST_F(RuntimeDispatchTemplates, TemplatesNeverReachAcrossTheRegionStart) {
    // At 0x03000000 the second instruction's entry would put the template at 0x02FFFFFE.
    put(0x03000000, kThumbBytes + 2, 2);
    // Both halves of the template are now in place around the boundary, so a compare that ran back
    // across it would succeed. Only the region check can refuse the match.
    put(0x02FFFFFE, kThumbBytes, 2);
    dispatch(0x03000000, true);
    EXPECT_TRUE(g_entered.empty());
    EXPECT_EQ(g_selfheal.misses.size(), 1u);
}

TEST_F(RuntimeDispatchTemplates, SelectingAProgramSwitchesTheTemplates) {
    put(0x03000100, kThumbBytes, 4);
    dispatch(0x03000100, true);
    EXPECT_EQ(fixture::entered_names(), std::vector<std::string>{"thumb_template"});
    // With a null table and a template of its own over the same RAM bytes, this program can be
    // told apart only by the function it enters.
    const RuntimeNativeProgram other = {nullptr, 0, kOtherTemplates, 1, kOtherEntries, 1};
    runtime_select_native_program(&other);
    dispatch(0x03000100, true);
    EXPECT_EQ(fixture::entered_names(), std::vector<std::string>{"other_thumb_template"});
    runtime_select_native_program(nullptr);
    dispatch(0x03000100, true);
    EXPECT_EQ(fixture::entered_names(), std::vector<std::string>{"thumb_template"});
}

// Cartridge code the view shows (as mapped pages are): only a template with cartridge code
// takes it, and a viewable address is never served from the table while templates exist.
const u8* cartridge_view(u32 address, u32 length) {
    // The whole range has to lie within the four visible bytes. A request for 4 bytes at
    // 0x08000102 would end at 0x08000106, past 0x08000104, and gets null rather than a partial
    // view.
    if (address < 0x08000100 || address + length > 0x08000104) return nullptr;
    return kThumbBytes + (address - 0x08000100);
}
void rom_thumb_template() { g_entered.push_back({"rom_thumb_template", g_runtime_resume_pc}); }
const RuntimeNativeRamTemplate kRomTemplates[] = {{kThumbBytes, 4, 1, &thumb_template, &rom_thumb_template, nullptr}};
// Only the first two index entries are passed, because the third refers to template 1 and this
// program has just template 0.
const RuntimeNativeProgram kRomProgram = {fixture::kProgram.dispatch, fixture::kProgram.dispatch_count, kRomTemplates,
                                          1, kEntries, 2};

TEST_F(RuntimeDispatchTemplates, CartridgeCodeIsServedOnlyByTemplatesWithCartridgeCode) {
    // The view pointer is global, so the old one is kept and put back at the end for the tests
    // that follow.
    const auto saved_view = g_runtime_ram_code_view;
    g_runtime_ram_code_view = &cartridge_view;
    // The fixture table has a THUMB function at this address, yet a visible address belongs to the
    // templates. The bytes match one, but its cartridge function is null, so the dispatch is a
    // miss.
    dispatch(0x08000100, true);
    EXPECT_TRUE(g_entered.empty()) << "viewable, and no template has cartridge code";
    EXPECT_EQ(g_selfheal.misses, std::vector<u32>{0x08000100});

    runtime_select_native_program(&kRomProgram);
    dispatch(0x08000100, true);
    ASSERT_EQ(fixture::entered_names(), std::vector<std::string>{"rom_thumb_template"});
    EXPECT_EQ(g_entered[0].resume_pc, 0u);
    dispatch(0x08000102, true);
    ASSERT_EQ(fixture::entered_names(), std::vector<std::string>{"rom_thumb_template"});
    EXPECT_EQ(g_entered[0].resume_pc, 0x08000002u) << "labelled from the cartridge origin";
    EXPECT_EQ(runtime_has_static_entry(0x08000100, 1), 1);

    runtime_select_native_program(&program);
    dispatch(0x08000100, true);
    EXPECT_TRUE(g_entered.empty()) << "back to templates without cartridge code";
    g_runtime_ram_code_view = saved_view;
}

// With the bus's own view, cartridge code shows only through the page mapper of a large
// cartridge: a mapped page still reaches the templates with cartridge code, and with the
// mapper off the table serves the address as it would without templates.
TEST_F(RuntimeDispatchTemplates, CartridgePagesShowThroughTheMapperOnly) {
    std::vector<u8> image(0x1000, 0);
    // Image offset 0x100 appears at guest address 0x08000100, where the table also has an entry,
    // so the name entered tells which of the two served it.
    std::copy(kThumbBytes, kThumbBytes + 4, image.begin() + 0x100);
    gba::GbaBus& bus = *console->bus;
    bus.rom_data = image.data();
    bus.rom_size = image.size();
    bus.rom_mapper.rom_size = image.size();
    // Page n is mapped to offset n * kPageBytes, an identity mapping, so the mapper changes how
    // the bytes are reached and not which bytes are seen.
    for (u32 page = 0; page < 16; ++page) bus.rom_mapper.pages[page] = page * gba::GbaMatrixMemory::kPageBytes;
    runtime_select_native_program(&kRomProgram);
    struct Case {
        const char* what;
        bool mapper;
        const char* entered;
    };
    const Case cases[] = {
        {"a mapped page", true, "rom_thumb_template"},
        {"no mapper", false, "thumb_0100"},
        {"mapped again", true, "rom_thumb_template"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Nothing but this flag changes between cases and no program is selected again, so a
        // cached answer from the case before would show up as the wrong function.
        bus.rom_mapper.active = c.mapper;
        dispatch(0x08000100, true);
        EXPECT_EQ(fixture::entered_names(), std::vector<std::string>{c.entered});
    }
    // The bus holds a plain pointer into image, and the console outlives this function. The
    // pointer is cleared before the vector is destroyed so that it does not dangle.
    bus.rom_data = nullptr;
    bus.rom_size = 0;
}

// ---- answers after a change ----
// Dispatch keeps slot caches in front of its searches. Each change below, made after the
// address was looked up once, must reach the very next dispatch of that address.

void swapped_arm() { g_entered.push_back({"swapped_arm", g_runtime_resume_pc}); }
// Uses the same ARM address as the fixture's arm_0100, so a lookup answered from an old cache slot
// would give the old name.
const DispatchEntry kSwappedTable[] = {{0x08000100, 0, 0, {0, 0}, &swapped_arm}};
const RuntimeNativeProgram kSwappedProgram = {kSwappedTable, 1, nullptr, 0, nullptr, 0};
// Adds the templates to the unchanged fixture table. It has static storage so that the captureless
// lambdas in kChanges can refer to it.
const RuntimeNativeProgram kFixtureWithTemplates = {fixture::kProgram.dispatch, fixture::kProgram.dispatch_count,
                                                    kTemplates, 2, kEntries, 3};

struct ChangeCase {
    const char* what;
    u32 target;
    const u8* ram_bytes;  // written at the target first, or null
    u32 ram_length;
    // A plain function pointer, so the change can act only on global state and not on the test's
    // locals.
    void (*change)();
    const char* before;  // the function entered; null: nothing
    const char* after;
    // Tells two empty results apart: a miss counts 1, while a target taken by a hook enters
    // nothing and counts 0.
    u32 misses_after;
};

// In the fourth case the RAM holds THUMB bytes but the dispatch is ARM, so no template fits. Since
// the code is viewable and templates now exist, iwram_static is withheld as well and the result is
// a miss.
const ChangeCase kChanges[] = {
    {"another program's table", 0x08000100, nullptr, 0, [] { runtime_select_native_program(&kSwappedProgram); },
     "arm_0100", "swapped_arm", 0},
    {"the built-in (empty) table", 0x08000100, nullptr, 0, [] { runtime_select_native_program(nullptr); }, "arm_0100",
     nullptr, 1},
    {"templates selected: the RAM code is theirs", 0x03000100, kArmBytes, 12,
     [] { runtime_select_native_program(&kFixtureWithTemplates); }, "iwram_static", "arm_template", 0},
    {"templates selected: viewable RAM code leaves the table", 0x03000100, kThumbBytes, 4,
     [] { runtime_select_native_program(&kFixtureWithTemplates); }, "iwram_static", nullptr, 1},
    {"templates registered for the built-in program", 0x03000100, kArmBytes, 12,
     [] {
         runtime_select_native_program(nullptr);
         // The built-in program is already in use at this point, so the registration itself has to
         // make the new templates count, with no later selection to help.
         runtime_register_native_ram_templates(kTemplates, 2, kEntries, 3);
     },
     "iwram_static", "arm_template", 0},
    {"RAM dispatch hook installed", 0x03000100, nullptr, 0, [] { g_runtime_ram_dispatch_hook = &ram_hook; },
     "iwram_static", nullptr, 0},
    {"force-interpret hook installed", 0x08000100, nullptr, 0, [] { g_runtime_force_interp_hook = &interpret_everything; },
     "arm_0100", nullptr, 0},
};

TEST_F(RuntimeDispatch, ChangesAfterALookupReachTheNextDispatch) {
    for (const ChangeCase& c : kChanges) {
        SCOPED_TRACE(c.what);
        // Every change acts on global state, so each case begins with a reset runtime, no
        // registered templates and the fixture's program selected.
        reset_runtime();
        runtime_register_native_ram_templates(nullptr, 0, nullptr, 0);
        runtime_select_native_program(&fixture::kProgram);
        Console console;
        if (c.ram_bytes != nullptr) {
            for (u32 i = 0; i < c.ram_length; ++i) console.bus->write8(c.target + i, c.ram_bytes[i]);
        }
        // Returns the name of the function entered last, or an empty string if there was none; a
        // null expected name is turned into the same empty string below.
        auto dispatch_arm = [&] {
            g_entered.clear();
            g_selfheal = {};
            g_cpu.cpsr = ARM_MODE_SYS;
            runtime_dispatch(c.target);
            return g_entered.empty() ? std::string() : g_entered.back().fn;
        };
        EXPECT_EQ(dispatch_arm(), c.before);
        EXPECT_EQ(dispatch_arm(), c.before) << "a second lookup, from the caches";
        c.change();
        EXPECT_EQ(dispatch_arm(), c.after != nullptr ? c.after : "");
        EXPECT_EQ(g_selfheal.misses.size(), c.misses_after);
    }
    runtime_register_native_ram_templates(nullptr, 0, nullptr, 0);
}

TEST_F(RuntimeDispatchTemplates, HasStaticEntryForRamCode) {
    put(0x03000100, kThumbBytes, 4);
    EXPECT_EQ(runtime_has_static_entry(0x03000100, 1), 1) << "a template matches";
    EXPECT_EQ(runtime_has_static_entry(0x03000100, 0), 0) << "viewable RAM code without a template";
    EXPECT_EQ(runtime_has_static_entry(0x08000100, 0), 1) << "the cartridge is not viewable: the table answers";
}

TEST_F(RuntimeDispatchTemplates, InstructionChecksOfTemplateCode) {
    put(0x03000100, kThumbBytes, 4);
    // IWRAM is 32 KB, so these are its last two bytes. Together with the two written at 0x03000000
    // they make up 0xE3A00005, which a word read at 0x03007FFE sees only if the address wraps.
    put(0x03007FFE, kArmBytes, 2);
    put(0x03000000, kArmBytes + 2, 2);
    struct Case {
        const char* what;
        u32 address, expected, length, mask;
        bool masked;
        int result;
    };
    // Under mask 0xFF00 the stored 0x2001 becomes 0x2000, equal to 0x20FF & 0xFF00 but not to
    // 0x21FF & 0xFF00. Address 0x03008100 is 0x8000 above the code, one IWRAM size, and so reads
    // the same bytes.
    const Case cases[] = {
        {"halfword match", 0x03000100, 0x2001, 2, 0, false, 1},
        {"word match", 0x03000100, 0x47702001, 4, 0, false, 1},
        {"mismatch", 0x03000100, 0x2002, 2, 0, false, 0},
        {"length 3 is refused", 0x03000100, 0x702001, 3, 0, false, 0},
        {"word at the end of IWRAM wraps through the view", 0x03007FFE, 0xE3A00005, 4, 0, false, 1},
        {"masked match", 0x03000100, 0x20FF, 2, 0xFF00, true, 1},
        {"masked mismatch", 0x03000100, 0x21FF, 2, 0xFF00, true, 0},
        {"an IWRAM mirror reads the same bytes", 0x03008100, 0x47702001, 4, 0, false, 1},
        {"EWRAM holds other bytes", 0x02000100, 0x2001, 2, 0, false, 0},
    };
    // Generated code's inline view gives the runtime's answers.
    const RuntimeNativeRamCodeView view;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const int got = c.masked ? runtime_native_ram_instruction_matches_masked(c.address, c.expected, c.length, c.mask)
                                 : runtime_native_ram_instruction_matches(c.address, c.expected, c.length);
        EXPECT_EQ(got, c.result);
        const bool inline_got = c.masked ? view.matches(c.address, c.expected, c.length, c.mask)
                                         : view.matches(c.address, c.expected, c.length);
        EXPECT_EQ(inline_got, c.result == 1);
    }
    console.reset();
    EXPECT_EQ(runtime_native_ram_instruction_matches(0x03000100, 0x2001, 2), 0) << "no console, no code view";
    EXPECT_FALSE(view.matches(0x03000100, 0x2001, 2)) << "no console, no code view";
}

// A RAM body's span, checked once, is trusted until one of its own stores may reach it or
// anything else may have written work RAM.
TEST_F(RuntimeDispatchTemplates, RamCodeSpanHoldsUntilWorkRamMayHaveChanged) {
    put(0x03000100, kThumbBytes, 4);
    const RuntimeNativeRamCodeView view;
    // Checks the first instruction, which also compares the whole span, and returns a run that
    // holds. Each case needs a new one because a lost hold would otherwise affect the next case.
    const auto checked_run = [&] {
        RuntimeNativeRamRun run(0x03000100, 4, kThumbBytes, nullptr);
        EXPECT_TRUE(run.check(view, 0x03000100, 0x2001, 2));
        EXPECT_TRUE(run.holds());
        return run;
    };
    struct Store {
        const char* what;
        u32 address;
        bool holds;
    };
    // The span covers 0x03000100 to 0x03000103. The word at 0x030000FC ends just before it, and
    // 0x03010100 is two IWRAM sizes higher, so it is the same memory.
    const Store stores[] = {
        {"the word before the span", 0x030000FC, true},
        {"the span's first word", 0x03000100, false},
        {"a byte inside it", 0x03000103, false},
        {"the word after it", 0x03000104, true},
        {"an IWRAM mirror of it", 0x03010100, false},
        {"EWRAM at the same offset", 0x02000100, true},
        {"the cartridge", 0x08000100, true},
    };
    for (const Store& c : stores) {
        SCOPED_TRACE(c.what);
        RuntimeNativeRamRun run = checked_run();
        // Only an address is reported and no memory is written, so the hold is judged by where the
        // store goes and not by whether the bytes differ.
        run.store(c.address);
        EXPECT_EQ(run.holds(), c.holds);
    }
    struct Change {
        const char* what;
        void (*act)();
        bool holds;
    };
    // The first two leave the hold alone. The last three end it without naming an address in the
    // span, since the run cannot know what they caused to be written.
    const Change changes[] = {
        {"a plain work-RAM store", [] { bus_write_u32(0x02000200, 7); }, true},
        {"a work-RAM load", [] { (void)bus_read_u32(0x03000100); }, true},
        {"an I/O write (it may start a DMA)", [] { bus_write_u16(0x04000208, 0); }, false},
        {"an out-of-line tick", [] { runtime_tick(1); }, false},
        {"the out-of-line yield test", [] { (void)runtime_should_yield(); }, false},
    };
    for (const Change& c : changes) {
        SCOPED_TRACE(c.what);
        RuntimeNativeRamRun run = checked_run();
        c.act();
        EXPECT_EQ(run.holds(), c.holds);
    }

    // The first byte is 0x02 where RAM has 0x01, so the full span compare fails although the
    // second instruction is identical. The run then answers for single instructions only.
    const u8 other[] = {0x02, 0x20, 0x70, 0x47};
    RuntimeNativeRamRun stale(0x03000100, 4, other, nullptr);
    EXPECT_TRUE(stale.check(view, 0x03000102, 0x4770, 2)) << "the instruction's own bytes still match";
    EXPECT_FALSE(stale.holds()) << "so the next instruction compares again";
    EXPECT_FALSE(stale.check(view, 0x03000100, 0x2002, 2));
    // A zero in the first mask byte hides the 0x01 against 0x02 difference, so the same expected
    // bytes now match over the whole span.
    const u8 any_first[] = {0x00, 0xFF, 0xFF, 0xFF};
    RuntimeNativeRamRun masked(0x03000100, 4, other, any_first);
    EXPECT_TRUE(masked.check(view, 0x03000102, 0x4770, 2)) << "bits outside the mask do not count";
    EXPECT_TRUE(masked.holds());
}

TEST_F(RuntimeDispatchTemplates, ArmImmediateOfRamCode) {
    // The low 12 bits are 0xCFF: the rotation field 0xC counts in steps of two, giving 24, and
    // 0xFF rotated right by 24 is 0xFF00.
    const u8 mov_ff00[] = {0xFF, 0x0C, 0xA0, 0xE3};  // mov r0, #0xFF ror 24
    put(0x03000200, mov_ff00, 4);
    put(0x03000204, kArmBytes, 4);  // mov r0, #5
    EXPECT_EQ(runtime_native_arm_immediate(0x03000200), 0x0000FF00u);
    EXPECT_EQ(runtime_native_arm_immediate(0x03000204), 5u);
    const RuntimeNativeRamCodeView view;
    EXPECT_EQ(view.arm_immediate(0x03000200), 0x0000FF00u);
    EXPECT_EQ(view.arm_immediate(0x03008204), 5u) << "through an IWRAM mirror";
    console.reset();
    // Without a console there are no instruction bytes to decode, and no return value could signal
    // that, so the call ends the process; the death test runs it in a child process and matches
    // the message.
    EXPECT_DEATH(runtime_native_arm_immediate(0x03000200), "unimplemented op native immediate view at pc=0x03000200");
}

}  // namespace
