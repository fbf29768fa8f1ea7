/*
 * Creates clean-up handlers from the machine document and keeps the COM apartment count they
 * depend on. A thread enters an apartment, creates an object by class id, then initializes,
 * measures and purges through it. Class entries with a folder text work on the emulated file
 * system through the tree walk; the others replay scripted answers. The apartment count belongs to
 * the thread, not to one EmulatedVolumeCaches object, so all instances used on a thread share it.
 */
#include "platform/win32/emulated/emulated_volume_caches.hpp"

#include "core/filesystem/path_identity.hpp"
#include "core/shared/unicode.hpp"
#include "platform/win32/emulated/emulated_tree_ops.hpp"
#include "platform/win32/emulated/machine_state.hpp"

#include <nlohmann/json.hpp>

#include <cctype>
#include <string>
#include <vector>

namespace quillfern::platform::win32::emulated {

namespace fs = core::filesystem;
using Json = nlohmann::json;

namespace {

// Successful entries not yet matched by a leave on this thread.
thread_local int apartment_depth = 0;

std::string upper_ascii(std::string text) {
    // The cast to unsigned char is needed because toupper is undefined for negative char values.
    for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

// A number or hexadecimal text ("0x80070005") as a 64-bit pattern.
std::uint64_t cache_number(const Json& value, std::uint64_t fallback = 0) {
    // Tested first because the JSON library also reports unsigned numbers as integers. A negative
    // number keeps its bit pattern: -2147417850 ends in the 32 bits 0x80010106.
    if (value.is_number_unsigned()) return value.get<std::uint64_t>();
    if (value.is_number_integer()) return static_cast<std::uint64_t>(value.get<std::int64_t>());
    if (value.is_string()) {
        auto text = value.get<std::string>();
        try {
            // Base 0 takes the base from the prefix, so "0x10" is 16 and "16" is 16 too. Text
            // without a leading number, or one beyond 64 bits, throws and gives the fallback.
            return std::stoull(text, nullptr, 0);
        } catch (...) {
            return fallback;
        }
    }
    return fallback;
}

// Keeps the low 32 bits, so 2147942405, -2147024891 and "0x80070005" all give the same HRESULT. A
// missing key or an unreadable value gives the fallback.
HResult hresult_of(const Json& object, std::string_view key, HResult fallback = hresult::s_ok) {
    if (!object.is_object()) return fallback;
    auto found = object.find(std::string(key));
    if (found == object.end()) return fallback;
    return static_cast<HResult>(static_cast<std::uint32_t>(cache_number(*found, static_cast<std::uint32_t>(fallback))));
}

// Looked up again by each caller, and an absent or malformed section counts as an empty one.
Json section_of(EmulatedFileSystem& files) {
    auto section = files.state()->document.section("volumeCacheHandlers");
    return section && section->is_object() ? *section : Json::object();
}

// Class ids compare by their text without braces, ignoring case.
std::string class_key(std::string_view text) {
    if (text.size() >= 2 && text.front() == '{' && text.back() == '}') text = text.substr(1, text.size() - 2);
    return upper_ascii(std::string(text));
}

// Handler for a class entry with a folder. Measuring and purging share one walk, so both report
// progress and treat links alike.
class FolderHandler final : public EmptyVolumeCache {
public:
    FolderHandler(std::shared_ptr<EmulatedFileSystem> files, WindowsPath folder, bool second_interface)
        : files_(std::move(files)), folder_(std::move(folder)), second_interface_(second_interface) {}

    bool has_initialize_ex() const override { return second_interface_; }
    HResult initialize_ex(const RegistryKey&, const std::string&, const std::string&) override { return hresult::s_ok; }
    HResult initialize(const RegistryKey&, const std::string&) override { return hresult::s_ok; }

    HResult get_space_used(std::uint64_t& space_used, const std::shared_ptr<EmptyVolumeCacheCallBack>& callback) override {
        return walk(false, space_used, callback);
    }
    // The requested amount is no limit: the purge goes through all listed entries unless the
    // callback aborts.
    HResult purge(std::uint64_t space_to_free, const std::shared_ptr<EmptyVolumeCacheCallBack>& callback) override {
        std::uint64_t freed = 0;
        (void)space_to_free;
        return walk(true, freed, callback);
    }
    HResult deactivate() override { return hresult::s_ok; }

private:
    HResult walk(bool remove, std::uint64_t& bytes, const std::shared_ptr<EmptyVolumeCacheCallBack>& callback) {
        // Stays 0 on every early return; the total is stored only after the last entry.
        bytes = 0;
        auto folder = files_->create_file(folder_, fs::OpenRequest::entry_itself());
        if (!folder) {
            auto code = folder.error().windows_code.value_or(1);
            // A missing file (2) and a missing path (3) give the same answer; another code such as
            // 5 becomes 0x80070005.
            return (code == 2 || code == 3) ? hresult::path_not_found : hresult_from_win32(code);
        }
        auto info = files_->file_information(*folder);
        if (!info) return hresult_from_win32(info.error().windows_code.value_or(1));
        // The folder was opened as the entry itself, so a link in its place is seen here and not
        // entered.
        if (!info->is_directory() || info->is_reparse_point()) return hresult::path_not_found;
        auto entries = files_->list_directory(*folder);
        if (!entries) return hresult_from_win32(entries.error().windows_code.value_or(1));
        bool aborted = false;
        std::uint64_t done = 0;
        std::uint32_t first_error = 0;
        // Each entry's tally starts at zero, so the bytes of the finished entries are added. With
        // files of 100 and 50 bytes the callback hears 100, then 150.
        TreeVisit visit = [&](const TreeTally& tally) {
            if (!callback) return true;
            auto answer = remove ? callback->purge_progress(done + tally.bytes, 0, 0) : callback->scan_progress(done + tally.bytes, 0);
            // Remembered here because the returned tally does not tell a stopped walk from a
            // finished one.
            if (answer == hresult::e_abort) aborted = true;
            return !aborted;
        };
        for (const auto& entry : *entries) {
            auto tally = remove ? remove_entry(*files_, *folder, entry.name, visit) : measure_entry(*files_, *folder, entry.name, visit);
            done += tally.bytes;
            if (tally.first_error != 0 && first_error == 0) first_error = tally.first_error;
            if (aborted) return hresult::e_abort;
        }
        bytes = done;
        // A purge removes what it can and then reports the first error. A measurement with errors
        // still succeeds, with the bytes it could read.
        if (remove && first_error != 0) return hresult_from_win32(first_error);
        return hresult::s_ok;
    }

    std::shared_ptr<EmulatedFileSystem> files_;
    WindowsPath folder_;
    bool second_interface_;
};

// Replays the answers of its script. The call counters belong to the object, so each new object
// starts again at the first answer.
class ScriptedHandler final : public EmptyVolumeCache {
public:
    explicit ScriptedHandler(Json script) : script_(std::move(script)) {}

    bool has_initialize_ex() const override {
        auto found = script_.find("initializeEx");
        // The second interface is present unless the script holds the boolean false.
        return found == script_.end() || !found->is_boolean() || found->get<bool>();
    }
    HResult initialize_ex(const RegistryKey&, const std::string&, const std::string&) override {
        // Without a result of its own, this call answers as "initialize" does.
        return hresult_of(script_, "initializeExResult", hresult_of(script_, "initialize"));
    }
    HResult initialize(const RegistryKey&, const std::string&) override { return hresult_of(script_, "initialize"); }

    HResult get_space_used(std::uint64_t& space_used, const std::shared_ptr<EmptyVolumeCacheCallBack>& callback) override {
        // The step is taken before the callback is asked, so an aborted call uses up its answer
        // too.
        const Json step = next("getSpaceUsed", measure_calls_++);
        if (calls_back() && callback && callback->scan_progress(0, 0) == hresult::e_abort) return hresult::e_abort;
        space_used = step.is_object() && step.contains("size") ? cache_number(step["size"]) : 0;
        // A step may also be a bare number, which is the HRESULT, with a size of 0.
        return step.is_object() ? hresult_of(step, "hresult") : static_cast<HResult>(static_cast<std::uint32_t>(cache_number(step)));
    }
    HResult purge(std::uint64_t, const std::shared_ptr<EmptyVolumeCacheCallBack>& callback) override {
        const Json step = next("purge", purge_calls_++);
        if (calls_back() && callback && callback->purge_progress(0, 0, 0) == hresult::e_abort) return hresult::e_abort;
        return static_cast<HResult>(static_cast<std::uint32_t>(cache_number(step)));
    }
    HResult deactivate() override { return hresult_of(script_, "deactivate"); }

private:
    bool calls_back() const { return script_.value("callBack", false); }
    // Picks the answer for the call with this zero-based index. A list [A, B] gives A, B, B; a
    // single value is repeated for every call; a missing key or an empty list gives 0, which is
    // success.
    Json next(std::string_view key, std::size_t index) const {
        auto found = script_.find(std::string(key));
        if (found == script_.end()) return Json(0);
        if (!found->is_array()) return *found;
        if (found->empty()) return Json(0);
        return (*found)[std::min(index, found->size() - 1)];
    }

    Json script_;
    std::size_t measure_calls_ = 0;
    std::size_t purge_calls_ = 0;
};

}  // namespace

EmulatedVolumeCaches::EmulatedVolumeCaches(std::shared_ptr<EmulatedFileSystem> files) : files_(std::move(files)) {}

int EmulatedVolumeCaches::thread_apartment_depth() { return apartment_depth; }

HResult EmulatedVolumeCaches::co_initialize_ex() {
    HResult result = hresult_of(section_of(*files_), "coInitialize");
    // A failed entry leaves the count alone, so it must not be paired with co_uninitialize.
    if (hresult::failed(result)) return result;
    // S_FALSE means the thread was already inside, yet it counts as an entry and needs its own
    // leave.
    result = apartment_depth > 0 ? hresult::s_false : hresult::s_ok;
    ++apartment_depth;
    return result;
}

void EmulatedVolumeCaches::co_uninitialize() {
    // A surplus leave is ignored, so the count cannot go negative and swallow a later entry.
    if (apartment_depth > 0) --apartment_depth;
}

std::expected<std::unique_ptr<EmptyVolumeCache>, HResult> EmulatedVolumeCaches::create_instance(const ClassId& class_id) {
    // The apartment is checked before the class, so a thread outside one gets CO_E_NOTINITIALIZED
    // even for an unknown class id.
    const auto section = section_of(*files_);
    // A thread already in another apartment (RPC_E_CHANGED_MODE) may create objects there.
    if (apartment_depth == 0 && hresult_of(section, "coInitialize") != hresult::rpc_e_changed_mode)
        return std::unexpected(static_cast<HResult>(0x800401F0u));  // CO_E_NOTINITIALIZED
    auto classes = section.value("classes", Json::object());
    if (!classes.is_object()) return std::unexpected(hresult::regdb_e_classnotreg);
    const auto wanted = class_key(class_id.text);
    for (const auto& [name, entry] : classes.items()) {
        if (class_key(name) != wanted || !entry.is_object()) continue;
        // A folder text takes precedence over a script in the same entry.
        if (auto folder = entry.find("folder"); folder != entry.end() && folder->is_string())
            return std::make_unique<FolderHandler>(files_, WindowsPath(folder->get<std::string>()), entry.value("initializeEx", true));
        // An entry with neither folder nor script gets an empty script: its calls succeed and it
        // reports 0 bytes.
        auto script = entry.value("script", Json::object());
        if (HResult created = hresult_of(script, "create"); hresult::failed(created)) return std::unexpected(created);
        // A success that carries a null pointer, so callers must test the pointer as well as the
        // result.
        if (script.value("createNull", false)) return std::unique_ptr<EmptyVolumeCache>{};
        return std::make_unique<ScriptedHandler>(std::move(script));
    }
    return std::unexpected(hresult::regdb_e_classnotreg);
}

}  // namespace quillfern::platform::win32::emulated
