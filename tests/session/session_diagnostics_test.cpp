// Session diagnostics: the switch and the game's hooks decide whether a file is written, the
// newest eight session files are kept and nothing else in the folder is touched, and the
// game's section is its text or null.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include "session/session_diagnostics.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using vantle::RunOptions;

// Never matters for its keys; it only makes the input hook non-null. 0x3FF is the state with no
// key pressed.
u16 no_keys(const vantle::TouchFrameInfo*) { return 0x3FF; }

void game_section(void (*emit)(void*, const char*, size_t), void* sink) {
    static const char text[] = "{\"quest\":7}";
    // The length leaves out the terminating zero, which would otherwise end up inside the JSON.
    emit(sink, text, sizeof text - 1);
}

// Never calls emit, to stand for a game that has a writer but nothing to say.
void silent_writer(void (*)(void*, const char*, size_t), void*) {}

std::string read_text(const fs::path& path) {
    // Binary mode keeps the line ends as written, so the texts can be compared exactly.
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// A set, because a directory is listed in no particular order.
std::set<std::string> names_in(const fs::path& directory) {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(directory)) names.insert(entry.path().filename().string());
    return names;
}

// Runs in a fresh working directory, since the files go to "diagnostics" under it.
class InTempDirectory {
public:
    InTempDirectory() : previous_(fs::current_path()) { fs::current_path(dir_.path()); }
    ~InTempDirectory() {
        // The destructor's body runs before the members are destroyed, so the process has left the
        // directory by the time dir_ goes.
        fs::current_path(previous_);
        unsetenv("VANTLE_SESSION_DIAGNOSTICS");
    }
    InTempDirectory(const InTempDirectory&) = delete;
    InTempDirectory& operator=(const InTempDirectory&) = delete;
    fs::path diagnostics() const { return dir_ / "diagnostics"; }

private:
    testfiles::TempDir dir_;
    fs::path previous_;
};

// A file needs both a switch that is on and at least one hook, input or writer. Unset, empty, "0"
// and also "01" count as off, while "yes" is on. With "1" but no hook nothing is written, and the
// folder isn't even created.
TEST(SessionDiagnostics, TheSwitchAndTheGameHooksDecide) {
    RunOptions with_input{};
    with_input.input = &no_keys;
    RunOptions with_writer{};
    with_writer.diagnostics_writer = &game_section;
    const RunOptions neither{};
    const struct {
        const char* value;  // null: unset
        const RunOptions* options;
        bool written;
    } cases[] = {
        {nullptr, &with_input, false}, {"", &with_input, false},  {"0", &with_input, false},
        {"01", &with_writer, false},   {"1", &neither, false},    {"1", &with_input, true},
        {"yes", &with_writer, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value == nullptr ? "unset" : c.value);
        // Made anew for each row, so no file of an earlier row is counted. It also comes before
        // setenv, as its destructor is what clears the variable again.
        const InTempDirectory here;
        if (c.value != nullptr) setenv("VANTLE_SESSION_DIAGNOSTICS", c.value, 1);
        testing::internal::CaptureStderr();
        vantle::session::write_session_diagnostics(*c.options, "exit", 42);
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(fs::exists(here.diagnostics()), c.written);
        // The line on stderr has to agree with the disk: it appears exactly when a file was
        // written.
        EXPECT_EQ(err.find("session diagnostics (exit): ") != std::string::npos, c.written) << err;
        if (c.written) {
            EXPECT_EQ(names_in(here.diagnostics()).size(), 1u);
        }
    }
}

TEST(SessionDiagnostics, TheNewestEightSessionFilesStay) {
    testfiles::TempDir dir;
    const fs::path folder = dir / "diagnostics";
    fs::create_directories(folder);
    // Nine files with the times 1000000000 to 1000000008. The tenth, written below, pushes out the
    // two oldest, so 2 to 8 stay along with the new one, which makes eight.
    for (int i = 0; i < 9; ++i)
        std::ofstream(folder / ("session-100000000" + std::to_string(i) + "-5-exit.json")) << "{}\n";
    // Near misses of the session file name: another prefix, another extension, and a .json
    // followed by .tmp. The clean-up must neither delete them nor count them towards the eight.
    for (const char* other : {"notes.json", "session-1.txt", "session-0-0-exit.json.tmp"})
        std::ofstream(folder / other) << "keep\n";
    RunOptions options{};
    options.diagnostics_writer = &game_section;
    // Captured only to keep the test output quiet; the text is dropped.
    testing::internal::CaptureStderr();
    vantle::session::write_session_diagnostics_file(folder, options, "background", 77, 1000000009);
    testing::internal::GetCapturedStderr();

    std::set<std::string> expect = {"notes.json", "session-1.txt", "session-0-0-exit.json.tmp",
                                    "session-1000000009-77-background.json"};
    for (int i = 2; i < 9; ++i) expect.insert("session-100000000" + std::to_string(i) + "-5-exit.json");
    EXPECT_EQ(names_in(folder), expect);
    const std::string text = read_text(folder / "session-1000000009-77-background.json");
    // A search from the back limited to position 0 is a prefix test, so the file must begin with
    // exactly these fields in this order.
    EXPECT_EQ(text.rfind("{\"reason\":\"background\",\"unix_time\":1000000009,\"frame\":77,\"touch\":{", 0), 0u)
        << text;
    EXPECT_NE(text.find(",\"game\":{\"quest\":7}}\n"), std::string::npos) << text;
}

TEST(SessionDiagnostics, TheGameSectionIsItsTextOrNull) {
    // The touch text is placed in the output as it is, without quoting, so the caller has to pass
    // valid JSON.
    const std::string touch = "{\"points\":[]}";
    RunOptions options{};
    options.diagnostics_writer = &game_section;
    EXPECT_EQ(vantle::session::session_diagnostics_text(options, "exit", 3, 12, touch),
              "{\"reason\":\"exit\",\"unix_time\":12,\"frame\":3,\"touch\":{\"points\":[]},\"game\":{\"quest\":7}}\n");
    // A writer that emits nothing gives null, not an empty value after the colon, which would make
    // the whole file invalid JSON.
    options.diagnostics_writer = &silent_writer;
    EXPECT_EQ(vantle::session::session_diagnostics_text(options, "exit", 3, 12, touch),
              "{\"reason\":\"exit\",\"unix_time\":12,\"frame\":3,\"touch\":{\"points\":[]},\"game\":null}\n");
    // No writer at all gives the same null, so a reader finds the "game" key in either case.
    options.diagnostics_writer = nullptr;
    options.input = &no_keys;
    EXPECT_NE(vantle::session::session_diagnostics_text(options, "exit", 3, 12, touch).find("\"game\":null}"),
              std::string::npos);
}

}  // namespace
