#include "core/cleanup/rule_execution/execute_rule.hpp"

#include "core/cleanup/rule_execution/directory_listing.hpp"
#include "core/cleanup/rule_execution/matched_size.hpp"
#include "core/cleanup/rules/matcher.hpp"
#include "core/cleanup/rules/root_validation.hpp"
#include "core/cleanup/source_identity.hpp"
#include "core/filesystem/attributes.hpp"
#include "core/filesystem/file_system.hpp"
#include "core/filesystem/metadata.hpp"
#include "core/filesystem/path_identity.hpp"
#include "core/filesystem/validated_path.hpp"
#include "core/shared/elapsed.hpp"
#include "core/shared/io_error_text.hpp"
#include "core/shared/log.hpp"
#include "core/shared/saturating.hpp"
#include "core/storage/deletion_guard.hpp"
#include "core/storage/deletion_operation.hpp"
#include "core/storage/permanent_delete.hpp"

#include <algorithm>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <chrono>
#include <deque>
#include <span>
#include <variant>

namespace quillfern::core::cleanup::rule_execution {

namespace {

namespace engine = storage::permanent_delete;
using filesystem::EntryMetadata;
using filesystem::WindowsPath;
using filesystem::metadata::path_log_label;
using shared::saturating_add;

constexpr std::uint32_t regular_directory_mask = placeholder_bits | filesystem::file_attribute::directory;  // 0x441410

void add(std::uint64_t& counter, std::uint64_t amount) { counter = saturating_add(counter, amount); }

std::optional<std::uint64_t> modified_ms(const EntryMetadata& metadata) {
    return filesystem::metadata::modified_at_ms(metadata);
}

// The running names of the rule's required-stopped processes, in the rule's order.
std::vector<std::string> running_names(const rules::CleanupRule& rule, const applications::ProcessNameIndex& running) {
    std::vector<std::string> names;
    for (const auto& name : rule.required_stopped_processes)
        if (running.contains_any(std::span(&name, 1))) names.push_back(name);
    return names;
}

CleanupActionResult result_of(const rules::CleanupRule& rule, std::optional<std::uint64_t> expected_bytes) {
    CleanupActionResult result;
    result.rule_id = rule.id;
    result.action_kind = CleanupActionKind::Delete;
    result.bytes_expected = expected_bytes.value_or(0);
    return result;
}

// One rule's walk over its roots.
class RuleRun {
public:
    RuleRun(std::size_t rule_index, const RuleExecutionContext& context, const RuleProgressSink& progress)
        : files_(context.files),
          rule_index_(rule_index),
          rule_(context.plan.rules[rule_index]),
          context_(context),
          progress_(progress),
          ownership_(context.plan, rule_index) {}

    RuleExecutionTotals run() {
        for (const auto& root : rule_.roots) {
            if (cancelled()) {
                fail();
                break;
            }
            if (!followed_metadata(files_, root)) continue;  // missing or unreadable: nothing to do
            if (!root_as_scanned(root)) continue;
            auto canonical = validated_root(root);
            if (!canonical) {
                log::warn(log_target, "cleanup_root_validation_failed rule_id={} path={} error_digest={}", rule_.id,
                          path_log_label(root), log::error_digest(canonical.error()));
                fail();
                continue;
            }
            if (rule_.execution_kind == rules::ExecutionKind::DeleteWholeRoot && whole_root(root)) continue;
            matching_contents(root, *canonical);
        }
        return totals_;
    }

private:
    struct Walk {
        WindowsPath written_root;  // the rule root as the rule writes it
        WindowsPath root;          // its canonical form
        bool complete_directory_allowed = false;
    };

    // The folder whose entries are being cleaned: its path as the walk names it and the folder
    // held open. The rule root was validated name by name at its canonical path and is checked
    // before each of its entries to be still there; a folder below it was opened through its
    // parent's handle, so it lies in what the walk holds, whatever is renamed above it meanwhile,
    // and is only checked to be still the real directory it was.
    struct Folder {
        const WindowsPath& path;
        const OpenDirectory& open;
        const WindowsPath* canonical = nullptr;  // the rule root's; none below it
    };

