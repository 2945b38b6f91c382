// The local HTTP server against its targets, in one run:
//   - GET /health with `wrk -t4 -c12`, every request on its own connection,
//     beside nginx serving a 30-byte file the same way on the same pinned
//     cores, the two taking turns over five rounds of a second and their
//     medians compared: at least half of nginx's requests per second, and
//     no errors; then the same with connections kept open: at least 0.7 of
//     nginx's;
//   - the built program started as `make run` starts it (`--serve --model
//     mock:demo` with the demo script, a fresh home of its own under HOME,
//     nothing pinned), from its start to an answered /health, beside
//     nginx's start to an answered file, 61 rounds, the one that starts
//     first taking turns: the median of the rounds' ratios at most 2.5
//     (their least and greatest printed); its resident memory once idle at
//     most 15 MB;
//   - the same start in a home of 1,000 projects, a chat each with two
//     turns, beside one in a fresh home, 31 rounds in turns: the median of
//     the ratios at most 1.1;
//   - one event published to the hub reaches 15 /events subscribers: p99 of
//     the time to the last subscriber at most 5 ms;
//   - from the start of the server to an answered /health: at most 100 ms;
//   - resident memory once idle: at most 50 MB.
// Needs Debian's wrk and nginx-light (scripts/install-deps); after the
// starts, the server runs on cores 2-3 (nginx too), wrk on cores 0-1 when
// the machine has four.
//
//   build/release/bench/qiv_bench_serve
#include <fcntl.h>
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
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "bench/interleaved.hpp"
#include "bench/verdict.hpp"
#include "qiv/core/records/project.hpp"
#include "qiv/runtime/session/session.hpp"
#include "qiv/store/projects.hpp"
#include "qiv/store/store.hpp"
#include "qiv/testing/subprocess.hpp"
#include "qiv/testing/temp_dir.hpp"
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

// One start of the built program as `make run` starts it, in `home` (its
// HOME; the program's home folder the default one under it, made by the
// start when it is new): milliseconds to its first answered /health, or a
// negative number, and, when `read_memory`, its resident memory in MB once
// idle. What it writes to its error stream goes to `errors`, shown when it
// did not answer.
struct ProgramStart {
  double ms = -1;
  double rss_mb = 0;
};

