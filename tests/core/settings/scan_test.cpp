/*
 * Runs the settings scan end to end against a scripted port and a temporary storage root, then
 * checks the recovery loader, the state match and the stable id on their own. A test sets
 * `answer`, and sometimes `during`, before it calls `scan(services())`; the scan hands its ids to
 * the port, and the test compares the returned snapshot with the session left in `slot`.
 * Coordinator, slot and storage live for a whole test, so a later scan meets what an earlier one
 * stored. Recovery files go through the fixture to the path the storage cell yields, and must be
 * in place before the scan or load that reads them.
 */
#include "core/settings/scan.hpp"

#include "core/settings/recovery.hpp"
#include "core/shared/log.hpp"
#include "core/shared/operation/coordinator.hpp"
#include "core/shared/storage_paths.hpp"
#include "tests/support/setting_value_print.hpp"
#include "tests/support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>

namespace quillfern::core::settings::scan_test {
namespace {

using V = PlatformSystemSettingValue;
namespace qlog = quillfern::core::log;

class ScriptedSettingsPort final : public SystemSettingsPort {
public:
    // Has to be set before a scan reaches the port, because calling an empty `std::function`
    // throws.
    std::function<shared::PlatformResult<std::vector<PlatformSystemSettingState>>(const std::vector<std::string>&)> answer;
    // Optional hook that runs before the answer is built, so a test can act while the scan is
    // waiting on the port.
    std::function<void()> during;
    shared::PlatformResult<std::vector<PlatformSystemSettingState>> read_system_settings(
        const std::vector<std::string>& ids, shared::CancellationCheck) const override {
        if (during) during();
        return answer(ids);
    }
    shared::PlatformResult<bool> elevation_available() const override { return true; }
    shared::PlatformResult<std::vector<PlatformSystemSettingChangeOutcome>> apply_system_setting_changes(
        const std::vector<PlatformSystemSettingChangeRequest>&) const override {
        return {};
    }
};

// Every catalogue setting read as absent, with the catalogue's elevation.
std::vector<PlatformSystemSettingState> absent_states(const std::vector<std::string>& ids) {
    std::vector<PlatformSystemSettingState> states;
    // Both values are missing and there is no diagnostic, so a test overrides just the ids it
    // cares about. Each id must be in the catalogue, as the result of the lookup is dereferenced
    // directly.
    for (const auto& id : ids)
        states.push_back({V::missing(), V::missing(), id, find_system_setting(id)->requires_elevation, std::nullopt});
    return states;
}

// Returns a pointer into the vector so that callers can edit a state in place; it goes stale when
// the vector grows or shrinks. An id that is not in the list gives null, so callers that
// dereference at once must name one that is still there.
PlatformSystemSettingState* state_for(std::vector<PlatformSystemSettingState>& states, std::string_view id) {
    for (auto& state : states)
        if (state.setting_id == id) return &state;
    return nullptr;
}

// Throws instead of returning null, so an item lost from the snapshot fails the test with an
// exception. The reference is valid for as long as the snapshot passed in.
const SystemSettingSnapshotItem& item_of(const SystemSettingsSnapshot& snapshot, std::string_view id) {
    for (const auto& item : snapshot.items)
        if (item.setting_id == id) return item;
    throw std::runtime_error("missing item");
}

struct SettingsScanTest : ::testing::Test {
    // Members are built in this order and destroyed in reverse: the storage cell needs the
    // directory's path and the coordinator needs the cell, so the directory must come first and go
    // last.
    quillfern::test::TempDir root;
    // The same directory serves as both roots, which keeps all the paths of a test inside the
    // temporary folder.
    shared::storage_paths::StoragePathsCell storage{
        *shared::storage_paths::ApplicationStoragePaths::from_roots(root.path(), root.path())};
    shared::operation::OperationCoordinator coordinator{storage};
    SystemSettingsSessionSlot slot;
    ScriptedSettingsPort port;
    ScanServices services() { return {port, coordinator, slot, storage}; }
    // Asks the storage cell each time rather than keeping a copy, so the path is the one the cell
    // currently gives.
    std::filesystem::path recovery_path() const {
        return (*storage.get()).get().data() / std::string(recovery::document_file);
    }
    // The parent folder is created first because an output stream does not create directories and
    // would fail without an error here. Binary mode keeps the byte count exact, which the size
    // limit cases depend on. An existing record is replaced.
    void write_recovery(std::string_view text) const {
        std::filesystem::create_directories(recovery_path().parent_path());
        std::ofstream(recovery_path(), std::ios::binary) << text;
    }
};

TEST_F(SettingsScanTest, JudgesEveryItemAndKeepsTheSession) {
    port.answer = [](const std::vector<std::string>& ids) {
        // The port must be asked for the whole catalogue, in catalogue order, since the lists are
        // compared element by element.
        EXPECT_EQ(ids, system_setting_ids());
        auto states = absent_states(ids);
        state_for(states, "windows.explorer.show-file-extensions")->raw_value = V::integer(0);  // optimised
        state_for(states, "windows.explorer.show-file-extensions")->value = V::integer(0);
        state_for(states, "windows.explorer.hide-recent-files")->raw_value = V::integer(1);  // oneClick, recommended
        state_for(states, "windows.explorer.hide-recent-files")->value = V::integer(1);
        state_for(states, "windows.explorer.show-hidden-files")->raw_value = V::integer(2);  // custom, recommended
        state_for(states, "windows.explorer.show-hidden-files")->value = V::integer(2);
        state_for(states, "windows.explorer.launch-this-pc")->diagnostic = SystemSettingDiagnostic::StateUnavailable;
        state_for(states, "windows.explorer.compact-mode")->requires_elevation = true;  // disagrees with the catalogue
        // Only the raw value is filled in and `value` stays missing; the item is expected to be
        // reported for its elevation flag.
        state_for(states, "windows.explorer.compact-mode")->raw_value = V::integer(1);
        // A state left out of the answer does not fail the scan: the item still appears in the
        // snapshot, as StateUnavailable. After this step `state_for` would return null for the id.
        std::erase_if(states, [](const auto& s) { return s.setting_id == "windows.explorer.show-full-path"; });
        return states;
    };
    // Started before the scan so that the record written during it is captured.
    qlog::ScopedCapture capture;
    auto snapshot = scan(services());
    ASSERT_TRUE(snapshot) << snapshot.error().debug();
    ASSERT_EQ(snapshot->items.size(), 151U);
    EXPECT_EQ(snapshot->schema_version, 4U);
    EXPECT_EQ(snapshot->catalog_revision.size(), 64U);
    EXPECT_TRUE(snapshot->scan_id.starts_with("system-settings-scan-"));
    // The prefix has 21 characters, so the whole id has 45.
    EXPECT_EQ(snapshot->scan_id.size(), std::string("system-settings-scan-").size() + 24);

    EXPECT_EQ(item_of(*snapshot, "windows.explorer.show-file-extensions").status, SystemSettingStatus::Optimized);
    EXPECT_FALSE(item_of(*snapshot, "windows.explorer.show-file-extensions").selected_by_default);
    EXPECT_EQ(item_of(*snapshot, "windows.explorer.hide-recent-files").status, SystemSettingStatus::Recommended);
    EXPECT_TRUE(item_of(*snapshot, "windows.explorer.hide-recent-files").selected_by_default);
    // Being recommended is not enough to be preselected: this item and hide-recent-files both
    // differ from their optimised value, but the other one is oneClick and this one is custom.
    EXPECT_FALSE(item_of(*snapshot, "windows.explorer.show-hidden-files").selected_by_default);
    EXPECT_EQ(item_of(*snapshot, "windows.explorer.launch-this-pc").diagnostic, SystemSettingDiagnostic::StateUnavailable);
    // The port says elevation is needed and the catalogue says it is not. The item keeps the
    // port's `true` and carries InvalidData, so the disagreement is visible instead of being
    // settled silently.
    const auto& mismatch = item_of(*snapshot, "windows.explorer.compact-mode");
    EXPECT_EQ(mismatch.diagnostic, SystemSettingDiagnostic::InvalidData);
    EXPECT_TRUE(mismatch.requires_elevation);
    EXPECT_EQ(item_of(*snapshot, "windows.explorer.show-full-path").diagnostic, SystemSettingDiagnostic::StateUnavailable);
    // Absent: compared through the unset value (1 == optimised for the status bar).
    EXPECT_EQ(item_of(*snapshot, "windows.explorer.show-status-bar").status, SystemSettingStatus::Optimized);
    EXPECT_EQ(snapshot->summary.item_count, 151U);
    // An item that is dropped from the counts, or counted under two of them, breaks this sum.
    EXPECT_EQ(snapshot->summary.recommended_count + snapshot->summary.optimized_count + snapshot->summary.unavailable_count, 151U);

    // The outer check covers a failed read of the slot and the inner one a slot without a session;
    // both must pass before the double dereference below.
    auto session = slot.read();
    ASSERT_TRUE(session && *session);
    EXPECT_EQ((*session)->snapshot.scan_id, snapshot->scan_id);
    EXPECT_EQ((*session)->items.size(), 151U);
    bool logged = false;
    for (const auto& record : capture->records())
        logged = logged || record.message.starts_with("system_settings_catalog_scanned operation_id=");
    EXPECT_TRUE(logged);

    // The same state again: the same revision.
    auto again = scan(services());
    ASSERT_TRUE(again);
    EXPECT_EQ(again->catalog_revision, snapshot->catalog_revision);
}

TEST_F(SettingsScanTest, NoStatesUnknownAndDuplicateIdsAndCancellation) {
    // An empty answer is still a successful scan: the 151 items are counted as unavailable rather
    // than left out.
    port.answer = [](const std::vector<std::string>&) { return std::vector<PlatformSystemSettingState>{}; };
    auto empty = scan(services());
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->summary.unavailable_count, 151U);
    EXPECT_EQ(empty->summary.recommended_count, 0U);

