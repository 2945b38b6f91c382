// Opening an orchestrator, the work its opening starts, and its life as a
// shared object whose background work outlives no reference.
#include "qiv/orchestrate/state/opening.hpp"
#include "qiv/orchestrate/state/orchestrator.hpp"
#include "qiv/orchestrate/state/orchestrator_state.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "qiv/core/oneshot.hpp"
#include "qiv/core/wait.hpp"
#include "qiv/orchestrate/state/event.hpp"
#include "qiv/orchestrate/state/state_test_support.hpp"
#include "qiv/orchestrate/state/tasks.hpp"
#include "qiv/orchestrate/state/events.hpp"

namespace qiv::orchestrate {
namespace {

using testing::add_agent;
using testing::add_task;
using testing::agent_of;
using testing::OrchFixture;
using testing::task_of;

// Waits for a signal, failing after a limit far beyond what the awaited work
// needs, so a missing signal fails the test instead of hanging it.
bool wait_within(const Completion& signal, std::chrono::seconds limit = std::chrono::seconds(30)) {
  // The wait takes a stop token rather than a time limit, so the limit is turned into a stop
  // request on this source.
  std::stop_source timeout;
  // Declared after the source it refers to, so it is destroyed first. Its destructor requests a
  // stop and joins, which cuts the sleep short once the signal has come; only a sleep that ran its
  // full length requests the timeout.
  std::jthread timer([&](std::stop_token stop) {
    if (qiv::sleep_for(limit, stop)) timeout.request_stop();
  });
  return signal.wait(timeout.get_token());
}

// Sets a signal when the last copy of the function holding it is gone: the
// background loop that ran the function has ended.
struct SetWhenGone {
  explicit SetWhenGone(std::shared_ptr<Completion> signal) : signal(std::move(signal)) {}
  ~SetWhenGone() { signal->set(); }
  std::shared_ptr<Completion> signal;
};

class Opening : public OrchFixture {
 protected:
  // Opens project p1 with the given hooks. Without threads the opening only loads; with them it
  // also hands on the loaded tasks and starts the loops on threads_.
  std::expected<std::shared_ptr<Orchestrator>, OrchError> open_with(std::shared_ptr<OpeningHooks> hooks,
                                                                    bool with_threads = true) {
    auto c = config();
    c.hooks = std::move(hooks);
    if (with_threads) c.threads = &threads_;
    return Orchestrator::open(std::move(c));
  }

  // Reads back what reached the store, not what a live feed delivered. A failed read marks the
  // test failed and gives an empty list, so the caller goes on without dereferencing an error.
  std::vector<OrchEvent> stored_events() {
    auto events = orch_events_after(*store_, "orch:p1", 0, 100);
    EXPECT_TRUE(events);
    return events ? *events : std::vector<OrchEvent>{};
  }

