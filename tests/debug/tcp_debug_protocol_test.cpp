// The line level of the debug protocol: argument readers, reply escaping, the HTTP refusal,
// the file-name rule of the state commands and the peer-owner lookup.
#include <arpa/inet.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "debug/debug_paths.h"
#include "debug/tcp_peer_uid.h"
#include "tcp_debug_fixture.h"

namespace {

using namespace vantle::debug;
using tcp_test::json;

// The value is compared only when found is true; the zeros in the other rows are fillers.
struct UintCase {
    const char* what;
    const char* line;
    bool found;
    u64 value;
};

// Two rows need working out. 18446744073709551621 is 2^64 + 5, so it wraps to 5. In the last row
// the first "n" is the value of x, and the next colon after it belongs to y, so the reader gives 7
// and not the 9 of the real key.
constexpr UintCase kUintCases[] = {
    {"decimal", R"({"n":5})", true, 5},
    {"lower-case hex", R"({"n":0x5})", true, 5},
    {"upper-case hex prefix", R"({"n":0X5})", true, 5},
    {"decimal inside a string", R"({"n":"5"})", true, 5},
    {"hex inside a string", R"({"n":"0x5"})", true, 5},
    {"spaces after the colon", R"({"n":   7})", true, 7},
    {"negative reads as missing", R"({"n":-5})", false, 0},
    {"empty string reads as missing", R"({"n":""})", false, 0},
    {"true reads as missing", R"({"n":true})", false, 0},
    {"no colon", R"({"n")", false, 0},
    {"nothing after the colon", R"({"n":)", false, 0},
    {"key absent", R"({"m":5})", false, 0},
    {"above 2^64 - 1 wraps", R"({"n":18446744073709551621})", true, 5},
    {"hex digits stop at the first other character", R"({"n":0x1fz})", true, 0x1f},
    {"the key found first as a value wins", R"({"x":"n","y":7,"n":9})", true, 7},
};

TEST(TcpDebugProtocol, ExtractUintTable) {
    for (const UintCase& c : kUintCases) {
        SCOPED_TRACE(c.what);
        u64 value = 0;
        // The key is passed with its quotes, so a longer name that merely contains the letter does
        // not match.
        EXPECT_EQ(extract_uint(c.line, "\"n\"", value), c.found);
        if (c.found) {
            EXPECT_EQ(value, c.value);
        }
    }
}

struct StringCase {
    const char* what;
    const char* line;
    bool found;
    const char* value;
};

// A backslash is dropped and the character after it kept, whatever it is: the raw text a\nb, with
// a backslash and an n, becomes anb and not a line break.
constexpr StringCase kStringCases[] = {
    {"plain", R"({"path":"a.state"})", true, "a.state"},
    {"escaped quote kept", R"({"path":"a\"b"})", true, "a\"b"},
    {"escaped backslash", R"({"path":"a\\b"})", true, "a\\b"},
    {"other escapes are taken literally", R"({"path":"a\nb"})", true, "anb"},
    {"no closing quote", R"({"path":"abc)", false, ""},
    {"a number is no string", R"({"path":5})", false, ""},
    {"empty string", R"({"path":""})", true, ""},
};

TEST(TcpDebugProtocol, ExtractStringTable) {
    for (const StringCase& c : kStringCases) {
        SCOPED_TRACE(c.what);
        // The preset text shows that the reader really writes its output: for the empty string the
        // result has to change from "unchanged" to "".
        std::string value = "unchanged";
        EXPECT_EQ(extract_string(c.line, "\"path\"", value), c.found);
        if (c.found) {
            EXPECT_EQ(value, c.value);
        }
    }
}