    port.answer = [](const std::vector<std::string>& ids) {
        auto states = absent_states(ids);
        // A second copy of a state is refused even though both copies are equal, so the scan never
        // has to choose between two answers for one id.
        states.push_back(states.front());
        return states;
    };
    auto duplicate = scan(services());
    ASSERT_FALSE(duplicate);
    EXPECT_EQ(duplicate.error().diagnostic, "system settings adapter returned a duplicate setting");
    EXPECT_EQ(duplicate.error().code, shared::CoreErrorCode::Platform);

    port.answer = [](const std::vector<std::string>& ids) {
        auto states = absent_states(ids);
        // Ids match by exact case, so a capital `W` makes this one unknown. The id it replaces is
        // now missing from the answer too, but a missing state alone would not fail the scan.
        states.front().setting_id = "Windows.explorer.show-file-extensions";
        return states;
    };
    auto unknown = scan(services());
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().diagnostic, "system settings adapter returned an unknown setting");
    // The failed scans left the first session in place.
    EXPECT_EQ((*slot.read())->snapshot.scan_id, empty->scan_id);

    port.answer = absent_states;
    // The cancel has to come from inside the port call, when the scan's operation is running. The
    // port still answers in full afterwards, so the expected error shows that the scan notices the
    // cancel even when the read itself succeeds.
    port.during = [this] { coordinator.cancel_kind(shared::operation::OperationKind::SystemSettingsScan); };
    auto cancelled = scan(services());
    ASSERT_FALSE(cancelled);
    EXPECT_EQ(cancelled.error().code, shared::CoreErrorCode::OperationCancelled);

