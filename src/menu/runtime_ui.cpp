// Menu life cycle, sections, pages and rows. Sections are fixed at creation; pages are walked
// from the item array on every query, so the host may change values (not items) at any time.
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "menu/runtime_ui_internal.h"

namespace vantle::menu {
namespace {

// Keeps a settings menu's navigation state and answers queries about its pages and rows. Each
// item's path names a section first and then any folders, and an item without a path belongs to
// "Settings". Creation copies the section names but keeps only a pointer to the host's items, so
// that array must outlive the menu. Page queries join the selected section and folder path into a
// page and walk the items again through one visitor. Navigation changes that shared section,
// folder and row state, so the section and folder must be set before a row is picked. Values,
// enabled state and open notices go through host callbacks.
const char* item_path(const RecompRuntimeUiItem& item) {
    return item.section_path && item.section_path[0] ? item.section_path : "Settings";
}

// No leading '/', no empty component, no trailing '/'.
bool path_valid(const RecompRuntimeUiItem& item) {
    const char* p = item_path(item);
    if (p[0] == '/') return false;
    const size_t n = std::strlen(p);
    // item_path never returns an empty string, so n is at least 1 here.
    if (p[n - 1] == '/') return false;
    return std::strstr(p, "//") == nullptr;
}

uint64_t first_component_length(const char* p) {
    const char* slash = std::strchr(p, '/');
    return slash ? static_cast<uint64_t>(slash - p) : std::strlen(p);
}

// Page path: the section name, then '/' and the folder path inside a folder (256-byte buffer).
bool page_path(const RecompRuntimeUi& menu, char (&out)[256]) {
    if (!has_valid_section(menu)) return false;
    const char* section = menu.section_names[menu.selected_section];
    if (menu.folder_path[0])
        std::snprintf(out, sizeof out, "%s/%s", section, menu.folder_path);
    else
        std::snprintf(out, sizeof out, "%s", section);
    return true;
}

// The sub-folder of page that item names, if any (its next path component).
bool folder_of(const RecompRuntimeUiItem& item, const char* page, uint64_t page_len, const char*& name,
               uint64_t& len) {
    const char* p = item_path(item);
    // The '/' test keeps page "Video" from claiming "VideoExtra/x". Equal prefixes mean p has at
    // least page_len characters, so reading p[page_len] stays inside the string. For page "Video"
    // and path "Video/Filters/CRT", name points at "Filters/CRT" and len is 7; the name is a slice
    // of the item's own path and has no terminator after it.
    if (std::strncmp(p, page, page_len) != 0 || p[page_len] != '/') return false;
    name = p + page_len + 1;
    len = first_component_length(name);
    return true;
}

// Visits the entries of the current page in order; fn returns false to stop.
template <typename Fn>
void for_each_entry(const RecompRuntimeUi& menu, Fn fn) {
    char page[256];
    if (!page_path(menu, page)) return;
    const uint64_t page_len = std::strlen(page);
    const RecompRuntimeUiItem* items = menu.config.items;
    for (uint64_t i = 0; i < menu.config.item_count; ++i) {
        const RecompRuntimeUiItem& item = items[i];
        // Creation skips the same paths, so a malformed item gets neither a section nor a row.
        if (!path_valid(item)) continue;
        PageEntry entry;
        if (std::strcmp(item_path(item), page) == 0) {
            entry.item = &item;
        } else if (folder_of(item, page, page_len, entry.folder_name, entry.folder_len)) {
            // A folder appears once, at its first member.
            bool seen = false;
            // Looks back through the earlier items for one that names the same folder. This takes
            // quadratic time on large lists but needs no memory, and it makes row numbers depend
            // only on item order. The lengths are compared before the bytes, so "Pad" and "Pads"
            // stay separate folders.
            for (uint64_t j = 0; j < i && !seen; ++j) {
                const char* other = nullptr;
                uint64_t other_len = 0;
                seen = path_valid(items[j]) && folder_of(items[j], page, page_len, other, other_len) &&
                       other_len == entry.folder_len && std::memcmp(other, entry.folder_name, other_len) == 0;
            }
            if (seen) continue;
        } else {
            continue;
        }
        if (!fn(entry)) return;
    }
}

// Returns true for a name already present, and false only when memory runs out. The array has one
// slot per item and each item adds at most one name, so no bound is checked here.
bool add_section(RecompRuntimeUi& menu, const char* name, uint64_t len) {
    for (uint64_t i = 0; i < menu.section_count; ++i)
        if (std::strlen(menu.section_names[i]) == len && std::memcmp(menu.section_names[i], name, len) == 0)
            return true;
    // The name is usually a slice of a longer path, so it is copied with a terminator of its own.
    char* copy = static_cast<char*>(std::malloc(len + 1));
    if (!copy) return false;
    std::memcpy(copy, name, len);
    copy[len] = 0;
    menu.section_names[menu.section_count++] = copy;
    return true;
}

// Folders carry no item and count as enabled; the host is asked about items only.
bool entry_enabled(const RecompRuntimeUi& menu, const PageEntry& e) {
    return !e.item || recomp_runtime_ui_item_enabled(&menu, e.item);
}

}  // namespace

// Cuts the text to size - 1 bytes and ends it with a null. A null text gives an empty string, and
// a zero size writes nothing.
void copy_text(char* out, uint64_t size, const char* text) {
    if (!out || size == 0) return;
    uint64_t n = text ? std::strlen(text) : 0;
    if (n > size - 1) n = size - 1;
    if (n) std::memcpy(out, text, n);
    out[n] = 0;
}

bool has_valid_section(const RecompRuntimeUi& menu) {
    return menu.section_count > 0 && menu.selected_section < menu.section_count;
}

// Leaves out untouched when index is past the last entry. The entry points into the host's items
// and does not own its strings.
bool page_entry_at(const RecompRuntimeUi& menu, uint64_t index, PageEntry& out) {
    uint64_t n = 0;
    bool found = false;
    for_each_entry(menu, [&](const PageEntry& e) {
        if (n++ != index) return true;
        out = e;
        found = true;
        return false;
    });
    return found;
}

void clear_folder(RecompRuntimeUi& menu) {
    menu.folder_path[0] = 0;
    menu.folder_depth = 0;
}

// Works on the current page, so callers set the section and folder path first. Row 0 stays
// selected when the skip flag is off or when no entry is enabled.
void select_first_row(RecompRuntimeUi& menu) {
    menu.selected_entry = 0;
    if (!(menu.config.navigation_flags & RECOMP_RUNTIME_UI_NAV_SKIP_DISABLED)) return;
    uint64_t index = 0;
    for_each_entry(menu, [&](const PageEntry& e) {
        if (entry_enabled(menu, e)) {
            menu.selected_entry = index;
            return false;
        }
        ++index;
        return true;
    });
}

void close_menu(RecompRuntimeUi& menu) {
    menu.editing_text = 0;
    // Runs even when the menu is already closed, so a waiting confirmation and its status text
    // cannot survive a close request.
    if (menu.pending_confirmation) {
        menu.pending_confirmation = nullptr;
        menu.status_text[0] = 0;
        menu.status_ticks = 0;
    }
    if (!menu.open) return;
    // The state is cleared before the callback, so a host that queries the menu from it already
    // sees it closed. The early return above means one notice per real close.
    menu.open = 0;
    menu.in_section = 0;
    clear_folder(menu);
    if (menu.config.opened) menu.config.opened(menu.config.user, 0);
}

// Gives "?" when the host has no value or no label matches. Text items do not come here;
// recomp_runtime_ui_view_row fetches theirs separately.
void item_value(const RecompRuntimeUi& menu, const RecompRuntimeUiItem& item, char* out, uint64_t size) {
    if (item.kind == RECOMP_RUNTIME_UI_ACTION) return copy_text(out, size, ">");
    int32_t value = 0;
    if (!recomp_runtime_ui_current_value(&menu, &item, &value)) return copy_text(out, size, "?");
    if (item.kind == RECOMP_RUNTIME_UI_TOGGLE) return copy_text(out, size, value ? "On" : "Off");
    if (item.kind == RECOMP_RUNTIME_UI_CHOICE && item.option_labels) {
        const char* label = nullptr;
        if (item.option_values) {
            for (uint64_t i = 0; i < item.option_count && !label; ++i)
                if (item.option_values[i] == value) label = item.option_labels[i];
        } else {
            // Without a value list the labels count up from minimum: with minimum 1, value 3 picks
            // label 2. The subtraction is 64-bit because two int32 values can differ by more than
            // an int32 holds.
            const int64_t index = int64_t{value} - item.minimum;
            if (index >= 0 && static_cast<uint64_t>(index) < item.option_count) label = item.option_labels[index];
        }
        return copy_text(out, size, label ? label : "?");
    }
    // The longest int32, -2147483648, needs 12 bytes with its terminator.
    char number[16];
    std::snprintf(number, sizeof number, "%" PRId32, value);
    copy_text(out, size, number);
}

}  // namespace vantle::menu

