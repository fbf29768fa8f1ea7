/*
 * Decides whether two paths name the same place and resolves a directory entry to its validated
 * canonical path. Both work through the win32 file system and the core's path rules. The
 * resolution inspects every link on the way, canonicalizes, validates, and then repeats the
 * inspection and the canonicalization to see that the answer still holds. Failures come back as
 * platform errors, not exceptions.
 */
#include "platform/windows/path_identity.hpp"

#include "core/filesystem/name_rules.hpp"
#include "platform/win32/machine.hpp"

namespace quillfern::platform::windows::path_identity {

using core::shared::PlatformError;
using core::shared::PlatformErrorKind;
using core::shared::PlatformResult;
namespace fs = core::filesystem;

namespace {

std::unexpected<PlatformError> invalid_path(std::string message) {
    return std::unexpected(PlatformError::make(PlatformErrorKind::InvalidPath, std::move(message)));
}

// Checks the path prefix by prefix, each length cutting the text to one ancestor. Metadata is read
// from the entry itself, not from what a link leads to.
PlatformResult<void> inspect_chain(fs::FileSystem& files, const WindowsPath& path) {
    const std::vector<std::size_t> chain = path.ancestor_lengths();
    for (auto length = chain.rbegin(); length != chain.rend(); ++length) {
        // An empty prefix names no entry.
        if (*length == 0) continue;
        const WindowsPath entry(std::string_view(path.text()).substr(0, *length));
        auto info = fs::link_metadata(files, entry);
        if (!info) return std::unexpected(PlatformError::from_io("inspect directory entry", info.error()));
        // Tested before the entry is opened below, so one that needs a recall is refused without
        // being opened.
        if (info->attributes & fs::file_attribute::needs_recall) return invalid_path("directory entry requires remote recall");
        if (info->attributes & fs::file_attribute::reparse_point) {
            auto link = files.create_file(entry, fs::OpenRequest::entry_itself());
            if (!link) return std::unexpected(PlatformError::from_io("inspect directory redirection", link.error()));
            // The target's value isn't used; being able to read it is the condition.
            auto target = files.reparse_target(*link);
            if (!target) return std::unexpected(PlatformError::from_io("inspect directory redirection", target.error()));
        }
    }
    return {};
}

}  // namespace

bool canonical_paths_equal(const WindowsPath& a, const WindowsPath& b) {
    auto files = win32::files();
    auto left = fs::canonical_path(*files, a);
    auto right = fs::canonical_path(*files, b);
    // The fallback is chosen for each side alone, so a path that can't be resolved is still
    // compared, by its text.
    return paths_equal(left ? *left : a, right ? *right : b);
}

PlatformResult<WindowsPath> resolve_directory_entry(const WindowsPath& path) {
    // A relative path would depend on the process's current directory.
    if (!path.is_absolute()) return invalid_path("directory entry must be absolute");
    if (fs::exceeds_longest_path(path)) return invalid_path(std::string(fs::metadata::too_long_message));
    auto files = win32::files();
    // Must come before canonicalization, which follows the links that this pass checks first.
    if (auto inspected = inspect_chain(*files, path); !inspected) return std::unexpected(inspected.error());
    auto canonical = fs::canonical_path(*files, path);
    if (!canonical) return std::unexpected(PlatformError::from_io("resolve directory entry", canonical.error()));
    auto validated = fs::metadata::access_validated_path(*files, *canonical);
    if (!validated) return std::unexpected(validated.error());
    auto target = fs::link_metadata(*files, *validated);
    if (!target) return std::unexpected(PlatformError::from_io("validate directory target", target.error()));
    // A name surrogate stands for another place, so it is refused even when it carries the
    // directory attribute.
    if (!target->is_directory() || fs::is_name_surrogate_reparse_point(target->attributes, target->reparse_tag))
        return invalid_path("directory entry target is not a directory");
    // The second pass catches a link that was switched meanwhile: if the entry led to D:\A at
    // first and now leads to D:\B, the comparison below reports ItemChanged instead of returning a
    // stale path.
    if (auto inspected = inspect_chain(*files, path); !inspected) return std::unexpected(inspected.error());
    auto again = fs::canonical_path(*files, path);
    if (!again) return std::unexpected(PlatformError::from_io("revalidate directory entry", again.error()));
    if (!paths_equal(*validated, *again))
        return std::unexpected(PlatformError::make(PlatformErrorKind::ItemChanged, "directory entry changed during resolution"));
    return *validated;
}

}  // namespace quillfern::platform::windows::path_identity
