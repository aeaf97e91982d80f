#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "gba/cart_header.h"
#include "support/test_files.h"

namespace {

namespace fs = std::filesystem;
using gba::SaveType;

constexpr const char* kTooSmall = "rom smaller than header (need at least 0xC0 bytes)";

void put32(std::vector<u8>& rom, std::size_t at, u32 value) {
    for (int i = 0; i < 4; ++i) rom[at + i] = static_cast<u8>(value >> (8 * i));
}

void put_text(std::vector<u8>& rom, std::size_t at, const std::string& text) {
    std::copy(text.begin(), text.end(), rom.begin() + static_cast<std::ptrdiff_t>(at));
}

void fix_complement(std::vector<u8>& rom) {
    u32 sum = 0;
    for (std::size_t i = 0xA0; i <= 0xBC; ++i) sum += rom[i];
    rom[0xBD] = static_cast<u8>(0u - sum - 0x19u);
}

// A well-formed header: branch to 0x080000C0, a non-blank logo, title, codes, 0x96, unit 0.
std::vector<u8> make_rom(std::size_t size = 0x400) {
    std::vector<u8> rom(size, 0);
    put32(rom, 0, 0xEA00002E);
    for (std::size_t i = 0x04; i < 0xA0; ++i) rom[i] = static_cast<u8>(i * 3);
    put_text(rom, 0xA0, "VANTLE TEST");
    put_text(rom, 0xAC, "AVTE");
    put_text(rom, 0xB0, "01");
    rom[0xB2] = 0x96;
    rom[0xBC] = 0x02;
    fix_complement(rom);
    return rom;
}

gba::RomHeader parse(const std::vector<u8>& rom) { return gba::parse_rom(rom.data(), rom.size()); }

void expect_same_header_fields(const gba::RomHeader& got, const gba::RomHeader& want) {
    EXPECT_EQ(got.entry_word, want.entry_word);
    EXPECT_EQ(got.entry_address, want.entry_address);
    EXPECT_EQ(got.entry_valid, want.entry_valid);
    EXPECT_EQ(got.title, want.title);
    EXPECT_EQ(got.game_code, want.game_code);
    EXPECT_EQ(got.maker_code, want.maker_code);
    EXPECT_EQ(got.fixed_value, want.fixed_value);
    EXPECT_EQ(got.unit_code, want.unit_code);
    EXPECT_EQ(got.version, want.version);
    EXPECT_EQ(got.complement, want.complement);
    EXPECT_EQ(got.complement_computed, want.complement_computed);
    EXPECT_EQ(got.complement_ok, want.complement_ok);
    EXPECT_EQ(got.logo_present, want.logo_present);
    EXPECT_EQ(got.valid, want.valid);
    EXPECT_EQ(got.error, want.error);
}

// What must hold for any input, however malformed.
void expect_consistent(const gba::RomHeader& h, const u8* data, u64 size) {
    if (size < 0xC0) {
        EXPECT_FALSE(h.valid);
        EXPECT_EQ(h.error, kTooSmall);
        EXPECT_EQ(h.save_type, SaveType::Unknown);
        EXPECT_TRUE(h.title.empty() && h.game_code.empty() && h.save_signature.empty());
        return;
    }
    EXPECT_EQ(h.valid, h.error.empty());
    EXPECT_LE(h.title.size(), 12u);
    EXPECT_EQ(h.game_code.size(), 4u);
    EXPECT_EQ(h.maker_code.size(), 2u);
    EXPECT_EQ(h.entry_address != 0 || h.entry_valid, h.entry_valid);
    if (h.save_type == SaveType::Unknown) {
        EXPECT_EQ(h.save_signature_offset, 0u);
        EXPECT_TRUE(h.save_signature.empty());
        return;
    }
    EXPECT_EQ(h.save_signature_offset % 4, 0u);
    ASSERT_LT(u64{h.save_signature_offset} + 16, size);
    EXPECT_EQ(std::memcmp(data + h.save_signature_offset, h.save_signature.data(),
                          h.save_signature.size()), 0);
}

std::vector<fs::path> test_roms() {
    std::vector<fs::path> roms;
    for (const auto& entry : fs::recursive_directory_iterator(testfiles::testroms_dir())) {
        if (entry.is_regular_file() && entry.path().extension() == ".gba") roms.push_back(entry.path());
    }
    std::sort(roms.begin(), roms.end());
    return roms;
}

TEST(GbaRomHeader, ParsesWellFormedHeader) {
    std::vector<u8> rom = make_rom();
    put_text(rom, 0x200, "SRAM_V113");
    const gba::RomHeader h = parse(rom);
    EXPECT_TRUE(h.valid);
    EXPECT_EQ(h.error, "");
    EXPECT_EQ(h.entry_word, 0xEA00002Eu);
    EXPECT_EQ(h.entry_address, 0x080000C0u);
    EXPECT_TRUE(h.entry_valid);
    EXPECT_EQ(h.title, "VANTLE TEST");
    EXPECT_EQ(h.game_code, "AVTE");
    EXPECT_EQ(h.maker_code, "01");
    EXPECT_EQ(h.fixed_value, 0x96);
    EXPECT_EQ(h.unit_code, 0);
    EXPECT_EQ(h.version, 0x02);
    EXPECT_TRUE(h.complement_ok);
    EXPECT_EQ(h.complement, h.complement_computed);
    EXPECT_TRUE(h.logo_present);
    EXPECT_EQ(h.save_type, SaveType::Sram);
    EXPECT_EQ(h.save_signature_offset, 0x200u);
    EXPECT_EQ(h.save_signature, "SRAM_V");
}

TEST(GbaRomHeader, EntryWordMustBeUnconditionalBranch) {
    struct Case { const char* what; u32 word; bool valid; u32 address; };
    constexpr Case kCases[] = {
        {"B forward to the header end", 0xEA00002E, true, 0x080000C0},
        {"BL -8 lands on the entry", 0xEBFFFFFE, true, 0x08000000},
        {"largest forward offset", 0xEA7FFFFF, true, 0x0A000004},
        {"largest backward offset", 0xEA800000, true, 0x06000008},
        {"conditional branch (EQ)", 0x0A000000, false, 0},
        {"load into PC", 0xE59FF018, false, 0},
        {"BX, not a branch with offset", 0xE12FFF10, false, 0},
        {"zero word", 0x00000000, false, 0},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.what);
        std::vector<u8> rom = make_rom();
        put32(rom, 0, c.word);
        const gba::RomHeader h = parse(rom);
        EXPECT_EQ(h.entry_word, c.word);
        EXPECT_EQ(h.entry_valid, c.valid);
        EXPECT_EQ(h.entry_address, c.address);
        EXPECT_EQ(h.valid, c.valid);
        EXPECT_EQ(h.error, c.valid ? "" : "entry word is not an ARM B/BL");
    }
}

