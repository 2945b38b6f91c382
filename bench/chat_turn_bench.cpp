// A whole chat turn (the General conversation's turn over a real store, with
// a mock model that answers at once), one verdict line per figure:
//   - the syncs of one turn with the store on disk, counted at the system
//     call (every fdatasync and fsync of the process, SQLite's included;
//     target: at most 3);
//   - the time of one turn with the store on disk (target: at most 1.5 ms),
//     the least of 101 rounds of 10 turns taken in turns with the same turn
//     on tmpfs (/dev/shm), the rounds' median and tmpfs's least printed
//     beside it;
//   - a turn beside 1,000 other conversations against beside 10, on tmpfs:
//     the turn's own cost must not grow with the project's conversations
//     (target: at most 1.05 times, CPU time in rounds taken in turns);
//   - what one chat's resident memory is after 1,000 mock turns against
//     after 100, apart from SQLite's bounded page cache (target: at most
//     1.1 times), since a demo runs on the mock for days;
//   - a turn as the page sees it, served: from `send` over /rpc to its
//     turn_finished on /events, on the real host and engine with the store
//     on disk, in rounds taken in turns with the same host's turn in
//     process (`send` called on the host, turn_finished read off its hub),
//     the median of the rounds' ratios (target: at most 2 times the turn in
//     process); a served /health round trip printed beside it, and the
//     host's turn in process against the bare turn above, in rounds of
//     their own, for what the host's turn does beyond the harness's;
//   - the served turn of the program as the desktop builder makes it (its
//     prompts, skills, tool sources and views, a home folder on disk, the
//     mock model answering at once, served as --serve serves it), from
//     `send` over /rpc to its turn_finished on /events, in rounds taken in
//     turns with the bare turn of the harness above (target: at most 3
//     times the bare turn).
// Each project is filled, then its store opened afresh. Exits 0 when every
// target held. With "built" it measures the program's served turn alone,
// in ROUNDS rounds (101 unless given), for a profile of it.
//
//   build/release/bench/qiv_bench_chat_turn [built [ROUNDS]]

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <malloc.h>
#include <poll.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <unistd.h>

#include "app/builder.hpp"
#include "bench/interleaved.hpp"
#include "bench/verdict.hpp"
#include "qiv/core/wait.hpp"
#include "qiv/interact/turn/conversation.hpp"
#include "qiv/interact/turn/general_turn.hpp"
#include "qiv/model/mock.hpp"
#include "qiv/runtime/engine/engine.hpp"
#include "qiv/runtime/harness/store_services.hpp"
#include "qiv/runtime/session/session.hpp"
#include "qiv/store/projects.hpp"
#include "qiv/testing/sync_count.hpp"
#include "qiv/ui/dispatch/dispatcher.hpp"
#include "qiv/ui/host/event_hub.hpp"
#include "qiv/ui/app/host_options.hpp"
#include "qiv/ui/serve/serve_app.hpp"
#include "qiv/ui/serve/serve_test_support.hpp"
#include "qiv/ui/turns/chat_turn.hpp"

