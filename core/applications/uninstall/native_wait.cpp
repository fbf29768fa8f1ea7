#include "core/applications/uninstall/native_wait.hpp"

#include "core/shared/concurrency.hpp"
#include "core/shared/log.hpp"

#include <pthread.h>

#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>

namespace quillfern::core::applications::uninstall::windows {

namespace {

using Channel = shared::concurrency::BoundedChannel<WaitMessage>;

// The thread's end: done when it goes, so that a thread that ends without sending is seen.
class SendingEnd {
public:
    explicit SendingEnd(std::shared_ptr<Channel> channel) : channel_(std::move(channel)) {}
    SendingEnd(SendingEnd&&) noexcept = default;
    SendingEnd& operator=(SendingEnd&&) = delete;
    SendingEnd(const SendingEnd&) = delete;
    ~SendingEnd() {
        if (channel_) channel_->sender_done();
    }
    // A receiver that is gone drops the message.
    void send(WaitMessage message) { (void)channel_->send(std::move(message)); }

private:
    std::shared_ptr<Channel> channel_;
};

// The batch thread's end: gone when it goes, so that a late message is dropped.
class ReceivingEnd {
public:
    explicit ReceivingEnd(std::shared_ptr<Channel> channel) : channel_(std::move(channel)) {}
    ReceivingEnd(const ReceivingEnd&) = delete;
    ReceivingEnd& operator=(const ReceivingEnd&) = delete;
    ~ReceivingEnd() { channel_->close_receiver(); }
    Channel::Received receive_for(std::chrono::milliseconds timeout) { return channel_->receive_for(timeout); }

private:
    std::shared_ptr<Channel> channel_;
};

// Whether the batch thread still waits for the message. Decided under the mutex on both sides, so
// that a message is either received or its run logged as one nobody waited for, never both or
// neither; and the uninstaller is off the running list before the batch hears that it ended.
struct Handoff {
    std::mutex mutex;
    bool detached = false;
};

WaitMessage failed_with(NativeUninstallFailure failure) {
    const bool native = carries_native_code(failure.kind);
    log::warn(windows_log_target, "application_uninstall_native_execution_failed platform_error={} native_code={}",
              native_uninstall_failure_name(failure.kind), native ? std::to_string(failure.native_code) : std::string("none"));
    const auto reason = failure.kind == NativeUninstallFailureKind::registration_changed ? ApplicationUninstallFailureReason::ComponentChanged
                                                                                        : ApplicationUninstallFailureReason::NativeInstallerFailed;
    return WaitFailure{reason, failure};
}

// The thread's message for the run's answer, its failures and a declined prompt logged.
WaitMessage message_for(const shared::PlatformResult<NativeUninstallOutcome>& ran) {
    // An operation this build cannot perform at all is an unsupported uninstall.
    if (!ran) return failed_with(NativeUninstallFailure::unsupported());
    if (!*ran) {
        if (ran->error().kind == NativeUninstallFailureKind::user_cancelled) {
            log::info(windows_log_target, "application_uninstall_native_execution_cancelled reason=elevation_prompt");
            return WaitSuccess::ElevationDeclined;
        }
        return failed_with(ran->error());
    }
    return (*ran)->restart_required ? WaitSuccess::CompletedRestartRequired : WaitSuccess::Completed;
}

std::string_view registration_word(const NativeRegistrationProbe& probe, const NativeUninstallRequest& request) {
    if (!probe) return "unknown";
    const auto probed = probe(request);
    if (!probed || !*probed) return "unknown";
    switch (**probed) {
        case NativeRegistration::present: return "present";
        case NativeRegistration::absent: return "gone";
        case NativeRegistration::indeterminate: return "indeterminate";
    }
    return "unknown";
}

// The end of a run the batch stopped waiting for: how the uninstaller ended (none when its wait
// broke down) and whether its registration is gone now.
void log_detached_end(const WaitThreadClaim& claim, const std::optional<shared::PlatformResult<NativeUninstallOutcome>>& ran,
                      const NativeUninstallRequest& request) {
    std::string_view outcome = "wait_failed";
    std::string native_code = "none";
    if (ran && !*ran) {
        outcome = "unsupported";
    } else if (ran && !**ran) {
        const auto& failure = (*ran)->error();
        outcome = native_uninstall_failure_name(failure.kind);
        if (carries_native_code(failure.kind) || failure.kind == NativeUninstallFailureKind::user_cancelled)
            native_code = std::to_string(failure.native_code);
    } else if (ran) {
        outcome = (**ran)->restart_required ? "restart_required" : "completed";
    }
    log::info(windows_log_target, "application_uninstall_detached_run_finished application_id={} outcome={} native_code={} registration={}",
              claim.claim ? std::string_view(claim.claim->application_id()) : std::string_view("unknown"), outcome, native_code,
              registration_word(claim.probe, request));
}

}  // namespace

NativeUninstallRunner runner_over_process_port(const ApplicationPort& process_port) {
    return NativeUninstallRunner::Run([port = &process_port](const NativeUninstallRequest& request, const NativeUninstallerStarted& started) {
        return port->run_native_uninstall(request, started);
    });
}

NativeRegistrationProbe probe_over_process_port(const ApplicationPort& process_port) {
    return [port = &process_port](const NativeUninstallComponent& component) { return port->prepare_native_uninstall(component); };
}

WaitOutcome run_and_wait(const NativeUninstallRunner& runner, NativeUninstallRequest request, std::stop_token cancelled,
                         WaitThreadClaim claim) {
    auto channel = std::make_shared<Channel>(1, 1);
    auto handoff = std::make_shared<Handoff>();
    ReceivingEnd receiver(channel);
    try {
        std::thread worker([runner, request = std::move(request), sender = SendingEnd(channel), handoff, claim = std::move(claim)]() mutable {
            ::pthread_setname_np(::pthread_self(), std::string(wait_thread_kernel_name).c_str());
            std::optional<shared::PlatformResult<NativeUninstallOutcome>> ran;
            std::optional<WaitMessage> message;
            try {
                // The uninstaller's process stays listed, for a later run of the application too,
                // until it has ended.
                if (claim.claim) claim.claim->launching();
                ran = runner(request, [&claim](std::string_view process_identity) {
                    if (!claim.claim) return;
                    if (process_identity == uninstaller_tree_on_record) claim.claim->tree_on_record();
                    else claim.claim->started(process_identity);
                });
                message = message_for(*ran);
            } catch (...) {
                // Nothing is sent: the waiting side sees the thread end without a message.
            }
            {
                std::lock_guard lock(handoff->mutex);
                if (!handoff->detached) {
                    claim.claim.reset();
                    if (message) sender.send(std::move(*message));
                    return;
                }
            }
            try {
                log_detached_end(claim, ran, request);
            } catch (...) {
                // A record that cannot be written is lost; the claim still ends.
            }
            // The application's record is then settled from the machine.
            try {
                if (claim.claim) claim.claim->end_left_running();
            } catch (...) {
                // Left to the next start, which settles what it finds unsettled.
            }
            claim.claim.reset();
        });
        worker.detach();
    } catch (const std::system_error& failure) {
        log::warn(windows_log_target, "application_uninstall_wait_worker_start_failed error_digest={}", log::error_digest(failure.what()));
        return WaitFailure{ApplicationUninstallFailureReason::NativeInstallerFailed, std::nullopt};
    }
    channel.reset();
    const auto given = [](Channel::Received& received) -> std::optional<WaitOutcome> {
        if (received.message) return std::visit([](auto value) -> WaitOutcome { return value; }, std::move(*received.message));
        if (received.senders_done) return WaitFailure{ApplicationUninstallFailureReason::NativeInstallerFailed, std::nullopt};
        return std::nullopt;
    };
    while (true) {
        auto received = receiver.receive_for(wait_poll_interval);
        if (auto outcome = given(received)) return *outcome;
        if (cancelled.stop_requested()) {
            std::lock_guard lock(handoff->mutex);
            // A message sent since the time-out is still the answer.
            auto last = receiver.receive_for(std::chrono::milliseconds(0));
            if (auto outcome = given(last)) return *outcome;
            handoff->detached = true;
            log::info(windows_log_target, "application_uninstall_wait_detached reason=user_cancelled");
            return Detached{};
        }
    }
}

}  // namespace quillfern::core::applications::uninstall::windows