// Each reply goes through the strict parser, which undoes the escaping, so the expected text is
// the plain message and not its JSON form.
TEST(TcpDebugProtocol, ErrorRepliesAreJsonWhateverTheMessageHolds) {
    struct Case {
        const char* what;
        std::string message;
        std::string expect;
    };
    // Invalid UTF-8 is replaced byte by byte, not once per sequence: the cut E2 82 gives two
    // U+FFFD characters and the surrogate ED A0 80 gives three. The explicit length of 6 in the
    // control-byte row counts the characters up to and including \x01.
    const Case cases[] = {
        {"quote and backslash", "C:\\x \"y\"", R"(C:\x "y")"},
        {"control bytes", std::string("a\nb\tc\x01", 6), "a\nb\tc\x01"},
        {"a stray continuation byte", "a\x80z", "a\xEF\xBF\xBDz"},
        {"a cut sequence", "a\xE2\x82", "a\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"a surrogate", "\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"an overlong slash", "\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"valid UTF-8 kept", "\xE2\x80\x94 \xF0\x9F\x98\x80", "\xE2\x80\x94 \xF0\x9F\x98\x80"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string reply;
        emit_error(reply, c.message);
        const json value = tcp_test::parsed(reply);
        EXPECT_EQ(value["ok"], false);
        EXPECT_EQ(value["error"].get<std::string>(), c.expect);
    }
    // The raw text is compared here because parsing would hide the escape form, the member order
    // and the spacing.
    std::string reply;
    emit_error(reply, "a\x01");
    EXPECT_EQ(reply, R"({"ok":false,"error":"a\u0001"})");
}

// The run is appended together with its own quotes, so the leading x must survive. Each byte keeps
// two digits, 0x0F giving 0f, and a length of zero still yields a pair of quotes, which keeps the
// surrounding JSON valid.
TEST(TcpDebugProtocol, HexRunsAreLowerCasePairs) {
    std::string reply = "x";
    const u8 bytes[] = {0x00, 0xAB, 0x0F, 0xF0};
    json_emit_hex(reply, bytes, sizeof bytes);
    EXPECT_EQ(reply, "x\"00ab0ff0\"");
    reply.clear();
    json_emit_hex(reply, bytes, 0);
    EXPECT_EQ(reply, "\"\"");
}

TEST(TcpDebugProtocol, HttpLinesAreRecognised) {
    struct Case {
        const char* line;
        bool http;
    };
    // Header lines count as well as request lines, since each line is judged alone. A bare GET, a
    // lower-case method and a JSON request that merely contains HTTP/ in a value must all pass as
    // ordinary input.
    const Case cases[] = {
        {"POST / HTTP/1.1", true},
        {"GET /x?y HTTP/1.0", true},
        {"Host: 127.0.0.1:9000", true},
        {"Origin: http://example.com", true},
        {"content-type: text/plain", true},
        {R"({"cmd":"ping"})", false},
        {"ping", false},
        {"", false},
        {R"("ping")", false},
        {"GET", false},
        {"get / HTTP/1.1", false},
        {R"({"cmd":"write_mem","hex":"HTTP/"})", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(looks_like_http(c.line), c.http);
    }
}

// Moves the whole process into a scratch directory, since the path rule is measured against the
// current one. The process id in its name keeps test processes running at the same time apart.
class WorkingDirectory : public ::testing::Test {
protected:
    void SetUp() override {
        old_ = std::filesystem::current_path();
        dir_ = std::filesystem::temp_directory_path() / ("tcp_paths_" + std::to_string(::getpid()));
        std::filesystem::remove_all(dir_);
        std::filesystem::create_directories(dir_ / "states");
        // The change of directory has to come before the entries below, which are created by
        // relative names.
        std::filesystem::current_path(dir_);
        std::ofstream("states/a.state") << "x";
        std::filesystem::create_directory_symlink("/tmp", "linked");
        std::filesystem::create_symlink("states/a.state", "file_link");
        ::mkfifo("pipe", 0600);
    }
    void TearDown() override {
        // The process leaves the directory before it is deleted. remove_all does not follow
        // symbolic links, so "linked" goes and the contents of /tmp stay.
        std::filesystem::current_path(old_);
        std::filesystem::remove_all(dir_);
    }
    std::filesystem::path old_, dir_;
};

TEST_F(WorkingDirectory, StateFileNamesStayInside) {
    struct Case {
        const char* path;
        PathUse use;
        bool allowed;
    };
    // Spelling alone does not decide: linked/x looks local but leads to /tmp. A link as the last
    // part is refused even though file_link points to a file inside, and so are the directory and
    // the pipe, which are not regular files. For writing, the file itself need not exist yet.
    const Case cases[] = {
        {"states/a.state", PathUse::read, true},
        {"states/a.state", PathUse::write, true},
        {"./states/b.state", PathUse::write, true},
        {"new.state", PathUse::write, true},
        {"missing.state", PathUse::read, true},  // the load reports that it cannot open it
        {"/tmp/x", PathUse::write, false},
        {"../x", PathUse::write, false},
        {"states/../../x", PathUse::write, false},
        {"linked/x", PathUse::write, false},
        {"file_link", PathUse::read, false},
        {"file_link", PathUse::write, false},
        {"states", PathUse::read, false},
        {"pipe", PathUse::read, false},
        {"states/", PathUse::write, false},
        {"", PathUse::write, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(path_inside_working_directory(c.path, c.use), c.allowed);
    }
}

TEST(TcpPeerUid, OwnerOfTheLocalEndIsRead) {
    const std::string table =
        "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
        "   0: 0100007F:1F90 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000        0 1 1\n"
        "   1: 0100007F:D431 0100007F:1F90 01 00000000:00000000 00:00000000 00000000    65        0 2 1\n";
    // The address is passed in network byte order, which read as a number on a little-endian
    // machine is the 0100007F of the table.
    const u32 loopback = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(socket_owner_in_table(table, loopback, 0xD431), std::optional<u32>(65));
    // Port 1F90 also appears in row 1, but as the remote end, so the owner expected is the 1000 of
    // row 0.
    EXPECT_EQ(socket_owner_in_table(table, loopback, 0x1F90), std::optional<u32>(1000));
    EXPECT_EQ(socket_owner_in_table(table, loopback, 0x1234), std::nullopt);
    // A table with no rows, or without even a line break, gives no owner instead of a uid of 0,
    // which would mean root.
    EXPECT_EQ(socket_owner_in_table("", loopback, 0x1F90), std::nullopt);
    EXPECT_EQ(socket_owner_in_table("header only", loopback, 0x1F90), std::nullopt);
}

}  // namespace
