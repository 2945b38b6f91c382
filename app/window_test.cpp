// The desktop window in this process, on an X server of the test's own,
// with the desktop app built on a temporary home and the scripted model.
// The page in the window is driven by script evaluated in its view.
#include <gio/gio.h>
#include <gtk/gtk.h>
#include <stdlib.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <optional>

#include <gtest/gtest.h>

#include "app/builder.hpp"
#include "qiv/testing/fake_http_server.hpp"
#include "qiv/testing/temp_dir.hpp"
#include "qiv/ui/app/host_options.hpp"
#include "qiv/ui/dictation/dictation.hpp"
#include "qiv/ui/dictation/speech_test_support.hpp"
#include "qiv/ui/host/test_support.hpp"
#include "qiv/ui/error_test_support.hpp"
#include "qiv/ui/places/remote/visit_page.hpp"
#include "qiv/ui/shell/desktop.hpp"
#include "qiv/testing/test_display.hpp"
#include "qiv/ui/app/host_defaults.hpp"

namespace qiv::ui::shell {
namespace {

using namespace std::chrono_literals;

constexpr auto kLimit = 60s;

// A page of another origin (a loopback server) in a frame of the app's page.
// It tries the bridge every way a frame can, with a method of its own so
// the test can tell whether the host saw it, and tells its parent what it
// got.
constexpr std::string_view kProbePage = R"(<!doctype html><meta charset="utf-8"><script>
(async () => {
  const report = {own: typeof window.qiv_call};
  try {
    report.parent = typeof window.parent.qiv_call;
  } catch (error) {
    report.parent = 'blocked';
  }
  const handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.qiv;
  report.handler = Boolean(handler);
  report.answers = [];
  if (handler) {
    const tries = [
      {kind: 'call', method: 'frame_probe', params: {}},
      {secret: '', kind: 'call', method: 'frame_probe', params: {}},
      {secret: '0'.repeat(64), kind: 'call', method: 'frame_probe', params: {}},
      {secret: '0'.repeat(64), kind: 'call', method: 'quit', params: {}},
      {secret: '0'.repeat(64), kind: 'subscribe', id: 1},
    ];
    for (const attempt of tries) {
      const answer = handler.postMessage(JSON.stringify(attempt)).then((value) => JSON.stringify(value ?? null), () => 'refused');
      const silence = new Promise((resolve) => setTimeout(() => resolve('silent'), 500));
      report.answers.push(await Promise.race([answer, silence]));
    }
  }
  window.parent.postMessage(report, '*');
})();
</script>)";

constexpr std::string_view kScript = R"([
  {"content": "I will save the list as packing.md.",
   "tool_calls": [{"name": "files.write", "arguments": {"path": "packing.md", "text": "- passport\n"}}]},
  {"content": "Saved packing.md with one thing to pack."}
])";

// One X server for every window of this process: the toolkit binds to the
// first display it opens.
const std::string& shared_display() {
  static qiv::testing::TestDisplay display;
  return display.name();
}