    // Without clearing the hook the next scan would be cancelled as well, and the access error
    // could not be told apart.
    port.during = nullptr;
    port.answer = [](const std::vector<std::string>&) -> shared::PlatformResult<std::vector<PlatformSystemSettingState>> {
        return std::unexpected(shared::PlatformError::make(shared::PlatformErrorKind::AccessDenied, "denied"));
    };
    auto denied = scan(services());
    ASSERT_FALSE(denied);
    EXPECT_EQ(denied.error().code, shared::CoreErrorCode::PermissionDenied);
}

TEST_F(SettingsScanTest, RestoreAvailabilityFromTheRecoveryDocument) {
    port.answer = [](const std::vector<std::string>& ids) {
        auto states = absent_states(ids);
        for (const auto* id : {"windows.explorer.show-file-extensions", "windows.explorer.hide-recent-files"}) {
            state_for(states, id)->raw_value = V::integer(0);
            state_for(states, id)->value = V::integer(0);
        }
        state_for(states, "windows.explorer.launch-this-pc")->diagnostic = SystemSettingDiagnostic::AccessDenied;
        return states;
    };
    recovery::RecoveryDocument document;
    document.recovery_id = "plan";
    // Each entry holds the id, the original value and the optimised value. Restore is offered when
    // the current value still equals the optimised one: hide-recent-files reads 0 and was
    // optimised to 0, so it qualifies, while hide-frequent-folders is absent, counts as 1 and
    // differs from 0.
    document.items = {
        {"windows.explorer.hide-frequent-folders", V::integer(1), V::integer(0)},  // current 1 (unset): no longer matches
        {"windows.explorer.hide-recent-files", V::missing(), V::integer(0)},       // matches
        {"windows.explorer.launch-this-pc", V::integer(2), V::integer(1)},         // unavailable item: never
    };
    write_recovery(recovery::write_document(document));
    auto snapshot = scan(services());
    ASSERT_TRUE(snapshot) << snapshot.error().debug();
    EXPECT_TRUE(item_of(*snapshot, "windows.explorer.hide-recent-files").restore_available);
    EXPECT_FALSE(item_of(*snapshot, "windows.explorer.hide-frequent-folders").restore_available);
    EXPECT_FALSE(item_of(*snapshot, "windows.explorer.launch-this-pc").restore_available);
    // This flag speaks for the snapshot as a whole, and is true although two of the three recorded
    // items cannot be restored.
    EXPECT_TRUE(snapshot->recovery_available);
}

