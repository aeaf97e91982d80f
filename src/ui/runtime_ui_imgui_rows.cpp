// The ImGui menu's rows: section rows, folder and item rows with values, help text, the range
// buttons and the text field, and the toast window.
#include <imgui.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "host/imgui_compat.h"
#include "ui/runtime_ui_imgui_internal.h"

namespace vantle::menu_imgui {
namespace {

// Draws the menu's rows as ImGui widgets and turns pointer input into changes of the menu state
// that every function here reaches through Frame. draw_items walks the current page and hands each
// entry to a folder row or an item row; an item row lays its text and widgets over one Selectable.
// A row is selected before the menu is told to adjust, because the adjust call is given no index.
// draw_sections does the same for the section list, and draw_toast only reads the menu.
ImU32 packed(const LauncherTheme& t, int index, float alpha_factor = 1.0f) {
    return ImGui::ColorConvertFloat4ToU32(colour(t, index, alpha_factor));
}

void select_entry(Frame& f, uint64_t index) {
    f.menu.selected_entry = index;
    f.menu.in_section = 1;
}

struct RangeButtons {
    float width, gap, height;
};

// Both draw_row_widgets and draw_item_row take their sizes from here, so the space kept free in a
// row matches the buttons drawn in it. On touch, a row height of 100 gives buttons 90 wide, while
// 80 would give 72 and is raised to 76.
RangeButtons range_buttons(const Frame& f) {
    const MenuImguiLayout& l = f.layout;
    if (l.touch)
        return {std::max(0.9f * l.row_height, 76.0f), 12.0f, std::max(0.72f * l.row_height, ImGui::GetFrameHeight())};
    return {38 * l.s, 6 * l.s, ImGui::GetFrameHeight()};
}

// The row's right-hand widgets: "-" and "+" for an enabled range, the text field while editing.
void draw_row_widgets(Frame& f, const RecompRuntimeUiItem& item, uint64_t index, ImVec2 row_min, ImVec2 row_max,
                      bool selected, bool enabled) {
    RecompRuntimeUi& menu = f.menu;
    const MenuImguiLayout& l = f.layout;
    if (item.kind == RECOMP_RUNTIME_UI_RANGE && enabled) {
        const RangeButtons b = range_buttons(f);
        // Subtracts the same sum that draw_item_row reserves as buttons_w, so "+" ends spacing1
        // short of the row's edge.
        const float x = row_max.x - l.spacing1 - 2 * b.width - b.gap;
        ImGui::SetCursorScreenPos(ImVec2(x, row_min.y + (row_max.y - row_min.y - b.height) * 0.5f));
        if (ImGui::Button("-", ImVec2(b.width, b.height))) {
            // The adjust call works on the current entry, so this row must become current first,
            // even if another one was selected.
            select_entry(f, index);
            recomp_runtime_ui_adjust_current(&menu, -1, 1, 0);
        }
        ImGui::SameLine(0, b.gap);
        if (ImGui::Button("+", ImVec2(b.width, b.height))) {
            select_entry(f, index);
            recomp_runtime_ui_adjust_current(&menu, 1, 1, 0);
        }
    }
    if (item.kind != RECOMP_RUNTIME_UI_TEXT || !menu.editing_text || !selected || !enabled) return;
    const float row_w = row_max.x - row_min.x;
    // On touch the field takes 42% of the row within fixed bounds: a 1000 wide row gives 420, and
    // a 500 wide row gives 210, raised to 240.
    const float w = l.touch ? std::clamp(0.42f * row_w, 240.0f, 520.0f) : 200 * l.s;
    const float h = l.touch ? std::max(0.72f * l.row_height, ImGui::GetFrameHeight()) : ImGui::GetFrameHeight();
    ImGui::SetCursorScreenPos(ImVec2(row_max.x - l.spacing2 - w, row_min.y + (row_max.y - row_min.y - h) * 0.5f));
    ImGui::SetNextItemWidth(w);
    // Focus goes to the next widget, the field below. It is requested only while no item is
    // active, so it is not requested again on each frame of typing.
    if (!ImGui::IsAnyItemActive()) ImGui::SetKeyboardFocusHere();
    const bool committed = ImGui::InputText("##edit", menu.text_buffer, sizeof menu.text_buffer,
                                            ImGuiInputTextFlags_EnterReturnsTrue | ImGuiInputTextFlags_AutoSelectAll);
    // Must directly follow InputText, since IsItemActive reports on the last item submitted.
    const bool field_active = ImGui::IsItemActive();
    if (committed) {
        recomp_runtime_ui_commit_text(&menu, &item, menu.text_buffer);
        menu.editing_text = 0;
    } else if (imgui_compat::escape_pressed() || (!field_active && ImGui::IsAnyItemActive())) {
        menu.editing_text = 0;  // cancelled: nothing is committed
    }
}

// Returns false when a click entered a folder: the page changed, so this frame's rows stop.
bool draw_folder_row(Frame& f, uint64_t index, const char* name) {
    char label[128];
    // The name is cut at 111 bytes so that the arrow and the terminator still fit: 111 + 3 + 1 =
    // 115 of 128.
    std::snprintf(label, sizeof label, "%.111s  >", name);
    // The label doubles as the ImGui ID, so the index keeps two folders of the same name apart.
    ImGui::PushID(static_cast<int>(index));
    const bool clicked =
        ImGui::Selectable(label, f.menu.selected_entry == index, 0, ImVec2(0, f.layout.row_height));
    const bool hovered = ImGui::IsItemHovered();
    ImGui::PopID();
    if (hovered && f.pointer_active) select_entry(f, index);
    if (!clicked) return true;
    select_entry(f, index);
    recomp_runtime_ui_enter_folder(&f.menu, index);
    return false;
}

// The Selectable needs its height up front, so the help text is measured first. Text is then
// painted over the row through the draw list, which moves no cursor, and the real widgets come
// last.
void draw_item_row(Frame& f, uint64_t index, const RecompRuntimeUiItem& item) {
    RecompRuntimeUi& menu = f.menu;
    const MenuImguiLayout& l = f.layout;
    const bool enabled = recomp_runtime_ui_item_enabled(&menu, &item);
    // Taken before hover and click are handled, so the highlight and the value's colour follow a
    // new selection one frame later.
    const bool selected = menu.selected_entry == index;
    char value[128];
    imgui_item_value(menu, item, value, sizeof value);

    // The help text stops short of the "-" and "+" buttons at the row's right end.
    const RangeButtons b = range_buttons(f);
    // Zero for a disabled range too, as draw_row_widgets gives it no buttons. Without touch and at
    // scale 1 this is 2 * 38 + 6 = 82, plus spacing1.
    const float buttons_w = item.kind == RECOMP_RUNTIME_UI_RANGE && enabled ? 2 * b.width + b.gap + l.spacing1 : 0.0f;
    // ImGui takes a wrap width of zero as no wrapping, so a very narrow window is held at 1.
    const float wrap = std::max(ImGui::GetContentRegionAvail().x - 2 * l.spacing2 - buttons_w, 1.0f);
    const float line_h = ImGui::GetTextLineHeight();
    float row_h = l.row_height;
    if (item.help)
        row_h += l.spacing1 + std::max(ImGui::CalcTextSize(item.help, nullptr, false, wrap).y - line_h, 0.0f);

    ImGui::PushID(static_cast<int>(index));
    // A disabled Selectable reports neither click nor plain hover, so the pointer cannot select or
    // adjust this row.
    if (!enabled) ImGui::BeginDisabled();
    // These rows get widgets on top; without the overlap flag the Selectable would keep the
    // pointer from them.
    const bool overlap = item.kind == RECOMP_RUNTIME_UI_RANGE || item.kind == RECOMP_RUNTIME_UI_TEXT;
    const bool clicked = ImGui::Selectable("##setting", selected, overlap ? imgui_compat::kSelectableAllowOverlap : 0,
                                           ImVec2(0, row_h));
    if (overlap) imgui_compat::after_overlappable_item();
    const bool hovered = ImGui::IsItemHovered();
    const ImVec2 row_min = ImGui::GetItemRectMin(), row_max = ImGui::GetItemRectMax();
    // The widgets move the cursor, so the place below the row is kept and restored after them;
    // otherwise the next row would start at the wrong height.
    const ImVec2 after_row = ImGui::GetCursorScreenPos();
    if (hovered && f.pointer_active) select_entry(f, index);
    if (clicked) {
        select_entry(f, index);
        // A click on a range only selects it, since "-" and "+" choose the direction. Other kinds
        // take one step forward.
        if (item.kind != RECOMP_RUNTIME_UI_RANGE) recomp_runtime_ui_adjust_current(&menu, 1, 1, 0);
    }

    ImDrawList* dl = ImGui::GetWindowDrawList();
    const float font_size = ImGui::GetFontSize();
    const float value_right = row_max.x - l.spacing2 - buttons_w;
    // Draw list colours do not pick up the fading of BeginDisabled, so a disabled label is dimmed
    // here by its own colour and alpha.
    dl->AddText(ImVec2(row_min.x + l.spacing2, row_min.y + l.spacing1),
                enabled ? packed(f.theme, 11) : packed(f.theme, 12, 0.65f), item.label ? item.label : "");
    // The text field takes the value's place while this row is being edited.
    const bool show_value = !(item.kind == RECOMP_RUNTIME_UI_TEXT && menu.editing_text && selected && enabled);
    if (show_value)
        dl->AddText(ImVec2(value_right - ImGui::CalcTextSize(value).x, row_min.y + l.spacing1),
                    packed(f.theme, selected && enabled ? 10 : 12), value);
    if (item.help)
        dl->AddText(ImGui::GetFont(), font_size,
                    ImVec2(row_min.x + l.spacing2, row_min.y + l.spacing1 + line_h + 2 * l.s), packed(f.theme, 12),
                    item.help, nullptr, wrap);

    draw_row_widgets(f, item, index, row_min, row_max, menu.selected_entry == index, enabled);
    ImGui::SetCursorScreenPos(after_row);
    if (!enabled) ImGui::EndDisabled();
    ImGui::PopID();
}

}  // namespace

// Kinds without a number are settled before the integer is read. A choice without option labels
// falls through to the plain number. The size must be at least 1, as out[0] is read back.
void imgui_item_value(const RecompRuntimeUi& menu, const RecompRuntimeUiItem& item, char* out, size_t size) {
    using menu::copy_text;
    if (item.kind == RECOMP_RUNTIME_UI_ACTION) return copy_text(out, size, "OPEN");
    if (item.kind == RECOMP_RUNTIME_UI_TEXT) {
        recomp_runtime_ui_current_text(&menu, &item, out, size);
        if (!out[0]) copy_text(out, size, "(not set)");
        return;
    }
    int32_t v = 0;
    // A failed read must not show the initial 0 as if it were the setting.
    if (!recomp_runtime_ui_current_value(&menu, &item, &v)) return copy_text(out, size, "Unavailable");
    if (item.kind == RECOMP_RUNTIME_UI_TOGGLE) return copy_text(out, size, v ? "On" : "Off");
    if (item.kind == RECOMP_RUNTIME_UI_CHOICE && item.option_labels) {
        menu::item_value(menu, item, out, size);  // the option label, or "?" when none matches
        if (std::strcmp(out, "?") == 0) copy_text(out, size, "Unavailable");
        return;
    }
    if (item.key && std::strcmp(item.key, "input.gyro_sensitivity") == 0) {
        // The setting is held in hundredths: 150 shows as "1.50x".
        std::snprintf(out, size, "%.2fx", static_cast<double>(v) / 100.0);
        return;
    }
    std::snprintf(out, size, "%" PRId32, v);
}

void draw_sections(Frame& f, bool two_columns) {
    RecompRuntimeUi& menu = f.menu;
    for (uint64_t i = 0; i < menu.section_count; ++i) {
        ImGui::PushID(static_cast<int>(i));
        const bool clicked = ImGui::Selectable(menu.section_names[i], menu.selected_section == i, 0,
                                               ImVec2(0, f.layout.row_height));
        const bool hovered = ImGui::IsItemHovered();
        ImGui::PopID();
        // Guards the reset below: clicking the section already shown keeps its selected entry and
        // open folder.
        const bool other = menu.selected_section != i;
        if (two_columns) {
            // Another section's items appear in the right column at once; entered stays as it was.
            if (other && (clicked || (hovered && f.pointer_active))) {
                menu.selected_section = i;
                // The entry index and the folder belong to the section being left, so neither may
                // carry over.
                menu.selected_entry = 0;
                menu::clear_folder(menu);
            }
        } else if (clicked) {
            recomp_runtime_ui_enter_section(&menu, i);
            return;
        } else if (hovered && other && f.pointer_active) {
            menu.selected_section = i;
        }
    }
}

void draw_items(Frame& f) {
    // Counted once, so the number no longer fits after a folder opens; the loop returns then. A
    // null item below marks a folder, whose name the lookup has written.
    const uint64_t n = recomp_runtime_ui_page_entry_count(&f.menu);
    for (uint64_t i = 0; i < n; ++i) {
        char name[128];
        const RecompRuntimeUiItem* item = recomp_runtime_ui_page_entry(&f.menu, i, name, sizeof name);
        if (item)
            draw_item_row(f, i, *item);
        else if (!draw_folder_row(f, i, name))
            return;
    }
}

void draw_toast(const RecompRuntimeUi& menu, const LauncherTheme& t, const MenuImguiLayout& l) {
    const ImGuiIO& io = ImGui::GetIO();
    // The pivot puts the window's top middle at the display's middle, so the toast stays centred
    // at whatever width its text gives it.
    ImGui::SetNextWindowPos(ImVec2(io.DisplaySize.x * 0.5f, l.spacing3), ImGuiCond_Always, ImVec2(0.5f, 0.0f));
    // This alpha replaces the one in the WindowBg colour pushed below.
    ImGui::SetNextWindowBgAlpha(0.92f * menu.panel_opacity);
    ImGui::PushStyleVar(ImGuiStyleVar_WindowRounding, l.radius_large);
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(l.spacing3, l.spacing2));
    ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 1.0f);
    ImGui::PushStyleColor(ImGuiCol_Border, colour(t, 10, 0.85f));
    ImGui::PushStyleColor(ImGuiCol_WindowBg, colour(t, 2));
    ImGui::PushStyleColor(ImGuiCol_Text, colour(t, 11));
    const ImGuiWindowFlags flags = ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_AlwaysAutoResize |
                                   ImGuiWindowFlags_NoInputs | ImGuiWindowFlags_NoFocusOnAppearing |
                                   ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoResize | ImGuiWindowFlags_NoScrollbar |
                                   ImGuiWindowFlags_NoCollapse | ImGuiWindowFlags_NoSavedSettings;
    if (ImGui::Begin("##recomp-runtime-ui-toast", nullptr, flags)) {
        if (menu.toast_title[0]) ImGui::TextColored(colour(t, 10), "%s", menu.toast_title);
        if (menu.toast_title[0] && menu.toast_body[0]) ImGui::Separator();
        if (menu.toast_body[0]) ImGui::TextUnformatted(menu.toast_body);
    }
    // ImGui needs End after every Begin, even one that returned false, so it stays outside the
    // block. The pop counts must match the pushes above.
    ImGui::End();
    ImGui::PopStyleColor(3);
    ImGui::PopStyleVar(3);
}

}  // namespace vantle::menu_imgui
