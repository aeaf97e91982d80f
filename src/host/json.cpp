/*
 * Turns JSON text into a tree of Value nodes, answers typed lookups on that tree and builds an
 * escaped error reply. parse() drives one Parser, whose offset moves forward through the text as
 * value() picks a reader by the first character, and arrays and objects call value() again for
 * their contents. A failing reader returns false, each caller passes that up at once, and the
 * first message recorded is the one reported. Nodes are filled in place, so a failed parse leaves
 * a partial tree. The lookups never fail: a missing member or one of an unsuitable kind yields
 * null or the caller's fallback.
 */
#include "host/json.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>

namespace vantle::json {

// The pointer refers into this object's map and is valid only while that member stays in place.
const Value* Value::get(const char* key) const {
    if (kind != Kind::object) return nullptr;
    const auto it = object.find(key);
    return it == object.end() ? nullptr : &it->second;
}

std::string Value::str(const char* key, const std::string& fallback) const {
    const Value* member = get(key);
    return member != nullptr && member->kind == Kind::string ? member->string : fallback;
}

s64 Value::integer(const char* key, s64 fallback) const {
    const Value* member = get(key);
    if (member == nullptr) return fallback;
    if (member->kind == Kind::number) {
        // Clamped before the cast: a double beyond the i64 range has no defined conversion.
        const double v = std::trunc(member->number);
        if (std::isnan(v)) return 0;
        // The literal rounds to 2^63 as a double, one above the largest s64, so >= is needed to
        // catch that value too. A parsed 1e999 is infinity and ends here.
        if (v >= 9223372036854775807.0) return std::numeric_limits<s64>::max();
        if (v <= -9223372036854775808.0) return std::numeric_limits<s64>::min();
        return static_cast<s64>(v);
    }
    if (member->kind == Kind::string) {
        const char* begin = member->string.c_str();
        char* end = nullptr;
        errno = 0;
        // Text after the digits is ignored: "12abc" gives 12, whereas "abc" converts nothing and
        // gives the fallback. strtoll itself saturates on values out of range.
        const long long v = std::strtoll(begin, &end, 0);
        return end != begin ? static_cast<s64>(v) : fallback;
    }
    return fallback;
}

namespace detail {

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Only gathers the run of characters; whether they form a number is left to strtod.
bool is_number_char(char c) {
    return (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.' || c == 'e' || c == 'E';
}

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Writes one to four bytes depending on the size of the code point. For 0x20AC the three-byte
// branch gives E2 82 AC: the top 4 bits, then two groups of 6.
void append_utf8(std::string& out, u32 c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | c >> 6);
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | c >> 12);
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | c >> 18);
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

}  // namespace

// Returns false so that readers can write "return fail(...)". The first message wins, as it has
// the offset closest to the cause, and later calls leave it alone.
bool Parser::fail(const char* message) {
    if (error_.empty()) {
        char buffer[96];
        std::snprintf(buffer, sizeof buffer, "%s at offset %zu", message, offset_);
        error_ = buffer;
    }
    return false;
}

void Parser::skip_blanks() {
    while (offset_ < length_ && is_blank(text_[offset_])) ++offset_;
}

// The root has depth 0 and each container adds one, so depth 64 is still read and 65 is refused.
// The limit bounds the recursion, and with it the stack that nested input can use.
bool Parser::value(Value& out, int depth) {
    if (depth > kMaxDepth) return fail("nesting too deep");
    skip_blanks();
    if (at_end()) return fail("unexpected end");
    switch (text_[offset_]) {
        case '"': out.kind = Value::Kind::string; return string(out.string);
        case '[': return array(out, depth);
        case '{': return object(out, depth);
        // Kind and value are set before the word is checked, so after a bad literal they are
        // already in the tree.
        case 't':
            out.kind = Value::Kind::boolean;
            out.boolean = true;
            return literal("true");
        case 'f':
            out.kind = Value::Kind::boolean;
            out.boolean = false;
            return literal("false");
        case 'n': out.kind = Value::Kind::null; return literal("null");
        // Any other character lands here, and number() reports "expected value" if it cannot start
        // a number.
        default: return number(out);
    }
}

// Looser than standard JSON (+5, 01, .5 and 5. are numbers); the run stops at the first other
// character, which the caller then sees.
bool Parser::number(Value& out) {
    const std::size_t start = offset_;
    if (offset_ < length_ && (text_[offset_] == '+' || text_[offset_] == '-')) ++offset_;
    while (offset_ < length_ && is_number_char(text_[offset_])) ++offset_;
    if (offset_ == start) return fail("expected value");
    // strtod needs a terminated string, and the input view may continue past the number or lack a
    // terminator.
    const std::string taken(text_ + start, offset_ - start);
    char* end = nullptr;
    const double v = std::strtod(taken.c_str(), &end);
    // strtod must consume the whole run. "1-2" is gathered as one run but converts only "1", so it
    // is refused, with the reported offset just behind the run.
    if (end != taken.c_str() + taken.size()) return fail("bad number");
    out.kind = Value::Kind::number;
    out.number = v;
    return true;
}

// Only the word's own letters are compared. In "truex" the literal succeeds and the "x" is left
// for the caller to reject.
bool Parser::literal(const char* word) {
    const std::size_t n = std::strlen(word);
    if (length_ - offset_ < n || std::memcmp(text_ + offset_, word, n) != 0) return fail("bad literal");
    offset_ += n;
    return true;
}

