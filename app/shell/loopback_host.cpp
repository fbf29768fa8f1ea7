#include "app/shell/loopback_host.hpp"

#include "app/shell/identity.hpp"
#include "core/shared/log.hpp"
#include "core/shared/unicode.hpp"

#include <boost/asio/dispatch.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <fmt/format.h>

#include <sys/resource.h>
#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <limits>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace quillfern::app::shell {
namespace {

namespace qlog = core::log;
namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;

constexpr std::size_t max_head_bytes = 16 * 1024;
// Event text waiting for a slow reader before the stream's delivery waits (and the hub's own bounded,
// coalescing queue takes over).
constexpr std::size_t max_pending_event_bytes = 256 * 1024;
constexpr std::size_t io_threads = 4;
constexpr std::size_t facility_threads = 8;
constexpr auto stop_grace = std::chrono::seconds(2);
// After an answer that leaves a body unread: how long, and how much, is discarded before the
// connection closes (so that the client reads the answer instead of a reset).
constexpr auto linger_time = std::chrono::seconds(2);
constexpr std::size_t linger_bytes = max_command_body_bytes + 1024 * 1024;
// What lingering connections and event streams read into (what they read is thrown away). Only they
// get one: an idle connection holds no more than its parser and a small read buffer.
constexpr std::size_t scratch_bytes = 16 * 1024;
// A read buffer grown beyond this by a request is given back before the connection waits for the next.
constexpr std::size_t kept_buffer_bytes = 4 * 1024;
// Once a body of at least this size is answered, the memory freed with it (its text and whatever
// the command decoded from it) is handed back to the system shortly after.
constexpr std::size_t large_body_bytes = 1024 * 1024;
constexpr std::array<std::chrono::milliseconds, 2> trim_delays{std::chrono::seconds(1), std::chrono::seconds(4)};
// Failed accepts are retried this often (sooner once a connection without a request was closed to
// free a descriptor); the log line that reports them comes at most once a second.
constexpr auto accept_retry = std::chrono::milliseconds(50);
constexpr auto accept_retry_after_close = std::chrono::milliseconds(1);
constexpr auto repeat_log_interval = std::chrono::seconds(1);

std::string_view trim(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return text;
}

std::string_view view(beast::string_view text) { return {text.data(), text.size()}; }

// The value of `name` in a query string ("a=1&token=…"), percent-decoded.
std::optional<std::string> query_value(std::string_view query, std::string_view name) {
    while (!query.empty()) {
        auto amp = query.find('&');
        auto item = query.substr(0, amp);
        query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
        auto eq = item.find('=');
        if (item.substr(0, eq) != name || eq == std::string_view::npos) continue;
        std::string value;
        auto raw = item.substr(eq + 1);
        for (std::size_t i = 0; i < raw.size(); ++i) {
            if (raw[i] == '%' && i + 2 < raw.size()) {
                auto hex = std::string(raw.substr(i + 1, 2));
                char* end = nullptr;
                auto byte = std::strtol(hex.c_str(), &end, 16);
                if (end == hex.c_str() + 2) {
                    value.push_back(static_cast<char>(byte));
                    i += 2;
                    continue;
                }
            }
            value.push_back(raw[i] == '+' ? ' ' : raw[i]);
        }
        return value;
    }
    return std::nullopt;
}

// A request the parser refused (as opposed to a connection that ended or timed out).
bool is_malformed(beast::error_code ec) {
    return ec.category() == http::make_error_code(http::error::end_of_stream).category() &&
           ec != http::error::end_of_stream && ec != http::error::partial_message;
}

template <class Body>
void add_common_headers(http::response<Body>& res) {
    res.set("X-Content-Type-Options", "nosniff");
    res.set(http::field::cache_control, "no-store");
    res.set("Referrer-Policy", "no-referrer");
}

// A warning that may come many times a second: written at most once a second, counting the
// occurrences since the line before.
class RepeatedWarning {
public:
    explicit RepeatedWarning(std::string_view event) : event_(event) {}

    void note(std::string_view detail) {
        std::lock_guard lock(mutex_);
        ++count_;
        detail_ = detail;
        write_if_due();
    }
    // Writes what was counted since the last line, once its second has passed.
    void settle() {
        std::lock_guard lock(mutex_);
        if (count_ > 0) write_if_due();
    }

private:
    void write_if_due() {
        const auto now = std::chrono::steady_clock::now();
        if (written_ && now - last_ < repeat_log_interval) return;
        qlog::warn(shell_log_target, "{} error={} count={}", event_, detail_, count_);
        count_ = 0;
        last_ = now;
        written_ = true;
    }

    std::string_view event_;
    std::mutex mutex_;
    std::string detail_;
    std::uint64_t count_ = 0;
    std::chrono::steady_clock::time_point last_{};
    bool written_ = false;
};

// A request body held as text that grows with the bytes that arrive. Beast's string body sets aside
// room for a declared length before any of it has come; this one holds only what was received, so
// that a client that declares a large body and sends it slowly (or never) holds little. The parser's
// body limit still refuses a body beyond its cap.
struct ReceivedTextBody {
    using value_type = std::string;

