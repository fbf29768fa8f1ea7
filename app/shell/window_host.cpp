/*
 * Hosts a GTK window whose WebKit view shows the embedded assets, answers the view's custom-scheme
 * requests and pushes application events into the page. Running it registers the scheme, builds
 * the window in an idle callback of the main loop, passes it to the ready callback, subscribes to
 * events and then loads the page. Widgets belong to the main thread: other threads either wait for
 * an answer through `on_main` or queue work through `finish_later` and `deliver`. Window geometry
 * is tracked in logical pixels but stored multiplied by the scale factor. When the loop ends,
 * `loop_ended` releases callers still waiting for it.
 */
#include "app/shell/window_host.hpp"

#include "app/shell/identity.hpp"
#include "app/shell/opener.hpp"
#include "core/shared/log.hpp"
#include "core/shared/unicode.hpp"

#include <fmt/format.h>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <nlohmann/json.hpp>
#include <webkit2/webkit2.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <deque>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

namespace quillfern::app::shell {
namespace {

namespace qlog = core::log;

// Four facility requests can run at once; a fifth waits in the queue until a thread is free.
constexpr std::size_t facility_workers = 4;

// Blocks the web view's own browser behaviour: context menu, reload, find, print, view source,
// developer tools, save, downloads, caret browsing, history navigation by keyboard.
constexpr std::string_view suppression_script = R"JS(
  window.addEventListener("contextmenu", (event) => event.preventDefault(), true);
  window.addEventListener("keydown", (event) => {
    const key = (event.key || "").toLowerCase();
    const ctrl = event.ctrlKey || event.metaKey;
    const blocked =
      key === "f5" || key === "f7" || key === "f12" || key === "f3" ||
      (ctrl && ["r", "f", "g", "p", "u", "s", "j", "h", "o", "n", "t", "w"].includes(key)) ||
      (ctrl && event.shiftKey && ["i", "j", "c", "r", "delete"].includes(key)) ||
      (event.altKey && (key === "arrowleft" || key === "arrowright" || key === "home"));
    if (blocked) { event.preventDefault(); event.stopPropagation(); }
  }, true);
)JS";

// A fixed set of threads fed from one queue. Tasks start in the order they were posted but may
// finish in another, since several run side by side.
class WorkerPool {
public:
    // Threads start in the constructor body, when the mutex, condition and queue they use already
    // exist.
    explicit WorkerPool(std::size_t count) {
        for (std::size_t i = 0; i < count; ++i) threads_.emplace_back([this] { work(); });
    }
    // Blocks until the queue is drained: tasks posted earlier still run, because a worker leaves
    // only when it finds no task. Anything a task waits for must therefore be able to end before
    // this is called.
    ~WorkerPool() {
        {
            // The flag changes under the mutex so that a worker between testing its condition and
            // going to sleep cannot miss the wake-up.
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        wake_.notify_all();
        for (auto& thread : threads_) thread.join();
    }
    // Callable from any thread. A task must not let an exception out, since that would leave the
    // thread function and end the process.
    void post(std::function<void()> task) {
        {
            std::lock_guard lock(mutex_);
            tasks_.push_back(std::move(task));
        }
        wake_.notify_one();
    }

private:
    void work() {
        for (;;) {
            std::function<void()> task;
            {
                std::unique_lock lock(mutex_);
                // The condition is tested again after each wake-up, so a spurious one, or a task
                // already taken by another worker, only leads back to waiting.
                wake_.wait(lock, [&] { return stopping_ || !tasks_.empty(); });
                // An empty queue at this point means the pool is stopping. While tasks remain they
                // are taken even though `stopping_` is set.
                if (tasks_.empty()) return;
                task = std::move(tasks_.front());
                tasks_.pop_front();
            }
            // Runs without the lock, so other workers can take tasks and `post` does not wait for
            // a long one.
            task();
        }
    }
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> tasks_;
    bool stopping_ = false;
    std::vector<std::thread> threads_;
};

}  // namespace

// The state behind the host. It is shared so that worker tasks and queued callbacks can keep it
// alive or notice that it is gone. Window fields belong to the main thread; `event_mutex` guards
// only the event queue and its flag.
struct WindowHost::Impl : RestorableWindow, std::enable_shared_from_this<Impl> {
    std::shared_ptr<const AssetCatalog> assets;
    std::shared_ptr<ShellEvents> events;
    std::string token;
    std::filesystem::path state_file;
    std::shared_ptr<RequestRouter> router;

    // Holds a reference of its own, released in the host's destructor. Null before `create_window`
    // and after destruction, so users check it first.
    GtkWidget* window = nullptr;
    // Borrowed: the window's container owns the view, so this must be cleared together with
    // `window`.
    WebKitWebView* view = nullptr;
    // Set once no main loop will serve queued calls any more. Atomic because threads waiting in
    // `on_main` read it.
    std::atomic<bool> loop_ended{false};
    std::function<std::expected<void, std::string>(RestorableWindow*)> on_ready;
    // Set when the ready callback fails. `run` then returns this error and leaves the stored
    // geometry untouched.
    std::optional<std::string> ready_error;

