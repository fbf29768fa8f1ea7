// Windows Installer on the emulated machine: enumeration by product and context (1610 at the
// index of an unreadable registration), product states for the current user, and the two-call
// size protocol of product properties.
#include "platform/win32/emulated/emulated_installer.hpp"
#include "platform/win32/machine.hpp"
#include "tests/support/sandbox_machine.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>

namespace emulated_installer_test {

using namespace quillfern::platform::win32;
using namespace quillfern::platform::win32::emulated;
using quillfern::tests::SandboxMachine;
using nlohmann::json;

namespace {

// The codes are repeated digits so that a failure message shows at once which registration it
// concerns. The last one has no registration in options(), and the tests rely on that.
constexpr const char* machine_product = "{11111111-1111-1111-1111-111111111111}";
constexpr const char* user_product = "{22222222-2222-2222-2222-222222222222}";
constexpr const char* other_user_product = "{33333333-3333-3333-3333-333333333333}";
constexpr const char* both_contexts = "{44444444-4444-4444-4444-444444444444}";
constexpr const char* advertised = "{55555555-5555-5555-5555-555555555555}";
constexpr const char* unknown = "{66666666-6666-6666-6666-666666666666}";

// The order of the products matters, because enumeration indexes follow it. Seen through the
// machine context alone, index 0 is machine_product, index 1 the unreadable registration of
// both_contexts and index 2 the advertised product. Inserting a machine registration before these
// shifts the indexes that the enumeration test uses.
SandboxMachine::Options options() {
    SandboxMachine::Options o;
    // A context may be given as a word or as a number: the 2 of other_user_product comes back as
    // the same context value as the "userUnmanaged" of user_product. Registrations without a
    // userSid in a user context belong to currentUserSid.
    o.extra_sections["installer"] = {
        {"currentUserSid", "S-1-5-21-1000"},
        {"products",
         {
             {{"productCode", machine_product}, {"context", "machine"}, {"properties", {{"ProductIcon", R"(C:\Windows\Installer\icon.ico)"}}}},
             {{"productCode", user_product}, {"context", "userUnmanaged"}},
             {{"productCode", other_user_product}, {"context", 2}, {"userSid", "S-1-5-21-2000"}},
             {{"productCode", both_contexts}, {"context", "userManaged"}},
             {{"productCode", both_contexts}, {"context", "machine"}, {"enumerationError", 1610}},
             {{"productCode", advertised}, {"context", "machine"}, {"state", 1}},
         }},
    };
    return o;
}

// Every registration the enumeration yields until it stops, and the code it stopped with.
std::pair<std::vector<std::pair<std::string, std::uint32_t>>, std::uint32_t> enumerate(std::string_view product, std::string_view sid,
                                                                                      std::uint32_t contexts) {
    // The list is returned together with the code because registrations found before an error
    // still count: for both_contexts the result is one entry and 1610.
    std::vector<std::pair<std::string, std::uint32_t>> found;
    // There is no upper bound on the index, so the loop depends on the enumeration reporting an
    // error once it has run past the last match.
    for (std::uint32_t index = 0;; ++index) {
        auto product_entry = installer()->enum_products_ex(product, sid, contexts, index);
        // An error that carries no Windows code becomes 0. No case expects 0 as its end, so such
        // an error fails the comparison instead of passing for a normal stop.
        if (!product_entry) return {found, product_entry.error().windows_code.value_or(0)};
        found.emplace_back(product_entry->product_code, product_entry->context);
    }
}

TEST(EmulatedInstaller, EnumeratesByProductContextAndUser) {
    // installer() takes no machine as an argument, so the sandbox has to exist before the first
    // call and stay alive until the last one.
    SandboxMachine machine(options());
    using Found = std::vector<std::pair<std::string, std::uint32_t>>;
    // The first three fields are the filter handed to the enumeration. An empty product matches
    // every product, and an empty sid means the current user's registrations together with the
    // machine's.
    struct Case {
        const char* product;
        const char* sid;
        std::uint32_t contexts;
        Found found;
        std::uint32_t end;
    };
    // Contexts are bits: 1 is user managed, 2 user unmanaged and 4 machine. A listing that runs
    // out of matches ends with 259. Masks 0 and 8 select none of the three and are refused with 87
    // before anything is listed. The unreadable registration stops a listing only when the mask
    // includes its context, so both_contexts ends with 1610 for all contexts but with 259 for user
    // managed alone.
    const Case cases[] = {
        {machine_product, "", msi_context::all, {{machine_product, 4}}, 259},
        {"{11111111-1111-1111-1111-111111111111}", "", msi_context::user_managed | msi_context::user_unmanaged, {}, 259},
        {user_product, "", msi_context::all, {{user_product, 2}}, 259},
        {other_user_product, "", msi_context::all, {}, 259},                            // another user's
        {other_user_product, "s-1-1-0", msi_context::all, {{other_user_product, 2}}, 259},  // every user
        {both_contexts, "", msi_context::all, {{both_contexts, 1}}, 1610},               // the second one is unreadable
        {both_contexts, "", msi_context::user_managed, {{both_contexts, 1}}, 259},
        {unknown, "", msi_context::all, {}, 259},
        {"", "", msi_context::machine, {{machine_product, 4}}, 1610},
        {machine_product, "", 0, {}, 87},
        {machine_product, "", 8, {}, 87},
    };
    for (const auto& c : cases) {
        auto [found, end] = enumerate(c.product, c.sid, c.contexts);
        // The mask is printed next to the product because several rows share a product and differ
        // only in their contexts.
        EXPECT_EQ(found, c.found) << c.product << " " << c.contexts;
        EXPECT_EQ(end, c.end) << c.product << " " << c.contexts;
    }
    // The registration after the unreadable one is still reached by its own index.
    auto after = installer()->enum_products_ex("", "", msi_context::machine, 2);
    // In the machine context index 0 is machine_product, index 1 fails with 1610 and index 2 must
    // be the advertised product, so a caller may step over a bad entry and go on.
    ASSERT_TRUE(after);
    EXPECT_EQ(after->product_code, advertised);
    // Across all contexts index 1 is user_product. Its registration names no userSid, so the SID
    // reported has to come from the section's currentUserSid.
    EXPECT_EQ(installer()->enum_products_ex("", "", msi_context::all, 1)->user_sid, "S-1-5-21-1000");
}

// A state query takes no context or SID; the result depends on what the current user can see. A
// product registered only for another user is absent, while one registered for nobody is unknown.
TEST(EmulatedInstaller, ProductStatesAreTheCurrentUsersView) {
    SandboxMachine machine(options());
    struct Case {
        const char* product;
        std::int32_t state;
    };
    // A registration without a "state" counts as installed and gives default_state. The explicit
    // state 1 in options() is what makes the last registration advertised.
    const Case cases[] = {
        {machine_product, install_state::default_state},
        {"{11111111-1111-1111-1111-111111111111}", install_state::default_state},
        {user_product, install_state::default_state},
        {other_user_product, install_state::absent},
        {advertised, install_state::advertised},
        {unknown, install_state::unknown},
    };
    for (const auto& c : cases) EXPECT_EQ(installer()->query_product_state(c.product), c.state) << c.product;
    // The rule is added after the loop because the loop also queries machine_product and would
    // otherwise hit the fault. The query returns a bare state with no error beside it, so the
    // injected code 87 has to show up as invalid_argument.
    machine.faults().add(FaultRule::fail("msi_query_product_state", machine_product, 87));
    EXPECT_EQ(installer()->query_product_state(machine_product), install_state::invalid_argument);
}

TEST(EmulatedInstaller, ProductInfoFollowsTheTwoCallSizeProtocol) {
    SandboxMachine machine(options());
    const std::string icon = R"(C:\Windows\Installer\icon.ico)";
    // The length counts characters without the terminating NUL: 29 for this path. A buffer
    // therefore needs 30.
    const auto length = static_cast<std::uint32_t>(icon.size());

    // Passing no buffer size asks for the length only, which succeeds with status 0.
    auto size_only = installer()->get_product_info(machine_product, "ProductIcon", std::nullopt);
    ASSERT_TRUE(size_only);
    EXPECT_EQ(size_only->status, 0u);
    EXPECT_EQ(size_only->length, length);
    // A buffer of 29 is one short of the 30 needed. The call itself still succeeds; the shortage
    // is told through the status, and the length is reported again so that the caller can retry
    // with length + 1.
    auto too_small = installer()->get_product_info(machine_product, "ProductIcon", length);  // no room for the NUL
    ASSERT_TRUE(too_small);
    EXPECT_EQ(too_small->status, msi_error::more_data);
    EXPECT_EQ(too_small->length, length);
    EXPECT_TRUE(too_small->value.empty());
    auto fits = installer()->get_product_info(machine_product, "ProductIcon", length + 1);
    ASSERT_TRUE(fits);
    EXPECT_EQ(fits->status, 0u);
    EXPECT_EQ(fits->value, icon);

    // A buffer of 64 would hold the value, so these failures come from the lookup and not from the
    // size. A property the registration lacks and a product that cannot be found give different
    // codes.
    EXPECT_EQ(installer()->get_product_info(machine_product, "Publisher", 64).error().windows_code, msi_error::unknown_property);
    EXPECT_EQ(installer()->get_product_info(unknown, "ProductIcon", 64).error().windows_code, msi_error::unknown_product);
    // Another user's product is unknown to this call, although query_product_state reports the
    // same product as absent.
    EXPECT_EQ(installer()->get_product_info(other_user_product, "ProductIcon", 64).error().windows_code, msi_error::unknown_product);
}

TEST(EmulatedInstaller, OtherProcessesRegistrationsAreSeen) {
    SandboxMachine machine(options());
    // The installer is fetched once and kept across the change, so the second query shows that it
    // reads the current document and not a copy made when it was obtained.
    auto before = installer();
    EXPECT_EQ(before->query_product_state(unknown), install_state::unknown);
    // The document is edited behind the installer's back, as another process would do it. State 2
    // is absent, which differs from the unknown that the same product gave a moment earlier.
    machine.update_document([](json& document) {
        document["installer"]["products"].push_back({{"productCode", unknown}, {"context", "machine"}, {"state", 2}});
    });
    EXPECT_EQ(before->query_product_state(unknown), install_state::absent);
    // The section parser refuses a context word it does not know, and also a registration that has
    // no product code.
    EXPECT_FALSE(parse_installer_section({{"products", {{{"productCode", unknown}, {"context", "everyone"}}}}}));
    EXPECT_FALSE(parse_installer_section({{"products", {{{"context", "machine"}}}}}));
}

}  // namespace

namespace {

// Whether the key exists, opened as a reader of the installed programs opens it.
bool key_exists(PredefinedKey root, const std::string& path) {
    // No view flag is passed, so a 32-bit key has to be named by its full WOW6432Node path. Any
    // failure to open counts as a missing key.
    return registry()->open_key(root, path, key_access::read).has_value();
}

}  // namespace

// Removing a product takes its registration out of the installer and its entry out of the
// installed programs: the key named by its product code under the Uninstall key of the hive it was
// installed in (both views for a machine product), and nothing else. A failed, declined or kept
// removal changes neither.
TEST(EmulatedInstaller, RemovalDeletesOnlyTheProductsUninstallKey) {
    // Every code contains a letter, so lower() really produces a different spelling. With codes
    // made of digits alone the check that key names are matched without regard to case would prove
    // nothing.
    constexpr const char* per_user = "{7A7A7A7A-1111-1111-1111-111111111111}";
    constexpr const char* machine_wide = "{7B7B7B7B-2222-2222-2222-222222222222}";
    constexpr const char* two_contexts = "{7C7C7C7C-3333-3333-3333-333333333333}";
    constexpr const char* kept = "{7D7D7D7D-4444-4444-4444-444444444444}";
    constexpr const char* failing = "{7E7E7E7E-5555-5555-5555-555555555555}";
    constexpr const char* restart = "{7F7F7F7F-6666-6666-6666-666666666666}";
    const std::string user_uninstall = R"(Software\Microsoft\Windows\CurrentVersion\Uninstall\)";
    const std::string machine_uninstall = R"(SOFTWARE\Microsoft\Windows\CurrentVersion\Uninstall\)";
    const std::string machine_uninstall_32 = R"(SOFTWARE\WOW6432Node\Microsoft\Windows\CurrentVersion\Uninstall\)";
    auto lower = [](std::string text) {
        // The cast to unsigned char is needed because std::tolower is undefined for negative
        // values, which a plain char may hold.
        for (auto& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return text;
    };
    // Every Uninstall key of the machine, as (hive, path).
    const std::vector<std::pair<PredefinedKey, std::string>> all_keys{
        {PredefinedKey::CurrentUser, user_uninstall + lower(per_user)},  // the key's case differs from the code's
        {PredefinedKey::CurrentUser, user_uninstall + two_contexts},
        {PredefinedKey::CurrentUser, user_uninstall + kept},
        {PredefinedKey::CurrentUser, user_uninstall + failing},
        {PredefinedKey::CurrentUser, user_uninstall + restart},
        {PredefinedKey::CurrentUser, user_uninstall + machine_wide},  // another product's key of that name in the user's hive
        {PredefinedKey::CurrentUser, user_uninstall + "Unrelated"},
        {PredefinedKey::LocalMachine, machine_uninstall + machine_wide},
        {PredefinedKey::LocalMachine, machine_uninstall_32 + machine_wide},
        {PredefinedKey::LocalMachine, machine_uninstall + two_contexts},
        {PredefinedKey::LocalMachine, machine_uninstall + per_user},
    };
    // One removal: the elevation section it runs under, the code it must return, the keys that
    // must be gone afterwards and the state then reported.
    struct Case {
        const char* name;
        const char* product;
        json elevation;
        std::uint32_t result;
        // These are positions in all_keys, so a new key belongs at the end of that list; inserted
        // earlier, it would shift the numbers in the cases.
        std::vector<std::size_t> removed;  // indexes into all_keys
        std::int32_t state_after;
    };
    const json unelevated = json::object();
    // Code 3010 counts as a success and the key goes, while a kept removal returns 0 and yet
    // changes nothing. For two_contexts the user's registration goes first: key 1 is deleted, key
    // 9 in the machine hive stays, and the product is still installed. Removing machine_wide
    // deletes keys 7 and 8 but not key 5, which has the same name in the user's hive. An empty
    // elevation section behaves as if consent were given.
    const Case cases[] = {
        {"per-user", per_user, unelevated, 0, {0}, install_state::unknown},
        {"per-user, restart required", restart, unelevated, 3010, {4}, install_state::unknown},
        {"per-user of a product also on the machine", two_contexts, unelevated, 0, {1}, install_state::default_state},
        {"machine, elevated", machine_wide, {{"elevated", true}}, 0, {7, 8}, install_state::unknown},
        {"machine, unelevated, consent given", machine_wide, unelevated, 0, {7, 8}, install_state::unknown},
        {"machine, unelevated, consent declined", machine_wide, {{"prompt", "decline"}}, 1602, {}, install_state::default_state},
        {"machine, unelevated, prompt failed", machine_wide, {{"prompt", "fail"}, {"promptError", 1223}}, 1223, {}, install_state::default_state},
        {"removal kept", kept, unelevated, 0, {}, install_state::default_state},
        {"removal failed", failing, unelevated, 1603, {}, install_state::default_state},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case builds a machine of its own, since a removal changes both the installer
        // section and the registry.
        SandboxMachine::Options o;
        o.extra_sections["elevation"] = c.elevation;
        o.extra_sections["installer"] = {
            {"products",
             {
                 {{"productCode", per_user}, {"context", "userUnmanaged"}},
                 {{"productCode", machine_wide}, {"context", "machine"}},
                 {{"productCode", two_contexts}, {"context", "userManaged"}},
                 {{"productCode", two_contexts}, {"context", "machine"}},
                 {{"productCode", kept}, {"context", "userUnmanaged"}, {"configureKeeps", true}},
                 {{"productCode", failing}, {"context", "userUnmanaged"}, {"configureResult", 1603}},
                 {{"productCode", restart}, {"context", "userUnmanaged"}, {"configureResult", 3010}},
             }},
        };
        // The subkeys are keyed by their whole backslash path, not nested one level at a time.
        json registry_section = {{"HKEY_LOCAL_MACHINE", {{"subkeys", json::object()}}}, {"HKEY_CURRENT_USER", {{"subkeys", json::object()}}}};
        for (const auto& [root, path] : all_keys)
            registry_section[root == PredefinedKey::LocalMachine ? "HKEY_LOCAL_MACHINE" : "HKEY_CURRENT_USER"]["subkeys"][path] = {
                {"values", {{"DisplayName", path}}}};
        o.extra_sections["registry"] = registry_section;
        SandboxMachine machine(o);

        // Asking for the state absent is what makes this call a removal. The property on the
        // command line suppresses restarts.
        EXPECT_EQ(installer()->configure_product_ex(c.product, 0, install_state::absent, "REBOOT=ReallySuppress"), c.result);
        EXPECT_EQ(installer()->query_product_state(c.product), c.state_after);
        // Every key is checked, not just the expected ones, so a removal that deletes too much
        // fails as well.
        for (std::size_t i = 0; i < all_keys.size(); ++i) {
            const bool removed = std::ranges::find(c.removed, i) != c.removed.end();
            EXPECT_EQ(key_exists(all_keys[i].first, all_keys[i].second), !removed) << all_keys[i].second;
        }
        // What stays keeps its values.
        auto unrelated = registry()->open_key(PredefinedKey::CurrentUser, user_uninstall + "Unrelated", key_access::read);
        // Key 6 is in no case's removed list, so it must open after every outcome.
        ASSERT_TRUE(unrelated);
        EXPECT_TRUE(registry()->query_value(*unrelated, "DisplayName", std::nullopt));
    }
}

}  // namespace emulated_installer_test