    static std::uint64_t size(const value_type& body) { return body.size(); }

    class reader {
    public:
        template <bool is_request, class Fields>
        reader(http::header<is_request, Fields>&, value_type& body) : body_(body) {}

        void init(const boost::optional<std::uint64_t>&, beast::error_code& ec) { ec = {}; }

        template <class ConstBufferSequence>
        std::size_t put(const ConstBufferSequence& buffers, beast::error_code& ec) {
            std::size_t taken = 0;
            for (const auto piece : beast::buffers_range_ref(buffers)) {
                body_.append(static_cast<const char*>(piece.data()), piece.size());
                taken += piece.size();
            }
            ec = {};
            return taken;
        }

        void finish(beast::error_code& ec) { ec = {}; }

    private:
        value_type& body_;
    };
};

using RequestParser = http::request_parser<ReceivedTextBody>;

// The framing of a request body, judged as RFC 9112 (6.3) does: a body that another reader could
// delimit differently is refused and the connection closed, never guessed at. Beast takes a body
// as chunked only when "chunked" is the last coding, and otherwise reads the request as having no
// body at all, so the rest of the connection would be read as a second request.
std::optional<HostResponse> framing_refusal(const RequestParser& parser) {
    const auto& req = parser.get();
    const auto lengths = req.count(http::field::content_length);
    if (lengths > 1) return RequestRouter::shell_error(400, "bad request");
    if (lengths == 1) {
        // One decimal number: a list, even of equal values, is refused.
        const auto value = trim(view(req[http::field::content_length]));
        if (value.empty() || !std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; }))
            return RequestRouter::shell_error(400, "bad request");
    }
    if (req.count(http::field::transfer_encoding) > 0) {
        std::vector<std::string> codings;
        const auto fields = req.equal_range(http::field::transfer_encoding);
        for (auto field = fields.first; field != fields.second; ++field) {
            std::string_view list = view(field->value());
            while (!list.empty()) {
                const auto comma = list.find(',');
                const auto coding = trim(list.substr(0, comma));
                list = comma == std::string_view::npos ? std::string_view{} : list.substr(comma + 1);
                if (!coding.empty()) codings.push_back(core::shared::unicode::ascii_lower(coding));
            }
        }
        if (codings.empty() || codings.back() != "chunked" || !parser.chunked())
            return RequestRouter::shell_error(400, "bad request");
        if (codings.size() > 1) return RequestRouter::shell_error(501, "the transfer coding is not supported");
    }
    if (req.method() == http::verb::post && !parser.content_length() && !parser.chunked())
        return RequestRouter::shell_error(411, "length required");
    return std::nullopt;
}

// Events waiting for one stream: filled by the hub's delivery thread, drained by the stream's writes.
struct EventQueue {
    std::mutex mutex;
    std::condition_variable drained;
    std::string pending;
    bool flush_scheduled = false;
    bool closed = false;
};

}  // namespace

bool accepts_brotli(std::string_view accept_encoding) {
    while (!accept_encoding.empty()) {
        auto comma = accept_encoding.find(',');
        auto item = trim(accept_encoding.substr(0, comma));
        accept_encoding = comma == std::string_view::npos ? std::string_view{} : accept_encoding.substr(comma + 1);
        auto semicolon = item.find(';');
        auto coding = trim(item.substr(0, semicolon));
        if (coding != "br") continue;
        if (semicolon == std::string_view::npos) return true;
        auto params = trim(item.substr(semicolon + 1));
        if (!params.starts_with("q=")) return true;
        auto q = trim(params.substr(2));
        return !(q == "0" || q == "0." || q == "0.0" || q == "0.00" || q == "0.000");
    }
    return false;
}

class Session;

struct LoopbackHost::Impl {
    std::shared_ptr<RequestRouter> router;
    std::shared_ptr<const AssetCatalog> assets;
    std::shared_ptr<ShellEvents> events;
    LoopbackLimits limits;
    int port = 0;
    std::atomic<bool> stopping{false};
    bool destroying = false;  // the context is being torn down: sessions leave without stopping it

    std::mutex sessions_mutex;
    std::list<std::weak_ptr<Session>> sessions;
    std::size_t open_streams = 0;
    // Connections waiting for a whole request head, the longest waiting first (under sessions_mutex).
    // A session leaves the list before it is destroyed, so `entry` stays valid while it is listed.
    struct HeadWait {
        Session* entry;
        std::weak_ptr<Session> session;
        std::uint64_t serial;
    };
    std::list<HeadWait> head_waits;

    std::atomic<std::size_t> reading_body_bytes{0};
    std::atomic<bool> trim_pending{false};
    RepeatedWarning accept_failures{"loopback_accept_failed"};
    RepeatedWarning idle_closures{"loopback_idle_connection_closed"};

