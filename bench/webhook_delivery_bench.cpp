// A signed webhook delivery as the orchestrator takes it once the request is
// verified: the run started from the event and the delivery logged, for
// 10,000 deliveries of one endpoint in a row. Each run is then ended in the
// store, as its driver would end it, so that the pending-run limit never
// refuses; the clock moves 4 s a delivery, inside the hourly limits. The
// latency of the last 500 deliveries is compared with that of the first 500
// of a second endpoint, the two windows taken in alternation (real time), in
// rounds of 50 of each, each round's medians compared: what a delivery costs
// must not grow with the ones before it (target: the median of the rounds'
// ratios at most 1.5 times), and a delivery of the first 500 must take at
// most 2 ms: the least of the medians of their rounds of 10, the median of
// all 500 printed beside it. The program fails when a target is missed or a
// delivery is not admitted.
//
//   build/release/bench/qiv_bench_webhook_delivery [deliveries]
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "bench/interleaved.hpp"
#include "bench/verdict.hpp"
#include "qiv/orchestrate/automation/saving.hpp"
#include "qiv/orchestrate/automation/webhook_runs.hpp"
#include "qiv/orchestrate/automation/webhook_test_support.hpp"
#include "qiv/orchestrate/agent_tools/schedule_tools_test_support.hpp"
#include "qiv/orchestrate/execution/execution_test_support.hpp"
#include "qiv/orchestrate/records/orch_refuse.hpp"
#include "qiv/orchestrate/records/record_test_support.hpp"
#include "qiv/orchestrate/records/stored_record.hpp"
#include "qiv/orchestrate/state/state_test_support.hpp"
#include "qiv/store/guarded_txn.hpp"
#include "qiv/store/projects.hpp"
#include "qiv/store/records.hpp"
#include "qiv/testing/temp_dir.hpp"

namespace {

using namespace qiv::orchestrate;
namespace ot = qiv::orchestrate::testing;
using Steady = std::chrono::steady_clock;

constexpr std::string_view kDraft = R"({"name":"On order","trigger":{"kind":"webhook"},"inputs":[],
  "steps":[{"id":"s1","name":"Write","action":{"kind":"agent","target":{"kind":"agent","name":"writer"},"prompt":"go","inputs":[]}}],
  "authority":{"actions":[],"max_calls":10,"max_mutations":1}})";
constexpr int kWindow = 500;
constexpr int kRoundSteps = 50;  // deliveries of each window a round
constexpr int kStartRoundSteps = 10;  // deliveries of the first window a round of its own time
constexpr double kTarget = 1.5;
constexpr double kStartTargetMs = 2.0;
constexpr std::uint64_t kStepMs = 4000;

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  std::exit(2);
}

template <typename T>
T must(std::expected<T, OrchError> value, const char* what) {
  if (!value) fail(std::string(what) + ": " + value.error().message);
  if constexpr (!std::is_void_v<T>) return std::move(*value);
}

// One project with an active webhook automation on a verified connection.
struct Endpoint {
  qiv::testing::TempDir dir;
  std::shared_ptr<std::atomic<std::uint64_t>> now = std::make_shared<std::atomic<std::uint64_t>>(1'700'002'800'000);
  std::shared_ptr<qiv::store::Store> store;
  std::shared_ptr<Orchestrator> orch;
  std::string endpoint, connection;
  std::vector<double> ms;        // of each delivery
  std::vector<double> start_ms;  // of each delivery's start of its run

  Endpoint();
  // One delivery of event `event`: the run started and the delivery logged;
  // answers the run's id.
  std::string deliver(const std::string& event);
};

Endpoint::Endpoint() {
  store = *qiv::store::store_open(dir / "store");
  if (!qiv::store::store_project_put(*store, ot::project_named("p1"))) fail("the project was not stored");
  OrchestratorConfig c;
  c.project = ot::project_named("p1");
  c.store = store;
  c.now_ms = [now = now] { return now->load(); };
  c.schedule_tools = ot::agent_schedule_tools();
  c.models = std::make_shared<ot::ClientModels>();
  orch = must(Orchestrator::open(std::move(c)), "open");
  auto writer = ot::agent_of("writer");
  writer.spec.model = "mock:writer";
  ot::add_agent(*orch, writer);
  const auto saved =
      must(save_automation(*orch, {"save-1", std::nullopt, std::nullopt, ot::parse_and_read<Draft>(kDraft)}),
           "save the automation");
  const auto webhook = must(ot::activate_local_webhook(*orch, saved.automation, 1000, now->load()),
                            "switch the webhook on");
  endpoint = webhook.endpoint;
  connection = webhook.connection;
  *now += 1000;
}

