/*
 * Pins the exact JSON text of a permanent deletion's result, so a renamed, reordered or dropped
 * key fails the comparison.
 */
#include "core/storage/permanent_delete_json.hpp"

#include <gtest/gtest.h>

namespace permanent_delete_json_test {

namespace pd = quillfern::core::storage::permanent_delete;

TEST(PermanentDeleteResultJson, KeysInDeclaredOrder) {
    pd::PermanentDeleteResult result;
    result.removed_paths = {R"(C:\a.bin)"};
    result.failed = {{R"(C:\b.bin)", "the file changed after scanning"}};
    // The largest 64-bit value must keep every digit; going through a double would round it up by
    // one.
    result.released_bytes = 18'446'744'073'709'551'615ULL;
    EXPECT_EQ(pd::to_json(result).dump(),
              R"({"removedPaths":["C:\\a.bin"],"failed":[{"path":"C:\\b.bin","message":"the file changed after scanning"}],)"
              R"("releasedBytes":18446744073709551615})");
    // Empty lists are written as [], not as null or left out.
    EXPECT_EQ(pd::to_json(pd::PermanentDeleteResult{}).dump(), R"({"removedPaths":[],"failed":[],"releasedBytes":0})");
}

}  // namespace permanent_delete_json_test
