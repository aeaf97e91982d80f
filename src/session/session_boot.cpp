// The session's boot, from the merged launch configuration to a console ready to run: BIOS
// and cartridge found and checked, the image prepared, the console built and made active, the
// save chip configured and its battery save loaded. Every failure prints one line.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <system_error>

#include "common/env.h"
#include "gba/cart_header.h"
#include "gba/console_wiring.h"
#include "gba/io.h"
#include "gba/ppu_high_resolution.h"
#include "runtime/bios_hle.h"
#include "host/color_lut.h"
#include "runtime/hooks.h"
#include "runtime/runtime.h"
#include "runtime/runtime_internal.h"
#include "session/frame_start_hook.h"
#include "session/replay_switches.h"
#include "session/rom_preparation.h"
#include "session/session.h"
#include "session/session_seams.h"
#include "session/solar_source.h"
#include "session/vblank_input.h"
#include "session/view_geometry.h"
#include "selfheal/selfheal.h"
#include "ui/assets.h"

extern "C" {
// Present when the program links code generated ahead of time: the SHA-1 of the image each
// part was generated from.
[[gnu::weak]] const char* vantle_generated_cart_sha1(void);
// Asked apart from the cartridge's, since one image can match without the other: a healed
// cartridge may still run on a BIOS generated ahead of time.
[[gnu::weak]] const char* vantle_generated_bios_sha1(void);
}