using namespace vantle::menu;

extern "C" {

// Returns null without a config, without items or when memory runs out. The config record is
// copied shallowly: its item array and user pointer remain the host's.
RecompRuntimeUi* recomp_runtime_ui_create(const RecompRuntimeUiConfig* config) {
    if (!config || !config->items || config->item_count == 0) return nullptr;
    // Zeroed memory is the starting state: closed, on the section list, with no folder and no
    // pending confirmation.
    auto* menu = static_cast<RecompRuntimeUi*>(std::calloc(1, sizeof(RecompRuntimeUi)));
    if (!menu) return nullptr;
    menu->config = *config;
    menu->section_names = static_cast<char**>(std::calloc(config->item_count, sizeof(char*)));
    if (!menu->section_names) {
        std::free(menu);
        return nullptr;
    }
    for (uint64_t i = 0; i < config->item_count; ++i) {
        const RecompRuntimeUiItem& item = config->items[i];
        if (!path_valid(item)) continue;
        const char* p = item_path(item);
        add_section(*menu, p, first_component_length(p));  // a name that cannot be copied is left out
    }
    menu->backdrop_dim = 150.0f / 255.0f;
    menu->panel_opacity = 1.0f;
    return menu;
}

void recomp_runtime_ui_destroy(RecompRuntimeUi* menu) {
    if (!menu) return;
    // The closing notice goes out first, while the menu's data is still intact.
    if (menu->open && menu->config.opened) menu->config.opened(menu->config.user, 0);
    for (uint64_t i = 0; i < menu->section_count; ++i) std::free(menu->section_names[i]);
    std::free(menu->section_names);
    std::free(menu->catalogue_items);
    std::free(menu->catalogue_view_mode_labels);
    std::free(menu->catalogue_view_mode_values);
    std::free(menu->confirm_texts);
    std::free(menu);
}

int recomp_runtime_ui_is_open(const RecompRuntimeUi* menu) { return menu ? menu->open : 0; }

// On a menu that is already open this returns to the section list without a second notice.
// selected_section is kept, so the section used last stays selected.
void recomp_runtime_ui_open(RecompRuntimeUi* menu) {
    if (!menu) return;
    clear_folder(*menu);
    menu->in_section = 0;
    menu->selected_entry = 0;
    if (menu->open) return;
    menu->open = 1;
    if (menu->config.opened) menu->config.opened(menu->config.user, 1);
}

void recomp_runtime_ui_close(RecompRuntimeUi* menu) {
    if (menu) close_menu(*menu);
}

int recomp_runtime_ui_open_section(RecompRuntimeUi* menu, const char* section_name) {
    if (!menu || !section_name) return 0;
    for (uint64_t i = 0; i < menu->section_count; ++i) {
        if (std::strcmp(menu->section_names[i], section_name) != 0) continue;
        // Opening has to come first, because it resets in_section and would undo the entry.
        recomp_runtime_ui_open(menu);
        recomp_runtime_ui_enter_section(menu, i);
        return 1;
    }
    return 0;
}

// The section is set and the folder cleared before select_first_row, which walks whatever page
// those two describe. An index out of range changes nothing.
void recomp_runtime_ui_enter_section(RecompRuntimeUi* menu, uint64_t section_index) {
    if (!menu || section_index >= menu->section_count) return;
    menu->selected_section = section_index;
    menu->in_section = 1;
    clear_folder(*menu);
    select_first_row(*menu);
}

void recomp_runtime_ui_leave_section(RecompRuntimeUi* menu) {
    if (!menu) return;
    menu->in_section = 0;
    menu->selected_entry = 0;
    clear_folder(*menu);
}

uint64_t recomp_runtime_ui_page_entry_count(const RecompRuntimeUi* menu) {
    if (!menu) return 0;
    uint64_t n = 0;
    // The comma expression counts the entry and then returns true, so the walk goes on to the end.
    for_each_entry(*menu, [&](const PageEntry&) { return ++n, true; });
    return n;
}

// Null has two meanings: a folder, whose name is then in the buffer, or no such entry, which
// leaves the buffer empty. A caller that passes no buffer cannot tell them apart.
const RecompRuntimeUiItem* recomp_runtime_ui_page_entry(const RecompRuntimeUi* menu, uint64_t index, char* name,
                                                        uint64_t size) {
    if (name && size) name[0] = 0;
    PageEntry e;
    if (!menu || !page_entry_at(*menu, index, e)) return nullptr;
    if (!e.item && name && size) {
        const uint64_t n = e.folder_len < size - 1 ? e.folder_len : size - 1;
        std::memcpy(name, e.folder_name, n);
        name[n] = 0;
    }
    return e.item;
}

int recomp_runtime_ui_enter_folder(RecompRuntimeUi* menu, uint64_t entry_index) {
    if (!menu || menu->folder_depth >= kMaxFolderDepth) return 0;
    PageEntry e;
    if (!page_entry_at(*menu, entry_index, e) || e.item || e.folder_len == 0) return 0;
    const uint64_t path_len = std::strlen(menu->folder_path);
    // The extra 1 is the '/' between components: "Filters" plus "CRT" needs 7 + 1 + 3 = 11 bytes.
    // The fit is checked before anything changes, so a refused folder leaves the menu where it
    // was.
    const uint64_t grown = path_len + (path_len ? 1 : 0) + e.folder_len;
    if (grown > sizeof menu->folder_path - 1) return 0;
    // Saves the selected row, not entry_index, for recomp_runtime_ui_leave_folder to restore. The
    // depth check at the top keeps this write inside the array.
    menu->folder_return[menu->folder_depth++] = menu->selected_entry;
    char* end = menu->folder_path + path_len;
    if (path_len) *end++ = '/';
    std::memcpy(end, e.folder_name, e.folder_len);
    end[e.folder_len] = 0;
    select_first_row(*menu);
    return 1;
}

int recomp_runtime_ui_leave_folder(RecompRuntimeUi* menu) {
    if (!menu || menu->folder_depth == 0 || !menu->folder_path[0]) return 0;
    // Drops the last component, so "Filters/CRT" becomes "Filters" and a single name becomes the
    // section's own page.
    char* slash = std::strrchr(menu->folder_path, '/');
    if (slash)
        *slash = 0;
    else
        menu->folder_path[0] = 0;
    menu->selected_entry = menu->folder_return[--menu->folder_depth];
    return 1;
}

void recomp_runtime_ui_page_title(const RecompRuntimeUi* menu, char* buffer, uint64_t size) {
    if (!buffer || size == 0) return;
    buffer[0] = 0;
    char page[256];
    if (!menu || !page_path(*menu, page)) return;
    uint64_t at = 0;
    // A pass writes at most 3 bytes, so starting only with 5 or more left always leaves room for
    // the terminator and keeps size - at from wrapping. "Video/Filters" becomes "Video > Filters";
    // a long title is cut, and a buffer under 5 bytes stays empty.
    for (const char* p = page; *p && size - at >= 5; ++p) {
        if (*p == '/') {
            std::memcpy(buffer + at, " > ", 3);
            at += 3;
        } else {
            buffer[at++] = *p;
        }
    }
    buffer[at] = 0;
}

// Counts items placed directly in the section; those in its folders have longer paths and do not
// match.
uint64_t recomp_runtime_ui_section_item_count(const RecompRuntimeUi* menu, uint64_t section_index) {
    if (!menu || section_index >= menu->section_count) return 0;
    uint64_t n = 0;
    for (uint64_t i = 0; i < menu->config.item_count; ++i) {
        const char* p = menu->config.items[i].section_path;
        if (p && std::strcmp(p, menu->section_names[section_index]) == 0) ++n;
    }
    return n;
}

const RecompRuntimeUiItem* recomp_runtime_ui_section_item(const RecompRuntimeUi* menu, uint64_t section_index,
                                                          uint64_t n) {
    if (!menu || section_index >= menu->section_count) return nullptr;
    for (uint64_t i = 0; i < menu->config.item_count; ++i) {
        const char* p = menu->config.items[i].section_path;
        // n drops only on a matching item, because the path tests come first. The matching rule is
        // that of recomp_runtime_ui_section_item_count, so its count bounds n.
        if (p && std::strcmp(p, menu->section_names[section_index]) == 0 && n-- == 0) return &menu->config.items[i];
    }
    return nullptr;
}

int recomp_runtime_ui_item_enabled(const RecompRuntimeUi* menu, const RecompRuntimeUiItem* item) {
    if (!menu || !item) return 0;
    // Without an enabled callback every item is enabled.
    return menu->config.enabled ? (menu->config.enabled(menu->config.user, item) != 0) : 1;
}

int recomp_runtime_ui_current_value(const RecompRuntimeUi* menu, const RecompRuntimeUiItem* item, int32_t* out) {
    if (!menu || !item || !out || !menu->config.get) return 0;
    return menu->config.get(menu->config.user, item, out) ? 1 : 0;
}

void recomp_runtime_ui_current_text(const RecompRuntimeUi* menu, const RecompRuntimeUiItem* item, char* buffer,
                                    uint64_t size) {
    if (!buffer || size == 0) return;
    buffer[0] = 0;
    if (!menu || !item || !menu->config.get_text) return;
    // A failed read may have left part of a text behind, so the buffer is emptied again. The last
    // byte is then set to null in case the host filled the whole buffer.
    if (!menu->config.get_text(menu->config.user, item, buffer, size)) buffer[0] = 0;
    buffer[size - 1] = 0;
}

uint64_t recomp_runtime_ui_view_row_count(const RecompRuntimeUi* menu) {
    if (!menu) return 0;
    return menu->in_section ? recomp_runtime_ui_page_entry_count(menu) : menu->section_count;
}

uint64_t recomp_runtime_ui_view_selected_row(const RecompRuntimeUi* menu) {
    if (!menu) return 0;
    return menu->in_section ? menu->selected_entry : menu->selected_section;
}

// Fills one row of the current view: a section name, a folder or an item. Section and folder rows
// have a null item and an empty value. An index past the end returns 0 before out is touched.
int recomp_runtime_ui_view_row(const RecompRuntimeUi* menu, uint64_t index, RecompRuntimeUiRow* out) {
    if (!menu || !out) return 0;
    if (!menu->in_section) {
        if (index >= menu->section_count) return 0;
        *out = RecompRuntimeUiRow{};
        out->enabled = 1;
        copy_text(out->label, sizeof out->label, menu->section_names[index]);
        return 1;
    }
    PageEntry e;
    if (!page_entry_at(*menu, index, e)) return 0;
    *out = RecompRuntimeUiRow{};
    out->enabled = 1;
    if (!e.item) {
        const uint64_t n = e.folder_len < sizeof out->label - 1 ? e.folder_len : sizeof out->label - 1;
        std::memcpy(out->label, e.folder_name, n);
        out->label[n] = 0;
        return 1;
    }
    out->item = e.item;
    copy_text(out->label, sizeof out->label, e.item->label);
    // Replaces the default of 1 set above, which stands for folder rows.
    out->enabled = recomp_runtime_ui_item_enabled(menu, e.item);
    if (e.item->kind == RECOMP_RUNTIME_UI_TEXT)
        recomp_runtime_ui_current_text(menu, e.item, out->value, sizeof out->value);
    else
        item_value(*menu, *e.item, out->value, sizeof out->value);
    return 1;
}

}  // extern "C"
