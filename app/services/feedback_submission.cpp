/*
 * Sends one feedback report to the service and turns its answer into a result or a FeedbackError.
 * submit_feedback validates the request, loads the staged files and the optional log archive,
 * lists them as form parts, posts them through post_form and decodes the reply; the drafts are
 * discarded only after the service has accepted the report. During the transfer two libcurl
 * callbacks fill an Exchange, from which post_form tells a refusal by the service from a network
 * failure. The parts are views, so the strings behind them must live until post_form returns.
 */
#include "app/services/feedback_submission.hpp"

#include "app/shell/curl_handles.hpp"
#include "app/shell/service_urls.hpp"
#include "core/shared/elapsed.hpp"
#include "core/shared/log.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <memory>

namespace quillfern::app::services::feedback {
namespace {

namespace qlog = core::log;

// A media type as a part's Content-Type: "type/subtype" of token characters, nothing else.
bool is_media_type(std::string_view text) {
    // Neither '/', ';', white space nor line breaks are token characters. So "text/plain" passes,
    // while "text/plain; charset=utf-8" and "a/b/c" are refused, and nothing that passes can break
    // the part's header line.
    const auto is_token = [](std::string_view part) {
        return !part.empty() && std::ranges::all_of(part, [](char c) {
            return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                   std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
        });
    };
    const auto slash = text.find('/');
    return slash != std::string_view::npos && is_token(text.substr(0, slash)) && is_token(text.substr(slash + 1));
}

// Owns nothing: each view points at a string held by the caller. Without file_name the part goes
// out as a plain form field with no file name.
struct Part {
    std::string_view name;
    std::string_view content;
    std::string_view content_type;
    std::optional<std::string_view> file_name;
};

// The state of one transfer, reached by both callbacks through their user pointer and read by
// post_form once curl_easy_perform has returned.
struct Exchange {
    std::size_t max_reply_bytes = 0;
    long status = 0;         // of the final response head
    bool head_complete = false;
    bool refused_status = false;  // a head outside 200-299: its body is not read
    bool reply_too_large = false;
    std::string body;
};

// libcurl calls this once for each complete header line. Returning anything but the number of
// bytes given makes it end the transfer with an error.
size_t on_header(char* data, size_t size, size_t count, void* user) {
    auto* exchange = static_cast<Exchange*>(user);
    const std::string_view line(data, size * count);
    if (line.starts_with("HTTP/")) {
        // "HTTP/1.1 201 Created": the status of this head (an interim 1xx head is followed by another).
        const auto space = line.find(' ');
        long status = 0;
        // Builds the number digit by digit, 2, 20, 201 for "201", and stops at the first other
        // character, so the reason phrase may be missing.
        if (space != std::string_view::npos)
            for (std::size_t i = space + 1; i < line.size() && line[i] >= '0' && line[i] <= '9'; ++i)
                status = status * 10 + (line[i] - '0');
        exchange->status = status;
        return size * count;
    }
    // An empty line ends a head. After an interim head such as 100 the status is below 200, so
    // only the final head counts as complete.
    if ((line == "\r\n" || line == "\n") && exchange->status >= 200) {
        exchange->head_complete = true;
        if (exchange->status > 299) {
            exchange->refused_status = true;
            return 0;  // ends the transfer: the body of a refusal is not read
        }
    }
    return size * count;
}

// The size is checked before appending, so the body never grows past the limit. With a limit of 10
// and 8 bytes held, 2 more are taken, but 3 end the transfer; post_form then reports a refusal,
// because the head was already complete.
size_t on_body(char* data, size_t size, size_t count, void* user) {
    auto* exchange = static_cast<Exchange*>(user);
    const auto bytes = size * count;
    if (exchange->body.size() + bytes > exchange->max_reply_bytes) {
        exchange->reply_too_large = true;
        return 0;
    }
    exchange->body.append(data, bytes);
    return bytes;
}

// A status of 0 means there is no refusing status to report, and submit_feedback then logs no
// rejection line.
struct UploadFailure {
    FeedbackError error;
    long status = 0;  // the refusing status, when the service answered outside 200-299
};

// POSTs the parts as one multipart/form-data body with a Content-Length; the complete reply body of
// a 2xx answer.
std::expected<std::string, UploadFailure> post_form(const FeedbackEndpoint& endpoint, const std::vector<Part>& parts) {
    const UploadFailure network{FeedbackError::FeedbackNetworkFailed};
    // An unconfigured or refused address ends in the same code as a failed connection; only the
    // log record tells them apart.
    if (endpoint.url.empty()) {
        qlog::warn(log_target, "feedback_service_unavailable reason=not_configured");
        return std::unexpected(network);
    }
    const auto kind = shell::service_url_kind(endpoint.url);
    if (kind == shell::ServiceUrlKind::Refused) {
        qlog::warn(log_target, "feedback_service_unavailable reason=address_refused");
        return std::unexpected(network);
    }
    shell::curl::ensure_ready();
    shell::curl::Easy handle(curl_easy_init());
    if (!handle) return std::unexpected(network);
    shell::curl::Mime form(curl_mime_init(handle.get()));
    if (!form) return std::unexpected(network);
    for (const auto& part : parts) {
        curl_mimepart* field = curl_mime_addpart(form.get());
        // The views need not end in a null character, so name and type are copied into strings for
        // libcurl's C interface. libcurl makes its own copies of the name, data, type and file
        // name, so these locals may go at the end of each round.
        const std::string name(part.name), type(part.content_type);
        if (!field || curl_mime_name(field, name.c_str()) != CURLE_OK ||
            curl_mime_data(field, part.content.data(), part.content.size()) != CURLE_OK ||
            curl_mime_type(field, type.c_str()) != CURLE_OK)
            return std::unexpected(network);
        if (part.file_name && curl_mime_filename(field, std::string(*part.file_name).c_str()) != CURLE_OK)
            return std::unexpected(network);
    }
    // The body's size is known, so it goes with a Content-Length; no "Expect: 100-continue" round.
    shell::curl::Slist headers(curl_slist_append(nullptr, "Expect:"));
    if (!headers) return std::unexpected(network);

    Exchange exchange;
    exchange.max_reply_bytes = endpoint.max_reply_bytes;
    CURL* curl = handle.get();
    // Limits libcurl to the one scheme that suits the address: plain http for a loopback address,
    // https for the others.
    const char* protocols = kind == shell::ServiceUrlKind::LoopbackHttp ? "http" : "https";
    // The chain stops at the first option that fails, and nothing is sent with a partial setup.
    // Redirects are not followed, so a 302 reaches on_header as a final status above 299 and
    // counts as a refusal. An empty ca_file leaves libcurl's default certificate authorities in
    // place. NOSIGNAL keeps timeouts from using signals, which matters in a process with several
    // threads. The handle keeps pointers to the form, the header list and the exchange, so these
    // must outlive the transfer.
    const bool configured =
        curl_easy_setopt(curl, CURLOPT_URL, endpoint.url.c_str()) == CURLE_OK &&
        curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, protocols) == CURLE_OK &&
        curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L) == CURLE_OK &&
        curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L) == CURLE_OK &&
        curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L) == CURLE_OK &&
        (endpoint.ca_file.empty() || curl_easy_setopt(curl, CURLOPT_CAINFO, endpoint.ca_file.c_str()) == CURLE_OK) &&
        curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(endpoint.connect_timeout.count())) == CURLE_OK &&
        curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(endpoint.total_timeout.count())) == CURLE_OK &&
        curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L) == CURLE_OK &&
        curl_easy_setopt(curl, CURLOPT_MIMEPOST, form.get()) == CURLE_OK &&
        curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers.get()) == CURLE_OK &&
        curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, on_header) == CURLE_OK &&
        curl_easy_setopt(curl, CURLOPT_HEADERDATA, &exchange) == CURLE_OK &&
        curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_body) == CURLE_OK &&
        curl_easy_setopt(curl, CURLOPT_WRITEDATA, &exchange) == CURLE_OK;
    if (!configured) return std::unexpected(network);

    const CURLcode code = curl_easy_perform(curl);
    // This must be tested before the result code: on_header ended the transfer itself, so libcurl
    // reports an error here although the service did answer.
    if (exchange.refused_status)
        return std::unexpected(UploadFailure{FeedbackError::FeedbackServerRejected, exchange.status});
    if (code != CURLE_OK) {
        qlog::debug(log_target, "feedback_upload_failed head_received={} error={}", exchange.head_complete,
                    curl_easy_strerror(code));
        // Once a 2xx head has arrived, a failure such as a timeout or an oversized body counts as
        // the service's fault, with status 0; before that it is a network failure.
        return std::unexpected(UploadFailure{
            exchange.head_complete ? FeedbackError::FeedbackServerRejected : FeedbackError::FeedbackNetworkFailed});
    }
    if (!exchange.head_complete) return std::unexpected(network);
    return std::move(exchange.body);
}

}  // namespace

