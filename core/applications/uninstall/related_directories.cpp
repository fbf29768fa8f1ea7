/*
 * Turns folder names and application names into comparable keys and pairs applications with the
 * folders that carry their names. Folders are collected root by root into records that hold a
 * whole-name key and word tokens, and the index maps both kinds of key to positions in that
 * collection. Matching takes the keys of one application, gathers positions from the two maps and
 * returns pointers into the collection, so the collection must outlive the index and its results
 * and stay unmodified.
 */
#include "core/applications/uninstall/related_directories.hpp"

#include "core/filesystem/file_system.hpp"
#include "core/filesystem/path_identity.hpp"
#include "core/shared/log.hpp"
#include "core/shared/unicode.hpp"
#include "core/storage/directory_aggregate.hpp"
#include "core/storage/scan_port.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <array>

namespace quillfern::core::applications::uninstall {

namespace {

// Entries must be lower case and without separators, because they are compared for equality with
// normalized keys: "update" is rejected, while "updatehelper" passes.
constexpr std::array<std::string_view, 10> generic_words{"client",  "update",   "desktop",  "manager",  "program",
                                                         "updater", "launcher", "programs", "software", "application"};

bool is_ascii_alnum(char32_t c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// Digits are left out here, unlike in is_kept, so a key such as "2024" has no letter and is not
// distinctive.
bool is_letter(char32_t c) {
    if (c < 0x80) return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC);
}

bool is_kept(char32_t c) {
    if (c < 0x80) return is_ascii_alnum(c);
    return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC) ||
           u_getIntPropertyValue(static_cast<UChar32>(c), UCHAR_NUMERIC_TYPE) != U_NT_NONE;
}

// Calls `kept(begin, end, code point)` for each kept character and `dropped()` for each other
// one (an undecodable byte included).
template <typename Kept, typename Dropped>
void walk_characters(std::string_view text, Kept kept, Dropped dropped) {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
    const auto length = static_cast<std::int32_t>(text.size());
    std::int32_t offset = 0;
    while (offset < length) {
        // U8_NEXT moves the offset past the character it decodes, so the start is saved first to
        // give the callback the byte range.
        const std::int32_t start = offset;
        UChar32 c = 0;
        U8_NEXT(bytes, offset, length, c);
        // U8_NEXT yields a negative value for an ill-formed sequence. The sign test must come
        // before the cast to char32_t, which would turn that value into a large positive number.
        if (c >= 0 && is_kept(static_cast<char32_t>(c))) kept(start, offset, static_cast<char32_t>(c));
        else dropped();
    }
}

// ASCII is lowered directly. Any other character goes through the full mapping as a substring,
// because its lower-case form may be longer than one code point: U+0130 becomes "i" plus a
// combining dot, three bytes from two.
void append_lowered(std::string& out, std::string_view text, std::int32_t begin, std::int32_t end, char32_t c) {
    if (c < 0x80) {
        out.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c));
        return;
    }
    out += shared::unicode::to_lower_full(text.substr(static_cast<std::size_t>(begin), static_cast<std::size_t>(end - begin)));
}

}  // namespace

// Dropped characters leave no gap, so "Foo-Bar 2" and "foobar2" share the key "foobar2". Text
// without a letter or digit gives an empty key.
std::string normalize_name_key(std::string_view text) {
    std::string key;
    key.reserve(text.size());
    walk_characters(
        text, [&](std::int32_t begin, std::int32_t end, char32_t c) { append_lowered(key, text, begin, end, c); }, [] {});
    return key;
}

bool is_distinctive_name_key(std::string_view key) {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(key.data());
    const auto length = static_cast<std::int32_t>(key.size());
    std::size_t characters = 0;
    bool letter = false;
    for (std::int32_t offset = 0; offset < length;) {
        UChar32 c = 0;
        U8_NEXT(bytes, offset, length, c);
        // The count goes by decoded character and not by byte: "vlc" is too short with three,
        // while three two-byte letters are also too short despite their six bytes.
        ++characters;
        if (c >= 0 && is_letter(static_cast<char32_t>(c))) letter = true;
    }
    if (characters < 4 || !letter) return false;
    return std::ranges::find(generic_words, key) == generic_words.end();
}