    // Geometry in logical pixels while the window is in its normal state.
    int normal_width = 0, normal_height = 0, normal_x = 0, normal_y = 0;
    // False until a configure event has reported a position. Without one, `save_state` stores the
    // size alone and the next start keeps the centred placement.
    bool has_position = false;
    // Both flags follow the window-state events and keep the configure handler from recording a
    // maximized or minimized size as the normal one.
    bool maximized = false;
    bool iconified = false;

    std::unique_ptr<bridge::EventSubscription> subscription;
    std::mutex event_mutex;
    std::deque<bridge::BridgeEvent> pending_events;
    // True from the first queued event until a flush takes the batch, so at most one flush is
    // waiting in the main loop.
    bool flush_scheduled = false;

    std::unique_ptr<WorkerPool> workers;

    // ---- main-thread access ----------------------------------------------------

    template <typename R>
    R on_main(std::function<R()> fn, R when_closed) {
        // On the main thread the call runs directly. Queueing it and then waiting would deadlock,
        // as this thread is the one that has to run it.
        if (g_main_context_is_owner(g_main_context_default())) return fn();
        if (loop_ended) return when_closed;
        struct Task {
            std::function<R()> fn;
            std::promise<R> promise;
        };
        // The caller and the queued source share the task, because the caller may stop waiting
        // while the source still refers to the promise.
        auto task = std::make_shared<Task>(Task{std::move(fn), {}});
        auto answer = task->promise.get_future();
        // The source's own share, deleted by the destroy callback when GLib drops the source,
        // whether or not the function ran.
        auto* holder = new std::shared_ptr<Task>(task);
        g_main_context_invoke_full(
            nullptr, G_PRIORITY_DEFAULT,
            [](gpointer data) -> gboolean {
                auto& t = *static_cast<std::shared_ptr<Task>*>(data);
                t->promise.set_value(t->fn());
                return G_SOURCE_REMOVE;
            },
            holder, [](gpointer data) { delete static_cast<std::shared_ptr<Task>*>(data); });
        // Wakes every 200 ms to look at `loop_ended`. A plain wait would never return if the loop
        // stopped before reaching the task; this way the caller gets `when_closed` after about
        // that delay.
        while (answer.wait_for(std::chrono::milliseconds(200)) != std::future_status::ready)
            if (loop_ended) return when_closed;
        return answer.get();
    }

    std::expected<void, std::string> closed_error() const { return std::unexpected(std::string("the window is closed")); }

    // ---- RestorableWindow -------------------------------------------------------

    int scale() const { return window ? std::max(1, gtk_widget_get_scale_factor(window)) : 1; }

    // Applies the stored geometry, which is in device pixels, to the logical pixels GTK expects.
    // At scale factor 2 a stored 2000 x 1400 becomes 1000 x 700. It needs the window from
    // `create_window`.
    std::expected<void, std::string> restore_state() override {
        if (!window) return std::unexpected(std::string("the window does not exist"));
        auto states = load_window_states(state_file);
        if (!states) return std::unexpected(states.error());
        auto it = states->find(std::string(main_window_label));
        // No record for this window, as on a first start, is not an error: the configured size and
        // centred placement stay.
        if (it == states->end()) return {};
        const auto& geometry = it->second;
        const double factor = scale();
        const int width = static_cast<int>(std::lround(geometry.width / factor));
        const int height = static_cast<int>(std::lround(geometry.height / factor));
        gtk_window_set_default_size(GTK_WINDOW(window), width, height);
        gtk_window_resize(GTK_WINDOW(window), width, height);
        // Recorded here as well, so that saving works before any configure event has arrived.
        normal_width = width;
        normal_height = height;
        // A position counts only when both coordinates are stored.
        if (geometry.x && geometry.y) {
            // Withdraws the centred placement asked for in `create_window`, since a known position
            // takes its place.
            gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_NONE);
            gtk_window_move(GTK_WINDOW(window), static_cast<int>(std::lround(*geometry.x / factor)),
                            static_cast<int>(std::lround(*geometry.y / factor)));
        }
        // Comes after the normal size is set, so that leaving the maximized state has a size to
        // return to.
        if (geometry.maximized) gtk_window_maximize(GTK_WINDOW(window));
        return {};
    }
    std::expected<double, std::string> scale_factor() override {
        if (!window) return std::unexpected(std::string("the window does not exist"));
        return static_cast<double>(scale());
    }
    // Gives device pixels: a logical 1200 x 800 at scale factor 2 is reported as 2400 x 1600.
    std::expected<std::pair<double, double>, std::string> inner_size() override {
        if (!window) return std::unexpected(std::string("the window does not exist"));
        int width = 0, height = 0;
        gtk_window_get_size(GTK_WINDOW(window), &width, &height);
        return std::pair{static_cast<double>(width) * scale(), static_cast<double>(height) * scale()};
    }
    // Takes logical pixels and applies no scale, unlike `inner_size`. A caller that starts from
    // device pixels divides by `scale_factor` first.
    std::expected<void, std::string> set_size(double width, double height) override {
        if (!window) return std::unexpected(std::string("the window does not exist"));
        const int w = static_cast<int>(std::lround(width)), h = static_cast<int>(std::lround(height));
        gtk_window_set_default_size(GTK_WINDOW(window), w, h);
        gtk_window_resize(GTK_WINDOW(window), w, h);
        normal_width = w;
        normal_height = h;
        return {};
    }
    // Centres in the work area of a monitor, trying the one the window is on, then the primary
    // one, then the first in the list. It fails only when none of them exists.
    std::expected<void, std::string> center() override {
        if (!window) return std::unexpected(std::string("the window does not exist"));
        GdkDisplay* display = gtk_widget_get_display(window);
        GdkMonitor* monitor = nullptr;
        // A window that has not been realized has no native window yet, so no monitor can be
        // derived from it.
        if (GdkWindow* native = gtk_widget_get_window(window))
            monitor = gdk_display_get_monitor_at_window(display, native);
        if (!monitor) monitor = gdk_display_get_primary_monitor(display);
        if (!monitor && gdk_display_get_n_monitors(display) > 0) monitor = gdk_display_get_monitor(display, 0);
        if (!monitor) return std::unexpected(std::string("no monitor is available"));
        GdkRectangle area{};
        gdk_monitor_get_workarea(monitor, &area);
        int width = 0, height = 0;
        gtk_window_get_size(GTK_WINDOW(window), &width, &height);
        // On a work area 1920 wide a window of 1200 is moved 360 from its left edge. A window
        // larger than the area gets offset 0, which keeps its top left corner visible.
        gtk_window_move(GTK_WINDOW(window), area.x + std::max(0, (area.width - width) / 2),
                        area.y + std::max(0, (area.height - height) / 2));
        return {};
    }

