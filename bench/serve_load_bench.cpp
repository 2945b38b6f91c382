// The local HTTP server under idle and streaming load, in one run:
//   - GET /health with `wrk -t4 -c12` (keep-alive) alone and beside 500
//     connections that never send a request and 200 open /events streams
//     fed an event every 50 ms, the two taking turns over five rounds: the
//     median of the loaded runs' requests per second against that of the
//     runs alone, target >= 0.8, and no errors in any run;
//   - once every client has gone, no permit, stream place or connection is
//     left held.
// 200 streams need more places than the default 64; the bench gives 256.
// Needs Debian's wrk. Run by hand, not by the tests:
//
//   build/dev/bench/qiv_bench_serve_load
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench/interleaved.hpp"
#include "qiv/testing/subprocess.hpp"
#include "qiv/ui/host/test_support.hpp"
#include "qiv/ui/serve/serve_test_support.hpp"
#include "qiv/ui/serve/server.hpp"

namespace {

using namespace std::chrono_literals;
using qiv::ui::testing::RawClient;

constexpr int kIdle = 500;
constexpr int kStreams = 200;
constexpr const char* kSeconds = "3s";
constexpr int kRounds = 5;

struct WrkResult {
  double per_second = 0;
  bool errors = true;
  std::string text;
};

WrkResult wrk(const std::string& url) {
  qiv::testing::RunOptions options;
  options.timeout = 60s;
  auto r = qiv::testing::run_program("/usr/bin/wrk", {"-t4", "-c12", std::string("-d") + kSeconds, url}, options);
  WrkResult out;
  out.text = r.out + r.err;
  if (const auto at = r.out.find("Requests/sec:"); at != std::string::npos) out.per_second = std::stod(r.out.substr(at + 13));
  out.errors = r.exit_code != 0 || out.per_second <= 0 || r.out.find("Socket errors") != std::string::npos ||
               r.out.find("Non-2xx") != std::string::npos;
  return out;
}

struct Bench : qiv::ui::testing::ServedHost {};

void print_load(const char* when, const qiv::ui::ServerLoad& load) {
  std::printf("%s: %zu connections, %zu permits held, %zu streams\n", when, load.connections, load.permits, load.streams);
}

}  // namespace

int main() {
  Bench b;
  b.open();
  qiv::ui::ServeTimings timings;
  timings.stream_limit = 256;
  b.serve(qiv::ui::AccessMode::with_one_time_token(), timings);
  const std::string url = "http://127.0.0.1:" + std::to_string(b.port()) + "/health";
  bool ok = true;
  auto report = [&](const char* name, const WrkResult& r) {
    std::printf("/health %s: %.0f requests/s%s\n", name, r.per_second, r.errors ? ", with errors" : "");
    if (r.errors) std::printf("%s\n", r.text.c_str());
    ok &= !r.errors;
  };

  // The load: streams first (each waits for its head), then the silent
  // connections, so that all of them are open before the head deadline
  // closes the silent ones. Made for each loaded run and gone before the
  // next run alone.
  struct Load {
    std::vector<std::unique_ptr<RawClient>> streams;
    std::vector<std::unique_ptr<RawClient>> idle;
    std::atomic<bool> running{true};
    std::atomic<std::uint64_t> stream_bytes{0};
    std::thread publisher;
    std::thread reader;
    ~Load() {
      running.store(false);
      if (publisher.joinable()) publisher.join();
      if (reader.joinable()) reader.join();
    }
  };
  const auto loaded_run = [&](int round) -> std::optional<WrkResult> {
    Load load;
    for (int i = 0; i < kStreams; ++i) {
      load.streams.push_back(std::make_unique<RawClient>(b.port()));
      load.streams.back()->send("GET /events HTTP/1.1\r\n" + b.host_line() + "x-qiv-token: " +
                                b.server->access_mode().one_time_token + "\r\n\r\n");
      if (load.streams.back()->read_until(": ready\n\n").find(": ready\n\n") == std::string::npos) {
        std::printf("stream %d did not start\n", i);
        return std::nullopt;
      }
    }
    for (int i = 0; i < kIdle; ++i) load.idle.push_back(std::make_unique<RawClient>(b.port()));
    load.publisher = std::thread([&] {
      for (int n = 0; load.running.load(); ++n) {
        b.host->publish_event(qiv::Json{{"kind", "bench"}, {"n", n}});
        std::this_thread::sleep_for(50ms);
      }
    });
    load.reader = std::thread([&] {
      std::vector<pollfd> fds;
      for (const auto& s : load.streams) fds.push_back(pollfd{s->fd(), POLLIN, 0});
      char buf[65536];
      while (load.running.load()) {
        if (::poll(fds.data(), fds.size(), 50) <= 0) continue;
        for (auto& p : fds) {
          if (!(p.revents & POLLIN)) continue;
          const auto n = ::recv(p.fd, buf, sizeof buf, MSG_DONTWAIT);
          if (n > 0) load.stream_bytes += static_cast<std::uint64_t>(n);
        }
      }
    });
    qiv::ui::testing::eventually([&] { return b.server->load().connections >= kIdle + kStreams; }, 10s);
    if (round == 0) print_load("under load", b.server->load());
    WrkResult result = wrk(url);
    if (round == 0) print_load("after the loaded run", b.server->load());
    load.running.store(false);
    load.publisher.join();
    load.reader.join();
    report("beside 500 idle connections and 200 streams", result);
    std::printf("the streams read %llu bytes meanwhile\n", static_cast<unsigned long long>(load.stream_bytes.load()));
    return result;
  };

  // A run alone and one under load take turns, each going first in every
  // other round: on a busy machine a run alone went from 105,000 to 73,000
  // requests a second from one minute to the next, more than the load's own
  // difference, which a single run of each took for the load's. Of three
  // rounds, the runs alone of one bench spread from 70,000 to 110,000 while
  // the loaded ones held at 65,000-67,000: five rounds' medians.
  std::vector<double> alone, loaded;
  for (int round = 0; round < kRounds; ++round) {
    for (const bool load_turn : {round % 2 != 0, round % 2 == 0}) {
      if (load_turn) {
        const auto run = loaded_run(round);
        if (!run) return 1;
        loaded.push_back(run->per_second);
      } else {
        const WrkResult run = wrk(url);
        report("alone", run);
        alone.push_back(run.per_second);
      }
    }
  }
  const double alone_rate = qiv::bench::median(alone), loaded_rate = qiv::bench::median(loaded);
  const double ratio = alone_rate > 0 ? loaded_rate / alone_rate : 0;
  std::printf("ratio under load to alone: %.2f (medians of %d rounds in turn: %.0f / %.0f requests/s; target >= 0.8)\n",
              ratio, kRounds, loaded_rate, alone_rate);
  ok &= ratio >= 0.8;

  const bool released = qiv::ui::testing::eventually([&] {
    const auto load = b.server->load();
    return load.connections == 0 && load.permits == 0 && load.streams == 0;
  });
  print_load("once the clients have gone", b.server->load());
  std::printf("nothing left held: %s\n", released ? "yes" : "no");
  ok &= released;
  return ok ? 0 : 1;
}
