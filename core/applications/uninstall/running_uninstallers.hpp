#pragma once
// The native uninstallers that have started and not ended yet, by application id. A batch that the
// user cancels stops waiting for its uninstaller, which runs on by itself (its wait thread is
// detached); until it ends, a second uninstaller for the same application must not start, so
// preparing or executing that application is refused. One list per process; an entry is owned by
// a `Claim`, which the wait thread holds for as long as the uninstaller runs.
//
// The uninstaller outlives this process too when the process is killed. So the list can be kept
// in a file: every process of the uninstaller's tree that the wait follows (an uninstaller often
// hands its work to a copy of itself and ends), as the platform names it (an identity that no later
// process with the same id shares), goes there until the claim ends, and the next start reads the
// file and refuses an application while any process of its uninstaller from an earlier run lives.
// From its launch until the platform tells that the tree's first instants were watched through (a
// copy it started then is on record), the application is marked starting there: killed meanwhile,
// the next start cannot rule its uninstaller out, and the application stays unconfirmed.
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace quillfern::core::applications::uninstall {

// Why a preparation or execution of such an application is refused.
inline constexpr std::string_view uninstaller_still_running =
    "an uninstaller started earlier for this application is still running";

// The name of the file that keeps the list, in the application's runtime folder.
inline constexpr std::string_view running_uninstallers_file_name = "running-uninstallers.json";

// Whether the process a platform identity names still runs.
using ProcessIdentityRunning = std::function<bool(std::string_view process_identity)>;
// Told, on the thread that saw it, that an uninstaller this application left running has ended:
// one a cancelled batch stopped waiting for, or one an earlier run started.
using LeftRunningEnded = std::function<void()>;

// How often the uninstallers an earlier run started are looked at while any runs.
inline constexpr std::chrono::milliseconds earlier_uninstaller_poll_interval{500};

class RunningUninstallers {
    // The process identities of each application's uninstaller tree, by application id.
    using Processes = std::map<std::string, std::vector<std::string>, std::less<>>;

    struct State {
        mutable std::mutex mutex;
        std::set<std::string, std::less<>> application_ids;
        // Started uninstallers of this process that are being waited for.
        Processes processes;
        // Applications of this process whose uninstaller's first instants are not yet watched through.
        std::set<std::string, std::less<>> starting;
        // Uninstallers an earlier run of the application started.
        mutable Processes earlier;
        // Applications whose uninstaller an earlier run started and was killed in its first instants:
        // whether it runs, or ran, cannot be ruled out.
        mutable std::set<std::string, std::less<>> unconfirmed;
        std::optional<std::filesystem::path> file;
        ProcessIdentityRunning still_running;
        LeftRunningEnded left_running_ended;

        // Drops the earlier processes that have ended, and the applications left with none; true
        // when one was dropped.
        bool forget_ended() const;
        bool earlier_running(std::string_view application_id) const;
        void save() const;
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
        // The uninstaller is about to be launched: the application is marked starting in the file.
        void launching();
        // A process of the uninstaller's tree has started: kept in the file (when there is one),
        // beside the others of the tree, until the claim ends.
        void started(std::string_view process_identity);
        // The tree's first instants were watched through: every process it started then is on
        // record, and the application is no longer marked starting.
        void tree_on_record();
        // The uninstaller, which its batch stopped waiting for, has ended: the claim ends, and the
        // list tells that an uninstaller left running has ended.
        void end_left_running();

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
    ~RunningUninstallers();

    // Keeps the list in `file` from now on: reads what an earlier run left there (an unreadable file
    // counts as empty), forgets the entries whose process has ended and writes the rest back. While
    // an uninstaller of an earlier run still runs, it is looked at every
    // `earlier_uninstaller_poll_interval`; `ended` is told when one has ended, as it is when an
    // uninstaller a cancelled batch left running ends.
    void keep_in(std::filesystem::path file, ProcessIdentityRunning still_running, LeftRunningEnded ended = {});

    // Lists the application; none when an uninstaller of it is listed
    // already, or a process of one an earlier run started still runs. A new claim rules out an
    // earlier run's unconfirmed uninstaller of the application.
    std::optional<Claim> claim(std::string application_id);
    bool running(std::string_view application_id) const;
    // An earlier run was killed in the first instants of the application's uninstaller: whether
    // it runs (or ran) cannot be ruled out, so the application is not settled as failed.
    bool unconfirmed(std::string_view application_id) const;
    bool any_unconfirmed() const;
    // The application's earlier uninstaller no longer matters (the application is gone).
    void forget_unconfirmed(std::string_view application_id) const;

private:
    std::shared_ptr<State> state_ = std::make_shared<State>();
    // Watches the earlier run's uninstallers until none runs.
    std::jthread earlier_watch_;
};

// The process's list, empty at start.
RunningUninstallers& process_running_uninstallers();

}  // namespace quillfern::core::applications::uninstall