    // ---- window ------------------------------------------------------------------

    void create_window() {
        // Must run on the main thread, after the scheme is registered and before the ready
        // callback, which works on this window.
        const auto& config = main_window_config();
        window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
        // GTK keeps its own reference to a top-level window. This extra one keeps the pointer
        // valid after `gtk_widget_destroy`, until the host's destructor drops it.
        g_object_ref_sink(window);
        gtk_window_set_title(GTK_WINDOW(window), std::string(config.title).c_str());
        gtk_widget_set_name(window, std::string(config.label).c_str());
        gtk_window_set_role(GTK_WINDOW(window), std::string(config.label).c_str());
        gtk_window_set_decorated(GTK_WINDOW(window), FALSE);
        gtk_window_set_resizable(GTK_WINDOW(window), TRUE);
        gtk_window_set_default_size(GTK_WINDOW(window), config.width, config.height);
        GdkGeometry hints{};
        // A minimum that is not configured becomes 0, which sets no lower limit.
        hints.min_width = config.min_width.value_or(0);
        hints.min_height = config.min_height.value_or(0);
        gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &hints, GDK_HINT_MIN_SIZE);
        gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER);
        // Starting values for `save_state`, which refuses to store a size that is not positive.
        normal_width = config.width;
        normal_height = config.height;

        WebKitWebContext* context = webkit_web_context_get_default();
        WebKitUserContentManager* content = webkit_user_content_manager_new();
        // Gives the page a frozen object with the request token that `handle` later demands.
        // Doubled braces are literal braces for fmt. The token goes unescaped into a JavaScript
        // string, so it must hold no quotes, backslashes or line breaks.
        const auto script = fmt::format(
            "(() => {{ Object.defineProperty(window, \"__QUILLFERN__\", {{ value: Object.freeze({{ host: \"window\", "
            "token: \"{}\" }}), configurable: false, writable: false }});\n{}\n}})();",
            token, suppression_script);
        // The script carries the token, so it is injected only into the application's own pages,
        // and there only into the top frame, before the page's own scripts run.
        const gchar* allowed[] = {"quillfern://app/*", nullptr};
        WebKitUserScript* user_script =
            webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                   WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allowed, nullptr);
        webkit_user_content_manager_add_script(content, user_script);
        // The content manager keeps its own reference to the script; the view does the same with
        // the content manager below.
        webkit_user_script_unref(user_script);

        // The view must use the context on which `run` registers the scheme. Context and content
        // manager can be set only at construction, hence `g_object_new`.
        view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager",
                                            content, nullptr));
        g_object_unref(content);
        WebKitSettings* settings = webkit_web_view_get_settings(view);
        webkit_settings_set_enable_developer_extras(settings, FALSE);
        webkit_settings_set_enable_caret_browsing(settings, FALSE);
        webkit_settings_set_enable_back_forward_navigation_gestures(settings, FALSE);
        webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
        webkit_settings_set_enable_write_console_messages_to_stdout(settings, FALSE);

        // Returning TRUE tells WebKit the menu has been dealt with, so none appears, even where
        // the page script has not run.
        g_signal_connect(view, "context-menu", G_CALLBACK(+[](WebKitWebView*, WebKitContextMenu*, GdkEvent*,
                                                              WebKitHitTestResult*, gpointer) -> gboolean { return TRUE; }),
                         nullptr);
        g_signal_connect(view, "decide-policy", G_CALLBACK(&Impl::on_decide_policy), this);
        // Returning no widget refuses new windows requested by the page.
        g_signal_connect(view, "create", G_CALLBACK(+[](WebKitWebView*, WebKitNavigationAction*, gpointer) -> GtkWidget* {
                             return nullptr;
                         }),
                         nullptr);
        gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
        gtk_widget_show(GTK_WIDGET(view));  // the window itself stays hidden until the UI asks

        // Returning TRUE stops GTK from destroying the window. Closing only saves the geometry and
        // ends the loop; `run` then hides the window and the host's destructor destroys it.
        g_signal_connect(window, "delete-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer data) -> gboolean {
                             auto* self = static_cast<Impl*>(data);
                             self->save_state();
                             gtk_main_quit();
                             return TRUE;
                         }),
                         this);
        // Records geometry only in the normal state, so a maximized window is saved with the size
        // it goes back to. Returning FALSE lets GTK handle the event as well.
        g_signal_connect(window, "configure-event", G_CALLBACK(+[](GtkWidget* widget, GdkEventConfigure*, gpointer data) -> gboolean {
                             auto* self = static_cast<Impl*>(data);
                             if (!self->maximized && !self->iconified) {
                                 gtk_window_get_size(GTK_WINDOW(widget), &self->normal_width, &self->normal_height);
                                 gtk_window_get_position(GTK_WINDOW(widget), &self->normal_x, &self->normal_y);
                                 self->has_position = true;
                             }
                             return FALSE;
                         }),
                         this);
        g_signal_connect(window, "window-state-event", G_CALLBACK(+[](GtkWidget*, GdkEventWindowState* event, gpointer data) -> gboolean {
                             auto* self = static_cast<Impl*>(data);
                             self->maximized = event->new_window_state & GDK_WINDOW_STATE_MAXIMIZED;
                             self->iconified = event->new_window_state & GDK_WINDOW_STATE_ICONIFIED;
                             return FALSE;
                         }),
                         this);
    }

    // Stores the normal geometry times the scale factor, the reverse of `restore_state`: a logical
    // 1000 at factor 2 is written as 2000. The maximized flag goes along with the normal size. A
    // failure is logged and does not hold up closing.
    void save_state() {
        if (!window || normal_width <= 0 || normal_height <= 0) return;
        const int factor = scale();
        WindowGeometry geometry{normal_width * factor, normal_height * factor, std::nullopt, std::nullopt, maximized};
        if (has_position) {
            geometry.x = normal_x * factor;
            geometry.y = normal_y * factor;
        }
        if (auto saved = save_window_state(state_file, std::string(main_window_label), geometry); !saved)
            qlog::warn(shell_log_target, "window_state_save_failed label={} error_digest={}", main_window_label,
                       qlog::error_digest(saved.error(), 12));
    }

    // Decides where the view may go. TRUE means the decision was made here, FALSE leaves it to
    // WebKit.
    static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                     gpointer) {
        if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
        // Responses are handled above; the two remaining types, navigation and new window, both
        // carry a navigation decision, so this cast holds for them.
        auto* action = webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
        const gchar* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
        std::string target = uri ? uri : "";
        // Only navigation inside the view is accepted. A request for a new window is refused even
        // for an application address.
        if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && target.starts_with("quillfern://app/")) {
            webkit_policy_decision_use(decision);
            return TRUE;
        }
        // Nothing else is ever shown in the web view; links that leave the application go to the system.
        webkit_policy_decision_ignore(decision);
        // Without a user gesture or a link click nothing is opened outside, so a redirect or a
        // script on a timer is simply ignored.
        const bool by_user = webkit_navigation_action_is_user_gesture(action) ||
                             webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED;
        if (by_user && is_openable_url(target, external_link_schemes)) {
            GError* error = nullptr;
            if (!g_app_info_launch_default_for_uri(target.c_str(), nullptr, &error)) {
                qlog::warn(shell_log_target, "external_link_open_failed error_digest={}",
                           qlog::error_digest(error ? error->message : "", 12));
                if (error) g_error_free(error);
            }
        }
        return TRUE;
    }

    // ---- custom scheme -------------------------------------------------------------

    void finish(WebKitURISchemeRequest* request, HostResponse response, bool add_csp = false) {
        // Takes over one reference of `request`; runs on the main thread.
        GBytes* bytes = g_bytes_new(response.body.data(), response.body.size());
        // The bytes are a copy of the body, and the stream takes its own reference to them, so
        // `response` may go away before WebKit has read it all.
        GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
        WebKitURISchemeResponse* reply = webkit_uri_scheme_response_new(stream, static_cast<gint64>(response.body.size()));
        webkit_uri_scheme_response_set_status(reply, static_cast<guint>(response.status), nullptr);
        // The web view takes a bare MIME type here; the parameters travel in the Content-Type header.
        const auto mime = response.content_type.substr(0, response.content_type.find(';'));
        // "text/html; charset=utf-8" gives "text/html" here. With no semicolon, `find` returns
        // npos and the whole type is kept.
        webkit_uri_scheme_response_set_content_type(reply, mime.c_str());
        SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
        // Headers are appended rather than replaced, so a name that occurs twice is sent twice.
        for (const auto& [name, value] : response.headers) soup_message_headers_append(headers, name.c_str(), value.c_str());
        soup_message_headers_append(headers, "Content-Type", response.content_type.c_str());
        soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
        soup_message_headers_append(headers, "Cache-Control", "no-store");
        // Requested only for assets that were found and decoded; error answers and command results
        // go without it.
        if (add_csp)
            soup_message_headers_append(headers, "Content-Security-Policy",
                                        content_security_policy(window_origin).c_str());
        // Ownership of the headers passes to the reply, which is why they are not released with
        // the other objects below.
        webkit_uri_scheme_response_set_http_headers(reply, headers);
        webkit_uri_scheme_request_finish_with_response(request, reply);
        g_object_unref(reply);
        g_object_unref(stream);
        g_bytes_unref(bytes);
        // Drops the reference taken at the start of `handle`. The request must not be used after
        // this.
        g_object_unref(request);
    }

    // From any thread.
    void finish_later(WebKitURISchemeRequest* request, HostResponse response) {
        // Weak, so a queued answer does not keep the host's state alive.
        auto weak = weak_from_this();
        auto* payload = new std::tuple<std::weak_ptr<Impl>, WebKitURISchemeRequest*, HostResponse>(
            weak, request, std::move(response));
        g_main_context_invoke(
            nullptr,
            [](gpointer data) -> gboolean {
                // Takes the payload back from the raw pointer, so it is freed on either path
                // below.
                std::unique_ptr<std::tuple<std::weak_ptr<Impl>, WebKitURISchemeRequest*, HostResponse>> owned(
                    static_cast<std::tuple<std::weak_ptr<Impl>, WebKitURISchemeRequest*, HostResponse>*>(data));
                // If the state is gone there is nobody to answer, but the reference to the request
                // still has to be dropped.
                if (auto self = std::get<0>(*owned).lock()) self->finish(std::get<1>(*owned), std::move(std::get<2>(*owned)));
                else g_object_unref(std::get<1>(*owned));
                return G_SOURCE_REMOVE;
            },
            payload);
    }

    // Returns nothing only when the body is larger than `cap`; a body of exactly `cap` bytes
    // passes. A request without a body stream gives an empty string.
    static std::optional<std::string> read_body(WebKitURISchemeRequest* request, std::size_t cap) {
        GInputStream* stream = webkit_uri_scheme_request_get_http_body(request);
        std::string body;
        if (!stream) return body;
        char buffer[65536];
        for (;;) {
            gsize got = 0;
            GError* error = nullptr;
            if (!g_input_stream_read_all(stream, buffer, sizeof buffer, &got, nullptr, &error)) {
                if (error) g_error_free(error);
                g_object_unref(stream);
                return body;
            }
            // Reached when the length is a multiple of the buffer size: after 65536 full bytes one
            // more read returns 0.
            if (got == 0) break;
            body.append(buffer, got);
            // Checked after each block, so no more than one buffer beyond the cap is ever held.
            if (body.size() > cap) {
                g_object_unref(stream);
                return std::nullopt;
            }
            // `g_input_stream_read_all` fills the buffer unless the stream ends, so a short block
            // is the last one.
            if (got < sizeof buffer) break;
        }
        g_object_unref(stream);
        return body;
    }

    // Names are lower-cased, so lookups must use lower case too. If a header is repeated,
    // `emplace` keeps the first value.
    static std::map<std::string, std::string> request_headers(WebKitURISchemeRequest* request) {
        std::map<std::string, std::string> out;
        SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request);
        if (!headers) return out;
        SoupMessageHeadersIter iter;
        soup_message_headers_iter_init(&iter, headers);
        const char* name = nullptr;
        const char* value = nullptr;
        while (soup_message_headers_iter_next(&iter, &name, &value)) out.emplace(core::shared::unicode::ascii_lower(name), value);
        return out;
    }

    // Answers one scheme request on the main thread. Paths under /ipc/ go to the router as
    // commands, those under /shell/ to a worker as facility calls, and the rest are looked up as
    // assets. Each path through here must end in exactly one `finish`.
    void handle(WebKitURISchemeRequest* request) {
        // Keeps the request alive until the answer, which for commands and facilities may come
        // after this function has returned.
        g_object_ref(request);
        const std::string uri = webkit_uri_scheme_request_get_uri(request);
        const std::string path = webkit_uri_scheme_request_get_path(request) ? webkit_uri_scheme_request_get_path(request) : "/";
        const char* method_text = webkit_uri_scheme_request_get_http_method(request);
        const std::string method = method_text ? method_text : "GET";
        if (!uri.starts_with("quillfern://app/")) return finish(request, RequestRouter::shell_error(404, "not found"));

        const bool is_command = path.starts_with("/ipc/");
        const bool is_facility = path.starts_with("/shell/");
        if (is_command || is_facility) {
            // Method and token are checked before the body is read, so a refused request costs no
            // body transfer.
            if (method != "POST") return finish(request, RequestRouter::shell_error(405, "method not allowed"));
            auto headers = request_headers(request);
            auto token_it = headers.find(std::string(token_header));
            // A missing router is treated like a wrong token, so requests get 401 until
            // `set_router` has been called.
            if (!router || token_it == headers.end() || !router->authorized(token_it->second))
                return finish(request, RequestRouter::shell_error(401, "unauthorized"));
            auto body = read_body(request, is_command ? max_command_body_bytes : max_facility_body_bytes);
            if (!body) return finish(request, RequestRouter::shell_error(413, "the request body is too large"));
            // 5 and 7 are the lengths of "/ipc/" and "/shell/": "/ipc/save" gives "save" and
            // "/shell/open" gives "open".
            const std::string name = path.substr(is_command ? 5 : 7);
            auto self = shared_from_this();
            if (is_command) {
                // The callback may be called from any thread, but only once, because each answer
                // drops the one reference held on the request.
                router->command(name, std::move(*body), headers, [self, request](HostResponse response) {
                    self->finish_later(request, std::move(response));
                });
            } else {
                // Runs off the main thread so that a slow facility does not freeze the window, and
                // so that one that needs the window can wait in `on_main` while the loop keeps
                // turning.
                workers->post([self, request, name, body = std::move(*body)] {
                    self->finish_later(request, self->router->facility(name, body));
                });
            }
            return;
        }
        if (method != "GET" && method != "HEAD") return finish(request, RequestRouter::shell_error(405, "method not allowed"));
        // From here on the path names an asset. No token is asked for, as the page has to load
        // before its scripts can send one.
        const EmbeddedAsset* asset = assets->find(path);
        if (!asset) return finish(request, RequestRouter::shell_error(404, "not found"));
        auto decoded = assets->decoded(*asset);
        if (!decoded) return finish(request, RequestRouter::shell_error(500, decoded.error()));
        finish(request, HostResponse{200, std::string(asset->content_type), {}, **decoded}, true);
    }

    // ---- events ----------------------------------------------------------------------

    void deliver(const bridge::BridgeEvent& event) {
        // May be called from any thread. The first event after a flush schedules the next one and
        // later events join its batch: three events before the loop gets round to it cause one
        // flush with three calls.
        bool schedule = false;
        {
            std::lock_guard lock(event_mutex);
            pending_events.push_back(event);
            schedule = !flush_scheduled;
            flush_scheduled = true;
        }
        if (!schedule) return;
        // The callback's own weak pointer, deleted by the destroy callback. A flush that runs
        // after the state is gone does nothing.
        auto* weak = new std::weak_ptr<Impl>(weak_from_this());
        g_main_context_invoke_full(
            nullptr, G_PRIORITY_DEFAULT,
            [](gpointer data) -> gboolean {
                if (auto self = static_cast<std::weak_ptr<Impl>*>(data)->lock()) self->flush_events();
                return G_SOURCE_REMOVE;
            },
            weak, [](gpointer data) { delete static_cast<std::weak_ptr<Impl>*>(data); });
    }

    void flush_events() {
        std::deque<bridge::BridgeEvent> batch;
        {
            std::lock_guard lock(event_mutex);
            // Empties the queue in one step, so other threads can add events while the script is
            // being built.
            batch.swap(pending_events);
            // Cleared under the same lock as the swap. An event added right after it therefore
            // schedules a new flush instead of being left behind.
            flush_scheduled = false;
        }
        // Events taken while there is no view are dropped, not kept for later.
        if (!view || batch.empty()) return;
        // A page that has not installed its handler yet ignores the whole batch.
        std::string script = "(() => { const emit = window.__quillfernEvent; if (typeof emit !== \"function\") return;\n";
        // The name is encoded as a JSON string, but the payload is inserted as it is and so must
        // already be valid JSON. The calls keep the order in which the events were queued.
        for (const auto& event : batch)
            script += fmt::format("emit({}, {});\n", nlohmann::json(event.name).dump(), event.payload);
        script += "})();";
        webkit_web_view_evaluate_javascript(view, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                            nullptr, nullptr, nullptr);
    }
};

