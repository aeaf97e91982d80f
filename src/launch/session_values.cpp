// Value conversions of the launch configuration and the session's whole-file reader.
#include <cctype>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>

#include "common/file_read.h"
#include "launch/session_config.h"

namespace vantle {

// Turns configuration text into typed values and reads whole files for the session. The converters
// keep nothing between calls and can run in any order, but they report failure in two ways.
// parse_int, parse_real and parse_save_type return false and leave the output as it was, while
// parse_hex_u32 returns 0, which a caller cannot tell from a parsed zero. read_file turns the
// reader's result into a message that names the path.
bool parse_int(std::string_view text, int& out) {
    const std::string copy(text);
    if (copy.empty()) return false;
    char* end = nullptr;
    errno = 0;
    // Base 0 lets the prefix choose the radix: "0x10" gives 16, "010" gives 8 and "10" gives 10.
    const long value = std::strtol(copy.c_str(), &end, 0);
    if (end == copy.c_str() || *end != '\0') return false;
    // A number outside the int range is clamped and still counts as success.
    if (value > INT_MAX) {
        out = INT_MAX;
    } else if (value < INT_MIN) {
        out = INT_MIN;
    } else {
        out = static_cast<int>(value);
    }
    return true;
}

u32 parse_hex_u32(std::string_view text) {
    if (text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) text.remove_prefix(2);
    if (text.empty()) return 0;
    u64 value = 0;
    for (const char c : text) {
        const int digit = std::isdigit(static_cast<unsigned char>(c)) ? c - '0'
                          : (c >= 'a' && c <= 'f')                   ? c - 'a' + 10
                          : (c >= 'A' && c <= 'F')                   ? c - 'A' + 10
                                                                     : -1;
        if (digit < 0) return 0;
        value = (value << 4) | static_cast<u64>(digit);
        // Tested after each digit, so a long input cannot wrap the 64-bit value: "1FFFFFFFF" is
        // turned away at its ninth digit.
        if (value > 0xFFFF'FFFFull) return 0;
    }
    return static_cast<u32>(value);
}

bool parse_real(std::string_view text, float& out) {
    const std::string copy(text);
    if (copy.empty()) return false;
    char* end = nullptr;
    const float value = std::strtof(copy.c_str(), &end);
    // strtof also reads "inf" and "nan" and gives infinity on overflow; the finite test rejects
    // all of these.
    if (end == copy.c_str() || *end != '\0' || !std::isfinite(value)) return false;
    out = value;
    return true;
}

std::string lower_ascii(std::string text) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

std::string trim(std::string_view text) {
    auto space = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
    while (!text.empty() && space(text.front())) text.remove_prefix(1);
    while (!text.empty() && space(text.back())) text.remove_suffix(1);
    return std::string(text);
}

// The flash names count bits and the enum counts bytes: 512 Kbit is 64 KB and 1 Mbit is 128 KB.
bool parse_save_type(std::string_view text, gba::SaveType* out) {
    if (out == nullptr) return false;
    const std::string name = lower_ascii(std::string(text));
    if (name == "sram") {
        *out = gba::SaveType::Sram;
    } else if (name == "eeprom") {
        *out = gba::SaveType::Eeprom;
    } else if (name == "flash512") {
        *out = gba::SaveType::Flash64K;
    } else if (name == "flash1m") {
        *out = gba::SaveType::Flash128K;
    } else {
        return false;
    }
    return true;
}

namespace session {

bool read_file(const std::string& path, std::vector<u8>& out, std::string& error) {
    switch (fileio::read_whole_file(path, out)) {
        case fileio::ReadResult::Ok: return true;
        case fileio::ReadResult::InvalidPath:
        case fileio::ReadResult::OpenFailed: error = "could not open " + path; break;
        case fileio::ReadResult::StatFailed: error = "could not stat " + path; break;
        case fileio::ReadResult::ReadFailed: error = "could not read " + path; break;
    }
    return false;
}

}  // namespace session

}  // namespace vantle