std::string Endpoint::deliver(const std::string& event) {
  const std::uint64_t at = now->load();
  const auto began = Steady::now();
  auto started = start_webhook_run(*orch, WebhookRunRequest{endpoint, connection, event, at, {}});
  start_ms.push_back(std::chrono::duration<double, std::milli>(Steady::now() - began).count());
  if (!started) fail("a delivery was not admitted: " + started.error().message);
  if (started->duplicate) fail("a new event was answered as a duplicate");
  auto logged = log_webhook_delivery(*orch, endpoint, WebhookDelivery{at, DeliveryState::admitted, std::nullopt,
                                                                      started->run.id});
  if (!logged) fail("a delivery was not logged: " + logged.error().message);
  return started->run.id;
}

// Ends the run in the store, as its driver would once its step is done.
void end_run(Endpoint& e, const std::string& id) {
  must(qiv::store::store_guarded_txn(*e.store, "p1",
                                [&](qiv::store::StoreTxn& tx) -> std::expected<void, OrchError> {
                                  auto run = QIV_TRY(stored_record<Run>(tx, kRunKind, id));
                                  if (!run) return orch_refused("no run");
                                  run->phase = RunPhase::completed;
                                  run->updated_ms = e.now->load();
                                  return store_record(tx, kRunKind, id, *run, false);
                                }),
       "end the run");
}

// One delivery timed, its run ended and the clock moved on.
void step(Endpoint& e) {
  const std::string event = "order." + std::to_string(e.ms.size());
  const auto began = Steady::now();
  const std::string run = e.deliver(event);
  e.ms.push_back(std::chrono::duration<double, std::milli>(Steady::now() - began).count());
  end_run(e, run);
  *e.now += kStepMs;
  if (e.ms.size() % 1000 == 0) {
    std::vector<double> last(e.ms.end() - 100, e.ms.end());
    std::vector<double> starts(e.start_ms.end() - 100, e.start_ms.end());
    std::printf("after %zu deliveries: %.3f ms, of which the run's start %.3f ms (medians of the last 100)\n",
                e.ms.size(), qiv::bench::median(last), qiv::bench::median(starts));
    std::fflush(stdout);
  }
}

// The median of each round of `steps` deliveries of `window`, in order.
std::vector<double> round_medians(const std::vector<double>& window, int steps) {
  std::vector<double> medians;
  for (std::size_t at = 0; at + static_cast<std::size_t>(steps) <= window.size(); at += static_cast<std::size_t>(steps)) {
    const auto begin = window.begin() + static_cast<std::ptrdiff_t>(at);
    medians.push_back(qiv::bench::median(std::vector<double>(begin, begin + steps)));
  }
  return medians;
}

}  // namespace

int main(int argc, char** argv) {
  const int deliveries = argc > 1 ? std::atoi(argv[1]) : 10'000;
  if (deliveries < 2 * kWindow) fail("at least 1,000 deliveries");
  Endpoint grown;
  for (int i = 0; i < deliveries - kWindow; ++i) step(grown);
  // The machine's other load comes and goes over seconds: taken in turns,
  // the two windows bear it alike, where the first and the last of one
  // endpoint lie the whole run apart.
  Endpoint fresh;
  for (int i = 0; i < kWindow; ++i) {
    Endpoint& before = i % 2 ? fresh : grown;
    step(before);
    step(&before == &fresh ? grown : fresh);
  }
  const double first = qiv::bench::median(fresh.ms);
  const std::vector<double> grown_window(grown.ms.end() - kWindow, grown.ms.end());
  // The windows in rounds of kRoundSteps deliveries of each, taken in the
  // same turns: the median of one round's over the other's, each round.
  const std::vector<double> lasts = round_medians(grown_window, kRoundSteps);
  const std::vector<double> firsts = round_medians(fresh.ms, kRoundSteps);
  const auto cost = qiv::bench::interleaved_summary(lasts, firsts);
  char now[200];
  std::snprintf(now, sizeof now,
                "%.2fx (%.2f-%.2f, median of %zu rounds of %d: %.3f ms for the last %d, %.3f ms for the first %d of a "
                "second endpoint, in turns)",
                cost.ratio, cost.low, cost.high, lasts.size(), kRoundSteps, qiv::bench::median(grown_window), kWindow,
                first, kWindow);
  char figure[120];
  std::snprintf(figure, sizeof figure, "webhook delivery after %d deliveries / at start", deliveries);
  const bool flat = qiv::bench::print_verdict(figure, now, "<= 1.5x", cost.ratio <= kTarget);
  // A delivery's own time is an absolute one, which the machine's other
  // load only adds to (a sync waits behind every other process's writes to
  // the disk): its floor is the least of many short rounds, each round's
  // median leaving out a delivery that met a burst, where the median of the
  // whole window follows the load of those seconds.
  const std::vector<double> start_rounds = round_medians(fresh.ms, kStartRoundSteps);
  const double least = std::ranges::min(start_rounds);
  char start[120];
  std::snprintf(start, sizeof start, "%.3f ms (least of the medians of %zu rounds of %d; median of the first %d %.3f ms)",
                least, start_rounds.size(), kStartRoundSteps, kWindow, first);
  const bool quick = qiv::bench::print_verdict("webhook delivery at start", start, "<= 2 ms", least <= kStartTargetMs);
  return flat && quick ? 0 : 1;
}