    // Declared after what the sessions use: destroying the context destroys the sessions it still holds.
    net::io_context io{static_cast<int>(io_threads)};
    net::strand<net::io_context::executor_type> control{net::make_strand(io)};
    tcp::acceptor acceptor{control};
    net::steady_timer retry_timer{control};
    net::steady_timer grace_timer{control};
    net::steady_timer trim_timer{control};
    net::thread_pool facility_pool{facility_threads};

    std::list<std::weak_ptr<Session>>::iterator enter(const std::shared_ptr<Session>& session) {
        std::lock_guard lock(sessions_mutex);
        return sessions.insert(sessions.end(), session);
    }
    void leave(std::list<std::weak_ptr<Session>>::iterator entry) {
        bool last = false;
        {
            std::lock_guard lock(sessions_mutex);
            sessions.erase(entry);
            last = sessions.empty();
        }
        if (last && stopping && !destroying) io.stop();
    }
    bool take_stream_slot() {
        std::lock_guard lock(sessions_mutex);
        if (stopping || open_streams >= max_event_streams) return false;
        ++open_streams;
        return true;
    }
    void release_stream_slot() {
        std::lock_guard lock(sessions_mutex);
        --open_streams;
    }

    bool host_allowed(std::string_view host) const {
        return host == fmt::format("127.0.0.1:{}", port) || host == fmt::format("localhost:{}", port);
    }
    bool origin_allowed(std::string_view origin) const {
        return origin == fmt::format("http://127.0.0.1:{}", port) || origin == fmt::format("http://localhost:{}", port);
    }

    // `session` waits for its head `serial`; the longest waiting connection beyond the cap is closed.
    void wait_for_head(const std::shared_ptr<Session>& session, std::uint64_t serial);
    // `session` no longer waits for a head (it has one, or it closed).
    void stop_waiting_for_head(Session& session);
    // Closes the connection that has waited longest for its head (to free a descriptor).
    bool close_longest_waiting();
    // Takes the longest waiting connection off the list (under sessions_mutex); null when the list is
    // empty or that session is already being destroyed.
    std::shared_ptr<Session> take_longest_waiting(std::uint64_t& serial);

    // Room for `bytes` of request body among the bodies being read at once.
    bool reserve_body(std::size_t bytes) {
        auto current = reading_body_bytes.load();
        do {
            if (bytes > limits.max_reading_body_bytes - std::min(current, limits.max_reading_body_bytes)) return false;
        } while (!reading_body_bytes.compare_exchange_weak(current, current + bytes));
        return true;
    }
    void release_body(std::size_t bytes) {
        reading_body_bytes -= bytes;
        if (bytes >= large_body_bytes) schedule_trim();
    }
    // Hands the heap's free pages back to the system a moment from now (the memory of a large body and
    // of what was decoded from it is mostly in small pieces that the allocator keeps otherwise).
    // Trims twice: what the command decoded from a body may still be being taken apart at the first.
    void schedule_trim() {
        if (stopping || trim_pending.exchange(true)) return;
        net::post(control, [this] { trim_after(trim_delays.begin()); });
    }
    void trim_after(const std::chrono::milliseconds* delay) {
        trim_timer.expires_after(*delay);
        trim_timer.async_wait([this, delay](beast::error_code ec) {
            if (ec || stopping) {
                trim_pending = false;
                return;
            }
#if defined(__GLIBC__)
            net::post(facility_pool, [] { ::malloc_trim(0); });
#endif
            if (delay + 1 != trim_delays.end()) return trim_after(delay + 1);
            trim_pending = false;
        });
    }

    void accept();
    void begin_stop();
};

// One connection: reads request heads, decides, reads bodies it accepted, answers; or, once it asked
// for /events, carries one event stream until either side ends it.
class Session : public std::enable_shared_from_this<Session> {
public:
    Session(LoopbackHost::Impl& host, tcp::socket socket)
        : host_(host), stream_(std::move(socket)), keep_alive_timer_(stream_.get_executor()) {}

    ~Session() {
        end_event_stream_now();
        host_.stop_waiting_for_head(*this);
        release_body_reservation();
        if (registered_) host_.leave(entry_);
    }

    void start() {
        entry_ = host_.enter(shared_from_this());
        registered_ = true;
        net::dispatch(stream_.get_executor(), [self = shared_from_this()] { self->read_head(); });
    }

    // The host is stopping (any thread).
    void shut_down() {
        net::post(stream_.get_executor(), [self = shared_from_this()] { self->on_shut_down(); });
    }

    // Closes the connection if it still waits for head `serial` (any thread).
    void close_waiting(std::uint64_t serial) {
        net::post(stream_.get_executor(), [self = shared_from_this(), serial] {
            if (self->state_ == State::ReadingHead && self->head_serial_ == serial) self->close();
        });
    }

