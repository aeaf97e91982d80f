// The session's command line: the configuration pre-scan and the option parser. Options are
// matched as whole arguments (only the fullscreen option has an "=" form); later options
// override earlier ones and the first bad argument ends the parse.
#include <algorithm>
#include <climits>

#include "launch/session_config.h"

namespace vantle {
namespace {

// Exact, case-sensitive match. The pre-scan and fetch both ask here, so they agree on which
// options consume the next argument.
bool is_value_flag(std::string_view name) {
    return std::find(kCliValueFlags.begin(), kCliValueFlags.end(), name) != kCliValueFlags.end();
}

// Binds an option name to the Args string it fills, so a plain text option needs only a table row
// and an entry in kCliValueFlags.
struct TextOption {
    std::string_view name;
    std::string Args::*field;
    // Set for the two digests, so that AB12 is stored as ab12.
    bool lower_case;
};

// Two rows may share a field: --save and --save-path both write save_path, and the later one on
// the command line wins.
constexpr TextOption kTextOptions[] = {
    {"--bios", &Args::bios_path, false},
    {"--rom", &Args::rom_path, false},
    {"--bios-sha1", &Args::bios_sha1, true},
    {"--rom-sha1", &Args::rom_sha1, true},
    {"--dump-bmp", &Args::dump_bmp_path, false},
    {"--dump-png", &Args::dump_png_path, false},
    {"--dump-state", &Args::dump_state_path, false},
    {"--load-state", &Args::load_state_path, false},
    {"--save", &Args::save_path, false},
    {"--save-path", &Args::save_path, false},
    {"--replay-diagnostic", &Args::replay_path, false},
    {"--state-dir", &Args::state_dir, false},
    {"--screen", &Args::screen, false},
};

// An integer option: the value must lie in [min, max], else the error text is the message.
struct IntOption {
    std::string_view name;
    int min;
    int max;
    const char* error;
    // Called only after the range check has passed, so the table's functions store n without
    // testing it again.
    void (*apply)(Args&, int);
};

// parse_int saturates to 32 bits, so a row spanning INT_MIN to INT_MAX refuses only text that is
// not an integer. --view-width and --widescreen both write view_width: --widescreen 40 stores 240
// + 2 * 40 = 320.
constexpr IntOption kIntOptions[] = {
    {"--steps", INT_MIN, INT_MAX, "invalid --steps value",
     [](Args& a, int n) { a.steps = n; a.steps_given = true; }},
    {"--frames", INT_MIN, INT_MAX, "invalid --frames value",
     [](Args& a, int n) { a.frames = n; a.frames_given = true; }},
    {"--scale", INT_MIN, INT_MAX, "invalid --scale value", [](Args& a, int n) { a.scale = n; }},
    // Zero or below means no debug server; a port must fit in 16 bits.
    {"--tcp", INT_MIN, 65535, "invalid --tcp value",
     [](Args& a, int n) { a.tcp_port = n; a.quiet = true; }},
    {"--view-width", 240, INT_MAX, "invalid --view-width value (expected >= 240)",
     [](Args& a, int n) { a.view_width = n; }},
    {"--tcp-observe", 1, 65535, "invalid --tcp-observe port", [](Args& a, int n) { a.observe_port = n; }},
    {"--widescreen", 0, kMaxWidescreenMargin, "invalid --widescreen value (expected >= 0)",
     [](Args& a, int n) { a.view_width = 240 + 2 * n; }},
    {"--audio-rate", 8000, 96000, "invalid --audio-rate value (expected 8000..96000 Hz)",
     [](Args& a, int n) { a.audio_rate = n; }},
    {"--volume", 0, 100, "invalid --volume value (expected 0..100)", [](Args& a, int n) { a.volume = n; }},
    {"--integer-scale", 0, 1, "invalid --integer-scale value (expected 0..1)",
     [](Args& a, int n) { a.integer_scale = n != 0; }},
    {"--scanlines", 0, 1, "invalid --scanlines value (expected 0..1)",
     [](Args& a, int n) { a.scanlines = n != 0; }},
    {"--scanline-strength", 0, 100, "invalid --scanline-strength value (expected 0..100)",
     [](Args& a, int n) { a.scanline_strength = n; }},
    {"--linear-filter", 0, 1, "invalid --linear-filter value (expected 0 or 1)",
     [](Args& a, int n) { a.linear_filter = n != 0; }},
    {"--sharp-filter", 0, 1, "invalid --sharp-filter value (expected 0 or 1)",
     [](Args& a, int n) { a.sharp_filter = n != 0; }},
    {"--internal-resolution", 1, 128, "--internal-resolution must be from 1 through 128",
     [](Args& a, int n) { a.internal_resolution = n; }},
    {"--affine-filter", 0, 1, "invalid --affine-filter value (expected 0 or 1)",
     [](Args& a, int n) { a.affine_filter = n != 0; }},
};

struct SwitchOption {
    std::string_view name;
    void (*apply)(Args&);
};

// These take no value and must stay out of kCliValueFlags, or the pre-scan would skip the argument
// after them. Both window switches set window_choice_given, which stops apply_run_mode_rule from
// opening a window by itself.
constexpr SwitchOption kSwitchOptions[] = {
    {"--resize-view", [](Args& a) { a.resize_view = true; }},
    {"--no-resize-view", [](Args& a) { a.resize_view = false; }},
    {"--touch-emulation", [](Args& a) { a.touch_emulation = true; }},
    {"--view-density", [](Args& a) { a.view_density = true; }},
    {"--fullscreen", [](Args& a) { a.fullscreen = 1; }},
    {"--quiet", [](Args& a) { a.quiet = true; }},
    {"--bios-hle", [](Args& a) { a.bios_hle = true; }},
    {"--no-bios-hle", [](Args& a) { a.bios_hle = false; }},
    {"--bios-hle-keep-intro", [](Args& a) { a.keep_intro = true; }},
    {"--bios-skip-intro", [](Args& a) { a.skip_intro = 1; }},
    {"--no-bios-skip-intro", [](Args& a) { a.skip_intro = 0; }},
    {"--uncapped", [](Args& a) { a.uncapped = true; }},
    {"--window", [](Args& a) { a.window = true; a.quiet = true; a.window_choice_given = true; }},
    {"--no-window", [](Args& a) { a.window = false; a.window_choice_given = true; }},
    {"--help", [](Args& a) { a.help = true; }},
    {"-h", [](Args& a) { a.help = true; }},
};

// The trailing "=" keeps this form apart from the bare --fullscreen switch, which stores 1.
constexpr std::string_view kFullscreenPrefix = "--fullscreen=";

// Linear search by exact name. The result points into the static table, or is null when the name
// is not there.
template <typename Table>
const auto* find_option(const Table& table, std::string_view name) {
    for (const auto& option : table)
        if (option.name == name) return &option;
    // The cast gives this return the same pointer type as the one in the loop; a bare nullptr
    // would not let the return type be deduced.
    return static_cast<decltype(&table[0])>(nullptr);
}

// Walks argv once with a cursor shared by run and fetch: run steps to the next option and fetch
// steps over that option's value.
class CliParser {
public:
    CliParser(int argc, const char* const* argv, Args& args) : argc_(argc), argv_(argv), args_(args) {}

