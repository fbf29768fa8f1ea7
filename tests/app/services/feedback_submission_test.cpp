/*
 * Submits feedback over real loopback connections and checks both the bytes that arrive and what
 * is left in the draft store. The fixture stages two attachments and a log file in a temporary
 * folder, and its helpers build the request and context that the tests hand to submit_feedback. A
 * raw-socket server records plain HTTP requests and answers from a script, while the certificate
 * test uses a TLS server. The staged drafts are the shared state: a failed submission keeps them
 * and an accepted one removes them, so steps that need the tokens must come before the accepted
 * one.
 */
#include "app/services/feedback_submission.hpp"

#include "core/shared/log.hpp"
#include "tests/support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <httplib.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <fstream>
#include <mutex>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace feedback_submission_test {

namespace {

namespace feedback = quillfern::app::services::feedback;
namespace qlog = quillfern::core::log;
using feedback::FeedbackError;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The zero-initialised port makes the kernel pick a free one, which getsockname reads back for the
// caller. Listening starts here, so a client can connect and wait in the backlog before any thread
// accepts.
int listening_socket(int& port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 8) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        throw std::runtime_error("no loopback socket");
    port = ntohs(address.sin_port);
    return fd;
}

// A loopback HTTP server that reads one request whole and then answers as scripted: a complete
// response, a response head followed by silence, or nothing at all. It ends its connections when
// destroyed.
class ScriptedServer {
public:
    enum class Mode { Respond, HeadThenStall, Silence };

    ScriptedServer(Mode mode, std::string response) : mode_(mode), response_(std::move(response)) {
        listen_fd_ = listening_socket(port_);
        thread_ = std::thread([this] { serve(); });
    }
    // Order matters: the flag makes the waiting loops in serve() give up, the join waits for that,
    // and only then is the listening descriptor closed, so the thread never polls a closed number
    // that may have been reused.
    ~ScriptedServer() {
        stop_ = true;
        thread_.join();
        ::close(listen_fd_);
    }
    int port() const { return port_; }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/api/v1/feedbacks"; }
    std::string request() const {
        std::lock_guard lock(mutex_);
        return request_;
    }

private:
    // Polls in steps of 20 ms so that a stop is noticed soon even when nothing arrives. A closed
    // connection also counts as readable; the recv that follows reports it.
    bool wait_readable(int fd) {
        pollfd entry{fd, POLLIN, 0};
        while (!stop_) {
            if (::poll(&entry, 1, 20) > 0) return true;
        }
        return false;
    }
    void serve() {
        while (wait_readable(listen_fd_)) {
            const int client = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0) continue;
            std::string received;
            char buffer[65536];
            std::size_t wanted = std::string::npos;
            while ((wanted == std::string::npos || received.size() < wanted) && wait_readable(client)) {
                const ssize_t count = ::recv(client, buffer, sizeof buffer, 0);
                if (count <= 0) break;
                received.append(buffer, static_cast<std::size_t>(count));
                const auto head_end = received.find("\r\n\r\n");
                if (wanted == std::string::npos && head_end != std::string::npos) {
                    const auto at = received.find("Content-Length: ");
                    // The total is the head, its four-byte blank line and the announced body: a
                    // head ending at offset 200 with a Content-Length of 50 gives 200 + 4 + 50 =
                    // 254. The 16 skips the field name, colon and space, and stoul stops at the
                    // line end. A match beyond the head belongs to the body and counts as no
                    // length.
                    wanted = head_end + 4 + (at == std::string::npos || at > head_end ? 0 : std::stoul(received.substr(at + 16)));
                }
            }
            {
                // The request is stored before the answer goes out, so a test that has seen the
                // response can read request() without waiting.
                std::lock_guard lock(mutex_);
                request_ = received;
            }
            // MSG_NOSIGNAL matters because a client that has given up may have closed its end;
            // without it the write could raise SIGPIPE and end the whole test program.
            if (mode_ != Mode::Silence) (void)::send(client, response_.data(), response_.size(), MSG_NOSIGNAL);
            // Shutting down the write side gives the client an end of stream after the response.
            // In the other modes the connection stays open until the destructor sets the flag,
            // which leaves the client's own time limit to end the wait.
            if (mode_ == Mode::Respond) {
                ::shutdown(client, SHUT_WR);
            } else {
                while (!stop_) std::this_thread::sleep_for(10ms);
            }
            ::close(client);
        }
    }

    Mode mode_;
    std::string response_;
    int listen_fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    mutable std::mutex mutex_;
    std::string request_;
    std::thread thread_;
};

