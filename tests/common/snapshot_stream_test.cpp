// tests/common/snapshot_stream_test.cpp: the save-state byte stream (src/common/snapshot_stream.h).
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

#include "common/snapshot_stream.h"

namespace {

using vantle::debug::SnapshotReader;
using vantle::debug::SnapshotWriter;
using Bytes = std::vector<std::uint8_t>;

TEST(SnapshotWriter, ValuesGoLowByteFirstAndBlocksAsTheyStand) {
    SnapshotWriter w;
    w.u8(0x7F);
    w.u16(0xABCD);
    w.u32(0x11223344);
    w.u64(0x0102030405060708ull);
    const std::uint8_t block[3] = {9, 8, 7};
    w.bytes(block, 3);
    // A null block of length 0 must add nothing: the expected data ends with the three block
    // bytes, 18 bytes in all.
    w.bytes(nullptr, 0);
    EXPECT_EQ(w.data, (Bytes{0x7F, 0xCD, 0xAB, 0x44, 0x33, 0x22, 0x11, 8, 7, 6, 5, 4, 3, 2, 1, 9, 8, 7}));
}

// Each case reads from a range and checks the value, the flag and what remains.
struct ReadCase {
    const char* what;
    Bytes bytes;
    // A captureless lambda converts to this pointer only if it returns exactly std::uint64_t,
    // which is why the rows widen narrower reads.
    std::uint64_t (*read)(SnapshotReader&);
    std::uint64_t value;
    bool ok;
    std::size_t remaining;
};

// A scalar that runs short still consumes what is left: three bytes under a u32 give 0x11 | 0x22
// << 8 | 0x33 << 16 = 0x00332211, with the flag cleared and nothing remaining.
const ReadCase kReads[] = {
    {"u64 over exactly 8 bytes", {8, 7, 6, 5, 4, 3, 2, 1}, [](SnapshotReader& r) { return r.u64(); },
     0x0102030405060708ull, true, 0},
    {"u64 then one u8 more fails", {8, 7, 6, 5, 4, 3, 2, 1},
     [](SnapshotReader& r) {
         r.u64();
         return std::uint64_t{r.u8()};
     },
     0, false, 0},
    {"u32 with three bytes left keeps them as the low bits", {0x11, 0x22, 0x33},
     [](SnapshotReader& r) { return std::uint64_t{r.u32()}; }, 0x00332211, false, 0},
    {"u16 over an empty range", {}, [](SnapshotReader& r) { return std::uint64_t{r.u16()}; }, 0, false, 0},
    {"u8 leaves the rest", {5, 6}, [](SnapshotReader& r) { return std::uint64_t{r.u8()}; }, 5, true, 1},
};

TEST(SnapshotReader, ScalarReads) {
    for (const ReadCase& c : kReads) {
        SCOPED_TRACE(c.what);
        SnapshotReader r(c.bytes.data(), c.bytes.size());
        // The read has to come first, because the flag and the remaining count are judged by what
        // it leaves behind.
        EXPECT_EQ(c.read(r), c.value);
        EXPECT_EQ(r.ok, c.ok);
        EXPECT_EQ(r.remaining(), c.remaining);
    }
}

TEST(SnapshotReader, EmptyRangesFailEveryRead) {
    // The typed second arguments choose between a length and an end pointer; a bare 0 could
    // convert to either. The loop copies each reader because initializer list elements are const
    // and reading changes the reader.
    for (SnapshotReader r : {SnapshotReader(), SnapshotReader(nullptr, std::size_t{0}),
                             SnapshotReader(nullptr, static_cast<const void*>(nullptr))}) {
        EXPECT_EQ(r.remaining(), 0u);
        EXPECT_EQ(r.u32(), 0u);
        EXPECT_FALSE(r.ok);
        // Nonzero filler shows that the failed block read really writes zeros instead of leaving
        // the destination alone.
        std::uint8_t dest[4] = {1, 2, 3, 4};
        r.bytes(dest, 4);
        EXPECT_EQ(Bytes(dest, dest + 4), Bytes(4, 0));
    }
}

TEST(SnapshotReader, AShortBlockZeroFillsAndDoesNotMove) {
    Bytes source(179);
    // The source runs from 1 to 179 and holds no zero, so a partial copy could not pass for the
    // zero fill. The request below is one byte longer than the source.
    for (std::size_t i = 0; i < source.size(); ++i) source[i] = static_cast<std::uint8_t>(i + 1);
    SnapshotReader r(source.data(), source.data() + source.size());
    Bytes dest(180, 0xEE);
    r.bytes(dest.data(), dest.size());
    EXPECT_EQ(dest, Bytes(180, 0));
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.remaining(), 179u);
    EXPECT_EQ(r.u32(), 0x04030201u) << "later reads take the bytes that were left";
    EXPECT_FALSE(r.ok) << "the flag stays cleared";
}