    bool intact(const Folder& folder) const {
        return folder.canonical ? still_at(files_, folder.open, *folder.canonical) : still_held(files_, folder.open);
    }

    std::expected<WindowsPath, std::string> validated_root(const WindowsPath& root) const {
        if (!context_.validate_root) return std::unexpected(std::string("no root validation is configured"));
        return context_.validate_root(rule_, root);
    }

    bool cancelled() const { return context_.cancellation.stop_requested(); }
    void fail() { add(totals_.failed_items, 1); }
    void skip(std::uint64_t count = 1) { add(totals_.skipped_items, count); }

    // Whether the root is the one the scan measured (always, without a scan record). Another
    // entry at its path counts one failed item; a root the scan did not see is left uncounted.
    bool root_as_scanned(const WindowsPath& root) {
        if (!context_.scanned) return true;
        switch (scanned_sources::check_root(*context_.scanned, root, identity_of(files_, root))) {
            case scanned_sources::Verdict::Unchanged: return true;
            case scanned_sources::Verdict::NotScanned:
                log::info(log_target, "cleanup_source_not_scanned rule_id={} path={}", rule_.id, path_log_label(root));
                return false;
            case scanned_sources::Verdict::Changed: break;
        }
        log::warn(log_target, "cleanup_source_changed_since_scan rule_id={} path={}", rule_.id, path_log_label(root));
        fail();
        return false;
    }

    // Whether an entry directly in a root may be cleaned as a source of the scan: a folder (or
    // what sits where the scan saw a folder) must be the entry the scan saw, or one it did not see
    // (new in the root). Files are checked one by one when they are deleted.
    bool source_as_scanned(const WindowsPath& path, const filesystem::FindData& entry) {
        if (!context_.scanned) return true;
        namespace attr = filesystem::file_attribute;
        if ((entry.attributes & (attr::directory | attr::reparse_point)) == 0) return true;
        auto now = identity_of(files_, path);
        if (!now || scanned_sources::check_folder(*context_.scanned, path, *now) != scanned_sources::Verdict::Changed) return true;
        log::warn(log_target, "cleanup_source_changed_since_scan rule_id={} path={}", rule_.id, path_log_label(path));
        fail();
        return false;
    }

    // Whether a folder directly in the root is another folder than the scan saw.
    bool holds_changed_source(const WindowsPath& root) {
        if (!context_.scanned) return false;
        auto listing = list_real_directory(files_, root);
        if (!listing) return true;
        namespace attr = filesystem::file_attribute;
        for (const auto& entry : listing->entries) {
            if ((entry.attributes & (attr::directory | attr::reparse_point)) == 0) continue;
            const auto path = child_path(root, entry.name);
            auto now = identity_of(files_, path);
            if (!now || scanned_sources::check_folder(*context_.scanned, path, *now) == scanned_sources::Verdict::Changed) return true;
        }
        return false;
    }
    void report(const WindowsPath& path) {
        if (progress_) progress_(path, totals_);
    }
    engine::CancellationCheck cancellation_check() const {
        return [token = context_.cancellation] { return token.stop_requested(); };
    }

    bool owns_root_alone(const WindowsPath& root) const {
        return rules::scan_plan::owns_whole_root(context_.plan, rule_index_, root);
    }

    // Whether the rule owns the entry and the source selection keeps its source.
    bool accept_owned_path(const Walk& walk, const WindowsPath& path, const EntryMetadata& metadata) const {
        if (!ownership_.owns(path, metadata)) return false;
        if (!context_.selected_sources) return true;
        return path_set_contains(*context_.selected_sources, source_of(walk.written_root, path));
    }

