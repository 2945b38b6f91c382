// A look at a window of 2,000 widgets through the Linux back end, against
// pyatspi's walk of the same tree in the same run: the look (the bounded
// walk, the element records and the look answer) stays within three times
// the second reader's time.
//
// The desktop is the tests' own (Xvfb, a session bus, the accessibility bus);
// the form app shows its 2,000 small buttons on screen at once. Rounds
// alternate which reader goes first, so a slow moment of the machine costs
// both; the verdict is the median of the rounds' ratios.
//
//   qiv_bench_computer_look [rounds]   (default 7)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench/interleaved.hpp"
#include "bench/verdict.hpp"
#include "qiv/computer/linux_back_end.hpp"
#include "qiv/computer/observe.hpp"
#include "qiv/computer/state.hpp"
#include "qiv/core/json.hpp"
#include "qiv/testing/test_desktop.hpp"

namespace {

using namespace std::chrono_literals;

constexpr int kWidgets = 2000;
constexpr double kGoal = 3.0;

int run(int rounds) {
  qiv::testing::TestDesktop desktop;
  if (!desktop.ok()) {
    std::fprintf(stderr, "computer_look_bench: %s\n", desktop.problem().c_str());
    return 2;
  }
  auto back_end = qiv::computer::linux_back_end();
  if (!back_end) {
    std::fprintf(stderr, "computer_look_bench: %s\n", back_end.error().c_str());
    return 2;
  }
  desktop.start({QIV_LOOK_BENCH_APP, "--widgets", std::to_string(kWidgets), "--size", "1400x1100"});
  const bool front = qiv::testing::eventually_across(
      [&] {
        auto apps = (*back_end)->list_apps();
        return apps && std::ranges::any_of(*apps, [](const auto& a) { return a.front && a.name == "qiv-form-app"; });
      },
      60s);
  if (!front) {
    std::fprintf(stderr, "computer_look_bench: the form app never came to the front\n");
    return 2;
  }

  qiv::computer::ComputerSettings settings;
  settings.back_end = *back_end;
  settings.on = true;
  auto state = qiv::computer::ComputerState::make(std::move(settings));
  state->lock()->holder = qiv::computer::Holder{"bench", std::chrono::steady_clock::now()};
  const qiv::computer::ComputerCaller caller{state, "bench", {}};

  const std::string script = QIV_LOOK_BENCH_READER;
  std::size_t elements = 0, nodes = 0;
  // Each side answers its seconds, or 0 when it failed (and says why).
  const auto look_once = [&]() -> double {
    const auto started = std::chrono::steady_clock::now();
    auto looked = qiv::computer::look(caller, "qiv-form-app");
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - started;
    if (!looked) {
      std::fprintf(stderr, "computer_look_bench: the look failed: %s\n", looked.error().text().c_str());
      return 0;
    }
    elements = state->lock()->looks_by_owner["bench"].elements.size();
    return took.count();
  };
  // The walk's own clock: the interpreter's start is not the tree's cost.
  const auto walk_once = [&]() -> double {
    auto walked = desktop.run({"/usr/bin/python3", script, "walk", "qiv-form-app"});
    auto figures = walked ? qiv::parse_json(*walked) : std::unexpected(qiv::JsonParseError{"no output"});
    if (!figures) {
      std::fprintf(stderr, "computer_look_bench: pyatspi's walk failed\n");
      return 0;
    }
    nodes = (*figures)["nodes"].get<std::size_t>();
    return (*figures)["seconds"].get<double>();
  };
  const auto cost = qiv::bench::interleaved_seconds(look_once, walk_once, rounds);
  if (!cost) return 2;
  const double look = cost->top_seconds, walk = cost->bottom_seconds;
  std::printf("look: %.3f s for %zu elements; pyatspi walk: %.3f s over %zu nodes (medians of %d rounds in turn)\n",
              look, elements, walk, nodes, rounds);
  if (elements < static_cast<std::size_t>(kWidgets)) {
    std::fprintf(stderr, "computer_look_bench: the look kept %zu elements, fewer than the %d widgets\n", elements,
                 kWidgets);
    return 2;
  }
  char now[128], goal[64];
  std::snprintf(now, sizeof now, "%.2fx pyatspi (%.2f-%.2f, median of %d rounds: %.3f s / %.3f s)", cost->ratio,
                cost->low, cost->high, rounds, look, walk);
  std::snprintf(goal, sizeof goal, "at most %.0fx pyatspi", kGoal);
  return qiv::bench::print_verdict("look at 2,000 widgets", now, goal, cost->ratio <= kGoal) ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 7;
  return run(rounds);
}