namespace {

using namespace qiv;
namespace fs = std::filesystem;

// A fresh folder below `base`, removed with the project.
struct Folder {
  explicit Folder(const fs::path& base) {
    std::string pattern = (base / "qiv-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    path = pattern;
  }
  ~Folder() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
  fs::path path;
};

// One project with `others` conversations of one turn each, and the chat
// whose turns are measured.
struct Chat {
  Chat(const fs::path& base, int others) : folder(base) {
    store = *store::store_open(folder.path / "store");
    project = Project::make("Site", "");
    project.workspace = (folder.path / "site").string();
    fs::create_directories(*project.workspace);
    if (!store::store_project_put(*store, project)) std::abort();
    for (int i = 0; i < others; ++i) {
      auto other = runtime::session::session_record_insert(*store, "other-" + std::to_string(i), project.id,
                                                            CarryPolicy{}, "mock:m1");
      if (!other) std::abort();
      Turn turn = Turn::make(0, "plan the launch " + std::to_string(i));
      turn.incomplete = false;
      turn.answer = "Planned.";
      if (!runtime::session::session_turn_record_append(*store, *other, std::move(turn))) std::abort();
    }
    // The fill's writes are no turn's: the store is closed (its log
    // checkpointed away) and opened again, so every project's measured turns
    // start from the same empty log.
    store.reset();
    store = *store::store_open(folder.path / "store");
    auto session = runtime::session::session_record_insert(*store, "chat", project.id, CarryPolicy{}, "mock:m1");
    if (!session) std::abort();
    conversation.store = store;
    conversation.session = std::move(*session);
    mock = std::make_shared<model::MockClient>(model::MockSetup{});
    conversation.models = runtime::ModelPair{mock, mock};
    deps.engine = std::make_shared<runtime::Engine>(store, runtime::EngineServices::of_store(store));
    deps.prompts.instructions = "You are General.";
    deps.services.research = std::make_shared<runtime::harness::StoreResearchStates>(store);
    deps.env = &env;
  }

  [[nodiscard]] bool turn() {
    auto control = interact::TurnControl::make();
    return interact::run_general_turn("What is six times seven?", conversation, *control, deps).outcome.has_value();
  }

