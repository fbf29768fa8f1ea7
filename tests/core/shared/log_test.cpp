/*
 * Checks the log's line format, level threshold and newline escaping.
 */
#include "core/shared/log.hpp"

#include <gtest/gtest.h>

namespace log_test {

namespace qlog = quillfern::core::log;

TEST(Log, FormatsOneLineRecord) {
    // 86'400'000 ms is one day and 3'723'000 ms is 1 h 2 min 3 s, hence 1970-01-02 01:02:03.
    qlog::Record record{86'400'000 + 3'723'000, qlog::Level::Warn, "quillfern_core::shared::operation", "x a=1"};
    EXPECT_EQ(qlog::format_line(record), "[1970-01-02][01:02:03][quillfern_core::shared::operation][WARN] x a=1");
}

TEST(Log, ThresholdDropsLowerLevelsAndLinesStaySingle) {
    qlog::ScopedCapture capture;
    qlog::debug("t", "hidden");
    qlog::info("t", "shown a={}", 1);
    qlog::error("t", "two\nlines");
    EXPECT_EQ(capture->messages(), (std::vector<std::string>{"shown a=1", "two\\nlines"}));
}

}  // namespace log_test
