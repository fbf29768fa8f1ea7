/*
 * Turns a rule set into one walkable plan and answers, for a path met during the walk, which rule
 * owns it. compile sorts the roots of applicable rules by depth, refuses ambiguous pairs, folds
 * nested roots on one volume into a shared task, then orders the tasks and hashes the result. The
 * queries work on a finished task: they follow its boundary tree by component key and rank the
 * activations found on the way. Activations name their rule by index, so the rules passed to a
 * query must be in the order of the plan's own list.
 */
#include "core/cleanup/rules/scan_plan.hpp"

#include "core/cleanup/rules/matcher.hpp"
#include "core/filesystem/path_identity.hpp"
#include "core/shared/digest.hpp"
#include "core/shared/unicode.hpp"

#include <algorithm>
#include <tuple>

namespace quillfern::core::cleanup::rules::scan_plan {

namespace {

using filesystem::WindowsPath;
using filesystem::path_identity::comparison_key;
using filesystem::path_identity::key_is_within;
using filesystem::path_identity::path_is_within;
using filesystem::path_identity::paths_equal;

// Hashed before anything else, so changing this text changes the digest of every plan.
constexpr std::string_view digest_domain = "quillfern-scan-plan-v3";

// A path with its comparison key, worked out once: a plan compares every root with every task, and
// a key costs a case mapping of the whole path.
struct KeyedPath {
    WindowsPath path;
    std::string key;
};

// Among the volumes the root lies within, the one with the most components (the later one of
// equal counts); without one, the root's drive root.
KeyedPath volume_of(const WindowsPath& root, std::string_view root_key, const std::vector<KeyedPath>& volumes) {
    const KeyedPath* chosen = nullptr;
    std::size_t chosen_depth = 0;
    for (const auto& volume : volumes) {
        if (!key_is_within(root_key, volume.key)) continue;
        const std::size_t depth = volume.path.components().size();
        if (!chosen || depth >= chosen_depth) {
            chosen = &volume;
            chosen_depth = depth;
        }
    }
    if (chosen) return *chosen;
    // Reached when no listed volume holds the root, as with an empty volume list. The outermost
    // ancestor then stands in, so roots on one drive still share a volume key and can be grouped.
    auto ancestors = root.ancestors();
    WindowsPath drive_root = ancestors.empty() ? root : ancestors.back();
    std::string key = comparison_key(drive_root);
    return {std::move(drive_root), std::move(key)};
}

// Interleaves the tasks grouped by their smallest rule index: the first task of every group, then
// the second, and so on; each group in root order.
// `root_keys[i]` is the comparison key of `tasks[i].root`.
std::vector<ScanRootTask> scheduling_order(std::vector<ScanRootTask> tasks, const std::vector<std::string>& root_keys) {
    // Points into `tasks` and `root_keys`, neither of which may be resized until the last task has
    // been moved out.
    struct Scheduled {
        ScanRootTask* task;
        const std::string* root_key;
    };
    std::map<std::size_t, std::vector<Scheduled>> groups;
    for (std::size_t i = 0; i < tasks.size(); ++i) {
        auto& task = tasks[i];
        // Needs at least one activation per task; compile adds one straight after creating a task.
        std::size_t key = task.activations.front().rule_index;
        for (const auto& activation : task.activations) key = std::min(key, activation.rule_index);
        groups[key].push_back({&task, &root_keys[i]});
    }
    std::size_t longest = 0;
    for (auto& [key, group] : groups) {
        std::ranges::stable_sort(group, [](const Scheduled& a, const Scheduled& b) { return *a.root_key < *b.root_key; });
        longest = std::max(longest, group.size());
    }
    std::vector<ScanRootTask> ordered;
    ordered.reserve(tasks.size());
    // With tasks A, B, C in group 0 and D in group 1 the result is A, D, B, C: a rule with many
    // roots does not hold back the first task of the next rule.
    for (std::size_t pass = 0; pass < longest; ++pass) {
        for (auto& [key, group] : groups)
            if (pass < group.size()) ordered.push_back(std::move(*group[pass].task));
    }
    return ordered;
}

std::string digest_of(const ScanPlan& plan) {
    shared::Blake3Hasher hasher;
    // Paths enter the hash as comparison keys, so spellings that share a key give the same digest.
    const auto key = [&](const WindowsPath& path) { hasher.update_label(comparison_key(path)); };
    hasher.update_label(digest_domain);
    for (std::size_t i = 0; i < plan.rules.size(); ++i) {
        const auto& rule = plan.rules[i];
        hasher.update_label("compiled-rule");
        hasher.update_label(rule.id);
        hasher.update_u32_le(rule.rule_version);
        hasher.update_label("windows");
        hasher.update_label(shared::wire_name(rule.category));
        hasher.update_label(rule.execution_kind == ExecutionKind::DeleteWholeRoot ? "delete-whole-root" : "delete-matching-contents");
        hasher.update_u8(rule.requires_app_close ? 1 : 0);
        matcher::write_digest(hasher, rule.matcher);
        hasher.update_u64_le(rule.roots.size());
        for (const auto& root : rule.roots) key(root);
        // The binary search needs the list in ascending order, which compile ensures by filling it
        // in rule order.
        const bool without_io = std::ranges::binary_search(plan.completed_without_io, i);
        hasher.update_label(without_io ? "completed-without-io" : "requires-io");
    }
    for (const auto& task : plan.root_tasks) {
        hasher.update_label("root-task");
        key(task.volume);
        key(task.root);
        for (const auto& activation : task.activations) {
            hasher.update_label("rule-activation");
            hasher.update_label(plan.rules[activation.rule_index].id);
            key(activation.root);
        }
    }
    return shared::hex_lower(hasher.finalize());
}

}  // namespace

// The higher class wins when two roots have equal depth, so a rule of any other category takes an
// entry from a system rule on the same root.
std::uint8_t ownership_class(RuleCategory category) {
    switch (category) {
        case RuleCategory::System: return 0;
        case RuleCategory::Custom: return 2;
        default: return 1;
    }
}

std::expected<void, std::string> check_ownership(std::span<const CompiledCleanupRule> rules,
                                                 std::span<const RuleActivation> entries) {
    std::vector<std::string> keys;
    keys.reserve(entries.size());
    for (const auto& entry : entries) keys.push_back(comparison_key(entry.root));
    // Compares each pair once, leaving the string comparison of the keys to the end. A non-custom
    // rule that lists one root twice conflicts with itself, and the message then names its id
    // twice.
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const auto& first = rules[entries[i].rule_index];
        // Custom rules are exempt because their ties can be settled: they outrank the other
        // categories, and among themselves the greater id wins.
        if (first.category == RuleCategory::Custom) continue;
        for (std::size_t j = i + 1; j < entries.size(); ++j) {
            const auto& second = rules[entries[j].rule_index];
            if (second.category == RuleCategory::Custom || entries[i].depth != entries[j].depth) continue;
            if (ownership_class(first.category) != ownership_class(second.category)) continue;
            if (matcher::specificity(first.matcher) != matcher::specificity(second.matcher)) continue;
            if (keys[j] != keys[i]) continue;
            return std::unexpected("scan plan ownership conflict: " + first.id + " and " + second.id +
                                   " use the same root and priority");
        }
    }
    return {};
}

