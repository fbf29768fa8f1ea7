// Registry writes on the emulated machine: keys created with their ancestors, values set and
// deleted, trees deleted, the classes root over both hives, the elevation rule for the machine
// and the policy trees, write faults, and a write seen by the next read through the document.
#include "core/shared/unicode.hpp"
#include "platform/win32/emulated/emulated_registry.hpp"
#include "platform/win32/emulated/faults.hpp"
#include "platform/win32/machine.hpp"
#include "tests/support/sandbox_machine.hpp"

#include <gtest/gtest.h>

#include <fstream>

namespace registry_writes_test {

using namespace quillfern::platform::win32;
using namespace quillfern::platform::win32::emulated;
using quillfern::tests::SandboxMachine;
using nlohmann::json;

namespace {

// Drives the registry calls of the emulated machine against a small seeded document and checks
// both the results and the Windows error codes. Each test has its own SandboxMachine, filled from
// options(), and reaches its registry through registry(), which takes no machine as an argument.
// Most results are read back through text(), which opens the key afresh instead of reusing the
// handle that wrote. Elevation is a section of the same document, so a test switches it with
// update_document between two calls, and faults are added to the machine in the same way.
constexpr std::uint32_t read_write = key_access::read | key_access::set_value | key_access::delete_access;

// Gives the bytes of a REG_SZ value: each UTF-16 unit low byte first, then a NUL unit of two zero
// bytes. "x" becomes 78 00 00 00.
std::vector<std::byte> utf16z(std::string_view text) {
    std::vector<std::byte> out;
    for (char16_t unit : quillfern::core::shared::unicode::to_utf16(text)) {
        out.push_back(static_cast<std::byte>(unit & 0xFF));
        out.push_back(static_cast<std::byte>(unit >> 8));
    }
    out.insert(out.end(), 2, std::byte{0});
    return out;
}

// The seed puts .log under the classes of both hives with different values and .txt under the
// machine's only, so a read through the classes root tells by its text which hive answered.
struct RegistryWritesTest : ::testing::Test {
    // Runs while the machine member is being initialised, so it is static and uses nothing of the
    // fixture.
    static SandboxMachine::Options options() {
        SandboxMachine::Options o;
        // A whole path may stand as one name under "subkeys"; the keys on the way, such as
        // Software\Vendor, can then be opened too.
        o.extra_sections["registry"] = {
            {"HKLM", {{"subkeys", {{R"(SOFTWARE\Classes\.txt)", {{"values", {{"", "txtfile"}}}}},
                                   {R"(SOFTWARE\Classes\.log)", {{"values", {{"", "machine"}}}}}}}}},
            {"HKCU", {{"subkeys", {{R"(Software\Classes\.log)", {{"values", {{"", "user"}}}}},
                                   {R"(Software\Vendor\Tree\Inner)", {{"values", {{"A", "1"}}}}}}}}},
        };
        return o;
    }
    SandboxMachine machine{options()};

