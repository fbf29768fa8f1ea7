#include "core/cleanup/rules/root_validation.hpp"

#include "core/shared/unicode.hpp"

#include <algorithm>
#include <array>
#include <string>

namespace quillfern::core::cleanup::rules::root_validation {

namespace {

using shared::unicode::ascii_iequals;
using shared::unicode::ascii_lower;

template <std::size_t N>
bool is_one_of(std::string_view segment, const std::array<std::string_view, N>& names) {
    auto lower = ascii_lower(segment);
    return std::find(names.begin(), names.end(), lower) != names.end();
}

constexpr std::array<std::string_view, 4> repository_metadata{".git", ".hg", ".bzr", ".svn"};
constexpr std::array<std::string_view, 11> protected_library{"mail",      "safari",     "photos",      "accounts",
                                                             "messages",  "calendars",  "keychains",   "addressbook",
                                                             "cloudstorage", "mobile documents", "daemon containers"};
constexpr std::array<std::string_view, 39> protected_home_folders{
    ".ansible", ".aws",     ".azure",       ".config", ".docker",      ".env",          ".gcloud",
    ".git-credentials",     ".gnupg",       ".idea",   ".kube",        ".netrc",        ".password-store",
    ".ssh",     ".vscode",  "backup",       "backups", "box",          "code",          "creative cloud files",
    "dev",      "dropbox",  "google drive", "icloud drive",            "my virtual machines", "nextcloud",
    "onedrive", "owncloud", "projects",     "repos",   "repositories", "saved games",   "source",
    "src",      "sync",     "virtualbox vms",          "vms",          "workspace",     "workspaces"};
// Cloud-sync stores below Library (second and third segment).
constexpr std::array<std::pair<std::string_view, std::string_view>, 7> protected_library_pairs{{
    {"application support", "clouddocs"},
    {"application support", "fileprovider"},
    {"caches", "cloudkit"},
    {"caches", "com.apple.bird"},
    {"caches", "com.apple.cloudd"},
    {"caches", "com.apple.clouddocs"},
    {"caches", "com.apple.fileprovider"},
}};

}  // namespace

bool is_repository_metadata_name(std::string_view segment) {
    return is_one_of(segment, repository_metadata);
}

bool is_protected_library_name(std::string_view segment) {
    return is_one_of(segment, protected_library);
}

bool is_protected_home_folder_name(std::string_view segment) {
    auto lower = ascii_lower(segment);
    if (lower.size() >= 11 && lower.starts_with("onedrive - ")) return true;  // "OneDrive - <organisation>"
    return is_one_of(segment, protected_home_folders);
}

bool is_protected_home_path(std::span<const std::string_view> segments) {
    if (!segments.empty() && is_protected_home_folder_name(segments[0])) return true;
    if (std::any_of(segments.begin(), segments.end(), [](std::string_view s) { return is_repository_metadata_name(s); })) return true;
    if (segments.size() < 2) return false;
    if (ascii_iequals(segments[0], "library")) {
        if (is_protected_library_name(segments[1])) return true;
        if (segments.size() == 2) return false;
        auto second = ascii_lower(segments[1]);
        auto third = ascii_lower(segments[2]);
        return std::any_of(protected_library_pairs.begin(), protected_library_pairs.end(),
                           [&](const auto& pair) { return pair.first == second && pair.second == third; });
    }
    if (ascii_iequals(segments[0], ".local") && ascii_iequals(segments[1], "share")) {
        // NuGet's HTTP caches below .local/share are rebuildable.
        return !(segments.size() == 4 && ascii_iequals(segments[2], "nuget") &&
                 (ascii_iequals(segments[3], "http-cache") || ascii_iequals(segments[3], "v3-cache")));
    }
    return false;
}

}  // namespace quillfern::core::cleanup::rules::root_validation
