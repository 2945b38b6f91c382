// Publishing through the host's page-event hub beside the same sends on a
// bare Broadcast, both with four subscribers, so the cost of the hub's layer
// (lock, numbering, the ring and the turn lists) shows as the ratio of the
// two. Both loops build each event as a publisher does and send turns of 500
// streamed pieces between a turn_started and a turn_finished. The run ends
// with the ratio and fails when the hub sends fewer than half as many events
// per second as the bare channel.
//
//   build/release/bench/qiv_bench_hub
#include <benchmark/benchmark.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "qiv/core/broadcast.hpp"
#include "qiv/core/json.hpp"
#include "qiv/ui/host/event_hub.hpp"
#include "bench/per_run_reporter.hpp"
#include "bench/verdict.hpp"

namespace {

using qiv::Json;
using qiv::ui::HostEvent;
using qiv::ui::HostEventHub;

constexpr int kSubscribers = 4;
constexpr std::size_t kTurnLength = 500;

// The n-th event of the stream: turns of streamed text.
Json make_event(std::size_t n) {
  const std::size_t at = n % (kTurnLength + 2);
  Json e = Json::object();
  e["kind"] = at == 0 ? "turn_started" : at == kTurnLength + 1 ? "turn_finished" : "text";
  e["session"] = "0b6c0f4e-6a55-4f0e-9a39-5f1f0b1d2c3e";
  e["text"] = "a streamed piece of the agent's answer";
  return e;
}

void BM_HubPublish(benchmark::State& state) {
  HostEventHub hub;
  std::vector<qiv::BroadcastReceiver<HostEvent>> subscribers;
  for (int i = 0; i < kSubscribers; ++i) subscribers.push_back(hub.subscribe());
  std::size_t n = 0;
  for (auto _ : state) hub.publish(make_event(n++));
  state.SetItemsProcessed(state.iterations());
}

void BM_BarePublish(benchmark::State& state) {
  qiv::Broadcast<HostEvent> channel(HostEventHub::kKept);
  std::vector<qiv::BroadcastReceiver<HostEvent>> subscribers;
  for (int i = 0; i < kSubscribers; ++i) subscribers.push_back(channel.subscribe());
  std::size_t n = 0;
  for (auto _ : state) channel.send(std::make_shared<const Json>(make_event(n++)));
  state.SetItemsProcessed(state.iterations());
}

}  // namespace

BENCHMARK(BM_HubPublish);
BENCHMARK(BM_BarePublish);

int main(int argc, char** argv) {
  // Events per second of the hub over those of the bare channel: the bare
  // channel's time per send over the hub's.
  const auto ratio = qiv::bench::run_for_ratio(argc, argv, "BM_BarePublish", "BM_HubPublish");
  if (!ratio) return 0;  // filtered out
  char now[32];
  std::snprintf(now, sizeof now, "%.2fx", *ratio);
  return qiv::bench::print_verdict("hub / bare broadcast", now, ">= 0.5x", *ratio >= 0.5) ? 0 : 1;
}
