/*
 * Joins two emulated consoles by a GbaLinkHub and plays serial transfers between them, in
 * multi-player and normal mode, with register values and durations worked out by hand. A test
 * writes SIOCNT and RCNT through a console's bus, the hub starts, joins, refuses or cancels a
 * transfer, and tick_sio moves each console's own serial clock until both stand at the end and the
 * data arrives. The two clocks must agree when a transfer starts, and a console may not run past
 * its end. The last tests cover the hub's saved blob: its layout, resuming in the middle of a
 * transfer, and refusing contradictory contents.
 */
#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "gba/io.h"
#include "gba/link_hub.h"
#include "io_fixture.h"
#include "support/expect_message.h"

namespace {

constexpr u32 kIo = 0x04000000;
constexpr u32 kSiomulti0 = 0x120;
constexpr u32 kSiomulti1 = 0x122;
constexpr u32 kSiomulti2 = 0x124;
constexpr u32 kSiomulti3 = 0x126;
constexpr u32 kSiocnt = 0x128;
constexpr u32 kSend = 0x12A;
constexpr u32 kRcnt = 0x134;
constexpr u16 kIrqSerial = 0x0080;

// Two consoles on one cable, their serial ports ticked by hand. The hub is destroyed first,
// as the session destroys it, so each endpoint unplugs from a live I/O block.
struct Cable {
    // Members are destroyed in reverse order of declaration, so this has to stay above the hub for
    // the hub to go first.
    IoFixture consoles[2];
    gba::GbaLinkHub hub{2};

    Cable() {
        for (u64 i = 0; i < 2; ++i) consoles[i].io.set_serial_device(&hub.endpoint(i));
    }