  Folder folder;
  std::shared_ptr<store::Store> store;
  std::shared_ptr<model::MockClient> mock;
  Project project;
  interact::GeneralConversation conversation;
  model::MapEnvironment env{{"QIV_MOCK_DELAY_MS", "0"}, {"QIV_TRACE", "full"}};
  interact::GeneralTurnDeps deps;
};

// The process's resident memory in bytes.
double resident_bytes() {
  long pages = 0, resident = 0;
  std::FILE* statm = std::fopen("/proc/self/statm", "r");
  if (statm == nullptr) std::abort();
  const int read = std::fscanf(statm, "%ld %ld", &pages, &resident);
  std::fclose(statm);
  if (read != 2) std::abort();
  return static_cast<double>(resident) * static_cast<double>(::sysconf(_SC_PAGESIZE));
}

// What the process holds at one moment: resident, the heap in use and
// SQLite's share of it.
struct Held {
  double resident = 0;
  double heap = 0;
  double sqlite = 0;
  double mock_text = 0;  // the text of the requests the mock keeps
};

Held held_now(const model::MockClient& mock) {
  double text = 0;
  for (const auto& request : mock.requests()) {
    text += static_cast<double>(request.system.size());
    for (const auto& message : request.messages) text += static_cast<double>(message.content.size());
  }
  return {resident_bytes(), static_cast<double>(::mallinfo2().uordblks), static_cast<double>(sqlite3_memory_used()),
          text};
}

// Resident memory after 1,000 turns of one chat on the mock against after
// 100. What grows between them is SQLite's page cache filling up to its
// bound (the default cache_size, 2 MB) as the store grows; the heap apart
// from it, the mock's kept requests included, stays as it is. The target is
// therefore held by resident memory apart from SQLite's own, and the run goes
// on to 2,000 turns, where SQLite's share must have stopped growing.
struct Growth {
  double resident = 0;  // after 1,000 / after 100
  double apart_from_sqlite = 0;
  double sqlite_later = 0;  // SQLite's share after 2,000 / after 1,000
};

Growth resident_growth() {
  Chat chat("/dev/shm", 0);
  auto turns = [&](int count) {
    for (int i = 0; i < count; ++i)
      if (!chat.turn()) std::abort();
  };
  turns(100);
  const Held after_100 = held_now(*chat.mock);
  turns(900);
  const Held after_1000 = held_now(*chat.mock);
  turns(1000);
  const Held after_2000 = held_now(*chat.mock);
  constexpr double kMb = 1024.0 * 1024.0;
  std::printf("after 100 / 1,000 / 2,000 mock turns: resident %.1f / %.1f / %.1f MB, heap in use %.1f / %.1f / %.1f "
              "MB, of it SQLite's %.1f / %.1f / %.1f MB and the mock's kept requests' text %.2f / %.2f / %.2f MB\n",
              after_100.resident / kMb, after_1000.resident / kMb, after_2000.resident / kMb, after_100.heap / kMb,
              after_1000.heap / kMb, after_2000.heap / kMb, after_100.sqlite / kMb, after_1000.sqlite / kMb,
              after_2000.sqlite / kMb, after_100.mock_text / kMb, after_1000.mock_text / kMb,
              after_2000.mock_text / kMb);
  return {after_1000.resident / after_100.resident,
          (after_1000.resident - after_1000.sqlite) / (after_100.resident - after_100.sqlite),
          after_2000.sqlite / after_1000.sqlite};
}

// Prints the verdict line of one figure (bench/verdict.hpp) and answers
// whether it held: `now` says what was measured, `value` the figure held to
// `goal`.
bool verdict(const char* row, const std::string& now, double value, double goal) {
  char wanted[32];
  std::snprintf(wanted, sizeof wanted, "<= %.2f", goal);
  return qiv::bench::print_verdict(row, now, wanted, value <= goal);
}

std::string figure_text(const char* format, auto... values) {
  char text[160];
  std::snprintf(text, sizeof text, format, values...);
  return text;
}

// The syncs of each of `turns` turns of a chat on disk.
std::vector<double> syncs_per_turn(int turns) {
  Chat chat(fs::temp_directory_path(), 10);
  std::vector<double> counts;
  for (int i = 0; i < turns; ++i) {
    const long before = qiv::testing::syncs_so_far();
    if (!chat.turn()) std::abort();
    counts.push_back(static_cast<double>(qiv::testing::syncs_so_far() - before));
  }
  return counts;
}

// Wall-clock seconds of `calls` turns of `chat`, or 0 when one failed.
template <typename Turns>
double turn_seconds(Turns& chat, int calls) {
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < calls; ++i)
    if (!chat.turn()) return 0;
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// A served chat as the page reaches it: one connection kept open for its
// calls, as a browser keeps it, and its event stream.
struct StreamedTurns {
  StreamedTurns(std::uint16_t port, std::string token)
      : host_line("Host: 127.0.0.1:" + std::to_string(port) + "\r\n"), token(std::move(token)) {
    calls = std::make_unique<ui::testing::RawClient>(port);
    events = std::make_unique<ui::testing::RawClient>(port);
    events->send("GET /events HTTP/1.1\r\n" + host_line + "x-qiv-token: " + this->token + "\r\n\r\n");
    ready = events->read_until(": ready\n\n").find(": ready\n\n") != std::string::npos;
  }

