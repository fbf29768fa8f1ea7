/*
 * Chooses the picture file that represents a requested application path, and the background colour
 * that goes with it. select_icon_source gathers candidates, either variants lying next to an image
 * or pictures found below a directory, ranks them with candidate_rank and takes the one that sorts
 * first; without variants a plain file stands for itself. manifest_background then searches
 * upwards from the chosen file for an AppxManifest.xml. Disk access goes through the FileSystem
 * passed in, and no state is kept between calls. What cannot be opened or listed is treated as
 * absent.
 */
#include "app/services/application_icon/icon_sources.hpp"

#include "core/shared/unicode.hpp"

#include <algorithm>
#include <array>

namespace quillfern::app::services::application_icon {

namespace fs = core::filesystem;
using core::shared::unicode::ascii_lower;

namespace {

struct Facts {
    bool exists = false;
    bool directory = false;
    std::uint64_t size = 0;
};

// What the path leads to (links followed).
Facts facts_of(FileSystem& files, const WindowsPath& path) {
    auto opened = files.create_file(path, fs::OpenRequest::following_links());
    if (!opened) return {};
    auto information = files.file_information(*opened);
    if (!information) return {};
    return {true, information->is_directory(), information->size};
}

bool is_file(FileSystem& files, const WindowsPath& path) {
    Facts facts = facts_of(files, path);
    return facts.exists && !facts.directory;
}

// The facts of a listed entry: from the listing, unless it is a link (then what it leads to).
Facts facts_of_entry(FileSystem& files, const WindowsPath& path, const fs::FindData& entry) {
    // The listing describes the link and not its target, so a link has to be opened; other entries
    // are answered without that extra open.
    if (entry.attributes & fs::file_attribute::reparse_point) return facts_of(files, path);
    return {true, (entry.attributes & fs::file_attribute::directory) != 0, entry.size};
}

// Stem and extension as a file name splits at its last dot (a leading dot starts no extension).
struct NameParts {
    std::string stem;
    std::optional<std::string> extension;
};
// "Logo.scale-200.png" gives "Logo.scale-200" and "png", while ".png" is all stem. A name ending
// in a dot has an extension that is present but empty.
NameParts split_name(std::string_view name) {
    auto dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return {std::string(name), std::nullopt};
    return {std::string(name.substr(0, dot)), std::string(name.substr(dot + 1))};
}

std::string lower_extension(const WindowsPath& path) {
    auto name = path.file_name();
    if (!name) return {};
    return ascii_lower(split_name(*name).extension.value_or(""));
}

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

// The best candidate after a stable sort by rank.
std::optional<WindowsPath> best_of(FileSystem& files, const std::vector<WindowsPath>& candidates) {
    if (candidates.empty()) return std::nullopt;
    std::vector<std::pair<CandidateRank, std::size_t>> ranked;
    // Ranking opens the file, so it is done once per candidate here and not inside the comparison.
    // The index leads back to the path, and equal ranks keep the order in which the candidates
    // were found.
    for (std::size_t i = 0; i < candidates.size(); ++i) ranked.emplace_back(candidate_rank(files, candidates[i]), i);
    std::stable_sort(ranked.begin(), ranked.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    return candidates[ranked.front().second];
}

// The UTF-8 length of a white-space character at `at`, or 0.
std::size_t white_space_at(std::string_view text, std::size_t at) {
    // The caller must pass a position inside the text, since this byte is read unchecked.
    const unsigned char c = static_cast<unsigned char>(text[at]);
    if (c == ' ' || (c >= 0x09 && c <= 0x0D)) return 1;
    if (c < 0x80) return 0;
    // Bytes past the end read as 0, which matches no case below, so a cut-off sequence does not
    // count as white space. For example, E2 80 AF is U+202F and gives 3, while E2 80 at the end of
    // the text gives 0.
    auto next = [&](std::size_t i) { return at + i < text.size() ? static_cast<unsigned char>(text[at + i]) : 0; };
    if (c == 0xC2 && (next(1) == 0x85 || next(1) == 0xA0)) return 2;
    if (c == 0xE1 && next(1) == 0x9A && next(2) == 0x80) return 3;
    if (c == 0xE2 && next(1) == 0x80 && ((next(2) >= 0x80 && next(2) <= 0x8A) || next(2) == 0xA8 || next(2) == 0xA9 || next(2) == 0xAF)) return 3;
    if (c == 0xE2 && next(1) == 0x81 && next(2) == 0x9F) return 3;
    if (c == 0xE3 && next(1) == 0x80 && next(2) == 0x80) return 3;
    return 0;
}

std::size_t skip_white(std::string_view text, std::size_t at) {
    while (at < text.size()) {
        const std::size_t width = white_space_at(text, at);
        if (width == 0) break;
        at += width;
    }
    return at;
}

std::string_view trim_white(std::string_view text) {
    std::size_t start = skip_white(text, 0);
    text.remove_prefix(start);
    // Trailing: walk forward and remember where the last non-space character ended.
    std::size_t end = 0;
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t width = white_space_at(text, at);
        if (width > 0) {
            at += width;
            continue;
        }
        // Continuation bytes are passed over together with their lead byte, so end falls behind a
        // whole character. Text made only of white space never gets here and is trimmed to
        // nothing.
        ++at;
        while (at < text.size() && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) ++at;
        end = at;
    }
    return text.substr(0, end);
}

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

bool acceptable_background(std::string_view value) {
    if (ascii_lower(value) == "transparent") return true;
    // The accepted lengths are "#" with 6 or 8 hexadecimal digits. This check also rules out the
    // empty string before value[0] is read.
    if (value.size() != 7 && value.size() != 9) return false;
    return value[0] == '#' && std::all_of(value.begin() + 1, value.end(), is_hex);
}

std::optional<std::string> read_small_text(FileSystem& files, const WindowsPath& path) {
    auto opened = files.create_file(path, fs::OpenRequest::read_data());
    if (!opened) return std::nullopt;
    auto information = files.file_information(*opened);
    if (!information || information->is_directory() || information->size > largest_manifest) return std::nullopt;
    std::string text;
    std::array<std::byte, 16384> chunk;
    for (;;) {
        auto read = files.read_file(*opened, chunk);
        if (!read) return std::nullopt;
        if (*read == 0) break;
        text.append(reinterpret_cast<const char*>(chunk.data()), *read);
        // The size reported above may be out of date if the file grows while it is read, so the
        // limit is applied again to the bytes received.
        if (text.size() > largest_manifest) return std::nullopt;
    }
    if (!core::shared::unicode::is_valid_utf8(text)) return std::nullopt;
    return text;
}

}  // namespace

std::vector<WindowsPath> find_asset_variants(FileSystem& files, const WindowsPath& path) {
    std::vector<WindowsPath> found;
    auto parent = path.parent();
    auto name = path.file_name();
    if (!parent || !name) return found;
    const NameParts requested = split_name(*name);
    // The dot keeps the requested file itself out: for "Logo.png" the prefix is "logo.", which
    // matches the stem "Logo.scale-200" but neither "Logo" nor "Logo2.scale-200".
    const std::string prefix = ascii_lower(requested.stem) + ".";
    const std::string extension = ascii_lower(requested.extension.value_or(""));
    auto directory = files.create_file(*parent, fs::OpenRequest::following_links());
    if (!directory) return found;
    auto entries = files.list_directory_batch(*directory, directory_entry_limit);
    if (!entries) return found;
    for (const auto& entry : *entries) {
        const NameParts parts = split_name(entry.name);
        if (!parts.extension || ascii_lower(*parts.extension) != extension) continue;
        if (!ascii_lower(parts.stem).starts_with(prefix)) continue;
        const WindowsPath candidate = parent->join(WindowsPath(entry.name));
        Facts facts = facts_of_entry(files, candidate, entry);
        if (facts.exists && !facts.directory) found.push_back(candidate);
    }
    return found;
}

std::vector<WindowsPath> find_icon_in_directory(FileSystem& files, const WindowsPath& root) {
    std::vector<WindowsPath> found;
    // Directories still to be listed, each with its depth below the root. The last one added is
    // taken first.
    std::vector<std::pair<WindowsPath, int>> stack{{root, 0}};
    std::size_t seen = 0;
    while (!stack.empty()) {
        auto [directory, depth] = std::move(stack.back());
        stack.pop_back();
        auto opened = files.create_file(directory, fs::OpenRequest::following_links());
        if (!opened) continue;
        auto entries = files.list_directory(*opened);
        if (!entries) continue;
        for (const auto& entry : *entries) {
            // The count runs across all directories and includes entries that are later rejected.
            // Reaching the limit is not a failure; the candidates found so far are returned.
            if (++seen > directory_entry_limit) return found;
            const WindowsPath child = directory.join(WindowsPath(entry.name));
            Facts facts = facts_of_entry(files, child, entry);
            if (!facts.exists) continue;
            if (facts.directory) {
                // The root has depth 0, so it, its children and its grandchildren are listed.
                // Since linked directories are followed, this bound also ends a link that leads
                // back to a parent.
                if (depth < 2) stack.emplace_back(child, depth + 1);
                continue;
            }
            const std::string extension = lower_extension(child);
            if (extension == "png" || extension == "ico" || extension == "exe") found.push_back(child);
        }
    }
    return found;
}

CandidateRank candidate_rank(FileSystem& files, const WindowsPath& path) {
    CandidateRank rank;
    rank.name = ascii_lower(path.file_name().value_or(""));
    const std::string extension = lower_extension(path);
    const std::string_view name = rank.name;
    const bool target_256 = contains(name, "targetsize-256") || contains(name, "targetsize_256");
    // The first matching test decides, so the order matters. "square44x44logo.png" must be caught
    // before the general "logo" test and gets 8 instead of 5, while
    // "square44x44logo.scale-200.png" has already received 3.
    if (target_256 && !contains(name, "altform-")) rank.tier = 0;
    else if (target_256 && contains(name, "altform-lightunplated")) rank.tier = 1;
    else if (target_256) rank.tier = 2;
    else if (contains(name, "scale-400") || contains(name, "scale-200")) rank.tier = 3;
    else if (extension == "ico") rank.tier = 4;
    else if (contains(name, "square44x44logo")) rank.tier = 8;
    else if (contains(name, "logo") || contains(name, "icon")) rank.tier = 5;
    else if (name.ends_with(".exe")) rank.tier = 6;
    else rank.tier = 7;
    Facts facts = facts_of(files, path);
    rank.size = facts.exists ? facts.size : 0;
    return rank;
}

std::optional<std::string> background_of_manifest_text(std::string_view text) {
    // Positions found in the lowered copy are used in the original text, so lowering must keep
    // each byte in its place. The value is cut from the original and keeps its case.
    const std::string lowered = ascii_lower(text);
    constexpr std::string_view attribute = "backgroundcolor";
    std::size_t from = 0;
    for (;;) {
        const std::size_t found = lowered.find(attribute, from);
        if (found == std::string::npos) return std::nullopt;
        std::size_t at = skip_white(text, found + attribute.size());
        if (at >= text.size() || text[at] != '=') return std::nullopt;
        at = skip_white(text, at + 1);
        if (at >= text.size()) return std::nullopt;
        const char quote = text[at];
        // Without a quote this is not a usable attribute, and the search goes on behind the name.
        // Once a quoted value is found it settles the matter: BackgroundColor = " #1A2B3C " yields
        // "#1A2B3C", and an unacceptable value yields nothing, even if another attribute follows.
        if (quote != '"' && quote != '\'') {
            from = found + attribute.size();
            continue;
        }
        const std::size_t close = text.find(quote, at + 1);
        if (close == std::string_view::npos) return std::nullopt;
        const std::string_view value = trim_white(text.substr(at + 1, close - at - 1));
        if (!acceptable_background(value)) return std::nullopt;
        return std::string(value);
    }
}

std::optional<std::string> manifest_background(FileSystem& files, const WindowsPath& chosen) {
    const std::string name = ascii_lower(chosen.file_name().value_or(""));
    // Unplated variants get no background. Both tests are needed because "altform-lightunplated"
    // does not contain "altform-unplated".
    if (contains(name, "altform-unplated") || contains(name, "altform-lightunplated")) return std::nullopt;
    std::optional<WindowsPath> directory = chosen.parent();
    // Looks in the file's own directory and at most three above it. The nearest manifest decides:
    // if it cannot be read or names no acceptable colour, the search does not continue upwards.
    for (int level = 0; level < 4 && directory; ++level) {
        const WindowsPath manifest = directory->join("AppxManifest.xml");
        if (is_file(files, manifest)) {
            auto text = read_small_text(files, manifest);
            if (!text) return std::nullopt;
            return background_of_manifest_text(*text);
        }
        directory = directory->parent();
    }
    return std::nullopt;
}

std::optional<ApplicationIconSource> select_icon_source(FileSystem& files, const std::string& requested) {
    const WindowsPath path(requested);
    std::optional<WindowsPath> chosen;
    auto name = path.file_name();
    if (path.parent() && name) {
        const std::string extension = lower_extension(path);
        // Variants are looked up before the requested path itself is examined, so one can be
        // chosen even when the plain file does not exist. With no variants best_of returns nothing
        // and the next step tries the path as given.
        if (extension == "png" || extension == "jpg" || extension == "jpeg") chosen = best_of(files, find_asset_variants(files, path));
    }
    if (!chosen) {
        Facts facts = facts_of(files, path);
        if (facts.exists && !facts.directory) chosen = path;
        else if (facts.exists) chosen = best_of(files, find_icon_in_directory(files, path));
    }
    if (!chosen) return std::nullopt;
    // A missing background does not reject the source; only the lack of a chosen file does.
    return ApplicationIconSource{*chosen, manifest_background(files, *chosen)};
}

}  // namespace quillfern::app::services::application_icon
