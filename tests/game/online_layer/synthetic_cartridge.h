// A 16 MiB cartridge image standing in for the game's: a generated font and advance widths, a
// text table, the multiplayer menu, four mode menus and the in-game menu records at the
// offsets the online layer reads.
#pragma once

#include <string>
#include <vector>

#include "common/types.h"

namespace qel_test {

constexpr std::size_t kCartridgeBytes = 0x1000000;
// The lowest offset the image's tables use (the in-game menu records).
constexpr std::size_t kFirstTableOffset = 0x32C14C;

struct SyntheticMode {
    std::string name;
    struct Setting {
        std::string label;
        std::vector<std::string> options;
    };
    std::vector<Setting> settings;  // items 1.. of the mode menu (item 0 is a header)
};

// The four modes the default image carries.
std::vector<SyntheticMode> default_modes();

// `matching` of the 22 in-game records carry the fields the patch rewrites.
std::vector<u8> synthetic_cartridge(const std::vector<SyntheticMode>& modes = default_modes(),
                                    const std::vector<int>& matching = {2, 9});

void put_word(std::vector<u8>& image, std::size_t offset, u32 value);
u32 word(const std::vector<u8>& image, std::size_t offset);

}  // namespace qel_test
