// Which save chip the cartridge has and how large it is: the save library's tag in the image,
// replaced by the per-game TOML's [save] type, replaced by the "VANTLE_SAVE_TYPE" switch; and
// the battery-save path of a run, computed without starting a session.
#pragma once

#include <optional>
#include <string>

#include "common/types.h"
#include "gba/cart_header.h"
#include "session/run_options.h"

namespace vantle {

enum class SaveTypeSource : s32 {
    rom_signature = 0,
    game_config = 1,
    environment = 2,
};

struct SaveConfiguration {
    gba::SaveType type = gba::SaveType::Unknown;
    u64 size = 0;
    SaveTypeSource source = SaveTypeSource::rom_signature;
};

u64 default_save_size(gba::SaveType type);
bool valid_save_size(gba::SaveType type, u64 size);
const char* save_type_source_name(SaveTypeSource source);

// `environment` is the switch's value, or null when it is not set (set but empty is an error).
// A configured size of 0 takes the type's default. The error is written only when given.
bool resolve_save_configuration(gba::SaveType detected, std::optional<gba::SaveType> configured, u64 configured_size,
                                const char* environment, SaveConfiguration* out, std::string* error);

// The battery-save path the session would use from the TOML, the command line and the run
// options' default; empty means "derived from the ROM path" (no ".sav" default applied here).
bool resolve_native_save_override(int argc, const char* const* argv, const RunOptions& options, std::string* out,
                                  std::string* error);

}  // namespace vantle
