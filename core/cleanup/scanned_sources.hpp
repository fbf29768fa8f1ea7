#pragma once
// What a clean-up scan saw of each rule's sources, kept in memory for the execution of that scan:
// the identity of every rule root (or that it was absent), of every folder source, and which
// sources were single files in a root. The execution compares what it is about to clean with it,
// so that a source replaced after the scan (another folder at the same path, a folder where a
// file was, a root that is another folder now) is left alone as changed since the scan. Contents
// changing inside a source folder, as a cache's do, are no change of the source.
//
// One record per scan scope (the standard scope, one set of selected volumes, one custom scan),
// the 8 most recent kept, the newest replacing an older one of the same scope. Nothing is written
// to disk and nothing goes over the wire: an execution without a record of its scope (a new
// process, or a request that was never scanned) is not compared.
#include "core/cleanup/source_identity.hpp"
#include "core/filesystem/windows_path.hpp"
#include "core/shared/poisoning_mutex.hpp"

#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>

namespace quillfern::core::cleanup::scanned_sources {

inline constexpr std::size_t max_records = 8;
inline constexpr std::string_view unavailable_message = "the cleanup scan record is unavailable";

// One rule's sources as the scan saw them, by comparison key.
struct RuleSources {
    std::unordered_map<std::string, std::optional<SourceIdentity>> roots;    // none: absent at the scan
    std::unordered_map<std::string, std::optional<SourceIdentity>> folders;  // none: unreadable at the scan
    std::unordered_set<std::string> files;                                   // files directly in a root

    void add_root(const filesystem::WindowsPath& root, std::optional<SourceIdentity> identity);
    void add_folder(const filesystem::WindowsPath& folder, std::optional<SourceIdentity> identity);
    void add_file(const filesystem::WindowsPath& file);
    friend bool operator==(const RuleSources&, const RuleSources&) = default;
};

// By rule id.
struct ScanSources {
    std::unordered_map<std::string, RuleSources> rules;
    const RuleSources* find(std::string_view rule_id) const;
    friend bool operator==(const ScanSources&, const ScanSources&) = default;
};

enum class Verdict : std::uint8_t {
    Unchanged,   // the entry the scan saw
    Changed,     // another entry than the scan saw at that path
    NotScanned,  // the scan saw nothing there
};

// A rule root as it is now (none: it cannot be read).
Verdict check_root(const RuleSources& scanned, const filesystem::WindowsPath& root, const std::optional<SourceIdentity>& now);
// A folder directly in a rule root (or a project artefact) as it is now.
Verdict check_folder(const RuleSources& scanned, const filesystem::WindowsPath& folder, const SourceIdentity& now);
// Whether the scan saw the root as an existing entry.
bool root_was_present(const RuleSources& scanned, const filesystem::WindowsPath& root);

// The record's key of each scan scope.
std::string standard_scope_key();
std::string volumes_scope_key(std::span<const std::string> mount_points);  // order and letter case do not matter
std::string custom_scope_key(std::uint64_t scan_id);

class Store {
public:
    // Replaces the scope's record; the oldest beyond `max_records` are dropped. False when the
    // store is unavailable (a holder failed while holding it).
    bool publish(std::string scope_key, ScanSources sources);
    // The scope's record, null when there is none, or the unavailable text.
    std::expected<std::shared_ptr<const ScanSources>, std::string> find(std::string_view scope_key);

private:
    using Records = std::deque<std::pair<std::string, std::shared_ptr<const ScanSources>>>;
    shared::PoisoningMutex<Records> records_;
};

// The process-wide store, created empty on first use.
Store& process_store();

}  // namespace quillfern::core::cleanup::scanned_sources