    // Where this connection stands among those waiting for a head (under the host's sessions_mutex).
    std::list<LoopbackHost::Impl::HeadWait>::iterator head_wait_;
    bool waiting_head_ = false;

private:
    enum class State { ReadingHead, ReadingBody, Working, Writing, Streaming, Closed };

    void read_head() {
        if (host_.stopping) return close();
        state_ = State::ReadingHead;
        host_.wait_for_head(shared_from_this(), ++head_serial_);
        if (buffer_.size() == 0 && buffer_.capacity() > kept_buffer_bytes) buffer_.shrink_to_fit();
        parser_.emplace();
        parser_->header_limit(max_head_bytes);
        // Decided once the head is authorised. (Beast's own "no limit", none, refuses every body.)
        parser_->body_limit(std::numeric_limits<std::uint64_t>::max());
        stream_.expires_after(host_.limits.head_deadline);
        http::async_read_header(stream_, buffer_, *parser_,
                                [self = shared_from_this()](beast::error_code ec, std::size_t) { self->on_head(ec); });
    }

    void on_head(beast::error_code ec) {
        if (state_ != State::ReadingHead) return;
        host_.stop_waiting_for_head(*this);
        if (ec) {
            if (is_malformed(ec)) return refuse_malformed(ec);
            return close();
        }
        auto& req = parser_->get();
        keep_alive_ = req.keep_alive();
        version_ = req.version();
        head_only_ = req.method() == http::verb::head;

        // Exactly one Host of ours; a present Origin (one at most) must be ours too.
        if (req.count(http::field::host) > 1 || req.count(http::field::origin) > 1)
            return answer(RequestRouter::shell_error(400, "bad request"), true);
        if (auto refusal = framing_refusal(*parser_)) {
            qlog::info(shell_log_target, "loopback_request_refused status={}", refusal->status);
            return answer(std::move(*refusal), true);
        }
        const bool own_host = req.count(http::field::host) == 1 && host_.host_allowed(view(req[http::field::host]));
        const bool own_origin =
            req.count(http::field::origin) == 0 || host_.origin_allowed(view(req[http::field::origin]));
        if (!own_host || !own_origin) return answer(RequestRouter::shell_error(403, "forbidden"), body_pending());

        const std::string_view target = view(req.target());
        const auto question = target.find('?');
        const std::string_view path = target.substr(0, question);
        const std::string_view query = question == std::string_view::npos ? "" : target.substr(question + 1);

        if (path == "/events") {
            if (req.method() != http::verb::get)
                return answer(RequestRouter::shell_error(405, "method not allowed"), body_pending());
            if (!authorized(true, query)) return answer(RequestRouter::shell_error(401, "unauthorized"), body_pending());
            return open_event_stream();
        }
        for (std::string_view prefix : {"/ipc", "/shell"}) {
            if (path != prefix && !path.starts_with(std::string(prefix) + "/")) continue;
            if (req.method() != http::verb::post)
                return answer(RequestRouter::shell_error(405, "method not allowed"), body_pending());
            const auto name = path.substr(std::min(path.size(), prefix.size() + 1));
            if (name.empty() || name.find('/') != std::string_view::npos)
                return answer(RequestRouter::shell_error(404, "not found"), body_pending());
            if (!authorized(false, query)) return answer(RequestRouter::shell_error(401, "unauthorized"), body_pending());
            command_ = prefix == "/ipc";
            name_ = std::string(name);
            return read_body(command_ ? max_command_body_bytes : max_facility_body_bytes);
        }
        if (req.method() == http::verb::get || req.method() == http::verb::head) return serve_asset(path);
        if (req.method() == http::verb::post) return answer(RequestRouter::shell_error(404, "not found"), body_pending());
        answer(RequestRouter::shell_error(405, "method not allowed"), body_pending());
    }

    bool body_pending() const { return !parser_->is_done(); }

    bool authorized(bool allow_query, std::string_view query) const {
        const auto& req = parser_->get();
        const beast::string_view name(token_header.data(), token_header.size());
        const auto presented = req.count(name);
        if (presented > 1) return false;
        if (presented == 1) return host_.router->authorized(view(req[name]));
        if (!allow_query) return false;
        auto token = query_value(query, "token");
        return token && host_.router->authorized(*token);
    }

    void read_body(std::size_t cap) {
        const auto length = parser_->content_length();
        if (length && *length > cap) return answer(RequestRouter::shell_error(413, "the request body is too large"), true);
        parser_->body_limit(cap);
        state_ = State::ReadingBody;
        stream_.expires_after(host_.limits.transfer_deadline);
        const auto& req = parser_->get();
        if (!parser_->is_done() && beast::iequals(req[http::field::expect], "100-continue")) {
            auto go_on = std::make_shared<http::response<http::empty_body>>(http::status::continue_, version_);
            return http::async_write(stream_, *go_on, [self = shared_from_this(), go_on](beast::error_code ec, std::size_t) {
                if (ec) return self->close();
                self->read_body_piece();
            });
        }
        read_body_piece();
    }