class DesktopWindow : public ::testing::Test {
 protected:
  DesktopWindow() {
    ::setenv("DISPLAY", shared_display().c_str(), 1);
    ::unsetenv("WAYLAND_DISPLAY");
    ::setenv("NO_AT_BRIDGE", "1", 1);
    ::setenv("QIV_MOCK_SCRIPT", dir_.write("script.json", kScript).c_str(), 1);
    ::setenv("QIV_MOCK_DELAY_MS", "5", 1);
    // Links out reach this stand-in for the system's opener.
    const auto bin = dir_ / "bin";
    dir_.write("bin/xdg-open", "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"$OPENED_FILE.part\" && mv \"$OPENED_FILE.part\" \"$OPENED_FILE\"\n");
    std::filesystem::permissions(bin / "xdg-open", std::filesystem::perms::owner_all);
    ::setenv("PATH", (bin.string() + ":" + (std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin")).c_str(), 1);
    ::setenv("OPENED_FILE", (dir_ / "opened.txt").c_str(), 1);
  }

  // The app, its window run until it ends with `page_loaded` driving it;
  // the code it ended with.
  std::expected<int, std::string> run(std::function<void(WindowProbe&)> page_loaded,
                                      std::optional<HostOptions> options = std::nullopt) {
    auto app = app::devirir_build(dir_ / "home", LaunchOptions{.model = "mock:script", .project = std::nullopt,
                                                               .extra = std::nullopt, .resume = false});
    if (!app) return std::unexpected(app.error().text());
    ShellEnv env = [](std::string_view name) -> std::optional<std::string> {
      if (name == "QIV_DEVIRIR_DEV_HOME") return std::string();
      if (name == "QIV_STOP_GRACE_SECS") return std::string("1");
      return std::nullopt;
    };
    AppContext context = build_app_context(AppIdentity{.id = "dev.dulsa.devirir", .name = "qiv-desktop", .version = "0"});
    adjust_main_windows(context, env);
    DesktopHooks hooks;
    // An assertion that fails while the window is up returns from the test's
    // part early, before it closes the window: closed here, the test fails
    // instead of waiting on a window no one will close.
    hooks.window.page_loaded = [page_loaded = std::move(page_loaded)](WindowProbe& probe) {
      page_loaded(probe);
      if (::testing::Test::HasFatalFailure()) probe.close();
    };
    // The X server has no microphone: the web view's stand-ins take its place.
    hooks.window.mock_capture_devices = true;
    // Nothing in the page runs after this, so whatever the test waits for
    // never comes: the failure says why.
    hooks.window.web_process_ended = [this](std::string_view why) {
      ADD_FAILURE() << "the window's web process ended: " << why;
      web_process_ended_ = true;
    };
    hooks.host_called = [this](std::string_view method) {
      std::lock_guard lock(mutex_);
      host_calls_.emplace_back(method);
    };
    HostOptions host_options = options ? with_host_defaults(std::move(*options)) : desktop_host_options(*app);
    if (speech_) host_options.dictation = std::make_shared<DictationTable>(speech_);
    auto code = run_desktop_window(*app, context, std::move(host_options), env, err_, hooks);
    if (!code) return std::unexpected(code.error().full_text());
    return *code;
  }

  std::vector<std::string> host_calls() {
    std::lock_guard lock(mutex_);
    return host_calls_;
  }

  static Json must(WindowProbe& probe, std::string_view body) {
    auto value = probe.run(body, kLimit);
    EXPECT_TRUE(value) << value.error() << "\nin: " << body;
    return value ? *value : Json(nullptr);
  }

  qiv::testing::TempDir dir_;
  std::ostringstream err_;
  // The speech service in place of the downloaded model's, when set.
  std::shared_ptr<transcribe::DictationService> speech_;
  std::mutex mutex_;
  std::vector<std::string> host_calls_;
  bool web_process_ended_ = false;  // on the window's thread
};

TEST_F(DesktopWindow, ThePageCallsTheHostFollowsATurnAnswersItsApprovalAndQuits) {
  Json hello, failed, turn, inline_script;
  EXPECT_FALSE(devirir_main_window()) << "no main window";
  auto code = run([&](WindowProbe& probe) {
    EXPECT_EQ(probe.uri(), "qiv://localhost/index.html");
    EXPECT_TRUE(devirir_main_window()) << "the main window is found while it is open";
    // The program's own icon, for every window that names none.
    GList* icons = gtk_window_get_default_icon_list();
    EXPECT_NE(icons, nullptr);
    g_list_free(icons);
    // The page's policy came with it: no inline script runs.
    inline_script = must(probe, R"(
      const script = document.createElement('script');
      script.textContent = 'window.__inline_ran = true;';
      document.body.appendChild(script);
      return window.__inline_ran ?? null;)");
    hello = must(probe, "return await qiv_call({method: 'hello', params: {}});");
    EXPECT_EQ(devirir_own_page_address(), "qiv://localhost/index.html");
    failed = must(probe, R"(
      try {
        await qiv_call({method: 'no_such_method', params: {}});
        return 'resolved';
      } catch (error) {
        return {type: typeof error, text: error};
      })");
    turn = must(probe, R"(
      const events = [];
      await qiv_subscribe({channel: (event) => events.push(event)});
      const until = (test) => new Promise((resolve) => {
        const check = () => (test() ? resolve() : setTimeout(check, 10));
        check();
      });
      const {summary} = await qiv_call({method: 'hello', params: {}});
      await qiv_call({method: 'execution_mode', params: {mode: 'manual', revision: summary.execution_mode_revision}});
      await qiv_call({method: 'send', params: {text: 'Make a packing list and save it'}});
      await until(() => events.some((e) => e.kind === 'approval'));
      const approval = events.find((e) => e.kind === 'approval');
      await qiv_call({method: 'approve', params: {id: approval.id, decision: 'allow_once'}});
      await until(() => events.some((e) => e.kind === 'turn_finished'));
      return events;
    )");
    must(probe, "return await qiv_call({method: 'quit', params: {}});");
  });
  ASSERT_TRUE(code) << code.error();
  EXPECT_EQ(*code, 0) << err_.str();
  EXPECT_FALSE(devirir_main_window()) << "no main window";
  EXPECT_EQ(inline_script, Json(nullptr));

  EXPECT_TRUE(hello.contains("summary")) << hello.dump();
  EXPECT_EQ(failed["type"], "string") << failed.dump();
  EXPECT_FALSE(failed["text"].get<std::string>().empty());

  ASSERT_TRUE(turn.is_array()) << turn.dump();
  std::string text;
  std::uint64_t last_seq = 0;
  bool finished_ok = false;
  for (const auto& event : turn) {
    if (event.contains("seq")) {
      EXPECT_GT(event["seq"].get<std::uint64_t>(), last_seq) << "events out of order: " << turn.dump();
      last_seq = event["seq"].get<std::uint64_t>();
    }
    if (event["kind"] == "text") text += event["text"].get<std::string>();
    if (event["kind"] == "turn_finished") finished_ok = event["ok"] == true;
  }
  EXPECT_NE(text.find("I will save the list as packing.md."), std::string::npos) << text;
  EXPECT_NE(text.find("Saved packing.md with one thing to pack."), std::string::npos) << text;
  EXPECT_LT(text.find("I will save"), text.find("Saved packing.md")) << text;
  EXPECT_TRUE(finished_ok) << turn.dump();

  // `quit` ended the program without reaching the host.
  const auto calls = host_calls();
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "quit"), 0);
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "approve"), 1);
}

