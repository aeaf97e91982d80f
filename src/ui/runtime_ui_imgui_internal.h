// Shared by the ImGui menu renderer's files: one frame's theme, layout and pointer state.
#pragma once

#include <imgui.h>

#include "menu/launcher_theme.h"
#include "menu/runtime_ui_internal.h"
#include "ui/menu_imgui_layout.h"

namespace vantle::menu_imgui {

struct Frame {
    RecompRuntimeUi& menu;
    LauncherTheme theme;
    MenuImguiLayout layout;
    // Hover changes the selection only on frames where the pointer moved or a button went down,
    // so a pointer resting over the menu does not undo key and gamepad moves.
    bool pointer_active = false;
};

ImVec4 colour(const LauncherTheme& theme, int index, float alpha_factor = 1.0f);

void draw_sections(Frame& f, bool two_columns);
void draw_items(Frame& f);
void draw_toast(const RecompRuntimeUi& menu, const LauncherTheme& theme, const MenuImguiLayout& layout);

// The row value of the ImGui rows (128 bytes).
void imgui_item_value(const RecompRuntimeUi& menu, const RecompRuntimeUiItem& item, char* out, size_t size);

}  // namespace vantle::menu_imgui