// Expects the offset on the opening quote and leaves it behind the closing one. Bytes other than
// quote and backslash are copied unchanged, raw control characters included.
bool Parser::string(std::string& out) {
    ++offset_;  // the opening quote
    out.clear();
    for (;;) {
        if (at_end()) return fail("unterminated string");
        const char c = text_[offset_];
        if (c == '"') {
            ++offset_;
            return true;
        }
        if (c != '\\') {
            out += c;
            ++offset_;
            continue;
        }
        if (offset_ + 1 >= length_) return fail("unterminated string");
        ++offset_;
        switch (text_[offset_]) {
            case '"': out += '"'; break;
            case '/': out += '/'; break;
            case '\\': out += '\\'; break;
            case 'b': out += '\b'; break;
            case 'f': out += '\f'; break;
            case 'n': out += '\n'; break;
            case 'r': out += '\r'; break;
            case 't': out += '\t'; break;
            case 'u':
                if (!unicode_escape(out)) return false;
                // unicode_escape has already moved past the escape, so the shared increment below
                // must be skipped.
                continue;
            default: return fail("bad escape");
        }
        ++offset_;
    }
}

// Does no bounds check: the caller must make sure that four bytes exist from at onwards.
bool Parser::read_hex4(std::size_t at, u32& value) {
    value = 0;
    for (std::size_t i = 0; i < 4; ++i) {
        const int digit = hex_digit(text_[at + i]);
        if (digit < 0) return fail("bad unicode escape");
        value = value << 4 | static_cast<u32>(digit);
    }
    return true;
}

// Called with the offset on the "u"; leaves it after the escape (or the surrogate pair).
bool Parser::unicode_escape(std::string& out) {
    // The offset is on the "u", inside the text, so the unsigned subtraction cannot wrap.
    if (length_ - offset_ - 1 < 4) return fail("short unicode escape");
    u32 a = 0;
    if (!read_hex4(offset_ + 1, a)) return false;
    offset_ += 5;
    // A high surrogate looks ahead for a second escape of six characters. D83D followed by DE00
    // gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
    if (a >= 0xD800 && a <= 0xDBFF && length_ - offset_ >= 6 && text_[offset_] == '\\' && text_[offset_ + 1] == 'u') {
        u32 d = 0;
        if (!read_hex4(offset_ + 2, d)) return false;
        // When the second unit is not a low surrogate the offset stays in front of it, and the
        // string loop then decodes it as an escape of its own.
        if (d >= 0xDC00 && d <= 0xDFFF) {
            offset_ += 6;
            append_utf8(out, 0x10000 + ((a - 0xD800) << 10) + (d - 0xDC00));
            return true;
        }
    }
    // Lone surrogates are kept as their three-byte forms.
    append_utf8(out, a);
    return true;
}

bool Parser::array(Value& out, int depth) {
    out.kind = Value::Kind::array;
    ++offset_;
    skip_blanks();
    if (!at_end() && text_[offset_] == ']') {
        ++offset_;
        return true;
    }
    for (;;) {
        // The element is added before it is read, so a failure inside it still leaves its partial
        // content in the tree.
        out.array.emplace_back();
        // After a comma a value is required, so "[1,]" fails here with "expected value".
        if (!value(out.array.back(), depth + 1)) return false;
        skip_blanks();
        if (!at_end() && text_[offset_] == ',') {
            ++offset_;
            continue;
        }
        if (!at_end() && text_[offset_] == ']') {
            ++offset_;
            return true;
        }
        return fail("expected , or ]");
    }
}

bool Parser::object(Value& out, int depth) {
    out.kind = Value::Kind::object;
    ++offset_;
    skip_blanks();
    if (!at_end() && text_[offset_] == '}') {
        ++offset_;
        return true;
    }
    for (;;) {
        skip_blanks();
        // Also rejects a comma before the closing brace. It ensures as well that string() starts
        // on a quote, which it skips unchecked.
        if (at_end() || text_[offset_] != '"') return fail("expected key");
        std::string key;
        if (!string(key)) return false;
        skip_blanks();
        if (at_end() || text_[offset_] != ':') return fail("expected :");
        ++offset_;
        Value member;
        // The result is held back until the member is stored, so that a partly read member is kept
        // on failure.
        const bool ok = value(member, depth + 1);
        // A later member of the same name replaces an earlier one.
        out.object.insert_or_assign(std::move(key), std::move(member));
        if (!ok) return false;
        skip_blanks();
        if (!at_end() && text_[offset_] == ',') {
            ++offset_;
            continue;
        }
        if (!at_end() && text_[offset_] == '}') {
            ++offset_;
            return true;
        }
        return fail("expected , or }");
    }
}

}  // namespace detail

// Pass a fresh Value: out is not cleared first, and array elements are appended to those it
// already holds. error is written only on failure.
bool parse(std::string_view text, Value& out, std::string* error) {
    detail::Parser parser(text);
    parser.skip_blanks();
    bool ok = parser.value(out, 0);
    if (ok) {
        parser.skip_blanks();
        if (!parser.at_end()) ok = parser.fail("trailing characters after JSON value");
    }
    if (!ok && error != nullptr) *error = parser.error().empty() ? "invalid JSON" : parser.error();
    return ok;
}

std::string error_reply(std::string_view message) {
    std::string out = "{\"ok\":false,\"error\":\"";
    for (const char c : message) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (static_cast<unsigned char>(c) < 0x20) {
                    char buffer[8];
                    std::snprintf(buffer, sizeof buffer, "\\u%04x", static_cast<unsigned>(c));
                    out += buffer;
                } else {
                    out += c;
                }
        }
    }
    out += "\"}";
    return out;
}

}  // namespace vantle::json
