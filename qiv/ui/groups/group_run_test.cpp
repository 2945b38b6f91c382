// Group runs over real orchestrators of two projects whose tasks a task
// worker runs, each member's turn scripted per agent: who is asked in which
// order, what the group shows, and where a run stops.
#include "qiv/ui/groups/group_run.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <mutex>

#include "qiv/orchestrate/agent_tools/schedule_tools_test_support.hpp"
#include "qiv/orchestrate/execution/conversation_checks.hpp"
#include "qiv/orchestrate/execution/execution_test_support.hpp"
#include "qiv/orchestrate/execution/spawn_agent.hpp"
#include "qiv/orchestrate/execution/task_worker.hpp"
#include "qiv/orchestrate/state/loading.hpp"
#include "qiv/orchestrate/state/opening.hpp"
#include "qiv/orchestrate/state/orchestrator.hpp"
#include "qiv/store/records.hpp"
#include "qiv/testing/eventually.hpp"
#include "qiv/ui/groups/group_state.hpp"
#include "qiv/ui/resources/test_support.hpp"

namespace qiv::ui::testing {
namespace {

using orchestrate::Member;
using orchestrate::TurnOutcome;

// Gives each test a host, two projects with real orchestrators, and the agents ana and bob in p1
// and cleo in p2. Only the agents' turns are faked: the task worker hands each one to turn(),
// which notes the agent in `asked` and returns what the test scripted. Tests script first, then
// send, then wait with run_ended before they look at the results, since turns run on other
// threads.
class GroupRuns : public ResourceFixture {
 protected:
  void SetUp() override {
    ResourceFixture::SetUp();
    open_host(false);
    for (const std::string id : {"p1", "p2"}) {
      Project p = Project::make("project " + id, "");
      p.id = id;
      ASSERT_TRUE(store::store_project_put(*store, p));
      orchestrate::TaskRunServices run;
      // Both projects' turns end in the same script, so `asked` shows one order across the two
      // orchestrators.
      run.turn = [this](Orchestrator&, const orchestrate::TurnRequest& request) { return turn(request.agent); };
      orchestrate::OpeningHooks hooks;
      hooks.load = orchestrate::load_records;
      hooks = orchestrate::with_task_worker(std::move(hooks), std::make_shared<orchestrate::TaskWorker>(threads, run));
      orchestrate::OrchestratorConfig config;
      config.project = p;
      config.store = store;
      config.schedule_tools = orchestrate::testing::agent_schedule_tools();
      config.threads = &threads;
      config.input_checks = std::make_shared<orchestrate::AgentConversationChecks>(store);
      config.hooks = std::make_shared<const orchestrate::OpeningHooks>(std::move(hooks));
      config.models = std::make_shared<orchestrate::testing::ClientModels>();
      auto opened = Orchestrator::open(std::move(config));
      ASSERT_TRUE(opened) << opened.error().full_text();
      orchestrators[id] = *opened;
    }
    // Lets the host find the orchestrators opened above by project id, in place of opening its
    // own.
    project_orchestrators = [this](const Project& p) -> std::expected<std::shared_ptr<Orchestrator>, orchestrate::OrchError> {
      auto it = orchestrators.find(p.id);
      if (it == orchestrators.end()) return nullptr;
      return it->second;
    };
    for (const auto& [in, name] : {std::pair{"p1", "ana"}, {"p1", "bob"}, {"p2", "cleo"}}) {
      AgentSpec spec;
      spec.name = name;
      spec.role = "helps";
      auto& o = *orchestrators.at(in);
      // The agent tool lock is held while the agent is spawned and let go at the end of each pass.
      auto held = o.agent_tool_lock().acquire({});
      auto made = orchestrate::spawn_agent(o, spec);
      ASSERT_TRUE(made) << made.error().full_text();
    }
  }
  void TearDown() override {
    // The host closes first, so that its runs are told to stop before the threads that carry out
    // the turns are shut down.
    if (host) host->close();
    threads.shutdown();
  }

