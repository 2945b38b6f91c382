// The served program's resident memory as chat turns pile up: the built
// program with --serve on one allocator arena (MALLOC_ARENA_MAX=1), the
// mock model (every ask answered at once) and a fresh store, a page
// following /events, turns sent one after another over /rpc, each waited
// for to its `turn_finished`. VmRSS is read every 50 turns up to 3,000, and
// judged as read:
// - after 1,000 turns at most 1.05 times after 100;
// - flat: from 1,000 to 3,000 turns at most 0.25 KB a turn, end to end.
// One arena, since on several each arena's first turn adds its own step of
// working memory where its thread happens to land, and a growth of the
// program's own could pass as such a step.
// Prints every interval that grew by more than 512 KB, the figures and one
// verdict line (bench/verdict.hpp); exits 0 when both hold.
//
//   build/release/bench/qiv_bench_turn_memory
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "bench/verdict.hpp"
#include "qiv/testing/temp_dir.hpp"
#include "qiv/ui/serve/program_test_support.hpp"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace served = qiv::ui::served;

constexpr double kRatioTarget = 1.05;
constexpr double kKbPerTurnTarget = 0.25;
constexpr std::size_t kBaseline = 100;
constexpr std::size_t kMeasured = 1'000;
constexpr std::size_t kLast = 3'000;
constexpr std::size_t kInterval = 50;
// Growth shown interval by interval from this much on.
constexpr double kShownGrowthKb = 512;

// A page's /events stream: counts the turns it saw finish, keeping only the
// tail of what arrived so that the marker is found across reads.
class EventStream {
 public:
  explicit EventStream(const served::Address& at) : client_(at.port) {
    client_.send("GET /events HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(at.port) + "\r\nx-qiv-token: " +
                 at.token + "\r\n\r\n");
  }

  bool ready() { return client_.read_until(": ready\n\n").find(": ready\n\n") != std::string::npos; }

  // Waits until `count` turns have finished in all; false after `wait`
  // without a byte.
  bool finished(std::size_t count, std::chrono::milliseconds wait = 30s) {
    static constexpr std::string_view kMarker = "\"kind\":\"turn_finished\"";
    char buf[65536];
    while (finished_ < count) {
      pollfd p{client_.fd(), POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(wait.count())) <= 0) return false;
      const auto n = ::recv(client_.fd(), buf, sizeof buf, 0);
      if (n <= 0) return false;
      tail_.append(buf, static_cast<std::size_t>(n));
      for (auto at = tail_.find(kMarker); at != std::string::npos; at = tail_.find(kMarker, at + 1)) ++finished_;
      tail_.erase(0, tail_.size() > kMarker.size() ? tail_.size() - kMarker.size() + 1 : 0);
    }
    return true;
  }

 private:
  qiv::ui::testing::RawClient client_;
  std::string tail_;
  std::size_t finished_ = 0;
};

int run() {
  std::error_code ec;
  const fs::path tree = fs::read_symlink("/proc/self/exe", ec).parent_path().parent_path();
  if (ec) return 2;
  ::setenv("QIV_BINARY_DIR", tree.c_str(), 1);
  qiv::testing::TempDir dir;
  const fs::path script = dir.write("mock-script.json", "[]");
  served::Program program =
      served::start(dir.path(), "0",
                    {{"QIV_MOCK_SCRIPT", script.string()}, {"QIV_MOCK_DELAY_MS", "0"}, {"MALLOC_ARENA_MAX", "1"}});
  auto end = [&](int code) {
    ::kill(program.pid, SIGINT);
    ::waitpid(program.pid, nullptr, 0);
    return code;
  };
  const served::Address at = served::address_of(served::Program::read_line(program.out, 60s));
  if (at.port == 0) {
    std::printf("the served program gave no address: %s\n", served::Program::read_line(program.err, 1s).c_str());
    return end(2);
  }
  EventStream page(at);
  if (!page.ready()) {
    std::printf("the event stream did not open\n");
    return end(2);
  }

  // kb[i] is read after i * kInterval turns, from the baseline on.
  std::vector<double> kb;
  std::size_t sent = 0;
  const auto t0 = std::chrono::steady_clock::now();
  for (std::size_t checkpoint = kBaseline; checkpoint <= kLast; checkpoint += kInterval) {
    for (; sent < checkpoint; ++sent) {
      const qiv::Json answer = served::rpc(at, "send", qiv::Json{{"text", "turn " + std::to_string(sent)}});
      if (!answer.value("ok", false)) {
        std::printf("turn %zu was refused: %s\n", sent, answer.dump().c_str());
        return end(2);
      }
      if (!page.finished(sent + 1)) {
        std::printf("turn %zu did not finish\n", sent);
        return end(2);
      }
    }
    // What the turns' threads gave back settles first.
    std::this_thread::sleep_for(100ms);
    kb.push_back(static_cast<double>(qiv::ui::testing::resident_kb(program.pid)));
    if (checkpoint == kBaseline || checkpoint % 1'000 == 0) {
      std::printf("after %zu turns: %.0f KB resident (%.1f s)\n", checkpoint, kb.back(),
                  std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    }
  }
  const auto at_turn = [](std::size_t turns) { return (turns - kBaseline) / kInterval; };
  for (std::size_t i = 1; i < kb.size(); ++i) {
    const double grew = kb[i] - kb[i - 1];
    const std::size_t from = kBaseline + (i - 1) * kInterval;
    if (grew > kShownGrowthKb) std::printf("%+.1f MB from %zu to %zu turns\n", grew / 1024, from, from + kInterval);
  }
  const double base = kb[at_turn(kBaseline)];
  const double measured = kb[at_turn(kMeasured)];
  const double ratio = measured / base;
  const double per_turn = (kb.back() - measured) / static_cast<double>(kLast - kMeasured);
  std::printf("after %zu turns / after %zu: %.3fx (target <= %.2f); from %zu to %zu: %+.2f KB a turn (target <= %.2f); "
              "one arena\n",
              kMeasured, kBaseline, ratio, kRatioTarget, kMeasured, kLast, per_turn, kKbPerTurnTarget);
  const bool met = qiv::bench::print_verdict(
      "resident memory after 1,000 mock turns / after 100 (served program, one arena)",
      fmt::format("{:.3f}x, {:+.2f} KB a turn from 1,000 to 3,000 ({:.1f} MB after 100, {:.1f} MB after 1,000, {:.1f} "
                  "MB after 3,000)",
                  ratio, per_turn, base / 1024, measured / 1024, kb.back() / 1024),
      fmt::format("<= {:.2f}x, flat (<= {:.2f} KB a turn)", kRatioTarget, kKbPerTurnTarget),
      ratio <= kRatioTarget && per_turn <= kKbPerTurnTarget);
  return end(met ? 0 : 1);
}

}  // namespace

int main() { return run(); }
