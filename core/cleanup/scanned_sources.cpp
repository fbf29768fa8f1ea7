/*
 * Records are maps from a path's comparison key to the identity seen at scan time, and the checks
 * look up the same key and compare identities. Finished records sit in a mutex-guarded list,
 * newest first, as shared pointers to constant data, so a reader keeps its record even after a
 * later publish replaces or drops it.
 */
#include "core/cleanup/scanned_sources.hpp"

#include "core/filesystem/path_identity.hpp"
#include "core/shared/log.hpp"

#include <algorithm>
#include <vector>

namespace quillfern::core::cleanup::scanned_sources {

namespace {

constexpr std::string_view log_target = "quillfern_core::cleanup::scanned_sources";

using filesystem::WindowsPath;
using filesystem::path_identity::comparison_key;

}  // namespace

// An empty identity is stored too, so a root seen as absent differs from one never recorded.
// Adding the same key again replaces the earlier identity.
void RuleSources::add_root(const WindowsPath& root, std::optional<SourceIdentity> identity) {
    roots.insert_or_assign(comparison_key(root), std::move(identity));
}

void RuleSources::add_folder(const WindowsPath& folder, std::optional<SourceIdentity> identity) {
    folders.insert_or_assign(comparison_key(folder), std::move(identity));
}

void RuleSources::add_file(const WindowsPath& file) { files.insert(comparison_key(file)); }

// The pointer refers into this record and is valid only while the record lives.
const RuleSources* ScanSources::find(std::string_view rule_id) const {
    auto found = rules.find(std::string(rule_id));
    return found == rules.end() ? nullptr : &found->second;
}

Verdict check_root(const RuleSources& scanned, const WindowsPath& root, const std::optional<SourceIdentity>& now) {
    auto found = scanned.roots.find(comparison_key(root));
    // A root absent at the scan gives NotScanned even if it exists now. One that was present but
    // cannot be read now gives Changed.
    if (found == scanned.roots.end() || !found->second) return Verdict::NotScanned;
    return now && same_entry(*found->second, *now) ? Verdict::Unchanged : Verdict::Changed;
}

Verdict check_folder(const RuleSources& scanned, const WindowsPath& folder, const SourceIdentity& now) {
    const auto key = comparison_key(folder);
    if (auto found = scanned.folders.find(key); found != scanned.folders.end())
        return found->second && same_entry(*found->second, now) ? Verdict::Unchanged : Verdict::Changed;
    // A folder now standing where the scan saw a file is a replacement.
    return scanned.files.contains(key) ? Verdict::Changed : Verdict::NotScanned;
}

bool root_was_present(const RuleSources& scanned, const WindowsPath& root) {
    auto found = scanned.roots.find(comparison_key(root));
    return found != scanned.roots.end() && found->second.has_value();
}

std::string standard_scope_key() { return "standard"; }

std::string volumes_scope_key(std::span<const std::string> mount_points) {
    std::vector<std::string> keys;
    for (const auto& mount_point : mount_points) keys.push_back(comparison_key(WindowsPath(mount_point)));
    // Sorting makes the selection order irrelevant. Repeated mount points are kept, so a list
    // naming one volume twice gets another key than a list naming it once.
    std::ranges::sort(keys);
    std::string key = "volumes";
    for (const auto& each : keys) key += "\n" + each;
    return key;
}

std::string custom_scope_key(std::uint64_t scan_id) { return "custom:" + std::to_string(scan_id); }

bool Store::publish(std::string scope_key, ScanSources sources) {
    auto shared = std::make_shared<const ScanSources>(std::move(sources));
    const std::size_t rule_count = shared->rules.size();
    auto records = records_.lock();
    if (!records) {
        log::warn(log_target, "cleanup_scan_record_publish_failed reason=unavailable");
        return false;
    }
    auto& list = **records;
    // Removing the scope's old record first keeps one per scope: with 8 records, publishing a
    // known scope goes to 7 and back to 8, while a new one reaches 9 and drops the oldest. The key
    // is moved from only after this comparison.
    std::erase_if(list, [&](const auto& record) { return record.first == scope_key; });
    list.emplace_front(std::move(scope_key), std::move(shared));
    while (list.size() > max_records) list.pop_back();
    log::debug(log_target, "cleanup_scan_record_published rule_count={} record_count={}", rule_count, list.size());
    return true;
}

std::expected<std::shared_ptr<const ScanSources>, std::string> Store::find(std::string_view scope_key) {
    auto records = records_.lock();
    if (!records) return std::unexpected(std::string(unavailable_message));
    auto found = std::ranges::find(**records, scope_key, [](const auto& record) -> std::string_view { return record.first; });
    // A scope without a record is a success holding null, so callers must test both the result and
    // the pointer. Lookups do not reorder the list; age counts from publishing.
    if (found == (*records)->end()) return std::shared_ptr<const ScanSources>{};
    return found->second;
}

Store& process_store() {
    static Store store;
    return store;
}

}  // namespace quillfern::core::cleanup::scanned_sources
