/*
 * Reduces a list of candidate paths to one path per file object, identified by volume serial
 * number and file index. Identities come first from directory listings, then from opening the
 * files the listings did not cover, and a listed identity that several candidates share is checked
 * again by opening those files. The last step keeps the first candidate of each identity. The
 * passes fill in identities in place and refer to candidates by position, so the vector must not
 * be reordered or resized between them. A stop request ends the run with an error instead of a
 * partial result.
 */
#include "core/storage/duplicates/identity.hpp"

#include "core/filesystem/file_system.hpp"
#include "core/filesystem/metadata.hpp"
#include "core/shared/log.hpp"
#include "core/shared/saturating.hpp"
#include "core/storage/duplicates/worker_pool.hpp"

#include <algorithm>
#include <unordered_map>
#include <unordered_set>
#include <variant>

namespace quillfern::core::storage::duplicates::candidates {

namespace {

using filesystem::WindowsPath;
using shared::saturating_add;

struct IdentityHash {
    std::size_t operator()(const CandidateIdentity& identity) const {
        return std::hash<std::uint64_t>{}(identity.file_index * 0x9E3779B97F4A7C15ull ^ identity.volume_serial_number);
    }
};


using IdentityMessage = std::variant<std::pair<std::size_t, std::optional<CandidateIdentity>>, std::string>;

}  // namespace

// The identity is queried on the open handle, so it belongs to the object that was actually
// opened. A failed open and a failed query both give nullopt, which resolve_identities records as
// Unavailable.
std::optional<CandidateIdentity> read_file_identity(filesystem::FileSystem& files, const WindowsPath& path) {
    auto handle = files.create_file(path, filesystem::OpenRequest::read_data());
    if (!handle) return std::nullopt;
    auto information = files.file_information(*handle);
    if (!information) return std::nullopt;
    return CandidateIdentity{information->volume_serial, information->file_index};
}

// Groups the candidates by parent so that each directory is listed once, however many candidates
// it holds. A listing that fails is counted and skipped, leaving its candidates without an
// identity for the opening pass.
std::expected<HintOutcome, std::string> apply_directory_identity_hints(const core::storage::StorageScanPort& scans,
                                                                      std::vector<DuplicateCandidate>& candidates,
                                                                      std::stop_token cancel) {
    HintOutcome outcome;
    // Iteration over the map has no defined order. This list keeps the directories in order of
    // first appearance, so listings and failure samples follow the candidates' order.
    std::vector<std::string> order;
    std::unordered_map<std::string, std::vector<std::size_t>> by_directory;
    for (std::size_t i = 0; i < candidates.size(); ++i) {
        if (candidates[i].identity) continue;
        auto parent = candidates[i].path.parent();
        if (!parent) continue;
        auto [it, inserted] = by_directory.try_emplace(parent->text());
        if (inserted) order.push_back(parent->text());
        it->second.push_back(i);
    }
    auto probe = [cancel] { return cancel.stop_requested(); };
    for (const std::string& directory : order) {
        if (cancel.stop_requested()) return std::unexpected(std::string(cancelled_message));
        auto identities = scans.read_entry_identities(WindowsPath(directory), probe);
        if (!identities) {
            // A stop can surface as a different error kind, so the token is checked as well.
            // Otherwise a cancelled listing would be counted as a fallback directory.
            if (identities.error().kind == shared::PlatformErrorKind::UserCancelled || cancel.stop_requested()) {
                return std::unexpected(std::string(cancelled_message));
            }
            outcome.fallback_directories = saturating_add(outcome.fallback_directories, 1);
            std::string sample = std::string(shared::platform_error_kind_name(identities.error().kind)) + ":" + log::error_digest(identities.error().message);
            // Equal samples are stored once, up to three. Failures A, A, B give two samples while
            // fallback_directories rises by 3.
            if (outcome.failure_samples.size() < 3 &&
                std::find(outcome.failure_samples.begin(), outcome.failure_samples.end(), sample) == outcome.failure_samples.end()) {
                outcome.failure_samples.push_back(std::move(sample));
            }
            continue;
        }
        for (std::size_t position : by_directory[directory]) {
            auto& candidate = candidates[position];
            auto name = candidate.path.file_name();
            if (!name) continue;
            auto found = identities->find(std::string(*name));
            // A name missing from the listing is no error: the candidate keeps no identity and is
            // opened later.
            if (found == identities->end()) continue;
            candidate.identity = CandidateIdentity{found->second.volume_serial_number, static_cast<std::uint64_t>(found->second.file_id)};
            candidate.identity_source = CandidateIdentitySource::DirectoryHint;
            outcome.hinted = saturating_add(outcome.hinted, 1);
        }
    }
    return outcome;
}

// Opens the files at the given positions on the pool and collects the results in slots. Candidates
// are written only after the pool has returned, so the workers just read them, and a failed or
// cancelled pass leaves them unchanged.
std::expected<IdentityPassRun, std::string> resolve_identities(filesystem::FileSystem& files,
                                                              std::vector<DuplicateCandidate>& candidates,
                                                              const std::vector<std::size_t>& positions, std::uint64_t workers,
                                                              std::stop_token cancel, DuplicateProgressEmitter& progress) {
    std::vector<std::optional<CandidateIdentity>> slots(positions.size());
    // Relaxed order is enough because the flag only asks for an end to the work; results travel in
    // the messages.
    std::atomic<bool> stop{false};
    std::optional<std::string> error;
    struct NoState {};
    const auto run = run_worker_pool<NoState, IdentityMessage>(
        static_cast<std::size_t>(workers), positions.size(), [&] { return stop.load(std::memory_order_relaxed); },
        [&](std::size_t index, NoState&) -> IdentityMessage {
            if (cancel.stop_requested()) {
                stop.store(true, std::memory_order_relaxed);
                return std::string(cancelled_message);
            }
            // The index counts within positions, not candidates. With positions {4, 9}, index 1
            // opens candidate 9 and fills slot 1.
            const DuplicateCandidate& candidate = candidates[positions[index]];
            progress.report(OperationStage::ValidatingFiles, candidate.path.text(), false);
            return std::pair{index, read_file_identity(files, candidate.path)};
        },
        [&](IdentityMessage message) {
            if (auto* text = std::get_if<std::string>(&message)) {
                if (!error) error = std::move(*text);
                return;
            }
            auto& [index, identity] = std::get<0>(message);
            slots[index] = identity;
        });
    if (run.worker_failed) return std::unexpected(std::string(identity_worker_failed_message));
    if (error) return std::unexpected(std::move(*error));
    for (std::size_t i = 0; i < positions.size(); ++i) {
        auto& candidate = candidates[positions[i]];
        // An empty slot overwrites too: a hinted candidate whose file cannot be opened loses its
        // hint and becomes Unavailable.
        candidate.identity = slots[i];
        candidate.identity_source = slots[i] ? CandidateIdentitySource::OpenedHandle : CandidateIdentitySource::Unavailable;
    }
    return IdentityPassRun{run.workers, run.peak_in_flight};
}

// Carriers are counted over all identities, but only hinted ones are returned. If two hints and
// one opened handle share an identity, the count is 3 and the two hinted positions come back,
// since the third was already read from its file.
std::vector<std::size_t> shared_hint_positions(const std::vector<DuplicateCandidate>& candidates) {
    std::unordered_map<CandidateIdentity, std::uint64_t, IdentityHash> carriers;
    for (const auto& candidate : candidates) {
        if (candidate.identity) ++carriers[*candidate.identity];
    }
    std::vector<std::size_t> positions;
    for (std::size_t i = 0; i < candidates.size(); ++i) {
        const auto& candidate = candidates[i];
        if (candidate.identity_source == CandidateIdentitySource::DirectoryHint && candidate.identity &&
            carriers[*candidate.identity] > 1) {
            positions.push_back(i);
        }
    }
    return positions;
}

std::expected<IdentityFilterResult, std::string> filter_identity_aliases(const core::storage::StorageScanPort& scans,
                                                                        filesystem::FileSystem& files,
                                                                        std::vector<DuplicateCandidate> candidates,
                                                                        std::uint64_t identity_workers, std::stop_token cancel,
                                                                        DuplicateProgressEmitter& progress) {
    IdentityFilterResult result;
    // Identities the enumeration's own listings gave count as hints like those read below.
    const std::uint64_t listed = static_cast<std::uint64_t>(std::count_if(candidates.begin(), candidates.end(), [](const auto& c) {
        return c.identity && c.identity_source == CandidateIdentitySource::DirectoryHint;
    }));
    auto hints = apply_directory_identity_hints(scans, candidates, cancel);
    if (!hints) return std::unexpected(std::move(hints.error()));
    result.failure_samples = std::move(hints->failure_samples);
    result.hinted = saturating_add(hints->hinted, listed);
    result.fallback_directories = hints->fallback_directories;

    // Marks candidates that went through an opening pass, where progress was already reported, so
    // the final loop reports only the rest.
    std::vector<bool> handled(candidates.size(), false);
    std::vector<std::size_t> unresolved;
    for (std::size_t i = 0; i < candidates.size(); ++i) {
        if (!candidates[i].identity) unresolved.push_back(i);
    }
    auto first = resolve_identities(files, candidates, unresolved, identity_workers, cancel, progress);
    if (!first) return std::unexpected(std::move(first.error()));
    for (std::size_t i : unresolved) handled[i] = true;

    // Must follow the first opening pass, because a hint may collide with an identity that only
    // opening revealed.
    const auto colliding = shared_hint_positions(candidates);
    result.reverified = colliding.size();
    auto second = resolve_identities(files, candidates, colliding, identity_workers, cancel, progress);
    if (!second) return std::unexpected(std::move(second.error()));
    for (std::size_t i : colliding) handled[i] = true;
    // The two passes run one after the other, so the larger figure is the true peak and a sum
    // would overstate it.
    result.workers = std::max(first->workers, second->workers);
    result.peak_in_flight = std::max(first->peak_in_flight, second->peak_in_flight);

    std::unordered_set<CandidateIdentity, IdentityHash> seen;
    result.kept.reserve(candidates.size());
    for (std::size_t i = 0; i < candidates.size(); ++i) {
        auto& candidate = candidates[i];
        if (!handled[i]) {
            if (cancel.stop_requested()) return std::unexpected(std::string(cancelled_message));
            progress.report(OperationStage::ValidatingFiles, candidate.path.text(), false);
        }
        // Without an identity an alias cannot be ruled out, so the candidate is counted and left
        // out of the result.
        if (!candidate.identity) {
            result.identity_unavailable = saturating_add(result.identity_unavailable, 1);
        } else if (!seen.insert(*candidate.identity).second) {
            // The first path in candidate order wins. If A and B name one object and C another, A
            // and C are kept and aliases_filtered is 1.
            result.aliases_filtered = saturating_add(result.aliases_filtered, 1);
        } else {
            result.kept.push_back(std::move(candidate));
        }
    }
    return result;
}

}  // namespace quillfern::core::storage::duplicates::candidates
