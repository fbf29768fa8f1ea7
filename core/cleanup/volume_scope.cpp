/*
 * Matches requested mount points against the platform's current list of local volumes. resolve
 * checks the number of requests before it asks for that list, then takes the requests in order and
 * gives up at the first blank or unlisted one, so a caller gets the full selection or an error.
 * Successes and refusals are logged with counts and reason words, not with the mount points.
 */
#include "core/cleanup/volume_scope.hpp"

#include "core/filesystem/path_identity.hpp"
#include "core/shared/log.hpp"
#include "core/shared/unicode.hpp"

#include <algorithm>
#include <array>

namespace quillfern::core::cleanup::volume_scope {

namespace {

constexpr std::string_view log_target = "quillfern_core::cleanup::volume_scope";

using filesystem::LocalVolume;
using filesystem::StorageDeviceClass;
using filesystem::path_identity::paths_equal;

// The matched count covers what was accepted before the failing request, duplicates merged: if two
// requests name one volume and a third is blank, requested is 3 and matched is 1.
shared::Result<std::vector<std::string>> refuse(std::string_view operation, std::string_view reason, std::size_t requested,
                                                std::size_t matched, std::string_view text) {
    log::warn(log_target, "cleanup_selected_volume_scope_rejected operation={} reason={} requested_count={} matched_count={}",
              operation, reason, requested, matched);
    return shared::fail(shared::CoreErrorCode::InvalidInput, std::string(text));
}

void log_resolved(std::string_view operation, std::size_t requested, const std::vector<std::string>& selected,
                  const std::vector<LocalVolume>& volumes) {
    // The enumerator's value is the index, so each class must stay below 5 and the log line must
    // name the counts in the same order. A further class needs both extended.
    std::array<std::size_t, 5> by_class{};  // in StorageDeviceClass order
    for (const auto& mount_point : selected) {
        auto volume = std::ranges::find_if(volumes, [&](const LocalVolume& v) { return paths_equal(v.mount_point, mount_point); });
        if (volume != volumes.end()) ++by_class[static_cast<std::size_t>(volume->device_class)];
    }
    log::info(log_target,
              "cleanup_selected_volume_scope_resolved operation={} requested_count={} selected_count={} solid_state_count={} "
              "rotational_count={} removable_count={} network_count={} unknown_count={}",
              operation, requested, selected.size(), by_class[0], by_class[1], by_class[2], by_class[3], by_class[4]);
}

}  // namespace

std::string_view operation_word(VolumeScopeOperation operation) {
    return operation == VolumeScopeOperation::Scan ? "scan" : "cleanup";
}

shared::Result<std::vector<std::string>> resolve(const std::vector<std::string>& requested, VolumeScopeOperation operation,
                                                 const core::filesystem::FilesystemPort& platform) {
    const std::string_view word = operation_word(operation);
    // The limit applies before duplicates are merged: 33 requests for one volume are refused,
    // while 32 of them give a single mount point.
    if (requested.empty() || requested.size() > max_selected_volumes) {
        log::warn(log_target,
                  "cleanup_selected_volume_scope_rejected operation={} reason=invalidCount requested_count={} maximum_count={}",
                  word, requested.size(), max_selected_volumes);
        return shared::fail(shared::CoreErrorCode::InvalidInput, "the cleanup scan must select a supported number of volumes");
    }
    auto volumes = platform.list_local_volumes();
    if (!volumes) {
        log::warn(log_target, "cleanup_selected_volume_inventory_failed operation={} requested_count={} error_digest={}", word,
                  requested.size(), log::error_digest(volumes.error().message));
        return std::unexpected(shared::operation::core_error_from_platform(std::move(volumes.error())));
    }
    std::vector<std::string> selected;
    for (const auto& request : requested) {
        const std::string_view trimmed = shared::unicode::trim_white_space(request);
        if (trimmed.empty()) {
            return refuse(word, "emptyMountPoint", requested.size(), selected.size(),
                          "the cleanup scan contains an empty volume mount point");
        }
        const filesystem::WindowsPath wanted(trimmed);
        auto volume = std::ranges::find_if(*volumes, [&](const LocalVolume& v) { return paths_equal(v.mount_point, wanted); });
        if (volume == volumes->end()) {
            return refuse(word, "unavailable", requested.size(), selected.size(), "a selected cleanup volume is no longer available");
        }
        const bool already = std::ranges::any_of(selected, [&](const std::string& s) { return paths_equal(s, volume->mount_point); });
        // The inventory's spelling is what gets stored and compared, so two requests spelled
        // differently for one volume meet here. The second finds the mount point already selected
        // and adds nothing, which is not an error.
        if (!already) selected.push_back(volume->mount_point);
    }
    log_resolved(word, requested.size(), selected, *volumes);
    return selected;
}

}  // namespace quillfern::core::cleanup::volume_scope
