// The jump-table switches are read once per process: each of these suites runs in its own
// process with its switch set (see CMakeLists.txt), on the gcc switch fixture.
#include <cstdlib>

#include "switch_fixture.h"

namespace {

TEST(finder_jump_tables_no_jt, SetEmptyTurnsDetectionOff) {
    const char* value = std::getenv("VANTLE_NO_JT");
    ASSERT_NE(value, nullptr) << "run through ctest: VANTLE_NO_JT must be set";
    EXPECT_STREQ(value, "");
    EXPECT_FALSE(vantle::jump_table_detection_enabled());
    finder_test::SwitchRun sw;
    testing::internal::CaptureStderr();
    sw.run();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_TRUE(sw.finder.data_ranges.empty());
    EXPECT_TRUE(sw.finder.cross_seeds.empty());
    EXPECT_TRUE(sw.finder.jump_tables.empty());
    EXPECT_TRUE(sw.finder.table_bases.empty());
    EXPECT_EQ(sw.finder.stats.table_sites, 0u);
}

TEST(finder_jump_tables_report, SwitchFixturePrintsOneLine) {
    ASSERT_NE(std::getenv("VANTLE_JT_REPORT"), nullptr) << "run through ctest: VANTLE_JT_REPORT must be set";
    EXPECT_TRUE(vantle::jt_report_enabled());
    finder_test::SwitchRun sw;
    testing::internal::CaptureStderr();
    sw.run();
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "[jt] base=0x0800004C site=0x0800000A MOVpc  bound=no   want=0 got=6 -> EMIT\n");
    EXPECT_EQ(sw.table, 0x0800'004Cu);
    EXPECT_EQ(sw.finder.jump_tables.size(), 1u);
}

}  // namespace
