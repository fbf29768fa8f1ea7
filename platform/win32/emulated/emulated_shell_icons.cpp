// The icon and association calls of the emulated shell (emulated_shell.hpp).
#include "core/filesystem/path_identity.hpp"
#include "core/shared/unicode.hpp"
#include "platform/win32/emulated/emulated_shell.hpp"

namespace quillfern::platform::win32::emulated {

namespace fs = core::filesystem;
using core::shared::unicode::ascii_lower;

namespace {

// The extension of the last name ("." and what follows its last dot), lower-cased; empty when the
// name has no dot after its first character.
std::string extension_key(std::string_view name) {
    // Both separators end a folder part, so dots in folder names are ignored: "C:\a.b\Read.TXT"
    // becomes "Read.TXT" and gives ".txt", while "C:\a.b\Read" gives nothing.
    auto slash = name.find_last_of("\\/");
    if (slash != std::string_view::npos) name = name.substr(slash + 1);
    auto dot = name.rfind('.');
    // A leading dot alone starts no extension: ".profile" gives an empty key, so the caller falls
    // back to the "file" icon.
    if (dot == std::string_view::npos || dot == 0) return {};
    return ascii_lower(name.substr(dot));
}

// The member of an object whose name equals `key` ignoring case (ASCII, or path keys).
const nlohmann::json* find_ignoring_case(const nlohmann::json& object, std::string_view key, bool path) {
    if (!object.is_object()) return nullptr;
    // Keys keep the spelling of the document, so both sides are normalised and the object is
    // scanned in full; the first equal key wins.
    const std::string wanted = path ? fs::path_identity::comparison_key(WindowsPath(key)) : ascii_lower(key);
    for (auto it = object.begin(); it != object.end(); ++it) {
        const std::string have = path ? fs::path_identity::comparison_key(WindowsPath(it.key())) : ascii_lower(it.key());
        // The pointer leads into `object`, so the caller must keep that object alive while using
        // it.
        if (have == wanted) return &*it;
    }
    return nullptr;
}

nlohmann::json icons_section(MachineState& state) {
    // A section that fails to load or is no object becomes an empty object, so callers can call
    // find and value on the result without further checks.
    auto section = state.document.section(section::icons);
    if (!section || !section->is_object()) return nlohmann::json::object();
    return std::move(*section);
}

}  // namespace

// Goes from the most specific entry to the most general: the item's own icon, the folder icon for
// a directory, the icon of the extension, then "file". A null value comes back when the last step
// finds nothing either.
nlohmann::json EmulatedShell::choose_icon(const nlohmann::json& icons, std::string_view name, bool directory,
                                          const std::optional<WindowsPath>& item) const {
    if (item) {
        if (auto items = icons.find("items"); items != icons.end())
            if (const auto* own = find_ignoring_case(*items, item->text(), true)) return *own;
    }
    // Directories leave before the extension is looked at, so a folder named "old.txt" gets the
    // folder icon and not the one for ".txt".
    if (directory) return icons.value("folder", nlohmann::json());
    if (std::string extension = extension_key(name); !extension.empty()) {
        if (auto types = icons.find("types"); types != icons.end())
            if (const auto* typed = find_ignoring_case(*types, extension, false)) return *typed;
    }
    return icons.value("file", nlohmann::json());
}

ShellFileIcon EmulatedShell::get_file_info_icon(std::string_view name, std::uint32_t attributes, std::uint32_t flags) {
    if (state_->faults.check("get_file_info_icon", name)) return {};
    if ((flags & shell_file_info::icon) == 0) return {};
    const nlohmann::json icons = icons_section(*state_);
    nlohmann::json chosen;
    // With this flag the name need not exist: only the directory bit of `attributes` counts, and
    // passing no item skips the "items" icons.
    if (flags & shell_file_info::use_file_attributes) {
        chosen = choose_icon(icons, name, (attributes & fs::file_attribute::directory) != 0, std::nullopt);
    } else {
        // The item itself must exist (what a link leads to counts).
        const WindowsPath item(name);
        auto opened = files_->create_file(item, fs::OpenRequest::following_links());
        if (!opened) return {};
        auto information = files_->file_information(*opened);
        if (!information) return {};
        chosen = choose_icon(icons, name, information->is_directory(), item);
    }
    IconEntry entry = read_icon_entry(chosen);
    if (entry.kind == IconEntryKind::Invalid) return {};
    // The call succeeds here but hands out handle 0, which is not entered in live_icons_ and so
    // needs no destroy_icon.
    if (entry.kind == IconEntryKind::NoIcon) return {1, 0};
    // The lock covers just the handle table; the document and file reads above run without it.
    // Handles count up from 0x10000 and are not reused after destroy_icon, so a stale handle stays
    // unknown.
    std::lock_guard lock(icons_mutex_);
    const IconHandle handle = next_icon_++;
    live_icons_.emplace(handle, std::move(entry.image));
    return {1, handle};
}

IoStatus EmulatedShell::draw_icon(IconHandle icon, int width, int height, std::span<std::uint8_t> pixels) {
    if (auto code = state_->faults.check("draw_icon")) return fs::win32_failure(*code);
    // The buffer must hold exactly four bytes per pixel: 32 by 32 needs 4096. The sign checks come
    // first because a negative size would turn into a huge unsigned one in the product.
    if (width <= 0 || height <= 0 || pixels.size() != static_cast<std::size_t>(width) * height * 4)
        return fs::win32_failure(core::shared::win32_error::invalid_parameter);
    IconImage image;
    {
        std::lock_guard lock(icons_mutex_);
        auto found = live_icons_.find(icon);
        if (found == live_icons_.end()) return fs::win32_failure(error_invalid_icon_handle);
        // The image is copied under the lock so that drawing can run without it, even if another
        // thread destroys the handle meanwhile.
        image = found->second;
    }
    if (image.draw_fails) return fs::win32_failure(error_invalid_icon_handle);
    composite_icon(image, width, height, pixels);
    return {};
}

bool EmulatedShell::destroy_icon(IconHandle icon) {
    std::lock_guard lock(icons_mutex_);
    // A handle that is unknown or already destroyed erases nothing and gives false.
    return live_icons_.erase(icon) == 1;
}

std::size_t EmulatedShell::live_icon_count() const {
    std::lock_guard lock(icons_mutex_);
    return live_icons_.size();
}

std::expected<std::string, HResult> EmulatedShell::associated_executable(std::string_view association) {
    if (auto code = state_->faults.check("associated_executable", association)) return std::unexpected(hresult_from_win32(*code));
    const nlohmann::json icons = icons_section(*state_);
    auto associations = icons.find("associations");
    // `program` points into `icons`, which therefore has to stay in scope until the text is copied
    // out below.
    const nlohmann::json* program = associations == icons.end() ? nullptr : find_ignoring_case(*associations, association, false);
    if (!program || !program->is_string() || program->get_ref<const std::string&>().empty())
        return std::unexpected(hresult_no_association);
    const WindowsPath executable(program->get<std::string>());
    auto opened = files_->create_file(executable, fs::OpenRequest::following_links());
    // A program that cannot be opened, or that turns out to be a directory, gives the same answer
    // as an extension without an association.
    if (!opened) return std::unexpected(hresult_no_association);
    auto information = files_->file_information(*opened);
    if (!information || information->is_directory()) return std::unexpected(hresult_no_association);
    return executable.text();
}

}  // namespace quillfern::platform::win32::emulated
