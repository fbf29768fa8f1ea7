/*
 * Hashes duplicate candidates in two stages and groups those of equal size and digest into
 * classes. Each candidate first gets a sample digest, from the cache snapshot or from a few
 * windows of the file; only sample classes of two or more go on to the full stage, where a digest
 * comes from the cache, from a sample read that covered the whole file, from the sparse shortcut
 * or from a complete read. Around the reads a file is compared with what was enumerated, and a
 * mismatch fails that candidate, not the run. Pool workers do the hashing, while their messages
 * are handled on the calling thread, which alone changes the class maps and counters. Afterwards
 * the outcome can be published as the next cache generation.
 */
#include "core/storage/duplicates/hashing.hpp"

#include "core/filesystem/attributes.hpp"
#include "core/filesystem/file_system.hpp"
#include "core/filesystem/metadata.hpp"
#include "core/filesystem/path_identity.hpp"
#include "core/shared/io_error_text.hpp"
#include "core/shared/elapsed.hpp"
#include "core/shared/error.hpp"
#include "core/shared/log.hpp"
#include "core/shared/saturating.hpp"
#include "core/storage/duplicates/worker_pool.hpp"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <limits>

namespace quillfern::core::storage::duplicates::service {

namespace {

using filesystem::FileHandle;
using filesystem::OpenRequest;
using filesystem::WindowsPath;
using filesystem::metadata::path_log_label;
using shared::saturating_add;
using shared::Digest;

// Directory, reparse point, offline, recall on open, recall on data access.
constexpr std::uint32_t path_refused = filesystem::file_attribute::directory | filesystem::file_attribute::refused_on_validated_paths;

using shared::saturating_multiply;

using shared::elapsed_ms;

// Opens the candidate's path as it was listed: a backend may go straight to the listed file while
// the path still leads to it; the caller checks what was opened either way.
filesystem::IoResult<FileHandle> open_listed(filesystem::FileSystem& files, const DuplicateCandidate& candidate,
                                             const OpenRequest& request) {
    // Without an identity there is no volume serial number and file index to open by, so the path
    // alone has to do.
    if (!candidate.identity) return files.create_file(candidate.path, request);
    return files.open_listed_file(candidate.path, candidate.identity->volume_serial_number, candidate.identity->file_index,
                                        request);
}

// Opens the candidate for reading (sharing read, write and delete) and checks it is still the
// candidate that was enumerated.
std::expected<FileHandle, std::string> open_candidate(filesystem::FileSystem& files, const DuplicateCandidate& candidate) {
    auto handle = open_listed(files, candidate, OpenRequest::read_data());
    if (!handle) return std::unexpected(shared::io_error_text(handle.error()));
    // Identity is checked here, right after the open; the later checks of the same handle leave it
    // out, because an open handle keeps referring to the same file.
    if (auto verified = verify_open_file(files, candidate, *handle, true); !verified) return std::unexpected(std::move(verified.error()));
    return std::move(*handle);
}

// Reads up to buffer.size() bytes at `offset`, repeating reads until full or at the end.
std::expected<std::size_t, std::string> read_window(filesystem::FileSystem& files, const FileHandle& file, std::uint64_t offset,
                                                    std::span<std::byte> buffer, std::uint64_t& read_bytes) {
    // One read may return less than was asked for, so a short result means the end of the file:
    // with a buffer of 100 bytes and reads of 60, 30 and 0 the result is 90.
    std::size_t filled = 0;
    while (filled < buffer.size()) {
        auto read = files.read_file_at(file, offset + filled, buffer.subspan(filled));
        if (!read) return std::unexpected(shared::io_error_text(read.error()));
        if (*read == 0) break;
        filled += *read;
        // Counted read by read, so the bytes read before a later failure still reach the stage's
        // figures.
        read_bytes = saturating_add(read_bytes, *read);
    }
    return filled;
}

// Views the std::byte buffer as the uint8_t span the hasher takes; nothing is copied for it.
void update(shared::Blake3Hasher& hasher, std::span<const std::byte> bytes) {
    hasher.update(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

// What a worker hands back for one work item. An unreadable file travels as the error in `result`,
// and `index` is a position among all candidates, not in the work list.
struct HashMessage {
    std::expected<Digest, std::string> result;
    std::size_t index = 0;
    std::uint64_t read_bytes = 0;
    std::optional<Digest> whole_file;  // the full digest, when the sample read the whole file
};

// The full digest a sample read gave for the whole file: the path must still name the file that
// was read (as after a full read), nothing is read again.
std::expected<Digest, std::string> confirm_whole_file(filesystem::FileSystem& files, const DuplicateCandidate& candidate,
                                                     const Digest& digest) {
    // The sample read ended with a check of its open handle only. The check of the path, which a
    // full read makes at its end, is made up for here.
    if (auto verified = verify_path_identity(files, candidate); !verified) return std::unexpected(std::move(verified.error()));
    return digest;
}

// Handed to each job by reference. Resizing a vector down keeps its capacity, so a buffer used
// again allocates only when a job needs more than the ones before it.
struct WorkerBuffer {
    std::vector<std::byte> bytes;
};

// The figures of one stage; they stay zero when the stage had no work.
struct StageRun {
    std::uint64_t ms = 0;
    std::uint64_t workers = 0;
    std::uint64_t peak = 0;
    std::uint64_t capacity = 0;
    std::uint64_t read_bytes = 0;
};

// Runs one hash stage over the work list; `handle` gets every message on the calling thread.
template <typename Handle>
std::expected<StageRun, std::string> run_hash_stage(const std::vector<DuplicateCandidate>& candidates,
                                                    const std::vector<std::size_t>& work, std::uint64_t hash_workers,
                                                    HashStageKind kind, const HashingContext& context, Handle handle,
                                                    const std::vector<std::optional<Digest>>* whole_files = nullptr) {
    StageRun stage;
    // An empty stage is a success, and leaving here also keeps `work.front()` below from being
    // called on an empty list.
    if (work.empty()) return stage;
    context.progress.begin_stage(candidates[work.front()].path.text(), work.size());
    const auto started = std::chrono::steady_clock::now();
    std::uint64_t completed = 0;
    const auto run = run_worker_pool<WorkerBuffer, HashMessage>(
        static_cast<std::size_t>(hash_workers), work.size(), [&] { return context.cancel.stop_requested(); },
        [&](std::size_t position, WorkerBuffer& buffer) {
            // `position` counts through the work list, `index` through all candidates. Both
            // `whole_files` and the message go by `index`.
            const std::size_t index = work[position];
            const DuplicateCandidate& candidate = candidates[index];
            context.progress.report(OperationStage::HashingFiles, candidate.path.text(), false);
            std::uint64_t read = 0;
            std::optional<Digest> whole;
            if (kind == HashStageKind::Sample) {
                auto result = sample_hash(context.file_system, candidate, context.cancel, buffer.bytes, read, &whole);
                return HashMessage{std::move(result), index, read, whole};
            }
            // The sample stage, which fills `whole_files`, has returned before the full stage
            // begins, so the workers only read it. The message reports 0 bytes because the sample
            // stage has already counted them.
            if (whole_files != nullptr && (*whole_files)[index]) {
                return HashMessage{confirm_whole_file(context.file_system, candidate, *(*whole_files)[index]), index, 0, std::nullopt};
            }
            // Braced initialisers are evaluated from left to right, so `full_hash` has updated
            // `read` before it is copied into the message; the arguments of a function call would
            // not promise that order.
            return HashMessage{full_hash(context.file_system, candidate, context.cancel, buffer.bytes, read), index, read,
                               std::nullopt};
        },
        [&](HashMessage message) {
            // Counts delivered messages, failed hashes included; what a failure means is left to
            // `handle`.
            completed = saturating_add(completed, 1);
            context.progress.step(candidates[message.index].path.text(), message.read_bytes);
            stage.read_bytes = saturating_add(stage.read_bytes, message.read_bytes);
            handle(message);
        });
    // The order of these checks decides the error text. If a cancelled run delivered 7 of 10
    // messages, it must be reported as cancelled, so that check stands before the one for
    // completeness.
    if (run.worker_failed) return std::unexpected(std::string(hash_worker_failed_message));
    if (context.cancel.stop_requested()) return std::unexpected(std::string(cancelled_message));
    if (completed != work.size()) {
        return std::unexpected("duplicate-file hashing was incomplete: expected " + std::to_string(work.size()) + ", completed " +
                               std::to_string(completed));
    }
    stage.ms = elapsed_ms(started);
    stage.workers = run.workers;
    stage.peak = run.peak_in_flight;
    stage.capacity = run.channel_capacity;
    return stage;
}

// Hands the members of a finished sample class over to the outcome and empties the class's own
// map. Workers finish in no fixed order, so each list is sorted to make the result independent of
// timing.
void merge_class_members(ClassMap& into, ClassMap& from) {
    for (auto& [key, members] : from) {
        std::sort(members.begin(), members.end());
        // Appends instead of assigning, so a key that turns up in two sample classes keeps the
        // members of both.
        auto& list = into[key];
        list.insert(list.end(), members.begin(), members.end());
    }
    from.clear();
}

// Whether every member of a sample class has no allocated data at all; `fallbacks` counts
// queries the file system could not answer.
std::expected<bool, std::string> probe_fully_sparse(const std::vector<DuplicateCandidate>& candidates,
                                                    const std::vector<std::size_t>& members, const HashingContext& context,
                                                    std::uint64_t& fallbacks) {
    filesystem::FileSystem& files = context.file_system;
    // The answer holds for the class as a whole: the first member not shown to be sparse ends the
    // probe with false. A file that cannot be opened or has changed is no error here either, since
    // the class then goes on to the full stage, which records such failures. Only cancellation
    // fails the probe.
    for (std::size_t index : members) {
        if (context.cancel.stop_requested()) return std::unexpected(std::string(cancelled_message));
        const DuplicateCandidate& candidate = candidates[index];
        auto handle = open_listed(files, candidate, OpenRequest::read_data());
        if (!handle || !verify_open_file(files, candidate, *handle, true)) return false;
        // The query takes a signed 64-bit length, so a larger size cannot be asked about and is
        // counted as a fallback.
        if (candidate.bytes > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
            fallbacks = saturating_add(fallbacks, 1);
            return false;
        }
        auto state = context.files.query_allocated_ranges(*handle, static_cast<std::int64_t>(candidate.bytes));
        if (!state || *state == core::filesystem::AllocatedRangeState::Unsupported) {
            fallbacks = saturating_add(fallbacks, 1);
            return false;
        }
        if (*state == core::filesystem::AllocatedRangeState::Allocated) return false;
        // A write between the first check and the query could have allocated data, so size and
        // write time are compared again before the answer is believed.
        if (!verify_open_file(files, candidate, *handle, false)) return false;
        handle->close();
        // The handle says nothing about what the path names by now, so that is checked separately.
        if (!verify_path_identity(files, candidate)) return false;
    }
    return true;
}

}  // namespace

// The digest's bytes are already evenly spread, so its first 8 serve as the table hash, with the
// size mixed in. Copying them with memcpy avoids any demand on the alignment of the digest.
std::size_t ClassKeyHash::operator()(const ClassKey& key) const {
    std::uint64_t head = 0;
    std::memcpy(&head, key.hash.data(), sizeof head);
    return static_cast<std::size_t>(head ^ (key.bytes * 0x9E3779B97F4A7C15ull));
}

// Takes the first 8 digest bytes as they are, for keys that have no size beside the digest.
std::size_t DigestHash::operator()(const Digest& digest) const {
    std::uint64_t head = 0;
    std::memcpy(&head, digest.data(), sizeof head);
    return static_cast<std::size_t>(head);
}

void HashStageFailures::record(const WindowsPath& path, std::string_view failure) {
    failure_count = saturating_add(failure_count, 1);
    // Ten failures leave a count of 10 but only three samples, which bounds the log line. Each
    // sample joins a label for the path to a short digest of the failure text, not the text
    // itself.
    if (samples.size() < 3) samples.push_back(path_log_label(path) + "#" + log::error_digest(failure, 12));
}

// Depends on the size alone: files without allocated data read as zeros, so equal sizes mean equal
// contents. The derive-key mode keeps this value apart from plain content digests, so a sparse
// class is not mixed with one hashed by reading.
Digest fully_sparse_digest(std::uint64_t bytes) {
    return shared::Blake3Hasher::derive_key(fully_sparse_context).update_u64_le(bytes).finalize();
}

// Gives the start of the head, middle and tail windows in ascending order. With a window of W, a
// file of 2W bytes gives 0, W/2 and W, and one of 4W gives 0, 3W/2 and 3W. A file of at most W
// bytes, an empty one included, gives just 0.
std::vector<std::uint64_t> sample_window_offsets(std::uint64_t bytes) {
    const std::uint64_t window = std::min<std::uint64_t>(bytes, sample_window_bytes);
    std::vector<std::uint64_t> offsets;
    for (std::uint64_t offset : {std::uint64_t{0}, (bytes - window) / 2, bytes - window}) {
        // Equal offsets can only be neighbours, because the three values do not decrease, so
        // comparing with the last one is enough. For W + 1 bytes they are 0, 0 and 1, and the
        // second is dropped.
        if (!offsets.empty() && offsets.back() == offset) continue;
        offsets.push_back(offset);
    }
    return offsets;
}

std::expected<void, std::string> verify_open_file(filesystem::FileSystem& files, const DuplicateCandidate& candidate,
                                                  const FileHandle& file, bool check_identity) {
    auto information = files.file_information(file);
    if (!information) return std::unexpected(shared::io_error_text(information.error()));
    // A candidate without a recorded write time counts as changed, because nothing could show that
    // it did not. Reparse points are refused here only when they stand for another name, as links
    // do; the path checks refuse more through `path_refused`.
    const bool changed = information->is_directory() ||
                         filesystem::is_name_surrogate_reparse_point(information->attributes, information->reparse_tag) ||
                         information->size != candidate.bytes || !candidate.last_write_time ||
                         information->last_write_time != *candidate.last_write_time;
    if (changed) return std::unexpected(std::string(file_changed_message));
    // A candidate enumerated without an identity passes on its size and write time alone.
    if (check_identity && candidate.identity &&
        (information->volume_serial != candidate.identity->volume_serial_number ||
         information->file_index != candidate.identity->file_index)) {
        return std::unexpected(std::string(file_changed_message));
    }
    return {};
}

std::expected<void, std::string> verify_path_identity(filesystem::FileSystem& files, const DuplicateCandidate& candidate) {
    // The entry the path names now, never a link followed: its facts and its identity come from
    // one open, so nothing can be swapped in between the two checks.
    auto entry = open_listed(files, candidate, OpenRequest::entry_itself());
    // A sharing violation means that another open of the file forbids this one, not that the file
    // has gone, so its facts are then taken by `link_metadata`. Other errors end the check.
    if (!entry && entry.error().windows_code != shared::win32_error::sharing_violation) return std::unexpected(shared::io_error_text(entry.error()));
    auto information = entry ? files.file_information(*entry) : filesystem::link_metadata(files, candidate.path);
    if (!information) return std::unexpected(shared::io_error_text(information.error()));
    // Differing facts give the "changed" message, while a different file behind the same path
    // gives the "replaced" one further down.
    if ((information->attributes & path_refused) != 0 || information->size != candidate.bytes || !candidate.last_write_time ||
        information->last_write_time != *candidate.last_write_time) {
        return std::unexpected(std::string(path_changed_message));
    }
    if (!candidate.identity) return {};
    if (!entry) {
        // The entry could only be looked at from its folder's listing (sharing): open it for its identity.
        auto handle = files.create_file(candidate.path, OpenRequest::read_data());
        // If the identity cannot be read, the path counts as replaced: the check passes only on a
        // confirmed match.
        if (!handle) return std::unexpected(std::string(path_replaced_message));
        information = files.file_information(*handle);
    }
    // After the second open `information` holds a new result, which may be an error, so it is
    // tested again before use.
    if (!information || information->volume_serial != candidate.identity->volume_serial_number ||
        information->file_index != candidate.identity->file_index) {
        return std::unexpected(std::string(path_replaced_message));
    }
    return {};
}

std::expected<void, std::string> verify_still_at_path(filesystem::FileSystem& files, const DuplicateCandidate& candidate,
                                                     const FileHandle& file) {
    // The open file's own facts and where it lies now: no second open by path. A file renamed
    // away (and another put in its place), or a folder on the way moved or replaced by a link,
    // leaves the file at another final path.
    auto information = files.file_information(file);
    // Works on the handle the bytes were read from, so what is compared here belongs to the file
    // that was hashed.
    if (!information) return std::unexpected(shared::io_error_text(information.error()));
    if ((information->attributes & path_refused) != 0 || information->size != candidate.bytes || !candidate.last_write_time ||
        information->last_write_time != *candidate.last_write_time) {
        return std::unexpected(std::string(path_changed_message));
    }
    auto final_path = files.final_path_name(file);
    // A final path that cannot be obtained counts as replaced too, so the digest is kept only when
    // the file's present place is known.
    if (!final_path || !filesystem::path_identity::paths_equal(*final_path, candidate.path))
        return std::unexpected(std::string(path_replaced_message));
    if (candidate.identity && (information->volume_serial != candidate.identity->volume_serial_number ||
                               information->file_index != candidate.identity->file_index)) {
        return std::unexpected(std::string(path_replaced_message));
    }
    return {};
}

std::expected<Digest, std::string> sample_hash(filesystem::FileSystem& files, const DuplicateCandidate& candidate,
                                               const std::stop_token& cancel, std::vector<std::byte>& buffer,
                                               std::uint64_t& read_bytes, std::optional<Digest>* whole_file) {
    auto file = open_candidate(files, candidate);
    if (!file) return std::unexpected(std::move(file.error()));
    shared::Blake3Hasher hasher;
    // The size comes first and each window follows its offset. Both branches below must feed the
    // hasher this same sequence, or equal files would get different sample digests depending on
    // whether `whole_file` was asked for.
    hasher.update_u64_le(candidate.bytes);
    const std::uint64_t window = std::min<std::uint64_t>(candidate.bytes, sample_window_bytes);
    const auto offsets = sample_window_offsets(candidate.bytes);
    std::optional<Digest> full;
    // With a window of W, a file of 3W bytes has its windows at 0, W and 2W, which touch without a
    // gap. One byte more moves the last to 2W + 1 and leaves the byte at 2W unread, so the limit
    // must not be raised.
    if (whole_file != nullptr && candidate.bytes <= sample_window_bytes * 3) {
        // The windows cover the whole file: one read from its start gives every window's bytes
        // and the full digest.
        if (cancel.stop_requested()) return std::unexpected(std::string(cancelled_message));
        buffer.resize(static_cast<std::size_t>(candidate.bytes));
        auto filled = read_window(files, *file, 0, buffer, read_bytes);
        if (!filled) return std::unexpected(std::move(filled.error()));
        for (std::uint64_t offset : offsets) {
            // The file may have become shorter than enumerated. Limiting the start to the bytes
            // read keeps the subtraction below from wrapping: if only W of 3W bytes arrive, the
            // window at 2W gets start W and length 0.
            const std::size_t start = static_cast<std::size_t>(std::min<std::uint64_t>(offset, *filled));
            const std::size_t length = static_cast<std::size_t>(std::min<std::uint64_t>(window, *filled - start));
            hasher.update_u64_le(offset);
            update(hasher, std::span<const std::byte>(buffer.data() + start, length));
        }
        // A short read gives no full digest. The digest covers the content alone, without size or
        // offsets, so it equals what `full_hash` gives for the same bytes.
        if (*filled == candidate.bytes) {
            shared::Blake3Hasher content;
            update(content, std::span<const std::byte>(buffer.data(), *filled));
            full = content.finalize();
        }
    } else {
        buffer.resize(static_cast<std::size_t>(window));
        for (std::uint64_t offset : offsets) {
            // Cancellation is looked at before each window, so at most one window is still read
            // after a request.
            if (cancel.stop_requested()) return std::unexpected(std::string(cancelled_message));
            auto filled = read_window(files, *file, offset, buffer, read_bytes);
            if (!filled) return std::unexpected(std::move(filled.error()));
            hasher.update_u64_le(offset);
            update(hasher, std::span<const std::byte>(buffer.data(), *filled));
        }
    }
    // The digest counts only if size and write time are still the enumerated ones after the last
    // read. `whole_file` is set after this check, so a failed sample leaves the caller's value
    // untouched.
    if (auto verified = verify_open_file(files, candidate, *file, false); !verified) return std::unexpected(std::move(verified.error()));
    if (whole_file != nullptr) *whole_file = full;
    return hasher.finalize();
}

std::expected<Digest, std::string> full_hash(filesystem::FileSystem& files, const DuplicateCandidate& candidate,
                                             const std::stop_token& cancel, std::vector<std::byte>& buffer,
                                             std::uint64_t& read_bytes) {
    auto file = open_candidate(files, candidate);
    if (!file) return std::unexpected(std::move(file.error()));
    shared::Blake3Hasher hasher;
    buffer.resize(full_read_bytes);
    std::uint64_t offset = 0;
    // The end is found by a read of 0 bytes, not by the enumerated size. A file that has grown is
    // thus read to its new end and then refused by the size check.
    for (;;) {
        if (cancel.stop_requested()) return std::unexpected(std::string(cancelled_message));
        auto read = files.read_file_at(*file, offset, buffer);
        if (!read) return std::unexpected(shared::io_error_text(read.error()));
        if (*read == 0) break;
        offset += *read;
        read_bytes = saturating_add(read_bytes, *read);
        update(hasher, std::span<const std::byte>(buffer.data(), *read));
    }
    if (auto verified = verify_open_file(files, candidate, *file, false); !verified) return std::unexpected(std::move(verified.error()));
    // The handle stays valid when its file is renamed, so the check above can pass while the path
    // already names another file. This second check keeps such a digest from being credited to the
    // candidate.
    if (auto verified = verify_still_at_path(files, candidate, *file); !verified) return std::unexpected(std::move(verified.error()));
    return hasher.finalize();
}

// A cached digest stands in for reading the file, so everything known about it must agree. A
// candidate without an identity does not match, which also guards the dereference in the last
// comparison.
bool entry_matches_candidate(const DuplicateCandidate& candidate, const hash_cache::DuplicateHashCacheEntry& entry) {
    return entry.root_index == candidate.root_index && filesystem::same_components(entry.path, candidate.path) &&
           entry.bytes == candidate.bytes && entry.last_write_time == candidate.last_write_time && candidate.identity &&
           *candidate.identity == entry.identity;
}

std::vector<const hash_cache::DuplicateHashCacheEntry*> lookup_cached_hashes(const std::vector<DuplicateCandidate>& candidates,
                                                                             const hash_cache::DuplicateHashCacheSnapshot* snapshot) {
    // Runs parallel to the candidates, with null where nothing can be reused. The pointers lead
    // into the snapshot's map, so the snapshot must outlive the result.
    std::vector<const hash_cache::DuplicateHashCacheEntry*> usable(candidates.size(), nullptr);
    if (snapshot == nullptr || !snapshot->entries || snapshot->entries->empty()) return usable;
    for (std::size_t i = 0; i < candidates.size(); ++i) {
        auto found = snapshot->entries->find(candidates[i].path.text());
        if (found != snapshot->entries->end() && entry_matches_candidate(candidates[i], found->second)) usable[i] = &found->second;
    }
    return usable;
}

std::expected<DuplicateHashOutcome, std::string> hash_candidates(const std::vector<DuplicateCandidate>& candidates,
                                                                 std::uint64_t hash_workers,
                                                                 const hash_cache::DuplicateHashCacheSnapshot* snapshot,
                                                                 const HashingContext& context) {
    DuplicateHashOutcome outcome;
    const std::size_t count = candidates.size();
    // Both lists run parallel to the candidates. An empty sample slot means a failed sample; an
    // empty full slot can also mean that no full digest was needed, as for a file whose sample
    // nobody shares.
    outcome.sample_hashes.resize(count);
    outcome.full_hashes.resize(count);
    outcome.sample_candidates = count;

    const auto cached = lookup_cached_hashes(candidates, snapshot);
    outcome.cache_candidate_matches = static_cast<std::uint64_t>(std::count_if(cached.begin(), cached.end(), [](auto* e) { return e; }));

    // Sample stage.
    ClassMap sample_classes;
    std::vector<std::size_t> sample_work;
    for (std::size_t i = 0; i < count; ++i) {
        if (cached[i] != nullptr) {
            outcome.sample_hashes[i] = cached[i]->sample_hash;
            // Cached and freshly read samples go into the same map, so an unchanged file can still
            // be matched with a new one.
            sample_classes[ClassKey{candidates[i].bytes, cached[i]->sample_hash}].push_back(i);
            outcome.sample_cache_hits = saturating_add(outcome.sample_cache_hits, 1);
        } else {
            sample_work.push_back(i);
        }
    }
    // Slots of candidates answered by the cache stay empty, since no sample is read for them; if
    // such a file needs a full digest that the cache lacks, it is read completely.
    std::vector<std::optional<Digest>> whole_files(count);
    auto sampled = run_hash_stage(candidates, sample_work, hash_workers, HashStageKind::Sample, context, [&](HashMessage& message) {
        whole_files[message.index] = message.whole_file;
        // A failed sample takes only this candidate out: it joins no class and so does not reach
        // the full stage.
        if (!message.result) {
            outcome.sample_failures.record(candidates[message.index].path, message.result.error());
            return;
        }
        outcome.sample_hashes[message.index] = *message.result;
        sample_classes[ClassKey{candidates[message.index].bytes, *message.result}].push_back(message.index);
    });
    if (!sampled) return std::unexpected(std::move(sampled.error()));

    // Sample classes of two or more, the largest potential reclaim first.
    std::vector<std::vector<std::size_t>> classes;
    for (auto& [key, members] : sample_classes) {
        if (members.size() < 2) continue;
        // Cache hits were added first and the rest in the order workers finished. Sorting restores
        // candidate order and makes `front()` the lowest index, which the tie-break below uses.
        std::sort(members.begin(), members.end());
        classes.push_back(std::move(members));
    }
    // What deleting all copies but one would free: three files of 100 bytes give 100 * 2 = 200.
    // The members share one size, so the first speaks for the class.
    auto reclaim = [&](const std::vector<std::size_t>& members) {
        return saturating_multiply(candidates[members.front()].bytes, members.size() - 1);
    };
    std::sort(classes.begin(), classes.end(), [&](const auto& a, const auto& b) {
        const auto left = reclaim(a), right = reclaim(b);
        // Equal amounts are ordered by lowest index. A candidate is in one class only, so there
        // are no ties left and the order does not depend on the map's iteration.
        return left != right ? left > right : a.front() < b.front();
    });
    for (const auto& members : classes) outcome.full_candidates = saturating_add(outcome.full_candidates, members.size());

    // Sparse shortcut and class assignment.
    std::vector<ClassMap> class_maps(classes.size());
    std::vector<std::size_t> pending(classes.size(), 0);
    std::vector<std::size_t> class_of(count, 0);
    std::vector<std::size_t> full_work;
    for (std::size_t ordinal = 0; ordinal < classes.size(); ++ordinal) {
        const auto& members = classes[ordinal];
        // One cached full digest rules out the sparse shortcut for the class: the other members
        // need content digests too, because a sparse digest would not equal the cached one even
        // for the same zeros.
        const bool cached_full = std::any_of(members.begin(), members.end(),
                                             [&](std::size_t i) { return cached[i] != nullptr && cached[i]->full_hash; });
        bool sparse = false;
        if (!cached_full) {
            auto probed = probe_fully_sparse(candidates, members, context, outcome.allocated_range_query_fallbacks);
            if (!probed) return std::unexpected(std::move(probed.error()));
            sparse = *probed;
        }
        if (sparse) {
            const std::uint64_t bytes = candidates[members.front()].bytes;
            const Digest digest = fully_sparse_digest(bytes);
            outcome.fully_sparse_digests.insert(digest);
            outcome.fully_sparse_groups = saturating_add(outcome.fully_sparse_groups, 1);
            outcome.fully_sparse_candidates = saturating_add(outcome.fully_sparse_candidates, members.size());
            // Four sparse members of 1000 bytes add 4000 here: the logical size that needs no full
            // read, not disk space.
            outcome.fully_sparse_logical_bytes_skipped =
                saturating_add(outcome.fully_sparse_logical_bytes_skipped, saturating_multiply(members.size(), bytes));
        }
        for (std::size_t i : members) {
            class_of[i] = ordinal;
            if (sparse) {
                // `full_hashes` is left empty for sparse members, so `publish_hash_cache` stores
                // them without a full digest.
                class_maps[ordinal][ClassKey{candidates[i].bytes, fully_sparse_digest(candidates[i].bytes)}].push_back(i);
            } else if (cached[i] != nullptr && cached[i]->full_hash) {
                outcome.full_hashes[i] = *cached[i]->full_hash;
                class_maps[ordinal][ClassKey{candidates[i].bytes, *cached[i]->full_hash}].push_back(i);
                outcome.full_cache_hits = saturating_add(outcome.full_cache_hits, 1);
            } else {
                ++pending[ordinal];
                full_work.push_back(i);
            }
        }
    }
    for (std::size_t ordinal = 0; ordinal < classes.size(); ++ordinal) {
        // A class settled by the cache or the sparse shortcut gets no message in the full stage,
        // so nothing there would merge it.
        if (pending[ordinal] == 0) merge_class_members(outcome.classes, class_maps[ordinal]);
    }

    // Full stage.
    auto full = run_hash_stage(candidates, full_work, hash_workers, HashStageKind::Full, context, [&](HashMessage& message) {
        const std::size_t ordinal = class_of[message.index];
        if (!message.result) {
            outcome.full_failures.record(candidates[message.index].path, message.result.error());
        } else {
            outcome.full_hashes[message.index] = *message.result;
            class_maps[ordinal][ClassKey{candidates[message.index].bytes, *message.result}].push_back(message.index);
        }
        // Failures count down as well, or one unreadable member would hold back its whole class:
        // with three pending and one failed, the last message still merges the other two. Members
        // whose full digests differ end up under separate keys, so a list in the outcome may hold
        // a single candidate.
        if (--pending[ordinal] == 0) merge_class_members(outcome.classes, class_maps[ordinal]);
    }, &whole_files);
    if (!full) return std::unexpected(std::move(full.error()));

    outcome.failure_count = saturating_add(outcome.sample_failures.failure_count, outcome.full_failures.failure_count);
    outcome.sample_hash_ms = sampled->ms;
    outcome.sample_read_bytes = sampled->read_bytes;
    outcome.sample_workers = sampled->workers;
    outcome.sample_peak_in_flight = sampled->peak;
    outcome.full_hash_ms = full->ms;
    outcome.full_read_bytes = full->read_bytes;
    outcome.full_workers = full->workers;
    outcome.full_peak_in_flight = full->peak;
    // A stage without work reports 0, so the larger value comes from a stage that ran.
    outcome.hash_queue_capacity = std::max(sampled->capacity, full->capacity);
    return outcome;
}

void log_hash_stage_failures(const HashStageFailures& failures, std::uint64_t operation_id, HashStageKind stage) {
    if (failures.failure_count == 0) return;
    // One line for the whole stage, with the total and at most three samples, however many files
    // failed.
    log::warn(service_log_target, "duplicate_hash_stage_failures operation_id={} stage={} failure_count={} samples={}", operation_id,
              stage == HashStageKind::Sample ? "sample" : "full", failures.failure_count, log::quoted_list(failures.samples));
}

std::expected<std::optional<hash_cache::PublishResult>, std::string> publish_hash_cache(
    hash_cache::DuplicateHashCache& cache, const cache_validation::TokenList& tokens, std::size_t root_count,
    std::uint64_t minimum_bytes, const std::vector<DuplicateCandidate>& candidates, const DuplicateHashOutcome& outcome,
    std::uint64_t operation_id, std::stop_token cancel) {
    std::vector<hash_cache::DuplicateHashCacheEntry> entries;
    for (std::size_t i = 0; i < candidates.size(); ++i) {
        const auto& candidate = candidates[i];
        // Without an identity the entry could not be matched by `entry_matches_candidate` later,
        // and without a sample digest it has nothing to offer. Candidates answered by the cache
        // have their sample digest filled in too, so unchanged files pass on into the new
        // generation.
        if (!candidate.identity || i >= outcome.sample_hashes.size() || !outcome.sample_hashes[i]) continue;
        entries.push_back(hash_cache::DuplicateHashCacheEntry{candidate.path, candidate.root_index, candidate.bytes, *candidate.identity,
                                                              *outcome.sample_hashes[i], candidate.last_write_time,
                                                              outcome.full_hashes[i]});
    }
    auto published = cache.publish(tokens, root_count, minimum_bytes, hash_cache::sample_plan, std::move(entries), cancel);
    // The hashes are valid whether or not they can be stored, so a cache error is logged and gives
    // an empty optional. Only cancellation is passed on as a failure.
    if (!published) {
        if (cancel.stop_requested()) return std::unexpected(std::string(cancelled_message));
        cache_validation::log_cache_error(cache_validation::LogContext{operation_id}, "write", published.error());
        return std::optional<hash_cache::PublishResult>();
    }
    // Also reached when the cache turned down a list over its limit; the entry count logged is
    // then 0.
    log::info(service_log_target, "duplicate_hash_cache_published operation_id={} root_count={} entry_count={} elapsed_ms={}",
              operation_id, root_count, published->entries, published->elapsed_ms);
    return std::optional<hash_cache::PublishResult>(*published);
}

}  // namespace quillfern::core::storage::duplicates::service
