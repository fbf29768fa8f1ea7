#pragma once
// The stream of large-file candidates below a root: every file whose size reaches a minimum,
// handed one at a time to the finder's consumer, which reads the file's facts itself.
// StorageScanPort::scan_large_files produces it; the large-file finder consumes it.
#include "core/filesystem/windows_path.hpp"

#include <cstdint>
#include <expected>
#include <functional>
#include <string>

namespace quillfern::core::storage {

struct LargeFileStreamSummary {
    // "windows_file_layout_stream", "win32_large_fetch_resident_stream_v2" or "win32_resident_stream_v2".
    std::string strategy;
    std::uint64_t candidate_count = 0;  // accepted by the consumer; saturating
    std::uint64_t skipped_count = 0;
    std::uint64_t consumer_ms = 0;
    std::uint64_t producer_backpressure_ms = 0;
    std::uint64_t peak_in_flight_candidates = 0;
};

struct LargeFileStreamError {
    enum class Kind : std::uint8_t {
        Cancelled,
        RootEnumerationFailed,  // `message`: "scan_root_enumeration_failed error_kind=... os_error=..."
        Consumer,               // `message`: the consumer's own error, unchanged
    };
    Kind kind = Kind::Cancelled;
    std::string message;
};

// Takes one candidate path; an error ends the stream and is passed through.
using LargeFileCandidateConsumer = std::function<std::expected<void, std::string>(filesystem::WindowsPath candidate)>;
using LargeFileStreamResult = std::expected<LargeFileStreamSummary, LargeFileStreamError>;

}  // namespace quillfern::core::storage