    // Reads a value as text, or says which step failed and with which code, so that one comparison
    // covers both outcomes: "no key 2" means the open failed with 2, "no value 2" that the key was
    // there but the value was not. An error without a Windows code shows as 0.
    std::string text(PredefinedKey root, std::string_view path, std::string_view name) {
        auto key = registry()->open_key(root, path, key_access::read);
        if (!key) return "no key " + std::to_string(key.error().windows_code.value_or(0));
        auto value = registry()->query_value(*key, name, 4096);
        if (!value) return "no value " + std::to_string(value.error().windows_code.value_or(0));
        std::u16string units;
        // Joins two bytes to a unit, low byte first, and leaves out an odd last byte. The NULs at
        // the end are dropped afterwards, so a value compares equal whether or not it was stored
        // with its terminator.
        for (std::size_t i = 0; i + 1 < value->data.size(); i += 2)
            units.push_back(static_cast<char16_t>(std::to_integer<int>(value->data[i]) | (std::to_integer<int>(value->data[i + 1]) << 8)));
        while (!units.empty() && units.back() == u'\0') units.pop_back();
        return quillfern::core::shared::unicode::from_utf16(units);
    }
};

TEST_F(RegistryWritesTest, CreatesKeysWithAncestorsSetsAndDeletesValues) {
    // None of New, Deep and Key is in the seed, so one call has to make all three levels.
    auto created = registry()->create_key(PredefinedKey::CurrentUser, R"(Software\New\Deep\Key)", read_write);
    ASSERT_TRUE(created);
    EXPECT_TRUE(created->created);
    ASSERT_TRUE(registry()->set_value(created->key, "Name", registry_type::sz, utf16z("value")));
    // Both the path and the value name are spelt in another case than they were written in, so the
    // lookup has to ignore case.
    EXPECT_EQ(text(PredefinedKey::CurrentUser, R"(SOFTWARE\NEW\deep\key)", "NAME"), "value");
    // A second set keeps the name's case and replaces the data.
    ASSERT_TRUE(registry()->set_value(created->key, "NAME", registry_type::sz, utf16z("other")));
    auto listed = registry()->enum_value(created->key, 0, 100, 100);
    ASSERT_TRUE(listed);
    EXPECT_EQ(listed->name, "Name");
    EXPECT_EQ(text(PredefinedKey::CurrentUser, R"(Software\New\Deep\Key)", "Name"), "other");

    // Creating a key that exists opens it; only the created flag tells the two outcomes apart.
    auto again = registry()->create_key(PredefinedKey::CurrentUser, R"(Software\New\Deep\Key)", read_write);
    ASSERT_TRUE(again);
    EXPECT_FALSE(again->created);

    // The value is stored as "Name" and is deleted under another case. The second deletion then
    // finds nothing and reports 2, file not found.
    ASSERT_TRUE(registry()->delete_value(created->key, "name"));
    auto missing = registry()->delete_value(created->key, "name");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().windows_code, 2u);