    // Reads the body piece by piece. What has been received is held until the request is answered
    // (its text, and what the command decodes from it), and counts against the room that all bodies
    // share as it arrives: a body that has not come yet holds none, however large it is declared.
    void read_body_piece() {
        if (parser_->is_done()) return on_body({});
        http::async_read_some(stream_, buffer_, *parser_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
            if (self->state_ != State::ReadingBody) return;
            if (!ec && !self->hold_received_body())
                return self->answer(RequestRouter::shell_error(503, "too many request bodies are being read; try again"), true);
            if (ec) return self->on_body(ec);
            self->read_body_piece();
        });
    }

    // Counts the body bytes received since the last piece against the shared room; false (and the
    // body's room given back) when they do not fit.
    bool hold_received_body() {
        const std::size_t received = parser_->get().body().size();
        if (received <= reserved_body_) return true;
        if (!host_.reserve_body(received - reserved_body_)) {
            release_body_reservation();
            return false;
        }
        reserved_body_ = received;
        return true;
    }

    void on_body(beast::error_code ec) {
        if (state_ != State::ReadingBody) return;
        if (ec) release_body_reservation();
        if (ec == http::error::body_limit)
            return answer(RequestRouter::shell_error(413, "the request body is too large"), true);
        if (ec) {
            if (is_malformed(ec)) return refuse_malformed(ec);
            return close();
        }
        stream_.expires_never();
        state_ = State::Working;
        const auto generation = ++generation_;
        auto request = parser_->release();
        // Back on this connection's strand; at once when the answer comes within the call below.
        auto finish = [self = shared_from_this(), generation](HostResponse response) {
            net::dispatch(self->stream_.get_executor(), [self, generation, response = std::move(response)]() mutable {
                self->finish_work(generation, std::move(response));
            });
        };
        auto& body = request.body();
        if (command_) {
            // A synchronous command with a small body answers within this call; the bridge decodes every
            // other body, and runs every other command, on its workers.
            std::map<std::string, std::string> headers;
            for (const auto& field : request) headers.emplace(core::shared::unicode::ascii_lower(view(field.name_string())), std::string(view(field.value())));
            host_.router->command(name_, std::move(body), headers, std::move(finish));
            return;
        }
        // Likewise a facility that only reads what the process holds; the others may wait (files, the
        // network, the window) and run on the facility pool.
        if (body.size() <= bridge::max_inline_body_bytes && ShellFacilities::is_immediate(name_))
            return finish(host_.router->facility(name_, body));
        net::post(host_.facility_pool, [router = host_.router, name = name_, body = std::move(body),
                                         finish = std::move(finish)]() mutable { finish(router->facility(name, body)); });
    }

    void finish_work(std::uint64_t generation, HostResponse response) {
        release_body_reservation();
        if (state_ != State::Working || generation != generation_) return;
        answer(std::move(response), false);
    }

    void serve_asset(std::string_view path) {
        const EmbeddedAsset* asset = host_.assets->find(path);
        if (!asset) return answer(RequestRouter::shell_error(404, "not found"), body_pending());
        auto res = std::make_shared<http::response<http::span_body<const char>>>(http::status::ok, version_);
        add_common_headers(*res);
        res->set(http::field::content_type, view_of(asset->content_type));
        res->set("Content-Security-Policy", content_security_policy(fmt::format("http://127.0.0.1:{}", host_.port)));
        res->set(http::field::vary, "Accept-Encoding");
        std::shared_ptr<const std::string> decoded;
        std::string_view bytes;
        if (accepts_brotli(view(parser_->get()[http::field::accept_encoding]))) {
            res->set(http::field::content_encoding, "br");
            bytes = asset->brotli;  // static storage
        } else {
            auto plain = host_.assets->decoded(*asset);
            if (!plain) return answer(RequestRouter::shell_error(500, plain.error()), body_pending());
            decoded = *plain;
            bytes = *decoded;
        }
        if (!head_only_) res->body() = {bytes.data(), bytes.size()};
        res->keep_alive(keep_alive_ && !body_pending());
        res->prepare_payload();
        if (head_only_) res->content_length(bytes.size());
        send(std::move(res), std::move(decoded));
    }

    static beast::string_view view_of(std::string_view text) { return {text.data(), text.size()}; }

    void release_body_reservation() {
        if (reserved_body_ > 0) host_.release_body(std::exchange(reserved_body_, 0));
    }

    char* scratch() {
        if (!scratch_) scratch_ = std::make_unique<char[]>(scratch_bytes);
        return scratch_.get();
    }

    void refuse_malformed(beast::error_code ec) {
        qlog::info(shell_log_target, "loopback_request_refused error={}", ec.message());
        answer(RequestRouter::shell_error(400, "bad request"), true);
    }

    // Answers and, when `close` is set (a body left unread, an unusable request), ends the connection.
    void answer(HostResponse response, bool close_after) {
        auto res = std::make_shared<http::response<http::string_body>>(static_cast<http::status>(response.status),
                                                                        version_ ? version_ : 11);
        add_common_headers(*res);
        res->set(http::field::content_type, response.content_type);
        for (auto& [name, value] : response.headers) res->set(name, value);
        res->body() = std::move(response.body);
        res->keep_alive(keep_alive_ && !close_after && !host_.stopping);
        res->prepare_payload();
        send(std::move(res), nullptr, close_after);
    }

    // `drain`: the client may still be sending (a refused request); what it sends is read and
    // discarded for a moment before the connection closes, so that it reads the answer, not a reset.
    template <class Body>
    void send(std::shared_ptr<http::response<Body>> res, std::shared_ptr<const void> keep, bool drain = false) {
        state_ = State::Writing;
        drain = drain || (parser_ && !parser_->is_done());
        stream_.expires_after(host_.limits.transfer_deadline);
        http::async_write(stream_, *res,
                          [self = shared_from_this(), res, keep, drain](beast::error_code ec, std::size_t) {
                              if (ec) return self->close();
                              if (!res->keep_alive() || self->host_.stopping) return self->linger(drain);
                              self->read_head();
                          });
    }

    // Half-closes, discards what the client still sends for a moment, then closes. A refused body
    // of a declared length is discarded whole (within the linger's time), however large: closing
    // while any of it is unread would reset the connection, and the client would lose the answer.
    void linger(bool drain) {
        state_ = State::Closed;
        std::uint64_t unread = linger_bytes;
        if (parser_ && !parser_->is_done())
            if (const auto declared = parser_->content_length_remaining()) unread = std::max<std::uint64_t>(unread, *declared);
        parser_.reset();  // a partly read body goes now, not after the linger
        beast::error_code ignored;
        stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
        if (!drain) return close();
        linger_left_ = unread;
        stream_.expires_after(linger_time);
        discard();
    }
    void discard() {
        stream_.async_read_some(net::buffer(scratch(), scratch_bytes), [self = shared_from_this()](beast::error_code ec, std::size_t n) {
            if (ec || n >= self->linger_left_) return self->close();
            self->linger_left_ -= n;
            self->discard();
        });
    }

    void close() {
        state_ = State::Closed;
        host_.stop_waiting_for_head(*this);
        end_event_stream_now();
        beast::error_code ignored;
        stream_.socket().close(ignored);
    }

    void on_shut_down() {
        switch (state_) {
            case State::ReadingHead:
            case State::ReadingBody: return close();
            case State::Working:
                // A facility (window.close, app.restart among them) still answers; a command does not.
                if (!command_) return;
                ++generation_;
                return answer(RequestRouter::shell_error(503, "the application is closing"), false);
            case State::Streaming: ending_ = true; return flush();
            case State::Writing:  // closes after the write (stopping)
            case State::Closed: return;
        }
    }

    // ---- event stream ----

    void open_event_stream() {
        if (!host_.take_stream_slot()) return answer(RequestRouter::shell_error(503, "too many event streams"), false);
        holds_slot_ = true;
        state_ = State::Streaming;
        stream_.expires_never();
        queue_ = std::make_shared<EventQueue>();
        queue_->pending = ": connected\n\n";
        std::weak_ptr<Session> weak = shared_from_this();
        auto executor = stream_.get_executor();
        subscription_ = host_.events->subscribe([queue = queue_, weak, executor](const bridge::BridgeEvent& event) {
            auto text = fmt::format("event: {}\ndata: {}\n\n", event.name, event.payload);
            std::unique_lock lock(queue->mutex);
            // A reader that does not keep up holds back its own delivery thread only.
            queue->drained.wait(lock, [&] { return queue->closed || queue->pending.size() < max_pending_event_bytes; });
            if (queue->closed) return;
            queue->pending += text;
            if (std::exchange(queue->flush_scheduled, true)) return;
            lock.unlock();
            net::post(executor, [weak] {
                if (auto self = weak.lock()) self->flush();
            });
        });

        auto res = std::make_shared<http::response<http::empty_body>>(http::status::ok, version_);
        add_common_headers(*res);
        res->set(http::field::content_type, "text/event-stream");
        res->chunked(true);
        auto serializer = std::make_shared<http::response_serializer<http::empty_body>>(*res);
        writing_ = true;
        http::async_write_header(stream_, *serializer,
                                 [self = shared_from_this(), res, serializer](beast::error_code ec, std::size_t) {
                                     self->writing_ = false;
                                     if (ec) return self->close();
                                     self->watch_client();
                                     self->schedule_keep_alive();
                                     self->flush();
                                 });
    }

    // A reader never sends anything on its stream: a finished read means the client went away.
    void watch_client() {
        stream_.async_read_some(net::buffer(scratch(), scratch_bytes), [self = shared_from_this()](beast::error_code ec, std::size_t) {
            if (self->state_ != State::Streaming) return;
            if (ec) return self->close();
            self->watch_client();
        });
    }

    void schedule_keep_alive() {
        keep_alive_timer_.expires_after(host_.limits.keep_alive_interval);
        keep_alive_timer_.async_wait([self = shared_from_this()](beast::error_code ec) {
            if (ec || self->state_ != State::Streaming) return;
            if (!self->writing_) {
                std::lock_guard lock(self->queue_->mutex);
                if (self->queue_->pending.empty()) self->queue_->pending = ": keep-alive\n\n";
            }
            self->flush();
            self->schedule_keep_alive();
        });
    }

    void flush() {
        if (state_ != State::Streaming || writing_) return;
        {
            std::lock_guard lock(queue_->mutex);
            queue_->flush_scheduled = false;
            out_.clear();
            out_.swap(queue_->pending);
        }
        queue_->drained.notify_all();
        if (out_.empty()) {
            if (!ending_) return;
            // Stopping: the final chunk, then the connection closes.
            state_ = State::Writing;
            writing_ = true;
            end_event_stream_now();
            return net::async_write(stream_, http::make_chunk_last(),
                                    [self = shared_from_this()](beast::error_code, std::size_t) { self->close(); });
        }
        writing_ = true;
        net::async_write(stream_, http::make_chunk(net::buffer(out_)),
                         [self = shared_from_this()](beast::error_code ec, std::size_t) {
                             self->writing_ = false;
                             if (ec) return self->close();
                             self->flush();
                         });
    }

    // Ends delivery to this stream and gives its slot back.
    void end_event_stream_now() {
        if (queue_) {
            {
                std::lock_guard lock(queue_->mutex);
                queue_->closed = true;
            }
            queue_->drained.notify_all();
        }
        subscription_.reset();
        keep_alive_timer_.cancel();
        if (std::exchange(holds_slot_, false)) host_.release_stream_slot();
    }

    LoopbackHost::Impl& host_;  // outlives every session: its context owns them
    beast::tcp_stream stream_;
    beast::flat_buffer buffer_;
    std::optional<RequestParser> parser_;
    State state_ = State::ReadingHead;
    unsigned version_ = 11;
    bool keep_alive_ = false;
    bool head_only_ = false;
    bool command_ = false;
    std::string name_;
    std::uint64_t generation_ = 0;
    std::uint64_t head_serial_ = 0;
    std::size_t reserved_body_ = 0;
    std::unique_ptr<char[]> scratch_;  // lingering and event streams only
    std::uint64_t linger_left_ = 0;
    std::list<std::weak_ptr<Session>>::iterator entry_;
    bool registered_ = false;

    std::shared_ptr<EventQueue> queue_;
    std::unique_ptr<bridge::EventSubscription> subscription_;
    net::steady_timer keep_alive_timer_;
    std::string out_;
    bool writing_ = false;
    bool ending_ = false;
    bool holds_slot_ = false;
};

