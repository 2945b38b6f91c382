// Parsing and printing JSON with the program's own reader and writer
// (qiv::parse_json, qiv::print_json) beside the library's (nlohmann-json's
// parse and dump), on documents of about 1 MB and 20 MB: records of text,
// numbers, flags and nested lists, as the store holds them. Prints each
// ratio, ours over the library's time, measured in the same run.
//
//   build/release/bench/qiv_bench_json
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>

#include "bench/per_run_reporter.hpp"
#include "qiv/core/json.hpp"

namespace {

using qiv::Json;

// A document of records until its compact text reaches `bytes`.
const std::string& document(std::size_t bytes) {
  static std::map<std::size_t, std::string> made;
  auto& text = made[bytes];
  if (!text.empty()) return text;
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
  text = qiv::print_json(records);
  return text;
}

constexpr std::size_t kSmall = 1u << 20;
constexpr std::size_t kLarge = 20u << 20;

void BM_ParseOurs(benchmark::State& state) {
  const auto& text = document(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    auto value = qiv::parse_json(text);
    if (!value) state.SkipWithError("the document did not parse");
    benchmark::DoNotOptimize(value);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void BM_ParseLibrary(benchmark::State& state) {
  const auto& text = document(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    auto value = Json::parse(text);
    benchmark::DoNotOptimize(value);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void BM_DumpOurs(benchmark::State& state) {
  const Json value = *qiv::parse_json(document(static_cast<std::size_t>(state.range(0))));
  for (auto _ : state) {
    auto text = qiv::print_json(value);
    benchmark::DoNotOptimize(text);
  }
}

void BM_DumpLibrary(benchmark::State& state) {
  const Json value = *qiv::parse_json(document(static_cast<std::size_t>(state.range(0))));
  for (auto _ : state) {
    auto text = value.dump();
    benchmark::DoNotOptimize(text);
  }
}

BENCHMARK(BM_ParseOurs)->Arg(kSmall)->Arg(kLarge)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ParseLibrary)->Arg(kSmall)->Arg(kLarge)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DumpOurs)->Arg(kSmall)->Arg(kLarge)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DumpLibrary)->Arg(kSmall)->Arg(kLarge)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  qiv::bench::PerRunReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  for (const char* what : {"Parse", "Dump"}) {
    for (const auto& [size, label] : {std::pair{kSmall, "1 MB"}, std::pair{kLarge, "20 MB"}}) {
      const std::string arg = "/" + std::to_string(size);
      const auto ratio = reporter.ratio(std::string("BM_") + what + "Ours" + arg, std::string("BM_") + what + "Library" + arg);
      if (ratio) std::printf("%s %s, ours / nlohmann-json: %.2f\n", what, label, *ratio);
    }
  }
  return 0;
}
