// Desktop notifications from the app's page. The window shell's plugin gives
// pages a `Notification` object whose notifications reach the system's
// notification service; the app lets that script run only in the top frame
// of the main window's main web view, on a page of its own origin, so a
// frame or a page from elsewhere gets no such object.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace qiv::ui::shell {

inline constexpr std::string_view kNotificationMarker = "/* __QIV_NOTIFICATION_SCRIPT__ */";

// The plugin as the shell registers it: its page script, when it has one.
struct NotificationPlugin {
  std::optional<std::string> script;
};

struct ScopedPageScript {
  std::string text;
  bool main_frame_only = false;
  friend bool operator==(const ScopedPageScript&, const ScopedPageScript&) = default;
};

// The plugin's script inside the guard, built anew on each request; none
// when the plugin has no script.
std::optional<std::string> notification_page_script(const NotificationPlugin& plugin);
// The same, to be installed in the top frame of each page only.
std::optional<ScopedPageScript> notification_page_script_scoped(const NotificationPlugin& plugin);

// The shell's own plugin script: `Notification` with the permission
// "granted", each one posted to the window as {secret, kind: "notify",
// title, body} through the message handler `handler`.
std::string notification_plugin_script(std::string_view secret, std::string_view handler);

// The metadata the shell gives every page of its web views, which the guard
// reads: the labels of the window and of the web view the page is in.
std::string shell_metadata_script(std::string_view window_label, std::string_view webview_label);

// Hands one notification to the session bus's notification service without
// waiting; a failure is logged, never shown to the page. On the thread of
// the window's loop.
void send_desktop_notification(std::string_view app_name, std::string_view summary, std::string_view body);

}  // namespace qiv::ui::shell
