// The winget source: winget exports the installed packages into a temporary JSON document,
// which is read, deleted and turned into facts that are only ever matched, never surfaced.
#include "core/filesystem/file_system.hpp"
#include "core/shared/record_codec.hpp"
#include "core/shared/unicode.hpp"
#include "platform/command/controlled.hpp"
#include "platform/win32/machine.hpp"
#include "platform/windows/package_sources/sources.hpp"
#include "platform/windows/winget_location.hpp"

#include <unistd.h>

#include <chrono>

namespace quillfern::platform::windows::package_sources {

// The export document. Members are matched exactly; others are skipped; each record may also be
// an array of all its members in order. A repeated member or a byte-order mark refuses the
// whole document (the strict reader).
struct WingetExportPackage {
    std::string package_identifier;
    std::optional<std::string> version;
};
// The argument carries no data: it selects the overload, and its template argument brings this
// namespace into argument-dependent lookup. A new member of the struct needs a field here to take
// part in the record.
constexpr auto wire_table(std::type_identity<WingetExportPackage>) {
    return core::shared::record("WingetExportPackage", core::shared::field("PackageIdentifier", &WingetExportPackage::package_identifier),
                                core::shared::field("Version", &WingetExportPackage::version));
}
struct WingetExportSource {
    std::vector<WingetExportPackage> packages;
};
constexpr auto wire_table(std::type_identity<WingetExportSource>) {
    return core::shared::record("WingetExportSource", core::shared::field("Packages", &WingetExportSource::packages));
}
// The outermost record: Sources holds a list of sources, each with its Packages.
struct WingetExport {
    std::vector<WingetExportSource> sources;
};
constexpr auto wire_table(std::type_identity<WingetExport>) {
    return core::shared::record("WingetExport", core::shared::field("Sources", &WingetExport::sources));
}

namespace {

namespace controlled = command::controlled;
namespace fs = core::filesystem;

constexpr std::string_view winget_command_id = "windows-winget-inventory";

// Process id and clock together keep concurrent and successive exports apart, as in
// quillfern-winget-export-4312-1700000000000000000.json. A clock set before 1970 counts as 0. The
// name is only composed here; no file is created.
std::optional<WindowsPath> export_file_path() {
    auto temp = win32::system_folders()->temp_path();
    if (!temp) return std::nullopt;
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    const auto nanoseconds = now.count() < 0 ? 0 : std::chrono::duration_cast<std::chrono::nanoseconds>(now).count();
    return temp->join(WindowsPath("quillfern-winget-export-" + std::to_string(::getpid()) + "-" + std::to_string(nanoseconds) + ".json"));
}

}  // namespace

// Flattens the packages of all sources into one list in document order, without noting the source
// and without removing duplicates. None means the document was refused; an empty list is a valid
// export with no packages.
std::optional<std::vector<WingetPackage>> parse_winget_export(std::string_view bytes) {
    auto document = core::shared::record_codec::from_text<WingetExport>(bytes);
    if (!document) return std::nullopt;
    std::vector<WingetPackage> packages;
    for (auto& source : document->sources)
        for (auto& package : source.packages) packages.push_back({std::move(package.package_identifier), std::move(package.version)});
    return packages;
}

void collect_winget(PackageSourceInventory& inventory, const core::shared::CancellationCheck& cancelled,
                    std::chrono::nanoseconds timeout) {
    auto executable = native_uninstall::resolve_winget_executable();
    // No winget on the machine is not a gap, so `complete` stays as it is. From here on winget
    // counts as detected, and each failure lowers `complete` instead.
    if (!executable) return;
    inventory.detected_sources.push_back("winget");
    // Captured before the run and handed to it in place of the bare path.
    auto identity = controlled::capture_executable_identity(*executable);
    if (!identity) {
        inventory.complete = false;
        return;
    }
    auto export_file = export_file_path();
    if (!export_file) {
        inventory.complete = false;
        return;
    }
    // Declared outside the block so that it outlives the bridge. It stays unset unless the run,
    // the read and the parse all succeed.
    std::optional<std::vector<WingetPackage>> packages;
    {
        // The inner block bounds the bridge's life: its watcher is needed only during the run and
        // the read, and has ended before the export file is deleted.
        CancellationBridge bridge(cancelled);
        auto run = controlled::run(winget_command_id, *identity,
                                   {"export", "--output", export_file->to_utf8_lossy(), "--include-versions",
                                    "--accept-source-agreements", "--disable-interactivity"},
                                   controlled::EnvironmentPolicy::Inherit,
                                   {.max_stdout_bytes = 262'144, .max_stderr_bytes = 262'144, .timeout = timeout},
                                   bridge.token());
        // The file is read only after exit code 0, so what a failed run may have left behind is
        // never taken for an inventory.
        if (run && run->exit_code == 0) {
            if (auto bytes = read_bounded_file(*export_file, winget_export_limit)) packages = parse_winget_export(*bytes);
        }
    }
    (void)win32::files()->delete_file(*export_file);
    // The export file has been dealt with by now on success and failure alike; returning earlier,
    // from inside the block, would leave it behind.
    if (!packages) {
        inventory.complete = false;
        return;
    }
    std::size_t count = 0;
    for (auto& package : *packages) {
        // Counts packages with blank identifiers too. With a limit of 3 the third package is still
        // taken, and a fourth stops the loop and lowers `complete`; exactly 3 leave it alone.
        if (++count > winget_package_limit) {
            inventory.complete = false;
            break;
        }
        // Trimmed before the test, so an identifier of spaces alone counts as empty and is skipped
        // as a gap.
        const std::string identifier(core::shared::unicode::trim_white_space(package.identifier));
        if (identifier.empty()) {
            inventory.complete = false;
            continue;
        }
        PackageSourceFact fact;
        fact.source = ApplicationSource::Winget;
        fact.identifier = identifier;
        // The export record carries no separate name, so the identifier stands in for it.
        fact.display_name = identifier;
        // A blank version is left unset instead of being stored as text.
        if (package.version && !core::shared::unicode::is_blank(*package.version)) fact.version = std::move(package.version);
        fact.surface_when_unmatched = false;
        inventory.facts.push_back(std::move(fact));
    }
}

}  // namespace quillfern::platform::windows::package_sources
