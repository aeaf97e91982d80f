// The cheat list: which entries of VANTLE_CHEATS are taken, with their messages, what the
// frame start writes, and a qel run that keeps a cheat's value in IWRAM.
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "gba/bus.h"
#include "qel_run.h"
#include "session/cheats.h"

namespace {

using qel::operator+;
using vantle::session::Cheat;

struct Read {
    std::vector<Cheat> cheats;
    std::string err;
};

// read_cheats() prints its messages to a stream, so a temporary file collects them and is read
// back into err. If no such file can be made, the empty result fails the rows that expect text.
Read read(const char* text, gba::GbaBus& bus) {
    Read r;
    std::FILE* file = std::tmpfile();
    if (file == nullptr) return r;
    r.cheats = vantle::session::read_cheats(text, bus, file);
    // The stream was just written, and C needs a repositioning call or a flush before it may be
    // read.
    std::rewind(file);
    char buffer[512];
    while (std::fgets(buffer, sizeof buffer, file) != nullptr) r.err += buffer;
    std::fclose(file);
    return r;
}

struct CheatCase {
    const char* what;
    const char* text;
    size_t accepted;
    const char* err;
};

// An entry is address:width:value with a hexadecimal address and value and a decimal width.
// 100000000 is therefore 2^32, one more than 32 bits hold. All bytes of an entry must lie in RAM:
// 3007FFC with 4 bytes ends at 3007FFF and fits, 3007FFE would end at 3008001. FFFFFFFF plus 4
// would wrap to 3 in 32-bit arithmetic, so the range check must not rely on such a sum. A list
// whose entries are all refused still reports count=0, unlike an unset or empty one.
const CheatCase kCheatCases[] = {
    {"unset: nothing at all", nullptr, 0, ""},
    {"empty: nothing at all", "", 0, ""},
    {"one EWRAM entry", "2000010:16:1234", 1, "[vantle:runtime] cheats=ENABLED count=1 (validation only)\n"},
    {"empty entries and a final ';' are skipped silently", ";2000010:8:1;;3000000:32:5;", 2,
     "[vantle:runtime] cheats=ENABLED count=2 (validation only)\n"},
    {"width not 8, 16 or 32", "2000010:24:1",
     0, "[vantle:runtime] invalid cheat ignored: 2000010:24:1\n[vantle:runtime] cheats=ENABLED count=0 (validation only)\n"},
    {"missing value", "2000010:16", 0,
     "[vantle:runtime] invalid cheat ignored: 2000010:16\n[vantle:runtime] cheats=ENABLED count=0 (validation only)\n"},
    {"value past 32 bits", "2000010:32:100000000", 0,
     "[vantle:runtime] invalid cheat ignored: 2000010:32:100000000\n"
     "[vantle:runtime] cheats=ENABLED count=0 (validation only)\n"},
    {"last EWRAM word and last IWRAM word", "203FFFC:32:1;3007FFC:32:2", 2,
     "[vantle:runtime] cheats=ENABLED count=2 (validation only)\n"},
    {"a word crossing the end of IWRAM", "3007FFE:32:1", 0,
     "[vantle:runtime] cheat outside RAM ignored: 3007FFE:32:1\n[vantle:runtime] cheats=ENABLED count=0 (validation only)\n"},
    {"cartridge space", "8000000:8:1", 0,
     "[vantle:runtime] cheat outside RAM ignored: 8000000:8:1\n[vantle:runtime] cheats=ENABLED count=0 (validation only)\n"},
    {"an address near 2^32 does not wrap into RAM", "FFFFFFFF:32:1", 0,
     "[vantle:runtime] cheat outside RAM ignored: FFFFFFFF:32:1\n[vantle:runtime] cheats=ENABLED count=0 (validation only)\n"},
};

TEST(Cheats, ReadingTheList) {
    for (const CheatCase& c : kCheatCases) {
        SCOPED_TRACE(c.what);
        auto bus = std::make_unique<gba::GbaBus>();
        const Read r = read(c.text, *bus);
        EXPECT_EQ(r.cheats.size(), c.accepted);
        EXPECT_EQ(r.err, c.err);
    }
}

TEST(Cheats, FrameStartWritesTheValueLeastSignificantByteFirst) {
    auto bus = std::make_unique<gba::GbaBus>();
    const Read r = read("2000010:16:1234;3007FFC:32:89ABCDEF;2000020:8:1FF", *bus);
    ASSERT_EQ(r.cheats.size(), 3u);
    // A marker right behind the 16-bit entry's two bytes shows a write that is too wide.
    bus->ewram[0x12] = 0x77;
    // No bus is passed: the entries made by read_cheats() already lead to this bus's memory, so
    // the bus has to outlive them.
    vantle::session::apply_cheats(r.cheats);
    EXPECT_EQ(bus->ewram[0x10], 0x34);
    EXPECT_EQ(bus->ewram[0x11], 0x12);
    EXPECT_EQ(bus->ewram[0x12], 0x77) << "a 16-bit cheat writes two bytes";
    // 89ABCDEF is stored as EF CD AB 89 from 0x7FFC on, the last word of IWRAM.
    EXPECT_EQ(bus->iwram[0x7FFC], 0xEF);
    EXPECT_EQ(bus->iwram[0x7FFF], 0x89);
    EXPECT_EQ(bus->ewram[0x20], 0xFF) << "an 8-bit cheat keeps the value's low byte";
    EXPECT_EQ(bus->ewram[0x21], 0x00);
}

// The list installs the frame-start hook on its own: the game has no frame-start callback.
TEST(Cheats, QelKeepsTheValueInIwram) {
    SKIP_WITHOUT_TESTROMS();  // for the open BIOS
    qel::Sandbox box;
    const qel::Result r = box.run(std::vector<std::string>{"--no-window", "--quiet", "--frames", "120"} +
                                      qel::cartridge_args(testfiles::program_image("halt_forever")),
                                  "VANTLE_CHEATS='3000100:32:DEADBEEF' VANTLE_IWRAM_DUMP=iwram.bin");
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_TRUE(r.err_has("[vantle:runtime] cheats=ENABLED count=1 (validation only)\n")) << r.err;
    const std::vector<u8> dump = testfiles::read_file(box / "iwram.bin");
    // The dump is the whole 32 KiB of IWRAM, so address 3000100 is offset 0x100; the size is
    // asserted first because the lines below index into it.
    ASSERT_EQ(dump.size(), 32768u);
    EXPECT_EQ(dump[0x100], 0xEF);
    EXPECT_EQ(dump[0x101], 0xBE);
    EXPECT_EQ(dump[0x102], 0xAD);
    EXPECT_EQ(dump[0x103], 0xDE);
}

}  // namespace
