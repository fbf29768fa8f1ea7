#pragma once
// Named events of the emulated machine. Each event is a file in the machine's event folder (the
// document's path followed by ".events", or "quillfern-events" in the user's cache folder for the
// default machine), created owner-only (0700) and refused (5) when it is a link, belongs to
// another user or can be reached by group or others. The file's name is the BLAKE3 digest of the
// event name, so no name text reaches the disk. Creating is an exclusive create (183 when the
// file exists); opening finds the file (2 when none); setting writes one marker byte; a wait reads
// the marker through the handle's own descriptor, polling every 5 ms while it waits. The handle
// that created an event removes its file when closed: the name is gone, while handles opened
// before go on seeing the object, as on Windows while they hold it.
//
// Faults by call name, subject the event name: "create_event", "open_event", "set_event",
// "wait_event".
#include "platform/win32/emulated/emulated_files.hpp"
#include "platform/win32/named_events.hpp"

#include <filesystem>
#include <memory>

namespace quillfern::platform::win32::emulated {

class EmulatedNamedEvents final : public NamedEvents {
public:
    explicit EmulatedNamedEvents(std::shared_ptr<EmulatedFileSystem> files);

    IoResult<std::unique_ptr<EventHandle>> create_event(std::string_view name) override;
    IoResult<std::unique_ptr<EventHandle>> open_event(std::string_view name, std::uint32_t access) override;

    // The folder of this machine's events.
    std::filesystem::path folder() const;

private:
    IoResult<std::filesystem::path> event_file(std::string_view name) const;
    std::shared_ptr<EmulatedFileSystem> files_;
};

}  // namespace quillfern::platform::win32::emulated
