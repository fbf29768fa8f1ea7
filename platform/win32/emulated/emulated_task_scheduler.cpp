/*
 * Emulates the Task Scheduler's object tree on top of the "tasks" section of the machine's
 * document. A service must be connected first; connecting reads the section into a Store, which
 * the folders and tasks reached from that connection share. Folders and tasks hold names rather
 * than data and look their node up in the Store on use, while definitions, triggers and actions
 * work on copies. The Store's mutex guards the tree: nodes are copied out under it, and faults are
 * checked after it is released. Enabling or disabling a task changes both the Store and the
 * document.
 */
#include "platform/win32/emulated/emulated_task_scheduler.hpp"

#include "core/shared/unicode.hpp"

#include <nlohmann/json.hpp>

#include <cstdlib>
#include <mutex>
#include <vector>

namespace quillfern::platform::win32::emulated {

namespace {

using nlohmann::json;
namespace unicode = core::shared::unicode;

// Win32 error 2 (file not found) as an HRESULT, 0x80070002; the answer for a missing folder as
// well as a missing task.
const HResult not_found = hresult_from_win32(2);

// Lets the document give a value as a number or as a name. Integers pass through without being
// checked against `names`, so a test can supply a value the list does not know; names ignore ASCII
// case, and anything else gives nullopt.
std::optional<std::int32_t> named_number(const json& value, std::initializer_list<std::pair<std::string_view, std::int32_t>> names) {
    if (value.is_number_integer()) return value.get<std::int32_t>();
    if (!value.is_string()) return std::nullopt;
    const auto text = value.get<std::string>();
    for (const auto& [name, number] : names)
        if (unicode::ascii_iequals(name, text)) return number;
    return std::nullopt;
}

// Reads a fault code from the document. The unsigned test must come first, since is_number_integer
// also holds for unsigned values. A negative number is taken as a finished HRESULT: -2147024891 is
// 0x80070005.
std::optional<HResult> code_of(const json& value) {
    if (value.is_number_unsigned()) return hresult_of_code(value.get<std::uint32_t>());
    if (value.is_number_integer()) return static_cast<HResult>(value.get<std::int64_t>());
    if (value.is_string()) {
        const auto text = value.get<std::string>();
        char* end = nullptr;
        const auto number = std::strtoull(text.c_str(), &end, 0);
        // Base 0 accepts "0x80070005" as well as decimal digits. The whole text must be consumed,
        // and the empty text is refused separately because strtoull would stop at its end and look
        // successful.
        if (end && *end == '\0' && !text.empty()) return hresult_of_code(static_cast<std::uint32_t>(number));
    }
    return std::nullopt;
}

// What the objects of one connection share: the section as read at connection time (changed in
// place by put_Enabled) and the machine for faults and writes.
struct Store {
    // May be null; then no machine faults apply and set_enabled changes only this Store.
    std::shared_ptr<MachineState> state;
    // The root folder's node. Like each folder below it, it keeps subfolders under "folders" and
    // tasks under "tasks", both keyed by name.
    json root = json::object();
    // Guards `root`. Pointers from folder_node and task_node lead into that tree, so the node has
    // to be copied before the lock is released.
    std::mutex mutex;
};

using Components = std::vector<std::string>;

// No components means the root, "\"; the components A and B give "\A\B".
std::string path_text(const Components& components) {
    if (components.empty()) return "\\";
    std::string out;
    for (const auto& component : components) out += "\\" + component;
    return out;
}

// An exact match is tried first, so when two names differ only in case each can still be reached
// by its own spelling. The result points into `node`.
const json* child(const json& node, std::string_view group, std::string_view name) {
    auto found = node.find(std::string(group));
    if (found == node.end() || !found->is_object()) return nullptr;
    if (auto exact = found->find(std::string(name)); exact != found->end()) return &*exact;
    for (const auto& [key, value] : found->items())
        if (unicode::ascii_iequals(key, name)) return &value;
    return nullptr;
}

// Walks one "folders" level per component. An empty list returns the root itself, and an entry
// that is not an object counts as missing.
const json* folder_node(const json& root, const Components& components) {
    const json* node = &root;
    for (const auto& component : components) {
        node = child(*node, "folders", component);
        if (!node || !node->is_object()) return nullptr;
    }
    return node;
}

const json* task_node(const json& root, const Components& folder, std::string_view name) {
    const json* parent = folder_node(root, folder);
    if (!parent) return nullptr;
    const json* node = child(*parent, "tasks", name);
    return node && node->is_object() ? node : nullptr;
}

// A node's own "faults" entry wins over the machine-wide one. For the call "path" the node is
// searched for "path" and the machine is asked for "task_path" with the object's path as subject.
// An entry that code_of cannot read falls through to the machine.
std::optional<HResult> fault_of(Store& store, const json& node, std::string_view call, const std::string& subject) {
    if (auto faults = node.find("faults"); faults != node.end() && faults->is_object())
        if (auto found = faults->find(std::string(call)); found != faults->end())
            if (auto code = code_of(*found)) return code;
    if (store.state)
        if (auto code = store.state->faults.check("task_" + std::string(call), subject)) return hresult_of_code(*code);
    return std::nullopt;
}

std::vector<std::string> names_of(const json& node, std::string_view group, bool include_hidden) {
    std::vector<std::string> out;
    auto found = node.find(std::string(group));
    if (found == node.end() || !found->is_object()) return out;
    for (const auto& [name, value] : found->items()) {
        // Skipped here so that the collection's count includes only entries that folder_node or
        // task_node will accept later.
        if (!value.is_object()) continue;
        if (!include_hidden && value.value("hidden", false)) continue;
        out.push_back(name);
    }
    return out;
}

// A collection that knows its size in advance and builds an element only when asked for it. A
// fault on one element therefore shows up in `item`, not when the collection is made.
template <typename T, typename Make>
class ListCollection final : public ComCollection<T> {
public:
    ListCollection(std::size_t size, Make make) : size_(size), make_(std::move(make)) {}
    ComResult<std::int32_t> count() override { return static_cast<std::int32_t>(size_); }
    ComResult<std::unique_ptr<T>> item(std::int32_t index) override {
        // Indexes start at 1, as in the scheduler's COM collections: with three elements 1 to 3
        // are valid and reach `make_` as 0 to 2, while 0 and 4 fail. Testing for less than 1 first
        // keeps a negative index out of the cast.
        if (index < 1 || static_cast<std::size_t>(index) > size_) return std::unexpected(e_invalidarg);
        return make_(static_cast<std::size_t>(index - 1));
    }

private:
    std::size_t size_;
    Make make_;
};

// Deduces the type of the lambda, which cannot be written out, so callers name only the element
// type.
template <typename T, typename Make>
std::unique_ptr<ComCollection<T>> collection(std::size_t size, Make make) {
    return std::make_unique<ListCollection<T, Make>>(size, std::move(make));
}

// Works on its own copy of the action; a field the document leaves out reads as an empty string
// and not as an error.
class EmulatedExecAction final : public ExecAction {
public:
    explicit EmulatedExecAction(json action) : action_(std::move(action)) {}
    ComResult<std::string> path() override { return action_.value("path", std::string()); }
    ComResult<std::string> arguments() override { return action_.value("arguments", std::string()); }

private:
    json action_;
};

class EmulatedAction final : public TaskAction {
public:
    explicit EmulatedAction(json action) : action_(std::move(action)) {}
    ComResult<std::int32_t> type() override {
        // An action without a "type" is an exec action. An unknown name makes the call fail,
        // whereas an integer is returned as it stands.
        auto type = named_number(action_.value("type", json("exec")), {{"exec", task_action_type::exec},
                                                                      {"comHandler", task_action_type::com_handler},
                                                                      {"sendEmail", task_action_type::send_email},
                                                                      {"showMessage", task_action_type::show_message}});
        if (!type) return std::unexpected(e_fail);
        return *type;
    }
    // Stands in for QueryInterface. Only exec actions have the interface, and "execInterface":
    // false withholds it even from those, so callers can be tested against that refusal. An action
    // whose type cannot be read is refused in the same way.
    ComResult<std::unique_ptr<ExecAction>> query_exec_action() override {
        auto type = this->type();
        if (!type || *type != task_action_type::exec || !action_.value("execInterface", true))
            return std::unexpected(e_nointerface);
        return std::make_unique<EmulatedExecAction>(action_);
    }

private:
    json action_;
};

// A trigger is a bare name or number in the document, such as "logon", and not an object with a
// type field, so the whole value goes to named_number.
class EmulatedTrigger final : public TaskTrigger {
public:
    explicit EmulatedTrigger(json trigger) : trigger_(std::move(trigger)) {}
    ComResult<std::int32_t> type() override {
        auto type = named_number(trigger_, {{"event", task_trigger_type::event}, {"time", task_trigger_type::time},
                                            {"daily", task_trigger_type::daily}, {"weekly", task_trigger_type::weekly},
                                            {"monthly", task_trigger_type::monthly},
                                            {"monthlyDow", task_trigger_type::monthly_dow}, {"idle", task_trigger_type::idle},
                                            {"registration", task_trigger_type::registration},
                                            {"boot", task_trigger_type::boot}, {"logon", task_trigger_type::logon},
                                            {"sessionStateChange", task_trigger_type::session_state_change},
                                            {"custom", task_trigger_type::custom}});
        if (!type) return std::unexpected(e_fail);
        return *type;
    }

private:
    json trigger_;
};

// Description and author sit directly in the task's node, so this object takes a copy of the whole
// task.
class EmulatedRegistrationInfo final : public RegistrationInfo {
public:
    explicit EmulatedRegistrationInfo(json task) : task_(std::move(task)) {}
    ComResult<std::string> description() override { return task_.value("description", std::string()); }
    ComResult<std::string> author() override { return task_.value("author", std::string()); }

private:
    json task_;
};

// Holds the task as it was when the definition was requested; a later set_enabled does not show in
// it. The Store is kept for machine faults, with the task's path as their subject.
class EmulatedDefinition final : public TaskDefinition {
public:
    EmulatedDefinition(std::shared_ptr<Store> store, json task, std::string path)
        : store_(std::move(store)), task_(std::move(task)), path_(std::move(path)) {}
    ComResult<std::unique_ptr<ComCollection<TaskTrigger>>> triggers() override {
        if (auto code = fault_of(*store_, task_, "triggers", path_)) return std::unexpected(*code);
        json list = task_.value("triggers", json::array());
        // A value that is not an array is treated as no triggers: the call succeeds with a count
        // of 0.
        if (!list.is_array()) list = json::array();
        // The list is captured by value because the collection may outlive this definition.
        return collection<TaskTrigger>(list.size(), [list](std::size_t i) -> ComResult<std::unique_ptr<TaskTrigger>> {
            return std::make_unique<EmulatedTrigger>(list[i]);
        });
    }
    ComResult<std::unique_ptr<ComCollection<TaskAction>>> actions() override {
        if (auto code = fault_of(*store_, task_, "actions", path_)) return std::unexpected(*code);
        json list = task_.value("actions", json::array());
        if (!list.is_array()) list = json::array();
        return collection<TaskAction>(list.size(), [list](std::size_t i) -> ComResult<std::unique_ptr<TaskAction>> {
            return std::make_unique<EmulatedAction>(list[i]);
        });
    }
    ComResult<std::unique_ptr<RegistrationInfo>> registration_info() override {
        if (auto code = fault_of(*store_, task_, "registrationInfo", path_)) return std::unexpected(*code);
        return std::make_unique<EmulatedRegistrationInfo>(task_);
    }

private:
    std::shared_ptr<Store> store_;
    json task_;
    std::string path_;
};

// Stores only where the task is, not its data. Each call goes through `read`, which fetches the
// node anew, so a change made by set_enabled is seen by the other task objects of the same
// connection.
class EmulatedRegisteredTask final : public RegisteredTask {
public:
    EmulatedRegisteredTask(std::shared_ptr<Store> store, Components folder, std::string name)
        : store_(std::move(store)), folder_(std::move(folder)), name_(std::move(name)) {
        auto components = folder_;
        components.push_back(name_);
        path_ = path_text(components);
    }
    ComResult<std::string> path() override {
        // The path is already known, but going through `read` makes the call fail when the task is
        // gone or a fault is set for it.
        return read("path", [&](const json&) -> ComResult<std::string> { return path_; });
    }
    ComResult<std::string> name() override {
        return read("name", [&](const json&) -> ComResult<std::string> { return name_; });
    }
    ComResult<bool> enabled() override {
        return read("enabled", [](const json& task) -> ComResult<bool> { return task.value("enabled", true); });
    }
    ComResult<std::int32_t> state() override {
        return read("state", [](const json& task) -> ComResult<std::int32_t> {
            const bool enabled = task.value("enabled", true);
            // Without a "state" entry the state follows "enabled": ready or disabled. An explicit
            // entry wins, so a task with "enabled": false and "state": "running" reports running.
            // A name that is not listed becomes unknown instead of an error.
            auto state = named_number(task.value("state", json(enabled ? "ready" : "disabled")),
                                      {{"unknown", task_state::unknown}, {"disabled", task_state::disabled},
                                       {"queued", task_state::queued}, {"ready", task_state::ready},
                                       {"running", task_state::running}});
            return state.value_or(task_state::unknown);
        });
    }
    ComResult<std::unique_ptr<TaskDefinition>> definition() override {
        return read("definition", [&](const json& task) -> ComResult<std::unique_ptr<TaskDefinition>> {
            return std::make_unique<EmulatedDefinition>(store_, task, path_);
        });
    }
    ComResult<std::string> security_descriptor(std::uint32_t) override {
        return read("securityDescriptor", [](const json& task) -> ComResult<std::string> {
            // The scheduler's default: full control for the system and administrators, read for
            // authenticated users.
            return task.value("sddl", std::string("O:BAG:SYD:(A;;FA;;;SY)(A;;FA;;;BA)(A;;FR;;;AU)"));
        });
    }
    ComResult<void> set_enabled(bool enabled) override {
        // Used only for its checks, that the task exists and that no "setEnabled" fault applies.
        // It must finish before the lock below is taken, because `read` locks the same
        // non-recursive mutex.
        auto checked = read("setEnabled", [](const json&) -> ComResult<bool> { return true; });
        if (!checked) return std::unexpected(checked.error());
        auto folder = folder_;
        auto name = name_;
        // Written against a whole document so that it serves both the Store and the file. For the
        // task B in folder A it sets tasks, folders, A, tasks, B, enabled; operator[] creates
        // levels that are not there yet.
        auto change = [&](json& document) {
            json* node = &document["tasks"];
            for (const auto& component : folder) node = &(*node)["folders"][component];
            (*node)["tasks"][name]["enabled"] = enabled;
        };
        {
            std::lock_guard lock(store_->mutex);
            // The Store keeps only the section, so it is wrapped under "tasks" to give `change`
            // the layout it expects, then unwrapped again.
            json wrapper = {{"tasks", store_->root}};
            change(wrapper);
            store_->root = std::move(wrapper["tasks"]);
        }
        // The mutex is released before the document is modified, so other calls on this connection
        // do not wait for the write.
        if (store_->state)
            if (auto written = store_->state->document.modify(change); !written) return std::unexpected(e_fail);
        return {};
    }

private:
    // The common path of the task's calls: find the node, copy it under the lock, check for a
    // fault, then run `reader` on the copy. A missing task is reported before a fault is
    // considered. The return type is the reader's own ComResult, so one helper serves each result
    // type.
    template <typename Read>
    auto read(std::string_view call, Read reader) -> decltype(reader(std::declval<const json&>())) {
        json task;
        {
            std::lock_guard lock(store_->mutex);
            const json* node = task_node(store_->root, folder_, name_);
            if (!node) return std::unexpected(not_found);
            task = *node;
        }
        if (auto code = fault_of(*store_, task, call, path_)) return std::unexpected(*code);
        return reader(task);
    }

