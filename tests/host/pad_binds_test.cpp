// Gamepad binding profiles: the "input.ini" they create, read, repair and rewrite, and the
// profile operations. Each case starts with every store free.
#include "host/pad_binds.h"

#include <gtest/gtest.h>

#include <string>

#include "settings_test_support.h"

namespace {

using settings_test::read;
using settings_test::ScratchDir;
using settings_test::write;

// Stores are told apart by the spec's address, so every call that should share one must pass this
// same pointer.
const RuiPadSpec* const kSpec = &kRuiGbaPadSpec;

class PadBinds : public ::testing::Test {
protected:
    // The stores live outside the fixture, so a new PadBinds object alone would still see the
    // bindings of the test before it.
    void SetUp() override { rui_pad_binds_reset_for_tests(); }
    void TearDown() override { rui_pad_binds_reset_for_tests(); }

    // The index follows the order of the keys in the file: 0 to 9 run from up to select, 10 to 19
    // are their _alt partners. An empty key asks for the file-wide binding instead of a profile's.
    std::string label(const char* key, int index) {
        char buffer[48];
        rui_pad_binds_label(kSpec, path.c_str(), key, index, buffer, sizeof buffer);
        return buffer;
    }

    // Must stay ahead of path, whose initializer uses it; members are built in declaration order.
    ScratchDir dir;
    std::string path = dir / "input.ini";
};

// The exact text of a file written from defaults. Keys are padded to 12 columns and a blank line
// ends the section, so a change in the writer's layout shows up here.
const char kDefaultFile[] =
    "[mapping]\n"
    "up          = dpup\n"
    "down        = dpdown\n"
    "left        = dpleft\n"
    "right       = dpright\n"
    "a           = a\n"
    "b           = b\n"
    "l           = leftshoulder\n"
    "r           = rightshoulder\n"
    "start       = start\n"
    "select      = back\n"
    "up_alt      = none\n"
    "down_alt    = none\n"
    "left_alt    = none\n"
    "right_alt   = none\n"
    "a_alt       = none\n"
    "b_alt       = none\n"
    "l_alt       = none\n"
    "r_alt       = none\n"
    "start_alt   = none\n"
    "select_alt  = none\n"
    "\n";

TEST_F(PadBinds, MissingFileIsCreatedWithTheDefaults) {
    rui_pad_binds_init(kSpec, path.c_str());
    EXPECT_EQ(read(path), kDefaultFile);
    // A pad without a profile shows the file-wide binding. Index 10 is up_alt, whose default is
    // none, and 24 is past the 20 keys; both read as unbound.
    EXPECT_EQ(label("0300unknown", 9), "back");
    EXPECT_EQ(label("0300unknown", 10), "(unbound)");
    EXPECT_EQ(label("", 24), "(unbound)");
    EXPECT_EQ(rui_pad_binds_deadzone(kSpec, path.c_str(), ""), 20);
}

TEST_F(PadBinds, ReadingRepairsTheDpadAndRewrites) {
    // Section, key and button names are matched without regard to case. Up asks for dpdown, which
    // down also holds by default, so up goes back to dpup and leftx- is lost with it. Since
    // "disabled" means none, only a and b differ from the defaults in the rewritten file.
    write(path, "[MAPPING]\nUp = DPDOWN, leftx-\na = disabled\nb = none\n");
    rui_pad_binds_init(kSpec, path.c_str());
    EXPECT_EQ(label("", 0), "dpup");
    std::string expected = kDefaultFile;
    expected.replace(expected.find("a           = a\n"), 16, "a           = none\n");
    expected.replace(expected.find("b           = b\n"), 16, "b           = none\n");
    EXPECT_EQ(read(path), expected);
    // A labelled unbound key falls back to the default.
    EXPECT_EQ(label("", 4), "a");

    write(path, "[mapping]\nup = dpdown\ndown = dpup\n");
    // A second init on the same spec and path reads the file again, so no reset is needed in
    // between.
    rui_pad_binds_init(kSpec, path.c_str());
    EXPECT_EQ(label("", 0), "dpdown");
    EXPECT_EQ(label("", 1), "dpup");
    EXPECT_EQ(read(path), "[mapping]\nup = dpdown\ndown = dpup\n") << "a swap needs no repair, so no rewrite";
}

TEST_F(PadBinds, ProfilesNamesAndDeadZones) {
    write(path,
          "; my pads\n"
          "[gamepads]\n"
          "030000abcd = My Pad\n"
          " = Nameless\n"
          "[mapping.030000abcd]\n"
          "name = Other\n"
          "deadzone = 250\n"
          "a = b\n"
          "[mapping.0300zz]\n"
          "deadzone = -5\n"
          "name = Second\n"
          "[Extra]\n"
          "keep = me\n"
          "\n");
    rui_pad_binds_init(kSpec, path.c_str());
    EXPECT_EQ(rui_pad_binds_known_count(kSpec, path.c_str()), 2) << "an empty [gamepads] key takes no profile";
    char name[64];
    rui_pad_binds_name(kSpec, path.c_str(), "030000abcd", name, sizeof name);
    // The name in [gamepads] wins over the "name" key in the profile's own section; 0300zz has
    // only the latter, so that one is used.
    EXPECT_STREQ(name, "My Pad");
    rui_pad_binds_name(kSpec, path.c_str(), "0300zz", name, sizeof name);
    EXPECT_STREQ(name, "Second");
    // Dead zones are held to 0 to 100: 250 becomes 100 and -5 becomes 0.
    EXPECT_EQ(rui_pad_binds_deadzone(kSpec, path.c_str(), "030000abcd"), 100);
    EXPECT_EQ(rui_pad_binds_deadzone(kSpec, path.c_str(), "0300zz"), 0);
    EXPECT_EQ(label("030000abcd", 4), "b");
    EXPECT_EQ(label("0300zz", 4), "a");

    rui_pad_binds_rename(kSpec, path.c_str(), "0300zz", "Renamed");
    const std::string text = read(path);
    // The rewrite keeps the comment and the unknown [Extra] section but moves them to the front.
    // Both names now stand in [gamepads], and the nameless entry is gone.
    EXPECT_EQ(text.substr(0, text.find("[mapping]")),
              "; my pads\n[Extra]\nkeep = me\n[gamepads]\n030000abcd = My Pad\n0300zz = Renamed\n\n");
    // The profile is written out in full, with the clamped dead zone and the defaults it had been
    // inheriting.
    EXPECT_NE(text.find("[mapping.0300zz]\ndeadzone    = 0\nname_custom = 1\nup          = dpup\n"), std::string::npos)
        << text;
    EXPECT_TRUE(rui_pad_binds_name_is_custom(kSpec, path.c_str(), "0300zz"));

    rui_pad_binds_delete(kSpec, path.c_str(), "0300zz");
    EXPECT_EQ(rui_pad_binds_known_count(kSpec, path.c_str()), 1);
    // Deleting takes out the [gamepads] entry as well as the profile's section, so the key must
    // not occur anywhere in the file.
    EXPECT_EQ(read(path).find("0300zz"), std::string::npos);
}

TEST_F(PadBinds, SetResetAndRemember) {
    const char* guid = "03000000de280000ff11000001000000";
    // The last three arguments choose the input: 2, 0, -1 reads back as leftx-, and 1, 0, 0 as
    // button a.
    rui_pad_binds_set(kSpec, path.c_str(), guid, 2, 2, 0, -1);
    EXPECT_EQ(label(guid, 2), "leftx-");
    rui_pad_binds_set(kSpec, path.c_str(), guid, 3, 1, 0, 0);
    EXPECT_EQ(label(guid, 3), "a");
    rui_pad_binds_set(kSpec, path.c_str(), guid, 4, 3, 0, 0);
    EXPECT_EQ(label(guid, 4), "a") << "cleared in the profile: the file-wide binding shows";
    const std::string text = read(path);
    // The search starts at the first profile section because the file-wide [mapping] also has an
    // "a" line. Without a profile section the start is npos, and the check fails as it should.
    EXPECT_NE(text.find("a           = none\n", text.find("[mapping.")), std::string::npos) << text;
    rui_pad_binds_set(kSpec, path.c_str(), guid, 20, 1, 0, 0);  // beyond the key count: nothing
    rui_pad_binds_reset(kSpec, path.c_str(), guid);
    EXPECT_EQ(label(guid, 2), "dpleft");

    rui_pad_binds_remember(kSpec, path.c_str(), guid, "Gamepad", 35);
    char key[40], name[64];
    ASSERT_TRUE(rui_pad_binds_known_at(kSpec, path.c_str(), 0, key, sizeof key, name, sizeof name));
    EXPECT_STREQ(key, guid);
    // The generic name "Gamepad" is replaced by one ending in the last eight characters of the
    // key, which tells similar pads apart. The literal is split so that the digits don't run into
    // the hex escape.
    EXPECT_STREQ(name, "Controller \xE2\x80\xA6" "01000000");
    EXPECT_EQ(rui_pad_binds_deadzone(kSpec, path.c_str(), guid), 35);
    EXPECT_FALSE(rui_pad_binds_known_at(kSpec, path.c_str(), 1, key, sizeof key, name, sizeof name));

    rui_pad_binds_remember(kSpec, path.c_str(), "abc", nullptr, -1);
    ASSERT_TRUE(rui_pad_binds_known_at(kSpec, path.c_str(), 1, key, sizeof key, name, sizeof name));
    // With no name given and a key this short, the name gets no suffix.
    EXPECT_STREQ(name, "Controller");

    // The file is the store: a fresh read gives the same profiles.
    rui_pad_binds_reset_for_tests();
    // No init comes after the reset: the query itself takes a store and loads the file.
    EXPECT_EQ(rui_pad_binds_known_count(kSpec, path.c_str()), 2);
    EXPECT_EQ(rui_pad_binds_deadzone(kSpec, path.c_str(), guid), 35);
}

TEST_F(PadBinds, SiblingPath) {
    struct Case {
        const char* path;
        const char* name;
        int size;
        const char* expected;
    };
    // The cut falls after the last separator of either kind, and a path with none, or a null one,
    // gives the bare name. Size counts the terminator, so 8 leaves seven characters, "dir/inp".
    const Case cases[] = {
        {"data\\cfg/save.ini", "input.ini", 64, "data\\cfg/input.ini"},
        {"data/cfg\\save.ini", "input.ini", 64, "data/cfg\\input.ini"},
        {"save.ini", "input.ini", 64, "input.ini"},
        {nullptr, "input.ini", 64, "input.ini"},
        {"dir/save.ini", "", 64, ""},
        {"dir/save.ini", "input.ini", 8, "dir/inp"},
    };
    for (const Case& c : cases) {
        // Filled beforehand so that a call which writes nothing is caught, above all where the
        // result should be empty.
        char buffer[64] = "stale";
        rui_pad_binds_sibling_path(c.path, c.name, buffer, c.size);
        EXPECT_STREQ(buffer, c.expected) << (c.path ? c.path : "(null)");
    }
}

TEST_F(PadBinds, FifthSpecGetsNoStore) {
    // Four copies with equal contents still take a store each and use them all up. The 4 has to
    // follow RUI_PAD_MAX_STORES if that is raised, or the fifth spec will find room.
    RuiPadSpec specs[4];
    for (RuiPadSpec& spec : specs) {
        spec = kRuiGbaPadSpec;
        rui_pad_binds_init(&spec, path.c_str());
    }
    RuiPadSpec fifth = kRuiGbaPadSpec;
    ::testing::internal::CaptureStderr();
    rui_pad_binds_init(&fifth, path.c_str());
    char buffer[48];
    rui_pad_binds_label(&fifth, path.c_str(), "", 0, buffer, sizeof buffer);
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("[pad_binds] no free store for spec"), std::string::npos);
    EXPECT_NE(log.find("raise RUI_PAD_MAX_STORES"), std::string::npos);
    // Without a store even the default bindings are out of reach, so up is unbound instead of
    // dpup, while the dead zone still answers with its default of 20.
    EXPECT_STREQ(buffer, "(unbound)");
    EXPECT_EQ(rui_pad_binds_deadzone(&fifth, path.c_str(), ""), 20);
    EXPECT_EQ(rui_pad_binds_known_count(&fifth, path.c_str()), 0);
}

}  // namespace