    // Whether the protected-root policy keeps the entry from this rule although it selects it.
    bool withheld(const WindowsPath& path) const { return rules::root_validation::withholds_from_rule(rule_, path); }

    // The same by identity, for the entry opened at `path`: it is one of the application's folders
    // or of the home folder's protected content, or lies in one, whatever drive letter or link led
    // to it.
    // Without a guard on the thread nothing is known to be safe: everything is withheld.
    bool withheld_by_identity(const WindowsPath& path, const filesystem::FileInformation& opened) const {
        const auto* guard = storage::DeletionGuardScope::current();
        return !guard || guard->keeps(files_, path, opened, true);
    }
    // Whether removing the opened folder as a whole would take such a folder or a guarded one.
    bool holds_protected_folder(const engine::DeletionTarget& target) const {
        const auto* guard = storage::DeletionGuardScope::current();
        const auto identity = target.identity();
        return !guard || guard->holds(identity.volume_serial_number, identity.file_index, true);
    }

    // Whether the folder at `path` (the root, or the entry `name` of the held `parent`) holds, at
    // any depth, an entry the policy withholds from the rule (such as repository metadata in a
    // checkout a cache keeps): it is then walked rather than removed as a whole, so that the entry
    // stays. Each folder is opened through the one above it; links are not followed; a folder that
    // cannot be listed is left to the removal, which cannot empty it either.
    bool holds_withheld_entry(const WindowsPath& path, const Folder* parent = nullptr, std::string_view name = {}) const {
        if (rules::root_validation::withheld_below(rule_, path) == rules::root_validation::WithheldBelow::Nothing) return false;
        auto folder = parent ? open_real_directory_at(files_, parent->open.handle, name) : open_real_directory(files_, path);
        return folder && withheld_within(path, std::move(*folder));
    }
    // Depth first, each folder opened through the one holding it; the folders on the way wait on
    // a stack of their own, so the depth of the tree never deepens the thread's stack.
    bool withheld_within(const WindowsPath& directory, OpenDirectory folder) const {
        struct Listed {
            WindowsPath path;
            OpenDirectory open;
            std::size_t next = 0;
        };
        std::vector<Listed> levels;
        levels.push_back({directory, std::move(folder)});
        while (!levels.empty()) {
            Listed& level = levels.back();
            if (level.next == level.open.listing.entries.size()) {
                levels.pop_back();
                continue;
            }
            const auto& entry = level.open.listing.entries[level.next++];
            auto path = child_path(level.path, entry.name);
            if (withheld(path)) return true;
            if (!is_directory_entry(entry.attributes, entry.reparse_tag) || has_placeholder_bits(entry.attributes)) continue;
            if (auto below = open_real_directory_at(files_, level.open.handle, entry.name))
                levels.push_back({std::move(path), std::move(*below)});
        }
        return false;
    }

    bool matches(const Walk& walk, const WindowsPath& path, const EntryMetadata& metadata) const {
        return rules::matcher::matches(walk.root, path, metadata, rule_.matcher);
    }

