// The per-game TOML file and its regional overlays. toml++ parses the whole file (a file that is
// not valid TOML is refused whole); the key table below then applies the recognised keys to
// `Args` in the order they appear in the file, so that of two keys writing one field the later
// wins. "TBD" as a text value means unset.
#include <toml++/toml.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <optional>
#include <sstream>

#include "common/file_read.h"
#include "gba/cart_header.h"
#include "launch/session_config.h"

namespace fs = std::filesystem;

namespace vantle {
namespace {

// Selects how TomlApplier converts a value and whether a bad one is an error. The text, path, save
// and internal resolution kinds can fail the load; the others fall back to a default or leave the
// field alone.
enum class KeyKind {
    Text,           // text, "TBD" clears it
    LowerText,      // text, lower-cased
    Path,           // path resolved against the file's directory; empty leaves it alone
    DefaultRegion,  // handed back to load_config
    Hex,            // CRC-32: TOML integer, or text through parse_hex_u32
    Bool,
    SkipIntro,  // boolean stored as 1 or 0
    SaveType,
    SaveSize,
    ViewWidth,
    Widescreen,
    InternalResolution,
};

// Maps one section and key to a conversion. A rule sets at most the one member pointer that its
// kind uses; kinds such as SaveType and ViewWidth set none, because TomlApplier writes their
// fields directly.
struct KeyRule {
    std::string_view section;
    std::string_view key;
    KeyKind kind;
    std::string Args::*text = nullptr;
    bool Args::*flag = nullptr;
    u32 Args::*crc = nullptr;
};

// The pointers are positional, hence the nullptr fillers before a flag or a crc. TomlApplier uses
// them without a null check, so a Bool row must fill flag and a Hex row must fill crc.
const KeyRule kKeyRules[] = {
    {"game", "short_name", KeyKind::Text, &Args::short_name},
    {"game", "default_region", KeyKind::DefaultRegion},
    {"bios", "path", KeyKind::Path, &Args::bios_path},
    {"bios", "sha1", KeyKind::LowerText, &Args::bios_sha1},
    {"bios", "crc32", KeyKind::Hex, nullptr, nullptr, &Args::bios_crc32},
    {"bios", "hle", KeyKind::Bool, nullptr, &Args::bios_hle},
    {"bios", "hle_keep_intro", KeyKind::Bool, nullptr, &Args::keep_intro},
    {"bios", "skip_intro", KeyKind::SkipIntro},
    {"rom", "path", KeyKind::Path, &Args::rom_path},
    {"rom", "sha1", KeyKind::LowerText, &Args::rom_sha1},
    {"rom", "crc32", KeyKind::Hex, nullptr, nullptr, &Args::rom_crc32},
    {"save", "path", KeyKind::Path, &Args::save_path},
    {"save", "type", KeyKind::SaveType},
    {"save", "size", KeyKind::SaveSize},
    {"video", "screen", KeyKind::Text, &Args::screen},
    {"video", "view_width", KeyKind::ViewWidth},
    {"video", "resize_view", KeyKind::Bool, nullptr, &Args::resize_view},
    {"video", "sharp_filter", KeyKind::Bool, nullptr, &Args::sharp_filter},
    {"video", "internal_resolution", KeyKind::InternalResolution},
    {"video", "affine_filter", KeyKind::Bool, nullptr, &Args::affine_filter},
    {"video", "widescreen", KeyKind::Widescreen},
    {"audio", "shadow", KeyKind::Bool, nullptr, &Args::audio_shadow},
};

// Null means the key is not recognised; recognised_entries then passes over it without an error.
const KeyRule* find_rule(std::string_view section, std::string_view key) {
    for (const KeyRule& rule : kKeyRules)
        if (rule.section == section && rule.key == key) return &rule;
    return nullptr;
}

// A recognised key in file order.
struct Entry {
    const KeyRule* rule;
    // Points into the parsed table, so an Entry is valid only while that table lives.
    const toml::node* node;
    toml::source_position at;
};

// Renders a value for an error message: strings come out without quotes, other types as toml++
// prints them.
std::string value_text(const toml::node& node) {
    if (const auto* s = node.as_string()) return s->get();
    std::ostringstream out;
    node.visit([&out](const auto& n) { out << n; });
    return out.str();
}

// The text of a string value with "TBD" read as empty; nullopt for another type.
std::optional<std::string> text_of(const toml::node& node) {
    const auto* s = node.as_string();
    if (s == nullptr) return std::nullopt;
    // The match is exact, so "tbd" is kept as ordinary text.
    return s->get() == "TBD" ? std::string() : s->get();
}

// TOML integers have 64 bits: 3000000000 becomes 2147483647 instead of wrapping to a negative
// number.
s32 saturate(s64 value) { return static_cast<s32>(std::clamp<s64>(value, INT_MIN, INT_MAX)); }

// A TOML integer, or a text through parse_int.
std::optional<s32> integer_of(const toml::node& node) {
    if (const auto* i = node.as_integer()) return saturate(i->get());
    if (auto text = text_of(node)) {
        int value = 0;
        if (parse_int(*text, value)) return value;
    }
    return std::nullopt;
}

// Has no failure result: integers other than 1, texts other than "true" and "1", and other types
// all read as false, so "yes" switches an option off.
bool bool_of(const toml::node& node) {
    if (const auto* b = node.as_boolean()) return b->get();
    if (const auto* i = node.as_integer()) return i->get() == 1;
    const auto text = text_of(node);
    return text && (*text == "true" || *text == "1");
}

u32 crc_of(const toml::node& node) {
    if (const auto* i = node.as_integer()) {
        // An integer that does not fit in 32 bits gives 0, the same result as unreadable text.
        const s64 v = i->get();
        return v >= 0 && v <= 0xFFFF'FFFFll ? static_cast<u32>(v) : 0;
    }
    const auto text = text_of(node);
    return text ? parse_hex_u32(*text) : 0;
}

// Whole text as unsigned 64-bit in base 0; a sign or leading space is refused.
std::optional<u64> size_of(const std::string& text) {
    // strtoull would accept leading spaces and a sign, and would turn "-1" into the largest 64-bit
    // value, so the first character must be a digit.
    if (text.empty() || text[0] < '0' || text[0] > '9') return std::nullopt;
    char* end = nullptr;
    // strtoull sets errno on overflow but does not clear it on success, so a stale ERANGE would
    // refuse a good value.
    errno = 0;
    const unsigned long long value = std::strtoull(text.c_str(), &end, 0);
    // Trailing characters are refused: "0x2000" gives 8192, while "64K" gives nothing.
    if (*end != '\0' || errno == ERANGE) return std::nullopt;
    return static_cast<u64>(value);
}

// Applies entries of one file to Args, keeping the file name for messages and its directory for
// relative paths. One instance serves one file.
class TomlApplier {
public:
    TomlApplier(const fs::path& file, Args& args, std::string* default_region)
        : file_text_(file.string()), base_dir_(file.parent_path()), args_(args), region_(default_region) {}

