#include "gba/cart_header.h"

#include <cstring>
#include <limits>

namespace gba {
namespace {

constexpr u64 kHeaderBytes = 0xC0;
constexpr u64 kLogoBegin = 0x04;
constexpr u64 kLogoEnd = 0xA0;
// A logo area with more than this many 0x00 or 0xFF bytes is taken as blank.
constexpr u32 kBlankLogoLimit = 140;
constexpr u64 kTitle = 0xA0;
constexpr u64 kTitleBytes = 12;
constexpr u64 kGameCode = 0xAC;
constexpr u64 kMakerCode = 0xB0;
constexpr u64 kFixedValue = 0xB2;
constexpr u64 kUnitCode = 0xB3;
constexpr u64 kVersion = 0xBC;
constexpr u64 kComplement = 0xBD;
// The tag scan stops 16 bytes before the end of the image.
constexpr u64 kScanMargin = 16;

// The tag is held in place, not pointed at, so the table is read-only data without relocations.
struct SaveSignature {
    char tag[11];
    std::size_t length;
    SaveType type;
};

// Compared in this order at each offset; only the tag's own characters count, not the version
// digits that follow it in the ROM.
constexpr SaveSignature kSaveSignatures[] = {
    {"EEPROM_V", 8, SaveType::Eeprom},       {"SRAM_F_V", 8, SaveType::Sram},
    {"SRAM_V", 6, SaveType::Sram},           {"FLASH1M_V", 9, SaveType::Flash128K},
    {"FLASH512_V", 10, SaveType::Flash64K},  {"FLASH_V", 7, SaveType::Flash64K},
};

u32 load_le32(const u8* p) {
    return u32{p[0]} | (u32{p[1]} << 8) | (u32{p[2]} << 16) | (u32{p[3]} << 24);
}

std::string text_at(const u8* p, std::size_t length) {
    return std::string(reinterpret_cast<const char*>(p), length);
}

// Condition AL with the B/BL opcode; the target is PC (entry + 8) plus the signed word offset.
void parse_entry(RomHeader& header, const u8* data) {
    header.entry_word = load_le32(data);
    const u32 word = header.entry_word;
    if ((word >> 28) != 0xE || (word & 0x0E000000u) != 0x0A000000u) return;
    const s32 words = static_cast<s32>(word << 8) >> 8;
    header.entry_address = 0x08000008u + static_cast<u32>(words) * 4u;
    header.entry_valid = true;
}

bool logo_present(const u8* data) {
    u32 zeros = 0;
    u32 ones = 0;
    for (u64 i = kLogoBegin; i < kLogoEnd; ++i) {
        zeros += data[i] == 0x00 ? 1 : 0;
        ones += data[i] == 0xFF ? 1 : 0;
    }
    return zeros <= kBlankLogoLimit && ones <= kBlankLogoLimit;
}

std::string trimmed_title(const u8* data) {
    std::size_t length = kTitleBytes;
    while (length > 0 && (data[kTitle + length - 1] == 0x00 || data[kTitle + length - 1] == 0x20))
        --length;
    return text_at(data + kTitle, length);
}

u8 header_complement(const u8* data) {
    u32 sum = 0;
    for (u64 i = kTitle; i <= kVersion; ++i) sum += data[i];
    return static_cast<u8>(0u - sum - 0x19u);
}

const char* first_failed_check(const RomHeader& header) {
    if (!header.entry_valid) return "entry word is not an ARM B/BL";
    if (header.fixed_value != 0x96) return "fixed byte 0xB2 != 0x96";
    if (header.unit_code != 0) return "main unit code != 0";
    return nullptr;
}

}  // namespace

RomHeader parse_rom(const u8* data, u64 size) {
    RomHeader header;
    if (data == nullptr || size < kHeaderBytes) {
        header.error = "rom smaller than header (need at least 0xC0 bytes)";
        return header;
    }
    parse_entry(header, data);
    header.logo_present = logo_present(data);
    header.title = trimmed_title(data);
    header.game_code = text_at(data + kGameCode, 4);
    header.maker_code = text_at(data + kMakerCode, 2);
    header.fixed_value = data[kFixedValue];
    header.unit_code = data[kUnitCode];
    header.version = data[kVersion];
    header.complement = data[kComplement];
    header.complement_computed = header_complement(data);
    // A wrong complement is recorded only: unlicensed and patched images often carry one.
    header.complement_ok = header.complement == header.complement_computed;
    header.save_type =
        detect_save_type(data, size, &header.save_signature_offset, &header.save_signature);

    if (const char* failure = first_failed_check(header)) {
        header.error = failure;
    } else {
        header.valid = true;
    }
    return header;
}

SaveType detect_save_type(const u8* data, u64 size, u32* offset, std::string* signature) {
    if (data == nullptr || size < kScanMargin) return SaveType::Unknown;
    // Offsets are reported as u32; cartridge images are far smaller, so the scan never needs to
    // pass 4 GiB.
    constexpr u64 kLastOffset = std::numeric_limits<u32>::max() & ~u64{3};
    for (u64 off = 0; off + kScanMargin < size && off <= kLastOffset; off += 4) {
        const u8 first = data[off];
        if (first != 'E' && first != 'S' && first != 'F') continue;
        for (const SaveSignature& sig : kSaveSignatures) {
            if (std::memcmp(data + off, sig.tag, sig.length) != 0) continue;
            if (offset != nullptr) *offset = static_cast<u32>(off);
            if (signature != nullptr) *signature = sig.tag;
            return sig.type;
        }
    }
    return SaveType::Unknown;
}

const char* save_type_name(SaveType type) {
    switch (type) {
        case SaveType::Unknown: return "unknown";
        case SaveType::Sram: return "SRAM";
        case SaveType::Flash64K: return "Flash 64KB (512 Kbit)";
        case SaveType::Flash128K: return "Flash 128KB (1 Mbit)";
        case SaveType::Eeprom: return "EEPROM";
    }
    return "?";
}

}  // namespace gba
