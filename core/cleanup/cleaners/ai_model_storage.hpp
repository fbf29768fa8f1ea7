#pragma once
// The AI model cleaner: the locally downloaded models of thirteen AI tools, offered as one
// clean-up rule per provider. A preview finds each provider's store folder (environment
// variables, default folders, Jan's settings file), lists the store's recognised entries (model
// folders or model files; for Ollama, the store as a whole, below), measures each (ai_model_measurement.hpp) and
// remembers what it found in a process-wide preview store; execution deletes only entries that
// store holds, that the user's selection keeps, while none of the provider's applications runs,
// and only when a second measurement equals the first.
//
// Ollama keeps its models in "blobs" and "manifests" below its folder, which may be one the user
// chose (OLLAMA_MODELS) and may hold other files. A manifest without its blobs, or blobs without
// their manifests, is a broken store, so the store is one candidate, shown as the store folder:
// its two folders are measured and deleted together, and the folder itself and anything else in
// it stay. A folder holding only one of the two is refused ("ollamaModelRootStructureMismatch");
// one holding neither has nothing to clean.
//
// A file of several names (hard links, as a blob shared between two models) is counted once among
// a store's candidates: with the first candidate in path order that holds one of its names.
#include "core/applications/catalog.hpp"
#include "core/cleanup/cleaners/ai_model_measurement.hpp"
#include "core/cleanup/models.hpp"
#include "core/cleanup/repository_port.hpp"
#include "core/cleanup/rules/declarative_catalog.hpp"
#include "core/filesystem/file_system.hpp"
#include "core/filesystem/filesystem_port.hpp"
#include "core/history/records.hpp"
#include "core/shared/operation/coordinator.hpp"

#include <algorithm>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillfern::core::cleanup {
struct ResolvedSourceSelection;
}

