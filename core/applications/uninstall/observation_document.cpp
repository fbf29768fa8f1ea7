/*
 * Moves the observations document between its file, its JSON text and its struct, and ranks the
 * entries before they are stored. Loading folds a failed read, a failed parse and a foreign
 * version into one default document, while saving returns text that tells which stage failed.
 * Ranking is separate from saving, so a caller has to run prepare_observation_entries first for
 * the order and the size limit to hold in the file.
 */
#include "core/applications/uninstall/observation_document.hpp"

#include "core/shared/host_files.hpp"
#include "core/shared/record_codec.hpp"
#include "core/shared/unique_fd.hpp"

#include <algorithm>
#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace quillfern::core::applications::uninstall {

namespace codec = shared::record_codec;

namespace {

std::string io_text(int error_number) { return shared::host_files::errno_text(error_number); }

// A < B for the equal-time order: ASCII letters lowered, other bytes unchanged, a prefix first.
bool primary_identifier_before(std::string_view a, std::string_view b) {
    // Works on unsigned bytes, so UTF-8 bytes above 0x7F sort after the ASCII letters whether char
    // is signed or not.
    const auto lower = [](unsigned char c) { return c >= 'A' && c <= 'Z' ? static_cast<unsigned char>(c - 'A' + 'a') : c; };
    return std::ranges::lexicographical_compare(a, b, {}, [&](char c) { return lower(static_cast<unsigned char>(c)); },
                                                [&](char c) { return lower(static_cast<unsigned char>(c)); });
}

}  // namespace

ObservationDocument parse_observation_document(std::string_view text) {
    auto document = codec::from_text<ObservationDocument>(text);
    // Another version is not converted: a version-2 text gives the same empty result as broken
    // JSON.
    if (!document || document->schema_version != observation_schema_version) return {};
    return std::move(*document);
}

ObservationDocument load_observation_document(const std::filesystem::path& path) {
    auto text = shared::host_files::read_regular_file(path, observation_read_limit);
    if (!text) return {};
    return parse_observation_document(*text);
}

std::expected<std::string, std::string> serialize_observation_document(const ObservationDocument& document) {
    return codec::to_text(document, codec::Layout::Compact);
}

std::expected<void, std::string> save_observation_document(const std::filesystem::path& path, const ObservationDocument& document) {
    const auto parent = path.parent_path();
    // A bare file name has an empty parent and is refused before anything is created.
    if (parent.empty()) return std::unexpected(std::string("application observation path has no parent"));
    // A value here means failure, the reverse of the expected results below.
    if (const auto created = shared::host_files::create_private_directories(parent))
        return std::unexpected("failed to create application observation directory: " + io_text(created.value()));
    // Serialised before the file is touched, so a failure here leaves the stored document as it
    // was.
    auto bytes = serialize_observation_document(document);
    if (!bytes) return std::unexpected("failed to write application observation temporary file: " + bytes.error());

    auto written = shared::host_files::write_file_atomically(path, *bytes);
    if (written) return {};
    const auto& failure = written.error();
    switch (failure.step) {
        case shared::host_files::WriteStep::Create:
            return std::unexpected("failed to create application observation temporary file: " + io_text(failure.error));
        case shared::host_files::WriteStep::Rename:
        case shared::host_files::WriteStep::FlushFolder:
            return std::unexpected("failed to save application observations: " + io_text(failure.error));
        default:
            return std::unexpected("failed to write application observation temporary file: " + io_text(failure.error));
    }
}

std::vector<ApplicationObservation> prepare_observation_entries(std::vector<ApplicationObservation> merged) {
    std::ranges::stable_sort(merged, [](const ApplicationObservation& a, const ApplicationObservation& b) {
        // Times 200 "b", 300 "z" and 200 "A" come out as "z", "A", "b".
        if (a.observed_at_ms != b.observed_at_ms) return a.observed_at_ms > b.observed_at_ms;
        return primary_identifier_before(a.primary_identifier, b.primary_identifier);
    });
    // Cutting after the sort drops the oldest: of 2050 entries the last two go.
    if (merged.size() > observation_entry_limit) merged.resize(observation_entry_limit);
    return merged;
}

}  // namespace quillfern::core::applications::uninstall
