#include "core/cleanup/scan/root_task_measurement.hpp"

#include "core/cleanup/rules/root_validation.hpp"
#include "core/filesystem/attributes.hpp"
#include "core/filesystem/path_identity.hpp"
#include "core/shared/log.hpp"
#include "core/shared/saturating.hpp"
#include "core/shared/unicode.hpp"
#include "core/storage/deletion_guard.hpp"
#include "core/storage/directory_aggregate.hpp"
#include "core/storage/released_space.hpp"
#include "core/storage/scan_port.hpp"

#include <algorithm>
#include <optional>

namespace quillfern::core::cleanup::scan {

namespace {

using filesystem::EntryMetadata;
using filesystem::FileHandle;
using filesystem::OpenRequest;
using filesystem::WindowsPath;
using rules::CleanupMatcherKind;
using rules::scan_plan::RuleActivation;
using shared::saturating_add;
using shared::progress::OperationStage;
using shared::progress::ScanProgressReporter;
namespace path_identity = filesystem::path_identity;

// Reparse points, offline files and recall placeholders: never opened, entered or measured.
constexpr std::uint32_t never_entered = filesystem::file_attribute::refused_on_validated_paths;
constexpr std::size_t listing_batch = 1024;

bool is_directory(const EntryMetadata& metadata) { return (metadata.attributes & filesystem::file_attribute::directory) != 0; }

// A link or junction is left where it is by design (never followed, never removed): it is neither
// offered nor counted as skipped, as the run leaves it without counting it.
bool is_link(const EntryMetadata& metadata) {
    return filesystem::is_name_surrogate_reparse_point(metadata.attributes, metadata.reparse_tag);
}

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

// The walk of one task: each directory opened relative to its parent and listed in batches.
class TaskWalk {
public:
    TaskWalk(const MeasurementServices& services, RuleNameTallies& names, std::uint32_t volume_serial, const ScanRootTask& task,
             std::span<const CompiledCleanupRule> rules, ScanProgressReporter& reporter, const std::stop_token& cancelled,
             TaskMeasurement& out)
        : files_(services.files), keeper_(services.keeper), names_(names), volume_serial_(volume_serial), task_(task), rules_(rules),
          reporter_(reporter), cancelled_(cancelled), out_(out) {}

