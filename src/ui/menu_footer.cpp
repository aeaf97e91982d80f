/*
 * Builds the footer's hint text from the configured accept and back labels, or returns a fixed
 * hint for touch.
 */
#include "ui/menu_footer.h"

namespace vantle {

namespace {

// The keys the window's menu navigation answers to.
constexpr const char* kAcceptKey = "Enter";
constexpr const char* kBackKey = "Esc";

// Null and empty labels both take the fallback, so an empty back label still gives "Esc  Back".
const char* or_default(const char* label, const char* fallback) {
    return label != nullptr && label[0] != '\0' ? label : fallback;
}

}  // namespace

std::string menu_footer_hint(const char* accept_label, const char* back_label, bool touch) {
    if (touch) return "Tap a section or setting";
    return std::string(or_default(accept_label, kAcceptKey)) + "  Select    " + or_default(back_label, kBackKey) +
           "  Back    D-pad / Arrows  Navigate";
}

}  // namespace vantle
