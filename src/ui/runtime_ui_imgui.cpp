// The ImGui menu window: backdrop, centred panel in the theme's colours, title, the one- or
// two-column content, and the footer with hint, status line and Resume button.
#include "ui/runtime_ui_imgui.h"

#include <imgui_internal.h>

#include <algorithm>
#include <cstdio>

#include "host/imgui_compat.h"
#include "ui/menu_footer.h"
#include "ui/runtime_ui_imgui_internal.h"

namespace vantle::menu_imgui {
namespace {

// Both counts must equal the pushes in push_style, since draw_menu_window pops exactly this many.
// Adding or removing a push there means changing the number here.
constexpr int kPushedColours = 11;
constexpr int kPushedStyleVars = 8;

bool pointer_moved_or_pressed(const ImGuiIO& io) {
    // Compared exactly with zero, so the smallest movement counts. Holding a button without moving
    // does not, because MouseClicked is set only in the frame of the press.
    if (io.MouseDelta.x != 0.0f || io.MouseDelta.y != 0.0f) return true;
    for (bool clicked : io.MouseClicked)
        if (clicked) return true;
    return false;
}

void push_style(const Frame& f) {
    // A reference to the live style: each size is read before its own push replaces it. The pops
    // after the window restore the old values, so the scaling does not build up from frame to
    // frame.
    const ImGuiStyle& style = ImGui::GetStyle();
    const MenuImguiLayout& l = f.layout;
    const float opacity = f.menu.panel_opacity;
    const float bar = l.touch ? std::max(1.5f * l.spacing3, 30.0f) : 0.0f;
    ImGui::PushStyleVar(ImGuiStyleVar_WindowRounding, l.radius_large);
    ImGui::PushStyleVar(ImGuiStyleVar_ChildRounding, l.radius_small);
    ImGui::PushStyleVar(ImGuiStyleVar_FrameRounding, l.radius_small);
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(l.spacing3, l.spacing3));
    ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(l.spacing1, l.spacing1));
    ImGui::PushStyleVar(ImGuiStyleVar_ScrollbarSize, l.touch ? bar : style.ScrollbarSize * l.s);
    ImGui::PushStyleVar(ImGuiStyleVar_GrabMinSize, l.touch ? bar : style.GrabMinSize * l.s);
    // s is 1 in the touch layout, so touch keeps the style's own frame padding.
    ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, ImVec2(style.FramePadding.x * l.s, style.FramePadding.y * l.s));
    const LauncherTheme& t = f.theme;
    // Panel opacity fades only the two backgrounds; text, borders and buttons keep the theme's
    // alpha.
    ImGui::PushStyleColor(ImGuiCol_WindowBg, colour(t, 0, 0.98f * opacity));
    ImGui::PushStyleColor(ImGuiCol_ChildBg, colour(t, 2, 0.96f * opacity));
    ImGui::PushStyleColor(ImGuiCol_Border, colour(t, 6));
    ImGui::PushStyleColor(ImGuiCol_Text, colour(t, 11));
    ImGui::PushStyleColor(ImGuiCol_TextDisabled, colour(t, 12));
    ImGui::PushStyleColor(ImGuiCol_Header, colour(t, 5));
    ImGui::PushStyleColor(ImGuiCol_HeaderHovered, colour(t, 3));
    ImGui::PushStyleColor(ImGuiCol_HeaderActive, colour(t, 8));
    ImGui::PushStyleColor(ImGuiCol_Button, colour(t, 4));
    ImGui::PushStyleColor(ImGuiCol_ButtonHovered, colour(t, 5));
    ImGui::PushStyleColor(ImGuiCol_ButtonActive, colour(t, 8));
}

void set_font_scale(const Frame& f) {
    const ImGuiIO& io = ImGui::GetIO();
    const MenuImguiLayout& l = f.layout;
    if (!l.touch) {
        // ImGui multiplies the window scale by the global one, so dividing leaves a total of s: s
        // = 2 with a global scale of 1.5 gives 1.33. The floor of 1 means a larger global scale is
        // never shrunk.
        ImGui::SetWindowFontScale(io.FontGlobalScale > 0.0f ? std::max(l.s / io.FontGlobalScale, 1.0f) : l.s);
        return;
    }
    // The window keeps its font scale between frames; the base size is measured at scale 1 so the
    // scale chosen here does not feed back into the next frame's choice.
    const float target = std::clamp(0.036f * l.m, 34.0f, 48.0f);
    const float base = ImGui::GetFont()->FontSize * io.FontGlobalScale;
    // A short side of 1080 gives a target of 38.9 pixels; with a 13 pixel base font the scale is
    // about 2.99. A base of zero falls back to 1 instead of dividing by it.
    ImGui::SetWindowFontScale(base > 0.0f ? std::clamp(target / base, 1.0f, 4.0f) : 1.0f);
}

