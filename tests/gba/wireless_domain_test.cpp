// The wireless adapters as the guest sees them: words exchanged through each console's serial
// registers, commands and their errors, broadcasts, associations, data and events.
#include <gtest/gtest.h>

#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

#include "wireless_fixture.h"

namespace {

using Domain = gba::GbaWirelessDomain;
using Words = std::vector<u32>;

// Ticks so that the next guest transfer of console 0 completes at `cycle`.
void finish_next_transfer_at(WirelessFixture& f, u64 cycle) {
    // A guest-clocked transfer takes 256 cycles, so it has to start that much before `cycle`. With
    // the clock at 1,000 and a target of 5,000, this ticks 3,744 cycles and the transfer runs from
    // 4,744 to 5,000.
    const u64 now = f.port(0).clock;
    // Without this check the unsigned subtraction below would wrap to a huge tick when the target
    // is too near.
    ASSERT_GE(cycle, now + 256);
    f.tick(static_cast<u32>(cycle - now - 256));
}

// Packs consecutive byte values, low byte first, with the last word padded by zeros. Five bytes
// from 1 give 0x04030201 and 0x00000005. Rounding up with count + 3 keeps the partly filled word,
// and the cast to u8 lets the values wrap after 255.
Words packed_bytes(u32 count, u8 first) {
    Words words((count + 3) / 4, 0);
    for (u32 b = 0; b < count; ++b) words[b / 4] |= u32{static_cast<u8>(first + b)} << (8 * (b % 4));
    return words;
}

Words with_header(u32 header, const Words& words) {
    Words out{header};
    out.insert(out.end(), words.begin(), words.end());
    return out;
}

// ---- construction and indexes ----

TEST(GbaWirelessDomain, SizesAndIndexesAreChecked) {
    // These are the two values just outside the accepted range; the sizes 1 and 256 constructed
    // below are its ends.
    for (u64 bad : {u64{0}, u64{257}}) {
        try {
            Domain d(bad);
            ADD_FAILURE() << "no throw for " << bad;
        } catch (const std::invalid_argument& e) {
            EXPECT_STREQ(e.what(), "invalid wireless domain size");
        }
    }
    Domain one(1);
    Domain most(256);
    // An adapter's id is 0x6000 plus its index, so the last of 256 gets 0x60FF and the low byte is
    // enough to tell all of them apart.
    EXPECT_EQ(most.port(255).adapter_id, 0x60FF);
    // With one adapter, index 1 is the first one past the end.
    EXPECT_THROW(one.endpoint(1), std::out_of_range);
    EXPECT_THROW(one.cycle(1), std::out_of_range);

    const Domain::Port& p = one.port(0);
    // The whole-record comparison ties port(0) to initial_port, and the checks after it pin the
    // starting values themselves: no parent, no slot and four empty child entries.
    EXPECT_EQ(p, Domain::initial_port(0));
    EXPECT_EQ(p.rcnt, 0x8000);
    EXPECT_EQ(p.max_children, 4);
    EXPECT_EQ(p.slot, 255);
    EXPECT_EQ(p.parent, -1);
    EXPECT_EQ(p.children, (std::array<s32, 4>{-1, -1, -1, -1}));
    EXPECT_EQ(p.adapter_id, 0x6000);
}

TEST(GbaWirelessDomain, ClockOverflowThrows) {
    WirelessFixture f(1);
    std::vector<u8> blob = f.domain.save_state();
    // The saved state is used to bring the clock near its end, since ticking there would take far
    // too long. Bytes 12 to 19 hold adapter 0's clock, right after the 12-byte header.
    const u64 late = ~u64{0} - 10;
    for (int b = 0; b < 8; ++b) blob[12 + b] = static_cast<u8>(late >> (8 * b));
    ASSERT_TRUE(f.domain.load_state(blob, nullptr));
    // Ten cycles bring the clock to the largest u64 value, which is still allowed. The next single
    // cycle has to throw instead of wrapping to 0, because transfer ends and deliveries are
    // compared with this clock.
    f.domain.endpoint(0).tick(10);
    try {
        f.domain.endpoint(0).tick(1);
        ADD_FAILURE() << "no throw";
    } catch (const std::overflow_error& e) {
        EXPECT_STREQ(e.what(), "RFU cycle overflow");
    }
}

// ---- serial registers ----

TEST(GbaWirelessDomain, RegistersMergeMasksAndOnlyNormal32BitModeArms) {
    WirelessFixture f(1);
    gba::GbaBus& bus = f.bus(0);
    bus.write32(WirelessFixture::kSiodata32, 0x11223344);
    // A byte write replaces its own lane and keeps the other three: AB lands in bits 24 to 31.
    bus.write8(WirelessFixture::kSiodata32 + 3, 0xAB);
    EXPECT_EQ(bus.read32(WirelessFixture::kSiodata32), 0xAB223344u);

    // SI, bit 2, is worked out on reading as bit 3 XOR bit 0. Here 1 XOR 0 sets it and turns
    // 0x1008 into 0x100C.
    bus.write16(WirelessFixture::kSiocnt, 0x1008);  // SO high, external clock: SI reads 1
    EXPECT_EQ(bus.read16(WirelessFixture::kSiocnt), 0x100C);
    bus.write16(WirelessFixture::kSiocnt, 0x9009);  // bit 15 is not stored; SI = 1 XOR 1
    EXPECT_EQ(bus.read16(WirelessFixture::kSiocnt), 0x1009);

    // The start bit 0x80 is dropped, leaving 0x03. Bit 3 is 0 and bit 0 is 1, so SI adds 4 and the
    // register reads 0x07.
    bus.write16(WirelessFixture::kSiocnt, 0x0083);  // 8-bit mode: no transfer, start cleared
    EXPECT_EQ(bus.read16(WirelessFixture::kSiocnt), 0x0007);
    EXPECT_FALSE(f.port(0).armed);

    bus.write16(WirelessFixture::kSiocnt, WirelessFixture::kGuestClockStart);
    EXPECT_TRUE(f.port(0).armed);
    // The clock is still 0, so the end is just the length: 32 bits at 8 cycles each, the 2 MHz
    // rate.
    EXPECT_EQ(f.port(0).transfer_end, 256u);
    EXPECT_EQ(f.domain.endpoint(0).cycles_until_event(), 256u);
    // Cancelling must clear the start bit along with the armed flag, and the event time must go
    // back to kNoEvent, or the console would wait for a transfer that cannot finish.
    bus.write16(WirelessFixture::kRcnt, 0x8000);  // general-purpose mode cancels it
    EXPECT_FALSE(f.port(0).armed);
    EXPECT_EQ(bus.read16(WirelessFixture::kSiocnt) & 0x80, 0);
    EXPECT_EQ(f.domain.endpoint(0).cycles_until_event(), gba::GbaSerialDevice::kNoEvent);

    // The port has to leave general-purpose mode before a new start is accepted.
    bus.write16(WirelessFixture::kRcnt, 0x0000);
    // Bit 1 is clear, so each bit takes 64 cycles instead of 8, and 32 of them make 2,048.
    bus.write16(WirelessFixture::kSiocnt, 0x1081);  // 256 kHz
    EXPECT_EQ(f.port(0).transfer_end, 2048u);
    EXPECT_EQ(bus.read16(WirelessFixture::kIo + 0x12A), 0) << "other offsets read 0";
}

TEST(GbaWirelessDomain, ATransferCompletesWhenTheSlowestConsoleReachesItAndRaisesTheInterrupt) {
    WirelessFixture f(2);
    f.bus(0).write32(WirelessFixture::kSiodata32, 0x0000494E);
    // Bit 14 asks for the serial interrupt at the end of the transfer.
    f.bus(0).write16(WirelessFixture::kSiocnt, WirelessFixture::kGuestClockStart | 0x4000);
    // Ticks console 0 alone, far past its end at 256. The exchange must wait, because console 1 is
    // still at cycle 0 and could yet act before that cycle.
    f.bus(0).io.tick_sio(1000);
    EXPECT_TRUE(f.port(0).armed) << "console 1 has not reached the transfer's end";
    // Console 0 has nothing left to run and gets 0, while console 1 is told how far it must go to
    // complete its neighbour's transfer.
    EXPECT_EQ(f.domain.endpoint(0).cycles_until_event(), 0u);
    EXPECT_EQ(f.domain.endpoint(1).cycles_until_event(), 256u);
    // One cycle short of the end, to show that completion happens exactly when console 1 reaches
    // 256.
    f.bus(1).io.tick_sio(255);
    EXPECT_TRUE(f.port(0).armed);
    f.bus(1).io.tick_sio(1);
    EXPECT_FALSE(f.port(0).armed);
    EXPECT_EQ(f.bus(0).read32(WirelessFixture::kSiodata32), 0u) << "the first login word is answered 0";
    // Bit 7 of IF is the serial interrupt. It is raised at the console that made the transfer and
    // not at the one whose tick completed it.
    EXPECT_EQ(f.bus(0).io.if_reg() & 0x80, 0x80);
    EXPECT_EQ(f.bus(1).io.if_reg() & 0x80, 0);
}

TEST(GbaWirelessDomain, LoginNeedsEveryStepInOrderWithTheComplementedWord) {
    WirelessFixture f(1);
    EXPECT_EQ(f.transfer(0, 0x0000494E), 0u);
    // The low half carries the login value and the high half the complement of the previous one:
    // NOT 0x494E is 0xB6B1. The answer holds the same two halves swapped.
    EXPECT_EQ(f.transfer(0, 0xB6B1544E), 0x544EB6B1u) << "echo of the word and NOT the previous half";
    // The high half should have been 0xABB1, NOT 0x544E. The answer still follows the rule, but
    // the step stays at 2.
    EXPECT_EQ(f.transfer(0, 0x00004E45), 0x4E45ABB1u) << "a wrong high half is answered but not counted";
    EXPECT_EQ(f.port(0).login_step, 2);
    // This word is well formed, since 0xB1BA is NOT 0x4E45: the previous half is remembered even
    // from a word that did not count. The step still cannot move, because the value for step 2 is
    // missing.
    EXPECT_EQ(f.transfer(0, 0xB1BA4F44), 0x4F44B1BAu);
    EXPECT_EQ(f.port(0).login_step, 2) << "step 3 before step 2 does not count";
    EXPECT_EQ(f.transfer(0, 0x12345678), 0u);
    // A full login succeeds from here, so the failed attempt leaves nothing behind that blocks a
    // new one.
    f.login(0);
    EXPECT_EQ(f.port(0).login_step, 5);
    EXPECT_EQ(f.transfer(0, 0x12345678), WirelessFixture::kIdle) << "idle ignores words outside a command";
}

// ---- the edge list ----

struct EdgeCase {
    const char* what;
    u64 adapters;
    // A function pointer, so a case keeps no data of its own. It gets a fixture whose adapters are
    // all logged in already.
    void (*run)(WirelessFixture&);
};

const EdgeCase kEdgeCases[] = {
    {"0x12 runs at once and answers its word, then the adapter is idle again", 1,
     [](WirelessFixture& f) {
         // The reply is the header 0x99660192 (one word, command 0x12 plus 0x80) followed by that
         // word. Sending the command again shows that the first exchange left no half-read reply.
         EXPECT_EQ(f.send(0, 0x12), (Words{0x99660192u, 0x00830117u}));
         EXPECT_EQ(f.port(0).stage, Domain::kStageIdle);
         EXPECT_EQ(f.send(0, 0x12), (Words{0x99660192u, 0x00830117u}));
     }},
    {"0x11 with a payload word answers error 2", 1,
     [](WirelessFixture& f) { EXPECT_EQ(f.send(0, 0x11, {0}), error_reply(2)); }},
    {"0x1A before any 0x19 answers error 1", 1, [](WirelessFixture& f) { EXPECT_EQ(f.send(0, 0x1A), error_reply(1)); }},
    {"a child's 17 bytes are refused, a parent's 87 bytes in 23 words are queued", 2,
     [](WirelessFixture& f) {
         f.associate(0, 1);
         // A child's length is written from bit 8 up. 17 is refused and 16 accepted, the size of
         // one child slot at the parent.
         EXPECT_EQ(f.send(1, 0x24, with_header(17u << 8, packed_bytes(17, 1))), error_reply(2));
         EXPECT_EQ(f.send(1, 0x24, with_header(16u << 8, packed_bytes(16, 1))), empty_reply(0x24));
         EXPECT_EQ(f.send(0, 0x24, with_header(88, packed_bytes(88, 1))), error_reply(2));
         const Words payload = with_header(87, packed_bytes(87, 1));
         // 87 bytes need 22 words, the last one with three bytes in use, and the header makes 23.
         ASSERT_EQ(payload.size(), 23u);
         EXPECT_EQ(f.send(0, 0x24, payload), empty_reply(0x24));
         EXPECT_EQ(f.port(0).send_length, 87);
         // The bytes count up from 1, so the last of the 87 sits at index 86 and has the value 87.
         // This proves that the partly filled word was unpacked too.
         EXPECT_EQ(f.port(0).send_data[86], 87);
         EXPECT_NE(f.port(0).delivery_time, 0u);
         // The header claims 87 bytes, but one header and 21 data words follow, which hold 84. The
         // claimed length has to match the words sent.
         EXPECT_EQ(f.send(0, 0x24, with_header(87, packed_bytes(84, 1))), error_reply(2)) << "22 words hold 84 bytes";
     }},
    {"five hosts broadcasting: a searcher lists the first four", 6,
     [](WirelessFixture& f) {
         for (u32 h = 1; h <= 5; ++h) {
             f.send(h, 0x19);
             // Each host's first configuration word is its own index, so the list shows which host
             // an entry came from.
             f.send(h, 0x16, {h, h + 1, h + 2, h + 3, h + 4, h + 5});
         }
         f.send(0, 0x1C);
         const Words list = f.send(0, 0x1D);
         // One header and four entries of seven words make 29. An entry is the slot and id word
         // followed by the six configuration words, hence the stride of 7 below.
         ASSERT_EQ(list.size(), 29u);
         EXPECT_EQ(list[0], 0x99661C9Du);
         for (u32 e = 0; e < 4; ++e) {
             EXPECT_EQ(list[1 + 7 * e], 0x6001u + e) << "free slot 0 and the host's id";
             EXPECT_EQ(list[2 + 7 * e], e + 1) << "its first game-configuration word";
         }
         // 0x1E gives the list once more and then ends the search, whereas 0x1D leaves it running.
         EXPECT_EQ(f.send(0, 0x1E).size(), 29u);
         EXPECT_FALSE(f.port(0).searching);
     }},
    {"a host that stopped accepting stays listed for 50,331,648 cycles after its broadcast", 2,
     [](WirelessFixture& f) {
         f.login(1);
         f.send(1, 0x19);
         f.send(1, 0x1B);
         f.send(0, 0x1C);
         const u64 broadcast = f.port(1).broadcast_time;
         // 50,331,648 is 3 x 16,777,216. The 0x1D command word completes exactly on the last cycle
         // at which the host is still listed, so the limit is inclusive.
         finish_next_transfer_at(f, broadcast + 50331648);
         const Words listed = f.send(0, 0x1D);
         ASSERT_EQ(listed.size(), 8u);
         // The FF above the id takes the place of the free slot number, because this host no
         // longer accepts children.
         EXPECT_EQ(listed[1], 0xFF6001u);
         EXPECT_EQ(f.send(0, 0x1D), empty_reply(0x1D)) << "one transfer later it has gone";
     }},
    {"0x27 with a time-out of two frames signals event 0x27 after 561,792 cycles", 1,
     [](WirelessFixture& f) {
         // The low byte of the 0x17 word is the time-out in frames. Two frames of 280,896 cycles
         // are 561,792.
         f.send(0, 0x17, {2});
         EXPECT_EQ(f.send(0, 0x27), empty_reply(0x27));
         EXPECT_TRUE(f.port(0).waiting);
         // The time-out runs from the end of the reply, so the clock is read after 0x27 has been
         // answered in full.
         const u64 replied = f.port(0).clock;
         EXPECT_EQ(f.port(0).wait_timeout, replied + 561792);
         // The guest hands the clock to the adapter. Such a transfer is armed when an event is
         // ready, not when the start bit is written.
         f.bus(0).write16(WirelessFixture::kSiocnt, WirelessFixture::kAdapterClockStart);
         EXPECT_FALSE(f.port(0).armed) << "the adapter has nothing to signal yet";
         EXPECT_EQ(f.domain.endpoint(0).cycles_until_event(), 561792u);
         // Stops one cycle before the limit, so the single tick after it separates "before" from
         // "at" the time-out.
         f.tick(561791);
         EXPECT_FALSE(f.port(0).event_pending);
         f.tick(1);
         EXPECT_TRUE(f.port(0).event_pending);
         EXPECT_TRUE(f.port(0).armed);
         EXPECT_EQ(f.take_event(0), 0x99660027u);
         EXPECT_FALSE(f.port(0).waiting);
         EXPECT_EQ(f.send(0, 0x12).size(), 2u) << "idle again";
     }},
    {"unplugging a child resets its adapter and frees the slot with no event at the parent", 2,
     [](WirelessFixture& f) {
         f.associate(0, 1);
         // Removing the device from the console's serial port is what unplugs it; no command or
         // reply is involved.
         f.bus(1).io.set_serial_device(nullptr);
         Domain::Port expect = Domain::initial_port(1);
         // The clock is the one field that survives the reset. It has to, because transfers and
         // deliveries wait for the slowest clock, and one set back to 0 would hold up the other
         // adapter.
         expect.clock = f.port(1).clock;
         EXPECT_EQ(f.port(1), expect);
         EXPECT_EQ(f.port(0).children[0], -1);
         EXPECT_FALSE(f.port(0).event_pending);
         EXPECT_EQ(f.send(0, 0x1A), empty_reply(0x1A));
     }},
    {"raising RCNT bit 1 with bits 15 and 5 set resets the adapter to login", 1,
     [](WirelessFixture& f) {
         f.send(0, 0x19);
         f.bus(0).write16(WirelessFixture::kRcnt, 0x8020);
         // Raises bit 1 without bits 15 and 5, which must not reset. The next write then sets
         // those two bits while bit 1 stays high, so there is no rising edge.
         f.bus(0).write16(WirelessFixture::kRcnt, 0x0002);
         f.bus(0).write16(WirelessFixture::kRcnt, 0x8022);
         EXPECT_TRUE(f.port(0).host_active) << "SC was already high: no reset";
         // Lowers bit 1 again so that the write of 0x8022 below is a real edge. The 0x13 reply in
         // between shows that the adapter is still hosting.
         f.bus(0).write16(WirelessFixture::kRcnt, 0x0000);
         EXPECT_EQ(f.send(0, 0x13), (Words{0x99660193u, 0x02006000u}));
         f.bus(0).write16(WirelessFixture::kRcnt, 0x8022);
         EXPECT_EQ(f.port(0).stage, Domain::kStageLogin);
         EXPECT_FALSE(f.port(0).host_active);
         // The written value is kept even though the write resets the adapter, so a second 0x8022
         // would not count as another edge.
         EXPECT_EQ(f.port(0).rcnt, 0x8022);
         // The login words need the serial mode back, which the general-purpose setting 0x8022
         // does not give.
         f.bus(0).write16(WirelessFixture::kRcnt, 0x0000);
         f.login(0);
     }},
};

TEST(GbaWirelessDomain, EdgeCases) {
    for (const EdgeCase& c : kEdgeCases) {
        SCOPED_TRACE(c.what);
        // Each case gets its own fixture, so clocks, slots and pending events cannot carry over
        // from one row to the next.
        WirelessFixture f(c.adapters);
        for (u64 i = 0; i < c.adapters; ++i) f.login(i);
        c.run(f);
    }
}

// ---- wrong counts and wrong states ----

struct RefusalCase {
    u8 command;
    u8 count;
    // The code in the error reply: 2 for a bad count or an unknown command, 1 for a command that
    // does not suit the adapter's state.
    u32 error;
};

TEST(GbaWirelessDomain, EveryCommandRefusesAWrongCount) {
    // The adapter is logged in but neither host nor child. 0x24 and 0x25 without words therefore
    // answer 1 and not 2, the same error they give with a word in this state. Commands with a
    // fixed count are tried on both sides of it where possible, such as 0x16 with 5 and 7 words
    // for its 6.
    const RefusalCase cases[] = {
        {0x10, 1, 2}, {0x11, 1, 2}, {0x12, 2, 2}, {0x13, 1, 2}, {0x14, 1, 2}, {0x15, 1, 2},
        {0x16, 5, 2}, {0x16, 7, 2}, {0x17, 0, 2}, {0x17, 2, 2}, {0x19, 1, 2}, {0x1A, 1, 2},
        {0x1B, 1, 2}, {0x1C, 1, 2}, {0x1D, 1, 2}, {0x1E, 1, 2}, {0x1F, 0, 2}, {0x1F, 2, 2},
        {0x20, 1, 2}, {0x21, 1, 2}, {0x24, 0, 1}, {0x25, 0, 1}, {0x26, 1, 2}, {0x27, 1, 2},
        {0x30, 0, 2}, {0x30, 2, 2}, {0x37, 1, 2}, {0x3D, 1, 2},
        // Unknown commands, whatever their count.
        {0x00, 0, 2}, {0x18, 0, 2}, {0x22, 1, 2}, {0x3F, 0, 2}, {0xFF, 3, 2},
    };
    for (const RefusalCase& c : cases) {
        SCOPED_TRACE(testing::Message() << "command " << std::hex << unsigned{c.command} << " count " << unsigned{c.count});
        WirelessFixture f(1);
        f.login(0);
        const Domain::Port before = f.port(0);
        // The words sent match the count in the command, so the adapter receives a complete
        // command and the refusal is about the number itself.
        EXPECT_EQ(f.send_counted(0, c.command, c.count, Words(c.count, 0x6000)), error_reply(c.error));
        // The error reply must be read to its end and leave the adapter ready; an adapter stuck in
        // another stage would misread the next command.
        EXPECT_EQ(f.port(0).stage, Domain::kStageIdle);
        EXPECT_EQ(f.port(0).host_active, before.host_active);
        EXPECT_EQ(f.port(0).max_children, before.max_children);
    }
}

// The situation the fixture is put in before the command. It also decides which adapter sends it:
// adapter 1 for Child, adapter 0 for the others.
enum class Role { Idle, Child, ParentWithChild, NotAccepting };

struct StateCase {
    const char* what;
    Role role;
    u8 command;
    Words payload;
    u32 error;
};

TEST(GbaWirelessDomain, CommandsInTheWrongStateAnswerError1) {
    const StateCase cases[] = {
        {"0x19 as a child", Role::Child, 0x19, {}, 1},
        {"0x1A idle", Role::Idle, 0x1A, {}, 1},
        {"0x1A no longer accepting", Role::NotAccepting, 0x1A, {}, 1},
        {"0x1B idle", Role::Idle, 0x1B, {}, 1},
        {"0x1D not searching", Role::Idle, 0x1D, {}, 1},
        {"0x1E not searching", Role::Idle, 0x1E, {}, 1},
        {"0x1F as a child", Role::Child, 0x1F, {0x6000}, 1},
        {"0x1F as a parent with a child", Role::ParentWithChild, 0x1F, {0x6002}, 1},
        {"0x24 neither child nor parent", Role::Idle, 0x24, {0}, 1},
        {"0x25 neither child nor parent", Role::Idle, 0x25, {0}, 1},
        {"0x37 not a parent", Role::Idle, 0x37, {}, 1},
        {"0x37 as a child", Role::Child, 0x37, {}, 1},
        {"the count is checked before the state", Role::Idle, 0x1A, {0}, 2},
    };
    for (const StateCase& c : cases) {
        SCOPED_TRACE(c.what);
        WirelessFixture f(3);
        for (u64 i = 0; i < 3; ++i) f.login(i);
        u64 who = 0;
        // Makes adapter 0 the parent and adapter 1 its child in slot 0. Both roles share this
        // setup.
        if (c.role == Role::Child || c.role == Role::ParentWithChild) f.associate(0, 1);
        if (c.role == Role::Child) who = 1;
        // Hosts and then stops accepting, so 0x1A is refused for that reason and not because
        // hosting was never started.
        if (c.role == Role::NotAccepting) {
            f.send(0, 0x19);
            f.send(0, 0x1B);
        }
        // Adapter 2 is made a valid host and adapter 0 a searcher, so the child it still has is
        // the reason left for refusing its 0x1F.
        if (c.role == Role::ParentWithChild) {
            f.send(2, 0x19);
            f.send(0, 0x1C);
        }
        // Taken after the setup and just before the command, so that the comparison covers this
        // one command alone.
        const std::vector<u8> before = f.domain.save_state();
        EXPECT_EQ(f.send(who, c.command, c.payload), error_reply(c.error));
        // Apart from the reply in the buffer and the clocks, no adapter changed.
        gba::GbaWirelessDomain after(3);
        // Loading the saved bytes into a second domain turns them back into ports, which can then
        // be compared field by field.
        ASSERT_TRUE(after.load_state(before, nullptr));
        for (u64 i = 0; i < 3; ++i) {
            Domain::Port expect = after.port(i);
            Domain::Port got = f.port(i);
            // Sending a command moves clocks, data words, the buffer and the word counters even
            // when it is refused. These are made equal on both sides so that the comparison below
            // speaks for everything else, such as associations, queued data and events.
            expect.clock = got.clock = expect.transfer_end = got.transfer_end = 0;
            expect.data = got.data = expect.latched = got.latched = 0;
            expect.buffer = got.buffer = {};
            expect.command = got.command = 0;
            expect.word_count = got.word_count = expect.word_index = got.word_index = 0;
            EXPECT_EQ(got, expect) << "adapter " << i;
        }
    }
}

// ---- associations, data and events ----

TEST(GbaWirelessDomain, HostAndChildExchangeDataBothWaysWithEvents) {
    WirelessFixture f(2);
    f.login(0);
    f.login(1);
    const Words config = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66};
    // The low byte 0x3C is 60 frames. The 1 from bit 16 up is taken from the full four children
    // and leaves three.
    f.send(0, 0x17, {0x0001003C});  // 60-frame time-out, three children
    EXPECT_EQ(f.port(0).max_children, 3);
    // The configuration is stored although nothing is broadcast yet. It turns up later in the 0x15
    // reply and in the searcher's list.
    f.send(0, 0x16, config);
    EXPECT_FALSE(f.port(0).broadcasting) << "not hosting yet";
    EXPECT_EQ(f.send(0, 0x19), empty_reply(0x19));
    EXPECT_EQ(f.send(0, 0x13), (Words{0x99660193u, 0x02006000u}));
    // Eight words: the six configuration words, the 0x17 setting as it was sent, and one more.
    EXPECT_EQ(f.send(0, 0x15), (Words{0x99660895u, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x0001003C, 0x101}));

