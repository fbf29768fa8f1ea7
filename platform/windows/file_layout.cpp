/*
 * Turns the file system's layout stream of a drive-letter volume into directory totals and
 * large-file paths without walking the tree. Both scans open the volume, let read_layout_stream
 * gather the pages into one LayoutStreamContents, and then build paths by following parent
 * references up to the root. In the analysis, aggregate() must run first: it fills the path cache,
 * slots and completion order that the other Analysis methods read. The consumer is called after
 * the whole stream has been read, with children ahead of their parents and candidate files last.
 * The large-file scan keeps no totals and passes over its candidates twice.
 */
#include "platform/windows/file_layout.hpp"

#include "core/filesystem/special_files.hpp"
#include "core/shared/elapsed.hpp"
#include "core/shared/log.hpp"
#include "core/shared/port.hpp"
#include "core/shared/saturating.hpp"
#include "core/storage/index/hard_links.hpp"
#include "core/storage/index/scan_index.hpp"
#include "platform/win32/machine.hpp"
#include "platform/win32/volume_records.hpp"
#include "platform/windows/directories.hpp"
#include "platform/windows/path_identity.hpp"

#include <array>
#include <chrono>
#include <deque>
#include <limits>
#include <unordered_set>
#include <vector>

namespace quillfern::platform::windows::file_layout {

using core::filesystem::SystemProtectionLevel;
using core::shared::saturating_add;
using core::storage::FileLayoutAnalysisError;
using core::storage::FileLayoutAnalysisSummary;
using core::storage::LargeFileStreamError;
using core::storage::LargeFileStreamSummary;

namespace {

using Clock = std::chrono::steady_clock;
constexpr std::uint64_t largest = std::numeric_limits<std::uint64_t>::max();
// Bounds the walk up the tree for one directory. Depth comes from data on the volume, so without a
// bound a damaged chain could grow the work and memory of a single lookup very far.
constexpr std::size_t parent_chain_limit = 4'096;
// The restart bit belongs to the first query alone and is cleared after it. Streams with no
// clusters are asked for because a small or empty file may own none; left out, such a file would
// reach the parser without its data stream and count with a logical size of 0.
constexpr std::uint32_t first_query_flags = win32::layout_input::restart | win32::layout_input::include_names |
                                            win32::layout_input::include_streams |
                                            win32::layout_input::include_streams_with_no_clusters_allocated;

bool switched_off() {
    auto value = win32::environment()->variable(disable_variable);
    // A variable that is present switches the scans off whatever its value. So does a lookup that
    // fails for a reason other than "not found": when the switch cannot be read, the caller's own
    // walk is used.
    return value || value.error().windows_code != win32::error_envvar_not_found;
}

LayoutReadFailure reason(std::string text) { return LayoutReadFailure{false, std::move(text)}; }
LayoutReadFailure cancellation() { return LayoutReadFailure{true, {}}; }

// The reason as logged: up to its first ":".
std::string_view reason_word(std::string_view text) { return text.substr(0, text.find(':')); }

void log_fallback(std::string_view record, const std::string& text, Clock::time_point started) {
    // The log gets the word before the colon and a digest of the full text. For
    // "query_file_layout:5" that is reason=query_file_layout, while the digest still tells code 5
    // apart from another code.
    core::log::info(log_target, "{} reason={} error_digest={} elapsed_ms={}", record, reason_word(text), core::log::error_digest(text),
                    core::shared::elapsed_ms(started));
}

// An open volume and the file reference of its root.
struct OpenedVolume {
    win32::VolumeHandle handle;
    std::uint64_t root_reference = 0;
};

std::expected<OpenedVolume, LayoutReadFailure> open_volume(const WholeVolumePaths& paths) {
    auto volume = native_io::open_volume_device(paths.device_path);
    if (!volume) return std::unexpected(reason("open_volume:" + native_io::error_text(volume.error())));
    // Stream entries name their parents by file reference and not by path, so the root's own
    // reference is needed to know where a chain of parents ends.
    auto root = native_io::file_index(paths.drive_root);
    if (!root) return std::unexpected(reason("volume_root_id:" + native_io::error_text(root.error())));
    return OpenedVolume{std::move(*volume), *root};
}

using PathCache = std::unordered_map<std::uint64_t, std::optional<WindowsPath>>;  // no value: hidden

// The path of a directory from its chain of parents; hidden below (and at) a reparse point, a
// remote placeholder or a system record.
std::expected<std::optional<WindowsPath>, LayoutReadFailure> resolve_parent_chain(
    std::uint64_t reference, std::uint64_t root_reference, const WindowsPath& root_path,
    const std::unordered_map<std::uint64_t, LayoutDirectoryRecord>& records, PathCache& cache,
    const std::function<bool()>& cancelled) {
    if (core::shared::cancellation_requested(cancelled)) return std::unexpected(cancellation());
    // The caller must have put the root into the cache beforehand. A lookup of the root then ends
    // here; without that entry the root would never join the chain below, and the final
    // cache.at(reference) would throw.
    if (auto cached = cache.find(reference); cached != cache.end()) return cached->second;
    std::vector<std::uint64_t> chain;
    std::unordered_set<std::uint64_t> visited;
    std::optional<WindowsPath> base;
    // Climbs until it meets something already decided: a cached directory, the root or a hidden
    // directory. For root\A\B\C with an empty cache apart from the root, the chain becomes C, B, A
    // and the base is the root path. If A was resolved earlier, the chain is just C, B and the
    // base is root\A.
    for (std::uint64_t current = reference;;) {
        if (core::shared::cancellation_requested(cancelled)) return std::unexpected(cancellation());
        if (auto cached = cache.find(current); cached != cache.end()) {
            base = cached->second;
            break;
        }
        if (current == root_reference) {
            base = root_path;
            break;
        }
        // A reference met twice in one climb means the parents form a loop, which would otherwise
        // run until the chain limit. Neither case can give a path, so the whole scan ends with a
        // reason instead of guessing one.
        if (!visited.insert(current).second) return std::unexpected(reason("directory_parent_cycle"));
        if (chain.size() >= parent_chain_limit) return std::unexpected(reason("directory_parent_chain_limit_exceeded"));
        auto record = records.find(current);
        if (record == records.end()) {
            core::log::debug(log_target, "windows_file_layout_parent_missing record={} root_record={}", current, root_reference);
            return std::unexpected(reason("directory_parent_missing"));
        }
        // The root was tested above, so its own class does not matter here. Another directory that
        // is not Normal is cached without a value, and because the base is then empty too,
        // everything collected in the chain below it becomes hidden as well.
        if (record->second.directory_class != LayoutDirectoryClass::Normal) {
            cache[current] = std::nullopt;
            base = std::nullopt;
            break;
        }
        chain.push_back(current);
        current = record->second.name.parent;
    }
    // Goes back down from the topmost directory, since a path can be joined only once its parent's
    // is known. Each step is cached, so siblings and deeper directories resolved later stop their
    // climb here. An empty base stays empty all the way down.
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
        if (base) base = base->join(WindowsPath(records.at(*it).name.name));
        cache[*it] = base;
    }
    return cache.at(reference);
}

// Where a scan stands while it aggregates.
class Analysis {
public:
    // Keeps references to the request, the cancel function and the contents, so these must outlive
    // the object. The contents are also changed: aggregate() empties the parent totals, linked
    // files and reparse files, but leaves the directory records and candidates for later use.
    Analysis(const core::storage::FileLayoutAnalysisRequest& request, const std::function<bool()>& cancelled,
             std::uint64_t root_reference, LayoutStreamContents& contents)
        : request_(request), cancelled_(cancelled), root_(root_reference), contents_(contents) {
        cache_[root_] = request_.root;
    }

