#pragma once
// The identity of an executable file as the controlled runner pins it: where the file is and what
// it was when it was located, so a program replaced, moved or modified before it is started (or
// before an uninstaller that recorded it runs) is noticed. Identities are compared only as wholes.
#include "core/filesystem/windows_path.hpp"

#include <cstdint>
#include <optional>

namespace quillfern::core::shared {

// Nanoseconds since 1970-01-01 UTC.
using UnixNanoseconds = unsigned __int128;

struct ExecutableIdentity {
    filesystem::WindowsPath path;             // canonical: final, link-resolved, extended-length (\\?\C:\...)
    std::optional<UnixNanoseconds> modified;  // last write; absent before 1970
    std::optional<UnixNanoseconds> created;   // creation; absent before 1970
    std::uint64_t size = 0;
    std::uint64_t file_index = 0;
    std::uint32_t volume_serial_number = 0;

    bool operator==(const ExecutableIdentity&) const = default;
};

}  // namespace quillfern::core::shared
