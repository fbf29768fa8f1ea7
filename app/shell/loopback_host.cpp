#include "app/shell/loopback_host.hpp"

#include "app/shell/identity.hpp"
#include "core/shared/log.hpp"

#include <fmt/format.h>
#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <future>
#include <list>
#include <mutex>
#include <thread>

namespace quillfern::app::shell {
namespace {

namespace qlog = core::log;

constexpr std::size_t max_queued_events = 4096;
constexpr auto keep_alive_interval = std::chrono::seconds(15);
constexpr std::size_t server_threads = 32;

std::string_view trim(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return text;
}

std::map<std::string, std::string> lower_case_headers(const httplib::Headers& headers) {
    std::map<std::string, std::string> out;
    for (const auto& [name, value] : headers) {
        std::string key = name;
        std::transform(key.begin(), key.end(), key.begin(), [](unsigned char c) { return std::tolower(c); });
        out.emplace(std::move(key), value);
    }
    return out;
}

void apply(httplib::Response& res, HostResponse response) {
    res.status = response.status;
    for (auto& [name, value] : response.headers) res.set_header(name, value);
    res.set_content(std::move(response.body), response.content_type);
}

// One open event stream: the events waiting to be written.
struct EventStream {
    std::mutex mutex;
    std::condition_variable wake;
    std::deque<bridge::BridgeEvent> queue;
    bool overflowed = false;
    bool closed = false;
    std::unique_ptr<bridge::EventSubscription> subscription;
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

struct LoopbackHost::Impl {
    std::shared_ptr<RequestRouter> router;
    std::shared_ptr<const AssetCatalog> assets;
    std::shared_ptr<ShellEvents> events;
    httplib::Server server;
    std::atomic<bool> stopping{false};
    std::atomic<bool> in_run{false};
    std::mutex streams_mutex;
    std::list<std::weak_ptr<EventStream>> streams;
    std::size_t open_streams = 0;
    int port = 0;

    bool host_allowed(const httplib::Request& req) const {
        auto host = req.get_header_value("Host");
        return host == fmt::format("127.0.0.1:{}", port) || host == fmt::format("localhost:{}", port);
    }
    bool origin_allowed(const httplib::Request& req) const {
        if (!req.has_header("Origin")) return true;
        auto origin = req.get_header_value("Origin");
        return origin == fmt::format("http://127.0.0.1:{}", port) || origin == fmt::format("http://localhost:{}", port);
    }
    bool authorized(const httplib::Request& req, bool allow_query) const {
        if (req.has_header(std::string(token_header).c_str()))
            return router->authorized(req.get_header_value(std::string(token_header).c_str()));
        if (allow_query && req.has_param("token")) return router->authorized(req.get_param_value("token"));
        return false;
    }

    void install_routes() {
        server.new_task_queue = [] { return new httplib::ThreadPool(server_threads); };
        server.set_payload_max_length(max_command_body_bytes);
        server.set_default_headers({{"X-Content-Type-Options", "nosniff"}, {"Cache-Control", "no-store"},
                                    {"Referrer-Policy", "no-referrer"}});
        server.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
            if (host_allowed(req) && origin_allowed(req)) return httplib::Server::HandlerResponse::Unhandled;
            apply(res, RequestRouter::shell_error(403, "forbidden"));
            return httplib::Server::HandlerResponse::Handled;
        });
        server.Post(R"(/ipc/([^/]+))", [this](const httplib::Request& req, httplib::Response& res) {
            if (!authorized(req, false)) return apply(res, RequestRouter::shell_error(401, "unauthorized"));
            auto promise = std::make_shared<std::promise<HostResponse>>();
            auto answer = promise->get_future();
            router->command(req.matches[1].str(), req.body, lower_case_headers(req.headers),
                            [promise](HostResponse response) { promise->set_value(std::move(response)); });
            while (answer.wait_for(std::chrono::milliseconds(200)) != std::future_status::ready) {
                if (stopping) return apply(res, RequestRouter::shell_error(503, "the application is closing"));
            }
            apply(res, answer.get());
        });
        server.Post(R"(/shell/([^/]+))", [this](const httplib::Request& req, httplib::Response& res) {
            if (!authorized(req, false)) return apply(res, RequestRouter::shell_error(401, "unauthorized"));
            apply(res, router->facility(req.matches[1].str(), req.body));
        });
        server.Get("/events", [this](const httplib::Request& req, httplib::Response& res) {
            if (!authorized(req, true)) return apply(res, RequestRouter::shell_error(401, "unauthorized"));
            open_event_stream(res);
        });
        server.Get(R"(/(ipc|shell)(/.*)?)", [](const httplib::Request&, httplib::Response& res) {
            apply(res, RequestRouter::shell_error(405, "method not allowed"));
        });
        server.Get(R"(/.*)", [this](const httplib::Request& req, httplib::Response& res) { serve_asset(req, res); });
    }