  // The next scripted outcome of the agent's turn; "done" when none is left.
  TurnOutcome turn(const std::string& agent) {
    // The hook is moved out and called after the mutex is released: a hook that calls says() or
    // asked_agents() would otherwise lock the same mutex twice.
    std::function<void()> hook;
    TurnOutcome outcome = TurnOutcome::answered("done");
    {
      std::lock_guard lock(mutex);
      // Noted as the turn begins, so a count in `asked` does not show that the turn has ended or
      // that its answer is stored.
      asked.push_back(agent);
      auto& queue = script[agent];
      if (!queue.empty()) {
        outcome = std::move(queue.front().first);
        hook = std::move(queue.front().second);
        queue.pop_front();
      } else if (auto it = repeat.find(agent); it != repeat.end()) {
        // Copied, not moved, so the agent gives this outcome at every turn once its script is used
        // up.
        outcome = it->second;
      }
    }
    if (hook) hook();
    return outcome;
  }
  void says(const std::string& agent, TurnOutcome outcome, std::function<void()> hook = {}) {
    std::lock_guard lock(mutex);
    script[agent].emplace_back(std::move(outcome), std::move(hook));
  }
  std::vector<std::string> asked_agents() {
    std::lock_guard lock(mutex);
    return asked;
  }

  std::string make_group(Json members) {
    auto made = host->call("group_create", Json{{"name", "Team"}, {"members", std::move(members)}}, {}, {});
    EXPECT_TRUE(made) << made.error().full_text();
    return made ? made->value("id", "") : "";
  }
  Json send(const std::string& id, const std::string& text) {
    auto sent = host->call("group_send", Json{{"id", id}, {"text", text}}, {}, {});
    EXPECT_TRUE(sent) << sent.error().full_text();
    return sent ? *sent : Json();
  }
  // Waits until the agents were asked `turns` times and no run holds the
  // group's lock any more.
  bool run_ended(const std::string& id, std::size_t turns) {
    // `turns` must count the asks of all the runs the test started: the lock may be free for a
    // moment between two runs, and too low a count could take that gap for the end.
    if (!qiv::testing::eventually([&] { return asked_agents().size() >= turns; }, std::chrono::seconds(10))) {
      // On a timeout the group's messages are printed, to show how far the run came.
      for (const auto& line : shown(id)) ADD_FAILURE() << line;
      return false;
    }
    return qiv::testing::eventually([&] {
      auto lock = group_run_lock(*host, id);
      // The permit is a temporary and is released at once, so the check does not keep a waiting
      // run out for longer than a moment.
      return lock->try_acquire().has_value();
    });
  }
  // How many "qiv:group" events the subscriber has been sent so far.
  static std::size_t group_events(BroadcastReceiver<HostEvent>& events) {
    std::size_t count = 0;
    // Takes the events out of the receiver as it counts, so a second call counts only what came
    // after the first.
    for (auto got = events.try_recv(); std::holds_alternative<HostEvent>(got); got = events.try_recv()) {
      if ((**std::get_if<HostEvent>(&got)).value("name", "") == "qiv:group") ++count;
    }
    return count;
  }
  // "<agent>: <text>" (or "Person: ...", "!" before a failed one) per message.
  std::vector<std::string> shown(const std::string& id) {
    std::vector<std::string> out;
    auto messages = orchestrate::store_list_group_messages(*store, id);
    EXPECT_TRUE(messages);
    for (const auto& m : *messages) {
      out.push_back(std::string(m.failed ? "!" : "") + (m.from ? m.from->agent : "Person") + ": " + m.text);
    }
    return out;
  }

  // Members from both projects, so a run over all three has to cross from one orchestrator to the
  // other.
  static Json everyone() {
    return Json::array({Json{{"project", "p1"}, {"agent", "ana"}}, Json{{"project", "p1"}, {"agent", "bob"}},
                        Json{{"project", "p2"}, {"agent", "cleo"}}});
  }

