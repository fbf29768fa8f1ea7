// The emulated registry: views, names without regard to case (unpaired surrogates too), typed
// value data, key information, the codes 2, 5, 234, 259 and 1018, and keys other processes write.
#include "core/shared/host_files.hpp"
#include "core/shared/unicode.hpp"
#include "platform/win32/emulated/emulated_registry.hpp"
#include "platform/win32/machine.hpp"
#include "tests/support/sandbox_machine.hpp"

#include <gtest/gtest.h>

namespace emulated_registry_test {

using namespace quillfern::platform::win32;
using namespace quillfern::platform::win32::emulated;
using quillfern::tests::SandboxMachine;
using nlohmann::json;

namespace {

// Takes ints so that an expected value can mix character literals and numbers: bytes({'a', 0})
// spells the UTF-16LE unit of "a", low byte first. The cast keeps the low eight bits of each int.
std::vector<std::byte> bytes(std::initializer_list<int> values) {
    std::vector<std::byte> out;
    for (int v : values) out.push_back(static_cast<std::byte>(v));
    return out;
}

// Value data read back as the text a REG_SZ holds (UTF-16LE, the NUL dropped).
std::string text_of(const RegistryValueData& value) {
    std::u16string units;
    // Joins byte pairs low byte first, so 0x36 0x00 becomes the unit 0x0036, the digit 6. The
    // bound i + 1 < size leaves out a last odd byte instead of reading past the end.
    for (std::size_t i = 0; i + 1 < value.data.size(); i += 2)
        units.push_back(static_cast<char16_t>(std::to_integer<int>(value.data[i]) | (std::to_integer<int>(value.data[i + 1]) << 8)));
    while (!units.empty() && units.back() == u'\0') units.pop_back();
    // Data stored with and without a terminator reads the same from here on, so a test that cares
    // about the NUL has to compare the raw bytes or the size.
    return quillfern::core::shared::unicode::from_utf16(units);
}

// The two Vendor keys differ in their View value, which lets a read tell which view an open landed
// in. SOFTWARE has no entry of its own, yet tests open it: a listed path brings its parents into
// being. Adding a subkey of SOFTWARE that sorts before "Denied" would break the test that
// enumerates index 0.
json sample_registry() {
    return {
        {"HKLM",
         {{"subkeys",
           {{"SOFTWARE\\Vendor", {{"values", {{"View", "64"}}}}},
            {"SOFTWARE\\OnlyIn64", json::object()},
            {"SOFTWARE\\WOW6432Node\\Vendor", {{"values", {{"View", "32"}}}}},
            {"SYSTEM\\CurrentControlSet\\Services\\WSearch", {{"values", {{"Start", 2}}}}},
            {"SOFTWARE\\Denied", json::object()}}}}},
        {"HKEY_CURRENT_USER", {{"subkeys", {{"Software\\Classes\\Local Settings", json::object()}}}}},
    };
}

class EmulatedRegistryTest : public ::testing::Test {
protected:
    // options() is static because it runs while the machine member is still being constructed; the
    // registry section is thus part of the machine's document from the start.
    EmulatedRegistryTest() : machine(options()) {}
    static SandboxMachine::Options options() {
        SandboxMachine::Options o;
        o.extra_sections["registry"] = sample_registry();
        return o;
    }

    // Folds success and failure into one string, so a table can compare either with a single
    // EXPECT_EQ: a missing value gives "error 2". Data longer than 4096 bytes would come back as
    // empty text, not as an error, since query_value reports a short buffer in the status.
    std::string read_text(const RegistryKey& key, std::string_view name) {
        auto value = registry()->query_value(key, name, 4096);
        return value ? text_of(*value) : "error " + std::to_string(value.error().windows_code.value_or(0));
    }