void draw_title(const Frame& f) {
    const RecompRuntimeUiConfig& c = f.menu.config;
    ImGui::TextColored(colour(f.theme, 10), "%s", c.heading ? c.heading : "Settings");
    if (c.subtitle && c.subtitle[0]) {
        const float w = ImGui::CalcTextSize(c.subtitle).x;
        // Puts the subtitle on the heading's line with its right edge at the window padding.
        ImGui::SameLine(ImGui::GetWindowWidth() - ImGui::GetStyle().WindowPadding.x - w);
        ImGui::TextDisabled("%s", c.subtitle);
    }
    ImGui::Separator();
}

void draw_page_heading(Frame& f, bool highlight) {
    char title[256];
    recomp_runtime_ui_page_title(&f.menu, title, sizeof title);
    if (highlight)
        ImGui::TextColored(colour(f.theme, 10), "%s", title);
    else
        ImGui::TextUnformatted(title);
    ImGui::Separator();
}

void draw_content(Frame& f, float height) {
    RecompRuntimeUi& menu = f.menu;
    if (f.layout.two_columns()) {
        const float sections_w = f.layout.touch ? f.layout.sections_width : 190 * f.layout.s;
        // EndChild is called whatever begin_child returns, as ImGui requires, so no early return
        // may come between the two.
        imgui_compat::begin_child("##sections", ImVec2(sections_w, height), true);
        draw_sections(f, true);
        ImGui::EndChild();
        ImGui::SameLine();
        imgui_compat::begin_child("##items", ImVec2(0, height), true);
        // The depth is tested first, so the button does not exist at the top level of a section.
        if (menu.folder_depth > 0 && ImGui::SmallButton("< Back")) recomp_runtime_ui_leave_folder(&menu);
        draw_page_heading(f, true);
        draw_items(f);
        ImGui::EndChild();
        return;
    }
    imgui_compat::begin_child("##content", ImVec2(0, height), true);
    if (menu.in_section) {
        // One click goes back one step: out of a folder if there is one to leave, otherwise out of
        // the section.
        if (ImGui::SmallButton("< Back") && !recomp_runtime_ui_leave_folder(&menu)) recomp_runtime_ui_leave_section(&menu);
        // Tested again because the click just above may have left the section, and then no page is
        // drawn in this frame.
        if (menu.in_section) {
            draw_page_heading(f, false);
            draw_items(f);
        }
    } else {
        draw_sections(f, false);
    }
    ImGui::EndChild();
}

// The status line counts down by frame time, carrying the fraction of a tick.
void count_status_down(RecompRuntimeUi& menu) {
    // Sixty ticks make a second. At 144 frames per second each frame adds about 0.42: the third
    // reaches 1.25, takes one tick off and carries 0.25 on.
    const float d = ImGui::GetIO().DeltaTime * 60.0f + menu.status_carry;
    // Handling the last ticks here keeps the subtraction below from going past zero.
    if (d >= static_cast<float>(menu.status_ticks)) {
        menu.status_ticks = 0;
        menu.status_carry = 0;
        return;
    }
    const auto whole = static_cast<uint32_t>(d);
    menu.status_ticks -= whole;
    menu.status_carry = d - static_cast<float>(whole);
}

// Measured before the content is drawn and passed on to draw_footer, so the space set aside and
// the space used come from the same numbers.
struct Footer {
    char text[192];
    float wrap, button_w, button_h, height;
};

Footer measure_footer(const Frame& f) {
    const MenuImguiLayout& l = f.layout;
    const RecompRuntimeUiConfig& c = f.menu.config;
    Footer ft{};
    const float avail = ImGui::GetContentRegionAvail().x;
    ft.button_w = 2 * l.spacing3 + ImGui::CalcTextSize("Resume").x;
    if (l.touch) ft.button_w = std::max(ft.button_w, 320.0f);
    // Applied after the touch minimum, so it wins in a narrow window: 600 pixels of room give a
    // button of 240, not 320.
    ft.button_w = std::min(ft.button_w, 0.4f * avail);
    // Zero lets ImGui choose the height from the font and the frame padding.
    ft.button_h = l.touch ? std::max(0.82f * l.row_height, ImGui::GetFrameHeight()) : 0.0f;
    std::snprintf(ft.text, sizeof ft.text, "%s", menu_footer_hint(c.accept_label, c.back_label, l.touch).c_str());
    // Kept at 1 or more because ImGui does not wrap at a width of zero.
    ft.wrap = std::max(avail - ft.button_w - ImGui::GetStyle().ItemSpacing.x, 1.0f);
    float text_h = ImGui::CalcTextSize(ft.text, nullptr, false, ft.wrap).y;
    if (f.menu.status_ticks != 0)
        text_h += ImGui::GetStyle().ItemSpacing.y + ImGui::CalcTextSize(f.menu.status_text, nullptr, false, ft.wrap).y;
    ft.height = std::max(l.touch ? ft.button_h : ImGui::GetFrameHeight(), text_h);
    return ft;
}

