// The approval route of a task's turn: decisions carried over a restart,
// requests asked each time, and a question wait the turn abandons.
#include <gtest/gtest.h>

#include <future>

#include "qiv/orchestrate/execution/execution_test_support.hpp"
#include "qiv/orchestrate/execution/task_approval_route.hpp"
#include "qiv/orchestrate/execution/task_wait.hpp"
#include "qiv/orchestrate/state/agents.hpp"
#include "qiv/orchestrate/state/changes.hpp"
#include "qiv/orchestrate/state/event.hpp"
#include "qiv/orchestrate/state/loading.hpp"
#include "qiv/orchestrate/state/opening.hpp"
#include "qiv/orchestrate/state/tasks.hpp"
#include "qiv/orchestrate/state/events.hpp"
#include "qiv/runtime/engine/engine_test_support.hpp"
#include "qiv/orchestrate/execution/capacity.hpp"

namespace qiv::orchestrate {
namespace {

using namespace testing;  // the fixtures of the orchestrator's tests
using runtime::ApprovalDecision;
using runtime::ApprovalRequest;

// The action doubles as the approval class, so a grant saved for one "files.write" request covers
// the next, while the input still tells their decision keys apart.
ApprovalRequest request_of(std::string action, Json input, bool ask_each_time = false) {
  ApprovalRequest r;
  r.action = action;
  r.class_ = action;
  r.input = std::move(input);
  r.preview = r.action;
  r.risk = RiskTier::mutate;
  r.ask_each_time = ask_each_time;
  return r;
}

class TaskApprovals : public ExecFixture {
 protected:
  // Opens an orchestrator that loads its records from the store, as after a restart. It gives null
  // when opening fails, so callers must check it before use.
  std::shared_ptr<Orchestrator> open_loaded() {
    auto c = config();
    c.models = models_;
    c.runtime_stop = runtime_stop_;
    auto hooks = std::make_shared<OpeningHooks>();
    hooks->load = load_records;
    c.hooks = hooks;
    auto orch = Orchestrator::open(std::move(c));
    EXPECT_TRUE(orch) << (orch ? "" : orch.error().full_text());
    return orch ? std::move(*orch) : nullptr;
  }

  // The route holds the approvals of the moment it is made; after `approvals_` is replaced, a new
  // route is needed.
  TaskApprovalRoute route(const std::shared_ptr<Orchestrator>& orch) {
    return {orch, "a", "p", approvals_, HostGrants::all};
  }