// Each run of kept characters forms a word and a dropped character ends it: "Acme Photo-Update"
// gives "acme" and "photo", since "update" is a generic word. A word that occurs twice is returned
// twice.
std::vector<std::string> directory_name_tokens(std::string_view name) {
    std::vector<std::string> tokens;
    std::string word;
    const auto finish_word = [&] {
        if (!word.empty() && is_distinctive_name_key(word)) tokens.push_back(word);
        word.clear();
    };
    walk_characters(
        name, [&](std::int32_t begin, std::int32_t end, char32_t c) { append_lowered(word, name, begin, end, c); },
        finish_word);
    // No dropped character need follow the last word, so it has to be closed here.
    finish_word();
    return tokens;
}

RelatedDirectory related_directory(filesystem::WindowsPath path) {
    RelatedDirectory directory;
    if (const auto name = path.file_name(); name && shared::unicode::is_valid_utf8(*name)) {
        directory.name_key = normalize_name_key(*name);
        directory.name_tokens = directory_name_tokens(*name);
    }
    // The key must be computed before the next line moves the path away.
    directory.comparison_key = filesystem::path_identity::comparison_key(path);
    directory.path = std::move(path);
    return directory;
}

std::expected<RelatedDirectoryCollection, std::string> collect_related_directories(
    const storage::StorageScanPort& scans, filesystem::FileSystem& files, std::span<const filesystem::WindowsPath> roots,
    const shared::CancellationCheck& cancelled) {
    const auto is_cancelled = [&] { return cancelled && cancelled(); };
    const auto cancellation = [] { return std::unexpected(std::string(observation_cancelled)); };
    RelatedDirectoryCollection collection;
    for (const auto& root : roots) {
        if (is_cancelled()) return cancellation();
        auto native = scans.enumerate_physical_directories(root, related_root_entry_limit, cancelled);
        if (native) {
            for (auto& path : native->directories) collection.directories.push_back(related_directory(filesystem::WindowsPath(std::move(path))));
            ++collection.native_root_count;
            continue;
        }
        // Cancellation inside the enumeration comes back as an error and must end the whole
        // collection. Without this test it would be taken for a native failure and start the plain
        // listing.
        if (native.error() == storage::directory_aggregate_cancelled || is_cancelled()) return cancellation();
        log::warn(observations_log_target, "application_observation_native_enumeration_failed error_digest={}",
                  log::error_digest(native.error()));

        ++collection.portable_fallback_count;
        auto listing = filesystem::list_directory(files, root);
        // A root that cannot be listed adds no directories and is not an error, yet it stays in
        // the fallback count.
        if (!listing) continue;
        // The limit applies to listed entries before files and links are filtered out: of 5000
        // entries, the last 904 are not looked at.
        const std::size_t taken = std::min(listing->size(), related_root_entry_limit);
        for (std::size_t index = 0; index < taken; ++index) {
            if (is_cancelled()) return cancellation();
            auto path = root.join(filesystem::WindowsPath((*listing)[index].name));
            auto metadata = filesystem::link_metadata(files, path);
            // An entry whose metadata cannot be read is left out, because nothing shows that it is
            // a physical directory.
            if (!metadata || !is_physical_directory(metadata->attributes)) continue;
            collection.directories.push_back(related_directory(std::move(path)));
        }
    }
    return collection;
}

ApplicationKeys application_keys(const ApplicationUninstallCandidate& candidate) {
    ApplicationKeys keys;
    keys.name_keys.push_back(normalize_name_key(candidate.primary_identifier));
    keys.name_keys.push_back(normalize_name_key(candidate.name));
    for (const auto& identity : candidate.source_identities) keys.name_keys.push_back(normalize_name_key(identity.identifier));
    // std::unique removes only neighbouring duplicates, so the sort has to come first.
    std::ranges::sort(keys.name_keys);
    keys.name_keys.erase(std::unique(keys.name_keys.begin(), keys.name_keys.end()), keys.name_keys.end());
    if (candidate.publisher) {
        auto publisher = normalize_name_key(*candidate.publisher);
        if (is_distinctive_name_key(publisher)) keys.publisher_key = std::move(publisher);
    }
    keys.exact_name_allowed = candidate.record_state == ApplicationUninstallRecordState::Installed;
    return keys;
}

