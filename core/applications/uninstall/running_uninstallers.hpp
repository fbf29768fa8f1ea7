#pragma once
// The native uninstallers this process has started and that have not ended yet, by application id.
// A batch that the user cancels stops waiting for its uninstaller, which runs on by itself (its
// wait thread is detached); until it ends, a second uninstaller for the same application must not
// start, so preparing or executing that application is refused. One list per process; an entry is
// owned by a `Claim`, which the wait thread holds for as long as the uninstaller runs.
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace quillfern::core::applications::uninstall {

// Why a preparation or execution of such an application is refused.
inline constexpr std::string_view uninstaller_still_running =
    "an uninstaller started earlier for this application is still running";

class RunningUninstallers {
    struct State {
        mutable std::mutex mutex;
        std::set<std::string, std::less<>> application_ids;
    };

public:
    // The application's entry: it leaves the list when the claim ends. The claim keeps the list's
    // state alive, so a wait thread that outlives its batch (and this object) stays sound.
    class Claim {
    public:
        Claim(Claim&& other) noexcept = default;
        Claim& operator=(Claim&& other) noexcept;
        Claim(const Claim&) = delete;
        Claim& operator=(const Claim&) = delete;
        ~Claim() { release(); }

        const std::string& application_id() const { return application_id_; }

    private:
        friend class RunningUninstallers;
        Claim(std::shared_ptr<State> state, std::string application_id)
            : state_(std::move(state)), application_id_(std::move(application_id)) {}
        void release() noexcept;

        std::shared_ptr<State> state_;
        std::string application_id_;
    };

    RunningUninstallers() = default;
    RunningUninstallers(const RunningUninstallers&) = delete;
    RunningUninstallers& operator=(const RunningUninstallers&) = delete;

    // Lists the application; none when an uninstaller of it is listed already.
    std::optional<Claim> claim(std::string application_id);
    bool running(std::string_view application_id) const;

private:
    std::shared_ptr<State> state_ = std::make_shared<State>();
};

// The process's list, empty at start.
RunningUninstallers& process_running_uninstallers();

}  // namespace quillfern::core::applications::uninstall