std::string http_response(std::string_view status, std::string_view body) {
    return fmt::format("HTTP/1.1 {}\r\nContent-Type: application/json\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}",
                       status, body.size(), body);
}

struct FormPart {
    std::string disposition;
    std::string content_type;
    std::string content;
};

// The parts of a multipart/form-data request, in order.
std::vector<FormPart> form_parts(const std::string& request) {
    const auto head_end = request.find("\r\n\r\n");
    const auto head = request.substr(0, head_end);
    const auto boundary_at = head.find("boundary=");
    if (head_end == std::string::npos || boundary_at == std::string::npos) return {};
    // Takes the value after the nine characters of "boundary=" up to the line end and adds the two
    // dashes that introduce a delimiter in the body: boundary=abc gives --abc.
    const auto boundary = "--" + head.substr(boundary_at + 9, head.find("\r\n", boundary_at) - boundary_at - 9);
    const auto body = request.substr(head_end + 4);
    std::vector<FormPart> parts;
    auto at = body.find(boundary);
    while (at != std::string::npos) {
        const auto start = at + boundary.size();
        if (body.compare(start, 2, "--") == 0) break;
        // The line break before a delimiter belongs to the delimiter and not to the content, which
        // is why it is part of the search; "line one\n" therefore comes back with its own newline
        // and nothing more.
        const auto next = body.find("\r\n" + boundary, start);
        const auto part = body.substr(start + 2, next - start - 2);
        const auto split = part.find("\r\n\r\n");
        FormPart parsed;
        parsed.content = part.substr(split + 4);
        std::istringstream headers(part.substr(0, split));
        for (std::string line; std::getline(headers, line);) {
            if (!line.empty() && line.back() == '\r') line.pop_back();
            if (line.starts_with("Content-Disposition: ")) parsed.disposition = line.substr(21);
            if (line.starts_with("Content-Type: ")) parsed.content_type = line.substr(14);
        }
        parts.push_back(std::move(parsed));
        at = next == std::string::npos ? next : next + 2;
    }
    return parts;
}

class Submission : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(logs());
        std::ofstream(logs() / "Quillfern.log", std::ios::binary) << "[2026-01-01][00:00:00][t][INFO] started\n";
        // The text file is staged first but listed second, so parts sent in staging order would
        // fail the comparison. The image has a Windows path as its name and line breaks in its
        // bytes, to show that only the last name component is sent and binary content survives.
        auto text = feedback::stage_attachment(store, "notes.txt", "text/plain", "line one\n");
        auto image = feedback::stage_attachment(store, "C:\\shots\\screen.png", "image/png", "\x89PNG\r\n\x1a\nimage");
        ASSERT_TRUE(text && image);
        tokens = {image->token, text->token};  // token order, not staging order
    }
    fs::path logs() const { return temp.path() / "logs"; }
    // The fields are filled by position, so their order must follow the struct. Each call with the
    // same argument builds an equal request, which lets a test recompute the payload it sent.
    feedback::SubmitFeedbackRequest request(bool include_logs = true) const {
        return {"0b1e8b5c-3f7a-4c2e-9d41-7a6f0e2b9c11", "issue", "  The scan screen could say more.  ", " a@b.test ",
                "en-US", include_logs, tokens};
    }
    feedback::SubmissionContext context(std::string url) const {
        feedback::SubmissionContext context;
        context.log_directory = logs();
        context.app_version = "1.0.8";
        context.os_version = "Unknown";
        context.endpoint.url = std::move(url);
        context.endpoint.connect_timeout = 2s;
        context.endpoint.total_timeout = 1500ms;  // the service's 60 s, shortened for the test
        return context;
    }
    std::size_t staged() const { return (*store.table().lock())->size(); }

    // Declared before the store because the store is created inside this folder; members are
    // destroyed in reverse, so the store goes first and the folder after it.
    quillfern::test::TempDir temp;
    feedback::FeedbackDraftStore store = feedback::FeedbackDraftStore::create(temp.path());
    std::vector<std::string> tokens;
};