namespace vantle::session {

namespace fs = std::filesystem;

namespace {

// Both bounds are inclusive. A cartridge header takes 192 bytes, so a shorter image could not be
// parsed; the upper bound is 64 MiB.
constexpr u64 kSmallestRom = 192;
constexpr u64 kLargestRom = 67'108'864;

// Prints one line to standard error and gives the boot's failure code.
int fail(const std::string& line) {
    // The text goes in as an argument, not as the format, so a percent sign in a path prints as it
    // is.
    std::fprintf(stderr, "%s\n", line.c_str());
    return 1;
}

// Launch options are C strings in which null and "" both mean that nothing was given.
bool non_empty(const char* text) { return text != nullptr && text[0] != '\0'; }

// The first source that is given wins: the option, the program's own folder, then the working
// directory. A program path of build/game started in /home/p gives /home/p/build. The error_code
// overloads keep a failed lookup from throwing.
fs::path base_directory_of(const RunOptions& options, const char* program_path) {
    std::error_code ec;
    if (non_empty(options.base_directory)) return fs::absolute(options.base_directory, ec).lexically_normal();
    if (non_empty(program_path)) return fs::absolute(program_path, ec).lexically_normal().parent_path();
    return fs::current_path(ec);
}

// Hooks an earlier session or a game layer may have left in the console-wide globals.
void reset_console_globals() {
    // Null is only the starting point: select_generated_code chooses again once the digests of the
    // cartridge and the BIOS are known.
    runtime_select_native_program(nullptr);
    g_runtime_fn_entry_hook = nullptr;
    g_runtime_thumb_alu_imm_override = nullptr;
    g_runtime_bus_read_override = nullptr;
}

// Where the expected cartridge digest could have come from.
std::string missing_digest_advice(const Session& s) {
    std::error_code ec;
    // If the file exists, the digest is missing inside it; otherwise the advice lists the folders
    // that merge_configuration recorded.
    if (fs::exists(s.args.config_path, ec))
        return "the per-game TOML " + s.args.config_path + " must set [rom].sha1, or give --rom-sha1";
    std::string places;
    for (const std::string& place : s.config_places) places += (places.empty() ? "" : " or ") + place;
    return "no game.toml in " + places + "; give --config FILE or --rom-sha1";
}

// Built-in defaults, the per-game TOML, the command line. -1 to go on.
int merge_configuration(Session& s, int argc, const char* const* argv) {
    // Later layers overwrite earlier ones, so the order of the calls below is the order of
    // precedence: an option set here yields to the TOML, and both yield to the command line.
    const RunOptions& options = s.options;
    Args& args = s.args;
    if (non_empty(options.title)) args.short_name = options.title;
    if (non_empty(options.expected_rom_sha1)) args.rom_sha1 = lower_ascii(options.expected_rom_sha1);
    if (options.expected_rom_crc32 != 0) args.rom_crc32 = options.expected_rom_crc32;

    // The arguments are gone through twice. The path of the TOML is needed first, because the file
    // has to be loaded before parse_cli can override its values.
    find_config_arg(argc, argv, args);
    // The default TOML: in the working directory, else beside the program (a program started
    // from elsewhere still finds the game it was built for).
    if (args.config_path == "game.toml") {
        std::error_code ec;
        s.config_places = {fs::current_path(ec).lexically_normal().string()};
        // Both paths are compared in normal form, so that one folder is not listed twice in the
        // advice about a missing digest.
        if (s.base_directory.lexically_normal() != fs::path(s.config_places[0]))
            s.config_places.push_back(s.base_directory.lexically_normal().string());
        const fs::path beside = s.base_directory / "game.toml";
        // The path changes only when the working directory has no game.toml and the program's
        // folder has one. With neither, it stays as it was and load_config reports the missing
        // file.
        if (!fs::exists("game.toml", ec) && fs::exists(beside, ec)) args.config_path = beside.string();
    }
    std::string message;
    if (!load_config(args, &message)) {
        std::error_code ec;
        // A file that exists but does not load ends the boot. One that is absent does not, since
        // the options and the command line may supply all that is needed.
        if (fs::exists(args.config_path, ec)) return fail("[vantle:runtime] " + message);
        // A configuration file the player named but that is not there is worth a line.
        std::fprintf(stderr, "[vantle:runtime] %s\n", message.c_str());
    }
    if (!parse_cli(argc, argv, args, &message)) return fail("[vantle:runtime] " + message);
    if (args.help) {
        const std::string program = argc > 0 && argv[0] != nullptr ? fs::path(argv[0]).filename().string() : "qel";
        std::fputs(session_usage(program).c_str(), stdout);
        // Zero is an exit code here, not the value for going on: boot returns on any code from 0
        // up, and only -1 continues.
        return 0;
    }
    // Filled in after the TOML and the command line, so that it closes a gap and never replaces a
    // path the player gave.
    if (args.save_path.empty() && non_empty(options.default_save_path)) args.save_path = options.default_save_path;

    const float calibration = effective_gyro_calibration(options);
    // Printed only when a calibration changes the player's value: a sensitivity of 1.50 with a
    // calibration of 2.00 shows an effective 3.00.
    if (options.gyro != 0 && calibration != 1.0f) {
        std::fprintf(stderr, "gyro_sensitivity: user=%.2fx calibration=%.2f effective=%.2fx\n",
                     static_cast<double>(args.gyro_sensitivity), static_cast<double>(calibration),
                     static_cast<double>(args.gyro_sensitivity * calibration));
    }
    return -1;
}

int resolve_bios(Session& s) {
    const std::string cache =
        player_config_file(s.base_directory, s.options.bios_cache_name, "bios.cfg").string();
    // Without a configured digest the retail BIOS is the expected one.
    const std::string expected = s.args.bios_sha1.empty() ? std::string(kRetailBiosSha1) : s.args.bios_sha1;
    const AssetSpec spec = bios_asset_spec(cache, expected, s.args.bios_crc32);
    AssetResult result = resolve_asset(s.args.bios_path, spec, s.program_path);
    if (!result.ok) return fail("[vantle:runtime] BIOS resolution failed: " + result.error);
    // The memo is only queued here; boot writes the queue out after the later steps have
    // succeeded.
    if (auto memo = asset_memo(result, spec, s.program_path)) s.remember_on_boot.push_back(*memo);
    // Another BIOS than the retail one runs, but the player is told once.
    if (!result.warning.empty()) std::fprintf(stderr, "[vantle:runtime] %s\n", result.warning.c_str());
    s.args.bios_path = result.path;
    std::string error;
    if (!s.bios.load_from_bytes(result.bytes.data(), result.bytes.size(), "", &error))
        return fail("[vantle:runtime] " + error);
    s.bios_sha1 = result.sha1_hex;
    return -1;
}

int resolve_rom(Session& s) {
    // A named file larger than any cartridge is refused from its size, before it is read.
    std::error_code ec;
    // A missing file or a directory passes by this check and is left for resolve_asset to report,
    // as is a file whose size cannot be read.
    if (!s.args.rom_path.empty() && fs::is_regular_file(s.args.rom_path, ec)) {
        const u64 size = fs::file_size(s.args.rom_path, ec);
        if (!ec && size > kLargestRom) {
            std::fprintf(stderr, "[vantle:runtime] invalid ROM size: %zu bytes\n", static_cast<size_t>(size));
            return 1;
        }
    }
    const std::string cache = player_config_file(s.base_directory, s.options.rom_cache_name, "rom.cfg").string();
    const std::string label = s.args.short_name.empty() ? std::string("game ROM") : s.args.short_name;
    const AssetSpec spec =
        cartridge_asset_spec(label, cache, s.args.rom_sha1, s.args.rom_crc32, s.options.rom_input != 0);
    AssetResult result = resolve_asset(s.args.rom_path, spec, s.program_path);
    if (!result.ok) return fail("[vantle:runtime] ROM resolution failed: " + result.error);
    if (auto memo = asset_memo(result, spec, s.program_path)) s.remember_on_boot.push_back(*memo);
    s.args.rom_path = result.path;
    s.rom = std::move(result.bytes);
    // Both digests start out equal. prepare_rom may change the running one, while this one keeps
    // naming the cartridge as it was read.
    s.identity_sha1 = result.sha1_hex;
    s.running_sha1 = result.sha1_hex;
    return -1;
}

int check_rom(Session& s) {
    // The size is tested again on the bytes themselves, because the check in resolve_rom covers
    // only a path that was named and knows no lower bound.
    if (s.rom.size() < kSmallestRom || s.rom.size() > kLargestRom) {
        std::fprintf(stderr, "[vantle:runtime] invalid ROM size: %zu bytes\n", s.rom.size());
        return 1;
    }
    // Both sides are put in lower case, so a digest written as AB12 matches one computed as ab12.
    const std::string expected = lower_ascii(s.args.rom_sha1);
    if (lower_ascii(s.identity_sha1) != expected) {
        std::fprintf(stderr, "[vantle:runtime] ROM SHA-1 mismatch: got %s expected %s\n", s.identity_sha1.c_str(),
                     expected.c_str());
        return 1;
    }
    // The cartridge has already matched the configured digest, but the TOML or the command line
    // may have replaced the built-in one. Compiled mod profiles need the built-in one, so it is
    // compared separately.
    if (s.options.mod_profile_count != 0 && non_empty(s.options.expected_rom_sha1) &&
        s.identity_sha1 != lower_ascii(s.options.expected_rom_sha1)) {
        return fail(
            "[vantle:runtime] compiled mod profiles require the original cartridge; select the exact patch in Mods "
            "instead of overriding its ROM identity");
    }
    // Parsed after the size check, which guarantees that a whole header is there to read.
    s.header = gba::parse_rom(s.rom.data(), s.rom.size());
    if (!s.header.valid) return fail("[vantle:runtime] invalid ROM header: " + s.header.error);
    return -1;
}

void print_loaded(const Session& s) {
    if (s.quiet()) return;
    std::printf("bios_loaded sha1=%s size=%zu\n", s.bios_sha1.c_str(), gba::GbaBios::kImageBytes);
    std::printf("rom_loaded sha1=%s size=%zu title=\"%s\" code=%s entry=0x%08x save=%s signature=%s\n",
                s.identity_sha1.c_str(), s.rom.size(), escaped_text(s.header.title).c_str(),
                escaped_text(s.header.game_code).c_str(), s.header.entry_address,
                gba::save_type_name(s.header.save_type), escaped_text(s.header.save_signature).c_str());
    std::fflush(stdout);
}

int prepare_rom(Session& s) {
    if (s.options.rom_preparation == nullptr) return -1;
    std::string error;
    // The image is handed over for changing in place along with its running digest, so this has to
    // come before load_cartridge gives both to the bus.
    if (!mod_rom_data_internal::prepare(s.options, s.rom, &s.running_sha1, &error))
        return fail("[vantle:runtime] ROM data preparation failed: " + error);
    if (s.running_sha1 != s.identity_sha1 && !s.quiet())
        std::fprintf(stderr, "[vantle:runtime] prepared ROM data sha1=%s\n", s.running_sha1.c_str());
    return -1;
}

// The program's code generated ahead of time serves only the images it was generated from;
// any other cartridge or BIOS is healed at run time.
void select_generated_code(Session& s) {
    // A weak function that nothing defines has a null address, so the test must stand before the
    // call. The digest compared is that of the cartridge as read, not of the prepared image.
    const bool cart = vantle_generated_cart_sha1 != nullptr && s.identity_sha1 == vantle_generated_cart_sha1();
    s.generated_code = cart;
    const bool bios = vantle_generated_bios_sha1 != nullptr && s.bios_sha1 == vantle_generated_bios_sha1();
    // Null selects the program's own generated code, so "none" needs an empty program of its own.
    // It is static so that its address stays good after this function returns.
    static constexpr RuntimeNativeProgram kNoProgram{};
    runtime_select_native_program(cart ? nullptr : &kNoProgram);
    runtime_select_native_bios(bios ? 1 : 0);
    // The selection above is made in this case too; the switch only decides which backend line is
    // printed and ends the function there.
    if (g_force_interp != 0) {
        std::fprintf(stderr, "cpu_backend=interpreter (VANTLE_FORCE_INTERP)\n");
        return;
    }
    if (!cart) {
        std::fprintf(stderr, "no generated code for this cartridge: healed at run time\n");
        std::fprintf(stderr, "cpu_backend=healed (BIOS %s)\n", bios ? "generated ahead of time" : "healed");
        return;
    }
    std::fprintf(stderr, "cpu_backend=generated (BIOS %s)\n", bios ? "generated ahead of time" : "healed");
}

int build_console(Session& s) {
    s.bus = std::make_unique<gba::GbaBus>();
    s.ppu = std::make_unique<gba::GbaPpu>();
    gba::wire_console(*s.bus, *s.ppu, &s.bios);
    s.ppu->wide_view.affine_filter_enabled = s.args.affine_filter ? 1 : 0;
    // A scale of 2 or more needs the game's ground layer predicate. Scale 1 and below pass without
    // one, and the call below raises 0 or a negative value to 1.
    if (s.args.internal_resolution >= 2 && s.options.ground_layer_predicate == nullptr)
        return fail("This game has not enabled higher internal resolution.");
    s.ppu->set_internal_resolution(static_cast<unsigned>(std::max(1, s.args.internal_resolution)),
                                   s.options.ground_layer_predicate);

    s.bus->shadow_requested = s.args.audio_shadow;
    // Has to run before the mode is set, because it may change the arguments that the next line
    // reads.
    apply_bios_env_overrides(s.args);
    gba::bios_hle_set_mode(s.args.bios_hle ? gba::kBiosHle : gba::kBiosLle);
    if (!s.quiet()) {
        std::printf("bios_backend=%s\n", gba::bios_hle_mode_name(gba::bios_hle_mode()));
        std::printf("bios_math_backend=%s\n", gba::bios_native_math_enabled() ? "HLE (Div/DivArm/ArcTan2)" : "LLE");
    }
    std::printf("scanline_backend=HLE (tile-span native-color composition)\n");
    std::printf("memory_backend=HLE (native ordinary RAM)\n");
    if (!s.quiet()) std::printf("dma_ram_backend=%s\n", gba::dma_ram_implementation());
    std::printf("hd_sampler_backend=%s\n", gba::GbaHighResolutionFrame::sampler_implementation());
    std::printf("presentation_backend=%s\n", ColorLut::upload_implementation());
    std::fflush(stdout);

    // Set before select_generated_code, which reads it to report the backend in use.
    g_force_interp = env_switch_on("VANTLE_FORCE_INTERP") ? 1 : 0;
    select_generated_code(s);
    // Strict static mode allows only generated code, so asking for the interpreter as well is a
    // contradiction that ends the boot.
    if (env_switch_on("VANTLE_STRICT_STATIC") && g_force_interp != 0)
        return fail("force_interp=REJECTED strict static mode requires the generated native backend");
    if (!s.quiet()) {
        std::printf("force_interp=%s\n", g_force_interp != 0 ? "ENABLED" : "DISABLED");
        if (g_force_interp != 0) std::printf("force-interp: main-thread instructions interpreted (recomp backend disabled)\n");
        std::fflush(stdout);
    }
    return -1;
}

void load_cartridge(Session& s) {
    s.bus->solar_requested = s.options.solar != 0 || env_switch_on("VANTLE_SOLAR");
    // The bus gets the running digest, since the bytes are those left by the preparation.
    s.bus->set_rom(s.rom.data(), s.rom.size(), s.running_sha1);
    // At most four addresses are asked for, and the count returned says how many are in use.
    g_runtime_observed_pc_count = s.bus->audio.shadow_hook_pcs(g_runtime_observed_pcs, 4);
    // With no addresses to observe the pointer is set to null, which also clears an observer left
    // by an earlier session; reset_console_globals does not touch it.
    g_runtime_dispatch_observer = g_runtime_observed_pc_count != 0 ? &shadow_driver_observer : nullptr;
    if (!s.quiet() && s.bus->rom_mapper.active) {
        std::printf("matrix_mapper=active physical_size=%zu aperture=%zu page_size=%zu\n", s.rom.size(),
                    size_t{8192}, size_t{512});
    }
}

int load_battery_save(Session& s) {
    const char* environment = std::getenv("VANTLE_SAVE_TYPE");
    // Left empty unless a save type was given, so that a default in the arguments is not taken for
    // a choice by the player.
    std::optional<gba::SaveType> configured;
    if (s.args.save_type_given) configured = static_cast<gba::SaveType>(s.args.save_type);
    std::string error;
    if (!resolve_save_configuration(s.header.save_type, configured, s.args.save_size, environment, &s.save_config,
                                    &error)) {
        runtime_shutdown();
        return fail("[vantle:runtime] " + error);
    }
    // The resolved size, and below it the path the battery save settled on, go back into the
    // arguments so that later readers see what is in use.
    s.args.save_size = s.save_config.size;
    s.battery = std::make_unique<BatterySave>(s.bus->save, s.quiet());
    if (!s.battery->boot(s.save_config, s.header, s.args.save_path, s.args.rom_path)) return 1;
    s.args.save_path = s.battery->path();
    return -1;
}

// Stack tops within the last 256 bytes of internal work RAM, which ends at 0x03007FFF. Stacks grow
// downwards, so supervisor mode has 64 bytes before it meets the interrupt stack, and that has 160
// before the user stack.
constexpr u32 kUserStack = 0x03007F00;
constexpr u32 kIrqStack = 0x03007FA0;
constexpr u32 kSvcStack = 0x03007FE0;

void start_console(Session& s) {
    self_heal_install();
    set_active_bus(s.bus.get());
    set_active_ppu(s.ppu.get());
    runtime_init(s.bus.get());
    runtime_trace_reset();
    g_cpu = {};
    // Supervisor mode (0x13) in ARM state with IRQ (0x80) and FIQ (0x40) masked, as the processor
    // comes out of reset.
    g_cpu.cpsr = 0xD3;
    // The processor starts in supervisor mode, so its stack pointer goes into the live register as
    // well as into that mode's bank.
    g_cpu.R[13] = kSvcStack;
    g_cpu.bank_sp[bank_index(ARM_MODE_USR)] = kUserStack;
    g_cpu.bank_sp[bank_index(ARM_MODE_IRQ)] = kIrqStack;
    g_cpu.bank_sp[bank_index(ARM_MODE_SVC)] = kSvcStack;
    self_heal_reset();

    const bool hle = gba::bios_hle_mode() == gba::kBiosHle;
    // The setting has three states: 1 skips and -1 leaves the choice to the mode, which skips
    // under HLE unless the intro is to be kept. Any other value plays the intro.
    const bool skip = s.args.skip_intro == 1 || (s.args.skip_intro == -1 && hle && !s.args.keep_intro);
    // When a saved state is to be loaded, neither start is chosen here and no boot line is
    // printed.
    if (s.args.load_state_path.empty()) {
        if (skip) gba::bios_hle_boot_skip(0x08000000);
        if (!s.quiet()) std::printf("bios_boot=%s (%s)\n", hle ? "HLE" : "LLE", skip ? "intro skipped" : "real intro");
    }
}

// The code comes from the cartridge and ends up in file names, so only ASCII letters and digits
// stay: "AB/1" becomes "AB1", and a code with none of them becomes "unknown".
std::string sanitized_game_code(const std::string& code) {
    std::string out;
    for (const char c : code)
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) out += c;
    return out.empty() ? std::string("unknown") : out;
}

void start_self_heal(Session& s) {
    self_heal_set_program_identity(s.header.title.c_str(), s.header.game_code.c_str(), s.identity_sha1.c_str());
    const std::string code = sanitized_game_code(s.header.game_code);
    const char* miss = std::getenv("VANTLE_MISS_FRAG");
    const char* coverage = std::getenv("VANTLE_COVERAGE_JSON");
    // A variable that is set replaces the whole path. Otherwise the code ABCD gives
    // recomp_master_misses_ABCD.toml.frag, relative to the working directory.
    s.miss_fragment_path = miss != nullptr ? miss : "recomp_master_misses_" + code + ".toml.frag";
    s.coverage_path = coverage != nullptr ? coverage : "recomp_coverage_" + code + ".json";
    session_seams::self_heal_set_persist_paths(s.miss_fragment_path, s.coverage_path);
    session_seams::overlay_loader_init("recomp_cache", s.running_sha1, s.bios);
    // Set last, so that a boot that failed earlier does not claim a runtime to shut down.
    s.runtime_started = true;
}

}  // namespace

