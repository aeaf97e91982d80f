// The command table on a fake session (members missing or counting their calls) and on a live
// console, whose replies are checked against the console itself.
#include <algorithm>
#include <array>
#include <filesystem>
#include <memory>

#include "armv4t/cpu_state.h"
#include "gba/bus.h"
#include "gba/ppu.h"
#include "tcp_debug_fixture.h"

namespace {

using tcp_test::answer;
using tcp_test::ask;
using tcp_test::Context;
using tcp_test::error_of;
using tcp_test::json;

// A session that counts frames itself and refuses its third step when told to.
struct FakeSession {
    // Not placed in context by the constructor; a test picks with_bus() or without_bus() to decide
    // whether the commands see it.
    std::unique_ptr<gba::GbaBus> bus = std::make_unique<gba::GbaBus>();
    // A repeated non-zero byte, so a ROM read of two bytes must print 5a5a and cannot be mistaken
    // for cleared memory.
    std::vector<u8> rom = std::vector<u8>(0x200, 0x5A);
    // Starts away from 0 so that a reply's frame (the counter) and frames (steps done by this
    // command) cannot be confused: one step gives frame 42 and frames 1.
    u64 frames = 41;
    // Counts refused calls too, which lets a test prove that stepping stopped, or never began.
    int step_calls = 0;
    // Numbered from 1, since the call counter is raised before the comparison.
    int failing_step = 0;  // 0: never
    Context context;