namespace quillfern::core::cleanup::cleaners::ai_model_storage {

inline constexpr std::string_view log_target = "quillfern_core::cleanup::cleaners::ai_model_storage";
inline constexpr std::string_view ollama_structure_mismatch = "ollamaModelRootStructureMismatch";
inline constexpr std::string_view cancelled_reason = "cancelled";
// Jan's settings file is read only up to this size; a larger one counts as unreadable.
inline constexpr std::uint64_t jan_settings_limit_bytes = 1'048'576;

// What one candidate of a store is (see the provider table in the source).
enum class AiModelEntryKind : std::uint8_t {
    PrefixedDirectory,    // a plain folder whose UTF-8 name begins with a prefix (case-sensitive)
    MarkedDirectory,      // a plain folder, not hidden by a leading ".", holding the marker as a plain file
    ModelDirectory,       // a plain folder not beginning with "."
    HexNamedDirectory,    // a plain folder named by exactly `hex_length` hexadecimal digits
    ExtensionFile,        // a plain file with one of the extensions (ASCII case-insensitive)
    AnyFile,              // every plain file
    OwnerModelDirectory,  // owner\model: plain folders two levels down, neither beginning with "."
    OllamaStore,          // an Ollama store as one candidate, by its "blobs" and "manifests" folders
};

// How a provider's store folder is found.
enum class AiModelRootKind : std::uint8_t {
    HuggingFace, HomeRelative, TorchCheckpoints, TorchHub, ModelScope, TensorFlowHub, Ollama, Gpt4All, Jan,
};

struct AiModelProvider {
    std::string rule_id;
    AiModelRootKind root_kind = AiModelRootKind::HomeRelative;
    std::vector<std::string> default_folder;  // components under the profile (HomeRelative)
    AiModelEntryKind entry_kind = AiModelEntryKind::AnyFile;
    std::vector<std::string> entry_parameters;  // prefixes, the marker file name, or extensions
    std::size_t hex_length = 0;                 // HexNamedDirectory
    std::vector<std::string> process_names;     // the applications that must not run while cleaning
};

// The thirteen providers in preview order.
const std::vector<AiModelProvider>& providers();
const AiModelProvider* find_provider(std::string_view rule_id);
// True exactly for the thirteen rule ids (case-sensitive).
bool is_rule(std::string_view rule_id);

struct AiModelCandidate {
    filesystem::WindowsPath path;
    AiModelMeasurement measurement;
    // What is deleted for it: empty, the path itself; else these entries of it, together (the
    // measurement covers exactly them).
    std::vector<filesystem::WindowsPath> parts;
    // The sizes and count of the names of files already counted elsewhere (with an earlier
    // candidate, or another name in this one): the measurement includes them, the offer does not.
    std::uint64_t uncounted_bytes = 0;
    std::uint64_t uncounted_items = 0;
    std::uint64_t offered_bytes() const { return measurement.bytes - std::min(uncounted_bytes, measurement.bytes); }
    std::uint64_t offered_items() const { return measurement.item_count - std::min(uncounted_items, measurement.item_count); }
    friend bool operator==(const AiModelCandidate&, const AiModelCandidate&) = default;
};

// What the cleaner reaches of the machine; borrowed for one call.
struct AiModelPorts {
    filesystem::FileSystem& files;
    const filesystem::FilesystemPort& platform;           // known folders
    const rules::RootEnvironment& environment;             // the model-store variables
    // One snapshot of the running processes; empty or failing: no snapshot.
    std::function<std::expected<applications::ProcessNameIndex, std::string>()> capture_processes;
    // What the repositories around and in the candidates hold of the user's work; none: not asked.
    const RepositoryPort* repositories = nullptr;
};

// The scan's callbacks: cancellation, the path being looked at, and a measured path.
struct AiModelScanCallbacks {
    std::function<bool()> cancelled;
    std::function<void(const filesystem::WindowsPath&)> report;
    std::function<void(const filesystem::WindowsPath&, std::uint64_t items, std::uint64_t bytes)> record;
};

// A provider's store folder, or none. A variable counts only when its value is an absolute path
// (else "ai_model_environment_path_ignored variable=<name> reason=notAbsolute" and the next choice
// is tried). `home` is the profile folder, `temp` the user's temporary folder.
std::optional<filesystem::WindowsPath> model_roots(const AiModelPorts& ports, const filesystem::WindowsPath& home,
                                                   const filesystem::WindowsPath& temp, const AiModelProvider& provider);

// The candidates of one store folder in path order, each measured; entries that measure nothing
// are dropped. Fails with a text: the store or an ancestor is a link or unreadable, a listing
// failed, a measurement failed, "cancelled", or "ollamaModelRootStructureMismatch".
std::expected<std::vector<AiModelCandidate>, std::string> discover_candidates(filesystem::FileSystem& files,
                                                                              const filesystem::WindowsPath& store,
                                                                              const AiModelProvider& provider,
                                                                              const AiModelScanCallbacks& callbacks);

// The thirteen candidates in table order; every failure is a status. Replaces each provider's
// entry of the preview store.
std::vector<CleanupCandidate> preview(const AiModelPorts& ports, const AiModelScanCallbacks& callbacks);

// A provider's candidate without sources or counts (available unless notApplicable).
CleanupCandidate fixed_result(const AiModelProvider& provider, CleanupCandidateStatus status, std::uint64_t elapsed_ms);

// The process-wide preview store: with a list, replaces the rule's entry; without, removes it.
// A store whose holder failed is left alone (writes dropped, reads answer none).
void store_preview(std::string_view rule_id, std::optional<std::vector<AiModelCandidate>> candidates);
std::optional<std::vector<AiModelCandidate>> stored_preview(std::string_view rule_id);

// Why a candidate may not be cleaned for the repositories around and in what it deletes (a model
// cloned with git and committed or edited in, a repository kept inside it, files a repository
// around the store tracks), judged as a catalogue root is; none when nothing there is the user's
// work, or without a repository port. Logged as "ai_model_candidate_withheld".
std::optional<RootWithholding> repository_withholding(const AiModelPorts& ports, std::string_view rule_id, const AiModelCandidate& candidate);

// Deletes the rule's previewed candidates that the selection keeps (all without one), each only
// when it measures as it did in the preview and no repository around or in it holds the user's work
// now, through the permanent-delete engine.
history::CleanupActionResult execute(const AiModelPorts& ports, std::string_view rule_id, const ResolvedSourceSelection* selection,
                                     bool dry_run, const shared::operation::OperationGuard& guard);

}  // namespace quillfern::core::cleanup::cleaners::ai_model_storage