std::expected<void, std::string> check_catalog_ownership(std::span<const CompiledCleanupRule> rules) {
    std::vector<RuleActivation> entries;
    // Takes in every rule whatever its applicability, while compile checks just the roots of
    // applicable rules.
    for (std::size_t i = 0; i < rules.size(); ++i)
        for (const auto& root : rules[i].roots) entries.push_back({root, i, root.components().size()});
    return check_ownership(rules, entries);
}

std::optional<std::vector<std::string>> relative_component_keys(const WindowsPath& root, const WindowsPath& path) {
    auto components = filesystem::path_identity::components_within(path, root);
    if (!components) return std::nullopt;
    std::vector<std::string> keys;
    keys.reserve(components->size());
    for (const auto& component : *components) {
        // One such component voids the whole result, so active_activations returns nothing for
        // that path, not even the activations above it.
        if (!shared::unicode::is_valid_utf8(component.text)) return std::nullopt;
        // Each component is keyed as a path of its own. Building the tree and searching it both
        // come through here, so their keys agree.
        keys.push_back(comparison_key(WindowsPath(component.text)));
    }
    return keys;
}

std::expected<void, std::string> check_boundaries(ScanRootTask& task, RuleActivation activation) {
    auto keys = relative_component_keys(task.root, activation.root);
    if (!keys) return std::unexpected("scan plan contains a rule boundary outside its task root");
    BoundaryNode* node = &task.boundaries;
    // Creates the nodes still missing on the way. For task root C:\A and activation root C:\A\B\C,
    // a node for B appears without activations and the index goes on the node for C.
    for (auto& key : *keys) node = &node->children[std::move(key)];
    // The size before the push is the index the activation is about to get; recording it after the
    // push would point one past it.
    node->activation_indexes.push_back(task.activations.size());
    task.activations.push_back(std::move(activation));
    return {};
}

