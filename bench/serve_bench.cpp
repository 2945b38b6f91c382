// The local HTTP server against its targets, in one run:
//   - GET /health with `wrk -t4 -c12`, every request on its own connection,
//     beside nginx serving a 30-byte file the same way on the same pinned
//     cores, the two taking turns over five rounds of a second and their
//     medians compared: at least half of nginx's requests per second, and
//     no errors; then the same with connections kept open: at least 0.7 of
//     nginx's;
//   - the built program with --serve, from its start to an answered /health,
//     beside nginx's start to an answered file, 31 rounds, the one that
//     starts first taking turns: the median of the rounds' ratios at most
//     2.5 (their least and greatest printed); its resident memory once
//     idle at most 15 MB;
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

#include <fmt/format.h>

#include "bench/interleaved.hpp"
#include "bench/verdict.hpp"
#include "qiv/testing/subprocess.hpp"
#include "qiv/ui/host/test_support.hpp"
#include "qiv/ui/serve/serve_test_support.hpp"
#include "qiv/ui/serve/server.hpp"

namespace {

using namespace std::chrono_literals;
using qiv::bench::median;
using qiv::bench::print_verdict;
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

WrkResult wrk(const std::string& url, bool pinned, bool keep_alive) {
  std::vector<std::string> args;
  std::string program = "/usr/bin/wrk";
  if (pinned) {
    program = "/usr/bin/taskset";
    args = {"-c", "0-1", "/usr/bin/wrk"};
  }
  for (const char* a : {"-t4", "-c12", "-d1s"}) args.emplace_back(a);
  if (!keep_alive) args.insert(args.end(), {"-H", "Connection: close"});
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

// Whether GET `path` on the loopback port answers 200, within a second.
bool answers_200(std::uint16_t port, const std::string& path) {
  qiv::ui::testing::RawClient client(port);
  if (!client.connected()) return false;
  client.send("GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\nConnection: close\r\n\r\n");
  return qiv::ui::testing::status_of(client.read_until("\r\n", 1s)) == "200 OK";
}

// Milliseconds from `t0` until GET `path` answers 200 (polling), or a
// negative number after ten seconds.
double ms_until_200(Clock::time_point t0, std::uint16_t port, const std::string& path) {
  while (Clock::now() - t0 < 10s) {
    if (answers_200(port, path)) return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    std::this_thread::sleep_for(200us);
  }
  return -1;
}

// Starts nginx on `port` serving `dir`/www, keeping connections open or not.
pid_t start_nginx(qiv::testing::TempDir& dir, int port, bool keep_alive) {
  dir.write("nginx.conf", "daemon off; master_process off; worker_processes 1; error_log stderr crit; pid " +
                              (dir / "nginx.pid").string() +
                              ";\nevents { worker_connections 1024; }\nhttp { access_log off; keepalive_timeout " +
                              (keep_alive ? "65" : "0") + "; client_body_temp_path " + (dir / "tmp").string() +
                              "; server { listen 127.0.0.1:" + std::to_string(port) + "; root " +
                              (dir / "www").string() + "; } }\n");
  const pid_t nginx = ::fork();
  if (nginx == 0) {
    const std::string conf = (dir / "nginx.conf").string();
    const std::string prefix = dir.path().string() + "/";
    ::execl("/usr/sbin/nginx", "nginx", "-p", prefix.c_str(), "-c", conf.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  return nginx;
}

void stop(pid_t pid, int signal) {
  ::kill(pid, signal);
  ::waitpid(pid, nullptr, 0);
}

// One start of the built program with --serve in a new home (so each start
// also makes its store): milliseconds to its first answered /health, or a
// negative number, and its resident memory in MB once idle.
struct ProgramStart {
  double ms = -1;
  double rss_mb = 0;
};

ProgramStart program_start_once(qiv::testing::TempDir& dir, const fs::path& program, const std::string& home) {
  ProgramStart out;
  int pipe_ends[2];
  if (::pipe(pipe_ends) != 0) return out;
  const auto t0 = Clock::now();
  const pid_t served = ::fork();
  if (served == 0) {
    ::dup2(pipe_ends[1], 1);
    ::close(pipe_ends[0]);
    ::setenv("QIV_PROVIDER", "mock", 1);
    ::setenv("QIV_MOCK_SCRIPT", (dir / "mock-script.json").c_str(), 1);
    ::setenv("QIV_STOP_GRACE_SECS", "0", 1);
    ::execl(program.c_str(), "qiv-desktop", "--serve", "--store", home.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(pipe_ends[1]);
  // The first line names the address: http://127.0.0.1:PORT/...
  std::string line;
  char c = 0;
  while (::read(pipe_ends[0], &c, 1) == 1 && c != '\n') line += c;
  std::uint16_t port = 0;
  if (const auto at = line.find("127.0.0.1:"); at != std::string::npos)
    port = static_cast<std::uint16_t>(std::stoi(line.substr(at + 10)));
  out.ms = port ? ms_until_200(t0, port, "/health") : -1;
  std::this_thread::sleep_for(1s);
  out.rss_mb = static_cast<double>(qiv::ui::testing::resident_kb(served)) / 1024.0;
  stop(served, SIGINT);
  ::close(pipe_ends[0]);
  return out;
}

// The built program served with --serve: from the start of the process to
// its first answered /health, beside nginx's start to its first answered
// file, and the program's resident memory once idle. One start of either
// is a few milliseconds, where a busy moment of the machine is as long: the
// two take turns over several rounds and the median of the rounds' ratios
// is held to the goal.
bool program_start(qiv::testing::TempDir& dir, int nginx_port) {
  // Eleven rounds gave medians of 2.31x to 2.58x in four runs beside a
  // build against a goal of 2.5x: the verdict followed the run.
  constexpr int kRounds = 31;
  std::error_code ec;
  const auto program = fs::read_symlink("/proc/self/exe", ec).parent_path().parent_path() / "app/qiv-desktop";
  if (ec) return false;
  dir.write("mock-script.json", "[]");
  std::vector<double> rss;
  int starts = 0;
  // A start right after the other's finds the machine as the other left it
  // (its files in the page cache, a core just freed): the one that goes
  // first takes turns.
  const auto cost = qiv::bench::interleaved_seconds(
      [&] {
        const auto started =
            program_start_once(dir, program, (dir / ("serve-home-" + std::to_string(starts++))).string());
        rss.push_back(started.rss_mb);
        return started.ms / 1e3;
      },
      [&] {
        const auto n0 = Clock::now();
        const pid_t nginx = start_nginx(dir, nginx_port, false);
        const double nginx_ms = ms_until_200(n0, static_cast<std::uint16_t>(nginx_port), "/health.txt");
        stop(nginx, SIGTERM);
        return nginx_ms / 1e3;
      },
      kRounds);
  if (!cost) {
    std::printf("--serve start to /health: a start did not answer\n");
    print_verdict("--serve start to /health / nginx's start", "a start did not answer", "<= 2.5x", false);
    return false;
  }
  const double ours_ms = cost->top_seconds * 1e3, theirs_ms = cost->bottom_seconds * 1e3, rss_mb = median(rss);
  const double ratio = cost->ratio;
  std::printf("--serve start to /health / nginx's start: %.2fx (%.2f-%.2f, median of %d rounds: %.1f ms / %.1f ms; "
              "target <= 2.5)\n",
              ratio, cost->low, cost->high, kRounds, ours_ms, theirs_ms);
  std::printf("--serve idle resident memory: %.1f MB (target <= 15)\n", rss_mb);
  const bool start_met = print_verdict("--serve start to /health / nginx's start",
                                       fmt::format("{:.2f}x ({:.2f}-{:.2f}; {:.1f} ms / {:.1f} ms)", ratio, cost->low,
                                                   cost->high, ours_ms, theirs_ms),
                                       "<= 2.5x", ratio <= 2.5);
  const bool memory_met =
      print_verdict("--serve resident memory once idle", fmt::format("{:.1f} MB", rss_mb), "<= 15 MB", rss_mb <= 15);
  return start_met && memory_met;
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
  ok &= print_verdict("start to a served /health, in process", fmt::format("{:.1f} ms", start_ms), "<= 100 ms",
                      start_ms <= 100);

  std::this_thread::sleep_for(500ms);
  const double rss_mb = static_cast<double>(qiv::ui::testing::resident_kb()) / 1024.0;
  ok &= print_verdict("resident memory once idle, in process", fmt::format("{:.1f} MB", rss_mb), "<= 50 MB",
                      rss_mb <= 50);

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
    ok &= print_verdict(fmt::format("an event to {} streams, p99", kStreams),
                        fmt::format("{:.2f} ms (p50 {:.2f} ms)", p99, latencies[latencies.size() / 2]), "<= 5 ms",
                        p99 <= 5);
  }

  // The program's own start, beside nginx's.
  qiv::testing::TempDir dir;
  dir.write("www/health.txt", std::string(30, 'x'));
  // Below the kernel's ephemeral ports (32768 and up): a port among them may
  // be the local end of a connection of this bench, and nginx then cannot bind it.
  const int nginx_port = 20000 + static_cast<int>(::getpid() % 12000);
  ok &= program_start(dir, nginx_port);

  // Throughput beside nginx: each request on its own connection, then on
  // connections kept open (as far as each server keeps them). Both serve
  // at once and take turns over several one-second rounds, each going
  // first in every other one, and the medians are compared: nginx's figure
  // alone went from 25,000 to 43,000 requests a second between runs a
  // minute apart on a busy machine, more than either server's difference.
  constexpr int kRounds = 5;
  for (const bool keep_alive : {false, true}) {
    const pid_t nginx = start_nginx(dir, nginx_port, keep_alive);
    ms_until_200(Clock::now(), static_cast<std::uint16_t>(nginx_port), "/health.txt");
    const std::string their_url = "http://127.0.0.1:" + std::to_string(nginx_port) + "/health.txt";
    const std::string our_url = "http://127.0.0.1:" + std::to_string(b.port()) + "/health";
    std::vector<double> ours, theirs;
    bool our_errors = false, their_errors = false;
    std::string error_text;
    for (int round = 0; round < kRounds; ++round) {
      for (const bool our_turn : {round % 2 == 0, round % 2 != 0}) {
        const auto run = wrk(our_turn ? our_url : their_url, four_cores, keep_alive);
        (our_turn ? ours : theirs).push_back(run.per_second);
        if (run.errors) error_text += run.text + "\n";
        (our_turn ? our_errors : their_errors) |= run.errors;
      }
    }
    stop(nginx, SIGTERM);
    const double our_rate = median(ours), their_rate = median(theirs);
    const double ratio = their_rate > 0 ? our_rate / their_rate : 0;
    const double target = keep_alive ? 0.7 : 0.5;
    std::printf("/health (%s): %.0f requests/s (%.0f-%.0f), nginx %.0f requests/s (%.0f-%.0f), medians of %d, "
                "ratio %.2f (target >= %.1f)%s%s\n",
                keep_alive ? "connections kept" : "a connection each", our_rate, std::ranges::min(ours),
                std::ranges::max(ours), their_rate, std::ranges::min(theirs), std::ranges::max(theirs), kRounds,
                ratio, target, our_errors ? ", errors in our run" : "", their_errors ? ", errors in nginx's run" : "");
    if (our_errors || their_errors) std::printf("%s", error_text.c_str());
    ok &= print_verdict(std::string("/health, ") + (keep_alive ? "connections kept" : "a connection each") + " / nginx",
                        fmt::format("{:.2f}x{}", ratio, our_errors || their_errors ? ", with errors" : ""),
                        fmt::format(">= {:.1f}x", target), ratio >= target && !our_errors && !their_errors);
  }
  return ok ? 0 : 1;
}