std::shared_ptr<Session> LoopbackHost::Impl::take_longest_waiting(std::uint64_t& serial) {
    if (head_waits.empty()) return nullptr;
    auto front = head_waits.front();
    head_waits.pop_front();
    front.entry->waiting_head_ = false;
    serial = front.serial;
    return front.session.lock();
}

void LoopbackHost::Impl::wait_for_head(const std::shared_ptr<Session>& session, std::uint64_t serial) {
    std::shared_ptr<Session> oldest;
    std::uint64_t oldest_serial = 0;
    {
        std::lock_guard lock(sessions_mutex);
        if (session->waiting_head_) {
            session->head_wait_->serial = serial;
        } else {
            session->head_wait_ = head_waits.insert(head_waits.end(), HeadWait{session.get(), session, serial});
            session->waiting_head_ = true;
        }
        while (head_waits.size() > limits.max_waiting_heads && !oldest) oldest = take_longest_waiting(oldest_serial);
    }
    if (!oldest) return;
    idle_closures.note("too many connections without a request");
    oldest->close_waiting(oldest_serial);
}

void LoopbackHost::Impl::stop_waiting_for_head(Session& session) {
    std::lock_guard lock(sessions_mutex);
    if (!session.waiting_head_) return;
    head_waits.erase(session.head_wait_);
    session.waiting_head_ = false;
}