    // Returns false with a message when a value is refused. Fields written by earlier entries keep
    // their new values.
    bool apply(const Entry& entry, std::string& error) {
        const KeyRule& rule = *entry.rule;
        const toml::node& node = *entry.node;
        switch (rule.kind) {
            case KeyKind::Text:
            case KeyKind::LowerText:
            case KeyKind::Path:
            case KeyKind::DefaultRegion: return apply_text(rule, node, error);
            case KeyKind::Hex: args_.*(rule.crc) = crc_of(node); return true;
            case KeyKind::Bool: args_.*(rule.flag) = bool_of(node); return true;
            // Storing 1 or 0 replaces the -1 default, so an explicit false differs from leaving
            // the key out.
            case KeyKind::SkipIntro: args_.skip_intro = bool_of(node) ? 1 : 0; return true;
            case KeyKind::SaveType: return apply_save_type(node, error);
            case KeyKind::SaveSize: return apply_save_size(node, error);
            case KeyKind::ViewWidth:
                // A width below 240, or a value that is no integer, is ignored without an error
                // and the earlier width stays.
                if (const auto n = integer_of(node); n && *n >= 240) args_.view_width = *n;
                return true;
            case KeyKind::Widescreen:
                // The margin is added twice: 40 gives 240 + 2 * 40 = 320. The upper limit gives
                // 2147483646, which still fits in an int, so the sum cannot overflow.
                if (const auto n = integer_of(node); n && *n >= 0 && *n <= kMaxWidescreenMargin)
                    args_.view_width = 240 + 2 * *n;
                return true;
            case KeyKind::InternalResolution:
                // Unlike the width keys above, a value outside 1..128 ends the load with an error.
                if (const auto n = integer_of(node); n && *n >= 1 && *n <= 128) {
                    args_.internal_resolution = *n;
                    return true;
                }
                error = "video.internal_resolution must be from 1 through 128";
                return false;
        }
        return true;
    }

private:
    bool apply_text(const KeyRule& rule, const toml::node& node, std::string& error) {
        const auto text = text_of(node);
        // Numbers, booleans and other non-string values are refused; "TBD" passes this test as an
        // empty string.
        if (!text) {
            error = "invalid [" + std::string(rule.section) + "]." + std::string(rule.key) + " value in " +
                    file_text_ + " (expected a string)";
            return false;
        }
        switch (rule.kind) {
            case KeyKind::Text: args_.*(rule.text) = *text; break;
            case KeyKind::LowerText: args_.*(rule.text) = lower_ascii(*text); break;
            case KeyKind::Path:
                // TOML can spell a NUL byte, which would cut the path short when it is opened.
                if (text->find('\0') != std::string::npos) {
                    // The key is spelled out because each Path rule in the table is named "path".
                    error = "invalid [" + std::string(rule.section) + "].path value in " + file_text_ +
                            " (a path cannot hold a NUL character)";
                    return false;
                }
                // Skipping an empty value lets an overlay say "TBD" without erasing the path set
                // by the main file.
                if (!text->empty()) args_.*(rule.text) = resolve_config_path(base_dir_, *text);
                break;
            // Only DefaultRegion gets here. Overlays are applied with a null region_, so one
            // overlay cannot select another region.
            default:
                if (region_ != nullptr) *region_ = *text;
                break;
        }
        return true;
    }