TEST_F(DesktopWindow, AFrameOfAnotherOriginGetsNothingAndALinkOutGoesToTheBrowser) {
  qiv::testing::FakeHttpServer other_origin;
  other_origin.on("GET", "/probe.html", [](const qiv::testing::RecordedRequest&) {
    return qiv::testing::Reply::whole(200, std::string(kProbePage), {{"Content-Type", "text/html; charset=utf-8"}});
  });
  const std::vector<std::string> links = {other_origin.url("/elsewhere?q=1"), "https://example.invalid/docs?q=1"};
  Json report;
  std::vector<Json> after;
  std::vector<std::string> opened;
  auto code = run([&](WindowProbe& probe) {
    report = must(probe, R"(
      const got = new Promise((resolve) => window.addEventListener('message', (event) => resolve(event.data)));
      const frame = document.createElement('iframe');
      frame.src = ')" + other_origin.url("/probe.html") + R"(';
      document.body.appendChild(frame);
      return await got;
    )");

    must(probe, "window.__still_here = 'yes'; return true;");
    // A site that answers, and one that cannot be reached.
    for (const std::string& address : links) {
      std::filesystem::remove(dir_ / "opened.txt");
      must(probe, "window.location.href = '" + address + "'; return true;");
      if (!probe.pump_until([&] { return std::filesystem::exists(dir_ / "opened.txt"); }, kLimit)) break;
      opened.push_back(qiv::testing::read_file(dir_ / "opened.txt"));
      after.push_back(must(probe, "return {marker: window.__still_here ?? null, address: window.location.href};"));
    }
    probe.close();
  });
  ASSERT_TRUE(code) << code.error();
  EXPECT_EQ(*code, 0) << err_.str();

  // The frame has no bridge functions, cannot reach its parent's, and its
  // messages to the window come back empty and never reach the host.
  EXPECT_EQ(report["own"], "undefined") << report.dump();
  EXPECT_EQ(report["parent"], "blocked") << report.dump();
  for (const auto& answer : report["answers"]) {
    EXPECT_TRUE(answer == "null" || answer == "refused" || answer == "silent") << report.dump();
  }
  const auto calls = host_calls();
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "frame_probe"), 0);

  ASSERT_EQ(opened.size(), links.size()) << "a link never reached the browser";
  for (std::size_t i = 0; i < links.size(); ++i) {
    EXPECT_EQ(opened[i], links[i] + "\n");
    EXPECT_EQ(after[i]["marker"], "yes") << after[i].dump();
    EXPECT_EQ(after[i]["address"], "qiv://localhost/index.html") << after[i].dump();
  }
}

