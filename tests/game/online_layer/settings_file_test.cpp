// "qel_online.ini": what a read takes from the file, and a write that cannot replace it.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "online_layer/settings_file.h"

namespace {

// The process id in the name keeps runs at the same time apart, and remove_all() clears what an
// earlier run with the same id left, so a test starts on an empty directory. The caller removes it
// at its end.
std::filesystem::path fresh_directory(const char* name) {
    const std::filesystem::path directory = std::filesystem::temp_directory_path() / (std::string(name) + "-" + std::to_string(getpid()));
    std::filesystem::remove_all(directory);
    std::filesystem::create_directories(directory);
    return directory;
}

TEST(OnlineSettingsFile, ReadsNameAndServerByTheLineRules) {
    struct Case {
        const char* text;
        const char* name;
        const char* server;
    };
    // A key counts when it stands at the start of the line, in this case, with "=" right after it:
    // "name =" and "NAME=" are passed over. Spaces and "\r" are cut from the end but kept at the
    // front, an empty value leaves the default, and the 20 letters A to T are cut to 15, ending in
    // O.
    const Case cases[] = {
        {"name=  Ann  \r\nserver=example.org:1 \n", "  Ann", "example.org:1"},
        {"name =Bob\nserver =x\n", "Player", "default"},
        {"name=ABCDEFGHIJKLMNOPQRST\n", "ABCDEFGHIJKLMNO", "default"},
        {"name=\nserver=   \nno equals\nNAME=Cy\n", "Player", "default"},
        {"name=a=b\n", "a=b", "default"},
    };
    const std::filesystem::path directory = fresh_directory("qel-ini");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // The unnamed stream is closed at the end of this statement, so the text is in the file
        // before read_settings() opens it.
        std::ofstream(directory / "qel_online.ini", std::ios::binary) << c.text;
        std::string name = "Player", server = "default";
        qel::online::read_settings(directory / "qel_online.ini", name, server);
        EXPECT_EQ(name, c.name);
        EXPECT_EQ(server, c.server);
    }
    std::string name = "Player", server = "default";
    qel::online::read_settings(directory / "missing.ini", name, server);
    EXPECT_EQ(name, "Player");
    std::filesystem::remove_all(directory);
}

TEST(OnlineSettingsFile, WritesThreeLinesAndKeepsTheOldFileWhenItCannot) {
    const std::filesystem::path directory = fresh_directory("qel-ini-write");
    const std::filesystem::path path = directory / "qel_online.ini";
    ASSERT_TRUE(qel::online::write_settings(path, "Ann", "host:27889"));
    std::stringstream text;
    text << std::ifstream(path).rdbuf();
    EXPECT_EQ(text.str(), "# QEL Ridozav online: your name in rooms and chat, and the room server.\nname=Ann\nserver=host:27889\n");

    // Root passes over permission bits, so the refusal can't be brought about there and this part
    // is skipped.
    if (geteuid() != 0) {
        // Without the write right on the directory no new entry can be made in it, while
        // qel_online.ini itself stays writable. A false result thus shows that the write needs
        // more than the old file.
        chmod(directory.c_str(), 0500);
        testing::internal::CaptureStderr();
        EXPECT_FALSE(qel::online::write_settings(path, "Bob", "other"));
        const std::string logged = testing::internal::GetCapturedStderr();
        // The rights come back before the checks, as remove_all() at the end could not delete the
        // file without them.
        chmod(directory.c_str(), 0700);
        EXPECT_NE(logged.find("online: cannot write"), std::string::npos) << logged;
        std::string name, server;
        qel::online::read_settings(path, name, server);
        EXPECT_EQ(name, "Ann") << "old file kept";
    }
    std::filesystem::remove_all(directory);
}

}  // namespace
