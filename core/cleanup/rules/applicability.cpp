/*
 * Decides whether a clean-up rule applies to this machine, answering satisfied, unsatisfied or
 * undetermined. evaluate_applicability walks the rule's probe trees through
 * evaluate_applicability_node, which answers from the inventory, an optional process index or the
 * file system. Undetermined means the evidence was incomplete; it is carried upwards unless
 * another probe settles the result. Nothing is cached here, so path probes reach the file system
 * on each evaluation. A caller can ask applicability_needs_process_snapshot first, because without
 * a process index a running-process probe stays undetermined.
 */
#include "core/cleanup/rules/applicability.hpp"

#include "core/filesystem/file_system.hpp"
#include "core/shared/unicode.hpp"

#include <charconv>
#include <vector>

namespace quillfern::core::cleanup::rules {

namespace {

using applications::ApplicationInventory;
using applications::ProcessNameIndex;
using Outcome = ApplicabilityOutcome;

// Found, else unsatisfied when the lookup was complete, else undetermined.
Outcome lookup(bool found, bool complete) {
    // A hit is proof even in an incomplete inventory; only absence needs the completeness flag.
    if (found) return Outcome::Satisfied;
    return complete ? Outcome::Unsatisfied : Outcome::Undetermined;
}

// Tells errors that prove absence from those that leave it open. The Windows code decides when
// there is one; the category counts only for an error without a code.
bool not_found_class(const shared::IoError& error) {
    if (!error.windows_code) return error.built_category == shared::IoCategory::NotFound;
    switch (*error.windows_code) {
    case 2:   // file not found
    case 3:   // path not found
    case 15:  // invalid drive
    case 53:  // bad network path
    case 67:  // bad network name
        return true;
    default: return false;
    }
}

// Takes each run of ASCII digits as one number and treats everything else as a separator, so
// "1.2.0-beta3" gives 1, 2, 0, 3.
std::vector<std::uint64_t> version_components(std::string_view text) {
    std::vector<std::uint64_t> out;
    std::size_t i = 0;
    while (i < text.size()) {
        if (text[i] < '0' || text[i] > '9') {
            ++i;
            continue;
        }
        std::size_t end = i;
        while (end < text.size() && text[end] >= '0' && text[end] <= '9') ++end;
        std::uint64_t value = 0;
        // A run too large for 64 bits fails to parse and adds no component.
        if (auto [_, error] = std::from_chars(text.data() + i, text.data() + end, value); error == std::errc{}) out.push_back(value);
        i = end;
    }
    return out;
}

// One installed version inside the range is enough, even when others are outside it or unreadable.
Outcome application_version(const ApplicabilityProbe& probe, const ApplicationInventory& inventory) {
    const auto* versions = inventory.application_versions(probe.identifier);
    if (!versions) {
        // The application is listed but has no version entry, so it is neither absent nor known to
        // be in range.
        if (inventory.applications.contains(applications::catalog::inventory_key(probe.identifier))) return Outcome::Undetermined;
        return lookup(false, inventory.system_complete && inventory.applications_complete);
    }
    bool undetermined = false;
    for (const auto& version : *versions) {
        auto outcome = version_in_range(version, probe.minimum, probe.maximum_exclusive);
        if (outcome == Outcome::Satisfied) return outcome;
        undetermined = undetermined || outcome == Outcome::Undetermined;
    }
    return undetermined ? Outcome::Undetermined : Outcome::Unsatisfied;
}

// Stops at the first root that exists. A rule without roots is unsatisfied.
Outcome any_root_exists(filesystem::FileSystem& files, const CleanupRule& rule) {
    bool undetermined = false;
    for (const auto& root : rule.roots) {
        auto outcome = probe_path_presence(files, root);
        if (outcome == Outcome::Satisfied) return outcome;
        undetermined = undetermined || outcome == Outcome::Undetermined;
    }
    return undetermined ? Outcome::Undetermined : Outcome::Unsatisfied;
}

// Items in order, stopping at `decisive`; otherwise undetermined when any item was, else `rest`.
template <typename Evaluate>
Outcome combine(const std::vector<ApplicabilityProbe>& items, Outcome decisive, Outcome rest, Evaluate evaluate) {
    // An undetermined item does not end the loop, since a later one may still be decisive:
    // undetermined then unsatisfied makes an all-of unsatisfied. An empty list yields `rest`.
    bool undetermined = false;
    for (const auto& item : items) {
        auto outcome = evaluate(item);
        if (outcome == decisive) return outcome;
        undetermined = undetermined || outcome == Outcome::Undetermined;
    }
    return undetermined ? Outcome::Undetermined : rest;
}

}  // namespace

// Evaluates one probe and, for the any-of, all-of and not kinds, the probes nested in it, with the
// same rule, inventory and process index throughout.
ApplicabilityOutcome evaluate_applicability_node(filesystem::FileSystem& files, const ApplicabilityProbe& probe, const CleanupRule& rule,
                                                 const ApplicationInventory& inventory, const ProcessNameIndex* processes) {
    auto recurse = [&](const ApplicabilityProbe& item) { return evaluate_applicability_node(files, item, rule, inventory, processes); };
    switch (probe.kind) {
    case ProbeKind::AnyRootExists: return any_root_exists(files, rule);
    case ProbeKind::PathExists: return probe_path_presence(files, probe.path);
    case ProbeKind::ApplicationInstalled:
        return lookup(inventory.has_any_application(probe.values), inventory.system_complete && inventory.applications_complete);
    case ProbeKind::ExecutableAvailable: return lookup(inventory.has_any_tool(probe.values), inventory.tools_complete);
    case ProbeKind::FileSystemIn: return lookup(inventory.has_any_filesystem(probe.values), inventory.file_systems_complete);
    case ProbeKind::CapabilityAvailable: return lookup(inventory.has_any_capability(probe.values), inventory.capabilities_complete);
    case ProbeKind::ProcessRunning:
        // Without an index nothing was looked up, so this must not read as "not running"; a
        // surrounding not would turn that into satisfied.
        if (!processes) return Outcome::Undetermined;
        return processes->contains_any(probe.values) ? Outcome::Satisfied : Outcome::Unsatisfied;
    case ProbeKind::ApplicationVersion: return application_version(probe, inventory);
    case ProbeKind::SystemVersion: return version_in_range(inventory.system_version, probe.minimum, probe.maximum_exclusive);
    case ProbeKind::AnyOf: return combine(probe.items, Outcome::Satisfied, Outcome::Unsatisfied, recurse);
    case ProbeKind::AllOf: return combine(probe.items, Outcome::Unsatisfied, Outcome::Satisfied, recurse);
    case ProbeKind::Not:
        // Only the first item is negated, and an undetermined one stays undetermined.
        if (probe.items.empty()) return Outcome::Undetermined;
        switch (recurse(probe.items.front())) {
        case Outcome::Satisfied: return Outcome::Unsatisfied;
        case Outcome::Unsatisfied: return Outcome::Satisfied;
        case Outcome::Undetermined: return Outcome::Undetermined;
        }
    }
    return Outcome::Undetermined;
}

ApplicabilityOutcome evaluate_applicability(filesystem::FileSystem& files, const ApplicationInventory& inventory, const CleanupRule& rule,
                                            const ProcessNameIndex* processes) {
    // An unavailable rule is settled before any probe runs.
    if (rule.unavailable_reason) return Outcome::Unsatisfied;
    // The top-level probes must all hold, so a rule without probes applies.
    return combine(rule.applicability, Outcome::Unsatisfied, Outcome::Satisfied,
                   [&](const ApplicabilityProbe& probe) { return evaluate_applicability_node(files, probe, rule, inventory, processes); });
}

bool applicability_needs_process_snapshot(const CleanupRule& rule) {
    // The lambda receives itself as `self` because it cannot name itself; this lets it find a
    // running-process probe at any depth.
    auto needs = [](const auto& self, const ApplicabilityProbe& probe) -> bool {
        if (probe.kind == ProbeKind::ProcessRunning) return true;
        for (const auto& item : probe.items)
            if (self(self, item)) return true;
        return false;
    };
    for (const auto& probe : rule.applicability)
        if (needs(needs, probe)) return true;
    return false;
}

ApplicabilityOutcome probe_path_presence(filesystem::FileSystem& files, const filesystem::WindowsPath& path) {
    auto opened = files.create_file(path, filesystem::OpenRequest::entry_itself());
    if (opened) return Outcome::Satisfied;
    auto error = opened.error();
    // The open can be refused for an entry that does exist, so the listing is asked instead. Its
    // error replaces the first one: file not found then means unsatisfied, while a second access
    // denial stays undetermined.
    if (error.windows_code == shared::win32_error::sharing_violation || error.windows_code == shared::win32_error::access_denied) {
        auto listed = files.find_first_file(path);
        if (listed) return Outcome::Satisfied;
        error = listed.error();
    }
    return not_found_class(error) ? Outcome::Unsatisfied : Outcome::Undetermined;
}

// The minimum is inclusive and the maximum exclusive: with "2.0" and "3.0", "2" is in range and
// "3.0.0" is not.
ApplicabilityOutcome version_in_range(std::string_view version, const std::optional<std::string>& minimum,
                                      const std::optional<std::string>& maximum_exclusive) {
    auto trimmed = shared::unicode::trim_white_space(version);
    if (trimmed.empty() || shared::unicode::ascii_iequals(version, "unknown")) return Outcome::Undetermined;
    // Text without a usable number would compare as zero and pass below any maximum above zero.
    if (version_components(version).empty()) return Outcome::Undetermined;
    if (minimum && compare_versions(version, *minimum) == VersionOrder::Less) return Outcome::Unsatisfied;
    if (maximum_exclusive) return compare_versions(version, *maximum_exclusive) == VersionOrder::Less ? Outcome::Satisfied : Outcome::Unsatisfied;
    return Outcome::Satisfied;
}

// Compares numerically, component by component, so "1.10" is greater than "1.9".
VersionOrder compare_versions(std::string_view a, std::string_view b) {
    auto left = version_components(a), right = version_components(b);
    for (std::size_t i = 0; i < std::max(left.size(), right.size()); ++i) {
        // The shorter version is padded with zeros, which makes "2" equal to "2.0.0".
        auto x = i < left.size() ? left[i] : 0, y = i < right.size() ? right[i] : 0;
        if (x != y) return x < y ? VersionOrder::Less : VersionOrder::Greater;
    }
    return VersionOrder::Equal;
}

}  // namespace quillfern::core::cleanup::rules
