/*
 * Tests Windows disk cleanup from finding old system logs through estimating what each kind could
 * free to carrying the cleanup out. A test prepares a Machine with files, registry keys and
 * handler entries, then calls scan or execute with the machine's facilities and a ScanCache, and
 * checks the result together with the log records. Scripted handlers answer step by step, so one
 * size serves as the measurement before the purge and the next as the one after it. Fault rules
 * make single system calls fail, or change the drive between the moment a file is found and the
 * moment it is deleted.
 */
#include "platform/windows/disk_cleanup/estimate.hpp"
#include "platform/windows/disk_cleanup/execution.hpp"
#include "platform/windows/disk_cleanup/system_logs.hpp"

#include "core/shared/log.hpp"
#include "core/shared/record_codec.hpp"
#include "platform/win32/emulated/emulated_volume_caches.hpp"
#include "platform/win32/machine.hpp"
#include "tests/support/sandbox_machine.hpp"
#include "tests/support/tree_snapshot.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/stat.h>
#include <fcntl.h>

#include <algorithm>
#include <fstream>
#include <atomic>
#include <chrono>

namespace disk_cleanup_test {

namespace {

using namespace quillfern::platform::windows::disk_cleanup;
using quillfern::core::cleanup::DiskCleanupAvailability;
using quillfern::core::cleanup::DiskCleanupEstimate;
using quillfern::core::cleanup::DiskCleanupExecutionResult;
using quillfern::core::cleanup::DiskCleanupExecutionStatus;
using quillfern::core::cleanup::DiskCleanupKind;
using quillfern::platform::win32::emulated::FaultRule;
using quillfern::tests::SandboxDrive;
using quillfern::tests::SandboxMachine;
using Json = nlohmann::json;
using A = DiskCleanupAvailability;
using S = DiskCleanupExecutionStatus;
using K = DiskCleanupKind;

constexpr const char* volume_caches = R"(SOFTWARE\Microsoft\Windows\CurrentVersion\Explorer\VolumeCaches)";
// How deep this thread still is in COM initialisations. The tests expect 0 after a scan or an
// execution, which holds only if each successful initialisation was undone, on the failing paths
// too.
int EmulatedVolumeCachesDepth() { return quillfern::platform::win32::emulated::EmulatedVolumeCaches::thread_apartment_depth(); }

constexpr const char* class_a = "{11111111-2222-3333-4444-555555555555}";

// Sets a file's last write time to `hours` before now (negative: in the future).
void age(SandboxMachine& machine, std::string_view path, double hours) {
    // A duration in fractional hours: 1.5 would be 5,400 seconds before now.
    const auto now = std::chrono::system_clock::now() - std::chrono::duration<double, std::ratio<3600>>(hours);
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
    // The nanosecond count is split into whole seconds and the rest, and both the access time and
    // the write time are set to it.
    timespec times[2] = {{ns / 1'000'000'000, ns % 1'000'000'000}, {ns / 1'000'000'000, ns % 1'000'000'000}};
    // With this flag a link would get the time itself and its target would keep its own.
    ASSERT_EQ(::utimensat(AT_FDCWD, machine.host_path(path).c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
}

// A sandbox with the least that cleanup needs, a Windows folder and the variable naming it. None
// of the log folders exists yet, which the test without roots depends on.
struct Machine {
    SandboxMachine sandbox;
    Machine() : Machine(SandboxMachine::Options{}) {}
    explicit Machine(SandboxMachine::Options options) : sandbox(std::move(options)) {
        sandbox.set_environment("SystemRoot", R"(C:\Windows)");
        sandbox.make_directory(R"(C:\Windows)");
    }
    // Registers `handler` as the class of the kind's handler key.
    void register_handler(std::string_view key_name, const Json& handler, const char* class_id = class_a) {
        // Two entries have to agree: the registry key names a class id, and the class entry under
        // that id says how the handler behaves. Registering again with the same id replaces the
        // behaviour of the earlier handler.
        sandbox.update_document([&](Json& document) {
            document["registry"]["HKLM"]["subkeys"][std::string(volume_caches) + "\\" + std::string(key_name)]["values"][""] = class_id;
            document["volumeCacheHandlers"]["classes"][class_id] = handler;
        });
    }
    // The parent key exists without any handler below it, which is how "this handler is not
    // installed" looks, as opposed to a key that cannot be opened.
    void caches_key_only() {
        sandbox.update_document([&](Json& document) { document["registry"]["HKLM"]["subkeys"][volume_caches] = Json::object(); });
    }
};

std::vector<std::string> logged(const quillfern::core::log::ScopedCapture& capture, std::string_view prefix) {
    return capture->matching(prefix);
}

// ---- system log candidates

TEST(SystemLogCandidates, TakeOldLogFilesOnlyAndCountWhatTheyRefuse) {
    Machine m;
    auto& s = m.sandbox;
    s.write_file(R"(C:\Windows\Panther\setup.LOG)", "12345");      // 73 h: a candidate
    s.write_file(R"(C:\Windows\Logs\young.log)", "1");             // 71 h: too young, not counted
    s.write_file(R"(C:\Windows\Logs\ro.log)", "1");                // read-only
    // Three names that come close: .log1 and .logs are other extensions, and ".log" alone has
    // nothing before the dot. All three are aged below, so only their names keep them out.
    s.write_file(R"(C:\Windows\Logs\app.log1)", "1");
    s.write_file(R"(C:\Windows\Logs\notes.logs)", "1");
    s.write_file(R"(C:\Windows\Logs\.log)", "1");
    s.write_file(R"(C:\Windows\Logs\trace.etl)", "123");            // a candidate
    s.write_file(R"(C:\Windows\Logs\future.txt)", "1");            // written in the future
    s.write_file(R"(C:\Outside\secret.log)", "1");
    s.make_symlink(R"(C:\Windows\Logs\linked)", s.host_path(R"(C:\Outside)").string());  // skipped once, not entered
    std::string deep = R"(C:\Windows\System32\LogFiles)";
    // Goes four levels beyond what the walk enters, with an old log at each level, so the files
    // found show exactly where it stops.
    for (int level = 1; level <= 20; ++level) {
        deep += "\\d" + std::to_string(level);
        s.make_directory(deep);
        s.write_file(deep + "\\x.log", "1");
        age(s, deep + "\\x.log", 73);
    }
    // Ages are set once all these files are written, since writing gives a file a fresh time.
    // secret.log is old enough and well named, so nothing but the link that is not entered keeps
    // it off the list.
    for (auto [path, hours] : std::vector<std::pair<std::string, double>>{{R"(C:\Windows\Panther\setup.LOG)", 73}, {R"(C:\Windows\Logs\young.log)", 71},
                                                                         {R"(C:\Windows\Logs\ro.log)", 73}, {R"(C:\Windows\Logs\app.log1)", 73},
                                                                         {R"(C:\Windows\Logs\notes.logs)", 73}, {R"(C:\Windows\Logs\.log)", 73},
                                                                         {R"(C:\Windows\Logs\trace.etl)", 80}, {R"(C:\Windows\Logs\future.txt)", -5},
                                                                         {R"(C:\Outside\secret.log)", 90}})
        age(s, path, hours);
    // Sets the read-only attribute. Name and age of this file qualify, so the attribute alone is
    // what rules it out.
    ASSERT_TRUE(quillfern::platform::win32::files()->set_file_attributes(R"(C:\Windows\Logs\ro.log)", 0x1));

    // The result is either a list or a mark of cancellation. With an empty callback only the list
    // is expected.
    auto walk = collect_system_log_candidates(*quillfern::platform::win32::files(), {});
    ASSERT_TRUE(std::holds_alternative<SystemLogCandidates>(walk));
    const auto& found = std::get<SystemLogCandidates>(walk);
    std::vector<std::string> names;
    for (const auto& candidate : found.candidates) names.push_back(candidate.path.text());
    // Both lists are sorted before they are compared, so the test does not depend on the order in
    // which the walk meets folders.
    std::sort(names.begin(), names.end());
    std::vector<std::string> expected{R"(C:\Windows\Logs\trace.etl)", R"(C:\Windows\Panther\setup.LOG)"};
    // The chain: d1 (depth 1) ... d16 (depth 16) are entered, files inside d16 examined, d17 refused.
    std::string chain = R"(C:\Windows\System32\LogFiles)";
    // Adds 16 files to the two above, 18 candidates in all.
    for (int level = 1; level <= 16; ++level) {
        chain += "\\d" + std::to_string(level);
        expected.push_back(chain + "\\x.log");
    }
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(names, expected);
    // Panther, Logs and LogFiles, the three log folders that this test created.
    EXPECT_EQ(found.root_count, 3u);
    // Only folders that were not entered count here, not files that failed on name, age or
    // attribute. d18 to d20 add nothing, because the walk never gets to see them behind d17.
    EXPECT_EQ(found.skipped_count, 2u);  // the link and d17
}

TEST(SystemLogCandidates, EligibilityAtTheAgeBoundaryAndForLinks) {
    using quillfern::core::filesystem::FileInformation;
    // File times count in steps of 100 nanoseconds, ten million to the second.
    constexpr std::uint64_t second = 10'000'000;
    // A fixed time in place of the clock, so that the boundary can be hit to the unit.
    const std::uint64_t reference = 200'000'000'000'000'000ULL;
    // The limit is 72 hours, 259,200 seconds. A file of exactly that age qualifies and one that is
    // a single unit younger does not. The other rows are well past the limit, so there the result
    // depends only on name, attributes and reparse tag: 0x21 includes read-only and 0x10 is a
    // directory.
    struct Case {
        const char* name;
        std::uint32_t attributes;
        std::uint32_t tag;
        std::uint64_t age_units;
        bool eligible;
    } cases[] = {
        {"a.log", 0x20, 0, 259'200 * second, true},
        {"a.log", 0x20, 0, 259'200 * second - 1, false},  // 259,199.9999999 s
        {"a.log", 0x400, 0xA000000C, 300'000 * second, false},  // a symbolic link
        {"a.log", 0x400, 0x80000017, 300'000 * second, true},   // a reparse point that is no name surrogate
        {"a.LO_", 0x20, 0, 300'000 * second, true},
        {"a.log", 0x21, 0, 300'000 * second, false},
        {"a.log", 0x10, 0, 300'000 * second, false},
    };
    for (const auto& c : cases) {
        FileInformation info;
        info.attributes = c.attributes;
        info.reparse_tag = c.tag;
        info.last_write_time = reference - c.age_units;
        EXPECT_EQ(is_system_log_candidate(std::string(R"(C:\Windows\Logs\)") + c.name, info, reference), c.eligible) << c.name << " " << c.age_units;
    }
    FileInformation future;
    // One unit after the reference. An unsigned subtraction would wrap round to an enormous age
    // here, so a future time has to be recognised before any age is worked out.
    future.last_write_time = reference + 1;
    EXPECT_FALSE(is_system_log_candidate(R"(C:\Windows\Logs\a.log)", future, reference));
}

TEST(SystemLogCandidates, NoRootsGiveNothingAndCancellationGivesNoPartialList) {
    Machine m;
    // No log folder exists, and that is a valid empty answer: no roots, nothing skipped, no error.
    auto walk = collect_system_log_candidates(*quillfern::platform::win32::files(), {});
    ASSERT_TRUE(std::holds_alternative<SystemLogCandidates>(walk));
    EXPECT_EQ(std::get<SystemLogCandidates>(walk).root_count, 0u);
    EXPECT_EQ(std::get<SystemLogCandidates>(walk).skipped_count, 0u);
    // One root must exist, so that there is a walk to cancel.
    m.sandbox.make_directory(R"(C:\Windows\Logs)");
    // The separate type keeps a caller from taking an interrupted walk for a complete list.
    EXPECT_TRUE(std::holds_alternative<WalkCancelled>(collect_system_log_candidates(*quillfern::platform::win32::files(), [] { return true; })));
}

// ---- estimate

struct HandlerCase {
    const char* name;
    Json handler;           // the class entry
    bool registered = true;
    // The Win32 code with which opening the handler's key fails; 0 lets it open.
    std::uint32_t open_fault = 0;
    DiskCleanupEstimate expected;
    // How many failure records the scan has to write. It is kept apart from the estimate because
    // an aborted measurement gives Limited without a record.
    std::size_t failure_records = 0;
};

TEST(DiskCleanupEstimate, HandlerKindsPerScript) {
    // All bits set is how a handler says that it does not know the size. It must not be taken for
    // a number of bytes.
    const std::uint64_t unknown = UINT64_MAX;
    auto script = [](Json steps) { return Json{{"script", steps}}; };
    // A missing path is a clean zero: 0x80070003 gives Ready with 0 bytes, and the size 7 that
    // came with it is ignored. S_FALSE is a success code in COM but still gives Limited, so
    // testing only for failure codes would not do. A handler key that is missing means
    // NotApplicable, while one that is denied means Limited.
    const std::vector<HandlerCase> cases{
        {"measured", script({{"getSpaceUsed", {{{"hresult", 0}, {"size", 100}}}}}), true, 0, {100, 1, 0, K::InternetCache, A::Ready}},
        {"zero bytes", script({{"getSpaceUsed", {{{"hresult", 0}, {"size", 0}}}}}), true, 0, {0, 0, 0, K::InternetCache, A::Ready}},
        {"path not found", script({{"getSpaceUsed", {{{"hresult", "0x80070003"}, {"size", 7}}}}}), true, 0, {0, 0, 0, K::InternetCache, A::Ready}},
        {"S_FALSE", script({{"getSpaceUsed", {{{"hresult", 1}, {"size", 7}}}}}), true, 0, {0, 0, 0, K::InternetCache, A::Limited}, 1},
        {"unknown size", script({{"getSpaceUsed", {{{"hresult", 0}, {"size", unknown}}}}}), true, 0, {0, 0, 0, K::InternetCache, A::Limited}, 1},
        {"without the second interface", script({{"initializeEx", false}, {"getSpaceUsed", {{{"hresult", 0}, {"size", 5}}}}}), true, 0,
         {5, 1, 0, K::InternetCache, A::Ready}},
        {"initialisation fails", script({{"initialize", "0x80070005"}}), true, 0, {0, 0, 0, K::InternetCache, A::Limited}, 1},
        {"activation fails", script({{"create", "0x80040154"}}), true, 0, {0, 0, 0, K::InternetCache, A::Limited}, 1},
        {"aborted", script({{"getSpaceUsed", {{{"hresult", "0x80004004"}}}}}), true, 0, {0, 0, 0, K::InternetCache, A::Limited}, 0},
        {"missing subkey", script({}), false, 0, {0, 0, 0, K::InternetCache, A::NotApplicable}},
        {"denied subkey", script({}), true, 5, {0, 0, 0, K::InternetCache, A::Limited}, 1},
    };
    for (const auto& c : cases) {
        Machine m;
        if (c.registered) m.register_handler("Internet Cache Files", c.handler);
        else m.caches_key_only();
        if (c.open_fault != 0)
            m.sandbox.faults().add(FaultRule::fail("reg_open_key", std::string(R"(HKEY_LOCAL_MACHINE\)") + volume_caches + R"(\Internet Cache Files)", c.open_fault));
        quillfern::core::log::ScopedCapture capture;
        ScanCache cache;
        auto estimates = scan({K::InternetCache}, {}, false, machine_facilities(), cache);
        ASSERT_EQ(estimates.size(), 1u) << c.name;
        auto got = estimates[0];
        // The time taken differs from run to run, so it is set to 0 before whole estimates are
        // compared.
        got.elapsed_ms = 0;
        EXPECT_EQ(got, c.expected) << c.name;
        EXPECT_EQ(logged(capture, "windows_disk_cleanup_handler_failed kind=internet_cache stage=scan").size(), c.failure_records) << c.name;
        EXPECT_EQ(EmulatedVolumeCachesDepth(), 0) << c.name;
    }
}

TEST(DiskCleanupEstimate, AFailedApartmentLimitsOnlyTheHandlerKinds) {
    Machine m;
    m.register_handler("Internet Cache Files", Json{{"script", {{"getSpaceUsed", {{{"hresult", 0}, {"size", 100}}}}}}});
    // Initialising COM now fails outright, before any handler can be created.
    m.sandbox.update_document([](Json& document) { document["volumeCacheHandlers"]["coInitialize"] = "0x8001010E"; });
    quillfern::core::log::ScopedCapture capture;
    ScanCache cache;
    auto estimates = scan({K::InternetCache, K::RecycleBin, K::DefenderCache}, {}, false, machine_facilities(), cache);
    ASSERT_EQ(estimates.size(), 3u);
    EXPECT_EQ(estimates[0].availability, A::Limited);
    // The recycle bin is measured without a cleanup handler, so the failed initialisation does not
    // touch it.
    EXPECT_EQ(estimates[1].availability, A::Ready);
    EXPECT_EQ(estimates[2].availability, A::Limited);
    // One record covers the whole scan, although two of the kinds are limited by the failure.
    EXPECT_EQ(logged(capture, "windows_disk_cleanup_scan_limited reason=initialization").size(), 1u);
    // RPC_E_CHANGED_MODE is no failure: the work goes on in the thread's apartment.
    m.sandbox.update_document([](Json& document) { document["volumeCacheHandlers"]["coInitialize"] = "0x80010106"; });
    // The handler registered at the start now answers with its 100 bytes, which proves that it was
    // really called.
    EXPECT_EQ(scan({K::InternetCache}, {}, false, machine_facilities(), cache)[0].bytes, 100u);
}

TEST(DiskCleanupEstimate, CacheEntriesLiveExactlyThirtySeconds) {
    Machine m;
    m.sandbox.write_file(R"(C:\$Recycle.Bin\S-1-5-21-1000\$RAB12.txt)", "1234");
    // The cache reads this variable through the callback below, so moving it forward ages the
    // entries without any waiting.
    auto now = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
    ScanCache cache([&] { return now; });
    const auto facilities = machine_facilities();
    auto first = scan({K::RecycleBin}, {}, true, facilities, cache);
    EXPECT_EQ(first[0].bytes, 4u);
    // Two more bytes that the cache does not know of. From here on 4 means a cached answer and 6 a
    // new measurement.
    m.sandbox.write_file(R"(C:\$Recycle.Bin\S-1-5-21-1000\$RCD34.txt)", "12");
    now += std::chrono::seconds(30);
    quillfern::core::log::ScopedCapture capture;
    // Exactly 30 seconds old still counts as fresh. Asking for the same kind twice gives two
    // estimates, both from the one entry, and the record counts them as two.
    auto cached = scan({K::RecycleBin, K::RecycleBin}, {}, true, facilities, cache);
    EXPECT_EQ(cached[0].bytes, 4u);
    EXPECT_EQ(cached[1].elapsed_ms, 0u);
    EXPECT_EQ(logged(capture, "windows_disk_cleanup_scan_cache_hit kind_count=2").size(), 1u);
    now += std::chrono::nanoseconds(1);
    // One nanosecond past the limit the entry no longer serves, and measuring gives 4 + 2 = 6.
    EXPECT_EQ(scan({K::RecycleBin}, {}, true, facilities, cache)[0].bytes, 6u);
    EXPECT_EQ(scan({}, {}, true, facilities, cache).size(), 0u);
    // Limited estimates are never kept; measuring afresh drops the old entry first.
    m.sandbox.faults().add(FaultRule::fail("sh_query_recycle_bin", R"(C:\)", 5));
    // Passing false measures without asking the cache. The stored 6 is dropped first and the
    // Limited result is not stored in its place, so nothing is left for the next scan to find.
    EXPECT_EQ(scan({K::RecycleBin}, {}, false, facilities, cache)[0].availability, A::Limited);
    m.sandbox.faults().clear();
    m.sandbox.write_file(R"(C:\$Recycle.Bin\S-1-5-21-1000\$REF56.txt)", "1");
    // Had the old entry survived, this would be 6. The new measurement gives 4 + 2 + 1 = 7.
    EXPECT_EQ(scan({K::RecycleBin}, {}, true, facilities, cache)[0].bytes, 7u);
    // A poisoned cache answers nothing, keeps nothing and the estimate goes on.
    cache.poison();
    // The amount is 7 with or without the cache, so it is the record checked below that shows that
    // the cache was out of use.
    EXPECT_EQ(scan({K::RecycleBin}, {}, true, facilities, cache)[0].bytes, 7u);
    EXPECT_EQ(logged(capture, "windows_disk_cleanup_cache_unavailable reason=poisoned").size(), 1u);
}

TEST(DiskCleanupEstimate, PreviousInstallationsProbe) {
    // `set_up` shapes C:\Windows.old or makes a call about it fail, and `reason` is the word that
    // the log has to give for the outcome.
    struct Case {
        const char* name;
        std::function<void(SandboxMachine&)> set_up;
        Json elevation;
        A availability;
        std::uint64_t items;
        const char* reason;
    };
    // Without elevation the folder is only looked for, not measured: its presence counts as one
    // item that needs elevation. Being denied access gives the same answer, since something must
    // be there to deny it. A link or a file of that name is not a previous installation, and the
    // row gives Limited with no items.
    const std::vector<Case> cases{
        {"absent", [](SandboxMachine&) {}, Json::object(), A::NotApplicable, 0, "absent"},
        {"a folder, unelevated", [](SandboxMachine& s) { s.make_directory(R"(C:\Windows.old)"); }, Json::object(), A::ElevationRequired, 1, "directoryPresent"},
        {"a link", [](SandboxMachine& s) { s.make_directory(R"(C:\Elsewhere)"); s.make_symlink(R"(C:\Windows.old)", s.host_path(R"(C:\Elsewhere)").string()); },
         Json::object(), A::Limited, 0, "unexpectedEntryType"},
        {"a file", [](SandboxMachine& s) { s.write_file(R"(C:\Windows.old)", "x"); }, Json::object(), A::Limited, 0, "unexpectedEntryType"},
        {"denied", [](SandboxMachine& s) { s.make_directory(R"(C:\Windows.old)"); s.faults().add(FaultRule::fail("create_file", R"(C:\Windows.old)", 5)); },
         Json::object(), A::ElevationRequired, 1, "accessRestricted"},
        {"probe fails", [](SandboxMachine& s) { s.faults().add(FaultRule::fail("create_file", R"(C:\Windows.old)", 1117)); }, Json::object(), A::Limited, 0, "probeFailed"},
        {"elevation unknown", [](SandboxMachine& s) { s.make_directory(R"(C:\Windows.old)"); s.faults().add(FaultRule::fail("current_token_elevation", std::nullopt, 1312)); },
         Json::object(), A::Limited, 0, "elevationStateUnavailable"},
    };
    for (const auto& c : cases) {
        Machine m;
        c.set_up(m.sandbox);
        quillfern::core::log::ScopedCapture capture;
        ScanCache cache;
        auto estimate = scan({K::PreviousInstallations}, {}, false, machine_facilities(), cache)[0];
        EXPECT_EQ(estimate.availability, c.availability) << c.name;
        EXPECT_EQ(estimate.item_count, c.items) << c.name;
        EXPECT_EQ(logged(capture, std::string("windows_disk_cleanup_scanned kind=previous_installations availability=")).size(), 1u) << c.name;
        auto records = capture->messages();
        // The space after the reason makes the whole word match, so a longer reason that starts
        // alike would not pass.
        EXPECT_TRUE(std::any_of(records.begin(), records.end(), [&](const std::string& r) { return r.find(std::string("probe_reason=") + c.reason + " ") != std::string::npos; }))
            << c.name;
    }
}

TEST(DiskCleanupEstimate, ElevatedProcessMeasuresPreviousInstallationsThroughItsHandler) {
    SandboxMachine::Options options;
    // The only difference from the probe test that matters: an elevated process may ask the
    // handler and so gets real sizes.
    options.extra_sections["elevation"] = {{"elevated", true}};
    Machine m(options);
    m.sandbox.make_directory(R"(C:\Windows.old)");
    // A folder handler measures what is really in the folder, so the 5 bytes expected below come
    // from the file and not from a script.
    m.register_handler("Previous Installations", Json{{"folder", R"(C:\Windows.old)"}});
    m.sandbox.write_file(R"(C:\Windows.old\Windows\a.dll)", "12345");
    quillfern::core::log::ScopedCapture capture;
    ScanCache cache;
    auto estimate = scan({K::PreviousInstallations}, {}, false, machine_facilities(), cache)[0];
    EXPECT_EQ(estimate.availability, A::Ready);
    EXPECT_EQ(estimate.bytes, 5u);
    EXPECT_EQ(logged(capture, "windows_disk_cleanup_scanned kind=previous_installations availability=Ready bytes=5 item_count=1 handler_count=1").size(), 1u);
}

// ---- execution

struct ExecutionCase {
    const char* name;
    K kind;
    Json script;
    // In order: bytes expected, bytes released, items affected, items failed, kind and status.
    DiskCleanupExecutionResult expected;
    // When this is null the failure records are not checked for the row.
    const char* stage = nullptr;  // the failure record expected
    bool cancel_on_callback = false;
};

TEST(DiskCleanupExecution, HandlerArithmetic) {
    // Makes one successful measurement step for each size, in the order in which the handler will
    // be asked.
    auto measured = [](std::initializer_list<std::uint64_t> sizes) {
        Json steps = Json::array();
        for (auto size : sizes) steps.push_back({{"hresult", 0}, {"size", size}});
        return steps;
    };
    // Released bytes are the first measurement minus the second: 100 and 40 give 60, 1024 and 24
    // give 1000, even if the purge itself reported an error. Growth from 100 to 120 counts as 0
    // released. Previous installations are judged more strictly: where another kind ends as Failed
    // for no release, or as Cancelled, this one ends as VerificationFailed with a failed item.
    const std::vector<ExecutionCase> cases{
        {"released", K::InternetCache, {{"getSpaceUsed", measured({100, 40})}}, {100, 60, 1, 0, K::InternetCache, S::Completed}},
        {"nothing to purge", K::InternetCache, {{"getSpaceUsed", measured({0})}}, {0, 0, 0, 0, K::InternetCache, S::Completed}},
        {"no release", K::UpdateCleanup, {{"getSpaceUsed", measured({100, 100})}}, {100, 0, 0, 1, K::UpdateCleanup, S::Failed}},
        {"no release of previous installations", K::PreviousInstallations, {{"getSpaceUsed", measured({100, 120})}},
         {100, 0, 0, 1, K::PreviousInstallations, S::VerificationFailed}},
        {"purge S_FALSE", K::DefenderCache, {{"getSpaceUsed", measured({100})}, {"purge", {1}}}, {100, 0, 0, 1, K::DefenderCache, S::Failed}, "purge"},
        // A purge stopped by a file held open: what the second measurement no longer finds left the disk.
        {"purge fails part-way", K::InternetCache, {{"getSpaceUsed", measured({1024, 24})}, {"purge", {"0x80070020"}}},
         {1024, 1000, 1, 1, K::InternetCache, S::Partial}, "purge"},
        {"purge of previous installations fails part-way", K::PreviousInstallations,
         {{"getSpaceUsed", measured({20012, 100})}, {"purge", {"0x80070020"}}}, {20012, 19912, 1, 1, K::PreviousInstallations, S::Partial}, "purge"},
        {"purge of previous installations fails, unmeasured after", K::PreviousInstallations,
         {{"getSpaceUsed", {{{"hresult", 0}, {"size", 100}}, {{"hresult", "0x80004005"}}}}, {"purge", {"0x80070020"}}},
         {100, 0, 0, 1, K::PreviousInstallations, S::VerificationFailed}, "purge"},
        {"preflight fails", K::DefenderCache, {{"getSpaceUsed", {{{"hresult", "0x80070005"}}}}}, {0, 0, 0, 1, K::DefenderCache, S::Failed}, "preflight"},
        {"verify fails", K::DeliveryOptimization, {{"getSpaceUsed", {{{"hresult", 0}, {"size", 50}}, {{"hresult", "0x80004005"}}}}},
         {50, 0, 0, 1, K::DeliveryOptimization, S::Failed}, "verify"},
        {"purge cancelled", K::InternetCache, {{"getSpaceUsed", measured({100})}, {"purge", {"0x80004004"}}}, {100, 0, 0, 0, K::InternetCache, S::Cancelled}},
        {"purge of previous installations cancelled", K::PreviousInstallations, {{"getSpaceUsed", measured({100})}, {"purge", {"0x80004004"}}},
         {100, 0, 0, 1, K::PreviousInstallations, S::VerificationFailed}},
        // A purge cancelled part-way: what the second measurement no longer finds left the disk.
        {"purge cancelled part-way", K::InternetCache, {{"getSpaceUsed", measured({100, 30})}, {"purge", {"0x80004004"}}},
         {100, 70, 1, 0, K::InternetCache, S::Cancelled}},
        {"purge of previous installations cancelled part-way", K::PreviousInstallations,
         {{"getSpaceUsed", measured({100, 30})}, {"purge", {"0x80004004"}}}, {100, 70, 1, 1, K::PreviousInstallations, S::VerificationFailed}},
        {"cancelled in verification", K::InternetCache, {{"getSpaceUsed", {{{"hresult", 0}, {"size", 50}}, {{"hresult", "0x80004004"}}}}},
         {50, 0, 0, 1, K::InternetCache, S::Failed}, "verify"},
        {"preflight cancelled", K::InternetCache, {{"getSpaceUsed", {{{"hresult", "0x80004004"}}}}}, {0, 0, 0, 0, K::InternetCache, S::Cancelled}},
        {"activation fails", K::InternetCache, {{"create", "0x80040154"}}, {0, 0, 0, 1, K::InternetCache, S::Failed}, "initialize"},
    };
    for (const auto& c : cases) {
        Machine m;
        // Only the first of the kind's key names is registered. A key that is missing does not
        // count as a failure, so any further name would leave the result alone.
        const auto name = handler_key_names(c.kind).front();
        m.register_handler(name, Json{{"script", c.script}});
        quillfern::core::log::ScopedCapture capture;
        ScanCache cache;
        // An entry of a kind that is not being cleaned. That it is gone afterwards shows that an
        // execution clears the whole cache and not just its own kind.
        cache.store({{1, 1, 0, K::RecycleBin, A::Ready}});
        auto result = execute(c.kind, {}, machine_facilities(), cache);
        EXPECT_EQ(result, c.expected) << c.name;
        if (c.stage) EXPECT_EQ(logged(capture, std::string("windows_disk_cleanup_handler_failed kind=") + std::string(quillfern::core::cleanup::disk_cleanup_kind_log_name(c.kind)) + " stage=" + c.stage).size(), 1u) << c.name;
        // Whatever the outcome, cancelled and failed runs included, there is exactly one closing
        // record.
        EXPECT_EQ(logged(capture, "windows_disk_cleanup_execution_finished kind=").size(), 1u) << c.name;
        EXPECT_FALSE(cache.lookup(K::RecycleBin)) << c.name;
        EXPECT_EQ(EmulatedVolumeCachesDepth(), 0) << c.name;
    }
}

TEST(DiskCleanupExecution, AHandlerKeyThatCannotBeOpenedCountsAsFailedUnlessItIsMissing) {
    // Code 2 says that the key does not exist, so there is no handler to run and the execution is
    // Completed with nothing done. Access denied and an I/O error leave open what the handler
    // could have freed, so they count as one failed item.
    for (auto [code, expected_failed] : std::vector<std::pair<std::uint32_t, std::uint64_t>>{{5, 1}, {1117, 1}, {2, 0}}) {
        Machine m;
        // The handler would work if its key could be opened, so the failures counted below come
        // from the key alone.
        m.register_handler("Internet Cache Files", Json{{"script", {{"getSpaceUsed", {{{"hresult", 0}, {"size", 9}}}}}}});
        m.sandbox.faults().add(FaultRule::fail("reg_open_key", std::string(R"(HKEY_LOCAL_MACHINE\)") + volume_caches + R"(\Internet Cache Files)", code));
        quillfern::core::log::ScopedCapture capture;
        ScanCache cache;
        auto result = execute(K::InternetCache, {}, machine_facilities(), cache);
        EXPECT_EQ(result.failed_item_count, expected_failed) << code;
        EXPECT_EQ(result.status, expected_failed ? S::Failed : S::Completed) << code;
        EXPECT_EQ(logged(capture, "windows_disk_cleanup_handler_failed kind=internet_cache stage=initialize").size(), expected_failed) << code;
    }
    Machine m;
    m.register_handler("Internet Cache Files", Json{{"script", Json::object()}});
    m.sandbox.faults().add(FaultRule::fail("reg_open_key", std::string(R"(HKEY_LOCAL_MACHINE\)") + volume_caches + R"(\Internet Cache Files)", 5));
    quillfern::core::log::ScopedCapture capture;
    ScanCache cache;
    execute(K::InternetCache, {}, machine_facilities(), cache);
    // A system error at this stage is logged under a general code word, not with its number.
    EXPECT_EQ(logged(capture, "windows_disk_cleanup_handler_failed kind=internet_cache stage=initialize code=native_failure").size(), 1u);
}

TEST(DiskCleanupExecution, CancellationThroughTheCallbackStopsAFolderHandler) {
    Machine m;
    m.register_handler("Internet Cache Files", Json{{"folder", R"(C:\Cache)"}});
    m.sandbox.write_file(R"(C:\Cache\a.bin)", "1234");
    m.sandbox.write_file(R"(C:\Cache\b.bin)", "12");
    ScanCache cache;
    // Cancelled from the start, so the first execution has to stop before it touches a file.
    std::atomic<bool> stop{true};
    auto result = execute(K::InternetCache, [&] { return stop.load(); }, machine_facilities(), cache);
    // Cancelled before the first handler: nothing ran.
    EXPECT_EQ(result.status, S::Cancelled);
    EXPECT_TRUE(m.sandbox.exists(R"(C:\Cache\a.bin)"));
    stop = false;
    result = execute(K::InternetCache, [&] { return stop.load(); }, machine_facilities(), cache);
    // 4 + 2 bytes, and the handler counts as one affected item however many files it removed.
    EXPECT_EQ(result, (DiskCleanupExecutionResult{6, 6, 1, 0, K::InternetCache, S::Completed}));
    // The handler empties its folder but leaves the folder in place.
    EXPECT_TRUE(m.sandbox.exists(R"(C:\Cache)"));
    EXPECT_FALSE(m.sandbox.exists(R"(C:\Cache\a.bin)"));
}

// Cancelled while a folder handler purges: what it removed before it stopped is measured as the
// cancellation left it (the measurement does not ask the cancellation again).
TEST(DiskCleanupExecution, APurgeCancelledPartWayCountsWhatLeftTheDisk) {
    Machine m;
    m.register_handler("Internet Cache Files", Json{{"folder", R"(C:\Cache)"}});
    m.sandbox.write_file(R"(C:\Cache\a.bin)", "1234");
    m.sandbox.write_file(R"(C:\Cache\b.bin)", "12");
    ScanCache cache;
    // Turns true as soon as either file is gone, so the purge is stopped after its first deletion,
    // whichever file that happens to be.
    const auto one_gone = [&] { return !m.sandbox.exists(R"(C:\Cache\a.bin)") || !m.sandbox.exists(R"(C:\Cache\b.bin)"); };
    auto result = execute(K::InternetCache, one_gone, machine_facilities(), cache);
    const bool a_left = m.sandbox.exists(R"(C:\Cache\a.bin)");
    // Exactly one of the two files must be left. If both were left or both gone, the sum below
    // would test nothing.
    ASSERT_NE(a_left, m.sandbox.exists(R"(C:\Cache\b.bin)"));
    // If a.bin is left, b.bin went and 2 bytes were released, otherwise 4. The status is
    // Cancelled, yet the item counts as affected and nothing as failed.
    EXPECT_EQ(result, (DiskCleanupExecutionResult{6, a_left ? 2u : 4u, 1, 0, K::InternetCache, S::Cancelled}));
}

// A handler kind's execution tells how far it has come: what it set out to free before the purge,
// what the handler says it freed while it purges, and the measured outcome after it.
TEST(DiskCleanupExecution, AnExecutionTellsHowFarItHasComeAsItGoes) {
    Machine m;
    m.register_handler("Previous Installations", Json{{"folder", R"(C:\Windows.old)"}});
    m.sandbox.write_file(R"(C:\Windows.old\a.bin)", "1234");
    m.sandbox.write_file(R"(C:\Windows.old\b.bin)", "12");
    ScanCache cache;
    // Each report is copied, so that their order and the values in between can be examined after
    // the run.
    std::vector<ExecutionSoFar> told;
    const auto result = execute(K::PreviousInstallations, {}, machine_facilities(), cache, [&](const ExecutionSoFar& so_far) { told.push_back(so_far); });
    EXPECT_EQ(result, (DiskCleanupExecutionResult{6, 6, 1, 0, K::PreviousInstallations, S::Completed}));
    // One report before the purge, at least one during it and one after the final measurement.
    ASSERT_GE(told.size(), 3u);
    EXPECT_EQ(told.front(), (ExecutionSoFar{6, 0, 0, 0}));  // before the purge
    EXPECT_EQ(told.back(), (ExecutionSoFar{6, 6, 1, 0}));   // measured after it
    // At least one report must fall between the two deletions, with 2 or 4 of the 6 bytes
    // released.
    EXPECT_TRUE(std::ranges::any_of(told, [](const ExecutionSoFar& each) { return each.released_bytes > 0 && each.released_bytes < 6; }));
    // The amount released may stand still but never go back, which lets a display follow it
    // directly.
    for (std::size_t i = 1; i < told.size(); ++i) EXPECT_GE(told[i].released_bytes, told[i - 1].released_bytes);
    // Nothing to purge: nothing to tell.
    told.clear();
    // The folder is empty by now, so the first measurement gives 0 and the execution ends without
    // a report.
    execute(K::PreviousInstallations, {}, machine_facilities(), cache, [&](const ExecutionSoFar& so_far) { told.push_back(so_far); });
    EXPECT_TRUE(told.empty());
}

TEST(DiskCleanupExecution, ACOMFailureIsCountedAndTheFinishRecordWritten) {
    Machine m;
    m.register_handler("Internet Cache Files", Json{{"script", Json::object()}});
    m.sandbox.update_document([](Json& document) { document["volumeCacheHandlers"]["coInitialize"] = "0x8001010E"; });
    quillfern::core::log::ScopedCapture capture;
    ScanCache cache;
    // The handler is registered but cannot be reached without COM. Nothing was measured, so the
    // expected bytes are 0, and the failure shows only as one failed item.
    EXPECT_EQ(execute(K::InternetCache, {}, machine_facilities(), cache), (DiskCleanupExecutionResult{0, 0, 0, 1, K::InternetCache, S::Failed}));
    EXPECT_EQ(logged(capture, "windows_disk_cleanup_execution_finished kind=internet_cache status=Failed").size(), 1u);
}

TEST(DiskCleanupExecution, RecycleBinOnTwoDrivesIsEmptiedAndNothingElseChanges) {
    SandboxMachine::Options options;
    options.drives = {SandboxDrive{}, SandboxDrive{.letter = 'D'}};
    Machine m(options);
    auto& s = m.sandbox;
    s.write_file(R"(C:\$Recycle.Bin\S-1-5-21-1000\$IAB12.txt)", "record");
    s.write_file(R"(C:\$Recycle.Bin\S-1-5-21-1000\$RAB12.txt)", "1234");
    s.write_file(R"(D:\$Recycle.Bin\S-1-5-21-1000\$RCD34\inner\x.bin)", "123456");
    s.write_file(R"(D:\$Recycle.Bin\S-1-5-21-1000\desktop.ini)", "keep");
    // The folder is named after another user's identifier, so neither the estimate nor the
    // emptying may include it.
    s.write_file(R"(D:\$Recycle.Bin\S-1-5-21-2000\$RZZ99.txt)", "another user's");
    s.write_file(R"(C:\Users\alice\keep.txt)", "keep");
    // A link inside a recycled folder is removed as a link, its target is kept.
    s.make_symlink(R"(D:\$Recycle.Bin\S-1-5-21-1000\$RCD34\inner\link)", s.host_path(R"(C:\Users\alice)").string());
    ScanCache cache;
    auto estimate = scan({K::RecycleBin}, {}, false, machine_facilities(), cache)[0];
    // 4 bytes on C and 6 on D make 10, and the folder $RCD34 is one item with all it contains. The
    // elapsed time is taken from the estimate itself, so that field cannot make the comparison
    // fail.
    EXPECT_EQ(estimate, (DiskCleanupEstimate{10, 2, estimate.elapsed_ms, K::RecycleBin, A::Ready}));
    // Taken after the estimate and just before the emptying, so that any difference is the work of
    // the execution.
    const auto before = quillfern::tests::snapshot_tree(s.root());
    auto result = execute(K::RecycleBin, {}, machine_facilities(), cache);
    EXPECT_EQ(result, (DiskCleanupExecutionResult{10, 10, 2, 0, K::RecycleBin, S::Completed}));
    // Snapshot entries are named relative to the sandbox root, so the paths to be left out need
    // the same form.
    const auto c_bin = s.drive_root('C').lexically_relative(s.root()) / "$Recycle.Bin" / "S-1-5-21-1000";
    const auto d_bin = s.drive_root('D').lexically_relative(s.root()) / "$Recycle.Bin" / "S-1-5-21-1000";
    auto expected = quillfern::tests::without(before, {(c_bin / "$IAB12.txt").string(), (c_bin / "$RAB12.txt").string(), (d_bin / "$RCD34").string()});
    // Comparing the whole tree also proves what stayed: desktop.ini, the other user's item and the
    // folder that the link pointed to.
    EXPECT_EQ(quillfern::tests::snapshot_tree(s.root()), expected);
    // Emptying an empty bin is a success with all counts at 0.
    EXPECT_EQ(execute(K::RecycleBin, {}, machine_facilities(), cache), (DiskCleanupExecutionResult{0, 0, 0, 0, K::RecycleBin, S::Completed}));
}

TEST(DiskCleanupExecution, RecycleBinFailures) {
    Machine m;
    m.sandbox.write_file(R"(C:\$Recycle.Bin\S-1-5-21-1000\$RAB12.txt)", "1234");
    ScanCache cache;
    // One item cannot be removed: what went is released, the rest is counted as failed.
    m.sandbox.write_file(R"(C:\$Recycle.Bin\S-1-5-21-1000\$RCD34.txt)", "12");
    // Only this one file refuses deletion, and the rule stays in force for the second execution as
    // well.
    m.sandbox.faults().add(FaultRule::fail("delete_by_handle", R"(C:\$Recycle.Bin\S-1-5-21-1000\$RCD34.txt)", 5));
    quillfern::core::log::ScopedCapture capture;
    // Of 6 bytes the 4 of the first file went, so one item is affected, one has failed and the
    // status is Partial.
    EXPECT_EQ(execute(K::RecycleBin, {}, machine_facilities(), cache), (DiskCleanupExecutionResult{6, 4, 1, 1, K::RecycleBin, S::Partial}));
    EXPECT_EQ(logged(capture, "windows_recycle_bin_empty_failed").size(), 1u);
    // Nothing removable: Failed.
    EXPECT_EQ(execute(K::RecycleBin, {}, machine_facilities(), cache), (DiskCleanupExecutionResult{2, 0, 0, 1, K::RecycleBin, S::Failed}));
    m.sandbox.faults().clear();
    m.sandbox.faults().add(FaultRule::fail("sh_query_recycle_bin", R"(C:\)", 5));
    // If the bin cannot even be queried, the amount expected is unknown and is reported as 0, with
    // one failed item.
    EXPECT_EQ(execute(K::RecycleBin, {}, machine_facilities(), cache), (DiskCleanupExecutionResult{0, 0, 0, 1, K::RecycleBin, S::Failed}));
}

TEST(DiskCleanupExecution, SystemLogsAreDeletedOnlyWhileTheyStillQualify) {
    Machine m;
    auto& s = m.sandbox;
    // Five logs of 5 bytes each, all old enough when the walk sees them. All but a.log change
    // before their turn to be deleted comes.
    for (auto name : {"a.log", "grows.log", "gone.log", "written.log", "swapped.log"}) {
        const auto path = std::string(R"(C:\Windows\Logs\)") + name;
        s.write_file(path, "12345");
        age(s, path, 80);
    }
    s.write_file(R"(C:\Outside\target.log)", "12345");
    // Named and aged like a proper candidate, so if the link put in front of it were followed,
    // nothing else would keep this file from being deleted.
    age(s, R"(C:\Outside\target.log)", 80);
    // Between the walk and each deletion: one grows, one goes, one is written to, one is swapped for a link.
    s.faults().add(FaultRule::run("create_file", R"(C:\Windows\Logs\grows.log)", [&] {
        std::ofstream(s.host_path(R"(C:\Windows\Logs\grows.log)"), std::ios::app) << "6";
        // Appending made the file look new, so its age is set back. Only the size still differs
        // from what the walk recorded.
        age(s, R"(C:\Windows\Logs\grows.log)", 80);
    }).after(1).only(1));
    s.faults().add(FaultRule::run("create_file", R"(C:\Windows\Logs\gone.log)", [&] {
        // Removed straight on the host, past the emulated calls, as another process would do it.
        // `after(1)` lets the first opening of the path go by, so this happens at the second.
        std::filesystem::remove(s.host_path(R"(C:\Windows\Logs\gone.log)"));
    }).after(1).only(1));
    // The size stays at 5 bytes and only the write time changes, to one hour ago, so the age has
    // to be checked again on deletion.
    s.faults().add(FaultRule::run("create_file", R"(C:\Windows\Logs\written.log)", [&] { age(s, R"(C:\Windows\Logs\written.log)", 1); }).after(1).only(1));
    s.faults().add(FaultRule::run("create_file", R"(C:\Windows\Logs\swapped.log)", [&] {
        std::filesystem::remove(s.host_path(R"(C:\Windows\Logs\swapped.log)"));
        // The path now leads to a file of the right size, age and extension. Only looking at the
        // link itself shows that it is not the file that was found.
        std::filesystem::create_symlink(s.host_path(R"(C:\Outside\target.log)"), s.host_path(R"(C:\Windows\Logs\swapped.log)"));
    }).after(1).only(1));
    ScanCache cache;
    quillfern::core::log::ScopedCapture capture;
    auto result = execute(K::SystemLogs, {}, machine_facilities(), cache);
    // Five times 5 bytes, added up from the walk, before any of the changes took place.
    EXPECT_EQ(result.bytes_expected, 25u);
    EXPECT_EQ(result.affected_item_count, 1u);
    // The file that grew, the one written to and the one swapped for a link. The file that was
    // already gone counts neither as affected nor as failed.
    EXPECT_EQ(result.failed_item_count, 3u);
    EXPECT_EQ(result.status, S::Partial);
    EXPECT_FALSE(s.exists(R"(C:\Windows\Logs\a.log)"));
    EXPECT_TRUE(s.exists(R"(C:\Windows\Logs\grows.log)"));
    EXPECT_TRUE(s.exists(R"(C:\Windows\Logs\written.log)"));
    // The file behind the link still has its full content.
    EXPECT_EQ(s.read_file(R"(C:\Outside\target.log)"), "12345");
    EXPECT_EQ(logged(capture, "windows_system_log_cleanup_finished status=Partial").size(), 1u);
}

TEST(DiskCleanupRecords, TravelByTheirWireNames) {
    using namespace quillfern::core::shared::record_codec;
    // The numbers all differ, so two swapped fields would show, and the comparison of the text
    // also fixes their order. Kinds are written with underscores, availability and status in camel
    // case, unlike in the log, where they appear as Ready or Failed.
    EXPECT_EQ(write(DiskCleanupEstimate{1, 2, 3, K::DeliveryOptimization, A::ElevationRequired}).dump(),
              R"({"bytes":1,"itemCount":2,"elapsedMs":3,"kind":"delivery_optimization","availability":"elevationRequired"})");
    EXPECT_EQ(write(DiskCleanupExecutionResult{1, 2, 3, 4, K::PreviousInstallations, S::VerificationFailed}).dump(),
              R"({"bytesExpected":1,"releasedBytes":2,"affectedItemCount":3,"failedItemCount":4,"kind":"previous_installations","status":"verificationFailed"})");
}

}  // namespace

}  // namespace disk_cleanup_test