RelatedDirectoryIndex::RelatedDirectoryIndex(const RelatedDirectoryCollection& collection) : directories_(collection.directories) {
    for (std::size_t index = 0; index < directories_.size(); ++index) {
        const auto& directory = directories_[index];
        // Directories without a name key get no entry, otherwise they would all share the empty
        // key.
        if (!directory.name_key.empty()) by_key_[directory.name_key].push_back(index);
        for (const auto& token : directory.name_tokens) {
            auto& list = by_token_[token];
            // A name can hold the same word twice, as in "Acme Acme". Positions arrive in
            // ascending order, so comparing with the last one is enough to list a directory once
            // per word.
            if (list.empty() || list.back() != index) list.push_back(index);
        }
    }
}

std::vector<const RelatedDirectory*> RelatedDirectoryIndex::match(const ApplicationKeys& keys) const {
    std::vector<std::size_t> matched;
    std::vector<const std::string*> distinctive;
    for (const auto& key : keys.name_keys)
        if (is_distinctive_name_key(key)) distinctive.push_back(&key);
    if (distinctive.empty()) return {};

    // An exact match compares the whole folder name and needs no publisher. An entry that is not
    // installed can match only through the publisher branch below.
    if (keys.exact_name_allowed)
        for (const auto* key : distinctive)
            if (auto found = by_key_.find(*key); found != by_key_.end()) matched.insert(matched.end(), found->second.begin(), found->second.end());
    if (keys.publisher_key) {
        // A directory needs the publisher's word and a name word: walk the shorter side's lists
        // (a common publisher owns many folders, a name few) and check the other side's word.
        const auto publisher = by_token_.find(*keys.publisher_key);
        if (publisher != by_token_.end()) {
            std::vector<const std::vector<std::size_t>*> named_lists;
            std::size_t named_total = 0;
            for (const auto* key : distinctive)
                if (auto found = by_token_.find(*key); found != by_token_.end()) {
                    named_lists.push_back(&found->second);
                    named_total += found->second.size();
                }
            const auto has_token = [&](std::size_t index, const std::string& token) {
                const auto& tokens = directories_[index].name_tokens;
                return std::ranges::find(tokens, token) != tokens.end();
            };
            // Both branches select the same directories. With 300 publisher folders and 2 named
            // positions, the second branch tests 2 candidates instead of 300.
            if (publisher->second.size() <= named_total) {
                for (const std::size_t index : publisher->second)
                    if (std::ranges::any_of(distinctive, [&](const std::string* key) { return has_token(index, *key); }))
                        matched.push_back(index);
            } else {
                for (const auto* list : named_lists)
                    for (const std::size_t index : *list)
                        if (has_token(index, *keys.publisher_key)) matched.push_back(index);
            }
        }
    }
    // One directory can be found by exact name and by its words, or through several name keys.
    // Duplicates are removed so that they cannot use up places under the match limit.
    std::ranges::sort(matched);
    matched.erase(std::unique(matched.begin(), matched.end()), matched.end());
    // Positions are ascending at this point, and the stable sort keeps that order among equal
    // comparison keys.
    std::ranges::stable_sort(matched, [&](std::size_t a, std::size_t b) {
        return directories_[a].comparison_key < directories_[b].comparison_key;
    });
    // Cutting after the sort makes the kept directories depend on their comparison keys and not on
    // which lookup found them first.
    if (matched.size() > related_match_limit) matched.resize(related_match_limit);
    std::vector<const RelatedDirectory*> out;
    out.reserve(matched.size());
    for (const std::size_t index : matched) out.push_back(&directories_[index]);
    return out;
}

}  // namespace quillfern::core::applications::uninstall