    // Removes the root directory as a whole; false when the rule must fall back to its contents.
    bool whole_root(const WindowsPath& root) {
        const char* fallback = context_.selected_sources                                    ? "source_scope"
                               : !owns_root_alone(root)                                     ? "nested_ownership"
                               : rules::root_validation::holds_application_folder(rule_, root) ? "application_folder"
                               : holds_changed_source(root)                                 ? "changed_source"
                               : holds_withheld_entry(root)                                 ? "protected_content"
                                                                                            : nullptr;
        if (fallback) {
            log::info(log_target, "cleanup_whole_root_fallback rule_id={} reason={}", rule_.id, fallback);
            return false;
        }
        auto target = engine::open_target(files_, root);
        if (!target) {
            log::warn(log_target, "cleanup_whole_root_prepare_failed rule_id={} error_digest={}", rule_.id,
                      log::error_digest(target.error().message));
            fail();
            return true;
        }
        const auto& info = target->metadata();
        if (!is_directory_entry(info.attributes, info.reparse_tag)) {
            fail();
            return true;
        }
        if (holds_protected_folder(*target)) {
            log::info(log_target, "cleanup_whole_root_fallback rule_id={} reason=protected_folder", rule_.id);
            return false;
        }
        const auto started = std::chrono::steady_clock::now();
        if (cancelled()) {
            fail();
            return true;
        }
        auto removed = engine::require_directory_for_tree(std::move(*target), cancellation_check());
        if (removed) {
            const auto& done = removed->progress;
            add(totals_.measured_bytes, done.released_bytes);
            add(totals_.released_bytes, done.released_bytes);
            add(totals_.affected_items, done.affected_item_count);
            totals_.released_bytes_estimated |= done.released_bytes_estimated;
            report(root);
            const auto elapsed = shared::elapsed_ms(started);
            log::info(log_target,
                      "cleanup_whole_root_completed rule_id={} affected_item_count={} released_bytes={} elapsed_ms={}",
                      rule_.id, done.affected_item_count, done.released_bytes, elapsed);
        } else if (remainder_in_place(removed.error())) {
            // Something in the tree cannot go with it (a link, socket or placeholder, or an entry
            // that failed): what the engine put back is cleaned entry by entry.
            count_removed(root, removed.error());
            log::info(log_target, "cleanup_whole_root_fallback rule_id={} reason=incomplete_tree error_digest={}", rule_.id,
                      log::error_digest(removed.error().message));
            return false;
        } else {
            measure_remainder(root, removed.error());
            report(root);
            log::warn(log_target, "cleanup_whole_root_delete_failed rule_id={} released_bytes={} affected_item_count={} error_digest={}",
                      rule_.id, removed.error().released_bytes, removed.error().affected_item_count,
                      log::error_digest(removed.error().message));
        }
        return true;
    }

    // Whether a deletion that stopped early left the rest of the item at its own path, for a walk.
    bool remainder_in_place(const engine::PermanentDeleteError& error) const {
        return !cancelled() && (!error.partial || error.remainder_restored);
    }

    void count_removed(const WindowsPath& path, const engine::PermanentDeleteError& error) {
        add(totals_.measured_bytes, error.released_bytes);
        add(totals_.released_bytes, error.released_bytes);
        add(totals_.affected_items, error.affected_item_count);
        if (error.released_bytes != 0 || error.affected_item_count != 0) report(path);
    }

    void matching_contents(const WindowsPath& root, const WindowsPath& canonical) {
        Walk walk{root, canonical, false};
        walk.complete_directory_allowed = rule_.matcher.kind == rules::CleanupMatcherKind::All &&
                                          context_.selected_sources == nullptr && owns_root_alone(root);
        if (cancelled()) return fail();
        // The root is validated name by name once; then it is held open, and before each entry it
        // is checked through that handle to be still the same real directory at `canonical`.
        if (!ensure_within_root(files_, root, canonical)) return fail();
        auto folder = open_real_directory(files_, root);
        if (!folder) return fail();
        skip(folder->listing.unreadable);
        const Folder held{root, *folder, &canonical};
        for (const auto& entry : folder->listing.entries) {
            if (cancelled()) return fail();
            if (!intact(held)) return fail();
            const auto path = child_path(root, entry.name);
            if (!source_as_scanned(path, entry)) continue;
            clean_tree(path, entry, held, walk);  // the rule root itself always stays
        }
    }

    // A folder below the rule root that the walk enters: its path as the walk names it, its name in
    // the folder holding it, and the folder itself as opened to be removed once emptied.
    struct Descent {
        WindowsPath path;
        std::string name;
        engine::DeletionTarget target;
    };
    // What handling one entry came to: whether the entry is gone because of it, or a folder still
    // to walk.
    using Handled = std::variant<bool, Descent>;