  // One turn: `send` answered, then its turn_finished read off the stream.
  [[nodiscard]] bool turn() {
    const std::string body = R"({"method":"send","params":{"text":"What is six times seven?"}})";
    calls->send("POST /rpc HTTP/1.1\r\n" + host_line + "x-qiv-token: " + token +
                "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                "\r\n\r\n" + body);
    const std::string answer = calls->read_answer();
    if (ui::testing::status_of(answer) != "200 OK" || answer.find("\"started\":true") == std::string::npos) {
      std::printf("send was not started: %s\n", answer.c_str());
      std::fflush(stdout);
      return false;
    }
    return next_finished();
  }

  // One /health round trip on the kept connection.
  [[nodiscard]] bool health() {
    calls->send("GET /health HTTP/1.1\r\n" + host_line + "\r\n");
    return ui::testing::status_of(calls->read_answer()) == "200 OK";
  }

  // Reads the stream until the next turn_finished has come whole, and is
  // true only when that turn succeeded, as the in-process side counts only
  // a turn that did; what came after it stays for the next turn.
  bool next_finished() {
    static constexpr std::string_view kFinished = R"("kind":"turn_finished")";
    char buf[65536];
    for (;;) {
      if (const auto at = stream.find(kFinished); at != std::string::npos) {
        stream.erase(0, at);
        if (const auto end = stream.find("\n\n"); end != std::string::npos) {
          const std::string frame = stream.substr(0, end);
          stream.erase(0, end + 2);
          if (frame.find(R"("ok":true)") != std::string::npos) return true;
          std::printf("a served turn did not succeed: %s\n", frame.c_str());
          std::fflush(stdout);
          return false;
        }
      } else if (stream.size() > kFinished.size()) {
        // Only the tail can still hold the start of a mark.
        stream.erase(0, stream.size() - kFinished.size());
      }
      pollfd p{events->fd(), POLLIN, 0};
      const auto n = ::poll(&p, 1, 10'000) <= 0 ? 0 : ::recv(events->fd(), buf, sizeof buf, 0);
      if (n <= 0) {
        std::printf("no turn_finished came on the event stream\n");
        std::fflush(stdout);
        return false;
      }
      stream.append(buf, static_cast<std::size_t>(n));
    }
  }

  const std::string host_line;
  const std::string token;
  std::unique_ptr<ui::testing::RawClient> calls;
  std::unique_ptr<ui::testing::RawClient> events;
  std::string stream;
  bool ready = false;
};

// The chat calls and turns as the program gives them to its host.
ui::HostOptions chat_host_options() {
  ui::HostOptions options;
  options.dispatcher = ui::method_dispatcher();
  options.routes.begin_turn = ui::begin_chat_turn;
  return options;
}

// The host's first chat served on loopback, the calls and turns as the
// program gives them to its host.
struct ServedChat : ui::testing::ServedHost {
  ServedChat() {
    open(chat_host_options());
    serve(ui::AccessMode::with_one_time_token());
    client.emplace(port(), server->access_mode().one_time_token);
    ready = client->ready;
  }
  [[nodiscard]] bool turn() { return client->turn(); }
  [[nodiscard]] bool health() { return client->health(); }

  std::optional<StreamedTurns> client;
  bool ready = false;
};

// The interrupt that ends a served program, given by the bench once its
// turns are done.
class BenchInterrupts final : public ui::InterruptWatch {
 public:
  bool wait_next(std::stop_token stop) override {
    std::unique_lock lock(mutex_);
    if (!qiv::wait(cv_, lock, std::move(stop), [&] { return pending_ > 0; })) return false;
    --pending_;
    return true;
  }
  void interrupt() {
    {
      std::lock_guard lock(mutex_);
      ++pending_;
    }
    cv_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable_any cv_;
  int pending_ = 0;
};

// The program's own served runtime: the desktop application as the desktop
// builder makes it in a home folder on disk (its prompts, skills, tool
// sources and views), on the mock model answering at once, served as
// --serve serves it, and its first chat reached over loopback.
struct BuiltServedChat {
  BuiltServedChat() : home(fs::temp_directory_path()) {
    const fs::path script = home.path / "script.json";
    std::FILE* file = std::fopen(script.c_str(), "w");
    if (file == nullptr) std::abort();
    std::fputs(R"([{"content": "Forty-two."}])", file);
    std::fclose(file);
    ::setenv("QIV_MOCK_SCRIPT", script.c_str(), 1);
    ::setenv("QIV_MOCK_DELAY_MS", "0", 1);
    auto built = app::devirir_build(home.path / "home", ui::LaunchOptions{.model = "mock:demo",
                                                                          .project = std::nullopt,
                                                                          .extra = std::nullopt,
                                                                          .resume = false});
    if (!built) {
      std::printf("the desktop builder failed: %s\n", built.error().text().c_str());
      return;
    }
    app.emplace(std::move(*built));
    std::promise<std::string> line;
    auto opened = line.get_future();
    serving = std::jthread([this, line = std::move(line)](std::stop_token) mutable {
      bool told = false;
      const ui::ServeOutput output{.out =
                                       [&](std::string_view text) {
                                         if (!std::exchange(told, true)) line.set_value(std::string(text));
                                       },
                                   .err = [](std::string_view) {}};
      auto served = ui::http_serve_app(*app, "127.0.0.1:0", ui::desktop_host_options(*app), output, interrupts, "0");
      if (!served) std::printf("the desktop app was not served: %s\n", served.error().full_text().c_str());
      if (!told) line.set_value({});
    });
    // The line the program prints: http://127.0.0.1:<port>/?token=<token>.
    const std::string url = opened.get();
    const auto colon = url.rfind(':'), slash = url.find('/', colon), equals = url.find("?token=");
    if (colon == std::string::npos || slash == std::string::npos || equals == std::string::npos) return;
    const auto port = static_cast<std::uint16_t>(std::stoi(url.substr(colon + 1, slash - colon - 1)));
    client.emplace(port, url.substr(equals + 7));
    ready = client->ready;
  }
  ~BuiltServedChat() {
    client.reset();
    interrupts.interrupt();
    if (serving.joinable()) serving.join();
    ::unsetenv("QIV_MOCK_SCRIPT");
    ::unsetenv("QIV_MOCK_DELAY_MS");
  }
  [[nodiscard]] bool turn() { return client->turn(); }

  Folder home;
  std::optional<ui::DevirirApp> app;
  BenchInterrupts interrupts;
  std::jthread serving;
  std::optional<StreamedTurns> client;
  bool ready = false;
};

// The same host and chat unserved: `send` called in process and its
// turn_finished read off the host's event hub, so that what stands between
// the two is the serving alone (the call carried over HTTP, the events
// written to a stream and read back).
struct HostedChat : ui::testing::ServedHost {
  HostedChat() {
    open(chat_host_options());
    events.emplace(host->event_hub().subscribe());
  }

  [[nodiscard]] bool turn() {
    ui::CallStamp stamp;
    stamp.by = "local";
    stamp.person = true;
    auto answer = host->call("send", Json{{"text", "What is six times seven?"}}, stamp, {});
    if (!answer || !answer->value("started", false)) {
      std::printf("send was not started in process: %s\n", answer ? answer->dump().c_str() : answer.error().full_text().c_str());
      std::fflush(stdout);
      return false;
    }
    waiting_since.store(std::chrono::steady_clock::now().time_since_epoch().count());
    for (;;) {
      auto r = events->recv(stop.get_token());
      auto* event = std::get_if<ui::HostEvent>(&r);
      if (event == nullptr) {
        std::printf("no turn_finished came from the host's event hub within 10 s\n");
        return false;
      }
      if ((*event)->value("kind", "") == "turn_finished") {
        waiting_since.store(0);
        return (*event)->value("ok", false);
      }
    }
  }

  std::optional<BroadcastReceiver<ui::HostEvent>> events;
  std::stop_source stop;
  // When the wait for the running turn's turn_finished began (0: none), for
  // the watch that ends a wait of over 10 s as the served side's does; a
  // thread of its own, so the measured turns start none.
  std::atomic<std::chrono::steady_clock::rep> waiting_since{0};
  std::jthread watch{[this](std::stop_token ended) {
    while (qiv::sleep_for(std::chrono::milliseconds(100), ended)) {
      const auto since = waiting_since.load();
      const auto now = std::chrono::steady_clock::now().time_since_epoch().count();
      if (since != 0 && std::chrono::steady_clock::duration(now - since) > std::chrono::seconds(10)) {
        stop.request_stop();
      }
    }
  }};
};

// The program's served turn against the bare turn of the harness, in
// rounds taken in turns; false when it missed its target or a turn failed.
bool built_served_turn(int rounds) {
  Chat bare(fs::temp_directory_path(), 10);
  BuiltServedChat built;
  if (!built.ready) {
    std::printf("the program's served event stream did not open\n");
    return false;
  }
  constexpr int kCalls = 20;
  const auto cost = qiv::bench::interleaved_seconds([&] { return turn_seconds(built, kCalls) / kCalls; },
                                                    [&] { return turn_seconds(bare, kCalls) / kCalls; }, rounds);
  if (!cost) {
    std::printf("a served turn of the program or a bare turn failed\n");
    return false;
  }
  std::printf("the program's served turn, send over /rpc to turn_finished on /events / the bare turn of the harness: "
              "%.2fx (%.2f-%.2f, median of %d rounds of %d: %.2f ms / %.2f ms, store on disk)\n",
              cost->ratio, cost->low, cost->high, rounds, kCalls, cost->top_seconds * 1e3,
              cost->bottom_seconds * 1e3);
  return verdict("the served turn of the program as the desktop builds it / the bare turn",
                 figure_text("%.2fx (%.2f-%.2f; %.2f ms / %.2f ms)", cost->ratio, cost->low, cost->high,
                             cost->top_seconds * 1e3, cost->bottom_seconds * 1e3),
                 cost->ratio, 3.0);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::string_view(argv[1]) == "built") return built_served_turn(argc > 2 ? std::atoi(argv[2]) : 101) ? 0 : 1;
  bool ok = true;

  const std::vector<double> syncs = syncs_per_turn(200);
  double sum = 0;
  for (double c : syncs) sum += c;
  const double mean = sum / static_cast<double>(syncs.size());
  std::printf("syncs of a chat turn on disk over %zu turns: mean %.2f, median %.0f, min %.0f, max %.0f\n",
              syncs.size(), mean, qiv::bench::median(syncs), std::ranges::min(syncs), std::ranges::max(syncs));
  if (std::ranges::max(syncs) == 0) {
    std::printf("no sync was counted: the counter does not stand in the sync path\n");
    ok = false;
  }
  ok &= verdict("fdatasyncs a chat turn",
                figure_text("%.2f (mean of %zu turns, max %.0f)", mean, syncs.size(), std::ranges::max(syncs)), mean,
                3.0);

  {
    // The goal is the turn's own time, which the machine's other load (the
    // CPU taken from the bench, a sync waiting behind another process's
    // writes) only adds to: the least of many short rounds is the floor it
    // is about, where a median of few long rounds follows the load of the
    // moment. The median stays beside it.
    Chat on_disk(fs::temp_directory_path(), 10);
    Chat on_tmpfs("/dev/shm", 10);
    constexpr int kRounds = 101;
    constexpr int kCalls = 10;
    const auto cost = qiv::bench::interleaved_seconds([&] { return turn_seconds(on_disk, kCalls) / kCalls; },
                                                      [&] { return turn_seconds(on_tmpfs, kCalls) / kCalls; }, kRounds);
    if (!cost) std::abort();
    const double disk_ms = cost->top_least_seconds * 1e3, tmpfs_ms = cost->bottom_least_seconds * 1e3;
    std::printf("a chat turn with the store on disk / on tmpfs: least %.2f ms / %.2f ms, median %.2f ms / %.2f ms (of "
                "%d rounds of %d turns; a round's ratio %.2f-%.2f)\n",
                disk_ms, tmpfs_ms, cost->top_seconds * 1e3, cost->bottom_seconds * 1e3, kRounds, kCalls, cost->low,
                cost->high);
    ok &= verdict("a chat turn in process with a zero-latency mock, store on disk",
                  figure_text("%.2f ms (least of %d rounds of %d turns; median %.2f ms; on tmpfs %.2f ms least)",
                              disk_ms, kRounds, kCalls, cost->top_seconds * 1e3, tmpfs_ms),
                  disk_ms, 1.5);
  }

  {
    Chat beside_1000("/dev/shm", 1000);
    Chat beside_10("/dev/shm", 10);
    constexpr int kRounds = 41;
    constexpr int kCalls = 20;
    auto turn_of = [](Chat& chat) {
      return [&chat] {
        if (!chat.turn()) std::abort();
      };
    };
    const auto cost = qiv::bench::interleaved_cpu_cost(turn_of(beside_1000), turn_of(beside_10), kRounds, kCalls);
    std::printf("a chat turn beside 1,000 conversations / beside 10: CPU time %.3f ms / %.3f ms (medians of %d rounds "
                "of %d, store on tmpfs)\n",
                cost.top_seconds * 1e3, cost.bottom_seconds * 1e3, kRounds, kCalls);
    ok &= verdict("a chat turn beside 1,000 conversations / beside 10",
                  figure_text("%.2fx (median of %d rounds)", cost.ratio, kRounds), cost.ratio, 1.05);
  }

  {
    Chat bare(fs::temp_directory_path(), 10);
    HostedChat in_process;
    ServedChat served;
    if (!served.ready) {
      std::printf("the served event stream did not open\n");
      return 1;
    }
    constexpr int kRounds = 21;
    constexpr int kCalls = 20;
    const auto cost = qiv::bench::interleaved_seconds([&] { return turn_seconds(served, kCalls) / kCalls; },
                                                      [&] { return turn_seconds(in_process, kCalls) / kCalls; }, kRounds);
    // What the host's turn does beyond the harness's own (the chat's
    // tools, memories and skills, the page's events, the view measured
    // again for the page), for scale: the bare turn of the bench above.
    const auto host_cost = qiv::bench::interleaved_seconds(
        [&] { return turn_seconds(in_process, kCalls) / kCalls; }, [&] { return turn_seconds(bare, kCalls) / kCalls; },
        kRounds);
    if (!cost || !host_cost) {
      std::printf("a served or in-process turn failed\n");
      return 1;
    }
    // A /health round trip on the same connection, for scale: what serving
    // a call costs at all.
    const auto health_start = std::chrono::steady_clock::now();
    for (int i = 0; i < 200; ++i)
      if (!served.health()) return 1;
    const double health_ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - health_start).count() / 200;
    const double served_ms = cost->top_seconds * 1e3, own_ms = cost->bottom_seconds * 1e3;
    const double bare_ms = host_cost->bottom_seconds * 1e3;
    std::printf("a served turn, send over /rpc to turn_finished on /events / the same turn of the host in process: "
                "%.2fx (%.2f-%.2f, median of %d rounds of %d: %.2f ms / %.2f ms, store on disk); a served /health "
                "%.3f ms\n",
                cost->ratio, cost->low, cost->high, kRounds, kCalls, served_ms, own_ms, health_ms);
    std::printf("the host's turn in process / the bare turn of the harness: %.2fx (%.2f-%.2f: %.2f ms / %.2f ms); the "
                "served turn is %.2fx the bare turn\n",
                host_cost->ratio, host_cost->low, host_cost->high, host_cost->top_seconds * 1e3, bare_ms,
                served_ms / bare_ms);
    ok &= verdict("a served turn, send to turn_finished / the host's turn in process",
                  figure_text("%.2fx (%.2f-%.2f; %.2f ms / %.2f ms; %.0fx a served /health; %.2fx the bare turn)",
                              cost->ratio, cost->low, cost->high, served_ms, own_ms, served_ms / health_ms,
                              served_ms / bare_ms),
                  cost->ratio, 2.0);
  }

  ok &= built_served_turn(21);

  const Growth growth = resident_growth();
  ok &= verdict("resident memory apart from SQLite's after 1,000 mock turns / after 100",
                figure_text("%.2fx (all of it %.2fx)", growth.apart_from_sqlite, growth.resident),
                growth.apart_from_sqlite, 1.1);
  ok &= verdict("SQLite's memory after 2,000 mock turns / after 1,000", figure_text("%.2fx", growth.sqlite_later),
                growth.sqlite_later, 1.1);
  return ok ? 0 : 1;
}
