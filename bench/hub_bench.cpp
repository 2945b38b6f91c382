// Publishing through the host's page-event hub beside the same sends on a
// bare Broadcast, both with four subscribers, so the cost of the hub's layer
// (lock, numbering, the ring and the turn lists) shows as the ratio of the
// two. Both loops build each event as a publisher does and send turns of 500
// streamed pieces between a turn_started and a turn_finished. The two take
// turns over many rounds and their CPU time is compared round by round: run
// one after the other, a burst of the machine's other load fell on one side
// only, and the ratio swung from a third to nearly one between runs. The run
// ends with the median ratio and fails when the hub sends fewer than half as
// many events per second as the bare channel.
//
//   build/release/bench/qiv_bench_hub
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "bench/interleaved.hpp"
#include "bench/verdict.hpp"
#include "qiv/core/broadcast.hpp"
#include "qiv/core/json.hpp"
#include "qiv/ui/host/event_hub.hpp"

namespace {

using qiv::Json;
using qiv::ui::HostEvent;
using qiv::ui::HostEventHub;

constexpr int kSubscribers = 4;
constexpr std::size_t kTurnLength = 500;
// Enough sends a round that the hub's blocks are made and dropped in every
// round, as they are in a long session.
constexpr int kSendsPerCall = 20'000;
constexpr int kRounds = 21;

// The n-th event of the stream: turns of streamed text.
Json make_event(std::size_t n) {
  const std::size_t at = n % (kTurnLength + 2);
  Json e = Json::object();
  e["kind"] = at == 0 ? "turn_started" : at == kTurnLength + 1 ? "turn_finished" : "text";
  e["session"] = "0b6c0f4e-6a55-4f0e-9a39-5f1f0b1d2c3e";
  e["text"] = "a streamed piece of the agent's answer";
  return e;
}

}  // namespace

int main() {
  HostEventHub hub;
  std::vector<qiv::BroadcastReceiver<HostEvent>> hub_subscribers;
  for (int i = 0; i < kSubscribers; ++i) hub_subscribers.push_back(hub.subscribe());
  qiv::Broadcast<HostEvent> channel(HostEventHub::kKept);
  std::vector<qiv::BroadcastReceiver<HostEvent>> bare_subscribers;
  for (int i = 0; i < kSubscribers; ++i) bare_subscribers.push_back(channel.subscribe());

  std::size_t hub_n = 0;
  std::size_t bare_n = 0;
  const auto publish_hub = [&] {
    for (int i = 0; i < kSendsPerCall; ++i) hub.publish(make_event(hub_n++));
  };
  const auto publish_bare = [&] {
    for (int i = 0; i < kSendsPerCall; ++i) channel.send(std::make_shared<const Json>(make_event(bare_n++)));
  };
  // Both reach their steady state (a full ring, blocks made and dropped)
  // before anything is measured.
  for (int i = 0; i < 5; ++i) {
    publish_hub();
    publish_bare();
  }

  // Events per second of the hub over those of the bare channel: the bare
  // channel's time per send over the hub's.
  const auto cost = qiv::bench::interleaved_cpu_cost(publish_bare, publish_hub, kRounds, 1);
  std::printf("hub %.0f ns a send, bare broadcast %.0f ns (CPU time, medians of %d rounds of %d sends)\n",
              cost.bottom_seconds / kSendsPerCall * 1e9, cost.top_seconds / kSendsPerCall * 1e9, kRounds,
              kSendsPerCall);
  char now[64];
  std::snprintf(now, sizeof now, "%.2fx (%.2f-%.2f, median of %d rounds)", cost.ratio, cost.low, cost.high, kRounds);
  return qiv::bench::print_verdict("hub / bare broadcast", now, ">= 0.5x", cost.ratio >= 0.5) ? 0 : 1;
}
