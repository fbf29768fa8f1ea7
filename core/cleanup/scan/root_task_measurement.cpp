#include "core/cleanup/scan/root_task_measurement.hpp"

#include "core/cleanup/rules/root_validation.hpp"
#include "core/filesystem/attributes.hpp"
#include "core/filesystem/path_identity.hpp"
#include "core/shared/saturating.hpp"

#include <algorithm>
#include <optional>

namespace quillfern::core::cleanup::scan {

namespace {

using filesystem::EntryMetadata;
using filesystem::FileHandle;
using filesystem::OpenRequest;
using filesystem::WindowsPath;
using rules::scan_plan::RuleActivation;
using shared::saturating_add;
using shared::progress::OperationStage;
using shared::progress::ScanProgressReporter;
namespace path_identity = filesystem::path_identity;

// Reparse points, offline files and recall placeholders: never opened, entered or measured.
constexpr std::uint32_t never_entered = filesystem::file_attribute::refused_on_validated_paths;
constexpr std::size_t listing_batch = 1024;

bool is_directory(const EntryMetadata& metadata) { return (metadata.attributes & filesystem::file_attribute::directory) != 0; }

template <typename Value>
Value& entry_for(std::vector<std::pair<std::size_t, Value>>& entries, std::size_t rule_index) {
    auto found = std::ranges::find(entries, rule_index, &std::pair<std::size_t, Value>::first);
    if (found != entries.end()) return found->second;
    return entries.emplace_back(rule_index, Value{}).second;
}

void merge_modified(std::optional<std::uint64_t>& into, const std::optional<std::uint64_t>& more) {
    if (more && (!into || *more > *into)) into = more;
}

// "dir" + "\" + name, without doubling the separator of a drive root.
std::string child_text(const std::string& directory, std::string_view name) {
    std::string text;
    text.reserve(directory.size() + 1 + name.size());
    text.append(directory);
    if (text.empty() || text.back() != '\\') text.push_back('\\');
    text.append(name);
    return text;
}

// The recursive walk of one task: each directory opened relative to its parent and listed in batches.
class TaskWalk {
public:
    TaskWalk(const MeasurementServices& services, const ScanRootTask& task, std::span<const CompiledCleanupRule> rules,
             ScanProgressReporter& reporter, const std::stop_token& cancelled, TaskMeasurement& out)
        : files_(services.files), task_(task), rules_(rules), reporter_(reporter), cancelled_(cancelled), out_(out) {}

    void walk_root(const WindowsPath& root, const EntryMetadata& metadata) {
        if (cancelled_.stop_requested()) return;
        if ((metadata.attributes & never_entered) != 0) return count_skipped(root);
        if (!is_directory(metadata)) {
            reporter_.record_item(OperationStage::Analyzing, path_identity::display_path(root), metadata.size);
            auto owner = rules::scan_plan::owning_activation(task_, root, metadata, rules_);
            if (owner && !withheld(*owner, root)) count_file(*owner, root.text(), false, metadata);
            return;
        }
        reporter_.report(OperationStage::Analyzing, path_identity::display_path(root));
        if (!rules::scan_plan::should_descend(task_, root, rules_)) return;
        auto handle = files_.create_file(root, OpenRequest::entry_itself());
        if (!handle) return count_skipped(root);
        walk_directory(root, *handle);
    }

private:
    // One activation's source for the files of the directory being listed.
    struct SourceSlot {
        std::size_t rule_index = 0;
        std::string root;
        std::string key;  // empty when the directory is the rule root: each file is its own source
    };

    // Lists a directory that may hold entries of the task's rules.
    void walk_directory(const WindowsPath& directory, FileHandle& handle) {

        std::vector<SourceSlot> slots;
        std::uint64_t items = 0, bytes = 0;
        for (;;) {
            if (cancelled_.stop_requested()) return;
            auto batch = files_.list_directory_batch(handle, listing_batch);
            if (!batch) return count_skipped(directory);  // what it listed before still counts
            if (batch->empty()) break;
            for (const auto& entry : *batch) {
                if (cancelled_.stop_requested()) return;
                WindowsPath path(child_text(directory.text(), entry.name));
                const EntryMetadata metadata = entry.entry_metadata();
                if ((metadata.attributes & never_entered) != 0) {
                    count_skipped(path);
                } else if (is_directory(metadata)) {
                    reporter_.report(OperationStage::Analyzing, path_identity::display_path(path));
                    if (!rules::scan_plan::should_descend(task_, path, rules_)) continue;
                    auto child = files_.create_file_at(handle, entry.name, OpenRequest::entry_itself());
                    if (!child) {
                        count_skipped(path);
                        continue;
                    }
                    walk_directory(path, *child);
                } else {
                    items = saturating_add(items, 1);
                    bytes = saturating_add(bytes, metadata.size);
                    auto owner = rules::scan_plan::owning_activation(task_, path, metadata, rules_);
                    if (owner && !withheld(*owner, path)) {
                        const SourceSlot& slot = slot_for(slots, *owner, directory);
                        count_file(*owner, slot.key.empty() ? path.text() : slot.key, !slot.key.empty(), metadata);
                    }
                }
            }
        }
        // Names a listing cannot show are left out, and so counted as skipped.
        if (auto unlisted = files_.unlisted_entry_count(handle); !unlisted || *unlisted > 0)
            count_skipped(directory, unlisted ? *unlisted : 1);
        if (items > 0) reporter_.record_items(OperationStage::Analyzing, path_identity::display_path(directory), items, bytes);
    }

