#include "core/applications/uninstall/native_wait.hpp"

#include "core/shared/concurrency.hpp"
#include "core/shared/log.hpp"

#include <pthread.h>

#include <memory>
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

WaitMessage failed_with(NativeUninstallFailure failure) {
    const bool native = failure.kind == NativeUninstallFailureKind::native_failure;
    log::warn(windows_log_target, "application_uninstall_native_execution_failed platform_error={} native_code={}",
              native_uninstall_failure_name(failure.kind), native ? std::to_string(failure.native_code) : std::string("none"));
    return failure.kind == NativeUninstallFailureKind::registration_changed ? ApplicationUninstallFailureReason::ComponentChanged
                                                                            : ApplicationUninstallFailureReason::NativeInstallerFailed;
}

}  // namespace

NativeUninstallRunner runner_over_process_port(const ApplicationPort& process_port) {
    return [port = &process_port](const NativeUninstallRequest& request) { return port->run_native_uninstall(request); };
}

WaitMessage run_native_uninstall_worker(const NativeUninstallRunner& runner, const NativeUninstallRequest& request) {
    auto ran = runner(request);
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

WaitOutcome run_and_wait(const NativeUninstallRunner& runner, NativeUninstallRequest request, std::stop_token cancelled) {
    auto channel = std::make_shared<Channel>(1, 1);
    ReceivingEnd receiver(channel);
    try {
        std::thread worker([runner, request = std::move(request), sender = SendingEnd(channel)]() mutable {
            ::pthread_setname_np(::pthread_self(), std::string(wait_thread_kernel_name).c_str());
            try {
                sender.send(run_native_uninstall_worker(runner, request));
            } catch (...) {
                // Nothing is sent: the waiting side sees the thread end without a message.
            }
        });
        worker.detach();
    } catch (const std::system_error& failure) {
        log::warn(windows_log_target, "application_uninstall_wait_worker_start_failed error_digest={}", log::error_digest(failure.what()));
        return ApplicationUninstallFailureReason::NativeInstallerFailed;
    }
    channel.reset();
    while (true) {
        auto received = receiver.receive_for(wait_poll_interval);
        if (received.message) return std::visit([](auto value) -> WaitOutcome { return value; }, *received.message);
        if (received.senders_done) return ApplicationUninstallFailureReason::NativeInstallerFailed;
        if (cancelled.stop_requested()) {
            log::info(windows_log_target, "application_uninstall_wait_detached reason=user_cancelled");
            return Detached{};
        }
    }
}

}  // namespace quillfern::core::applications::uninstall::windows