    // The write is in the document another process reads.
    std::ifstream in(machine.document_path());
    json document = json::parse(in);
    // The document spells the root in full and nests one level for each key, although the seed
    // used "HKCU" and joined paths.
    EXPECT_TRUE(document["registry"]["HKEY_CURRENT_USER"]["subkeys"]["Software"]["subkeys"]["New"].is_object());
}

TEST_F(RegistryWritesTest, AKeyOpenedForReadingCannotBeWrittenAndTreesGo) {
    // The key lies in the user's own hive outside the policy trees, so elevation plays no part
    // here: the refusals with 5 come from the rights this handle was opened with.
    auto readonly = registry()->open_key(PredefinedKey::CurrentUser, R"(Software\Vendor)", key_access::read);
    ASSERT_TRUE(readonly);
    EXPECT_EQ(registry()->set_value(*readonly, "x", registry_type::sz, utf16z("x")).error().windows_code, 5u);
    EXPECT_EQ(registry()->delete_tree(*readonly, "Tree").error().windows_code, 5u);

    auto vendor = registry()->open_key(PredefinedKey::CurrentUser, R"(Software\Vendor)", read_write);
    ASSERT_TRUE(vendor);
    // Tree still has the subkey Inner; the call removes both, where deleting a single key would
    // not be enough.
    ASSERT_TRUE(registry()->delete_tree(*vendor, "Tree"));
    EXPECT_EQ(text(PredefinedKey::CurrentUser, R"(Software\Vendor\Tree\Inner)", "A"), "no key 2");
    // The handle has the right to delete this time, so the answer is 2 for a missing key and not 5
    // as above.
    EXPECT_EQ(registry()->delete_tree(*vendor, "Tree").error().windows_code, 2u);
    // Only the named subtree goes; the key the handle stands on remains.
    EXPECT_TRUE(registry()->open_key(PredefinedKey::CurrentUser, R"(Software\Vendor)", key_access::read));
}

TEST_F(RegistryWritesTest, TheMachineAndThePolicyTreesNeedElevation) {
    struct Case {
        PredefinedKey root;
        std::string path;
    };
    // The seed holds none of these keys, so it is the creation of a new key that gets refused. The
    // two policy paths show that a place in the user's own hive does not help.
    for (const Case& c : {Case{PredefinedKey::LocalMachine, R"(SOFTWARE\Vendor)"},
                          Case{PredefinedKey::CurrentUser, R"(Software\Policies\Vendor)"},
                          Case{PredefinedKey::CurrentUser, R"(Software\Microsoft\Windows\CurrentVersion\Policies\Explorer\Run)"}}) {
        auto created = registry()->create_key(c.root, c.path, read_write);
        ASSERT_FALSE(created) << c.path;
        EXPECT_EQ(created.error().windows_code, 5u) << c.path;
    }
    // The open machine takes up the change at once: the create that failed with 5 above succeeds
    // in the next call.
    machine.update_document([](json& document) { document["elevation"] = {{"elevated", true}}; });
    // The 32-bit view redirects SOFTWARE\Vendor to SOFTWARE\WOW6432Node\Vendor. The open below
    // asks without that flag, so it names the place where the key really is.
    auto created = registry()->create_key(PredefinedKey::LocalMachine, R"(SOFTWARE\Vendor)", read_write | key_access::wow64_32key);
    ASSERT_TRUE(created);
    EXPECT_TRUE(registry()->open_key(PredefinedKey::LocalMachine, R"(SOFTWARE\WOW6432Node\Vendor)", key_access::read));
}

// A standard user's token may read the machine's keys and the policy trees but not change them:
// an unelevated open (or create of an existing key) that asks for any right to change the key is
// refused at once, before any write; the key's existence is answered first.
TEST_F(RegistryWritesTest, AnUnelevatedOpenOfAProtectedKeyForChangingIsRefused) {
    // The policy key is written straight into the document, because creating it through the
    // registry would need the elevation this test starts without.
    machine.update_document([](json& document) {
        document["registry"]["HKCU"]["subkeys"][R"(Software\Policies\Vendor)"] = {{"values", {{"Rule", "1"}}}};
    });
    struct Key {
        PredefinedKey root;
        const char* path;
        bool protected_key;
    };
    const Key keys[] = {
        {PredefinedKey::LocalMachine, R"(SOFTWARE\Classes\.txt)", true},
        {PredefinedKey::ClassesRoot, ".txt", true},  // the machine's key, seen through the classes root
        {PredefinedKey::CurrentUser, R"(Software\Policies\Vendor)", true},
        {PredefinedKey::CurrentUser, R"(Software\Vendor\Tree)", false},
        {PredefinedKey::ClassesRoot, ".log", false},  // the user's own key
    };
    // Each mask is asked for on its own, so every single right, and each combined or generic one,
    // has to be enough for a refusal.
    const std::uint32_t changing[] = {key_access::set_value, key_access::create_sub_key, key_access::delete_access,
                                      key_access::write, 0xF003F /* KEY_ALL_ACCESS */, 0x40000000 /* GENERIC_WRITE */};
    // The opens below write nothing, so both rounds meet the same keys and differ in elevation
    // alone.
    for (bool elevated : {false, true}) {
        machine.update_document([&](json& document) { document["elevation"] = {{"elevated", elevated}}; });
        for (const auto& key : keys) {
            // Both conditions are needed: the user's own keys open for changing in either round,
            // and protected ones as soon as the machine is elevated.
            const bool refused = key.protected_key && !elevated;
            SCOPED_TRACE(std::string(key.path) + (elevated ? " elevated" : " unelevated"));
            EXPECT_TRUE(registry()->open_key(key.root, key.path, key_access::read));
            // The key exists, so this amounts to an open, and asking only to read is allowed even
            // on a protected key.
            EXPECT_TRUE(registry()->create_key(key.root, key.path, key_access::read));
            for (std::uint32_t access : changing) {
                auto opened = registry()->open_key(key.root, key.path, access);
                EXPECT_EQ(opened.has_value(), !refused) << std::hex << access;
                if (refused) {
                    EXPECT_EQ(opened.error().windows_code, registry_error::access_denied) << std::hex << access;
                }
            }
            // A mixed request is refused as a whole; the read part does not yield a handle with
            // fewer rights.
            auto created = registry()->create_key(key.root, key.path, key_access::read | key_access::set_value);
            EXPECT_EQ(created.has_value(), !refused);
            if (refused) {
                EXPECT_EQ(created.error().windows_code, registry_error::access_denied);
            }
        }
        // A key that is not there is not there, whatever is asked.
        EXPECT_EQ(registry()->open_key(PredefinedKey::LocalMachine, R"(SOFTWARE\Missing)", key_access::set_value).error().windows_code,
                  registry_error::file_not_found);
    }
    // The value the refused opens could have changed is unchanged.
    EXPECT_EQ(text(PredefinedKey::LocalMachine, R"(SOFTWARE\Classes\.txt)", ""), "txtfile");
}

TEST_F(RegistryWritesTest, TheClassesRootShowsTheUsersKeysOverTheMachines) {
    // .log is in both hives and the user's value wins; .txt is only in the machine's and shows
    // through; .none is in neither.
    EXPECT_EQ(text(PredefinedKey::ClassesRoot, ".log", ""), "user");
    EXPECT_EQ(text(PredefinedKey::ClassesRoot, ".txt", ""), "txtfile");
    EXPECT_EQ(text(PredefinedKey::ClassesRoot, ".none", ""), "no key 2");
    // A new key whose parent is only the machine's goes there, which needs elevation.
    EXPECT_EQ(registry()->create_key(PredefinedKey::ClassesRoot, ".new", read_write).error().windows_code, 5u);
    // .log exists in the user's hive, so its new subkey is made there and needs no elevation,
    // unlike .new, which has no such parent.
    auto below_user = registry()->create_key(PredefinedKey::ClassesRoot, R"(.log\ShellNew)", read_write);
    ASSERT_TRUE(below_user);
    EXPECT_TRUE(registry()->open_key(PredefinedKey::CurrentUser, R"(Software\Classes\.log\ShellNew)", key_access::read));
}

TEST_F(RegistryWritesTest, WriteFaultsAndEnumerationFaultsAtAnIndex) {
    // A rule matches an operation together with a full path, here the key's path followed by the
    // value's name. That is why "Blocked" fails with 1392 while "Free" can be set through the same
    // handle.
    machine.faults().add(FaultRule::fail("reg_set_value", R"(HKEY_CURRENT_USER\Software\Vendor\Blocked)", 1392));
    auto vendor = registry()->open_key(PredefinedKey::CurrentUser, R"(Software\Vendor)", read_write);
    ASSERT_TRUE(vendor);
    EXPECT_EQ(registry()->set_value(*vendor, "Blocked", registry_type::sz, utf16z("x")).error().windows_code, 1392u);
    ASSERT_TRUE(registry()->set_value(*vendor, "Free", registry_type::sz, utf16z("x")));
    // Together with "Free" this gives the key two values, so index 1 exists and only the fault can
    // make reading it fail.
    ASSERT_TRUE(registry()->set_value(*vendor, "Second", registry_type::sz, utf16z("y")));
    // after(1) lets one matching call pass: index 0 is read, and the next call, for index 1, fails
    // with 1009.
    machine.faults().add(FaultRule::fail("reg_enum_value", R"(HKEY_CURRENT_USER\Software\Vendor)", 1009).after(1));
    EXPECT_TRUE(registry()->enum_value(*vendor, 0, 100, 100));
    EXPECT_EQ(registry()->enum_value(*vendor, 1, 100, 100).error().windows_code, 1009u);
    // This user could otherwise create a key here, so the 5 comes from the rule and not from the
    // elevation check.
    machine.faults().add(FaultRule::fail("reg_create_key", R"(HKEY_CURRENT_USER\Software\Made)", 5));
    EXPECT_EQ(registry()->create_key(PredefinedKey::CurrentUser, R"(Software\Made)", read_write).error().windows_code, 5u);
}

}  // namespace

}  // namespace registry_writes_test
