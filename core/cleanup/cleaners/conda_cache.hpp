#pragma once
// The conda package cache: measured and cleaned by conda itself ("conda clean" of the index
// cache, the package tarballs and the log files), first as a dry run with JSON output, then for
// real, then once more as a dry run to check the result.
#include "core/cleanup/cleaners/external_command.hpp"

#include <cstdint>
#include <expected>
#include <string_view>

namespace quillfern::core::cleanup::cleaners::conda_cache {

inline constexpr std::string_view log_target = "quillfern_core::cleanup::cleaners::conda_cache";

enum class CondaCleanError : std::uint8_t { Cancelled, ExecutableChanged, CommandUnavailable, NonZeroExit, InvalidOutput };
// "Cancelled", "ExecutableChanged", "CommandUnavailable", "NonZeroExit", "InvalidOutput".
std::string_view error_name(CondaCleanError error);

struct Measurement {
    std::uint64_t bytes = 0;  // the package tarballs' sizes
    std::uint64_t items = 0;  // tarballs, index-cache files and log files
    bool operator==(const Measurement&) const = default;
};

// The measurement of conda's JSON report: InvalidOutput for anything but a well-formed report
// (duplicate keys refused) whose `success` is true and whose tarball sizes add up to its total.
std::expected<Measurement, CondaCleanError> measure_report(std::string_view report);

// The cleaner of the registry.
const ExternalCommandCleaner& cleaner();

}  // namespace quillfern::core::cleanup::cleaners::conda_cache