  // A member of the derived fixture, so it is destroyed before anything the base fixture holds.
  ThreadSet threads_;
};

TEST_F(Opening, ABadConfigurationIsRefused) {
  struct Case {
    const char* what;
    std::function<void(OrchestratorConfig&)> spoil;
    const char* error;
  };
  // Each case spoils a single setting of a fresh configuration, so the message can only come from
  // that setting.
  const Case cases[] = {
      {"no store", [](OrchestratorConfig& c) { c.store.reset(); }, "the orchestrator needs a store"},
      {"no task capacity", [](OrchestratorConfig& c) { c.task_capacity = 0; }, "the task capacity must be at least 1"},
  };
  for (const auto& c : cases) {
    auto cfg = config();
    c.spoil(cfg);
    auto orch = Orchestrator::open(std::move(cfg));
    ASSERT_FALSE(orch) << c.what;
    EXPECT_EQ(orch.error().message, c.error);
  }
}

TEST_F(Opening, EachOpeningIsItsOwnOwnerWithTheProjectsLimits) {
  auto first = open();
  auto second = open();
  ASSERT_TRUE(first && second);
  // Both orchestrators are open at once on the same project in the same process, and still the
  // owner ids differ.
  EXPECT_NE(first->owner_id(), second->owner_id());
  EXPECT_EQ(first->owner_id().size(), 36u);
  EXPECT_EQ(first->project_id(), "p1");
  EXPECT_EQ(first->task_capacity(), kDefaultTaskCapacity);
  EXPECT_EQ(first->task_slots().available(), kDefaultTaskCapacity);
  // Compares the pointers: the object hands out a counted reference to itself, not to a copy.
  EXPECT_EQ(first->upgrade_self(), first);
  EXPECT_TRUE(StateAccess::state(*first)->tasks.empty());
}

TEST_F(Opening, AFailedLoadFailsTheOpening) {
  auto hooks = std::make_shared<OpeningHooks>();
  hooks->load = [](Orchestrator&) -> std::expected<std::vector<std::string>, OrchError> {
    return std::unexpected(orch_json_error("missing field `name`"));
  };
  // The loader's error has to come out of the opening with its message unchanged.
  auto orch = open_with(hooks);
  ASSERT_FALSE(orch);
  EXPECT_EQ(orch.error().message, "missing field `name`");
}

// Two openings of one project in this process load it in turn; an opening of
// another project does not wait for them.
TEST_F(Opening, TwoOpeningsOfAProjectLoadItInTurn) {
  // The hook runs on the two opening threads and on the test's own thread, so the shared list
  // needs a lock.
  std::mutex mutex;
  std::vector<std::string> seen;
  const auto note = [&](std::string what) {
    std::lock_guard lock(mutex);
    seen.push_back(std::move(what));
  };
  Completion first_in;
  Completion go_on;
  std::atomic<bool> first{true};
  auto hooks = std::make_shared<OpeningHooks>();
  hooks->load = [&](Orchestrator& orch) -> std::expected<std::vector<std::string>, OrchError> {
    note(orch.project_id() + " in");
    // The exchange lets exactly one load see true. That one is held inside the loader until go_on;
    // the load of p2 and the second load of p1 pass straight through.
    if (first.exchange(false)) {
      first_in.set();
      EXPECT_TRUE(wait_within(go_on));
    }
    note(orch.project_id() + " out");
    return std::vector<std::string>{};
  };
  // Both start as errors because a default-made expected would hold a null pointer and count as a
  // success, hiding an opening that never assigned its result.
  std::expected<std::shared_ptr<Orchestrator>, OrchError> one = std::unexpected(orch_refusal("not opened"));
  std::expected<std::shared_ptr<Orchestrator>, OrchError> two = one;
  std::jthread opening_one([&] { one = open_with(hooks, false); });
  // The second opening starts only when the first is known to be inside its loader, which fixes
  // who comes first.
  ASSERT_TRUE(wait_within(first_in));
  std::jthread opening_two([&] { two = open_with(hooks, false); });
  auto c = config("p2");
  c.hooks = hooks;
  // Opens p2 on the test's thread while p1 is still held. If projects shared one turn, this call
  // could not return before go_on, which is set further down.
  auto other = Orchestrator::open(std::move(c));
  ASSERT_TRUE(other);
  // Time for the second opening of p1 to load, were it not held.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  go_on.set();
  // The joins make the results and the list readable here without a lock.
  opening_one.join();
  opening_two.join();
  ASSERT_TRUE(one && two);
  // p2 goes in and out while the first p1 is held, then p1 leaves and the second p1 runs whole.
  // Without turns, the second "p1 in" would come before the first "p1 out".
  EXPECT_EQ(seen, (std::vector<std::string>{"p1 in", "p2 in", "p2 out", "p1 out", "p1 in", "p1 out"}));
}

// A loader that leaves tasks in every shape a restart can leave them.
std::shared_ptr<OpeningHooks> restart_hooks() {
  auto hooks = std::make_shared<OpeningHooks>();
  hooks->load = [](Orchestrator& orch) -> std::expected<std::vector<std::string>, OrchError> {
    add_agent(orch, agent_of("scout"));
    add_task(orch, task_of("queued", "scout", TaskState::queued));
    add_task(orch, task_of("suspended", "scout", TaskState::suspended));
    auto asking = task_of("asking", "scout", TaskState::waiting);
    asking.question = Question{"q1", ApprovalRequest{}, 1, std::nullopt};
    add_task(orch, asking);
    add_task(orch, task_of("orphan", "gone", TaskState::queued));
    // Five ids for four tasks: "vanished" has no entry in the table, and "orphan" names the agent
    // "gone", which was not added. An opening has to cope with both.
    return std::vector<std::string>{"queued", "suspended", "asking", "orphan", "vanished"};
  };
  return hooks;
}

TEST_F(Opening, WithoutThreadsTheStateIsLoadedAndNothingIsStarted) {
  auto hooks = restart_hooks();
  bool dispatched = false;
  hooks->dispatch_ready = [&](Orchestrator&, const std::string&) -> std::expected<void, OrchError> {
    dispatched = true;
    return {};
  };
  auto orch = open_with(hooks, false);
  ASSERT_TRUE(orch);
  // Four, since the id "vanished" brings no entry of its own.
  EXPECT_EQ(StateAccess::state(**orch)->tasks.size(), 4u);
  EXPECT_FALSE(dispatched);
  EXPECT_TRUE(stored_events().empty());
  EXPECT_EQ(threads_.running(), 0u);
}

TEST_F(Opening, RestartedTasksAreAnnouncedOnlyWhenQueuedAndHandedOn) {
  auto hooks = restart_hooks();
  // Guards both lists, as the hooks may be called from different threads.
  std::mutex mutex;
  std::vector<std::string> dispatched;
  std::vector<std::string> finished;
  auto recovered = std::make_shared<Completion>();
  hooks->dispatch_ready = [&](Orchestrator&, const std::string& id) -> std::expected<void, OrchError> {
    std::lock_guard lock(mutex);
    dispatched.push_back(id);
    return {};
  };
  hooks->finish_pending_task_changes = [&, recovered](Orchestrator&, const std::string& id, TaskState end,
                                                      const std::string& error) {
    std::lock_guard lock(mutex);
    finished.push_back(id + " " + std::string(task_state_name(end)) + ": " + error);
    recovered->set();
  };

  auto orch = open_with(hooks);
  ASSERT_TRUE(orch);
  // The opening can return before the orphan has been dealt with, so the test waits for the hook's
  // signal before it looks.
  ASSERT_TRUE(wait_within(*recovered));

  const auto events = stored_events();
  // Of the three tasks handed on, only the one in the queued state is announced; the suspended and
  // the waiting one are dispatched without an event.
  ASSERT_EQ(events.size(), 1u);
  const auto& queued = std::get<ev::TaskQueued>(events[0].kind);
  EXPECT_EQ(queued.task, "queued");
  EXPECT_EQ(queued.reason, "continues after a restart");

  std::lock_guard lock(mutex);
  // The order is that of the loader's list, with "orphan" and "vanished" left out.
  EXPECT_EQ(dispatched, (std::vector<std::string>{"queued", "suspended", "asking"}));
  EXPECT_EQ(
      finished,
      (std::vector<std::string>{"orphan failed: interrupted: the process stopped while it ran; its agent is gone"}));
}

TEST_F(Opening, AFailedDispatchIsLoggedAndTheOthersGoOn) {
  testing::LogCapture log;
  auto hooks = restart_hooks();
  std::vector<std::string> dispatched;
  hooks->dispatch_ready = [&](Orchestrator&, const std::string& id) -> std::expected<void, OrchError> {
    dispatched.push_back(id);
    // The first task handed on is the one refused, so the two after it show that the failure did
    // not end the pass.
    if (id == "queued") return std::unexpected(orch_refusal("the dispatcher is full"));
    return {};
  };
  auto orch = open_with(hooks);
  ASSERT_TRUE(orch);
  // Checked without waiting: the dispatches have been made by the time the opening returns.
  EXPECT_EQ(dispatched, (std::vector<std::string>{"queued", "suspended", "asking"}));
  const auto text = log.text();
  EXPECT_NE(text.find("could not recover work execution"), std::string::npos) << text;
  EXPECT_NE(text.find("the dispatcher is full"), std::string::npos) << text;
}

TEST_F(Opening, AFailedSettlementFailsTheOpeningBeforeAnythingStarts) {
  auto hooks = restart_hooks();
  // Counts calls of every hook that stands for started work; atomic because a wrongly started one
  // could run on another thread.
  std::atomic<int> started{0};
  hooks->dispatch_round = [&](Orchestrator&, std::stop_token) { ++started; };
  hooks->maintain = [&](Orchestrator&, std::stop_token) { ++started; };
  hooks->dispatch_ready = [&](Orchestrator&, const std::string&) -> std::expected<void, OrchError> {
    ++started;
    return {};
  };
  hooks->finish_pending_task_changes = [&](Orchestrator&, const std::string&, TaskState, const std::string&) {
    ++started;
  };
  hooks->settle_unfinished = [](Orchestrator&) -> std::expected<void, OrchError> {
    return std::unexpected(orch_refusal("an automation run does not read"));
  };
  auto orch = open_with(hooks);
  ASSERT_FALSE(orch);
  EXPECT_EQ(orch.error().message, "an automation run does not read");
  EXPECT_EQ(threads_.running(), 0u);
  threads_.shutdown();  // joins anything that was started after all
  EXPECT_EQ(started.load(), 0);
  // Even the event for the queued task must not be stored when the settlement fails.
  EXPECT_TRUE(stored_events().empty());
}

TEST_F(Opening, DroppingTheLastReferenceEndsTheLoopsAtOnce) {
  auto hooks = std::make_shared<OpeningHooks>();
  auto first_round = std::make_shared<Completion>();
  auto dispatcher_gone = std::make_shared<Completion>();
  auto maintenance_gone = std::make_shared<Completion>();
  auto maintained = std::make_shared<std::atomic<int>>(0);
  // The guard is held through a shared pointer so that copies of the function share it, and the
  // signal is set once, with the last copy.
  hooks->dispatch_round = [first_round, guard = std::make_shared<SetWhenGone>(dispatcher_gone)](
                              Orchestrator&, std::stop_token) { first_round->set(); };
  hooks->maintain = [maintained, guard = std::make_shared<SetWhenGone>(maintenance_gone)](
                        Orchestrator&, std::stop_token) { maintained->fetch_add(1); };

  // Moved, not copied: a reference kept by the test would keep the functions, and so their guards,
  // alive and the signals would never come.
  auto opened = open_with(std::move(hooks));
  ASSERT_TRUE(opened);
  std::weak_ptr<Orchestrator> weak = *opened;
  ASSERT_TRUE(wait_within(*first_round));  // the dispatcher's first round runs at once
  EXPECT_EQ(threads_.running(), 2u);

  // Resets the shared pointer inside the expected, which is the only counted reference the test
  // holds.
  opened->reset();
  // Both loops end now, not at their next wake-up 20 or 300 seconds on.
  EXPECT_TRUE(wait_within(*dispatcher_gone));
  EXPECT_TRUE(wait_within(*maintenance_gone));
  EXPECT_TRUE(weak.expired());
  // The maintenance loop was still in its first wait, and ending it must not run a last round.
  EXPECT_EQ(maintained->load(), 0);
}

TEST_F(Opening, DroppingTheLastReferenceDuringARoundLetsTheRoundFinishFirst) {
  auto hooks = std::make_shared<OpeningHooks>();
  auto in_round = std::make_shared<Completion>();
  auto release = std::make_shared<Completion>();
  auto loop_gone = std::make_shared<Completion>();
  auto saw_alive = std::make_shared<std::atomic<bool>>(false);
  hooks->dispatch_round = [in_round, release, saw_alive, guard = std::make_shared<SetWhenGone>(loop_gone)](
                              Orchestrator& orch, std::stop_token stop) {
    in_round->set();
    // Holds the round open until the test lets go, or until a stop is requested on the loop.
    release->wait(stop);
    // Still usable: the round holds a counted reference.
    saw_alive->store(StateAccess::state(orch)->tasks.empty());
    orch.events().emit(ev::TaskResumed{"late"});
  };

  auto opened = open_with(std::move(hooks));
  ASSERT_TRUE(opened);
  std::weak_ptr<Orchestrator> weak = *opened;
  // Subscribed before the round is released, so the event emitted there cannot be missed. The feed
  // does not keep the orchestrator alive, as the expiry below shows.
  auto feed = (*opened)->events().subscribe();
  ASSERT_TRUE(wait_within(*in_round));

  opened->reset();
  // The test's reference is gone, so the one held by the running round is what keeps the object.
  EXPECT_FALSE(weak.expired());
  release->set();
  ASSERT_TRUE(wait_within(*loop_gone));
  EXPECT_TRUE(weak.expired());
  EXPECT_TRUE(saw_alive->load());

  // The event emitted in the round arrived, then the feed closed.
  std::stop_source never;
  EXPECT_TRUE(std::holds_alternative<std::shared_ptr<const OrchEvent>>(feed.recv(never.get_token())));
  // The feed closes with the orchestrator, but only after the event already sent has been
  // received.
  EXPECT_TRUE(std::holds_alternative<recv::Closed>(feed.recv(never.get_token())));
}

TEST_F(Opening, ARecoveryKeepsTheOrchestratorAliveUntilItIsDone) {
  auto hooks = restart_hooks();
  auto recovering = std::make_shared<Completion>();
  auto release = std::make_shared<Completion>();
  hooks->finish_pending_task_changes = [recovering, release](Orchestrator& orch, const std::string& id, TaskState,
                                                             const std::string& error) {
    recovering->set();
    // A source nobody stops, so only the release ends this wait.
    std::stop_source never;
    release->wait(never.get_token());
    // Changes the task after the test has dropped its reference, which works only while the
    // recovery holds one.
    orch.tasks().change(id, [&](TaskRecord& task) {
      task.state = TaskState::failed;
      task.error = error;
    });
  };

  auto opened = open_with(std::move(hooks));
  ASSERT_TRUE(opened);
  std::weak_ptr<Orchestrator> weak = *opened;
  ASSERT_TRUE(wait_within(*recovering));
  opened->reset();
  EXPECT_FALSE(weak.expired());

  release->set();
  // Joins the recovery, so its reference is gone and its change is finished before the checks.
  threads_.shutdown();
  EXPECT_TRUE(weak.expired());
  // Read from the store, since the orchestrator and its tables no longer exist.
  auto orphan = stored_task("orphan");
  ASSERT_TRUE(orphan);
  EXPECT_EQ(orphan->state, TaskState::failed);
  EXPECT_EQ(orphan->error, std::string(kAgentGoneError));
}

}  // namespace
}  // namespace qiv::orchestrate