  // Shared by the orchestrators and their task workers; declared before the orchestrators, it is
  // destroyed after them.
  ThreadSet threads;
  std::map<std::string, std::shared_ptr<Orchestrator>> orchestrators;
  // Guards `script` and `asked`, which the test thread and the turns both touch. `repeat` is read
  // under it too, but is filled before the first send.
  std::mutex mutex;
  // For each agent, its outcomes in the order they are used up, each with a hook that runs during
  // that turn and may be empty.
  std::map<std::string, std::deque<std::pair<TurnOutcome, std::function<void()>>>> script;
  std::map<std::string, TurnOutcome> repeat;
  std::vector<std::string> asked;
};

// The queue starts as ana, bob. Ana's answer names bob, who is already waiting and is not added
// twice, then cleo, who goes to the end despite the capital letter, and ana herself, who is
// dropped as the author. That leaves bob, cleo.
TEST_F(GroupRuns, AnAnswersMentionsComeAfterThoseWaitingAndTheAuthorIsNotBroughtBack) {
  const std::string id = make_group(everyone());
  says("ana", TurnOutcome::answered("over to @bob and @Cleo, and me @ana"));
  says("bob", TurnOutcome::answered("checked"));
  says("cleo", TurnOutcome::answered("coded"));
  // Subscribed after the group is made and before the send, so the count holds only this send and
  // its run.
  auto events = host->event_hub().subscribe();
  const Json sent = send(id, "@ana @bob please");
  EXPECT_EQ(sent["by"], "mention");
  ASSERT_TRUE(run_ended(id, 3));
  EXPECT_EQ(asked_agents(), (std::vector<std::string>{"ana", "bob", "cleo"}));
  EXPECT_EQ(shown(id), (std::vector<std::string>{"Person: @ana @bob please", "ana: over to @bob and @Cleo, and me @ana",
                                                 "bob: checked", "cleo: coded"}));
  // The post, then per member working, its turn's event, not working.
  EXPECT_EQ(group_events(events), 1u + 3u * 3u);
}

// Traced by queue: ana answers and brings in bob; bob brings in ana, cleo; ana adds bob behind
// cleo; cleo names nobody; bob brings in ana, cleo; ana gives the sixth answer. Cleo and bob are
// still waiting then, so it is the limit that ends the run, not an empty queue.
TEST_F(GroupRuns, TwoMembersNamingEachOtherStopAfterTheSixthAnswer) {
  const std::string id = make_group(everyone());
  repeat["ana"] = TurnOutcome::answered("@bob your turn");
  repeat["bob"] = TurnOutcome::answered("@ana yours, then @cleo");
  send(id, "@ana start");
  ASSERT_TRUE(run_ended(id, 6));
  EXPECT_EQ(asked_agents(), (std::vector<std::string>{"ana", "bob", "ana", "cleo", "bob", "ana"}));
  // The person's message and the six answers.
  EXPECT_EQ(shown(id).size(), 7u);
}

TEST_F(GroupRuns, AFailedTurnPostsItsFirstLineAndTheRunGoesOn) {
  const std::string id = make_group(everyone());
  says("ana", TurnOutcome::failed("the model broke\nand more"));
  // An answer of nothing but spaces is expected to show as a failed message, not as an empty one.
  says("bob", TurnOutcome::answered("  "));
  auto events = host->event_hub().subscribe();
  send(id, "@ana @bob @cleo report");
  ASSERT_TRUE(run_ended(id, 3));
  // A failed turn's post reaches the page as an answer does: each member
  // still gives working, its post, not working.
  EXPECT_EQ(group_events(events), 1u + 3u * 3u);
  EXPECT_EQ(asked_agents(), (std::vector<std::string>{"ana", "bob", "cleo"}));
  const auto messages = shown(id);
  ASSERT_EQ(messages.size(), 4u);
  EXPECT_EQ(messages[1], "!ana: the model broke");
  EXPECT_EQ(messages[2], "!bob: no reply");
  // Cleo has no script, so she gives the default answer, which shows that two failures before her
  // did not end the run.
  EXPECT_EQ(messages[3], "cleo: done");
}

TEST_F(GroupRuns, AGroupDeletedDuringARunEndsItAtTheNextMember) {
  const std::string id = make_group(everyone());
  // The hook runs inside ana's turn, so the group is already gone when her answer comes back.
  says("ana", TurnOutcome::answered("deleted under me"),
       [&] { ASSERT_TRUE(orchestrate::store_delete_group(*store, id)); });
  send(id, "@ana @bob @cleo go");
  ASSERT_TRUE(run_ended(id, 1));
  // The run reads the group again before each member. It no longer finds it, so bob and cleo leave
  // the queue without being asked.
  EXPECT_EQ(asked_agents(), std::vector<std::string>{"ana"});
  // Ana's late answer must not leave a message behind under the deleted group's id.
  EXPECT_TRUE(shown(id).empty());
}

TEST_F(GroupRuns, TwoSendsRunOneAfterTheOther) {
  const std::string id = make_group(everyone());
  // The test takes the run lock itself, so both sends are stored and both runs started before
  // either can ask a member.
  auto lock = group_run_lock(*host, id);
  auto held = lock->acquire({});
  ASSERT_TRUE(held);
  send(id, "@bob first");
  send(id, "@cleo second");
  // The first run gets the lock now. The second waits for its ticket, which comes up only once the
  // first holds the lock, so bob goes before cleo however the threads are scheduled.
  held->release();
  ASSERT_TRUE(run_ended(id, 2));
  EXPECT_EQ(asked_agents(), (std::vector<std::string>{"bob", "cleo"}));
  // Both of the person's messages stand before any answer, since posting does not wait for the run
  // lock.
  EXPECT_EQ(shown(id), (std::vector<std::string>{"Person: @bob first", "Person: @cleo second", "bob: done",
                                                 "cleo: done"}));
}

TEST_F(GroupRuns, RunsThatAStopCutShortAreTakenUpWhenTheNextHostOpens) {
  const std::string id = make_group(everyone());
  {
    // The members are busy while five posts come in; then the program ends,
    // leaving the store as a crash would: the posts kept, no answers yet.
    auto held = group_run_lock(*host, id)->acquire({});
    ASSERT_TRUE(held);
    for (const char* text : {"@ana one", "@bob two", "@cleo three", "@ana four", "@bob five"}) send(id, text);
    // The host closes while the test still holds the lock. No run gets a permit, so each one ends
    // before it touches its queue and its record stays in the store.
    host->close();
  }
  EXPECT_TRUE(asked_agents().empty());
  auto kept = store::store_record_list(*store, "group_run");
  ASSERT_TRUE(kept);
  // One record for each send, since a run's record is written before the run starts.
  EXPECT_EQ(kept->size(), 5u);

  // A new host over the same store, which is all that is carried over from the closed one.
  open_host(false);
  resume_group_runs(*host);
  ASSERT_TRUE(run_ended(id, 5));
  // The runs are taken up sorted by id, and so in the order of the sends. Ana and bob are asked
  // twice because each record is a run of its own and runs are not merged.
  EXPECT_EQ(asked_agents(), (std::vector<std::string>{"ana", "bob", "cleo", "ana", "bob"}));
  EXPECT_EQ(shown(id), (std::vector<std::string>{"Person: @ana one", "Person: @bob two", "Person: @cleo three",
                                                 "Person: @ana four", "Person: @bob five", "ana: done", "bob: done",
                                                 "cleo: done", "ana: done", "bob: done"}));
  // Safe to read here because a run deletes its record while it still holds the lock, and the
  // fifth ask belongs to the last run.
  kept = store::store_record_list(*store, "group_run");
  ASSERT_TRUE(kept);
  EXPECT_TRUE(kept->empty()) << "a run that ended is not taken up again";
}

}  // namespace
}  // namespace qiv::ui::testing