    bool apply_save_type(const toml::node& node, std::string& error) {
        const auto text = text_of(node);
        // An empty or "TBD" type changes nothing, so a type given by an earlier file still holds.
        if (text && text->empty()) return true;
        gba::SaveType type = gba::SaveType::Unknown;
        if (!text || !parse_save_type(*text, &type)) {
            error = "invalid [save].type value \"" + value_text(node) + "\" in " + file_text_ +
                    " (expected sram|eeprom|flash512|flash1m)";
            return false;
        }
        args_.save_type = static_cast<s32>(type);
        // Needed because save_type is a plain number whose default of 0 does not show whether a
        // type was chosen.
        args_.save_type_given = true;
        return true;
    }

    bool apply_save_size(const toml::node& node, std::string& error) {
        std::optional<u64> size;
        if (const auto* i = node.as_integer()) {
            // A negative integer leaves size empty and so reaches the error below.
            if (i->get() >= 0) size = static_cast<u64>(i->get());
        } else if (const auto text = text_of(node)) {
            if (text->empty()) return true;
            size = size_of(*text);
        }
        if (!size) {
            error = "invalid [save].size value in " + file_text_;
            return false;
        }
        args_.save_size = *size;
        return true;
    }

    std::string file_text_;
    // For an overlay this is the config subdirectory, so its relative paths start there and not
    // beside the main file.
    fs::path base_dir_;
    Args& args_;
    std::string* region_;
};

// Recognised keys of the top-level tables, sorted by their place in the file.
std::vector<Entry> recognised_entries(const toml::table& root) {
    // Iterating a toml::table follows key order, not file order, so each entry carries its source
    // position for the sort below.
    std::vector<Entry> entries;
    for (const auto& [section, section_node] : root) {
        const toml::table* table = section_node.as_table();
        // A top-level key that is not a table is skipped. Only the direct keys of each section are
        // looked up, so deeper tables are not searched.
        if (table == nullptr) continue;
        for (const auto& [key, node] : *table)
            if (const KeyRule* rule = find_rule(section.str(), key.str()))
                entries.push_back({rule, &node, node.source().begin});
    }
    // The column matters when keys share a line, as in video = { view_width = 300, widescreen = 10
    // }: widescreen is applied last and the width ends at 260.
    std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
        return a.at.line != b.at.line ? a.at.line < b.at.line : a.at.column < b.at.column;
    });
    return entries;
}

bool is_cartridge_image(const fs::path& path, const std::vector<u8>& bytes) {
    // The extension alone is enough; for other names the cartridge header decides, which catches a
    // renamed image.
    if (lower_ascii(path.extension().string()) == ".gba") return true;
    return gba::parse_rom(bytes.data(), bytes.size()).valid;
}