bool LoopbackHost::Impl::close_longest_waiting() {
    std::shared_ptr<Session> oldest;
    std::uint64_t serial = 0;
    {
        std::lock_guard lock(sessions_mutex);
        while (!head_waits.empty() && !oldest) oldest = take_longest_waiting(serial);
    }
    if (!oldest) return false;
    idle_closures.note("out of descriptors");
    oldest->close_waiting(serial);
    return true;
}

void LoopbackHost::Impl::accept() {
    acceptor.async_accept(net::make_strand(io), [self = this](beast::error_code ec, tcp::socket socket) {
        if (self->stopping || !self->acceptor.is_open()) return;
        if (ec) {
            // Out of descriptors (or a connection gone before it was taken): a connection without a
            // request gives its descriptor up, and the accept is tried again shortly.
            self->accept_failures.note(ec.message());
            const bool freed = (ec == net::error::no_descriptors || ec == boost::system::errc::too_many_files_open_in_system) &&
                               self->close_longest_waiting();
            self->retry_timer.expires_after(freed ? accept_retry_after_close : accept_retry);
            self->retry_timer.async_wait([self](beast::error_code) { self->accept(); });
            return;
        }
        self->accept_failures.settle();
        std::make_shared<Session>(*self, std::move(socket))->start();
        self->accept();
    });
}

