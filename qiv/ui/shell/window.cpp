#include "qiv/ui/shell/window.hpp"

#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <sys/stat.h>
#include <webkit2/webkit2.h>

#include <cctype>
#include <deque>
#include <filesystem>
#include <mutex>

#include "qiv/account/web_url.hpp"
#include "qiv/core/log.hpp"
#include "qiv/core/text.hpp"
#include "qiv/ui/places/remote/visit_page.hpp"
#include "qiv/ui/serve/http_request.hpp"
#include "qiv/ui/serve/page_assets.hpp"
#include "qiv/ui/serve/routes.hpp"
#include "qiv/ui/shell/app_icon.hpp"
#include "qiv/ui/shell/notifications.hpp"

namespace qiv::ui::shell {

// The main window as other threads hold it: its visits are posted to the
// window's thread while it is open, and to nothing once it has ended.
struct MainWindow {
  std::mutex mutex;
  std::function<void(std::string address, std::string shown)> visit;  // empty once the window ended
};

namespace {

constexpr std::string_view kLogTarget = "qiv_ui::shell";
constexpr const char* kHandler = "qiv";

// The window table's one row: the window labelled "main" while it is open.
std::mutex g_main_mutex;
std::shared_ptr<MainWindow> g_main;

// The address without its fragment.
std::string_view without_fragment(std::string_view address) { return address.substr(0, address.find('#')); }

// What the window loads in place of the app's page: web pages only.
bool web_page_address(std::string_view address) {
  const auto url = account::parse_web_url(without_fragment(address));
  return url && (url->scheme == "http" || url->scheme == "https");
}

// The own page's address, once known; any thread may read it.
struct OwnPage {
  std::mutex mutex;
  std::optional<std::string> address;
};
OwnPage& own_page() {
  static OwnPage page;
  return page;
}

void remember_own_page(const std::string& address) {
  auto& page = own_page();
  std::lock_guard lock(page.mutex);
  if (!page.address) page.address = address;
}

// Tasks from other threads, run on the window's thread in the order posted.
class MainQueue {
 public:
  void post(std::function<void()> task) {
    std::lock_guard lock(mutex_);
    tasks_.push_back(std::move(task));
    if (source_ != 0) return;
    source_ = g_idle_add_full(G_PRIORITY_DEFAULT, &MainQueue::drain, this, nullptr);
  }

  // Runs what is left and takes the queue off the loop: nothing of it runs
  // after this. Workers must have ended first.
  void close() {
    run_pending();
    std::lock_guard lock(mutex_);
    if (source_ != 0) g_source_remove(source_);
    source_ = 0;
  }

  // Runs what is queued now; true when anything ran.
  bool run_pending() {
    std::deque<std::function<void()>> now;
    {
      std::lock_guard lock(mutex_);
      now.swap(tasks_);
    }
    for (auto& task : now) task();
    return !now.empty();
  }

 private:
  static gboolean drain(gpointer self) {
    auto* queue = static_cast<MainQueue*>(self);
    {
      std::lock_guard lock(queue->mutex_);
      queue->source_ = 0;
    }
    queue->run_pending();
    return G_SOURCE_REMOVE;
  }

  std::mutex mutex_;
  std::deque<std::function<void()>> tasks_;
  guint source_ = 0;  // the loop's idle source that drains the queue, while one is due
};

template <typename T>
struct GObjectUnref {
  void operator()(T* object) const {
    if (object) g_object_unref(object);
  }
};
template <typename T>
using GRef = std::unique_ptr<T, GObjectUnref<T>>;

bool own_page_uri(std::string_view uri) {
  return uri.starts_with(kPageOrigin) && uri.size() > kPageOrigin.size() && uri[kPageOrigin.size()] == '/';
}

std::string csp_of(std::string_view header_block) {
  constexpr std::string_view name = "Content-Security-Policy: ";
  const auto start = header_block.find(name);
  if (start == std::string_view::npos) return {};
  const auto from = start + name.size();
  return std::string(header_block.substr(from, header_block.find("\r\n", from) - from));
}

struct Window final : WindowProbe {
  const WindowSetup& setup;
  const WindowHooks& hooks;
  MainQueue queue;
  GMainLoop* loop = nullptr;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  bool closed = false;
  bool loaded_once = false;
  guint loaded_source = 0;
  // The other runtime's page the host last sent the window to (no fragment),
  // and the address the person knows it by (no token).
  std::string visiting;
  std::string visiting_shown;
  std::unique_ptr<WindowBridge> bridge;
  std::shared_ptr<MainWindow> main;  // while this is the window labelled "main"