ProgramStart program_start_once(const fs::path& program, const fs::path& home, const fs::path& errors,
                                bool read_memory) {
  ProgramStart out;
  int pipe_ends[2];
  if (::pipe(pipe_ends) != 0) return out;
  const auto t0 = Clock::now();
  const pid_t served = ::fork();
  if (served == 0) {
    ::dup2(pipe_ends[1], 1);
    ::close(pipe_ends[0]);
    const int err = ::open(errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (err >= 0) ::dup2(err, 2);
    ::setenv("HOME", home.c_str(), 1);
    for (const char* name : {"QIV_DEVIRIR_HOME", "XDG_DATA_HOME", "QIV_PROVIDER", "QIV_MODEL"}) ::unsetenv(name);
    ::setenv("QIV_MOCK_SCRIPT", QIV_BENCH_DEMO_SCRIPT, 1);
    ::setenv("QIV_STOP_GRACE_SECS", "0", 1);
    ::execl(program.c_str(), "qiv-desktop", "--serve", "--model", "mock:demo", static_cast<char*>(nullptr));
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
  if (read_memory && out.ms > 0) {
    std::this_thread::sleep_for(1s);
    out.rss_mb = static_cast<double>(qiv::ui::testing::resident_kb(served)) / 1024.0;
  }
  stop(served, SIGINT);
  ::close(pipe_ends[0]);
  if (out.ms <= 0) {
    const std::string said = qiv::testing::read_file(errors);
    std::fprintf(stderr, "serve: a start in %s did not answer /health (its first line: \"%s\"); it wrote: %s\n",
                 home.c_str(), line.c_str(), said.c_str());
  }
  return out;
}

fs::path built_program() {
  std::error_code ec;
  const auto program = fs::read_symlink("/proc/self/exe", ec).parent_path().parent_path() / "app/qiv-desktop";
  return ec ? fs::path() : program;
}

// The built program as a person starts it (above), from its start to its
// first answered /health, beside nginx's start to its first answered file,
// and the program's resident memory once idle. One start of either is a
// few milliseconds, where a busy moment of the machine is as long, and
// nginx's own start went from 4.4 to 11.6 ms between runs: the two take
// turns over many rounds and the median of the rounds' ratios is held to
// the goal.
bool program_start(qiv::testing::TempDir& dir, int nginx_port) {
  constexpr int kRounds = 61;
  // Resident memory is read once idle, a second after the start, in every
  // tenth round: seven readings.
  constexpr int kMemoryEvery = 10;
  const fs::path program = built_program();
  if (program.empty()) return false;
  std::vector<double> rss;
  int starts = 0;
  // A start right after the other's finds the machine as the other left it
  // (its files in the page cache, a core just freed): the one that goes
  // first takes turns.
  const auto cost = qiv::bench::interleaved_seconds(
      [&] {
        const int n = starts++;
        const auto started = program_start_once(program, dir / ("serve-home-" + std::to_string(n)),
                                                dir / "serve.err", n % kMemoryEvery == 0);
        if (n % kMemoryEvery == 0) rss.push_back(started.rss_mb);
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
  std::printf("--serve idle resident memory: %.1f MB (median of %zu starts; target <= 15)\n", rss_mb, rss.size());
  const bool start_met = print_verdict("--serve start to /health / nginx's start",
                                       fmt::format("{:.2f}x ({:.2f}-{:.2f}, median of {} rounds; {:.1f} ms / {:.1f} ms)",
                                                   ratio, cost->low, cost->high, kRounds, ours_ms, theirs_ms),
                                       "<= 2.5x", ratio <= 2.5);
  const bool memory_met = print_verdict("--serve resident memory once idle",
                                        fmt::format("{:.1f} MB (median of {} starts)", rss_mb, rss.size()), "<= 15 MB",
                                        rss_mb <= 15);
  return start_met && memory_met;
}

// A home of `projects` projects, each with a chat of two turns, as the
// program keeps them (its store in the default home folder under `home`);
// an error's text when it could not be made.
std::optional<std::string> fill_home(const fs::path& home, int projects) {
  const fs::path folder = home / ".local/share/dev.dulsa.devirir";
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return "the home folder " + folder.string() + ": " + ec.message();
  auto store = qiv::store::store_open(folder);
  if (!store) return "the store: " + store.error().message;
  for (int i = 0; i < projects; ++i) {
    const auto project = qiv::Project::make("Project " + std::to_string(i), "");
    if (auto put = qiv::store::store_project_put(**store, project); !put) return "a project: " + put.error().message;
    auto chat = qiv::runtime::session::session_record_insert(**store, "chat-" + std::to_string(i), project.id,
                                                             qiv::CarryPolicy{}, std::nullopt);
    if (!chat) return "a chat: " + chat.error().message();
    for (std::uint32_t turn = 0; turn < 2; ++turn) {
      auto made = qiv::Turn::make(chat->record.turn_count, "question " + std::to_string(turn));
      made.answer = "an answer of a few words to question " + std::to_string(turn);
      if (auto saved = qiv::runtime::session::session_turn_record_append(**store, *chat, std::move(made)); !saved)
        return "a turn: " + saved.error().message();
    }
  }
  return std::nullopt;
}

// The start in a home of 1,000 projects and chats beside one in a fresh
// home, in turns: the start reads only what it must, whatever the home
// holds.
bool start_beside_projects(qiv::testing::TempDir& dir) {
  constexpr int kProjects = 1'000;
  constexpr int kRounds = 31;
  constexpr double kGoal = 1.1;
  const std::string figure = "--serve start in a home of 1,000 projects and chats / in a fresh home";
  const std::string goal = fmt::format("<= {:.1f}x", kGoal);
  const fs::path program = built_program();
  if (program.empty()) return print_verdict(figure, "the program was not found", goal, false);
  const fs::path full = dir / "full-home";
  if (auto failed = fill_home(full, kProjects)) {
    std::fprintf(stderr, "serve: a home of %d projects could not be made: %s\n", kProjects, failed->c_str());
    return print_verdict(figure, "its home could not be made", goal, false);
  }
  // The first start in it settles what a first start does (the model it
  // remembers, the folders it makes); it is not counted.
  (void)program_start_once(program, full, dir / "full.err", false);
  int fresh = 0;
  const auto cost = qiv::bench::interleaved_seconds(
      [&] { return program_start_once(program, full, dir / "full.err", false).ms / 1e3; },
      [&] {
        return program_start_once(program, dir / ("fresh-home-" + std::to_string(fresh++)), dir / "fresh.err", false)
                   .ms /
               1e3;
      },
      kRounds);
  if (!cost) return print_verdict(figure, "a start did not answer", goal, false);
  const std::string now = fmt::format("{:.2f}x ({:.2f}-{:.2f}, median of {} rounds; {:.1f} ms / {:.1f} ms)",
                                      cost->ratio, cost->low, cost->high, kRounds, cost->top_seconds * 1e3,
                                      cost->bottom_seconds * 1e3);
  std::printf("%s: %s (target %s)\n", figure.c_str(), now.c_str(), goal.c_str());
  return print_verdict(figure, now, goal, cost->ratio <= kGoal);
}

struct Bench : qiv::ui::testing::ServedHost {};

}  // namespace

int main() {
  bool ok = true;
  // The program's own start, as a person starts it, beside nginx's, and in
  // a full home beside a fresh one: before anything is pinned.
  qiv::testing::TempDir dir;
  dir.write("www/health.txt", std::string(30, 'x'));
  // Below the kernel's ephemeral ports (32768 and up): a port among them may
  // be the local end of a connection of this bench, and nginx then cannot bind it.
  const int nginx_port = 20000 + static_cast<int>(::getpid() % 12000);
  ok &= program_start(dir, nginx_port);
  ok &= start_beside_projects(dir);

  const bool four_cores = std::thread::hardware_concurrency() >= 4;
  if (four_cores && !pin({2, 3})) std::perror("sched_setaffinity");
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
