#pragma once
// The Rust toolchains installed through rustup, offered for removal unless in use: the default and
// the active toolchain, every toolchain a directory override names and every toolchain a project
// pins (rust_toolchain_pins.hpp) are protected, and so is a toolchain whose folder is a link (one
// rustup was told to link to a build of the user's own): it is neither measured nor offered. The
// scan measures the folders of the others and remembers what it offered and which projects it
// read the pins of; the execution repeats that analysis (with those projects too), has rustup
// uninstall what the scan offered and is still removable now, and lists the toolchains again to
// see what is gone. Every change on disk is rustup's own.
#include "core/applications/catalog.hpp"
#include "core/cleanup/cleaners/registry.hpp"
#include "core/cleanup/execution_models.hpp"
#include "core/cleanup/cleaners/rust_toolchain_pins.hpp"
#include "core/cleanup/cleaners/tool_runner_port.hpp"
#include "core/cleanup/source_selection.hpp"
#include "core/shared/operation/coordinator.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quillfern::core::cleanup::cleaners::rust_toolchains {

// Limits of the three rustup commands.
inline constexpr std::uint64_t max_stdout_bytes = 2'097'152;
inline constexpr std::uint64_t max_stderr_bytes = 262'144;

struct RustToolchainEntry {
    std::string name;  // as rustup printed it
    std::string path;  // the toolchain folder, as printed
    bool is_default = false;
    bool is_active = false;
    friend bool operator==(const RustToolchainEntry&, const RustToolchainEntry&) = default;
};

struct RemovableRustToolchain {
    RustToolchainEntry entry;
    std::uint64_t bytes = 0;
    std::uint64_t file_count = 0;
    bool measurement_complete = false;  // nothing under the folder was inaccessible
};

enum class RustToolchainFailure : std::uint8_t { Cancelled, CommandFailed, InvalidOutput, ProjectContextUnavailable };
// "cancelled", "commandFailed", "invalidOutput", "projectContextUnavailable".
std::string_view failure_text(RustToolchainFailure failure);

// The lines of "rustup toolchain list -v": `NAME [(marker, ...)] FOLDER`.
std::expected<std::vector<RustToolchainEntry>, RustToolchainFailure> parse_toolchain_list(std::string_view output);
// Adds the toolchain of each line of "rustup override list" (its last word) to `names`.
void parse_override_list(std::string_view output, std::set<std::string>& names);
// Whether the toolchain is named by a protected channel or toolchain: equal, or the channel
// followed by "-" and a target.
bool is_protected(std::string_view name, const std::set<std::string>& protected_names);

std::expected<std::vector<RustToolchainEntry>, RustToolchainFailure> list_toolchains(const ToolRunnerPort& runner,
                                                                                     const shared::ExecutableIdentity& rustup,
                                                                                     const shared::CancellationCheck& cancelled);

// What the cleaner reaches: the runner, the file system the folders are measured through and the
// remembered project roots.
struct RustToolchainServices {
    const ToolRunnerPort& runner;
    filesystem::FileSystem& files;
    RootIndexReader read_index;
};

struct PreviewCallbacks {
    PreviewCancelled cancelled;
    PreviewReport report;
    PreviewRecord record;
};

// What the last preview offered (every toolchain it listed as a source, in its order) and the
// project roots whose pins it read. Process-wide; a preview replaces it, a preview that offers
// nothing it can stand by (no rustup, a failed analysis) removes it.
struct RustToolchainPreview {
    std::vector<RustToolchainEntry> offered;
    std::vector<std::string> project_roots;
    friend bool operator==(const RustToolchainPreview&, const RustToolchainPreview&) = default;
};
void store_preview(std::optional<RustToolchainPreview> preview);
std::optional<RustToolchainPreview> stored_preview();

// `project_roots`: the roots of the request and the projects the scan's own walk found; their
// pins protect toolchains as the remembered projects' do.
CleanupCandidate preview(const RustToolchainServices& services, const applications::ApplicationInventory& inventory,
                         std::span<const std::string> project_roots, const PreviewCallbacks& callbacks);

// Uninstalls what the last preview offered (with a selection, what it keeps of that) and the
// fresh analysis still finds removable; the projects the preview read count as the request's.
// Without a stored preview nothing runs (failed/preflightFailed), and a selection naming a
// toolchain the preview did not offer is refused the same way. An offered toolchain that is now
// protected (a new default, a new pin) or measured incompletely is not uninstalled: it is skipped
// and counted failed (itemsSkipped); one that is no longer installed is not counted.
CleanupActionResult uninstall(const RustToolchainServices& services, const applications::ApplicationInventory& inventory,
                              std::span<const std::string> project_roots, const ResolvedSourceSelection* selection, bool dry_run,
                              const shared::operation::OperationGuard& guard);

}  // namespace quillfern::core::cleanup::cleaners::rust_toolchains