const std::string accepted_body = R"({"success":true,"data":{"id":"fb-42","createdAt":"2026-01-02T03:04:05Z"}})";

TEST_F(Submission, AnAcceptedReportSendsEveryPartInOrderAndDiscardsTheDrafts) {
    ScriptedServer server(ScriptedServer::Mode::Respond, http_response("201 Created", accepted_body));
    qlog::ScopedCapture capture;
    auto result = feedback::submit_feedback(request(), store, context(server.url()));
    ASSERT_TRUE(result.has_value()) << static_cast<int>(result.error());
    EXPECT_EQ(feedback::result_json(*result), R"({"id":"fb-42","createdAt":"2026-01-02T03:04:05Z","submittedLogCount":1})");
    EXPECT_EQ(staged(), 0u);
    EXPECT_EQ(std::distance(fs::directory_iterator(store.session_directory()), fs::directory_iterator()), 0);

    const auto sent = server.request();
    EXPECT_TRUE(sent.starts_with("POST /api/v1/feedbacks HTTP/1.1\r\n")) << sent.substr(0, 80);
    const auto head = sent.substr(0, sent.find("\r\n\r\n"));
    // The body's size has to be announced up front: the scripted server reads up to that count,
    // does not decode chunks, and gives no interim answer to an Expect header.
    EXPECT_NE(head.find("\r\nContent-Length: "), std::string::npos);
    EXPECT_EQ(head.find("Transfer-Encoding"), std::string::npos);
    EXPECT_EQ(head.find("Expect:"), std::string::npos);
    EXPECT_NE(head.find("Content-Type: multipart/form-data; boundary="), std::string::npos);

    const auto parts = form_parts(sent);
    ASSERT_EQ(parts.size(), 4u);
    EXPECT_EQ(parts[0].disposition, R"(form-data; name="payload")");
    EXPECT_EQ(parts[0].content_type, "application/json");
    EXPECT_EQ(parts[0].content, feedback::payload_json(request(), "1.0.8", "Unknown"));
    EXPECT_EQ(parts[1].disposition, R"(form-data; name="attachment"; filename="screen.png")");
    EXPECT_EQ(parts[1].content_type, "image/png");
    EXPECT_EQ(parts[1].content, "\x89PNG\r\n\x1a\nimage");
    EXPECT_EQ(parts[2].disposition, R"(form-data; name="attachment"; filename="notes.txt")");
    EXPECT_EQ(parts[2].content_type, "text/plain");
    EXPECT_EQ(parts[2].content, "line one\n");
    EXPECT_EQ(parts[3].disposition, R"(form-data; name="diagnosticLog"; filename="Quillfern-diagnostics.zip")");
    EXPECT_EQ(parts[3].content_type, "application/zip");
    EXPECT_TRUE(parts[3].content.starts_with("PK\x03\x04"));

    const auto messages = capture->messages();
    // Exactly three records are allowed; the last two are compared by prefix because archive size
    // and elapsed time vary.
    ASSERT_EQ(messages.size(), 3u);
    EXPECT_EQ(messages[0], "feedback_submission_started request_id=0b1e8b5c-3f7a-4c2e-9d41-7a6f0e2b9c11 attachment_count=2 include_logs=true");
    EXPECT_TRUE(messages[1].starts_with("feedback_log_archive_created request_id=0b1e8b5c-3f7a-4c2e-9d41-7a6f0e2b9c11 file_count=1 archive_bytes="));
    EXPECT_TRUE(messages[2].starts_with("feedback_submission_completed request_id=0b1e8b5c-3f7a-4c2e-9d41-7a6f0e2b9c11 feedback_id=fb-42 attachment_count=2 log_count=1 elapsed_ms="));

    // The tokens are gone: sending them again is refused before anything goes out.
    EXPECT_EQ(feedback::submit_feedback(request(), store, context(server.url())).error(),
              FeedbackError::FeedbackAttachmentUnavailable);
}