// An unusable document is not an error for the caller: the load succeeds with no value, the file
// moves to the quarantine name beside the record, and the reason is logged.
TEST_F(SettingsScanTest, RecoveryLoadQuarantinesUnusableDocuments) {
    const auto quarantined = [&] { return recovery_path().parent_path() / std::string(recovery::quarantine_file); };
    const std::string valid_item = R"({"settingId":"windows.a.b","originalValue":{"type":"missing"},"optimizedValue":{"type":"integer","value":1}})";
    const struct {
        std::string text;
        bool loads;
        // Text that does not give the expected fields, such as an unknown, absent or repeated one,
        // is `invalid_format`. A document that parses but breaks a rule is `unsupported_schema`: a
        // version other than 1 or 2, the same item twice, or a map value of 4294967296, one above
        // the largest unsigned 32-bit number. Oversized starts at 1,048,577 bytes.
        std::string reason;
    } cases[] = {
        {R"({"schemaVersion":1,"recoveryId":"r","createdAtMs":5,"items":[)" + valid_item + "]}", true, ""},
        {R"(["r"])", false, "invalid_format"},
        {"", false, "invalid_format"},
        {"  \n", false, "invalid_format"},
        {R"({"schemaVersion":2,"recoveryId":"r","createdAtMs":5,"items":[],"note":1})", false, "invalid_format"},
        {R"({"schemaVersion":2,"recoveryId":"r","items":[]})", false, "invalid_format"},
        {R"({"schemaVersion":2,"schemaVersion":2,"recoveryId":"r","createdAtMs":5,"items":[]})", false, "invalid_format"},
        {R"({"schemaVersion":3,"recoveryId":"r","createdAtMs":5,"items":[]})", false, "unsupported_schema"},
        {R"({"schemaVersion":0,"recoveryId":"r","createdAtMs":5,"items":[]})", false, "unsupported_schema"},
        {R"({"schemaVersion":2,"recoveryId":"r","createdAtMs":5,"items":[)" + valid_item + "," + valid_item + "]}", false, "unsupported_schema"},
        {R"({"schemaVersion":2,"recoveryId":"r","createdAtMs":5,"items":[{"settingId":"windows","originalValue":{"type":"missing"},"optimizedValue":{"type":"missing"}}]})",
         false, "unsupported_schema"},
        {R"({"schemaVersion":2,"recoveryId":"r","createdAtMs":5,"items":[{"settingId":"windows.a.b","originalValue":{"type":"snapshot","value":{"type":"integerMap","value":{"a":4294967296}}},"optimizedValue":{"type":"missing"}}]})",
         false, "unsupported_schema"},
        {std::string(1'048'577, ' '), false, "oversized"},
    };
    for (const auto& c : cases) {
        // Clears the file left by the previous case, which would otherwise satisfy the existence
        // check below.
        std::filesystem::remove(quarantined());
        write_recovery(c.text);
        // A fresh capture for each case keeps an earlier record with the same reason from
        // counting.
        qlog::ScopedCapture capture;
        auto loaded = recovery::load(storage);
        ASSERT_TRUE(loaded) << loaded.error().debug();
        EXPECT_EQ(loaded->has_value(), c.loads) << c.text.substr(0, 200);
        if (c.loads) continue;
        EXPECT_TRUE(std::filesystem::exists(quarantined())) << c.text.substr(0, 200);
        EXPECT_FALSE(std::filesystem::exists(recovery_path()));
        bool logged = false;
        for (const auto& record : capture->records())
            logged = logged || record.message.starts_with("system_settings_recovery_quarantined reason=" + c.reason);
        EXPECT_TRUE(logged) << c.text.substr(0, 200);
    }
    // Exactly the size limit is read (and here refused only for its content).
    std::filesystem::remove(quarantined());
    std::string padded = R"({"schemaVersion":2,"recoveryId":"r","createdAtMs":5,"items":[]})";
    // Trailing spaces bring the text to 1,048,576 bytes, one fewer than the oversized case.
    // Whitespace after the closing brace is legal JSON, so the document loads.
    padded.resize(1'048'576, ' ');
    write_recovery(padded);
    auto at_limit = recovery::load(storage);
    ASSERT_TRUE(at_limit && at_limit->has_value());

    // A document that cannot be inspected is a failure, never "no document".
    std::filesystem::remove(recovery_path());
    // With no file at all the load succeeds and holds no document, unlike the link loop below,
    // which returns an error.
    EXPECT_FALSE(recovery::load(storage)->has_value());
    std::filesystem::remove(recovery_path());
    std::filesystem::create_symlink(recovery_path(), recovery_path());  // a link loop: ELOOP
    auto looped = recovery::load(storage);
    ASSERT_FALSE(looped);
    EXPECT_EQ(looped.error().code, shared::CoreErrorCode::Persistence);
    EXPECT_TRUE(looped.error().diagnostic.starts_with("failed to inspect recovery record: "));
}

