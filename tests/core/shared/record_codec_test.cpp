/*
 * Exercises the record codec with small sample types: a table per type names the fields, and the
 * codec writes and reads JSON from that table alone. The samples differ in what they allow, such
 * as absent fields, the array form or unknown members. Reading through from_text returns refusals
 * as text, while read and parse_strict throw RecordCodecError. The tests compare full messages, so
 * the wording and the choice of which error is reported first are part of what is fixed here.
 */
#include "core/shared/record_codec.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace record_codec_test::sample {

namespace shared = quillfern::core::shared;

// The order matters: WireNames below pairs names with these values by position.
enum class Colour { Red, DarkBlue };

struct Part {
    std::string label;
    Colour colour = Colour::Red;
    friend bool operator==(const Part&, const Part&) = default;
};

// The table is found by argument-dependent lookup through the type inside std::type_identity, so
// it has to live in the same namespace as the record. The order of the fields is the order of
// writing and of the array form.
constexpr auto wire_table(std::type_identity<Part>) {
    return shared::record("Part", shared::field("label", &Part::label), shared::field("colour", &Part::colour));
}

struct Box {
    std::uint32_t count = 0;
    std::optional<std::string> note;
    std::vector<Part> parts;
    bool sealed = false;
    // A default that is not empty lets the tests tell a field filled with its default from one
    // that was merely left empty.
    std::vector<std::string> tags{"default"};
    friend bool operator==(const Box&, const Box&) = default;
};

// Two fields may be absent for different reasons: `note` because its type is optional, and `tags`
// because it is marked as defaulted. The other three are required.
constexpr auto wire_table(std::type_identity<Box>) {
    return shared::record("Box", shared::field("count", &Box::count), shared::field("note", &Box::note),
                          shared::field("parts", &Box::parts), shared::field("sealed", &Box::sealed),
                          shared::field("tags", &Box::tags).defaulted());
}

struct Strict {
    std::int64_t offset = 0;
    std::uint8_t small = 0;
    friend bool operator==(const Strict&, const Strict&) = default;
};

// Turns off two liberties that Box has: unknown members are refused instead of skipped, and the
// array form is not taken.
constexpr auto wire_table(std::type_identity<Strict>) {
    return shared::record("Strict", shared::field("offset", &Strict::offset), shared::field("small", &Strict::small))
        .refusing_unknown()
        .objects_only();
}

// A record that gained two fields after its first readers: written only when set.
struct Tagged {
    std::string name;
    bool marked = false;
    std::vector<std::string> notes;
    friend bool operator==(const Tagged&, const Tagged&) = default;
};

// Marking a field as defaulted affects reading: it may be absent. It does not stop the field from
// being written, as the `tags` of an empty Box show.
constexpr auto wire_table(std::type_identity<Tagged>) {
    return shared::record("Tagged", shared::field("name", &Tagged::name), shared::field("marked", &Tagged::marked).defaulted(),
                          shared::field("notes", &Tagged::notes).defaulted());
}

// This list affects writing: the named fields are left out while they hold their default. They are
// also defaulted in the table, otherwise the shortened text could not be read back.
constexpr auto wire_omitted_defaults(std::type_identity<Tagged>) {
    return std::array<std::string_view, 2>{"marked", "notes"};
}

}  // namespace record_codec_test::sample

// Stands outside the test namespaces because a specialisation must be declared in a namespace that
// encloses its template. The array needs one name per enumerator, in the same order.
template <>
struct quillfern::core::shared::WireNames<record_codec_test::sample::Colour> {
    static constexpr std::array<std::string_view, 2> names{"red", "darkBlue"};
};