    // Steps from the paths to the aggregated slots; a reason or a cancellation ends it.
    std::optional<LayoutReadFailure> aggregate() {
        const auto& records = contents_.directory_records;
        // Resolves every directory before a total is touched. The steps below read cache_ with
        // at() and rely on an entry, with or without a path, for each record.
        for (const auto& [reference, record] : records) {
            auto path = resolve_parent_chain(reference, root_, request_.root, records, cache_, cancelled_);
            if (!path) return path.error();
        }
        // Must follow path resolution, as the exclusion test needs full paths, and precede the
        // choice of eligible directories, which skips those whose path has been taken away here.
        if (auto failed = hide_excluded_subtrees()) return failed;
        for (const auto& [reference, record] : records) {
            if (core::shared::cancellation_requested(cancelled_)) return cancellation();
            const auto& path = cache_.at(reference);
            if (!path) continue;
            const bool is_root = path_identity::paths_equal(*path, request_.root);
            if (!is_root && excluded(*path)) continue;
            if (!directories::is_protected_system_name(*path, request_.root, request_.protection)) eligible_.insert(reference);
        }
        // A file whose folder never appeared in the stream would vanish from the sums, so the
        // analysis gives up. The root is let through without a record: the parser drops the name
        // "." and stores no record for a directory with no other usable name.
        for (const auto& [parent, totals] : contents_.parent_totals) {
            if (parent != root_ && !records.contains(parent)) return reason("file_parent_directory_missing");
        }
        for (const auto& file : contents_.linked_files) {
            for (std::uint64_t parent : file.parents)
                if (parent != root_ && !records.contains(parent)) return reason("file_parent_directory_missing");
        }
        // A slot marks a directory as counted; later steps test for a slot to decide where things
        // may be added. A directory holding no files directly has no parent totals and starts from
        // zero, so that its subdirectories can still add to it. Totals of directories that get no
        // slot are dropped by the clear below.
        auto take_totals = [&](std::uint64_t reference) {
            auto found = contents_.parent_totals.find(reference);
            slots_[reference] = found == contents_.parent_totals.end() ? DirectoryTotals{} : found->second;
        };
        take_totals(root_);
        for (std::uint64_t reference : eligible_) take_totals(reference);
        contents_.parent_totals.clear();
        // Both corrections change the totals of single directories, so they need the slots filled
        // and must finish before the roll-up. Once a directory has been added to its parent, a
        // later change to it would no longer reach the directories above.
        if (auto failed = count_linked_files()) return failed;
        if (auto failed = uncount_special_files()) return failed;

        // A directory that is not counted shows up as one skipped entry, and only if its parent
        // has a slot. With D hidden under a counted P and E inside D, P gains 1 for D, while E
        // adds nothing because D has no slot. System records are not reported at all.
        for (const auto& [reference, record] : records) {
            if (core::shared::cancellation_requested(cancelled_)) return cancellation();
            if (eligible_.contains(reference) || record.directory_class == LayoutDirectoryClass::SystemRecord) continue;
            auto slot = slots_.find(record.name.parent);
            if (slot == slots_.end()) continue;
            if (slot->second.skipped_count == largest) return reason("directory_skipped_count_overflow");
            ++slot->second.skipped_count;
        }

        // children_ holds how many counted subdirectories have yet to be added to a directory. The
        // zeros are set for all of them first, because the next loop takes a missing entry as a
        // parent that is not counted and ends the analysis.
        children_[root_] = 0;
        for (std::uint64_t reference : eligible_) children_[reference] = 0;
        for (std::uint64_t reference : eligible_) {
            auto parent = children_.find(records.at(reference).name.parent);
            if (parent == children_.end()) return reason("eligible_directory_parent_missing");
            if (parent->second == largest) return reason("directory_child_count_overflow");
            ++parent->second;
        }
        // Rolls totals up from the leaves without recursion. Suppose the root holds A, and A holds
        // B and C: the counts are A 2, root 1, and B and C are ready. B brings A to 1, C brings it
        // to 0, so A joins the queue with complete totals and is then added to the root. The
        // completion order is B, C, A or C, B, A, then the root.
        std::deque<std::uint64_t> ready;
        for (std::uint64_t reference : eligible_)
            if (children_.at(reference) == 0) ready.push_back(reference);
        while (!ready.empty()) {
            const std::uint64_t directory = ready.front();
            ready.pop_front();
            if (core::shared::cancellation_requested(cancelled_)) return cancellation();
            const std::uint64_t parent = records.at(directory).name.parent;
            const DirectoryTotals& from = slots_.at(directory);
            DirectoryTotals& into = slots_.at(parent);
            // Compares against the room left, because the sum itself could wrap. With 5 left in
            // the parent, adding 6 fails while adding 5 still fits. The four tests come before the
            // first addition, so a failure leaves the parent's slot as it was.
            if (from.logical_bytes > largest - into.logical_bytes) return reason("directory_bytes_overflow");
            if (from.allocated_bytes > largest - into.allocated_bytes) return reason("directory_allocation_overflow");
            if (from.file_count > largest - into.file_count) return reason("directory_file_count_overflow");
            if (from.skipped_count > largest - into.skipped_count) return reason("directory_skipped_count_overflow");
            into.logical_bytes += from.logical_bytes;
            into.allocated_bytes += from.allocated_bytes;
            into.file_count += from.file_count;
            into.skipped_count += from.skipped_count;
            completion_.push_back(directory);
            if (--children_.at(parent) == 0 && parent != root_) ready.push_back(parent);
        }
        // Directories in a loop of parents never reach a count of 0 and so are missing from the
        // completion order. A root count other than 0 likewise means that some direct child was
        // not added.
        if (completion_.size() < eligible_.size() || children_.at(root_) != 0) return reason("directory_aggregation_cycle");
        completion_.push_back(root_);
        return std::nullopt;
    }

