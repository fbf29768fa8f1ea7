/*
 * Turns a list of icon requests into images and a table saying which request uses which image.
 * Requests are first reduced to icon sources and grouped by icon key, so a hundred PDF files cost
 * one lookup. Each group is then answered from the cache or, on a miss, by the shell renderer,
 * whose image is checked before it is stored and returned. A group without an image is left out of
 * the result, and the caller has to supply its own fallback.
 */
#include "platform/file_icon/file_icons.hpp"

#include "core/filesystem/windows_path.hpp"
#include "core/shared/digest.hpp"
#include "core/shared/unicode.hpp"
#include "platform/file_icon/cache.hpp"
#include "platform/file_icon/png.hpp"

#include <algorithm>
#include <array>
#include <map>

namespace quillfern::platform::file_icon {

namespace fs = core::filesystem;

namespace {

// Extensions of items that carry an icon of their own.
constexpr std::array own_icon_extensions{std::string_view("app"),    std::string_view("exe"),    std::string_view("ico"),
                                         std::string_view("lnk"),    std::string_view("url"),    std::string_view("icns"),
                                         std::string_view("appex"),  std::string_view("bundle"), std::string_view("plugin"),
                                         std::string_view("prefpane")};

// Gives nothing for an empty path or one that ends in something other than a normal component,
// such as a bare drive root. The name is returned as its own string because the parsed path ends
// with this function.
std::optional<std::string> last_normal_name(std::string_view path) {
    const fs::WindowsPath parsed{std::string(path)};
    const auto components = parsed.components();
    if (components.empty() || components.back().kind != fs::ComponentKind::Normal) return std::nullopt;
    return std::string(components.back().text);
}

IconSource path_source(const FileIconRequest& request) { return IconSource::of_path(path_icon_key(request.path), request.path); }

// "pdf" gives the key "ext:pdf". An empty extension, from a name ending in a dot, gives "ext:" and
// stays distinct from no extension, which uses the plain file key.
IconSource type_source(const std::optional<std::string>& extension) {
    if (!extension) return IconSource::generic(std::string(file_icon_key));
    return IconSource::generic("ext:" + *extension, *extension);
}

}  // namespace

std::optional<std::string> path_extension(std::string_view path) {
    auto name = last_normal_name(path);
    // Without the test for "..", its second dot would be found at index 1 and the name would count
    // as having an empty extension.
    if (!name || *name == "..") return std::nullopt;
    auto dot = name->rfind('.');
    // A dot at index 0 marks a name such as ".gitignore", which has no extension. "archive.tar.GZ"
    // has its last dot at index 11 and gives "gz".
    if (dot == std::string::npos || dot == 0) return std::nullopt;
    return core::shared::unicode::ascii_lower(std::string_view(*name).substr(dot + 1));
}

bool is_windows_absolute(std::string_view path) { return fs::WindowsPath(std::string(path)).is_absolute(); }

// The digest covers the path exactly as written, so two spellings of one path that differ in case
// get separate keys.
std::string path_icon_key(std::string_view path) { return "path:" + core::shared::hex_lower(core::shared::blake3(path)); }

// The explicit modes are settled first and need no disk access. Automatic mode then goes from the
// most specific reason for an own icon to the most general: no usable name, an extension from the
// list, a folder with desktop.ini, and last the type.
IconSource choose_icon_source(fs::FileSystem& files, const FileIconRequest& request) {
    const auto extension = path_extension(request.path);
    switch (request.mode) {
        case FileIconMode::Path: return path_source(request);
        case FileIconMode::Generic:
            if (request.kind == FileIconItemKind::Directory) return IconSource::generic(std::string(folder_icon_key));
            return type_source(extension);
        case FileIconMode::Automatic: break;
    }
    auto name = last_normal_name(request.path);
    if (!name || *name == "..") return path_source(request);
    // Tested before the item kind, so a folder named "Tool.app" is also treated as having its own
    // icon, without a look for desktop.ini.
    if (extension && std::ranges::find(own_icon_extensions, *extension) != own_icon_extensions.end()) return path_source(request);
    if (request.kind == FileIconItemKind::Directory) {
        const fs::WindowsPath desktop_ini = fs::WindowsPath(request.path).join("desktop.ini");
        if (auto opened = files.create_file(desktop_ini, fs::OpenRequest::following_links())) {
            // A directory named "desktop.ini" does not count. If the file cannot be opened or
            // queried, the folder gets the shared folder icon.
            if (auto information = files.file_information(*opened); information && !information->is_directory())
                return path_source(request);
        }
        return IconSource::generic(std::string(folder_icon_key));
    }
    return type_source(extension);
}

FileIconResolution resolve_file_icons(win32::Shell& shell, fs::FileSystem& files, const std::vector<FileIconRequest>& requests,
                                      const std::optional<std::filesystem::path>& cache_directory) {
    FileIconResolution out;
    const auto directory = cache::maintain(cache_directory);

    struct Group {
        IconSource source;
        std::vector<const FileIconRequest*> requests;
    };
    std::vector<Group> groups;
    std::map<std::string, std::size_t, std::less<>> group_of_key;
    std::vector<const FileIconRequest*> taken;
    // The limit applies before duplicates are dropped: of 130 requests the last two are ignored
    // even if the first 128 are all equal.
    const std::size_t used = std::min(requests.size(), request_limit);
    for (std::size_t i = 0; i < used; ++i) {
        const FileIconRequest& request = requests[i];
        // A linear search is enough because at most 128 requests are compared. The pointers refer
        // to the caller's vector, which must not change during the call.
        if (std::ranges::any_of(taken, [&](const FileIconRequest* seen) { return *seen == request; })) continue;
        taken.push_back(&request);
        if (!is_windows_absolute(request.path)) continue;
        IconSource source = choose_icon_source(files, request);
        // The index is reserved before the group exists: a new key gets groups.size(), which is
        // where push_back then puts it. For pdf, txt, pdf the indexes are 0, 1 and 0 again, so the
        // third request joins the first group.
        auto [slot, inserted] = group_of_key.try_emplace(source.icon_key, groups.size());
        if (inserted) groups.push_back(Group{std::move(source), {}});
        groups[slot->second].requests.push_back(&request);
    }

    // Counts groups, not requests. Every group adds to either cache_hits or system_lookups below,
    // so those two sum to this number.
    out.identities = groups.size();
    for (const Group& group : groups) {
        const auto fingerprint = windows::association_fingerprint(shell, files, group.source);
        auto cached = cache::cache_key(directory, files, group.source, fingerprint);
        std::optional<std::vector<std::uint8_t>> image;
        if (cached.png) {
            ++out.cache_hits;
            image = std::move(cached.png);
        } else {
            ++out.system_lookups;
            auto rendered = windows::render_shell_icon_png(shell, group.source);
            // Applies the cache's size limit and structural check to fresh images too, so an image
            // is returned under the same conditions whether it was cached or not. Failure to store
            // it does not withhold it from the caller.
            if (rendered && rendered->size() <= cache::largest_entry && passes_structural_check(*rendered)) {
                cache::store(directory, cached.key, *rendered);
                image = std::move(rendered);
            }
        }
        // Skips both the asset and the assignments, so no assignment refers to an icon key without
        // an image.
        if (!image) continue;
        out.assets.push_back({group.source.icon_key, std::move(*image)});
        for (const FileIconRequest* request : group.requests)
            out.assignments.push_back({request->path, request->kind, request->mode, group.source.icon_key});
    }
    return out;
}

}  // namespace quillfern::platform::file_icon
