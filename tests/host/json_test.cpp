/*
 * Pins down the JSON reader and the error reply by feeding them literal text. A parse fills a
 * Value and, on failure, an optional error string made of a message and a byte offset. The lookups
 * then read members of a parsed object and hand back the caller's fallback when a member is absent
 * or of an unsuitable kind. The tables also fix where the reader is looser than the JSON standard,
 * so tightening it breaks cases here.
 */
#include "host/json.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using vantle::json::Value;

struct ErrorCase {
    const char* text;
    const char* error;
};

// Offsets count bytes from 0, and which byte is named depends on the fault. A bad literal points
// at its start ("tru" gives 0), a bad number at the end of its text ("1.2.3" gives 5), and a bad
// escape at the character after the backslash. A broken second half of a surrogate pair points at
// its backslash instead, offset 7.
TEST(JsonParse, ErrorsNameTheFirstFaultAndItsOffset) {
    const ErrorCase cases[] = {
        {"[1,2,]", "expected value at offset 5"},
        {"{\"a\" 1}", "expected : at offset 5"},
        {"{\"a\":1 \"b\":2}", "expected , or } at offset 7"},
        {"[1 2]", "expected , or ] at offset 3"},
        {"tru", "bad literal at offset 0"},
        {"nul", "bad literal at offset 0"},
        {"1.2.3", "bad number at offset 5"},
        {"-", "bad number at offset 1"},
        {"\"abc", "unterminated string at offset 4"},
        {"\"ab\\", "unterminated string at offset 3"},
        {"\"\\q\"", "bad escape at offset 2"},
        {"\"\\u12\"", "short unicode escape at offset 2"},
        {"\"\\u12g4\"", "bad unicode escape at offset 2"},
        {"\"\\ud83d\\uzzzz\"", "bad unicode escape at offset 7"},
        {"{1:2}", "expected key at offset 1"},
        {"{\"a\":1,}", "expected key at offset 7"},
        {"", "unexpected end at offset 0"},
        {"  \t\r\n", "unexpected end at offset 5"},
        {"[", "unexpected end at offset 1"},
        {"1 2", "trailing characters after JSON value at offset 2"},
        {"0x10", "trailing characters after JSON value at offset 1"},
    };
    for (const ErrorCase& c : cases) {
        SCOPED_TRACE(c.text);
        Value v;
        // Seeded so that a failure which leaves the message unwritten cannot pass.
        std::string error = "untouched";
        EXPECT_FALSE(vantle::json::parse(c.text, v, &error));
        EXPECT_EQ(error, c.error);
    }
}

TEST(JsonParse, ValuesAndObjects) {
    Value v;
    ASSERT_TRUE(vantle::json::parse(" {\"cmd\":\"touch_tap\",\"x\":10,\"a\":1,\"a\":2,\"l\":[true,false,null,-0.5e1]} ", v));
    ASSERT_EQ(v.kind, Value::Kind::object);
    // Five members are written but "a" comes twice: the later value replaces the earlier one,
    // which leaves four.
    EXPECT_EQ(v.object.size(), 4u);
    EXPECT_EQ(v.get("cmd")->kind, Value::Kind::string);
    EXPECT_EQ(v.str("cmd", "?"), "touch_tap");
    EXPECT_EQ(v.get("x")->number, 10.0);
    EXPECT_EQ(v.get("a")->number, 2.0);
    const Value* list = v.get("l");
    ASSERT_EQ(list->array.size(), 4u);
    EXPECT_TRUE(list->array[0].boolean);
    EXPECT_EQ(list->array[1].kind, Value::Kind::boolean);
    EXPECT_EQ(list->array[2].kind, Value::Kind::null);
    EXPECT_EQ(list->array[3].number, -5.0);
    EXPECT_EQ(v.get("missing"), nullptr);
    EXPECT_EQ(list->get("x"), nullptr);

    // None of these is a number in standard JSON, yet the reader takes a leading plus, a leading
    // zero and a bare point on either side.
    for (const char* text : {"+5", "01", ".5", "5."}) {
        SCOPED_TRACE(text);
        Value n;
        EXPECT_TRUE(vantle::json::parse(text, n));
        EXPECT_EQ(n.kind, Value::Kind::number);
    }
    Value empty_object, empty_array;
    ASSERT_TRUE(vantle::json::parse("{}", empty_object));
    ASSERT_TRUE(vantle::json::parse("[ ]", empty_array));
    EXPECT_EQ(empty_object.kind, Value::Kind::object);
    EXPECT_TRUE(empty_object.object.empty());
    EXPECT_EQ(empty_array.kind, Value::Kind::array);
    EXPECT_TRUE(empty_array.array.empty());
}

