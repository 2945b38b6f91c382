#include "qiv/ui/shell/notifications.hpp"

#include <gio/gio.h>

#include "qiv/core/json.hpp"
#include "qiv/core/log.hpp"
#include "qiv/core/text_replace.hpp"

namespace qiv::ui::shell {
namespace {

constexpr std::string_view kLogTarget = "qiv_shell::notifications";

// Every condition is read through optional chains, so a page without the
// shell's metadata simply fails them. The shell serves no app page over
// plain HTTP, so its own scheme is the only origin that passes.
constexpr std::string_view kGuard = R"JS((() => {
  const metadata = window.__QIV_SHELL__?.metadata;
  const where = window.location;
  if (window !== window.top) return;
  if (metadata?.currentWindow?.label !== 'main' || metadata?.currentWebview?.label !== 'main') return;
  if (where?.protocol !== 'qiv:') return;
  /* __QIV_NOTIFICATION_SCRIPT__ */
})();
)JS";

struct Notice {
  std::string app, summary, body;
};

void notify_on(GDBusConnection* bus, Notice* notice) {
  GVariantBuilder actions;
  g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
  GVariantBuilder hints;
  g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
  g_dbus_connection_call(
      bus, "org.freedesktop.Notifications", "/org/freedesktop/Notifications", "org.freedesktop.Notifications",
      "Notify",
      g_variant_new("(susssasa{sv}i)", notice->app.c_str(), 0u, "", notice->summary.c_str(), notice->body.c_str(),
                    &actions, &hints, -1),
      G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer) {
        GError* error = nullptr;
        if (GVariant* answer = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error)) {
          g_variant_unref(answer);
        } else {
          log::warn(kLogTarget, "the notification service refused a notification",
                    {{"error", error ? error->message : "unknown"}});
          g_clear_error(&error);
        }
      },
      nullptr);
  delete notice;
}

}  // namespace

std::optional<std::string> notification_page_script(const NotificationPlugin& plugin) {
  if (!plugin.script) return std::nullopt;
  std::string text(kGuard);
  // Once: the inserted script is not looked at again, so a script holding
  // the marker itself stands as it is.
  text.replace(text.find(kNotificationMarker), kNotificationMarker.size(), *plugin.script);
  return text;
}

std::optional<ScopedPageScript> notification_page_script_scoped(const NotificationPlugin& plugin) {
  auto text = notification_page_script(plugin);
  if (!text) return std::nullopt;
  return ScopedPageScript{std::move(*text), true};
}

std::string notification_plugin_script(std::string_view secret, std::string_view handler) {
  constexpr std::string_view body = R"JS((() => {
  const handler = window.webkit?.messageHandlers?.['@HANDLER@'];
  if (!handler) return;
  const secret = '@SECRET@';
  const post = handler.postMessage.bind(handler);
  class Notification extends EventTarget {
    constructor(title, options) {
      super();
      if (arguments.length === 0) throw new TypeError('Notification needs a title');
      const body = options && options.body !== undefined ? String(options.body) : '';
      Object.defineProperty(this, 'title', {value: String(title), enumerable: true});
      Object.defineProperty(this, 'body', {value: body, enumerable: true});
      post(JSON.stringify({secret, kind: 'notify', title: this.title, body})).catch(() => {});
    }
    static get permission() { return 'granted'; }
    static requestPermission(callback) {
      if (typeof callback === 'function') callback('granted');
      return Promise.resolve('granted');
    }
    close() {}
  }
  Object.defineProperty(window, 'Notification', {value: Notification, writable: false, configurable: false});
})();)JS";
  std::string script(body);
  script = replace_all(script, "@SECRET@", secret);
  script = replace_all(script, "@HANDLER@", handler);
  return script;
}

std::string shell_metadata_script(std::string_view window_label, std::string_view webview_label) {
  const Json metadata = {{"currentWindow", {{"label", window_label}}}, {"currentWebview", {{"label", webview_label}}}};
  return "(() => {\n  const freeze = (value) => { Object.values(value).forEach((v) => typeof v === 'object' && "
         "freeze(v)); return Object.freeze(value); };\n  Object.defineProperty(window, '__QIV_SHELL__', {value: "
         "freeze({metadata: " +
         print_json(metadata) + "}), writable: false, configurable: false});\n})();\n";
}

void send_desktop_notification(std::string_view app_name, std::string_view summary, std::string_view body) {
  // The bus's text type takes UTF-8 only; the page's strings come through
  // JSON, but a lone surrogate would still not be.
  for (const auto text : {app_name, summary, body}) {
    if (!g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr) ||
        text.find('\0') != std::string_view::npos) {
      log::warn(kLogTarget, "a notification that is not UTF-8 text was dropped");
      return;
    }
  }
  // The bus is reached without waiting: the window's loop goes on while the
  // connection opens.
  auto* notice = new Notice{std::string(app_name), std::string(summary), std::string(body)};
  g_bus_get(
      G_BUS_TYPE_SESSION, nullptr,
      [](GObject*, GAsyncResult* result, gpointer data) {
        auto* notice = static_cast<Notice*>(data);
        GError* error = nullptr;
        GDBusConnection* bus = g_bus_get_finish(result, &error);
        if (!bus) {
          log::warn(kLogTarget, "no session bus for a notification", {{"error", error ? error->message : "unknown"}});
          g_clear_error(&error);
          delete notice;
          return;
        }
        notify_on(bus, notice);
        g_object_unref(bus);
      },
      notice);
}

}  // namespace qiv::ui::shell
