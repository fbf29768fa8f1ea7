// Saving the uninstall observations document: a save that fails at any step keeps the earlier
// document and leaves no temporary file; saves that overlap each write a whole document.
#include "core/applications/uninstall/observation_document.hpp"

#include "core/shared/host_files.hpp"
#include "tests/support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <thread>
#include <vector>

namespace quillfern::core::applications::uninstall::observation_document_save_test {
namespace {

namespace host_files = shared::host_files;

// Builds a document with a single entry. The time is fixed, so two calls with the same arguments
// compare equal, and paths sets how large the document gets.
ObservationDocument document_of(const std::string& id, std::size_t paths = 1) {
    ApplicationObservation entry;
    entry.application_id = id;
    entry.primary_identifier = id;
    entry.name = "Application " + id;
    for (std::size_t i = 0; i < paths; ++i) entry.possible_related_paths.push_back(R"(C:\Users\alice\AppData\Local\)" + id + std::to_string(i));
    entry.observed_at_ms = 1'700'000'000'000;
    return ObservationDocument{observation_schema_version, {entry}};
}

// Sorted because directory_iterator gives entries in no specified order.
std::vector<std::string> names_in(const std::filesystem::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

TEST(ObservationDocumentSave, AFailedStepKeepsTheEarlierDocumentAndLeavesNoTemporaryFile) {
    quillfern::test::TempDir folder;
    // Nothing here creates the data folder, so the first save has to make it.
    const auto path = folder.path() / "data" / std::string(observation_document_name);
    const auto earlier = document_of("earlier");
    ASSERT_TRUE(save_observation_document(path, earlier));

    const std::string create = "failed to create application observation temporary file: ";
    const std::string write = "failed to write application observation temporary file: ";
    const std::string save = "failed to save application observations: ";
    // Write, Flush and Close share one message; Create and Rename each have their own.
    struct Case {
        host_files::WriteStep step;
        std::string message;
    } cases[] = {
        {host_files::WriteStep::Create, create}, {host_files::WriteStep::Write, write},
        {host_files::WriteStep::Flush, write},   {host_files::WriteStep::Close, write},
        {host_files::WriteStep::Rename, save},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        // The hook returns the errno to inject, or 0 to let a step proceed. For the Rename row the
        // four steps before it succeed, so a finished temporary file exists when the save fails.
        // The fault ends with the loop body, so the save after the loop runs without it.
        host_files::ScopedWriteFault fault([&](host_files::WriteStep step) { return step == c.step ? EIO : 0; });
        auto saved = save_observation_document(path, document_of("later"));
        ASSERT_FALSE(saved);
        EXPECT_EQ(saved.error(), c.message + host_files::errno_text(EIO));
        EXPECT_EQ(load_observation_document(path), earlier);
        // All rows use the same folder, so a temporary file left behind by any of them would show
        // up as a second name.
        EXPECT_EQ(names_in(path.parent_path()), std::vector<std::string>{std::string(observation_document_name)});
    }
    // The failed attempts must not block a later save, which now replaces the earlier document.
    ASSERT_TRUE(save_observation_document(path, document_of("later")));
    EXPECT_EQ(load_observation_document(path), document_of("later"));
}

// Two catalogue refreshes may save at the same time: each save succeeds and the document is one
// of theirs, whole.
TEST(ObservationDocumentSave, OverlappingSavesEachWriteAWholeDocument) {
    quillfern::test::TempDir folder;
    const auto path = folder.path() / std::string(observation_document_name);
    constexpr int writers = 4;
    constexpr int saves = 25;
    std::vector<ObservationDocument> documents;
    // The writers' documents hold 200, 250, 300 and 350 paths. With different lengths, a mixture
    // of two saves could not equal any one of them.
    for (int i = 0; i < writers; ++i) documents.push_back(document_of("writer" + std::to_string(i), 200 + 50 * i));
    // Each thread counts in its own element, so no lock is needed.
    std::vector<int> failures(writers, 0);
    {
        // The jthreads join when this block ends, so all 100 saves are over before the counts and
        // the document are read. The index is captured by value because the loop goes on changing
        // it.
        std::vector<std::jthread> threads;
        for (int i = 0; i < writers; ++i)
            threads.emplace_back([&, i] {
                for (int n = 0; n < saves; ++n)
                    if (!save_observation_document(path, documents[i])) ++failures[i];
            });
    }
    EXPECT_EQ(failures, std::vector<int>(writers, 0));
    const auto loaded = load_observation_document(path);
    // Which writer finishes last is left open, so any of the four documents is accepted.
    EXPECT_NE(std::find(documents.begin(), documents.end(), loaded), documents.end());
    EXPECT_EQ(names_in(folder.path()), std::vector<std::string>{std::string(observation_document_name)});
}

}  // namespace
}  // namespace quillfern::core::applications::uninstall::observation_document_save_test