    // The names of candidate files the protected-location check allows in mode 2.
    std::expected<std::uint64_t, LayoutReadFailure> count_candidates() const {
        std::uint64_t count = 0;
        // Works on names, not files, so a file with two usable names can add 2. The level here is
        // fixed at Standard, whereas analyze_root filters what it delivers by its own file level;
        // under strict protection the two numbers need not agree.
        for (const auto& names : contents_.candidates) {
            for (const auto& name : names) {
                auto path = candidate_path(name);
                if (!path || directories::is_protected_system_name(*path, request_.root, SystemProtectionLevel::Standard)) continue;
                if (count == largest) return std::unexpected(reason("candidate_count_overflow"));
                ++count;
            }
        }
        return count;
    }

    const DirectoryTotals& root_totals() const { return slots_.at(root_); }
    const std::vector<std::uint64_t>& completion() const { return completion_; }
    const DirectoryTotals& totals(std::uint64_t reference) const { return slots_.at(reference); }
    // Dereferences without a test, so it may be asked only for directories that kept a path, such
    // as the eligible ones in completion().
    const WindowsPath& path(std::uint64_t reference) const { return *cache_.at(reference); }

    // The full path of a candidate name; none when its folder is hidden or not known.
    std::optional<WindowsPath> candidate_path(const LayoutName& name) const {
        auto parent = cache_.find(name.parent);
        if (parent == cache_.end() || !parent->second) return std::nullopt;
        return parent->second->join(WindowsPath(name.name));
    }

private:
    // A file with names in several directories counts once (index/hard_links.hpp): in the counted
    // directory (the root or an eligible one) that comes first in tree order; nowhere when none is.
    std::optional<LayoutReadFailure> count_linked_files() {
        std::unordered_map<std::uint64_t, core::storage::index::PathKey> keys;
        // Builds the sort key of a directory on first use and keeps it, since one folder can hold
        // many linked files. The returned references stay valid while further keys are added:
        // growing an unordered_map does not move its elements, so two keys can be compared in one
        // expression.
        auto key_of = [&](std::uint64_t reference) -> const core::storage::index::PathKey& {
            auto known = keys.find(reference);
            if (known == keys.end()) known = keys.emplace(reference, core::storage::index::path_key(*cache_.at(reference))).first;
            return known->second;
        };
        for (const auto& file : contents_.linked_files) {
            if (core::shared::cancellation_requested(cancelled_)) return cancellation();
            std::optional<std::uint64_t> counted;
            // Parents without a slot are passed over, so a name in a hidden folder cannot claim
            // the file. If names lie in B and A, both counted, and A comes first in tree order, A
            // gets the bytes and one file, and B gets nothing, whatever order the stream gave them
            // in.
            for (std::uint64_t parent : file.parents) {
                if (!slots_.contains(parent)) continue;
                if (!counted || core::storage::index::precedes_in_tree_order(key_of(parent), key_of(*counted))) counted = parent;
            }
            if (!counted) continue;
            DirectoryTotals& into = slots_.at(*counted);
            if (file.logical_bytes > largest - into.logical_bytes) return reason("directory_bytes_overflow");
            if (file.allocated_bytes > largest - into.allocated_bytes) return reason("directory_allocation_overflow");
            if (into.file_count == largest) return reason("directory_file_count_overflow");
            into.logical_bytes += file.logical_bytes;
            into.allocated_bytes += file.allocated_bytes;
            ++into.file_count;
        }
        contents_.linked_files.clear();
        return std::nullopt;
    }

