/*
 * Turns view names into view numbers, checks them against a game's policy and works out how many
 * pixels wide a view is drawn. The view number doubles as the index into the table of fixed
 * widths, so the adaptive view, which has no entry there, is handled apart wherever the table is
 * read. Validation throws on a refusal, while the list of available views leaves out what the
 * policy does not allow.
 */
#include "multiplayer/netplay_view.h"

#include <algorithm>
#include <stdexcept>

namespace vantle {

namespace {

struct ViewName {
    std::string_view name;
    GbaNetplayView view;
};

constexpr ViewName kViewNames[] = {
    {"native", kNetplayViewNative}, {"16:9", kNetplayView16x9},         {"21:9", kNetplayView21x9},
    {"32:9", kNetplayView32x9},     {"adaptive", kNetplayViewAdaptive},
};

// The fixed widths of the native and wide views.
constexpr u32 kFixedWidths[] = {240, 284, 373, 569};

constexpr u32 kMinWidth = 240;
constexpr u32 kMaxWidth = 1280;

bool width_limit_in_range(u32 max_width) { return max_width >= kMinWidth && max_width <= kMaxWidth; }

[[noreturn]] void not_authorized() { throw std::invalid_argument("this game does not authorize that netplay view"); }

}  // namespace

GbaNetplayView parse_gba_netplay_view(std::string_view name) {
    for (const ViewName& v : kViewNames)
        if (v.name == name) return v.view;
    throw std::invalid_argument("netplay view must be native, 16:9, 21:9, 32:9 or adaptive");
}

void validate_gba_netplay_view(GbaNetplayView view, const GbaNetplayViewPolicy& policy) {
    if (view > kNetplayViewAdaptive) not_authorized();
    if (view != kNetplayViewNative) {
        if (!policy.allow_wide) not_authorized();
        if (view == kNetplayViewAdaptive && !policy.allow_adaptive) not_authorized();
    }
    if (!width_limit_in_range(policy.max_width))
        throw std::invalid_argument("netplay view policy maximum width is out of range");
    // The first check bounds the view and this one excludes adaptive, so the index stays within 0
    // to 3. Adaptive needs no such test because its width is clamped to the limit later.
    if (view != kNetplayViewAdaptive && policy.max_width < kFixedWidths[view])
        throw std::invalid_argument("this game does not authorize a netplay view that wide");
}

std::vector<GbaNetplayView> gba_netplay_available_views(const GbaNetplayViewPolicy& policy) {
    std::vector<GbaNetplayView> views{kNetplayViewNative};
    if (policy.allow_wide) {
        // The fixed widths ascend, so the loop can stop at the first one too wide: a maximum of
        // 400 yields 16:9 and 21:9 but not 32:9.
        for (GbaNetplayView v = kNetplayView16x9; v <= kNetplayView32x9 && policy.max_width >= kFixedWidths[v]; ++v)
            views.push_back(v);
        if (policy.allow_adaptive) views.push_back(kNetplayViewAdaptive);
    }
    return views;
}

u32 gba_netplay_view_width(GbaNetplayView view, s32 drawable_width, s32 drawable_height, u32 max_width) {
    if (view > kNetplayViewAdaptive) throw std::invalid_argument("invalid netplay view");
    if (view != kNetplayViewAdaptive) return kFixedWidths[view];
    const u32 limit = std::clamp(max_width, kMinWidth, kMaxWidth);
    if (drawable_width <= 0 || drawable_height <= 0) return std::min(limit, kFixedWidths[kNetplayView16x9]);
    // Scales the width to 160 lines, and adding half the height rounds to nearest: 1920x1080 gives
    // 307740 / 1080 = 284. The product is taken in 64 bits because a large drawable width times
    // 160 can overflow 32.
    const s64 w = (s64{drawable_width} * 160 + drawable_height / 2) / drawable_height;
    if (w < kMinWidth) return kMinWidth;
    return static_cast<u32>(std::min<s64>(w, limit));
}

}  // namespace vantle
