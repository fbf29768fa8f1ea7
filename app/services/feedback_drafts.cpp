/*
 * Keeps the attachments of a feedback draft as files in a session folder, with a table from token
 * to record. Staging checks the content, writes the file under a random token and records it;
 * later calls resolve tokens to records, read the files back, or drop record and file together.
 * The table is reached through a lock that can refuse, and each caller turns that into its own
 * error or warning. Cleanup removes whatever lies beside the current session's folder, working
 * through directory descriptors. One slot for the whole process holds the registered store.
 */
#include "app/services/feedback_drafts.hpp"

#include "app/random_id.hpp"
#include "core/shared/host_files.hpp"
#include "core/shared/log.hpp"
#include "core/shared/unicode.hpp"
#include "core/shared/unique_fd.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <set>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace quillfern::app::services::feedback {
namespace {

namespace qlog = core::log;
namespace host_files = core::shared::host_files;
namespace unicode = core::shared::unicode;
using core::shared::UniqueFd;

// The process-wide slot; `mutex` guards `store`, which is empty until register_draft_store runs.
struct Registered {
    std::mutex mutex;
    std::optional<FeedbackDraftStore> store;
};

Registered& registered() {
    static Registered instance;
    return instance;
}

// Deeper than any folder a run leaves here; a deeper tree is left for a later run.
constexpr int max_removal_depth = 32;

// The names in an open directory (without "." and ".."); the errno of a failed listing.
std::expected<std::vector<std::string>, int> list_names(int directory_fd) {
    // closedir closes the descriptor it works on, so a duplicate is listed and the caller's stays
    // usable for the removals that follow.
    const int listing_fd = ::dup(directory_fd);
    if (listing_fd < 0) return std::unexpected(errno);
    DIR* directory = ::fdopendir(listing_fd);
    if (!directory) {
        // Saved first, because close may overwrite errno.
        const int error = errno;
        ::close(listing_fd);
        return std::unexpected(error);
    }
    std::vector<std::string> names;
    // Zeroed before each readdir, whose null result means either the end or a failure.
    errno = 0;
    while (const dirent* entry = ::readdir(directory)) {
        const std::string_view name(entry->d_name);
        if (name != "." && name != "..") names.emplace_back(name);
        errno = 0;
    }
    const int error = errno;
    ::closedir(directory);
    if (error != 0) return std::unexpected(error);
    return names;
}

// Removes the folder `name` of `parent_fd` with everything in it. Nothing is followed: links are
// removed as links, a folder is entered only through a descriptor opened without following links,
// and a folder of another file system is not entered. The errno of the first failure, or 0; the
// removal goes on past a failure.
int remove_tree_at(int parent_fd, const std::string& name, dev_t device, int depth) {
    // Counting starts at 0, so a folder at depth 32 is still entered and one at depth 33 gives
    // ELOOP.
    if (depth > max_removal_depth) return ELOOP;
    UniqueFd folder(::openat(parent_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!folder.valid()) return errno;
    struct stat own{};
    if (::fstat(folder.get(), &own) != 0) return errno;
    if (own.st_dev != device) return EXDEV;
    int first_error = 0;
    // The names are all collected before the first removal, so deleting does not disturb a listing
    // in progress.
    auto names = list_names(folder.get());
    if (!names) return names.error();
    for (const auto& entry : *names) {
        struct stat info{};
        if (::fstatat(folder.get(), entry.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
            // An entry that has vanished is already in the wanted state and does not count as a
            // failure.
            if (errno != ENOENT && first_error == 0) first_error = errno;
            continue;
        }
        int error = 0;
        if (S_ISDIR(info.st_mode)) {
            error = remove_tree_at(folder.get(), entry, device, depth + 1);
        } else if (::unlinkat(folder.get(), entry.c_str(), 0) != 0 && errno != ENOENT) {
            error = errno;
        }
        if (error != 0 && first_error == 0) first_error = error;
    }
    folder.reset();
    // Tried even after a failure inside. If something was left there this call fails too, but the
    // earlier error, the actual cause, is the one kept.
    if (::unlinkat(parent_fd, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT && first_error == 0) first_error = errno;
    return first_error;
}

bool starts_with_bytes(std::string_view content, std::string_view prefix) { return content.starts_with(prefix); }

// Tab (0x09) and newline (0x0A) fall in the first range, so neither survives in a display name.
bool is_control(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

}  // namespace

std::string attachment_json(const FeedbackAttachment& attachment) {
    // The ordered type writes the keys in the order they are set here.
    nlohmann::ordered_json json;
    json["token"] = attachment.token;
    json["displayName"] = attachment.display_name;
    json["mimeType"] = attachment.mime_type;
    json["size"] = attachment.size;
    // Invalid UTF-8 is replaced in the output; the default handler would throw instead.
    return json.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Each store gets a random folder name of its own and an empty table; stage_attachment creates the
// folder when it first needs it.
FeedbackDraftStore FeedbackDraftStore::create(const std::filesystem::path& local_data_dir) {
    return FeedbackDraftStore(local_data_dir / std::string(drafts_folder_name) / random_uuid_v4(),
                              std::make_shared<Table>());
}

void register_draft_store(const FeedbackDraftStore& store) {
    auto& slot = registered();
    std::lock_guard lock(slot.mutex);
    slot.store = store;
}

// Returns a copy made under the lock, or nothing before a store is registered.
std::optional<FeedbackDraftStore> registered_draft_store() {
    auto& slot = registered();
    std::lock_guard lock(slot.mutex);
    return slot.store;
}

// Removes what other runs left in the drafts folder. An entry that cannot be removed is logged and
// the loop goes on to the next, so one bad folder does not block the others.
void cleanup_stale_drafts(FeedbackDraftStore store) {
    const auto& session = store.session_directory();
    const auto root = session.parent_path();
    if (root.empty()) return;
    // The drafts folder itself is entered only when it is a folder, not a link to one.
    UniqueFd root_fd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    // Without a drafts folder there is nothing to clean, so no warning is logged.
    if (!root_fd.valid() && errno == ENOENT) return;
    struct stat root_info{};
    // Starts with the errno of the open, which is the one reported if the folder could not be
    // opened; otherwise it is replaced below.
    std::expected<std::vector<std::string>, int> names = std::unexpected(errno);
    if (root_fd.valid()) {
        if (::fstat(root_fd.get(), &root_info) == 0) names = list_names(root_fd.get());
        else names = std::unexpected(errno);
    }
    if (!names) {
        qlog::warn(log_target, "feedback_stale_draft_cleanup_skipped reason=directory_unavailable error={}",
                   host_files::errno_text(names.error()));
        return;
    }
    const auto kept = session.filename().string();
    for (const auto& name : *names) {
        if (name == kept) continue;
        struct stat info{};
        if (::fstatat(root_fd.get(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) continue;
        int error = 0;
        if (S_ISDIR(info.st_mode)) {
            // The drafts folder's own device is the reference for the whole tree below it.
            error = remove_tree_at(root_fd.get(), name, root_info.st_dev, 0);
        } else if (::unlinkat(root_fd.get(), name.c_str(), 0) != 0 && errno != ENOENT) {
            error = errno;
        }
        if (error != 0)
            qlog::warn(log_target, "feedback_stale_draft_cleanup_failed error={}", host_files::errno_text(error));
    }
}

// Compares the content with the declared type by its leading bytes, and text by the absence of
// NUL. A type not listed here is refused, so supporting a new one needs a line here.
bool content_matches_type(std::string_view mime_type, std::string_view content) {
    using namespace std::string_view_literals;
    if (mime_type == "application/pdf") return starts_with_bytes(content, "%PDF"sv);
    // An archive without entries begins directly with its end record, hence the second signature.
    if (mime_type == "application/zip")
        return starts_with_bytes(content, "PK\x03\x04"sv) || starts_with_bytes(content, "PK\x05\x06"sv);
    if (mime_type == "image/jpeg") return starts_with_bytes(content, "\xFF\xD8\xFF"sv);
    // "RIFF", a four-byte size, then "WEBP" at offset 8. The length test comes before substr,
    // which throws when its start lies past the end.
    if (mime_type == "image/webp")
        return starts_with_bytes(content, "RIFF"sv) && content.size() >= 12 && content.substr(8, 4) == "WEBP"sv;
    if (mime_type == "text/plain") return content.find('\0') == std::string_view::npos;
    if (mime_type == "image/png") return starts_with_bytes(content, "\x89PNG"sv);
    return false;
}

// Takes what follows the last slash or backslash, drops control characters and stops at 180 kept
// characters: "C:\tmp\a.txt" gives "a.txt". The limit counts code points, not UTF-16 units, so a
// surrogate pair is never cut in half.
std::string display_name(std::string_view file_name) {
    const auto slash = file_name.find_last_of("/\\");
    const auto last = slash == std::string_view::npos ? file_name : file_name.substr(slash + 1);
    const auto units = unicode::to_utf16(last);
    std::u16string kept;
    std::size_t scalars = 0;
    // Dropped control characters do not use up the limit.
    for (std::size_t i = 0; i < units.size() && scalars < 180; ++i) {
        char32_t c = units[i];
        std::size_t length = 1;
        // Joins a surrogate pair: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. A half
        // without its partner is handled as a single unit.
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < units.size() && units[i + 1] >= 0xDC00 && units[i + 1] <= 0xDFFF) {
            c = 0x10000 + ((c - 0xD800) << 10) + (units[i + 1] - 0xDC00);
            length = 2;
        }
        if (!is_control(c)) {
            kept.append(units, i, length);
            ++scalars;
        }
        // Steps over the second half of a pair; the loop adds the other one.
        i += length - 1;
    }
    auto name = unicode::from_utf16(kept);
    if (unicode::is_blank(name)) return std::string(default_display_name);
    return name;
}

// The file is written before the table is locked, so other users of the table do not wait for the
// disk. The token enters the table only once its file is complete.
std::expected<FeedbackAttachment, FeedbackError> stage_attachment(const FeedbackDraftStore& store,
                                                                  std::string_view file_name,
                                                                  std::string_view mime_type, std::string_view content) {
    // Checked before the size, so a file that is both too large and of the wrong type is reported
    // as invalid.
    if (content.empty() || !content_matches_type(mime_type, content))
        return std::unexpected(FeedbackError::InvalidFeedbackAttachment);
    if (content.size() > max_attachment_bytes) return std::unexpected(FeedbackError::FeedbackAttachmentTooLarge);
    const auto& session = store.session_directory();
    // Here a true result means failure, the reverse of the write below.
    if (host_files::create_private_directories(session)) return std::unexpected(FeedbackError::FeedbackDraftStorageFailed);
    std::string token;
    try {
        token = random_uuid_v4();
    } catch (const std::exception&) {
        return std::unexpected(FeedbackError::FeedbackDraftStorageFailed);
    }
    // The name on disk comes from the token; the user's file name is kept only for display.
    auto path = session / (token + ".bin");
    if (!host_files::write_file_atomically(path, content)) return std::unexpected(FeedbackError::FeedbackDraftStorageFailed);
    FeedbackAttachment attachment{token, display_name(file_name), std::string(mime_type), content.size()};

    auto table = store.table().lock();
    if (!table) return std::unexpected(FeedbackError::FeedbackDraftStorageFailed);
    // Counted under the same lock as the insertion, so two calls cannot both take the last place.
    // The one that comes too late removes the file it has just written.
    if ((*table)->size() >= max_attachments) {
        ::unlink(path.c_str());
        return std::unexpected(FeedbackError::TooManyFeedbackAttachments);
    }
    (*table)->emplace(token, StagedFeedbackAttachment{attachment, std::move(path)});
    return attachment;
}

// Unknown tokens are passed over, so discarding the same token twice does nothing the second time.
void discard_attachments(const FeedbackDraftStore& store, const std::vector<std::string>& tokens) {
    auto table = store.table().lock();
    if (!table) {
        qlog::warn(log_target, "feedback_draft_cleanup_failed reason=state_lock_poisoned");
        return;
    }
    for (const auto& token : tokens) {
        auto found = (*table)->find(token);
        if (found == (*table)->end()) continue;
        // Moved out first, since erasing destroys the record. The record goes before the file, so
        // the token is gone even when the unlink fails.
        const auto path = std::move(found->second.path);
        (*table)->erase(found);
        if (::unlink(path.c_str()) != 0)
            qlog::warn(log_target, "feedback_draft_cleanup_failed reason=file_remove_failed error={}",
                       host_files::errno_text(errno));
    }
}

// All or nothing: one unknown token fails the whole call. The records come back in the order of
// the tokens.
std::expected<std::vector<StagedFeedbackAttachment>, FeedbackError> resolve_staged_attachments(
    const FeedbackDraftStore& store, const std::vector<std::string>& tokens) {
    if (tokens.size() > max_attachments) return std::unexpected(FeedbackError::TooManyFeedbackAttachments);
    // A set drops repeats: tokens a, b, a give 2 against 3 and are refused.
    if (std::set<std::string>(tokens.begin(), tokens.end()).size() != tokens.size())
        return std::unexpected(FeedbackError::InvalidFeedbackSubmission);
    auto table = store.table().lock();
    if (!table) return std::unexpected(FeedbackError::FeedbackDraftStorageFailed);
    std::vector<StagedFeedbackAttachment> staged;
    staged.reserve(tokens.size());
    for (const auto& token : tokens) {
        auto found = (*table)->find(token);
        if (found == (*table)->end()) return std::unexpected(FeedbackError::FeedbackAttachmentUnavailable);
        // Copied, so the result stays valid after the lock is released.
        staged.push_back(found->second);
    }
    return staged;
}

// Works on copied records without the table lock. A file discarded since they were resolved shows
// up as unavailable, and one failed read drops the whole result.
std::expected<std::vector<LoadedFeedbackAttachment>, FeedbackError> read_staged_attachments(
    const std::vector<StagedFeedbackAttachment>& staged) {
    std::vector<LoadedFeedbackAttachment> loaded;
    loaded.reserve(staged.size());
    for (const auto& entry : staged) {
        // The size limit is applied again here, to the file as it is now.
        auto content = host_files::read_regular_file(entry.path, max_attachment_bytes);
        if (!content) return std::unexpected(FeedbackError::FeedbackAttachmentUnavailable);
        loaded.push_back(LoadedFeedbackAttachment{entry.attachment, std::move(*content)});
    }
    return loaded;
}

}  // namespace quillfern::app::services::feedback