    // A socket, FIFO or device among the skipped reparse-point files holds nothing left unread:
    // it comes off the skipped count of its counted directory, as the walk never counts it.
    std::optional<LayoutReadFailure> uncount_special_files() {
        auto& files = *win32::files();
        for (const auto& name : contents_.reparse_files) {
            if (core::shared::cancellation_requested(cancelled_)) return cancellation();
            auto slot = slots_.find(name.parent);
            // A slot implies that the folder was counted, so its path can be used for the join
            // below. The test for 0 keeps the decrement from wrapping round to the largest value.
            if (slot == slots_.end() || slot->second.skipped_count == 0) continue;
            // The stream gave attributes but no reparse tag, so the file is looked up by path. If
            // that lookup fails, the file simply stays among the skipped ones and the analysis
            // goes on.
            auto information = core::filesystem::link_metadata(files, cache_.at(name.parent)->join(WindowsPath(name.name)));
            if (information && core::filesystem::is_special_file(information->attributes, information->reparse_tag))
                --slot->second.skipped_count;
        }
        contents_.reparse_files.clear();
        return std::nullopt;
    }

    bool excluded(const WindowsPath& path) const { return request_.exclude_directory && request_.exclude_directory(path); }

    // An excluded directory hides its whole subtree: it and everything below it count nowhere
    // (the directory itself as a skipped entry of its parent), and nothing inside is a candidate.
    std::optional<LayoutReadFailure> hide_excluded_subtrees() {
        const auto& records = contents_.directory_records;
        std::unordered_map<std::uint64_t, bool> hidden;  // directory -> at or below an excluded one
        // Marks the excluded directories themselves first. The climb in the second loop stops at
        // the nearest marked one, so all marks must be there before it starts, or a subtree could
        // be remembered as visible too early.
        for (const auto& [reference, record] : records) {
            if (core::shared::cancellation_requested(cancelled_)) return cancellation();
            const auto& path = cache_.at(reference);
            if (path && excluded(*path)) hidden[reference] = true;
        }
        if (hidden.empty()) return std::nullopt;
        std::vector<std::uint64_t> chain;
        for (const auto& [reference, record] : records) {
            chain.clear();
            bool below = false;
            // Climbs to the nearest directory with a known answer and then gives that answer to
            // the whole chain. If X is excluded and X\Y\Z is looked at, the chain is Z, Y and both
            // become true. Reaching the root without meeting a mark stores false, which spares
            // later climbs the same way.
            for (std::uint64_t current = reference;;) {
                if (auto known = hidden.find(current); known != hidden.end()) {
                    below = known->second;
                    break;
                }
                auto parent = records.find(current);
                if (current == root_ || parent == records.end() || chain.size() > parent_chain_limit) break;
                chain.push_back(current);
                current = parent->second.name.parent;
            }
            for (std::uint64_t member : chain) hidden[member] = below;
        }
        // The map also holds false answers, so the value has to be tested and not just the key.
        // Clearing the cached path is what hides a directory: it is then neither eligible nor able
        // to give a candidate a path.
        for (const auto& [reference, below] : hidden)
            if (below) cache_[reference] = std::nullopt;
        return std::nullopt;
    }