    f.send(1, 0x1C);
    EXPECT_EQ(f.send(1, 0x13), (Words{0x99660193u, 0x03006001u}));
    // Seven words for one host: slot 0 with id 0x6000, then its configuration.
    EXPECT_EQ(f.send(1, 0x1D), with_header(0x9966079Du, with_header(0x6000, config)));
    EXPECT_EQ(f.send(1, 0x1F, {0x6000}), empty_reply(0x1F));
    // The upper half is the slot, 0 here, and the lower half is the child's own id.
    EXPECT_EQ(f.send(1, 0x20), (Words{0x996601A0u, 0x00006001u}));
    EXPECT_EQ(f.send(1, 0x13), (Words{0x99660193u, 0x05016001u}));
    EXPECT_EQ(f.send(1, 0x11), (Words{0x99660191u, 0x000000FFu}));
    EXPECT_EQ(f.send(0, 0x11), (Words{0x99660191u, 0x000000FFu}));
    EXPECT_EQ(f.send(0, 0x14), (Words{0x99660294u, 1, 0x00006001u}));
    EXPECT_EQ(f.send(0, 0x1A), (Words{0x9966019Au, 0x00006001u}));

    // The child queues 16 bytes; the parent's 87 bytes go out 4,096 cycles after its 0x25.
    const Words child_bytes = packed_bytes(16, 0xA0);
    // The child's bytes have to be queued before the delivery, since one delivery carries both
    // directions.
    EXPECT_EQ(f.send(1, 0x24, with_header(16u << 8, child_bytes)), empty_reply(0x24));
    const Words parent_bytes = packed_bytes(87, 1);
    EXPECT_EQ(f.send(0, 0x25, with_header(87, parent_bytes)), empty_reply(0x25));
    // 0x25 queues the data as 0x24 does and also starts waiting, so the parent sends no 0x27. The
    // child needs its own below.
    EXPECT_TRUE(f.port(0).waiting);
    EXPECT_EQ(f.send(1, 0x27), empty_reply(0x27));
    // The 4,096 cycles count from the 0x25, and the child's 0x27 has already used some of them, so
    // this tick is more than enough.
    f.tick(4096);
    EXPECT_EQ(f.port(0).delivery_time, 0u);
    EXPECT_EQ(f.take_event(0), 0x99660028u);
    EXPECT_EQ(f.take_event(1), 0x99660028u);
    // Five words: the header with the child's length from bit 8 up, then 16 bytes in four words.
    EXPECT_EQ(f.send(0, 0x26), with_header(0x996605A6u, with_header(16u << 8, child_bytes)));
    EXPECT_EQ(f.send(0, 0x26), empty_reply(0x26)) << "read once";
    // 0x17 is 23 words: one header and 22 for the 87 bytes. The child sees the parent's length in
    // the low bits.
    EXPECT_EQ(f.send(1, 0x26), with_header(0x996617A6u, with_header(87, parent_bytes)));
    EXPECT_EQ(f.send(1, 0x26), empty_reply(0x26));