std::expected<ScanPlan, std::string> compile(std::vector<CompiledCleanupRule> rules, const std::vector<bool>& applicable,
                                             const std::vector<WindowsPath>& volumes) {
    if (rules.size() != applicable.size()) return std::unexpected("scan plan rule count does not match applicability results");
    ScanPlan plan;
    plan.rules = std::move(rules);
    struct Entry {
        RuleActivation activation;
        std::string key;
    };
    std::vector<Entry> entries;
    for (std::size_t i = 0; i < plan.rules.size(); ++i) {
        const auto& rule = plan.rules[i];
        if (!applicable[i] || rule.roots.empty()) {
            plan.completed_without_io.push_back(i);
            continue;
        }
        for (const auto& root : rule.roots) entries.push_back({{root, i, root.components().size()}, comparison_key(root)});
    }
    // Shallow roots must come first: an outer root then has its task before any root nested in it
    // is placed, and the first activation of a task is its outermost. Key and id make the order
    // independent of the order in which rules were given.
    std::ranges::stable_sort(entries, [&](const Entry& a, const Entry& b) {
        if (a.activation.depth != b.activation.depth) return a.activation.depth < b.activation.depth;
        if (a.key != b.key) return a.key < b.key;
        return plan.rules[a.activation.rule_index].id < plan.rules[b.activation.rule_index].id;
    });
    std::vector<RuleActivation> activations;
    activations.reserve(entries.size());
    // Copied in order, so activations[i] and entries[i].key below still belong to the same root.
    for (const auto& entry : entries) activations.push_back(entry.activation);
    if (auto owned = check_ownership(plan.rules, activations); !owned) return std::unexpected(owned.error());

    std::vector<KeyedPath> volume_keys;
    volume_keys.reserve(volumes.size());
    for (const auto& volume : volumes) volume_keys.push_back({volume, comparison_key(volume)});
    std::vector<ScanRootTask> tasks;
    std::vector<std::string> task_root_keys;
    std::vector<std::string> task_volume_keys;
    for (std::size_t i = 0; i < activations.size(); ++i) {
        auto& activation = activations[i];
        const std::string& root_key = entries[i].key;
        auto volume = volume_of(activation.root, root_key, volume_keys);
        // Joins the first task on the same volume whose root contains this one. C:\A, C:\A\B and
        // C:\D on one volume give two tasks, the first covering both C:\A and C:\A\B. If C:\A\B is
        // itself a listed volume, its volume key differs and it gets a task of its own.
        std::size_t task = 0;
        while (task < tasks.size() && !(task_volume_keys[task] == volume.key && key_is_within(root_key, task_root_keys[task]))) ++task;
        if (task == tasks.size()) {
            // The root is copied here because the activation is moved into the task just below.
            tasks.push_back(ScanRootTask{.root = activation.root, .volume = std::move(volume.path), .activations = {}, .boundaries = {}});
            task_root_keys.push_back(root_key);
            task_volume_keys.push_back(std::move(volume.key));
        }
        if (auto added = check_boundaries(tasks[task], std::move(activation)); !added) return std::unexpected(added.error());
    }
    plan.root_tasks = scheduling_order(std::move(tasks), task_root_keys);
    // Must come last, since the digest covers the rules, the list of those without I/O and the
    // tasks in their final order.
    plan.digest = digest_of(plan);
    return plan;
}

namespace {

bool is_custom(const CompiledCleanupRule& rule) { return rule.category == RuleCategory::Custom; }

// Whether `candidate` takes ownership from `best`.
bool outranks(const RuleActivation& candidate, const RuleActivation& best, std::span<const CompiledCleanupRule> rules) {
    const auto& a = rules[candidate.rule_index];
    const auto& b = rules[best.rule_index];
    // Decides before depth does: a custom rule with a root at depth 3 beats a standard one at
    // depth 6.
    if (is_custom(a) != is_custom(b)) return is_custom(a);
    if (candidate.depth != best.depth) return candidate.depth > best.depth;
    if (ownership_class(a.category) != ownership_class(b.category))
        return ownership_class(a.category) > ownership_class(b.category);
    const auto specificity_a = matcher::specificity(a.matcher);
    const auto specificity_b = matcher::specificity(b.matcher);
    if (specificity_a != specificity_b) return specificity_a > specificity_b;
    // Two custom rules still level are split by the greater id. Other rules cannot be level here
    // in a compiled plan: active roots of equal depth on one path are the same root, and
    // check_ownership refuses such a pair.
    return is_custom(a) && a.id > b.id;
}

}  // namespace

