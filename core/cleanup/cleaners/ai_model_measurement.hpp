#pragma once
// Measurement and identity of one removable entry of an AI model store (a model folder or a model
// file): its size, item count, latest modification time and a content-free identity, a BLAKE3
// digest over the names, sizes, modification times and link targets of everything inside it. The
// preview measures every candidate once and the execution measures it again right before deleting
// it; only an entry whose second measurement equals the first in every field is deleted.
//
// Metadata is always read from the entry itself, never following a link; a link inside a model
// folder counts with its own target text and is never entered. Failures are texts, never logged
// here: the callers turn them into a limited preview or a failed item.
#include "core/filesystem/file_system.hpp"
#include "core/filesystem/metadata.hpp"
#include "core/filesystem/windows_path.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillfern::core::cleanup::cleaners::ai_model_storage {

inline constexpr std::string_view entry_identity_domain = "quillfern-ai-model-entry-v1";
inline constexpr std::string_view directory_identity_domain = "quillfern-ai-model-directory-v1";
// A candidate that is itself a link, junction, offline file or cloud placeholder.
inline constexpr std::string_view candidate_root_is_link = "candidateRootIsLink";
inline constexpr std::string_view time_before_epoch_message = "the modification time lies before 1970-01-01";
inline constexpr std::string_view unlisted_entries_message = "the folder holds entries whose names cannot be listed";

struct AiModelMeasurement {
    std::optional<std::uint64_t> modified_at_ms;  // the latest last-write time, ms since the Unix epoch
    std::string identity;                         // 64 lowercase hexadecimal characters
    std::uint64_t bytes = 0;
    std::uint64_t item_count = 0;
    friend bool operator==(const AiModelMeasurement&, const AiModelMeasurement&) = default;
};

// A file of several names (hard links) met by a measurement: its index on the volume and size.
// The preview counts such a file once among all candidates of a store.
struct LinkedFile {
    std::uint64_t file_index = 0;
    std::uint64_t bytes = 0;
    friend bool operator==(const LinkedFile&, const LinkedFile&) = default;
};

// Reparse point, offline, recall on open, recall on data access.
bool is_link_like(std::uint32_t attributes);

// The extended-length form of a path, so that a name ending in a dot or a space names that very
// entry; the path itself where it has no such form.
filesystem::WindowsPath exact_form(const filesystem::WindowsPath& path);

// Paths compared component by component, each component by its bytes; a prefix comes first.
bool component_order_less(const filesystem::WindowsPath& a, const filesystem::WindowsPath& b);

// The identity of one entry: the entry domain, the file name as UTF-8 (lossy, no length prefix),
// the entry's own size (u64 LE), its last-write time in nanoseconds since the Unix epoch (u128 LE)
// and, for a link only, the link's target text (UTF-8, no length prefix). Fails for a time before
// 1970.
std::expected<std::string, std::string> entry_digest(const filesystem::WindowsPath& path, const filesystem::EntryMetadata& metadata,
                                                     const std::optional<std::string>& link_target);

// A directory walked in full: files add their size and one item; links add neither but enter the
// identity with their target; subdirectories are walked the same way. The identity covers every
// child by name (byte order; of two names equal once converted to UTF-8 the later counts): the
// name's length (u64 LE), the name and the child's identity as hex text. Any failure below fails
// the whole measurement.
// With `linked`, every file of several names met is added to it.
std::expected<AiModelMeasurement, std::string> directory_digest(filesystem::FileSystem& files, const filesystem::WindowsPath& directory,
                                                                std::vector<LinkedFile>* linked = nullptr);

// A candidate: a link-like entry fails with "candidateRootIsLink"; a directory is walked; a file
// counts as one item of its size.
std::expected<AiModelMeasurement, std::string> measure_candidate(filesystem::FileSystem& files, const filesystem::WindowsPath& path,
                                                                 std::vector<LinkedFile>* linked = nullptr);

// Several entries of one folder measured as one candidate (an Ollama store's "blobs" and
// "manifests"): each measured as `measure_candidate` does, the sums of their sizes and items, the
// latest time, and the identity a folder holding just these entries would have. `part_bytes`, when
// given, gets the size of each part, in order.
std::expected<AiModelMeasurement, std::string> measure_parts(filesystem::FileSystem& files, const std::vector<filesystem::WindowsPath>& parts,
                                                             std::vector<LinkedFile>* linked = nullptr,
                                                             std::vector<std::uint64_t>* part_bytes = nullptr);

}  // namespace quillfern::core::cleanup::cleaners::ai_model_storage