// The system's notification service on a bus of the test's own: it keeps
// the summary and body of each Notify it is sent.
class FakeNotificationService {
 public:
  explicit FakeNotificationService(const std::filesystem::path& dir) {
    const auto socket = dir / "bus";
    address_ = "unix:path=" + socket.string();
    daemon_ = qiv::testing::spawn_tied({"dbus-daemon", "--session", "--nofork", "--nopidfile", "--address=" + address_},
                                       qiv::testing::current_environment());
    // The socket can be there a moment before the daemon listens on it.
    GError* error = nullptr;
    for (int i = 0; i < 500 && !bus_; ++i) {
      g_clear_error(&error);
      if (std::filesystem::exists(socket)) {
        bus_ = g_dbus_connection_new_for_address_sync(
            address_.c_str(),
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, &error);
      }
      if (!bus_) std::this_thread::sleep_for(10ms);
    }
    if (!bus_) {
      ADD_FAILURE() << "no test bus: " << (error ? error->message : "?");
      g_clear_error(&error);
      return;
    }
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(R"(<node><interface name="org.freedesktop.Notifications">
      <method name="Notify"><arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
        <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
        <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/><arg type="u" direction="out"/></method>
      </interface></node>)",
                                                       nullptr);
    static const GDBusInterfaceVTable vtable = {
        [](GDBusConnection*, const char*, const char*, const char*, const char* method, GVariant* parameters,
           GDBusMethodInvocation* invocation, gpointer self) {
          if (std::string_view(method) != "Notify") return;
          const char *app = nullptr, *icon = nullptr, *summary = nullptr, *body = nullptr;
          guint32 replaces = 0;
          gint32 expires = 0;
          GVariantIter *actions = nullptr, *hints = nullptr;
          g_variant_get(parameters, "(&su&s&s&sasa{sv}i)", &app, &replaces, &icon, &summary, &body, &actions, &hints,
                        &expires);
          g_variant_iter_free(actions);
          g_variant_iter_free(hints);
          static_cast<FakeNotificationService*>(self)->got_.emplace_back(summary, body);
          g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", 1u));
        },
        nullptr, nullptr, {}};
    g_dbus_connection_register_object(bus_, "/org/freedesktop/Notifications", node->interfaces[0], &vtable, this,
                                      nullptr, nullptr);
    g_dbus_node_info_unref(node);
    GVariant* owned = g_dbus_connection_call_sync(bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus", "RequestName",
                                                  g_variant_new("(su)", "org.freedesktop.Notifications", 0u),
                                                  G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
    if (!owned) {
      ADD_FAILURE() << "the name was not owned: " << (error ? error->message : "?");
      g_clear_error(&error);
      return;
    }
    g_variant_unref(owned);
    if (const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS")) previous_bus_ = bus;
    ::setenv("DBUS_SESSION_BUS_ADDRESS", address_.c_str(), 1);
    bus_set_ = true;
  }
  ~FakeNotificationService() {
    // The tests after this one see the session bus they would have seen
    // without it, not this one's address once the daemon is gone.
    if (bus_set_) {
      if (previous_bus_) {
        ::setenv("DBUS_SESSION_BUS_ADDRESS", previous_bus_->c_str(), 1);
      } else {
        ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
      }
    }
    if (bus_) g_object_unref(bus_);
    if (daemon_ > 0) {
      kill(daemon_, SIGTERM);
      waitpid(daemon_, nullptr, 0);
    }
  }
  FakeNotificationService(const FakeNotificationService&) = delete;
  FakeNotificationService& operator=(const FakeNotificationService&) = delete;

  const std::vector<std::pair<std::string, std::string>>& got() const { return got_; }

 private:
  std::string address_;
  std::optional<std::string> previous_bus_;
  bool bus_set_ = false;
  pid_t daemon_ = -1;
  GDBusConnection* bus_ = nullptr;
  std::vector<std::pair<std::string, std::string>> got_;
};

// A frame's try at a notification, of whatever `Notification` it has.
constexpr std::string_view kNotifyingFrame = R"(<!doctype html><meta charset="utf-8"><script>
const report = {type: typeof Notification, permission: typeof Notification === 'function' ? Notification.permission : null};
try { new Notification('From a frame', {body: 'no'}); report.made = true; } catch (error) { report.made = false; }
window.parent.postMessage(report, '*');
</script>)";