TEST(GbaRomHeader, FirstFailedCheckIsReported) {
    struct Case { const char* what; u32 entry; u8 fixed; u8 unit; const char* error; };
    constexpr Case kCases[] = {
        {"unit code set", 0xEA00002E, 0x96, 0x01, "main unit code != 0"},
        {"fixed value wrong, unit code fine", 0xEA00002E, 0x00, 0x00, "fixed byte 0xB2 != 0x96"},
        {"fixed value wrong beats unit code", 0xEA00002E, 0x00, 0x01, "fixed byte 0xB2 != 0x96"},
        {"bad entry beats everything", 0xE59FF018, 0x00, 0x01, "entry word is not an ARM B/BL"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.what);
        std::vector<u8> rom = make_rom();
        put32(rom, 0, c.entry);
        rom[0xB2] = c.fixed;
        rom[0xB3] = c.unit;
        put_text(rom, 0x300, "FLASH1M_V102");
        const gba::RomHeader h = parse(rom);
        EXPECT_FALSE(h.valid);
        EXPECT_EQ(h.error, c.error);
        EXPECT_EQ(h.fixed_value, c.fixed);
        EXPECT_EQ(h.unit_code, c.unit);
        // Save detection runs whatever the checks decide.
        EXPECT_EQ(h.save_type, SaveType::Flash128K);
    }
}

TEST(GbaRomHeader, WrongComplementIsOnlyRecorded) {
    std::vector<u8> rom = make_rom();
    const u8 right = rom[0xBD];
    rom[0xBD] = static_cast<u8>(right + 1);
    const gba::RomHeader h = parse(rom);
    EXPECT_TRUE(h.valid);
    EXPECT_FALSE(h.complement_ok);
    EXPECT_EQ(h.complement, static_cast<u8>(right + 1));
    EXPECT_EQ(h.complement_computed, right);
}

