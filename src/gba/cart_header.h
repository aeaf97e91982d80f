// The cartridge header at the start of the ROM image and the save memory kind that the game's
// save library announces by a version tag somewhere in the image. The session host parses the
// header once the ROM is prepared and hands the save type to its save configuration.
#pragma once

#include <string>

#include "common/types.h"

namespace gba {

enum class SaveType : u32 {
    Unknown = 0,
    Sram = 1,
    Flash64K = 2,
    Flash128K = 3,
    Eeprom = 4,
};

struct RomHeader {
    u32 entry_word = 0;
    u32 entry_address = 0;  // 0 unless entry_valid
    bool entry_valid = false;
    std::string title;       // at most 12 characters, trailing 0x00/0x20 removed
    std::string game_code;   // 4 characters as stored
    std::string maker_code;  // 2 characters as stored
    u8 fixed_value = 0;
    u8 unit_code = 0;
    u8 version = 0;
    u8 complement = 0;
    u8 complement_computed = 0;
    bool complement_ok = false;
    bool logo_present = false;
    SaveType save_type = SaveType::Unknown;
    u32 save_signature_offset = 0;  // 0 when no tag was found
    std::string save_signature;     // the tag found, empty when none
    bool valid = false;
    std::string error;  // empty when valid, else the first failed check
};

// Reads and checks the header of size bytes at data and detects the save type over the whole
// image. Never throws; failures are reported in valid and error.
RomHeader parse_rom(const u8* data, u64 size);

// Searches word-aligned offsets for the save library's version tags; the lowest matching offset
// wins. On a hit stores the tag's offset and text through the pointers that are given; without
// one returns Unknown and leaves both untouched.
SaveType detect_save_type(const u8* data, u64 size, u32* offset = nullptr,
                          std::string* signature = nullptr);

// Display text of a save type; "?" for values outside the enumeration.
const char* save_type_name(SaveType type);

}  // namespace gba
