/*
 * Fills a zeroed image with the tables that a menu reader follows. Glyphs and advance widths for
 * printable ASCII come first, then the mode menus, whose names, labels and options go through
 * TextTable: the text is stored once per call and the menu holds its id. The 22 in-game records
 * come last. Words are written low byte first by put_word(), and word() reads them back the same
 * way. The result depends on the two arguments alone.
 */
#include "synthetic_cartridge.h"

#include <cstring>

namespace qel_test {
namespace {

constexpr std::size_t kGlyphs = 0x82F4D0;
constexpr std::size_t kAdvances = 0x83F4B0;
constexpr std::size_t kTextTable = 0xEC4324;
constexpr std::size_t kTexts = 0xED0000;
constexpr std::size_t kModeMenus[4] = {0x334534, 0x334930, 0x334D2C, 0x335128};

// Ids start at 1, so entry 0 of the table stays zero. Texts lie back to back with their closing
// nulls: "BATTLE", the first of the default image, gets id 1 and 7 bytes at 0xED0000, and "ROUNDS"
// follows with id 2 at 0xED0007. The table ends where the texts begin, which leaves room for ids
// up to 12086.
struct TextTable {
    std::vector<u8>& image;
    u32 next_id = 1;
    std::size_t next_byte = kTexts;
    u32 add(const std::string& text) {
        const u32 id = next_id++;
        std::memcpy(image.data() + next_byte, text.c_str(), text.size() + 1);
        // The entry is an address in the console's cartridge space, which begins at 0x08000000,
        // not an offset in the image: id 1 gives 0x08ED0000.
        put_word(image, kTextTable + 4 * id, static_cast<u32>(0x08000000 + next_byte));
        next_byte += text.size() + 1;
        return id;
    }
};

// 3 x 5 letter shapes (rows top-down, bit 2 the left column), drawn 2 x 2 with a dark shadow,
// so that a shot of the menu can be read.
struct Shape {
    char c;
    u16 rows[5];
};
// In 'L' the rows 4, 4, 4, 4, 7 light the left column four times and then the whole bottom row.
constexpr Shape kShapes[] = {
    {'A', {2, 5, 7, 5, 5}}, {'B', {6, 5, 6, 5, 6}}, {'C', {3, 4, 4, 4, 3}}, {'D', {6, 5, 5, 5, 6}},
    {'E', {7, 4, 6, 4, 7}}, {'F', {7, 4, 6, 4, 4}}, {'G', {3, 4, 5, 5, 3}}, {'H', {5, 5, 7, 5, 5}},
    {'I', {7, 2, 2, 2, 7}}, {'J', {1, 1, 1, 5, 2}}, {'K', {5, 5, 6, 5, 5}}, {'L', {4, 4, 4, 4, 7}},
    {'M', {5, 7, 7, 5, 5}}, {'N', {6, 5, 5, 5, 5}}, {'O', {2, 5, 5, 5, 2}}, {'P', {6, 5, 6, 4, 4}},
    {'Q', {2, 5, 5, 6, 3}}, {'R', {6, 5, 6, 5, 5}}, {'S', {3, 4, 2, 1, 6}}, {'T', {7, 2, 2, 2, 2}},
    {'U', {5, 5, 5, 5, 7}}, {'V', {5, 5, 5, 5, 2}}, {'W', {5, 5, 7, 7, 5}}, {'X', {5, 5, 2, 5, 5}},
    {'Y', {5, 5, 2, 2, 2}}, {'Z', {7, 1, 2, 4, 7}}, {'0', {7, 5, 5, 5, 7}}, {'1', {2, 6, 2, 2, 7}},
    {'2', {6, 1, 2, 4, 7}}, {'3', {6, 1, 2, 1, 6}}, {'4', {5, 5, 7, 1, 1}}, {'5', {7, 4, 6, 1, 6}},
    {'6', {3, 4, 7, 5, 7}}, {'7', {7, 1, 1, 2, 2}}, {'8', {7, 5, 7, 5, 7}}, {'9', {7, 5, 7, 1, 6}},
    {':', {0, 2, 0, 2, 0}}, {'.', {0, 0, 0, 0, 2}}, {',', {0, 0, 0, 2, 4}}, {'\'', {2, 2, 0, 0, 0}},
    {'-', {0, 0, 7, 0, 0}}, {'_', {0, 0, 0, 0, 7}}, {'(', {1, 2, 2, 2, 1}}, {')', {4, 2, 2, 2, 4}},
    {'/', {1, 1, 2, 4, 4}}, {'?', {6, 1, 2, 0, 2}}, {'!', {2, 2, 2, 0, 2}}, {'<', {1, 2, 4, 2, 1}},
    {'>', {4, 2, 1, 2, 4}}, {'^', {2, 5, 0, 0, 0}}, {'v', {0, 0, 5, 5, 2}}, {'=', {0, 7, 0, 7, 0}},
};

void write_glyph(std::vector<u8>& image, int c) {
    u8* glyph = image.data() + kGlyphs + 256 * static_cast<std::size_t>(c);
    // Small letters share the capitals' shapes, except 'v', which has an entry of its own. A
    // character without a shape keeps its 256 zero bytes and so is blank.
    const int shape_c = c >= 'a' && c <= 'z' && c != 'v' ? c - 'a' + 'A' : c;
    const Shape* shape = nullptr;
    for (const Shape& s : kShapes)
        if (s.c == shape_c) shape = &s;
    if (shape == nullptr) return;
    auto set = [&](int x, int y, u8 value) {
        // A glyph is 16 x 16 with one byte per pixel, stored as four 8 x 8 tiles: upper left,
        // upper right, lower left, lower right. The pixel (5, 10) lies in tile 2, at 128 + 2 * 8 +
        // 5 = 149.
        if (x < 16 && y < 16) glyph[((y / 8) * 2 + x / 8) * 64 + (y % 8) * 8 + x % 8] = value;
    };
    // The shadow of one dot falls on pixels of its neighbours, so all shadows are drawn before the
    // first letter pixel. In a single pass later shadows would overwrite parts of the letter.
    for (int pass = 0; pass < 2; ++pass)
        for (int row = 0; row < 5; ++row)
            for (int column = 0; column < 3; ++column) {
                if ((shape->rows[row] >> (2 - column) & 1) == 0) continue;
                for (int dy = 0; dy < 2; ++dy)
                    for (int dx = 0; dx < 2; ++dx) {
                        const int x = column * 2 + dx, y = 2 + row * 2 + dy;
                        if (pass == 0) set(x + 1, y + 1, 8);  // the shadow first
                        else set(x, y, static_cast<u8>(1 + row / 2));
                    }
            }
}

}  // namespace

// Low byte first: 0x08ED0000 is stored as 00 00 ED 08. The four bytes must lie within the image.
void put_word(std::vector<u8>& image, std::size_t offset, u32 value) {
    for (int i = 0; i < 4; ++i) image[offset + static_cast<std::size_t>(i)] = static_cast<u8>(value >> (8 * i));
}

// The top byte is widened to u32 before its shift, since as an int a value from 0x80 up would run
// into the sign bit.
u32 word(const std::vector<u8>& image, std::size_t offset) {
    return static_cast<u32>(image[offset] | image[offset + 1] << 8 | image[offset + 2] << 16) |
           static_cast<u32>(image[offset + 3]) << 24;
}

// The modes differ in shape on purpose of coverage: from none to three settings, and from one to
// four options in a setting.
std::vector<SyntheticMode> default_modes() {
    return {{"BATTLE", {{"ROUNDS", {"1", "3", "5"}}, {"ITEMS", {"ON", "OFF"}}}},
            {"RACE", {{"LAPS", {"3", "5", "7", "9"}}, {"TRACK", {"CITY"}}, {"CPU", {"NONE", "ONE"}}}},
            {"TAG", {}},
            {"COOP", {{"LEVEL", {"EASY", "NORMAL", "HARD"}}}}};
}

// Modes after the fourth are ignored, and with fewer than four the remaining menus stay zero.
// Numbers in `matching` outside 0 to 21 select no record.
std::vector<u8> synthetic_cartridge(const std::vector<SyntheticMode>& modes, const std::vector<int>& matching) {
    std::vector<u8> image(kCartridgeBytes, 0);
    // A THUMB branch-to-self stands in for the link program's entry.
    image[0] = 0xFE;
    image[1] = 0xE7;
    for (int c = 32; c <= 126; ++c) {
        write_glyph(image, c);
        // A letter with its shadow reaches column 6, so an advance of 8 leaves one empty column
        // before the next.
        image[kAdvances + static_cast<std::size_t>(c)] = static_cast<u8>(c == ' ' ? 6 : 8);
    }
    TextTable texts{image};
    for (std::size_t m = 0; m < modes.size() && m < 4; ++m) {
        const std::size_t record = kModeMenus[m];
        put_word(image, record, texts.add(modes[m].name));
        // The count includes the header item, so a mode without settings, such as "TAG", has 1.
        put_word(image, record + 4, static_cast<u32>(modes[m].settings.size() + 1));
        for (std::size_t i = 0; i < modes[m].settings.size(); ++i) {
            // Items are 144 bytes long and begin 8 bytes into the menu; the first setting is item
            // 1, at record + 152. The menus are 1020 bytes apart, which holds the header and six
            // settings, and an item has room for 31 option words.
            const std::size_t item = record + 8 + 144 * (i + 1);
            put_word(image, item + 4, texts.add(modes[m].settings[i].label));
            image[item + 13] = static_cast<u8>(modes[m].settings[i].options.size());
            for (std::size_t k = 0; k < modes[m].settings[i].options.size(); ++k)
                put_word(image, item + 20 + 4 * k, texts.add(modes[m].settings[i].options[k]));
        }
    }
    put_word(image, 0x332D50, 5);
    for (int r = 0; r < 22; ++r) {
        const std::size_t record = 0x32C14C + 664 * static_cast<std::size_t>(r);
        put_word(image, record + 0x00, 3);
        put_word(image, record + 0x08, 0x20);
        put_word(image, record + 0x28, 423);
        put_word(image, record + 0x48, 8);
        put_word(image, record + 0x6C, 0xFFFFFFFF);
        bool match = false;
        for (const int m : matching) match = match || m == r;
        // A record that must not match differs in this one word, 9 in place of 8, so a search that
        // leaves the word out would take all 22.
        if (!match) put_word(image, record + 0x48, 9);
    }
    return image;
}

}  // namespace qel_test
