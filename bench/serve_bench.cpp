// The local HTTP server against its targets, in one run:
//   - GET /health with `wrk -t4 -c12`, every request on its own connection,
//     beside nginx serving a 30-byte file the same way on the same pinned
//     cores: at least half of nginx's requests per second, and no errors;
//   - one event published to the hub reaches 15 /events subscribers: p99 of
//     the time to the last subscriber at most 5 ms;
//   - from the start of the server to an answered /health: at most 100 ms;
//   - resident memory once idle: at most 50 MB.
// Needs Debian's wrk and nginx-light (scripts/install-deps); the server runs
// on cores 2-3 (nginx too), wrk on cores 0-1 when the machine has four.
//
//   build/release/bench/qiv_bench_serve
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <csignal>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "qiv/testing/subprocess.hpp"
#include "qiv/ui/host/test_support.hpp"
#include "qiv/ui/serve/serve_test_support.hpp"
#include "qiv/ui/serve/server.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

bool pin(std::initializer_list<int> cores) {
  cpu_set_t set;
  CPU_ZERO(&set);
  for (int c : cores) CPU_SET(c, &set);
  return ::sched_setaffinity(0, sizeof set, &set) == 0;
}

struct WrkResult {
  double per_second = 0;
  bool errors = true;
  std::string text;
};

WrkResult wrk(const std::string& url, bool pinned) {
  std::vector<std::string> args;
  std::string program = "/usr/bin/wrk";
  if (pinned) {
    program = "/usr/bin/taskset";
    args = {"-c", "0-1", "/usr/bin/wrk"};
  }
  for (const char* a : {"-t4", "-c12", "-d3s", "-H", "Connection: close"}) args.emplace_back(a);
  args.push_back(url);
  qiv::testing::RunOptions options;
  options.timeout = 60s;
  auto r = qiv::testing::run_program(program, args, options);
  WrkResult out;
  out.text = r.out + r.err;
  if (const auto at = r.out.find("Requests/sec:"); at != std::string::npos) out.per_second = std::stod(r.out.substr(at + 13));
  out.errors = r.exit_code != 0 || r.out.find("Socket errors") != std::string::npos ||
               r.out.find("Non-2xx") != std::string::npos;
  return out;
}

struct Bench : qiv::ui::testing::ServedHost {};

}  // namespace

int main() {
  const bool four_cores = std::thread::hardware_concurrency() >= 4;
  if (four_cores && !pin({2, 3})) std::perror("sched_setaffinity");
  bool ok = true;
  Bench b;
  b.open();

  // Start to a served /health.
  const auto t0 = Clock::now();
  b.serve(qiv::ui::AccessMode::with_one_time_token());
  std::string answer;
  while (qiv::ui::testing::status_of(answer) != "200 OK") answer = b.exchange("GET /health HTTP/1.1\r\n" + b.host_line() + "\r\n");
  const double start_ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  std::printf("start to a served /health: %.1f ms (target <= 100)\n", start_ms);
  ok &= start_ms <= 100;

  std::this_thread::sleep_for(500ms);
  const double rss_mb = static_cast<double>(qiv::ui::testing::resident_kb()) / 1024.0;
  std::printf("idle resident memory: %.1f MB (target <= 50)\n", rss_mb);
  ok &= rss_mb <= 50;

  // One event to 15 streams.
  {
    constexpr int kStreams = 15;
    constexpr int kEvents = 300;
    std::vector<std::unique_ptr<qiv::ui::testing::RawClient>> streams;
    for (int i = 0; i < kStreams; ++i) {
      streams.push_back(std::make_unique<qiv::ui::testing::RawClient>(b.port()));
      streams.back()->send("GET /events HTTP/1.1\r\n" + b.host_line() + "x-qiv-token: " +
                           b.server->access_mode().one_time_token + "\r\n\r\n");
      streams.back()->read_until(": ready\n\n");
    }
    std::vector<double> latencies;
    for (int e = 0; e < kEvents; ++e) {
      const std::string mark = "\"n\":" + std::to_string(e) + ",";
      const auto sent = Clock::now();
      b.host->publish_event(qiv::Json{{"kind", "bench"}, {"n", e}});
      for (auto& s : streams) s->read_until(mark);
      latencies.push_back(std::chrono::duration<double, std::milli>(Clock::now() - sent).count());
    }
    std::ranges::sort(latencies);
    const double p99 = latencies[latencies.size() * 99 / 100];
    std::printf("event to %d subscribers: p50 %.2f ms, p99 %.2f ms (target p99 <= 5)\n", kStreams,
                latencies[latencies.size() / 2], p99);
    ok &= p99 <= 5;
  }

  // Throughput beside nginx.
  qiv::testing::TempDir dir;
  dir.write("www/health.txt", std::string(30, 'x'));
  const int nginx_port = 20000 + static_cast<int>(::getpid() % 20000);
  dir.write("nginx.conf", "daemon off; master_process off; worker_processes 1; error_log stderr crit; pid " +
                              (dir / "nginx.pid").string() +
                              ";\nevents { worker_connections 1024; }\nhttp { access_log off; keepalive_timeout 0;"
                              " client_body_temp_path " + (dir / "tmp").string() + "; server { listen 127.0.0.1:" +
                              std::to_string(nginx_port) + "; root " + (dir / "www").string() + "; } }\n");
  const pid_t nginx = ::fork();
  if (nginx == 0) {
    const std::string conf = (dir / "nginx.conf").string();
    const std::string prefix = dir.path().string() + "/";
    ::execl("/usr/sbin/nginx", "nginx", "-p", prefix.c_str(), "-c", conf.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  std::this_thread::sleep_for(300ms);
  const auto theirs = wrk("http://127.0.0.1:" + std::to_string(nginx_port) + "/health.txt", four_cores);
  ::kill(nginx, SIGTERM);
  ::waitpid(nginx, nullptr, 0);
  const auto ours = wrk("http://127.0.0.1:" + std::to_string(b.port()) + "/health", four_cores);
  const double ratio = theirs.per_second > 0 ? ours.per_second / theirs.per_second : 0;
  std::printf("/health: %.0f requests/s, nginx %.0f requests/s, ratio %.2f (target >= 0.5)%s%s\n", ours.per_second,
              theirs.per_second, ratio, ours.errors ? ", errors in our run" : "", theirs.errors ? ", errors in nginx's run" : "");
  if (ours.errors || theirs.errors) std::printf("%s\n%s\n", ours.text.c_str(), theirs.text.c_str());
  ok &= ratio >= 0.5 && !ours.errors && !theirs.errors;
  return ok ? 0 : 1;
}