    std::shared_ptr<Store> store_;
    Components folder_;
    std::string name_;
    std::string path_;
};

// A folder known by its component names. Its path is fixed at construction, while `tasks` and
// `folders` look the node up again on each call.
class EmulatedFolder final : public TaskFolder {
public:
    EmulatedFolder(std::shared_ptr<Store> store, Components components)
        : store_(std::move(store)), components_(std::move(components)), path_(path_text(components_)) {}
    ComResult<std::string> path() override { return path_; }
    ComResult<std::unique_ptr<ComCollection<RegisteredTask>>> tasks(std::int32_t flags) override {
        auto node = snapshot("tasks");
        if (!node) return std::unexpected(node.error());
        // Hidden tasks are left out unless the caller passes task_enum_hidden.
        auto names = names_of(*node, "tasks", (flags & task_enum_hidden) != 0);
        // Store, folder and names are captured by value, so the collection stays usable after this
        // folder object is gone. The names, and with them the count, are fixed now; the task
        // itself is looked up when `item` is called.
        return collection<RegisteredTask>(
            names.size(), [store = store_, folder = components_, names](std::size_t i) -> ComResult<std::unique_ptr<RegisteredTask>> {
                json task;
                {
                    std::lock_guard lock(store->mutex);
                    const json* found = task_node(store->root, folder, names[i]);
                    if (!found) return std::unexpected(not_found);
                    task = *found;
                }
                auto components = folder;
                components.push_back(names[i]);
                // An "item" fault can make a single element fail while its neighbours still open.
                // The subject is the element's full path, not the folder's.
                if (auto code = fault_of(*store, task, "item", path_text(components))) return std::unexpected(*code);
                return std::make_unique<EmulatedRegisteredTask>(store, folder, names[i]);
            });
    }
    ComResult<std::unique_ptr<ComCollection<TaskFolder>>> folders(std::int32_t) override {
        auto node = snapshot("folders");
        if (!node) return std::unexpected(node.error());
        // Folders are listed even when marked "hidden"; the flags argument is ignored.
        auto names = names_of(*node, "folders", true);
        return collection<TaskFolder>(
            names.size(), [store = store_, folder = components_, names](std::size_t i) -> ComResult<std::unique_ptr<TaskFolder>> {
                auto components = folder;
                components.push_back(names[i]);
                json node;
                {
                    std::lock_guard lock(store->mutex);
                    const json* found = folder_node(store->root, components);
                    if (!found) return std::unexpected(not_found);
                    node = *found;
                }
                if (auto code = fault_of(*store, node, "item", path_text(components))) return std::unexpected(*code);
                return std::make_unique<EmulatedFolder>(store, components);
            });
    }

