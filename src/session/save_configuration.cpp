/*
 * Settles a cartridge's save chip and size from up to three sources, and separately works out the
 * battery-save path. resolve_save_configuration lets each later source replace the type and
 * records which one won, then checks the configured size against the final type.
 * resolve_native_save_override builds its own arguments from the config file and the command line,
 * so it needs no session. Results reach `out` only on success.
 */
#include "session/save_configuration.h"

#include <filesystem>
#include <system_error>

#include "launch/session_config.h"

namespace vantle {

namespace {

const char* expected_size_text(gba::SaveType type) {
    switch (type) {
        case gba::SaveType::Sram: return "32768";
        case gba::SaveType::Flash64K: return "65536";
        case gba::SaveType::Flash128K: return "131072";
        case gba::SaveType::Eeprom: return "512 or 8192";
        default: return "0";
    }
}

bool fail(std::string* error, std::string message) {
    if (error != nullptr) *error = std::move(message);
    return false;
}

}  // namespace

u64 default_save_size(gba::SaveType type) {
    switch (type) {
        case gba::SaveType::Sram: return 32768;
        case gba::SaveType::Flash64K: return 65536;
        case gba::SaveType::Flash128K: return 131072;
        case gba::SaveType::Eeprom: return 8192;
        default: return 0;
    }
}

// Eeprom is the one type with two sizes. A type without a default size accepts only 0.
bool valid_save_size(gba::SaveType type, u64 size) {
    if (type == gba::SaveType::Eeprom) return size == 512 || size == 8192;
    return size == default_save_size(type);
}

const char* save_type_source_name(SaveTypeSource source) {
    switch (source) {
        case SaveTypeSource::rom_signature: return "rom-signature";
        case SaveTypeSource::game_config: return "game-config";
        case SaveTypeSource::environment: return "environment";
    }
    // Reached only by a value outside the enumerators.
    return "unknown";
}

bool resolve_save_configuration(gba::SaveType detected, std::optional<gba::SaveType> configured, u64 configured_size,
                                const char* environment, SaveConfiguration* out, std::string* error) {
    if (out == nullptr) return fail(error, "save configuration output is null");
    SaveConfiguration result{detected, 0, SaveTypeSource::rom_signature};
    if (configured) {
        result.type = *configured;
        result.source = SaveTypeSource::game_config;
    }
    if (environment != nullptr) {
        gba::SaveType parsed = gba::SaveType::Unknown;
        if (!parse_save_type(environment, &parsed)) {
            return fail(error, std::string("unknown VANTLE_SAVE_TYPE=\"") + environment +
                                   "\" (expected sram|eeprom|flash512|flash1m)");
        }
        result.type = parsed;
        result.source = SaveTypeSource::environment;
    }
    // Checked last because an override can change the type under a configured size: 131072 fits
    // Flash128K but fails once the environment selects Sram, which takes 32768.
    if (configured_size == 0) {
        result.size = default_save_size(result.type);
    } else if (valid_save_size(result.type, configured_size)) {
        result.size = configured_size;
    } else {
        return fail(error, "save size " + std::to_string(configured_size) + " is incompatible with " +
                               gba::save_type_name(result.type) + " (expected " + expected_size_text(result.type) +
                               ")");
    }
    *out = result;
    return true;
}

bool resolve_native_save_override(int argc, const char* const* argv, const RunOptions& options, std::string* out,
                                  std::string* error) {
    if (out == nullptr) return false;
    Args args;
    if (options.title != nullptr && options.title[0] != '\0') args.short_name = options.title;
    find_config_arg(argc, argv, args);
    std::string message;
    if (!load_config(args, &message)) {
        std::error_code ec;
        // A config file that does not exist is no error; one that exists but cannot be loaded ends
        // the call with the loader's message.
        if (std::filesystem::exists(args.config_path, ec)) return fail(error, message);
    }
    // Parsed after the config file into the same Args, so that command-line values can replace
    // those from the file.
    if (!parse_cli(argc, argv, args, error)) return false;
    *out = args.save_path;
    // The game's default path applies only when the config file and the command line left the path
    // empty.
    if (out->empty() && options.default_save_path != nullptr) *out = options.default_save_path;
    return true;
}

}  // namespace vantle
