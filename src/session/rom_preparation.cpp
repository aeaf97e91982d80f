/*
 * Runs the game's optional patch callback on the cartridge image and accepts its result only after
 * checks. prepare keeps a copy of the header, lets the callback edit the image in place and then
 * acts on the result code: 0 keeps the digest, 1 replaces it, and 3 also makes choose_profile look
 * the new digest up in the catalogue. The digest and the selected entry are written only once the
 * checks have passed, but the image itself is not restored on failure.
 */
#include "session/rom_preparation.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "gba/digest.h"

namespace vantle::mod_rom_data_internal {

namespace {

constexpr const char* kBadResult = "Invalid preparation result or modified cartridge header";

bool fail(std::string* error, const char* message) {
    if (error != nullptr) *error = message;
    return false;
}

bool usable(const RuntimeNativeProgram* program) {
    return program != nullptr && program->dispatch != nullptr && program->dispatch_count != 0;
}

bool valid_namespace_character(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; }

// The one catalogue entry whose prepared digest is `digest`; false with the error otherwise.
bool choose_profile(const RunOptions& options, const std::string& digest, const ModNativeProgramProfile** out,
                    std::string* error) {
    const ModNativeProgramProfile* chosen = nullptr;
    // Goes through the whole catalogue even after a match, because a second entry with the same
    // digest makes the choice ambiguous and fails.
    for (size_t i = 0; i < options.mod_profile_count; ++i) {
        const ModNativeProgramProfile& entry = options.mod_profiles[i];
        if (entry.prepared_sha1 == nullptr || digest != entry.prepared_sha1) continue;
        if (chosen != nullptr || !usable(entry.program))
            return fail(error, "Invalid or ambiguous compiled native program profile");
        const char* name = entry.save_namespace;
        // all_of is true for an empty range, so an empty name has to be turned away here first.
        if (name == nullptr || name[0] == '\0')
            return fail(error, "Compiled native program requires a battery-save namespace");
        if (!std::all_of(name, name + std::strlen(name), valid_namespace_character))
            return fail(error, "Invalid compiled native program save namespace");
        chosen = &entry;
    }
    if (chosen == nullptr) return fail(error, "Prepared cartridge has no exact compiled native program");
    *out = chosen;
    return true;
}

}  // namespace

bool prepare(const RunOptions& options, std::vector<u8>& image, std::string* sha1, std::string* error,
             const ModNativeProgramProfile** chosen) {
    if (chosen != nullptr) *chosen = nullptr;
    if (options.rom_preparation == nullptr) return true;
    if (sha1 == nullptr || image.size() < kCartridgeHeaderBytes)
        return fail(error, "Invalid cartridge image for ROM preparation");

    // Saved before the callback runs, since it writes into the same buffer and the comparison
    // below needs the earlier bytes.
    std::array<u8, kCartridgeHeaderBytes> header{};
    std::copy_n(image.begin(), kCartridgeHeaderBytes, header.begin());
    const char* message = nullptr;
    const int code = options.rom_preparation(image.data(), image.size(), &message);
    const bool known_code = code == 0 || code == 1 || code == 3;
    if (!known_code || !std::equal(header.begin(), header.end(), image.begin()))
        return fail(error, message != nullptr ? message : kBadResult);  // the text is copied
    if (code == 0) return true;

    const std::string digest = gba::sha1(image.data(), image.size()).hex();
    if (code == 1) {
        *sha1 = digest;
        return true;
    }
    // Only code 3 gets this far. Without `chosen` the caller could not learn which program was
    // selected, so the result is refused rather than treated as a plain patch.
    if (chosen == nullptr || options.mod_profiles == nullptr)
        return fail(error, "Prepared image has no compiled native program catalog");
    if (options.mod_profile_count == 0) return fail(error, "Prepared cartridge has no exact compiled native program");
    const ModNativeProgramProfile* entry = nullptr;
    if (!choose_profile(options, digest, &entry, error)) return false;
    *chosen = entry;
    *sha1 = digest;
    return true;
}

}  // namespace vantle::mod_rom_data_internal
