// The netplay command line: every "--netplay-*" argument is taken out of the list and read into
// a copy of the launch; only a whole, valid result replaces the launch and the list.
#include <charconv>
#include <stdexcept>
#include <string_view>

#include "multiplayer/netplay_launch.h"

namespace vantle {

namespace {

constexpr std::string_view kPrefix = "--netplay-";

// Decides whether an option consumes the next argument and which parser reads it; `none` marks a
// plain switch.
enum class Value { none, device, view, path, endpoint, number, ports };

struct Option {
    std::string_view name;
    Value value;
    // True when the option alone turns the run into a netplay match. Device, view, resume and
    // checkpoint only adjust settings.
    bool enables;
};

// The readers below compare against these same names, and each ends in a catch-all branch. A new
// number option without its own branch in `read_number` would be stored as the input delay.
constexpr Option kOptions[] = {
    {"--netplay-device", Value::device, false},   {"--netplay-view", Value::view, false},
    {"--netplay-resume", Value::path, false},     {"--netplay-checkpoint", Value::path, false},
    {"--netplay-bind", Value::endpoint, true},    {"--netplay-peer", Value::endpoint, true},
    {"--netplay-seat", Value::number, true},      {"--netplay-session", Value::number, true},
    {"--netplay-players", Value::number, true},   {"--netplay-ports", Value::ports, true},
    {"--netplay-delay", Value::number, true},     {"--netplay-relay", Value::none, true},
    {"--netplay-rollback", Value::none, true},    {"--netplay-delay-sync", Value::none, true},
};

const Option* find_option(std::string_view name) {
    for (const Option& option : kOptions)
        if (option.name == name) return &option;
    return nullptr;
}

// Decimal digits only, up to 4294967295.
bool parse_unsigned(std::string_view text, u32& out) {
    if (text.empty()) return false;
    for (char c : text)
        if (c < '0' || c > '9') return false;
    // Overflow is caught here: 4294967295 parses, 4294967296 is out of range and returns false.
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), out);
    return error == std::errc{} && end == text.data() + text.size();
}

// 1 to 4 numbers separated by ","; returns how many, 0 when malformed.
std::size_t parse_ports(std::string_view text, std::array<u32, 4>& ports) {
    std::size_t count = 0;
    while (true) {
        const std::size_t comma = text.find(',');
        // The count is tested first, so a fifth number is refused before `ports[4]` could be
        // written. "1,0" fills two entries and returns 2; "1," fails on the empty text after the
        // comma. Entries read before a failure stay overwritten.
        if (count == ports.size() || !parse_unsigned(text.substr(0, comma), ports[count])) return 0;
        ++count;
        if (comma == std::string_view::npos) return count;
        text.remove_prefix(comma + 1);
    }
}

// What this call's arguments said, beyond the values stored in the launch.
struct Given {
    // A launch may arrive with these fields already filled, so only the flags show that this
    // command line named them.
    bool bind = false;
    bool seat = false;
    bool session = false;
    bool mode = false;  // "--netplay-rollback" or "--netplay-delay-sync"
    // Length of the list given; 0 when the option was absent.
    std::size_t ports = 0;
};

[[noreturn]] void invalid_value(const Option& option) {
    throw std::invalid_argument("invalid value for " + std::string(option.name));
}

// Stores the number without a range check. Limits such as seat below players depend on options
// that may come later, so they wait for the validation of the finished launch.
void read_number(const Option& option, const std::string& text, GbaNetplayLaunch& launch, Given& given) {
    u32 number = 0;
    if (!parse_unsigned(text, number)) invalid_value(option);
    if (option.name == "--netplay-seat") {
        launch.seat = number;
        given.seat = true;
    } else if (option.name == "--netplay-session") {
        launch.session = number;
        given.session = true;
    } else if (option.name == "--netplay-players") {
        launch.players = number;
    } else {
        launch.input_delay = number;
    }
}

