// The wireless adapters' state record: its size, exact round trips mid-exchange, and every
// load rule at its edge with its message, the domain untouched by a refused load.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "wireless_fixture.h"

namespace {

using Blob = std::vector<u8>;
using Words = std::vector<u32>;

// Byte offsets inside one adapter's record.
enum Field : u32 {
    // Clocks and cycle times take eight bytes each, little-endian. The tests use these offsets to
    // damage one field at a time, so they must follow any change in the record's layout.
    kClock = 0,
    // Checked while the adapter is armed: the end may equal the clock but not lie before it.
    kTransferEnd = 8,
    // Zero means that no delivery is pending. Any other value must be at or after the adapter's
    // clock.
    kDeliveryTime = 16,
    // Bit 7 is the start bit that an armed adapter must have: 0x1083 is accepted and 0x1003 is
    // not.
    kSiocnt = 52,
    kAdapterId = 58,
    kLoginStep = 60,
    kWordCount = 62,
    // How far the index may go depends on the stage: below the count in stage 2, up to the count
    // in stage 3, and up to one past it in stage 0, which the plain cases use.
    kWordIndex = 64,
    kStage = 66,
    kArmed = 68,
    kHostActive = 72,
    kHosting = 73,
    kHasSendData = 76,
    kMaxChildren = 78,
    kSlot = 79,
    // A signed 32-bit adapter index, with -1 (0xFFFFFFFF) for no parent. Its value decides which
    // length limits apply: a child may send 16 bytes and hold 87, while an adapter without a
    // parent may send 87.
    kParent = 80,
    // Four signed 32-bit adapter indexes, one for each slot, so kChildren + 8 is slot 2 and
    // kChildren + 12 is slot 3. An empty slot holds -1.
    kChildren = 84,
    kSendData = 1144,
    kSendLength = 1382,
    kRecvLength = 1383,
    // One byte for each of the four slots. They end the record at 1,388 bytes, the stride from one
    // adapter to the next.
    kChildLengths = 1384,
};

// The 12 skipped bytes are the header: magic, version and adapter count. With records of 1,388
// bytes, field 80 of adapter 2 is at 12 + 2,776 + 80 = 2,868.
u64 at(u64 adapter, u32 field) { return 12 + gba::GbaWirelessDomain::kRecordBytes * adapter + field; }

// Writes the low byte first, as the record stores it: 0x1083 at width 2 becomes 83 10. The caller
// must keep offset + width inside the blob, since nothing is checked here.
void put(Blob& b, u64 offset, u32 width, u64 value) {
    for (u32 k = 0; k < width; ++k) b[offset + k] = static_cast<u8>(value >> (8 * k));
}
void set(Blob& b, u64 adapter, u32 field, u32 width, u64 value) { put(b, at(adapter, field), width, value); }
u64 get(const Blob& b, u64 adapter, u32 field, u32 width) {
    u64 v = 0;
    // Runs from the highest byte down, so each step shifts the earlier bytes up. Testing k before
    // the decrement lets the unsigned counter stop after byte 0.
    for (u32 k = width; k-- > 0;) v = (v << 8) | b[at(adapter, field) + k];
    return v;
}

// Adapter 1 hosts; adapter 0 joined in slot 0 and adapter 2 in slot 1.
void two_children(WirelessFixture& f) {
    // The join order fixes the slots: adapter 0 connects first and takes slot 0, then adapter 2
    // searches, names host 0x6001 and takes slot 1. The load cases rely on this arrangement. A
    // failed ASSERT leaves this helper but not the test that called it.
    for (u64 i = 0; i < 3; ++i) f.login(i);
    f.associate(1, 0);
    f.send(2, 0x1C);
    f.send(2, 0x1F, {0x6001});
    ASSERT_EQ(f.port(2).slot, 1);
}

// A parent and a child halfway through an exchange: data queued both ways, the delivery
// not yet made, the child waiting and a guest transfer in flight.
void mid_exchange(WirelessFixture& f) {
    f.login(0);
    f.login(1);
    f.associate(0, 1);
    // The length sits in different bits of the header word: a child's from bit 8 up, a parent's in
    // the low bits. Here the child queues 16 bytes and the parent 5, whose second data word
    // carries a single byte, 0x55.
    f.send(1, 0x24, {16u << 8, 0x04030201, 0x08070605, 0x0C0B0A09, 0x100F0E0D});
    f.send(0, 0x25, {5, 0x44332211, 0x55});
    f.send(1, 0x27);
    // The word and the start bit are written by hand, not through a whole transfer, so the
    // exchange can be stopped inside the transfer. It lasts 256 cycles, and the 100 ticked below
    // leave 156 to go.
    f.bus(0).write32(WirelessFixture::kSiodata32, 0x99660026u);
    f.bus(0).write16(WirelessFixture::kSiocnt, WirelessFixture::kGuestClockStart);
    f.tick(100);
    ASSERT_TRUE(f.port(0).armed);
    ASSERT_NE(f.port(0).delivery_time, 0u);
}

// Carries the exchange through the delivery, the events and the reads.
Words finish_exchange(WirelessFixture& f) {
    // 4,096 cycles cover both the rest of the transfer in flight and the pending delivery, which
    // was set 4,096 cycles after the parent's 0x25.
    f.tick(4096);
    // The data register now holds the answer to the word that was in flight. One more idle word is
    // needed to fetch the reply header of that 0x26.
    Words out{f.bus(0).read32(WirelessFixture::kSiodata32)};
    out.push_back(f.transfer(0, WirelessFixture::kIdle));
    for (u64 i = 0; i < 2; ++i) {
        // The event has to be taken before the next command, because both adapters are waiting at
        // this point. The same order on both fixtures keeps their word lists comparable.
        out.push_back(f.take_event(i));
        for (u32 w : f.send(i, 0x26)) out.push_back(w);
    }
    return out;
}

TEST(GbaWirelessState, AFreshTwoAdapterDomainSaves2788BytesThatLoadBackUnchanged) {
    gba::GbaWirelessDomain d(2);
    const Blob blob = d.save_state();
    // 12 header bytes and two records of 1,388 make 2,788. A change in this number means that
    // blobs saved earlier no longer fit.
    ASSERT_EQ(blob.size(), 2788u);
    EXPECT_EQ(Blob(blob.begin(), blob.begin() + 12), (Blob{'G', 'R', 'F', 'U', 1, 0, 0, 0, 2, 0, 0, 0}));
    EXPECT_EQ(get(blob, 1, kAdapterId, 2), 0x6001u);
    EXPECT_EQ(get(blob, 1, kSlot, 1), 255u);
    EXPECT_EQ(get(blob, 1, kParent, 4), 0xFFFFFFFFu);
    std::string error;
    ASSERT_TRUE(d.load_state(blob, &error)) << error;
    EXPECT_EQ(d.save_state(), blob);
    EXPECT_EQ(d.port(0), gba::GbaWirelessDomain::initial_port(0));
}

TEST(GbaWirelessState, ABlobSavedMidExchangeRoundTripsAndRunsOnTheSame) {
    WirelessFixture original(2);
    mid_exchange(original);
    const Blob blob = original.domain.save_state();
    ASSERT_EQ(blob.size(), gba::GbaWirelessDomain::blob_size(2));

    // This fixture has not logged in or sent a word, so all it does afterwards comes from the
    // blob, including the half-done transfer and the pending delivery.
    WirelessFixture restored(2);
    std::string error;
    ASSERT_TRUE(restored.domain.load_state(blob, &error)) << error;
    EXPECT_EQ(restored.domain.save_state(), blob);
    for (u64 i = 0; i < 2; ++i) EXPECT_EQ(restored.port(i), original.port(i));

    // Equal bytes right after loading do not show that the state is complete, so both domains run
    // through the same steps and must give the same words and end in the same blob.
    const Words expect = finish_exchange(original);
    EXPECT_EQ(finish_exchange(restored), expect);
    // The parent's read went out before the delivery; then each side's event and data.
    const Words words = {0x80000000u, 0x996600A6u, 0x99660028u, 0x996605A6u, 16u << 8, 0x04030201, 0x08070605,
                         0x0C0B0A09, 0x100F0E0D, 0x99660028u, 0x996603A6u, 5, 0x44332211, 0x55};
    // A reply header is 0x9966, the word count, then the command plus 0x80: 0x996605A6 announces
    // five words for 0x26. The early read got 0x996600A6, no words, because its command was
    // handled before the delivery.
    EXPECT_EQ(expect, words);
    EXPECT_EQ(restored.domain.save_state(), original.domain.save_state());
}

struct LoadCase {
    const char* what;
    // A plain function pointer, so the lambdas in the table cannot capture anything. Each gets its
    // own copy of the three-adapter blob to change.
    void (*mutate)(Blob&);
    const char* message;  // "" = accepted
};

// The base blob has adapter 1 as host with adapters 0 and 2 as its children. A case that sets
// several fields does so to leave one rule broken: clearing host_active alone fails the check of
// the single record, while clearing hosting as well passes that check and fails at the
// association. Most limits come in pairs, the last accepted value and the first refused one, such
// as login_step 5 and 6.
const LoadCase kLoadCases[] = {
    // Size and identity.
    {"three bytes", [](Blob& b) { b.resize(3); }, "truncated simulation state"},
    {"a header cut short", [](Blob& b) { b.resize(11); }, "truncated simulation state"},
    {"the header alone", [](Blob& b) { b.resize(12); }, "truncated simulation state"},
    {"one byte short", [](Blob& b) { b.pop_back(); }, "truncated simulation state"},
    {"a cut inside send_data", [](Blob& b) { b.resize(at(2, kSendData) + 40); }, "truncated simulation state"},
    {"one byte over", [](Blob& b) { b.push_back(0); }, "trailing RFU state data"},
    {"another magic", [](Blob& b) { b[3] = 'X'; }, "simulation state identity mismatch"},
    {"version 2", [](Blob& b) { b[4] = 2; }, "simulation state identity mismatch"},
    {"another adapter count", [](Blob& b) { b[8] = 2; }, "simulation state identity mismatch"},
    // Booleans.
    {"armed is 2", [](Blob& b) { set(b, 0, kArmed, 1, 2); }, "invalid state boolean"},
    {"has_send_data is 255", [](Blob& b) { set(b, 2, kHasSendData, 1, 255); }, "invalid state boolean"},
    // Ranges of one record.
    {"login_step 5", [](Blob& b) { set(b, 0, kLoginStep, 1, 5); }, ""},
    {"login_step 6", [](Blob& b) { set(b, 0, kLoginStep, 1, 6); }, "invalid wireless adapter state"},
    {"word_count 255 with word_index 256",
     [](Blob& b) {
         set(b, 0, kWordCount, 2, 255);
         set(b, 0, kWordIndex, 2, 256);
     },
     ""},
    {"word_count 256", [](Blob& b) { set(b, 0, kWordCount, 2, 256); }, "invalid wireless adapter state"},
    {"word_index 257",
     [](Blob& b) {
         set(b, 0, kWordCount, 2, 255);
         set(b, 0, kWordIndex, 2, 257);
     },
     "invalid wireless adapter state"},
    {"word_index two past word_count",
     [](Blob& b) {
         set(b, 0, kWordCount, 2, 3);
         set(b, 0, kWordIndex, 2, 5);
     },
     "invalid wireless adapter state"},
    {"stage 4", [](Blob& b) { set(b, 0, kStage, 1, 4); }, ""},
    {"stage 5", [](Blob& b) { set(b, 0, kStage, 1, 5); }, "invalid wireless adapter state"},
    {"max_children 1", [](Blob& b) { set(b, 1, kMaxChildren, 1, 1); }, ""},
    {"max_children 0", [](Blob& b) { set(b, 1, kMaxChildren, 1, 0); }, "invalid wireless adapter state"},
    {"max_children 5", [](Blob& b) { set(b, 1, kMaxChildren, 1, 5); }, "invalid wireless adapter state"},
    {"replying with word_index at word_count",
     [](Blob& b) {
         set(b, 0, kStage, 1, 3);
         set(b, 0, kWordCount, 2, 2);
         set(b, 0, kWordIndex, 2, 2);
     },
     ""},
    {"replying with word_index past word_count",
     [](Blob& b) {
         set(b, 0, kStage, 1, 3);
         set(b, 0, kWordCount, 2, 2);
         set(b, 0, kWordIndex, 2, 3);
     },
     "invalid wireless adapter state"},
    {"receiving with a word still to come",
     [](Blob& b) {
         set(b, 0, kStage, 1, 2);
         set(b, 0, kWordCount, 2, 2);
         set(b, 0, kWordIndex, 2, 1);
     },
     ""},
    {"receiving with every word in",
     [](Blob& b) {
         set(b, 0, kStage, 1, 2);
         set(b, 0, kWordCount, 2, 2);
         set(b, 0, kWordIndex, 2, 2);
     },
     "invalid wireless adapter state"},
    {"parent -2", [](Blob& b) { set(b, 0, kParent, 4, 0xFFFFFFFE); }, "invalid wireless adapter state"},
    {"parent past the adapters", [](Blob& b) { set(b, 0, kParent, 4, 3); }, "invalid wireless adapter state"},
    {"a child in slot 4", [](Blob& b) { set(b, 0, kSlot, 1, 4); }, "invalid wireless adapter state"},
    {"a child sending 16 bytes", [](Blob& b) { set(b, 0, kSendLength, 1, 16); }, ""},
    {"a child sending 17 bytes", [](Blob& b) { set(b, 0, kSendLength, 1, 17); }, "invalid wireless adapter state"},
    {"a child holding 87 bytes", [](Blob& b) { set(b, 0, kRecvLength, 1, 87); }, ""},
    {"a child holding 88 bytes", [](Blob& b) { set(b, 0, kRecvLength, 1, 88); }, "invalid wireless adapter state"},
    {"a parent in a slot", [](Blob& b) { set(b, 1, kSlot, 1, 0); }, "invalid wireless adapter state"},
    {"a parent sending 87 bytes", [](Blob& b) { set(b, 1, kSendLength, 1, 87); }, ""},
    {"a parent sending 88 bytes", [](Blob& b) { set(b, 1, kSendLength, 1, 88); }, "invalid wireless adapter state"},
    {"a parent holding 88 bytes", [](Blob& b) { set(b, 1, kRecvLength, 1, 88); }, "invalid wireless adapter state"},
    {"armed with the start bit",
     [](Blob& b) {
         set(b, 1, kArmed, 1, 1);
         set(b, 1, kSiocnt, 2, 0x1083);
         set(b, 1, kTransferEnd, 8, get(b, 1, kClock, 8));
     },
     ""},
    {"armed without the start bit",
     [](Blob& b) {
         set(b, 1, kArmed, 1, 1);
         set(b, 1, kSiocnt, 2, 0x1003);
         set(b, 1, kTransferEnd, 8, get(b, 1, kClock, 8) + 256);
     },
     "invalid wireless adapter state"},
    {"armed with its end passed",
     [](Blob& b) {
         set(b, 1, kArmed, 1, 1);
         set(b, 1, kSiocnt, 2, 0x1083);
         set(b, 1, kTransferEnd, 8, get(b, 1, kClock, 8) - 1);
     },
     "invalid wireless adapter state"},
    {"a delivery due now", [](Blob& b) { set(b, 1, kDeliveryTime, 8, get(b, 1, kClock, 8)); }, ""},
    {"a delivery passed", [](Blob& b) { set(b, 1, kDeliveryTime, 8, get(b, 1, kClock, 8) - 1); },
     "invalid wireless adapter state"},
    {"hosting without host_active", [](Blob& b) { set(b, 1, kHostActive, 1, 0); }, "invalid wireless adapter state"},
    {"a children entry of -2", [](Blob& b) { set(b, 1, kChildren + 8, 4, 0xFFFFFFFE); }, "invalid RFU child slot"},
    {"a children entry past the adapters", [](Blob& b) { set(b, 1, kChildren + 12, 4, 3); }, "invalid RFU child slot"},
    {"a child slot holding 16 bytes", [](Blob& b) { set(b, 1, kChildLengths + 3, 1, 16); }, ""},
    {"a child slot holding 17 bytes", [](Blob& b) { set(b, 1, kChildLengths + 3, 1, 17); }, "invalid RFU child slot"},
    // Associations between records.
    {"another adapter id", [](Blob& b) { set(b, 2, kAdapterId, 2, 0x6003); }, "inconsistent RFU association"},
    {"a child of itself",
     [](Blob& b) {
         set(b, 1, kChildren, 4, 0xFFFFFFFF);
         set(b, 0, kParent, 4, 0);
     },
     "inconsistent RFU association"},
    {"the parent's entry names another adapter", [](Blob& b) { set(b, 1, kChildren, 4, 2); },
     "inconsistent RFU association"},
    {"a parent listing a child while not host_active",
     [](Blob& b) {
         set(b, 1, kHostActive, 1, 0);
         set(b, 1, kHosting, 1, 0);
     },
     "inconsistent RFU child association"},
    {"an entry naming an adapter in another slot", [](Blob& b) { set(b, 1, kChildren + 12, 4, 2); },
     "inconsistent RFU child association"},
    {"an entry naming an adapter that is no child", [](Blob& b) { set(b, 1, kChildren + 8, 4, 1); },
     "inconsistent RFU child association"},
};

TEST(GbaWirelessState, LoadRulesAtTheirEdges) {
    WirelessFixture source(3);
    two_children(source);
    const Blob base = source.domain.save_state();
    {
        // The unchanged blob must load first; otherwise the refusals below could come from the
        // base and not from the mutation.
        std::string error;
        gba::GbaWirelessDomain check(3);
        ASSERT_TRUE(check.load_state(base, &error)) << error;
    }
    for (const LoadCase& c : kLoadCases) {
        SCOPED_TRACE(c.what);
        Blob blob = base;
        c.mutate(blob);
        // The target holds three associated adapters, not a fresh domain, so a refused load that
        // reset or cleared anything would show against `before`.
        WirelessFixture target(3);
        two_children(target);
        const Blob before = target.domain.save_state();
        // The placeholder differs from all the expected messages, so a refusal that leaves the
        // text unset is noticed.
        std::string error = "untouched";
        const bool loaded = target.domain.load_state(blob, &error);
        if (*c.message == '\0') {
            EXPECT_TRUE(loaded) << error;
            // An accepted value must be kept exactly. Clamping or tidying it during the load would
            // change the saved bytes.
            EXPECT_EQ(target.domain.save_state(), blob);
        } else {
            EXPECT_FALSE(loaded);
            EXPECT_EQ(error, c.message);
            EXPECT_EQ(target.domain.save_state(), before) << "a refused load changes nothing";
        }
    }
}

TEST(GbaWirelessState, ABlobOfTwoAdaptersDoesNotFitThree) {
    const Blob blob = gba::GbaWirelessDomain(2).save_state();
    gba::GbaWirelessDomain three(3);
    const Blob before = three.save_state();
    std::string error;
    EXPECT_FALSE(three.load_state(blob, &error));
    // The blob is also far shorter than the 4,176 bytes three adapters need, yet the answer is the
    // identity message: the header is compared before the total length.
    EXPECT_EQ(error, "simulation state identity mismatch");
    EXPECT_EQ(three.save_state(), before);
    // The error pointer is optional, so the refusal path must not write through a null one.
    EXPECT_FALSE(three.load_state(blob, nullptr)) << "no error text wanted";
}

}  // namespace