TEST(JsonParse, StringEscapesDecodeToUtf8) {
    struct Case {
        const char* text;
        std::string bytes;
    };
    // A surrogate pair joins into one code point: d83d and de00 make U+1F600, four bytes in UTF-8.
    // A lone half is kept as its own three bytes, and an ordinary escape after a high half is
    // decoded separately. Raw control bytes and invalid UTF-8 pass through unchanged.
    const Case cases[] = {
        {"\"\\ud83d\\ude00\"", "\xF0\x9F\x98\x80"},
        {"\"\\u00e9\"", "\xC3\xA9"},
        {"\"\\ud83d\"", "\xED\xA0\xBD"},
        {"\"\\ud83d\\u0041\"", "\xED\xA0\xBD" "A"},
        {"\"\\ude00\"", "\xED\xB8\x80"},
        {"\"\\u0000\"", std::string(1, '\0')},
        {"\"\\\"\\/\\\\\\b\\f\\n\\r\\t\"", "\"/\\\b\f\n\r\t"},
        {"\"raw \x01 \xff\"", "raw \x01 \xff"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        Value v;
        ASSERT_TRUE(vantle::json::parse(c.text, v));
        EXPECT_EQ(v.string, c.bytes);
    }
}

TEST(JsonParse, NestingLimit) {
    const auto nested = [](int n) { return std::string(n, '[') + std::string(n, ']'); };
    Value ok;
    EXPECT_TRUE(vantle::json::parse(nested(65), ok));
    Value deep;
    std::string error;
    EXPECT_FALSE(vantle::json::parse(nested(66), deep, &error));
    // The 66th bracket, at offset 65, is the first one refused; 65 levels still parse.
    EXPECT_EQ(error, "nesting too deep at offset 65");
    std::string objects;
    for (int i = 0; i < 66; ++i) objects += "{\"k\":";
    objects += "1" + std::string(66, '}');
    EXPECT_FALSE(vantle::json::parse(objects, deep, &error));
    // A search from position 0 backwards can match only at the start, so this checks the prefix
    // and leaves the offset open.
    EXPECT_EQ(error.rfind("nesting too deep", 0), 0u);
}

TEST(JsonValue, IntegerAndStringLookups) {
    struct Case {
        const char* member;
        long long expect;
    };
    // Strings are read with their base prefix (0x for hex, a leading 0 for octal) up to the first
    // character that doesn't fit. Numbers drop their fraction towards zero, so -3.9 gives -3, and
    // out-of-range values stop at the 64-bit limits. Other kinds give the fallback, 7.
    const Case cases[] = {
        {"\"0x10\"", 16}, {"\"010\"", 8},    {"\"12abc\"", 12},
        {"\"abc\"", 7},   {"-3.9", -3},      {"3.9", 3},
        {"true", 7},      {"null", 7},       {"[1]", 7},
        {"1e300", INT64_MAX}, {"-1e300", INT64_MIN}, {"9223372036854775807", INT64_MAX},
        {"\"99999999999999999999\"", INT64_MAX},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.member);
        Value v;
        ASSERT_TRUE(vantle::json::parse(std::string("{\"n\":") + c.member + "}", v));
        EXPECT_EQ(v.integer("n", 7), c.expect);
    }
    Value v;
    ASSERT_TRUE(vantle::json::parse("{\"s\":\"text\",\"n\":1}", v));
    EXPECT_EQ(v.integer("missing", 7), 7);
    EXPECT_EQ(v.str("s", "fb"), "text");
    EXPECT_EQ(v.str("n", "fb"), "fb");
    EXPECT_EQ(v.str("missing", "fb"), "fb");
    Value array;
    ASSERT_TRUE(vantle::json::parse("[1]", array));
    // Looking up a member on something that isn't an object gives the fallback too.
    EXPECT_EQ(array.integer("n", 7), 7);
    EXPECT_EQ(array.str("n", "fb"), "fb");
}

TEST(JsonErrorReply, EscapesTheMessage) {
    EXPECT_EQ(vantle::json::error_reply("unknown touch command"), "{\"ok\":false,\"error\":\"unknown touch command\"}");
    EXPECT_EQ(vantle::json::error_reply("a \"b\"\nc\\\r\t\x01\x1f\xc3\xa9"),
              "{\"ok\":false,\"error\":\"a \\\"b\\\"\\nc\\\\\\r\\t\\u0001\\u001f\xc3\xa9\"}");
}

}  // namespace