    void walk_root(const WindowsPath& root, const EntryMetadata& metadata) {
        if (cancelled_.stop_requested()) return;
        if ((metadata.attributes & never_entered) != 0) return count_skipped(root);
        if (!is_directory(metadata)) {
            reporter_.record_item(OperationStage::Analyzing, path_identity::display_path(root), metadata.size);
            auto owner = rules::scan_plan::owning_activation(task_, root, metadata, rules_);
            if (owner && !withheld(*owner, root)) count_file(*owner, root.text(), false, metadata, root_file_bytes(root, metadata));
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

    // A directory being listed: held open, the batch of its listing being read and the entry the
    // walk is at in it, its source slots and what its files measured so far.
    struct Level {
        WindowsPath directory;
        FileHandle handle;
        std::vector<filesystem::FindData> batch;
        std::size_t next = 0;
        std::vector<SourceSlot> slots;
        std::uint64_t items = 0, bytes = 0;
    };

    // Lists a directory that may hold entries of the task's rules, and those below it, depth
    // first in the order of each listing. The directories on the way wait on a stack of their own,
    // each held open, so the depth of the tree never deepens the thread's stack.
    void walk_directory(const WindowsPath& directory, FileHandle& handle) {
        std::vector<Level> levels;
        levels.push_back(Level{directory, std::move(handle), {}, 0, {}, 0, 0});
        while (!levels.empty()) {
            Level& level = levels.back();
            if (cancelled_.stop_requested()) return;
            if (level.next == level.batch.size()) {
                auto batch = files_.list_directory_batch(level.handle, listing_batch);
                if (!batch) {
                    count_skipped(level.directory);  // what it listed before still counts
                    levels.pop_back();
                    continue;
                }
                if (batch->empty()) {
                    finish(level);
                    levels.pop_back();
                    continue;
                }
                if (out_.repositories) out_.repositories->see(level.directory, *batch);
                level.batch = std::move(*batch);
                level.next = 0;
            }
            const auto& entry = level.batch[level.next++];
            WindowsPath path(child_text(level.directory.text(), entry.name));
            const EntryMetadata metadata = entry.entry_metadata();
            if ((metadata.attributes & never_entered) != 0) {
                if (!is_link(metadata)) count_skipped(path);
            } else if (is_directory(metadata)) {
                reporter_.report(OperationStage::Analyzing, path_identity::display_path(path));
                if (!rules::scan_plan::should_descend(task_, path, rules_)) continue;
                auto child = files_.create_file_at(level.handle, entry.name, OpenRequest::entry_itself());
                if (!child) {
                    count_skipped(path);
                    continue;
                }
                if (kept_folder(*child)) continue;
                levels.push_back(Level{std::move(path), std::move(*child), {}, 0, {}, 0, 0});
            } else {
                level.items = saturating_add(level.items, 1);
                level.bytes = saturating_add(level.bytes, metadata.size);
                auto owner = rules::scan_plan::owning_activation(task_, path, metadata, rules_);
                if (owner && !withheld(*owner, path)) {
                    const SourceSlot& slot = slot_for(level.slots, *owner, level.directory);
                    count_file(*owner, slot.key.empty() ? path.text() : slot.key, !slot.key.empty(), metadata,
                               names_of(owner->rule_index)
                                   .offered(volume_serial_, files_, level.directory, entry,
                                            storage::permanent_delete::listed_occupied_bytes(files_, level.directory, entry)));
                }
            }
        }
    }

    // A directory listed to its end: names a listing cannot show are left out, and so counted as
    // skipped.
    void finish(const Level& level) {
        if (auto unlisted = files_.unlisted_entry_count(level.handle); !unlisted || *unlisted > 0)
            count_skipped(level.directory, unlisted ? *unlisted : 1);
        if (level.items > 0)
            reporter_.record_items(OperationStage::Analyzing, path_identity::display_path(level.directory), level.items, level.bytes);
    }

    // The rule's tally of names, looked up in the scan's once per task.
    storage::permanent_delete::SharedOfferedNames& names_of(std::size_t rule_index) {
        auto found = std::ranges::find(tallies_, rule_index, &std::pair<std::size_t, storage::permanent_delete::SharedOfferedNames*>::first);
        if (found != tallies_.end()) return *found->second;
        return *tallies_.emplace_back(rule_index, &names_.of(rule_index)).second;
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

    // A file is offered at what deleting it frees: less than its length when it is sparse or compressed.
    void count_file(const RuleActivation& owner, const std::string& source, bool folder, const EntryMetadata& metadata,
                    std::uint64_t bytes) {
        auto& totals = out_.totals_of(owner.rule_index);
        totals.bytes = saturating_add(totals.bytes, bytes);
        totals.files = saturating_add(totals.files, 1);
        merge_source(out_.sources_of(owner.rule_index), source,
                     SourceTotals{bytes, 1, filesystem::metadata::modified_at_ms(metadata), folder});
    }

    // A root that is a file frees nothing while the file keeps another name.
    std::uint64_t root_file_bytes(const WindowsPath& root, const EntryMetadata& metadata) {
        auto information = filesystem::link_metadata(files_, root);
        if (!information) return metadata.size;
        if (information->number_of_links > 1) return 0;
        return storage::permanent_delete::occupied_bytes(files_, root, *information);
    }

    // Whether the keeper keeps the folder open at `handle` from every rule by what it is (the walk
    // enters no folder it keeps, so the folder's own identity decides); the execution neither
    // removes nor counts anything in it, so the scan does not either. A folder whose identity
    // cannot be read is kept.
    bool kept_folder(const FileHandle& handle) const {
        if (!keeper_) return false;
        auto information = files_.file_information(handle);
        return !information || keeper_->keeps_folder(information->volume_serial, information->file_index, true);
    }

    // A match the protected-root policy keeps from its rule is not the rule's: the execution leaves
    // it without counting it, so the scan neither offers it nor counts it as skipped.
    bool withheld(const RuleActivation& owner, const WindowsPath& path) const {
        return rules::root_validation::withholds_from_rule(rules_[owner.rule_index], path);
    }

    // An entry the walk cannot measure counts as skipped for the rule whose place it is, unless the
    // policy withholds it from that rule (a link inside repository metadata): the execution never
    // meets it either.
    void count_skipped(const WindowsPath& path, std::uint64_t count = 1) {
        auto owner = rules::scan_plan::structural_owner(task_, path, rules_);
        if (!owner || withheld(*owner, path)) return;
        auto& totals = out_.totals_of(owner->rule_index);
        totals.skipped = saturating_add(totals.skipped, count);
    }

    filesystem::FileSystem& files_;
    const storage::DeletionGuard* keeper_;
    // A file with several names frees its space only when the rule takes all of them.
    RuleNameTallies& names_;
    std::vector<std::pair<std::size_t, storage::permanent_delete::SharedOfferedNames*>> tallies_;
    std::uint32_t volume_serial_;  // the task root's: a walk never enters another volume
    const ScanRootTask& task_;
    std::span<const CompiledCleanupRule> rules_;
    ScanProgressReporter& reporter_;
    const std::stop_token& cancelled_;
    TaskMeasurement& out_;
};

// The provisional progress of a platform aggregate: what it reported so far, settled against the
// final figures or taken back when the aggregate does not count.
class AggregateProgressState {
public:
    explicit AggregateProgressState(ScanProgressReporter& reporter) : reporter_(reporter) {}

    void record(const std::string& path, std::uint64_t items, std::uint64_t bytes) {
        items_ = saturating_add(items_, items);
        bytes_ = saturating_add(bytes_, bytes);
        reporter_.add_scanned(items, bytes);
        reporter_.report(OperationStage::Analyzing, path_identity::display_path(WindowsPath(path)));
    }

    void settle(const WindowsPath& path, std::uint64_t file_count, std::uint64_t bytes) {
        const std::uint64_t add_items = file_count > items_ ? file_count - items_ : 0;
        const std::uint64_t add_bytes = bytes > bytes_ ? bytes - bytes_ : 0;
        const std::uint64_t less_items = file_count < items_ ? items_ - file_count : 0;
        const std::uint64_t less_bytes = bytes < bytes_ ? bytes_ - bytes : 0;
        reporter_.add_scanned(add_items, add_bytes);
        reporter_.subtract_scanned(less_items, less_bytes);
        if (add_items != 0 || add_bytes != 0 || less_items != 0 || less_bytes != 0)
            reporter_.report(OperationStage::Analyzing, path_identity::display_path(path));
        settled_ = true;
    }

    void take_back() {
        if (settled_) return;
        reporter_.subtract_scanned(items_, bytes_);
        items_ = bytes_ = 0;
    }

private:
    ScanProgressReporter& reporter_;
    std::uint64_t items_ = 0;
    std::uint64_t bytes_ = 0;
    bool settled_ = false;
};

// The aggregate applies when one rule owns the whole task root with a match-everything matcher and
// what the protected-root policy keeps below the root from the rule shows by its names (the
// aggregate leaves those names out, see `left_out_names`).
const RuleActivation* whole_root_owner(const ScanRootTask& task, std::span<const CompiledCleanupRule> rules,
                                       const EntryMetadata& root_metadata) {
    if (!is_directory(root_metadata) || (root_metadata.attributes & never_entered) != 0) return nullptr;
    if (task.activations.size() != 1) return nullptr;
    const auto& activation = task.activations.front();
    if (activation.rule_index >= rules.size()) return nullptr;
    if (!path_identity::paths_equal(activation.root, task.root)) return nullptr;
    if (rules[activation.rule_index].matcher.kind != CleanupMatcherKind::All) return nullptr;
    if (rules::root_validation::withheld_below(rules[activation.rule_index], task.root) ==
        rules::root_validation::WithheldBelow::Unsettled)
        return nullptr;
    return &activation;
}

// The names the aggregate of a root leaves out, so that it counts only what the rule may take.
std::span<const std::string_view> left_out_names(const CompiledCleanupRule& rule, const WindowsPath& root) {
    if (rules::root_validation::withheld_below(rule, root) == rules::root_validation::WithheldBelow::Nothing) return {};
    return rules::root_validation::repository_metadata_names();
}

// One source per file directly in the root, from one listing of the root, without the names the
// aggregate left out, each at what the aggregate offered for it; false when the root cannot be
// listed (its files then stay one source, the root's).
bool split_root_files(filesystem::FileSystem& files, storage::permanent_delete::SharedOfferedNames& names, std::uint32_t volume_serial,
                      const WindowsPath& root, std::span<const std::string_view> left_out, SourceTotalsMap& sources) {
    auto handle = files.create_file(root, OpenRequest::entry_itself());
    if (!handle) return false;
    SourceTotalsMap found;
    for (;;) {
        auto batch = files.list_directory_batch(*handle, listing_batch);
        if (!batch) return false;
        if (batch->empty()) break;
        for (const auto& entry : *batch) {
            const EntryMetadata metadata = entry.entry_metadata();
            if (is_directory(metadata) || (metadata.attributes & never_entered) != 0) continue;
            if (std::ranges::any_of(left_out, [&](std::string_view name) { return shared::unicode::ascii_iequals(entry.name, name); }))
                continue;
            const std::uint64_t bytes =
                names.offered_again(volume_serial, files, root, entry, storage::permanent_delete::listed_occupied_bytes(files, root, entry));
            merge_source(found, child_text(root.text(), entry.name),
                         SourceTotals{bytes, 1,
                                      filesystem::metadata::modified_at_ms(metadata), false});
        }
    }
    for (const auto& [path, totals] : found) merge_source(sources, path, totals);
    return true;
}

enum class AggregateOutcome : std::uint8_t { Measured, Failed, Cancelled };

AggregateOutcome measure_whole_root(const MeasurementServices& services, storage::permanent_delete::SharedOfferedNames& names,
                                    std::uint32_t volume_serial, const ScanRootTask& task, const CompiledCleanupRule& rule,
                                    const RuleActivation& owner, ScanProgressReporter& reporter, const std::stop_token& cancelled,
                                    TaskMeasurement& out) {
    AggregateProgressState progress(reporter);
    const auto left_out = left_out_names(rule, task.root);
    const storage::OfferedBytes offered = [&](const WindowsPath& directory, const filesystem::FindData& entry, std::uint64_t bytes) {
        return names.offered(volume_serial, services.files, directory, entry, bytes);
    };
    storage::ListedBatch listed;
    if (out.repositories)
        listed = [&out](const WindowsPath& directory, std::span<const filesystem::FindData> batch) { out.repositories->see(directory, batch); };
    auto aggregate = services.scans.aggregate_directory(
        task.root, [&cancelled] { return cancelled.stop_requested(); },
        [&progress](const storage::AggregateProgress& step) { progress.record(step.directory, step.files, step.bytes); },
        left_out, offered, listed);
    if (!aggregate) {
        progress.take_back();
        // A cancellation the platform reports with no other reason ends the task unmeasured; any
        // other failure falls back to the walk (which stops at once when the scan was cancelled).
        if (aggregate.error() == storage::directory_aggregate_cancelled && cancelled.stop_requested())
            return AggregateOutcome::Cancelled;
        log::warn(log_target, "cleanup_directory_aggregate_fallback error_digest={}", log::error_digest(aggregate.error(), 12));
        return AggregateOutcome::Failed;
    }
    progress.settle(task.root, aggregate->file_count, aggregate->bytes);
    add_totals(out.totals_of(owner.rule_index), RuleTotals{aggregate->bytes, aggregate->file_count, aggregate->skipped_count});
    auto& sources = out.sources_of(owner.rule_index);
    for (const auto& record : aggregate->records) {
        // The aggregate sums the files lying directly in the root into one record of the root;
        // each of them is a source of its own.
        const bool root_files = path_identity::paths_equal(WindowsPath(record.path), task.root);
        if (root_files && split_root_files(services.files, names, volume_serial, task.root, left_out, sources)) continue;
        merge_source(sources, record.path, SourceTotals{record.bytes, record.file_count, record.latest_modified_ms, !root_files});
    }
    log::debug(log_target, "cleanup_directory_aggregate_finished strategy={} file_count={} bytes={} skipped_count={}",
               aggregate->strategy, aggregate->file_count, aggregate->bytes, aggregate->skipped_count);
    return AggregateOutcome::Measured;
}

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

storage::permanent_delete::SharedOfferedNames& RuleNameTallies::of(std::size_t rule_index) {
    const std::scoped_lock lock(mutex_);
    return tallies_[rule_index];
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
    const EntryMetadata metadata = root->entry_metadata();
    // A root the keeper keeps from every rule contributes nothing; one above such a folder is
    // walked, so that what lies in that folder is left out.
    if (services.keeper && services.keeper->keeps(services.files, task.root, *root, true)) return;
    const bool holds_kept = services.keeper && services.keeper->holds(root->volume_serial, root->file_index, true);
    RuleNameTallies own_names;
    RuleNameTallies* names = services.names ? services.names : &own_names;
    if (services.repositories) out.repositories.emplace(task.root);
    if (const auto* owner = holds_kept ? nullptr : whole_root_owner(task, rules, metadata)) {
        switch (measure_whole_root(services, names->of(owner->rule_index), root->volume_serial, task, rules[owner->rule_index], *owner,
                                   reporter, cancelled, out)) {
            case AggregateOutcome::Measured:
            case AggregateOutcome::Cancelled: return;
            // The names the aggregate met before it failed stay met for the rule: the walk that
            // measures the root again tallies its own, so that no name counts twice.
            case AggregateOutcome::Failed:
                names = &own_names;
                if (services.repositories) out.repositories.emplace(task.root);  // the walk lists the tree afresh
                break;
        }
    }
    TaskWalk(services, *names, root->volume_serial, task, rules, reporter, cancelled, out).walk_root(task.root, metadata);
}

}  // namespace quillfern::core::cleanup::scan
