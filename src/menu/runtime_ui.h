/* The in-game settings menu: sections, nested folders and items that the host describes and
 * answers through callbacks, navigated by seven abstract input actions. Plain C linkage over one
 * opaque object, so any host (and both renderers) can drive it. Every operation accepts a null
 * menu and then does nothing. Single-threaded: all calls on the thread that owns the window. */
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

enum {
    RECOMP_RUNTIME_UI_TOGGLE = 0,
    RECOMP_RUNTIME_UI_RANGE = 1,
    RECOMP_RUNTIME_UI_CHOICE = 2,
    RECOMP_RUNTIME_UI_ACTION = 3,
    RECOMP_RUNTIME_UI_TEXT = 4,
};

enum {
    RECOMP_RUNTIME_UI_INPUT_TOGGLE = 0,
    RECOMP_RUNTIME_UI_INPUT_BACK = 1,
    RECOMP_RUNTIME_UI_INPUT_UP = 2,
    RECOMP_RUNTIME_UI_INPUT_DOWN = 3,
    RECOMP_RUNTIME_UI_INPUT_LEFT = 4,
    RECOMP_RUNTIME_UI_INPUT_RIGHT = 5,
    RECOMP_RUNTIME_UI_INPUT_ACCEPT = 6,
};

#define RECOMP_RUNTIME_UI_LAYOUT_TOUCH 0x1u
#define RECOMP_RUNTIME_UI_NAV_SKIP_DISABLED 0x1u

/* One entry, owned by the host; the menu keeps a pointer to the host's array. */
typedef struct RecompRuntimeUiItem {
    const char* key;
    const char* section_path; /* "Section/Folder/..."; null or empty: "Settings" */
    const char* label;
    const char* help;
    int32_t kind;
    int32_t minimum;
    int32_t maximum;
    int32_t step; /* range increment; 0 or less counts as 1 */
    const char* const* option_labels;
    uint64_t option_count; /* 0: maximum - minimum + 1 */
    const int32_t* option_values; /* null: option i has value minimum + i */
} RecompRuntimeUiItem;

typedef struct RecompRuntimeUiConfig {
    const char* heading;
    const char* subtitle;
    const RecompRuntimeUiItem* items;
    uint64_t item_count;
    void* user;
    int (*get)(void* user, const RecompRuntimeUiItem* item, int32_t* value);
    int (*set)(void* user, const RecompRuntimeUiItem* item, int32_t value);
    int (*action)(void* user, const RecompRuntimeUiItem* item);
    int (*enabled)(void* user, const RecompRuntimeUiItem* item);
    void (*changed)(void* user);
    void (*opened)(void* user, int open);
    int (*get_text)(void* user, const RecompRuntimeUiItem* item, char* buffer, uint64_t size);
    int (*set_text)(void* user, const RecompRuntimeUiItem* item, const char* text);
    const char* theme;
    const char* accept_label;
    const char* back_label;
    uint32_t layout_flags;
    uint32_t navigation_flags;
} RecompRuntimeUiConfig;

typedef struct RecompRuntimeUi RecompRuntimeUi;

/* One row of the current view, as the renderers draw it. */
typedef struct RecompRuntimeUiRow {
    const RecompRuntimeUiItem* item; /* null for a section or folder row */
    char label[96];
    char value[96];
    int32_t enabled;
} RecompRuntimeUiRow;

/* Life cycle */
RecompRuntimeUi* recomp_runtime_ui_create(const RecompRuntimeUiConfig* config);
void recomp_runtime_ui_destroy(RecompRuntimeUi* menu);
int recomp_runtime_ui_is_open(const RecompRuntimeUi* menu);
void recomp_runtime_ui_open(RecompRuntimeUi* menu);
void recomp_runtime_ui_close(RecompRuntimeUi* menu);
int recomp_runtime_ui_open_section(RecompRuntimeUi* menu, const char* section_name);
void recomp_runtime_ui_enter_section(RecompRuntimeUi* menu, uint64_t section_index);
void recomp_runtime_ui_leave_section(RecompRuntimeUi* menu);

