#pragma once
// Whether a clean-up rule applies to this machine, judged from its probes, its roots, the
// installed-applications inventory and, when a probe asks for it, the running processes. Missing
// knowledge gives `Undetermined`, never a guess; callers drop a rule only when `Unsatisfied`.
#include "core/applications/catalog.hpp"
#include "core/cleanup/rules/cleanup_rule.hpp"
#include "core/filesystem/file_system.hpp"

#include <optional>
#include <string_view>

namespace quillfern::core::cleanup::rules {

enum class ApplicabilityOutcome : std::uint8_t { Satisfied, Unsatisfied, Undetermined };
enum class VersionOrder : std::int8_t { Less = -1, Equal = 0, Greater = 1 };

// The rule's probes as a conjunction; an empty list is satisfied. An unavailable rule is
// unsatisfied whatever its probes say.
ApplicabilityOutcome evaluate_applicability(filesystem::FileSystem& files, const applications::ApplicationInventory& inventory, const CleanupRule& rule,
                                            const applications::ProcessNameIndex* processes);
// Whether any probe, at any depth, is `processRunning`.
bool applicability_needs_process_snapshot(const CleanupRule& rule);

ApplicabilityOutcome evaluate_applicability_node(filesystem::FileSystem& files, const ApplicabilityProbe& probe, const CleanupRule& rule,
                                                 const applications::ApplicationInventory& inventory,
                                                 const applications::ProcessNameIndex* processes);
// The entry itself, a final link not followed: present, not found or undecidable.
ApplicabilityOutcome probe_path_presence(filesystem::FileSystem& files, const filesystem::WindowsPath& path);
// Minimum inclusive, maximum exclusive.
ApplicabilityOutcome version_in_range(std::string_view version, const std::optional<std::string>& minimum,
                                      const std::optional<std::string>& maximum_exclusive);
// Component-wise over the decimal digit runs of each text, a missing component counting as 0.
VersionOrder compare_versions(std::string_view a, std::string_view b);

}  // namespace quillfern::core::cleanup::rules
