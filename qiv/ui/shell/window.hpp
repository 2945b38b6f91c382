// The main window: the app's page in a web view, on the window toolkit's
// loop on the calling thread.
//
// The page is served on the app's own scheme (qiv://localhost/, registered
// as secure) by the page-asset responder, each answer with the page's
// Content-Security-Policy (the strict one for worker files). The bridge
// (bridge.hpp) reaches the host; a navigation of the window to anything
// else is stopped and the address handed to the person's browser, except a
// visit of another runtime's page that the host asked for.
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "qiv/core/json.hpp"
#include "qiv/ui/host/host.hpp"
#include "qiv/ui/host/page_settings.hpp"
#include "qiv/ui/shell/bridge.hpp"
#include "qiv/ui/shell/context.hpp"

typedef struct _GdkPixbuf GdkPixbuf;

namespace qiv::ui::shell {

inline constexpr std::string_view kPageScheme = "qiv";
inline constexpr std::string_view kPageOrigin = "qiv://localhost";

// A look into the running window, for tests: used on the window's thread
// from WindowHooks::page_loaded.
class WindowProbe {
 public:
  virtual ~WindowProbe() = default;
  // Runs `body` as the body of an async function in the page and waits,
  // running the window's loop, for its value as JSON, or the error's text.
  [[nodiscard]] virtual std::expected<Json, UiError> run(std::string_view body, std::chrono::milliseconds limit) = 0;
  // Runs the window's loop until `done` answers true; false at the limit.
  virtual bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds limit) = 0;
  // The address the window shows.
  virtual std::string uri() const = 0;
  // Closes the window as the person does.
  virtual void close() = 0;
};

struct WindowHooks {
  // Once, on the window's thread, after the page first finished loading.
  std::function<void(WindowProbe&)> page_loaded;
  // The web view's stand-in microphone and camera in place of the
  // computer's devices.
  bool mock_capture_devices = false;
  // On the window's thread when the page's web process ended, with why in
  // words; nothing in the page runs or answers after it.
  std::function<void(std::string_view why)> web_process_ended;
};

struct WindowSetup {
  AppIdentity identity;
  WindowConfig window;  // the "main" window's configuration
  ShellEnv env;
  std::string title;
  std::shared_ptr<PageSettings> page;
  WindowBridge::HostCall call;
  std::shared_ptr<HostEventHub> hub;
  std::shared_ptr<ComputerUse> computer;  // the program's Computer; none: dormant
  // Hands an address the window does not show to the person's browser.
  std::function<std::expected<void, UiError>(std::string_view address)> open_outside;
  // Where the window starts in place of the app's page: another runtime's
  // page or a data: page, shown as a visit (page_loaded comes once it has
  // loaded). The app's page, `page`, is then never asked for.
  std::optional<std::string> start;
};

// Opens the window toolkit on the calling thread; the reason when there is
// no display to show a window on.
[[nodiscard]] std::expected<void, UiError> window_toolkit_open();

// The icon every window of the program shows when it names none: `image`
// (an SVG or PNG) drawn at the system's standard icon size, a side reported
// as zero or less taken as 32. Nothing when it cannot be loaded, which is
// logged as a warning. A new reference, for the caller to unref.
[[nodiscard]] GdkPixbuf* default_window_icon_of(std::string_view image, int reported_width, int reported_height);
// The program's own icon (app_icon.hpp) at the toolkit's dialog icon size;
// window_toolkit_open loads it once and gives it to every window.
[[nodiscard]] GdkPixbuf* default_window_icon();

// Shows the main window and runs the loop until the window is closed, the
// page quits or `close` is requested (from any thread). On return the window
// is gone and every bridge call has been abandoned and waited for.
void run_main_window(const WindowSetup& setup, const WindowHooks& hooks = {}, std::stop_token close = {});

// The window labelled "main" while it is open: nothing before the window
// application starts it and after it closed. Any thread may look; the look
// opens, focuses or changes nothing. Callers that show a page through it
// answer the person themselves when there is none.
struct MainWindow;
std::shared_ptr<MainWindow> devirir_main_window();

// The address at which another runtime's page opens at one of its items:
// its visit address (remote_visit_address, qiv/ui/places/remote/visit_page.hpp),
// then the fragment "item=" and the item's id with every byte but A-Z,
// a-z, 0-9, "-", ".", "_" and "~" written as "%XX".
std::string runtime_visit_address(std::string_view base, std::string_view token, std::string_view item);

// Points the main window at another runtime's page (`address`, from
// runtime_visit_address); any thread may ask. The window then shows that
// page, served by the other runtime and without the bridge, or, when it
// does not load, the page saying the other computer isn't answering
// (remote_error_page_address, with `shown` and the window's reason). Fails
// with "the window opens only http and https pages, not `<shown>`" for any
// other address (a computer linked over ssh is reached at "unix:"), and
// with "there is no window to open <shown> in" while no main window is
// open. `shown` names the page without its token.
[[nodiscard]] std::expected<void, UiError> devirir_visit_in_main_window(const std::string& address,
                                                                       std::string_view shown);

// The address of the app's own page, remembered once for the process the
// first time that page called into the window; nothing before that.
std::optional<std::string> devirir_own_page_address();

// The Content-Security-Policy the window's page is served with.
std::string window_page_csp();

}  // namespace qiv::ui::shell
