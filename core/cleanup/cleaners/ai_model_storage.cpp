/*
 * Finds the model folders that known AI tools keep on disk, lists what can be removed from them
 * and turns that into cleanup results. A fixed provider table drives it: for each row, preview
 * locates the store, checks it, notes running programs, selects and measures the entries, and
 * drops those that a repository check withholds. What remains goes into a result and into a
 * mutex-guarded map keyed by rule id, from which stored_preview hands out copies. A provider whose
 * scan fails is reported as Limited and its remembered entries are erased, so an old list does not
 * outlive a failed scan.
 */
#include "core/cleanup/cleaners/ai_model_storage.hpp"

#include "core/cleanup/execution/live_root_check.hpp"
#include "core/filesystem/attributes.hpp"
#include "core/filesystem/metadata.hpp"
#include "core/filesystem/path_identity.hpp"
#include "core/filesystem/validated_path.hpp"
#include "core/shared/elapsed.hpp"
#include "core/shared/io_error_text.hpp"
#include "core/shared/log.hpp"
#include "core/shared/poisoning_mutex.hpp"
#include "core/shared/record_codec.hpp"
#include "core/shared/saturating.hpp"
#include "core/shared/unicode.hpp"
#include "core/storage/index/hard_links.hpp"
#include "core/storage/io_failure.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <map>

