#pragma once
// Package-source facts put into the capture's records: a fact that describes exactly one known
// entry (by source identity, install location, winget identifier segments, or name and version,
// in that order) is merged into it; an unmatched Steam or scoop fact, or a chocolatey fact that
// may stand alone, becomes an entry of its own; other unmatched facts are only counted. Log target
// quillfern_platform::windows::package_reconciliation.
//
// The fuzzy steps compare what a fact carries: winget identifier segments against the entry's names,
// and name with version. A match on publisher (a publisher-gated identifier match, or name and
// publisher) is not made: package-source facts carry no publisher, so such a predicate could never
// hold; the name-and-version step stands in its place.
#include "platform/windows/inventory/uninstall_registry.hpp"
#include "platform/windows/package_sources/package_sources.hpp"

#include <string>
#include <unordered_map>
#include <vector>

namespace quillfern::platform::windows::package_reconciliation {

using inventory::RecordsByKey;
using package_sources::PackageSourceFact;
using core::applications::InstalledApplication;
using core::filesystem::WindowsPath;

// Canonical forms of the paths one reconciliation compares, each resolved once (a path that
// cannot be canonicalised stands for itself).
class CanonicalPaths {
public:
    const WindowsPath& of(const WindowsPath& path);
    std::size_t resolutions() const { return resolutions_; }

private:
    std::unordered_map<std::string, WindowsPath> known_;
    std::size_t resolutions_ = 0;
};

bool same_install_location(const WindowsPath& a, const WindowsPath& b, CanonicalPaths& paths);

std::vector<std::string> find_by_source_identity(const RecordsByKey& records, const PackageSourceFact& fact);
std::vector<std::string> find_by_install_location(const RecordsByKey& records, const PackageSourceFact& fact, CanonicalPaths& paths);
std::vector<std::string> find_winget_by_identifier_segments(const RecordsByKey& records, const PackageSourceFact& fact);
std::vector<std::string> find_by_name_and_version(const RecordsByKey& records, const PackageSourceFact& fact);
bool winget_segments_match(const InstalledApplication& entry, const PackageSourceFact& fact);
bool name_and_version_match(const InstalledApplication& entry, const PackageSourceFact& fact);

void reconcile(RecordsByKey& records, std::vector<PackageSourceFact> facts);

}  // namespace quillfern::platform::windows::package_reconciliation

namespace quillfern::platform::windows::inventory {
using package_reconciliation::reconcile;
}
