/*
 * Checks how a request path is resolved to an asset and how its brotli data is unpacked. A small
 * table built in the test covers routing, and a packed string covers the size check. The last test
 * applies the same calls to the assets embedded by the build.
 */
#include "app/shell/assets.hpp"

#include "tests/app/shell/shell_test_support.hpp"

#include <gtest/gtest.h>

namespace assets_test {

namespace {

using namespace quillfern::app::shell;
using quillfern::test::shell::brotli_compress;
using quillfern::test::shell::TestAssets;

TEST(AssetCatalog, FindsAssetsAndTheUiRoutes) {
    TestAssets assets;
    assets.add("index.html", "text/html; charset=utf-8", "<html>");
    assets.add("assets/app-1.js", "text/javascript; charset=utf-8", "js");
    assets.add("favicon.ico", "image/x-icon", "ico");
    AssetCatalog catalog(assets.table());
    // Paths without a file extension, such as /settings/about, lead to the entry page, while a
    // missing name with an extension finds nothing. Dot segments, doubled or trailing slashes and
    // backslashes are refused rather than normalised.
    struct Case {
        const char* request;
        const char* found;  // nullptr: nothing
    } cases[] = {
        {"/", "index.html"},
        {"", "index.html"},
        {"/index.html", "index.html"},
        {"/assets/app-1.js", "assets/app-1.js"},
        {"/favicon.ico", "favicon.ico"},
        {"/cleanup", "index.html"},
        {"/settings/about", "index.html"},
        {"/missing.js", nullptr},
        {"/assets/../index.html", nullptr},
        {"/./index.html", nullptr},
        {"/assets//app-1.js", nullptr},
        {"/assets\\app-1.js", nullptr},
        {"/assets/", nullptr},
    };
    for (const auto& test : cases) {
        const auto* asset = catalog.find(test.request);
        if (!test.found) {
            EXPECT_EQ(asset, nullptr) << test.request;
        } else {
            ASSERT_NE(asset, nullptr) << test.request;
            EXPECT_EQ(asset->path, test.found);
        }
    }
    auto decoded = catalog.decoded(*catalog.find("/assets/app-1.js"));
    ASSERT_TRUE(decoded.has_value());
    EXPECT_EQ(**decoded, "js");
}

// The stated size must match exactly: the packed text unpacks to 11 bytes, so 10 and 12 both fail.
TEST(BrotliDecode, RefusesASizeThatDoesNotMatch) {
    const auto packed = brotli_compress("hello world");
    EXPECT_EQ(brotli_decode(packed, 11).value(), "hello world");
    EXPECT_FALSE(brotli_decode(packed, 10).has_value());
    EXPECT_FALSE(brotli_decode(packed, 12).has_value());
    EXPECT_FALSE(brotli_decode("not brotli", 3).has_value());
}

TEST(EmbeddedAssets, TheBuildEmbedsAnEntryPage) {
    AssetCatalog catalog(embedded_assets());
    const auto* index = catalog.find("/");
    ASSERT_NE(index, nullptr) << "embedded from " << embedded_assets_origin();
    EXPECT_EQ(index->content_type, "text/html; charset=utf-8");
    auto html = catalog.decoded(*index);
    ASSERT_TRUE(html.has_value());
    EXPECT_NE((*html)->find("<html"), std::string::npos);
    // Decoding each entry with its recorded size catches a table whose data and sizes disagree.
    for (const auto& asset : embedded_assets()) {
        EXPECT_TRUE(brotli_decode(asset.brotli, asset.size).has_value()) << asset.path;
        EXPECT_FALSE(std::string_view(asset.path).ends_with(".map"));
    }
}

}  // namespace

}  // namespace assets_test
