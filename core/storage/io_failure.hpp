#pragma once
// An I/O-style failure of the storage code: either a system error as the file system reported it
// (its Windows code), or a failure the program raised itself with a category and a text
// (cancellations are Interrupted, refusals Other, malformed native records InvalidData).
#include "core/shared/error.hpp"

#include <expected>
#include <string>
#include <string_view>

namespace quillfern::core::storage {

struct IoFailure {
    shared::IoError error;
    std::string message;  // empty for a system error: its text is the system's

    static IoFailure system(shared::IoError error) { return IoFailure{error, {}}; }
    static IoFailure raised(shared::IoCategory category, std::string message) {
        return IoFailure{shared::IoError::built(category), std::move(message)};
    }

    shared::IoCategory category() const { return error.category(); }
    std::string_view category_name() const { return shared::io_category_name(category()); }
    // The system's text ("Access is denied. (os error 5)") or the raised message.
    std::string text() const;
    // "Some(5)" for a system error, "None" for a raised one (the os_error= log value).
    std::string os_error_log_value() const;
};

template <typename T>
using IoFailureResult = std::expected<T, IoFailure>;

inline std::unexpected<IoFailure> system_failure(const shared::IoError& error) {
    return std::unexpected(IoFailure::system(error));
}
inline std::unexpected<IoFailure> raised_failure(shared::IoCategory category, std::string message) {
    return std::unexpected(IoFailure::raised(category, std::move(message)));
}

}  // namespace quillfern::core::storage
