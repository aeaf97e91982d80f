// The game's plug-in hooks, the affine-layer predicate and the debug-command chain.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "game_hooks.h"
#include "gba/bus.h"
#include "runtime/runtime_internal.h"

namespace {

// Sets just the registers these hooks are tested on; the rest start at zero.
ArmCpuState cpu_with(u32 r0, u32 r1, u32 r12, u32 r14, u32 r15) {
    ArmCpuState cpu{};
    cpu.R[0] = r0;
    cpu.R[1] = r1;
    cpu.R[12] = r12;
    cpu.R[14] = r14;
    cpu.R[15] = r15;
    return cpu;
}

// Nothing is called first, so registration must already have happened by the time a test runs.
// Registered hooks stay off until the start-up enables them by name.
TEST(game_hooks, RegisteredAtStartAndSwitchedOff) {
    EXPECT_TRUE(qel::g_link_irq_registered);
    EXPECT_TRUE(qel::g_mp_event_registered);
    EXPECT_EQ(gba_mod_function_hook_enabled("qel.link_irq"), 0);
    EXPECT_EQ(gba_mod_function_hook_enabled("qel.mp_events"), 0);
}

// The hook acts when R0 is still 0, the pc is at one of two places and R1 has bit 0x80 or 0x40. It
// then puts the chosen bit in R0 and 8 in R12, and leaves the pc at the same place without its
// THUMB bit.
TEST(game_hooks, SerialMatchChoosesTheInterruptAndRestartsTheDispatcher) {
    struct Case {
        const char* what;
        u32 r0, r1, pc;
        int acts;
        u32 value;
    };
    // 0xC0 holds both bits and yields 0x80, so serial wins; 0x3F has every lower bit set but
    // neither of the two.
    const Case cases[] = {{"serial and timer 3: serial first", 0, 0xC0, 0x080001AC, 1, 0x80},
                          {"timer 3 alone", 0, 0x40, 0x080001AC, 1, 0x40},
                          {"the copy in EWRAM", 0, 0x80, 0x02000578, 1, 0x80},
                          {"THUMB bit on the pc", 0, 0x80, 0x080001AD, 1, 0x80},
                          {"R0 already chosen", 0x80, 0xC0, 0x080001AC, 0, 0},
                          {"neither bit", 0, 0x3F, 0x080001AC, 0, 0},
                          {"elsewhere", 0, 0x80, 0x080001B0, 0, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ArmCpuState cpu = cpu_with(c.r0, c.r1, 0, 0, c.pc);
        const ArmCpuState before = cpu;
        EXPECT_EQ(qel::serial_match_hook(0, 0, &cpu), c.acts);
        if (c.acts == 0) {
            // A hook that declines must leave the whole processor state as it was, not just the
            // registers it would have written.
            EXPECT_EQ(std::memcmp(&cpu, &before, sizeof cpu), 0);
            continue;
        }
        EXPECT_EQ(cpu.R[0], c.value);
        // The same 8 that serial_handler_hook requires in R12 below.
        EXPECT_EQ(cpu.R[12], 8u);
        EXPECT_EQ(cpu.R[15], c.pc & ~1u);
    }
}

// Three things must agree: the table address in R1, 8 in R12 and a return address in the
// dispatcher or its copy. Each refused case breaks just one of them.
TEST(game_hooks, SerialHandlerGoesToTheLinkRoutineOnlyFromTheDispatcher) {
    struct Case {
        const char* what;
        u32 r1, r12, r14;
        int acts;
    };
    // Both return addresses lie 0x44 past the matching pc of the test above: 0x080001AC gives
    // 0x080001F0, and 0x02000578 gives 0x020005BC, here with the THUMB bit added.
    const Case cases[] = {{"from the dispatcher", 0x02000178, 8, 0x080001F0, 1},
                          {"from its copy, THUMB bit set", 0x02000178, 8, 0x020005BD, 1},
                          {"R12 is 8, return address elsewhere", 0x02000178, 8, 0x080001F4, 0},
                          {"R12 not 8", 0x02000178, 7, 0x080001F0, 0},
                          {"R1 another table", 0x02000170, 8, 0x080001F0, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // R0 is 5 as a marker: it must survive whether the hook redirects or declines.
        ArmCpuState cpu = cpu_with(5, c.r1, c.r12, c.r14, 0x08000734);
        EXPECT_EQ(qel::serial_handler_hook(0, 1, &cpu), c.acts);
        EXPECT_EQ(cpu.R[15], c.acts != 0 ? 0x08066554u : 0x08000734u);
        EXPECT_EQ(cpu.R[0], 5u);
    }
}

TEST(game_hooks, NoRampageReturnsAtOnceWhileTheFlagIsSet) {
    ArmCpuState cpu = cpu_with(7, 0, 0, 0x08001235, 0x0806219C);
    // With no active bus there is no flag to read, and the hook declines.
    EXPECT_EQ(qel::no_rampage_hook(0, 1, &cpu), 0) << "no console";
    auto bus = std::make_unique<gba::GbaBus>();
    vantle::set_active_bus(bus.get());
    EXPECT_EQ(qel::no_rampage_hook(0, 1, &cpu), 0) << "halfword 0";
    EXPECT_EQ(cpu.R[15], 0x0806219Cu);
    // The halfword is little-endian, so this sets its high byte; reading only the byte at 0xD08
    // would still give 0.
    bus->ewram[0xD09] = 1;  // 0x0100 at 0x02000D08
    EXPECT_EQ(qel::no_rampage_hook(0, 1, &cpu), 1);
    EXPECT_EQ(cpu.R[0], 0u);
    // The return address 0x08001235 without its THUMB bit.
    EXPECT_EQ(cpu.R[15], 0x08001234u);
    // The active bus is shared by the whole process and this one dies with the test, so the
    // pointer must not stay behind.
    vantle::set_active_bus(nullptr);
}

TEST(game_hooks, OnlyBackgroundTwoIsAffine) {
    // First, middle and last of the 160 picture lines: the answer does not depend on the line.
    for (const int line : {0, 80, 159}) {
        EXPECT_TRUE(qel::ground_layer_is_affine(2, line));
        EXPECT_FALSE(qel::ground_layer_is_affine(3, line));
        EXPECT_FALSE(qel::ground_layer_is_affine(0, line));
    }
}

// The chain with spies in every place.
class DebugCommands : public ::testing::Test {
protected:
    // Static because the spies are lambdas without captures and cannot reach the fixture object;
    // SetUp therefore has to empty them for each test.
    static inline std::vector<std::string> calls;
    static inline std::vector<std::string> replies;
    static inline std::string taker;

    void SetUp() override {
        calls.clear();
        replies.clear();
        taker.clear();
        // The chain is process-wide and returned by reference: save it before overwriting, so that
        // TearDown can put it back.
        saved_ = qel::debug_command_chain();
        qel::debug_command_chain() = qel::DebugCommandChain{
            [](int buttons, int frames) { calls.push_back("buttons " + std::to_string(buttons) + " " + std::to_string(frames)); },
            [](int direction) { calls.push_back("cycle " + std::to_string(direction)); },
            [](const char*, qel::ReplyFunction, void*) { return handler("online"); },
            [](const char*, qel::ReplyFunction, void*) { return handler("menu"); },
            [](const char*, qel::ReplyFunction, void*) { return handler("scene"); }};
    }
    void TearDown() override { qel::debug_command_chain() = saved_; }
    static int handler(const char* name) {
        // Recorded before the answer, so a handler that declines still shows up in calls.
        calls.push_back(name);
        return taker == name ? 1 : 0;
    }
    static void reply(void*, const char* text, size_t length) { replies.emplace_back(text, length); }
    static int send(const char* request) { return qel::debug_tcp_command(request, reply, nullptr); }

private:
    qel::DebugCommandChain saved_{};
};

// Missing numbers fall back to buttons 0, frames 1 and direction 1, as does a key without a value.
// Numbers follow C prefixes: 0x10 is 16 and 010 is 8. In the last case "qel_keys" is recognised
// outside the cmd field and wins over qel_cycle.
TEST_F(DebugCommands, KeysAndCycleReadTheirNumbers) {
    const struct {
        const char* request;
        const char* call;
    } cases[] = {{R"({"cmd":"qel_keys"})", "buttons 0 1"},
                 {R"({"cmd":"qel_keys","buttons":1,"frames":3})", "buttons 1 3"},
                 {R"({"cmd":"qel_keys","buttons": 0x10,"frames":010})", "buttons 16 8"},
                 {R"({"cmd":"qel_keys","frames"})", "buttons 0 1"},
                 {R"({"cmd":"qel_cycle"})", "cycle 1"},
                 {R"({"cmd":"qel_cycle","dir":-1})", "cycle -1"},
                 {R"({"cmd":"qel_cycle","x":"qel_keys","frames":2})", "buttons 0 2"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.request);
        calls.clear();
        replies.clear();
        EXPECT_EQ(send(c.request), 1);
        // Exactly one call: these two commands are answered without asking the handlers down the
        // chain.
        EXPECT_EQ(calls, std::vector<std::string>{c.call});
        EXPECT_EQ(replies, std::vector<std::string>{R"({"ok":true})"});
    }
}

TEST_F(DebugCommands, OtherRequestsGoDownTheChainInOrder) {
    // The first handler to return nonzero ends the walk, so scene is not asked here.
    taker = "menu";
    EXPECT_EQ(send(R"({"cmd":"qel_menu"})"), 1);
    EXPECT_EQ(calls, (std::vector<std::string>{"online", "menu"}));
    calls.clear();
    taker = "scene";
    EXPECT_EQ(send(R"({"cmd":"qel_scene_shot"})"), 1);
    EXPECT_EQ(calls, (std::vector<std::string>{"online", "menu", "scene"}));
    calls.clear();
    // An empty taker matches no handler: all three are asked and the request comes back as 0.
    taker.clear();
    EXPECT_EQ(send(R"({"cmd":"read_mem"})"), 0);
    EXPECT_EQ(calls, (std::vector<std::string>{"online", "menu", "scene"}));
    EXPECT_TRUE(replies.empty()) << "nobody took it: nothing sent";
}

}  // namespace