    bool run(std::string& error) {
        // Index 0 holds the program name, so parsing starts at 1.
        for (i_ = 1; i_ < argc_; ++i_) {
            // A long option is recorded before it is parsed, so one that then fails is still
            // listed. --fullscreen=2 is recorded as --fullscreen; values taken by fetch never
            // reach this point.
            const std::string_view arg = argv_[i_];
            if (arg.size() >= 2 && arg.substr(0, 2) == "--")
                args_.given_flags.emplace_back(arg.substr(0, arg.find('=')));
            if (!parse_one(arg, error)) return false;
        }
        return true;
    }

private:
    bool parse_one(std::string_view arg, std::string& error) {
        std::string_view value;
        // The value is consumed and dropped here, because find_config_arg is what stores the path.
        if (arg == "--config") return fetch(arg, value, error);
        if (const auto* o = find_option(kTextOptions, arg)) {
            if (!fetch(arg, value, error)) return false;
            args_.*(o->field) = o->lower_case ? lower_ascii(std::string(value)) : std::string(value);
            return true;
        }
        if (arg == "--rom-crc32") {
            if (!fetch(arg, value, error)) return false;
            // Malformed text is no error here: parse_hex_u32 turns it into 0.
            args_.rom_crc32 = parse_hex_u32(value);
            return true;
        }
        if (const auto* o = find_option(kIntOptions, arg)) {
            if (!fetch(arg, value, error)) return false;
            int n = 0;
            // Both bounds are inclusive, and n is compared only once parsing has succeeded.
            // --volume 101 fails and leaves the volume as it was.
            if (!parse_int(value, n) || n < o->min || n > o->max) return fail(error, o->error);
            o->apply(args_, n);
            return true;
        }
        if (arg == "--gyro-sensitivity") {
            if (!fetch(arg, value, error)) return false;
            float real = 0.0f;
            if (!parse_real(value, real) || real < 0.25f || real > 4.0f)
                return fail(error, "invalid --gyro-sensitivity value (expected 0.25..4.00)");
            args_.gyro_sensitivity = real;
            return true;
        }
        if (const auto* o = find_option(kSwitchOptions, arg)) {
            o->apply(args_);
            return true;
        }
        if (arg.substr(0, kFullscreenPrefix.size()) == kFullscreenPrefix) {
            int n = 0;
            if (!parse_int(arg.substr(kFullscreenPrefix.size()), n))
                return fail(error, "invalid --fullscreen value (expected 0..2)");
            // Numbers beyond the range are clamped, not refused: 7 is stored as 2 and -1 as 0.
            args_.fullscreen = std::clamp(n, 0, 2);
            return true;
        }
        // A positional argument named the configuration file in the pre-scan.
        if (arg.empty() || arg.front() == '-') return fail(error, "unknown argument " + std::string(arg));
        return true;
    }

