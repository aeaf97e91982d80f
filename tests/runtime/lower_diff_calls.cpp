// Lowered control flow against forced interpretation, on snippets assembled with the cross
// toolchain (tests/runtime/lower_calls/calls.s): gotos, calls and tail calls by name,
// dispatch, returns and interworking, equal at every instruction, with the call-return stack
// back at its starting depth. Each snippet also runs from a clock just before a VBlank at a
// range of offsets, so that its functions yield and resume at every point, the second half of
// a THUMB bl among them.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "runtime/guest_fixture.h"
#include "runtime/lower_diff.h"

namespace {

constexpr u32 kImageBase = 0x0800'0000;
constexpr u32 kStop = 0x0800'3F00;
constexpr u32 kSlot = 0x80;
constexpr u32 kVblankCycles = 160 * 1232;

struct Snippet {
    const char* what;
    std::vector<std::pair<u32, bool>> slots;  // offset and THUMB flag of each function, entry first
    u32 idle_loop = 0;                        // offset of a back-edge to mark idle, if any
};

const Snippet kSnippets[] = {
    {"counted loop", {{0x000, false}}},
    {"counted loop marked idle", {{0x000, false}}, 0x010},
    {"named call returning by bx lr", {{0x400, false}, {0x480, false}}},
    {"pop {r4, pc} and mov pc, lr returns", {{0x800, false}, {0x880, false}, {0x900, false}}},
    {"bl to the next instruction", {{0xC00, false}}},
    {"THUMB bl pair", {{0x1000, true}, {0x1080, true}}},
    {"return skipping a frame", {{0x1400, false}, {0x1480, false}, {0x1500, false}}},
    {"bx into ARM and back", {{0x1800, true}, {0x1880, true}, {0x1900, false}}},
    {"THUMB jump table", {{0x1C00, true}}},
};

const std::vector<u8>& image() {
    static const std::vector<u8> bytes = [] {
        std::ifstream f(VANTLE_LOWER_CALLS_IMAGE, std::ios::binary);
        return std::vector<u8>(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
    }();
    return bytes;
}

lower_diff::Stream snippet_stream(const Snippet& snippet, u64 seed) {
    lower_diff::Stream st;
    st.base = kImageBase;
    st.image = image();
    for (const auto& [offset, thumb] : snippet.slots) {
        st.functions.push_back({kImageBase + offset, kImageBase + offset + kSlot, thumb});
    }
    st.stop = kStop;
    st.stop_thumb = snippet.slots.front().second;
    if (snippet.idle_loop != 0) st.idle_branches.insert(kImageBase + snippet.idle_loop);
    st.seed = seed;
    st.start.cpsr = ARM_MODE_SYS | ARM_PSR_I;
    st.start.R[13] = 0x0300'7E00;
    return st;
}

class LowerDiffCalls : public RuntimeTest {};

TEST_F(LowerDiffCalls, SnippetsAgreeAndUnwindTheCallStack) {
    ASSERT_GT(image().size(), 0x1C00u) << VANTLE_LOWER_CALLS_IMAGE;
    std::vector<lower_diff::Stream> streams;
    u64 seed = 1;
    for (const Snippet& snippet : kSnippets) {
        SCOPED_TRACE(snippet.what);
        streams.push_back(snippet_stream(snippet, seed++));
        for (u32 lead = 2; lead < 80; lead += 3) {
            lower_diff::Stream st = snippet_stream(snippet, seed++);
            st.lead_cycles = kVblankCycles - lead;
            streams.push_back(st);
        }
    }
    lower_diff::expect_stream_agreement(streams);
}

}  // namespace