TEST_F(DesktopWindow, OnlyTheAppPageItselfSendsDesktopNotifications) {
  FakeNotificationService service(dir_.path());
  qiv::testing::FakeHttpServer other_origin;
  other_origin.on("GET", "/frame.html", [](const qiv::testing::RecordedRequest&) {
    return qiv::testing::Reply::whole(200, std::string(kNotifyingFrame), {{"Content-Type", "text/html; charset=utf-8"}});
  });
  Json top, frames = Json::array();
  std::size_t sent_by_top = 0;
  auto code = run([&](WindowProbe& probe) {
    top = must(probe, R"(
      new Notification('Done', {body: 't1'});
      return {permission: Notification.permission, asked: await Notification.requestPermission()};
    )");
    probe.pump_until([&] { return !service.got().empty(); }, kLimit);
    sent_by_top = service.got().size();
    // A frame of the app's own origin and one of another loopback origin.
    frames.push_back(must(probe, R"(
      const frame = document.createElement('iframe');
      document.body.appendChild(frame);
      const inner = frame.contentWindow;
      const report = {type: typeof inner.Notification, shell: typeof inner.__QIV_SHELL__,
                      permission: typeof inner.Notification === 'function' ? inner.Notification.permission : null};
      try { new inner.Notification('From an own frame', {body: 'no'}); } catch (error) {}
      return report;
    )"));
    frames.push_back(must(probe, R"(
      const got = new Promise((resolve) => window.addEventListener('message', (event) => resolve(event.data)));
      const frame = document.createElement('iframe');
      frame.src = ')" + other_origin.url("/frame.html") + R"(';
      document.body.appendChild(frame);
      return await got;
    )"));
    // Time for a wrongly sent notification to arrive.
    probe.pump_until([] { return false; }, 1s);
    probe.close();
  });
  ASSERT_TRUE(code) << code.error();
  EXPECT_EQ(*code, 0) << err_.str();
  EXPECT_EQ(top.value("permission", ""), "granted") << top.dump();
  EXPECT_EQ(top.value("asked", ""), "granted") << top.dump();
  EXPECT_EQ(sent_by_top, 1u);
  ASSERT_EQ(service.got().size(), 1u) << "a frame's notification reached the service";
  EXPECT_EQ(service.got()[0], (std::pair<std::string, std::string>{"Done", "t1"}));
  for (const auto& frame : frames) EXPECT_NE(frame.value("permission", Json()), "granted") << frame.dump();
}

// The host's visit of a linked runtime's page at one of its items: the main
// window shows that page itself (the browser is not asked), and the page
// there gets no bridge.
TEST_F(DesktopWindow, AVisitOfAnotherRuntimeShowsItsPageInTheWindowWithoutTheBridge) {
  qiv::testing::FakeHttpServer other_runtime;
  // The page says that it is in by asking for /loaded: a script sent before
  // then may go down with the old page and never answer.
  other_runtime.on("GET", "/", [](const qiv::testing::RecordedRequest&) {
    return qiv::testing::Reply::whole(200, "<!doctype html><title>Studio</title><p>there</p><script>fetch('/loaded')</script>",
                                      {{"Content-Type", "text/html; charset=utf-8"}});
  });
  other_runtime.on("GET", "/loaded", [](const qiv::testing::RecordedRequest&) { return qiv::testing::Reply::whole(204, ""); });
  const std::string base = other_runtime.url("/");
  const std::string address = runtime_visit_address(base, "t0k", "q 1/2");
  auto loaded = [&] {
    const auto seen = other_runtime.requests();
    return std::any_of(seen.begin(), seen.end(), [](const auto& r) { return r.target == "/loaded"; });
  };
  Json there = Json::object();
  bool shown = false;
  std::string shown_at;
  auto code = run([&](WindowProbe& probe) {
    ASSERT_TRUE(devirir_visit_in_main_window(address, base));
    shown = probe.pump_until(loaded, kLimit);
    shown_at = probe.uri();
    if (shown) {
      auto value = probe.run("return {title: document.title, bridge: typeof window.qiv_call};", kLimit);
      if (value) there = std::move(*value);
    }
    probe.close();
  });
  ASSERT_TRUE(code) << code.error();
  EXPECT_EQ(*code, 0) << err_.str();
  ASSERT_TRUE(shown) << "the window did not load " << address;
  EXPECT_EQ(shown_at, address);
  // The answer's key order is not kept on its way back from the page (it has
  // come back reordered), so each key is checked on its own.
  EXPECT_EQ(there.value("title", ""), "Studio") << there.dump();
  EXPECT_EQ(there.value("bridge", ""), "undefined") << there.dump();
  ASSERT_FALSE(other_runtime.requests().empty());
  EXPECT_EQ(other_runtime.requests().front().target, "/?token=t0k");
  EXPECT_FALSE(std::filesystem::exists(dir_ / "opened.txt")) << "the browser was not asked";
  EXPECT_EQ(devirir_visit_in_main_window(address, base), std::unexpected("there is no window to open " + base + " in"))
      << "once the window is closed";
}

// A linked runtime whose page does not load (nothing listens at its
// address): the window shows the program's page saying so, with the
// address the person knows and the window's reason, and never the token.
TEST_F(DesktopWindow, AVisitThatDoesNotLoadShowsThePageSayingTheOtherComputerIsNotAnswering) {
  qiv::testing::ClosedPort closed;
  const std::string base = closed.url("");
  const std::string address = runtime_visit_address(base, "s3cret", "x");
  std::string shown_at;
  Json page;
  auto code = run([&](WindowProbe& probe) {
    const auto visited = devirir_visit_in_main_window(address, base);
    EXPECT_TRUE(visited) << visited.error();
    // Asked again until the new page is there: a script sent while it
    // replaces the old one may go down with it.
    const bool shown = visited && probe.pump_until(
        [&] {
          if (!probe.uri().starts_with("data:")) return false;
          auto value = probe.run(
              "const h = document.querySelector('h2');"
              "return h && location.href.startsWith('data:') ? {title: h.textContent, text: document.documentElement.outerHTML,"
              " details: [...document.querySelectorAll('details p')].map((p) => p.textContent)} : null;",
              5s);
          if (!value || !value->is_object()) return false;
          page = std::move(*value);
          return true;
        },
        kLimit);
    shown_at = probe.uri();
    EXPECT_TRUE(shown) << "the window shows " << shown_at;
    probe.close();
  });
  ASSERT_TRUE(code) << code.error();
  EXPECT_EQ(*code, 0) << err_.str();
  EXPECT_TRUE(shown_at.starts_with("data:text/html;charset=utf-8,")) << shown_at;
  EXPECT_EQ(page.value("title", ""), "QIV on the other computer isn't answering") << page.dump();
  ASSERT_EQ(page.value("details", Json::array()).size(), 2u) << page.dump();
  EXPECT_EQ(page["details"][0], base);
  EXPECT_NE(page["details"][1], "") << page.dump();
  EXPECT_EQ(page.value("text", "").find("s3cret"), std::string::npos) << page.dump();
  EXPECT_EQ(shown_at.find("s3cret"), std::string::npos) << shown_at;
  EXPECT_FALSE(std::filesystem::exists(dir_ / "opened.txt")) << "the browser was not asked";
}

// The window loads web pages only: the address of a computer linked over
// ssh, or of any other kind, is refused in words before the window is
// looked for.
TEST(VisitInMainWindow, AnAddressThatIsNoWebPageIsRefusedInWords) {
  const struct {
    const char* address;
    const char* shown;
    const char* error;
  } cases[] = {
      {"unix:/run/user/1000/qiv-ssh-lab.sock/?token=t#item=x", "unix:/run/user/1000/qiv-ssh-lab.sock",
       "the window opens only http and https pages, not `unix:/run/user/1000/qiv-ssh-lab.sock`"},
      {"file:///etc/?token=t", "file:///etc", "the window opens only http and https pages, not `file:///etc`"},
      {"ftp://studio/?token=t", "ftp://studio", "the window opens only http and https pages, not `ftp://studio`"},
      {"studio:7777/?token=t", "studio:7777", "the window opens only http and https pages, not `studio:7777`"},
      {"/?token=t", "", "the window opens only http and https pages, not ``"},
      // Web pages go on to the window, which is not open here.
      {"http://10.0.0.2:7777/?token=t#item=x", "http://10.0.0.2:7777", "there is no window to open http://10.0.0.2:7777 in"},
      {"HTTPS://studio/?token=t", "HTTPS://studio", "there is no window to open HTTPS://studio in"},
  };
  for (const auto& c : cases) {
    const auto visited = devirir_visit_in_main_window(c.address, c.shown);
    EXPECT_EQ(visited ? "visited" : visited.error().message, c.error) << c.address;
  }
}

// What a page got of `constraints`: "granted" with the kinds of its tracks
// (stopped at once), else the refusal's name.
std::string capture_script(std::string_view constraints) {
  return R"(
    try {
      const stream = await navigator.mediaDevices.getUserMedia()" + std::string(constraints) + R"();
      const kinds = stream.getTracks().map((track) => track.kind);
      stream.getTracks().forEach((track) => track.stop());
      return 'granted ' + kinds.join(',');
    } catch (error) {
      return error.name;
    })";
}

// A frame of another origin asks for the microphone and tells its parent
// what it got.
constexpr std::string_view kListeningFrame = R"(<!doctype html><meta charset="utf-8"><script>
(async () => {
  let got;
  try {
    const stream = await navigator.mediaDevices.getUserMedia({audio: true});
    stream.getTracks().forEach((track) => track.stop());
    got = 'granted';
  } catch (error) {
    got = error.name;
  }
  window.parent.postMessage(got, '*');
})();
</script>)";

