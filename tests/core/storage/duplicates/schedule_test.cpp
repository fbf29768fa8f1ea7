// Hash and identity worker counts from the device classes of the roots' volumes, against an
// injected volume inventory.
#include "core/storage/duplicates/schedule.hpp"

#include "core/shared/log.hpp"
#include "tests/support/scripted_filesystem_port.hpp"

#include <gtest/gtest.h>

namespace schedule_test {

using namespace quillfern;
using core::filesystem::LocalVolume;
using core::filesystem::StorageDeviceClass;
using core::filesystem::WindowsPath;
using core::storage::duplicates::service::DuplicateHashSchedule;
using core::storage::duplicates::service::schedule_hash_workers;

namespace {

// A file-system port whose only answer is the inventory the test gives.
class InventoryPlatform final : public tests::ScriptedFilesystemPort {
public:
    // Each test sets this before scheduling, either to a list of volumes or to an std::unexpected,
    // so one field drives both the success and the failure path.
    core::shared::PlatformResult<std::vector<LocalVolume>> inventory;

    core::shared::PlatformResult<std::vector<LocalVolume>> list_local_volumes() const override { return inventory; }
};

LocalVolume volume(std::string mount, StorageDeviceClass device_class, std::uint64_t hint) {
    return LocalVolume{"Volume", std::move(mount), hint, device_class, 0, 0, 0};
}

}  // namespace

// Each root is matched to a volume by its mount point, and the classes of the matched volumes then
// decide the label and both worker counts.
TEST(HashWorkerSchedule, FollowsTheDeviceClassOfEveryRoot) {
    InventoryPlatform files;
    files.inventory = std::vector<LocalVolume>{
        volume(R"(C:\)", StorageDeviceClass::SolidState, 4), volume(R"(D:\)", StorageDeviceClass::Rotational, 2),
        volume(R"(E:\)", StorageDeviceClass::Removable, 1), volume(R"(F:\)", StorageDeviceClass::Unknown, 1),
        // Two entries that both hold G:\x with as many components: the later decides.
        volume(R"(G:\)", StorageDeviceClass::Rotational, 2), volume(R"(G:\)", StorageDeviceClass::SolidState, 4)};
    struct Case {
        std::vector<WindowsPath> roots;
        unsigned processors;
        // The whole schedule is compared at once: the joined class names and then the two worker
        // counts.
        DuplicateHashSchedule expected;
    };
    // Several roots take the lower count in each position: C: alone gives 4 and 4, D: alone 1 and
    // 2, so both together give 1 and 2. The joined label does not follow the order of the roots,
    // and two roots of one class name it once. The processor count caps the result: C: drops from
    // 4 to 2 with two processors, and to 1 when 0 is reported.
    const Case cases[] = {
        {{R"(\\?\C:\data)"}, 8, {"solid_state", 4, 4}},
        {{R"(C:\data)"}, 2, {"solid_state", 2, 2}},
        {{R"(D:\media)"}, 8, {"rotational", 1, 2}},
        {{R"(C:\a)", R"(D:\b)"}, 8, {"rotational,solid_state", 1, 2}},
        {{R"(D:\b)", R"(C:\a)"}, 8, {"rotational,solid_state", 1, 2}},
        {{R"(C:\a)", R"(C:\b)"}, 8, {"solid_state", 4, 4}},
        {{R"(E:\photos)", R"(C:\a)"}, 8, {"removable,solid_state", 1, 1}},
        {{R"(F:\)"}, 8, {"unknown", 1, 1}},                       // seek-penalty query failed
        {{R"(\\server\share\x)"}, 8, {"unknown", 1, 1}},          // in no inventory entry
        {{R"(G:\x)"}, 8, {"solid_state", 4, 4}},
        {{R"(C:\a)"}, 0, {"solid_state", 1, 1}},                  // no parallelism reported
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.roots.front().text() + " x" + std::to_string(c.roots.size()) + " P=" + std::to_string(c.processors));
        EXPECT_EQ(schedule_hash_workers(files, c.roots, c.processors), c.expected);
    }
}

TEST(HashWorkerSchedule, AnInventoryFailureIsLoggedByDigestAndGivesOneWorkerEach) {
    InventoryPlatform files;
    // The message holds a path so that the exact log comparison below can show that the digest is
    // written in place of the raw text.
    files.inventory = std::unexpected(core::shared::PlatformError::make(core::shared::PlatformErrorKind::Io, "drive mask C:\\secret"));
    core::log::ScopedCapture capture;
    // The failure is not passed on to the caller. The root gets the same cautious schedule as one
    // that no volume holds, even with 8 processors.
    EXPECT_EQ(schedule_hash_workers(files, {R"(C:\data)"}, 8), (DuplicateHashSchedule{"unknown", 1, 1}));
    const auto records = capture->matching("duplicate_volume_inventory_failed");
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0], "duplicate_volume_inventory_failed error_digest=" + core::log::error_digest("drive mask C:\\secret"));
}

}  // namespace schedule_test
