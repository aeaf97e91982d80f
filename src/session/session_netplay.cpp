// The netplay hand-off: a netplay launch gets the checked BIOS and cartridge, the prepared
// image and the save configuration, and runs the match itself; the session builds no console.
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <stdexcept>

#include "session/netplay_host_window.h"
#include "session/rom_preparation.h"
#include "session/session.h"

namespace vantle::session {

namespace {

// Checks come first, and each refusal is a thrown runtime_error whose text run_netplay prints. The
// record holds the addresses of s.bios and s.rom, so the session has to stay alive and unmoved for
// as long as the match uses them.
GbaNetplayBoot boot_record(Session& s) {
    const RunOptions& options = s.options;
    // The comparison uses identity_sha1, not running_sha1, and ignores letter case on both sides.
    // A null expected hash counts as not original, so such a build is refused below.
    const bool original_rom = options.expected_rom_sha1 != nullptr &&
                              lower_ascii(options.expected_rom_sha1) == lower_ascii(s.identity_sha1);
    // A build may name its own BIOS hash; a null pointer falls back to the retail one.
    const std::string demanded_bios =
        lower_ascii(options.netplay_bios_sha1 != nullptr ? options.netplay_bios_sha1 : kRetailBiosSha1);
    if (options.netplay_launch->run == nullptr || !original_rom || lower_ascii(s.bios_sha1) != demanded_bios)
        throw std::runtime_error("netplay requires this build's original ROM and retail BIOS");
    // Preparation has to follow the identity check and precede the record: it is handed the image
    // and running_sha1, and boot.rom_sha1 is read from running_sha1 afterwards.
    if (options.rom_preparation != nullptr) {
        std::string error;
        if (!mod_rom_data_internal::prepare(options, s.rom, &s.running_sha1, &error))
            throw std::runtime_error("ROM data preparation failed: " + error);
    }

    GbaNetplayBoot boot;
    boot.bios = &s.bios;
    boot.rom = &s.rom;
    boot.rom_sha1 = s.running_sha1;
    boot.title = options.title != nullptr && options.title[0] != '\0' ? options.title : "GBA";
    boot.screen = s.args.screen;
    boot.scale = s.args.scale;
    boot.fullscreen = s.args.fullscreen;
    boot.volume = s.args.volume;
    boot.audio_rate = s.args.audio_rate;
    boot.internal_resolution = s.args.internal_resolution;
    boot.linear_filter = s.args.linear_filter;
    boot.sharp_filter = s.args.sharp_filter;
    boot.fps_readout = options.fps_readout != 0;
    boot.affine_filter = s.args.affine_filter;
    // Without the argument frame_limit keeps its default. A given limit of 0 or below is an error
    // here, not a way to ask for an endless match.
    if (s.args.frames_given) {
        if (s.args.frames <= 0) throw std::runtime_error("invalid netplay frame limit");
        boot.frame_limit = s.args.frames;
    }

    // The optional keeps "no type given" apart from a given type whose number happens to be 0.
    std::optional<gba::SaveType> configured;
    if (s.args.save_type_given) configured = static_cast<gba::SaveType>(s.args.save_type);
    SaveConfiguration config;
    std::string error;
    if (!resolve_save_configuration(s.header.save_type, configured, s.args.save_size, std::getenv("VANTLE_SAVE_TYPE"),
                                    &config, &error))
        throw std::runtime_error(error);
    boot.save_type = static_cast<u32>(config.type);
    boot.save_size = config.size;
    boot.save_type_source = static_cast<u32>(config.source);
    // An empty save path is replaced by the battery path derived from the ROM's path.
    boot.save_path = s.args.save_path.empty() ? default_battery_path(s.args.rom_path) : s.args.save_path;
    boot.base_directory = s.base_directory.string();
    boot.rom_path = s.args.rom_path;
    boot.bios_path = s.args.bios_path;
    boot.expected_bios_sha1 = demanded_bios;
    boot.make_window = make_netplay_host_window;
    return boot;
}

}  // namespace

// The record is a local that outlives the call to run, whose result becomes the exit code. A
// std::exception from the checks or from the match itself ends as one line on stderr and code 1.
int run_netplay(Session& s) {
    try {
        const GbaNetplayBoot boot = boot_record(s);
        return s.options.netplay_launch->run(*s.options.netplay_launch, boot);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "[vantle:netplay] %s\n", e.what());
        return 1;
    }
}

}  // namespace vantle::session