    // The parent lets its child go: the child hears 0x29.
    EXPECT_EQ(f.send(0, 0x30, {1}), empty_reply(0x30));
    // The disconnection is already known to the adapter, but the guest hears of it when it waits,
    // so 0x27 has to come before the event is taken.
    EXPECT_EQ(f.send(1, 0x27), empty_reply(0x27));
    EXPECT_EQ(f.take_event(1), 0x99660029u);
    EXPECT_EQ(f.send(1, 0x20), (Words{0x996601A0u, 0x01000000u}));
    EXPECT_EQ(f.send(0, 0x1A), empty_reply(0x1A));

    // 0x3D stops the adapter until its reset line is raised.
    EXPECT_EQ(f.send(0, 0x3D), empty_reply(0x3D));
    // The reply to 0x3D is still given in full before the adapter stops. After that a valid
    // command word gets the idle answer and changes nothing.
    EXPECT_EQ(f.port(0).stage, Domain::kStageStopped);
    EXPECT_EQ(f.transfer(0, 0x99660012u), WirelessFixture::kIdle);
    EXPECT_EQ(f.port(0).stage, Domain::kStageStopped);
}

TEST(GbaWirelessDomain, ConnectingDropsDataQueuedAsAParent) {
    WirelessFixture f(2);
    f.login(0);
    f.login(1);
    f.send(0, 0x19);
    // 87 bytes are fine for a parent but far above the 16 a child may send, which is why
    // connecting has to drop them.
    EXPECT_EQ(f.send(0, 0x24, with_header(87, packed_bytes(87, 1))), empty_reply(0x24));
    f.send(0, 0x1C);  // leaves hosting, still a parent with its data
    f.send(1, 0x19);
    EXPECT_EQ(f.send(0, 0x1F, {0x6001}), empty_reply(0x1F));
    ASSERT_EQ(f.port(0).parent, 1);
    // Had the length stayed at 87, the delivery would copy it into a slot of 16 bytes at the new
    // parent.
    EXPECT_EQ(f.port(0).send_length, 0);
    EXPECT_FALSE(f.port(0).has_send_data);

    f.send(1, 0x37);
    // Twice the 4,096-cycle delay, so a delivery started by 0x37 has certainly been made before
    // the slot is checked.
    f.tick(8192);
    EXPECT_EQ(f.port(1).child_lengths[0], 0) << "nothing reaches the parent's 16-byte slot";
    std::string error;
    // The loader refuses a child with more than 16 bytes to send, so accepting its own blob
    // confirms that the state is consistent.
    EXPECT_TRUE(f.domain.load_state(f.domain.save_state(), &error)) << error;
}