    // A folder being walked: held open with its listing, the entry it is at, and whether everything
    // handled so far went. Levels live in a deque, so the handle of one stays where it is while the
    // folders below it, opened through it, are walked.
    struct Level {
        WindowsPath path;
        OpenDirectory open;
        engine::DeletionTarget target;
        std::size_t next = 0;
        bool emptied = true;
        Folder held() const { return Folder{path, open}; }
    };

    // Removes what the rule selects at `path` (the entry `listed` of `folder`) and, when it is a
    // folder to walk, below it, depth first in the order of each listing; true when the entry is
    // gone because of this call. The folders on the way wait on a stack of their own, each held
    // open, so the depth of the tree never deepens the thread's stack.
    bool clean_tree(const WindowsPath& path, const filesystem::FindData& listed, const Folder& folder, const Walk& walk) {
        auto first = clean_entry(path, listed, folder, walk);
        if (const bool* gone = std::get_if<bool>(&first)) return *gone;
        std::deque<Level> levels;
        std::optional<bool> done = enter(std::move(std::get<Descent>(first)), folder, levels);
        while (!levels.empty()) {
            Level& level = levels.back();
            if (done && !*done) level.emptied = false;  // what the last entry handled came to
            done.reset();
            const Folder held = level.held();
            if (level.next == level.open.listing.entries.size()) {
                done = finish(level);
                levels.pop_back();
                continue;
            }
            if (cancelled() || !intact(held)) {
                done = failed();
                levels.pop_back();
                continue;
            }
            const auto& entry = level.open.listing.entries[level.next++];
            auto handled = clean_entry(child_path(level.path, entry.name), entry, held, walk);
            if (const bool* gone = std::get_if<bool>(&handled)) done = *gone;
            else done = enter(std::move(std::get<Descent>(handled)), held, levels);
        }
        return *done;
    }

    // Removes what the rule selects at `path` (the entry `listed` of `folder`): true when the entry
    // is gone because of this call, or the folder to walk. The caller has just checked the folder
    // through its handle; the entry is read and opened through that handle, never by its path from
    // the drive root. An entry the listing shows as a plain file or folder is opened once, as the
    // item to delete, and judged by what that handle tells; one it shows as a link, placeholder or
    // special file, or that cannot be opened so, is looked at as itself first.
    Handled clean_entry(const WindowsPath& path, const filesystem::FindData& listed, const Folder& folder, const Walk& walk) {
        if (cancelled()) return failed();
        const std::string_view name = listed.name;
        std::optional<engine::DeletionTarget> target;
        if (!has_placeholder_bits(listed.attributes)) {
            if (withheld(path)) return false;
            if (auto opened = engine::open_target_in(files_, folder.open.handle, folder.path, name)) target = std::move(*opened);
        }
        if (!target) {
            auto info = filesystem::link_metadata_at(files_, folder.open.handle, name, path);
            if (!info) return failed();
            const EntryMetadata metadata = info->entry_metadata();
            if (has_placeholder_bits(metadata.attributes)) {
                // Never opened, so never followed or recalled: a socket, FIFO, device or placeholder
                // the rule would clean is skipped, as the scan left it out; a link or junction is
                // left by design and not counted.
                if (!filesystem::is_name_surrogate_reparse_point(metadata.attributes, metadata.reparse_tag) &&
                    matches(walk, path, metadata) && accept_owned_path(walk, path, metadata))
                    skip();
                return false;
            }
            // What the policy withholds is not the rule's: never opened, a folder not entered, and
            // nothing counted, as the scan offered none of it.
            if (withheld(path)) return false;
            auto opened = engine::open_target_in(files_, folder.open.handle, folder.path, name);
            if (!opened) return failed();
            target = std::move(*opened);
        }
        if (has_placeholder_bits(target->metadata().attributes)) return failed();
        // Kept by what it is although its path did not show it (another letter or a link led to
        // it): the scan asked the same guard and offered none of it, so nothing is counted.
        if (withheld_by_identity(target->path(), target->metadata())) return false;
        if (!is_directory_entry(target->metadata().attributes, target->metadata().reparse_tag))
            return clean_file(path, folder, walk, std::move(*target));
        return clean_directory(path, name, folder, walk, std::move(*target));
    }