void draw_footer(Frame& f, const Footer& ft) {
    ImGui::Separator();
    imgui_compat::begin_child("##footer", ImVec2(0, ft.height), false,
                              ImGuiWindowFlags_NoScrollbar | ImGuiWindowFlags_NoScrollWithMouse);
    ImGui::BeginGroup();
    // The wrap position is an x coordinate within the window, not a width, so the cursor position
    // is added to match the width used for measuring.
    ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + ft.wrap);
    ImGui::TextDisabled("%s", ft.text);
    if (f.menu.status_ticks != 0) {
        ImGui::TextColored(colour(f.theme, 10), "%s", f.menu.status_text);
        // Ticks run down only in frames that draw the footer, so a status message does not expire
        // while the menu is closed.
        count_status_down(f.menu);
    }
    ImGui::PopTextWrapPos();
    ImGui::EndGroup();
    ImGui::SameLine(ImGui::GetWindowContentRegionMax().x - ft.button_w);
    if (ImGui::Button("Resume", ImVec2(ft.button_w, ft.button_h))) recomp_runtime_ui_close(&f.menu);
    ImGui::EndChild();
}

void draw_menu_window(Frame& f) {
    const ImGuiIO& io = ImGui::GetIO();
    // Adding a half rounds to the nearest step: a dim of 0.5 gives 128.
    const int dim = static_cast<int>(255.0f * f.menu.backdrop_dim + 0.5f);
    ImGui::GetBackgroundDrawList()->AddRectFilled(ImVec2(0, 0), io.DisplaySize, IM_COL32(0, 0, 0, dim));
    // The pivot of one half places the window's centre, not its corner, on the middle of the
    // display.
    ImGui::SetNextWindowPos(ImVec2(io.DisplaySize.x * 0.5f, io.DisplaySize.y * 0.5f), ImGuiCond_Always,
                            ImVec2(0.5f, 0.5f));
    ImGui::SetNextWindowSize(ImVec2(f.layout.window_w, f.layout.window_h), ImGuiCond_Always);
    push_style(f);
    ImGuiWindowFlags flags = ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoResize | ImGuiWindowFlags_NoMove |
                             ImGuiWindowFlags_NoScrollbar | ImGuiWindowFlags_NoCollapse |
                             ImGuiWindowFlags_NoSavedSettings;
    // ImGui's own keyboard and gamepad navigation is off in this window except while a text is
    // being edited.
    if (!f.menu.editing_text) flags |= ImGuiWindowFlags_NoNavInputs;
    if (ImGui::Begin("##recomp-runtime-ui", nullptr, flags)) {
        set_font_scale(f);
        draw_title(f);
        // The font scale must be set before this, since the footer's height depends on text size.
        // The content then gets what is left, at least 1, because ImGui reads a child height of
        // zero as "all the remaining space".
        const Footer ft = measure_footer(f);
        draw_content(f, std::max(ImGui::GetContentRegionAvail().y - (ft.height + f.layout.spacing3 + 2), 1.0f));
        draw_footer(f, ft);
    }
    // End belongs outside the if: ImGui wants it even when Begin returns false.
    ImGui::End();
    ImGui::PopStyleColor(kPushedColours);
    ImGui::PopStyleVar(kPushedStyleVars);
}

}  // namespace

// The index is not checked, so it must lie within the theme's colour table.
ImVec4 colour(const LauncherTheme& theme, int index, float alpha_factor) {
    const LauncherColor& c = theme.color[index];
    return ImVec4(c.r, c.g, c.b, c.a * alpha_factor);
}

}  // namespace vantle::menu_imgui

using namespace vantle::menu_imgui;

extern "C" void recomp_runtime_ui_render_imgui(RecompRuntimeUi* menu) {
    ImGuiContext* context = ImGui::GetCurrentContext();
    // Outside a frame ImGui has no window to draw into, so the call does nothing.
    if (!menu || !context || !context->WithinFrameScope) return;
    const ImGuiIO& io = ImGui::GetIO();
    // Written as a negated "greater than" so that a NaN size is refused along with zero and
    // negative ones.
    if (!(io.DisplaySize.x > 0.0f) || !(io.DisplaySize.y > 0.0f)) return;
    Frame f{*menu, {}, {}, pointer_moved_or_pressed(io)};
    // The theme has to be filled in before the layout is computed, which divides by its row height
    // and scales its metrics.
    launcher_theme_by_name(&f.theme, menu->config.theme);
    const bool touch = menu->config.layout_flags & RECOMP_RUNTIME_UI_LAYOUT_TOUCH;
    if (!menu->open) {
        // A closed menu draws its toast with the theme's own metrics.
        if (recomp_runtime_ui_toast_visible(menu)) draw_toast(*menu, f.theme, vantle::MenuImguiLayout{});
        return;
    }
    f.layout = vantle::menu_imgui_layout(f.theme, io.DisplaySize.x, io.DisplaySize.y, touch);
    draw_menu_window(f);
    if (recomp_runtime_ui_toast_visible(menu)) draw_toast(*menu, f.theme, f.layout);
}
