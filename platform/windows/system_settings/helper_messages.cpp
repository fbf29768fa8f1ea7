/*
 * Moves helper messages between memory and disk through message_files, and turns the step at which
 * a read or write failed into a PlatformError whose text names that step.
 */
#include "platform/windows/system_settings/helper_messages.hpp"

#include "platform/windows/system_settings/helper_protocol.hpp"

namespace quillfern::platform::windows::system_settings_helper {

using core::shared::PlatformError;
using core::shared::PlatformErrorKind;

core::shared::PlatformResult<std::string> read_message(const core::filesystem::WindowsPath& path) {
    auto bytes = message_files::read_message_file(path, max_message_bytes);
    // The length is passed explicitly, so zero bytes inside the message survive; the content is
    // not parsed or checked here.
    if (bytes) return std::string(reinterpret_cast<const char*>(bytes->data()), bytes->size());
    const auto& error = bytes.error();
    switch (error.step) {
        // The size and file-kind refusals become InvalidData and leave error.io out, unlike the
        // steps below, which pass it on.
        case message_files::MessageFileStep::TooLarge:
            return std::unexpected(PlatformError::make(PlatformErrorKind::InvalidData, "system settings helper message is too large"));
        case message_files::MessageFileStep::NotPlainFile:
            // A link, junction or folder in place of the file is never followed.
            return std::unexpected(PlatformError::make(PlatformErrorKind::InvalidData, "system settings helper message is invalid"));
        case message_files::MessageFileStep::Inspect:
            return std::unexpected(PlatformError::from_io("inspect system settings helper message", error.io));
        case message_files::MessageFileStep::Read:
            return std::unexpected(PlatformError::from_io("read system settings helper message", error.io));
        // Every step without its own case is reported as an open failure, so a new MessageFileStep
        // needs a case above to be named correctly.
        default: return std::unexpected(PlatformError::from_io("open system settings helper message", error.io));
    }
}

// The bytes are only viewed, so the caller's buffer must stay alive until this returns.
core::shared::PlatformResult<message_files::MessageFile> write_message(const core::filesystem::WindowsPath& path, std::string_view bytes) {
    auto written = message_files::write_message_file(path, std::as_bytes(std::span(bytes.data(), bytes.size())));
    if (written) return std::move(*written);
    const auto& error = written.error();
    // A Flush failure misses the first test, matches the second and reads "persist"; steps other
    // than Write and Flush read "create".
    const std::string_view context = error.step == message_files::MessageFileStep::Write   ? "write system settings helper message"
                                     : error.step == message_files::MessageFileStep::Flush ? "persist system settings helper message"
                                                                                           : "create system settings helper message";
    return std::unexpected(PlatformError::from_io(context, error.io));
}

}  // namespace quillfern::platform::windows::system_settings_helper
