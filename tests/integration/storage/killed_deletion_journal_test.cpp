// What the journal of a named operation says each item frees, as a process that dies part-way leaves
// it for the next start: a file what it occupies, a folder deleted whole what the scan measured of
// it, and a folder removed once its files went nothing at all (it is none of the run's items: a
// completed run counts the files only).
#include "core/storage/staging_journal.hpp"

#include "core/storage/deletion_operation.hpp"
#include "core/storage/permanent_delete.hpp"
#include "tests/support/sandbox_machine.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

namespace killed_deletion_journal_test {

namespace pd = quillfern::core::storage::permanent_delete;
namespace journal = quillfern::core::storage::staging_journal;
using quillfern::core::filesystem::WindowsPath;
using quillfern::tests::SandboxMachine;

namespace {

quillfern::core::filesystem::FileSystem& files() { return *quillfern::core::filesystem::file_system(); }

enum class How { File, WholeFolder, EmptiedFolder };

struct Item {
    const char* name;
    std::string path;
    How how;
    std::optional<std::uint64_t> measured;  // what the scan measured of a folder
    std::optional<std::uint64_t> named;     // what the journal names it at; none: not named
};

}  // namespace

TEST(KilledDeletionJournal, EachItemIsNamedWithWhatItFrees) {
    SandboxMachine machine;
    machine.write_file(R"(C:\data\junk\f0.tmp)", std::string(4096, 'a'));
    machine.write_file(R"(C:\data\junk\f1.tmp)", std::string(8192, 'b'));
    machine.write_file(R"(C:\data\model\blobs\b0)", std::string(12288, 'c'));
    machine.write_file(R"(C:\data\model\config.json)", std::string(4096, 'd'));
    machine.write_file(R"(C:\data\plain\x.bin)", std::string(4096, 'e'));
    // In the order the run takes them: the files of a folder, then the folder they left empty.
    const std::vector<Item> items{
        {"a file", R"(C:\data\junk\f0.tmp)", How::File, std::nullopt, 4096},
        {"another file", R"(C:\data\junk\f1.tmp)", How::File, std::nullopt, 8192},
        {"the folder they left empty", R"(C:\data\junk)", How::EmptiedFolder, std::nullopt, std::nullopt},
        {"a folder the scan measured", R"(C:\data\model)", How::WholeFolder, 16384, 16384},
        {"a folder nothing measured", R"(C:\data\plain)", How::WholeFolder, std::nullopt, 0},
    };
    const auto runtime = machine.root() / "runtime";
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (!journal::open(runtime)) ::_exit(2);
        journal::Naming naming("run-killed");
        naming.set_part("rule.mine");
        const pd::DeletionOperation operation(files());
        for (const auto& item : items) {
            auto target = pd::open_target(files(), WindowsPath(item.path));
            if (!target) ::_exit(3);
            if (item.measured) target->set_measured_bytes(*item.measured);
            const bool done = item.how == How::EmptiedFolder ? pd::require_directory_for_empty_removal(std::move(*target)).has_value()
                                                             : pd::require_file_or_directory(std::move(*target)).has_value();
            if (!done) ::_exit(4);
        }
        ::_exit(0);  // ends as a kill would: the run never finished
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 0);

    const auto named = journal::named_items(runtime);
    for (const auto& item : items) {
        SCOPED_TRACE(item.name);
        EXPECT_FALSE(machine.exists(item.path));
        const auto found = std::ranges::find_if(named, [&](const auto& each) { return each.path.ends_with(item.path.substr(2)); });
        if (!item.named) {
            EXPECT_EQ(found, named.end());
            continue;
        }
        ASSERT_NE(found, named.end());
        EXPECT_EQ(found->operation, "run-killed");
        EXPECT_EQ(found->part, "rule.mine");
        EXPECT_EQ(found->bytes, *item.named);
    }
    EXPECT_EQ(named.size(), static_cast<std::size_t>(std::ranges::count_if(items, [](const auto& item) { return item.named.has_value(); })));
}

}  // namespace killed_deletion_journal_test
