// Applying startup changes: the split between the elevated helper and direct workers, results by
// position, and the change functions of the run keys, the startup folders and scheduled tasks on a
// sandbox machine (each re-reads the item and refuses one edited after the scan).
#include "core/shared/log.hpp"
#include "platform/win32/machine.hpp"
#include "platform/win32/registry.hpp"
#include "platform/windows/startup/artifact_digest.hpp"
#include "platform/windows/startup/change_application.hpp"
#include "platform/windows/startup/helper_batch.hpp"
#include "platform/windows/startup/registry_source.hpp"
#include "platform/windows/startup/startup_folder_source.hpp"
#include "platform/windows/startup/tasks_source.hpp"
#include "tests/support/sandbox_machine.hpp"
#include "tests/support/shell_link_writer.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <stdexcept>

namespace change_application_test {

namespace {

using namespace quillfern::core::startup;
namespace startup = quillfern::platform::windows::startup;
namespace win32 = quillfern::platform::win32;
using quillfern::core::shared::PlatformError;
using quillfern::core::shared::PlatformErrorKind;
using quillfern::tests::SandboxMachine;
using quillfern::tests::shell_link_text;
using nlohmann::json;

// Builds a change with just the fields these batch tests need; the rest of the item keeps its
// defaults. The identifier is needed twice, so it is copied first and moved second; the other
// order would copy from a moved-from string.
PlatformStartupChange change(std::string provider, std::string source, StartupControlCapability capability,
                             StartupScope scope, StartupDesiredState desired) {
    PlatformStartupChange out;
    out.provider_item_id = provider;
    out.item.provider_item_id = std::move(provider);
    out.source_id = std::move(source);
    out.item.control_capability = capability;
    out.item.scope = scope;
    out.desired_state = desired;
    return out;
}

PlatformStartupChangeOutcome outcome_for(const PlatformStartupChange& c) {
    return {StartupConfiguredState::Enabled, StartupConfiguredState::Disabled, c.provider_item_id != "unverified"};
}

TEST(StartupChangeBatch, PrivilegedChangesGoFirstInOneBatchAndResultsKeepTheirPositions) {
    using C = StartupControlCapability;
    using S = StartupScope;
    using D = StartupDesiredState;
    // Two of the five need the helper: \"machine\" because of its capability, and
    // \"shared-orphan\" because it removes an item for all users even though it is Toggleable.
    // \"user-orphan\" is a removal too, but within the user's own scope, so it stays direct.
    const startup::ChangeList batch{
        change("user", "windows.registry.run", C::Toggleable, S::CurrentUser, D::Disabled),
        change("machine", "windows.registry.run", C::ElevationRequired, S::Machine, D::Disabled),
        change("shared-orphan", "windows.startup_folder.common", C::Toggleable, S::AllUsers, D::Removed),
        change("user-orphan", "windows.registry.run", C::Toggleable, S::CurrentUser, D::Removed),
        change("unverified", "windows.scheduled_tasks", C::Toggleable, S::CurrentUser, D::Disabled),
    };
    std::vector<std::string> elevated_ids;
    std::vector<std::string> direct_ids;
    std::mutex lock;
    bool direct_before_helper = false;
    const startup::ElevatedBatch elevated = [&](const startup::ChangeList& changes) -> quillfern::core::shared::PlatformResult<startup::ChangeResults> {
        // Evaluated at the moment the helper is called: an identifier already recorded in
        // direct_ids would mean that a worker ran before the privileged batch.
        direct_before_helper = !direct_ids.empty();
        startup::ChangeResults out;
        for (const auto& c : changes) {
            elevated_ids.push_back(c.provider_item_id);
            out.push_back(outcome_for(c));
        }
        return out;
    };
    const startup::DirectChange direct = [&](const PlatformStartupChange& c) -> PlatformStartupChangeResult {
        // Direct changes run on up to three workers at once, and push_back on a shared vector
        // needs the lock.
        std::lock_guard guard(lock);
        direct_ids.push_back(c.provider_item_id);
        return outcome_for(c);
    };
    // Has to exist before apply_changes runs, because the finished record is read from it
    // afterwards.
    quillfern::core::log::ScopedCapture capture;
    auto results = startup::apply_changes(batch, elevated, direct);
    ASSERT_TRUE(results);
    EXPECT_FALSE(direct_before_helper);
    // Compared unsorted: the helper gets its changes in one call and in their batch order.
    EXPECT_EQ(elevated_ids, (std::vector<std::string>{"machine", "shared-orphan"}));
    // Workers finish in no fixed order, so the identifiers are sorted before they are compared.
    std::sort(direct_ids.begin(), direct_ids.end());
    EXPECT_EQ(direct_ids, (std::vector<std::string>{"unverified", "user", "user-orphan"}));
    ASSERT_EQ(results->size(), 5u);
    // Index 4 is the one position where verified must be false. A result list that put the two
    // privileged answers first, or followed the workers' finishing order, could move it elsewhere.
    for (std::size_t i = 0; i < batch.size(); ++i) {
        ASSERT_TRUE((*results)[i]) << i;
        EXPECT_EQ((*results)[i]->verified, batch[i].provider_item_id != "unverified") << i;
    }
    const auto records = capture->matching("windows_startup_change_batch_finished ");
    ASSERT_EQ(records.size(), 1u);
    // The counts add up: 3 direct and 2 privileged changes make the 5 targets. The expected text
    // ends at elapsed_ms= because the time differs from run to run.
    EXPECT_NE(records[0].find("target_count=5 direct_count=3 privileged_count=2 privileged_result_count=2 "
                              "concurrency_limit=3 worker_panic_count=0 missing_result_count=0 elapsed_ms="),
              std::string::npos)
        << records[0];
}

// Covers three failures: the helper call failing as a whole, the helper returning too few results,
// and a worker that throws. The first ends the whole apply; the other two are confined to the
// changes concerned.
TEST(StartupChangeBatch, HelperFailuresAndDeadWorkers) {
    using C = StartupControlCapability;
    // Privileged and direct changes alternate, so errors have to be put back at positions 0 and 2
    // for the helper and at position 3 for the worker.
    const startup::ChangeList batch{
        change("machine-1", "windows.registry.run", C::ElevationRequired, StartupScope::Machine, StartupDesiredState::Enabled),
        change("user", "windows.registry.run", C::Toggleable, StartupScope::CurrentUser, StartupDesiredState::Enabled),
        change("machine-2", "windows.registry.run", C::ElevationRequired, StartupScope::Machine, StartupDesiredState::Enabled),
        change("throws", "windows.registry.run", C::Toggleable, StartupScope::CurrentUser, StartupDesiredState::Enabled),
    };
    // Atomic because several workers may increment it at the same time.
    std::atomic<int> direct_calls{0};
    const startup::DirectChange direct = [&](const PlatformStartupChange& c) -> PlatformStartupChangeResult {
        ++direct_calls;
        if (c.provider_item_id == "throws") throw std::runtime_error("worker fault");
        return outcome_for(c);
    };

    // The helper fails as a whole: the apply fails and no direct change is made.
    auto failed = startup::apply_changes(batch, [](const startup::ChangeList&) -> quillfern::core::shared::PlatformResult<startup::ChangeResults> {
        return std::unexpected(PlatformError::make(PlatformErrorKind::UserCancelled, "declined", false));
    }, direct);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().kind, PlatformErrorKind::UserCancelled);
    // Shows that a declined elevation leaves the user's own items untouched as well, so the batch
    // is not half applied.
    EXPECT_EQ(direct_calls.load(), 0);