TEST(GbaWirelessDomain, AParentWithChildrenCannotConnect) {
    WirelessFixture f(3);
    for (u64 i = 0; i < 3; ++i) f.login(i);
    f.associate(0, 1);
    f.send(2, 0x19);
    // Searching ends the hosting but keeps the child, so adapter 0 is a parent that tries to
    // become a child.
    f.send(0, 0x1C);
    EXPECT_EQ(f.send(0, 0x1F, {0x6002}), error_reply(1));
    // The refusal must leave both sides as they were: adapter 0 keeps its child, and the host it
    // asked for gains none.
    EXPECT_EQ(f.port(0).children[0], 1);
    EXPECT_EQ(f.port(0).parent, -1);
    EXPECT_EQ(f.port(2).children[0], -1);
    std::string error;
    EXPECT_TRUE(f.domain.load_state(f.domain.save_state(), &error)) << error;

    // Released by 0x10 first, it may join.
    f.send(0, 0x10);
    // The released child has its event queued and receives it by waiting.
    f.send(1, 0x27);
    EXPECT_EQ(f.take_event(1), 0x99660029u);
    f.send(0, 0x1C);
    EXPECT_EQ(f.send(0, 0x1F, {0x6002}), empty_reply(0x1F));
    EXPECT_EQ(f.port(0).parent, 2);
}

