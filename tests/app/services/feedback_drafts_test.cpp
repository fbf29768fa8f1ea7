/*
 * Follows feedback attachments through their life on disk: staged into a session folder, resolved
 * by token, read back, discarded, and swept up when an earlier run left them behind. The store
 * keeps a locked table of entries beside the files, so many tests check both and expect them to
 * agree. Failures are provoked through injected write faults, a poisoned lock, links and files
 * removed behind the store's back. Log captures check that cleanup problems surface as warnings.
 */
#include "app/services/feedback_drafts.hpp"

#include "core/shared/host_files.hpp"
#include "core/shared/log.hpp"
#include "tests/support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <latch>
#include <thread>

namespace feedback_drafts_test {

namespace {

namespace feedback = quillfern::app::services::feedback;
namespace qlog = quillfern::core::log;
namespace host_files = quillfern::core::shared::host_files;
using feedback::FeedbackError;
namespace fs = std::filesystem;

void write_file(const fs::path& path, std::string_view bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
}

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Counts direct entries of any kind, so a leftover temporary file shows up too. A folder that does
// not exist counts as 0.
std::size_t files_in(const fs::path& folder) {
    if (!fs::exists(folder)) return 0;
    return static_cast<std::size_t>(std::distance(fs::directory_iterator(folder), fs::directory_iterator()));
}

class Drafts : public ::testing::Test {
protected:
    // Declared before `store`, which is created from its path, and therefore destroyed after it.
    quillfern::test::TempDir temp;
    feedback::FeedbackDraftStore store = feedback::FeedbackDraftStore::create(temp.path());
};

TEST_F(Drafts, StagingChecksTypeAndContentBeforeSize) {
    const std::string png = "\x89PNG\r\n\x1a\n";
    // An empty `error` means the attachment must be accepted.
    struct Case {
        const char* mime;
        std::string content;
        std::optional<FeedbackError> error;
    } cases[] = {
        {"application/pdf", "%PDF", std::nullopt},
        {"application/pdf", "%PD", FeedbackError::InvalidFeedbackAttachment},
        {"application/zip", "PK\x03\x04", std::nullopt},
        {"application/zip", "PK\x05\x06", std::nullopt},
        {"application/zip", "PK\x07\x08", FeedbackError::InvalidFeedbackAttachment},
        {"image/jpeg", "\xFF\xD8\xFF", std::nullopt},
        {"image/webp", std::string("RIFF\0\0\0\0WEBP", 12), std::nullopt},
        {"image/webp", std::string("RIFF\0\0\0\0WEBQ", 12), FeedbackError::InvalidFeedbackAttachment},
        {"image/webp", std::string("RIFF\0\0\0\0WEB", 11), FeedbackError::InvalidFeedbackAttachment},
        {"text/plain", "x", std::nullopt},
        {"text/plain", std::string("a\0b", 3), FeedbackError::InvalidFeedbackAttachment},  // UTF-16 text holds zeros
        {"image/png", png, std::nullopt},
        {"image/png", "", FeedbackError::InvalidFeedbackAttachment},
        {"text/plain;charset=utf-8", "x", FeedbackError::InvalidFeedbackAttachment},
        {"", "x", FeedbackError::InvalidFeedbackAttachment},
        {"image/gif", "GIF89a", FeedbackError::InvalidFeedbackAttachment},
        // An oversized file of the wrong kind is refused for its kind.
        {"image/png", std::string(feedback::max_attachment_bytes + 1, 'x'), FeedbackError::InvalidFeedbackAttachment},
        {"text/plain", std::string(feedback::max_attachment_bytes + 1, 'x'), FeedbackError::FeedbackAttachmentTooLarge},
    };
    for (const auto& c : cases) {
        auto staged = feedback::stage_attachment(store, "f", c.mime, c.content);
        if (c.error) {
            ASSERT_FALSE(staged.has_value()) << c.mime;
            EXPECT_EQ(staged.error(), *c.error) << c.mime;
        } else {
            ASSERT_TRUE(staged.has_value()) << c.mime;
            EXPECT_EQ(staged->size, c.content.size());
            // The draft is named after its token, not the display name, and holds the content byte
            // for byte.
            EXPECT_EQ(read_file(store.session_directory() / (staged->token + ".bin")), c.content);
            // Seven cases are accepted but a store holds only five drafts, so each one is
            // discarded before the next.
            feedback::discard_attachments(store, {staged->token});
        }
    }
    EXPECT_EQ(files_in(store.session_directory()), 0u);
}

TEST_F(Drafts, RefusalsBeforeTheWriteLeaveNoFolder) {
    EXPECT_FALSE(feedback::stage_attachment(store, "a", "image/png", "nope").has_value());
    EXPECT_FALSE(feedback::stage_attachment(store, "a", "text/plain", std::string(feedback::max_attachment_bytes + 1, 'x')).has_value());
    // The parent of the session folder is the drafts folder itself. Neither a wrong type nor an
    // excess size may create even that.
    EXPECT_FALSE(fs::exists(store.session_directory().parent_path()));
}

TEST_F(Drafts, TheSizeLimitIsInclusive) {
    // The limit is 10 * 1024 * 1024 = 10485760 bytes, and a file of exactly that size passes. One
    // byte more is refused in the table test above.
    auto at_limit = feedback::stage_attachment(store, "big.log", "text/plain", std::string(feedback::max_attachment_bytes, 'a'));
    ASSERT_TRUE(at_limit.has_value());
    EXPECT_EQ(at_limit->size, feedback::max_attachment_bytes);
    EXPECT_EQ(feedback::attachment_json(*at_limit),
              R"({"token":")" + at_limit->token + R"(","displayName":"big.log","mimeType":"text/plain","size":10485760})");
}

TEST(DisplayName, IsTheLastComponentWithoutControlsAtMost180Characters) {
    // Both slash kinds separate components, and a name that ends up empty or blank becomes
    // "attachment". Spaces around real text are kept. The length counts Unicode scalars: one emoji
    // plus 179 letters makes 180, although that is 181 UTF-16 units.
    const std::pair<std::string, std::string> cases[] = {
        {"C:\\Users\\alice\\Desktop\\report.pdf", "report.pdf"},
        {"logs/app.log", "app.log"},
        {"folder/", "attachment"},
        {"   ", "attachment"},
        {"\xe3\x80\x80", "attachment"},  // ideographic space only
        {"a\tb.txt", "ab.txt"},
        {"a\xc2\x85" "b.txt", "ab.txt"},  // U+0085 is a control character
        {" spaced .txt ", " spaced .txt "},
        {std::string(200, 'n'), std::string(180, 'n')},
        {"\xf0\x9f\x98\x80" + std::string(200, 'e'), "\xf0\x9f\x98\x80" + std::string(179, 'e')},  // scalars, not units
    };
    for (const auto& [name, shown] : cases) EXPECT_EQ(feedback::display_name(name), shown) << name;
}

TEST_F(Drafts, ASixthAttachmentIsRefusedAndItsDraftDeleted) {
    std::vector<std::string> tokens;
    // Identical names and contents still give five separate drafts, each with its own token.
    for (int i = 0; i < 5; ++i) {
        auto staged = feedback::stage_attachment(store, "n.txt", "text/plain", "note");
        ASSERT_TRUE(staged.has_value());
        tokens.push_back(staged->token);
    }
    auto sixth = feedback::stage_attachment(store, "n.txt", "text/plain", "note");
    ASSERT_FALSE(sixth.has_value());
    EXPECT_EQ(sixth.error(), FeedbackError::TooManyFeedbackAttachments);
    // The refused sixth leaves no file behind, so the folder stays at five.
    EXPECT_EQ(files_in(store.session_directory()), 5u);

    qlog::ScopedCapture capture;
    // The repeated token frees one place, not two: four drafts remain and the next staging brings
    // the folder back to five.
    feedback::discard_attachments(store, {tokens[0], "unknown-token", tokens[0]});
    EXPECT_TRUE(capture->records().empty());  // unknown and repeated tokens pass silently
    EXPECT_TRUE(feedback::stage_attachment(store, "n.txt", "text/plain", "note").has_value());
    EXPECT_EQ(files_in(store.session_directory()), 5u);
}

TEST_F(Drafts, TwoStagingsRacingForTheFifthPlaceStoreExactlyOne) {
    for (int i = 0; i < 4; ++i) ASSERT_TRUE(feedback::stage_attachment(store, "n.txt", "text/plain", "note").has_value());
    // The latch holds both threads until each has arrived, so they compete for the one free place
    // at nearly the same moment.
    std::latch start(2);
    // Both slots start as errors, so a slot that was not written cannot pass for a success. The
    // starting error also differs from the one the loser must report.
    std::array<std::expected<feedback::FeedbackAttachment, FeedbackError>, 2> outcomes{
        std::unexpected(FeedbackError::FeedbackDraftStorageFailed), std::unexpected(FeedbackError::FeedbackDraftStorageFailed)};
    std::vector<std::jthread> racers;
    for (int i = 0; i < 2; ++i)
        racers.emplace_back([&, i] {
            start.arrive_and_wait();
            // Each thread writes only its own slot, so the array needs no lock.
            outcomes[i] = feedback::stage_attachment(store, "r.txt", "text/plain", "race");
        });
    // Destroying the jthreads joins them. This must happen before the outcomes are read.
    racers.clear();
    EXPECT_EQ(outcomes[0].has_value() + outcomes[1].has_value(), 1);
    const auto& loser = outcomes[0] ? outcomes[1] : outcomes[0];
    EXPECT_EQ(loser.error(), FeedbackError::TooManyFeedbackAttachments);
    EXPECT_EQ(files_in(store.session_directory()), 5u);
    // Table and folder must agree: the loser may leave neither an entry nor a file.
    EXPECT_EQ((*store.table().lock())->size(), 5u);
}

TEST_F(Drafts, AFailedDraftWriteLeavesNoEntryAndNoFile) {
    // The callback returns an errno for the step that is to fail and 0 for the others. Failing at
    // Flush lets the earlier steps succeed, so there is a partial file to clean up.
    host_files::ScopedWriteFault fault([](host_files::WriteStep step) { return step == host_files::WriteStep::Flush ? EIO : 0; });
    auto staged = feedback::stage_attachment(store, "n.txt", "text/plain", "note");
    ASSERT_FALSE(staged.has_value());
    EXPECT_EQ(staged.error(), FeedbackError::FeedbackDraftStorageFailed);
    // An entry left in the table would hold one of the five places with no draft behind it.
    EXPECT_TRUE((*store.table().lock())->empty());
    EXPECT_EQ(files_in(store.session_directory()), 0u);  // the half-written temporary is gone too
}

TEST_F(Drafts, ResolvingChecksCountRepeatsAndPresence) {
    auto a = feedback::stage_attachment(store, "a.txt", "text/plain", "aaa");
    auto b = feedback::stage_attachment(store, "b.png", "Image/PNG", "\x89PNGb");
    ASSERT_TRUE(a && !b);  // the service takes the type as the command layer lower-cased it
    // Four signature bytes followed by other content are enough for image/png; the full eight-byte
    // PNG signature is not required.
    b = feedback::stage_attachment(store, "b.png", "image/png", "\x89PNGb");
    ASSERT_TRUE(b.has_value());

    // The tokens are passed in the reverse of staging order, and the result must follow the
    // request.
    auto resolved = feedback::resolve_staged_attachments(store, {b->token, a->token});
    ASSERT_TRUE(resolved.has_value());
    ASSERT_EQ(resolved->size(), 2u);
    EXPECT_EQ((*resolved)[0].attachment.display_name, "b.png");
    auto loaded = feedback::read_staged_attachments(*resolved);
    ASSERT_TRUE(loaded.has_value());
    EXPECT_EQ((*loaded)[0].content, "\x89PNGb");
    EXPECT_EQ((*loaded)[1].content, "aaa");

    // A repeated token refuses the whole request here, while discarding accepts repeats silently.
    EXPECT_EQ(feedback::resolve_staged_attachments(store, {a->token, a->token}).error(), FeedbackError::InvalidFeedbackSubmission);
    // None of these six tokens exists, so this error shows that the count is checked before the
    // lookup.
    EXPECT_EQ(feedback::resolve_staged_attachments(store, {"1", "2", "3", "4", "5", "6"}).error(),
              FeedbackError::TooManyFeedbackAttachments);
    // One unknown token refuses the whole list, even though the other is staged.
    EXPECT_EQ(feedback::resolve_staged_attachments(store, {a->token, "from-an-earlier-run"}).error(),
              FeedbackError::FeedbackAttachmentUnavailable);
    EXPECT_TRUE(feedback::resolve_staged_attachments(store, {})->empty());

    // A draft replaced by a link is not read through it.
    const auto draft = store.session_directory() / (a->token + ".bin");
    write_file(temp.path() / "elsewhere.txt", "secret");
    fs::remove(draft);
    // `resolved` was obtained before the swap, so the check for a link has to happen at reading
    // time. The draft of b is intact, yet the whole read fails.
    fs::create_symlink(temp.path() / "elsewhere.txt", draft);
    EXPECT_EQ(feedback::read_staged_attachments(*resolved).error(), FeedbackError::FeedbackAttachmentUnavailable);
}

TEST_F(Drafts, ADiscardWhoseFileIsGoneWarnsOnceAndForgetsTheEntry) {
    auto a = feedback::stage_attachment(store, "a.txt", "text/plain", "aaa");
    ASSERT_TRUE(a.has_value());
    fs::remove(store.session_directory() / (a->token + ".bin"));
    qlog::ScopedCapture capture;
    feedback::discard_attachments(store, {a->token});
    const auto warnings = capture->matching("feedback_draft_cleanup_failed reason=file_remove_failed error=");
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0].find(temp.path().string()), std::string::npos);  // no path in the record
    // The entry goes even though its file could not be removed, so it does not keep occupying a
    // place.
    EXPECT_TRUE((*store.table().lock())->empty());
}