    // One result for two privileged changes: both get the count error; direct changes still run,
    // and a worker that dies leaves its change failed.
    quillfern::core::log::ScopedCapture capture;
    auto results = startup::apply_changes(batch, [](const startup::ChangeList& changes) -> quillfern::core::shared::PlatformResult<startup::ChangeResults> {
        // A single result for two changes cannot be assigned with certainty, so even the change it
        // was made for gets the count error.
        return startup::ChangeResults{outcome_for(changes[0])};
    }, direct);
    ASSERT_TRUE(results);
    ASSERT_EQ(results->size(), 4u);
    for (std::size_t i : {0u, 2u}) {
        ASSERT_FALSE((*results)[i]);
        EXPECT_EQ((*results)[i].error().message, "startup helper returned an invalid batch result count");
        EXPECT_EQ((*results)[i].error().kind, PlatformErrorKind::InvalidData);
        // The helper did run, so the error has to admit that the machine may have been changed.
        EXPECT_TRUE((*results)[i].error().mutation_possible);
    }
    ASSERT_TRUE((*results)[1]);
    ASSERT_FALSE((*results)[3]);
    // The exception from the worker does not leave apply_changes; it turns into the result of that
    // one change. As the worker may have died halfway, the error also reports a possible mutation.
    EXPECT_EQ((*results)[3].error().message, "startup change worker terminated unexpectedly");
    EXPECT_EQ((*results)[3].error().kind, PlatformErrorKind::OperationFailed);
    EXPECT_TRUE((*results)[3].error().mutation_possible);
    const auto records = capture->matching("windows_startup_change_batch_finished ");
    // One record, although apply_changes was called twice: the capture was created after the
    // failed first call.
    ASSERT_EQ(records.size(), 1u);
    // The privileged result count is what the helper really returned, 1 and not 2. No result
    // counts as missing, since both affected positions were filled with the count error.
    EXPECT_NE(records[0].find("privileged_result_count=1 concurrency_limit=3 worker_panic_count=1 missing_result_count=0"),
              std::string::npos);
}

TEST(StartupChangeBatch, SourcesWithoutConfiguredStateChangesAreRefused) {
    // The last name differs from an accepted source in letter case alone, so it shows that source
    // identifiers are compared exactly.
    for (const char* source : {"windows.services", "windows.packaged_startup_tasks", "windows.advanced_autoruns", "Windows.Registry.Run"}) {
        auto result = startup::supports_configured_state(
            change("x", source, StartupControlCapability::Toggleable, StartupScope::CurrentUser, StartupDesiredState::Disabled));
        ASSERT_FALSE(result) << source;
        EXPECT_EQ(result.error().message, "startup source does not support configured-state changes");
        EXPECT_EQ(result.error().kind, PlatformErrorKind::Unsupported);
        EXPECT_FALSE(result.error().mutation_possible);
    }
}

// Checks the pure calculation of the approval value: the old bytes, if there are any, and the
// desired state go in, and the new twelve bytes or an error come out.
TEST(StartupApprovalBytes, FamiliesAndFormats) {
    using D = StartupDesiredState;
    // std::byte does not convert from int by itself, so the numbers are converted one by one.
    auto bytes = [](std::initializer_list<int> values) {
        std::vector<std::byte> out;
        for (int v : values) out.push_back(std::byte(v));
        return out;
    };
    // The tail 1 to 11 is deliberately not zero: a result that cleared or rebuilt the last eleven
    // bytes would not compare equal.
    auto twelve = [&](int first) { auto out = bytes({first, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}); return out; };
    // With no value present a fresh one is made: first byte 3 for disabled or 2 for enabled, then
    // eleven zeros.
    EXPECT_EQ(*startup::registry::approval_bytes(std::nullopt, D::Disabled), bytes({3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(*startup::registry::approval_bytes(std::nullopt, D::Enabled), bytes({2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
    // The first byte stays within its family: 6 and 7 switch with each other, and 3 goes back to
    // 2. A 1 is outside the 6 and 7 pair, so disabling it gives 3. The other bytes are carried
    // over.
    EXPECT_EQ(*startup::registry::approval_bytes(twelve(6), D::Disabled), twelve(7));
    EXPECT_EQ(*startup::registry::approval_bytes(twelve(7), D::Enabled), twelve(6));
    EXPECT_EQ(*startup::registry::approval_bytes(twelve(3), D::Enabled), twelve(2));
    EXPECT_EQ(*startup::registry::approval_bytes(twelve(1), D::Disabled), twelve(3));
    auto short_value = startup::registry::approval_bytes(bytes({2, 0, 0, 0, 0, 0, 0, 0}), D::Removed);
    ASSERT_FALSE(short_value);  // the length is checked before the desired state
    EXPECT_EQ(short_value.error().message, "startup approval state has an unsupported format");
    EXPECT_EQ(short_value.error().kind, PlatformErrorKind::InvalidData);
    // No old value means no length to object to, so this call reaches the refusal of the desired
    // state itself.
    auto removed = startup::registry::approval_bytes(std::nullopt, D::Removed);
    ASSERT_FALSE(removed);
    EXPECT_EQ(removed.error().message, "removed startup items do not use approval state bytes");
}

// ---- the change functions on a sandbox machine ----

constexpr const char* run = R"(Software\Microsoft\Windows\CurrentVersion\Run)";
constexpr const char* run_once = R"(Software\Microsoft\Windows\CurrentVersion\RunOnce)";
// Approval values bear the same name as the entry they govern, so \"Plain\" here belongs to
// \"Plain\" in the Run key.
constexpr const char* approved_run = R"(Software\Microsoft\Windows\CurrentVersion\Explorer\StartupApproved\Run)";
// In this key the value name is the file name with its extension, such as Tool.bat, and not the
// display name Tool.
constexpr const char* approved_folder = R"(Software\Microsoft\Windows\CurrentVersion\Explorer\StartupApproved\StartupFolder)";
constexpr const char* user_folder = R"(C:\Users\alice\AppData\Roaming\Microsoft\Windows\Start Menu\Programs\Startup)";

// Two hexadecimal digits stand for one byte: 24 digits give the usual twelve bytes, and a final 0a
// is the byte 10.
json binary(std::string hex) { return {{"type", "REG_BINARY"}, {"data", std::move(hex)}}; }

// A sandbox with one Run entry for each kind of approval state, plus a RunOnce entry and a
// scheduled task. The change functions work on the sandbox itself, so a test can read the registry
// afterwards.
struct StartupChangeFunctionTest : ::testing::Test {
    static SandboxMachine::Options options() {
        SandboxMachine::Options o;
        // Plain has no approval value. Second is enabled by 6, with a last byte of 10 that must
        // survive, and Off is disabled by 3. Short has eight bytes instead of twelve, and Dword an
        // integer instead of binary data.
        o.extra_sections["registry"] = {
            {"HKCU",
             {{"subkeys",
               {{run,
                 {{"values",
                   {{"Plain", R"(C:\Apps\plain.exe)"},
                    {"Second", R"(C:\Apps\second.exe)"},
                    {"Off", R"(C:\Apps\off.exe)"},
                    {"Short", R"(C:\Apps\short.exe)"},
                    {"Dword", R"(C:\Apps\dword.exe)"},
                    {"Orphan", R"(C:\Gone\orphan.exe)"}}}}},
                {run_once, {{"values", {{"Once", R"(C:\Apps\plain.exe)"}}}}},
                {approved_run,
                 {{"values",
                   {{"Second", binary("06000000000000000000000a")},
                    {"Off", binary("030000000000000000000000")},
                    {"Short", binary("0200000000000000")},
                    {"Dword", 3},
                    {"Orphan", binary("030000000000000000000000")}}}}}}}}},
        };
        o.extra_sections["tasks"] = {
            {"tasks",
             {{"Updater", {{"enabled", true}, {"triggers", {"logon"}},
                           {"actions", {{{"type", "exec"}, {"path", R"(C:\Apps\plain.exe)"}, {"arguments", ""}}}},
                           {"sddl", "O:BAG:SYD:(A;;FA;;;BA)(A;;FW;;;AU)"}}}}}};
        return o;
    }
    SandboxMachine machine{options()};
    StartupChangeFunctionTest() {
        // orphan.exe is left out on purpose: its missing program is what makes the Orphan entry
        // removable.
        for (const char* name : {"plain", "second", "off", "short", "dword"})
            machine.write_file(std::string(R"(C:\Apps\)") + name + ".exe", name);
    }

    // Reads the raw bytes straight from the registry, independent of the code under test. A
    // missing key and a missing value both give an empty optional, so EXPECT_FALSE on the result
    // means that nothing is stored under that name.
    static std::optional<std::vector<std::byte>> value(win32::PredefinedKey hive, std::string_view key, std::string_view name) {
        auto registry = win32::registry();
        auto opened = registry->open_key(hive, key, win32::key_access::read);
        if (!opened) return std::nullopt;
        auto read = registry->query_value(*opened, name, 4096);
        // The call itself can succeed while its status reports a registry error, so both are
        // checked before the data is used.
        if (!read || read->status != 0) return std::nullopt;
        return read->data;
    }
    // Turns an item of a report into the change a caller would send, with the item exactly as
    // scanned. Keeping the report and changing the machine in between is how the tests produce a
    // stale request.
    static PlatformStartupChange scanned(const PlatformStartupSourceReport& report, std::string_view display, StartupDesiredState desired) {
        // Takes the first match on the display name or the identifier; tasks are looked up by the
        // identifier.
        for (const auto& item : report.items)
            if (item.display_name == display || item.provider_item_id == display)
            return {item, item.provider_item_id, report.source_id, desired};
        // Records the failure and returns an empty change, so the test goes on and does not crash
        // on a missing item.
        ADD_FAILURE() << "no item " << display;
        return {};
    }
};

// Runs all cases against one scan. This works because the changes concern separate values, and the
// refused removal of Plain leaves it as scanned for the disable that follows.
TEST_F(StartupChangeFunctionTest, RunKeyValuesAreSwitchedThroughTheirApprovalState) {
    const auto report = startup::registry::collect_items([] { return false; });
    using D = StartupDesiredState;
    using K = PlatformErrorKind;
    // An empty error means that the change must succeed and be verified; kind is looked at only
    // when an error text is given.
    struct Case {
        const char* display;
        D desired;
        std::optional<std::string> error;  // none: verified
        K kind = K::ItemChanged;
    };
    // Plain cannot be removed because its program exists, while Orphan can because its program
    // does not. Once lies in RunOnce, whose entries are not switched through an approval value.
    const std::vector<Case> cases{
        {"Plain", D::Removed, "registry startup item is no longer safely removable"},
        {"Plain", D::Disabled, std::nullopt},
        {"Second", D::Disabled, std::nullopt},
        {"Off", D::Enabled, std::nullopt},
        {"Short", D::Enabled, std::nullopt},  // enabling deletes whatever is there
        {"Orphan", D::Removed, std::nullopt},
        {"Once", D::Disabled, "registry startup item is not toggleable", K::Unsupported},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.display) + " " + std::string(quillfern::core::shared::wire_name(c.desired)));
        auto result = startup::registry::apply_change(scanned(report, c.display, c.desired));
        if (c.error) {
            ASSERT_FALSE(result);
            EXPECT_EQ(result.error().message, *c.error);
            EXPECT_EQ(result.error().kind, c.kind);
            // These refusals come before the first write, so the caller may treat the item as
            // unchanged.
            EXPECT_FALSE(result.error().mutation_possible);
        } else {
            ASSERT_TRUE(result) << result.error().message;
            EXPECT_TRUE(result->verified);
        }
    }
    auto bytes = [](std::initializer_list<int> values) {
        std::vector<std::byte> out;
        for (int v : values) out.push_back(std::byte(v));
        return out;
    };
    using win32::PredefinedKey;
    // Plain had no approval value, so a new one was written; Second went from 6 to 7 and kept its
    // last byte.
    EXPECT_EQ(value(PredefinedKey::CurrentUser, approved_run, "Plain"), bytes({3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(value(PredefinedKey::CurrentUser, approved_run, "Second"), bytes({7, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 10}));
    // Enabling a Run entry deletes its approval value and does not write a 2. That is also why
    // Short could be enabled despite its odd length.
    EXPECT_FALSE(value(PredefinedKey::CurrentUser, approved_run, "Off"));
    EXPECT_FALSE(value(PredefinedKey::CurrentUser, run, "Orphan"));
    // Removing an entry takes its approval value along; otherwise a later entry of the same name
    // would find the old disabled state.
    EXPECT_FALSE(value(PredefinedKey::CurrentUser, approved_run, "Orphan"));
    EXPECT_TRUE(value(PredefinedKey::CurrentUser, run, "Plain"));

    // Disabling what is already disabled writes nothing and is verified.
    const auto again = startup::registry::collect_items([] { return false; });
    // Uses a fresh scan, because the first report still describes Plain as enabled. The previous
    // state and the configured state are then both Disabled.
    auto unchanged = startup::registry::apply_change(scanned(again, "Plain", D::Disabled));
    ASSERT_TRUE(unchanged);
    EXPECT_EQ(unchanged->previous_state, StartupConfiguredState::Disabled);
    EXPECT_EQ(unchanged->configured_state, StartupConfiguredState::Disabled);
    EXPECT_TRUE(unchanged->verified);
}

// The counterpart of the test above: approval values that cannot be rewritten, and entries that no
// longer match the scan. Each must be refused with its own message.
TEST_F(StartupChangeFunctionTest, RunKeyRefusalsLeaveTheValuesAsTheyWere) {
    const auto report = startup::registry::collect_items([] { return false; });
    using D = StartupDesiredState;
    // An approval value of 8 bytes (read as unknown) and one of another type.
    auto short_value = startup::registry::apply_change(scanned(report, "Short", D::Disabled));
    ASSERT_FALSE(short_value);
    // Disabling has to change the first byte of the existing value and so needs a known format,
    // whereas enabling the same entry would simply delete the value.
    EXPECT_EQ(short_value.error().message, "startup approval state has an unsupported format");
    auto dword = startup::registry::apply_change(scanned(report, "Dword", D::Disabled));
    ASSERT_FALSE(dword);
    EXPECT_EQ(dword.error().message, "startup approval state has an unsupported registry type");
    EXPECT_EQ(dword.error().kind, PlatformErrorKind::InvalidData);

    // Edited after the scan: another command; gone after the scan.
    auto edited = scanned(report, "Plain", D::Disabled);
    {
        // Plays another program that edits the key after the scan: it rewrites Plain and deletes
        // Off through the registry interface, past the change functions.
        auto registry = win32::registry();
        auto key = registry->open_key(win32::PredefinedKey::CurrentUser, run, win32::key_access::read | win32::key_access::set_value);
        ASSERT_TRUE(key);
        const std::u16string text = u"C:\\Apps\\second.exe";
        std::vector<std::byte> data;
        // Registry text is stored as UTF-16 with the low byte first, so 'C' (0x43) becomes the
        // bytes 43 00.
        for (char16_t unit : text) {
            data.push_back(std::byte(unit & 0xff));
            data.push_back(std::byte(unit >> 8));
        }
        // The two zero bytes are the terminating UTF-16 unit that a REG_SZ value is expected to
        // include.
        data.push_back(std::byte{0});
        data.push_back(std::byte{0});
        ASSERT_TRUE(registry->set_value(*key, "Plain", win32::registry_type::sz, data));
        ASSERT_TRUE(registry->delete_value(*key, "Off"));
    }
    // The request still holds plain.exe while the key now names second.exe, and this difference is
    // what stops the change. The name alone would still match.
    auto changed = startup::registry::apply_change(edited);
    ASSERT_FALSE(changed);
    EXPECT_EQ(changed.error().message, "registry startup item changed after preflight");
    EXPECT_EQ(changed.error().kind, PlatformErrorKind::ItemChanged);
    auto gone = startup::registry::apply_change(scanned(report, "Off", D::Enabled));
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error().message, "registry startup item no longer exists");
    // Plain had no approval value at the start, so finding none now shows that the refused disable
    // wrote nothing.
    EXPECT_FALSE(value(win32::PredefinedKey::CurrentUser, approved_run, "Plain"));
}

// Takes Tool.bat through disable, enable, a refused removal and a stale request, and the broken
// shortcut Gone.lnk through its removal. The reports are collected again whenever an earlier step
// has changed the state.
TEST_F(StartupChangeFunctionTest, StartupFolderEntriesAreSwitchedAndOrphanedShortcutsRemoved) {
    machine.write_file(std::string(user_folder) + R"(\Tool.bat)", "@echo tool");
    // The shortcut exists but points to a program that does not, which is what makes this entry an
    // orphan.
    machine.write_file(std::string(user_folder) + R"(\Gone.lnk)", shell_link_text({.local_base_path = R"(C:\Gone\gone.exe)"}));
    auto reports = startup::startup_folder::collect_items([] { return false; });
    // One report per startup folder; the entries written above turn up in the first, which is the
    // one used below.
    ASSERT_EQ(reports.size(), 2u);
    using D = StartupDesiredState;

    auto disabled = startup::startup_folder::apply_change(scanned(reports[0], "Tool", D::Disabled));
    ASSERT_TRUE(disabled) << disabled.error().message;
    EXPECT_TRUE(disabled->verified);
    EXPECT_EQ(disabled->previous_state, StartupConfiguredState::Enabled);
    EXPECT_EQ(disabled->configured_state, StartupConfiguredState::Disabled);
    // Switching leaves the file in place and writes an approval value under its full name. The
    // dereference relies on the value being there.
    EXPECT_EQ(value(win32::PredefinedKey::CurrentUser, approved_folder, "Tool.bat")->at(0), std::byte{3});

    // The earlier report still shows Tool as enabled, so a new scan supplies the item in its
    // present, disabled state.
    reports = startup::startup_folder::collect_items([] { return false; });
    auto enabled = startup::startup_folder::apply_change(scanned(reports[0], "Tool", D::Enabled));
    ASSERT_TRUE(enabled);
    EXPECT_TRUE(enabled->verified);
    // Unlike a Run entry, whose approval value is deleted on enabling, a startup folder entry
    // keeps its value, with 2 as the first byte.
    EXPECT_EQ(value(win32::PredefinedKey::CurrentUser, approved_folder, "Tool.bat")->at(0), std::byte{2});

    // The program file itself exists: not an orphan.
    reports = startup::startup_folder::collect_items([] { return false; });
    auto not_orphan = startup::startup_folder::apply_change(scanned(reports[0], "Tool", D::Removed));
    ASSERT_FALSE(not_orphan);
    EXPECT_EQ(not_orphan.error().message, "startup folder item is no longer orphaned");
    // Removal deletes the shortcut itself, so no enabled or disabled state is left to report and
    // the result is NotApplicable.
    auto removed = startup::startup_folder::apply_change(scanned(reports[0], "Gone", D::Removed));
    ASSERT_TRUE(removed) << removed.error().message;
    EXPECT_TRUE(removed->verified);
    EXPECT_EQ(removed->configured_state, StartupConfiguredState::NotApplicable);
    EXPECT_FALSE(std::filesystem::exists(machine.host_path(std::string(user_folder) + R"(\Gone.lnk)")));
    EXPECT_TRUE(std::filesystem::exists(machine.host_path(std::string(user_folder) + R"(\Tool.bat)")));
    // Sends the same, now outdated, request again: a second removal must be an error and not a
    // silent success.
    auto gone = startup::startup_folder::apply_change(scanned(reports[0], "Gone", D::Removed));
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error().message, "startup folder item no longer exists");

    // Edited after the scan (new content, new modification time).
    reports = startup::startup_folder::collect_items([] { return false; });
    auto before = scanned(reports[0], "Tool", D::Disabled);
    // Shifts the time in the request instead of touching the file: the comparison sees the same
    // mismatch, and the test does not depend on the resolution of the file clock.
    before.item.modified_at_ms = before.item.modified_at_ms.value_or(0) + 1;
    auto changed = startup::startup_folder::apply_change(before);
    ASSERT_FALSE(changed);
    EXPECT_EQ(changed.error().message, "startup folder item changed after preflight");
    // Still the 2 from the enable step, so the refused disable did not reach the registry.
    EXPECT_EQ(value(win32::PredefinedKey::CurrentUser, approved_folder, "Tool.bat")->at(0), std::byte{2});
}

// Tasks are compared by a digest of the scanned item. The test shows which fields count towards it
// and which do not, and then carries out one real change.
TEST_F(StartupChangeFunctionTest, ScheduledTasksAreSwitchedAndCheckedByTheirDigest) {
    auto report = startup::tasks::collect_items([] { return false; });
    auto disable = scanned(report, R"(task:\updater)", StartupDesiredState::Disabled);
    ASSERT_EQ(disable.item.control_capability, StartupControlCapability::Toggleable);

    // Display texts do not count as a change; an edited trigger list does.
    auto renamed = disable;
    renamed.item.display_name = "Renamed";
    EXPECT_EQ(quillfern::platform::windows::startup_helper::artifact_digest(renamed.item),
              quillfern::platform::windows::startup_helper::artifact_digest(disable.item));
    auto retriggered = disable;
    // The request is altered here and not the task. The digest of the item read again then differs
    // from that of the request, just as if the task had been edited.
    retriggered.item.triggers.push_back(StartupTrigger::Boot);
    auto refused = startup::tasks::apply_change(retriggered);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "scheduled task changed after preflight");

    // The item itself is current, so this refusal is about the desired state: tasks can be
    // switched but not removed here.
    auto removed = startup::tasks::apply_change(scanned(report, R"(task:\updater)", StartupDesiredState::Removed));
    ASSERT_FALSE(removed);
    EXPECT_EQ(removed.error().message, "scheduled tasks cannot be removed by startup management");

    // Sends the renamed item on purpose: the change goes through because the display name is not
    // part of the digest.
    auto result = startup::tasks::apply_change(renamed);
    ASSERT_TRUE(result) << result.error().message;
    EXPECT_TRUE(result->verified);
    EXPECT_EQ(result->previous_state, StartupConfiguredState::Enabled);
    EXPECT_EQ(result->configured_state, StartupConfiguredState::Disabled);
    report = startup::tasks::collect_items([] { return false; });
    // The lookup helper demands a desired state, but here it merely fetches the item; the Enabled
    // passed in has no effect.
    EXPECT_EQ(scanned(report, R"(task:\updater)", StartupDesiredState::Enabled).item.configured_state, StartupConfiguredState::Disabled);
}

// ---- the helper's side ----

struct StartupHelperBatchTest : ::testing::Test {
    // The process counts as an elevated administrator, as the helper would. The user has one Run
    // entry; the machine has one Run entry and two RunOnce entries, and the program of Orphan is
    // never written.
    static SandboxMachine::Options options() {
        SandboxMachine::Options o;
        o.extra_sections["elevation"] = {{"administrator", true}, {"elevated", true}};
        o.extra_sections["registry"] = {
            {"HKCU", {{"subkeys", {{run, {{"values", {{"User", R"(C:\Apps\user.exe)"}}}}}}}}},
            {"HKLM",
             {{"subkeys",
               {{run, {{"values", {{"Machine", R"(C:\Apps\machine.exe)"}}}}},
                {run_once, {{"values", {{"Present", R"(C:\Apps\machine.exe)"}, {"Orphan", R"(C:\Gone\orphan.exe)"}}}}}}}}},
        };
        return o;
    }
    SandboxMachine machine{options()};
    StartupHelperBatchTest() {
        machine.write_file(R"(C:\Apps\user.exe)", "user");
        machine.write_file(R"(C:\Apps\machine.exe)", "machine");
    }
    // Builds what is sent to the helper: source, identifier, digest and desired state, but not the
    // item. The helper has to find the item in its own collection, and the digest tells it whether
    // both sides mean the same thing.
    startup::HelperRequestItem request(std::string_view display, StartupDesiredState desired) {
        const auto report = startup::registry::collect_items([] { return false; });
        for (const auto& item : report.items)
            if (item.display_name == display)
                return {report.source_id, item.provider_item_id,
                        quillfern::platform::windows::startup_helper::artifact_digest(item), desired};
        ADD_FAILURE() << "no item " << display;
        return {};
    }
};

TEST_F(StartupHelperBatchTest, EachRequestIsCheckedAgainstTheHelpersOwnCollection) {
    using D = StartupDesiredState;
    auto wrong_digest = request("Machine", D::Disabled);
    // Has the length of a hexadecimal 32-byte digest, so the request fails on the comparison and
    // not on its form.
    wrong_digest.expected_artifact_digest = std::string(64, '0');
    auto services = request("Machine", D::Disabled);
    services.source_id = "windows.services";
    auto unknown = request("Machine", D::Disabled);
    unknown.provider_item_id += "x";
    // The five refused requests come first, so that their index matches the list of expected
    // errors; the two that succeed sit at positions 5 and 6.
    const std::vector<startup::HelperRequestItem> requests{
        services,
        unknown,
        wrong_digest,
        request("User", D::Disabled),      // the user's own item never needs the helper
        request("Present", D::Removed),    // its program exists: not an orphan
        request("Machine", D::Disabled),
        request("Orphan", D::Removed),
    };
    // One refused request does not stop the batch: the last two are carried out after five
    // refusals, and each result keeps the position of its request.
    const auto results = startup::apply_helper_batch(requests);
    ASSERT_EQ(results.size(), requests.size());
    // The last three share one message although their causes differ: a wrong digest, an item of
    // the user's own scope, and a removal whose program still exists. A matching digest alone is
    // therefore not enough.
    const std::vector<std::pair<std::string, PlatformErrorKind>> refusals{
        {"startup helper source is not allowlisted", PlatformErrorKind::Unsupported},
        {"startup helper target no longer exists", PlatformErrorKind::ItemChanged},
        {"startup helper target changed after preflight", PlatformErrorKind::ItemChanged},
        {"startup helper target changed after preflight", PlatformErrorKind::ItemChanged},
        {"startup helper target changed after preflight", PlatformErrorKind::ItemChanged},
    };
    for (std::size_t i = 0; i < refusals.size(); ++i) {
        ASSERT_FALSE(results[i]) << i;
        EXPECT_EQ(results[i].error().message, refusals[i].first) << i;
        EXPECT_EQ(results[i].error().kind, refusals[i].second) << i;
        EXPECT_FALSE(results[i].error().mutation_possible);
    }
    ASSERT_TRUE(results[5]) << results[5].error().message;
    EXPECT_TRUE(results[5]->verified);
    EXPECT_EQ(results[5]->configured_state, StartupConfiguredState::Disabled);
    ASSERT_TRUE(results[6]) << results[6].error().message;
    EXPECT_TRUE(results[6]->verified);
    // RunOnce entries cannot be switched, as an earlier test shows, but an orphaned one can be
    // removed.
    EXPECT_EQ(results[6]->configured_state, StartupConfiguredState::NotApplicable);

    using win32::PredefinedKey;
    // Borrows the static registry reader of the other fixture, which does not depend on that
    // fixture's machine.
    const auto value = StartupChangeFunctionTest::value;
    // The refused request for the user's entry left no approval value behind, while the accepted
    // one for Machine wrote a 3.
    EXPECT_FALSE(value(PredefinedKey::CurrentUser, approved_run, "User"));
    EXPECT_TRUE(value(PredefinedKey::LocalMachine, run_once, "Present"));
    EXPECT_FALSE(value(PredefinedKey::LocalMachine, run_once, "Orphan"));
    EXPECT_EQ(value(PredefinedKey::LocalMachine, approved_run, "Machine")->at(0), std::byte{3});
}

// ---- the application's check of the helper's answers ----

TEST_F(StartupHelperBatchTest, AnsweredChangesAreReadAgainAndOnlyWhatTheMachineShowsSucceeds) {
    using D = StartupDesiredState;
    using S = StartupConfiguredState;
    // The helper is not run before the answers are checked, so Machine stays enabled and Orphan
    // stays listed. Each answer in the table is invented and compared with this known state.
    const auto report = startup::registry::collect_items([] { return false; });
    const auto scanned = StartupChangeFunctionTest::scanned;
    // Has the form of a real Run identifier, but the registry holds no such value, so reading it
    // again finds nothing.
    const std::string vanished = R"(registry:hklm:64:software\microsoft\windows\currentversion\run:vanished)";
    // The item part stays empty, because there is no scan that could have supplied it.
    const auto gone = [&](D desired) { return PlatformStartupChange{{}, vanished, "windows.registry.run", desired}; };
    const PlatformStartupChangeResult itemChanged =
        std::unexpected(PlatformError::make(PlatformErrorKind::ItemChanged, "startup helper rejected the requested change"));
    struct Case {
        const char* name;
        PlatformStartupChange change;
        PlatformStartupChangeResult answer;
        bool confirmed;  // false: fails as MayHaveChanged
    };
    // A missing item confirms a removal but not a disable: the two \"gone\" rows differ in the
    // desired state alone. A claimed state that the new reading does not show is turned into an
    // error.
    const std::vector<Case> cases{
        {"verified as disabled, still enabled", scanned(report, "Machine", D::Disabled), PlatformStartupChangeOutcome{S::Enabled, S::Disabled, true},
         false},
        {"verified as enabled, enabled", scanned(report, "Machine", D::Enabled), PlatformStartupChangeOutcome{S::Enabled, S::Enabled, true}, true},
        {"verified as removed, still listed", scanned(report, "Orphan", D::Removed),
         PlatformStartupChangeOutcome{S::Enabled, S::NotApplicable, true}, false},
        {"verified as removed, gone", gone(D::Removed), PlatformStartupChangeOutcome{S::Enabled, S::NotApplicable, true}, true},
        {"verified as disabled, gone", gone(D::Disabled), PlatformStartupChangeOutcome{S::Enabled, S::Disabled, true}, false},
        // What the helper did not claim stays as it answered.
        {"a refusal", scanned(report, "Machine", D::Disabled), itemChanged, true},
        {"unverified", scanned(report, "Machine", D::Disabled), PlatformStartupChangeOutcome{S::Enabled, S::Enabled, false}, true},
    };
    std::vector<PlatformStartupChange> changes;
    std::vector<PlatformStartupChangeResult> answers;
    for (const auto& c : cases) {
        changes.push_back(c.change);
        answers.push_back(c.answer);
    }
    quillfern::core::log::ScopedCapture capture;
    // Takes the changes and answers as parallel lists, and position i of one belongs to position i
    // of the other.
    const auto results = startup::confirm_elevated_results(changes, answers);
    ASSERT_EQ(results.size(), cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        if (cases[i].confirmed) {
            const auto& answer = cases[i].answer;
            ASSERT_EQ(results[i].has_value(), answer.has_value());
            // A confirmed answer must come back unaltered, whether it is an outcome or an error.
            if (answer) EXPECT_EQ(*results[i], *answer);
            else EXPECT_EQ(results[i].error().message, answer.error().message);
            continue;
        }
        ASSERT_FALSE(results[i]);
        EXPECT_EQ(results[i].error().message, "elevated startup change did not match the desired state during parent verification");
        EXPECT_EQ(results[i].error().kind, PlatformErrorKind::OperationFailed);
        // The helper claimed to have acted and the machine shows something else, so an alteration
        // cannot be ruled out.
        EXPECT_TRUE(results[i].error().mutation_possible);
    }
    // The record names both sides: the helper reported Disabled and the machine still reads
    // Enabled. In the second record the item was not found at all, which is logged as Missing.
    EXPECT_EQ(capture->matching("windows_startup_elevated_change_unconfirmed source_id=windows.registry.run desired_state=Disabled "
                                "reported_state=Disabled read_state=Enabled")
                  .size(),
              1u);
    EXPECT_EQ(capture->matching("windows_startup_elevated_change_unconfirmed source_id=windows.registry.run desired_state=Disabled "
                                "reported_state=Disabled read_state=Missing")
                  .size(),
              1u);
    // Three records for the three rows marked false: the refusal and the unverified answer must
    // not be logged as unconfirmed.
    EXPECT_EQ(capture->matching("windows_startup_elevated_change_unconfirmed ").size(), 3u);

    // A helper that did what it said passes; a list of another length is left for the caller to refuse.
    const auto disable = scanned(report, "Machine", D::Disabled);
    // Here the helper function really runs and disables Machine, so its answer and the new reading
    // agree.
    const auto applied = startup::apply_helper_batch({request("Machine", D::Disabled)});
    const auto confirmed = startup::confirm_elevated_results({disable}, applied);
    ASSERT_EQ(confirmed.size(), 1u);
    ASSERT_TRUE(confirmed[0]) << confirmed[0].error().message;
    EXPECT_TRUE(confirmed[0]->verified);
    // Two changes with one answer cannot be paired, so the single answer comes back and the length
    // still gives the mismatch away.
    EXPECT_EQ(startup::confirm_elevated_results({disable, disable}, applied).size(), 1u);
}

}  // namespace

namespace {
using quillfern::core::shared::PlatformResult;

// The helper changed the machine's Run entry to disabled, whatever it then answered: the answer is
// read against the machine, never taken as it is.
TEST_F(StartupHelperBatchTest, WhatTheHelperClaimsNoSuccessForIsReadAgain) {
    using D = StartupDesiredState;
    using S = StartupConfiguredState;
    // Taken before the helper acts: the outcomes expected below get their previous state, Enabled,
    // from this scan and not from the helper's answer.
    const auto before = startup::registry::collect_items([] { return false; });
    const auto disable = StartupChangeFunctionTest::scanned(before, "Machine", D::Disabled);
    const auto disable_user = StartupChangeFunctionTest::scanned(before, "User", D::Disabled);
    const std::string vanished = R"(registry:hklm:64:software\microsoft\windows\currentversion\run:vanished)";
    const PlatformStartupChange gone{{}, vanished, "windows.registry.run", D::Disabled};
    // Really disables Machine, while User stays enabled. The answers below are then invented
    // independently of what happened here.
    const auto applied = startup::apply_helper_batch({request("Machine", D::Disabled)});
    ASSERT_TRUE(applied.at(0)) << applied[0].error().message;

    // The flag goes into mutation_possible and says whether the helper admits that it may have
    // changed something.
    const auto denied = [](bool ran) -> PlatformStartupChangeResult {
        return std::unexpected(PlatformError::make(PlatformErrorKind::AccessDenied, "startup helper rejected the requested change", ran));
    };
    // recorded is what must be returned once the machine has been read; when it is empty, the
    // answer has to stay an error, and may_have_changed gives its expected flag.
    struct Case {
        const char* name;
        PlatformStartupChange change;
        PlatformStartupChangeResult answer;
        std::optional<PlatformStartupChangeOutcome> recorded;  // none: fails
        bool may_have_changed;
    };
    // The four Machine rows must all end in the same outcome, Enabled to Disabled and verified,
    // whatever the answer was. User was found unchanged, so its denial stands as given. The
    // vanished item cannot be read, so its flag rises from false to true.
    const std::vector<Case> cases{
        {"answered unchanged, changed", disable, PlatformStartupChangeOutcome{S::Enabled, S::Enabled, true},
         PlatformStartupChangeOutcome{S::Enabled, S::Disabled, true}, false},
        {"answered a lie about the state before", disable, PlatformStartupChangeOutcome{S::Disabled, S::Disabled, true},
         PlatformStartupChangeOutcome{S::Enabled, S::Disabled, true}, false},
        {"answered access denied, changed", disable, denied(true), PlatformStartupChangeOutcome{S::Enabled, S::Disabled, true}, false},
        {"answered unverified, changed", disable, PlatformStartupChangeOutcome{S::Enabled, S::Enabled, false},
         PlatformStartupChangeOutcome{S::Enabled, S::Disabled, true}, false},
        {"answered access denied, unchanged", disable_user, denied(false), std::nullopt, false},
        {"answered access denied, unreadable", gone, denied(false), std::nullopt, true},
    };
    std::vector<PlatformStartupChange> changes;
    std::vector<PlatformStartupChangeResult> answers;
    for (const auto& c : cases) {
        changes.push_back(c.change);
        answers.push_back(c.answer);
    }
    const auto results = startup::confirm_elevated_results(changes, answers);
    ASSERT_EQ(results.size(), cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        if (cases[i].recorded) {
            ASSERT_TRUE(results[i]) << results[i].error().message;
            EXPECT_EQ(*results[i], *cases[i].recorded);
            continue;
        }
        ASSERT_FALSE(results[i]);
        // The helper's own error kind survives; the new reading may only alter whether a change is
        // considered possible.
        EXPECT_EQ(results[i].error().kind, PlatformErrorKind::AccessDenied);
        EXPECT_EQ(results[i].error().mutation_possible, cases[i].may_have_changed);
    }

    // A whole answer refused after the helper ran (an empty list, unreadable text, a failed
    // process) is read item by item; one refused before it ran stands.
    const PlatformResult<std::vector<PlatformStartupChangeResult>> unreadable =
        std::unexpected(PlatformError::make(PlatformErrorKind::InvalidData, "startup helper message is invalid", true));
    // An empty list for two changes is as useless as an unreadable message, so both take the same
    // path and must give the same results.
    const std::vector<std::pair<const char*, PlatformResult<std::vector<PlatformStartupChangeResult>>>> wholes{
        {"unreadable", unreadable}, {"empty", std::vector<PlatformStartupChangeResult>{}}};
    for (const auto& [name, whole] : wholes) {
        SCOPED_TRACE(name);
        // The failure of the whole answer is replaced by a list with one result per change, since
        // the changes can still be judged by reading the machine.
        const auto read = startup::confirm_elevated_answer({disable, disable_user}, whole);
        ASSERT_TRUE(read) << read.error().message;
        ASSERT_EQ(read->size(), 2u);
        ASSERT_TRUE((*read)[0]) << (*read)[0].error().message;
        EXPECT_EQ(*(*read)[0], (PlatformStartupChangeOutcome{S::Enabled, S::Disabled, true}));
        ASSERT_FALSE((*read)[1]);
        // User was not changed, but no answer of its own exists to say so, so the error keeps the
        // possible mutation. In the table above, a separate denial with the flag false was allowed
        // to stand.
        EXPECT_TRUE((*read)[1].error().mutation_possible);
    }
    const PlatformResult<std::vector<PlatformStartupChangeResult>> declined =
        std::unexpected(PlatformError::make(PlatformErrorKind::UserCancelled, "startup helper elevation request failed"));
    // The change is in effect on the machine, yet the error is passed on: a declined elevation
    // means that the helper did not run, so this state must not be credited to it.
    const auto refused = startup::confirm_elevated_answer({disable}, declined);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, PlatformErrorKind::UserCancelled);
}

}  // namespace

}  // namespace change_application_test