TEST_F(DesktopWindow, OnlyTheAppPageGetsTheMicrophoneAndNothingElse) {
  qiv::testing::FakeHttpServer other_origin;
  other_origin.on("GET", "/listen.html", [](const qiv::testing::RecordedRequest&) {
    return qiv::testing::Reply::whole(200, std::string(kListeningFrame), {{"Content-Type", "text/html; charset=utf-8"}});
  });
  other_origin.on("GET", "/", [](const qiv::testing::RecordedRequest&) {
    return qiv::testing::Reply::whole(200, "<!doctype html><title>Studio</title><script>fetch('/loaded')</script>",
                                      {{"Content-Type", "text/html; charset=utf-8"}});
  });
  other_origin.on("GET", "/loaded", [](const qiv::testing::RecordedRequest&) { return qiv::testing::Reply::whole(204, ""); });
  const struct {
    const char* constraints;
    const char* want;
  } own_page[] = {
      {"{audio: true}", "granted audio"},
      {"{audio: {channelCount: 1, echoCancellation: false}}", "granted audio"},
      {"{video: true}", "NotAllowedError"},
      {"{audio: true, video: true}", "NotAllowedError"},
  };
  std::vector<std::string> got;
  Json frame;
  std::string visited;
  auto code = run([&](WindowProbe& probe) {
    for (const auto& c : own_page) got.push_back(must(probe, capture_script(c.constraints)).get<std::string>());
    frame = must(probe, R"(
      const got = new Promise((resolve) => window.addEventListener('message', (event) => resolve(event.data)));
      const frame = document.createElement('iframe');
      frame.src = ')" + other_origin.url("/listen.html") + R"(';
      document.body.appendChild(frame);
      return await got;)");
    // Another runtime's page in the window itself.
    ASSERT_TRUE(devirir_visit_in_main_window(runtime_visit_address(other_origin.url("/"), "t0k", "x"), "there"));
    const bool shown = probe.pump_until(
        [&] {
          const auto seen = other_origin.requests();
          return std::any_of(seen.begin(), seen.end(), [](const auto& r) { return r.target == "/loaded"; });
        },
        kLimit);
    ASSERT_TRUE(shown);
    visited = must(probe, capture_script("{audio: true}")).get<std::string>();
    probe.close();
  });
  ASSERT_TRUE(code) << code.error();
  EXPECT_EQ(*code, 0) << err_.str();
  ASSERT_EQ(got.size(), std::size(own_page));
  for (std::size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], own_page[i].want) << own_page[i].constraints;
  EXPECT_EQ(frame, "NotAllowedError") << "a frame of another origin";
  EXPECT_EQ(visited, "NotAllowedError") << "another runtime's page";
}

