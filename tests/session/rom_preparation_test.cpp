// The guard rails around the game layer's patch of the cartridge image, driven by fake
// preparation callbacks.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "gba/digest.h"
#include "session/rom_preparation.h"

namespace {

using vantle::ModNativeProgramProfile;
using vantle::RunOptions;
namespace prep = vantle::mod_rom_data_internal;

// Counts the callback runs, so a test can tell a refusal before the callback from one after it. It
// is set to 0 before each case.
int g_calls = 0;

// The fakes below differ in their return code, in the bytes they touch and in whether they set a
// message. As the cases show, 0 reports an unchanged image, 1 a patched one and 3 an image that
// needs a compiled program; 2 and 4 fail.
int leave_alone(u8*, size_t, const char**) {
    ++g_calls;
    return 0;
}
int patch_body_report_unchanged(u8* image, size_t, const char**) {
    ++g_calls;
    // Offset 300 lies beyond the 192-byte cartridge header, so this change doesn't trip the header
    // guard.
    image[300] ^= 0xFF;
    return 0;
}
int patch_body(u8* image, size_t, const char**) {
    ++g_calls;
    image[300] ^= 0xFF;
    return 1;
}
int patch_header(u8* image, size_t, const char**) {
    ++g_calls;
    // The last byte of the header, which covers offsets 0 to 191, so this checks the guard's upper
    // edge.
    image[191] ^= 0x01;
    return 1;
}
int patch_header_with_message(u8* image, size_t, const char** error) {
    ++g_calls;
    // The other edge of the header. The message set below takes the place of the guard's general
    // text.
    image[0] ^= 0x01;
    *error = "header touched";
    return 1;
}
int fail_with_message(u8*, size_t, const char** error) {
    ++g_calls;
    *error = "patch table missing";
    return 2;
}
int fail_silently(u8*, size_t, const char**) {
    ++g_calls;
    return 4;
}
int patch_into_profile(u8* image, size_t, const char**) {
    ++g_calls;
    // Assigned, not flipped, so that the catalogue test can build the same image by itself. The
    // test image holds 300 * 7 mod 256 = 0x34 here, so the byte does change.
    image[300] = 0x42;
    return 3;
}

// A fixed pattern gives the same digest on each run. The default of 512 bytes leaves room for the
// patch at offset 300.
std::vector<u8> test_image(size_t size = 512) {
    std::vector<u8> image(size);
    for (size_t i = 0; i < size; ++i) image[i] = static_cast<u8>(i * 7);
    return image;
}

struct Case {
    const char* name;
    int (*callback)(u8*, size_t, const char**);
    size_t size;
    bool ok;
    const char* error;   // expected error when !ok
    bool digest_moves;   // on success: the digest names the patched image
};

// The return code, not a comparison of the bytes, decides whether the digest is computed anew: the
// second case changes a byte, reports 0 and keeps the old digest. A failure has to leave the
// digest alone and give a reason, either the callback's own or a general one. Code 3 fails here
// because the call passes no place for a chosen program.
TEST(RomPreparation, CallbackResultsAndHeaderGuard) {
    const Case cases[] = {
        {"unchanged", leave_alone, 512, true, "", false},
        {"changed but reported unchanged", patch_body_report_unchanged, 512, true, "", false},
        {"patched", patch_body, 512, true, "", true},
        {"header byte 191 changed", patch_header, 512, false, "Invalid preparation result or modified cartridge header",
         false},
        {"header changed, own message", patch_header_with_message, 512, false, "header touched", false},
        {"failure code with message", fail_with_message, 512, false, "patch table missing", false},
        {"failure code without message", fail_silently, 512, false,
         "Invalid preparation result or modified cartridge header", false},
        {"code 3 in a normal run", patch_into_profile, 512, false,
         "Prepared image has no compiled native program catalog", false},
        {"191-byte image", patch_body, 191, false, "Invalid cartridge image for ROM preparation", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RunOptions options{};
        options.rom_preparation = c.callback;
        std::vector<u8> image = test_image(c.size);
        const std::string before = gba::sha1(image.data(), image.size()).hex();
        std::string sha1 = before;
        std::string error;
        g_calls = 0;
        EXPECT_EQ(prep::prepare(options, image, &sha1, &error), c.ok);
        if (!c.ok) {
            EXPECT_EQ(error, c.error);
            EXPECT_EQ(sha1, before);
        } else if (c.digest_moves) {
            EXPECT_EQ(sha1, gba::sha1(image.data(), image.size()).hex());
            EXPECT_NE(sha1, before);
        } else {
            EXPECT_EQ(sha1, before);
        }
        // An image shorter than the header is refused before the callback runs. That matters for
        // the 191-byte case, whose callback would write at offset 300, past the end of the buffer.
        EXPECT_EQ(g_calls, c.size < 192 ? 0 : 1);
    }
}

TEST(RomPreparation, NoCallbackTouchesNothing) {
    RunOptions options{};
    std::vector<u8> image = test_image();
    const std::vector<u8> copy = image;
    // Text that can't be a digest shows that without a callback the string is neither checked nor
    // recomputed.
    std::string sha1 = "not a digest";
    EXPECT_TRUE(prep::prepare(options, image, &sha1));
    EXPECT_EQ(sha1, "not a digest");
    EXPECT_EQ(image, copy);
    EXPECT_TRUE(prep::prepare(options, image, nullptr));  // no digest is needed without a callback
}

const DispatchEntry kEntry{};
const RuntimeNativeProgram kUsable{&kEntry, 1, nullptr, 0, nullptr, 0};
// Has an entry pointer but a count of 0, so it is the count that makes a program unusable.
const RuntimeNativeProgram kEmpty{&kEntry, 0, nullptr, 0, nullptr, 0};

// Catalogue choice after a code-3 result, against the digest of the image as patched.
TEST(RomPreparation, CompiledProgramCatalogue) {
    std::vector<u8> patched = test_image();
    // Repeats what patch_into_profile does, so digest is the one the catalogue is searched for.
    patched[300] = 0x42;
    const std::string digest = gba::sha1(patched.data(), patched.size()).hex();
    // As long as a SHA-1 digest in hex, so the entry is passed over for its content and not for
    // its length. Both strings must outlive the cases, which hold only pointers to their
    // characters.
    const std::string other(40, '0');
    struct CatalogueCase {
        const char* name;
        std::vector<ModNativeProgramProfile> entries;
        const char* error;  // null: the entry at `chosen` is chosen
        size_t chosen;
    };
    // A digest match alone isn't enough: it must be the only one, its program must have entries,
    // and its save namespace must be non-empty, with capitals and spaces refused. An entry with a
    // null digest is skipped, not treated as an error.
    const CatalogueCase cases[] = {
        {"one match", {{other.c_str(), &kUsable, "x"}, {digest.c_str(), &kUsable, "mod-1"}}, nullptr, 1},
        {"two matches", {{digest.c_str(), &kUsable, "a"}, {digest.c_str(), &kUsable, "b"}},
         "Invalid or ambiguous compiled native program profile", 0},
        {"match without program", {{digest.c_str(), &kEmpty, "a"}}, "Invalid or ambiguous compiled native program profile", 0},
        {"upper-case namespace", {{digest.c_str(), &kUsable, "Mod"}}, "Invalid compiled native program save namespace", 0},
        {"namespace with a space", {{digest.c_str(), &kUsable, "my mod"}},
         "Invalid compiled native program save namespace", 0},
        {"empty namespace", {{digest.c_str(), &kUsable, ""}}, "Compiled native program requires a battery-save namespace",
         0},
        {"no match", {{other.c_str(), &kUsable, "a"}, {nullptr, &kUsable, "b"}},
         "Prepared cartridge has no exact compiled native program", 0},
    };
    for (const CatalogueCase& c : cases) {
        SCOPED_TRACE(c.name);
        RunOptions options{};
        options.rom_preparation = patch_into_profile;
        options.mod_profiles = c.entries.data();
        options.mod_profile_count = c.entries.size();
        std::vector<u8> image = test_image();
        std::string sha1 = "as read";
        std::string error;
        // Starts on a real entry, so the failing cases show that prepare sets it to null and
        // doesn't just leave it.
        const ModNativeProgramProfile* chosen = &c.entries[0];
        const bool ok = prep::prepare(options, image, &sha1, &error, &chosen);
        if (c.error == nullptr) {
            ASSERT_TRUE(ok) << error;
            // The result points into the caller's own array and is no copy, so the array has to
            // live as long as the choice is used.
            EXPECT_EQ(chosen, &c.entries[c.chosen]);
            EXPECT_EQ(sha1, digest);
        } else {
            EXPECT_FALSE(ok);
            EXPECT_EQ(error, c.error);
            EXPECT_EQ(chosen, nullptr);
            // The callback has already patched the image by now, yet the digest is only replaced
            // once a program has been chosen.
            EXPECT_EQ(sha1, "as read");
        }
    }
}

}  // namespace