// In the first case the item's optimised value is 1 but the state reads 0, so there is no match.
// In the second and third the state reads the optimised 0, and an original that was missing or an
// integer is accepted.
TEST(SettingsRecoveryItem, MatchesState) {
    const V one = V::integer(1), zero = V::integer(0), missing = V::missing();
    EXPECT_FALSE(recovery::matches_state({"windows.x.y", missing, one}, {zero, zero, zero, one}));
    EXPECT_TRUE(recovery::matches_state({"windows.x.y", missing, zero}, {missing, zero, one, zero}));
    EXPECT_TRUE(recovery::matches_state({"windows.x.y", V::integer(5), zero}, {zero, zero, missing, zero}));
    // Differs from the case above only in the original value: text does not fit a state that holds
    // integers, even though the optimised 0 still agrees.
    EXPECT_FALSE(recovery::matches_state({"windows.x.y", V::text("5"), zero}, {zero, zero, missing, zero}));
    const V snapshot = V::snapshot(PlatformSystemSettingSnapshot::text("a=1;"));
    // An original that is a snapshot needs a snapshot in the state's first field; this case and
    // the next differ only there.
    EXPECT_FALSE(recovery::matches_state({"windows.x.y", snapshot, V::text("")}, {V::text(""), V::text(""), V::text(""), V::text("x")}));
    EXPECT_TRUE(recovery::matches_state({"windows.x.y", snapshot, V::text("")}, {snapshot, V::text(""), V::text(""), V::text("x")}));
}

TEST(SettingsStableId, FormAndDependenceOnParts) {
    const auto a = stable_id("system-settings-scan", {"rev", "1"});
    EXPECT_EQ(a.size(), std::string("system-settings-scan-").size() + 24);
    EXPECT_EQ(a, stable_id("system-settings-scan", {"rev", "1"}));
    EXPECT_NE(a, stable_id("system-settings-scan", {"rev", "2"}));
    // Both lists join to `abc`, so the boundaries between the parts have to influence the id.
    EXPECT_NE(stable_id("p", {"ab", "c"}), stable_id("p", {"a", "bc"}));
}

}  // namespace
}  // namespace quillfern::core::settings::scan_test
