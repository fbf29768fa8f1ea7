// Recovery documents that cannot be used are kept aside and never replaced, the scan says how many
// are kept, and the document is written through a temporary file of its own that no planted link
// can redirect.
#include "core/settings/recovery.hpp"
#include "core/settings/scan.hpp"

#include "core/shared/log.hpp"
#include "core/shared/operation/coordinator.hpp"
#include "core/shared/storage_paths.hpp"
#include "tests/support/setting_value_print.hpp"
#include "tests/support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <functional>
#include <map>
#include <sstream>

namespace quillfern::core::settings::recovery_keep_aside_test {
namespace {

using V = PlatformSystemSettingValue;
namespace qlog = quillfern::core::log;
namespace fs = std::filesystem;

// Reports every setting as missing and without a diagnostic, so that what differs between scans in
// this file comes from the recovery documents alone.
class AbsentSettingsPort final : public SystemSettingsPort {
public:
    shared::PlatformResult<std::vector<PlatformSystemSettingState>> read_system_settings(const std::vector<std::string>& ids,
                                                                                       shared::CancellationCheck) const override {
        std::vector<PlatformSystemSettingState> states;
        // Needs ids from the catalogue, as the lookup result is dereferenced without a check.
        for (const auto& id : ids) states.push_back({V::missing(), V::missing(), id, find_system_setting(id)->requires_elevation, std::nullopt});
        return states;
    }
    shared::PlatformResult<std::vector<PlatformSystemSettingChangeOutcome>> apply_system_setting_changes(
        const std::vector<PlatformSystemSettingChangeRequest>&) const override {
        return {};
    }
    shared::PlatformResult<bool> elevation_available() const override { return true; }
};

// Storage is built from root, so root must stay declared before it. The helpers work on the real
// files, outside the recovery code under test.
struct RecoveryKeepAside : ::testing::Test {
    quillfern::test::TempDir root;
    shared::storage_paths::StoragePathsCell storage{
        *shared::storage_paths::ApplicationStoragePaths::from_roots(root.path(), root.path())};
    // Asks the storage cell each time and returns a copy of the path; the directory need not exist
    // yet.
    fs::path data() const { return (*storage.get()).get().data(); }
    fs::path document() const { return data() / std::string(recovery::document_file); }
    // Creates the directory first because the tests delete it between cases. The stream is a
    // temporary, so the text is flushed and the file closed before the function returns and a load
    // can follow at once.
    void put_document(std::string_view text) const {
        fs::create_directories(data());
        std::ofstream(document(), std::ios::binary | std::ios::trunc) << text;
    }
    // Binary mode keeps the bytes as they are. A path that cannot be opened gives an empty string,
    // not a failure.
    static std::string read(const fs::path& path) {
        std::ifstream in(path, std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }
    // Every file in the data directory by name, with its content.
    std::map<std::string, std::string> files() const {
        // The map sorts by name, so the comparison does not depend on the order in which the
        // directory is listed.
        std::map<std::string, std::string> found;
        for (const auto& entry : fs::directory_iterator(data()))
            if (entry.is_regular_file()) found[entry.path().filename().string()] = read(entry.path());
        return found;
    }
};

// A document holding the original value of one setting, made unusable in one of the ways a load
// refuses.
std::string unusable(std::string_view setting, int original, std::string_view how) {
    // Doubled braces are literal ones for fmt; the single pairs take the setting name and the
    // original value.
    const std::string item = fmt::format(
        R"({{"settingId":"{}","originalValue":{{"type":"integer","value":{}}},"optimizedValue":{{"type":"integer","value":0}}}})", setting,
        original);
    // Apart from the newer schema number 3, each variant claims schema 2 and spoils one thing: the
    // damaged one lacks the final closing brace, and the next carries an extra member, note.
    if (how == "newer schema") return R"({"schemaVersion":3,"recoveryId":"r","createdAtMs":5,"items":[)" + item + "]}";
    if (how == "damaged") return R"({"schemaVersion":2,"recoveryId":"r","createdAtMs":5,"items":[)" + item + "]";
    if (how == "unknown member") return R"({"schemaVersion":2,"recoveryId":"r","createdAtMs":5,"note":1,"items":[)" + item + "]}";
    // Also reached for any other word, which is how the label "duplicate" in the cases gets here.
    return R"({"schemaVersion":2,"recoveryId":"r","createdAtMs":5,"items":[)" + item + "," + item + "]}";  // a setting twice
}

TEST_F(RecoveryKeepAside, EveryQuarantinedDocumentIsKeptUnderItsOwnNameOldestFirst) {
    const struct {
        std::vector<std::string> ways;  // one quarantine after the other
    } cases[] = {
        {{"newer schema", "newer schema"}},
        {{"damaged", "newer schema", "unknown member"}},
        {{"duplicate", "damaged", "duplicate", "newer schema"}},
    };
    for (const auto& c : cases) {
        // An empty directory restarts the numbering, so every case begins with the plain name
        // again.
        fs::remove_all(data());
        std::vector<std::string> written;
        for (std::size_t i = 0; i < c.ways.size(); ++i) {
            // The index goes into both the setting name and the original value. Two documents
            // spoilt in the same way still differ, with 10 in the first and 11 in the second, so
            // one overwriting the other would show.
            written.push_back(unusable(fmt::format("windows.case.setting-{}", i), static_cast<int>(i) + 10, c.ways[i]));
            put_document(written.back());
            // Must exist before the load, whose log records it collects.
            qlog::ScopedCapture capture;
            auto loaded = recovery::load(storage);
            ASSERT_TRUE(loaded) << loaded.error().debug();
            // An unusable document is not an error for the caller: the load succeeds and reports
            // that there is none.
            EXPECT_FALSE(loaded->has_value());
            // The first file has no number and the second is number 2, so no file is ever called
            // invalid.1. For i = 2 the name ends in invalid.3.json and the logged number is 3.
            const std::string name = i == 0 ? "system-settings-recovery.invalid.json"
                                            : fmt::format("system-settings-recovery.invalid.{}.json", i + 1);
            bool told = false;
            for (const auto& record : capture->records())
                told = told || record.message == fmt::format("system_settings_recovery_kept_aside file_name={} kept_aside_number={}", name, i + 1);
            EXPECT_TRUE(told) << c.ways[i];
        }
        // Each document's original values are still there, the first under the plain name.
        std::map<std::string, std::string> expected;
        for (std::size_t i = 0; i < written.size(); ++i)
            expected[i == 0 ? "system-settings-recovery.invalid.json" : fmt::format("system-settings-recovery.invalid.{}.json", i + 1)] =
                written[i];
        // Compares the whole directory, which also shows that nothing is left under the document's
        // own name and that no temporary file stays behind.
        EXPECT_EQ(files(), expected) << c.ways.front();
        EXPECT_EQ(recovery::kept_aside_count(storage), written.size());
    }
}

TEST_F(RecoveryKeepAside, OnlyPlainFilesUnderTheKeptAsideNamesAreCounted) {
    fs::create_directories(data());
    // A directory without any kept file gives zero.
    EXPECT_EQ(recovery::kept_aside_count(storage), 0U);
    // Both count: the numbers may have gaps, so 7 is accepted although 2 to 6 are absent.
    for (const char* name : {"system-settings-recovery.invalid.json", "system-settings-recovery.invalid.7.json"})
        std::ofstream(data() / name) << "{}";
    // None of these count: numbers start at 2 and carry no leading zero, so 0, 02 and 1 are as
    // foreign as x. The last two are the live document and an unrelated file.
    for (const char* name : {"system-settings-recovery.invalid.0.json", "system-settings-recovery.invalid.02.json",
                             "system-settings-recovery.invalid.x.json", "system-settings-recovery.invalid.1.json",
                             "system-settings-recovery.json", "other.invalid.json"})
        std::ofstream(data() / name) << "{}";
    // Valid names on the wrong kind of item. The link points to an existing regular file, so a
    // check that followed links would count it.
    fs::create_directory(data() / "system-settings-recovery.invalid.3.json");
    fs::create_symlink(data() / "system-settings-recovery.json", data() / "system-settings-recovery.invalid.4.json");
    EXPECT_EQ(recovery::kept_aside_count(storage), 2U);

    // A later quarantine takes the first free number and leaves the folder and the link alone.
    put_document("damaged");
    ASSERT_TRUE(recovery::load(storage));
    EXPECT_EQ(read(data() / "system-settings-recovery.invalid.2.json"), "damaged");
    EXPECT_EQ(recovery::kept_aside_count(storage), 3U);
    EXPECT_TRUE(fs::is_directory(data() / "system-settings-recovery.invalid.3.json"));
    // The link's target has just been moved away, but is_symlink looks at the link itself and so
    // still holds.
    EXPECT_TRUE(fs::is_symlink(data() / "system-settings-recovery.invalid.4.json"));
}

TEST_F(RecoveryKeepAside, WhatIsNotARegularFileInTheDocumentsPlaceIsKeptAsideUnread) {
    // Answered at once: nothing waits on a FIFO or reads on from a device; the item is moved aside
    // as it stands.
    const struct {
        const char* name;
        std::function<void()> place;
        fs::file_type kept_as;
    } cases[] = {
        {"a FIFO", [&] { ASSERT_EQ(::mkfifo(document().c_str(), 0600), 0); }, fs::file_type::fifo},
        {"a link to an endless device", [&] { fs::create_symlink("/dev/zero", document()); }, fs::file_type::symlink},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(data());
        fs::create_directories(data());
        // An ASSERT inside the callable only leaves the callable, so the test itself goes on even
        // if placing the item failed.
        c.place();
        auto loaded = recovery::load(storage);
        ASSERT_TRUE(loaded) << loaded.error().debug();
        EXPECT_FALSE(loaded->has_value());
        // symlink_status does not follow links. The name must be gone altogether, whatever the
        // link pointed to.
        EXPECT_EQ(fs::symlink_status(document()).type(), fs::file_type::not_found);
        // The type is unchanged, so the item itself was moved: a link is still a link and not a
        // copy of what it leads to.
        EXPECT_EQ(fs::symlink_status(data() / "system-settings-recovery.invalid.json").type(), c.kept_as);
    }
}

TEST_F(RecoveryKeepAside, TheScanResultSaysHowManyDocumentsAreKeptAside) {
    shared::operation::OperationCoordinator coordinator{storage};
    SystemSettingsSessionSlot slot;
    AbsentSettingsPort port;
    const ScanServices services{port, coordinator, slot, storage};
    // Pairs the number of unusable documents put in place with the count the final scan must
    // report.
    const struct {
        int quarantines;
        std::uint32_t kept;
    } cases[] = {{0, 0}, {1, 1}, {2, 2}};
    for (const auto& c : cases) {
        fs::remove_all(data());
        // Each pass places a new document where the previous scan had cleared the name, so the
        // kept files pile up one per pass.
        for (int i = 0; i < c.quarantines; ++i) {
            put_document(unusable("windows.case.setting", i, "newer schema"));
            // A new capture for each pass keeps the records of earlier scans from satisfying this
            // one.
            qlog::ScopedCapture capture;
            auto snapshot = scan(services);
            ASSERT_TRUE(snapshot) << snapshot.error().debug();
            bool logged = false;
            // The scan that sets a document aside already includes it: the first logs 1, the
            // second 2.
            for (const auto& record : capture->records())
                logged = logged || record.message.ends_with(fmt::format("kept_aside_count={}", i + 1));
            EXPECT_TRUE(logged) << i;
        }
        // A further scan with no document in place. It must neither add to the count nor lose it,
        // and in the first case it runs without a data directory.
        auto snapshot = scan(services);
        ASSERT_TRUE(snapshot) << snapshot.error().debug();
        EXPECT_EQ(snapshot->recovery_kept_aside_count, c.kept);
        const auto json = snapshot_json(*snapshot);
        // The count follows the recovery flag, and only when something is kept aside.
        if (c.kept == 0) {
            // With nothing kept aside, the elevation member follows the recovery flag directly.
            EXPECT_NE(json.find(R"("recoveryAvailable":false,"elevationAvailable")"), std::string::npos) << json.substr(json.size() - 80);
            EXPECT_EQ(json.find("recoveryKeptAsideCount"), std::string::npos);
        } else {
            EXPECT_NE(json.find(fmt::format(R"("recoveryAvailable":false,"recoveryKeptAsideCount":{},)", c.kept)), std::string::npos)
                << json.substr(json.size() - 80);
        }
    }
}

TEST_F(RecoveryKeepAside, TheDocumentIsNeverWrittenThroughAPlantedLink) {
    // Lies outside the document's own names, so a change to its content can only come through the
    // planted link.
    const fs::path victim = root.path() / "victim.txt";
    const struct {
        const char* planted;  // a link in the data directory, to the victim
    } cases[] = {
        {"system-settings-recovery.json.tmp"},  // the fixed temporary name earlier versions used
        {"system-settings-recovery.json"},      // the document itself: replaced, not written through
    };
    for (const auto& c : cases) {
        fs::remove_all(data());
        fs::create_directories(data());
        // Rewritten for each case, so that damage done in one cannot carry over into the next.
        std::ofstream(victim, std::ios::trunc) << "not ours";
        fs::create_symlink(victim, data() / c.planted);
        ASSERT_TRUE(recovery::write(storage, "plan", {{"windows.a.b", V::missing(), V::integer(0)}}, 1)) << c.planted;
        EXPECT_EQ(read(victim), "not ours") << c.planted;
        auto loaded = recovery::load(storage);
        // An untouched victim is not enough: the write must also have produced a document that
        // loads.
        ASSERT_TRUE(loaded && loaded->has_value()) << c.planted;
        EXPECT_EQ((*loaded)->items.size(), 1U);
        // The link at the document's name has been replaced by a real file.
        EXPECT_FALSE(fs::is_symlink(document()));
    }
    // A plain temporary file a crash left behind under the former name is removed.
    fs::remove(data() / "system-settings-recovery.json.tmp");
    std::ofstream(data() / "system-settings-recovery.json.tmp") << "half written";
    ASSERT_TRUE(recovery::write(storage, "plan", {{"windows.a.b", V::missing(), V::integer(0)}}, 1));
    EXPECT_FALSE(fs::exists(data() / "system-settings-recovery.json.tmp"));
}

}  // namespace
}  // namespace quillfern::core::settings::recovery_keep_aside_test
