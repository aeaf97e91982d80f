// The launch configuration of one session: the `Args` record and the layers that fill it
// (built-in defaults, the per-game TOML with its regional overlays, the command line and the
// environment overrides), plus the small text and file helpers those layers share. Everything
// here runs on the session's thread while it boots.
#pragma once

#include <array>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/types.h"
#include "gba/cart_header.h"

namespace vantle {

// SHA-1 of the retail console BIOS image. A BIOS with another digest is accepted with a warning
// (only a netplay launch refuses it).
inline constexpr const char* kRetailBiosSha1 = "300c20df6731a33952ded8c436f7f186d25d3492";

// One session's merged launch configuration; the defaults below are the built-in layer.
struct Args {
    std::string config_path = "game.toml";
    std::string short_name;
    std::string bios_path;
    std::string bios_sha1 = kRetailBiosSha1;
    u32 bios_crc32 = 0;
    std::string rom_path;
    std::string rom_sha1;
    u32 rom_crc32 = 0;
    std::string save_path;
    std::string state_dir;
    s32 save_type = 0;  // a gba::SaveType value, valid when save_type_given
    bool save_type_given = false;
    u64 save_size = 0;  // bytes; 0 = the chip's default
    s32 steps = 0;      // read only when steps_given
    s32 frames = -1;    // negative: no limit
    s32 scale = 3;
    s32 tcp_port = 0;
    bool steps_given = false;
    bool frames_given = false;
    bool window_choice_given = false;
    // Long options seen on the command line, each cut at its first '=', in order.
    std::vector<std::string> given_flags;
    bool quiet = false;
    bool help = false;  // --help or -h: print the usage and run nothing
    bool window = false;
    bool uncapped = false;
    std::string dump_bmp_path;
    std::string dump_png_path;
    std::string load_state_path;
    std::string replay_path;
    std::string dump_state_path;
    std::string screen;
    s32 fullscreen = 0;  // 0 windowed, 1 borderless desktop, 2 exclusive
    s32 volume = 100;
    s32 audio_rate = 65536;
    bool linear_filter = false;
    bool integer_scale = false;
    bool scanlines = false;
    s32 scanline_strength = 35;
    bool sharp_filter = false;
    s32 internal_resolution = 1;
    bool affine_filter = false;
    float gyro_sensitivity = 0.25f;
    bool audio_shadow = false;
    bool bios_hle = false;
    bool keep_intro = false;
    s32 skip_intro = -1;  // 1 yes, 0 no, -1 skip exactly when HLE is on and keep_intro is off
    s32 view_width = 240;
    bool resize_view = false;
    bool touch_emulation = false;
    bool view_density = false;
    float view_zoom = 1.0f;
    s32 observe_port = 0;
};

// Largest widescreen margin: 240 + 2 * N stays within 32 bits.
inline constexpr int kMaxWidescreenMargin = 1'073'741'703;

// Every option that takes its value from the next argument. The pre-scan skips their values so
// that a value is never taken for the configuration path.
inline constexpr std::array<std::string_view, 32> kCliValueFlags = {
    "--config",        "--bios",          "--rom",           "--bios-sha1",
    "--rom-sha1",      "--rom-crc32",     "--steps",         "--frames",
    "--scale",         "--tcp",           "--tcp-observe",   "--dump-bmp",
    "--dump-png",      "--load-state",    "--dump-state",    "--view-width",
    "--widescreen",    "--save",          "--save-path",     "--gyro-sensitivity",
    "--sharp-filter",  "--linear-filter", "--affine-filter", "--internal-resolution",
    "--screen",        "--integer-scale", "--scanlines",     "--scanline-strength",
    "--volume",        "--audio-rate",    "--replay-diagnostic", "--state-dir",
};

// Text helpers shared by the command line and the TOML reader.
// Whole text in base 0 (decimal, 0x hex, leading-0 octal), saturated to 32 bits; out is left
// unchanged on failure.
bool parse_int(std::string_view text, int& out);
// Optional 0x/0X, then hexadecimal digits only, below 2^32; anything else gives 0.
u32 parse_hex_u32(std::string_view text);
// Whole text as a finite float; out is left unchanged on failure.
bool parse_real(std::string_view text, float& out);
std::string lower_ascii(std::string text);
std::string trim(std::string_view text);

// The save-chip names of the per-game TOML, in any letter case: sram, eeprom, flash512, flash1m.
bool parse_save_type(std::string_view text, gba::SaveType* out);

// Command line.
// Pre-scan before the TOML is read: sets only the configuration path.
void find_config_arg(int argc, const char* const* argv, Args& args);
// False at the first bad argument, with its message in error; fields set before it stay set.
bool parse_cli(int argc, const char* const* argv, Args& args, std::string* error = nullptr);
// The options the command line takes, for --help; `program` names the program.
std::string session_usage(std::string_view program);

// Windowed or headless, applied once the BIOS and ROM are resolved (outside netplay).
void apply_run_mode_rule(Args& args, bool netplay_launch, bool window_available);

// Environment switches that replace option values at boot. The lookup defaults to the process
// environment; warnings go to standard error unless the session is quiet.
using EnvLookup = std::function<const char*(const char*)>;
void apply_bios_env_overrides(Args& args, const EnvLookup& lookup = {});
void apply_view_env_overrides(Args& args, const EnvLookup& lookup = {});

// Per-game TOML.
// Reads the configuration file and the regional overlays its default region names.
bool load_config(Args& args, std::string* error = nullptr);
// Applies one TOML file; default_region (when given) receives [game] default_region.
bool apply_toml_file(const std::filesystem::path& path, Args& args, std::string* default_region,
                     std::string* error);
// A TOML path value: absolute as it is, else joined to the file's directory; lexically normal.
std::string resolve_config_path(const std::filesystem::path& base_dir, std::string_view value);
// Where a remembered-asset file lives: the override name when given, else the default name,
// taken from base_dir unless absolute.
std::filesystem::path player_config_file(const std::filesystem::path& base_dir,
                                         const char* override_name, const char* default_name);

namespace session {

// The session's whole-file reader (battery saves): "could not open ", "could not stat " or
// "could not read " followed by the path on failure. An empty file is a success.
bool read_file(const std::string& path, std::vector<u8>& out, std::string& error);

}  // namespace session

}  // namespace vantle
