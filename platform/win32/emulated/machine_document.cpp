#include "platform/win32/emulated/machine_document.hpp"

#include "core/shared/host_files.hpp"
#include "core/shared/operation/lock_files.hpp"
#include "core/shared/unique_fd.hpp"
#include "platform/win32/emulated/host_io.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/file.h>

namespace quillfern::platform::win32::emulated {

using core::shared::PlatformErrorKind;

MachineDocument::MachineDocument(std::optional<std::filesystem::path> path, nlohmann::json in_memory)
    : path_(std::move(path)), memory_(std::move(in_memory)) {}

PlatformResult<nlohmann::json> parse_machine_document(std::string_view text) {
    nlohmann::json document = nlohmann::json::parse(text, nullptr, false);
    if (document.is_discarded() || !document.is_object())
        return std::unexpected(PlatformError::make(PlatformErrorKind::InvalidData,
                                                   "emulated machine document is not a JSON object"));
    return document;
}

PlatformResult<nlohmann::json> MachineDocument::read_locked() const {
    if (!path_) return memory_;
    int error = 0;
    auto text = read_host_file(*path_, &error);
    if (!text) {
        if (error == ENOENT) return nlohmann::json::object();
        return std::unexpected(PlatformError::make(
            PlatformErrorKind::Io, fmt::format("emulated machine document is unreadable: {}", std::strerror(error))));
    }
    return parse_machine_document(*text);
}

PlatformResult<nlohmann::json> MachineDocument::read() const {
    std::lock_guard lock(mutex_);
    return read_locked();
}

PlatformResult<nlohmann::json> MachineDocument::section(std::string_view name) const {
    auto document = read();
    if (!document) return std::unexpected(document.error());
    auto found = document->find(name);
    return found == document->end() ? nlohmann::json() : *found;
}

PlatformStatus MachineDocument::modify(const std::function<void(nlohmann::json&)>& change) {
    std::lock_guard lock(mutex_);
    // Every process of the machine (the application, its helpers, the stand-ins it starts) changes
    // the one document: the lock file beside it makes each read-change-write whole, so that no
    // process writes back a copy from before another's change.
    // The lock file is opened as every lock file of the application's: a link at its name is never
    // followed (nor created through), and anything but a file of its own there is kept aside.
    core::shared::UniqueFd file_lock;
    if (path_) {
        auto opened = core::shared::operation::open_lock_file(path_->string() + ".lock");
        if (!opened)
            return std::unexpected(PlatformError::make(
                PlatformErrorKind::Io, fmt::format("emulated machine document lock cannot be opened: {}", std::strerror(opened.error()))));
        file_lock = std::move(*opened);
        while (::flock(file_lock.get(), LOCK_EX) != 0 && errno == EINTR) {
        }
    }
    auto document = read_locked();
    if (!document) return std::unexpected(document.error());
    change(*document);
    if (!path_) {
        memory_ = std::move(*document);
        return {};
    }
    if (auto written = core::shared::host_files::write_file_atomically(*path_, document->dump(2) + "\n", machine_document_mode);
        !written)
        return std::unexpected(PlatformError::make(
            PlatformErrorKind::Io, fmt::format("emulated machine document cannot be written: {}", std::strerror(written.error().error))));
    return {};
}

PlatformStatus MachineDocument::write_section(std::string_view name, nlohmann::json value) {
    return modify([&](nlohmann::json& document) { document[std::string(name)] = std::move(value); });
}

}  // namespace quillfern::platform::win32::emulated