  Window(const WindowSetup& s, const WindowHooks& h) : setup(s), hooks(h) {}

  // ---- WindowProbe ----
  std::expected<Json, UiError> run(std::string_view body, std::chrono::milliseconds limit) override {
    struct Outcome {
      bool done = false;
      std::expected<Json, UiError> value = std::unexpected(ui_refusal("no answer"));
    };
    // Shared with the callback, which may come after this call gave up.
    auto outcome = std::make_shared<Outcome>();
    const std::string text(body);
    webkit_web_view_call_async_javascript_function(
        view, text.c_str(), static_cast<gssize>(text.size()), nullptr, nullptr, nullptr, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
          std::unique_ptr<std::shared_ptr<Outcome>> held(static_cast<std::shared_ptr<Outcome>*>(data));
          Outcome* out = held->get();
          GError* error = nullptr;
          JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
          if (!value) {
            out->value = std::unexpected(ui_refusal(error ? error->message : "the script failed"));
            if (error) g_error_free(error);
          } else {
            if (jsc_value_is_undefined(value)) {
              out->value = Json(nullptr);
            } else {
              char* json = jsc_value_to_json(value, 0);
              auto parsed = parse_json(json ? json : "null");
              out->value = parsed ? std::expected<Json, UiError>(std::move(*parsed))
                                  : std::unexpected(ui_refusal("the script's value is not JSON"));
              g_free(json);
            }
            g_object_unref(value);
          }
          out->done = true;
        },
        new std::shared_ptr<Outcome>(outcome));
    if (!pump_until([&] { return outcome->done; }, limit)) return std::unexpected(ui_refusal("the script timed out"));
    return outcome->value;
  }

  bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds limit) override {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      // Wakes at least every 20 ms so the deadline is seen without events.
      g_main_context_iteration(nullptr, FALSE) || (g_usleep(2'000), true);
    }
    return true;
  }

  std::string uri() const override {
    const char* u = view ? webkit_web_view_get_uri(view) : nullptr;
    return u ? u : "";
  }

  void close() override {
    if (window && !closed) gtk_window_close(GTK_WINDOW(window));
  }

  // ---- the window ----
  void quit() {
    if (closed) return;
    closed = true;
    if (window) gtk_widget_hide(window);
    if (loop) g_main_loop_quit(loop);
  }

  void deliver(std::uint64_t id, const std::string& event) {
    if (closed || !view) return;
    const std::string script = "window.__qiv_event(" + std::to_string(id) + "," + event + ");";
    webkit_web_view_evaluate_javascript(view, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                        nullptr, nullptr, nullptr);
  }

  void serve(WebKitURISchemeRequest* request) {
    const char* raw_path = webkit_uri_scheme_request_get_path(request);
    const std::string path = raw_path && *raw_path ? raw_path : "/";
    auto asset = setup.page ? page_asset_response(*setup.page, path) : std::nullopt;
    static const std::string page_csp = window_page_csp();
    const SecurityBlock block = asset ? asset_security(*setup.page, path) : SecurityBlock::page;
    const std::string csp = block == SecurityBlock::page ? page_csp : csp_of(security_headers(block));
    std::string body = asset ? std::move(asset->bytes) : std::string("not found");
    const std::string type = asset ? asset->content_type : std::string("text/plain; charset=utf-8");
    GBytes* bytes = g_bytes_new(body.data(), body.size());
    GRef<GInputStream> stream(g_memory_input_stream_new_from_bytes(bytes));
    g_bytes_unref(bytes);
    GRef<WebKitURISchemeResponse> response(
        webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(body.size())));
    webkit_uri_scheme_response_set_status(response.get(), asset ? 200 : 404, asset ? "OK" : "Not Found");
    webkit_uri_scheme_response_set_content_type(response.get(), type.c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Type", type.c_str());
    soup_message_headers_append(headers, "Content-Security-Policy", csp.c_str());
    soup_message_headers_append(headers, "Cache-Control", "no-store");
    soup_message_headers_append(headers, "Referrer-Policy", "no-referrer");
    soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
    webkit_uri_scheme_response_set_http_headers(response.get(), headers);  // takes the headers
    webkit_uri_scheme_request_finish_with_response(request, response.get());
  }

  gboolean message(JSCValue* value, WebKitScriptMessageReply* reply) {
    if (!bridge || !jsc_value_is_string(value)) return FALSE;
    char* text = jsc_value_to_string(value);
    const std::string message = text ? text : "";
    g_free(text);
    // The answer is made in the message's own context, held until then. (A
    // context of our own in this process would stop the view's loading.)
    std::shared_ptr<WebKitScriptMessageReply> held(webkit_script_message_reply_ref(reply),
                                                   &webkit_script_message_reply_unref);
    std::shared_ptr<JSCContext> context(JSC_CONTEXT(g_object_ref(jsc_value_get_context(value))),
                                        [](JSCContext* c) { g_object_unref(c); });
    const std::string address = uri();
    const bool own = own_page_uri(address);
    const bool taken = bridge->receive(message, own, [held, context](std::string envelope) {
      JSCValue* answer = jsc_value_new_string(context.get(), envelope.c_str());
      webkit_script_message_reply_return_value(held.get(), answer);
      g_object_unref(answer);
    });
    if (taken) remember_own_page(address);
    return taken ? TRUE : FALSE;
  }

  bool a_visit(std::string_view address) const {
    return !visiting.empty() && without_fragment(address) == visiting;
  }

  void visit(const std::string& address, std::string shown) {
    if (closed || !view) return;
    visiting = std::string(without_fragment(address));
    visiting_shown = std::move(shown);
    webkit_web_view_load_uri(view, address.c_str());
  }

  // The other runtime's page did not load: the window says so in the
  // program's own page, as at a start on a runtime that does not answer,
  // never in the engine's. Only the visit that failed is replaced, once the
  // signal is done with it.
  void visit_failed(const char* message) {
    const std::string failed = visiting;
    const std::string page = remote_error_page_address(visiting_shown, message);
    queue.post([this, failed, page] {
      if (visiting == failed) visit(page, visiting_shown);
    });
  }

  // The window shows the app's own page only: anything else goes to the
  // person's browser and the page stays.
  void leave_for(const std::string& address) {
    log::info(kLogTarget, "a link out goes to the browser", {{"address", address}});
    if (auto opened = setup.open_outside(address); !opened) {
      log::warn(kLogTarget, "the browser could not open a link",
                {{"address", address}, {"error", opened.error().full_text()}});
    }
  }

  void load_changed(WebKitLoadEvent event) {
    if (event == WEBKIT_LOAD_COMMITTED) {
      if (bridge) bridge->page_gone();
    } else if (event == WEBKIT_LOAD_FINISHED && !loaded_once && (setup.start || own_page_uri(uri()))) {
      loaded_once = true;
      if (hooks.page_loaded) {
        loaded_source = g_idle_add_full(
            G_PRIORITY_DEFAULT,
            [](gpointer self) -> gboolean {
              auto* w = static_cast<Window*>(self);
              w->loaded_source = 0;
              if (!w->closed) w->hooks.page_loaded(*w);
              return G_SOURCE_REMOVE;
            },
            this, nullptr);
      }
    }
  }

  // Which frame a navigation is for is known only once its answer comes:
  // the window's own frame leaving the app is stopped there, before the
  // new page replaces the app's, and the address goes to the browser.
  // Frames inside the page load what the page's policy lets them.
  gboolean decide(WebKitPolicyDecision* decision, WebKitPolicyDecisionType type) {
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
      // A new window of any address: the browser's, never another of ours.
      auto* action =
          webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
      const char* address = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
      webkit_policy_decision_ignore(decision);
      if (address && !own_page_uri(address)) leave_for(address);
      return TRUE;
    }
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
      auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
      if (!webkit_response_policy_decision_is_main_frame_main_resource(response)) return FALSE;
      const char* address = webkit_uri_request_get_uri(webkit_response_policy_decision_get_request(response));
      if (address && (own_page_uri(address) || a_visit(address))) return FALSE;
      webkit_policy_decision_ignore(decision);
      if (address) leave_for(address);
      return TRUE;
    }
    return FALSE;
  }

  // The window's own frame could not load an address. Another site that
  // gave no answer (no network, no such name) still goes to the browser;
  // either way no error page takes the app's page's place.
  gboolean load_failed(const char* address, GError* error) {
    const bool stopped_here = g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED) ||
                              g_error_matches(error, WEBKIT_POLICY_ERROR,
                                              WEBKIT_POLICY_ERROR_FRAME_LOAD_INTERRUPTED_BY_POLICY_CHANGE);
    if (address && a_visit(address)) {
      log::warn(kLogTarget, "the window could not load another runtime's page", {{"error", error->message}});
      // A load stopped here was replaced or ended on purpose; the error page
      // is the program's own and is never replaced in turn.
      if (stopped_here || std::string_view(address).starts_with("data:")) return FALSE;
      visit_failed(error->message);
      return TRUE;
    }
    if (address && own_page_uri(address)) {
      log::warn(kLogTarget, "the window could not load its page", {{"address", address}, {"error", error->message}});
      return FALSE;
    }
    if (!stopped_here && address) leave_for(address);
    return TRUE;
  }

  // Dictation in the app's own page may use the microphone, and only that:
  // a request for a camera or the screen, with or without the microphone,
  // is denied, and so is any request while the window shows another page
  // (another runtime's page, visited or opened by --connect, or the page
  // saying it isn't answering). The request names no origin of its own, so
  // the window's page decides: a frame of another origin inside the app's
  // page is refused by the engine before any request, as the microphone is
  // the page's own unless the page lets a frame in with `allow` (which it
  // never does; a frame let in so would be granted). Other kinds of request
  // keep the engine's answer, a denial.
  gboolean permission(WebKitPermissionRequest* request) {
    if (!WEBKIT_IS_USER_MEDIA_PERMISSION_REQUEST(request)) return FALSE;
    auto* media = WEBKIT_USER_MEDIA_PERMISSION_REQUEST(request);
    const bool microphone_only = webkit_user_media_permission_is_for_audio_device(media) &&
                                 !webkit_user_media_permission_is_for_video_device(media) &&
                                 !webkit_user_media_permission_is_for_display_device(media);
    if (microphone_only && own_page_uri(uri())) {
      webkit_permission_request_allow(request);
    } else {
      // Not the address: another runtime's carries its token.
      log::info(kLogTarget, "the window denied a page a capture device", {});
      webkit_permission_request_deny(request);
    }
    return TRUE;
  }

  void web_process_ended(WebKitWebProcessTerminationReason reason) {
    const char* why = reason == WEBKIT_WEB_PROCESS_CRASHED                 ? "it crashed"
                      : reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "it went over its memory limit"
                                                                           : "it was ended";
    log::error(kLogTarget, "the window's web process ended", {{"reason", why}});
    if (hooks.web_process_ended) hooks.web_process_ended(why);
  }

  WebKitWebContext* make_context() {
    const auto folders = web_data_folders(setup.window, setup.identity.id, setup.env);
    if (!folders) return webkit_web_context_new_ephemeral();
    // The web data is the person's own: its folders are theirs alone.
    std::error_code ec;
    for (const auto& folder : {folders->data, folders->cache}) {
      std::filesystem::create_directories(folder, ec);
      ::chmod(folder.parent_path().c_str(), 0700);
      ::chmod(folder.c_str(), 0700);
    }
    GRef<WebKitWebsiteDataManager> manager(webkit_website_data_manager_new(
        "base-data-directory", folders->data.c_str(), "base-cache-directory", folders->cache.c_str(), nullptr));
    return webkit_web_context_new_with_website_data_manager(manager.get());
  }

  static void add_script(WebKitUserContentManager* content, const std::string& text,
                         WebKitUserContentInjectedFrames frames, const char* const* allow_list) {
    WebKitUserScript* script =
        webkit_user_script_new(text.c_str(), frames, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow_list, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);
  }

  void open() {
    GRef<WebKitWebContext> context(make_context());
    webkit_web_context_register_uri_scheme(
        context.get(), std::string(kPageScheme).c_str(),
        [](WebKitURISchemeRequest* request, gpointer self) { static_cast<Window*>(self)->serve(request); }, this,
        nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context.get());
    webkit_security_manager_register_uri_scheme_as_secure(security, std::string(kPageScheme).c_str());

    GRef<WebKitUserContentManager> content(webkit_user_content_manager_new());
    webkit_user_content_manager_register_script_message_handler_with_reply(content.get(), kHandler, nullptr);
    g_signal_connect(content.get(), "script-message-with-reply-received::qiv",
                     G_CALLBACK(+[](WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                    gpointer self) { return static_cast<Window*>(self)->message(value, reply); }),
                     this);
    const std::string secret = bridge_secret();
    bridge = std::make_unique<WindowBridge>(WindowBridge::Parts{
        .label = setup.window.label,
        .secret = secret,
        .call = setup.call,
        .hub = setup.hub,
        .post = [this](std::function<void()> task) { queue.post(std::move(task)); },
        .quit = [this] { quit(); },
        .deliver = [this](std::uint64_t id, std::string event) { deliver(id, event); },
        .notify = [name = setup.identity.name](std::string title, std::string body) {
          send_desktop_notification(name, title, body);
        },
        .computer = setup.computer,
    });
    const std::string allowed = std::string(kPageOrigin) + "/*";
    const char* allow_list[] = {allowed.c_str(), nullptr};
    const std::string script = bridge_script(secret, kHandler, kPageScheme);
    WebKitUserScript* user_script =
        webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow_list, nullptr);
    webkit_user_content_manager_add_script(content.get(), user_script);
    webkit_user_script_unref(user_script);
    // Every page and frame of the view learns where it is; the notification
    // guard, added after it, reads that before the plugin's script may run.
    // The view is the window's only one and carries the window's label.
    add_script(content.get(), shell_metadata_script(setup.window.label, setup.window.label),
               WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES, nullptr);
    const NotificationPlugin notifications{notification_plugin_script(secret, kHandler)};
    if (auto scoped = notification_page_script_scoped(notifications)) {
      add_script(content.get(), scoped->text,
                 scoped->main_frame_only ? WEBKIT_USER_CONTENT_INJECT_TOP_FRAME : WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
                 allow_list);
    }

    view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context.get(), "user-content-manager",
                                        content.get(), nullptr));
    WebKitSettings* settings = webkit_web_view_get_settings(view);
    webkit_settings_set_enable_developer_extras(settings, FALSE);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    // The page records the person's speech for dictation.
    webkit_settings_set_enable_media_stream(settings, TRUE);
    if (hooks.mock_capture_devices) webkit_settings_set_enable_mock_capture_devices(settings, TRUE);
    g_signal_connect(view, "permission-request",
                     G_CALLBACK(+[](WebKitWebView*, WebKitPermissionRequest* request, gpointer self) {
                       return static_cast<Window*>(self)->permission(request);
                     }),
                     this);
    g_signal_connect(view, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer self) {
                       static_cast<Window*>(self)->load_changed(event);
                     }),
                     this);
    g_signal_connect(view, "load-failed",
                     G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent, const char* address, GError* error,
                                    gpointer self) { return static_cast<Window*>(self)->load_failed(address, error); }),
                     this);
    g_signal_connect(view, "web-process-terminated",
                     G_CALLBACK(+[](WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer self) {
                       static_cast<Window*>(self)->web_process_ended(reason);
                     }),
                     this);
    g_signal_connect(view, "decide-policy",
                     G_CALLBACK(+[](WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                    gpointer self) { return static_cast<Window*>(self)->decide(decision, type); }),
                     this);

    window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), setup.title.c_str());
    gtk_window_set_role(GTK_WINDOW(window), setup.window.label.c_str());
    gtk_window_set_default_size(GTK_WINDOW(window), 1280, 800);
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
    g_signal_connect(window, "delete-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer self) -> gboolean {
                       static_cast<Window*>(self)->quit();
                       return TRUE;
                     }),
                     this);
    gtk_widget_show_all(window);
    if (setup.window.label == kMainWindow) {
      main = std::make_shared<MainWindow>();
      main->visit = [this](std::string address, std::string shown) {
        queue.post([this, address = std::move(address), shown = std::move(shown)] { visit(address, shown); });
      };
      std::lock_guard lock(g_main_mutex);
      g_main = main;
    }
    if (setup.start) {
      // Named without its query, which carries the token.
      visit(*setup.start, setup.start->substr(0, setup.start->find('?')));
      return;
    }
    const std::string start = std::string(kPageOrigin) + "/" + setup.window.url;
    webkit_web_view_load_uri(view, start.c_str());
  }

  void end() {
    if (main) {
      {
        std::lock_guard lock(g_main_mutex);
        if (g_main == main) g_main.reset();
      }
      // A handle taken before this posts nothing from here on.
      std::lock_guard lock(main->mutex);
      main->visit = nullptr;
    }
    closed = true;
    bridge->stop();
    bridge->join();
    // Answers posted before the stop run now and find the window closed.
    queue.close();
    if (loaded_source != 0) g_source_remove(loaded_source);
    loaded_source = 0;
    if (window) gtk_widget_destroy(window);
    window = nullptr;
    view = nullptr;
    // Lets the toolkit finish taking the window down; bounded, as the loop
    // may always have something due.
    for (int i = 0; i < 100 && g_main_context_iteration(nullptr, FALSE); ++i) {
    }
    bridge.reset();
  }
};

}  // namespace