    // The context keeps the address of frames and the step callback captures this, so a session
    // must stay where it was built; a copied or moved one would still drive the original's
    // counters.
    FakeSession() {
        bus->set_rom(rom.data(), rom.size());
        context.sync_frames = &frames;
        context.step = [this] {
            ++step_calls;
            // A refused step returns before the frame counter is raised, so frames holds completed
            // steps alone.
            if (step_calls == failing_step) return false;
            ++frames;
            return true;
        };
    }
    // Hands out a copy whose callback and frame pointer still lead to this session, so the session
    // must outlive it.
    Context without_bus() const {
        Context c = context;
        c.bus = nullptr;
        return c;
    }
    Context with_bus() {
        Context c = context;
        c.bus = bus.get();
        return c;
    }
};

// One request and the exact text expected back. Replies are compared as strings, so the order of
// keys and the decimal form of numbers are part of what is checked.
struct ReplyCase {
    const char* what;
    bool bus;
    const char* line;
    const char* reply;
};

// Each row gets a fresh session, so rows do not depend on their order. Addresses come back in
// decimal: 0x0203FFFF is 33816575, and the offset 16 becomes 0x02000010, or 33554448. The limits
// are tried from both sides: two bytes at 0x070003FE end exactly at 0x07000400 and pass, while 768
// + 257 = 1025 passes the 1024-byte I/O block and fails. The length 18446744073709551600 is 2^64 -
// 16; added to 16 in 64 bits it gives 0, so a check on the plain sum would let it through.
const ReplyCase kReplies[] = {
    {"ping in quotes", false, R"({"cmd":"ping"})", R"({"ok":true,"who":"vantle_native"})"},
    {"bare ping", false, "ping", R"({"ok":true,"who":"vantle_native"})"},
    {"pingx is unknown", false, "pingx", R"({"ok":false,"error":"unknown command"})"},
    {"empty line is unknown", false, "", R"({"ok":false,"error":"unknown command"})"},
    {"run_frames n 0 steps nothing", false, R"({"cmd":"run_frames","n":0})", R"({"ok":true,"frames":0,"frame":41})"},
    {"run_frames n too large", false, R"({"cmd":"run_frames","n":1000001})", R"({"ok":false,"error":"n too large"})"},
    {"run_frames without n", false, R"({"cmd":"run_frames"})", R"({"ok":false,"error":"missing n"})"},
    {"run_frames keyinput needs the bus", false, R"({"cmd":"run_frames","n":3,"keyinput":1})",
     R"({"ok":false,"error":"bus unavailable"})"},
    {"frame as a member of another object", false, R"({"x":{"frame":3}})", R"({"ok":true,"frame":41})"},
    {"frame beside an emu_ name falls through", false, R"({"frame":3,"emu_x":1})",
     R"({"ok":false,"error":"unknown command"})"},
    {"two names: the earlier in the order wins", false, R"({"cmd":"quit","also":"ping"})",
     R"({"ok":true,"who":"vantle_native"})"},
    {"step_inst is not step", false, R"({"cmd":"step_inst"})", R"({"ok":false,"error":"step_inst callback not wired"})"},
    {"continue without resume", false, R"({"cmd":"continue"})", R"({"ok":true,"run":"running"})"},
    {"pause without run_status", false, R"({"cmd":"pause"})", R"({"ok":true,"run":"paused"})"},
    {"run_status missing", false, R"({"cmd":"run_status"})", R"({"ok":false,"error":"no run_status"})"},
    {"registers without a cpu", false, R"({"cmd":"registers"})", R"({"ok":false,"error":"cpu unavailable"})"},
    {"counters read 0 for null pointers", false, R"({"cmd":"counters"})",
     R"({"ok":true,"steps":0,"irq_entries":0,"swi_entries":0,"halt_steps":0,"vblank_irqs_raised":0,"cycles_elapsed":0,"last_step_cycles":0,"sync_frames":41})"},
    {"misses not wired", false, R"({"cmd":"misses"})", R"({"ok":false,"error":"misses_query callback not wired"})"},
    {"savestate_save not wired first", false, R"({"cmd":"savestate_save"})",
     R"({"ok":false,"error":"savestate_save callback not wired"})"},
    {"savestate_load not wired", false, R"({"cmd":"savestate_load","path":"a"})",
     R"({"ok":false,"error":"savestate_load callback not wired"})"},
    {"fp_save not wired", false, R"({"cmd":"fp_save","path":"a"})",
     R"x({"ok":false,"error":"fp_save callback not wired (insn fingerprinting unavailable)"})x"},
    {"read without a bus", false, R"({"cmd":"read_ewram","addr":0,"len":1})", R"({"ok":false,"error":"bus unavailable"})"},
    {"read_rom without a bus", false, R"({"cmd":"read_rom","addr":0,"len":1})", R"({"ok":false,"error":"ROM unavailable"})"},
    {"ppu_state without a ppu", true, R"({"cmd":"ppu_state"})", R"({"ok":false,"error":"ppu unavailable"})"},
    {"screenshot without a ppu", true, R"({"cmd":"screenshot"})", R"({"ok":false,"error":"ppu unavailable"})"},
    {"set_keyinput without value", true, R"({"cmd":"set_keyinput"})", R"({"ok":false,"error":"missing value"})"},
    {"set_break_pc without value", false, R"({"cmd":"set_break_pc"})", R"({"ok":false,"error":"missing value"})"},
    {"symbol without addr", false, R"({"cmd":"symbol"})", R"({"ok":false,"error":"missing addr"})"},
    {"symbol outside every function", false, R"({"cmd":"symbol","addr":16})",
     R"({"ok":true,"addr":16,"name":null,"offset":0,"data_name":null,"data_offset":0})"},
    {"last EWRAM byte by guest address", true, R"({"cmd":"read_ewram","addr":"0x0203FFFF","len":1})",
     R"({"ok":true,"base":33816575,"len":1,"data":"00"})"},
    {"past the EWRAM end", true, R"({"cmd":"read_ewram","addr":"0x0203FFFF","len":2})",
     R"({"ok":false,"error":"out of range"})"},
    {"an offset instead of an address", true, R"({"cmd":"read_ewram","addr":16,"len":4})",
     R"({"ok":true,"base":33554448,"len":4,"data":"00000000"})"},
    {"a huge length cannot wrap the sum", true, R"({"cmd":"read_ewram","addr":16,"len":18446744073709551600})",
     R"({"ok":false,"error":"out of range"})"},
    {"read without len", true, R"({"cmd":"read_iwram","addr":0})", R"({"ok":false,"error":"missing addr/len"})"},
    {"empty ROM read", true, R"({"cmd":"read_rom","addr":"0x08000000","len":0})",
     R"({"ok":true,"base":134217728,"len":0,"data":""})"},
    {"ROM read", true, R"({"cmd":"read_rom","addr":"0x080001FE","len":2})",
     R"({"ok":true,"base":134218238,"len":2,"data":"5a5a"})"},
    {"read_io at the end of the block", true, R"({"cmd":"read_io","addr":1024,"len":0})",
     R"({"ok":true,"base":67109888,"len":0,"data":""})"},
    {"read_io past the end", true, R"({"cmd":"read_io","addr":768,"len":257})", R"({"ok":false,"error":"out of range"})"},
    {"write_mem odd hex", true, R"({"cmd":"write_mem","addr":"0x02000000","hex":"abc"})",
     R"({"ok":false,"error":"missing addr/hex"})"},
    {"write_mem non-hex pair", true, R"({"cmd":"write_mem","addr":"0x02000000","hex":"zz"})",
     R"({"ok":false,"error":"missing addr/hex"})"},
    {"write_mem half a pair", true, R"({"cmd":"write_mem","addr":"0x02000000","hex":"a1b-"})",
     R"({"ok":false,"error":"missing addr/hex"})"},
    {"write_mem empty hex", true, R"({"cmd":"write_mem","addr":"0x02000000","hex":""})",
     R"({"ok":false,"error":"missing addr/hex"})"},
    {"write_mem across the EWRAM end", true, R"({"cmd":"write_mem","addr":"0x0203FFFF","hex":"0102"})",
     R"({"ok":false,"error":"address range is not RAM/palette/VRAM/OAM"})"},
    {"write_mem at 0xFFFFFFF0", true,
     R"({"cmd":"write_mem","addr":"0xFFFFFFF0","hex":"0102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f20"})",
     R"({"ok":false,"error":"address range is not RAM/palette/VRAM/OAM"})"},
    {"write_mem at 2^64 - 16 (the sum would wrap into EWRAM)", true,
     R"({"cmd":"write_mem","addr":18446744073709551600,"hex":"0102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f20"})",
     R"({"ok":false,"error":"address range is not RAM/palette/VRAM/OAM"})"},
    {"write_mem above 32 bits that lands on EWRAM when cut", true,
     R"({"cmd":"write_mem","addr":"0x102000000","hex":"01"})",
     R"({"ok":false,"error":"address range is not RAM/palette/VRAM/OAM"})"},
    {"write_mem ending exactly at the OAM end", true, R"({"cmd":"write_mem","addr":"0x070003FE","hex":"abcd"})",
     R"({"ok":true,"addr":117441534,"len":2})"},
    {"runtime_trace without trace_copy, malformed keys", false, R"({"cmd":"runtime_trace","max":-1,"count":"zz"})",
     R"({"ok":false,"error":"runtime trace unavailable"})"},
    {"cyc_anchor without pc", false, R"({"cmd":"cyc_anchor"})", R"({"ok":false,"error":"missing pc"})"},
    {"sound without a bus", false, R"({"cmd":"audio_state"})", R"({"ok":false,"error":"bus unavailable"})"},
    {"mp2k probe without a bus", false, R"({"cmd":"m4a_detect"})", R"({"ok":false,"error":"bus unavailable"})"},
    {"quit", false, R"({"cmd":"quit"})", R"({"ok":true,"bye":true})"},
};

TEST(TcpDebugCommands, RepliesOfAFakeSession) {
    for (const ReplyCase& c : kReplies) {
        // Names the row in a failure message, as all rows share one assertion.
        SCOPED_TRACE(c.what);
        FakeSession session;
        const Context context = c.bus ? session.with_bus() : session.without_bus();
        EXPECT_EQ(answer(context, c.line), c.reply);
    }
}

// A refused step ends the command with ok false, but the steps already done stay counted: with the
// third refused, the frame counter goes from 41 to 43.
TEST(TcpDebugCommands, RunFramesStopsAtTheFirstRefusedStep) {
    FakeSession session;
    session.failing_step = 3;
    EXPECT_EQ(answer(session.without_bus(), R"({"cmd":"run_frames","n":5})"), R"({"ok":false,"frames":2,"frame":43})");
    // Three calls, not five: nothing is tried after the refusal.
    EXPECT_EQ(session.step_calls, 3);

    FakeSession refused;
    EXPECT_EQ(answer(refused.without_bus(), R"({"cmd":"run_frames","n":3,"keyinput":1})"),
              R"({"ok":false,"error":"bus unavailable"})");
    // The missing bus is noticed before the first step, so a request that cannot set the keys does
    // not move the machine either.
    EXPECT_EQ(refused.step_calls, 0);

    FakeSession keyed;
    EXPECT_EQ(answer(keyed.with_bus(), R"({"cmd":"run_frames","n":1,"keyinput":"0xFFFE"})"),
              R"({"ok":true,"frames":1,"frame":42})");
    // Only the ten key bits of 0xFFFE are kept. A cleared bit means a pressed key on this console,
    // so 0x3FE holds down just the key of bit 0.
    EXPECT_EQ(keyed.bus->io.host_keys, 0x3FE);
}

TEST(TcpDebugCommands, WritesLandOnlyWhereTheReplySaysSo) {
    FakeSession session;
    const Context context = session.with_bus();
    ASSERT_EQ(error_of(context, R"({"cmd":"write_mem","addr":"0x02000000","hex":"zz"})"), "missing addr/hex");
    // 32 bytes from 2^64 - 16 would end at 16 after wrapping, so the range has to be judged
    // without trusting the sum.
    ASSERT_EQ(error_of(context, R"({"cmd":"write_mem","addr":18446744073709551600,"hex":"0102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f20"})"),
              "address range is not RAM/palette/VRAM/OAM");
    // Looks at the whole of EWRAM, because a refused write that went astray could have landed
    // anywhere in it.
    EXPECT_TRUE(std::all_of(std::begin(session.bus->ewram), std::end(session.bus->ewram), [](u8 b) { return b == 0; }));
    // Four bytes that end on the last byte of IWRAM, with the digits in mixed case.
    EXPECT_TRUE(ask(context, R"({"cmd":"write_mem","addr":"0x03007FFC","hex":"DEADbeef"})")["ok"]);
    // Bytes are stored in the order they are written in the text, not as a little-endian word: DE
    // goes to the lowest address and EF to the highest.
    EXPECT_EQ(session.bus->iwram[0x7FFC], 0xDE);
    EXPECT_EQ(session.bus->iwram[0x7FFF], 0xEF);
    // Hex goes out in lower case whatever case came in; 50364412 is 0x03007FFC.
    EXPECT_EQ(answer(context, R"({"cmd":"read_iwram","addr":"0x03007FFC","len":4})"),
              R"({"ok":true,"base":50364412,"len":4,"data":"deadbeef"})");
}

// Commands that touch the machine go through with_console, which may decline. The command must
// then report the hook's error word for word and leave the machine alone.
TEST(TcpDebugCommands, AFailingHandOverTouchesNothing) {
    FakeSession session;
    Context context = session.with_bus();
    int calls = 0;
    // Drops the job it is given without running it, so any change seen afterwards would have been
    // made outside the hand-over.
    context.with_console = [&calls](const std::function<void()>&, std::string& error) {
        ++calls;
        error = "core not parked (running/wedged) \xE2\x80\x94 pause first";
        return false;
    };
    EXPECT_EQ(error_of(context, R"({"cmd":"write_mem","addr":"0x02000000","hex":"01"})"),
              "core not parked (running/wedged) \xE2\x80\x94 pause first");
    EXPECT_EQ(session.bus->ewram[0], 0);
    // Even the read-only frame command passes through the hook. These two requests and the write
    // above account for the three calls.
    EXPECT_EQ(error_of(context, R"({"cmd":"set_keyinput","value":0})"), error_of(context, R"({"cmd":"frame"})"));
    // All ten bits set means no key is down, so the requested value 0 was not stored.
    EXPECT_EQ(session.bus->io.host_keys, 0x3FF);
    EXPECT_EQ(calls, 3);
    // The control commands do not need the console.
    EXPECT_EQ(answer(context, "ping"), R"({"ok":true,"who":"vantle_native"})");
    // Still three: ping was answered without asking for the console, and so works while the core
    // is running.
    EXPECT_EQ(calls, 3);
}

// With only the interpreter's registers set, the command has to read them from there and pack the
// status register back into one word.
TEST(TcpDebugCommands, RegistersFromTheInterpreterForm) {
    armv4t::CPUState interp;
    // Every register gets its own value, so a swapped or shifted index shows up: r15 must read
    // 115.
    for (unsigned r = 0; r < 16; ++r) interp.R[r] = 100 + r;
    interp.cpsr = armv4t::unpack_cpsr(0xF00000FF);  // every flag, THUMB, system mode
    Context context;
    context.interp_cpu = &interp;
    const json reply = ask(context, R"({"cmd":"registers"})");
    EXPECT_EQ(reply["r15"], 115);
    EXPECT_EQ(reply["cpsr"], 0xF00000FFu);
}

// Paths and error texts are arbitrary bytes, but the reply must be valid JSON, so quotes and
// backslashes are escaped and bytes that are not UTF-8 are replaced.
TEST(TcpDebugCommands, StateFilesEchoThePathAsJson) {
    Context context;
    std::string seen;
    // Records the path as the callback receives it, to tell decoding of the request apart from
    // escaping in the reply.
    context.savestate_save = [&seen](const std::string& path, std::string&) {
        seen = path;
        return true;
    };
    // The quote would end the JSON string early if copied as it is, and 0xFF cannot occur in
    // UTF-8.
    context.savestate_load = [](const std::string&, std::string& error) {
        error = "snapshot: cannot open for read: a\"\xFF";
        return false;
    };
    EXPECT_EQ(answer(context, R"({"cmd":"savestate_save","path":"a\\b.state"})"),
              R"({"ok":true,"saved":"a\\b.state"})");
    // The callback gets a single backslash; the doubled form exists only in the JSON on either
    // side.
    EXPECT_EQ(seen, "a\\b.state");
    // 0xC3 opens a two-byte UTF-8 sequence, but the closing quote follows. It comes back as EF BF
    // BD, the replacement character, and the quote is not swallowed.
    EXPECT_EQ(answer(context, "{\"cmd\":\"savestate_save\",\"path\":\"x\xC3\"}"),
              "{\"ok\":true,\"saved\":\"x\xEF\xBF\xBD\"}");
    EXPECT_EQ(error_of(context, R"({"cmd":"savestate_load","path":"gone.state"})"),
              "snapshot: cannot open for read: a\"\xEF\xBF\xBD");
    // An empty path is treated like one that was not given.
    EXPECT_EQ(error_of(context, R"({"cmd":"savestate_save","path":""})"), "missing path");
    // An absolute path, one that climbs at once, and one that goes down a level and then up two:
    // a/../../x ends at ../x, so looking at the first part is not enough.
    for (const char* outside : {"/tmp/x", "../x", "a/../../x"}) {
        // Earlier saves left a path here; without clearing it the check below could not show that
        // the callback was skipped.
        seen.clear();
        EXPECT_EQ(error_of(context, std::string(R"({"cmd":"savestate_save","path":")") + outside + "\"}"),
                  "path outside the working directory");
        EXPECT_TRUE(seen.empty());
    }
    // A callback may fail without filling in the error; the reply then falls back to a text made
    // from the command's name.
    context.savestate_save = [](const std::string&, std::string&) { return false; };
    EXPECT_EQ(error_of(context, R"({"cmd":"savestate_save","path":"a"})"), "savestate_save failed");
}

TEST(TcpDebugCommands, RepliesOverTheCapAreRefused) {
    FakeSession session;
    const Context context = session.with_bus();
    // 100 bytes become 200 hex digits, which fill the cap of 200 before the rest of the JSON is
    // counted. Ten bytes need 20 digits and fit.
    EXPECT_EQ(answer(context, R"({"cmd":"read_ewram","addr":0,"len":100})", 200),
              R"({"ok":false,"error":"reply too large"})");
    EXPECT_TRUE(tcp_test::parsed(answer(context, R"({"cmd":"read_ewram","addr":0,"len":10})", 200))["ok"]);
}

// ---- a live console ----

std::vector<u8> unhex(const std::string& hex) {
    // Two digits make a byte; an odd last digit would be dropped here, so callers compare the size
    // where it matters.
    std::vector<u8> out(hex.size() / 2);
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<u8>(std::stoi(hex.substr(2 * i, 2), nullptr, 16));
    return out;
}

// Written out separately from the command so that the two can be compared. The exclusive-or comes
// before the multiplication, which wraps at 64 bits; the start value and this order must match
// what state_hash uses.
u64 fnv(const std::vector<u8>& bytes, u64 hash = 0x14650FB0739D0383ull) {
    for (const u8 b : bytes) hash = (hash ^ b) * 0x100000001B3ull;
    return hash;
}

std::string hex16(u64 value) {
    // Sixteen digits and the closing zero. Leading zeros are kept, as the hashes are compared as
    // text.
    char text[17];
    std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(value));
    return text;
}