namespace quillfern::core::cleanup::cleaners::ai_model_storage {

namespace {

using filesystem::FileHandle;
using filesystem::FileInformation;
using filesystem::FileSystem;
using filesystem::OpenRequest;
using filesystem::WindowsPath;
using Clock = std::chrono::steady_clock;
using K = AiModelEntryKind;
using R = AiModelRootKind;

// ---- the provider table ------------------------------------------------------------------------

std::vector<AiModelProvider> build_providers() {
    // Columns in order: rule id, root kind, default folder, entry kind, entry parameters, hex name
    // length, process names. The default folder is read for HomeRelative rows and the length for
    // HexNamedDirectory rows. A MarkedDirectory row needs at least one parameter, because
    // select_candidates takes the first without checking. A row with process names cannot be
    // scanned without a process snapshot.
    return {
        {"special.ai-model-hugging-face", R::HuggingFace, {}, K::PrefixedDirectory, {"models--"}, 0, {}},
        {"special.ai-model-whisper", R::HomeRelative, {".cache", "whisper"}, K::ExtensionFile, {"pt"}, 0, {}},
        {"special.ai-model-pytorch", R::TorchCheckpoints, {}, K::AnyFile, {}, 0, {}},
        {"special.ai-cache-pytorch-hub-repositories", R::TorchHub, {}, K::MarkedDirectory, {"hubconf.py"}, 0, {}},
        {"special.ai-model-modelscope", R::ModelScope, {}, K::OwnerModelDirectory, {}, 0, {}},
        {"special.ai-model-keras", R::HomeRelative, {".keras", "models"}, K::ExtensionFile, {"h5", "hdf5", "keras"}, 0, {}},
        {"special.ai-model-openai-clip", R::HomeRelative, {".cache", "clip"}, K::ExtensionFile, {"pt"}, 0, {}},
        {"special.ai-model-tensorflow-hub", R::TensorFlowHub, {}, K::HexNamedDirectory, {}, 40, {}},
        {"special.ai-model-lm-studio", R::HomeRelative, {".lmstudio", "models"}, K::OwnerModelDirectory, {}, 0, {"LM Studio", "lms"}},
        {"special.ai-model-ollama", R::Ollama, {}, K::OllamaStore, {}, 0, {"Ollama", "ollama"}},
        {"special.ai-model-coqui-tts", R::HomeRelative, {".local", "share", "tts"}, K::PrefixedDirectory, {"tts_models--", "vocoder_models--"}, 0, {}},
        {"special.ai-model-gpt4all", R::Gpt4All, {}, K::ExtensionFile, {"gguf"}, 0, {"GPT4All", "gpt4all"}},
        {"special.ai-model-jan", R::Jan, {}, K::ModelDirectory, {}, 0, {"Jan", "jan"}},
    };
}

// The base is taken by value, so a caller can go on using its own path, as jan_store does when it
// derives two paths from the same folder.
WindowsPath joined(WindowsPath base, std::initializer_list<std::string_view> components) {
    for (auto component : components) base.push(WindowsPath(component));
    return base;
}

// ---- store folders -----------------------------------------------------------------------------

// The variable's value when it is an absolute path.
std::optional<WindowsPath> path_variable(const rules::RootEnvironment& environment, std::string_view name) {
    auto value = environment.variable(name);
    if (!value) return std::nullopt;
    WindowsPath path(std::move(*value));
    // A relative value counts as unset, so the caller goes on to its next choice: with a relative
    // HF_HOME, the Hugging Face store falls back to the folder below the profile.
    if (!path.is_absolute()) {
        log::warn(log_target, "ai_model_environment_path_ignored variable={} reason=notAbsolute", name);
        return std::nullopt;
    }
    return path;
}

// The whole file through the file system, following links, at most `limit` bytes.
std::expected<std::string, std::string> read_small_file(FileSystem& files, const WindowsPath& path, std::uint64_t limit) {
    auto handle = files.create_file(path, OpenRequest::read_data());
    if (!handle) return std::unexpected(shared::io_error_text(handle.error()));
    std::string text;
    std::array<std::byte, 65536> buffer{};
    // Reads until a call returns zero bytes, so the file's size need not be known beforehand.
    for (;;) {
        auto read = files.read_file(*handle, buffer);
        if (!read) return std::unexpected(shared::io_error_text(read.error()));
        if (*read == 0) break;
        // Checked before appending, so the text never exceeds the limit; a file of exactly that
        // many bytes still passes.
        if (text.size() + *read > limit) return std::unexpected(fmt::format("the file is larger than {} bytes", limit));
        text.append(reinterpret_cast<const char*>(buffer.data()), *read);
    }
    // Checked on the complete text, because a multi-byte character may be split between two reads
    // and neither half would be valid alone.
    if (!shared::unicode::is_valid_utf8(text)) return std::unexpected(std::string("stream did not contain valid UTF-8"));
    return text;
}

// Serves as the existence test for a store folder and for Jan's settings file. A link whose target
// cannot be opened gives false, the same as a missing entry.
bool metadata_readable_following_links(FileSystem& files, const WindowsPath& path) {
    auto handle = files.create_file(path, OpenRequest::following_links());
    return handle && files.file_information(*handle).has_value();
}

// Jan's models live in its data folder, which its settings file may move.
std::optional<WindowsPath> jan_store(const AiModelPorts& ports) {
    auto appdata = path_variable(ports.environment, "APPDATA");
    if (!appdata) return std::nullopt;
    const WindowsPath jan = joined(*appdata, {"Jan"});
    const WindowsPath settings = joined(jan, {"settings.json"});
    const WindowsPath default_store = joined(jan, {"data", "models"});
    // Without a settings file that can be opened, the default data folder applies. Once the file
    // is there, failing to read or parse it gives no store at all, since it may name a different
    // folder that would go unnoticed.
    if (!metadata_readable_following_links(ports.files, settings)) return default_store;
    auto text = read_small_file(ports.files, settings, jan_settings_limit_bytes);
    if (!text) {
        log::warn(log_target, "ai_model_jan_settings_unreadable error_digest={}", log::error_digest(text.error()));
        return std::nullopt;
    }
    shared::record_codec::Json document;
    // The parser reports bad input by throwing; the exception ends here and becomes an absent
    // store, so preview can go on with the other providers.
    try {
        document = shared::record_codec::parse_strict(*text);
    } catch (const std::exception& failure) {
        log::warn(log_target, "ai_model_jan_settings_invalid error_digest={}", log::error_digest(failure.what()));
        return std::nullopt;
    }
    // Valid JSON that is not an object, or has no text under data_folder, names no other place, so
    // the default store still holds.
    if (!document.is_object()) return default_store;
    const auto member = document.find("data_folder");
    if (member == document.end() || !member->is_string()) return default_store;
    WindowsPath folder(member->get<std::string>());
    // Unlike a missing member, a relative folder does not lead back to the default: the settings
    // name some other place, but not one that can be resolved here.
    if (!folder.is_absolute()) {
        log::warn(log_target, "ai_model_jan_settings_ignored reason=notAbsolute");
        return std::nullopt;
    }
    // The setting names the data folder, not the model folder: D:\jan gives D:\jan\models,
    // matching the default path, which also ends in data\models.
    return joined(folder, {"models"});
}

// Appends "models" unless the last component already is that word in any ASCII case: D:\ms becomes
// D:\ms\models, while D:\ms\Models stays as it is. A path without a last component gets the suffix
// too.
WindowsPath modelscope_store(WindowsPath folder) {
    const auto last = folder.file_name();
    if (last && shared::unicode::ascii_iequals(shared::unicode::to_utf8_lossy(*last), "models")) return folder;
    return joined(std::move(folder), {"models"});
}

// ---- entries -----------------------------------------------------------------------------------

enum class Shape : std::uint8_t { PlainDirectory, PlainFile, Other };

Shape shape_of(const FileInformation& information) {
    // The link test must come first. A junction also carries the directory attribute and would
    // otherwise pass as a plain folder, which would let entries outside the store be offered.
    if (is_link_like(information.attributes)) return Shape::Other;
    return information.is_directory() ? Shape::PlainDirectory : Shape::PlainFile;
}

// The entry below an open folder, read on the entry itself; unreadable is neither kind.
Shape shape_at(FileSystem& files, const FileHandle& directory, std::string_view name) {
    // Opened relative to the folder handle rather than by full path, so the entry examined belongs
    // to the very folder that was listed.
    auto handle = files.create_file_at(directory, name, OpenRequest::entry_itself());
    if (!handle) return Shape::Other;
    auto information = files.file_information(*handle);
    return information ? shape_of(*information) : Shape::Other;
}

// One listed entry with the shape it had at listing time. A link, an offline file and an entry
// that could not be opened share the shape Other, which no entry kind accepts.
struct Child {
    std::string name;
    WindowsPath path;
    Shape shape = Shape::Other;
};

// Every child of a folder (opened on the entry itself), sorted by name bytes.
std::expected<std::vector<Child>, std::string> list_children(FileSystem& files, const FileHandle& directory, const WindowsPath& path) {
    auto listed = files.list_directory(directory);
    if (!listed) return std::unexpected(shared::io_error_text(listed.error()));
    std::vector<Child> children;
    children.reserve(listed->size());
    for (auto& entry : *listed) {
        // The shape and the joined path both need the entry's name, so they are computed before
        // the name is moved into the child.
        const Shape shape = shape_at(files, directory, entry.name);
        WindowsPath child_path = path.join(WindowsPath(entry.name));
        children.push_back(Child{std::move(entry.name), std::move(child_path), shape});
    }
    // The children share one parent, so comparing their paths comes down to comparing their names.
    std::ranges::sort(children, [](const Child& a, const Child& b) { return component_order_less(a.path, b.path); });
    return children;
}

std::expected<std::vector<Child>, std::string> list_folder(FileSystem& files, const WindowsPath& path) {
    // The folder is opened in its exact form, but the children's paths are built on the path as
    // given, so the extended-length prefix does not spread into candidate paths.
    auto handle = files.create_file(exact_form(path), OpenRequest::entry_itself());
    if (!handle) return std::unexpected(shared::io_error_text(handle.error()));
    return list_children(files, *handle, path);
}

// Goes by the leading dot alone; the Windows hidden attribute is not consulted.
bool hidden(std::string_view name) { return !name.empty() && name.front() == '.'; }

// Both conditions must hold: with length 4, "0a1F" passes, while "0a1" is too short and "0a1g"
// holds a character that is not a hex digit.
bool is_hex_name(std::string_view name, std::size_t length) {
    return name.size() == length && std::ranges::all_of(name, [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
           });
}

std::optional<std::string_view> extension_of(std::string_view name) {
    const auto dot = name.rfind('.');
    // A name whose last dot is its first character has no extension, so ".pt" is not taken for a
    // model. "a.tar.gz" yields "gz", and "model." yields an empty extension, which matches no row
    // of the table.
    if (dot == std::string_view::npos || dot == 0) return std::nullopt;
    const auto extension = name.substr(dot + 1);
    if (!shared::unicode::is_valid_utf8(extension)) return std::nullopt;
    return extension;
}

// The marker must be a plain file directly inside the folder; a link or a folder of that name does
// not count, nor does a folder that cannot be opened.
bool has_plain_marker(FileSystem& files, const WindowsPath& folder, std::string_view marker) {
    auto handle = files.create_file(exact_form(folder), OpenRequest::entry_itself());
    return handle && shape_at(files, *handle, marker) == Shape::PlainFile;
}

// One candidate before it is measured: its path and, for a store measured by its parts, those.
struct Selected {
    // For an ordinary entry the parts stay empty and the path is measured whole. For an Ollama
    // store the path is the store itself and the parts are the two folders to measure.
    WindowsPath path;
    std::vector<WindowsPath> parts;
};

// The candidates of a store, before they are sorted and measured.
std::expected<std::vector<Selected>, std::string> select_candidates(FileSystem& files, const WindowsPath& store, const std::vector<Child>& children,
                                                                    const AiModelProvider& provider) {
    // Most kinds decide on the child itself by setting take. OwnerModelDirectory adds entries one
    // level deeper and leaves take false, and OllamaStore is decided after the loop, because it
    // depends on two children together.
    std::vector<Selected> selected;
    const auto& parameters = provider.entry_parameters;
    for (const auto& child : children) {
        // A child of shape Other makes both flags false and so is passed over by every kind.
        const bool directory = child.shape == Shape::PlainDirectory;
        const bool file = child.shape == Shape::PlainFile;
        bool take = false;
        switch (provider.entry_kind) {
            case K::PrefixedDirectory:
                // The prefix comparison is case-sensitive, unlike the extension comparison further
                // down.
                take = directory && shared::unicode::is_valid_utf8(child.name) &&
                       std::ranges::any_of(parameters, [&](const std::string& prefix) { return child.name.starts_with(prefix); });
                break;
            case K::MarkedDirectory:
                take = directory && !hidden(child.name) && has_plain_marker(files, child.path, parameters.front());
                break;
            case K::ModelDirectory:
                take = directory && !hidden(child.name);
                break;
            case K::HexNamedDirectory:
                take = directory && !hidden(child.name) && is_hex_name(child.name, provider.hex_length);
                break;
            case K::ExtensionFile:
                // A folder named like a model file, such as "x.pt", gets no extension here and is
                // therefore not taken.
                if (const auto extension = file ? extension_of(child.name) : std::nullopt)
                    take = std::ranges::any_of(parameters, [&](const std::string& wanted) { return shared::unicode::ascii_iequals(*extension, wanted); });
                break;
            case K::AnyFile:
                take = file;
                break;
            case K::OwnerModelDirectory: {
                if (!directory || hidden(child.name)) break;
                auto models = list_folder(files, child.path);
                // One owner folder that cannot be listed fails the whole store, so an incomplete
                // list is not presented as the full one.
                if (!models) return std::unexpected(std::move(models.error()));
                // The store is laid out as owner\model, and the model folder is the candidate. The
                // owner folder itself is not offered, nor are loose files beside the models.
                for (auto& model : *models)
                    if (model.shape == Shape::PlainDirectory && !hidden(model.name)) selected.push_back(Selected{std::move(model.path), {}});
                break;
            }
            case K::OllamaStore:
                break;  // below
        }
        if (take) selected.push_back(Selected{child.path, {}});
    }
    if (provider.entry_kind == K::OllamaStore && !children.empty()) {
        auto folder = [&](std::string_view name) -> const Child* {
            // Names are matched without regard to ASCII case. The returned pointer refers into the
            // children list, which must stay unchanged while it is in use.
            for (const auto& child : children)
                if (shared::unicode::ascii_iequals(child.name, name) && child.shape == Shape::PlainDirectory) return &child;
            return nullptr;
        };
        const Child* blobs = folder("blobs");
        const Child* manifests = folder("manifests");
        // Neither: nothing of Ollama's here (a cleaned store keeps the user's other files). Only
        // one of them: not a store whose parts can be told apart safely.
        if ((blobs == nullptr) != (manifests == nullptr)) return std::unexpected(std::string(ollama_structure_mismatch));
        // The candidate carries the store's path, but just the two folders are measured, so other
        // files lying in the store do not enter its size or identity.
        if (blobs != nullptr) selected.push_back(Selected{store, {blobs->path, manifests->path}});
    }
    return selected;
}

// Counts each file of several names once among the candidates: the name in the candidate that
// comes first in tree order keeps it, every other name is taken off its candidate's offer.
void count_linked_files_once(std::vector<AiModelCandidate>& candidates, const std::vector<std::vector<LinkedFile>>& linked) {
    using Name = storage::index::CountedName<std::size_t>;
    // Builds one record per name met, with the candidate's position in the directory field, so the
    // callback can find its way back to the candidate.
    std::vector<Name> names;
    for (std::size_t at = 0; at < linked.size(); ++at)
        for (const auto& file : linked[at]) names.push_back(Name{file.file_index, at, file.bytes, file.bytes});
    if (names.empty()) return;
    std::vector<std::string> keys;
    // One key per candidate, at the same position as the candidate. The lookup below returns views
    // into these strings, so the vector must be complete before the call and stay untouched during
    // it.
    for (const auto& candidate : candidates) keys.push_back(filesystem::path_identity::comparison_key(candidate.path));
    storage::index::uncount_repeated_names(
        names, [&](std::size_t at) -> std::string_view { return keys[at]; },
        [&](const Name& name) {
            // Just the uncounted totals grow; the measurement stays whole, because the check
            // before deletion compares it field by field. Example: a 10-byte file has names in
            // candidates 0 and 2, and candidate 0 comes first in tree order. Candidate 2 then gets
            // 10 uncounted bytes and 1 uncounted item, while candidate 0 is left as it was.
            auto& candidate = candidates[name.directory];
            candidate.uncounted_bytes = shared::saturating_add(candidate.uncounted_bytes, name.logical_bytes);
            candidate.uncounted_items = shared::saturating_add(candidate.uncounted_items, std::uint64_t{1});
        });
}

// ---- the preview store -------------------------------------------------------------------------

using PreviewMap = std::map<std::string, std::vector<AiModelCandidate>, std::less<>>;

// The map lives in a function-local static, built on first use. A missing key means there is no
// usable preview for the rule, while a key with an empty list means the preview found nothing to
// offer.
shared::PoisoningMutex<PreviewMap>& preview_store() {
    static shared::PoisoningMutex<PreviewMap> store;
    return store;
}

// ---- results -----------------------------------------------------------------------------------

CleanupCandidate candidate_base(const AiModelProvider& provider) {
    CleanupCandidate candidate;
    candidate.rule_id = provider.rule_id;
    candidate.category = RuleCategory::Ai;
    candidate.group = CleanupGroup::Ai;
    candidate.risk = CleanupRisk::Recoverable;
    candidate.default_selected = false;
    candidate.recommended_selected = false;
    // Follows from the table, not from what is running now; the status and the list of running
    // processes tell that.
    candidate.requires_app_close = !provider.process_names.empty();
    candidate.sources_truncated = false;
    return candidate;
}

// Sums up the offered sizes and items, which leave out repeated names of hard-linked files, so the
// total does not count such a file twice. The sums saturate instead of wrapping around.
CleanupCandidate found_result(const AiModelProvider& provider, const std::vector<AiModelCandidate>& found,
                              std::vector<std::string> running, std::uint64_t elapsed_ms) {
    using shared::saturating_add;
    CleanupCandidate candidate = candidate_base(provider);
    candidate.available = true;
    candidate.selectable = !found.empty();
    // Emptiness is tested first, so a store with nothing to offer is Clean even while its program
    // runs. RequiresClose appears when there is something to remove and a matching process was
    // found.
    candidate.status = found.empty() ? CleanupCandidateStatus::Clean
                       : !running.empty() ? CleanupCandidateStatus::RequiresClose
                                          : CleanupCandidateStatus::Found;
    candidate.running_processes = std::move(running);
    std::vector<const AiModelCandidate*> ordered;
    for (const auto& entry : found) {
        candidate.bytes = saturating_add(candidate.bytes, entry.offered_bytes());
        candidate.file_count = saturating_add(candidate.file_count, entry.offered_items());
        ordered.push_back(&entry);
    }
    // Largest offer first, equal sizes by path. Pointers are sorted rather than the entries, so
    // the caller's list keeps its path order.
    std::ranges::stable_sort(ordered, [](const AiModelCandidate* a, const AiModelCandidate* b) {
        if (a->offered_bytes() != b->offered_bytes()) return a->offered_bytes() > b->offered_bytes();
        return component_order_less(a->path, b->path);
    });
    for (const auto* entry : ordered)
        candidate.sources.push_back(CleanupSource{filesystem::path_identity::display_path(entry->path), entry->offered_bytes(),
                                                  entry->offered_items(), entry->measurement.modified_at_ms, std::nullopt,
                                                  std::nullopt});
    candidate.source_count = found.size();
    candidate.scan_elapsed_ms = elapsed_ms;
    return candidate;
}

}  // namespace

// Built once and not changed afterwards, so the pointers that find_provider returns stay valid for
// the life of the program.
const std::vector<AiModelProvider>& providers() {
    static const std::vector<AiModelProvider> table = build_providers();
    return table;
}

// Rule ids are compared exactly, including case; an unknown id gives null, which is_rule relies
// on.
const AiModelProvider* find_provider(std::string_view rule_id) {
    for (const auto& provider : providers())
        if (provider.rule_id == rule_id) return &provider;
    return nullptr;
}

bool is_rule(std::string_view rule_id) { return find_provider(rule_id) != nullptr; }

std::optional<RootWithholding> repository_withholding(const AiModelPorts& ports, std::string_view rule_id, const AiModelCandidate& candidate) {
    // Without a repository port the check does not take place and nothing is withheld.
    if (ports.repositories == nullptr) return std::nullopt;
    // A named vector lets both branches of the loop's conditional refer to existing lists, so no
    // copy is made. A candidate with parts is checked part by part, not at the store's own path.
    const std::vector<WindowsPath> whole{candidate.path};
    for (const auto& entry : candidate.parts.empty() ? whole : candidate.parts) {
        auto withholding = rule_execution::repository_withholding(ports.files, *ports.repositories, entry);
        // The first part that is withheld decides for the whole candidate, since its parts are
        // offered together.
        if (!withholding) continue;
        log::warn(log_target, "ai_model_candidate_withheld provider_id={} path={} reason={}", rule_id,
                  filesystem::metadata::path_log_label(entry), withholding->message);
        return withholding;
    }
    return std::nullopt;
}

namespace {

// A provider's store folder and whether the environment (or Jan's settings file) named it, rather
// than fixed names below the profile.
struct StoreFolder {
    WindowsPath path;
    // When true, preview puts the folder through the catalogue root check before anything in it is
    // listed.
    bool named = false;
};

// Variables are tried in the order written and the first absolute one wins, whether or not its
// folder exists. An empty result means the provider has no store to look at, and preview reports
// it as NotApplicable.
std::optional<StoreFolder> locate_store(const AiModelPorts& ports, const WindowsPath& home, const WindowsPath& temp,
                                        const AiModelProvider& provider) {
    const auto& environment = ports.environment;
    const auto named = [](WindowsPath path) { return std::optional<StoreFolder>(StoreFolder{std::move(path), true}); };
    const auto fixed = [](WindowsPath path) { return std::optional<StoreFolder>(StoreFolder{std::move(path), false}); };
    switch (provider.root_kind) {
        case R::HuggingFace:
            // The first two variables name the hub folder itself, the third its parent:
            // HF_HUB_CACHE=D:\hf gives D:\hf, while HF_HOME=D:\hf gives D:\hf\hub.
            if (auto path = path_variable(environment, "HF_HUB_CACHE")) return named(std::move(*path));
            if (auto path = path_variable(environment, "HUGGINGFACE_HUB_CACHE")) return named(std::move(*path));
            if (auto path = path_variable(environment, "HF_HOME")) return named(joined(*path, {"hub"}));
            return fixed(joined(home, {".cache", "huggingface", "hub"}));
        case R::HomeRelative: {
            WindowsPath path = home;
            for (const auto& component : provider.default_folder) path.push(WindowsPath(component));
            return fixed(std::move(path));
        }
        case R::TorchCheckpoints:
            if (auto path = path_variable(environment, "TORCH_HOME")) return named(joined(*path, {"hub", "checkpoints"}));
            return fixed(joined(home, {".cache", "torch", "hub", "checkpoints"}));
        case R::TorchHub:
            // This is the parent of the checkpoints folder used above. The two providers stay
            // apart by entry kind: here a folder counts if it holds hubconf.py, there plain files
            // count.
            if (auto path = path_variable(environment, "TORCH_HOME")) return named(joined(*path, {"hub"}));
            return fixed(joined(home, {".cache", "torch", "hub"}));
        case R::ModelScope:
            if (auto path = path_variable(environment, "MODELSCOPE_CACHE")) return named(modelscope_store(std::move(*path)));
            return fixed(modelscope_store(joined(home, {".cache", "modelscope", "hub"})));
        case R::TensorFlowHub:
            if (auto path = path_variable(environment, "TFHUB_CACHE_DIR")) return named(std::move(*path));
            // The default lies below the temp folder instead of the profile, so it is marked as
            // named and has to pass the root check as well.
            return named(joined(temp, {"tfhub_modules"}));
        case R::Ollama:
            if (auto path = path_variable(environment, "OLLAMA_MODELS")) return named(std::move(*path));
            return fixed(joined(home, {".ollama", "models"}));
        case R::Gpt4All:
            // There is no fallback below the profile: without an absolute LOCALAPPDATA this
            // provider has no store.
            if (auto path = path_variable(environment, "LOCALAPPDATA")) return named(joined(*path, {"nomic.ai", "GPT4All"}));
            return std::nullopt;
        case R::Jan:
            if (auto path = jan_store(ports)) return named(std::move(*path));
            return std::nullopt;
    }
    return std::nullopt;
}

}  // namespace

std::optional<WindowsPath> model_roots(const AiModelPorts& ports, const WindowsPath& home, const WindowsPath& temp,
                                       const AiModelProvider& provider) {
    // Passes on the path alone and drops the mark that tells whether the environment named it;
    // preview calls locate_store directly because it needs that mark.
    auto store = locate_store(ports, home, temp, provider);
    if (!store) return std::nullopt;
    return std::move(store->path);
}

std::expected<std::vector<AiModelCandidate>, std::string> discover_candidates(FileSystem& files, const WindowsPath& store,
                                                                              const AiModelProvider& provider,
                                                                              const AiModelScanCallbacks& callbacks) {
    // The store's own path is validated before it is opened, so nothing is listed below a path
    // that fails.
    if (auto valid = filesystem::metadata::validate_path_metadata(files, store); !valid) return std::unexpected(std::move(valid.error().message));
    auto children = list_folder(files, store);
    if (!children) return std::unexpected(std::move(children.error()));
    auto selected = select_candidates(files, store, *children, provider);
    if (!selected) return std::unexpected(std::move(selected.error()));
    // Sorting before measuring fixes the order of the progress reports and of the returned list,
    // independent of how the entries were gathered.
    std::ranges::sort(*selected, component_order_less, &Selected::path);

    std::vector<AiModelCandidate> found;
    std::vector<std::vector<LinkedFile>> linked;
    for (auto& entry : *selected) {
        // Asked before each candidate, so a cancellation takes effect between two measurements,
        // not within one. The candidates measured so far are discarded with it.
        if (callbacks.cancelled && callbacks.cancelled()) return std::unexpected(std::string(cancelled_reason));
        if (callbacks.report) callbacks.report(entry.path);
        std::vector<LinkedFile> names;
        // Hard-linked files are collected per candidate and compared later across the store. One
        // failed measurement fails the whole discovery.
        auto measured = entry.parts.empty() ? measure_candidate(files, entry.path, &names) : measure_parts(files, entry.parts, &names);
        if (!measured) return std::unexpected(std::move(measured.error()));
        if (callbacks.record) callbacks.record(entry.path, measured->item_count, measured->bytes);
        // Skips a candidate without any content, such as a folder tree holding no files. A
        // zero-byte file still counts as one item and stays. The skip comes before both lists
        // grow, because count_linked_files_once pairs them by position.
        if (measured->bytes == 0 && measured->item_count == 0) continue;
        found.push_back(AiModelCandidate{std::move(entry.path), std::move(*measured), std::move(entry.parts)});
        linked.push_back(std::move(names));
    }
    count_linked_files_once(found, linked);
    return found;
}

CleanupCandidate fixed_result(const AiModelProvider& provider, CleanupCandidateStatus status, std::uint64_t elapsed_ms) {
    CleanupCandidate candidate = candidate_base(provider);
    // NotApplicable is the one status that marks the provider as unavailable; Limited still shows
    // it as present, though it cannot be selected.
    candidate.available = status != CleanupCandidateStatus::NotApplicable;
    candidate.selectable = false;
    candidate.status = status;
    candidate.scan_elapsed_ms = elapsed_ms;
    return candidate;
}

void store_preview(std::string_view rule_id, std::optional<std::vector<AiModelCandidate>> candidates) {
    auto store = preview_store().lock();
    if (!store) return;
    // A list, even an empty one, replaces what was remembered; no list erases the entry. Callers
    // pass an empty list where there is nothing to offer and none where the scan could not be
    // completed.
    if (candidates) {
        (**store).insert_or_assign(std::string(rule_id), std::move(*candidates));
    } else if (auto found = (**store).find(rule_id); found != (**store).end()) {
        (**store).erase(found);
    }
}

std::optional<std::vector<AiModelCandidate>> stored_preview(std::string_view rule_id) {
    auto store = preview_store().lock();
    if (!store) return std::nullopt;
    const auto found = (**store).find(rule_id);
    if (found == (**store).end()) return std::nullopt;
    // Returns a copy, so the lock is released before the caller works with the candidates and a
    // later preview cannot change them underneath it.
    return found->second;
}

// Gives one result per provider, in table order, whatever happens to each of them: every way
// through the loop adds exactly one result and updates the remembered list.
std::vector<CleanupCandidate> preview(const AiModelPorts& ports, const AiModelScanCallbacks& callbacks) {
    std::vector<CleanupCandidate> results;
    results.reserve(providers().size());
    auto folders = ports.platform.known_folders();
    // Without the profile and temp folders no store can be located, so every provider becomes
    // Limited and its earlier preview is forgotten.
    if (!folders) {
        for (const auto& provider : providers()) {
            store_preview(provider.rule_id, std::nullopt);
            results.push_back(fixed_result(provider, CleanupCandidateStatus::Limited, 0));
        }
        return results;
    }
    // Taken once and shared, so all providers are judged against the same moment. It stays empty
    // when there is no capture function or the capture fails.
    std::optional<applications::ProcessNameIndex> snapshot;
    if (ports.capture_processes)
        if (auto captured = ports.capture_processes()) snapshot = std::move(*captured);

    for (const auto& provider : providers()) {
        const auto started = Clock::now();
        const auto located = locate_store(ports, folders->user_profile, folders->temp_directory, provider);
        // A store that is absent or cannot be opened is an ordinary case, not a failure: an empty
        // list is remembered and no warning is logged here.
        if (!located || !metadata_readable_following_links(ports.files, located->path)) {
            store_preview(provider.rule_id, std::vector<AiModelCandidate>{});
            results.push_back(fixed_result(provider, CleanupCandidateStatus::NotApplicable, 0));
            continue;
        }
        const WindowsPath* store = &located->path;
        // A folder the environment names is held to the check of a catalogue rule's root: never the
        // profile or a folder holding it, a drive root, a system folder, the application's own
        // folders or the profile's protected content, whatever the variable says.
        if (located->named) {
            if (auto checked = rule_execution::validate_catalog_root(ports.files, ports.platform, *store, rules::CleanupMatcher{}); !checked) {
                log::warn(log_target, "ai_model_store_refused provider_id={} root={} reason={}", provider.rule_id,
                          filesystem::metadata::path_log_label(*store), checked.error());
                // A refused folder is remembered as holding nothing, so candidates from an earlier
                // preview of this rule cannot be picked up again.
                store_preview(provider.rule_id, std::vector<AiModelCandidate>{});
                results.push_back(fixed_result(provider, CleanupCandidateStatus::NotApplicable, 0));
                continue;
            }
        }
        std::vector<std::string> running;
        if (!provider.process_names.empty()) {
            // Without a snapshot it is unknown whether the program is using its models, so the
            // store is not scanned. Providers without process names skip this and are scanned
            // regardless.
            if (!snapshot) {
                store_preview(provider.rule_id, std::nullopt);
                results.push_back(fixed_result(provider, CleanupCandidateStatus::Limited, shared::elapsed_ms(started)));
                continue;
            }
            // A running program does not stop the scan; its names travel to found_result, which
            // sets the status from them.
            running = applications::catalog::collect_matching_names(*snapshot, provider.process_names);
        }
        auto found = discover_candidates(ports.files, *store, provider, callbacks);
        // A cancellation arrives here as well and is handled like a failure. The loop does not end
        // early: later providers ask the callback again before their first measurement.
        if (!found) {
            log::warn(log_target, "ai_model_preview_failed provider_id={} reason={} root={}", provider.rule_id, found.error(),
                      filesystem::metadata::path_log_label(*store));
            store_preview(provider.rule_id, std::nullopt);
            results.push_back(fixed_result(provider, CleanupCandidateStatus::Limited, shared::elapsed_ms(started)));
            continue;
        }
        // A model that is the user's work (cloned with git and committed or edited in, or holding
        // such a repository) is neither offered nor remembered: the rule says why.
        std::optional<RootWithholding> withholding;
        // Removal happens before the list is stored and reported, so a withheld model appears in
        // neither. When several are withheld, the result carries the reason of the first.
        std::erase_if(*found, [&](const AiModelCandidate& candidate) {
            auto withheld = repository_withholding(ports, provider.rule_id, candidate);
            if (!withheld) return false;
            if (!withholding) withholding = std::move(withheld);
            return true;
        });
        // Stores a copy, because the list is still needed for the result on the next step.
        store_preview(provider.rule_id, *found);
        results.push_back(found_result(provider, *found, std::move(running), shared::elapsed_ms(started)));
        // Set after the push, since it changes the result just added. If every candidate was
        // withheld, that result is Clean and not selectable, and this record is what explains it.
        if (withholding) results.back().withheld = rule_execution::withheld_record(*withholding);
    }
    return results;
}

}  // namespace quillfern::core::cleanup::cleaners::ai_model_storage