std::shared_ptr<MainWindow> devirir_main_window() {
  std::lock_guard lock(g_main_mutex);
  return g_main;
}

std::string runtime_visit_address(std::string_view base, std::string_view token, std::string_view item) {
  return remote_visit_address(base, token) + "#item=" + path_segment_encode(item);
}

std::expected<void, UiError> devirir_visit_in_main_window(const std::string& address, std::string_view shown) {
  // A computer linked through a local socket (over ssh) answers its link's
  // calls, but the window cannot load a page from it.
  if (!web_page_address(address)) {
    return std::unexpected(ui_refusal("the window opens only http and https pages, not `" + std::string(shown) + "`"));
  }
  const auto main = devirir_main_window();
  const auto refused = [&] {
    return std::unexpected(ui_refusal("there is no window to open " + std::string(shown) + " in"));
  };
  if (!main) return refused();
  // The window takes the handle's poster away under this lock before it
  // ends, and runs or drops what was posted before it goes.
  std::lock_guard lock(main->mutex);
  if (!main->visit) return refused();
  main->visit(address, std::string(shown));
  return {};
}

std::optional<std::string> devirir_own_page_address() {
  auto& page = own_page();
  std::lock_guard lock(page.mutex);
  return page.address;
}

std::string window_page_csp() {
  std::string csp = csp_of(page_security_headers());
  // The window's own calls go through its scheme, not the framework's
  // loopback address.
  if (const auto at = csp.find(kWindowIpcOrigin); at != std::string::npos) {
    csp.replace(at, kWindowIpcOrigin.size(), kPageOrigin);
  }
  return csp;
}

