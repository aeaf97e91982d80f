// The replay switch of the player's settings file. Any spelling of a plain "no" turns recording
// off: an opt-out must never be read as consent to keep copies of saves and settings.
#include <algorithm>
#include <cctype>
#include <fstream>

#include "debug/replay_host.h"

namespace vantle {
namespace {

std::string trim(const std::string& s) {
    const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r'; };
    size_t b = 0, e = s.size();
    while (b < e && blank(s[b])) ++b;
    while (e > b && blank(s[e - 1])) --e;
    return s.substr(b, e - b);
}

std::string lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

bool value_is_off(const std::string& value) {
    const std::string v = lower(value);
    return v == "0" || v == "false" || v == "off" || v == "no";
}

}  // namespace

bool diagnostic_replay_setting(const std::string& settings_path, bool default_on) {
    std::ifstream in(settings_path);
    if (!in) return default_on;
    bool result = default_on;
    bool in_section = false;
    std::string raw;
    while (std::getline(in, raw)) {
        const std::string line = trim(raw);
        if (line.empty() || line[0] == ';' || line[0] == '#') continue;
        if (line[0] == '[') {
            const size_t close = line.find(']');
            in_section = lower(trim(line.substr(1, close == std::string::npos ? std::string::npos : close - 1))) ==
                         "diagnostics";
            continue;
        }
        const size_t eq = line.find('=');
        if (!in_section || eq == std::string::npos || trim(line.substr(0, eq)) != "replay_capture") continue;
        result = !value_is_off(trim(line.substr(eq + 1)));
    }
    return result;
}

}  // namespace vantle
