// The served runtime around the server: start-up rules, Ctrl-C and the
// graceful stop, and the page's manifest.
#include <csignal>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "qiv/core/text.hpp"
#include "qiv/ui/devices/views/chat_results.hpp"
#include "qiv/ui/notify/notifier.hpp"
#include "qiv/ui/app/host_options.hpp"
#include "qiv/ui/host/host.hpp"
#include "qiv/ui/devices/mutations/mutation_apply.hpp"
#include "qiv/ui/serve/server.hpp"
#include "qiv/ui/serve/server_hub.hpp"

namespace qiv::ui {
using namespace std::chrono_literals;

HostEventHub& server_event_hub(Host& host) { return host.event_hub(); }

// ---- Ctrl-C ----

namespace {

// Counts stop signals over the whole process and only grows. Watches never reset it; each compares
// it with its own seen_.
std::atomic<std::uint64_t> g_interrupts{0};
std::mutex g_interrupt_mutex;
std::condition_variable_any g_interrupt_cv;

// Runs inside a signal handler, where little is allowed, so it does no more than add to the
// atomic.
void on_interrupt(int) { g_interrupts.fetch_add(1); }

// Ctrl-C, a service manager's stop and a closed terminal all ask for the
// same graceful stop.
constexpr std::array<int, 3> kStopSignals = {SIGINT, SIGTERM, SIGHUP};

// Takes over the stop signals for as long as it lives and gives the earlier handlers back at its
// end. Each wait_next uses up one signal, which lets the first begin the graceful stop and the
// next cut it short.
class ConsoleInterrupts final : public InterruptWatch {
 public:
  ConsoleInterrupts() {
    struct sigaction action {};
    action.sa_handler = on_interrupt;
    sigemptyset(&action.sa_mask);
    for (std::size_t i = 0; i < kStopSignals.size(); ++i) {
      // The old action is kept per signal, with a flag for whether the change worked, so the
      // destructor puts back only what was really replaced.
      registered_[i] = ::sigaction(kStopSignals[i], &action, &previous_[i]) == 0;
    }
    // Starts from the present count, so signals counted under an earlier watch do not end this
    // one's first wait.
    seen_ = g_interrupts.load();
  }
  ~ConsoleInterrupts() override {
    for (std::size_t i = 0; i < kStopSignals.size(); ++i) {
      if (registered_[i]) ::sigaction(kStopSignals[i], &previous_[i], nullptr);
    }
  }
  bool wait_next(std::stop_token stop) override {
    // Without a handler the wait ends at once and the stop begins.
    if (std::ranges::none_of(registered_, [](bool r) { return r; })) return true;
    // Waits for one signal more than the wait before. From seen_ 0, two quick signals bring the
    // count to 2: the first wait wants 1 and returns, and the second wants 2 and returns at once.
    ++seen_;
    // A signal handler may not lock or notify: look every 20 ms.
    while (g_interrupts.load() < seen_) {
      // A sleep cut off by the stop token ends the wait with false, which callers read as no
      // interrupt.
      if (!qiv::sleep_for(20ms, stop)) return false;
    }
    return true;
  }