// Parses and applies one file; the main file is first checked for being a cartridge image.
bool apply_toml(const fs::path& path, Args& args, std::string* default_region, bool main_file,
                std::string& error) {
    const std::string text_path = path.string();
    std::vector<u8> bytes;
    switch (fileio::read_whole_file(text_path, bytes)) {
        case fileio::ReadResult::Ok: break;
        case fileio::ReadResult::InvalidPath: error = "invalid UTF-8 file path: " + text_path; return false;
        default: error = "could not open config " + text_path; return false;
    }
    // Tested before parsing, so that a ROM given as the configuration gets a hint about --rom
    // instead of a TOML syntax error.
    if (main_file && is_cartridge_image(path, bytes)) {
        error = text_path + " is a cartridge image, not a configuration file; pass it with --rom " + text_path;
        return false;
    }
    const std::string_view document(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    toml::table root;
    // The whole document is parsed before any key is applied, so a syntax error leaves args
    // untouched by this file.
    try {
        root = toml::parse(document, text_path);
    } catch (const toml::parse_error& e) {
        error = "invalid TOML in " + text_path + " at line " + std::to_string(e.source().begin.line) +
                ", column " + std::to_string(e.source().begin.column) + ": " + std::string(e.description());
        return false;
    }
    TomlApplier applier(path, args, default_region);
    // Entries point into root, which stays alive until the function returns. The first refused
    // value ends the file.
    for (const Entry& entry : recognised_entries(root))
        if (!applier.apply(entry, error)) return false;
    return true;
}

// A name that would reach outside the config directory (or cannot be a file name) builds no
// overlay.
bool safe_overlay_part(const std::string& text) {
    return text.find('/') == std::string::npos && text.find('\\') == std::string::npos &&
           text.find("..") == std::string::npos && text.find('\0') == std::string::npos;
}

// Lists candidates from general to specific, so later files override earlier ones. Region "eu"
// with short name "my_game" gives eu.toml, my_game_eu.toml and mygame_eu.toml.
std::vector<fs::path> overlay_files(const fs::path& config_dir, const std::string& region,
                                    const std::string& short_name) {
    std::vector<fs::path> files;
    if (!safe_overlay_part(region)) return files;
    files.push_back(config_dir / (region + ".toml"));
    if (short_name.empty() || !safe_overlay_part(short_name)) return files;
    files.push_back(config_dir / (short_name + "_" + region + ".toml"));
    std::string squeezed = short_name;
    std::erase(squeezed, '_');
    // Without an underscore both names are equal, and the same overlay would be applied twice.
    if (squeezed != short_name) files.push_back(config_dir / (squeezed + "_" + region + ".toml"));
    return files;
}

}  // namespace

// Passes main_file as false, so the cartridge check does not run for files applied through here.
bool apply_toml_file(const fs::path& path, Args& args, std::string* default_region, std::string* error) {
    std::string message;
    if (apply_toml(path, args, default_region, false, message)) return true;
    if (error != nullptr) *error = std::move(message);
    return false;
}

// Applies the main file first, then the overlays that exist for the region it names. An empty path
// means no configuration and succeeds.
bool load_config(Args& args, std::string* error) {
    if (args.config_path.empty()) return true;
    std::string message;
    std::error_code ec;
    const fs::path configured(args.config_path);
    if (!fs::exists(configured, ec) || ec) {
        // Only the default name may be absent; the session then runs on the values already in
        // args.
        if (args.config_path == "game.toml") return true;
        if (error != nullptr) *error = "config file does not exist: " + args.config_path;
        return false;
    }
    // Made absolute so that the paths resolved against its directory do not depend on later
    // changes of the working directory.
    fs::path main_file = fs::absolute(configured, ec);
    if (ec) main_file = configured;
    main_file = main_file.lexically_normal();

    std::string region;
    bool ok = apply_toml(main_file, args, &region, true, message);
    if (ok && !region.empty()) {
        // The list is built once, after the main file has set short_name, so a short_name in an
        // overlay does not change which files are read.
        for (const fs::path& overlay : overlay_files(main_file.parent_path() / "config", region, args.short_name)) {
            // Overlays are optional, so a missing one is passed over; one that exists but fails to
            // apply ends the load.
            if (!fs::exists(overlay, ec)) continue;
            ok = apply_toml(overlay, args, nullptr, false, message);
            if (!ok) break;
        }
    }
    if (!ok && error != nullptr) *error = std::move(message);
    return ok;
}

// Works on the text alone, without touching the disk or following symbolic links: "../a.gba"
// against /games/config gives /games/a.gba.
std::string resolve_config_path(const fs::path& base_dir, std::string_view value) {
    const fs::path given(value);
    const fs::path joined = given.is_absolute() ? given : base_dir / given;
    return joined.lexically_normal().string();
}

fs::path player_config_file(const fs::path& base_dir, const char* override_name, const char* default_name) {
    // An empty override counts as not given, so the default name is used instead of the bare
    // directory.
    const fs::path name(override_name != nullptr && override_name[0] != '\0' ? override_name : default_name);
    return name.is_absolute() ? name : base_dir / name;
}

}  // namespace vantle
