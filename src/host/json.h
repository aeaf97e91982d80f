// A small reader for the one-line JSON requests of the touch debug commands: a tree of values, a
// recursive-descent parser that names the first error with its byte offset, lookups with
// fallbacks, and the protocol's error reply. It reads bytes: UTF-8 is neither checked nor
// repaired, and \u escapes are decoded into UTF-8.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "common/types.h"

namespace vantle::json {

struct Value {
    enum class Kind : u32 { null = 0, boolean = 1, number = 2, string = 3, array = 4, object = 5 };

    Kind kind = Kind::null;
    bool boolean = false;
    double number = 0;
    std::string string;
    std::vector<Value> array;
    std::map<std::string, Value> object;  // ordered by key, byte-wise

    // The member of that name, or null when this is not an object or has no such member.
    const Value* get(const char* key) const;
    // The member's string, else the fallback.
    std::string str(const char* key, const std::string& fallback) const;
    // A number member truncated towards zero and clamped to the i64 range; a string member read
    // with base 0 (decimal, 0x hexadecimal, leading-zero octal) when a digit converts; otherwise
    // the fallback.
    s64 integer(const char* key, s64 fallback) const;
};

namespace detail {

class Parser {
public:
    static constexpr int kMaxDepth = 64;

    explicit Parser(std::string_view text) : length_(text.size()), text_(text.data()) {}

    bool value(Value& out, int depth);
    bool array(Value& out, int depth);
    bool object(Value& out, int depth);
    bool string(std::string& out);
    bool literal(const char* word);
    bool fail(const char* message);

    void skip_blanks();
    bool at_end() const { return offset_ >= length_; }
    const std::string& error() const { return error_; }

private:
    bool number(Value& out);
    bool unicode_escape(std::string& out);
    bool read_hex4(std::size_t at, u32& value);

    std::size_t length_;
    const char* text_;
    std::size_t offset_ = 0;
    std::string error_;
};

}  // namespace detail

// Reads a whole document into out; on failure returns false with the first error ("MESSAGE at
// offset N") in error, and out holds what was read so far.
bool parse(std::string_view text, Value& out, std::string* error = nullptr);

// {"ok":false,"error":"MESSAGE"} with the message escaped.
std::string error_reply(std::string_view message);

}  // namespace vantle::json