GdkPixbuf* default_window_icon_of(std::string_view image, int reported_width, int reported_height) {
  const int width = reported_width > 0 ? reported_width : 32;
  const int height = reported_height > 0 ? reported_height : 32;
  GRef<GdkPixbufLoader> loader(gdk_pixbuf_loader_new());
  gdk_pixbuf_loader_set_size(loader.get(), width, height);
  GError* error = nullptr;
  const bool written =
      gdk_pixbuf_loader_write(loader.get(), reinterpret_cast<const guchar*>(image.data()), image.size(), &error);
  // A loader is closed in every case; after a failed write its own error is
  // the one told.
  const bool read = gdk_pixbuf_loader_close(loader.get(), written ? &error : nullptr) && written;
  GdkPixbuf* icon = read ? gdk_pixbuf_loader_get_pixbuf(loader.get()) : nullptr;
  if (!icon) {
    const std::string why = error ? error->message : "the image holds no picture";
    if (error) g_error_free(error);
    log::warn(kLogTarget, "failed to load the default window icon from the application icon resource: " + why);
    return nullptr;
  }
  return GDK_PIXBUF(g_object_ref(icon));
}

GdkPixbuf* default_window_icon() {
  int width = 0;
  int height = 0;
  if (!gtk_icon_size_lookup(GTK_ICON_SIZE_DIALOG, &width, &height)) width = height = 0;
  return default_window_icon_of(kAppIconSvg, width, height);
}