    bool failed() {
        fail();
        return false;
    }

    bool clean_file(const WindowsPath& path, const Folder& folder, const Walk& walk, engine::DeletionTarget target) {
        const EntryMetadata opened = target.metadata().entry_metadata();
        if (!matches(walk, path, opened) || !accept_owned_path(walk, path, opened)) return false;
        // What a file left in place was to free, as the scan offered it: its length where it has
        // one name, nothing where another name keeps its space.
        const std::uint64_t asked = target.metadata().number_of_links > 1 ? 0 : opened.size;
        if (!unchanged_file(folder, target)) {
            add(totals_.measured_bytes, asked);
            return failed();
        }
        auto removed = engine::require_file_or_directory(std::move(target));
        if (removed) {
            // What it freed: nothing for a name of a file that keeps another, what it occupies
            // (less than its length when sparse or compressed) for its last name. That is also
            // what the scan offered for it, each file counted once whatever its names.
            add(totals_.measured_bytes, removed->progress.released_bytes);
            add(totals_.released_bytes, removed->progress.released_bytes);
            totals_.released_bytes_estimated |= removed->progress.released_bytes_estimated;
            add(totals_.affected_items, 1);
            report(path);
            return true;
        }
        add(totals_.measured_bytes, std::max(asked, removed.error().released_bytes));
        add(totals_.released_bytes, removed.error().released_bytes);
        add(totals_.affected_items, removed.error().affected_item_count);
        fail();
        report(path);
        return false;
    }

    // The file's folder is still the one held (the root still where it was validated) and the file,
    // read again through the handle it was opened with, still has a name and the size and
    // last-write time it was opened with. That its name still leads to it is checked by the engine
    // once it is staged, by its identity.
    bool unchanged_file(const Folder& folder, const engine::DeletionTarget& target) {
        if (!intact(folder)) return false;
        auto now = files_.file_information(target.handle());
        if (!now || now->number_of_links == 0) return false;
        const EntryMetadata current = now->entry_metadata();
        const EntryMetadata opened = target.metadata().entry_metadata();
        if (has_placeholder_bits(current.attributes) || (current.attributes & filesystem::file_attribute::directory) != 0)
            return false;
        return current.size == opened.size && modified_ms(current) == modified_ms(opened);
    }

    // A folder directly in the rule root that may go as a whole goes; any other, or one whose
    // remainder the engine put back, is the folder to walk.
    Handled clean_directory(const WindowsPath& path, std::string_view name, const Folder& folder, const Walk& walk,
                            engine::DeletionTarget target) {
        // Only a folder directly in the rule root may go as a whole.
        if (walk.complete_directory_allowed && folder.canonical != nullptr &&
            accept_owned_path(walk, path, target.metadata().entry_metadata()) &&
            !rules::root_validation::holds_application_folder(rule_, path) && !holds_protected_folder(target) &&
            !holds_withheld_entry(path, &folder, name)) {
            auto removed = engine::require_directory_for_contents(std::move(target), cancellation_check());
            if (removed) {
                const auto& done = removed->progress;
                add(totals_.measured_bytes, done.released_bytes);
                add(totals_.released_bytes, done.released_bytes);
                add(totals_.affected_items, done.affected_item_count);
                totals_.released_bytes_estimated |= done.released_bytes_estimated;
                if (done.released_bytes != 0 || done.affected_item_count != 0) report(path);
                return !followed_metadata(files_, path);
            }
            if (!remainder_in_place(removed.error())) {
                measure_remainder(path, removed.error());
                report(path);
                return false;
            }
            // What cannot go with the folder (a link, socket or placeholder inside, an entry that
            // failed) is met again by the walk over what the engine put back.
            count_removed(path, removed.error());
            log::info(log_target, "cleanup_complete_directory_fallback path={} error_digest={}", path_log_label(path),
                      log::error_digest(removed.error().message));
            if (!intact(folder)) return failed();
            auto reopened = engine::open_target_in(files_, folder.open.handle, folder.path, name);
            if (!reopened) return failed();
            return Descent{path, std::string(name), std::move(*reopened)};
        }
        return Descent{path, std::string(name), std::move(target)};
    }