    void serve_asset(const httplib::Request& req, httplib::Response& res) {
        const EmbeddedAsset* asset = assets->find(req.path);
        if (!asset) return apply(res, RequestRouter::shell_error(404, "not found"));
        res.set_header("Content-Security-Policy", content_security_policy(fmt::format("http://127.0.0.1:{}", port)));
        res.set_header("Vary", "Accept-Encoding");
        if (accepts_brotli(req.get_header_value("Accept-Encoding"))) {
            res.set_header("Content-Encoding", "br");
            std::string_view bytes = asset->brotli;  // static storage
            res.set_content_provider(bytes.size(), std::string(asset->content_type),
                                     [bytes](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                                         return sink.write(bytes.data() + offset, length);
                                     });
            return;
        }
        auto decoded = assets->decoded(*asset);
        if (!decoded) return apply(res, RequestRouter::shell_error(500, decoded.error()));
        auto bytes = *decoded;
        res.set_content_provider(bytes->size(), std::string(asset->content_type),
                                 [bytes](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                                     return sink.write(bytes->data() + offset, length);
                                 });
    }

    void open_event_stream(httplib::Response& res) {
        auto stream = std::make_shared<EventStream>();
        {
            std::lock_guard lock(streams_mutex);
            if (stopping || open_streams >= max_event_streams)
                return apply(res, RequestRouter::shell_error(503, "too many event streams"));
            ++open_streams;
            std::erase_if(streams, [](const auto& weak) { return weak.expired(); });
            streams.push_back(stream);
        }
        std::weak_ptr<EventStream> weak = stream;
        stream->subscription = events->subscribe([weak](const bridge::BridgeEvent& event) {
            auto target = weak.lock();
            if (!target) return;
            {
                std::lock_guard lock(target->mutex);
                if (target->closed) return;
                if (target->queue.size() >= max_queued_events) target->overflowed = true;
                else target->queue.push_back(event);
            }
            target->wake.notify_one();
        });
        bool first = true;
        res.set_chunked_content_provider(
            "text/event-stream",
            [this, stream, first](std::size_t, httplib::DataSink& sink) mutable {
                if (first) {
                    first = false;
                    static constexpr std::string_view hello = ": connected\n\n";
                    return sink.write(hello.data(), hello.size());
                }
                std::deque<bridge::BridgeEvent> batch;
                {
                    std::unique_lock lock(stream->mutex);
                    stream->wake.wait_for(lock, keep_alive_interval, [&] {
                        return !stream->queue.empty() || stream->overflowed || stream->closed || stopping.load();
                    });
                    if (stream->closed || stopping) return false;
                    if (stream->overflowed) {
                        qlog::warn(shell_log_target, "event_stream_closed reason=queue_overflow");
                        return false;
                    }
                    batch.swap(stream->queue);
                }
                std::string text;
                if (batch.empty()) text = ": keep-alive\n\n";
                for (const auto& event : batch) text += fmt::format("event: {}\ndata: {}\n\n", event.name, event.payload);
                return sink.write(text.data(), text.size()) && sink.is_writable();
            },
            [this, stream](bool) {
                {
                    std::lock_guard lock(stream->mutex);
                    stream->closed = true;
                }
                stream->subscription.reset();
                std::lock_guard lock(streams_mutex);
                --open_streams;
            });
    }
};

LoopbackHost::LoopbackHost(std::shared_ptr<RequestRouter> router, std::shared_ptr<const AssetCatalog> assets,
                           std::shared_ptr<ShellEvents> events)
    : impl_(std::make_unique<Impl>()) {
    impl_->router = std::move(router);
    impl_->assets = std::move(assets);
    impl_->events = std::move(events);
    impl_->install_routes();
}

LoopbackHost::~LoopbackHost() { stop(); }

std::expected<int, std::string> LoopbackHost::bind(int port) {
    int bound = port;
    if (port == 0) bound = impl_->server.bind_to_any_port("127.0.0.1");
    else if (!impl_->server.bind_to_port("127.0.0.1", port)) bound = -1;
    if (bound <= 0) return std::unexpected(fmt::format("cannot listen on 127.0.0.1:{}", port));
    port_ = impl_->port = bound;
    return bound;
}

void LoopbackHost::run() {
    impl_->in_run = true;
    if (!impl_->stopping) impl_->server.listen_after_bind();
    impl_->in_run = false;
}

void LoopbackHost::stop() {
    impl_->stopping = true;
    {
        std::lock_guard lock(impl_->streams_mutex);
        for (auto& weak : impl_->streams) {
            if (auto stream = weak.lock()) {
                { std::lock_guard stream_lock(stream->mutex); }
                stream->wake.notify_all();
            }
        }
    }
    impl_->server.stop();
    // run() may be between its start and the server's loop: stop again once the loop is running.
    for (int i = 0; i < 200 && impl_->in_run && !impl_->server.is_running(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    impl_->server.stop();
}

std::string LoopbackHost::origin() const { return fmt::format("http://127.0.0.1:{}", port_); }

}  // namespace quillfern::app::shell
