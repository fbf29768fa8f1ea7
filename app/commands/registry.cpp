/*
 * Keeps command specs in a hash map keyed by name, for registration, lookup and a sorted listing.
 */
#include "app/commands/registry.hpp"

#include <algorithm>

namespace quillfern::app::commands {

bool CommandRegistry::add(CommandSpec spec) {
    if (commands_.contains(spec.name)) return false;
    // Copied, not moved, so that the stored spec keeps its own name beside the key.
    std::string name = spec.name;
    commands_.emplace(std::move(name), std::move(spec));
    return true;
}

const CommandSpec* CommandRegistry::find(std::string_view name) const {
    const auto found = commands_.find(name);
    // Points into the map; later additions do not invalidate it, since unordered_map elements stay
    // put on rehash.
    return found == commands_.end() ? nullptr : &found->second;
}

std::vector<std::string> CommandRegistry::names() const {
    std::vector<std::string> out;
    out.reserve(commands_.size());
    for (const auto& [name, spec] : commands_) out.push_back(name);
    std::ranges::sort(out);
    return out;
}

}  // namespace quillfern::app::commands