    // Directories are never matched: every one below the root is entered, and removed once the
    // walk emptied it. The folder is opened through its parent's handle, as the entry itself: what
    // the root's validation established (no link, junction, mount point or placeholder on the way)
    // holds for it as it did for its parent, and its own metadata was judged when it was opened as
    // the target; the names above it are never looked up again. A folder with entries to handle is
    // put on `levels`; otherwise what entering it came to is answered (an empty folder stays).
    std::optional<bool> enter(Descent descent, const Folder& parent, std::deque<Level>& levels) {
        auto folder = open_real_directory_at(files_, parent.open.handle, descent.name);
        if (!folder) {
            log::debug(log_target, "cleanup_directory_validation_failed path={} error={}", path_log_label(descent.path),
                       shared::io_error_text(folder.error()));
            return failed();
        }
        // The folder listed is the one opened as the target.
        const engine::PhysicalIdentity listed{folder->information.volume_serial, folder->information.file_index};
        if (listed != descent.target.identity() || !intact(parent)) return failed();
        // What the folder lies in is known from the handle held on it, never by opening its path.
        if (const auto* guard = storage::DeletionGuardScope::current())
            guard->learn_folder(files_, descent.path, listed.volume_serial_number, listed.file_index);
        const DirectoryListing& listing = folder->listing;
        if (listing.unreadable != 0) skip(listing.unreadable);
        if (listing.entries.empty() && listing.unreadable == 0) return false;  // empty before the run: it stays
        const bool readable = listing.unreadable == 0;
        levels.push_back(Level{std::move(descent.path), std::move(*folder), std::move(descent.target), 0, readable});
        return std::nullopt;
    }

    // A folder whose entries were all handled goes when they all went and it is still what was held.
    bool finish(Level& level) {
        if (!level.emptied) return false;
        if (!intact(level.held())) return failed();
        level.open.handle.close();  // the folder goes now: nothing of this walk holds it open
        if (!engine::require_directory_for_empty_removal(std::move(level.target))) return failed();
        return true;
    }

    void measure_remainder(const WindowsPath& path, const engine::PermanentDeleteError& error) {
        std::uint64_t remainder = 0;
        if (error.remainder_restored && !cancelled()) {
            static const rules::CleanupMatcher all{};
            const auto measured = measure_matching_tree(files_, path, path, &all, [](const WindowsPath&, const EntryMetadata&) { return true; });
            remainder = measured.bytes;
            if (measured.skipped != 0) {
                log::warn(log_target, "cleanup_partial_remainder_measurement_incomplete path={} skipped_count={}",
                          path_log_label(path), measured.skipped);
            }
        }
        add(totals_.measured_bytes, saturating_add(error.released_bytes, remainder));
        add(totals_.released_bytes, error.released_bytes);
        add(totals_.affected_items, error.affected_item_count);
        fail();
    }