    // The source slot of the files the activation owns in `directory`.
    const SourceSlot& slot_for(std::vector<SourceSlot>& slots, const RuleActivation& owner, const WindowsPath& directory) {
        auto slot = std::ranges::find_if(slots, [&](const SourceSlot& s) {
            return s.rule_index == owner.rule_index && s.root == owner.root.text();
        });
        if (slot == slots.end()) {
            std::string key;
            if (!path_identity::paths_equal(directory, owner.root)) key = source_key(owner.root, directory).text();
            slots.push_back(SourceSlot{owner.rule_index, owner.root.text(), std::move(key)});
            slot = slots.end() - 1;
        }
        return *slot;
    }

    void count_file(const RuleActivation& owner, const std::string& source, bool folder, const EntryMetadata& metadata) {
        auto& totals = out_.totals_of(owner.rule_index);
        totals.bytes = saturating_add(totals.bytes, metadata.size);
        totals.files = saturating_add(totals.files, 1);
        merge_source(out_.sources_of(owner.rule_index), source,
                     SourceTotals{metadata.size, 1, filesystem::metadata::modified_at_ms(metadata), folder});
    }

    // A match the protected-root policy keeps from its rule is no candidate: it counts as skipped.
    bool withheld(const RuleActivation& owner, const WindowsPath& path) {
        if (!rules::root_validation::withholds_from_rule(rules_[owner.rule_index], path)) return false;
        auto& totals = out_.totals_of(owner.rule_index);
        totals.skipped = saturating_add(totals.skipped, 1);
        return true;
    }

    void count_skipped(const WindowsPath& path, std::uint64_t count = 1) {
        auto owner = rules::scan_plan::structural_owner(task_, path, rules_);
        if (!owner) return;
        auto& totals = out_.totals_of(owner->rule_index);
        totals.skipped = saturating_add(totals.skipped, count);
    }

    filesystem::FileSystem& files_;
    const ScanRootTask& task_;
    std::span<const CompiledCleanupRule> rules_;
    ScanProgressReporter& reporter_;
    const std::stop_token& cancelled_;
    TaskMeasurement& out_;
};

}  // namespace

void add_totals(RuleTotals& into, const RuleTotals& more) {
    into.bytes = saturating_add(into.bytes, more.bytes);
    into.files = saturating_add(into.files, more.files);
    into.skipped = saturating_add(into.skipped, more.skipped);
}

void merge_source(SourceTotalsMap& into, const std::string& path, const SourceTotals& more) {
    auto [slot, inserted] = into.try_emplace(path, more);
    if (inserted) return;
    slot->second.bytes = saturating_add(slot->second.bytes, more.bytes);
    slot->second.file_count = saturating_add(slot->second.file_count, more.file_count);
    merge_modified(slot->second.latest_modified_ms, more.latest_modified_ms);
}

RuleTotals& TaskMeasurement::totals_of(std::size_t rule_index) { return entry_for(totals, rule_index); }
SourceTotalsMap& TaskMeasurement::sources_of(std::size_t rule_index) { return entry_for(sources, rule_index); }

WindowsPath source_key(const WindowsPath& rule_root, const WindowsPath& entry) {
    auto below = path_identity::components_within(entry, rule_root);
    if (!below || below->empty()) return rule_root;
    return WindowsPath(child_text(rule_root.text(), below->front().text));
}

void aggregate_directory(const MeasurementServices& services, const ScanRootTask& task, std::span<const CompiledCleanupRule> rules,
                         ScanProgressReporter& reporter, const std::stop_token& cancelled, TaskMeasurement& out) {
    if (cancelled.stop_requested()) return;
    auto root = filesystem::link_metadata(services.files, task.root);
    if (!root) return;  // a missing or unreadable root contributes nothing
    TaskWalk(services, task, rules, reporter, cancelled, out).walk_root(task.root, root->entry_metadata());
}

}  // namespace quillfern::core::cleanup::scan