    const core::storage::FileLayoutAnalysisRequest& request_;
    const std::function<bool()>& cancelled_;
    std::uint64_t root_;
    LayoutStreamContents& contents_;
    PathCache cache_;
    std::unordered_set<std::uint64_t> eligible_;
    std::unordered_map<std::uint64_t, DirectoryTotals> slots_;
    std::unordered_map<std::uint64_t, std::uint64_t> children_;
    std::vector<std::uint64_t> completion_;
};

}  // namespace

std::optional<WholeVolumePaths> whole_volume_paths(const WindowsPath& root) {
    if (root.components().size() != 2) return std::nullopt;
    return native_io::drive_letter_volume_paths(root);
}

std::expected<LayoutStreamContents, LayoutReadFailure> read_layout_stream(win32::VolumeHandle& volume,
                                                                          const LayoutReadOptions& options,
                                                                          const std::function<bool()>& is_cancelled) {
    auto& devices = *win32::volume_devices();
    const std::size_t capacity = options.limits.output_buffer_bytes;
    // Rounds up to whole 8-byte words: a capacity of 20 gives (20 + 7) / 8 = 3 words, or 24 bytes.
    // The span still ends at the configured capacity, so the spare bytes are not offered to the
    // device.
    std::vector<std::uint64_t> storage((capacity + 7) / 8);  // 8-byte aligned
    std::span<std::byte> buffer(reinterpret_cast<std::byte*>(storage.data()), capacity);
    LayoutStreamContents contents;
    std::uint32_t flags = first_query_flags;
    for (;;) {
        if (core::shared::cancellation_requested(is_cancelled)) return std::unexpected(cancellation());
        // Built anew for each query, with every field but the flags left at zero.
        std::array<std::byte, win32::layout_input::size> input{};
        win32::write_le(input, win32::layout_input::flags, flags, 4);
        auto returned = devices.device_io_control(volume, win32::fsctl::query_file_layout, input, buffer);
        if (!returned) {
            const std::uint32_t code = returned.error().windows_code.value_or(0);
            // End of file is how the stream says that no pages are left, so it is the one error
            // that means success. An error without a Windows code is reported as 0.
            if (code == core::shared::win32_error::handle_eof) break;
            return std::unexpected(reason("query_file_layout:" + std::to_string(code)));
        }
        if (*returned == 0) return std::unexpected(reason("query_file_layout_empty_page"));
        // Must stand before buffer.first(), whose behaviour is undefined for a length beyond the
        // span.
        if (*returned > capacity) return std::unexpected(reason("query_file_layout_output_out_of_bounds"));
        if (auto failed = parse_layout_page(buffer.first(*returned), options, is_cancelled, contents)) return std::unexpected(*failed);
        // From the second query on, the enumeration continues where the last page ended. With the
        // bit still set, each query would start again at the first file.
        flags &= ~win32::layout_input::restart;
    }
    if (contents.placeholder_files > 0 || contents.placeholder_directories > 0) {
        core::log::info(parser_log_target,
                        "windows_file_layout_remote_placeholders_skipped mode={} file_count={} directory_count={} total_count={}",
                        mode_word(options.mode), contents.placeholder_files, contents.placeholder_directories,
                        saturating_add(contents.placeholder_files, contents.placeholder_directories));
    }
    return contents;
}

