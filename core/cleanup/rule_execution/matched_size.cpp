#include "core/cleanup/rule_execution/matched_size.hpp"

#include "core/cleanup/rule_execution/directory_listing.hpp"
#include "core/cleanup/rules/matcher.hpp"
#include "core/cleanup/rules/root_validation.hpp"
#include "core/filesystem/file_system.hpp"
#include "core/filesystem/path_identity.hpp"
#include "core/shared/saturating.hpp"

#include <vector>

namespace quillfern::core::cleanup::rule_execution {

namespace {

using filesystem::EntryMetadata;
using filesystem::WindowsPath;
using shared::saturating_add;

void add_to(MeasurementTotals& totals, const MeasurementTotals& more) {
    totals.bytes = saturating_add(totals.bytes, more.bytes);
    totals.files = saturating_add(totals.files, more.files);
    totals.skipped = saturating_add(totals.skipped, more.skipped);
}

class TreeMeasurement {
public:
    TreeMeasurement(filesystem::FileSystem& files, const WindowsPath& root, const rules::CleanupMatcher* matcher, const AcceptancePredicate& accept)
        : files_(files), root_(root), matcher_(matcher), accept_(accept) {}

    MeasurementTotals entry(const WindowsPath& path) {
        auto info = filesystem::link_metadata(files_, path);
        if (!info) return {};
        return measured(path, info->entry_metadata(), nullptr, {});
    }

private:
    // The entry at `path`, the entry `name` of the directory `parent` holds open (none: the first
    // entry, opened by its path). A directory below the first is opened through the handle of the
    // one holding it, so the names above are never looked up again however deep the tree.
    MeasurementTotals measured(const WindowsPath& path, const EntryMetadata& metadata, const OpenDirectory* parent,
                               std::string_view name) {
        if (has_placeholder_bits(metadata.attributes)) return {0, 0, 1};
        if ((metadata.attributes & filesystem::file_attribute::directory) == 0) {
            if (matcher_ && !rules::matcher::matches(root_, path, metadata, *matcher_)) return {};
            if (!accept_(path, metadata)) return {};
            return {metadata.size, 1, 0};
        }
        auto folder = parent ? open_real_directory_at(files_, parent->handle, name) : open_real_directory(files_, path);
        if (!folder) return {0, 0, 1};
        MeasurementTotals totals{0, 0, folder->listing.unreadable};
        for (const auto& child : folder->listing.entries)
            add_to(totals, measured(child_path(path, child.name), child.entry_metadata(), &*folder, child.name));
        return totals;
    }

    filesystem::FileSystem& files_;
    const WindowsPath& root_;
    const rules::CleanupMatcher* matcher_;
    const AcceptancePredicate& accept_;
};

}  // namespace

MeasurementTotals measure_matching_tree(filesystem::FileSystem& files, const WindowsPath& root, const WindowsPath& path,
                                        const rules::CleanupMatcher* matcher, const AcceptancePredicate& accept) {
    return TreeMeasurement(files, root, matcher, accept).entry(path);
}

WindowsPath source_of(const WindowsPath& rule_root, const WindowsPath& path) {
    auto below = filesystem::path_identity::components_within(path, rule_root);
    if (!below || below->empty()) return rule_root;
    return rule_root.join(WindowsPath((*below)[0].text));
}

EntryOwnership::EntryOwnership(const rules::scan_plan::ScanPlan& plan, std::size_t rule_index) : plan_(plan), rule_index_(rule_index) {
    task_keys_.reserve(plan.root_tasks.size());
    for (const auto& task : plan.root_tasks) task_keys_.push_back(filesystem::path_identity::comparison_key(task.root));
}

bool EntryOwnership::owns(const WindowsPath& path, const EntryMetadata& metadata) const {
    const std::string key = filesystem::path_identity::comparison_key(path);
    for (std::size_t i = 0; i < task_keys_.size(); ++i) {
        if (!filesystem::path_identity::key_is_within(key, task_keys_[i])) continue;
        auto owner = rules::scan_plan::owning_activation(plan_.root_tasks[i], path, metadata, plan_.rules);
        return owner && owner->rule_index == rule_index_;
    }
    return false;
}

std::expected<MeasurementTotals, std::string> measure_rule(filesystem::FileSystem& files, const rules::scan_plan::ScanPlan& plan, std::size_t rule_index,
                                                           const ResolvedSourceSelection* selection) {
    const auto& rule = plan.rules[rule_index];
    std::vector<WindowsPath> seen_sources;
    ComparisonKeySet seen_keys;
    MeasurementTotals totals;
    const EntryOwnership ownership(plan, rule_index);
    for (const auto& root : rule.roots) {
        AcceptancePredicate accept_and_record_source = [&](const WindowsPath& path, const EntryMetadata& metadata) {
            if (!ownership.owns(path, metadata)) return false;
            if (rules::root_validation::withholds_from_rule(rule, path)) return false;
            WindowsPath source = source_of(root, path);
            if (seen_keys.insert(filesystem::path_identity::comparison_key(source)).second) seen_sources.push_back(source);
            return selection == nullptr || path_set_contains(*selection, source);
        };
        add_to(totals, measure_matching_tree(files, root, root, &rule.matcher, accept_and_record_source));
    }
    if (selection) {
        if (auto resolved = apply_source_selection_rule_sources(*selection, seen_sources); !resolved)
            return std::unexpected(std::move(resolved.error()));
    }
    return totals;
}

}  // namespace quillfern::core::cleanup::rule_execution
