// The "GBAS" container on a live console: the sections a save writes, a round trip that runs
// on identically, and every refusal of a load, each of which leaves the machine as it was.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>

#include "debug/save_state.h"
#include "gba/bus.h"
#include "gba/ppu.h"
#include "runtime/runtime.h"
#include "runtime/runtime_internal.h"
#include "state_fixture.h"

namespace {

using state_test::Bytes;
using state_test::Container;
using state_test::Machine;
using state_test::tag;
using vantle::debug::load_state_bytes;

// Keeps the order in which the sections stand in the file, so a test can check the order as well
// as the set.
std::vector<std::uint32_t> tags_of(const Bytes& state) {
    std::vector<std::uint32_t> out;
    for (const auto& section : Container::parse(state).sections) out.push_back(section.first);
    return out;
}

TEST(SaveStateContainer, SaveWritesEightSectionsInOrder) {
    REQUIRE_OPEN_BIOS();
    Machine m;
    m.run(5);
    const Bytes state = m.save();
    const Container c = Container::parse(state);
    // Read as little-endian bytes, 0x53414247 is 47 42 41 53, the letters G, B, A, S.
    EXPECT_EQ(c.magic, 0x53414247u);
    EXPECT_EQ(c.version, 6u);
    EXPECT_EQ(std::string(c.sha.begin(), c.sha.end()), state_test::kRomSha);
    EXPECT_EQ(tags_of(state), (std::vector<std::uint32_t>{tag("CPU0"), tag("BUS0"), tag("IO_0"), tag("AUD0"),
                                                          tag("SAV0"), tag("PPU0"), tag("META"), tag("TIME")}));

    std::vector<std::uint8_t> untouched{1, 2, 3};
    // A context with nothing filled in is refused before the output is touched, so the caller's
    // three bytes stay as they were.
    vantle::debug::SnapshotContext unwired{};
    std::string error;
    EXPECT_FALSE(vantle::debug::save_state_bytes(&untouched, unwired, &error));
    EXPECT_EQ(error, "snapshot: bus/ppu not wired");
    EXPECT_EQ(untouched, (std::vector<std::uint8_t>{1, 2, 3}));
    // The context is good here, so the missing output buffer is the only reason to refuse.
    EXPECT_FALSE(vantle::debug::save_state_bytes(nullptr, m.context(), &error));
    EXPECT_EQ(error, "snapshot: output buffer not provided");
}

TEST(SaveStateContainer, LoadRunsOnExactlyAsTheSavedMachine) {
    REQUIRE_OPEN_BIOS();
    Machine m;
    m.run(60);
    // Two made-up return addresses and one SWI entry are planted before the save. Without them the
    // lists in the CPU section could be empty, and losing them in a load would go unnoticed.
    runtime_call_stack_restore(std::vector<u32>{0x08000101, 0x08000203}.data(), 2);
    vantle::runtime_restore_swi_context({{0x08000400, 0x080003FC}});
    const Bytes saved = m.save();
    const std::uint64_t steps = m.steps;
    const std::uint64_t frames = m.frames;
    vantle::RuntimeTimingContext saved_timing{};
    vantle::runtime_capture_timing_context(saved_timing);
    const ArmCpuState saved_cpu = g_cpu;

    // Running on changes the machine, so the checks after the load cannot pass merely because
    // nothing moved.
    m.run(40);
    const std::string after_first = m.hash();
    // Despite its name this is the picture after the further run(40), not the one at the save. The
    // last check compares it with the picture of the replayed run.
    const std::string saved_frame = gba::sha1(m.console().ppu().latched_framebuffer(), m.console().ppu().frame_bytes()).hex();

    std::string error;
    ASSERT_TRUE(load_state_bytes(saved.data(), saved.size(), m.context(), &error)) << error;
    EXPECT_EQ(error, "");
    EXPECT_EQ(m.steps, steps);
    EXPECT_EQ(m.frames, frames);
    // Compares the whole CPU structure byte for byte, so a field the load forgets shows up without
    // being listed here.
    EXPECT_EQ(std::memcmp(&g_cpu, &saved_cpu, sizeof g_cpu), 0);
    // Both planted lists must come back: the depth and the second address for the call stack, the
    // size and the continuation for the SWI entries.
    ASSERT_EQ(runtime_call_stack_depth(), 2u);
    EXPECT_EQ(runtime_call_stack_data()[1], 0x08000203u);
    const auto ledger = vantle::runtime_capture_swi_context();
    ASSERT_EQ(ledger.size(), 1u);
    EXPECT_EQ(ledger[0].continuation, 0x08000400u);
    vantle::RuntimeTimingContext timing{};
    vantle::runtime_capture_timing_context(timing);
    EXPECT_EQ(timing.cycles, saved_timing.cycles);
    EXPECT_EQ(timing.pending_cycles, saved_timing.pending_cycles);
    // The discount shift is expected to be 0 after a load, whereas the two cycle counts are
    // compared with the values captured at the save.
    EXPECT_EQ(timing.cycle_discount_shift, 0u);
    EXPECT_EQ(m.hash(), state_test::state_hash(saved)) << "a loaded state saves back to the same bytes";

    // The call stack entries above came from nowhere the guest can return to: empty it before
    // running on, in both runs alike.
    runtime_call_stack_restore(nullptr, 0);
    vantle::runtime_restore_swi_context({});
    ASSERT_TRUE(load_state_bytes(saved.data(), saved.size(), m.context(), &error)) << error;
    // The load has just put the planted entries back, so they have to be cleared after each load
    // and not just once.
    runtime_call_stack_restore(nullptr, 0);
    vantle::runtime_restore_swi_context({});
    m.run(40);
    // The reference comes from this run and not from after_first, because that earlier run still
    // carried the planted entries. Both runs compared here start from the same load with emptied
    // lists.
    const std::string first_run = m.hash();
    ASSERT_TRUE(load_state_bytes(saved.data(), saved.size(), m.context(), &error)) << error;
    runtime_call_stack_restore(nullptr, 0);
    vantle::runtime_restore_swi_context({});
    m.run(40);
    EXPECT_EQ(m.hash(), first_run);
    EXPECT_EQ(gba::sha1(m.console().ppu().latched_framebuffer(), m.console().ppu().frame_bytes()).hex(), saved_frame);
    (void)after_first;
}

// Shows that the loader finds sections by tag and not by position, that META may be missing, and
// which ROM identities a state may be loaded under.
TEST(SaveStateContainer, SectionsLoadInAnyOrderAndUnknownOnesAreSkipped) {
    REQUIRE_OPEN_BIOS();
    Machine m;
    m.run(3);
    Container c = Container::parse(m.save());
    std::reverse(c.sections.begin(), c.sections.end());
    // The unknown section goes in at index 2, between known ones, so the loader has to step over
    // its three bytes to find the rest.
    c.sections.insert(c.sections.begin() + 2, {tag("XTRA"), Bytes{9, 9, 9}});
    const Bytes state = c.bytes();
    std::string error;
    EXPECT_TRUE(load_state_bytes(state.data(), state.size(), m.context(), &error)) << error;

    // Without META the counters stay as they are.
    Container no_meta = Container::parse(m.save());
    no_meta.drop(tag("META"));
    // The counter is changed after the save, so 77 can survive only if the load leaves it alone.
    m.steps = 77;
    const Bytes without = no_meta.bytes();
    EXPECT_TRUE(load_state_bytes(without.data(), without.size(), m.context(), &error)) << error;
    EXPECT_EQ(m.steps, 77u);

    // A state saved without a ROM identity loads when the loader has none, or names it as the
    // alternate; a long identity counts by its first 40 characters.
    vantle::debug::SnapshotContext no_rom = m.context();
    // A null identity at the save makes an anonymous state, which the same context can then load.
    no_rom.rom_sha1 = nullptr;
    Bytes anonymous;
    ASSERT_TRUE(vantle::debug::save_state_bytes(&anonymous, no_rom, &error));
    EXPECT_TRUE(load_state_bytes(anonymous.data(), anonymous.size(), no_rom, &error));
    no_rom.rom_sha1 = "";
    EXPECT_TRUE(load_state_bytes(anonymous.data(), anonymous.size(), no_rom, &error));
    vantle::debug::SnapshotContext alternate = m.context();
    // The main identity cannot match the state, so only the alternate can let it in.
    alternate.rom_sha1 = "ffffffffffffffffffffffffffffffffffffffff";
    alternate.alt_rom_sha1 = state_test::kRomSha;
    const Bytes own = m.save();
    EXPECT_TRUE(load_state_bytes(own.data(), own.size(), alternate, &error));
    const std::string longer = std::string(state_test::kRomSha) + "trailing";
    vantle::debug::SnapshotContext long_sha = m.context();
    // The context keeps a plain pointer into longer, so that string has to outlive the load.
    long_sha.rom_sha1 = longer.c_str();
    EXPECT_TRUE(load_state_bytes(own.data(), own.size(), long_sha, &error)) << error;
}

// One damaged state and the exact error it must give.
struct Refusal {
    const char* name;
    // Gets the bytes of a good state and returns the damaged ones. Rows that need no real content
    // ignore the argument.
    std::function<Bytes(const Bytes&)> make;
    const char* message;
};

// Changes a state at section level and serialises it again. The length fields then match the
// changed sections, so the loader gets as far as the payload checks. Rows that aim at the
// container's own fields patch raw bytes instead.
Bytes edit(const Bytes& state, const std::function<void(Container&)>& change) {
    Container c = Container::parse(state);
    change(c);
    return c.bytes();
}

// Builds the 52-byte header: magic, version, 40 characters of identity and the section count,
// which need not match what follows in extra. A count of 1 with 7 bytes behind it is impossible,
// since a section starts with 8 bytes of tag and length.
Bytes header_only(std::uint32_t count, Bytes extra = {}) {
    vantle::debug::SnapshotWriter w;
    w.u32(0x53414247);
    w.u32(6);
    const std::string sha = state_test::kRomSha;
    w.bytes(sha.data(), 40);
    w.u32(count);
    w.bytes(extra.data(), extra.size());
    // The vector is a member of w and not a local variable, so without std::move it would be
    // copied.
    return std::move(w.data);
}

// Lays out a CPU section: 45 zero words, the depth and its addresses, then the number of
// continuations and two words for each. extra adds bytes that neither count covers. For example,
// (3, 2, 1) gives 180 + 4 + 12 + 4 + 16 + 1 = 217 bytes, one more than the counts explain.
Bytes cpu_payload(std::uint32_t depth, std::uint32_t continuations, std::size_t extra) {
    vantle::debug::SnapshotWriter w;
    for (int i = 0; i < 45; ++i) w.u32(0);
    w.u32(depth);
    for (std::uint32_t i = 0; i < depth; ++i) w.u32(0x08000000 + 4 * i);
    w.u32(continuations);
    for (std::uint32_t i = 0; i < continuations; ++i) {
        w.u32(0x08000100);
        w.u32(0x080000FC);
    }
    for (std::size_t i = 0; i < extra; ++i) w.u8(0);
    return std::move(w.data);
}

// Five 64-bit values make the normal 40 bytes. A larger size pads with zeros, so the 48-byte row
// is wrong in its length alone.
Bytes time_payload(std::uint64_t pending, std::uint64_t budget, std::size_t size = 40) {
    vantle::debug::SnapshotWriter w;
    w.u64(1000);
    w.u64(3);
    w.u64(3);
    w.u64(pending);
    w.u64(budget);
    w.data.resize(size);
    return std::move(w.data);
}

// Changes the length by a few bytes at the end, adding zeros or cutting. A negative by must not
// exceed the size of b, since the unsigned subtraction would wrap.
Bytes grown(Bytes b, int by) {
    if (by > 0) b.resize(b.size() + static_cast<std::size_t>(by), 0);
    else b.resize(b.size() - static_cast<std::size_t>(-by));
    return b;
}

// Rows run from the outer container to the payloads, and most break one thing so that the expected
// message is clear. In the raw patches, byte 4 starts the version and byte 8 the identity. Byte 59
// is the top byte of the first section's length, whose header starts at 52, so 0x7F there claims
// over two billion bytes. The "section header cut" row has 16 bytes: 8 of header, 5 of payload,
// and 3 left where a second header needs 8.
const Refusal kRefusals[] = {
    {"empty", [](const Bytes&) { return Bytes{}; }, "snapshot: empty/unreadable memory state"},
    {"three bytes", [](const Bytes&) { return Bytes{'G', 'B', 'A'}; }, "snapshot: bad magic (not a GBAS file)"},
    {"other magic", [](const Bytes& s) { Bytes b = s; b[0] = 'X'; return b; }, "snapshot: bad magic (not a GBAS file)"},
    {"magic alone", [](const Bytes&) { return Bytes{'G', 'B', 'A', 'S'}; },
     "snapshot: version mismatch (file v0, runtime v6)"},
    {"version 5", [](const Bytes& s) { Bytes b = s; b[4] = 5; return b; },
     "snapshot: version mismatch (file v5, runtime v6)"},
    {"other rom", [](const Bytes& s) { Bytes b = s; b[8] ^= 1; return b; },
     "snapshot: ROM SHA-1 mismatch (state was saved against a different ROM)"},
    {"cut in the sha", [](const Bytes& s) { return Bytes(s.begin(), s.begin() + 20); },
     "snapshot: ROM SHA-1 mismatch (state was saved against a different ROM)"},
    {"cut in the count", [](const Bytes& s) { return Bytes(s.begin(), s.begin() + 50); }, "snapshot: truncated header"},
    {"count too large", [](const Bytes&) { return header_only(1, Bytes(7, 0)); }, "snapshot: impossible section count"},
    {"no sections", [](const Bytes&) { return header_only(0); }, "snapshot: missing required section"},
    {"no sections, one byte", [](const Bytes&) { return header_only(0, Bytes{0}); },
     "snapshot: trailing container data"},
    {"section header cut", [](const Bytes&) { return header_only(2, Bytes{'C', 'P', 'U', '0', 5, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8}); },
     "snapshot: truncated section header"},
    {"section overruns", [](const Bytes& s) { Bytes b = s; b[59] = 0x7F; return b; },
     "snapshot: section overruns file"},
    {"duplicate", [](const Bytes& s) { return edit(s, [](Container& c) { c.sections.push_back(c.sections[6]); }); },
     "snapshot: duplicate section"},
    {"trailing byte", [](const Bytes& s) { Bytes b = s; b.push_back(0); return b; }, "snapshot: trailing container data"},
    {"no TIME", [](const Bytes& s) { return edit(s, [](Container& c) { c.drop(tag("TIME")); }); },
     "snapshot: missing required section"},
    {"no PPU0", [](const Bytes& s) { return edit(s, [](Container& c) { c.drop(tag("PPU0")); }); },
     "snapshot: missing required section"},
    {"TIME of 48", [](const Bytes& s) { return edit(s, [](Container& c) { c.section(tag("TIME")) = time_payload(0, 0, 48); }); },
     "snapshot: invalid timing section size"},
    {"pending 280897", [](const Bytes& s) { return edit(s, [](Container& c) { c.section(tag("TIME")) = time_payload(280'897, 0); }); },
     "snapshot: invalid pending device timing"},
    {"budget 280897", [](const Bytes& s) { return edit(s, [](Container& c) { c.section(tag("TIME")) = time_payload(0, 280'897); }); },
     "snapshot: invalid pending device timing"},
    {"negative budget", [](const Bytes& s) { return edit(s, [](Container& c) { c.section(tag("TIME")) = time_payload(0, ~0ull); }); },
     "snapshot: invalid pending device timing"},
    {"depth 1025", [](const Bytes& s) { return edit(s, [](Container& c) { c.section(tag("CPU0")) = cpu_payload(1025, 0, 0); }); },
     "snapshot: invalid CPU continuation"},
    {"65 continuations", [](const Bytes& s) { return edit(s, [](Container& c) { c.section(tag("CPU0")) = cpu_payload(0, 65, 0); }); },
     "snapshot: invalid CPU continuation"},
    {"CPU byte over", [](const Bytes& s) { return edit(s, [](Container& c) { c.section(tag("CPU0")) = cpu_payload(3, 2, 1); }); },
     "snapshot: invalid CPU continuation"},
    {"AUD0 byte over", [](const Bytes& s) { return edit(s, [](Container& c) { c.section(tag("AUD0")) = grown(c.section(tag("AUD0")), 1); }); },
     "snapshot: invalid audio payload"},
    {"AUD0 byte short", [](const Bytes& s) { return edit(s, [](Container& c) { c.section(tag("AUD0")) = grown(c.section(tag("AUD0")), -1); }); },
     "snapshot: invalid audio payload"},
    {"BUS0 cut", [](const Bytes& s) { return edit(s, [](Container& c) { c.section(tag("BUS0")).resize(300'000); }); },
     "snapshot: invalid bus payload"},
    {"BUS0 byte over", [](const Bytes& s) { return edit(s, [](Container& c) { c.section(tag("BUS0")) = grown(c.section(tag("BUS0")), 1); }); },
     "snapshot: invalid bus payload"},
    {"IO_0 timer remainder", [](const Bytes& s) { return edit(s, [](Container& c) { c.section(tag("IO_0"))[1121 + 1] = 0x10; }); },
     "snapshot: invalid I/O payload"},
    {"SAV0 cut", [](const Bytes& s) { return edit(s, [](Container& c) { c.section(tag("SAV0")).resize(100); }); },
     "snapshot: invalid save payload"},
    {"PPU0 line 300 behind a valid BUS0", [](const Bytes& s) { return edit(s, [](Container& c) { c.section(tag("PPU0"))[1] = 1; }); },
     "snapshot: invalid picture payload"},
    {"PPU0 byte over", [](const Bytes& s) { return edit(s, [](Container& c) { c.section(tag("PPU0")) = grown(c.section(tag("PPU0")), 1); }); },
     "snapshot: invalid picture payload"},
};

// Tries the whole table against one machine. A load must check everything before it applies
// anything, because a bad late section such as PPU0 can follow sections that are valid.
TEST(SaveStateContainer, EveryRefusalLeavesTheMachineAsItWas) {
    REQUIRE_OPEN_BIOS();
    Machine m;
    m.run(20);
    // A different machine state, so that an applied load would show in the hash.
    const Bytes earlier = m.save();
    m.run(7);
    // This hash stands for the machine after the extra run(7), while the damaged states are made
    // from the earlier one. A partly applied load would therefore change it.
    const std::string before = m.hash();
    const std::uint64_t steps = m.steps;
    for (const Refusal& refusal : kRefusals) {
        const Bytes state = refusal.make(earlier);
        std::string error;
        EXPECT_FALSE(load_state_bytes(state.data(), state.size(), m.context(), &error)) << refusal.name;
        EXPECT_EQ(error, refusal.message) << refusal.name;
        EXPECT_EQ(m.hash(), before) << refusal.name;
        EXPECT_EQ(m.steps, steps) << refusal.name;
        // The error pointer is optional, so the refusal must also work without one.
        EXPECT_FALSE(load_state_bytes(state.data(), state.size(), m.context(), nullptr)) << refusal.name;
    }
    std::string error;
    // A null pointer with a nonzero length counts as an empty state and must not be read.
    EXPECT_FALSE(load_state_bytes(nullptr, 10, m.context(), &error));
    EXPECT_EQ(error, "snapshot: empty/unreadable memory state");
    // The state is good here, so the refusal comes from the empty context alone.
    EXPECT_FALSE(load_state_bytes(earlier.data(), earlier.size(), vantle::debug::SnapshotContext{}, &error));
    EXPECT_EQ(error, "snapshot: bus/ppu not wired");
}

// Takes the largest values that are allowed: 1024 call stack entries, 64 continuations and 280,896
// cycles. The refusal table holds the same fields one higher, so the two tests together pin down
// each limit.
TEST(SaveStateContainer, LimitsOfTheCpuAndTimeSectionsLoad) {
    REQUIRE_OPEN_BIOS();
    Machine m;
    m.run(2);
    const Bytes state = edit(m.save(), [](Container& c) {
        c.section(tag("CPU0")) = cpu_payload(1024, 64, 0);
        c.section(tag("TIME")) = time_payload(280'896, 280'896);
    });
    std::string error;
    ASSERT_TRUE(load_state_bytes(state.data(), state.size(), m.context(), &error)) << error;
    EXPECT_EQ(runtime_call_stack_depth(), 1024u);
    EXPECT_EQ(vantle::runtime_capture_swi_context().size(), 64u);
    // Clears the made-up entries, so that the state saved next does not carry them.
    runtime_call_stack_restore(nullptr, 0);
    vantle::runtime_restore_swi_context({});

    // The documented short bus record passes; the clock and mapper keep their state.
    const Bytes short_bus = edit(m.save(), [](Container& c) { c.section(tag("BUS0")).resize(gba::GbaBus::kBusShortRecordBytes); });
    // The short record is accepted at this length, whereas the refusal table cuts the same section
    // to 300,000 bytes and expects an error.
    EXPECT_TRUE(load_state_bytes(short_bus.data(), short_bus.size(), m.context(), &error)) << error;
}

}  // namespace

namespace {

// A state taken between two events of a frame: cycles are owed to the devices (with no line
// interrupt, the lines since the frame began). Loaded back, the machine runs on exactly as it
// did after the save.
TEST(SaveStateContainer, StateSavedInsideAFrameRunsOnTheSame) {
    REQUIRE_OPEN_BIOS();
    Machine m;
    m.run(12);
    // Fifty ticks of 1,999 make 99,950 cycles, well under the 280,896 of one frame.
    for (int chunk = 0; chunk < 50; ++chunk) runtime_tick(1'999);
    // With nothing pending, the save would not test owed cycles at all, so the test stops here
    // rather than pass for the wrong reason.
    ASSERT_NE(vantle::clock_state().pending_cycles, 0u) << "the save lands between two events";
    const Bytes saved = m.save();
    m.run(20);
    const std::string expected = m.hash();
    std::string error;
    ASSERT_TRUE(load_state_bytes(saved.data(), saved.size(), m.context(), &error)) << error;
    // Checked before running on, so that a fault in the load itself is told apart from one that
    // appears only later.
    EXPECT_EQ(m.hash(), state_test::state_hash(saved));
    m.run(20);
    EXPECT_EQ(m.hash(), expected);
}

}  // namespace
