#pragma once
// The container build cache: measured and removed through the Docker command-line client of the
// "default" context: a verbose disk-usage listing tells which build-cache records are neither in
// use nor shared and how large they are, a build-cache prune removes them, a second listing
// checks the result: a prune after which nothing of what it was to free is gone is answered
// partial, verificationFailed, with the records still listed as failed items.
#include "core/cleanup/cleaners/external_command.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>

namespace quillfern::core::cleanup::cleaners::docker_build_cache {

inline constexpr std::string_view log_target = "quillfern_core::cleanup::cleaners::docker_build_cache";

enum class DockerCleanError : std::uint8_t { Cancelled, ExecutableChanged, CommandUnavailable, NonZeroExit, InvalidOutput };
// "Cancelled", "ExecutableChanged", "CommandUnavailable", "NonZeroExit", "InvalidOutput".
std::string_view error_name(DockerCleanError error);

// A size text of the listing ("512B", "1.5kB", "2.25GiB") in bytes, or none when refused.
std::optional<std::uint64_t> parse_size(std::string_view text);

struct Measurement {
    std::uint64_t bytes = 0;  // reclaimable records' sizes
    std::uint64_t items = 0;  // reclaimable records
    bool operator==(const Measurement&) const = default;
};
// The reclaimable build cache of a listing (duplicate keys refused), or InvalidOutput.
std::expected<Measurement, DockerCleanError> measure_listing(std::string_view listing);

const ExternalCommandCleaner& cleaner();

}  // namespace quillfern::core::cleanup::cleaners::docker_build_cache