// Ties a read command to the key under which state_hash reports the same memory.
struct RegionRead {
    const char* command;
    const char* hash_key;
    u32 base;
    u32 length;
};

// The order matters: the combined hash takes the region hashes in this sequence, so sorting the
// table would break that comparison.
constexpr RegionRead kHashedRegions[] = {
    {"read_iwram", "iwram", 0x03000000, 0x8000}, {"read_ewram", "ewram", 0x02000000, 0x40000},
    {"read_vram", "vram", 0x06000000, 0x18000},  {"read_pal", "pal", 0x05000000, 0x400},
    {"read_oam", "oam", 0x07000000, 0x400},
};

// The base goes out in decimal: for OAM the line is
// {"cmd":"read_oam","addr":117440512,"len":1024}.
std::string read_line(const RegionRead& r) {
    return std::string(R"({"cmd":")") + r.command + R"(","addr":)" + std::to_string(r.base) +
           ",\"len\":" + std::to_string(r.length) + "}";
}

// Rebuilds every hash from bytes fetched through the read commands, so state_hash and the reads
// must agree on both range and contents. The console is not run between the requests, or they
// would describe different moments.
TEST(TcpDebugLiveConsole, StateHashIsTheHashOfWhatTheReadsReturn) {
    REQUIRE_OPEN_BIOS();
    tcp_test::LiveConsole live("busy_state");
    live.machine.console().run_frames(30);
    const json hashes = ask(live.context, R"({"cmd":"state_hash"})");
    std::vector<u8> combined_input;
    for (const RegionRead& r : kHashedRegions) {
        SCOPED_TRACE(r.command);
        const std::vector<u8> bytes = unhex(ask(live.context, read_line(r))["data"].get<std::string>());
        // Stops here on a short read, since a wrong hash alone would not say why.
        ASSERT_EQ(bytes.size(), r.length);
        const u64 hash = fnv(bytes);
        EXPECT_EQ(hashes[r.hash_key], hex16(hash));
        // Each region contributes its 64-bit hash, lowest byte first, rather than its memory.
        for (int i = 0; i < 8; ++i) combined_input.push_back(static_cast<u8>(hash >> (8 * i)));
    }
    const u64 cycles = hashes["cycles"].get<u64>();
    EXPECT_EQ(cycles, g_runtime_cycles);
    // The cycle count comes last in the same byte order, which makes 5 * 8 + 8 = 48 bytes under
    // the combined hash.
    for (int i = 0; i < 8; ++i) combined_input.push_back(static_cast<u8>(cycles >> (8 * i)));
    EXPECT_EQ(hashes["hash"], hex16(fnv(combined_input)));

    // Only the cycle counter moves: the combined hash changes, the regions do not.
    g_runtime_cycles += 1;
    const json later = ask(live.context, R"({"cmd":"state_hash"})");
    EXPECT_NE(later["hash"], hashes["hash"]);
    EXPECT_EQ(later["ewram"], hashes["ewram"]);
}

// Palette and OAM have the same size and start with the same contents, so their hashes match.
// IWRAM differs because its greater length goes through more rounds, even when the bytes are
// alike.
TEST(TcpDebugLiveConsole, EmptyPaletteAndOamHashAlike) {
    FakeSession session;
    const json hashes = ask(session.with_bus(), R"({"cmd":"state_hash"})");
    EXPECT_EQ(hashes["pal"], hashes["oam"]);
    EXPECT_NE(hashes["pal"], hashes["iwram"]);
}

// Both commands must describe the same registers at the same moment, so no frame is run between
// them.
TEST(TcpDebugLiveConsole, PpuStateIsWhatReadIoReturns) {
    REQUIRE_OPEN_BIOS();
    tcp_test::LiveConsole live("busy_state");
    live.machine.console().run_frames(20);
    const json state = ask(live.context, R"({"cmd":"ppu_state"})");
    // 88 bytes reach up to 0x57, enough to cover bldy at 0x54.
    const std::vector<u8> io = unhex(ask(live.context, R"({"cmd":"read_io","addr":0,"len":88})")["data"].get<std::string>());
    // Joins two bytes into a 16-bit register, low byte first.
    const auto half = [&io](u32 at) { return static_cast<u32>(io[at] | (io[at + 1] << 8)); };
    EXPECT_EQ(state["frame"], live.machine.console().ppu().frame_counter);
    EXPECT_EQ(state["dispcnt"], half(0x00));
    EXPECT_EQ(state["dispstat"], half(0x04));
    EXPECT_EQ(state["vcount"], half(0x06));
    for (int n = 0; n < 4; ++n) {
        // Control registers lie 2 bytes apart, while the scroll pairs take 4 bytes for each layer:
        // for layer 3 these are 0x0E, 0x1C and 0x1E. A program on the console cannot read the
        // scroll registers back, yet both commands have to show them.
        EXPECT_EQ(state["bg" + std::to_string(n) + "cnt"], half(0x08 + 2 * n));
        EXPECT_EQ(state["bg" + std::to_string(n) + "hofs"], half(0x10 + 4 * n));
        EXPECT_EQ(state["bg" + std::to_string(n) + "vofs"], half(0x12 + 4 * n));
    }
    // The reference points are 32 bits wide and span two halves, the low one first.
    EXPECT_EQ(state["bg2x"], half(0x28) | (half(0x2A) << 16));
    EXPECT_EQ(state["bg3y"], half(0x3C) | (half(0x3E) << 16));
    EXPECT_EQ(state["bldy"], half(0x54));
}

// Goes through three picture sources in turn: the latched frame, a picture drawn on request, and
// the high-resolution one. Each stage changes the unit's settings for the next, so their order
// matters.
TEST(TcpDebugLiveConsole, ScreenshotsAreThePictureUnitsFrames) {
    REQUIRE_OPEN_BIOS();
    tcp_test::LiveConsole live("busy_state");
    gba::GbaPpu& ppu = live.machine.console().ppu();
    live.machine.console().run_frames(5);
    json shot = ask(live.context, R"({"cmd":"screenshot"})");
    ASSERT_EQ(shot["w"], 240);
    ASSERT_EQ(shot["h"], 160);
    // Three bytes a pixel, compared over the whole 240 by 160 picture.
    EXPECT_EQ(unhex(shot["data"].get<std::string>()),
              std::vector<u8>(ppu.latched_framebuffer(), ppu.latched_framebuffer() + 240 * 160 * 3));

    // With new margins nothing is latched yet: the picture is drawn from the registers.
    ppu.set_view_margins(8, 8, 0, 0);
    shot = ask(live.context, R"({"cmd":"screenshot"})");
    // 240 plus the margins of 8 on either side.
    EXPECT_EQ(shot["w"], 256);
    EXPECT_EQ(shot["data"].get<std::string>().size(), 256u * 160 * 6);

    // The margins go back to 0 first; otherwise the doubled width would not be 480.
    ppu.set_view_margins(0, 0, 0, 0);
    ppu.set_internal_resolution(2, nullptr);
    // The new scale is followed by emulated frames before the high-resolution picture is
    // requested.
    live.machine.console().run_frames(2);
    const json high = ask(live.context, R"({"cmd":"presentation_screenshot"})");
    EXPECT_EQ(high["scale"], 2);
    EXPECT_EQ(high["w"], 480);
    EXPECT_EQ(high["h"], 320);
    // Six hex digits a pixel make 921600 characters. The next request uses exactly that number as
    // its cap, so the JSON around the picture is what puts it over.
    EXPECT_EQ(high["data"].get<std::string>().size(), 480u * 320 * 6);
    // A cap below the high-resolution picture refuses it before building it.
    EXPECT_EQ(answer(live.context, R"({"cmd":"presentation_screenshot"})", 480 * 320 * 6),
              R"({"ok":false,"error":"reply too large"})");
}

TEST(TcpDebugLiveConsole, SaveWriteLoadGivesTheRegionsBack) {
    REQUIRE_OPEN_BIOS();
    tcp_test::LiveConsole live("busy_state");
    live.machine.console().run_frames(10);
    // State commands accept only paths inside the working directory, so the test moves into a
    // directory of its own. This setting is shared by the whole process and has to be put back at
    // the end.
    const std::filesystem::path old = std::filesystem::current_path();
    // The process number keeps test processes running side by side out of each other's directory.
    const std::filesystem::path dir = std::filesystem::temp_directory_path() / ("tcp_states_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir / "states");
    std::filesystem::current_path(dir);
    live.context.savestate_save = [&live](const std::string& path, std::string& error) {
        return vantle::debug::save_state(path.c_str(), live.machine.context(), &error);
    };
    live.context.savestate_load = [&live](const std::string& path, std::string& error) {
        return vantle::debug::load_state(path.c_str(), live.machine.context(), &error);
    };
    // Leaves out the cycle count and the combined hash that contains it, so the comparison is
    // about memory alone.
    const auto regions = [&live] {
        json h = ask(live.context, R"({"cmd":"state_hash"})");
        return std::array<json, 5>{h["iwram"], h["ewram"], h["vram"], h["pal"], h["oam"]};
    };
    const auto before = regions();
    EXPECT_EQ(answer(live.context, R"({"cmd":"savestate_save","path":"states/a.state"})"),
              R"({"ok":true,"saved":"states/a.state"})");
    // Changes two separate regions, EWRAM here and the palette below, so the load has to restore
    // more than one section.
    ASSERT_TRUE(ask(live.context, R"({"cmd":"write_mem","addr":"0x02000010","hex":"0102030405"})")["ok"]);
    ASSERT_TRUE(ask(live.context, R"({"cmd":"write_mem","addr":"0x05000000","hex":"ffff"})")["ok"]);
    // Proves that the writes took effect; without this the final comparison could pass although
    // the load did nothing.
    EXPECT_NE(regions(), before);
    const json loaded = ask(live.context, R"({"cmd":"savestate_load","path":"states/a.state"})");
    EXPECT_TRUE(loaded["ok"]);
    // The reply must carry the program counter as it stands after the load.
    EXPECT_EQ(loaded["pc"], g_cpu.R[15]);
    EXPECT_EQ(regions(), before);
    // This names the directory itself, not a file in it, and gets the same refusal as a path that
    // leads outside.
    EXPECT_EQ(error_of(live.context, R"({"cmd":"savestate_load","path":"states"})"), "path outside the working directory");
    // Leaves the directory before it is removed and gives later tests their old working directory
    // back.
    std::filesystem::current_path(old);
    std::filesystem::remove_all(dir);
}

TEST(TcpDebugLiveConsole, StepInstructionReportsTheRegistersAfterTheStep) {
    REQUIRE_OPEN_BIOS();
    tcp_test::LiveConsole live("busy_state");
    live.machine.console().run_frames(3);
    u32 last_cycles = 0;
    // The context keeps the address of this local, and the callback below writes to it, so it has
    // to live as long as the commands are used.
    live.context.last_step_cycles = &last_cycles;
    // Plays the host's part: it runs one instruction and then updates the counters the context
    // points to, which the reply reads afterwards.
    live.context.step_inst = [&] {
        const u64 before = g_runtime_cycles;
        runtime_force_interp_step();
        // The cost of the step is the difference in the running total, so the cycles of the three
        // frames before it are not included.
        last_cycles = static_cast<u32>(g_runtime_cycles - before);
        ++live.steps;
        return true;
    };
    const json reply = ask(live.context, R"({"cmd":"step_inst"})");
    EXPECT_TRUE(reply["ok"]);
    EXPECT_EQ(reply["pc"], g_cpu.R[15]);
    EXPECT_EQ(reply["r13"], g_cpu.R[13]);
    EXPECT_EQ(reply["cpsr"], g_cpu.cpsr);
    EXPECT_EQ(reply["cycles"], last_cycles);
    EXPECT_EQ(reply["cycles_elapsed"], g_runtime_cycles);
    // The program counter appears under the name pc alone, unlike in the registers command, which
    // calls it r15.
    EXPECT_FALSE(reply.contains("r15"));
    // The three frames were run on the console directly and did not touch this counter, so the
    // single step makes it 1.
    EXPECT_EQ(ask(live.context, R"({"cmd":"counters"})")["steps"], 1);
}

}  // namespace