TEST(SnapshotReader, StrictAndLenientChecks) {
    SnapshotWriter w;
    w.u32(0xCAFEF00D);
    w.u16(7);
    SnapshotReader exact(w.data.data(), w.data.size());
    exact.u32();
    exact.u16();
    EXPECT_TRUE(exact.ok && exact.remaining() == 0);

    // Appending may reallocate w.data and leave older pointers into it dangling, so a fresh reader
    // is built below and the earlier one is not used again.
    w.u8(0);
    SnapshotReader trailing(w.data.data(), w.data.size());
    trailing.u32();
    trailing.u16();
    EXPECT_TRUE(trailing.ok) << "a lenient consumer accepts the trailing byte";
    EXPECT_EQ(trailing.remaining(), 1u) << "a strict one does not";
}

// Random sequences written and read back; cut at every length, the reader never reads past
// its end (the sanitizers watch) and fails exactly when the cut falls before the last byte.
TEST(SnapshotReader, RandomSequencesRoundTripAndCutsFail) {
    // The fixed seed makes each run replay the same sequences, so a failure can be reproduced.
    std::mt19937_64 random(14);
    for (int round = 0; round < 50; ++round) {
        SnapshotWriter w;
        std::vector<int> kinds;
        std::vector<std::uint64_t> values;
        for (int k = 0; k < 20; ++k) {
            const int kind = static_cast<int>(random() % 5);
            const std::uint64_t v = random();
            kinds.push_back(kind);
            values.push_back(v);
            switch (kind) {
                case 0: w.u8(static_cast<std::uint8_t>(v)); break;
                case 1: w.u16(static_cast<std::uint16_t>(v)); break;
                case 2: w.u32(static_cast<std::uint32_t>(v)); break;
                case 3: w.u64(v); break;
                // This copies the first five bytes of v as they lie in memory. On a little-endian
                // host they are the low 40 bits, which the mask on the reading side expects.
                default: w.bytes(&v, 5); break;
            }
        }
        for (std::size_t cut = 0; cut <= w.data.size(); ++cut) {
            // A copy holding just the cut bytes lets the sanitizers see an overrun; reading from
            // w.data itself would land in valid bytes beyond the cut.
            Bytes copy(w.data.begin(), w.data.begin() + static_cast<std::ptrdiff_t>(cut));
            SnapshotReader r(copy.data(), copy.size());
            bool matched = true;
            for (std::size_t k = 0; k < kinds.size(); ++k) {
                // got must start at zero, since a block read fills only five of its eight bytes.
                std::uint64_t got = 0, want = values[k];
                switch (kinds[k]) {
                    case 0: got = r.u8(); want &= 0xFF; break;
                    case 1: got = r.u16(); want &= 0xFFFF; break;
                    case 2: got = r.u32(); want &= 0xFFFFFFFF; break;
                    case 3: got = r.u64(); break;
                    default: r.bytes(&got, 5); want &= 0xFFFFFFFFFFull; break;
                }
                matched = matched && got == want;
            }
            // Reads go on after a failure, and a small one may succeed after a short block that
            // did not move. The flag stays cleared regardless, so it alone decides for cuts, and
            // matched counts only at full length.
            EXPECT_EQ(r.ok, cut == w.data.size());
            if (cut == w.data.size()) {
                EXPECT_TRUE(matched && r.remaining() == 0);
            }
        }
    }
}

}  // namespace