    void write(int port, u32 offset, u16 value) { consoles[port].bus.write16(kIo + offset, value); }
    u16 read(int port, u32 offset) { return consoles[port].bus.read16(kIo + offset); }
    u16 irq(int port) const { return consoles[port].io.if_reg(); }
    // The consoles run one after the other, so for a moment the first is ahead of the second. A
    // transfer ends when the last clock reaches its end. With one in flight, a tick may go up to
    // that cycle but not beyond it, which is why the tests use exact durations.
    void tick(u32 cycles) {
        for (IoFixture& c : consoles) c.io.tick_sio(cycles);
    }
    // Both ports' RCNT in serial mode, SIOCNT untouched (normal mode after reset).
    void serial_mode() {
        // RCNT is 0x8000 after reset, which is general-purpose mode; clearing it hands the port to
        // SIOCNT.
        for (int p = 0; p < 2; ++p) write(p, kRcnt, 0x0000);
    }
    // Both ports in multi-player mode at this baud index, serial interrupts enabled.
    void multiplayer(u16 baud) {
        for (int p = 0; p < 2; ++p) {
            write(p, kRcnt, 0x0000);
            // 0x2000 selects multi-player mode and 0x4000 enables the serial interrupt; the baud
            // index sits in the low two bits. Bit 7, the start bit, is left clear.
            write(p, kSiocnt, static_cast<u16>(0x6000 | baud));
        }
    }
};

// ---- transfers and registers ----

struct EdgeCase {
    const char* what;
    std::function<void(Cable&)> run;
};

const EdgeCase kEdgeCases[] = {
    {"multi-player at baud 3: busy for 5,755 cycles, then both hold both sends",
     [](Cable& c) {
         c.multiplayer(3);
         c.write(0, kSend, 0x1111);
         c.write(1, kSend, 0x2222);
         // The mode and baud as before plus 0x80, the start bit. The parent's write makes both
         // ports busy.
         c.write(0, kSiocnt, 0x6083);
         for (int p = 0; p < 2; ++p) EXPECT_NE(c.read(p, kSiocnt) & 0x80, 0) << p;
         // One cycle short of the end, to show that neither data nor interrupt comes early.
         c.tick(5754);
         for (int p = 0; p < 2; ++p) {
             EXPECT_NE(c.read(p, kSiocnt) & 0x80, 0) << p;
             EXPECT_EQ(c.irq(p), 0) << p;
         }
         EXPECT_EQ(c.consoles[0].io.cycles_until_next_sio_event(), 1u);
         c.tick(1);
         for (int p = 0; p < 2; ++p) {
             EXPECT_EQ(c.read(p, kSiocnt) & 0x80, 0) << p;
             EXPECT_EQ(c.read(p, kSiomulti0), 0x1111) << p;
             EXPECT_EQ(c.read(p, kSiomulti1), 0x2222) << p;
             // Slots without a console read as all ones.
             EXPECT_EQ(c.read(p, kSiomulti2), 0xFFFF) << p;
             EXPECT_EQ(c.read(p, kSiomulti3), 0xFFFF) << p;
             EXPECT_EQ(c.irq(p), kIrqSerial) << p;
         }
         // With the transfer over there is no event to wait for, and 0xFFFFFFFF says so.
         EXPECT_EQ(c.consoles[1].io.cycles_until_next_sio_event(), 0xFFFFFFFFu);
     }},
    {"multi-player without interrupt enable: data but no interrupt",
     [](Cable& c) {
         c.multiplayer(1);
         // Drops 0x4000, the interrupt enable, but keeps the mode and baud, so the child still
         // takes part.
         c.write(1, kSiocnt, 0x2001);
         c.write(0, kSiocnt, 0x6081);
         c.tick(16241);
         EXPECT_EQ(c.irq(0), kIrqSerial);
         EXPECT_EQ(c.irq(1), 0);
         EXPECT_EQ(c.read(1, kSiomulti1), 0xFFFF) << "the child's send was never written";
     }},
    {"a child's start write starts nothing",
     [](Cable& c) {
         c.multiplayer(3);
         c.write(1, kSiocnt, 0x6083);
         EXPECT_FALSE(c.hub.transfer_active());
         // The start bit is not kept in the child's register either.
         EXPECT_EQ(c.read(1, kSiocnt) & 0x80, 0);
     }},
    {"a parent's start while the child is not in multi-player mode starts nothing",
     [](Cable& c) {
         c.write(0, kRcnt, 0x0000);
         c.write(0, kSiocnt, 0x6003);
         // The child's SIOCNT is still 0, so it is in normal mode and the parent has no ready
         // partner.
         c.write(1, kRcnt, 0x0000);
         c.write(0, kSiocnt, 0x6083);
         EXPECT_FALSE(c.hub.transfer_active());
         EXPECT_EQ(c.read(0, kSiocnt), 0x6003) << "not ready, not busy";
     }},
    {"SI, ready and the port number in SIOCNT and RCNT",
     [](Cable& c) {
         c.multiplayer(2);
         // The written 0x6002 gains status bits on reading. The parent adds ready (0x08). The
         // child adds SI (0x04), ready (0x08) and port number 1 (0x10), which makes 0x601E.
         EXPECT_EQ(c.read(0, kSiocnt), 0x600A);
         EXPECT_EQ(c.read(1, kSiocnt), 0x601E);
         // The ports differ in bit 2, the SI line, as they do in SIOCNT. Bit 0 is high while idle
         // and falls during a transfer.
         EXPECT_EQ(c.read(0, kRcnt), 0x0003);
         EXPECT_EQ(c.read(1, kRcnt), 0x0007);
         c.write(0, kSiocnt, 0x6082);
         EXPECT_EQ(c.read(0, kRcnt), 0x0002) << "busy";
     }},
    {"normal 8-bit at 2 MHz: the child gets the parent's byte, the parent all ones",
     [](Cable& c) {
         c.serial_mode();
         c.write(0, kSend, 0xAA5A);
         c.write(1, kSend, 0xBB3C);
         // The child arms first, with its start bit set and the clock bit clear, so it waits for
         // the parent's clock instead of starting a transfer itself.
         c.write(1, kSiocnt, 0x4080);
         // Bit 0 makes the parent drive the clock and bit 1 picks 2 MHz, or 8 cycles per bit: 8
         // bits take 64 cycles.
         c.write(0, kSiocnt, 0x4083);
         c.tick(63);
         EXPECT_NE(c.read(1, kSiocnt) & 0x80, 0);
         c.tick(1);
         // An 8-bit transfer replaces the low byte alone, so 0xBB3C becomes 0xBB5A and the upper
         // byte stays.
         EXPECT_EQ(c.read(1, kSend), 0xBB5A);
         EXPECT_EQ(c.read(0, kSend), 0xAAFF);
         for (int p = 0; p < 2; ++p) {
             EXPECT_EQ(c.read(p, kSiocnt) & 0x80, 0) << p;
             EXPECT_EQ(c.irq(p), kIrqSerial) << p;
         }
     }},
    {"normal 32-bit at 256 kHz: 2,048 cycles, SIODATA32 shifted",
     [](Cable& c) {
         c.serial_mode();
         // 0x1000 selects 32-bit length. It is set before the data because the 32-bit data
         // register shares its address with the multi-player slots.
         c.write(0, kSiocnt, 0x1001);
         c.write(1, kSiocnt, 0x1000);
         c.consoles[0].bus.write32(kIo + kSiomulti0, 0x12345678);
         c.consoles[1].bus.write32(kIo + kSiomulti0, 0x9ABCDEF0);
         c.write(1, kSiocnt, 0x1080);
         c.write(0, kSiocnt, 0x1081);
         // 256 kHz is 64 cycles per bit, so 32 bits take 2,048 cycles.
         EXPECT_EQ(c.consoles[0].io.cycles_until_next_sio_event(), 2048u);
         c.tick(2048);
         EXPECT_EQ(c.consoles[1].bus.read32(kIo + kSiomulti0), 0x12345678u);
         EXPECT_EQ(c.consoles[0].bus.read32(kIo + kSiomulti0), 0xFFFFFFFFu);
         // 0x4000 was not set in this case, so the transfer ends without an interrupt.
         EXPECT_EQ(c.irq(0), 0);
     }},
    {"normal mode: a child without its start bit receives nothing",
     [](Cable& c) {
         c.serial_mode();
         c.write(0, kSend, 0x0042);
         c.write(1, kSend, 0x0017);
         // Interrupts are enabled but the start bit is clear, so the child is not a participant.
         // The parent still runs its full 512 cycles, shifts in ones and gets its own interrupt.
         c.write(1, kSiocnt, 0x4000);
         c.write(0, kSiocnt, 0x4081);
         c.tick(512);
         EXPECT_EQ(c.read(1, kSend), 0x0017);
         EXPECT_EQ(c.read(1, kSiocnt) & 0x80, 0);
         EXPECT_EQ(c.irq(1), 0);
         EXPECT_EQ(c.read(0, kSend), 0x00FF);
         EXPECT_EQ(c.irq(0), kIrqSerial);
     }},
    {"normal mode: the child's SI is the parent's SO",
     [](Cable& c) {
         c.serial_mode();
         c.write(0, kSiocnt, 0x0000);
         EXPECT_EQ(c.read(1, kSiocnt) & 0x4, 0);
         EXPECT_EQ(c.read(0, kSiocnt) & 0x4, 0x4);
         // Bit 3 is the parent's SO level, and the child sees it as SI in bit 2. The parent's own
         // SI reads high while the child leaves its SO low, so the link goes one way.
         c.write(0, kSiocnt, 0x0008);
         EXPECT_EQ(c.read(1, kSiocnt) & 0x4, 0x4);
     }},
    {"a mode change on the child mid multi-player transfer cancels it",
     [](Cable& c) {
         c.multiplayer(3);
         c.write(0, kSiocnt, 0x6083);
         c.tick(100);
         // Clears bit 13, so the child leaves multi-player mode while the transfer is in flight.
         c.write(1, kSiocnt, 0x4003);
         EXPECT_FALSE(c.hub.transfer_active());
         // Well past the 5,755 cycles the transfer would have taken. A transfer still pending
         // would show up here as an interrupt or a thrown error.
         c.tick(10000);
         EXPECT_EQ(c.irq(0) | c.irq(1), 0);
         EXPECT_EQ(c.read(0, kSiomulti0), 0xFFFF);
     }},
    {"an RCNT mode change mid normal transfer cancels it and clears the start bits",
     [](Cable& c) {
         c.serial_mode();
         c.write(1, kSiocnt, 0x4080);
         c.write(0, kSiocnt, 0x4081);
         // Back to general-purpose mode on the child. Both start bits must fall, the parent's too,
         // or its program would wait for a transfer that no longer exists.
         c.write(1, kRcnt, 0x8000);
         EXPECT_FALSE(c.hub.transfer_active());
         EXPECT_EQ(c.hub.port(0).siocnt & 0x80, 0);
         EXPECT_EQ(c.hub.port(1).siocnt & 0x80, 0);
         c.tick(1000);
         EXPECT_EQ(c.irq(0) | c.irq(1), 0);
     }},
    {"a participant clearing its start bit cancels a normal transfer",
     [](Cable& c) {
         c.serial_mode();
         c.write(1, kSiocnt, 0x4080);
         c.write(0, kSiocnt, 0x4083);
         // Same mode and length, just without the start bit, which is enough to withdraw.
         c.write(1, kSiocnt, 0x4000);
         EXPECT_FALSE(c.hub.transfer_active());
         EXPECT_EQ(c.hub.port(0).siocnt & 0x80, 0);
     }},
    {"unplugging a console cancels the transfer",
     [](Cable& c) {
         c.multiplayer(0);
         c.write(0, kSiocnt, 0x6080);
         // A null device unplugs the console. The hub is then no longer ready, as one of its ports
         // is empty.
         c.consoles[1].io.set_serial_device(nullptr);
         EXPECT_FALSE(c.hub.transfer_active());
         EXPECT_FALSE(c.hub.ready());
     }},
};

TEST(GbaLinkHub, EdgeCases) {
    for (const EdgeCase& e : kEdgeCases) {
        SCOPED_TRACE(e.what);
        Cable c;
        e.run(c);
    }
}

TEST(GbaLinkHub, ConstructionAndPortChecks) {
    // One port too few, none, and one too many; the constructor has to throw before the hub can be
    // used.
    for (u64 ports : {0u, 1u, 5u}) {
        try {
            gba::GbaLinkHub hub(ports);
            ADD_FAILURE() << ports;
        } catch (const std::invalid_argument& e) {
            EXPECT_STREQ(e.what(), "GBA cable requires two to four ports");
        }
    }
    gba::GbaLinkHub hub(3);
    EXPECT_EQ(hub.port_count(), 3u);
    EXPECT_EQ(hub.port(1).rcnt, 0x8000);
    EXPECT_FALSE(hub.endpoint(2).plugged());
    try {
        // Three ports have indexes 0 to 2, so the port count itself is the first index out of
        // range.
        hub.cycle(3);
        ADD_FAILURE();
    } catch (const std::out_of_range& e) {
        EXPECT_STREQ(e.what(), "GBA cable port");
    }
    EXPECT_THROW(hub.endpoint(3), std::out_of_range);
}

// ---- violations ----

// A blob of a two-port hub with every field given: tests place clocks and transfers with it.
std::vector<u8> blob_with_clocks(gba::GbaLinkHub& hub, u64 clock) {
    std::vector<u8> blob = hub.save_state();
    // The blob has 55 bytes of common fields and then 23 per port. A port's clock follows its
    // one-byte plugged flag, low byte first, so port 1's clock starts at 55 + 23 + 1 = 79.
    for (u64 i = 0; i < 2; ++i)
        for (int b = 0; b < 8; ++b) blob[55 + 23 * i + 1 + b] = static_cast<u8>(clock >> (8 * b));
    return blob;
}

TEST(GbaLinkHub, RendezvousConflictAndOverflowMessages) {
    {
        Cable c;
        c.multiplayer(3);
        // Puts the child 4 cycles ahead. A start gives both ports one common end cycle, so it is
        // refused while their clocks differ.
        c.consoles[1].io.tick_sio(4);
        expect_message<std::logic_error>([&] { c.write(0, kSiocnt, 0x6083); }, "SIO start requires a session rendezvous");
        EXPECT_EQ(c.hub.port(0).siocnt, 0x6003) << "the write is taken back";
    }
    {
        Cable c;
        c.serial_mode();
        c.consoles[0].io.tick_sio(4);
        // Here port 1 sets the clock bit and would drive the transfer; the rule of equal clocks
        // holds for it too.
        expect_message<std::logic_error>([&] { c.write(1, kSiocnt, 0x0081); },
                                         "normal serial start requires a session rendezvous");
    }
    {
        Cable c;
        c.write(0, kRcnt, 0x0000);
        c.write(1, kRcnt, 0x0000);
        c.write(0, kSiocnt, 0x0083);
        c.tick(63);
        // The transfer ends at cycle 64 and both clocks stand at 63. Two more cycles would carry
        // port 0 to 65, past an end that has not been handled.
        expect_message<std::logic_error>([&] { c.consoles[0].io.tick_sio(2); }, "GBA crossed an unprocessed cable event");
    }
    {
        Cable c;
        c.write(0, kRcnt, 0x0000);
        // Both mode bits set is accepted as long as no start is asked for. The start bit in this
        // mode throws, and the message gives both registers in hex.
        c.write(0, kSiocnt, 0x3000);
        c.write(1, kRcnt, 0x0000);
        expect_message<std::logic_error>([&] { c.write(0, kSiocnt, 0x3080); },
                                         "unqualified serial start: SIOCNT=3080 RCNT=0000");
    }
    {
        // A normal transfer that the child alone drives (as a loaded state can hold): the
        // parent's own start of another length conflicts, one of the same length joins.
        for (bool same : {false, true}) {
            Cable c;
            c.serial_mode();
            std::vector<u8> blob = c.hub.save_state();
            blob[12] = 1;                 // active
            blob[13] = 64;                // end
            blob[21] = 8;                 // width
            blob[22] = 2;                 // port 1 takes part
            blob[55 + 23 + 9] = 0x83;     // port 1 SIOCNT: 8-bit 2 MHz, start
            // The edited blob must pass the hub's checks: 8 bits at 2 MHz last 64 cycles, which
            // fits start 0 and end 64, and port 1 has its start bit set.
            ASSERT_TRUE(c.hub.load_state(blob, nullptr));
            if (same) {
                // 0x0083 gives the same 64 cycles and so the same end, and port 0 can join. 0x0081
                // below is 256 kHz, or 512 cycles, and clashes with the end already fixed.
                c.write(0, kSiocnt, 0x0083);
                c.tick(64);
                EXPECT_EQ(c.hub.port(0).siocnt & 0x80, 0) << "port 0 joined and completed";
            } else {
                expect_message<std::logic_error>([&] { c.write(0, kSiocnt, 0x0081); }, "conflicting serial clock drivers");
            }
        }
    }
    {
        Cable c;
        // Both clocks stand at 2^64 - 11, so 11 more cycles would wrap to 0. The starts below fail
        // for the same reason: their end cycle would not fit in 64 bits.
        ASSERT_TRUE(c.hub.load_state(blob_with_clocks(c.hub, ~u64{0} - 10), nullptr));
        expect_message<std::overflow_error>([&] { c.consoles[0].io.tick_sio(11); }, "GBA serial cycle overflow");
        c.multiplayer(0);
        expect_message<std::overflow_error>([&] { c.write(0, kSiocnt, 0x6080); }, "GBA cable cycle overflow");
        // Leaves multi-player mode on both ports, so the next start goes down the normal-mode path
        // with its own message.
        for (int p = 0; p < 2; ++p) c.write(p, kSiocnt, 0x0000);
        expect_message<std::overflow_error>([&] { c.write(0, kSiocnt, 0x0081); }, "normal serial cycle overflow");
    }
}

TEST(GbaLinkHub, SafeLookahead) {
    struct Row {
        bool multiplayer;
        u16 baud;
        u32 budget;
        u32 expect;
    };
    // A whole multi-player transfer bounds the multi-player rows: 5,755 - 1 = 5,754 cycles at baud
    // 3. Ports left as after reset are held to 63, one less than the shortest normal transfer of
    // 64 cycles. A small multi-player budget of 10 still gives 63, so the result can exceed the
    // budget.
    constexpr Row kRows[] = {
        {true, 3, 1000, 1000}, {true, 0, 1000, 1000}, {true, 3, 10, 63},   {true, 3, 100000, 5754},
        {true, 0, 100000, 63426}, {false, 0, 10, 10}, {false, 0, 1000, 63}, {false, 3, 0, 0},
    };
    for (const Row& r : kRows) {
        SCOPED_TRACE(testing::Message() << r.multiplayer << " baud " << r.baud << " budget " << r.budget);
        Cable c;
        if (r.multiplayer) c.multiplayer(r.baud);
        EXPECT_EQ(c.hub.safe_lookahead(r.budget), r.expect);
    }
}

// ---- the state record ----

TEST(GbaLinkHub, IdleBlobRoundTrips) {
    Cable c;
    const std::vector<u8> blob = c.hub.save_state();
    // 55 common bytes and two ports of 23 make 101.
    ASSERT_EQ(blob.size(), 101u);
    EXPECT_EQ(std::string(blob.begin(), blob.begin() + 4), "GLNK");
    EXPECT_EQ(blob[4], 2);
    EXPECT_EQ(blob[8], 2);
    EXPECT_EQ(blob[55], 1) << "port 0 plugged";
    // A successful load must not touch the error text, so the string starts with a marker.
    std::string error = "untouched";
    ASSERT_TRUE(c.hub.load_state(blob, &error));
    EXPECT_EQ(error, "untouched");
    EXPECT_EQ(c.hub.save_state(), blob);
}

// Saves mid-transfer, reloads into a second cable and finishes both: they end alike.
void expect_resumes_alike(const std::function<void(Cable&)>& begin, u32 done_after) {
    Cable original;
    begin(original);
    Cable copy;
    // The copy's registers come from the blob; its I/O blocks need only the interrupt enable.
    ASSERT_TRUE(copy.hub.load_state(original.hub.save_state(), nullptr));
    original.tick(done_after);
    copy.tick(done_after);
    EXPECT_FALSE(copy.hub.transfer_active());
    // Comparing whole blobs covers clocks, registers and received data in one step.
    EXPECT_EQ(copy.hub.save_state(), original.hub.save_state());
    for (int p = 0; p < 2; ++p) EXPECT_EQ(copy.irq(p), original.irq(p)) << p;
}

TEST(GbaLinkHub, BlobsSavedMidTransferCompleteAsTheOriginal) {
    expect_resumes_alike(
        [](Cable& c) {
            c.multiplayer(2);
            c.write(0, kSend, 0x0102);
            c.write(1, kSend, 0x0304);
            c.write(0, kSiocnt, 0x6082);
            // Two ports at baud 2 take 10,998 cycles, so 5,998 remain after this save point.
            c.tick(5000);
        },
        10998 - 5000);
    expect_resumes_alike(
        [](Cable& c) {
            c.serial_mode();
            c.write(0, kSend, 0x00C3);
            c.write(1, kSiocnt, 0x4080);
            c.write(0, kSiocnt, 0x4081);
            // 8 bits at 256 kHz take 512 cycles, of which 312 are left.
            c.tick(200);
        },
        312);
}

// Byte offsets of the blob's fields.
constexpr size_t kActive = 12, kEnd = 13, kWidth = 21, kParticipants = 22, kStartAt = 23, kNormalData = 31;
// Gives the place of a field within one port's 23 bytes: port 1's SIOCNT is at 55 + 23 + 9 = 87.
constexpr size_t port_field(size_t port, size_t field) { return 55 + 23 * port + field; }
constexpr size_t kPlugged = 0, kClock = 1, kPortSiocnt = 9, kPortRcnt = 11;

// Stores the low byte first, as the blob does, so 513 becomes 1 and 2 followed by zeros.
void put(std::vector<u8>& blob, size_t at, u64 value, int bytes) {
    for (int b = 0; b < bytes; ++b) blob[at + b] = static_cast<u8>(value >> (8 * b));
}

TEST(GbaLinkHub, RefusedBlobsLeaveTheHubUnchanged) {
    // A normal 8-bit transfer at 256 kHz in flight: start 0, end 512, port 1 taking part.
    Cable c;
    c.serial_mode();
    c.write(1, kSiocnt, 0x0080);
    c.write(0, kSiocnt, 0x0081);
    // Both clocks stand at 100 in this base blob, which the edits of start and end below have to
    // respect.
    c.tick(100);
    const std::vector<u8> normal = c.hub.save_state();
    Cable m;
    m.multiplayer(0);
    m.write(0, kSiocnt, 0x6080);
    m.tick(100);
    // In a multi-player blob the width is 0, and the participants, start cycle and normal data
    // must then be 0 as well.
    const std::vector<u8> multi = m.hub.save_state();

    struct Row {
        const char* what;
        const std::vector<u8>* base;
        std::function<void(std::vector<u8>&)> edit;
        bool accepted;
    };
    // An edit either breaks one rule of the record or moves a value to the edge of what is
    // allowed. Where one change would break a second rule, the edit adjusts the other fields too,
    // so that the refusal comes from the rule named in the row.
    const Row kRows[] = {
        {"unchanged normal", &normal, [](std::vector<u8>&) {}, true},
        {"unchanged multi-player", &multi, [](std::vector<u8>&) {}, true},
        {"one byte long", &normal, [](std::vector<u8>& b) { b.push_back(0); }, false},
        {"one byte short", &normal, [](std::vector<u8>& b) { b.pop_back(); }, false},
        {"magic", &normal, [](std::vector<u8>& b) { b[3] = 'X'; }, false},
        {"version 1", &normal, [](std::vector<u8>& b) { b[4] = 1; }, false},
        {"port count 3", &normal, [](std::vector<u8>& b) { b[8] = 3; }, false},
        {"plugged flag", &normal, [](std::vector<u8>& b) { b[port_field(1, kPlugged)] = 0; }, false},
        {"width 16", &normal, [](std::vector<u8>& b) { b[kWidth] = 16; }, false},
        {"width 0 with participants", &multi, [](std::vector<u8>& b) { b[kParticipants] = 1; }, false},
        {"width 0 with a start cycle", &multi, [](std::vector<u8>& b) { b[kStartAt] = 1; }, false},
        {"width 0 with normal data", &multi, [](std::vector<u8>& b) { b[kNormalData + 15] = 1; }, false},
        {"normal transfer not active", &normal, [](std::vector<u8>& b) { b[kActive] = 0; }, false},
        {"no participants", &normal, [](std::vector<u8>& b) { b[kParticipants] = 0; }, false},
        {"participant beyond the ports", &normal, [](std::vector<u8>& b) { b[kParticipants] = 0x07; }, false},
        {"length 64 for 8-bit", &normal,
         [](std::vector<u8>& b) {
             put(b, kEnd, 64, 8);
             // With the end at 64, clocks of 100 would lie past it and the blob would be refused
             // for that. Setting them to 10 leaves the shorter length as the thing tested.
             put(b, port_field(0, kClock), 10, 8);
             put(b, port_field(1, kClock), 10, 8);
         },
         true},
        {"length 65", &normal, [](std::vector<u8>& b) { put(b, kEnd, 65, 8); }, false},
        {"end at the start", &normal,
         [](std::vector<u8>& b) {
             put(b, kEnd, 0, 8);
             b[kActive] = 1;
         },
         false},
        {"clock at the end", &normal, [](std::vector<u8>& b) { put(b, port_field(1, kClock), 512, 8); }, true},
        {"clock past the end", &normal, [](std::vector<u8>& b) { put(b, port_field(1, kClock), 513, 8); }, false},
        {"every clock at the end", &normal,
         [](std::vector<u8>& b) {
             // One clock at the end is legal, because that console is waiting for the other. With
             // both there the transfer would already have completed, so it cannot still be active.
             put(b, port_field(0, kClock), 512, 8);
             put(b, port_field(1, kClock), 512, 8);
         },
         false},
        {"participant clock before the start", &normal,
         [](std::vector<u8>& b) {
             // Start and end move together, which keeps the length at 512. Port 0's clock of 100
             // stays valid, so port 1's clock of 0 is the one fault.
             put(b, kStartAt, 1, 8);
             put(b, kEnd, 513, 8);
             put(b, port_field(1, kClock), 0, 8);
         },
         false},
        {"participant in general-purpose mode", &normal, [](std::vector<u8>& b) { b[port_field(1, kPortRcnt) + 1] = 0x80; },
         false},
        {"participant in multi-player mode", &normal, [](std::vector<u8>& b) { b[port_field(1, kPortSiocnt) + 1] = 0x20; },
         false},
        {"participant without its start bit", &normal, [](std::vector<u8>& b) { b[port_field(1, kPortSiocnt)] = 0x00; },
         false},
        {"participant of another length", &normal, [](std::vector<u8>& b) { b[port_field(1, kPortSiocnt) + 1] = 0x10; },
         false},
        {"multi-player port out of multi-player mode", &multi,
         [](std::vector<u8>& b) { b[port_field(1, kPortSiocnt) + 1] = 0x00; }, false},
        {"active 2", &multi, [](std::vector<u8>& b) { b[kActive] = 2; }, false},
        {"idle with an end", &multi,
         [](std::vector<u8>& b) {
             // An idle hub has no end cycle, so the leftover 5 contradicts the cleared active
             // flag.
             b[kActive] = 0;
             put(b, kEnd, 5, 8);
         },
         false},
        {"active with end 0", &multi, [](std::vector<u8>& b) { put(b, kEnd, 0, 8); }, false},
    };
    for (const Row& r : kRows) {
        SCOPED_TRACE(r.what);
        // A new cable per row, with both ports plugged. The plugged flags in the blob must match
        // it, since a load does not change the wiring.
        Cable target;
        const std::vector<u8> before = target.hub.save_state();
        // Edited as a copy, because later rows start from the same base.
        std::vector<u8> blob = *r.base;
        r.edit(blob);
        std::string error;
        EXPECT_EQ(target.hub.load_state(blob, &error), r.accepted);
        if (r.accepted) {
            EXPECT_EQ(target.hub.save_state(), blob);
            continue;
        }
        EXPECT_EQ(error, "invalid cable snapshot or wiring mismatch");
        // The checks must finish before anything is stored, or a refused blob would leave the hub
        // half loaded.
        EXPECT_EQ(target.hub.save_state(), before);
        // The error text is optional on the failing path as well.
        EXPECT_FALSE(target.hub.load_state(blob, nullptr));
    }
}

}  // namespace