namespace {

// Lets other parts control the window from any thread. Each operation goes through `run`, which
// moves it to the main thread and waits for the result. It holds the state weakly, so a port may
// outlive the host and then reports the window as closed.
class GtkWindowPort final : public WindowPort {
public:
    explicit GtkWindowPort(std::weak_ptr<WindowHost::Impl> impl) : impl_(std::move(impl)) {}

    std::expected<void, std::string> show() override {
        return run<void>([](WindowHost::Impl& self) -> std::expected<void, std::string> {
            gtk_widget_show(self.window);
            gtk_window_present(GTK_WINDOW(self.window));
            return {};
        });
    }
    std::expected<void, std::string> minimize() override {
        return run<void>([](WindowHost::Impl& self) -> std::expected<void, std::string> {
            gtk_window_iconify(GTK_WINDOW(self.window));
            return {};
        });
    }
    std::expected<bool, std::string> toggle_maximize() override {
        return run<bool>([](WindowHost::Impl& self) -> std::expected<bool, std::string> {
            const bool now = gtk_window_is_maximized(GTK_WINDOW(self.window));
            if (now) gtk_window_unmaximize(GTK_WINDOW(self.window));
            else gtk_window_maximize(GTK_WINDOW(self.window));
            // Returns the state that was asked for, because the window manager applies the change
            // later and a query now could still give the old one.
            return !now;
        });
    }
    std::expected<bool, std::string> is_maximized() override {
        return run<bool>([](WindowHost::Impl& self) -> std::expected<bool, std::string> {
            return static_cast<bool>(gtk_window_is_maximized(GTK_WINDOW(self.window)));
        });
    }
    // Asks for closing in the same way as the window manager does, so the delete-event handler
    // saves the geometry and ends the loop.
    std::expected<void, std::string> close() override {
        return run<void>([](WindowHost::Impl& self) -> std::expected<void, std::string> {
            gtk_window_close(GTK_WINDOW(self.window));
            return {};
        });
    }
    // The window has no system title bar, so the page starts the move itself. The drag is begun
    // for button 1 at the pointer's current screen position.
    std::expected<void, std::string> start_dragging() override {
        return run<void>([](WindowHost::Impl& self) -> std::expected<void, std::string> {
            GdkDisplay* display = gtk_widget_get_display(self.window);
            GdkSeat* seat = gdk_display_get_default_seat(display);
            GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
            if (!pointer) return std::unexpected(std::string("no pointer device is available"));
            int x = 0, y = 0;
            gdk_device_get_position(pointer, nullptr, &x, &y);
            gtk_window_begin_move_drag(GTK_WINDOW(self.window), 1, x, y, GDK_CURRENT_TIME);
            return {};
        });
    }
    std::expected<std::optional<std::string>, std::string> choose_folder(const std::string& title,
                                                                         const std::string& default_path) override {
        // The strings are captured by value because the call may run on another thread. Cancelling
        // gives success with no folder; an error means the window is not available.
        return run<std::optional<std::string>>(
            [title, default_path](WindowHost::Impl& self) -> std::expected<std::optional<std::string>, std::string> {
                GtkWidget* dialog = gtk_file_chooser_dialog_new(
                    title.empty() ? nullptr : title.c_str(), GTK_WINDOW(self.window),
                    GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, "_Cancel", GTK_RESPONSE_CANCEL, "_Select",
                    GTK_RESPONSE_ACCEPT, nullptr);
                // Restricts the choice to local folders, which have a path in the file system to
                // return.
                gtk_file_chooser_set_local_only(GTK_FILE_CHOOSER(dialog), TRUE);
                // An empty or relative default is ignored and the dialog picks its own starting
                // folder.
                if (!default_path.empty() && std::filesystem::path(default_path).is_absolute())
                    gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(dialog), default_path.c_str());
                std::optional<std::string> chosen;
                // Runs a nested main loop: the calling thread waits, while page requests and
                // events are still served.
                if (gtk_dialog_run(GTK_DIALOG(dialog)) == GTK_RESPONSE_ACCEPT) {
                    if (gchar* file = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog))) {
                        chosen = std::string(file);
                        g_free(file);
                    }
                }
                gtk_widget_destroy(dialog);
                return chosen;
            });
    }

