// Argument readers and reply writers of the debug protocol. Requests are not parsed as JSON:
// a key is found by a plain text search, so tools may send members in any order and form.
#include "debug/tcp_debug_protocol.h"

#include <array>
#include <cctype>

namespace vantle::debug {

namespace {

// Position just after the colon that follows the first occurrence of `key`, or npos.
std::size_t value_start(std::string_view line, std::string_view key) {
    const std::size_t at = line.find(key);
    if (at == std::string_view::npos) return std::string_view::npos;
    const std::size_t colon = line.find(':', at);
    return colon == std::string_view::npos ? std::string_view::npos : colon + 1;
}

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Length of the well-formed UTF-8 sequence at text[i], or 0 when it is not one.
std::size_t utf8_sequence(std::string_view text, std::size_t i) {
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
    const unsigned char lead = byte(i);
    std::size_t length = 0;
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        if (lead == 0xE0) low = 0xA0;   // overlong
        if (lead == 0xED) high = 0x9F;  // surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0) low = 0x90;   // overlong
        if (lead == 0xF4) high = 0x8F;  // above U+10FFFF
    } else {
        return 0;
    }
    if (i + length > text.size()) return 0;
    if (byte(i + 1) < low || byte(i + 1) > high) return 0;
    for (std::size_t k = 2; k < length; ++k) {
        if (byte(i + k) < 0x80 || byte(i + k) > 0xBF) return 0;
    }
    return length;
}

constexpr std::array<char, 16> kHexDigits = {'0', '1', '2', '3', '4', '5', '6', '7',
                                             '8', '9', 'a', 'b', 'c', 'd', 'e', 'f'};

}  // namespace

bool extract_uint(std::string_view line, std::string_view key, u64& out) {
    std::size_t i = value_start(line, key);
    if (i == std::string_view::npos) return false;
    while (i < line.size() && (line[i] == ' ' || line[i] == '"')) ++i;
    if (i >= line.size()) return false;
    u64 base = 10;
    if (line[i] == '0' && i + 1 < line.size() && (line[i + 1] == 'x' || line[i + 1] == 'X')) {
        base = 16;
        i += 2;
    }
    u64 value = 0;
    bool any = false;
    for (; i < line.size(); ++i) {
        const int digit = hex_digit(line[i]);
        if (digit < 0 || static_cast<u64>(digit) >= base) break;
        value = value * base + static_cast<u64>(digit);  // wraps modulo 2^64 by design
        any = true;
    }
    if (!any) return false;
    out = value;
    return true;
}

bool extract_string(std::string_view line, std::string_view key, std::string& out) {
    std::size_t i = value_start(line, key);
    if (i == std::string_view::npos) return false;
    while (i < line.size() && line[i] == ' ') ++i;
    if (i >= line.size() || line[i] != '"') return false;
    std::string text;
    for (++i; i < line.size(); ++i) {
        if (line[i] == '\\') {
            if (++i >= line.size()) return false;
            text.push_back(line[i]);
        } else if (line[i] == '"') {
            out = std::move(text);
            return true;
        } else {
            text.push_back(line[i]);
        }
    }
    return false;
}

void append_json_string(std::string& reply, std::string_view text) {
    reply.push_back('"');
    for (std::size_t i = 0; i < text.size();) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c == '"' || c == '\\') {
            reply.push_back('\\');
            reply.push_back(static_cast<char>(c));
            ++i;
        } else if (c < 0x20) {
            reply += "\\u00";
            reply.push_back(kHexDigits[c >> 4]);
            reply.push_back(kHexDigits[c & 15]);
            ++i;
        } else if (c < 0x80) {
            reply.push_back(static_cast<char>(c));
            ++i;
        } else if (const std::size_t n = utf8_sequence(text, i); n != 0) {
            reply.append(text.substr(i, n));
            i += n;
        } else {
            reply += "\xEF\xBF\xBD";  // U+FFFD for each byte that starts no valid sequence
            ++i;
        }
    }
    reply.push_back('"');
}

void emit_error(std::string& reply, std::string_view message) {
    reply = "{\"ok\":false,\"error\":";
    append_json_string(reply, message);
    reply.push_back('}');
}

void json_emit_hex(std::string& reply, const u8* bytes, std::size_t length) {
    const std::size_t at = reply.size();
    reply.resize(at + 2 + 2 * length);
    char* out = reply.data() + at;
    *out++ = '"';
    for (std::size_t i = 0; i < length; ++i) {
        *out++ = kHexDigits[bytes[i] >> 4];
        *out++ = kHexDigits[bytes[i] & 15];
    }
    *out = '"';
}

bool looks_like_http(std::string_view line) {
    // Header: a token of letters, digits and dashes directly followed by a colon. A request
    // line of the protocol starts with a brace, a quote or a bare word without a colon.
    std::size_t i = 0;
    while (i < line.size() && (std::isalnum(static_cast<unsigned char>(line[i])) != 0 || line[i] == '-')) ++i;
    if (i > 0 && i < line.size() && line[i] == ':') return true;
    // Request line: METHOD SP target SP HTTP/...
    std::size_t method = 0;
    while (method < line.size() && std::isupper(static_cast<unsigned char>(line[method])) != 0) ++method;
    if (method == 0 || method >= line.size() || line[method] != ' ') return false;
    const std::size_t version = line.find(" HTTP/", method + 1);
    return version != std::string_view::npos && version > method + 1;
}

}  // namespace vantle::debug
