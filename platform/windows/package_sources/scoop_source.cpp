// The scoop source: every app folder under "apps" of each scoop root.
#include "core/shared/unicode.hpp"
#include "platform/windows/package_sources/package_files.hpp"
#include "platform/windows/package_sources/package_locations.hpp"
#include "platform/windows/package_sources/sources.hpp"

#include <nlohmann/json.hpp>

namespace quillfern::platform::windows::package_sources {

namespace {

// Every shortfall (no document, not an object, no such member, a number instead of a string) gives
// the same none, so the caller can simply try its next place for a version.
std::optional<std::string> version_member(const std::optional<nlohmann::ordered_json>& document) {
    if (!document || !document->is_object()) return std::nullopt;
    auto found = document->find("version");
    if (found == document->end() || !found->is_string()) return std::nullopt;
    return found->get<std::string>();
}

// Last resort for a version: resolves the folder and takes the last component of where it really
// lies. If "current" leads to apps\git\2.44.0, the answer is "2.44.0"; if it resolves to a folder
// still called "current", the name tells nothing and the answer is none.
std::optional<std::string> version_folder_name(const WindowsPath& current) {
    auto final = files::final_path(current);
    if (!final) return std::nullopt;
    auto name = final->file_name();
    if (!name) return std::nullopt;
    const std::string text(core::shared::unicode::trim_white_space(core::shared::unicode::to_utf8_lossy(*name)));
    if (text.empty() || core::shared::unicode::ascii_iequals(text, "current")) return std::nullopt;
    return text;
}

}  // namespace

void collect_scoop(PackageSourceInventory& inventory, const core::shared::CancellationCheck& cancelled) {
    const auto asked = [&] { return cancelled && cancelled(); };
    // One budget for all roots together, so a large first root leaves less for the next.
    std::size_t budget = scoop_entry_budget;
    bool detected = false;
    for (const auto& root : package_locations::scoop_roots()) {
        if (asked() || budget == 0) {
            inventory.complete = false;
            break;
        }
        const auto apps = root.path.join(WindowsPath("apps"));
        // A root without an "apps" folder is no gap in the inventory, so `complete` stays as it
        // is.
        if (!files::is_directory(apps)) continue;
        // Set before the listing is opened: scoop counts as detected even when its folder can't be
        // read.
        detected = true;
        auto listing = files::Listing::open(apps);
        if (!listing) {
            inventory.complete = false;
            continue;
        }
        // Taken once per root and shared by its apps. A global root gets none, since its apps are
        // never given an uninstaller.
        std::optional<std::string> scoop_marker;
        if (!root.global) {
            const std::vector<WindowsPath> script{apps.join(WindowsPath(R"(scoop\current\bin\scoop.ps1)"))};
            scoop_marker = package_evidence::package_marker(script);
        }
        while (true) {
            bool failed = false;
            auto entry = listing->next(failed);
            // A failure lowers `complete` but doesn't end the loop by itself; only a missing entry
            // does.
            if (failed) inventory.complete = false;
            if (!entry) break;
            // Tested after an entry was fetched, so a listing that uses up the budget exactly
            // still ends as complete. The break leaves this root only; the test at the top of the
            // outer loop stops the remaining ones.
            if (asked() || budget == 0) {
                inventory.complete = false;
                break;
            }
            // Charged before the filters below, so plain files and unusable names use up the
            // budget too.
            --budget;
            const std::string app_name(core::shared::unicode::trim_white_space(core::shared::unicode::to_utf8_lossy(*entry)));
            // The listed name itself (untrimmed) is the folder; a name that is not one plain
            // component never is an app.
            if (app_name.empty() || !files::is_plain_component(*entry)) continue;
            const auto folder = apps.join(WindowsPath(*entry));
            if (!files::is_directory(folder)) continue;

            const auto current = folder.join(WindowsPath("current"));
            const auto install_file = current.join(WindowsPath("install.json"));
            const auto manifest_file = current.join(WindowsPath("manifest.json"));
            // The order is the precedence: the install record, then the manifest, then the folder
            // name.
            auto version = version_member(read_json_document(install_file));
            if (!version) version = version_member(read_json_document(manifest_file));
            if (!version) version = version_folder_name(current);

            std::optional<NativeUninstaller> uninstaller;
            // An uninstaller needs both markers, the app's and scoop's own; without either one the
            // app is still reported, only without a way to remove it. Scoop itself is left out.
            if (!root.global && app_name != "scoop") {
                const std::vector<WindowsPath> app_files{install_file, manifest_file};
                auto app_marker = package_evidence::package_marker(app_files);
                if (app_marker && scoop_marker)
                    uninstaller = core::applications::ScoopUninstaller{app_name, root.path, *app_marker, *scoop_marker, 0, false};
            }
            PackageSourceFact fact;
            fact.source = ApplicationSource::Scoop;
            // The prefix keeps one app installed in both scopes apart, as "machine:git" and
            // "current-user:git".
            fact.identifier = std::string(root.global ? "machine" : "current-user") + ":" + app_name;
            fact.display_name = app_name;
            fact.version = std::move(version);
            // An app folder without "current" still yields a fact, but with no install location.
            if (files::is_directory(current)) fact.install_location = current;
            fact.updated_at_ms = files::last_write_ms(current);
            fact.estimated_bytes = 0;
            fact.surface_when_unmatched = true;
            fact.uninstaller = std::move(uninstaller);
            inventory.facts.push_back(std::move(fact));
        }
    }
    if (detected) inventory.detected_sources.push_back("scoop");
}

}  // namespace quillfern::platform::windows::package_sources