TEST(GbaRomHeader, BlankLogoIsDetected) {
    struct Case { const char* what; u8 fill; int count; bool present; };
    constexpr Case kCases[] = {
        {"140 zero bytes", 0x00, 140, true},
        {"141 zero bytes", 0x00, 141, false},
        {"all zero", 0x00, 156, false},
        {"140 0xFF bytes", 0xFF, 140, true},
        {"141 0xFF bytes", 0xFF, 141, false},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.what);
        std::vector<u8> rom = make_rom();
        for (std::size_t i = 0x04; i < 0xA0; ++i) rom[i] = 0x5A;
        std::fill_n(rom.begin() + 0x04, c.count, c.fill);
        const gba::RomHeader h = parse(rom);
        EXPECT_EQ(h.logo_present, c.present);
        EXPECT_TRUE(h.valid) << "a blank logo does not invalidate the header";
    }
}

TEST(GbaRomHeader, TitleDropsOnlyTrailingZeroAndSpace) {
    struct Case { const char* what; u8 bytes[12]; const char* title; };
    const Case cases[] = {
        {"inner space kept", {0x41, 0x42, 0x20, 0x43, 0, 0, 0, 0, 0, 0, 0, 0}, "AB C"},
        {"all spaces", {0x20, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20}, ""},
        {"mixed zero and space tail", {0x58, 0x20, 0x00, 0x20, 0x00, 0, 0, 0, 0, 0, 0, 0x20}, "X"},
        {"full twelve", {'A', 'B', 'C', 'D', 'E', 'F', 'G', 'H', 'I', 'J', 'K', 'L'}, "ABCDEFGHIJKL"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<u8> rom = make_rom();
        std::copy(std::begin(c.bytes), std::end(c.bytes), rom.begin() + 0xA0);
        EXPECT_EQ(parse(rom).title, c.title);
    }
    // An inner zero byte stays part of the title.
    std::vector<u8> rom = make_rom();
    const u8 inner[12] = {0x41, 0x00, 0x42, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    std::copy(std::begin(inner), std::end(inner), rom.begin() + 0xA0);
    EXPECT_EQ(parse(rom).title, std::string("A\0B", 3));
}

TEST(GbaRomHeader, ImageSmallerThanHeaderIsRefused) {
    std::vector<u8> rom = make_rom(0xC0);
    put_text(rom, 0x40, "EEPROM_V124");
    const gba::RomHeader full = parse(rom);
    EXPECT_TRUE(full.valid) << "a 192-byte image is parsed";
    EXPECT_EQ(full.save_type, SaveType::Eeprom);

    const gba::RomHeader h = gba::parse_rom(rom.data(), 191);
    EXPECT_FALSE(h.valid);
    EXPECT_EQ(h.error, kTooSmall);
    EXPECT_FALSE(h.entry_valid);
    EXPECT_EQ(h.entry_word, 0u);
    EXPECT_TRUE(h.title.empty() && h.game_code.empty() && h.maker_code.empty());
    EXPECT_EQ(h.save_type, SaveType::Unknown);
    EXPECT_TRUE(h.save_signature.empty());

    EXPECT_EQ(gba::parse_rom(nullptr, 0x1000).error, kTooSmall);
    EXPECT_EQ(gba::parse_rom(rom.data(), 0).error, kTooSmall);
}

TEST(GbaRomHeader, AcceptsEveryTestRom) {
    SKIP_WITHOUT_TESTROMS();
    const std::map<std::string, SaveType> save_types = {
        {"sram.gba", SaveType::Sram},
        {"flash64.gba", SaveType::Flash64K},
        {"flash128.gba", SaveType::Flash128K},
        {"unsafe.gba", SaveType::Sram},
    };
    const std::vector<fs::path> roms = test_roms();
    ASSERT_FALSE(roms.empty());
    for (const fs::path& path : roms) {
        SCOPED_TRACE(path.string());
        const std::vector<u8> rom = testfiles::read_file(path);
        const gba::RomHeader h = parse(rom);
        EXPECT_TRUE(h.valid) << h.error;
        EXPECT_TRUE(h.entry_valid);
        EXPECT_TRUE(h.logo_present);
        EXPECT_TRUE(h.complement_ok);
        const auto it = save_types.find(path.filename().string());
        EXPECT_EQ(h.save_type, it == save_types.end() ? SaveType::Unknown : it->second);
        expect_consistent(h, rom.data(), rom.size());
    }
}

TEST(GbaRomHeader, AcceptsProjectTestProgram) {
    const fs::path path = testfiles::program_image("header_check");
    const std::vector<u8> rom = testfiles::read_file(path);
    ASSERT_GE(rom.size(), 0xC0u) << "missing or short image " << path;
    const gba::RomHeader h = parse(rom);
    EXPECT_TRUE(h.valid) << h.error;
    EXPECT_TRUE(h.entry_valid);
    EXPECT_TRUE(h.complement_ok);
    EXPECT_EQ(h.save_type, SaveType::Unknown);
}

// Every buffer is its own exact-size allocation, so a read one byte past the end is caught by
// the address sanitizer of the debug build.
TEST(GbaRomHeader, RandomImagesAreHandledSafely) {
    std::mt19937_64 rng(0x5EEDC0DEull);
    const char* fragments[] = {"EEPROM_V", "SRAM_F_V", "SRAM_V", "FLASH1M_V", "FLASH512_V", "FLASH_V",
                               "FLASH", "SRAM_", "EEPRO"};
    for (int round = 0; round < 400; ++round) {
        const u64 size = round % 8 == 0 ? rng() % 0x10000 : rng() % 0x400;
        SCOPED_TRACE("round " + std::to_string(round) + ", size " + std::to_string(size));
        std::unique_ptr<u8[]> buffer(new u8[size == 0 ? 1 : size]);
        u8* data = size == 0 ? nullptr : buffer.get();
        for (u64 i = 0; i < size; ++i) data[i] = static_cast<u8>(rng());
        // Plant tags and tag prefixes at random places, some running into the last bytes.
        for (int n = 0; n < 3 && size > 0; ++n) {
            const char* tag = fragments[rng() % std::size(fragments)];
            const u64 at = rng() % size;
            const u64 length = std::min<u64>(std::strlen(tag), size - at);
            std::memcpy(data + at, tag, length);
        }
        // Every third image gets a passable entry, fixed byte and unit code, to reach the
        // checks past the entry word.
        if (round % 3 == 0 && size >= 0xC0) {
            const u8 entry[4] = {0x2E, 0x00, 0x00, 0xEA};
            std::memcpy(data, entry, 4);
            data[0xB2] = 0x96;
            data[0xB3] = 0x00;
        }
        const gba::RomHeader h = gba::parse_rom(data, size);
        expect_consistent(h, data, size);
        u32 offset = 0xDEADBEEF;
        std::string text = "untouched";
        const SaveType type = gba::detect_save_type(data, size, &offset, &text);
        EXPECT_EQ(type, size < 0xC0 ? type : h.save_type);
        if (type == SaveType::Unknown) {
            EXPECT_EQ(offset, 0xDEADBEEFu);
            EXPECT_EQ(text, "untouched");
        }
    }
}

TEST(GbaRomHeader, TruncatedRomsAreHandledSafely) {
    SKIP_WITHOUT_TESTROMS();
    for (const fs::path& path : test_roms()) {
        SCOPED_TRACE(path.string());
        const std::vector<u8> rom = testfiles::read_file(path);
        const gba::RomHeader full = parse(rom);
        for (u64 length = 0; length <= rom.size(); length += length < 0x240 ? 1 : 61) {
            SCOPED_TRACE("length " + std::to_string(length));
            const std::vector<u8> cut(rom.begin(), rom.begin() + static_cast<std::ptrdiff_t>(length));
            const gba::RomHeader h = gba::parse_rom(cut.empty() ? nullptr : cut.data(), cut.size());
            expect_consistent(h, cut.data(), cut.size());
            if (length < 0xC0) continue;
            expect_same_header_fields(h, full);
            // The first tag of the full image is found while it still lies 16 bytes inside.
            const bool kept = full.save_type != SaveType::Unknown &&
                              u64{full.save_signature_offset} + 16 < length;
            EXPECT_EQ(h.save_type, kept ? full.save_type : SaveType::Unknown);
            EXPECT_EQ(h.save_signature, kept ? full.save_signature : "");
        }
    }
}

TEST(GbaSaveType, EachTagGivesItsType) {
    struct Case { const char* stored; SaveType type; const char* tag; };
    constexpr Case kCases[] = {
        {"EEPROM_V124", SaveType::Eeprom, "EEPROM_V"},
        {"SRAM_F_V102", SaveType::Sram, "SRAM_F_V"},
        {"SRAM_V113", SaveType::Sram, "SRAM_V"},
        {"FLASH1M_V103", SaveType::Flash128K, "FLASH1M_V"},
        {"FLASH512_V131", SaveType::Flash64K, "FLASH512_V"},
        {"FLASH_V126", SaveType::Flash64K, "FLASH_V"},
        {"FLASH_", SaveType::Unknown, ""},
        {"SRAM-V", SaveType::Unknown, ""},
        {"eeprom_v", SaveType::Unknown, ""},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.stored);
        std::vector<u8> rom(0x200, 0);
        put_text(rom, 0x100, c.stored);
        u32 offset = 0;
        std::string text;
        EXPECT_EQ(gba::detect_save_type(rom.data(), rom.size(), &offset, &text), c.type);
        EXPECT_EQ(text, c.tag);
        EXPECT_EQ(offset, c.type == SaveType::Unknown ? 0u : 0x100u);
        // The outputs are optional.
        EXPECT_EQ(gba::detect_save_type(rom.data(), rom.size()), c.type);
    }
}

TEST(GbaSaveType, LowestAlignedOffsetWins) {
    std::vector<u8> rom(0x2000, 0);
    put_text(rom, 0x1000, "SRAM_V113");
    put_text(rom, 0x800, "EEPROM_V124");
    put_text(rom, 0x402, "FLASH1M_V103");  // not word-aligned: never seen
    put_text(rom, 0x201, "EEPROM_V124");   // the same tag off alignment before it: passed over
    u32 offset = 0;
    std::string text;
    EXPECT_EQ(gba::detect_save_type(rom.data(), rom.size(), &offset, &text), SaveType::Eeprom);
    EXPECT_EQ(offset, 0x800u);
    EXPECT_EQ(text, "EEPROM_V");

    std::vector<u8> misaligned(0x1000, 0);
    put_text(misaligned, 0x802, "FLASH1M_V103");
    offset = 0x1234;
    text = "untouched";
    EXPECT_EQ(gba::detect_save_type(misaligned.data(), misaligned.size(), &offset, &text),
              SaveType::Unknown);
    EXPECT_EQ(offset, 0x1234u);
    EXPECT_EQ(text, "untouched");
}

TEST(GbaSaveType, ScanStopsSixteenBytesBeforeTheEnd) {
    struct Case { const char* what; u64 size; u64 tag_at; SaveType type; };
    constexpr Case kCases[] = {
        {"16-byte image", 16, 0, SaveType::Unknown},
        {"17-byte image", 17, 0, SaveType::Sram},
        {"tag with offset + 16 == size", 0x110, 0x100, SaveType::Unknown},
        {"tag with offset + 16 < size", 0x111, 0x100, SaveType::Sram},
        {"too small for any scan", 15, 0, SaveType::Unknown},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.what);
        std::unique_ptr<u8[]> rom(new u8[c.size]());
        std::memcpy(rom.get() + c.tag_at, "SRAM_V", 6);
        EXPECT_EQ(gba::detect_save_type(rom.get(), c.size), c.type);
    }
    EXPECT_EQ(gba::detect_save_type(nullptr, 0x1000), SaveType::Unknown);
}

TEST(GbaSaveType, ScanCoversLargestCartridge) {
    constexpr u64 kSize = 32u << 20;
    std::vector<u8> rom(kSize, 0xFF);
    const u64 last = kSize - 20;  // the last word-aligned offset with offset + 16 < size
    put_text(rom, last, "FLASH_V");
    u32 offset = 0;
    EXPECT_EQ(gba::detect_save_type(rom.data(), rom.size(), &offset), SaveType::Flash64K);
    EXPECT_EQ(offset, last);
}

TEST(GbaSaveType, NamesOfSaveTypes) {
    struct Case { u32 value; const char* name; };
    constexpr Case kCases[] = {
        {0, "unknown"},          {1, "SRAM"}, {2, "Flash 64KB (512 Kbit)"},
        {3, "Flash 128KB (1 Mbit)"}, {4, "EEPROM"}, {5, "?"}, {7, "?"}, {0xFFFFFFFF, "?"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.value);
        EXPECT_STREQ(gba::save_type_name(static_cast<SaveType>(c.value)), c.name);
    }
}

}  // namespace
