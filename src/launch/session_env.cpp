// Environment switches that replace launch options at boot, whatever the command line said.
// The BIOS switches are read when the BIOS call mode is set, the view switches at the view
// decision.
#include <cstdio>
#include <cstdlib>

#include "common/env.h"
#include "launch/session_config.h"

namespace vantle {
namespace {

const char* lookup_env(const EnvLookup& lookup, const char* name) {
    return lookup ? lookup(name) : std::getenv(name);
}

void read_switch(const EnvLookup& lookup, const char* name, bool& field) {
    if (const char* text = lookup_env(lookup, name)) field = switch_text_on(text);
}

}  // namespace

void apply_bios_env_overrides(Args& args, const EnvLookup& lookup) {
    read_switch(lookup, "VANTLE_BIOS_HLE", args.bios_hle);
    read_switch(lookup, "VANTLE_BIOS_HLE_KEEP_INTRO", args.keep_intro);
    if (const char* text = lookup_env(lookup, "VANTLE_BIOS_SKIP_INTRO"))
        args.skip_intro = switch_text_on(text) ? 1 : 0;
}

void apply_view_env_overrides(Args& args, const EnvLookup& lookup) {
    read_switch(lookup, "VANTLE_RESIZE_VIEW", args.resize_view);
    read_switch(lookup, "VANTLE_TOUCH_EMULATION", args.touch_emulation);
    read_switch(lookup, "VANTLE_VIEW_DENSITY", args.view_density);
    if (const char* text = lookup_env(lookup, "VANTLE_TCP_OBSERVE")) {
        const long port = std::strtol(text, nullptr, 10);
        if (port >= 1 && port <= 65535) args.observe_port = static_cast<s32>(port);
    }
    if (const char* text = lookup_env(lookup, "VANTLE_VIEW_ZOOM")) {
        const float zoom = std::strtof(text, nullptr);
        if (zoom >= 0.25f && zoom <= 4.0f) args.view_zoom = zoom;
    }
    // An explicit width wins over the widescreen margin; an invalid one falls back to it.
    if (const char* text = lookup_env(lookup, "VANTLE_VIEW_WIDTH")) {
        int width = 0;
        if (parse_int(text, width) && width >= 240) {
            args.view_width = width;
            return;
        }
        if (!args.quiet)
            std::fprintf(stderr, "[vantle:runtime] ignoring invalid VANTLE_VIEW_WIDTH='%s' (expected >= 240)\n",
                         text);
    }
    if (const char* text = lookup_env(lookup, "VANTLE_WIDESCREEN")) {
        int extra = 0;
        if (parse_int(text, extra) && extra >= 0 && extra <= kMaxWidescreenMargin) args.view_width = 240 + 2 * extra;
    }
}

}  // namespace vantle
