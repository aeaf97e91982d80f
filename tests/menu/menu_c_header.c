/* The menu's headers are plain C: this file builds a tiny menu through them with a C compiler. */
#include "menu/launcher_theme.h"
#include "menu/runtime_ui.h"

static int get_value(void* user, const RecompRuntimeUiItem* item, int32_t* value) {
    (void)user;
    (void)item;
    *value = 1;
    return 1;
}

int menu_c_header_rows(void) {
    static const RecompRuntimeUiItem items[2] = {
        {"a", "Display", "A", 0, RECOMP_RUNTIME_UI_TOGGLE, 0, 1, 1, 0, 0, 0},
        {"b", "Audio", "B", 0, RECOMP_RUNTIME_UI_TOGGLE, 0, 1, 1, 0, 0, 0},
    };
    RecompRuntimeUiConfig config = {0};
    LauncherTheme theme;
    RecompRuntimeUi* menu;
    uint64_t rows;
    config.items = items;
    config.item_count = 2;
    config.get = get_value;
    launcher_theme_by_name(&theme, "gba");
    menu = recomp_runtime_ui_create(&config);
    recomp_runtime_ui_open(menu);
    rows = recomp_runtime_ui_view_row_count(menu);
    recomp_runtime_ui_destroy(menu);
    return (int)rows;
}
