#pragma once
// The uninstall observations document ("uninstall-observations.json" in the data directory): what
// was last seen of each installed application of the uninstall catalogue, with the folders matched
// to it, so that an orphaned registration can later show what its uninstaller left behind.
// Read strictly (anything unexpected gives the empty document); written compact, keys in order,
// through the shared atomic writer (a temporary sibling of its own per save, removed on failure),
// so two refreshes saving at once never write into one temporary file.
#include "core/shared/record_table.hpp"

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillfern::core::applications::uninstall {

inline constexpr std::string_view observation_document_name = "uninstall-observations.json";
inline constexpr std::uint32_t observation_schema_version = 3;
inline constexpr std::size_t observation_entry_limit = 2048;
inline constexpr std::uint64_t observation_read_limit = 2'097'152;

struct ObservationSourceIdentity {
    std::string source;
    std::string identifier;
    friend bool operator==(const ObservationSourceIdentity&, const ObservationSourceIdentity&) = default;
    friend auto operator<=>(const ObservationSourceIdentity&, const ObservationSourceIdentity&) = default;
};

constexpr auto wire_table(std::type_identity<ObservationSourceIdentity>) {
    using R = ObservationSourceIdentity;
    return shared::record("ObservationSourceIdentity", shared::field("source", &R::source),
                          shared::field("identifier", &R::identifier))
        .refusing_unknown();
}

struct ApplicationObservation {
    std::string application_id;
    std::string primary_identifier;
    std::vector<ObservationSourceIdentity> source_identities;
    std::string name;
    std::optional<std::string> publisher;
    std::optional<std::string> application_path;
    std::vector<std::string> possible_related_paths;
    std::uint64_t observed_at_ms = 0;
    friend bool operator==(const ApplicationObservation&, const ApplicationObservation&) = default;
};

constexpr auto wire_table(std::type_identity<ApplicationObservation>) {
    using R = ApplicationObservation;
    using shared::field;
    return shared::record("ApplicationObservation", field("applicationId", &R::application_id),
                          field("primaryIdentifier", &R::primary_identifier),
                          field("sourceIdentities", &R::source_identities), field("name", &R::name),
                          field("publisher", &R::publisher), field("applicationPath", &R::application_path),
                          field("possibleRelatedPaths", &R::possible_related_paths),
                          field("observedAtMs", &R::observed_at_ms))
        .refusing_unknown();
}

struct ObservationDocument {
    std::uint32_t schema_version = 0;  // 0: the empty document
    std::vector<ApplicationObservation> entries;
    friend bool operator==(const ObservationDocument&, const ObservationDocument&) = default;
};

constexpr auto wire_table(std::type_identity<ObservationDocument>) {
    using R = ObservationDocument;
    return shared::record("ObservationDocument", shared::field("schemaVersion", &R::schema_version),
                          shared::field("entries", &R::entries))
        .refusing_unknown();
}

// The document read from text, or the empty document for anything but a valid version-3 one.
ObservationDocument parse_observation_document(std::string_view text);
// Never fails: a missing, unreadable, over-large (above 2,097,152 bytes) or invalid file gives the
// empty document.
ObservationDocument load_observation_document(const std::filesystem::path& path);
// Compact JSON, keys in table order.
std::expected<std::string, std::string> serialize_observation_document(const ObservationDocument& document);
// Creates the folder, writes "<name>.json.tmp" beside the document, flushes it and moves it over
// the document (the move flushed too). The first failure's text.
std::expected<void, std::string> save_observation_document(const std::filesystem::path& path, const ObservationDocument& document);

// Newest first; equal times by primary identifier compared with ASCII letters lowered (stable);
// then cut to 2048 entries.
std::vector<ApplicationObservation> prepare_observation_entries(std::vector<ApplicationObservation> merged);

}  // namespace quillfern::core::applications::uninstall