    // Takes the next argument as the value of the option at i_, whatever it looks like.
    bool fetch(std::string_view name, std::string_view& value, std::string& error) {
        // Catches a value option added to a table but not to kCliValueFlags. The pre-scan would
        // not skip its value and could take it for the configuration path.
        if (!is_value_flag(name))
            return fail(error, "internal: value flag " + std::string(name) + " is missing from kCliValueFlags");
        if (i_ + 1 >= argc_) return fail(error, "missing value for " + std::string(name));
        // Moving the cursor onto the value makes run continue after it. In "--rom --quiet" the
        // path becomes "--quiet" and the switch is not applied.
        value = argv_[++i_];
        return true;
    }

    // Returns false so that a caller can set the message and leave in one statement.
    static bool fail(std::string& error, std::string message) {
        error = std::move(message);
        return false;
    }

    int argc_;
    // Borrowed, as is args_: the string views made during parsing point into these strings, so
    // they must outlive the parser.
    const char* const* argv_;
    Args& args_;
    int i_ = 1;
};

}  // namespace

// Follows the same value-skipping rule as CliParser but reports no errors. The last candidate
// wins: "--rom a.gba b.toml" skips a.gba and selects b.toml.
void find_config_arg(int argc, const char* const* argv, Args& args) {
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        // A trailing --config has no value and matches no branch below, so the path stays
        // unchanged; parse_cli then reports the missing value.
        const bool has_next = i + 1 < argc;
        if (arg == "--config" && has_next) {
            args.config_path = argv[++i];
        } else if (is_value_flag(arg) && has_next) {
            ++i;
        } else if (!arg.empty() && arg.front() != '-') {
            args.config_path = std::string(arg);
        }
    }
}

// The message is built locally, so a null error pointer only loses the text and the result is
// still false.
bool parse_cli(int argc, const char* const* argv, Args& args, std::string* error) {
    if (argc < 2) return true;
    std::string message;
    CliParser parser(argc, argv, args);
    if (parser.run(message)) return true;
    if (error != nullptr) *error = std::move(message);
    return false;
}

void apply_run_mode_rule(Args& args, bool netplay_launch, bool window_available) {
    // A netplay launch, an explicit step or frame count, or a debug port already settles how the
    // session runs, so nothing is changed.
    if (netplay_launch || args.steps_given || args.frames_given || args.tcp_port >= 1) return;
    if (!args.window_choice_given && window_available) {
        // With no window option given and a window available, the session becomes windowed and
        // quiet, just as --window would make it.
        args.window = true;
        args.quiet = true;
    } else if (!args.window && args.replay_path.empty()) {
        // The default of -1 means no limit, so a headless session without a replay is held to one
        // frame to make it end.
        args.frames = 1;
        args.frames_given = true;
    }
}

}  // namespace vantle
