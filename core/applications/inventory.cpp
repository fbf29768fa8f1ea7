/*
 * Maps an application source to its fixed text, with "unknown" for a value outside the
 * enumeration. The texts repeat the WireNames array of the header, so a new source has to be added
 * in both places.
 */
#include "core/applications/inventory.hpp"

namespace quillfern::core::applications {

std::string_view application_source_name(ApplicationSource source) {
    switch (source) {
        case ApplicationSource::MacosBundle: return "macosBundle";
        case ApplicationSource::WindowsRegistry: return "windowsRegistry";
        case ApplicationSource::WindowsMsi: return "windowsMsi";
        case ApplicationSource::WindowsAppx: return "windowsAppx";
        case ApplicationSource::Winget: return "winget";
        case ApplicationSource::Steam: return "steam";
        case ApplicationSource::Scoop: return "scoop";
        case ApplicationSource::Chocolatey: return "chocolatey";
    }
    return "unknown";
}

}  // namespace quillfern::core::applications
