#include "core/cleanup/rule_execution/matched_size.hpp"

#include "core/cleanup/rule_execution/directory_listing.hpp"
#include "core/cleanup/rules/matcher.hpp"
#include "core/cleanup/rules/root_validation.hpp"
#include "core/filesystem/file_system.hpp"
#include "core/filesystem/path_identity.hpp"
#include "core/shared/saturating.hpp"
#include "core/storage/deletion_guard.hpp"
#include "core/storage/released_space.hpp"

#include <optional>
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

// How the run judges what it frees, for a rule's own measurement before it: the keeper it asks by
// identity, and the names of files with several names the rule met so far over all its roots (a
// file frees its space with its last name, and nothing while a name of it lies outside what the
// rule takes).
struct RunJudgement {
    const storage::DeletionGuard& keeper;
    storage::permanent_delete::SharedOfferedNames names;
};

class TreeMeasurement {
public:
    TreeMeasurement(filesystem::FileSystem& files, const WindowsPath& root, const rules::CleanupMatcher* matcher,
                    const AcceptancePredicate& accept, RunJudgement* judgement = nullptr)
        : files_(files), root_(root), matcher_(matcher), accept_(accept), judgement_(judgement) {}

    MeasurementTotals entry(const WindowsPath& path) {
        auto info = filesystem::link_metadata(files_, path);
        if (!info) return {};
        volume_serial_ = info->volume_serial;  // a walk never enters another volume
        const EntryMetadata metadata = info->entry_metadata();
        if (has_placeholder_bits(metadata.attributes)) return {0, 0, 1};
        if ((metadata.attributes & filesystem::file_attribute::directory) == 0) {
            if (!selected(path, metadata)) return {};
            return {root_file_bytes(path, *info), 1, 0};
        }
        auto folder = open_real_directory(files_, path);
        if (!folder) return {0, 0, 1};
        // The run keeps what lies in a kept folder, whatever name reached it.
        if (judgement_ && judgement_->keeper.keeps(files_, path, folder->information, true)) return {};
        return listed(path, std::move(*folder));
    }

private:
    bool selected(const WindowsPath& path, const EntryMetadata& metadata) const {
        if (matcher_ && !rules::matcher::matches(root_, path, metadata, *matcher_)) return false;
        return accept_(path, metadata);
    }

    // A root that is a file: with the run's judgement, what deleting it frees (nothing while the
    // file keeps another name).
    std::uint64_t root_file_bytes(const WindowsPath& path, const filesystem::FileInformation& information) const {
        if (!judgement_) return information.size;
        if (information.number_of_links > 1) return 0;
        return storage::permanent_delete::occupied_bytes(files_, path, information);
    }

    struct Level {
        WindowsPath path;
        OpenDirectory open;
        std::size_t next = 0;
    };

    // The entries of the open directory at `path` and below, depth first. A directory below is
    // opened through the handle of the one holding it, so the names above are never looked up
    // again however deep the tree; the directories on the way wait on a stack of their own, so the
    // depth of the tree never deepens the thread's stack.
    MeasurementTotals listed(const WindowsPath& path, OpenDirectory folder) {
        MeasurementTotals totals{0, 0, folder.listing.unreadable};
        std::vector<Level> levels;
        levels.push_back({path, std::move(folder)});
        while (!levels.empty()) {
            Level& level = levels.back();
            if (level.next == level.open.listing.entries.size()) {
                levels.pop_back();
                continue;
            }
            const auto& entry = level.open.listing.entries[level.next++];
            auto below = measured(level.path, entry, level.open, totals);
            if (below) levels.push_back(std::move(*below));
        }
        return totals;
    }

    // Adds what the entry `entry` of the open directory `directory` holds by itself to `totals`;
    // a directory to enter is answered, opened, with what it could not list counted.
    std::optional<Level> measured(const WindowsPath& directory, const filesystem::FindData& entry, const OpenDirectory& parent,
                                  MeasurementTotals& totals) {
        WindowsPath path = child_path(directory, entry.name);
        const EntryMetadata metadata = entry.entry_metadata();
        if (has_placeholder_bits(metadata.attributes)) {
            add_to(totals, {0, 0, 1});
            return std::nullopt;
        }
        if ((metadata.attributes & filesystem::file_attribute::directory) == 0) {
            if (!selected(path, metadata)) return std::nullopt;
            if (!judgement_) {
                add_to(totals, {metadata.size, 1, 0});
                return std::nullopt;
            }
            // What the scan offers and the run frees for it.
            const std::uint64_t occupied = storage::permanent_delete::listed_occupied_bytes(files_, directory, entry);
            add_to(totals, {judgement_->names.offered(volume_serial_, files_, directory, entry, occupied), 1, 0});
            return std::nullopt;
        }
        auto folder = open_real_directory_at(files_, parent.handle, entry.name);
        if (!folder) {
            add_to(totals, {0, 0, 1});
            return std::nullopt;
        }
        // A folder the keeper keeps by what it is is not entered: the run neither removes nor
        // counts anything in it.
        const auto& identity = folder->information;
        if (judgement_ && judgement_->keeper.keeps_folder(identity.volume_serial, identity.file_index, true)) return std::nullopt;
        add_to(totals, {0, 0, folder->listing.unreadable});
        return Level{std::move(path), std::move(*folder)};
    }

    filesystem::FileSystem& files_;
    const WindowsPath& root_;
    const rules::CleanupMatcher* matcher_;
    const AcceptancePredicate& accept_;
    RunJudgement* judgement_;
    std::uint32_t volume_serial_ = 0;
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
    // The run deletes nothing without a guard on the thread, so nothing is offered.
    const storage::DeletionGuard* keeper = storage::DeletionGuardScope::current();
    if (!keeper) return totals;
    // One tally of names for the rule, as the scan keeps: a file with a name in two of its roots
    // frees its space once the run took both.
    RunJudgement judgement{*keeper, {}};
    for (const auto& root : rule.roots) {
        AcceptancePredicate accept_and_record_source = [&](const WindowsPath& path, const EntryMetadata& metadata) {
            if (!ownership.owns(path, metadata)) return false;
            if (rules::root_validation::withholds_from_rule(rule, path)) return false;
            WindowsPath source = source_of(root, path);
            if (seen_keys.insert(filesystem::path_identity::comparison_key(source)).second) seen_sources.push_back(source);
            return selection == nullptr || path_set_contains(*selection, source);
        };
        add_to(totals, TreeMeasurement(files, root, &rule.matcher, accept_and_record_source, &judgement).entry(root));
    }
    if (selection) {
        if (auto resolved = apply_source_selection_rule_sources(*selection, seen_sources); !resolved)
            return std::unexpected(std::move(resolved.error()));
    }
    return totals;
}

}  // namespace quillfern::core::cleanup::rule_execution