// Dictate in the window's message box records from the microphone (the
// web view's stand-in, whose tone the grammar hears as whatever fits) and
// sends it to the host until the person stops.
TEST_F(DesktopWindow, DictateRecordsFromTheMicrophoneAndSendsTheRecordingToTheHost) {
  auto speech = std::make_shared<qiv::ui::testing::SphinxSpeech>(std::vector<std::string>{"hello world"});
  speech_ = speech;
  auto chunks = [&] {
    const auto calls = host_calls();
    return std::count(calls.begin(), calls.end(), "dictation_chunk");
  };
  Json page = Json::object();
  std::chrono::steady_clock::duration recorded{};
  auto code = run([&](WindowProbe& probe) {
    const auto started = std::chrono::steady_clock::now();
    // The button answers once the page has set itself up; a recording's
    // start presses it at once.
    must(probe, R"(
      const button = document.getElementById('record');
      while (button.click(), button.getAttribute('aria-pressed') !== 'true') {
        await new Promise((resolve) => setTimeout(resolve, 20));
      }
      return true;)");
    const bool heard = probe.pump_until([&] { return chunks() >= 2 || web_process_ended_; }, kLimit);
    ASSERT_FALSE(web_process_ended_) << "the page can send nothing more";
    ASSERT_TRUE(heard) << "no recording reached the host: "
                       << must(probe, "return document.getElementById('dictation').textContent;");
    page = must(probe, R"(
      const button = document.getElementById('record');
      const pressed = button.getAttribute('aria-pressed');
      button.click();
      while (button.disabled || button.getAttribute('aria-pressed') !== 'false') {
        await new Promise((resolve) => setTimeout(resolve, 20));
      }
      return {pressed, line: document.getElementById('dictation').textContent};)");
    recorded = std::chrono::steady_clock::now() - started;
    probe.close();
  });
  ASSERT_TRUE(code) << code.error();
  EXPECT_EQ(*code, 0) << err_.str();
  EXPECT_EQ(page.value("pressed", ""), "true") << page.dump();
  EXPECT_EQ(page.value("line", "?"), "") << page.dump();

  std::vector<std::string> dictation;
  for (const auto& call : host_calls()) {
    if (call.starts_with("dictation_") && (dictation.empty() || dictation.back() != call)) dictation.push_back(call);
  }
  // The status is asked again while recording: only the order of the rest.
  std::erase(dictation, "dictation_status");
  ASSERT_GE(dictation.size(), 3u) << ::testing::PrintToString(dictation);
  EXPECT_EQ(dictation.front(), "dictation_begin");
  EXPECT_EQ(dictation.back(), "dictation_finish");
  EXPECT_EQ(std::count(dictation.begin(), dictation.end(), "dictation_cancel"), 0);
  // What was heard came as 16 kHz samples: at least the two chunks of a
  // block (4,096 samples) each seen before the stop, and no more than the
  // time it ran gives at that rate.
  ASSERT_FALSE(speech->transcriptions().empty());
  const auto most = static_cast<std::size_t>(16'000 * std::chrono::duration<double>(recorded).count());
  EXPECT_GE(speech->transcriptions().back(), 8'192u);
  EXPECT_LE(speech->transcriptions().back(), most);
}

TEST(RuntimeVisitAddress, CarriesTheTokenAsKeptAndTheItemPercentEncoded) {
  const struct {
    const char* base;
    const char* token;
    const char* item;
    const char* want;
  } cases[] = {
      {"https://studio:7777", "t0k", "a b/c~", "https://studio:7777/?token=t0k#item=a%20b%2Fc~"},
      {"https://studio/", "t", "", "https://studio/?token=t#item="},
      {"http://10.0.0.2:80//", "a+b/c", "run-1.x_y", "http://10.0.0.2:80/?token=a+b/c#item=run-1.x_y"},
      {"https://s", "t", "\xc3\xa9#%?", "https://s/?token=t#item=%C3%A9%23%25%3F"},
  };
  for (const auto& c : cases) EXPECT_EQ(runtime_visit_address(c.base, c.token, c.item), c.want) << c.item;
}

TEST_F(DesktopWindow, AHostThatCannotOpenIsSaidAsAnErrorAndEndsWithOne) {
  qiv::ui::testing::HostFixture fixture;
  fixture.rebuild_engine({}, "gone");
  HostOptions options;
  options.engine = fixture.next_engine();
  bool window_shown = false;
  auto code = run([&](WindowProbe&) { window_shown = true; }, std::move(options));
  ASSERT_TRUE(code) << code.error();
  EXPECT_EQ(*code, 1);
  EXPECT_EQ(err_.str(), "error: no session matches `gone`\n");
  EXPECT_FALSE(window_shown);
}

// The window at start on another computer's runtime (--connect): the page of
// that runtime once it answered its greeting, else the error page.
class RemoteWindow : public DesktopWindow {
 protected:
  // The window opened by remote_visit_page, `look` run once its first page
  // has loaded; the exit code.
  std::expected<int, UiError> start(const std::string& address, const std::string& token,
                                    std::function<void(WindowProbe&)> look) {
    ShellEnv env = [](std::string_view name) -> std::optional<std::string> {
      if (name == "QIV_DEVIRIR_DEV_HOME") return std::string();
      return std::nullopt;
    };
    AppContext context = build_app_context(AppIdentity{.id = "dev.dulsa.devirir", .name = "qiv-desktop", .version = "0"});
    adjust_main_windows(context, env);
    WindowHooks hooks;
    hooks.page_loaded = std::move(look);
    return remote_visit_page(
        address, token, [&](const std::string& window) { return run_remote_visit_window(window, context, env, hooks); },
        err_);
  }
};

TEST_F(RemoteWindow, AnAnsweringRuntimeOpensOnItsVisitAddressWithTheTokenAndNoFragment) {
  qiv::testing::FakeHttpServer other_runtime;
  other_runtime.on("POST", "/rpc", [](const qiv::testing::RecordedRequest&) {
    return qiv::testing::Reply::whole(200, R"({"ok":true,"result":{}})", {{"Content-Type", "application/json"}});
  });
  other_runtime.on("GET", "/", [](const qiv::testing::RecordedRequest&) {
    return qiv::testing::Reply::whole(200, "<!doctype html><title>Studio</title><p>there</p>",
                                      {{"Content-Type", "text/html; charset=utf-8"}});
  });
  std::string shown_at;
  Json there;
  auto code = start(other_runtime.url("/"), "t0k", [&](WindowProbe& probe) {
    shown_at = probe.uri();
    auto value = probe.run("return {title: document.title, bridge: typeof window.qiv_call};", kLimit);
    if (value) there = std::move(*value);
    probe.close();
  });
  ASSERT_TRUE(code) << code.error();
  EXPECT_EQ(*code, 0);
  EXPECT_EQ(shown_at, other_runtime.url("") + "/?token=t0k");
  EXPECT_EQ(there.value("title", ""), "Studio") << there.dump();
  EXPECT_EQ(there.value("bridge", ""), "undefined") << there.dump();
  const auto requests = other_runtime.requests();
  ASSERT_GE(requests.size(), 2u);
  EXPECT_EQ(requests[0].target, "/rpc");
  EXPECT_EQ(requests[0].header("Authorization"), "Bearer t0k");
  EXPECT_EQ(requests[1].target, "/?token=t0k");
  EXPECT_FALSE(std::filesystem::exists(dir_ / "opened.txt")) << "the browser was not asked";
}

TEST_F(RemoteWindow, ARuntimeThatDoesNotAnswerOpensTheErrorPageWithItsDetailsShownAsTyped) {
  qiv::testing::ClosedPort closed;
  const std::string address = closed.url("") + "/<studio>";
  std::string shown_at;
  Json page;
  auto code = start(address, "t0k", [&](WindowProbe& probe) {
    shown_at = probe.uri();
    auto value = probe.run(
        "return {title: document.querySelector('h2').textContent,"
        " details: [...document.querySelectorAll('details p')].map((p) => p.textContent)};",
        kLimit);
    if (value) page = std::move(*value);
    probe.close();
  });
  ASSERT_TRUE(code) << code.error();
  EXPECT_EQ(*code, 0);
  EXPECT_TRUE(shown_at.starts_with("data:text/html;charset=utf-8,")) << shown_at;
  EXPECT_EQ(page.value("title", ""), "QIV on the other computer isn't answering") << page.dump();
  ASSERT_EQ(page.value("details", Json::array()).size(), 2u) << page.dump();
  EXPECT_EQ(page["details"][0], address);
  EXPECT_TRUE(page["details"][1].get<std::string>().starts_with("cannot reach the QIV runtime at " + address + ": "))
      << page.dump();
  EXPECT_FALSE(std::filesystem::exists(dir_ / "opened.txt")) << "the browser was not asked";
}

}  // namespace
}  // namespace qiv::ui::shell