    // A path with a leading backslash starts at the root, others start at this folder: from "\A",
    // the path "B\C" finds "\A\B\C" and "\B\C" finds "\B\C". Empty pieces from doubled backslashes
    // are skipped.
    ComResult<std::unique_ptr<RegisteredTask>> task(std::string_view path) override {
        Components components = components_;
        std::size_t start = path.starts_with('\\') ? 1 : 0;
        if (path.starts_with('\\')) components.clear();
        while (start < path.size()) {
            auto end = path.find('\\', start);
            if (end == std::string_view::npos) end = path.size();
            if (end > start) components.emplace_back(path.substr(start, end - start));
            start = end + 1;
        }
        // No piece is left, as for "\", so there is no task name to look up.
        if (components.empty()) return std::unexpected(e_invalidarg);
        std::string name = components.back();
        components.pop_back();
        json task;
        {
            std::lock_guard lock(store_->mutex);
            // The names as registered, found without regard to case.
            const json* node = &store_->root;
            // Iterates by reference because each component is overwritten with its registered
            // spelling. The returned task then shows registered names in its path, and
            // set_enabled, which indexes by exact key, reaches the existing entry.
            for (auto& component : components) {
                auto folders = node->find("folders");
                if (folders == node->end() || !folders->is_object()) return std::unexpected(not_found);
                const json* next = nullptr;
                for (const auto& [key, value] : folders->items())
                    if (unicode::ascii_iequals(key, component)) {
                        component = key;
                        next = &value;
                        break;
                    }
                if (!next) return std::unexpected(not_found);
                node = next;
            }
            auto tasks = node->find("tasks");
            if (tasks == node->end() || !tasks->is_object()) return std::unexpected(not_found);
            bool found = false;
            for (const auto& [key, value] : tasks->items())
                if (unicode::ascii_iequals(key, name) && value.is_object()) {
                    name = key;
                    task = value;
                    found = true;
                    break;
                }
            if (!found) return std::unexpected(not_found);
        }
        // Built from the corrected names: asking for "\a\TASK" checks the fault for, and returns,
        // "\A\Task" if that is how it is registered.
        auto full = components;
        full.push_back(name);
        if (auto code = fault_of(*store_, task, "item", path_text(full))) return std::unexpected(*code);
        return std::make_unique<EmulatedRegisteredTask>(store_, components, name);
    }

private:
    // Copies the folder's node under the lock and checks the fault for `call` on the copy, so the
    // callers can list names without holding the mutex.
    ComResult<json> snapshot(std::string_view call) {
        json node;
        {
            std::lock_guard lock(store_->mutex);
            const json* found = folder_node(store_->root, components_);
            if (!found) return std::unexpected(not_found);
            node = *found;
        }
        if (auto code = fault_of(*store_, node, call, path_)) return std::unexpected(*code);
        return node;
    }

