#pragma once
// Builders of applicability probes for rule tests: a leaf with its values, a group with its items.
#include "core/cleanup/rules/cleanup_rule.hpp"

#include <string>
#include <utility>
#include <vector>

namespace quillfern::tests {

inline core::cleanup::rules::ApplicabilityProbe probe_leaf(core::cleanup::rules::ProbeKind kind,
                                                           std::vector<std::string> values = {}) {
    core::cleanup::rules::ApplicabilityProbe probe;
    probe.kind = kind;
    probe.values = std::move(values);
    return probe;
}

inline core::cleanup::rules::ApplicabilityProbe probe_group(core::cleanup::rules::ProbeKind kind,
                                                            std::vector<core::cleanup::rules::ApplicabilityProbe> items) {
    core::cleanup::rules::ApplicabilityProbe probe;
    probe.kind = kind;
    probe.items = std::move(items);
    return probe;
}

}  // namespace quillfern::tests