TEST_F(Submission, FailuresKeepTheDraftsForARetry) {
    // Binding a socket and closing it at once yields a port with no listener, so the connection is
    // refused.
    int refused_port = 0;
    ::close(listening_socket(refused_port));
    const std::string refused_url = "http://127.0.0.1:" + std::to_string(refused_port) + "/api/v1/feedbacks";
    using Mode = ScriptedServer::Mode;
    // rejected_status is the status the log must name; without one, no such record may appear.
    // Once a response head has arrived the failure counts as a rejection, even when the body
    // stalls after 11 of 200 announced bytes, while a server that sends nothing is a network
    // failure. The 302 comes back as a status, so the redirect is not followed.
    struct Case {
        const char* what;
        Mode mode;
        std::string response;
        FeedbackError error;
        std::optional<int> rejected_status;
    } cases[] = {
        {"400", Mode::Respond, http_response("400 Bad Request", R"({"success":false})"), FeedbackError::FeedbackServerRejected, 400},
        {"500", Mode::Respond, http_response("500 Internal Server Error", "oops"), FeedbackError::FeedbackServerRejected, 500},
        {"302", Mode::Respond, "HTTP/1.1 302 Found\r\nLocation: http://127.0.0.1:1/\r\nContent-Length: 0\r\n\r\n",
         FeedbackError::FeedbackServerRejected, 302},
        {"200 not JSON", Mode::Respond, http_response("200 OK", "<html>hello</html>"), FeedbackError::FeedbackServerRejected, std::nullopt},
        {"200 success false", Mode::Respond, http_response("200 OK", R"({"success":false,"data":{"id":"x","createdAt":"t"}})"),
         FeedbackError::FeedbackServerRejected, std::nullopt},
        {"200 without data", Mode::Respond, http_response("200 OK", R"({"success":true})"), FeedbackError::FeedbackServerRejected, std::nullopt},
        {"head then a stalled body", Mode::HeadThenStall,
         "HTTP/1.1 201 Created\r\nContent-Type: application/json\r\nContent-Length: 200\r\n\r\n{\"success\":",
         FeedbackError::FeedbackServerRejected, std::nullopt},
        {"accepts and says nothing", Mode::Silence, "", FeedbackError::FeedbackNetworkFailed, std::nullopt},
    };
    for (const auto& c : cases) {
        ScriptedServer server(c.mode, c.response);
        qlog::ScopedCapture capture;
        auto result = feedback::submit_feedback(request(false), store, context(server.url()));
        ASSERT_FALSE(result.has_value()) << c.what;
        EXPECT_EQ(result.error(), c.error) << c.what;
        const auto rejected = capture->matching("feedback_submission_rejected");
        if (c.rejected_status)
            EXPECT_EQ(rejected, std::vector<std::string>{fmt::format(
                                    "feedback_submission_rejected request_id=0b1e8b5c-3f7a-4c2e-9d41-7a6f0e2b9c11 status={}",
                                    *c.rejected_status)})
                << c.what;
        else
            EXPECT_TRUE(rejected.empty()) << c.what;
        EXPECT_EQ(staged(), 2u) << c.what;
        // A non-empty request shows that the failure came from the exchange and not from a refusal
        // before sending.
        EXPECT_FALSE(server.request().empty()) << c.what;
    }
    EXPECT_EQ(feedback::submit_feedback(request(false), store, context(refused_url)).error(), FeedbackError::FeedbackNetworkFailed);

    // Nothing configured: an honest failure, nothing sent.
    qlog::ScopedCapture capture;
    EXPECT_EQ(feedback::submit_feedback(request(false), store, context("")).error(), FeedbackError::FeedbackNetworkFailed);
    EXPECT_EQ(capture->matching("feedback_service_unavailable reason=not_configured").size(), 1u);
    // Plain http is for this machine's loopback only.
    EXPECT_EQ(feedback::submit_feedback(request(false), store, context("http://example.test/api/v1/feedbacks")).error(),
              FeedbackError::FeedbackNetworkFailed);

    // The retry after the failures sends the same request and succeeds.
    ScriptedServer server(Mode::Respond, http_response("201 Created", accepted_body));
    EXPECT_TRUE(feedback::submit_feedback(request(false), store, context(server.url())).has_value());
    EXPECT_EQ(form_parts(server.request()).size(), 3u);  // payload and two attachments, no logs
}

