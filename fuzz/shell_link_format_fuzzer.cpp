// Feeds arbitrary bytes to the Shell Link reader: no read outside the file, and every text it
// accepts is bounded by the bytes it was read from. Texts come out as UTF-8: an ANSI byte
// (Windows-1252) or a UTF-16 unit takes at most three bytes there.
#include "platform/win32/emulated/shell_link_format.hpp"

#include <cstdint>
#include <cstdlib>
#include <vector>

namespace emulated = quillfern::platform::win32::emulated;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::vector<std::byte> bytes(size);
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::byte>(data[i]);
    auto parsed = emulated::parse_shell_link(bytes);
    if (!parsed) return 0;
    for (const auto* text : {&parsed->link_info_path, &parsed->description, &parsed->relative_path, &parsed->working_directory,
                             &parsed->arguments, &parsed->icon_location, &parsed->environment_target})
        if (*text && (*text)->size() > 3 * size) std::abort();
    return 0;
}
