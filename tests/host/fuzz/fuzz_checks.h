// Checks shared by the fuzz targets: our JSON tree against nlohmann-json's (the second reader),
// and the offset in our error texts. A failed check aborts, which both the libFuzzer build and
// the corpus driver report as a finding.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "host/json.h"

namespace fuzzcheck {

[[noreturn]] inline void finding(const char* what, std::string_view input) {
    std::fprintf(stderr, "fuzz finding: %s\ninput (%zu bytes): %.*s\n", what, input.size(),
                 static_cast<int>(std::min<std::size_t>(input.size(), 2000)), input.data());
    std::abort();
}

// The deepest value's depth (the top level is 0), counting no further than limit + 1.
inline int depth_of(const nlohmann::json& j, int depth, int limit) {
    if (depth > limit) return depth;
    int deepest = depth;
    if (j.is_array() || j.is_object()) {
        for (const auto& child : j) {
            deepest = std::max(deepest, depth_of(child, depth + 1, limit));
            if (deepest > limit) break;
        }
    }
    return deepest;
}

inline bool same_tree(const vantle::json::Value& ours, const nlohmann::json& theirs) {
    using Kind = vantle::json::Value::Kind;
    switch (ours.kind) {
        case Kind::null: return theirs.is_null();
        case Kind::boolean: return theirs.is_boolean() && theirs.get<bool>() == ours.boolean;
        case Kind::number:
            if (theirs.is_number_float()) return theirs.get<double>() == ours.number;
            if (theirs.is_number_unsigned()) return static_cast<double>(theirs.get<std::uint64_t>()) == ours.number;
            if (theirs.is_number_integer()) return static_cast<double>(theirs.get<std::int64_t>()) == ours.number;
            return false;
        case Kind::string: return theirs.is_string() && theirs.get_ref<const std::string&>() == ours.string;
        case Kind::array:
            if (!theirs.is_array() || theirs.size() != ours.array.size()) return false;
            for (std::size_t i = 0; i < ours.array.size(); ++i) {
                if (!same_tree(ours.array[i], theirs[i])) return false;
            }
            return true;
        case Kind::object:
            if (!theirs.is_object() || theirs.size() != ours.object.size()) return false;
            for (const auto& [key, member] : ours.object) {
                const auto it = theirs.find(key);
                if (it == theirs.end() || !same_tree(member, *it)) return false;
            }
            return true;
    }
    return false;
}

// The offset in "MESSAGE at offset N" never lies beyond the input.
inline void check_error_offset(const std::string& error, std::string_view input) {
    const auto at = error.rfind(" at offset ");
    if (at == std::string::npos) finding("error text without an offset", input);
    const unsigned long long offset = std::strtoull(error.c_str() + at + 11, nullptr, 10);
    if (offset > input.size()) finding("error offset beyond the input", input);
}

// Parses text with both readers; where nlohmann-json accepts it within our nesting limit, our
// reader must accept it too and build the same tree.
inline void check_against_second_reader(std::string_view text) {
    vantle::json::Value ours;
    std::string error;
    const bool ok = vantle::json::parse(text, ours, &error);
    if (!ok) check_error_offset(error, text);
    // nlohmann-json takes a NUL byte for the end of the input, so it would see a shorter text.
    if (text.find('\0') != std::string_view::npos) return;
    const auto theirs = nlohmann::json::parse(text.begin(), text.end(), nullptr, false);
    if (theirs.is_discarded()) return;
    if (depth_of(theirs, 0, vantle::json::detail::Parser::kMaxDepth) > vantle::json::detail::Parser::kMaxDepth) return;
    if (!ok) finding(("our reader refused what nlohmann-json accepts: " + error).c_str(), text);
    if (!same_tree(ours, theirs)) finding("the two readers built different trees", text);
}

// A reply must be valid JSON for both readers.
inline void check_reply(const std::string& reply, std::string_view input) {
    vantle::json::Value parsed;
    std::string error;
    if (!vantle::json::parse(reply, parsed, &error)) finding(("reply is not JSON for our reader: " + reply).c_str(), input);
    if (!nlohmann::json::accept(reply)) finding(("reply is not JSON for nlohmann-json: " + reply).c_str(), input);
}

}  // namespace fuzzcheck