TEST_F(Submission, AnInvalidRequestTouchesNothing) {
    auto invalid = request();
    invalid.content = " short ";
    qlog::ScopedCapture capture;
    // Contacting port 1 would end in a network failure, so this error shows that validation comes
    // first; the empty capture shows that not even the start is logged.
    EXPECT_EQ(feedback::submit_feedback(invalid, store, context("http://127.0.0.1:1/")).error(),
              FeedbackError::InvalidFeedbackSubmission);
    EXPECT_TRUE(capture->records().empty());
    auto six = request();
    // None of these tokens is staged, yet the count is what is reported, so it is checked ahead of
    // their availability.
    six.attachment_tokens = {"a", "b", "c", "d", "e", "f"};
    EXPECT_EQ(feedback::submit_feedback(six, store, context("http://127.0.0.1:1/")).error(),
              FeedbackError::TooManyFeedbackAttachments);
    auto twice = request();
    // The token is valid and staged; repeating it is what makes the request invalid.
    twice.attachment_tokens = {tokens[0], tokens[0]};
    EXPECT_EQ(feedback::submit_feedback(twice, store, context("http://127.0.0.1:1/")).error(),
              FeedbackError::InvalidFeedbackSubmission);
    EXPECT_EQ(staged(), 2u);
}

// A self-signed certificate for 127.0.0.1, written as PEM files.
struct SelfSigned {
    explicit SelfSigned(const fs::path& folder) : cert(folder / "cert.pem"), key(folder / "key.pem") {
        std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(EVP_EC_gen("P-256"), EVP_PKEY_free);
        std::unique_ptr<X509, decltype(&X509_free)> x509(X509_new(), X509_free);
        if (!pkey || !x509) throw std::runtime_error("openssl");
        // The version field counts from zero, so 2 means X.509 v3, the version that extensions
        // require.
        X509_set_version(x509.get(), 2);
        ASN1_INTEGER_set(X509_get_serialNumber(x509.get()), 1);
        // Times are seconds from now: valid since an hour ago, for one more day.
        X509_gmtime_adj(X509_getm_notBefore(x509.get()), -3600);
        X509_gmtime_adj(X509_getm_notAfter(x509.get()), 86400);
        X509_set_pubkey(x509.get(), pkey.get());
        X509_NAME* name = X509_get_subject_name(x509.get());
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
        X509_set_issuer_name(x509.get(), name);
        X509V3_CTX ctx;
        X509V3_set_ctx_nodb(&ctx);
        X509V3_set_ctx(&ctx, x509.get(), x509.get(), nullptr, nullptr, 0);
        // OpenSSL matches an IP host against the subjectAltName and not the common name, and
        // CA:TRUE lets the certificate serve as its own trust anchor. X509_add_ext stores a copy,
        // so the extension is freed here.
        for (auto [nid, value] : {std::pair{NID_subject_alt_name, "IP:127.0.0.1"}, std::pair{NID_basic_constraints, "critical,CA:TRUE"}}) {
            X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
            X509_add_ext(x509.get(), extension, -1);
            X509_EXTENSION_free(extension);
        }
        // Signing comes last because the signature covers the fields and extensions set above.
        X509_sign(x509.get(), pkey.get(), EVP_sha256());
        std::unique_ptr<BIO, decltype(&BIO_free)> cert_out(BIO_new_file(cert.c_str(), "w"), BIO_free);
        std::unique_ptr<BIO, decltype(&BIO_free)> key_out(BIO_new_file(key.c_str(), "w"), BIO_free);
        PEM_write_bio_X509(cert_out.get(), x509.get());
        PEM_write_bio_PrivateKey(key_out.get(), pkey.get(), nullptr, nullptr, 0, nullptr, nullptr);
    }
    fs::path cert, key;
};

