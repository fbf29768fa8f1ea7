/*
 * Copies from a file's information the four facts that a later check compares to recognise the
 * file and notice changes.
 */
#include "core/storage/scanned_identity.hpp"

#include "core/filesystem/file_system.hpp"

namespace quillfern::core::storage {

ScannedIdentity scanned_identity_of(const filesystem::FileInformation& information) {
    return ScannedIdentity{information.volume_serial, information.file_index, information.change_time,
                           information.number_of_links};
}

}  // namespace quillfern::core::storage
