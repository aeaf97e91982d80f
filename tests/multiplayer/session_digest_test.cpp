// The session digest: its reference values, streaming in pieces, the length in the merge, and
// the part digests of a blob cut by its layout. session_digest_reference.py checks the digest
// against an implementation of its own.
#include "multiplayer/session_digest.h"

#include <gtest/gtest.h>

#include <random>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace {

// A view without a copy: the text must outlive the span, and no terminating zero is included.
std::span<const u8> bytes_of(std::string_view text) {
    return {reinterpret_cast<const u8*>(text.data()), text.size()};
}

// The standard fixes mt19937's output for a given seed, so every run and platform sees the same
// bytes.
std::vector<u8> seeded_bytes(std::size_t count, u32 seed) {
    std::mt19937 random(seed);
    std::vector<u8> out(count);
    for (u8& b : out) b = static_cast<u8>(random());
    return out;
}

TEST(session_digest, ReferenceValues) {
    EXPECT_EQ(vantle::session_digest(bytes_of("")), 0x768FE5E4u);
    EXPECT_EQ(vantle::session_digest(bytes_of("abc")), 0x76549C7Du);
}

TEST(session_digest, PiecesGiveTheDigestOfTheWhole) {
    const std::vector<u8> data = seeded_bytes(5000, 1);
    std::mt19937 random(2);
    for (int round = 0; round < 200; ++round) {
        // Lengths run from 0 to 4999. At 0 the inner loop is skipped and an untouched digest must
        // equal that of the empty input.
        const std::size_t length = random() % data.size();
        const std::span<const u8> whole(data.data(), length);
        vantle::SessionDigest digest;
        for (std::size_t at = 0; at < length;) {
            // Pieces are 0 to 69 bytes long, so they end inside stripes, span several, or are
            // empty. An empty update must change nothing, and the loop simply draws again.
            const std::size_t piece = std::min<std::size_t>(random() % 70, length - at);
            digest.update(whole.subspan(at, piece));
            at += piece;
        }
        EXPECT_EQ(digest.finish(), vantle::session_digest(whole)) << length;
    }
}

// At 33 bytes one byte is left over from the 32-byte stripe. finish() has to pad it without
// altering the stored state, or the 67 bytes added afterwards would not lead to the digest of all
// 100.
TEST(session_digest, FinishLeavesTheStateToContinue) {
    const std::vector<u8> data = seeded_bytes(100, 3);
    vantle::SessionDigest digest;
    digest.update(std::span(data).first(33));
    EXPECT_EQ(digest.finish(), vantle::session_digest(std::span(data).first(33)));
    digest.update(std::span(data).subspan(33));
    EXPECT_EQ(digest.finish(), vantle::session_digest(data));
}

TEST(session_digest, LengthEntersTheMerge) {
    // 33 bytes: one whole stripe and a padded block of one byte. Zeros appended fill the same
    // padded block, so only the length tells them apart.
    std::vector<u8> data = seeded_bytes(33, 4);
    const u32 d33 = vantle::session_digest(data);
    data.push_back(0);
    EXPECT_NE(vantle::session_digest(data), d33);
    // At 64 bytes the appended zeros complete a second stripe with the very bytes that padding
    // gave the 33-byte input.
    data.resize(64, 0);
    EXPECT_NE(vantle::session_digest(data), d33);
    EXPECT_NE(vantle::session_digest(std::vector<u8>(32, 0)), vantle::session_digest(bytes_of("")));
}

TEST(session_digest, PartsCutTheBlobByItsLayout) {
    const std::vector<u8> blob = seeded_bytes(1000, 5);
    const std::span<const u8> b(blob);
    // The three offsets are where the first machine starts, where the others start, and where they
    // end: 320 bytes from 100, then 530 from 420.
    const vantle::GbaSessionStateLayout layout{100, 420, 950};
    const vantle::GbaSessionDigestParts parts = vantle::session_digest_parts(b, layout);
    EXPECT_EQ(parts.first_machine, vantle::session_digest(b.subspan(100, 320)));
    EXPECT_EQ(parts.other_machines, vantle::session_digest(b.subspan(420, 530)));
    // The third part joins two separate pieces, the 100 bytes before the machines and the 50 after
    // them, and digests them as one run.
    std::vector<u8> rest(blob.begin(), blob.begin() + 100);
    rest.insert(rest.end(), blob.begin() + 950, blob.end());
    EXPECT_EQ(parts.cable_and_scheduler, vantle::session_digest(rest));
}

struct LayoutCase {
    const char* what;
    vantle::GbaSessionStateLayout layout;
    bool accepted;
};

// For the 64-byte blob of the test below, offsets a, b, c are accepted when 0 < a < b <= c <= 64.
// In {10, 70, 64} the last offset fits the blob, so only comparing b with c refuses it.
constexpr LayoutCase kLayouts[] = {
    {"header of zero bytes", {0, 10, 20}, false},
    {"console 0 empty", {10, 10, 20}, false},
    {"console 0 ends before it starts", {11, 10, 20}, false},
    {"medium beyond the blob", {10, 20, 65}, false},
    {"medium before the other consoles", {10, 20, 19}, false},
    {"other consoles beyond the blob", {10, 70, 64}, false},
    {"no other console", {10, 20, 20}, true},
    {"medium part empty", {10, 20, 64}, true},
    {"one byte each", {1, 2, 3}, true},
};

TEST(session_digest, LayoutRefusals) {
    const std::vector<u8> blob = seeded_bytes(64, 6);
    for (const LayoutCase& c : kLayouts) {
        SCOPED_TRACE(c.what);
        if (c.accepted) {
            EXPECT_NO_THROW(vantle::session_digest_parts(blob, c.layout));
            continue;
        }
        // Catching by hand lets the message be compared as well; ADD_FAILURE is reached only when
        // nothing was thrown.
        try {
            vantle::session_digest_parts(blob, c.layout);
            ADD_FAILURE() << "accepted";
        } catch (const std::invalid_argument& e) {
            EXPECT_STREQ(e.what(), "invalid session digest ranges");
        }
    }
}

// Equal second and third offsets leave an empty range, whose digest is the empty input's reference
// value and not zero.
TEST(session_digest, NoOtherConsoleDigestsTheEmptyString) {
    const std::vector<u8> blob = seeded_bytes(64, 7);
    const auto parts = vantle::session_digest_parts(blob, {10, 20, 20});
    EXPECT_EQ(parts.other_machines, 0x768FE5E4u);
    // With the third offset at the blob's end nothing follows the machines, so only the first 10
    // bytes remain for this part.
    const auto whole_rest = vantle::session_digest_parts(blob, {10, 20, 64});
    EXPECT_EQ(whole_rest.cable_and_scheduler, vantle::session_digest(std::span(blob).first(10)));
}

}  // namespace
