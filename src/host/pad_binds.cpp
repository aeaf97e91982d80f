// Gamepad binding profiles and their "input.ini" form.
#include "host/pad_binds.h"

#include <SDL.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "host/settings_file.h"

// Keeps gamepad bindings in a small set of static stores, one per spec pointer, and mirrors each
// store in an INI file. The public functions that work on a store go through ensure_init, which
// loads and repairs the file when needed, and then look up or create a profile by key. Functions
// that change a profile edit it in memory first and then call write_ini, which rebuilds this
// module's sections and carries the other lines over. Getters may therefore read the file, and
// even rewrite it, on their way. The stores have no lock, so calls must stay on one thread.
const char* const kRuiGbaPadKeys[20] = {"up",     "down",     "left",     "right",     "a",      "b",        "l",
                                        "r",      "start",    "select",   "up_alt",    "down_alt", "left_alt", "right_alt",
                                        "a_alt",  "b_alt",    "l_alt",    "r_alt",     "start_alt", "select_alt"};
// Entry i is the default for kRuiGbaPadKeys[i], so both tables must keep the same order. The ten
// empty entries leave the "_alt" keys unbound.
const char* const kRuiGbaPadDefaults[20] = {"dpup", "dpdown", "dpleft", "dpright", "a", "b", "leftshoulder",
                                            "rightshoulder", "start", "back", "", "", "", "", "", "", "", "", "", ""};
// A key and its "_alt" twin sit ten places apart and so share a bit: "a" is index 4 and "a_alt" is
// index 14, 14 mod 10 is 4, and both give bit 0.
const int kRuiGbaKeyBits[10] = {6, 7, 5, 4, 0, 1, 9, 8, 3, 2};
const RuiPadSpec kRuiGbaPadSpec = {kRuiGbaPadKeys, kRuiGbaPadDefaults, 20, 4, 20, 0, nullptr, nullptr, 0};

