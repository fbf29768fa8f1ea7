#pragma once
// The command registry: each command name with its mode, its handler and, for commands whose
// operation has a cancel command, the operation kind whose dispatch ticket it holds.
#include "app/commands/invocation.hpp"
#include "app/commands/operation_link.hpp"

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace quillfern::app::commands {

enum class CommandMode {
    // Runs inside the dispatcher's call, on the thread that delivered the request, and answers
    // before the dispatcher returns (a command with a large JSON body is decoded, and run, on a
    // worker instead). Must never wait (coordinator, locks held across work, I/O).
    Synchronous,
    // Runs as a task on the runtime; blocking work goes to the blocking pool.
    Asynchronous,
};

// The handler answers the invocation, or moves it into work that answers later.
using CommandHandler = std::function<void(Invocation&)>;

struct CommandSpec {
    std::string name;
    CommandMode mode = CommandMode::Asynchronous;
    CommandHandler handler;
    // Held from dispatch until the answer, so that this kind's cancel command reaches the
    // operation even before the command's work has begun it.
    std::optional<operations::CancellableKind> holds;
};

class CommandRegistry {
public:
    // False, and nothing changes, when the name is already registered.
    bool add(CommandSpec spec);
    // Exact, case-sensitive, whole-name match.
    const CommandSpec* find(std::string_view name) const;
    std::vector<std::string> names() const;
    std::size_t size() const { return commands_.size(); }

private:
    struct Hash {
        using is_transparent = void;
        std::size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
    };
    std::unordered_map<std::string, CommandSpec, Hash, std::equal_to<>> commands_;
};

// The 57 commands of the web UI.
CommandRegistry standard_registry();

}  // namespace quillfern::app::commands
