// Measurement and identity of AI model store entries: the identities checked against b3sum over
// byte streams built here from the layout (not through the code under test), the walk of a model
// folder on a sandbox machine, and which changes move the identity.
#include "core/cleanup/cleaners/ai_model_measurement.hpp"

#include "core/filesystem/attributes.hpp"
#include "core/filesystem/metadata.hpp"
#include "tests/support/sandbox_machine.hpp"
#include "tests/support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <fcntl.h>

#include <unistd.h>

#include <cstdio>
#include <functional>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>

namespace ai_model_measurement_test {

using namespace quillfern;
using namespace quillfern::core::cleanup::cleaners::ai_model_storage;
using core::filesystem::EntryMetadata;
using core::filesystem::WindowsPath;
using tests::SandboxMachine;

namespace {

constexpr std::uint64_t jan_2024 = 1'704'067'200;  // 2024-01-01T00:00:00Z, seconds since the Unix epoch

std::string u64_le(std::uint64_t value) {
    std::string bytes(8, '\0');
    for (int i = 0; i < 8; ++i) bytes[i] = static_cast<char>(value >> (8 * i));
    return bytes;
}

// Sixteen little-endian bytes of a nanosecond count below 2^64.
std::string u128_le(std::uint64_t low) { return u64_le(low) + u64_le(0); }

// The oracle: b3sum over the bytes, kept in a file of a folder the test owns.
std::filesystem::path oracle_folder;

std::string b3sum(const std::string& bytes) {
    const auto file = oracle_folder / "b3sum-stream";
    std::ofstream(file, std::ios::binary) << bytes;
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(("b3sum --no-names " + file.string()).c_str(), "r"), pclose);
    char line[128] = {};
    EXPECT_NE(std::fgets(line, sizeof line, pipe.get()), nullptr);
    return std::string(line).substr(0, 64);
}

// The entry stream of the identity layout: domain, name, size, nanoseconds, link target.
std::string entry_stream(const std::string& name, std::uint64_t size, std::uint64_t seconds, std::uint64_t nanos = 0,
                         const std::string& target = "") {
    return "quillfern-ai-model-entry-v1" + name + u64_le(size) + u128_le(seconds * 1'000'000'000 + nanos) + target;
}

// The directory stream over (name, identity) pairs given in byte order of the names.
std::string directory_stream(const std::vector<std::pair<std::string, std::string>>& children) {
    std::string stream = "quillfern-ai-model-directory-v1";
    for (const auto& [name, identity] : children) stream += u64_le(name.size()) + name + identity;
    return stream;
}

std::uint64_t file_time(std::uint64_t seconds, std::uint64_t nanos = 0) {
    return core::filesystem::metadata::file_time_of_unix_ns(static_cast<std::int64_t>(seconds * 1'000'000'000 + nanos));
}

void set_host_time(const std::filesystem::path& path, std::uint64_t seconds, long nanos = 0) {
    const timespec times[2] = {{static_cast<time_t>(seconds), nanos}, {static_cast<time_t>(seconds), nanos}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

}  // namespace

// The entry identity over the layout's own bytes: a plain file, a time with sub-second digits, a
// link with its target, and a name that is not valid Unicode (its surrogate becomes U+FFFD).
TEST(AiModelIdentity, EntryDigestsMatchIndependentlyBuiltStreams) {
    quillfern::test::TempDir folder;
    oracle_folder = folder.path();
    struct Case {
        const char* label;
        WindowsPath path;
        EntryMetadata metadata;
        std::optional<std::string> target;
        std::string stream;
    };
    const std::vector<Case> cases{
        {"model.bin", R"(C:\m\model.bin)", {0x20, 0, 10, file_time(jan_2024)}, std::nullopt,
         "quillfern-ai-model-entry-v1model.bin" + std::string("\x0a\0\0\0\0\0\0\0", 8) + u128_le(jan_2024 * 1'000'000'000)},
        {"sub-second", R"(C:\m\w.safetensors)", {0x20, 0, 1ull << 40, file_time(jan_2024, 123'456'700)}, std::nullopt,
         entry_stream("w.safetensors", 1ull << 40, jan_2024, 123'456'700)},
        {"link", R"(C:\m\latest)", {0x400, 0xA000000C, 0, file_time(jan_2024)}, std::string(R"(C:\m\v2)"),
         entry_stream("latest", 0, jan_2024, 0, R"(C:\m\v2)")},
        {"lone surrogate", WindowsPath("C:\\m\\a\xED\xA0\x80"), {0x20, 0, 1, file_time(jan_2024)}, std::nullopt,
         entry_stream("a\xEF\xBF\xBD", 1, jan_2024)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        auto digest = entry_digest(c.path, c.metadata, c.target);
        ASSERT_TRUE(digest) << digest.error();
        EXPECT_EQ(*digest, b3sum(c.stream));
    }
    EXPECT_EQ(entry_digest(R"(C:\m\old.bin)", {0x20, 0, 1, file_time(0) - 1}, std::nullopt).error(), time_before_epoch_message);
}

namespace {

struct ModelFolder : ::testing::Test {
    SandboxMachine machine;
    core::filesystem::FileSystem& files = *core::filesystem::file_system();
    const std::string root = R"(C:\Users\alice\.cache\huggingface\hub\models--org--m)";

    ModelFolder() { oracle_folder = machine.root(); }

    void file(const std::string& relative, std::size_t size, std::uint64_t seconds) {
        const auto path = root + "\\" + relative;
        machine.write_file(path, std::string(size, 'x'));
        set_host_time(machine.host_path(path), seconds);
    }
    std::expected<AiModelMeasurement, std::string> measure() { return measure_candidate(files, WindowsPath(root)); }
};

}  // namespace

// A model folder with files at two levels, an empty subfolder and a link: bytes and items count
// the files only, the latest time is the newest file's, and the identity is the digest of the
// directory stream built here from b3sum of each child's own stream.
TEST_F(ModelFolder, WalkMatchesTheDirectoryLayout) {
    file("config.json", 3, jan_2024);
    file(R"(snapshots\abc\model.safetensors)", 20, jan_2024 + 60);
    machine.make_directory(root + R"(\blobs)");
    machine.make_symlink(root + R"(\current)", "snapshots/abc");
    set_host_time(machine.host_path(root + R"(\blobs)"), jan_2024 + 999);  // a folder's own time does not count
    set_host_time(machine.host_path(root + R"(\current)"), jan_2024 + 5);

    auto measured = measure();
    ASSERT_TRUE(measured) << measured.error();
    EXPECT_EQ(measured->bytes, 23u);
    EXPECT_EQ(measured->item_count, 2u);
    EXPECT_EQ(measured->modified_at_ms, (jan_2024 + 60) * 1000);

    const std::string empty = b3sum(directory_stream({}));
    const std::string abc = b3sum(directory_stream({{"model.safetensors", b3sum(entry_stream("model.safetensors", 20, jan_2024 + 60))}}));
    const std::string snapshots = b3sum(directory_stream({{"abc", abc}}));
    const std::string expected = b3sum(directory_stream({
        {"blobs", empty},
        {"config.json", b3sum(entry_stream("config.json", 3, jan_2024))},
        {"current", b3sum(entry_stream("current", 0, jan_2024 + 5, 0, R"(snapshots\abc)"))},
        {"snapshots", snapshots},
    }));
    EXPECT_EQ(measured->identity, expected);
    EXPECT_EQ(b3sum(directory_stream({})), b3sum("quillfern-ai-model-directory-v1"));

    // A lone file is its own entry.
    auto single = measure_candidate(files, WindowsPath(root + R"(\config.json)"));
    ASSERT_TRUE(single) << single.error();
    EXPECT_EQ(*single, (AiModelMeasurement{jan_2024 * 1000, b3sum(entry_stream("config.json", 3, jan_2024)), 3, 1}));
}

// Every change a partial download, an update or a swap would make moves the identity; an empty
// file or folder moves it although bytes and items may stay the same.
TEST_F(ModelFolder, EveryChangeMovesTheIdentity) {
    struct Change {
        const char* label;
        std::function<void(ModelFolder&)> apply;
        std::uint64_t bytes, items;
    };
    const std::vector<Change> changes{
        {"rename a file", [](ModelFolder& f) { std::filesystem::rename(f.machine.host_path(f.root + R"(\a.bin)"), f.machine.host_path(f.root + R"(\b.bin)")); }, 8, 2},
        {"touch a file", [](ModelFolder& f) { set_host_time(f.machine.host_path(f.root + R"(\a.bin)"), jan_2024 + 1); }, 8, 2},
        {"grow a file", [](ModelFolder& f) { f.file("a.bin", 5, jan_2024); }, 9, 2},
        {"add an empty file", [](ModelFolder& f) { f.file("new.part", 0, jan_2024); }, 8, 3},
        {"add an empty folder", [](ModelFolder& f) { f.machine.make_directory(f.root + R"(\tmp)"); }, 8, 2},
        {"retarget the link", [](ModelFolder& f) {
             std::filesystem::remove(f.machine.host_path(f.root + R"(\latest)"));
             f.machine.make_symlink(f.root + R"(\latest)", "sub");
             set_host_time(f.machine.host_path(f.root + R"(\latest)"), jan_2024);
         }, 8, 2},
    };
    for (const auto& change : changes) {
        SCOPED_TRACE(change.label);
        std::filesystem::remove_all(machine.host_path(root));
        file("a.bin", 4, jan_2024);
        file(R"(sub\c.bin)", 4, jan_2024);
        machine.make_symlink(root + R"(\latest)", "a.bin");
        set_host_time(machine.host_path(root + R"(\latest)"), jan_2024);
        auto before = measure();
        ASSERT_TRUE(before) << before.error();
        EXPECT_EQ(before, measure());  // nothing changed: the same measurement
        change.apply(*this);
        auto after = measure();
        ASSERT_TRUE(after) << after.error();
        EXPECT_NE(after->identity, before->identity);
        EXPECT_EQ(after->bytes, change.bytes);
        EXPECT_EQ(after->item_count, change.items);
    }
}

// A placeholder anywhere inside fails the whole measurement; a candidate that is a link fails
// with its own text; a folder of empty folders measures nothing and has no time.
TEST_F(ModelFolder, PlaceholdersLinksAndEmptyFolders) {
    namespace attr = core::filesystem::file_attribute;
    file(R"(deep\cloud.bin)", 7, jan_2024);
    for (auto bit : {attr::offline, attr::recall_on_open, attr::recall_on_data_access}) {
        ASSERT_TRUE(machine.emulated().files().mark_attributes(root + R"(\deep\cloud.bin)", bit, attr::needs_recall));
        EXPECT_FALSE(measure()) << bit;
    }
    ASSERT_TRUE(machine.emulated().files().mark_attributes(root + R"(\deep\cloud.bin)", 0, attr::needs_recall));
    EXPECT_TRUE(measure());

    // A name the file system cannot show would go unmeasured with the folder.
    std::ofstream(machine.host_path(root + R"(\deep)") / "bad\xff.bin") << "x";
    EXPECT_EQ(measure().error(), unlisted_entries_message);
    std::filesystem::remove(machine.host_path(root + R"(\deep)") / "bad\xff.bin");
    EXPECT_TRUE(measure());

    machine.make_symlink(R"(C:\Users\alice\linked)", machine.host_path(root).string());
    EXPECT_EQ(measure_candidate(files, WindowsPath(R"(C:\Users\alice\linked)")).error(), candidate_root_is_link);

    machine.make_directory(R"(C:\Users\alice\hollow\a\b)");
    machine.make_directory(R"(C:\Users\alice\hollow\c)");
    auto hollow = measure_candidate(files, WindowsPath(R"(C:\Users\alice\hollow)"));
    ASSERT_TRUE(hollow) << hollow.error();
    EXPECT_EQ(hollow->bytes, 0u);
    EXPECT_EQ(hollow->item_count, 0u);
    EXPECT_EQ(hollow->modified_at_ms, std::nullopt);
}

}  // namespace ai_model_measurement_test