TEST(GbaWirelessDomain, ResettingAParentDisconnectsItsChildrenWithAnEvent) {
    WirelessFixture f(3);
    for (u64 i = 0; i < 3; ++i) f.login(i);
    f.associate(0, 1);
    f.send(2, 0x1C);
    f.send(2, 0x1F, {0x6000});
    ASSERT_EQ(f.port(2).slot, 1);
    // Child 1 waits and child 2 does not, so one reset shows both ways an event reaches a child:
    // at once or queued.
    f.send(1, 0x27);
    f.bus(0).write16(WirelessFixture::kRcnt, 0x8022);
    // The children's own records must be cleared as well. A child still naming a parent that has
    // no entry for it would be refused by the loader.
    EXPECT_EQ(f.port(1).parent, -1);
    EXPECT_EQ(f.port(2).parent, -1);
    EXPECT_TRUE(f.port(2).event_pending) << "queued until the child waits";
    EXPECT_EQ(f.take_event(1), 0x99660029u);
}

// ---- trace ----

TEST(GbaWirelessDomain, TraceLineIsPrintedWhileTheVariableIsSet) {
    WirelessFixture f(1);
    f.login(0);
    ::setenv("GBA_RFU_TRACE", "", 1);
    // The capture begins after the login, so the expected text holds the lines of the two commands
    // below and nothing earlier.
    testing::internal::CaptureStderr();
    f.send(0, 0x12);
    f.send(0, 0x1A);
    const std::string traced = testing::internal::GetCapturedStderr();
    ::unsetenv("GBA_RFU_TRACE");
    // 1,536 is six transfers of 256 cycles, and 2,304 is nine: the three between are the two reply
    // words of 0x12 and the next command word. Under reply, the header is not counted, so 0x12
    // shows 1 and the refused 0x1A shows 0 with error 1.
    const std::string expect = "rfu adapter=0 cycle=1536 cmd=12 words=0 reply=1 error=0 parent=-1 slot=255\n"
                               "rfu adapter=0 cycle=2304 cmd=1a words=0 reply=0 error=1 parent=-1 slot=255\n";
    EXPECT_EQ(traced, expect);

    // The same domain goes quiet as soon as the variable is removed, so its value must not be read
    // once and kept.
    testing::internal::CaptureStderr();
    f.send(0, 0x12);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

}  // namespace