core::storage::FileLayoutOutcome analyze_root(const core::storage::FileLayoutAnalysisRequest& request,
                                              const std::function<bool()>& cancelled,
                                              const core::storage::FileLayoutProgress& on_progress,
                                              const core::storage::FileLayoutConsumer& consumer) {
    if (switched_off()) return std::nullopt;
    auto paths = whole_volume_paths(request.root);
    if (!paths) return std::nullopt;
    const auto started = Clock::now();
    const bool strict = request.protection == SystemProtectionLevel::Strict;
    // Files are filtered at Standard or Strict, so a request with some other level still has its
    // files checked at Standard. Directories are judged in aggregate() with the request's level as
    // given.
    const SystemProtectionLevel file_level = strict ? SystemProtectionLevel::Strict : SystemProtectionLevel::Standard;

    auto unavailable = [&](const LayoutReadFailure& failure) -> core::storage::FileLayoutOutcome {
        if (failure.cancelled) return std::unexpected(FileLayoutAnalysisError{FileLayoutAnalysisError::Kind::Cancelled, {}});
        log_fallback("windows_file_layout_analysis_fallback", failure.reason, started);
        return std::unexpected(FileLayoutAnalysisError{FileLayoutAnalysisError::Kind::Unavailable, failure.reason});
    };
    auto volume = open_volume(*paths);
    if (!volume) return unavailable(volume.error());
    // Strict protection compares a file's logical size with the minimum, other levels its
    // allocated size. The progress call below reports bytes in the same measure.
    LayoutReadOptions options{request.minimum_candidate_bytes, LayoutStreamMode::Analysis,
                              strict ? SizeMetric::Logical : SizeMetric::Allocated, {}};
    auto contents = read_layout_stream(volume->handle, options, cancelled);
    if (!contents) return unavailable(contents.error());

    Analysis analysis(request, cancelled, volume->root_reference, *contents);
    if (auto failed = analysis.aggregate()) return unavailable(*failed);
    auto candidates = analysis.count_candidates();
    if (!candidates) return unavailable(candidates.error());
    // Each step that can answer Unavailable lies above this point. A caller that gets that answer
    // can therefore start its own walk knowing that the consumer has received nothing; later
    // failures are cancellation or the consumer's own.
    const DirectoryTotals root_totals = analysis.root_totals();
    if (on_progress) on_progress(request.root, root_totals.file_count, strict ? root_totals.logical_bytes : root_totals.allocated_bytes);

    const auto delivery_started = Clock::now();
    auto consumer_failure = [](std::string text) {
        return std::unexpected(FileLayoutAnalysisError{FileLayoutAnalysisError::Kind::Consumer, std::move(text)});
    };
    auto cancelled_outcome = [] { return std::unexpected(FileLayoutAnalysisError{FileLayoutAnalysisError::Kind::Cancelled, {}}); };
    // Completion order hands over a directory after its counted subdirectories, and the root last,
    // so the totals of a parent arrive when those of its children are already known to the
    // consumer.
    for (std::uint64_t reference : analysis.completion()) {
        if (core::shared::cancellation_requested(cancelled)) return cancelled_outcome();
        auto delivered = consumer(core::storage::LayoutDirectoryCandidate{analysis.path(reference), analysis.totals(reference)});
        if (!delivered) return consumer_failure(std::move(delivered.error()));
    }
    for (const auto& names : contents->candidates) {
        if (core::shared::cancellation_requested(cancelled)) return cancelled_outcome();
        // A file is delivered once for each of its names that has a visible folder and passes the
        // protection check, so linked files can appear under several paths.
        for (const auto& name : names) {
            auto path = analysis.candidate_path(name);
            if (!path || directories::is_protected_system_name(*path, request.root, file_level)) continue;
            auto delivered = consumer(core::storage::LayoutFileCandidate{std::move(*path)});
            if (!delivered) return consumer_failure(std::move(delivered.error()));
        }
    }
    // The directory number includes the root. The consumer time spans the whole delivery,
    // including the building of paths, unlike the large-file scan, which times the calls alone.
    FileLayoutAnalysisSummary summary{"windows_file_layout_allocated_aggregate_v2",
                                      root_totals,
                                      contents->pages,
                                      contents->entries,
                                      analysis.completion().size(),
                                      *candidates,
                                      contents->returned_bytes,
                                      core::shared::elapsed_ms(delivery_started),
                                      contents->files_with_several_names};
    volume->handle.close();
    core::log::info(log_target,
                    "windows_file_layout_analysis_finished candidate_size_metric={} pages={} entries={} directories={} candidates={} "
                    "returned_bytes={} consumer_ms={} elapsed_ms={}",
                    strict ? "logical" : "allocated", summary.pages, summary.entries, summary.directories, summary.candidates,
                    summary.returned_bytes, summary.consumer_ms, core::shared::elapsed_ms(started));
    return summary;
}