namespace {

// A slot is free while its spec is null. Profile pointers handed out below point into this array,
// and a reload clears the records they refer to.
RuiPadStore s_stores[RUI_PAD_MAX_STORES];

constexpr std::string_view kWhitespace = " \t\r\n\v\f";

// Copies text into a field of `size` bytes, cut to size - 1 characters.
void copy_cut(char* out, std::size_t size, std::string_view text) {
    // One byte is reserved for the terminator, so a size of 0 must return before size - 1 wraps
    // round.
    if (!out || size == 0) return;
    const std::size_t n = std::min(text.size(), size - 1);
    std::memcpy(out, text.data(), n);
    out[n] = '\0';
}

template <std::size_t N>
void copy_cut(char (&out)[N], std::string_view text) {
    copy_cut(out, N, text);
}

void copy_cut(RuiPadBinding& out, std::string_view text) { copy_cut(out.data(), out.size(), text); }

// The sign of size is tested before the cast, because a negative int would turn into a huge
// std::size_t.
void copy_to_buffer(char* buffer, int size, std::string_view text) {
    if (buffer && size > 0) copy_cut(buffer, static_cast<std::size_t>(size), text);
}

// The result is a view into the argument's characters, so it must not outlive them. Text made only
// of whitespace gives an empty view.
std::string_view trim(std::string_view text) {
    const std::size_t first = text.find_first_not_of(kWhitespace);
    if (first == std::string_view::npos) return {};
    return text.substr(first, text.find_last_not_of(kWhitespace) - first + 1);
}

std::string lower(std::string_view text, std::size_t limit) {
    std::string out(text.substr(0, limit));
    // std::tolower is undefined for negative values other than EOF, so a char above 127 has to
    // pass through unsigned char first.
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// Loops over bindings take their bound from here, which keeps them inside the 24-entry arrays even
// if a spec claims more keys.
int key_count(const RuiPadSpec* spec) { return std::clamp(spec->key_count, 0, RUI_PAD_MAX_KEYS); }

std::string_view default_binding(const RuiPadSpec* spec, int index) {
    const char* text = spec->default_bindings ? spec->default_bindings[index] : nullptr;
    return text ? text : "";
}

bool empty(const char* text) { return !text || !*text; }

// Stores are matched by the address of the spec, not its contents, so two equal specs at different
// addresses take two slots. The spec is kept by pointer and must outlive the store. Once all slots
// are taken, a new spec gets null and the public functions do nothing or return their fallback.
RuiPadStore* claim_store(const RuiPadSpec* spec) {
    if (!spec) return nullptr;
    for (RuiPadStore& store : s_stores) {
        if (store.spec == spec) return &store;
    }
    for (RuiPadStore& store : s_stores) {
        if (!store.spec) {
            store = RuiPadStore{};
            store.spec = spec;
            return &store;
        }
    }
    std::fprintf(stderr, "[pad_binds] no free store for spec %p — raise RUI_PAD_MAX_STORES\n",
                 static_cast<const void*>(spec));
    return nullptr;
}

// The comparison is exact, and load_ini lowers the case of keys it reads, so callers should pass
// lower-case keys to find a profile again after a reload. An empty key matches nothing.
RuiPadMap* find_map(RuiPadStore& store, std::string_view key) {
    if (key.empty()) return nullptr;
    for (RuiPadMap& map : store.maps) {
        if (map.used && key == map.key) return &map;
    }
    return nullptr;
}

// Returns the existing profile for key, or sets up the first free slot, or gives null when all 16
// are used. Callers reject empty keys first, since find_map could not find such a profile again.
RuiPadMap* alloc_map(RuiPadStore& store, const char* key) {
    if (RuiPadMap* found = find_map(store, key ? key : "")) return found;
    for (RuiPadMap& map : store.maps) {
        if (map.used) continue;
        map = RuiPadMap{};
        map.used = 1;
        map.deadzone = store.spec->default_deadzone;
        copy_cut(map.key, key ? key : "");
        for (int i = 0; i < key_count(store.spec); ++i) {
            // The seed is a copy: a new profile starts from the file-wide binding, or from the
            // spec default where that is empty, and later changes to the file-wide bindings do not
            // reach it.
            copy_cut(map.bindings[i], store.file_bindings[i][0] ? std::string_view(store.file_bindings[i].data())
                                                                : default_binding(store.spec, i));
        }
        return &map;
    }
    return nullptr;
}

// Applies one "key = value" line to the matching entry of bindings; unknown key names are ignored.
// Key names in the spec must be lower case to match. Only the part before the first comma counts,
// so "DPUP, x" is stored as "dpup".
void parse_mapping_line(const RuiPadSpec* spec, RuiPadBinding* bindings, std::string_view key, std::string_view value) {
    const std::string name = lower(key, 31);
    for (int i = 0; i < key_count(spec); ++i) {
        if (name != spec->key_names[i]) continue;
        std::string_view text = value.substr(0, 47);
        text = trim(text.substr(0, text.find(',')));
        std::string binding = lower(text, 47);
        // An empty binding means unbound, and append_bindings writes it as "none", so this turns
        // the written word back into the stored form.
        if (binding == "none" || binding == "disabled") binding.clear();
        copy_cut(bindings[i], binding);
        return;
    }
}

// Restores a d-pad key that has taken over the default of another key which still holds that
// default. With "up" on "dpdown" and "down" also on "dpdown", "up" goes back to "dpup". A full
// swap, "up" on "dpdown" and "down" on "dpup", is kept because neither key holds its own default.
// Returns whether anything changed, so that the caller can save.
bool heal_cardinals(const RuiPadSpec* spec, RuiPadBinding* bindings) {
    const int count = key_count(spec);
    bool changed = false;
    const int first = std::max(spec->first_cardinal, 0);
    for (int i = first; i < std::min(first + spec->cardinal_count, count); ++i) {
        const std::string_view own = default_binding(spec, i);
        const std::string_view bound = bindings[i].data();
        if (bound.empty() || bound == own) continue;
        for (int j = first; j < count; ++j) {
            // All three tests matter: skip the key itself, require that key j's default is the
            // text in question, and require that j is still bound to it.
            if (j == i || default_binding(spec, j) != bound || bindings[j].data() != default_binding(spec, j)) continue;
            copy_cut(bindings[i], own);
            changed = true;
            break;
        }
    }
    return changed;
}

// The section name of a "[name]" line: up to "]", at most 95 characters, lower case.
std::string section_name(std::string_view line) {
    // The caller must pass a line that starts with "[". If "]" is missing, the rest of the line is
    // the name.
    line.remove_prefix(1);
    return lower(line.substr(0, line.find(']')), 95);
}

// Resets bindings and profiles before reading, so a file that is absent or refused leaves plain
// defaults and no profiles. Profiles take slots in the order in which the file first mentions
// them.
void load_ini(RuiPadStore& store) {
    const RuiPadSpec* spec = store.spec;
    for (int i = 0; i < RUI_PAD_MAX_KEYS; ++i) {
        copy_cut(store.file_bindings[i], i < key_count(spec) ? default_binding(spec, i) : "");
    }
    for (RuiPadMap& map : store.maps) map = RuiPadMap{};
    std::string text;
    if (vantle::read_settings_text(store.path, &text) != vantle::SettingsText::ok) return;
    std::string section;
    for (const std::string& raw : vantle::split_settings_lines(text)) {
        const std::string_view line = trim(raw);
        if (line.empty() || line.front() == '#' || line.front() == ';') continue;
        if (line.front() == '[') {
            section = section_name(line);
            // "mapping." has 8 characters, so a longer name is needed to have a key after the dot.
            // The header alone creates the profile, even if no lines follow it.
            if (section.rfind("mapping.", 0) == 0 && section.size() > 8) alloc_map(store, section.c_str() + 8);
            continue;
        }
        const std::size_t equals = line.find('=');
        if (equals == std::string_view::npos) continue;
        const std::string_view key = trim(line.substr(0, equals));
        const std::string_view value = trim(line.substr(equals + 1));
        if (section == "mapping") {
            parse_mapping_line(spec, store.file_bindings, key, value);
        } else if (section.rfind("mapping.", 0) == 0 && section.size() > 8) {
            RuiPadMap* map = find_map(store, std::string_view(section).substr(8));
            // The profile is missing when no slot was free at its header; its lines are then
            // skipped.
            if (!map) continue;
            const std::string name = lower(key, 31);
            if (name == "deadzone") map->deadzone = std::clamp(vantle::settings_int(value), 0, 100);
            else if (name == "name_custom") map->name_custom = vantle::settings_int(value) != 0;
            else if (name == "name") {
                // A name given in [gamepads] takes precedence, so this one only fills a gap.
                if (!map->name[0]) copy_cut(map->name, value);
            } else parse_mapping_line(spec, map->bindings, key, value);
        } else if (section == "gamepads") {
            // An empty key would take a fresh profile on every read.
            const std::string id = lower(key, 39);
            if (id.empty()) continue;
            // The limit of 39 characters above fits the 40-byte key field, so the stored key
            // equals id and a later lookup finds it.
            if (RuiPadMap* map = alloc_map(store, id.c_str())) copy_cut(map->name, value);
        }
    }
}

int key_width(const RuiPadSpec* spec) {
    if (spec->name_width > 0) return spec->name_width;
    // 11 is the length of "name_custom", which shares the column with the key names. The longest
    // game key, "select_alt", has 10, so that set uses 11.
    std::size_t width = 11;
    for (int i = 0; i < key_count(spec); ++i) width = std::max(width, std::strlen(spec->key_names[i]));
    return static_cast<int>(width);
}

void append_bindings(std::string& out, const RuiPadSpec* spec, const RuiPadBinding* bindings, int width) {
    for (int i = 0; i < key_count(spec); ++i) {
        char line[160];
        std::snprintf(line, sizeof line, "%-*s = %s\n", width, spec->key_names[i],
                      bindings[i][0] ? bindings[i].data() : "none");
        out += line;
    }
}

// Keeps the lines of foreign sections, drops the sections this module owns and appends them afresh
// from memory. Comments inside owned sections are lost, as are empty lines anywhere. A refused
// file is left untouched and gives false.
bool write_ini(RuiPadStore& store) {
    const RuiPadSpec* spec = store.spec;
    const int width = key_width(spec);
    std::string old;
    if (vantle::read_settings_text(store.path, &old) == vantle::SettingsText::refused) {
        std::fprintf(stderr, "[pad_binds] cannot write %s: not a regular file of at most 1 MiB, left alone\n",
                     store.path);
        return false;
    }
    std::string out;
    bool dropping = false;
    bool kept_any = false;
    for (const std::string& line : vantle::split_settings_lines(old)) {
        if (line.empty()) continue;
        const std::size_t first = line.find_first_not_of(" \t");
        if (first != std::string::npos && line[first] == '[') {
            const std::string name = section_name(std::string_view(line).substr(first));
            // The flag holds until the next section header, so the lines under an owned header go
            // with it. Lines before the first header are kept.
            dropping = name == "mapping" || name.rfind("mapping.", 0) == 0 || name == "gamepads";
            if (dropping) continue;
        }
        if (dropping) continue;
        out += line + "\n";
        kept_any = true;
    }
    if (!kept_any && !empty(spec->header)) out += spec->header;

    bool any_name = false;
    // Profiles without a name are left out of [gamepads] but still get their own section below.
    for (const RuiPadMap& map : store.maps) any_name |= map.used && map.name[0];
    if (any_name) {
        out += "[gamepads]\n";
        for (const RuiPadMap& map : store.maps) {
            if (map.used && map.name[0]) out += std::string(map.key) + " = " + map.name + "\n";
        }
        out += "\n";
    }
    // Written ahead of the profile sections, so that on loading, a profile first met at its own
    // header is seeded from these bindings.
    out += "[mapping]\n";
    append_bindings(out, spec, store.file_bindings, width);
    out += "\n";
    for (const RuiPadMap& map : store.maps) {
        if (!map.used) continue;
        out += std::string("[mapping.") + map.key + "]\n";
        char line[128];
        std::snprintf(line, sizeof line, "%-*s = %d\n%-*s = %d\n", width, "deadzone", std::clamp(map.deadzone, 0, 100),
                      width, "name_custom", map.name_custom ? 1 : 0);
        out += line;
        append_bindings(out, spec, map.bindings, width);
        out += "\n";
    }
    return vantle::write_settings_file(store.path, out, "[pad_binds] ");
}

// One line starting with one of the prefixes is enough. The match is case-sensitive, and
// spec->required_lines must not be null; ensure_init checks that before calling.
bool has_required_line(const RuiPadStore& store) {
    std::string text;
    if (vantle::read_settings_text(store.path, &text) != vantle::SettingsText::ok) return false;
    for (const std::string& raw : vantle::split_settings_lines(text)) {
        const std::string_view line = trim(std::string_view(raw).substr(0, 255));
        for (const char* const* prefix = store.spec->required_lines; *prefix; ++prefix) {
            if (line.rfind(*prefix, 0) == 0) return true;
        }
    }
    return false;
}

RuiPadStore* ensure_init(const RuiPadSpec* spec, const char* path) {
    RuiPadStore* store = claim_store(spec);
    if (!store) return nullptr;
    // The store is reused only for a non-empty path equal to the stored one. A null or empty path
    // falls through and rereads the file on each call.
    if (store->initialised && path && *path && std::strcmp(path, store->path) == 0) return store;
    copy_cut(store->path, path ? path : "input.ini");
    load_ini(*store);
    bool healed = heal_cardinals(spec, store->file_bindings);
    for (RuiPadMap& map : store->maps) {
        // The call stands to the right of |=, so it runs for each used profile; a short-circuiting
        // "healed ||" would stop repairing after the first hit.
        if (map.used) healed |= heal_cardinals(spec, map.bindings);
    }
    std::string probe;
    // A refused file counts as existing, so it is not taken for a missing one that has to be
    // created.
    const bool exists = vantle::read_settings_text(store->path, &probe) != vantle::SettingsText::absent;
    const bool lacks_required = spec->required_lines && !has_required_line(*store);
    if (!exists || healed || lacks_required) write_ini(*store);
    store->initialised = 1;
    return store;
}

// The profile of key, created when missing, with the store it lives in.
RuiPadMap* profile_for(const RuiPadSpec* spec, const char* path, const char* key, RuiPadStore** store) {
    *store = ensure_init(spec, path);
    return *store ? alloc_map(**store, key) : nullptr;
}

}  // namespace

void rui_pad_binds_init(const RuiPadSpec* spec, const char* path) {
    RuiPadStore* store = claim_store(spec);
    if (!store) return;
    // Clearing the flag makes ensure_init reread the file even when the path is unchanged,
    // replacing what is in memory.
    store->initialised = 0;
    ensure_init(spec, path);
}

// Records a controller, creating its profile if needed. A negative deadzone leaves the stored one
// alone, and larger values are capped at 100.
void rui_pad_binds_remember(const RuiPadSpec* spec, const char* path, const char* key, const char* name, int deadzone) {
    if (empty(key)) return;
    RuiPadStore* store = nullptr;
    RuiPadMap* map = profile_for(spec, path, key, &store);
    if (!map) return;
    // "Gamepad" is treated as a generic name and not stored. A custom name is replaced only if it
    // is empty.
    if (!empty(name) && std::strcmp(name, "Gamepad") != 0 && (!map->name_custom || !map->name[0])) {
        copy_cut(map->name, name);
    }
    if (deadzone >= 0) map->deadzone = std::min(deadzone, 100);
    write_ini(*store);
}

// Unlike remember, this overrides a custom name, accepts "Gamepad", and takes a negative deadzone
// as a request for the spec default.
void rui_pad_binds_save_profile(const RuiPadSpec* spec, const char* path, const char* key, const char* name,
                                bool custom, int deadzone) {
    if (empty(key)) return;
    RuiPadStore* store = nullptr;
    RuiPadMap* map = profile_for(spec, path, key, &store);
    if (!map) return;
    if (!empty(name)) copy_cut(map->name, name);
    map->name_custom = custom ? 1 : 0;
    map->deadzone = deadzone >= 0 ? std::min(deadzone, 100) : std::clamp(spec->default_deadzone, 0, 100);
    write_ini(*store);
}

void rui_pad_binds_rename(const RuiPadSpec* spec, const char* path, const char* key, const char* name) {
    if (empty(key) || empty(name)) return;
    RuiPadStore* store = nullptr;
    RuiPadMap* map = profile_for(spec, path, key, &store);
    if (!map) return;
    copy_cut(map->name, name);
    // The custom mark stops rui_pad_binds_remember from replacing this name later.
    map->name_custom = 1;
    write_ini(*store);
}

void rui_pad_binds_delete(const RuiPadSpec* spec, const char* path, const char* key) {
    RuiPadStore* store = ensure_init(spec, path);
    if (!store) return;
    // Looks up without creating, so an unknown key changes nothing. Clearing the slot is enough to
    // delete it from the file too, as write_ini drops the old sections and writes only used
    // profiles.
    RuiPadMap* map = find_map(*store, key ? key : "");
    if (!map) return;
    *map = RuiPadMap{};
    write_ini(*store);
}

void rui_pad_binds_set(const RuiPadSpec* spec, const char* path, const char* key, int index, int kind, int code,
                       int sign) {
    // Checked before profile_for, so a bad index does not create a profile. The spec test must
    // come before key_count, which dereferences it.
    if (empty(key) || !spec || index < 0 || index >= key_count(spec)) return;
    RuiPadStore* store = nullptr;
    RuiPadMap* map = profile_for(spec, path, key, &store);
    if (!map) return;
    char text[32] = "";
    if (kind == 1) {
        // A code without an SDL name gives null, which is stored as unbound.
        const char* button = SDL_GameControllerGetStringForButton(static_cast<SDL_GameControllerButton>(code));
        copy_cut(text, button ? button : "");
    } else if (kind == 2) {
        const char* axis = SDL_GameControllerGetStringForAxis(static_cast<SDL_GameControllerAxis>(code));
        // The sign picks the axis half: "leftx" with sign -1 becomes "leftx-", while 0 or more
        // gives "leftx+".
        std::snprintf(text, sizeof text, "%s%c", axis ? axis : "axis", sign < 0 ? '-' : '+');
    }
    copy_cut(map->bindings[index], text);
    write_ini(*store);
}

void rui_pad_binds_reset(const RuiPadSpec* spec, const char* path, const char* key) {
    if (empty(key)) return;
    RuiPadStore* store = nullptr;
    RuiPadMap* map = profile_for(spec, path, key, &store);
    if (!map) return;
    // Goes back to the spec defaults, not the file-wide bindings. The name and deadzone stay as
    // they are.
    for (int i = 0; i < key_count(spec); ++i) copy_cut(map->bindings[i], default_binding(spec, i));
    write_ini(*store);
}

int rui_pad_binds_known_count(const RuiPadSpec* spec, const char* path) {
    RuiPadStore* store = ensure_init(spec, path);
    if (!store) return 0;
    return static_cast<int>(std::count_if(std::begin(store->maps), std::end(store->maps),
                                          [](const RuiPadMap& map) { return map.used != 0; }));
}

// The index counts used slots only, from 0 up to known_count - 1. It is a position, not an
// identity: named profiles are written first in [gamepads], so a reload can change the order.
bool rui_pad_binds_known_at(const RuiPadSpec* spec, const char* path, int index, char* key, int key_size, char* name,
                            int name_size) {
    RuiPadStore* store = ensure_init(spec, path);
    if (!store || index < 0) return false;
    for (const RuiPadMap& map : store->maps) {
        // The decrement runs only for used slots. With slots 0 and 2 in use and index 1, slot 0
        // lowers it to 0, slot 1 is passed over, and slot 2 is chosen.
        if (!map.used || index-- > 0) continue;
        copy_to_buffer(key, key_size, map.key);
        const std::string_view id = map.key;
        if (map.name[0] && std::strcmp(map.name, "Gamepad") != 0) {
            copy_to_buffer(name, name_size, map.name);
        } else if (id.size() >= 8) {
            // The three escaped bytes are a UTF-8 ellipsis. The last 8 characters of the key tell
            // unnamed controllers apart.
            copy_to_buffer(name, name_size, "Controller \xE2\x80\xA6" + std::string(id.substr(id.size() - 8)));
        } else {
            copy_to_buffer(name, name_size, "Controller");
        }
        return true;
    }
    return false;
}

void rui_pad_binds_name(const RuiPadSpec* spec, const char* path, const char* key, char* buffer, int size) {
    // Blanked first, so an unknown key or a failed store leaves an empty string instead of old
    // buffer contents.
    copy_to_buffer(buffer, size, "");
    RuiPadStore* store = ensure_init(spec, path);
    if (!store) return;
    if (const RuiPadMap* map = find_map(*store, key ? key : "")) copy_to_buffer(buffer, size, map->name);
}

bool rui_pad_binds_name_is_custom(const RuiPadSpec* spec, const char* path, const char* key) {
    RuiPadStore* store = ensure_init(spec, path);
    const RuiPadMap* map = store ? find_map(*store, key ? key : "") : nullptr;
    return map && map->name_custom;
}

// For an unknown key the answer is the spec default as it stands, without the clamp, and 0 for a
// null spec. No profile is created.
int rui_pad_binds_deadzone(const RuiPadSpec* spec, const char* path, const char* key) {
    RuiPadStore* store = ensure_init(spec, path);
    const RuiPadMap* map = store ? find_map(*store, key ? key : "") : nullptr;
    if (map) return std::clamp(map->deadzone, 0, 100);
    return spec ? spec->default_deadzone : 0;
}

void rui_pad_binds_label(const RuiPadSpec* spec, const char* path, const char* key, int index, char* buffer, int size) {
    if (!buffer || size <= 0) return;
    buffer[0] = '\0';
    RuiPadStore* store = ensure_init(spec, path);
    // A null spec gives a null store, so testing the store first keeps key_count from
    // dereferencing null.
    if (!store || index < 0 || index >= key_count(spec)) {
        copy_to_buffer(buffer, size, "(unbound)");
        return;
    }
    const RuiPadMap* map = find_map(*store, key ? key : "");
    std::string_view text;
    // An empty profile binding falls through to the next level, so a key cleared in the profile
    // shows the file-wide or default binding if there is one.
    if (map && map->bindings[index][0]) text = map->bindings[index].data();
    else if (store->file_bindings[index][0]) text = store->file_bindings[index].data();
    else text = default_binding(spec, index);
    copy_to_buffer(buffer, size, text.empty() ? "(unbound)" : text);
}

void rui_pad_binds_sibling_path(const char* path, const char* file_name, char* buffer, int size) {
    if (!buffer || size <= 0) return;
    buffer[0] = '\0';
    if (empty(file_name)) return;
    std::string_view directory;
    if (path) {
        const std::string_view whole = path;
        const std::size_t separator = whole.find_last_of("/\\");
        // The + 1 keeps the separator: "cfg/input.ini" with "pads.ini" gives "cfg/pads.ini". A
        // path without a separator gives the file name alone.
        if (separator != std::string_view::npos) directory = whole.substr(0, separator + 1);
    }
    copy_to_buffer(buffer, size, std::string(directory) + file_name);
}

void rui_pad_binds_reset_for_tests() {
    // Only memory is cleared. The files stay on disk, and the next operation claims a slot and
    // loads again.
    for (RuiPadStore& store : s_stores) store = RuiPadStore{};
}
