/*
 * Turns the path templates of the declarative catalogue into paths on this machine. A template is
 * split into a variable and segments, the variable yields a base folder from the environment, and
 * the segments are appended to it. `expand_root` does this for a rule's roots and, for a root that
 * is not static, also lists the folder to find matching children; `resolve_applicability_paths`
 * does it for a tree of probes. Failures travel up as text, and a path that is returned need not
 * exist.
 */
#include "core/cleanup/rules/declarative_catalog.hpp"

#include "core/cleanup/rules/root_template.hpp"
#include "core/filesystem/file_system.hpp"
#include "core/filesystem/metadata.hpp"
#include "core/shared/elapsed.hpp"
#include "core/shared/io_error_text.hpp"
#include "core/shared/log.hpp"
#include "core/shared/unicode.hpp"

#include <algorithm>
#include <chrono>

namespace quillfern::core::cleanup::rules::declarative_catalog {

namespace {

using filesystem::WindowsPath;
constexpr std::string_view log_target = "quillfern_core::cleanup::rules::declarative_catalog";

// An unset variable and one without an absolute path give the same empty result. A relative value
// would otherwise depend on the current directory of the process and could place a clean-up root
// somewhere unintended.
std::optional<WindowsPath> absolute_variable(const RootEnvironment& environment, std::string_view name) {
    auto value = environment.variable(name);
    if (!value) return std::nullopt;
    WindowsPath path(*value);
    if (!path.is_absolute()) return std::nullopt;  // empty, relative or drive-relative (C:temp)
    return path;
}

// The temporary folder comes from the environment object's own method, the other supported folders
// from named variables. A variable without a Windows folder leaves the switch and ends in the
// error below, so no substitute is guessed.
std::expected<WindowsPath, std::string> base_directory(const RootEnvironment& environment, RootVariable variable) {
    switch (variable) {
    case RootVariable::Home:
        if (auto home = absolute_variable(environment, "USERPROFILE")) return *home;
        return std::unexpected("failed to resolve the current user's home directory");
    case RootVariable::Temp: return environment.temp_directory();
    case RootVariable::LocalAppData: return resolve_controlled_variable(environment, "LOCALAPPDATA");
    case RootVariable::RoamingAppData: return resolve_controlled_variable(environment, "APPDATA");
    case RootVariable::SystemRoot: return resolve_controlled_variable(environment, "SystemRoot");
    case RootVariable::ProgramFiles: return resolve_controlled_variable(environment, "ProgramFiles");
    case RootVariable::ProgramData: return resolve_controlled_variable(environment, "PROGRAMDATA");
    case RootVariable::UserLibrary:
    case RootVariable::ApplicationSupport:
    case RootVariable::DarwinUserCache: break;
    }
    return std::unexpected("variable ${" + std::string(shared::wire_name(variable)) + "} is not available on Windows");
}

}  // namespace

// The failure text names the variable but not its value, and does not tell unset from not
// absolute.
std::expected<WindowsPath, std::string> resolve_controlled_variable(const RootEnvironment& environment, std::string_view name) {
    if (auto path = absolute_variable(environment, name)) return *path;
    return std::unexpected("failed to resolve controlled system path variable " + std::string(name));
}

// With a base of C:\Users\me and the segments "cache" and "tool", the result is
// C:\Users\me\cache\tool. A failure in parsing or in finding the base is returned before anything
// is appended.
std::expected<WindowsPath, std::string> resolve_root_template(const RootEnvironment& environment, std::string_view template_text) {
    auto parsed = declarative_schema::parse_root_template(template_text);
    if (!parsed) return std::unexpected(parsed.error());
    auto path = base_directory(environment, parsed->variable);
    if (!path) return path;
    for (auto segment : parsed->segments) path->push(WindowsPath(segment));
    return path;
}

// Walks the probe tree depth first and keeps its shape and the order of its items. The first path
// that cannot be resolved fails the whole tree, so no half-resolved probe is returned.
std::expected<ApplicabilityProbe, std::string> resolve_applicability_paths(const RootEnvironment& environment,
                                                                           const DeclarativeApplicabilitySource& probe,
                                                                           std::string_view rule_id) {
    // Filled by position, so it depends on the member order of `ApplicabilityProbe`. The path
    // stays empty for kinds other than PathExists.
    ApplicabilityProbe out{probe.kind, {}, probe.identifier, probe.values, probe.minimum, probe.maximum_exclusive, {}};
    if (probe.kind == ProbeKind::PathExists) {
        auto path = resolve_root_template(environment, probe.template_text);
        if (!path) return std::unexpected("failed to resolve an applicability path for rule " + std::string(rule_id) + ": " + path.error());
        out.path = std::move(*path);
    }
    for (const auto& item : probe.items) {
        auto resolved = resolve_applicability_paths(environment, item, rule_id);
        // Passed on unchanged, because the level that failed has already put the rule id in the
        // text.
        if (!resolved) return resolved;
        out.items.push_back(std::move(*resolved));
    }
    return out;
}

// Names must match whole, prefixes only at the start, both ignoring ASCII case: the prefix
// "Profile" accepts "profile 1". With no names, no prefixes and `include_all_children` unset, no
// child is accepted.
bool accepts_child_directory(const DeclarativeRootSource& root, std::string_view name) {
    if (root.include_all_children) return true;
    if (std::any_of(root.child_names.begin(), root.child_names.end(),
                    [&](const std::string& child) { return shared::unicode::ascii_iequals(name, child); }))
        return true;
    auto lower = shared::unicode::ascii_lower(name);
    return std::any_of(root.child_prefixes.begin(), root.child_prefixes.end(),
                       [&](const std::string& prefix) { return lower.starts_with(shared::unicode::ascii_lower(prefix)); });
}

std::expected<std::vector<WindowsPath>, std::string> expand_root(filesystem::FileSystem& files, const RootEnvironment& environment,
                                                                const DeclarativeRootSource& root) {
    auto parent = resolve_root_template(environment, root.template_text);
    if (!parent) return std::unexpected(parent.error());
    // A static root is returned without looking at the disk, so it may name a folder that is
    // absent.
    if (root.kind == DeclarativeRootKind::Static) return std::vector<WindowsPath>{*parent};

    const auto started = std::chrono::steady_clock::now();
    const auto label = filesystem::metadata::path_log_label(*parent);
    log::debug(log_target, "cleanup_dynamic_root_enumeration_started root={}", label);
    auto folder = files.create_file(*parent, filesystem::OpenRequest::following_links());
    // A failure to open and a failure to list end in the same error check. Links are followed for
    // the parent only; its entries are judged below by their own attributes.
    auto listing = folder ? files.list_directory(*folder) : std::unexpected(folder.error());
    if (!listing) {
        // A missing parent simply has no children and gives no roots. Other failures, such as
        // denied access, are errors, so an unreadable folder is not mistaken for an empty one.
        if (listing.error().category() == shared::IoCategory::NotFound) return std::vector<WindowsPath>{};
        return std::unexpected("failed to enumerate dynamic root " + label + ": " + shared::io_error_text(listing.error()));
    }

    std::vector<std::string> children;
    for (const auto& entry : *listing) {
        // The listing shows each entry's own record, links not followed: only plain folders count,
        // never links, junctions or placeholders whose content lives elsewhere.
        const bool plain_directory = (entry.attributes & filesystem::file_attribute::directory) != 0 &&
                                     (entry.attributes & filesystem::file_attribute::refused_on_validated_paths) == 0;
        // The lossy conversion serves only the comparison; the name kept is the listing's own, so
        // the root is built from the exact spelling.
        if (plain_directory && accepts_child_directory(root, shared::unicode::to_utf8_lossy(entry.name))) children.push_back(entry.name);
    }
    // Makes the root order independent of the order in which the file system lists entries.
    std::sort(children.begin(), children.end());
    auto elapsed = shared::elapsed_ms(started);
    log::debug(log_target, "cleanup_dynamic_root_enumeration_finished root={} child_count={} elapsed_ms={}", label, children.size(),
               elapsed);

    std::vector<WindowsPath> roots;
    for (const auto& child : children) {
        // Each child is paired with each suffix: children A and B with suffixes X and Y give A\X,
        // A\Y, B\X, B\Y. An empty suffix list therefore gives no roots.
        for (const auto& suffix : root.suffixes) {
            // Starts afresh from the parent for each suffix, so pieces of the previous one do not
            // pile up.
            auto path = parent->join(WindowsPath(child));
            for (auto piece : declarative_schema::suffix_segments(suffix)) path.push(WindowsPath(piece));
            roots.push_back(std::move(path));
        }
    }
    return roots;
}

}  // namespace quillfern::core::cleanup::rules::declarative_catalog