std::expected<void, UiError> window_toolkit_open() {
  if (!gtk_init_check(nullptr, nullptr)) {
    return std::unexpected(ui_refusal("the window needs a display, and none could be opened"));
  }
  // Once per start of the window application; windows without an icon of
  // their own show this one.
  static const bool icon_set = [] {
    GdkPixbuf* icon = default_window_icon();
    if (!icon) return false;
    gtk_window_set_default_icon(icon);
    g_object_unref(icon);
    return true;
  }();
  (void)icon_set;
  return {};
}

void run_main_window(const WindowSetup& setup, const WindowHooks& hooks, std::stop_token close) {
  Window w(setup, hooks);
  w.loop = g_main_loop_new(nullptr, FALSE);
  w.open();
  // A stop asked for from another thread is seen on the window's own thread.
  struct Closing {
    Window* window;
    std::stop_token close;
  } closing{&w, close};
  const guint watch = close.stop_possible()
                          ? g_timeout_add(50, G_SOURCE_FUNC(+[](gpointer data) -> gboolean {
                                                auto* c = static_cast<Closing*>(data);
                                                if (c->close.stop_requested()) c->window->quit();
                                                return G_SOURCE_CONTINUE;
                                              }),
                                          &closing)
                          : 0;
  g_main_loop_run(w.loop);
  if (watch != 0) g_source_remove(watch);
  w.end();
  g_main_loop_unref(w.loop);
}

}  // namespace qiv::ui::shell