  // Declared before `approvals_`, whose initializer uses it: members are initialized in this
  // order.
  std::shared_ptr<runtime::testing::ScriptedAsker> asker_ = std::make_shared<runtime::testing::ScriptedAsker>();
  std::shared_ptr<runtime::Approvals> approvals_ = std::make_shared<runtime::Approvals>(asker_);
};

// Stores a running task with three decisions, opens it again and asks about each, to tell which
// decisions still answer and which lead to a new question.
TEST_F(TaskApprovals, DecisionsOfTheAttemptARestartCutOffAreCarried) {
  const Json in = Json::object({{"path", "a.md"}});
  const Json other = Json::object({{"path", "b.md"}});
  {
    auto first = open_exec();
    add_agent(*first, agent_of("a"));
    auto t = task_of("p", "a", TaskState::running);
    t.attempts = 1;
    // The three cover each outcome of carried_decision: a deny is kept for any action, an allow is
    // kept for "program.change", and an allow for "files.write" is passed over.
    t.decisions = {Decision{decision_key("files.write", in), ApprovalDecision::deny, 1, false},
                   Decision{decision_key("program.change", in), ApprovalDecision::allow_always, 1, false},
                   Decision{decision_key("files.write", other), ApprovalDecision::allow_always, 1, false}};
    add_task(*first, t);
  }
  auto orch = open_loaded();
  ASSERT_TRUE(orch);
  const auto loaded = orch->tasks().get("p");
  ASSERT_TRUE(loaded);
  // Stored without the mark and read back with it: loading a task that was cut off while running
  // is what sets `carry`.
  for (const auto& d : loaded->decisions) EXPECT_TRUE(d.carry);
  auto r = route(orch);

  struct Case {
    ApprovalRequest request;
    std::optional<ApprovalDecision> host_answer;  // none: no question may reach the host
    ApprovalDecision expected;
  };
  // The two cases without a host answer must stay first: they check that `asker_` was asked 0
  // times, and each later case puts in an asker that ends with 1.
  const Case cases[] = {
      {request_of("files.write", in), std::nullopt, ApprovalDecision::deny},
      {request_of("program.change", in), std::nullopt, ApprovalDecision::allow_always},
      // A carried allow holds only for the program itself.
      {request_of("files.write", other), ApprovalDecision::allow_once, ApprovalDecision::allow_once},
      // Asked each time: nothing carried counts.
      {request_of("files.write", in, true), ApprovalDecision::allow_once, ApprovalDecision::allow_once},
  };
  // The task's own count runs on over the cases, 0, 0, 1, 2, while each new asker starts from
  // zero.
  std::size_t asked = 0;
  for (const auto& c : cases) {
    if (c.host_answer) {
      asker_ = std::make_shared<runtime::testing::ScriptedAsker>(std::vector{*c.host_answer});
      approvals_ = std::make_shared<runtime::Approvals>(asker_);
      r = route(orch);
      ++asked;
    }
    EXPECT_EQ(r.ask_person(c.request, {}), c.expected) << c.request.action;
    EXPECT_EQ(asker_->asked(), c.host_answer ? 1u : 0u) << c.request.action;
    EXPECT_EQ(orch->tasks().get("p")->usage.asked, asked) << c.request.action;
  }
  // The asked-each-time answer is not remembered; the other one replaced
  // the carried decision of its key.
  const auto after = orch->tasks().get("p");
  ASSERT_TRUE(after);
  const auto& decisions = after->decisions;
  // Still three after two questions: one answer took the place of the entry with its key, the
  // other was not stored.
  ASSERT_EQ(decisions.size(), 3u);
  EXPECT_EQ(decisions[0].decision, ApprovalDecision::deny);
  EXPECT_TRUE(decisions[0].carry);
  EXPECT_EQ(decisions[2].key, decision_key("files.write", other));
  EXPECT_EQ(decisions[2].decision, ApprovalDecision::allow_once);
  EXPECT_FALSE(decisions[2].carry);
}

// The same saved session grant is met twice, first by a plain request it answers, then by one
// marked to be asked each time, which must pass it over.
TEST_F(TaskApprovals, AskedEachTimeNoLastingGrantAnswers) {
  auto orch = open_exec();
  add_agent(*orch, agent_of("a"));
  add_task(*orch, task_of("p", "a", TaskState::running));
  approvals_->save_grant(request_of("files.write", Json::object()), ApprovalDecision::allow_session);
  auto r = route(orch);
  EXPECT_EQ(r.ask_person(request_of("files.write", Json::object()), {}), ApprovalDecision::allow_session);
  EXPECT_EQ(asker_->asked(), 0u);

  // A new asker and new approvals give a count from zero; the grant is saved again so that there
  // is one to pass over.
  asker_ = std::make_shared<runtime::testing::ScriptedAsker>(std::vector{ApprovalDecision::allow_always});
  auto approvals = std::make_shared<runtime::Approvals>(asker_);
  approvals->save_grant(request_of("files.write", Json::object()), ApprovalDecision::allow_session);
  TaskApprovalRoute each(orch, "a", "p", approvals, HostGrants::all);
  // The person says allow_always and the route gives allow_once. The route returns the host's
  // decision unchanged, so the narrowing is done by the approvals.
  EXPECT_EQ(each.ask_person(request_of("files.write", Json::object(), true), {}), ApprovalDecision::allow_once);
  EXPECT_EQ(asker_->asked(), 1u);
  // The first request was settled by the grant before any question was asked, so it recorded
  // nothing either.
  EXPECT_EQ(orch->tasks().get("p")->decisions.size(), 0u);
}

// A turn stopped while its question waits leaves the task with no wait
// open, so the task's next wait for a child ends with it running again.
TEST_F(TaskApprovals, AStopDuringTheQuestionWaitLeavesNoWaitBehind) {
  auto orch = open_exec(4);
  add_agent(*orch, agent_of("a", AgentState::running));
  add_task(*orch, task_of("p", "a", TaskState::running));
  add_task(*orch, task_of("c", "a", TaskState::queued));
  orch->agents().task_started("a", "p", std::nullopt);
  // Gives the slot one key permit and one task permit, as a running task would hold, so that the
  // waits have something to give back.
  auto slot = orch->tasks().run_slot("p");
  slot->key = "k";
  slot->key_semaphore = capacity_permits_for(*orch, "k");
  slot->key_permit = slot->key_semaphore->try_acquire();
  slot->task_permit = orch->task_slots().try_acquire();
  // Subscribed before the question is asked, so the Asked event cannot be missed.
  auto feed = orch->events().subscribe();

  std::stop_source stop;
  auto r = route(orch);
  // ask_person blocks until an answer or a stop, so it runs on another thread while this one
  // watches the events and requests the stop.
  auto asking = std::async(std::launch::async, [&] { return r.ask_person(request_of("files.write", Json::object()), stop.get_token()); });
  // Passes over other events until Asked. The route emits it only once the wait is counted, so the
  // state and the count checked next are already in place.
  for (;;) {
    auto got = feed.recv(std::stop_token{});
    auto* event = std::get_if<std::shared_ptr<const OrchEvent>>(&got);
    ASSERT_TRUE(event);
    if (std::holds_alternative<ev::Asked>((*event)->kind)) break;
  }
  EXPECT_EQ(orch->tasks().get("p")->state, TaskState::waiting);
  EXPECT_EQ(slot->waits, 1u);
  stop.request_stop();
  // get() returns after ask_person has unwound, and with it the AnswerWait whose destructor ends
  // the wait, so the slot can be read without a race.
  EXPECT_EQ(asking.get(), std::nullopt);
  EXPECT_EQ(slot->waits, 0u);
  EXPECT_TRUE(orch->tasks().wait_targets("p").empty());
  EXPECT_TRUE(orch->tasks().get("p")->question) << "a later answer is still taken up";

  // Back in a turn, the task waits for its child.
  slot->key_permit = slot->key_semaphore->try_acquire();
  // An abandoned wait takes no permits back, so both are acquired by hand before the next wait can
  // give them up.
  slot->task_permit = orch->task_slots().try_acquire();
  orch->tasks().change("p", [](TaskRecord& task) { task.state = TaskState::running; });
  // The child is finished before the wait begins, so wait_for_tasks can return on this same
  // thread.
  orch->tasks().change("c", [](TaskRecord& task) { task.state = TaskState::done; });
  orch->tasks().publish_finished("c");
  const std::vector<std::string> ids{"c"};
  ASSERT_TRUE(wait_for_tasks(*orch, "p", ids));
  EXPECT_EQ(orch->tasks().get("p")->state, TaskState::running);
  EXPECT_EQ(orch->tasks().get("p")->waiting_on, std::nullopt);
  EXPECT_EQ(slot->waits, 0u);
  // Both permits are held again, so this wait, unlike the abandoned one, ended in full.
  EXPECT_TRUE(slot->key_permit && slot->task_permit);
}

}  // namespace
}  // namespace qiv::orchestrate
