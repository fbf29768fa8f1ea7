/*
 * Measures files and folders into one value: bytes, item count, latest write time and an identity
 * digest. File contents are never read; the identity rests on names, sizes, write times and link
 * targets. A folder is walked depth first through open handles, each child's digest going into its
 * folder's, so the digest at the top covers the whole tree. A failure anywhere ends the
 * measurement with an error text, since a partial value could be taken for a complete one.
 */
#include "core/cleanup/cleaners/ai_model_measurement.hpp"

#include "core/filesystem/attributes.hpp"
#include "core/filesystem/path_identity.hpp"
#include "core/shared/digest.hpp"
#include "core/shared/io_error_text.hpp"
#include "core/shared/saturating.hpp"
#include "core/shared/unicode.hpp"
#include "core/storage/io_failure.hpp"

#include <algorithm>
#include <map>
#include <vector>

namespace quillfern::core::cleanup::cleaners::ai_model_storage {

namespace {

using filesystem::EntryMetadata;
using filesystem::FileHandle;
using filesystem::FileInformation;
using filesystem::FileSystem;
using filesystem::OpenRequest;
using filesystem::WindowsPath;
using shared::saturating_add;

// Whole milliseconds since the Unix epoch, the rest cut off: 5 s and 250,900,000 ns give 5250. A
// time that cannot be converted gives none here, whereas entry_digest fails on it.
std::optional<std::uint64_t> modified_ms(std::uint64_t file_time) {
    const auto time = filesystem::metadata::unix_time_of_file_time(file_time);
    if (!time) return std::nullopt;
    return time->seconds * 1000 + time->nanoseconds / 1'000'000;
}

void keep_latest(std::optional<std::uint64_t>& latest, std::optional<std::uint64_t> time) {
    if (time && (!latest || *time > *latest)) latest = time;
}

// The text a link points at, as its reparse data gives it: the printed form where there is one.
std::expected<std::string, std::string> link_target_text(FileSystem& files, const FileHandle& entry) {
    auto target = files.reparse_target(entry);
    if (!target) return std::unexpected(shared::io_error_text(target.error()));
    const auto& text = target->print_name.empty() ? target->substitute_name : target->print_name;
    return shared::unicode::to_utf8_lossy(text.text());
}

void note_linked(std::vector<LinkedFile>* linked, const FileInformation& information) {
    if (linked != nullptr && information.number_of_links > 1) linked->push_back(LinkedFile{information.file_index, information.size});
}

// The walk below an opened directory (opened on the entry itself, so a directory swapped for a
// link meanwhile cannot be listed through).
std::expected<AiModelMeasurement, std::string> digest_open_directory(FileSystem& files, const FileHandle& directory,
                                                                     const WindowsPath& path, std::vector<LinkedFile>* linked) {
    auto listed = files.list_directory(directory);
    if (!listed) return std::unexpected(shared::io_error_text(listed.error()));
    // An entry the listing cannot name would go with the folder unmeasured: nothing is measured
    // partially.
    auto unlisted = files.unlisted_entry_count(directory);
    if (!unlisted) return std::unexpected(shared::io_error_text(unlisted.error()));
    if (*unlisted > 0) return std::unexpected(std::string(unlisted_entries_message));
    // The digest takes its order from the map below; sorting fixes the order of the walk, so the
    // linked files and the first error do not depend on the listing order.
    std::ranges::sort(*listed, [](const filesystem::FindData& a, const filesystem::FindData& b) { return a.name < b.name; });

    AiModelMeasurement measured;
    std::map<std::string, std::string> identities;  // UTF-8 name -> identity; std::string orders by bytes
    for (const auto& child : *listed) {
        const WindowsPath child_path = path.join(WindowsPath(child.name));
        auto handle = files.create_file_at(directory, child.name, OpenRequest::entry_itself());
        if (!handle) return std::unexpected(shared::io_error_text(handle.error()));
        auto information = files.file_information(*handle);
        if (!information) return std::unexpected(shared::io_error_text(information.error()));
        const EntryMetadata metadata = information->entry_metadata();
        std::string identity;
        // Tested before is_directory, because a junction or directory link carries the directory
        // attribute as well and would otherwise be walked. A link adds its target text to the
        // identity and its time to the latest, but no bytes and no item.
        if (is_link_like(information->attributes)) {
            auto target = link_target_text(files, *handle);
            if (!target) return std::unexpected(std::move(target.error()));
            auto digest = entry_digest(child_path, metadata, *target);
            if (!digest) return std::unexpected(std::move(digest.error()));
            identity = std::move(*digest);
            keep_latest(measured.modified_at_ms, modified_ms(information->last_write_time));
        } else if (information->is_directory()) {
            auto inner = digest_open_directory(files, *handle, child_path, linked);
            if (!inner) return std::unexpected(std::move(inner.error()));
            measured.bytes = saturating_add(measured.bytes, inner->bytes);
            measured.item_count = saturating_add(measured.item_count, inner->item_count);
            keep_latest(measured.modified_at_ms, inner->modified_at_ms);
            // The folder's own name reaches the parent's digest through the map key, its own write
            // time not at all. An empty folder gives 0 bytes, 0 items and no time, yet it still
            // has an identity that goes into the parent's.
            identity = std::move(inner->identity);
        } else {
            auto digest = entry_digest(child_path, metadata, std::nullopt);
            if (!digest) return std::unexpected(std::move(digest.error()));
            identity = std::move(*digest);
            measured.bytes = saturating_add(measured.bytes, information->size);
            measured.item_count = saturating_add(measured.item_count, 1);
            keep_latest(measured.modified_at_ms, modified_ms(information->last_write_time));
            note_linked(linked, *information);
        }
        identities.insert_or_assign(shared::unicode::to_utf8_lossy(child.name), std::move(identity));
    }

    shared::Blake3Hasher hasher;
    hasher.update(directory_identity_domain);
    // The map gives the names in byte order. The path of the folder being hashed is not part of
    // the digest, so a folder moved elsewhere unchanged keeps its identity.
    for (const auto& [name, identity] : identities) hasher.update_label(name).update(identity);
    measured.identity = shared::hex_lower(hasher.finalize());
    return measured;
}

}  // namespace

WindowsPath exact_form(const WindowsPath& path) { return filesystem::path_identity::verbatim_path(path).value_or(path); }

bool is_link_like(std::uint32_t attributes) { return (attributes & filesystem::file_attribute::refused_on_validated_paths) != 0; }

// Compares component by component, not as one text: a\z sorts before a-b, because the component a
// is a prefix of a-b, while as plain text the hyphen would come before the backslash. A folder
// sorts ahead of what is in it.
bool component_order_less(const WindowsPath& a, const WindowsPath& b) {
    const auto left = a.components();
    const auto right = b.components();
    return std::ranges::lexicographical_compare(left, right, [](const filesystem::PathComponent& x, const filesystem::PathComponent& y) {
        return x.text < y.text;
    });
}

// The identity of one file or link. Only the last name of the path goes in, so where the entry
// lies has to come from the folder digests above it.
std::expected<std::string, std::string> entry_digest(const WindowsPath& path, const EntryMetadata& metadata,
                                                     const std::optional<std::string>& link_target) {
    const auto time = filesystem::metadata::unix_time_of_file_time(metadata.last_write_time);
    if (!time) return std::unexpected(std::string(time_before_epoch_message));
    // Needs 128 bits, because seconds times 1,000,000,000 passes 64 bits for the latest dates a
    // file time can hold. The low half is hashed first, then the high half: 2 s and 5 ns give
    // 2,000,000,005 and 0. Changing the width or order would change the identities.
    const unsigned __int128 nanoseconds = static_cast<unsigned __int128>(time->seconds) * 1'000'000'000u + time->nanoseconds;
    const auto name = path.file_name();
    shared::Blake3Hasher hasher;
    hasher.update(entry_identity_domain)
        .update(name ? shared::unicode::to_utf8_lossy(*name) : std::string())
        .update_u64_le(metadata.size)
        .update_u64_le(static_cast<std::uint64_t>(nanoseconds))
        .update_u64_le(static_cast<std::uint64_t>(nanoseconds >> 64));
    if (link_target) hasher.update(*link_target);
    return shared::hex_lower(hasher.finalize());
}

// For a path known to be a folder: unlike measure_candidate, it tests for neither a link nor a
// file before listing.
std::expected<AiModelMeasurement, std::string> directory_digest(FileSystem& files, const WindowsPath& directory, std::vector<LinkedFile>* linked) {
    auto handle = files.create_file(exact_form(directory), OpenRequest::entry_itself());
    if (!handle) return std::unexpected(shared::io_error_text(handle.error()));
    return digest_open_directory(files, *handle, directory, linked);
}

std::expected<AiModelMeasurement, std::string> measure_candidate(FileSystem& files, const WindowsPath& path, std::vector<LinkedFile>* linked) {
    auto handle = files.create_file(exact_form(path), OpenRequest::entry_itself());
    if (!handle) return std::unexpected(shared::io_error_text(handle.error()));
    auto information = files.file_information(*handle);
    if (!information) return std::unexpected(shared::io_error_text(information.error()));
    // A link is accepted inside a folder but not as the candidate itself, whose bytes would then
    // lie elsewhere.
    if (is_link_like(information->attributes)) return std::unexpected(std::string(candidate_root_is_link));
    // The walk goes on from the handle whose attributes were just tested, so the path is not
    // resolved a second time in between.
    if (information->is_directory()) return digest_open_directory(files, *handle, path, linked);
    auto identity = entry_digest(path, information->entry_metadata(), std::nullopt);
    if (!identity) return std::unexpected(std::move(identity.error()));
    note_linked(linked, *information);
    return AiModelMeasurement{modified_ms(information->last_write_time), std::move(*identity), information->size, 1};
}

// Treats the parts as the children of one folder and hashes them by the same scheme. part_bytes
// gets one size per part in the order given: a file of 10 bytes and a folder with 3 files of 30
// bytes in all append 10 and 30, and the total is 40 bytes and 4 items. On failure it is left with
// the sizes of the parts before the failing one.
std::expected<AiModelMeasurement, std::string> measure_parts(FileSystem& files, const std::vector<WindowsPath>& parts, std::vector<LinkedFile>* linked,
                                                             std::vector<std::uint64_t>* part_bytes) {
    AiModelMeasurement measured;
    std::map<std::string, std::string> identities;  // as a folder's children: UTF-8 name -> identity
    for (const auto& part : parts) {
        auto one = measure_candidate(files, part, linked);
        if (!one) return std::unexpected(std::move(one.error()));
        measured.bytes = saturating_add(measured.bytes, one->bytes);
        if (part_bytes != nullptr) part_bytes->push_back(one->bytes);
        measured.item_count = saturating_add(measured.item_count, one->item_count);
        keep_latest(measured.modified_at_ms, one->modified_at_ms);
        const auto name = part.file_name();
        identities.insert_or_assign(name ? shared::unicode::to_utf8_lossy(*name) : std::string(), std::move(one->identity));
    }
    shared::Blake3Hasher hasher;
    hasher.update(directory_identity_domain);
    for (const auto& [name, identity] : identities) hasher.update_label(name).update(identity);
    measured.identity = shared::hex_lower(hasher.finalize());
    return measured;
}

}  // namespace quillfern::core::cleanup::cleaners::ai_model_storage