std::vector<RuleActivation> active_activations(const ScanRootTask& task, const WindowsPath& path) {
    std::vector<RuleActivation> out;
    auto keys = relative_component_keys(task.root, path);
    if (!keys) return out;
    const BoundaryNode* node = &task.boundaries;
    // Reads a node before testing for the end, so an activation rooted at the path itself is
    // included. The walk stops at the first missing child, since no root of the task lies further
    // along this path.
    for (std::size_t next = 0;; ++next) {
        for (auto index : node->activation_indexes) out.push_back(task.activations[index]);
        if (next == keys->size()) break;
        auto child = node->children.find((*keys)[next]);
        if (child == node->children.end()) break;
        node = &child->second;
    }
    return out;
}

bool should_descend(const ScanRootTask& task, const WindowsPath& directory, std::span<const CompiledCleanupRule> rules) {
    for (const auto& activation : task.activations) {
        // A root strictly below can be reached just by going through this directory, whatever the
        // limits of the other rules.
        if (path_is_within(activation.root, directory) && !paths_equal(activation.root, directory)) return true;
        if (!path_is_within(directory, activation.root)) continue;
        auto limit = matcher::max_depth_limit(rules[activation.rule_index].matcher);
        if (!limit) return true;
        auto keys = relative_component_keys(activation.root, directory);
        // With a limit of 2, the root (0 components) and its child directories (1) are entered,
        // but grandchildren (2) are not, so entries are seen down to two levels below the root.
        if (keys && keys->size() < *limit) return true;
    }
    return false;
}

std::optional<RuleActivation> owning_activation(const ScanRootTask& task, const WindowsPath& path,
                                                const filesystem::EntryMetadata& metadata,
                                                std::span<const CompiledCleanupRule> rules) {
    const auto accepts = [&](const RuleActivation& activation) {
        return matcher::matches(activation.root, path, metadata, rules[activation.rule_index].matcher);
    };
    // A single activation has no rival, so the tree walk and its key building are skipped.
    if (task.activations.size() == 1) {
        if (accepts(task.activations.front())) return task.activations.front();
        return std::nullopt;
    }
    std::optional<RuleActivation> best;
    for (auto& activation : active_activations(task, path)) {
        // A deeper rule that rejects the entry drops out, leaving it to a shallower rule that
        // accepts it.
        if (!accepts(activation)) continue;
        if (!best || outranks(activation, *best, rules)) best = std::move(activation);
    }
    return best;
}

std::optional<RuleActivation> structural_owner(const ScanRootTask& task, const WindowsPath& path,
                                               std::span<const CompiledCleanupRule> rules) {
    // Tuples compare field by field, giving the precedence of outranks. The id is set for custom
    // rules alone, so it never separates two others; it is a view into `rules`.
    const auto key = [&](const RuleActivation& activation) {
        const auto& rule = rules[activation.rule_index];
        std::optional<std::string_view> custom_id;
        if (is_custom(rule)) custom_id = rule.id;
        return std::tuple(is_custom(rule), activation.depth, ownership_class(rule.category), matcher::specificity(rule.matcher),
                          custom_id);
    };
    std::optional<RuleActivation> best;
    for (auto& activation : active_activations(task, path)) {
        if (!best || !(key(activation) < key(*best))) best = std::move(activation);  // later of equal keys wins
    }
    return best;
}

bool owns_whole_root(const ScanPlan& plan, std::size_t rule_index, const WindowsPath& root) {
    auto task = std::ranges::find_if(plan.root_tasks, [&](const ScanRootTask& t) { return path_is_within(root, t.root); });
    if (task == plan.root_tasks.end()) return false;
    bool own = false;
    // No early success: a later activation of another rule can still void the claim. With rule 0
    // on C:\A and rule 1 on C:\A\B, rule 0 does not own C:\A whole, but rule 1 owns C:\A\B,
    // because a root above it does not count.
    for (const auto& activation : task->activations) {
        if (activation.rule_index == rule_index) {
            own = own || paths_equal(activation.root, root);
        } else if (path_is_within(activation.root, root)) {
            return false;
        }
    }
    return own;
}

std::vector<WindowsPath> io_roots(const ScanPlan& plan) {
    std::vector<WindowsPath> out;
    for (std::size_t i = 0; i < plan.rules.size(); ++i) {
        if (std::ranges::binary_search(plan.completed_without_io, i)) continue;
        // Roots are listed as the rules give them, so nested ones appear separately even where
        // they share a task.
        out.insert(out.end(), plan.rules[i].roots.begin(), plan.rules[i].roots.end());
    }
    return out;
}

}  // namespace quillfern::core::cleanup::rules::scan_plan