private:
    template <typename T, typename F>
    std::expected<T, std::string> run(F body) {
        auto impl = impl_.lock();
        if (!impl) return std::unexpected(std::string("the window is closed"));
        using R = std::expected<T, std::string>;
        // The closure holds `impl` strongly, so the state lasts until the queued call has run,
        // even if the caller has given up waiting.
        return impl->on_main<R>(
            [impl, body]() -> R {
                // Tested on the main thread, where `window` is set and cleared, so it cannot
                // change before `body` uses it.
                if (!impl->window) return std::unexpected(std::string("the window does not exist"));
                return body(*impl);
            },
            R(std::unexpected(std::string("the window is closed"))));
    }

    std::weak_ptr<WindowHost::Impl> impl_;
};

}  // namespace

bool WindowHost::initialise_display() {
    // Evaluated once, and safely if several threads call it together; later calls return the first
    // result, even if the environment has changed. An empty variable counts as unset, and without
    // a display GTK is not initialised at all.
    static const bool ready = [] {
        const char* x11 = std::getenv("DISPLAY");
        const char* wayland = std::getenv("WAYLAND_DISPLAY");
        if ((!x11 || !*x11) && (!wayland || !*wayland)) return false;
        return gtk_init_check(nullptr, nullptr) != FALSE;
    }();
    return ready;
}