    // GoogleTest builds a new fixture for each test, so document edits and fault rules made
    // through this member do not reach the next test.
    SandboxMachine machine;
};

TEST_F(EmulatedRegistryTest, ViewsRedirectOnlyTheMachineSoftwareTree) {
    struct Case {
        PredefinedKey root;
        const char* path;
        std::uint32_t access;
        std::string view_value;  // the "View" value, or "" when the key has none
        // Zero means the open must succeed and View is then read; any other code means the open
        // itself must fail with it, and view_value is not looked at.
        std::uint32_t code = 0;
    };
    const std::uint32_t read = key_access::read;
    // With wow64_32key, SOFTWARE\Vendor lands on SOFTWARE\WOW6432Node\Vendor and reads "32". A
    // path that already names WOW6432Node must not be redirected again, or it would look for a
    // second WOW6432Node below the first and fail with 2. The SYSTEM and CurrentUser rows have no
    // 32-bit twin in the sample, so they open under that flag just because no redirection applies
    // to them.
    const Case cases[] = {
        {PredefinedKey::LocalMachine, R"(SOFTWARE\Vendor)", read, "64"},
        {PredefinedKey::LocalMachine, R"(SOFTWARE\Vendor)", read | key_access::wow64_64key, "64"},
        {PredefinedKey::LocalMachine, R"(SOFTWARE\Vendor)", read | key_access::wow64_32key, "32"},
        {PredefinedKey::LocalMachine, R"(software\VENDOR)", read | key_access::wow64_32key, "32"},
        {PredefinedKey::LocalMachine, R"(SOFTWARE\WOW6432Node\Vendor)", read | key_access::wow64_64key, "32"},
        {PredefinedKey::LocalMachine, R"(SOFTWARE\WOW6432Node\Vendor)", read | key_access::wow64_32key, "32"},
        {PredefinedKey::LocalMachine, R"(SOFTWARE\OnlyIn64)", read, ""},
        {PredefinedKey::LocalMachine, R"(SOFTWARE\OnlyIn64)", read | key_access::wow64_32key, "", 2},
        {PredefinedKey::LocalMachine, R"(SYSTEM\CurrentControlSet\Services\WSearch)", read | key_access::wow64_32key, ""},
        {PredefinedKey::CurrentUser, R"(Software\Classes\Local Settings)", read | key_access::wow64_32key, ""},
        {PredefinedKey::CurrentUser, R"(Software\Vendor)", read, "", 2},
        {PredefinedKey::LocalMachine, R"(SOFTWARE\Vendor\Missing)", read, "", 2},
    };
    for (const auto& c : cases) {
        auto key = registry()->open_key(c.root, c.path, c.access);
        if (c.code) {
            ASSERT_FALSE(key) << c.path;
            EXPECT_EQ(key.error().windows_code, c.code) << c.path;
            continue;
        }
        ASSERT_TRUE(key) << c.path << " " << c.access;
        // An empty view_value stands for "error 2": the key opened, but holds no View. This also
        // shows that the open did not end up in one of the Vendor keys.
        EXPECT_EQ(read_text(*key, "View"), c.view_value.empty() ? "error 2" : c.view_value) << c.path << " " << c.access;
    }

    // A relative open keeps the parent's view unless it names one itself.
    auto software32 = registry()->open_key(PredefinedKey::LocalMachine, "SOFTWARE", key_access::read | key_access::wow64_32key);
    ASSERT_TRUE(software32);
    auto inherited = registry()->open_key(*software32, "Vendor", key_access::read);
    ASSERT_TRUE(inherited);
    EXPECT_EQ(read_text(*inherited, "view"), "32");
    // The child is not simply looked up below the parent's real location, WOW6432Node, which would
    // give "32". The explicit flag takes the same relative name back to the 64-bit tree.
    auto explicit64 = registry()->open_key(*software32, "Vendor", key_access::read | key_access::wow64_64key);
    ASSERT_TRUE(explicit64);
    EXPECT_EQ(read_text(*explicit64, "View"), "64");
}

TEST_F(EmulatedRegistryTest, NamesKeepTheirCaseAndUnpairedSurrogatesEnumerateInUpperCaseOrder) {
    const std::string lone_high = quillfern::core::shared::unicode::from_utf16(std::u16string{u'A', char16_t(0xD800)});
    machine.update_document([&](json& document) {
        // Where utf16Name is given, the member name "x" is a mere placeholder and the listed units
        // are the real name: 0x41, 0xD800 is "A" and a lone high surrogate. Numbers are used
        // because nlohmann::json by default refuses to serialise strings that are not valid UTF-8.
        document["registry"]["HKLM"]["subkeys"]["SOFTWARE\\Names"] = {
            {"subkeys", {{"beta", json::object()}, {"Alpha", json::object()}, {"x", {{"utf16Name", {0x41, 0xD800}}}}, {"GAMMA", json::object()}}},
            {"values", {{"x", {{"utf16Name", {0x76, 0xDC00}}, {"data", "surrogate"}}}}},
        };
    });
    auto key = registry()->open_key(PredefinedKey::LocalMachine, R"(software\names)", key_access::read);
    ASSERT_TRUE(key);
    std::vector<std::string> names;
    // The loop has no count to rely on and ends at the first error, whatever its code, so a wrong
    // code fails the test without looping forever.
    for (std::uint32_t i = 0;; ++i) {
        auto entry = registry()->enum_key(*key, i, 256);
        if (!entry) {
            EXPECT_EQ(entry.error().windows_code, registry_error::no_more_items);
            break;
        }
        names.push_back(entry->name);
    }
    // Compared in upper case, "beta" comes before "GAMMA", although a plain comparison would put
    // "G" (0x47) before "b" (0x62). "Alpha" precedes the surrogate name because its second unit,
    // "L" (0x4C), is below 0xD800. The names come back in their stored case.
    EXPECT_EQ(names, (std::vector<std::string>{"Alpha", lone_high, "beta", "GAMMA"}));

    // "A" takes one byte in the converted string, so substr(1) is the encoded surrogate alone. The
    // name differs from the stored one in the case of its letter and must still match.
    auto surrogate_key = registry()->open_key(*key, std::string("a") + lone_high.substr(1), key_access::read);
    EXPECT_TRUE(surrogate_key);
    const std::string value_name = quillfern::core::shared::unicode::from_utf16(std::u16string{u'V', char16_t(0xDC00)});
    EXPECT_EQ(read_text(*key, value_name), "surrogate");
    // Three units are the exact fit: "v", the surrogate and the NUL. The name comes back with the
    // stored small "v", though the lookup above used a capital one.
    auto value = registry()->enum_value(*key, 0, 3, 4096);
    ASSERT_TRUE(value);
    EXPECT_EQ(value->name, quillfern::core::shared::unicode::from_utf16(std::u16string{u'v', char16_t(0xDC00)}));
    EXPECT_EQ(registry()->enum_value(*key, 1, 256, 4096).error().windows_code, registry_error::no_more_items);
}

TEST_F(EmulatedRegistryTest, TypedValuesAreTheBytesWindowsStores) {
    machine.update_document([&](json& document) {
        // A bare string becomes REG_SZ, an array of strings REG_MULTI_SZ and an integer REG_DWORD;
        // other types are named in an object, by name or by number. dataHex gives the stored bytes
        // as they are, which allows data that does not fit its type, such as a three-byte
        // REG_DWORD or a REG_SZ without its NUL.
        document["registry"]["HKLM"]["subkeys"]["SOFTWARE\\Types"]["values"] = {
            {"sz", "ab"},
            {"expand", {{"type", "REG_EXPAND_SZ"}, {"data", "%A%"}}},
            {"multi", {"a", "b"}},
            {"dword", 258},
            {"negative", -1},
            {"big", {{"type", "REG_DWORD_BIG_ENDIAN"}, {"data", 258}}},
            {"qword", {{"type", "REG_QWORD"}, {"data", 4294967296ULL}}},
            {"binary", {{"type", "REG_BINARY"}, {"data", "00ff10"}}},
            {"odd", {{"type", "REG_DWORD"}, {"dataHex", "010203"}}},
            {"unterminated", {{"type", 1}, {"dataHex", "6100"}}},
            {"", "default value"},
        };
    });
    struct Case {
        const char* name;
        std::uint32_t type;
        std::vector<std::byte> data;
    };
    // 258 is 0x0102, so a REG_DWORD stores 2, 1, 0, 0 and the big-endian type 0, 0, 1, 2.
    // 4294967296 is 2 to the power of 32 and sets the fifth byte of the REG_QWORD. In "multi" each
    // string has its own NUL and one more ends the list: ten bytes for "a" and "b".
    const Case cases[] = {
        {"sz", registry_type::sz, bytes({'a', 0, 'b', 0, 0, 0})},
        {"EXPAND", registry_type::expand_sz, bytes({'%', 0, 'A', 0, '%', 0, 0, 0})},
        {"multi", registry_type::multi_sz, bytes({'a', 0, 0, 0, 'b', 0, 0, 0, 0, 0})},
        {"dword", registry_type::dword, bytes({2, 1, 0, 0})},
        {"negative", registry_type::dword, bytes({0xff, 0xff, 0xff, 0xff})},
        {"big", registry_type::dword_big_endian, bytes({0, 0, 1, 2})},
        {"qword", registry_type::qword, bytes({0, 0, 0, 0, 1, 0, 0, 0})},
        {"binary", registry_type::binary, bytes({0, 0xff, 0x10})},
        {"odd", registry_type::dword, bytes({1, 2, 3})},
        {"unterminated", registry_type::sz, bytes({'a', 0})},
        {"", registry_type::sz, bytes({'d', 0, 'e', 0, 'f', 0, 'a', 0, 'u', 0, 'l', 0, 't', 0, ' ', 0, 'v', 0, 'a', 0, 'l', 0, 'u', 0, 'e', 0, 0, 0})},
    };
    auto key = registry()->open_key(PredefinedKey::LocalMachine, R"(SOFTWARE\Types)", key_access::read);
    ASSERT_TRUE(key);
    for (const auto& c : cases) {
        // 64 bytes exceed the longest data in the table, 28 bytes for "default value" and its NUL,
        // so a status other than 0 cannot be blamed on the buffer.
        auto value = registry()->query_value(*key, c.name, 64);
        ASSERT_TRUE(value) << c.name;
        EXPECT_EQ(value->status, 0u) << c.name;
        EXPECT_EQ(value->type, c.type) << c.name;
        EXPECT_EQ(value->size, c.data.size()) << c.name;
        EXPECT_EQ(value->data, c.data) << c.name;
    }
    EXPECT_EQ(registry()->query_value(*key, "absent", 64).error().windows_code, registry_error::file_not_found);
}

TEST_F(EmulatedRegistryTest, SmallBuffersAnswerMoreDataWithTheSizeNeeded) {
    auto key = registry()->open_key(PredefinedKey::LocalMachine, R"(SOFTWARE\Vendor)", key_access::read);
    ASSERT_TRUE(key);
    auto size_only = registry()->query_value(*key, "View", std::nullopt);  // no buffer: type and size
    ASSERT_TRUE(size_only);
    EXPECT_EQ(size_only->status, 0u);
    EXPECT_EQ(size_only->size, 6u);
    EXPECT_TRUE(size_only->data.empty());
    // The data of "64" is two units and a NUL, six bytes, so five is one too few. The call still
    // succeeds: the shortage is in the status, size tells how much to ask for, and no partial data
    // is handed out.
    auto too_small = registry()->query_value(*key, "View", 5);
    ASSERT_TRUE(too_small);
    EXPECT_EQ(too_small->status, registry_error::more_data);
    EXPECT_EQ(too_small->size, 6u);
    EXPECT_TRUE(too_small->data.empty());
    auto fits = registry()->query_value(*key, "View", 6);
    ASSERT_TRUE(fits);
    EXPECT_EQ(text_of(*fits), "64");

    auto software = registry()->open_key(PredefinedKey::LocalMachine, "SOFTWARE", key_access::read);
    ASSERT_TRUE(software);
    // "Denied" is the first subkey: six units and the NUL.
    EXPECT_EQ(registry()->enum_key(*software, 0, 6).error().windows_code, registry_error::more_data);
    // Name buffers are counted in UTF-16 units with the NUL, not in bytes, and a short one is a
    // failed result without a size, unlike query_value above.
    EXPECT_EQ(registry()->enum_key(*software, 0, 7)->name, "Denied");
    EXPECT_EQ(registry()->enum_value(*key, 0, 4, 64).error().windows_code, registry_error::more_data);  // "View" and its NUL
}

TEST_F(EmulatedRegistryTest, KeyInformationCountsAndLastWriteTime) {
    machine.update_document([&](json& document) {
        document["registry"]["HKLM"]["subkeys"]["SOFTWARE\\Info"] = {
            {"lastWrite", 133000000000000000ULL},
            {"values", {{"Name", "abcdef"}, {"LongerName", 1}}},
            {"subkeys", {{"one", json::object()}, {"three", json::object()}}},
        };
    });
    auto key = registry()->open_key(PredefinedKey::LocalMachine, R"(SOFTWARE\Info)", key_access::read);
    ASSERT_TRUE(key);
    auto info = registry()->query_info_key(*key);
    ASSERT_TRUE(info);
    EXPECT_EQ(info->subkeys, 2u);
    EXPECT_EQ(info->max_subkey_length, 5u);
    EXPECT_EQ(info->values, 2u);
    EXPECT_EQ(info->max_value_name_length, 10u);
    // "abcdef" takes six units and a NUL, 14 bytes, more than the four of the REG_DWORD. Data
    // sizes include the terminator, while the name lengths above do not: "three" counts 5 and
    // "LongerName" 10.
    EXPECT_EQ(info->max_value_data_size, 14u);
    EXPECT_EQ(info->last_write_time, 133000000000000000ULL);
    auto one = registry()->open_key(*key, "one", key_access::read);
    ASSERT_TRUE(one);
    // A key without lastWrite gets the default time; it does not take over the time of its parent.
    EXPECT_EQ(registry()->query_info_key(*one)->last_write_time, default_key_last_write);
    EXPECT_EQ(registry()->enum_key(*key, 0, 256)->last_write_time, default_key_last_write);
}

TEST_F(EmulatedRegistryTest, InjectedFaultsFailTheNamedKeyAndCall) {
    // A rule names one operation and one full path with the root spelled out. The open below
    // writes the path in lower case and is still caught.
    machine.faults().add(FaultRule::fail("reg_open_key", R"(HKEY_LOCAL_MACHINE\SOFTWARE\Denied)", 5));
    machine.faults().add(FaultRule::fail("reg_enum_key", R"(HKEY_LOCAL_MACHINE\SOFTWARE\WOW6432Node)", 5));
    auto denied = registry()->open_key(PredefinedKey::LocalMachine, R"(software\denied)", key_access::read);
    ASSERT_FALSE(denied);
    EXPECT_EQ(denied.error().windows_code, registry_error::access_denied);

    // The 32-bit view's key is the one named by its real path.
    auto software32 = registry()->open_key(PredefinedKey::LocalMachine, "SOFTWARE", key_access::read | key_access::wow64_32key);
    auto software64 = registry()->open_key(PredefinedKey::LocalMachine, "SOFTWARE", key_access::read);
    ASSERT_TRUE(software32 && software64);
    // Both handles were opened as "SOFTWARE", but the 32-bit one really is SOFTWARE\WOW6432Node,
    // the path in the rule. query_info_key on the same handle passes because the rule covers
    // reg_enum_key alone.
    EXPECT_EQ(registry()->enum_key(*software32, 0, 256).error().windows_code, registry_error::access_denied);
    EXPECT_TRUE(registry()->enum_key(*software64, 0, 256));
    EXPECT_TRUE(registry()->query_info_key(*software32));

    // The document's own fault rules reach other processes too.
    machine.update_document([](json& document) {
        document["faults"] = {{{"operation", "reg_query_value"}, {"path", R"(HKEY_LOCAL_MACHINE\SOFTWARE\Vendor)"}, {"code", 5}}};
    });
    // The rule names reg_query_value, so opening the key still works and the failure appears at
    // the query.
    auto vendor = registry()->open_key(PredefinedKey::LocalMachine, R"(SOFTWARE\Vendor)", key_access::read);
    ASSERT_TRUE(vendor);
    EXPECT_EQ(registry()->query_value(*vendor, "View", 64).error().windows_code, registry_error::access_denied);
}

TEST_F(EmulatedRegistryTest, WritesOfOtherProcessesAreSeenByOpenKeys) {
    // The same registry object and key handle are kept through both rewrites, since a fresh
    // registry() or open_key call could hide stale contents.
    auto registry_before = registry();
    auto key = registry_before->open_key(PredefinedKey::LocalMachine, R"(SOFTWARE\Vendor)", key_access::read);
    ASSERT_TRUE(key);
    EXPECT_EQ(read_text(*key, "View"), "64");

    // Writes the whole document to its path without going through update_document, as another
    // process would. The atomic write keeps a reader from meeting half a file. ASSERT_TRUE leaves
    // this lambda alone, not the test around it.
    auto rewrite = [&](const std::function<void(json&)>& change) {
        json document = machine.document();
        change(document);
        ASSERT_TRUE(quillfern::core::shared::host_files::write_file_atomically(machine.document_path(), document.dump(), 0600));
    };
    rewrite([](json& d) {
        d["registry"]["HKLM"]["subkeys"]["SOFTWARE\\Vendor"]["values"]["View"] = "changed";
        d["registry"]["HKLM"]["subkeys"]["SOFTWARE\\Vendor\\New"] = json::object();
    });
    EXPECT_EQ(read_text(*key, "View"), "changed");
    EXPECT_EQ(registry_before->enum_key(*key, 0, 256)->name, "New");

    rewrite([](json& d) {
        // Both entries have to go: a remaining SOFTWARE\Vendor\New would imply its parent, and
        // Vendor would still exist.
        d["registry"]["HKLM"]["subkeys"].erase("SOFTWARE\\Vendor");
        d["registry"]["HKLM"]["subkeys"].erase("SOFTWARE\\Vendor\\New");
    });
    // The old handle answers that its key was deleted, whereas a new open of the same path finds
    // nothing and answers file_not_found.
    EXPECT_EQ(registry_before->query_value(*key, "View", 64).error().windows_code, registry_error::key_deleted);
    EXPECT_EQ(registry_before->open_key(PredefinedKey::LocalMachine, R"(SOFTWARE\Vendor)", key_access::read).error().windows_code,
              registry_error::file_not_found);
}

TEST(EmulatedRegistryDocument, MalformedSectionsAreRefused) {
    // Each row breaks one rule: an unaccepted root, an unknown type name, text for a REG_DWORD,
    // 4294967296 as one more than 32 bits can hold, an odd number of hex digits, 70000 as a unit
    // above 65535, and a negative time.
    const json broken[] = {
        {{"HKEY_USERS", json::object()}},
        {{"HKLM", {{"values", {{"x", {{"type", "REG_WRONG"}}}}}}}},
        {{"HKLM", {{"values", {{"x", {{"type", "REG_DWORD"}, {"data", "text"}}}}}}}},
        {{"HKLM", {{"values", {{"x", {{"type", "REG_DWORD"}, {"data", 4294967296ULL}}}}}}}},
        {{"HKLM", {{"values", {{"x", {{"type", "REG_BINARY"}, {"data", "abc"}}}}}}}},
        {{"HKLM", {{"subkeys", {{"x", {{"utf16Name", {70000}}}}}}}}},
        {{"HKLM", {{"lastWrite", -1}}}},
    };
    for (const auto& section : broken) EXPECT_FALSE(parse_registry_section(section)) << section.dump();
    // A null section is accepted, so a machine needs no registry entry in its document.
    EXPECT_TRUE(parse_registry_section(json()));
}

TEST(EmulatedRegistryDocument, ACorruptSectionFailsEveryCallWithBadDatabase) {
    SandboxMachine::Options options;
    // A number where the values object belongs. The machine is still constructed, and the damage
    // shows when the registry is first used. The fixture is not used here because it always brings
    // the valid sample.
    options.extra_sections["registry"] = {{"HKLM", {{"values", 3}}}};
    SandboxMachine machine(options);
    auto key = registry()->open_key(PredefinedKey::LocalMachine, "", key_access::read);
    ASSERT_FALSE(key);
    EXPECT_EQ(key.error().windows_code, registry_corrupt);
}

}  // namespace

}  // namespace emulated_registry_test
