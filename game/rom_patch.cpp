// Edits the cartridge image in memory: the top menu's entry 3 becomes the multiplayer entry
// (moving what was there to entry 4 when that is free), mode menus cut to one entry get their
// full counts back, and the multiplayer menu's back link points at the top menu. The image is
// recognised by eight words first, so a prepared image is left alone.
#include "rom_patch.h"

#include <cstring>

#include "image_words.h"
#include "online_layer.h"

namespace qel {
namespace {

constexpr std::size_t kMinimumLength = 3'359'288;
constexpr std::size_t kEntryBytes = 144;
constexpr std::size_t kTopMenu = 0x332D4C;
constexpr std::size_t kTopCount = 0x332D50;
constexpr std::size_t kEntry3 = 0x332F04;
constexpr std::size_t kEntry4 = 0x332F94;
constexpr std::size_t kMultiplayerMenu = 0x334138;
constexpr std::size_t kMultiplayerBack = 0x334140;
constexpr std::size_t kFurthestModeWord = 0x335378;  // end of the last word the mode rule reads
constexpr u32 kGuestBase = 0x08000000;

struct ModeRecord {
    std::size_t offset;
    u32 full_count;
};
constexpr ModeRecord kModes[] = {{0x334534, 5}, {0x334930, 7}, {0x334D2C, 5}, {0x335128, 5}};

struct RetailWord {
    std::size_t offset;
    u32 value;
};
constexpr RetailWord kRetailWords[] = {{0x332D4C, 0x3A}, {0x332D50, 3},  {0x332D58, 0x3E},
                                       {0x332DE8, 0x3F}, {0x332F08, 0x52}, {0x334138, 0x3C},
                                       {0x33413C, 4},    {0x334140, 0x08332554}};

u32 word_at(const u8* image, std::size_t offset) { return image_word(image, offset); }
void set_word(u8* image, std::size_t offset, u32 value) { set_image_word(image, offset, value); }

void restore_mode_counts(u8* image) {
    for (const ModeRecord& mode : kModes) {
        if (word_at(image, mode.offset + 4) != 1) continue;
        bool named = true;
        for (u32 k = 1; k < mode.full_count; ++k) named = named && word_at(image, mode.offset + 12 + kEntryBytes * k) != 0;
        if (named) set_word(image, mode.offset + 4, mode.full_count);
    }
}

}  // namespace

int restore_multiplayer_menu(u8* image, std::size_t length, const char** error) {
    if (length < kMinimumLength) {
        *error = "ROM too small";
        return 2;
    }
    for (const RetailWord& word : kRetailWords)
        if (word_at(image, word.offset) != word.value) return 0;
    if (length < kFurthestModeWord) {
        *error = "ROM too small";
        return 2;
    }
    const bool entry4_free = all_zero(image + kEntry4, kEntryBytes);
    if (entry4_free) std::memcpy(image + kEntry4, image + kEntry3, kEntryBytes);
    std::memset(image + kEntry3, 0, kEntryBytes);
    image[kEntry3 + 12] = 5;
    set_word(image, kEntry3 + 4, 0x3C);
    set_word(image, kEntry3 + 8, kGuestBase + kMultiplayerMenu);
    restore_mode_counts(image);
    set_word(image, kTopCount, entry4_free ? 5 : 4);
    if (word_at(image, 0x410) == 0x020004D0 && word_at(image, 0x40C) == 0x08000104) set_word(image, 0x410, 0x08000104);
    qel_online_prepare_rom(image, length);
    set_word(image, kMultiplayerBack, kGuestBase + kTopMenu);
    return 1;
}

}  // namespace qel