    std::shared_ptr<Store> store_;
    Components components_;
    std::string path_;
};

// Has no Store until `connect` succeeds; `folder` refuses to work before that.
class EmulatedTaskService final : public TaskService {
public:
    explicit EmulatedTaskService(std::shared_ptr<MachineState> state) : state_(std::move(state)) {}
    ComResult<void> connect() override {
        if (state_)
            if (auto code = state_->faults.check("task_connect")) return std::unexpected(hresult_of_code(*code));
        // Each connect builds a new Store. Objects from an earlier connection share ownership of
        // the old one and keep seeing that tree.
        auto store = std::make_shared<Store>();
        store->state = state_;
        if (state_) {
            auto section = state_->document.section(section::tasks);
            // A section that cannot be read fails the connection, but one that is not an object
            // leaves an empty root, so the connection succeeds and lists nothing.
            if (!section) return std::unexpected(e_fail);
            if (section->is_object()) store->root = std::move(*section);
        }
        // Assigned only after the section has been read, so a failed connect leaves an existing
        // connection in place.
        store_ = std::move(store);
        return {};
    }
    ComResult<std::unique_ptr<TaskFolder>> folder(std::string_view path) override {
        if (!store_) return std::unexpected(static_cast<HResult>(0x80041320u));  // SCHED_E_SERVICE_NOT_CONNECTED
        if (state_)
            if (auto code = state_->faults.check("task_get_folder", path)) return std::unexpected(hresult_of_code(*code));
        Components components;
        // Empty pieces are dropped, so "\A\B" and "A\B" name the same folder and "\" gives no
        // components, which is the root.
        std::size_t start = 0;
        while (start < path.size()) {
            auto end = path.find('\\', start);
            if (end == std::string_view::npos) end = path.size();
            if (end > start) components.emplace_back(path.substr(start, end - start));
            start = end + 1;
        }
        {
            std::lock_guard lock(store_->mutex);
            // Only an existence check; the folder object keeps the names and finds its node again
            // later.
            if (!folder_node(store_->root, components)) return std::unexpected(not_found);
        }
        return std::make_unique<EmulatedFolder>(store_, std::move(components));
    }

private:
    std::shared_ptr<MachineState> state_;
    std::shared_ptr<Store> store_;
};

}  // namespace

EmulatedTaskScheduler::EmulatedTaskScheduler(std::shared_ptr<MachineState> state) : state_(std::move(state)) {}

// Creating the service and connecting it have separate faults, so a test can make either step
// fail. The service returned is not yet connected.
ComResult<std::unique_ptr<TaskService>> EmulatedTaskScheduler::create_task_service() {
    if (state_)
        if (auto code = state_->faults.check("create_task_service")) return std::unexpected(hresult_of_code(*code));
    return std::make_unique<EmulatedTaskService>(state_);
}

}  // namespace quillfern::platform::win32::emulated