// Creates no widgets; the window appears only once `run` has started. The worker threads do start
// here.
WindowHost::WindowHost(std::shared_ptr<const AssetCatalog> assets, std::shared_ptr<ShellEvents> events,
                       std::string token, std::filesystem::path window_state_file)
    : impl_(std::make_shared<Impl>()) {
    impl_->assets = std::move(assets);
    impl_->events = std::move(events);
    impl_->token = std::move(token);
    impl_->state_file = std::move(window_state_file);
    impl_->workers = std::make_unique<WorkerPool>(facility_workers);
}

// The order matters. Setting `loop_ended` first lets workers waiting in `on_main` give up;
// otherwise joining them would hang, since no loop answers them. The window goes last, and the
// cleared pointers tell anything that still holds the state that it is gone.
WindowHost::~WindowHost() {
    impl_->loop_ended = true;
    impl_->subscription.reset();
    impl_->workers.reset();
    if (impl_->window) {
        gtk_widget_destroy(impl_->window);
        g_object_unref(impl_->window);
        impl_->window = nullptr;
        impl_->view = nullptr;
    }
}

std::shared_ptr<WindowPort> WindowHost::window_port() { return std::make_shared<GtkWindowPort>(impl_); }

// Call this before the page starts sending requests: `handle` reads the pointer on the main thread
// without a lock.
void WindowHost::set_router(std::shared_ptr<RequestRouter> router) { impl_->router = std::move(router); }