 private:
  std::array<struct sigaction, kStopSignals.size()> previous_{};
  std::array<bool, kStopSignals.size()> registered_{};
  std::uint64_t seen_ = 0;
};

}  // namespace

std::unique_ptr<InterruptWatch> console_interrupts() { return std::make_unique<ConsoleInterrupts>(); }

std::chrono::seconds stop_grace_period(const std::optional<std::string>& value) {
  if (!value) return 25s;
  const auto parsed = parse_u64_plus(trim_unicode_whitespace(*value));
  // The bound keeps the cast to the signed seconds count from overflowing. Unset, unreadable and
  // too large values all fall back to 25 s, while "0" is a real setting that means no grace.
  if (!parsed || *parsed > static_cast<std::uint64_t>(std::chrono::seconds::max().count())) return 25s;
  return std::chrono::seconds(*parsed);
}

Json web_manifest(const UiInfo& page_config, std::string_view name) {
  Json icons = Json::array();
  // Without a logo the manifest carries an empty icons array and not a null.
  if (page_config.logo) icons.push_back(Json{{"src", *page_config.logo}, {"sizes", "any"}});
  return Json{{"name", name},
              {"short_name", name},
              {"start_url", "/"},
              {"scope", "/"},
              {"display", "standalone"},
              {"theme_color", page_config.accent.value_or("#ffffff")},
              {"background_color", "#ffffff"},
              {"icons", std::move(icons)}};
}

// ---- the served runtime ----

void stop_gracefully(Host& host, const ServeOutput& output, InterruptWatch& interrupts,
                     const std::optional<std::string>& grace_setting) {
  // The drain runs on one thread and the wait for a second interrupt on another, while this one
  // polls both and writes the messages. It returns only after both threads have ended, since they
  // use its locals by reference.
  const auto grace = stop_grace_period(grace_setting);
  output.err(fmt::format("stopping: letting work reach a safe point (up to {}s)", grace.count()));
  std::stop_source drain_stop;
  // -1 stands for a drain still running, so every StopOutcome must cast to zero or more.
  std::atomic<int> outcome{-1};
  std::jthread drain([&](std::stop_token) {
    outcome.store(static_cast<int>(host.stop(grace, drain_stop.get_token())));
  });
  std::stop_source second_stop;
  std::atomic<bool> second{false};
  std::jthread second_watch([&](std::stop_token) {
    if (interrupts.wait_next(second_stop.get_token())) second.store(true);
  });
  while (outcome.load() < 0 && !second.load()) std::this_thread::sleep_for(10ms);
  // The outcome is looked at again because the drain may finish just as the second interrupt
  // comes; then there is nothing left to cut short.
  if (second.load() && outcome.load() < 0) {
    output.err("stopping now");
    drain_stop.request_stop();
  } else if (outcome.load() == static_cast<int>(StopOutcome::grace_ran_out)) {
    output.err("stopping: some work did not reach a safe point in time");
  }
  // Must come before the join: the watch ignores its thread's own token, so without this it would
  // wait for an interrupt that may never come.
  second_stop.request_stop();
  second_watch.join();
  drain.join();
}

// The device routes' services: the numbered changes, and a chat's results
// read back as the chat view lists them.
static ClientServices client_services(const MutationServices& mutations) {
  ClientServices services = client_mutation_services(mutations);
  services.result_read = client_result_read;
  return services;
}

// Opens the host, applies the start-up refusals, starts the server and blocks until an interrupt
// or the end of the accept loop. Refusals and start errors come back as the error; once serving
// has begun, each way out returns success.
std::expected<void, UiError> http_serve(HostOptions options, ServeSettings settings, const ServeOutput& output,
                                        InterruptWatch& interrupts, std::optional<std::string> grace_setting,
                                        ServeTimings timings) {
  options.first_view_on_task = true;
  auto opened = Host::open(std::move(options), {});
  if (!opened) return std::unexpected(std::move(opened).error());
  auto host = opened->host;
  // Closes the host on every return below, refusals included. It is declared before the server, so
  // the server is destroyed first and the host is closed after it.
  struct Closer {
    std::shared_ptr<Host> host;
    ~Closer() { host->close(); }
  } closer{host};

  // Either the setting or a runtime that holds a Computer state refuses it.
  if (settings.access_file && (settings.computer_use || host->computer_use())) {
    return std::unexpected(
        ui_refusal("this app lets agents use the computer; a runtime other machines connect to must not "
                   "(QivBuilder::computer(false) when serving with tokens)"));
  }
  std::shared_ptr<AccessFile> store;
  if (settings.access_file) {
    store = std::make_shared<AccessFile>(*settings.access_file);
    // Entries that cannot be read end the start, while an empty list only warns, because tokens
    // may be created later.
    auto live = store->live_entries();
    if (!live) return std::unexpected(ui_refusal(live.error().full_text()));
    if (live->empty()) {
      output.err(fmt::format("no access tokens in {} yet: create one, or every client is refused",
                             settings.access_file->string()));
    }
  }
  // With saved access tokens, Web Push serves only the devices of live
  // entries and the relay half runs.
  if (store && host->notifier()) {
    host->notifier()->set_access(store);
    host->push_kick();
  }
  if (settings.account_pairing && !settings.access_file) {
    return std::unexpected(ui_refusal("account pairing needs saved access tokens"));
  }
  if (settings.address.starts_with("unix:") && !settings.access_file) {
    return std::unexpected(ui_refusal("a Unix socket serves with saved access tokens only"));
  }

  const MutationServices mutations{.model_rows = desktop_chat_services().model_rows};
  auto server = HttpServer::start(
      settings.address, HttpServer::Inputs{.host = host,
                                           .page = opened->page,
                                           .mode = store ? AccessMode::with_store(store) : AccessMode::with_one_time_token(),
                                           .entry_url = settings.entry_url,
                                           .timings = timings,
                                           .account_pairing = settings.account_pairing,
                                           .device = DeviceServices{.route_id = settings.route_id,
                                                                    .model_rows = desktop_chat_services().model_rows,
                                                                    .client = client_services(mutations)}});
  if (!server) return std::unexpected(server.error());
  // Printed only after the server has started, so whoever waits for this line can connect at once.
  output.out((*server)->open_line());

  // Serving until the first interrupt, or until the accept loop ends.
  std::stop_source waiting;
  std::atomic<bool> interrupted{false};
  std::jthread watch([&](std::stop_token) {
    if (interrupts.wait_next(waiting.get_token())) interrupted.store(true);
  });
  while (!interrupted.load() && !(*server)->ended()) std::this_thread::sleep_for(20ms);
  // Frees the watch when the accept loop ended by itself; otherwise the join would hang until a
  // signal.
  waiting.request_stop();
  watch.join();
  // Read after the join, so an interrupt that arrived at the last moment still gets the graceful
  // stop. Without one the server is stopped with no grace period.
  if (!interrupted.load()) {
    (*server)->stop();
    return {};
  }

  // Work drains first and the server stops after it, so connections still open are cut only once
  // the drain is over.
  stop_gracefully(*host, output, interrupts, grace_setting);
  (*server)->stop();
  return {};
}

}  // namespace qiv::ui