void read_switch(const Option& option, GbaNetplayLaunch& launch, Given& given) {
    if (option.name == "--netplay-relay") {
        launch.relay = true;
        return;
    }
    // Both mode switches write the same field, so the last one on the command line decides.
    launch.rollback = option.name == "--netplay-rollback";
    given.mode = true;
}

void read_value(const Option& option, const std::string& text, GbaNetplayLaunch& launch, Given& given) {
    switch (option.value) {
        case Value::device: {
            if (text != "cable" && text != "wireless")
                throw std::invalid_argument("netplay device must be cable or wireless");
            const u8 device = text == "cable" ? 0 : 1;
            // Checked here as well as in the validation, because this option does not enable the
            // launch and a launch that stays disabled is not validated.
            if ((launch.supported_devices & (1u << device)) == 0)
                throw std::invalid_argument("game does not support the selected serial device");
            launch.device = device;
            return;
        }
        case Value::view: {
            const GbaNetplayView view = parse_gba_netplay_view(text);
            validate_gba_netplay_view(view, launch.view_policy);
            launch.view = view;
            launch.view_chosen = true;
            return;
        }
        case Value::path:
            (option.name == "--netplay-resume" ? launch.resume_path : launch.checkpoint_path) = text;
            return;
        case Value::endpoint:
            if (option.name == "--netplay-bind") {
                launch.bind = text;
                given.bind = true;
            } else {
                launch.peer = text;
            }
            return;
        case Value::number: read_number(option, text, launch, given); return;
        case Value::ports: {
            // Parsed into a copy because a malformed list leaves its leading entries overwritten.
            std::array<u32, 4> ports = launch.ports;
            const std::size_t count = parse_ports(text, ports);
            if (count == 0) invalid_value(option);
            launch.ports = ports;
            given.ports = count;
            return;
        }
        case Value::none: return;
    }
}

}  // namespace

// Works on `copy` and `kept` throughout, so an exception from any option or from the final
// validation leaves the caller's launch and argument list as they were.
void parse_gba_netplay_arguments(std::vector<std::string>& arguments, GbaNetplayLaunch& launch) {
    GbaNetplayLaunch copy = launch;
    std::vector<std::string> kept;
    Given given;
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        const std::string& argument = arguments[i];
        const bool last = i + 1 == arguments.size();
        // Argument 0 is the program and is kept even if it begins with the prefix.
        if (i == 0 || argument.size() < kPrefix.size() || argument.compare(0, kPrefix.size(), kPrefix) != 0) {
            kept.push_back(argument);
            continue;
        }
        const Option* option = find_option(argument);
        if (option == nullptr) throw std::invalid_argument((last ? "missing value for " : "unknown option ") + argument);
        if (option->value == Value::none) {
            read_switch(*option, copy, given);
        } else {
            if (last) throw std::invalid_argument("missing value for " + argument);
            // The next argument is taken as the value whatever it begins with, and the loop then
            // steps past it, so neither of the two reaches `kept`.
            read_value(*option, arguments[++i], copy, given);
        }
        copy.enabled = copy.enabled || option->enables;
    }

    if (copy.enabled) {
        // The seat must be named although it has a default, since every peer that left it out
        // would claim seat 0. A missing peer is allowed here; the validation decides who may wait.
        if (!given.bind || !given.seat || !given.session)
            throw std::invalid_argument("direct netplay requires bind, seat and session");
        // Done after the loop because the player count may follow any other option. Three players
        // without a mode switch get delay mode; an explicit `--netplay-rollback` stays in force.
        if (!given.mode) copy.rollback = gba_netplay_default_rollback(copy.players);
        // The default ports cover up to four seats, so only an explicit list must match: "1,0"
        // with three players is refused.
        if (given.ports != 0 && given.ports != copy.players)
            throw std::invalid_argument("--netplay-ports must name one port per player");
        validate_gba_netplay_launch(copy);
    }
    launch = std::move(copy);
    arguments = std::move(kept);
}

}  // namespace vantle
