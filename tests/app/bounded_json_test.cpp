#include "app/bounded_json.hpp"

#include "app/commands/arguments.hpp"
#include "app/shell/kv_store.hpp"
#include "tests/app/shell/shell_test_support.hpp"

#include <gtest/gtest.h>

namespace bounded_json_test {

namespace {

using quillfern::app::dump_capped;
using quillfern::app::max_json_depth;
using quillfern::app::parse_bounded_json;

std::string nested(int depth) { return std::string(depth, '[') + "0" + std::string(depth, ']'); }

std::string nested_objects(int depth) {
    std::string text;
    for (int i = 0; i < depth; ++i) text += R"({"a":)";
    return text + "0" + std::string(depth, '}');
}

TEST(BoundedJson, ValuesDeeperThanTheBoundAreRefusedWhereverTheShellParsesThem) {
    struct Case {
        const char* name;
        std::string text;
        bool accepted;
    } cases[] = {
        {"at the bound", nested(max_json_depth), true},
        {"one level deeper", nested(max_json_depth + 1), false},
        {"objects at the bound", nested_objects(max_json_depth), true},
        {"objects one level deeper", nested_objects(max_json_depth + 1), false},
        {"deep inside an object", R"({"a":)" + nested(200'000) + "}", false},
        {"not JSON", "{", false},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        EXPECT_EQ(parse_bounded_json(test.text).has_value(), test.accepted);
        // The commands' arguments and the stored documents go through the same bound.
        EXPECT_EQ(quillfern::app::commands::Arguments::parse_json(test.text).has_value(), test.accepted);
    }
    quillfern::test::TempDir dir;
    quillfern::test::shell::write_text(dir.path() / "settings.json", R"({"a":)" + nested(max_json_depth + 1) + "}");
    // A stored document too deep to read is treated as any other invalid one: removed, defaults used.
    auto loaded = quillfern::app::shell::KeyValueStore(dir.path()).load("settings.json");
    ASSERT_TRUE(loaded.has_value());
    EXPECT_EQ(*loaded, nlohmann::json::object());
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "settings.json"));
}

TEST(BoundedJson, ALongArrayOfObjectsIsReadInOnePass) {
    // A million small objects side by side: a parser that revisits the array after each object
    // would take hours over this; the watch sees each one open and close.
    std::string text = "[";
    for (int i = 0; i < 1'000'000; ++i) text += R"({"a":1},)";
    text += "{}]";
    std::size_t opened = 0, closed = 0, keys = 0;
    auto parsed = parse_bounded_json(text, [&](nlohmann::json::parse_event_t event, std::string_view key) {
        if (event == nlohmann::json::parse_event_t::object_start) ++opened;
        if (event == nlohmann::json::parse_event_t::object_end) ++closed;
        if (event == nlohmann::json::parse_event_t::key && key == "a") ++keys;
    });
    ASSERT_TRUE(parsed.has_value());
    EXPECT_EQ(parsed->size(), 1'000'001u);
    EXPECT_EQ(opened, 1'000'001u);
    EXPECT_EQ(closed, 1'000'001u);
    EXPECT_EQ(keys, 1'000'000u);
    // The commands' arguments read the same way.
    EXPECT_TRUE(quillfern::app::commands::Arguments::parse_json(R"({"items":)" + text + "}").has_value());
}

TEST(BoundedJson, TheSizeCapHoldsWhileTheTextGrows) {
    // 40,000 small values 100 levels down: compact well under 1 MiB, indented many times over.
    auto deep = nlohmann::json::array({nlohmann::json(std::vector<int>(40'000, 0))});
    for (int i = 0; i < 99; ++i) deep = nlohmann::json::array({std::move(deep)});
    const std::size_t cap = 1'048'576;
    ASSERT_LT(deep.dump().size(), cap);
    EXPECT_EQ(dump_capped(deep, -1, cap), deep.dump());
    EXPECT_EQ(dump_capped(deep, 2, cap), std::nullopt);
    const nlohmann::json small{{"a", 1}};
    EXPECT_EQ(dump_capped(small, 2, 1024), small.dump(2));

    quillfern::test::TempDir dir;
    quillfern::app::shell::KeyValueStore store(dir.path());
    auto saved = store.save("settings.json", nlohmann::json{{"deep", deep}});
    ASSERT_FALSE(saved.has_value());
    EXPECT_EQ(saved.error(), "store file settings.json would be too large");
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "settings.json"));
}

}  // namespace

}  // namespace bounded_json_test
