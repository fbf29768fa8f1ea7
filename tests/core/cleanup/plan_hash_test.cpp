// The execution plan hash: its byte layout (checked against a digest computed apart from the
// code), order independence of every list, and what must change it.
#include "core/cleanup/plan_hash.hpp"

#include "core/shared/digest.hpp"

#include <gtest/gtest.h>

namespace quillfern::core::cleanup::models::plan_hash_test {
namespace {

using Mode = CleanupSourceSelectionMode;

TEST(ExecutionPlanHash, HashesTheDocumentedMessage) {
    // 06 00.. "plan-1" 05 00.. "apply" 01 00.. "a"; SHA-256 of these 30 bytes, from Python's hashlib.
    EXPECT_EQ(execution_plan_hash("plan-1", {"a"}, {}, {}, false),
              "7fd5533a9e762db0a06da2d7638b86ccc60698db15b55b590f0c34acbf8d304e");

    Sha256Hasher hasher;
    update_length_prefixed(hasher, "plan-1");
    update_length_prefixed(hasher, "apply");
    update_length_prefixed(hasher, "a");
    EXPECT_EQ(shared::hex_lower(hasher.finish()), "7fd5533a9e762db0a06da2d7638b86ccc60698db15b55b590f0c34acbf8d304e");

    // Every field kind, each list sorted (selections by rule id, their paths by bytes).
    const std::vector<CleanupSourceSelection> selections{{"r2", Mode::Include, {"D:\\z"}},
                                                         {"r1", Mode::Exclude, {"C:\\y", "C:\\x"}}};
    EXPECT_EQ(execution_plan_hash("plan-7", {"b", "a"}, {"C:\\p"}, selections, true),
              "17f51b56e9f72c882239fc7f5dbff42a1765a6dd5ee48ecca1c638030cea3aa6");
}

TEST(ExecutionPlanHash, ListOrderDoesNotCountButEveryValueDoes) {
    const std::vector<CleanupSourceSelection> selections{{"r1", Mode::Include, {"C:\\a", "C:\\b"}}, {"r2", Mode::Exclude, {"C:\\c"}}};
    const std::string base = execution_plan_hash("plan-5", {"x", "y"}, {"C:\\", "D:\\"}, selections, false);

    const std::vector<CleanupSourceSelection> reordered{{"r2", Mode::Exclude, {"C:\\c"}}, {"r1", Mode::Include, {"C:\\b", "C:\\a"}}};
    EXPECT_EQ(execution_plan_hash("plan-5", {"y", "x"}, {"D:\\", "C:\\"}, reordered, false), base);

    std::vector<CleanupSourceSelection> other_case = selections;
    other_case[0].paths[0] = "C:\\A";
    std::vector<CleanupSourceSelection> other_mode = selections;
    other_mode[1].mode = Mode::Include;
    EXPECT_NE(execution_plan_hash("plan-5", {"x", "y"}, {"C:\\", "D:\\"}, other_case, false), base);
    EXPECT_NE(execution_plan_hash("plan-5", {"x", "y"}, {"C:\\", "D:\\"}, other_mode, false), base);
    EXPECT_NE(execution_plan_hash("plan-5", {"x", "y"}, {"C:\\", "D:\\"}, selections, true), base);
    EXPECT_NE(execution_plan_hash("plan-6", {"x", "y"}, {"C:\\", "D:\\"}, selections, false), base);
    // Field boundaries are part of the message: "ab" is not "a" + "b".
    EXPECT_NE(execution_plan_hash("plan-5", {"ab"}, {}, {}, false), execution_plan_hash("plan-5", {"a", "b"}, {}, {}, false));
}

}  // namespace
}  // namespace quillfern::core::cleanup::models::plan_hash_test
