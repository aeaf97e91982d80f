// The untagged record archive: encodings, bounds and the exact messages of its faults.
#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>

#include "gba/simulation_archive.h"

namespace {

using Reader = gba::SimulationArchive<true>;
using Writer = gba::SimulationArchive<false>;

// The message of the invalid-argument fault `run` throws, or "" when it returns.
std::string fault_of(const std::function<void()>& run) {
    // An exception of another type is not caught here and fails the calling test, so a fault of
    // the wrong kind cannot pass for one with the right text.
    try {
        run();
    } catch (const std::invalid_argument& e) {
        // The text is copied into the returned string because what() points into the exception
        // object, which is gone once the handler ends.
        return e.what();
    }
    return "";
}

TEST(SimulationArchive, IntegersAreLittleEndianAtTheirWidthAndReadBack) {
    Writer w;
    w.value(u8{0x12});
    w.value(static_cast<s16>(-2));
    w.value(u32{0xA1B2C3D4});
    w.value(u64{0x0102030405060708});
    w.value(true);
    // The widths add up to 16 bytes: 1 + 2 + 4 + 8 + 1. As an s16, -2 is 0xFFFE, so FE comes
    // before FF, and true takes one byte of 1.
    const std::vector<u8> expected = {0x12, 0xFE, 0xFF, 0xD4, 0xC3, 0xB2, 0xA1, 8, 7, 6, 5, 4, 3, 2, 1, 1};
    ASSERT_EQ(w.bytes(), expected);

    Reader r(expected.data(), expected.size());
    u8 a = 0;
    s16 b = 0;
    u32 c = 0;
    u64 d = 0;
    bool e = false;
    r.value(a);
    r.value(b);
    r.value(c);
    r.value(d);
    r.value(e);
    EXPECT_EQ(a, 0x12);
    EXPECT_EQ(b, -2);
    EXPECT_EQ(c, 0xA1B2C3D4u);
    EXPECT_EQ(d, 0x0102030405060708u);
    EXPECT_TRUE(e);
    EXPECT_EQ(r.consumed(), expected.size());
}

TEST(SimulationArchive, VectorAtItsBoundRoundTripsAndShrinksTheDestination) {
    Writer w;
    // The bound is inclusive: five elements pass a bound of 5. The record is a 4-byte count and
    // five data bytes, hence the 9 consumed below.
    w.vector(std::vector<u8>(5, 0xEE), 5);
    Reader r(w.bytes().data(), w.bytes().size());
    // The destination starts longer and with another value, so elements left over from before the
    // read would show in the comparison.
    std::vector<u8> out(40, 1);
    r.vector(out, 5);
    EXPECT_EQ(out, std::vector<u8>(5, 0xEE));
    EXPECT_EQ(r.consumed(), 9u);
}

TEST(SimulationArchive, FaultsCarryTheirMessages) {
    // Each array breaks one rule. The first holds all six bytes its count promises, so the bound
    // of 5 is what refuses it. The second's count of 4 fits its bound of 9, but three bytes
    // follow.
    const std::vector<u8> count_over_bound = {6, 0, 0, 0, 1, 2, 3, 4, 5, 6};
    const std::vector<u8> count_past_end = {4, 0, 0, 0, 1, 2, 3};
    const std::vector<u8> prefix_identity = {3, 0, 0, 0, 'a', 'b', 'c'};
    const std::vector<u8> two = {2};
    const std::vector<u8> three = {1, 2, 3};
    std::vector<u8> sink;
    struct Case {
        const char* name;
        std::function<void()> run;
        const char* message;
    };
    const Case cases[] = {
        {"u32 from three bytes", [&] { u32 v; Reader(three.data(), 3).value(v); }, "truncated simulation state"},
        {"boolean from nothing", [&] { bool v; Reader(three.data(), 0).value(v); }, "truncated simulation state"},
        {"boolean byte 2", [&] { bool v; Reader(two.data(), 1).value(v); }, "invalid state boolean"},
        {"flag byte 2", [&] { u8 v; Reader(two.data(), 1).flag(v); }, "invalid state boolean"},
        {"writing a flag of 2", [&] { Writer().flag(2); }, "invalid state boolean"},
        {"region past the end", [&] { u8 v[4]; Reader(three.data(), 3).region(v, 4); }, "truncated state region"},
        {"vector count cut", [&] { Reader(three.data(), 3).vector(sink, 9); }, "truncated simulation state"},
        {"stored count above bound",
         [&] { Reader(count_over_bound.data(), count_over_bound.size()).vector(sink, 5); },
         "state vector exceeds bound"},
        {"stored count past the end", [&] { Reader(count_past_end.data(), count_past_end.size()).vector(sink, 9); },
         "truncated state vector"},
        {"writing above bound", [&] { Writer().vector(std::vector<u8>(6), 5); }, "state vector exceeds bound"},
        {"identity of 1,025 bytes", [&] { Writer().text_identity(std::string(1025, 'x')); },
         "state vector exceeds bound"},
        {"identity that is a prefix",
         [&] { Reader(prefix_identity.data(), prefix_identity.size()).text_identity("abcd"); },
         "program identity mismatch"},
    };
    // The cases hold references to the arrays above, so they must run while this scope is alive.
    for (const Case& c : cases) EXPECT_EQ(fault_of(c.run), c.message) << c.name;
}

TEST(SimulationArchive, RefusedVectorAppendsNothing) {
    Writer w;
    w.value(u8{7});
    // The bound has to be checked before the count is written; otherwise four stray count bytes
    // would follow the 7.
    EXPECT_THROW(w.vector(std::vector<u8>(3), 2), std::invalid_argument);
    EXPECT_EQ(w.bytes(), std::vector<u8>{7});
}

TEST(SimulationArchive, IdentityOf1024BytesIsAcceptedAndCompared) {
    const std::string id(1024, 'q');
    Writer w;
    w.text_identity(id);
    // 1,028 bytes are the 4-byte count and 1,024 characters, the longest identity accepted.
    EXPECT_EQ(w.bytes().size(), 1028u);
    Reader same(w.bytes().data(), w.bytes().size());
    EXPECT_NO_THROW(same.text_identity(id));
    Reader other(w.bytes().data(), w.bytes().size());
    // The length is equal here, so the characters themselves must be compared for this to fail.
    EXPECT_EQ(fault_of([&] { other.text_identity(std::string(1024, 'r')); }), "program identity mismatch");
}

}  // namespace
