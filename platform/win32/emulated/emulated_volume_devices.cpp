/*
 * Answers volume-level requests from the emulated drives. Opening a volume ties a handle to a
 * drive's configuration, and the control and open-by-reference calls read that drive back from the
 * handle. Layout queries keep their position in the handle, while journals and file identities
 * come from the shared machine state. Each public call consults the fault injector before doing
 * its work; calls that take a volume handle check it first, since the fault's subject is the
 * device path stored there.
 */
#include "platform/win32/emulated/emulated_volume_devices.hpp"

#include "core/shared/unicode.hpp"
#include "platform/win32/emulated/file_layout_enumeration.hpp"
#include "platform/win32/emulated/identity_registry.hpp"

#include <fcntl.h>
#include <cctype>
#include <fmt/format.h>

namespace quillfern::platform::win32::emulated {

using core::filesystem::win32_failure;
namespace code = core::shared::win32_error;

namespace {

// What an open volume handle carries between calls.
class EmulatedVolumeState final : public VolumeDeviceState {
public:
    // Not owned: it points into the machine state, which must keep the drive in place while the
    // handle is open.
    const DriveConfig* drive = nullptr;
    // Null until the first layout query; afterwards it holds the place where the next page begins.
    std::unique_ptr<FileLayoutEnumeration> layout;
};

// Null for an empty handle or one with another kind of state, which callers answer with
// invalid_handle.
EmulatedVolumeState* volume_state(const VolumeHandle& volume) { return dynamic_cast<EmulatedVolumeState*>(volume.state()); }

// The letter of \\.\X: (any case).
std::optional<char> device_letter(const WindowsPath& device_path) {
    const std::string& text = device_path.text();
    // The exact length makes the indexing below valid and refuses a trailing backslash, which
    // would name the root folder and not the device.
    if (text.size() != 6 || !text.starts_with("\\\\.\\") || text[5] != ':') return std::nullopt;
    const char letter = text[4];
    if (!std::isalpha(static_cast<unsigned char>(letter))) return std::nullopt;
    return static_cast<char>(std::toupper(static_cast<unsigned char>(letter)));
}

}  // namespace

EmulatedVolumeDevices::EmulatedVolumeDevices(std::shared_ptr<MachineState> state, std::shared_ptr<EmulatedFileSystem> files)
    : state_(std::move(state)), files_(std::move(files)) {}

IoResult<VolumeHandle> EmulatedVolumeDevices::open_volume(const WindowsPath& device_path) {
    if (auto fault = state_->fault("open_volume", device_path.text())) return std::unexpected(*fault);
    auto letter = device_letter(device_path);
    if (!letter) return win32_failure(code::file_not_found);
    const DriveConfig* drive = state_->drive(*letter);
    if (!drive) return win32_failure(code::file_not_found);
    // A drive that exists but may not be opened answers access denied, unlike an unknown letter,
    // which is not found.
    if (!drive->volume_openable) return win32_failure(code::access_denied);
    auto volume = std::make_unique<EmulatedVolumeState>();
    volume->device_path = device_path;
    volume->drive = drive;
    return VolumeHandle(std::move(volume));
}

IoResult<std::size_t> EmulatedVolumeDevices::device_io_control(VolumeHandle& volume, std::uint32_t control_code,
                                                               std::span<const std::byte> input, std::span<std::byte> output) {
    EmulatedVolumeState* state = volume_state(volume);
    if (!state) return win32_failure(code::invalid_handle);
    if (auto fault = state_->fault("device_io_control", state->device_path.text())) return std::unexpected(*fault);
    constexpr std::uint32_t invalid_function = 1;
    switch (control_code) {
        case fsctl::query_file_layout: {
            if (!core::shared::unicode::ascii_iequals(state->drive->file_system, "NTFS")) return win32_failure(invalid_function);
            // The size must be checked before the flags are read out of the input.
            if (input.size() < layout_input::size) return win32_failure(code::invalid_parameter);
            const std::uint32_t flags = read_u32(input, layout_input::flags);
            // A first query or the restart flag begins a new enumeration; other calls continue the
            // stored one. The flags go in at construction, so those of a continuing call do not
            // change it.
            if ((flags & layout_input::restart) || !state->layout)
                state->layout = std::make_unique<FileLayoutEnumeration>(*files_, state->drive->letter, flags);
            return state->layout->next_page(output);
        }
        case fsctl::query_usn_journal: {
            auto journal = state_->journals.journal(*state->drive);
            // A drive for which no journal is handed out answers as if the control did not exist.
            if (!journal) return win32_failure(invalid_function);
            return journal->query(output);
        }
        case fsctl::read_usn_journal: {
            auto journal = state_->journals.journal(*state->drive);
            if (!journal) return win32_failure(invalid_function);
            return journal->read(input, output);
        }
        default: return win32_failure(invalid_function);
    }
}

// Goes from the reference to the last known host path, then to a Windows path, and opens that.
// Paths can be reused, so the identity is compared both before and after the open.
IoResult<FileHandle> EmulatedVolumeDevices::open_file_by_id(const VolumeHandle& volume, std::uint64_t file_reference,
                                                            const OpenRequest& request) {
    EmulatedVolumeState* state = volume_state(volume);
    if (!state) return win32_failure(code::invalid_handle);
    if (auto fault = state_->fault("open_file_by_id", state->device_path.text())) return std::unexpected(*fault);
    const DriveConfig& drive = *state->drive;
    auto host = state_->identities.host_path(drive.letter, file_reference);
    if (!host) return win32_failure(code::file_not_found);
    // The entry last seen there must still be the one the reference names.
    auto st = host_stat(AT_FDCWD, *host, false);
    if (!st || file_reference_of(*st, state_->root_device(drive)) != file_reference) return win32_failure(code::file_not_found);
    auto path = files_->windows_path_of_host(*host, drive.letter);
    if (!path) return win32_failure(code::file_not_found);
    auto opened = files_->create_file(*path, request);
    // The reason of the failed open is dropped: callers see file not found even when access was
    // denied.
    if (!opened) return win32_failure(code::file_not_found);
    // The path may have come to name another entry since the check above, so the opened handle
    // itself must carry the reference.
    auto information = files_->file_information(*opened);
    if (!information || information->file_index != file_reference) return win32_failure(code::file_not_found);
    return opened;
}

IoResult<std::u16string> EmulatedVolumeDevices::volume_name_for_mount_point(const WindowsPath& root) {
    if (auto fault = state_->fault("volume_name_for_mount_point", root.text())) return std::unexpected(*fault);
    const std::string& text = root.text();
    if (text.size() != 3 || text[1] != ':' || text[2] != '\\') return win32_failure(code::invalid_parameter);
    const DriveConfig* drive = state_->drive(static_cast<char>(std::toupper(static_cast<unsigned char>(text[0]))));
    if (!drive) return win32_failure(code::file_not_found);
    // Built from the serial and the letter's character code, so drives with equal serials still
    // get different names. Serial 1234abcd on drive C (hex 43) gives
    // \\?\Volume{1234abcd-0043-4000-8000-000000000000}\.
    const std::string name = fmt::format("\\\\?\\Volume{{{:08x}-{:04x}-4000-8000-000000000000}}\\", state_->volume_serial(*drive),
                                         static_cast<unsigned>(drive->letter));
    // The result keeps the full capacity, padded with nulls, so its size is not the length of the
    // name; readers must stop at the first null.
    std::u16string buffer(volume_name_capacity, u'\0');
    const std::u16string units = core::shared::unicode::to_utf16(name);
    std::copy(units.begin(), units.end(), buffer.begin());
    return buffer;
}

}  // namespace quillfern::platform::win32::emulated