TEST_F(Submission, HttpsChecksTheCertificateAgainstTheConfiguredTrust) {
    SelfSigned certificate(temp.path());
    httplib::SSLServer server(certificate.cert.c_str(), certificate.key.c_str());
    ASSERT_TRUE(server.is_valid());
    std::atomic<int> received{0};
    server.Post("/api/v1/feedbacks", [&](const httplib::Request& request, httplib::Response& response) {
        received += request.has_file("payload") ? 1 : 0;
        response.status = 201;
        response.set_content(accepted_body, "application/json");
    });
    const int port = server.bind_to_any_port("127.0.0.1");
    std::thread thread([&] { server.listen_after_bind(); });
    while (!server.is_running()) std::this_thread::sleep_for(5ms);
    const std::string url = "https://127.0.0.1:" + std::to_string(port) + "/api/v1/feedbacks";

    // Not trusted by the system: refused before anything is sent.
    EXPECT_EQ(feedback::submit_feedback(request(false), store, context(url)).error(), FeedbackError::FeedbackNetworkFailed);
    EXPECT_EQ(received.load(), 0);
    EXPECT_EQ(staged(), 2u);
    // Trusted through the certificate-file setting: sent, still with every check on.
    auto trusted = context(url);
    trusted.endpoint.ca_file = certificate.cert.string();
    auto result = feedback::submit_feedback(request(false), store, trusted);
    EXPECT_TRUE(result.has_value());
    EXPECT_EQ(received.load(), 1);
    // The same trust does not cover another name for the host.
    auto other_name = trusted;
    // localhost names the same machine, but the certificate covers only the numeric loopback
    // address, so the host check has to fail.
    other_name.endpoint.url = "https://localhost:" + std::to_string(port) + "/api/v1/feedbacks";
    auto bare = request(false);
    // The accepted submission used up the drafts, so the tokens are dropped; otherwise the
    // unavailable attachments would be reported instead of the connection failure.
    bare.attachment_tokens.clear();
    EXPECT_EQ(feedback::submit_feedback(bare, store, other_name).error(), FeedbackError::FeedbackNetworkFailed);
    EXPECT_EQ(received.load(), 1);

    // stop() makes listen_after_bind return, without which the join would wait forever.
    server.stop();
    thread.join();
}

TEST(FeedbackLogText, ControlCharactersAreEscaped) {
    EXPECT_EQ(feedback::log_safe("fb-1\nforged_record x=1\r\t\\\x01"), "fb-1\\nforged_record x=1\\r\\t\\\\\\u{1}");
}

}  // namespace

}  // namespace feedback_submission_test
