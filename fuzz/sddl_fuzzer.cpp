// Feeds arbitrary text to the SDDL reader and checks each descriptor it accepts: well-formed SIDs,
// and an access check that grants no more than was asked for.
#include "platform/win32/emulated/sddl.hpp"

#include <cstdint>
#include <cstdlib>
#include <string_view>

namespace emulated = quillfern::platform::win32::emulated;
namespace win32 = quillfern::platform::win32;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto reading = emulated::parse_sddl(text);
    if (!reading.descriptor) {
        if (reading.error < 1336 || reading.error > 1338) std::abort();
        return 0;
    }
    const auto& descriptor = reading.descriptor;
    for (const auto& ace : descriptor->dacl)
        if (!ace.sid.starts_with("S-1-")) std::abort();
    const std::vector<std::string> sids{"S-1-5-21-1", "S-1-1-0", "S-1-5-11"};
    auto verdict = emulated::evaluate_access(*descriptor, sids, win32::file_generic_write, win32::file_generic_mapping);
    if ((verdict.granted_access & ~win32::file_generic_write) != 0) std::abort();
    if (verdict.access_status != (verdict.granted_access == win32::file_generic_write)) std::abort();
    return 0;
}
