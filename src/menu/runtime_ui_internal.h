// The menu object behind the opaque handle, shared by the model's files and the two renderers.
// The renderers change only the selection, the in-section flag, the editing flag and the status
// countdown directly; everything else goes through the operations of runtime_ui.h.
#pragma once

#include <cstdint>

#include "menu/runtime_ui.h"

struct RecompRuntimeUi {
    RecompRuntimeUiConfig config;
    char** section_names;
    uint64_t section_count;
    uint64_t selected_section;
    uint64_t selected_entry;
    int32_t open;
    int32_t in_section;
    char folder_path[192];
    uint64_t folder_depth;
    uint64_t folder_return[8];
    uint32_t status_ticks;
    float status_carry;
    char status_text[48];
    RecompRuntimeUiItem* catalogue_items;
    const char** catalogue_view_mode_labels;
    int32_t* catalogue_view_mode_values;
    const char** confirm_texts;
    const RecompRuntimeUiItem* pending_confirmation;
    int32_t editing_text;
    char text_buffer[128];
    float backdrop_dim;
    float panel_opacity;
    char toast_title[96];
    char toast_body[320];
};

namespace vantle::menu {

inline constexpr uint32_t kStatusTicksShort = 90;  // "Saved", "Done"
inline constexpr uint32_t kStatusTicksLong = 180;  // set_status, confirm prompts
inline constexpr uint64_t kMaxFolderDepth = 8;

// Copies at most size - 1 bytes and always terminates (size 0 writes nothing).
void copy_text(char* out, uint64_t size, const char* text);

bool has_valid_section(const RecompRuntimeUi& menu);
void show_status(RecompRuntimeUi& menu, const char* text, uint32_t ticks);
void select_first_row(RecompRuntimeUi& menu);
void clear_folder(RecompRuntimeUi& menu);
void close_menu(RecompRuntimeUi& menu);

// One entry of the current page: an item, or a folder named by folder_name[0, folder_len).
struct PageEntry {
    const RecompRuntimeUiItem* item = nullptr;
    const char* folder_name = nullptr;
    uint64_t folder_len = 0;
};
bool page_entry_at(const RecompRuntimeUi& menu, uint64_t index, PageEntry& out);

// The row value text: ">" for actions, "?" when unreadable, "On"/"Off", option label or number.
void item_value(const RecompRuntimeUi& menu, const RecompRuntimeUiItem& item, char* out, uint64_t size);

}  // namespace vantle::menu
