/*
 * Answers size queries and empties the recycle bin by working directly on the bin folders of the
 * mapped drives. Both operations first choose the drive letters, then for each drive consult the
 * fault rules, open the bin folder and list its entries through that open handle. They part ways
 * on failure: a query gives up at the first error, because a partial total would mislead, while
 * emptying goes on with the remaining drives and reports the first error it met. A drive without a
 * bin folder counts as an empty bin in both.
 */
#include "platform/win32/emulated/emulated_recycle_bin.hpp"

#include "core/filesystem/path_identity.hpp"
#include "core/shared/saturating.hpp"
#include "platform/win32/emulated/emulated_installer.hpp"
#include "platform/win32/emulated/emulated_tree_ops.hpp"
#include "platform/win32/emulated/machine_state.hpp"
#include "platform/win32/volume_caches.hpp"

#include <nlohmann/json.hpp>

#include <limits>

namespace quillfern::platform::win32::emulated {

namespace fs = core::filesystem;

namespace {

constexpr std::uint32_t error_invalid_parameter = 87;

// Accepts the marker in either case: 'R' + 32 is 'r', so $RA1B2C3.txt and $ra1b2c3.txt both match.
// The marker itself must be passed in upper case. A name shorter than two characters never
// matches, which also keeps the index in range.
bool starts_with_marker(std::string_view name, char marker) {
    return name.size() >= 2 && name[0] == '$' && (name[1] == marker || name[1] == static_cast<char>(marker + ('a' - 'A')));
}

std::string root_text(char drive) { return std::string(1, drive) + ":\\"; }

struct OpenedBin {
    fs::FileHandle folder;
    bool present = false;
};

// The bin folder opened itself; absent (not an error) when it or $Recycle.Bin does not exist.
std::expected<OpenedBin, HResult> open_bin(fs::FileSystem& files, const WindowsPath& folder) {
    // The entry is opened itself rather than what it may link to, so the reparse point test below
    // sees the link and not its target.
    auto handle = files.create_file(folder, fs::OpenRequest::entry_itself());
    if (!handle) {
        // An error without a Windows code is reported as code 1. Only the two not-found codes mean
        // an absent bin; any other failure, such as a denied access, must reach the caller.
        auto code = handle.error().windows_code.value_or(1);
        if (code == 2 || code == core::shared::win32_error::path_not_found) return OpenedBin{};
        return std::unexpected(hresult_from_win32(code));
    }
    auto info = files.file_information(*handle);
    if (!info) return std::unexpected(hresult_from_win32(info.error().windows_code.value_or(1)));
    // A bin folder that is a link or no folder at all holds nothing of the user's.
    if (!info->is_directory() || info->is_reparse_point()) return OpenedBin{};
    // The handle travels with the result, so listing, measuring and removing all work on the
    // folder that was just checked.
    return OpenedBin{std::move(*handle), true};
}

}  // namespace

EmulatedRecycleBin::EmulatedRecycleBin(std::shared_ptr<EmulatedFileSystem> files) : files_(std::move(files)) {}

// A section that is not an object, or an SID that is not a text, is passed over like a missing one
// and the next source is tried.
std::string EmulatedRecycleBin::user_sid() const {
    auto& document = files_->state()->document;
    if (auto section = document.section("recycleBin"); section && section->is_object())
        if (auto sid = section->find("userSid"); sid != section->end() && sid->is_string()) return sid->get<std::string>();
    if (auto section = document.section("installer"); section && section->is_object())
        if (auto sid = section->find("currentUserSid"); sid != section->end() && sid->is_string()) return sid->get<std::string>();
    return std::string(installer_default_user_sid);
}

WindowsPath EmulatedRecycleBin::bin_folder(char drive) const {
    return WindowsPath(root_text(drive) + "$Recycle.Bin\\" + user_sid());
}

std::vector<char> EmulatedRecycleBin::drives_of(const std::optional<WindowsPath>& root) const {
    std::vector<char> letters;
    for (const auto& drive : files_->state()->drives) {
        if (root) {
            auto letter = root->drive_letter();
            if (!letter || (*letter & ~0x20) != drive.letter) continue;
        }
        letters.push_back(drive.letter);
    }
    return letters;
}

std::expected<RecycleBinInfo, HResult> EmulatedRecycleBin::query(const std::optional<WindowsPath>& root) {
    auto letters = drives_of(root);
    // Only a root that names no mapped drive is an invalid parameter; a machine with no drives at
    // all, asked without a root, gives zero items.
    if (root && letters.empty()) return std::unexpected(hresult_from_win32(error_invalid_parameter));
    std::uint64_t size = 0;
    std::uint64_t items = 0;
    for (char letter : letters) {
        if (auto fault = files_->state()->fault("sh_query_recycle_bin", root_text(letter)))
            return std::unexpected(hresult_from_win32(fault->windows_code.value_or(1)));
        auto bin = open_bin(*files_, bin_folder(letter));
        if (!bin) return std::unexpected(bin.error());
        if (!bin->present) continue;
        auto entries = files_->list_directory(bin->folder);
        if (!entries) return std::unexpected(hresult_from_win32(entries.error().windows_code.value_or(1)));
        for (const auto& entry : *entries) {
            if (!starts_with_marker(entry.name, 'R')) continue;
            items = core::shared::saturating_add(items, 1);
            size = core::shared::saturating_add(size, measure_entry(*files_, bin->folder, entry.name).bytes);
        }
    }
    // The sums are unsigned and stop at their maximum instead of wrapping. They are cut to the
    // largest signed value here, so the casts cannot give a negative size or count.
    constexpr auto largest = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    return RecycleBinInfo{static_cast<std::int64_t>(std::min(size, largest)), static_cast<std::int64_t>(std::min(items, largest))};
}

HResult EmulatedRecycleBin::empty(const std::optional<WindowsPath>& root, std::uint32_t) {
    auto letters = drives_of(root);
    if (root && letters.empty()) return hresult_from_win32(error_invalid_parameter);
    HResult outcome = hresult::s_ok;
    for (char letter : letters) {
        if (auto fault = files_->state()->fault("sh_empty_recycle_bin", root_text(letter))) {
            // Only the first failure is kept; later ones must not overwrite it.
            if (outcome == hresult::s_ok) outcome = hresult_from_win32(fault->windows_code.value_or(1));
            continue;
        }
        auto bin = open_bin(*files_, bin_folder(letter));
        if (!bin) {
            if (outcome == hresult::s_ok) outcome = bin.error();
            continue;
        }
        if (!bin->present) continue;
        auto entries = files_->list_directory(bin->folder);
        if (!entries) {
            if (outcome == hresult::s_ok) outcome = hresult_from_win32(entries.error().windows_code.value_or(1));
            continue;
        }
        for (const auto& entry : *entries) {
            // Deletion records go together with the recycled entries, unlike in the query, which
            // counts only the latter. Other names in the folder are left alone.
            if (!starts_with_marker(entry.name, 'R') && !starts_with_marker(entry.name, 'I')) continue;
            auto removed = remove_entry(*files_, bin->folder, entry.name);
            if (removed.first_error != 0 && outcome == hresult::s_ok) outcome = hresult_from_win32(removed.first_error);
        }
    }
    return outcome;
}

}  // namespace quillfern::platform::win32::emulated