    filesystem::FileSystem& files_;
    std::size_t rule_index_;
    const rules::CleanupRule& rule_;
    const RuleExecutionContext& context_;
    const RuleProgressSink& progress_;
    const EntryOwnership ownership_;
    RuleExecutionTotals totals_;
};

}  // namespace

std::expected<WindowsPath, std::string> ensure_within_root(filesystem::FileSystem& files, const WindowsPath& path, const WindowsPath& root) {
    if (auto valid = filesystem::metadata::validate_path_metadata(files, path); !valid)
        return std::unexpected(std::move(valid.error().message));
    auto info = filesystem::link_metadata(files, path);
    if (!info) return std::unexpected(shared::io_error_text(info.error()));
    if ((info->attributes & regular_directory_mask) != filesystem::file_attribute::directory ||
        filesystem::is_name_surrogate_reparse_point(info->attributes, info->reparse_tag))
        return std::unexpected(std::string("the cleanup path is no longer a regular directory"));
    auto canonical = filesystem::metadata::access_validated_path(files, path);
    if (!canonical) return std::unexpected(std::move(canonical.error().message));
    if (!filesystem::path_identity::path_is_within(*canonical, root))
        return std::unexpected(std::string("the cleanup path escaped the rule root"));
    return std::move(*canonical);
}

CleanupActionResult execute_rule(std::size_t rule_index, std::optional<std::uint64_t> expected_bytes,
                                 const RuleExecutionContext& context, const RuleProgressSink& progress) {
    const auto& rule = context.plan.rules[rule_index];
    CleanupActionResult result = result_of(rule, expected_bytes);

    auto running = running_names(rule, context.running);
    if (!running.empty()) {
        log::warn(log_target, "cleanup_rule_blocked rule_id={} running_processes={}", rule.id, fmt::join(running, ","));
        result.status = CleanupActionStatus::Blocked;
        result.reason_code = CleanupReasonCode::RunningProcesses;
        result.failed_item_count = 1;
        result.running_processes = std::move(running);
        return result;
    }
    if (context.dry_run) {
        result.status = CleanupActionStatus::Previewed;
        return result;
    }

    RuleExecutionTotals totals;
    {
        const engine::DeletionOperation operation(context.files);
        totals = RuleRun(rule_index, context, progress).run();
    }
    if (totals.skipped_items != 0)
        log::info(log_target, "cleanup_rule_entries_skipped rule_id={} skipped_count={}", rule.id, totals.skipped_items);
    result.bytes_expected = expected_bytes.value_or(totals.measured_bytes);
    result.released_bytes = totals.released_bytes;
    result.released_bytes_is_estimate = totals.released_bytes_estimated;
    result.affected_item_count = totals.affected_items;
    // What was skipped stays on disk although the rule selects it: the rule did not handle
    // everything, so it counts among the items not handled.
    result.failed_item_count = saturating_add(totals.failed_items, totals.skipped_items);
    if (result.failed_item_count == 0) {
        result.status = CleanupActionStatus::Completed;
    } else {
        result.status = CleanupActionStatus::Partial;
        result.reason_code =
            context.cancellation.stop_requested() ? CleanupReasonCode::Cancelled : CleanupReasonCode::ItemsSkipped;
    }
    return result;
}

CleanupActionResult cancelled_result(std::string rule_id, CleanupActionKind kind, std::uint64_t expected_bytes) {
    CleanupActionResult result;
    result.rule_id = std::move(rule_id);
    result.action_kind = kind;
    result.status = CleanupActionStatus::Blocked;
    result.reason_code = CleanupReasonCode::Cancelled;
    result.bytes_expected = expected_bytes;
    result.failed_item_count = 1;
    return result;
}

}  // namespace quillfern::core::cleanup::rule_execution

namespace quillfern::core::cleanup::cleaners {

CleanupActionResult universal_binaries_unavailable_result() {
    CleanupActionResult result;
    result.rule_id = std::string(universal_binaries_rule_id);
    result.action_kind = CleanupActionKind::Optimize;
    result.status = CleanupActionStatus::Failed;
    result.reason_code = CleanupReasonCode::CleanerUnavailable;
    result.failed_item_count = 1;
    return result;
}

}  // namespace quillfern::core::cleanup::cleaners
