/*
 * Carries one clean-up job from command line to answer: run_helper_process parses, run_helper does
 * the work and returns a response value, and send_response delivers it on a fresh connection.
 * Reports made during an execution take a side path through ProgressMessages, which thins them out
 * and sends them with the same port and token. Failures of the work travel as error payloads, so
 * the returned result covers only the arguments and the final send.
 */
#include "platform/helpers/disk_cleanup_helper/helper_process.hpp"

#include "platform/win32/elevation.hpp"
#include "platform/win32/loopback_sockets.hpp"
#include "platform/windows/disk_cleanup/estimate.hpp"
#include "platform/windows/disk_cleanup/execution.hpp"

#include <mutex>
#include <optional>

namespace quillfern::platform::disk_cleanup_helper {

using core::cleanup::DiskCleanupKind;
using core::shared::PlatformError;
using core::shared::PlatformErrorKind;

// Both waits have a zero timeout, so the check polls and returns at once. A failed wait counts as
// a reason to stop, and the parent is not asked once the event has given one.
bool HelperCancellation::operator()() const {
    const auto stop = [](const core::filesystem::IoResult<bool>& waited) { return !waited || *waited; };
    if (stop(handles_->event->wait(0))) return true;
    return stop(handles_->parent->wait(0));
}

namespace {

HelperResponse respond(const std::string& token, HelperPayload payload) { return {std::string(protocol_value), token, std::move(payload)}; }

ErrorPayload operation_failed() { return ErrorPayload{HelperErrorCode::OperationFailed}; }

}  // namespace

HelperResponse run_helper(HelperAction action, const std::string& token, std::uint32_t parent_process_id, const ProgressSender& progress) {
    // Steps 1 and 2: the handles the cancellation check waits on. Their failure texts stay here.
    std::optional<PlatformError> preparation;
    // Filled only when both handles were opened; the return on a preparation failure keeps the
    // dereference below from meeting an empty value.
    std::optional<HelperCancellation> cancellation;
    auto event = win32::named_events()->open_event(event_name(token), win32::event_access::synchronize);
    if (!event) {
        preparation = PlatformError::make(PlatformErrorKind::OperationFailed, "open disk cleanup helper cancellation event failed");
    } else {
        auto parent = win32::processes()->open_process(parent_process_id, win32::process_access::synchronize);
        if (!parent) preparation = PlatformError::make(PlatformErrorKind::OperationFailed, "open disk cleanup helper parent process failed");
        else cancellation.emplace(std::move(*event), std::move(*parent));
    }

    // Step 3: only an elevated helper does the work.
    auto elevated = windows::disk_cleanup::is_process_elevated(*win32::elevation());
    // A preparation failure is held back until here, so a helper without elevation answers
    // operationFailed whatever became of the handles.
    if (!elevated || !*elevated) return respond(token, operation_failed());
    if (preparation) return respond(token, ErrorPayload{error_code_of(preparation->kind)});

    const core::shared::CancellationCheck check = *cancellation;
    if (action == HelperAction::Estimate) {
        auto estimates = windows::disk_cleanup::scan({DiskCleanupKind::PreviousInstallations}, check, false);
        // One kind was asked for, so the first entry is the one wanted; an empty list must be
        // caught before front() is read.
        if (estimates.empty()) return respond(token, operation_failed());
        const auto& estimate = estimates.front();
        return respond(token, EstimatePayload{estimate.availability, estimate.bytes, estimate.item_count, estimate.elapsed_ms});
    }
    windows::disk_cleanup::ExecutionProgress told;
    if (progress)
        told = [&](const windows::disk_cleanup::ExecutionSoFar& so_far) {
            // The payload's four numbers share one type, so a swapped pair would compile; keep
            // them in the order ProgressPayload declares.
            progress(ProgressPayload{so_far.bytes_expected, so_far.released_bytes, so_far.affected_item_count, so_far.failed_item_count});
        };
    const auto result = windows::disk_cleanup::execute(DiskCleanupKind::PreviousInstallations, check, told);
    return respond(token, ExecutionPayload{result.status, result.bytes_expected, result.released_bytes, result.affected_item_count,
                                           result.failed_item_count});
}

core::shared::PlatformResult<void> send_response(std::uint16_t port, const HelperResponse& response) {
    const std::string encoded = encode_response(response);
    if (encoded.size() > response_limit)
        return std::unexpected(PlatformError::make(PlatformErrorKind::InvalidData, "disk cleanup helper response is too large"));
    auto connection = win32::connect_loopback(port, connect_timeout);
    if (!connection) return std::unexpected(PlatformError::from_io("connect disk cleanup helper response channel", connection.error()));
    auto written = connection->send_all(std::as_bytes(std::span(encoded)));
    if (!written) return std::unexpected(PlatformError::from_io("write disk cleanup helper response", written.error()));
    return {};
}

namespace {

// Sends the execution's reports as progress messages: a report that settles something (a purge
// begun or ended, a handler failed) at once, one that only counts more freed bytes at most once
// per interval, one that says nothing new never. A message that cannot be sent is left out: the
// response still says what happened.
class ProgressMessages {
public:
    ProgressMessages(std::uint16_t port, std::string token) : port_(port), token_(std::move(token)) {}

    // last_ is the last report let through, not the last received. Say one went out at 0 ms with
    // 10 bytes released: 20 bytes at 40 ms is dropped, 30 bytes at 100 ms goes, and a changed item
    // count at 110 ms goes at once. The lock is held while sending, so concurrent reports leave
    // one after another.
    void operator()(const ProgressPayload& report) {
        std::lock_guard lock(mutex_);
        const auto now = std::chrono::steady_clock::now();
        if (last_) {
            if (*last_ == report) return;
            const bool only_freed = last_->bytes_expected == report.bytes_expected && last_->affected_item_count == report.affected_item_count &&
                                    last_->failed_item_count == report.failed_item_count;
            if (only_freed && now - sent_at_ < progress_interval) return;
        }
        // Recorded before the send, whose result is ignored, so a message that fails still starts
        // a new interval.
        last_ = report;
        sent_at_ = now;
        (void)send_response(port_, respond(token_, report));
    }

private:
    std::uint16_t port_;
    std::string token_;
    std::mutex mutex_;
    std::optional<ProgressPayload> last_;
    std::chrono::steady_clock::time_point sent_at_{};
};

}  // namespace

core::shared::PlatformResult<void> run_helper_process(const std::vector<std::string>& arguments) {
    auto parsed = parse_arguments(arguments);
    // Without valid arguments there is no checked port or token to answer with, so nothing is
    // sent.
    if (!parsed) return std::unexpected(std::move(parsed.error()));
    ProgressMessages messages(parsed->response_port, parsed->response_token);
    // std::ref is needed because the mutex makes messages impossible to copy, while std::function
    // requires a copyable target.
    const auto response = run_helper(parsed->action, parsed->response_token, parsed->parent_process_id, std::ref(messages));
    return send_response(parsed->response_port, response);
}

}  // namespace quillfern::platform::disk_cleanup_helper