std::string log_safe(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        // Plain char may be signed, and then a UTF-8 byte such as 0xC3 would be negative and pass
        // for a control character below 0x20.
        const auto byte = static_cast<unsigned char>(c);
        if (c == '\n') out += "\\n";
        else if (c == '\r') out += "\\r";
        else if (c == '\t') out += "\\t";
        else if (c == '\\') out += "\\\\";
        else if (byte < 0x20 || byte == 0x7F) out += fmt::format("\\u{{{:x}}}", byte);
        else out.push_back(c);
    }
    return out;
}

// An empty base gives an empty address, not a bare path, and post_form reports that as not
// configured.
std::string endpoint_url() {
    auto base = shell::feedback_service_base_url();
    if (base.empty()) return {};
    return base + std::string(endpoint_path);
}

// Sets only the address and the certificate file; the reply limit and the timeouts keep the values
// the type starts with.
FeedbackEndpoint FeedbackEndpoint::from_settings() {
    FeedbackEndpoint endpoint;
    endpoint.url = endpoint_url();
    endpoint.ca_file = shell::feedback_service_ca_file();
    return endpoint;
}

// Attachments are all or nothing: one that cannot be resolved or read ends the submission. The log
// archive is an extra, so its failure is only logged and the report goes out without it.
std::expected<FeedbackSubmissionFiles, FeedbackError> prepare_submission_files(const FeedbackDraftStore& store,
                                                                             const std::vector<std::string>& tokens,
                                                                             const std::filesystem::path& log_directory,
                                                                             bool include_logs) {
    auto staged = resolve_staged_attachments(store, tokens);
    if (!staged) return std::unexpected(staged.error());
    auto loaded = read_staged_attachments(*staged);
    if (!loaded) return std::unexpected(loaded.error());
    FeedbackSubmissionFiles files{std::move(*loaded), std::nullopt};
    if (include_logs) {
        auto archive = write_log_archive(log_directory);
        if (archive) files.diagnostic_log = std::move(*archive);
        else qlog::warn(log_target, "feedback_log_archive_skipped reason={}", feedback_error_text(archive.error()));
    }
    return files;
}

