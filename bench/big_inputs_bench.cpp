// The built program with --serve against big inputs, its peak resident
// memory (VmHWM) over the same program idle, each figure the median of five
// starts:
//   - one /rpc call of 32 MiB, a long text, which is served, and one of
//     sixteen million ones, which is refused: at most four times the body;
//   - a project process that writes 400 MB while a chat watches the
//     project's processes: at most 64 MB;
//   - web.fetch of a page announced at 600 MB, reached through a loopback
//     proxy of the bench (the person's proxy setting): at most 64 MB.
// The turns run on the mock model; no network is used. The figures are the
// release build's: under AddressSanitizer the allocator's quarantine keeps
// up to 256 MB of what was freed resident.
//
//   build/release/bench/qiv_bench_big_inputs
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/interleaved.hpp"
#include "bench/verdict.hpp"
#include "qiv/testing/eventually.hpp"
#include "qiv/testing/huge_page_server.hpp"
#include "qiv/testing/temp_dir.hpp"
#include "qiv/ui/serve/program_test_support.hpp"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace served = qiv::ui::served;
using qiv::Json;

constexpr int kRounds = 5;
constexpr std::size_t kBody = 32u << 20;
constexpr double kMiB = 1024.0 * 1024.0;

// The peak resident memory of a process, in bytes.
double peak_bytes(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmHWM:")) return std::stod(line.substr(6)) * 1024.0;
  }
  return 0;
}

// A served program in a home of its own, on the mock model with `script`.
struct Served {
  qiv::testing::TempDir home;
  served::Program program;
  served::Address at;
  double idle = 0;

  explicit Served(const Json& script, const served::Env& more = {}) {
    const auto path = home.write("script.json", script.dump());
    served::Env env = {{"QIV_MOCK_SCRIPT", path.string()}};
    env.insert(env.end(), more.begin(), more.end());
    program = served::start(home.path(), "0", env);
    at = served::address_of(served::Program::read_line(program.out, 60s));
    std::this_thread::sleep_for(1s);
    idle = peak_bytes(program.pid);
  }
  ~Served() {
    ::kill(program.pid, SIGINT);
    ::waitpid(program.pid, nullptr, 0);
    ::close(program.out);
    ::close(program.err);
  }
  double over_idle() const { return peak_bytes(program.pid) - idle; }

  // The page's reference to the project of the first chat.
  Json project_location() {
    const Json hello = served::rpc(at, "hello", Json::object()).value("result", Json::object());
    const Json& summary = hello.value("summary", Json::object());
    return Json{{"runtime", hello.value("runtime", "")},
                {"project", summary.value("project", Json::object()).value("id", "")},
                {"session", summary.value("session", Json::object()).value("id", "")}};
  }
  Json processes(const Json& location) {
    return served::rpc(at, "resource",
                       Json{{"ref", Json{{"location", location}, {"kind", "process"}, {"id", ""}}},
                            {"operation", Json{{"kind", "processes"}, {"input", nullptr}}}});
  }
};

// The answer's status line to one POST of `body` to /rpc.
std::string post(const served::Address& at, const std::string& body) {
  qiv::ui::testing::RawClient client(at.port);
  client.send("POST /rpc HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(at.port) + "\r\nx-qiv-token: " + at.token +
              "\r\nConnection: close\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
  return qiv::ui::testing::status_of(client.read_answer(120s));
}

// One call's body of 32 MiB at most: the envelope around `params`.
std::string call_body(const std::string& params) { return R"({"method":"hello","params":)" + params + "}"; }

double body_round() {
  Served s(Json::array());
  std::string ones = "[";
  while (ones.size() + 2 < kBody - 64) ones += "1,";
  ones.back() = ']';
  const std::string refused = post(s.at, call_body(ones));
  const std::string text = "\"" + std::string(kBody - 64, 't') + "\"";
  const std::string taken = post(s.at, call_body(text));
  if (refused != "413 Payload Too Large" || taken != "200 OK") {
    std::printf("32 MiB bodies: answered %s and %s\n", refused.c_str(), taken.c_str());
    return -1;
  }
  return s.over_idle();
}

double process_round() {
  const Json script = Json::array(
      {Json{{"content", "Starting."},
            {"tool_calls", Json::array({Json{{"name", "process.start"},
                                             {"arguments", Json{{"command", "head -c 400000000 /dev/zero | tr '\\0' x"}}}}})}},
       Json{{"content", "Started."}}});
  Served s(script);
  const Json location = s.project_location();
  s.processes(location);  // the chat now watches the project's processes
  served::rpc(s.at, "send", Json{{"text", "Run it"}});
  const bool ended = qiv::testing::eventually(
      [&] {
        const Json listed = s.processes(location).value("result", Json::array());
        return !listed.empty() && listed[0].value("state", "") == "exited";
      },
      300s);
  if (!ended) {
    std::printf("400 MB process output: the process did not end in time\n");
    return -1;
  }
  return s.over_idle();
}

double page_round() {
  qiv::testing::HugePageServer proxy;  // reached as the person's proxy
  const Json script = Json::array(
      {Json{{"content", "Reading."},
            {"tool_calls", Json::array({Json{{"name", "web.fetch"}, {"arguments", Json{{"url", "http://93.184.216.34/big"}}}}})}},
       Json{{"content", "Read."}}});
  Served s(script, {{"http_proxy", "127.0.0.1:" + std::to_string(proxy.port())}, {"no_proxy", ""}});
  served::rpc(s.at, "send", Json{{"text", "Read it"}});
  if (!qiv::testing::eventually([&] { return proxy.done(); }, 120s)) {
    std::printf("600 MB page: the fetch never let the page go\n");
    return -1;
  }
  std::this_thread::sleep_for(2s);  // the turn goes on with the page's text
  return s.over_idle();
}

bool row(const std::string& figure, double (*round)(), double goal_bytes, const std::string& goal) {
  std::vector<double> peaks;
  for (int i = 0; i < kRounds; ++i) {
    const double peak = round();
    if (peak < 0) return qiv::bench::print_verdict(figure, "a round failed", goal, false);
    peaks.push_back(peak);
  }
  const double median = qiv::bench::median(peaks);
  char now[160];
  std::snprintf(now, sizeof now, "%.0f MB over idle (%.0f-%.0f, median of %d starts)", median / kMiB,
                std::ranges::min(peaks) / kMiB, std::ranges::max(peaks) / kMiB, kRounds);
  return qiv::bench::print_verdict(figure, now, goal, median <= goal_bytes);
}

}  // namespace

int main() {
  std::error_code ec;
  const fs::path self = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return 2;
  // The program is found beside the bench, in the same build tree.
  ::setenv("QIV_BINARY_DIR", self.parent_path().parent_path().c_str(), 1);
  bool met = row("memory for one 32 MB JSON body with a token (served)", body_round, 4.0 * kBody,
                 "<= 4x the body");
  met &= row("a 400 MB process output (served)", process_round, 64 * kMiB, "<= 64 MB over idle");
  met &= row("a 600 MB web page read (served)", page_round, 64 * kMiB, "<= 64 MB over idle");
  return met ? 0 : 1;
}