namespace record_codec_test {
namespace {

using namespace quillfern::core::shared::record_codec;
using sample::Box;
using sample::Colour;
using sample::Part;
using sample::Strict;

// Every field differs from its default, so a field lost on the way shows up in a comparison.
const Box full_box{7, "fragile", {{"lid", Colour::DarkBlue}, {"base", Colour::Red}}, true, {"a", "b"}};

TEST(RecordCodec, WritesFieldsInTableOrderInBothLayouts) {
    EXPECT_EQ(to_text(full_box, Layout::Compact).value(),
              R"({"count":7,"note":"fragile","parts":[{"label":"lid","colour":"darkBlue"},)"
              R"({"label":"base","colour":"red"}],"sealed":true,"tags":["a","b"]})");
    // The file layout indents by two spaces, keeps an empty list on one line and ends without a
    // newline. The absent note is written as null, and the default tag is written too.
    EXPECT_EQ(to_text(Box{}, Layout::File).value(),
              "{\n  \"count\": 0,\n  \"note\": null,\n  \"parts\": [],\n  \"sealed\": false,\n  \"tags\": [\n"
              "    \"default\"\n  ]\n}");
}

TEST(RecordCodec, ReadsWhatItWritesFromObjectsAndArrays) {
    // Both the filled and the default record must survive both layouts, so layout affects only
    // whitespace.
    for (const Box& box : {full_box, Box{}}) {
        EXPECT_EQ(from_text<Box>(to_text(box, Layout::File).value()).value(), box);
        EXPECT_EQ(from_text<Box>(to_text(box, Layout::Compact).value()).value(), box);
    }
    // Members in any order, unknown ones skipped, absent optional and defaulted fields.
    EXPECT_EQ(from_text<Box>(R"({"sealed":false,"extra":[1],"parts":[],"count":3})").value(), (Box{3, {}, {}, false}));
    // The array form, with an enumeration in its map form and the defaulted field left out.
    EXPECT_EQ(from_text<Box>(R"([1, null, [["x", {"darkBlue": null}]], true])").value(),
              (Box{1, {}, {{"x", Colour::DarkBlue}}, true}));
    // 255 is the largest value of the 8-bit field, and the signed field takes a negative number.
    // One more, 256, is refused further down.
    EXPECT_EQ(from_text<Strict>(R"({"offset":-5,"small":255})").value(), (Strict{-5, 255}));
}

TEST(RecordCodec, FieldsWrittenUnlessDefaultAreLeftOutAtTheirDefault) {
    using sample::Tagged;
    // The two omittable fields are tried in all four combinations, so leaving one out can't depend
    // on the other.
    const struct {
        Tagged record;
        const char* text;
    } cases[] = {
        {{"a", false, {}}, R"({"name":"a"})"},
        {{"a", true, {}}, R"({"name":"a","marked":true})"},
        {{"a", false, {"x"}}, R"({"name":"a","notes":["x"]})"},
        {{"a", true, {"x", "y"}}, R"({"name":"a","marked":true,"notes":["x","y"]})"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(to_text(c.record, Layout::Compact).value(), c.text);
        EXPECT_EQ(from_text<Tagged>(c.text).value(), c.record) << c.text;
    }
    // Explicit default values read as well; null does not stand for a default.
    EXPECT_EQ(from_text<Tagged>(R"({"name":"b","marked":false,"notes":[]})").value(), (Tagged{"b", false, {}}));
    // Only absence brings in the default. A null is read as a value of the wrong type for a
    // boolean.
    EXPECT_FALSE(from_text<Tagged>(R"({"name":"b","marked":null})").has_value());
    // The described shape must agree with the reader: index 1 is `marked`, which may be absent,
    // and index 0 is `name`, which may not.
    const auto shape = wire_shape<Tagged>();
    EXPECT_EQ(shape["fields"][1]["absentAllowed"], true);
    EXPECT_EQ(shape["fields"][0]["absentAllowed"], false);
}

struct Refusal {
    const char* text;
    const char* message;
};

TEST(RecordCodec, RefusesWithTheReadersTexts) {
    // With several fields missing, the first required one in table order is named: `{"note":null}`
    // reports `count`. Numbers are never converted: the string `"1"` has the wrong type, while -1
    // and 4294967296, one above the 32-bit range, have the right type but an invalid value. An
    // array of 3 is too short because `sealed` is fourth and required, yet the message speaks of
    // all 5 elements. A byte order mark before the object is refused as well.
    const Refusal box_cases[] = {
        {R"({"count":1,"parts":[]})", "missing field `sealed`"},
        {R"({"note":null})", "missing field `count`"},
        {R"({"count":1,"count":2,"parts":[],"sealed":true})", "duplicate field `count`"},
        {R"({"count":"1","parts":[],"sealed":true})", "invalid type: string \"1\", expected u32"},
        {R"({"count":-1,"parts":[],"sealed":true})", "invalid value: integer `-1`, expected u32"},
        {R"({"count":4294967296,"parts":[],"sealed":true})", "invalid value: integer `4294967296`, expected u32"},
        {R"({"count":1.5,"parts":[],"sealed":true})", "invalid type: floating point `1.5`, expected u32"},
        {R"({"count":1,"note":7,"parts":[],"sealed":true})", "invalid type: integer `7`, expected a string"},
        {R"({"count":1,"parts":{},"sealed":true})", "invalid type: map, expected a sequence"},
        {R"({"count":1,"parts":[],"sealed":null})", "invalid type: unit value, expected a boolean"},
        {R"({"count":1,"parts":[],"sealed":true,"tags":null})", "invalid type: unit value, expected a sequence"},
        {R"({"count":1,"parts":[{"label":"x","colour":"Red"}],"sealed":true})",
         "unknown variant `Red`, expected `red` or `darkBlue`"},
        {R"({"count":1,"parts":[{"label":"x","colour":3}],"sealed":true})", "expected value"},
        {R"({"count":1,"parts":[{"label":"x","colour":{"red":1}}],"sealed":true})",
         "invalid type: integer `1`, expected unit"},
        {R"({"count":1,"parts":[{"label":"x"}],"sealed":true})", "missing field `colour`"},
        {R"("box")", "invalid type: string \"box\", expected struct Box"},
        {R"([1, null, []])", "invalid length 3, expected struct Box with 5 elements"},
        {R"([1, null, [], true, [], 6])", "invalid length 6, expected fewer elements in array"},
        {"\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
    };
    for (const auto& refusal : box_cases) {
        auto read = from_text<Box>(refusal.text);
        ASSERT_FALSE(read.has_value()) << refusal.text;
        EXPECT_EQ(read.error(), refusal.message) << refusal.text;
    }
    // 9223372036854775808 is one above the largest signed 64-bit value. The array would fit the
    // fields by count and type, so its refusal comes from objects_only alone.
    const Refusal strict_cases[] = {
        {R"({"offset":1,"small":2,"large":3})", "unknown field `large`, expected `offset` or `small`"},
        {R"([1, 2])", "invalid type: sequence, expected struct Strict"},
        {R"({"offset":9223372036854775808,"small":0})", "invalid value: integer `9223372036854775808`, expected i64"},
        {R"({"offset":0,"small":256})", "invalid value: integer `256`, expected u8"},
    };
    for (const auto& refusal : strict_cases) {
        auto read = from_text<Strict>(refusal.text);
        ASSERT_FALSE(read.has_value()) << refusal.text;
        EXPECT_EQ(read.error(), refusal.message) << refusal.text;
    }
}

TEST(RecordCodec, BufferedEnumerationsTakeTheMapFormWithItsOwnTexts) {
    // Selects the wording for enumerations inside an already buffered value. A number as colour is
    // then `invalid type: integer`, where the default form in the previous test says `expected
    // value`.
    const ReadContext buffered{EnumForm::Buffered};
    EXPECT_EQ(read<Part>(Json::parse(R"({"label":"x","colour":{"darkBlue":null}})"), buffered).colour,
              Colour::DarkBlue);
    const Refusal cases[] = {
        {R"(3)", "invalid type: integer `3`, expected string or map"},
        {R"({})", "invalid value: map, expected map with a single key"},
        {R"({"blue":null})", "unknown variant `blue`, expected `red` or `darkBlue`"},
    };
    // Each case is placed as the colour of a part. Since read throws, reaching the line after it
    // means the value was accepted, which is recorded as a failure.
    for (const auto& refusal : cases) {
        auto value = Json::parse(std::string(R"({"label":"x","colour":)") + refusal.text + "}");
        try {
            read<Part>(value, buffered);
            ADD_FAILURE() << refusal.text;
        } catch (const RecordCodecError& error) {
            EXPECT_STREQ(error.what(), refusal.message) << refusal.text;
        }
    }
}

TEST(RecordCodec, RefusesNestingBeyondTheLimit) {
    // One level more than the limit must be refused for its depth. Exactly the limit passes that
    // check but is still no list of boxes, so the second expectation asks for some other error.
    const std::string deep = std::string(nesting_limit + 1, '[') + std::string(nesting_limit + 1, ']');
    EXPECT_EQ(from_text<std::vector<Box>>(deep).error(), "recursion limit exceeded");
    const std::string allowed = std::string(nesting_limit, '[') + std::string(nesting_limit, ']');
    EXPECT_NE(from_text<std::vector<Box>>(allowed).error(), "recursion limit exceeded");
}

TEST(RecordCodec, StrictParsingKeepsOrderAndFindsRepeatsInWideDocuments) {
    // Wide arrays of small objects are what caches and histories hold; a repeat deep in one of
    // them must still be found, and members keep the order they were written in.
    std::string text = "[";
    for (int index = 0; index < 60000; ++index) {
        if (index > 0) text += ',';
        // Doubled braces come out as single ones, and the remaining pair takes the index: 7 gives
        // `{"z":7,"a":"x","m":[{"k":1}]}`. The keys are not alphabetical, so a parser that sorted
        // them would fail the comparison below.
        text += fmt::format(R"({{"z":{},"a":"x","m":[{{"k":1}}]}})", index);
    }
    text += "]";
    const Json parsed = parse_strict(text);
    ASSERT_EQ(parsed.size(), 60000u);
    EXPECT_EQ(parsed[59999]["z"], 59999);
    EXPECT_EQ(parsed[7].dump(), R"({"z":7,"a":"x","m":[{"k":1}]})");

    // Inserts one more element just before the closing bracket. Its repeated `k` sits in an object
    // within an array within the last element, so the check must reach every level.
    text.insert(text.size() - 1, R"(,{"z":1,"a":"x","m":[{"k":1,"k":2}]})");
    try {
        parse_strict(text);
        ADD_FAILURE() << "a repeated member was accepted";
    } catch (const RecordCodecError& error) {
        EXPECT_STREQ(error.what(), "duplicate field `k`");
    }
    // The same name in sibling objects is no repeat.
    EXPECT_NO_THROW(parse_strict(R"({"a":{"k":1},"b":{"k":2},"k":3})"));
}

}  // namespace

}  // namespace record_codec_test