std::expected<FeedbackSubmissionResult, FeedbackError> submit_feedback(const SubmitFeedbackRequest& request,
                                                                      const FeedbackDraftStore& store,
                                                                      const SubmissionContext& context) {
    if (auto valid = validate_submission(request); !valid) return std::unexpected(valid.error());
    const auto started = std::chrono::steady_clock::now();
    // request_id is logged unescaped: validation has limited it to hex digits, hyphens, braces and
    // the URN prefix.
    qlog::info(log_target, "feedback_submission_started request_id={} attachment_count={} include_logs={}",
               request.request_id, request.attachment_tokens.size(), request.include_logs);

    std::expected<FeedbackSubmissionFiles, FeedbackError> files = std::unexpected(FeedbackError::FeedbackDraftStorageFailed);
    try {
        files = prepare_submission_files(store, request.attachment_tokens, context.log_directory, request.include_logs);
    } catch (...) {
        // The file step failed abnormally: nothing is sent.
        files = std::unexpected(FeedbackError::FeedbackDraftStorageFailed);
    }
    if (!files) return std::unexpected(files.error());

    // The payload needs a named variable, because the part below only views it; the attachments
    // and the archive stay in `files` for the same reason.
    const auto payload = payload_json(request, context.app_version, context.os_version);
    std::vector<Part> parts;
    parts.push_back(Part{"payload", payload, "application/json", std::nullopt});
    for (const auto& attachment : files->attachments) {
        // Checked before anything is sent, so one unusable type stops the whole report and not
        // just its own part.
        if (!is_media_type(attachment.attachment.mime_type))
            return std::unexpected(FeedbackError::InvalidFeedbackAttachment);
        parts.push_back(Part{"attachment", attachment.content, attachment.attachment.mime_type,
                             std::string_view(attachment.attachment.display_name)});
    }
    std::size_t log_count = 0;
    if (files->diagnostic_log) {
        const auto& archive = *files->diagnostic_log;
        log_count = archive.file_count;
        qlog::info(log_target, "feedback_log_archive_created request_id={} file_count={} archive_bytes={}",
                   request.request_id, archive.file_count, archive.bytes.size());
        parts.push_back(Part{"diagnosticLog", archive.bytes, "application/zip", diagnostic_log_file_name});
    }

    auto body = post_form(context.endpoint, parts);
    if (!body) {
        if (body.error().error == FeedbackError::FeedbackServerRejected && body.error().status != 0)
            qlog::warn(log_target, "feedback_submission_rejected request_id={} status={}", request.request_id,
                       body.error().status);
        return std::unexpected(body.error().error);
    }
    auto reply = decode_api_response(*body);
    // A 2xx status alone is not acceptance: the body must decode, say success and carry the data
    // from which the result is built.
    if (!reply || !reply->success || !reply->data) return std::unexpected(FeedbackError::FeedbackServerRejected);

    // Every earlier return leaves the drafts staged, so the same tokens can be submitted again.
    // Removal problems are only logged and cannot turn an accepted report into a failure.
    discard_attachments(store, request.attachment_tokens);
    const auto elapsed =
        core::shared::elapsed_ms(started);
    // The id comes from the service and has only been checked to be a string, so it goes through
    // log_safe.
    qlog::info(log_target,
               "feedback_submission_completed request_id={} feedback_id={} attachment_count={} log_count={} elapsed_ms={}",
               request.request_id, log_safe(reply->data->id), files->attachments.size(), log_count, elapsed);
    // The count is the number of files in the archive, and 0 when logs were not asked for or the
    // archive was skipped.
    return FeedbackSubmissionResult{reply->data->id, reply->data->created_at, log_count};
}

}  // namespace quillfern::app::services::feedback
