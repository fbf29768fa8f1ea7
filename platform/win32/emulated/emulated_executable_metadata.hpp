#pragma once
// Version resources and Authenticode verdicts of the emulated machine. A PE image's own version
// resource (pe_version_resource.hpp) is read from the file; for other files, and for verdicts,
// two document sections keyed by Windows path (compared as the file system compares names):
//
//   "versionInfo": {
//     "C:\\Program Files\\App\\app.exe": {
//       "productName": "App", "fileDescription": "App tray", "companyName": "Vendor",
//       "productVersion": "1.2.3",
//       "translation": [1033, 1200],     // optional; none: the resource has no translation table
//       "size": 1024                     // optional: the size GetFileVersionInfoSizeW reports
//     }
//   },
//   "signatures": {
//     "C:\\Program Files\\App\\app.exe": {
//       "blake3": "<64 hex digits of the file's content>",   // the content the signature covers
//       "result": 0                                          // optional: the verdict, default 0
//     }
//   }
//
// The file itself must exist (following links) for either answer. A file without a versionInfo
// entry has no version resource (1813). A file without a signatures entry is unsigned
// (0x800B0100); one whose content's BLAKE3 digest differs from the entry's answers 0x80096010.
// Faults: "get_file_version_info_size", "get_file_version_info", "win_verify_trust" by path.
#include "platform/win32/emulated/document_section_cache.hpp"
#include "platform/win32/emulated/machine_state.hpp"
#include "platform/win32/executable_metadata.hpp"

#include <map>
#include <memory>
#include <string>

namespace quillfern::platform::win32::emulated {

struct VersionInfoEntry {
    std::optional<std::uint32_t> size;
    std::optional<std::pair<std::uint16_t, std::uint16_t>> translation;
    std::map<std::string, std::string> strings;  // "ProductName" ... to text
};
struct SignatureEntry {
    std::string blake3;
    std::uint32_t result = 0;
};

class EmulatedExecutableMetadata final : public ExecutableMetadata {
public:
    EmulatedExecutableMetadata(std::shared_ptr<MachineState> state, std::shared_ptr<core::filesystem::FileSystem> files);

    IoResult<std::uint32_t> get_file_version_info_size(const WindowsPath& path) override;
    IoResult<VersionResource> get_file_version_info(const WindowsPath& path, std::uint32_t size) override;
    std::uint32_t win_verify_trust(const WindowsPath& path) override;

private:
    IoResult<VersionResource> resource_of(const WindowsPath& path);

    std::shared_ptr<MachineState> state_;
    std::shared_ptr<core::filesystem::FileSystem> files_;
    DocumentSectionCache<std::map<std::string, VersionInfoEntry>> versions_;
    DocumentSectionCache<std::map<std::string, SignatureEntry>> signatures_;
};

}  // namespace quillfern::platform::win32::emulated
