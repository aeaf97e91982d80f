// The footer's hint names each action once, after the control that does it.
#include "ui/menu_footer.h"

#include <gtest/gtest.h>

namespace {

// Null and empty labels both fall back to Enter and Esc, so the first two rows expect the same
// text. The touch row passes labels as well, to show that touch wins and they are left out.
TEST(MenuFooter, EachActionAfterItsControl) {
    const struct {
        const char* what;
        const char* accept;
        const char* back;
        bool touch;
        const char* hint;
    } rows[] = {
        {"no labels: the keyboard's keys", nullptr, nullptr, false, "Enter  Select    Esc  Back    D-pad / Arrows  Navigate"},
        {"empty labels", "", "", false, "Enter  Select    Esc  Back    D-pad / Arrows  Navigate"},
        {"a controller's labels", "A", "B", false, "A  Select    B  Back    D-pad / Arrows  Navigate"},
        {"touch", "A", "B", true, "Tap a section or setting"},
    };
    for (const auto& row : rows) {
        // Names the failing row, as all of them share one expectation.
        SCOPED_TRACE(row.what);
        EXPECT_EQ(vantle::menu_footer_hint(row.accept, row.back, row.touch), row.hint);
    }
}

}  // namespace