TEST_F(Drafts, APoisonedTableRefusesEverything) {
    auto a = feedback::stage_attachment(store, "a.txt", "text/plain", "aaa");
    ASSERT_TRUE(a.has_value());
    store.table().poison();
    EXPECT_EQ(feedback::stage_attachment(store, "a.txt", "text/plain", "aaa").error(), FeedbackError::FeedbackDraftStorageFailed);
    EXPECT_EQ(feedback::resolve_staged_attachments(store, {a->token}).error(), FeedbackError::FeedbackDraftStorageFailed);
    // Discarding returns no error, so its refusal can be seen only in the log. Starting the
    // capture here keeps records of the two refusals above out of the exact comparison.
    qlog::ScopedCapture capture;
    feedback::discard_attachments(store, {a->token});
    EXPECT_EQ(capture->messages(), std::vector<std::string>{"feedback_draft_cleanup_failed reason=state_lock_poisoned"});
}

TEST(StaleDrafts, EverythingButThisRunsSessionIsRemovedAndNoLinkIsFollowed) {
    quillfern::test::TempDir temp;
    const auto root = temp.path() / "feedback-drafts";
    auto store = feedback::FeedbackDraftStore::create(temp.path());
    // This run's session, already holding a draft from an early staging.
    ASSERT_TRUE(feedback::stage_attachment(store, "a.txt", "text/plain", "mine").has_value());
    // An old session with files at two levels, so the cleanup has to remove a tree and not just a
    // flat folder.
    write_file(root / "0b1e8b5c-old-session" / "x.bin", "old");
    write_file(root / "0b1e8b5c-old-session" / "nested" / "y.bin", "old");
    write_file(root / "loose.bin", "old");
    // Links to folders and files outside the drafts folder: removed as links, their targets untouched.
    const auto outside = temp.path() / "outside";
    write_file(outside / "keep.txt", "precious");
    write_file(temp.path() / "outside-file.txt", "precious");
    fs::create_directory_symlink(outside, root / "linked-session");
    fs::create_symlink(temp.path() / "outside-file.txt", root / "linked-file.bin");
    // This link sits inside a folder that is itself removed. Descending through it would delete
    // keep.txt outside the drafts folder.
    fs::create_directory_symlink(outside, root / "0b1e8b5c-old-session" / "inner-link");

    qlog::ScopedCapture capture;
    feedback::cleanup_stale_drafts(store);
    // The streamed message is evaluated only when the check fails, so front() is not called on an
    // empty list.
    EXPECT_TRUE(capture->records().empty()) << capture->messages().front();
    std::vector<std::string> left;
    for (const auto& entry : fs::directory_iterator(root)) left.push_back(entry.path().filename().string());
    // Only the session folder of this store may remain, and the next check shows that its one
    // draft is still in it.
    EXPECT_EQ(left, std::vector<std::string>{store.session_directory().filename().string()});
    EXPECT_EQ(files_in(store.session_directory()), 1u);
    EXPECT_EQ(read_file(outside / "keep.txt"), "precious");
    EXPECT_EQ(read_file(temp.path() / "outside-file.txt"), "precious");
}