void LoopbackHost::Impl::begin_stop() {
    beast::error_code ignored;
    acceptor.close(ignored);
    retry_timer.cancel();
    std::vector<std::shared_ptr<Session>> open;
    {
        std::lock_guard lock(sessions_mutex);
        for (auto& weak : sessions)
            if (auto session = weak.lock()) open.push_back(std::move(session));
    }
    if (open.empty()) return io.stop();
    for (auto& session : open) session->shut_down();
    // Clients that do not take their last answer do not hold the process.
    grace_timer.expires_after(stop_grace);
    grace_timer.async_wait([self = this](beast::error_code ec) {
        if (!ec) self->io.stop();
    });
}

LoopbackHost::LoopbackHost(std::shared_ptr<RequestRouter> router, std::shared_ptr<const AssetCatalog> assets,
                           std::shared_ptr<ShellEvents> events, LoopbackLimits limits)
    : impl_(std::make_unique<Impl>()) {
    impl_->router = std::move(router);
    impl_->assets = std::move(assets);
    impl_->events = std::move(events);
    impl_->limits = limits;
}

LoopbackHost::~LoopbackHost() {
    stop();
    impl_->facility_pool.join();  // facilities still running finish; their answers go nowhere
    impl_->destroying = true;
}

std::expected<int, std::string> LoopbackHost::bind(int port) {
    beast::error_code ec;
    auto& acceptor = impl_->acceptor;
    const tcp::endpoint endpoint(net::ip::make_address_v4("127.0.0.1"), static_cast<unsigned short>(port));
    acceptor.open(endpoint.protocol(), ec);
    if (!ec) acceptor.set_option(net::socket_base::reuse_address(true), ec);
    if (!ec) acceptor.bind(endpoint, ec);
    if (!ec) acceptor.listen(loopback_listen_backlog, ec);
    if (ec) {
        beast::error_code ignored;
        acceptor.close(ignored);
        return std::unexpected(fmt::format("cannot listen on 127.0.0.1:{}", port));
    }
    port_ = impl_->port = acceptor.local_endpoint().port();
    return port_;
}

void LoopbackHost::run() {
    net::post(impl_->control, [impl = impl_.get()] {
        if (!impl->stopping) impl->accept();
    });
    std::vector<std::thread> helpers;
    for (std::size_t i = 1; i < io_threads; ++i) helpers.emplace_back([impl = impl_.get()] { impl->io.run(); });
    impl_->io.run();
    for (auto& helper : helpers) helper.join();
}

void LoopbackHost::stop() {
    if (impl_->stopping.exchange(true)) return;
    net::post(impl_->control, [impl = impl_.get()] { impl->begin_stop(); });
}

void raise_descriptor_limit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) {
        qlog::warn(shell_log_target, "descriptor_limit_unknown error={}", std::strerror(errno));
        return;
    }
    const auto previous = limit.rlim_cur;
    if (limit.rlim_cur != limit.rlim_max) {
        rlimit raised = limit;
        raised.rlim_cur = limit.rlim_max;
        if (limit.rlim_max == RLIM_INFINITY) {
            // No finite hard limit: the kernel's own ceiling on descriptors per process.
            rlim_t ceiling = 0;
            std::ifstream("/proc/sys/fs/nr_open") >> ceiling;
            raised.rlim_cur = std::max<rlim_t>(ceiling, limit.rlim_cur);
        }
        if (::setrlimit(RLIMIT_NOFILE, &raised) != 0)
            qlog::warn(shell_log_target, "descriptor_limit_not_raised error={}", std::strerror(errno));
        ::getrlimit(RLIMIT_NOFILE, &limit);
    }
    auto text = [](rlim_t value) { return value == RLIM_INFINITY ? std::string("unlimited") : std::to_string(value); };
    qlog::info(shell_log_target, "descriptor_limit soft={} hard={} previous_soft={}", text(limit.rlim_cur),
               text(limit.rlim_max), text(previous));
}

void tune_allocator_for_large_bodies() {
#if defined(__GLIBC__)
    // Allocations of 1 MiB and more (a body's text among them) are mapped and unmapped whole; an
    // arena keeps at most 4 MiB free at its top, and the trim after a large body gives back the rest.
    ::mallopt(M_MMAP_THRESHOLD, 1024 * 1024);
    ::mallopt(M_TRIM_THRESHOLD, 4 * 1024 * 1024);
#endif
}

std::string LoopbackHost::origin() const { return fmt::format("http://127.0.0.1:{}", port_); }

}  // namespace quillfern::app::shell
