#pragma once
// Finding the folders an application left in the user's application-data folders: the direct
// child directories of each root are collected once (physical directories only: links, junctions
// and offline or recall placeholders are never collected), indexed by their name key and name
// words, and each application's name keys are matched against them.
//
// A name key is a text reduced to its letters and digits (ASCII, or with the Unicode Alphabetic
// or Numeric property), each in its full lower-case mapping. A key takes part only when it is
// distinctive: at least four characters, at least one letter, not one of ten generic words.
#include "core/applications/uninstall/catalog.hpp"
#include "core/filesystem/windows_path.hpp"
#include "core/shared/port.hpp"

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace quillfern::core::filesystem {
class FileSystem;
}
namespace quillfern::core::storage {
class StorageScanPort;
}

namespace quillfern::core::applications::uninstall {

inline constexpr std::size_t related_root_entry_limit = 4096;
inline constexpr std::size_t related_match_limit = 4;
inline constexpr std::string_view observation_cancelled = "operation cancelled";
inline constexpr std::string_view observations_log_target = "quillfern_core::applications::uninstall::windows_observations";

struct RelatedDirectory {
    filesystem::WindowsPath path;
    std::string name_key;                  // empty when the name is not valid Unicode
    std::vector<std::string> name_tokens;  // likewise empty
    std::string comparison_key;
};

struct RelatedDirectoryCollection {
    std::vector<RelatedDirectory> directories;  // root by root, each in enumeration order
    std::uint64_t native_root_count = 0;
    std::uint64_t portable_fallback_count = 0;
};

std::string normalize_name_key(std::string_view text);
bool is_distinctive_name_key(std::string_view key);
// The distinctive keys of the name's words, in order.
std::vector<std::string> directory_name_tokens(std::string_view name);
// A directory that is neither a reparse point nor an offline or recall placeholder.
constexpr bool is_physical_directory(std::uint32_t attributes) { return (attributes & 0x441410u) == 0x10u; }

RelatedDirectory related_directory(filesystem::WindowsPath path);

// The direct physical child directories of every root (at most 4096 entries examined per root),
// through the platform's native enumeration and, where that fails, a plain listing. Fails only
// with "operation cancelled".
std::expected<RelatedDirectoryCollection, std::string> collect_related_directories(
    const storage::StorageScanPort& scans, filesystem::FileSystem& files, std::span<const filesystem::WindowsPath> roots,
    const shared::CancellationCheck& cancelled);

// What one catalogue entry is matched by.
struct ApplicationKeys {
    std::vector<std::string> name_keys;  // sorted, unique; undistinctive ones never match
    std::optional<std::string> publisher_key;  // only when distinctive
    bool exact_name_allowed = false;            // installed entries only
};
ApplicationKeys application_keys(const ApplicationUninstallCandidate& candidate);

// The collection indexed for matching: directories by name key and by name word.
class RelatedDirectoryIndex {
public:
    explicit RelatedDirectoryIndex(const RelatedDirectoryCollection& collection);
    // At most four matching directories: exact name (when allowed), or the publisher key and a
    // name key both among the directory's words; ordered by comparison key, then collection order.
    std::vector<const RelatedDirectory*> match(const ApplicationKeys& keys) const;

private:
    const std::vector<RelatedDirectory>& directories_;
    std::unordered_map<std::string, std::vector<std::size_t>> by_key_;
    std::unordered_map<std::string, std::vector<std::size_t>> by_token_;
};

}  // namespace quillfern::core::applications::uninstall