/* Input */
int recomp_runtime_ui_handle_input(RecompRuntimeUi* menu, uint32_t action, int pressed, int repeat);
void recomp_runtime_ui_adjust_current(RecompRuntimeUi* menu, int direction, int accept, int repeat);
int recomp_runtime_ui_wants_text_input(const RecompRuntimeUi* menu);
int recomp_runtime_ui_commit_text(RecompRuntimeUi* menu, const RecompRuntimeUiItem* item, const char* text);

/* Pages and rows */
uint64_t recomp_runtime_ui_page_entry_count(const RecompRuntimeUi* menu);
const RecompRuntimeUiItem* recomp_runtime_ui_page_entry(const RecompRuntimeUi* menu, uint64_t index,
                                                        char* name, uint64_t size);
int recomp_runtime_ui_enter_folder(RecompRuntimeUi* menu, uint64_t entry_index);
int recomp_runtime_ui_leave_folder(RecompRuntimeUi* menu);
void recomp_runtime_ui_page_title(const RecompRuntimeUi* menu, char* buffer, uint64_t size);
uint64_t recomp_runtime_ui_section_item_count(const RecompRuntimeUi* menu, uint64_t section_index);
const RecompRuntimeUiItem* recomp_runtime_ui_section_item(const RecompRuntimeUi* menu, uint64_t section_index,
                                                          uint64_t n);
int recomp_runtime_ui_item_enabled(const RecompRuntimeUi* menu, const RecompRuntimeUiItem* item);
int recomp_runtime_ui_current_value(const RecompRuntimeUi* menu, const RecompRuntimeUiItem* item, int32_t* out);
void recomp_runtime_ui_current_text(const RecompRuntimeUi* menu, const RecompRuntimeUiItem* item, char* buffer,
                                    uint64_t size);
uint64_t recomp_runtime_ui_view_row_count(const RecompRuntimeUi* menu);
uint64_t recomp_runtime_ui_view_selected_row(const RecompRuntimeUi* menu);
int recomp_runtime_ui_view_row(const RecompRuntimeUi* menu, uint64_t index, RecompRuntimeUiRow* out);

/* Status, confirmation, toast, backdrop */
void recomp_runtime_ui_set_status(RecompRuntimeUi* menu, const char* text);
int recomp_runtime_ui_confirm(RecompRuntimeUi* menu, const RecompRuntimeUiItem* item, const char* text);
void recomp_runtime_ui_set_toast(RecompRuntimeUi* menu, const char* title, const char* body);
int recomp_runtime_ui_toast_visible(const RecompRuntimeUi* menu);
void recomp_runtime_ui_set_backdrop(RecompRuntimeUi* menu, float dim, float opacity);

/* The standard catalogue: a flags word picks ready-made items, the host's own items follow. */
typedef struct RecompRuntimeUiStandardConfig {
    RecompRuntimeUiConfig base; /* items and item_count ignored */
    uint64_t catalogue_flags;
    uint32_t view_mode_options; /* bit 1: "16:9 fixed", bit 2: "Adaptive" */
    const char* native_label;
    const char* fixed_label;
    const char* adaptive_label;
    int32_t window_scale_max; /* 0 or less: 8 */
    int32_t resolution_scale_max; /* 0 or less: 8 */
    const RecompRuntimeUiItem* extra_items;
    uint64_t extra_item_count;
    int32_t state_slot_count; /* 0 or less: 10 */
} RecompRuntimeUiStandardConfig;

RecompRuntimeUi* recomp_runtime_ui_create_standard(const RecompRuntimeUiStandardConfig* config);

/* Software renderer: draws the open menu (or only its toast) into 0xAARRGGBB pixels. */
void recomp_runtime_ui_render_argb8888(RecompRuntimeUi* menu, uint32_t* pixels, int32_t width, int32_t height,
                                       int32_t stride);

#ifdef __cplusplus
}
#endif
