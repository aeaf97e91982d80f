/*
 * Runs small linked sessions on a fixture program and checks how the session drives its consoles:
 * the clock, key input, sleep and waking, dispatch modes, slice lengths, and what is left behind
 * when a run ends or throws. Most tests put the consoles either to sleep, so that only device
 * events move the clock, or into a four-cycle spin loop whose R0 counts the turns. To act in the
 * middle of a run, tests point a console at a fixture function that calls a host lambda. The
 * runtime's state is shared by the whole process, so the test fixture marks it beforehand and
 * checks after runs that the marks are back.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "cable_config.h"
#include "multiplayer/interpreted_console.h"
#include "multiplayer/multiplayer_session.h"
#include "multiplayer/slice_safe.h"
#include "runtime/runtime_state.h"
#include "runtime/guest_fixture.h"
#include "support/expect_message.h"

namespace {

using vantle::GbaMultiplayerSession;
using vantle::GbaSessionConfig;
using Mode = GbaMultiplayerSession::DispatchMode;

using mp_test::cable_config;

// Every console halted with IE 0: nothing runs, the clock moves from device event to event.
void halt_all(GbaMultiplayerSession& s) {
    for (const auto& i : s.instances()) i->bus->io.halted = true;
}

// Every console at the ARM spin loop in system mode.
void spin_all(GbaMultiplayerSession& s) {
    // Starting values 1000 apart tell the consoles' counters from each other, and the gap stays
    // constant as long as the consoles run in step.
    u32 r0 = 0;
    for (const auto& i : s.instances()) {
        i->context.cpu.cpsr = ARM_MODE_SYS;
        i->context.cpu.R[0] = r0;
        i->context.cpu.R[15] = fixture::kSpin;
        r0 += 1000;
    }
}

// A cartridge holding the spin loop's own encodings, for the checks that read instructions.
std::vector<u8> spin_rom() {
    // The image reaches from the cartridge base at 0x08000000 to the end of the loop: the loop's
    // offset plus 8 bytes for two ARM instructions. Everything before the loop is zero.
    std::vector<u8> rom(fixture::kSpin - 0x08000000 + 8);
    // The branch sits at kSpin + 4. ARM counts from two instructions ahead, and the offset is -3
    // words, so the target is kSpin + 4 + 8 - 12 = kSpin, the add.
    const u32 spin_words[] = {0xE2800001u, 0xEAFFFFFDu};  // add r0, r0, #1; b spin
    std::memcpy(rom.data() + (fixture::kSpin - 0x08000000), spin_words, sizeof spin_words);
    return rom;
}

// Each console's R0 and clock.
std::vector<u32> spin_state(const GbaMultiplayerSession& s) {
    // Two entries per console, in instance order. The clock is cut to 32 bits, which loses nothing
    // in runs of a few thousand cycles.
    std::vector<u32> state;
    for (const auto& i : s.instances()) {
        state.push_back(i->context.cpu.R[0]);
        state.push_back(static_cast<u32>(i->timing.cycles));
    }
    return state;
}

// Gives each test an active caller console with recognisable register and cycle values. A session
// borrows the same runtime, so expect_caller_state can tell whether a run put everything back.
class MultiplayerSession : public RuntimeTest {
protected:
    void SetUp() override {
        RuntimeTest::SetUp();
        runtime_select_native_program(&fixture::kProgram);
        vantle::set_active_bus(caller.bus.get());
        vantle::set_active_ppu(caller.ppu.get());
        // The caller's own state, which every run must give back.
        g_cpu.R[4] = 0xCA11E4;
        g_cpu.R[15] = 0x08001234;
        g_runtime_cycles = 777;
    }
    // Belongs after refused and throwing runs as much as after completed ones. Besides the marked
    // values it checks that the caller's bus and picture unit are active again, and that no
    // resumable context or session flag remains.
    void expect_caller_state() {
        EXPECT_EQ(g_cpu.R[4], 0xCA11E4u);
        EXPECT_EQ(g_cpu.R[15], 0x08001234u);
        EXPECT_EQ(g_runtime_cycles, 777u);
        EXPECT_EQ(vantle::active_bus(), caller.bus.get());
        EXPECT_EQ(vantle::active_ppu(), caller.ppu.get());
        EXPECT_FALSE(vantle::runtime_has_resumable_context());
        EXPECT_FALSE(vantle::in_session_execution());
    }
    Console caller;  // the caller's console, active while no session runs
};

TEST_F(MultiplayerSession, ConstructionWiresEveryConsoleToItsPort) {
    GbaMultiplayerSession s(cable_config(3));
    ASSERT_EQ(s.instances().size(), 3u);
    for (u64 i = 0; i < 3; ++i) {
        const vantle::GbaInstance& m = *s.instances()[i];
        // The configuration numbers its machines from 10, so IDs cannot be mistaken for indexes in
        // the lookups below.
        EXPECT_EQ(m.machine_id, 10 + i);
        EXPECT_EQ(m.context.cpu.cpsr, 0xD3u);
        EXPECT_EQ(m.serial_endpoint, &s.cable().endpoint(i));
        EXPECT_EQ(m.bus->io.serial_device, m.serial_endpoint);
        EXPECT_EQ(m.bus->io.dma_bus, m.bus.get());
        EXPECT_EQ(m.bus->io.ppu, m.ppu.get());
    }
    // input_machine takes a seat index and machine takes an ID: seat 2 of this session is machine
    // 12.
    EXPECT_EQ(&s.input_machine(2), &s.machine(12));
    EXPECT_THROW(s.input_machine(3), std::out_of_range);
    expect_message<std::out_of_range>([&] { s.machine(99); }, "unknown GBA machine ID");
    // The link state has 55 bytes plus 23 for each console, so three consoles give 124.
    EXPECT_EQ(s.link_state().size(), 55u + 23 * 3);
    EXPECT_EQ(s.lookahead, 0);
    EXPECT_EQ(s.return_yield, 1);
    EXPECT_EQ(s.fast_device_tick, 1);
}

TEST_F(MultiplayerSession, RefusedConfigurations) {
    GbaSessionConfig one = cable_config(2);
    // Two machines remain with a single seat, so it is the one-seat-each half of the rule that
    // fails.
    one.seats.pop_back();
    expect_message<std::invalid_argument>([&] { GbaMultiplayerSession s(one); },
                                          "multiplayer session requires two to four machines, one input seat each");
    GbaSessionConfig wireless = cable_config(3);
    wireless.links[0].medium = vantle::GbaLinkGroup::kWireless;
    expect_message<std::invalid_argument>([&] { GbaMultiplayerSession s(wireless); },
                                          "wireless adapter sessions are qualified for two machines only");
}

TEST_F(MultiplayerSession, ClockEdges) {
    GbaMultiplayerSession s(cable_config(2));
    halt_all(s);
    // The target equals the current clock, so the run returns without a single pass.
    s.run_until(0);
    EXPECT_EQ(s.counts().passes, 0u);
    expect_caller_state();
    s.run_until(5000);
    EXPECT_EQ(s.clock(), 5000u);
    // Only a target below the clock is refused, and the refusal leaves the clock at 5000.
    expect_message<std::invalid_argument>([&] { s.run_until(4999); }, "session clock cannot run backwards");
    EXPECT_EQ(s.clock(), 5000u);
    // The session clock moved 5000 cycles while the consoles' own counters stayed at zero: a
    // sleeping console is not charged for the time that passes.
    for (const auto& i : s.instances()) EXPECT_EQ(i->timing.cycles, 0u) << "a halted console never ran";
    expect_caller_state();
}

TEST_F(MultiplayerSession, RunFrameWritesEachSeatsKeysAndAdvancesOneFrame) {
    GbaMultiplayerSession s(cable_config(2));
    halt_all(s);
    const u16 rows[] = {0x0001, 0xFC02};  // A on seat 0; B and the ignored high bits on seat 1
    s.run_frame(rows);
    // One frame is 228 lines of 1232 cycles, or 280896.
    EXPECT_EQ(s.clock(), 280896u);
    // Keys read as 0 when pressed, in ten bits: row 0x0001 gives 0x3FF with bit 0 cleared, 0x3FE.
    // Row 0xFC02 keeps only 0x002 and gives 0x3FD.
    EXPECT_EQ(s.machine(10).bus->io.host_keys, 0x3FE);
    EXPECT_EQ(s.machine(11).bus->io.host_keys, 0x3FD);
    const u16 few[] = {0x0004};
    // The row's length is checked before any seat is written; otherwise seat 0 would now read
    // 0x3FB.
    expect_message<std::invalid_argument>([&] { s.run_frame(few); }, "input row does not cover every session seat");
    EXPECT_EQ(s.machine(10).bus->io.host_keys, 0x3FE) << "nothing written";
    expect_caller_state();
}

TEST_F(MultiplayerSession, HaltedConsoleWakesOnIeAndIfWithoutTheMasterEnable) {
    GbaMultiplayerSession s(cable_config(2));
    spin_all(s);
    vantle::GbaInstance& sleeper = s.machine(11);
    sleeper.bus->io.halted = true;
    s.run_until(400);
    EXPECT_EQ(sleeper.timing.cycles, 0u);
    EXPECT_EQ(sleeper.context.cpu.R[0], 1000u);
    // Enabling the interrupt and then requesting it makes IE and IF share a bit, which is what
    // ends the halt. The test never turns on the master enable.
    sleeper.bus->io.write16(0x200, 0x0001);
    sleeper.bus->io.request_irq(0x0001);
    s.run_until(800);
    EXPECT_FALSE(sleeper.bus->io.halted);
    EXPECT_GT(sleeper.context.cpu.R[0], 1000u) << "it ran again";
    // A turn of the loop takes four cycles and the add comes first, so the division rounds up: 800
    // cycles give 200, while a console stopped just after its add, at 801, would give 201.
    EXPECT_EQ(s.machine(10).context.cpu.R[0], (s.machine(10).timing.cycles + 3) / 4);
    expect_caller_state();
}

TEST_F(MultiplayerSession, SpinningConsolesRunOneInstructionPerDispatchInLockstep) {
    GbaMultiplayerSession s(cable_config(2));
    spin_all(s);
    s.run_until(4000);
    const vantle::GbaInstance& a = s.machine(10);
    const vantle::GbaInstance& b = s.machine(11);
    EXPECT_GE(a.timing.cycles, 4000u);
    EXPECT_EQ(a.timing.cycles, b.timing.cycles);
    EXPECT_EQ(a.context.cpu.R[0], b.context.cpu.R[0] - 1000);
    // 4000 cycles at four per turn are 1000 turns of two instructions, so 2000 dispatches for each
    // console.
    EXPECT_EQ(s.counts().dispatches, 2 * 2000u) << "add and branch, one each";
    expect_caller_state();
}

TEST_F(MultiplayerSession, GuestFaultEndsTheRunWithTheCallersStateBack) {
    GbaMultiplayerSession s(cable_config(2));
    spin_all(s);
    // A first complete run moves the clock to 100, so the check after the fault can tell a clock
    // that stayed from one that was reset.
    s.run_until(100);
    vantle::RuntimeTimingContext before;
    vantle::runtime_capture_timing_context(before);
    vantle::GbaInstance& faulty = s.machine(11);
    // The function at this address calls g_user_irq_handler, which lets the lambda below run as
    // the guest code of this console.
    faulty.context.cpu.R[15] = fixture::kUserIrqHandler;
    bool bound = false;
    fixture::g_user_irq_handler = [&] {
        // While it runs the console's own units and context are the runtime's.
        bound = vantle::active_ppu() == faulty.ppu.get() && vantle::active_bus() == faulty.bus.get() &&
                vantle::runtime_has_resumable_context();
        // Written to the runtime's registers just before the throw. Finding it in the console's
        // context afterwards shows that the capture also happens on the way out of an exception.
        g_cpu.R[7] = 0xFA17;
        throw std::runtime_error("guest fault");
    };
    expect_message<std::runtime_error>([&] { s.run_until(200); }, "guest fault");
    EXPECT_TRUE(bound);
    EXPECT_EQ(s.clock(), 100u) << "the pass did not complete";
    EXPECT_EQ(faulty.context.cpu.R[7], 0xFA17u) << "the console was captured at the throw";
    vantle::RuntimeTimingContext after;
    // The clock marks in expect_caller_state do not cover pending cycles and the event budget, so
    // the whole timing context is compared with the one captured before the faulty run.
    vantle::runtime_capture_timing_context(after);
    EXPECT_EQ(after.cycles, before.cycles);
    EXPECT_EQ(after.vblank_starts, before.vblank_starts);
    EXPECT_EQ(after.pending_cycles, before.pending_cycles);
    EXPECT_EQ(after.event_budget, before.event_budget);
    expect_caller_state();
    EXPECT_EQ(vantle::runtime_slice_safe_check(), nullptr) << "the run's slice check is gone";
}

TEST_F(MultiplayerSession, PrivateMemoryBelongsToTheBoundConsoleWiredAsBuilt) {
    GbaMultiplayerSession s(cable_config(2));
    spin_all(s);
    vantle::GbaInstance& me = s.machine(10);
    vantle::GbaInstance& other = s.machine(11);
    me.context.cpu.R[15] = fixture::kUserIrqHandler;
    // The answers are gathered while the console is bound, because there is no owner outside a
    // run, and compared as one list afterwards.
    std::vector<std::pair<std::string, bool>> answers;
    fixture::g_user_irq_handler = [&] {
        const vantle::SessionState& st = vantle::session_state();
        const auto owns = [&](const gba::GbaBus& bus) { return st.private_memory_owner_check(st.private_memory_owner, bus); };
        answers.emplace_back("its own bus", owns(*me.bus));
        answers.emplace_back("the other console's bus", owns(*other.bus));
        answers.emplace_back("the caller's bus", owns(*caller.bus));
        // Each change to the wiring is undone before the next one, so every refusal comes from a
        // single difference. The final question confirms that ownership returns once the wiring is
        // as built.
        me.bus->io.dma_bus = other.bus.get();
        answers.emplace_back("DMA through another bus", owns(*me.bus));
        me.bus->io.dma_bus = me.bus.get();
        me.bus->io.serial_device = other.serial_endpoint;
        answers.emplace_back("another serial device", owns(*me.bus));
        me.bus->io.serial_device = me.serial_endpoint;
        vantle::set_active_ppu(other.ppu.get());
        answers.emplace_back("another picture unit active", owns(*me.bus));
        vantle::set_active_ppu(me.ppu.get());
        answers.emplace_back("all put back", owns(*me.bus));
        // Sends the console on to the spin loop. If it stayed here, the next dispatch would enter
        // the handler again and add the answers a second time.
        g_cpu.R[15] = fixture::kSpin;
    };
    s.run_until(40);
    const std::vector<std::pair<std::string, bool>> expected = {
        {"its own bus", true},           {"the other console's bus", false}, {"the caller's bus", false},
        {"DMA through another bus", false}, {"another serial device", false},  {"another picture unit active", false},
        {"all put back", true}};
    EXPECT_EQ(answers, expected);
    EXPECT_EQ(vantle::session_state().private_memory_owner_check, nullptr) << "no owner outside a run";
    expect_caller_state();
}

// Look-ahead slices give the states of one instruction per dispatch in fewer dispatches, with
// the run's own full check and with one the owner installs; a check that refuses everything
// leaves one instruction per dispatch.
TEST_F(MultiplayerSession, LookAheadSlicesReachTheStatesOfSingleInstructions) {
    struct Case {
        const char* what;
        u8 lookahead;
        vantle::SliceSafeCheck own_check;
        bool fewer_dispatches;
    };
    const Case kCases[] = {
        {"look-ahead off", 0, nullptr, false},
        {"the full check of the run", 1, nullptr, true},
        {"the owner's check, all safe", 1, +[](const gba::GbaBus&, const ArmCpuState&) { return true; }, true},
        {"the owner's check, none safe", 1, +[](const gba::GbaBus&, const ArmCpuState&) { return false; }, false},
    };
    // The full check reads the instructions: the spin loop's own encodings, in each cartridge.
    const std::vector<u8> rom = spin_rom();
    std::vector<u32> reference;
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.what);
        GbaMultiplayerSession s(cable_config(2));
        spin_all(s);
        for (const auto& i : s.instances()) i->bus->set_rom(rom.data(), rom.size());
        s.lookahead = c.lookahead;
        // With nullptr the run supplies its own full check; any other value is the owner's check
        // and is used in its place.
        vantle::runtime_install_slice_safe_check(c.own_check);
        s.run_until(4000);
        EXPECT_EQ(vantle::runtime_slice_safe_check(), c.own_check) << "the owner's check stays";
        // The check belongs to the process, not to the session, so it is removed before the next
        // case.
        vantle::runtime_install_slice_safe_check(nullptr);
        const std::vector<u32> state = spin_state(s);
        // The first case runs with look-ahead off and supplies the reference, so it must stay
        // first in the table.
        if (reference.empty()) reference = state;
        EXPECT_EQ(state, reference);
        // Single instructions need 4000 dispatches for the two consoles; slicing must come in
        // under a tenth of that, 400.
        if (c.fewer_dispatches) EXPECT_LT(s.counts().dispatches, 2 * 2000u / 10);
        else EXPECT_EQ(s.counts().dispatches, 2 * 2000u);
        expect_caller_state();
    }
}

// A run decides its dispatch modes and device ticks once only while no host code can run in it.
// Here the owner's slice check is host code, and midway through the run it installs a hook
// that makes one console run single instructions, ticked bound: from its next dispatch on,
// that console runs as if the hook had been there from the start.
TEST_F(MultiplayerSession, HooksInstalledDuringARunTakeEffectAtTheNextDispatch) {
    // install receives true when it is called from inside the run, since the right place to put a
    // hook can differ then.
    struct Case {
        const char* what;
        u32 console;  // the one the hook forces
        void (*install)(vantle::GbaInstance& forced, bool running);
    };
    static const auto read_hook = +[](u32, u32, u32, u32, u32*) { return 0; };
    static const auto rom_hook = +[](u32, u16, u16*) { return 0; };
    const Case kCases[] = {
        {"a bus-read hook in the runtime, while the console runs", 10,
         [](vantle::GbaInstance& forced, bool running) {
             // While a console runs, its hooks are held in the runtime's globals, so the hook goes
             // there to act at once. Before the run it goes into the console's context, to be
             // loaded along with it.
             if (running) g_runtime_bus_read_override = read_hook;
             else forced.context.bus_read_override = read_hook;
         }},
        {"a cartridge-read hook on the other console's bus", 11,
         [](vantle::GbaInstance& forced, bool) { forced.bus->rom_read16_override = rom_hook; }},
    };
    static constexpr u64 kTarget = 4000;
    static constexpr u32 kInstallAt = 5;  // calls of the check: inside console 10's first slice
    const std::vector<u8> rom = spin_rom();
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.what);
        // runs(true): installed by the check during the run; runs(false): before it.
        const auto runs = [&](bool during) {
            GbaMultiplayerSession s(cable_config(2));
            spin_all(s);
            for (const auto& i : s.instances()) i->bus->set_rom(rom.data(), rom.size());
            s.lookahead = 1;
            // The slice check is a plain function pointer and its lambda can capture nothing, so
            // it reaches these values through statics. They outlive each call of runs and are set
            // afresh every time.
            static vantle::GbaInstance* forced;
            static const gba::GbaBus* checked;
            static u32 calls;
            forced = &s.machine(c.console);
            checked = s.machine(10).bus.get();
            calls = 0;
            static void (*install)(vantle::GbaInstance&, bool);
            install = c.install;
            if (!during) install(*forced, false);
            vantle::runtime_install_slice_safe_check(+[](const gba::GbaBus& bus, const ArmCpuState&) {
                // Only questions about console 10's bus are counted, so the installation falls at
                // the same point of the run whichever console the hook forces.
                if (&bus == checked && ++calls == kInstallAt) install(*forced, true);
                return true;
            });
            s.run_until(kTarget);
            // Removed while the session still exists, because the check uses pointers to its
            // consoles.
            vantle::runtime_install_slice_safe_check(nullptr);
            if (during) {
                // Without enough calls the hook would never have been installed and the comparison
                // below would prove nothing about a change midway.
                EXPECT_GE(calls, kInstallAt);
            }
            expect_caller_state();
            return std::make_pair(spin_state(s), s.counts().dispatches);
        };
        const auto [from_start_state, from_start] = runs(false);
        const auto [midway_state, midway] = runs(true);
        EXPECT_EQ(midway_state, from_start_state);
        // The forced console runs about kTarget / 2 single instructions either way; the other
        // slices of up to 63 cycles. Kept as decided, the forced console would slice on.
        EXPECT_GT(from_start, kTarget / 2);
        // Until the hook arrives, the midway run can save dispatches in one slice at most. An
        // instruction takes at least one cycle, so the saving is no more than the slice's length
        // in cycles; a larger gap would mean the hook took effect late.
        EXPECT_GE(midway + GbaMultiplayerSession::kSliceCycles, from_start);
        EXPECT_LE(midway, from_start);
    }
}

TEST_F(MultiplayerSession, DiscardAudioOutputDropsEveryConsolesUnreadSound) {
    GbaMultiplayerSession s(cable_config(3));
    halt_all(s);
    for (const auto& i : s.instances()) i->bus->io.write16(0x84, 0x0080);  // sound on
    // Two frames pass without anyone reading the sound, so unread output is waiting in every
    // console before the discard.
    s.run_until(2 * GbaMultiplayerSession::kFrameCycles);
    for (const auto& i : s.instances()) EXPECT_GT(i->bus->audio.unread_frames(), 0u);
    s.discard_audio_output();
    for (const auto& i : s.instances()) EXPECT_EQ(i->bus->audio.unread_frames(), 0u);
    // Runs one more frame to show that the discard drops what was waiting and does not switch the
    // sound off.
    s.run_until(3 * GbaMultiplayerSession::kFrameCycles);
    for (const auto& i : s.instances()) EXPECT_GT(i->bus->audio.unread_frames(), 0u) << "new sound still comes";
}

TEST_F(MultiplayerSession, NestedRunAndRunFromAnInterruptHandlerAreRefused) {
    GbaMultiplayerSession s(cable_config(2));
    spin_all(s);
    s.machine(10).context.cpu.R[15] = fixture::kUserIrqHandler;
    // The handler runs inside a dispatch of the same session, so this call arrives while the outer
    // run is still going. Its exception passes through the outer run to the caller.
    fixture::g_user_irq_handler = [&s] { s.run_until(s.clock() + 10); };
    expect_message<std::logic_error>([&] { s.run_until(100); }, "nested multiplayer session execution");
    expect_caller_state();

    // Stands for a caller that is itself inside an interrupt handler. The refusal must leave the
    // depth as it was, so the test sets it back to 0 itself.
    g_irq_nest_depth = 1;
    expect_message<std::logic_error>([&] { s.run_until(100); }, "session execution from a legacy IRQ handler");
    EXPECT_EQ(g_irq_nest_depth, 1u);
    g_irq_nest_depth = 0;
    expect_caller_state();
}

TEST_F(MultiplayerSession, UartStartThrowsOutOfRunFrame) {
    GbaMultiplayerSession s(cable_config(2));
    spin_all(s);
    s.machine(10).context.cpu.R[15] = fixture::kUserIrqHandler;
    fixture::g_user_irq_handler = [] {
        // Clearing RCNT gives the port to SIOCNT, whose bits 12 and 13 then select UART mode. The
        // last write adds the start bit, 0x80, and is the one that throws, as the register values
        // in the message show.
        bus_write_u16(0x04000134, 0x0000);
        bus_write_u16(0x04000128, 0x3000);
        bus_write_u16(0x04000128, 0x3080);
    };
    const u16 rows[] = {0, 0};
    expect_message<std::logic_error>([&] { s.run_frame(rows); }, "unqualified serial start: SIOCNT=3080 RCNT=0000");
    // The exception ends the frame in its first pass, before the clock has moved.
    EXPECT_EQ(s.clock(), 0u);
    expect_caller_state();
}

TEST_F(MultiplayerSession, NoProgressIsToleratedFor1024Passes) {
    GbaMultiplayerSession s(cable_config(2));
    spin_all(s);
    // A function that returns without running an instruction makes no progress.
    for (const auto& i : s.instances()) i->context.cpu.R[15] = fixture::kUserIrqHandler;
    int calls = 0;
    fixture::g_user_irq_handler = [&calls] { ++calls; };
    expect_message<std::logic_error>([&] { s.run_until(100); }, "GBA dispatch made no cycle progress");
    // 1024 passes without progress are tolerated and the next one throws. Both consoles are
    // dispatched in each of the 1025 passes, which makes 2050 calls.
    EXPECT_EQ(calls, 2 * 1025);
    expect_caller_state();
}

TEST_F(MultiplayerSession, DispatchRules) {
    GbaMultiplayerSession s(cable_config(2));
    vantle::GbaInstance& m = s.machine(10);
    struct Row {
        const char* what;
        std::function<void(vantle::GbaInstance&)> set;
        u8 lookahead;
        Mode expect;
    };
    const auto some_filter = +[](u32, bool) { return 1; };
    const auto refusing_filter = +[](u32, bool) { return 0; };
    const auto override_fn = +[](u32, u32, u32*) { return 0; };
    // No console runs in this test: dispatch_mode is asked directly, with one setting changed per
    // row. With look-ahead on, hooks that need to see single instructions rule out slices, while a
    // RAM hook matters only when the program counter is in RAM and its filter does not refuse.
    const Row kRows[] = {
        {"look-ahead off", [](vantle::GbaInstance&) {}, 0, Mode::instruction},
        {"look-ahead on", [](vantle::GbaInstance&) {}, 1, Mode::slice},
        {"dispatch filter", [&](vantle::GbaInstance& i) { i.context.dispatch_filter = &vantle::interpreted_console_dispatch; },
         1, Mode::instruction},
        {"THUMB override not slice-safe", [&](vantle::GbaInstance& i) { i.context.thumb_alu_imm_override = override_fn; }, 1,
         Mode::instruction},
        {"THUMB override slice-safe",
         [&](vantle::GbaInstance& i) {
             // The override alone forces single instructions, as the row before shows; the flag
             // set next to it is what allows slices again.
             i.context.thumb_alu_imm_override = override_fn;
             i.thumb_override_slice_safe = 1;
         },
         1, Mode::slice},
        {"bus-read override", [](vantle::GbaInstance& i) { i.context.bus_read_override = +[](u32, u32, u32, u32, u32*) { return 0; }; },
         1, Mode::instruction},
        {"forced interpretation hook", [&](vantle::GbaInstance& i) { i.context.force_interp_hook = some_filter; }, 1,
         Mode::instruction},
        {"function-entry hook", [](vantle::GbaInstance& i) { i.context.function_entry_hook = +[](u32) {}; }, 1,
         Mode::instruction},
        {"BIOS HLE hook", [](vantle::GbaInstance& i) { i.context.bios_hle_hook = +[](u32, u32) { return false; }; }, 1,
         Mode::instruction},
        {"ROM read override", [](vantle::GbaInstance& i) { i.bus->rom_read16_override = +[](u32, u16, u16*) { return 0; }; },
         1, Mode::instruction},
        {"RAM hook, pc in RAM",
         [&](vantle::GbaInstance& i) {
             i.context.ram_dispatch_hook = some_filter;
             i.context.cpu.R[15] = 0x03000100;
         },
         1, Mode::ram_instruction},
        {"RAM hook, pc in ROM",
         [&](vantle::GbaInstance& i) {
             i.context.ram_dispatch_hook = some_filter;
             i.context.cpu.R[15] = 0x08000100;
         },
         1, Mode::slice},
        {"RAM hook with a refusing RAM filter",
         [&](vantle::GbaInstance& i) {
             i.context.ram_dispatch_hook = some_filter;
             i.context.ram_dispatch_filter = refusing_filter;
             // This address is in RAM, so the slice here is due to the filter's refusal and not to
             // where the program counter is.
             i.context.cpu.R[15] = 0x02000000;
         },
         1, Mode::slice},
    };
    for (const Row& r : kRows) {
        SCOPED_TRACE(r.what);
        // Restoring the context undoes most rows. The slice flag and the cartridge-read override
        // are kept outside it and need their own resets below, or they would carry over into later
        // rows.
        const vantle::RuntimeArmContext saved = m.context;
        r.set(m);
        s.lookahead = r.lookahead;
        EXPECT_EQ(s.dispatch_mode(m), r.expect);
        m.context = saved;
        m.thumb_override_slice_safe = 0;
        m.bus->rom_read16_override = nullptr;
    }
}

TEST_F(MultiplayerSession, SliceLimit) {
    GbaMultiplayerSession s(cable_config(2));
    halt_all(s);
    // A fresh sound unit owes its first sample event at once; start both units' events anew.
    for (const auto& i : s.instances()) i->bus->audio.cycle_position = 0;
    const u32 next = std::min(static_cast<u32>(s.machine(10).ppu->cycles_until_next_event()),
                              s.machine(10).bus->audio.cycles_until_next_shared_event());
    // If a device event came within 63 cycles, it would set the limit instead of the cap that the
    // next checks are about.
    ASSERT_GT(next, 63u);
    EXPECT_EQ(s.slice_limit(1000), 63u);
    EXPECT_EQ(s.slice_limit(20), 20u) << "the target";
    s.lookahead_budget = 1000;
    EXPECT_EQ(s.slice_limit(100000), 63u) << "cable idle: at most 63";
    for (const auto& i : s.instances()) {
        // RCNT 0 and SIOCNT 0x2003 put both ports in multi-player mode at the fastest rate without
        // starting a transfer. Only now does the larger budget apply; the check above shows that
        // setting it is not enough.
        i->bus->io.write16(0x134, 0x0000);
        i->bus->io.write16(0x128, 0x2003);
    }
    EXPECT_EQ(s.slice_limit(100000), std::min<u64>(1000, next)) << "the hub's budget, cut by the next event";
    s.machine(11).bus->io.write16(0x128, 0x2083);  // a child's start starts nothing
    // The parent's start begins a transfer, whose end joins the events a slice may not pass. At
    // this rate with two ports it takes 5755 cycles.
    s.machine(10).bus->io.write16(0x128, 0x2083);
    EXPECT_EQ(s.slice_limit(100000), std::min<u64>({1000, next, 5755}));
}

// Uses no fixture class, so it prepares the runtime itself and resets it again at the end for the
// tests that follow.
TEST(SessionProfile, OneLinePerSixtyFramesWhenTheVariableExists) {
    reset_runtime();
    runtime_select_native_program(&fixture::kProgram);
    Console caller;
    GbaMultiplayerSession s(cable_config(2));
    halt_all(s);
    const u16 rows[] = {0, 0};
    testing::internal::CaptureStderr();
    for (int f = 0; f < 120; ++f) s.run_frame(rows);
    const std::string err = testing::internal::GetCapturedStderr();
    size_t lines = 0;
    // Counts the marker's occurrences; each search starts one character after the last match, so
    // the same one is not found twice.
    for (size_t at = err.find("[session:profile] "); at != std::string::npos; at = err.find("[session:profile] ", at + 1))
        ++lines;
    // The test does not set the variable but follows the environment it is run in: silence without
    // it, and with it one line at frame 60 and one at frame 120.
    if (std::getenv("GBA_SESSION_PROFILE") == nullptr) {
        EXPECT_EQ(lines, 0u) << err;
    } else {
        EXPECT_EQ(lines, 2u) << err;
        EXPECT_NE(err.find("[session:profile] machines=2 frame=60 total_ms="), std::string::npos) << err;
        // The consoles are halted for the whole run, so the line must report zero dispatches
        // although passes are still made.
        for (const char* field : {" cpu_ms=", " schedule_ms=", " devices_ms=", " binding_ms=", " dispatches=0 passes="})
            EXPECT_NE(err.find(field), std::string::npos) << field;
    }
    reset_runtime();
}

}  // namespace
