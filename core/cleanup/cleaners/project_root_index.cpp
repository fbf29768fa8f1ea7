/*
 * Stores and reloads a list of project folders as a small JSON document, one file per data
 * directory. Reading goes from folder checks to file checks to a strict hand-written parser;
 * writing sorts and de-duplicates the roots, serializes them, and only then touches the disk.
 * Merging is a read followed by a write, each of which takes the shared lock for itself. Failures
 * travel as message strings up to the merge functions, which log them and return nothing. The
 * overloads without a directory look up the configured one and forward to those that take it.
 */
#include "core/cleanup/cleaners/project_root_index.hpp"

#include "core/cleanup/cleaners/project_roots.hpp"
#include "core/filesystem/path_identity.hpp"
#include "core/shared/host_files.hpp"
#include "core/shared/json_cursor.hpp"
#include "core/shared/log.hpp"
#include "core/shared/poisoning_mutex.hpp"
#include "core/shared/storage_paths.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <mutex>

#include <fcntl.h>
#include <sys/stat.h>

namespace quillfern::core::cleanup::cleaners::project_artifacts {

namespace fs = std::filesystem;
namespace identity = filesystem::path_identity;
using filesystem::WindowsPath;
using shared::host_files::errno_text;

namespace {

// Callers see this one text both when the lock is already poisoned and when the body throws, so
// they can't tell the two apart.
constexpr std::string_view unavailable = "project root index is temporarily unavailable";
constexpr std::string_view too_large = "project root index exceeds the supported size";

// Guards every read and write of the index; a holder that ends by an exception poisons it.
struct RootIndexAccess {};

// A function-local static is built on the first call, even when several threads arrive together,
// and every caller then shares the same instance.
shared::PoisoningMutex<RootIndexAccess>& root_index_lock() {
    static shared::PoisoningMutex<RootIndexAccess> instance;
    return instance;
}

// Runs the body under the index lock and returns its result unchanged. The body must return a
// std::expected with a string error, because the lock failure is returned through the same type.
// An error the body returns is an ordinary exit; only an exception ends in the catch below.
template <typename Body>
auto locked(Body&& body) -> decltype(body()) {
    try {
        auto guard = root_index_lock().lock();
        if (!guard) return std::unexpected(std::string(unavailable));
        return body();
    } catch (...) {  // the guard poisoned the lock as the exception left it
        // The guard lives inside the try block, so unwinding has destroyed it before this line
        // runs. Nothing thrown by the body reaches the caller.
        return std::unexpected(std::string(unavailable));
    }
}

// No component of the directory may be a symbolic link.
std::expected<void, std::string> validate_data_directory(const fs::path& directory) {
    fs::path walked;
    // Checks each prefix in turn: for /a/b it looks at /, /a and /a/b. Testing the full path alone
    // would miss a link higher up, since lstat declines to follow only the last component.
    for (const auto& part : directory) {
        walked /= part;
        struct stat status{};
        // A component that doesn't exist is an error here too, so the directory has to be created
        // before this check.
        if (::lstat(walked.c_str(), &status) != 0) return std::unexpected(errno_text(errno));
        if (S_ISLNK(status.st_mode)) return std::unexpected(std::string("path contains a link or reparse point"));
    }
    return {};
}

// Creates the directory first and validates it second, because validation fails on missing
// components. Both readers and writers come through here, so even a read can create the data
// directory. The index file itself is neither created nor checked.
std::expected<fs::path, std::string> index_path_in(const fs::path& data_directory) {
    if (const auto ec = shared::host_files::create_private_directories(data_directory); ec)
        return std::unexpected("failed to create the application data directory: " + errno_text(ec.value()));
    if (auto valid = validate_data_directory(data_directory); !valid)
        return std::unexpected("application data directory validation failed: " + valid.error());
    return data_directory / std::string(root_index_file);
}

enum class EntryState { Missing, Regular, Other };

// Tells an absent entry apart from one that can't be inspected: ENOENT is a normal answer, any
// other errno is the error value. Because lstat doesn't follow links, a symbolic link counts as
// Other even when it points to a regular file.
std::expected<EntryState, int> entry_state(const fs::path& path) {
    struct stat status{};
    if (::lstat(path.c_str(), &status) != 0) {
        if (errno == ENOENT) return EntryState::Missing;
        return std::unexpected(errno);
    }
    return S_ISREG(status.st_mode) ? EntryState::Regular : EntryState::Other;
}

// Reads digits up to the first character that isn't one and leaves that character for the caller.
// With no digits at all, as in -1 or "1", the result is a type error.
std::expected<std::uint32_t, shared::JsonError> read_version(shared::JsonCursor& cursor) {
    std::uint64_t value = 0;
    bool any = false;
    while (auto c = cursor.peek()) {
        if (*c < '0' || *c > '9') break;
        value = value * 10 + static_cast<std::uint64_t>(*c - '0');
        // Checking after every digit keeps the 64-bit sum from wrapping, as it is at most
        // UINT32_MAX before the next multiplication. 4294967295 passes; for 4294967296 the last
        // step gives 429496729 * 10 + 6, one over the limit, and fails.
        if (value > UINT32_MAX) return std::unexpected(cursor.error("invalid value: integer out of range, expected u32"));
        any = true;
        cursor.bump();
    }
    if (!any) return std::unexpected(cursor.error("invalid type: " + cursor.describe_value() + ", expected u32"));
    // Without this test 1.0 would yield 1 and leave .0 behind, to be reported by the caller as a
    // missing comma or brace.
    if (auto c = cursor.peek(); c && (*c == '.' || *c == 'e' || *c == 'E'))
        return std::unexpected(cursor.error("invalid type: floating point, expected u32"));
    return static_cast<std::uint32_t>(value);
}

std::expected<std::vector<std::string>, shared::JsonError> read_roots(shared::JsonCursor& cursor) {
    if (cursor.peek() != '[') return std::unexpected(cursor.error("invalid type: " + cursor.describe_value() + ", expected a sequence"));
    cursor.bump();
    std::vector<std::string> roots;
    cursor.skip_whitespace();
    // The empty array is handled before the loop, because the loop demands a string at the start
    // of each pass. That same demand rejects a trailing comma: after ["a", the next character must
    // be a quote, not a bracket.
    if (cursor.peek() == ']') {
        cursor.bump();
        return roots;
    }
    for (;;) {
        cursor.skip_whitespace();
        if (cursor.peek() != '"') return std::unexpected(cursor.error("invalid type: " + cursor.describe_value() + ", expected a string"));
        auto root = cursor.read_string();
        if (!root) return std::unexpected(root.error());
        roots.push_back(std::move(*root));
        cursor.skip_whitespace();
        if (cursor.peek() == ',') {
            cursor.bump();
            continue;
        }
        if (cursor.peek() == ']') {
            cursor.bump();
            return roots;
        }
        return std::unexpected(cursor.error("expected `,` or `]`"));
    }
}

}  // namespace

// Parses one object in a single pass and accepts its two keys in either order. The first problem
// ends the parse, and a partly filled document is never returned. The version number is only read
// here, not judged; the caller decides which versions it accepts.
std::expected<ProjectRootIndexDocument, std::string> read_root_index_document(std::string_view text) {
    shared::JsonCursor cursor(text);
    auto fail = [](const shared::JsonError& error) { return std::unexpected(error.text()); };
    cursor.skip_whitespace();
    if (cursor.peek() != '{')
        return fail(cursor.error("invalid type: " + cursor.describe_value() + ", expected struct ProjectRootIndexDocument"));
    cursor.bump();
    ProjectRootIndexDocument document;
    bool version_seen = false, roots_seen = false;
    cursor.skip_whitespace();
    // An empty object skips the loop and then fails below on the missing schema_version.
    if (cursor.peek() == '}') {
        cursor.bump();
    } else {
        for (;;) {
            cursor.skip_whitespace();
            if (cursor.peek() != '"') return fail(cursor.error("key must be a string"));
            auto key = cursor.read_string();
            if (!key) return fail(key.error());
            cursor.skip_whitespace();
            if (cursor.peek() != ':') return fail(cursor.error("expected `:`"));
            cursor.bump();
            cursor.skip_whitespace();
            if (*key == "schema_version") {
                // The seen flags do two jobs: they reject a repeated key before its value is
                // parsed, and after the loop they show which key never came. Testing the
                // document's fields instead wouldn't work, as schema_version defaults to 1 and an
                // empty roots list is valid.
                if (version_seen) return fail(cursor.error("duplicate field `schema_version`"));
                auto version = read_version(cursor);
                if (!version) return fail(version.error());
                document.schema_version = *version;
                version_seen = true;
            } else if (*key == "roots") {
                if (roots_seen) return fail(cursor.error("duplicate field `roots`"));
                auto roots = read_roots(cursor);
                if (!roots) return fail(roots.error());
                document.roots = std::move(*roots);
                roots_seen = true;
            } else {
                return fail(cursor.error("unknown field `" + *key + "`, expected `schema_version` or `roots`"));
            }
            cursor.skip_whitespace();
            if (cursor.peek() == ',') {
                cursor.bump();
                continue;
            }
            if (cursor.peek() == '}') {
                cursor.bump();
                break;
            }
            return fail(cursor.error("expected `,` or `}`"));
        }
    }
    if (!version_seen) return fail(cursor.error("missing field `schema_version`"));
    if (!roots_seen) return fail(cursor.error("missing field `roots`"));
    // Whitespace after the closing brace is accepted, so a file ending in a newline still parses;
    // anything else there is an error.
    cursor.skip_whitespace();
    if (!cursor.at_end()) return fail(cursor.error("trailing characters"));
    return document;
}

std::expected<std::string, std::string> write_root_index_document(const ProjectRootIndexDocument& document) {
    try {
        // The ordered variant keeps keys in insertion order, so the order of the two assignments
        // is the order in the file. The default json type would sort them and put roots first.
        nlohmann::ordered_json json;
        json["schema_version"] = document.schema_version;
        json["roots"] = document.roots;
        // dump throws when a string isn't valid UTF-8. The catch turns that into an error value,
        // which matters because an exception escaping into the locked body would poison the index
        // lock.
        return json.dump(2);
    } catch (const std::exception& error) {
        return std::unexpected(std::string(error.what()));
    }
}

std::expected<fs::path, std::string> root_index_path() {
    auto paths = shared::storage_paths::configured();
    if (!paths) return std::unexpected(std::string("application storage paths are not configured"));
    return index_path_in(paths->get().data());
}

std::expected<std::vector<WindowsPath>, std::string> read_root_index(const fs::path& data_directory) {
    return locked([&]() -> std::expected<std::vector<WindowsPath>, std::string> {
        auto path = index_path_in(data_directory);
        if (!path) return std::unexpected(std::move(path.error()));
        struct stat status{};
        if (::lstat(path->c_str(), &status) != 0) {
            // No index yet is a normal state and gives an empty list, not an error, so a first
            // merge starts without a warning.
            if (errno == ENOENT) return std::vector<WindowsPath>{};
            return std::unexpected("failed to inspect the project root index: " + errno_text(errno));
        }
        if (!S_ISREG(status.st_mode)) return std::unexpected(std::string("project root index is not a regular file"));
        // Turns away an oversized file before reading it; a file of exactly root_index_max_bytes
        // is still accepted. The read below is given the same limit, since the file can change
        // between the two calls, and its errors map to the same messages as these checks.
        if (static_cast<std::uint64_t>(status.st_size) > root_index_max_bytes) return std::unexpected(std::string(too_large));
        auto text = shared::host_files::read_regular_file(*path, root_index_max_bytes);
        if (!text && text.error() == EFBIG) return std::unexpected(std::string(too_large));
        if (!text && (text.error() == ELOOP || text.error() == EINVAL))
            return std::unexpected(std::string("project root index is not a regular file"));
        if (!text) return std::unexpected("failed to read the project root index: " + errno_text(text.error()));
        auto document = read_root_index_document(*text);
        if (!document) return std::unexpected("project root index has an invalid format: " + document.error());
        std::vector<WindowsPath> roots;
        // The version is tested after a full parse, so a file with another version gives an empty
        // list only if it has exactly the two known keys; otherwise it is a format error. A merge
        // then replaces such a file with a version 1 document.
        if (document->schema_version != 1) return roots;
        const auto count = std::min(document->roots.size(), root_index_max_roots);
        roots.reserve(count);
        for (std::size_t i = 0; i < count; ++i) roots.emplace_back(std::move(document->roots[i]));
        return roots;
    });
}

std::expected<void, std::string> write_root_index(const fs::path& data_directory, const std::vector<WindowsPath>& roots) {
    return locked([&]() -> std::expected<void, std::string> {
        // Each key is computed once and paired with a pointer into the caller's vector, so sorting
        // moves keys and pointers rather than paths. The pointers stay valid because roots isn't
        // modified during the call.
        std::vector<std::pair<std::string, const WindowsPath*>> keyed;
        keyed.reserve(roots.size());
        for (const auto& root : roots) keyed.emplace_back(identity::comparison_key(root), &root);
        // Sorting puts equal keys side by side, and stability keeps them in the caller's order, so
        // the first spelling given is the one stored. Roots with keys k2, k1, k2 become k1, k2,
        // k2, and the loop drops the last.
        std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
        ProjectRootIndexDocument document;
        const std::string* previous = nullptr;
        // Binding by reference matters: previous points at a key inside keyed, and a copied pair
        // would leave it dangling after each pass.
        for (const auto& [key, root] : keyed) {
            if (previous && *previous == key) continue;
            previous = &key;
            // The limit is tested after the duplicate check, so duplicates don't use up places.
            // What gets cut off are the highest keys in sort order, not the latest additions.
            if (document.roots.size() == root_index_max_roots) break;
            document.roots.push_back(identity::display_path(*root));
        }
        auto text = write_root_index_document(document);
        if (!text) return std::unexpected("failed to serialize the project root index: " + text.error());
        // Uses the same limit as the reader, so an index written here isn't refused for its size
        // later. Failing at this point leaves the existing index as it was.
        if (text->size() > root_index_max_bytes) return std::unexpected(std::string(too_large));

        auto path = index_path_in(data_directory);
        if (!path) return std::unexpected(std::move(path.error()));
        // A temporary file a crash left behind under the name earlier versions used.
        const fs::path leftover = path->parent_path() / std::string(root_index_former_temporary_file);
        // Only a regular file is removed; a link or directory under that name is left alone. The
        // result of unlink is ignored, so a failed removal doesn't stop the save.
        if (auto state = entry_state(leftover); state && *state == EntryState::Regular) ::unlink(leftover.c_str());

        auto written = shared::host_files::write_file_atomically(*path, *text);
        if (!written) {
            const auto& failure = written.error();
            switch (failure.step) {
            case shared::host_files::WriteStep::Create:
                return std::unexpected("failed to create the project root index: " + errno_text(failure.error));
            case shared::host_files::WriteStep::Write:
            case shared::host_files::WriteStep::Flush:
            case shared::host_files::WriteStep::Close:
                return std::unexpected("failed to write the project root index: " + errno_text(failure.error));
            case shared::host_files::WriteStep::Rename:
            case shared::host_files::WriteStep::FlushFolder:
                return std::unexpected("failed to save the project root index: " + errno_text(failure.error));
            }
        }
        return {};
    });
}

// A failed load counts as an empty index, so a file that can't be parsed is replaced by the newly
// discovered roots alone. A failed save is logged and changes nothing for the caller.
void merge_root_index(const fs::path& data_directory, const std::vector<WindowsPath>& discovered) {
    auto loaded = read_root_index(data_directory);
    if (!loaded) {
        log::warn(log_target, "project_root_index_merge_load_failed error_digest={}", log::error_digest(loaded.error()));
        loaded = std::vector<WindowsPath>{};
    }
    auto combined = std::move(*loaded);
    // Stored roots come first, so when a discovered root has the same comparison key, the spelling
    // already in the index is kept.
    combined.insert(combined.end(), discovered.begin(), discovered.end());
    if (auto written = write_root_index(data_directory, combined); !written) {
        log::warn(log_target, "project_root_index_save_failed error_digest={}", log::error_digest(written.error()));
        return;
    }
    log::info(log_target, "project_root_index_updated root_count={}", combined.size());
}

namespace {

// An empty path stands for unconfigured storage, and the three functions below test for it before
// any lock is taken or directory created.
fs::path configured_data_directory_or_empty() {
    auto paths = shared::storage_paths::configured();
    return paths ? paths->get().data() : fs::path();
}

}  // namespace

std::expected<std::vector<WindowsPath>, std::string> read_root_index() {
    if (configured_data_directory_or_empty().empty()) return std::unexpected(std::string("application storage paths are not configured"));
    return read_root_index(configured_data_directory_or_empty());
}

std::expected<void, std::string> write_root_index(const std::vector<WindowsPath>& roots) {
    if (configured_data_directory_or_empty().empty()) return std::unexpected(std::string("application storage paths are not configured"));
    return write_root_index(configured_data_directory_or_empty(), roots);
}

void merge_root_index(const std::vector<WindowsPath>& discovered) {
    auto data = configured_data_directory_or_empty();
    if (data.empty()) {
        const std::string error = "application storage paths are not configured";
        // Logs the same two warnings as a merge whose load and save both fail, so the log reads
        // alike in either case.
        log::warn(log_target, "project_root_index_merge_load_failed error_digest={}", log::error_digest(error));
        log::warn(log_target, "project_root_index_save_failed error_digest={}", log::error_digest(error));
        return;
    }
    merge_root_index(data, discovered);
}

}  // namespace quillfern::core::cleanup::cleaners::project_artifacts