int boot(Session& s, int argc, const char* const* argv) {
    s.program_path = argc > 0 && argv[0] != nullptr ? argv[0] : "";
    for (int i = 0; i < argc; ++i) s.command_line.emplace_back(argv[i] != nullptr ? argv[i] : "");
    s.base_directory = base_directory_of(s.options, s.program_path.c_str());
    reset_console_globals();
    if (const int code = merge_configuration(s, argc, argv); code >= 0) return code;
    // A replay runs with the recording's switches, which the console reads from here on.
    std::error_code missing;
    // Placed after the merge, which supplies the replay path, and before the first step that reads
    // a switch. A run with a TCP port, or a replay file that is not there, skips it.
    if (!s.args.replay_path.empty() && s.args.tcp_port <= 0 && fs::exists(s.args.replay_path, missing) &&
        !apply_recorded_environment(s.args.replay_path))
        return 2;
    s.netplay = s.options.netplay_launch != nullptr && s.options.netplay_launch->enabled;

    if (const int code = resolve_bios(s); code >= 0) return code;
    // Tested before the cartridge is looked for, because the digest is what identifies it.
    if (s.args.rom_sha1.empty()) return fail("[vantle:runtime] missing expected ROM SHA-1; refusing to launch (" +
                                             missing_digest_advice(s) + ")");
    if (const int code = resolve_rom(s); code >= 0) return code;
    // Only a run the rule may make windowed asks the window system (which prints on its own).
    const Args& a = s.args;
    // Netplay, a step or frame count, a TCP port or an explicit window choice each rule out
    // asking. The && on the next line then skips is_available altogether.
    const bool may_open = !s.netplay && !a.steps_given && !a.frames_given && a.tcp_port < 1 && !a.window_choice_given;
    apply_run_mode_rule(s.args, s.netplay, may_open && HostWindow::is_available());
    s.windowed = s.args.window;
    if (const int code = check_rom(s); code >= 0) return code;
    // Netplay leaves with a checked BIOS and cartridge but before any console is built. It never
    // reaches the loop at the end, so the paths are remembered here.
    if (s.netplay) {
        for (const AssetMemo& memo : s.remember_on_boot) remember_asset(memo);
        return run_netplay(s);
    }

    print_loaded(s);
    if (const int code = prepare_rom(s); code >= 0) return code;
    if (const int code = build_console(s); code >= 0) return code;
    decide_boot_view(s);
    load_cartridge(s);
    set_up_solar_source(*s.bus, s.options.solar_provider);
    if (const int code = load_battery_save(s); code >= 0) return code;
    // Follows the save, so a refused save configuration ends the boot before the processor is set
    // up. The hooks below are installed on the running console.
    start_console(s);
    start_self_heal(s);
    session_seams::widescreen_probes_boot();
    install_frame_start_hook(s);
    install_vblank_input(s);
    // Only files that booted are remembered: a cartridge the preparation refuses is not.
    for (const AssetMemo& memo : s.remember_on_boot) remember_asset(memo);
    return -1;
}

}  // namespace vantle::session
