/*
 * Boils an entry down to the facts that tell it from another and compares two such readings. The
 * path form reads the entry through link_metadata and hands the result to the other form.
 */
#include "core/cleanup/source_identity.hpp"

#include "core/filesystem/attributes.hpp"

namespace quillfern::core::cleanup {

SourceIdentity identity_of(const filesystem::FileInformation& information) {
    namespace attr = filesystem::file_attribute;
    // A junction with attributes 0x410 has the directory bit but also the reparse bit 0x400, so it
    // gives false; 0x10 alone gives true.
    const bool plain_directory = information.is_directory() && (information.attributes & attr::refused_on_validated_paths) == 0;
    return SourceIdentity{information.volume_serial, information.file_index, information.creation_time, plain_directory, std::nullopt};
}

std::optional<SourceIdentity> identity_of(filesystem::FileSystem& files, const filesystem::WindowsPath& path) {
    auto information = filesystem::link_metadata(files, path);
    if (!information) return std::nullopt;
    return identity_of(*information);
}

bool same_entry(const SourceIdentity& scanned, const SourceIdentity& now) {
    return scanned.volume_serial == now.volume_serial && scanned.file_index == now.file_index &&
           scanned.creation_time == now.creation_time && scanned.directory == now.directory;
}

}  // namespace quillfern::core::cleanup