TEST(StaleDrafts, AMissingFolderIsSilentAndALinkedFolderIsNotEntered) {
    quillfern::test::TempDir temp;
    auto store = feedback::FeedbackDraftStore::create(temp.path());
    {
        qlog::ScopedCapture capture;
        // Nothing has been staged, so the drafts folder does not exist yet. That is a normal first
        // start and must not produce a warning.
        feedback::cleanup_stale_drafts(store);
        EXPECT_TRUE(capture->records().empty());
    }
    // The drafts folder itself replaced by a link: nothing behind it is touched.
    write_file(temp.path() / "target" / "keep.bin", "precious");
    // The link takes the exact name the store uses for its drafts folder, so the cleanup meets it
    // as its own root.
    fs::create_directory_symlink(temp.path() / "target", temp.path() / "feedback-drafts");
    qlog::ScopedCapture capture;
    feedback::cleanup_stale_drafts(store);
    const auto skipped = capture->matching("feedback_stale_draft_cleanup_skipped reason=directory_unavailable error=");
    EXPECT_EQ(skipped.size(), 1u);
    EXPECT_EQ(read_file(temp.path() / "target" / "keep.bin"), "precious");
}

TEST(StaleDrafts, AnEntryThatCannotBeRemovedWarnsOnceAndTheOthersGo) {
    quillfern::test::TempDir temp;
    const auto root = temp.path() / "feedback-drafts";
    auto store = feedback::FeedbackDraftStore::create(temp.path());
    // Far deeper than anything a run leaves: the removal gives up on it rather than descend without end.
    auto deep = root / "deep";
    // Forty levels below "deep" put the file beyond the depth at which the cleanup gives up.
    for (int i = 0; i < 40; ++i) deep /= "d";
    write_file(deep / "x.bin", "x");
    write_file(root / "a-session" / "x.bin", "x");
    write_file(root / "z.bin", "x");
    qlog::ScopedCapture capture;
    feedback::cleanup_stale_drafts(store);
    const auto failed = capture->matching("feedback_stale_draft_cleanup_failed error=");
    // One warning covers the whole tree, not one for each level, and the line after it checks that
    // the record does not reveal the path.
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0].find(temp.path().string()), std::string::npos);
    // The failure on "deep" must not stop the sweep: the other entries are gone whichever order
    // the folder listing had.
    EXPECT_FALSE(fs::exists(root / "a-session"));
    EXPECT_FALSE(fs::exists(root / "z.bin"));
    EXPECT_TRUE(fs::exists(root / "deep"));
}

TEST(StaleDrafts, EachRunHasItsOwnSession) {
    quillfern::test::TempDir temp;
    // Both stores share one root, so a distinct session folder is what lets the cleanup tell its
    // own drafts from another run's.
    EXPECT_NE(feedback::FeedbackDraftStore::create(temp.path()).session_directory(),
              feedback::FeedbackDraftStore::create(temp.path()).session_directory());
}

}  // namespace

}  // namespace feedback_drafts_test
