/*
 * Words a storage failure for messages and for logs, depending on whether it carries a Windows
 * code.
 */
#include "core/storage/io_failure.hpp"

#include "core/shared/io_error_text.hpp"

#include <fmt/format.h>

namespace quillfern::core::storage {

std::string IoFailure::text() const {
    // A raised failure with an empty message falls back to the error's text.
    if (error.windows_code || message.empty()) return shared::io_error_text(error);
    return message;
}

std::string IoFailure::os_error_log_value() const {
    return error.windows_code ? fmt::format("Some({})", *error.windows_code) : std::string("None");
}

}  // namespace quillfern::core::storage
