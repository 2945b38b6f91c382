// Parsing and printing JSON with the program's own reader and writer
// (qiv::parse_json, qiv::print_json) beside nlohmann-json's parse and dump,
// on documents of about 1 MB and 20 MB: records of text, numbers, flags and
// nested lists, as the store holds them. Each pair is timed in rounds taken
// in turns (the one that goes first alternating), on this thread's CPU time,
// and each figure is the median over the rounds of nlohmann-json's time over
// ours; goals: parsing at least 2.5 times as fast, printing at least 1.5
// times. A parse is timed from the text to the value and the value is freed
// outside the timed part: freeing costs the same whichever reader built it
// (the same type holding the same value), so it would only blur the ratio.
// Prints one verdict line per figure (bench/verdict.hpp) and exits 1 when
// any misses its goal.
//
//   build/release/bench/qiv_bench_json
#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "bench/interleaved.hpp"
#include "bench/verdict.hpp"
#include "qiv/core/json.hpp"

namespace {

using qiv::Json;

// A document of records until its compact text reaches `bytes`.
std::string document(std::size_t bytes) {
  Json records = Json::array();
  std::size_t size = 0;
  for (std::uint64_t i = 0; size < bytes; ++i) {
    Json r = Json::object();
    r["id"] = "t-" + std::to_string(i);
    r["title"] = "A task \u00e9crit with \"quotes\" and a line\nbreak, number " + std::to_string(i);
    r["attempts"] = i % 7;
    r["score"] = static_cast<double>(i) / 3.0;
    r["done"] = i % 2 == 0;
    r["tags"] = Json::array({"alpha", "beta", i});
    r["owner"] = Json::object({{"name", "writer"}, {"since_ms", 1'700'000'000'000ULL + i}});
    size += qiv::print_json(r).size() + 1;
    records.push_back(std::move(r));
  }
  return qiv::print_json(records);
}

// CPU seconds of one run of `work`, over `calls` runs. What each run makes
// is kept until all have run and freed after the last.
template <typename Work>
double seconds_per_run(Work& work, int calls) {
  std::vector<decltype(work())> made;
  made.reserve(static_cast<std::size_t>(calls));
  double spent = 0;
  for (int i = 0; i < calls; ++i) {
    const double start = qiv::bench::thread_cpu_seconds();
    made.push_back(work());
    spent += qiv::bench::thread_cpu_seconds() - start;
  }
  return spent / calls;
}

struct Spread {
  double median = 0;
  double low = 0;
  double high = 0;
  int rounds = 0;
};

// The library's time over ours, in `rounds` rounds of `calls` runs of each,
// after one run of each that is not counted.
template <typename Ours, typename Library>
Spread speedup(Ours ours, Library library, int rounds, int calls) {
  seconds_per_run(ours, 1);
  seconds_per_run(library, 1);
  std::vector<double> ratios;
  for (int round = 0; round < rounds; ++round) {
    double mine = 0;
    double theirs = 0;
    if (round % 2 == 0) {
      mine = seconds_per_run(ours, calls);
      theirs = seconds_per_run(library, calls);
    } else {
      theirs = seconds_per_run(library, calls);
      mine = seconds_per_run(ours, calls);
    }
    if (mine > 0) ratios.push_back(theirs / mine);
  }
  if (ratios.empty()) return {};
  return Spread{qiv::bench::median(ratios), *std::ranges::min_element(ratios), *std::ranges::max_element(ratios),
                rounds};
}

bool held(const std::string& figure, const Spread& s, double goal) {
  char now[128];
  std::snprintf(now, sizeof now, "%.2fx (%.2f-%.2f, median of %d rounds)", s.median, s.low, s.high, s.rounds);
  char wanted[32];
  std::snprintf(wanted, sizeof wanted, ">= %.1fx", goal);
  return qiv::bench::print_verdict(figure, now, wanted, s.median >= goal);
}

}  // namespace

int main() {
  struct Size {
    const char* label;
    std::size_t bytes;
    int rounds;
    int calls;
  };
  constexpr Size kSizes[] = {{"1 MB", 1u << 20, 21, 10}, {"20 MB", 20u << 20, 15, 1}};
  constexpr double kParseGoal = 2.5;
  constexpr double kPrintGoal = 1.5;
  bool all_held = true;
  for (const auto& size : kSizes) {
    const std::string text = document(size.bytes);
    const auto ours = qiv::parse_json(text);
    if (!ours || qiv::print_json(*ours) != text || qiv::print_json(Json::parse(text)) != text) {
      std::printf("the %s document does not read back the same through both readers\n", size.label);
      return 1;
    }
    const Spread parse = speedup([&] { return qiv::parse_json(text); }, [&] { return Json::parse(text); },
                                 size.rounds, size.calls);
    all_held &= held(std::string("JSON parse ") + size.label + ", beside nlohmann", parse, kParseGoal);
    const Json& value = *ours;
    const Spread dump = speedup([&] { return qiv::print_json(value); }, [&] { return value.dump(); }, size.rounds,
                                size.calls);
    all_held &= held(std::string("JSON dump ") + size.label + ", beside nlohmann", dump, kPrintGoal);
  }
  return all_held ? 0 : 1;
}