std::expected<std::optional<LargeFileStreamSummary>, LargeFileStreamError> scan_large_files(
    const WindowsPath& root, std::uint64_t minimum_bytes, const std::function<bool()>& cancelled,
    const core::storage::LargeFileCandidateConsumer& consumer) {
    using Result = std::expected<std::optional<LargeFileStreamSummary>, LargeFileStreamError>;
    if (switched_off()) return std::nullopt;
    auto paths = whole_volume_paths(root);
    if (!paths) return std::nullopt;
    const auto started = Clock::now();
    // Cancellation is an error, but a stream that could not be used becomes an empty result, the
    // same answer as for a root that is not a whole volume.
    auto declined = [&](const LayoutReadFailure& failure) -> Result {
        if (failure.cancelled) return std::unexpected(LargeFileStreamError{LargeFileStreamError::Kind::Cancelled, {}});
        log_fallback("windows_file_layout_scan_fallback", failure.reason, started);
        return std::nullopt;
    };
    auto volume = open_volume(*paths);
    if (!volume) return declined(volume.error());
    auto contents = read_layout_stream(volume->handle,
                                       LayoutReadOptions{minimum_bytes, LayoutStreamMode::Candidates, SizeMetric::Allocated, {}},
                                       cancelled);
    if (!contents) return declined(contents.error());

    // Seeding the root gives names directly below it a path and meets the precondition of
    // resolve_parent_chain. Other directories are resolved on demand, so folders outside the
    // candidates' parent chains cost nothing.
    PathCache cache{{volume->root_reference, root}};
    std::uint64_t skipped = 0;
    auto parent_path = [&](const LayoutName& name) {
        return resolve_parent_chain(name.parent, volume->root_reference, root, contents->directory_records, cache, cancelled);
    };
    // A first pass without deliveries. It resolves the folder of every candidate name, so a broken
    // parent chain declines the scan before the consumer has seen a path, and the caller's walk
    // cannot repeat results already handed out.
    for (const auto& names : contents->candidates) {
        if (core::shared::cancellation_requested(cancelled)) return std::unexpected(LargeFileStreamError{LargeFileStreamError::Kind::Cancelled, {}});
        for (const auto& name : names) {
            auto parent = parent_path(name);
            if (!parent) return declined(parent.error());
            if (!*parent ||
                directories::is_protected_system_name((*parent)->join(WindowsPath(name.name)), root, SystemProtectionLevel::Standard))
                skipped = saturating_add(skipped, 1);
        }
    }
    std::uint64_t delivered = 0;
    std::uint64_t consumer_ns = 0;
    for (const auto& names : contents->candidates) {
        if (core::shared::cancellation_requested(cancelled)) return std::unexpected(LargeFileStreamError{LargeFileStreamError::Kind::Cancelled, {}});
        for (const auto& name : names) {
            auto parent = parent_path(name);
            // The first pass left every one of these folders in the cache, so the failure that can
            // still come back here is cancellation.
            if (!parent) return declined(parent.error());
            if (!*parent) continue;
            WindowsPath path = (*parent)->join(WindowsPath(name.name));
            if (directories::is_protected_system_name(path, root, SystemProtectionLevel::Standard)) continue;
            // Times the consumer alone and sums nanoseconds, dividing once at the end. Three calls
            // of 400,000 ns make 1,200,000 ns and give 1 ms; rounding each call down would have
            // given 0.
            const auto call_started = Clock::now();
            auto accepted = consumer(std::move(path));
            if (!accepted) return std::unexpected(LargeFileStreamError{LargeFileStreamError::Kind::Consumer, std::move(accepted.error())});
            const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - call_started).count();
            consumer_ns = saturating_add(consumer_ns, static_cast<std::uint64_t>(ns));
            delivered = saturating_add(delivered, 1);
        }
    }
    volume->handle.close();
    core::log::info(log_target, "windows_file_layout_scan_finished pages={} entries={} candidates={} returned_bytes={} elapsed_ms={}",
                    contents->pages, contents->entries, delivered, contents->returned_bytes, core::shared::elapsed_ms(started));
    // After a full run, delivered plus skipped equals the candidate path count, as both passes
    // apply the same two tests to each name: of 10 names with 3 hidden or protected, 7 are
    // delivered.
    return LargeFileStreamSummary{"windows_file_layout_stream", delivered,           skipped, consumer_ns / 1'000'000,
                                  consumer_ns / 1'000'000,      contents->candidate_path_count};
}

}  // namespace quillfern::platform::windows::file_layout
