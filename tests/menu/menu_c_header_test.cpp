/*
 * Expects two rows, one per section, from a C-built menu.
 */
#include <gtest/gtest.h>

extern "C" int menu_c_header_rows(void);

TEST(RuntimeUiCHeader, UsableFromC) { EXPECT_EQ(menu_c_header_rows(), 2); }