std::expected<int, std::string> WindowHost::run(
    std::function<std::expected<void, std::string>(RestorableWindow*)> on_ready) {
    auto* context = webkit_web_context_get_default();
    // Registered before the view exists, so its first load finds the handler. The context keeps a
    // raw pointer to the state, so the host must outlive any request made to it.
    webkit_web_context_register_uri_scheme(
        context, std::string(window_scheme).c_str(),
        [](WebKitURISchemeRequest* request, gpointer data) { static_cast<Impl*>(data)->handle(request); }, impl_.get(),
        nullptr);
    auto* security = webkit_web_context_get_security_manager(context);
    // Secure treats pages of this scheme as a secure context, and CORS-enabled allows cross-origin
    // requests to it under the usual CORS rules.
    webkit_security_manager_register_uri_scheme_as_secure(security, std::string(window_scheme).c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, std::string(window_scheme).c_str());

    impl_->on_ready = std::move(on_ready);
    // Deferred to the loop so that the ready callback runs while this thread owns the main
    // context. Calls it makes through `on_main` then run directly, and `gtk_main_quit` has a loop
    // to end.
    g_idle_add(
        [](gpointer data) -> gboolean {
            auto* self = static_cast<Impl*>(data);
            self->create_window();
            // The window exists but no page is loaded yet, so the stored geometry can be applied
            // before anything is seen.
            if (auto ready = self->on_ready(self); !ready) {
                self->ready_error = ready.error();
                gtk_main_quit();
                return G_SOURCE_REMOVE;
            }
            std::weak_ptr<Impl> weak = self->weak_from_this();
            // The subscription belongs to the state, so its callback holds only a weak pointer; a
            // strong one would form a cycle that keeps both alive.
            self->subscription = self->events->subscribe([weak](const bridge::BridgeEvent& event) {
                if (auto impl = weak.lock()) impl->deliver(event);
            });
            webkit_web_view_load_uri(self->view, fmt::format("{}/{}", window_origin, main_window_config().content).c_str());
            return G_SOURCE_REMOVE;
        },
        impl_.get());
    // GLib runs these callbacks from the main loop and not inside the signal handler, where
    // calling GTK would not be allowed.
    for (int signal : {SIGTERM, SIGINT, SIGHUP})
        g_unix_signal_add(signal, [](gpointer) -> gboolean {
            gtk_main_quit();
            return G_SOURCE_REMOVE;
        }, nullptr);

    gtk_main();
    // Skipped after a failed start, so that default geometry does not overwrite what was stored.
    if (!impl_->ready_error) impl_->save_state();
    // The application may still wait for its work to end: the window goes at once.
    if (impl_->window) {
        gtk_widget_hide(impl_->window);
        // No loop runs any more to send the hide request, so it is pushed to the display server by
        // hand.
        gdk_display_flush(gtk_widget_get_display(impl_->window));
    }
    // From here on, calls through `on_main` from other threads return their closed value instead
    // of waiting.
    impl_->loop_ended = true;
    impl_->subscription.reset();
    if (impl_->ready_error) return std::unexpected(*impl_->ready_error);
    return 0;
}

// Can be called from any thread. The loop is ended on the main thread, after which `run` saves the
// geometry and returns.
void WindowHost::quit() {
    g_main_context_invoke(nullptr, [](gpointer) -> gboolean {
        gtk_main_quit();
        return G_SOURCE_REMOVE;
    }, nullptr);
}

void WindowHost::focus_main_window() {
    auto impl = impl_;
    // The int is a dummy: `on_main` passes the result through a promise and so needs a value to
    // return.
    impl->on_main<int>(
        [impl]() {
            if (!impl->window) {
                qlog::warn(shell_log_target, "single_instance_focus_failed reason=main_window_missing");
                return 0;
            }
            // Restores the window before presenting it, and shows it even if the page has not
            // asked for that yet.
            gtk_window_deiconify(GTK_WINDOW(impl->window));
            gtk_widget_show(impl->window);
            gtk_window_present(GTK_WINDOW(impl->window));
            return 0;
        },
        0);
}

}  // namespace quillfern::app::shell
