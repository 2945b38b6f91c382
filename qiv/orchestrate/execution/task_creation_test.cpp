// Creating a task for an agent, on a real store.
#include <gtest/gtest.h>

#include "qiv/orchestrate/execution/execution_test_support.hpp"
#include "qiv/orchestrate/execution/task_creation.hpp"
#include "qiv/orchestrate/execution/task_creation_store.hpp"
#include "qiv/orchestrate/state/event.hpp"
#include "qiv/orchestrate/state/events.hpp"
#include "qiv/orchestrate/state/tasks.hpp"
#include "qiv/orchestrate/state/work.hpp"

namespace qiv::orchestrate {
namespace {

using namespace testing;  // the fixtures of the orchestrator's tests

// Runs create_task_for_agent, and the store transaction store_create_task_tx, against a real store
// and reads back what they wrote. SetUp opens an orchestrator and adds agent `a`, for whom the
// tasks are made; spec_of and put_item build the inputs. Results are checked where they must
// agree: the stored record, the task table, the work board and the event feed. A feed is
// subscribed only once the fixtures are in place, so that what drain returns comes from the
// creation alone.
class TaskCreation : public ExecFixture {
 protected:
  void SetUp() override {
    ExecFixture::SetUp();
    orch_ = open_exec();
    // A fatal failure in SetUp makes gtest skip the test body, so no test goes on with a null
    // orch_.
    ASSERT_TRUE(orch_);
    auto agent = agent_of("a");
    // Two limits are set so that a spec can override one while the other shows what is kept from
    // the agent.
    agent.spec.budget.max_model_calls = 40;
    agent.spec.budget.max_tokens = 5000;
    add_agent(*orch_, agent);
  }

  static TaskSpec spec_of(std::string objective) {
    TaskSpec spec;
    spec.objective = std::move(objective);
    return spec;
  }

  // Writes the item straight to the store under p1 and not through orch_->work(), so the board in
  // memory does not hold it until a creation claims it. `tasks` are the ids already listed on the
  // item, oldest first.
  WorkItem put_item(std::vector<std::string> tasks = {}) {
    auto item = WorkItem::make("p1", "b-1", "person", "Draft the notes");
    item.tasks = std::move(tasks);
    auto value = item.write_json();
    EXPECT_TRUE(value);
    EXPECT_TRUE(store::store_record_put(*store_, kWorkItemKind, item.id, "p1", *value));
    return item;
  }

  std::shared_ptr<Orchestrator> orch_;
};

TEST_F(TaskCreation, TheRecordIsStoredAndAnnounced) {
  auto lead = agent_of("lead");
  lead.spec.delegates_to = {"a"};
  add_agent(*orch_, lead);
  // The parent is a running task of `lead`, because the creation below comes from that task with a
  // handoff key; the same call from an ended task is refused in RefusalsLeaveNothingBehind.
  add_task(*orch_, task_of("t-parent", "lead", TaskState::running));
  add_task(*orch_, task_of("t-before", "a"));
  auto item = put_item();
  auto feed = orch_->events().subscribe();

  // The objective is one character over what the event shows: two spaces, 301 x and a newline are
  // stored as they are, while the announcement is trimmed and cut to 300 x and an ellipsis.
  auto spec = spec_of("  " + std::string(301, 'x') + "\n");
  spec.context = "ctx";
  spec.after = {"t-before"};
  // Zero attempts is raised to one, as the stored record shows below.
  spec.max_attempts = 0;
  // Only max_tokens is set here. The merged budget must take 1000 from the spec and keep the
  // agent's 40 model calls, not replace the agent's budget as a whole.
  spec.budget = Budget{};
  spec.budget->max_tokens = 1000;
  spec.item = item.id;
  spec.report_to = "conv-1";
  // The binding arrives with a project scope, yet it must be stored under the new task's own
  // scope, where it is looked up below.
  spec.rules = {RuleBinding{"style", 2, RuleScope{ProjectRuleScope{"p1"}}}};
  auto created = create_task_for_agent(*orch_, "a", spec, Origin{AgentOrigin{"lead", "t-parent"}}, "t-parent", "hk-1");
  ASSERT_TRUE(created) << created.error().full_text();
  const auto& id = *created;
  // An id is `t-` and eight more characters.
  EXPECT_EQ(id.size(), 10u);
  EXPECT_EQ(id.substr(0, 2), "t-");

  auto stored = stored_task(id);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->project, "p1");
  EXPECT_EQ(stored->owner, "a");
  EXPECT_EQ(stored->objective, spec.objective);  // stored untrimmed
  EXPECT_EQ(stored->context, "ctx");
  EXPECT_EQ(stored->state, TaskState::pending);
  EXPECT_EQ(stored->max_attempts, 1u);
  EXPECT_EQ(stored->budget.max_tokens, 1000u);       // the spec's
  EXPECT_EQ(stored->budget.max_model_calls, 40u);    // the agent's stays in force
  EXPECT_EQ(stored->parent, "t-parent");
  EXPECT_EQ(stored->handoff_key, "hk-1");
  EXPECT_EQ(stored->report_to, "conv-1");
  EXPECT_EQ(stored->item, item.id);
  EXPECT_EQ(stored->attempts, 0u);
  EXPECT_EQ(stored->created_ms, clock_.now->load());
  EXPECT_TRUE(stored->children.empty());
  // The link is kept on both sides: the child names its parent, and the parent's stored record
  // lists the child.
  EXPECT_EQ(stored_task("t-parent")->children, std::vector<std::string>{id});

  auto bindings = rule_bindings_of_scope(*store_, RuleScope{TaskRuleScope{id}});
  ASSERT_TRUE(bindings);
  ASSERT_EQ(bindings->size(), 1u);
  EXPECT_EQ((*bindings)[0].ruleset, "style");

  {
    ASSERT_TRUE(orch_->tasks().contains(id));
    // The item was only in the store before the call, so finding it on the board shows that the
    // claim also reached the copy in memory.
    const auto claimed = orch_->work().item(item.id).value();
    EXPECT_EQ(claimed.tasks, std::vector<std::string>{id});
    EXPECT_EQ(claimed.owner, "a");
    EXPECT_EQ(claimed.state, WorkState::doing);
    ASSERT_FALSE(claimed.log.empty());
    // `started ` has 8 characters and the id 10, so the first 18 are compared and whatever the log
    // line says after them is left open.
    EXPECT_EQ(claimed.log.back().text.substr(0, 8 + id.size()), "started " + id);
  }
  auto events = drain(feed);
  // Order matters here: the claim of the item is announced first, then the task.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(std::get<ev::Work>(events[0].kind).by, "a");
  const auto& announced = std::get<ev::TaskCreated>(events[1].kind);
  EXPECT_EQ(announced.task, id);
  EXPECT_EQ(announced.objective, std::string(300, 'x') + "…");
  EXPECT_EQ(announced.parent, "t-parent");
  EXPECT_EQ(announced.after, spec.after);
}

TEST_F(TaskCreation, AnAgentsOwnUnfinishedTaskDoesNotHoldTheItemAgainstIt) {
  // One task on the item is another agent's but done, the other is unfinished but belongs to `a`;
  // neither may block a new task of `a`.
  auto item = put_item({"t-old", "t-mine"});
  auto old = task_of("t-old", "b", TaskState::done);
  ASSERT_TRUE(store::store_record_put(*store_, kTaskRecordKind, "t-old", "p1", old.write_json()));
  auto mine = task_of("t-mine", "a", TaskState::running);
  ASSERT_TRUE(store::store_record_put(*store_, kTaskRecordKind, "t-mine", "p1", mine.write_json()));
  auto spec = spec_of("go on");
  spec.item = item.id;
  auto created = create_task_for_agent(*orch_, "a", spec, Origin{ExternalOrigin{}}, std::nullopt, std::nullopt);
  ASSERT_TRUE(created) << created.error().full_text();
  // The new id is appended; the earlier ones stay as the item's history.
  EXPECT_EQ(orch_->work().item(item.id)->tasks, (std::vector<std::string>{"t-old", "t-mine", *created}));
}

TEST_F(TaskCreation, RefusalsLeaveNothingBehind) {
  add_agent(*orch_, agent_of("gone", AgentState::terminated));
  add_task(*orch_, task_of("t-done", "a", TaskState::done));
  // The other agent's task is older than a's own unfinished one; it still
  // holds the item.
  auto busy_item = put_item({"t-other", "t-mine"});
  auto other = task_of("t-other", "b", TaskState::running);
  ASSERT_TRUE(store::store_record_put(*store_, kTaskRecordKind, "t-other", "p1", other.write_json()));
  auto mine = task_of("t-mine", "a", TaskState::queued);
  ASSERT_TRUE(store::store_record_put(*store_, kTaskRecordKind, "t-mine", "p1", mine.write_json()));

  // Starts from a spec that would be accepted and applies one change, so that each refusal comes
  // from that change.
  auto with = [](std::function<void(TaskSpec&)> shape) {
    auto spec = spec_of("do it");
    shape(spec);
    return spec;
  };
  struct Case {
    std::string agent;
    TaskSpec spec;
    Origin origin;
    std::optional<std::string> handoff;
    std::string error;
  };
  // The messages are compared in full, so a changed wording fails here. Pictures are tried in two
  // forms: a person's message that is also a reply, and one whose origin is an agent. The handoff
  // case names t-done, which has already ended, as the sending task. The last case needs the
  // generated id of busy_item, hence the capture by reference.
  const Case cases[] = {
      {"x", spec_of("do it"), Origin{ExternalOrigin{}}, std::nullopt, "no agent named `x`"},
      {"a", with([](TaskSpec& s) { s.after = {"t-missing"}; }), Origin{ExternalOrigin{}}, std::nullopt,
       "no task `t-missing`"},
      {"gone", spec_of("do it"), Origin{ExternalOrigin{}}, std::nullopt, "agent `gone` is terminated"},
      {"a", spec_of(" \n\t "), Origin{ExternalOrigin{}}, std::nullopt, "a task needs an objective"},
      {"a", with([](TaskSpec& s) { s.artifacts = {""}; }), Origin{ExternalOrigin{}}, std::nullopt,
       "no artifact `` to pass on"},
      {"a", with([](TaskSpec& s) { s.artifacts = {"nothing.md"}; }), Origin{ExternalOrigin{}}, std::nullopt,
       "no artifact `nothing.md` to pass on"},
      {"a", with([](TaskSpec& s) { s.images = {"p.png"}, s.person = true, s.reply = true; }),
       Origin{ExternalOrigin{}}, std::nullopt, "pictures go only with a message the person sends"},
      {"a", with([](TaskSpec& s) { s.images = {"p.png"}, s.person = true; }), Origin{AgentOrigin{"a", "t-done"}},
       std::nullopt, "pictures go only with a message the person sends"},
      {"a", spec_of("do it"), Origin{AgentOrigin{"a", "t-done"}}, "hk", "the sending turn stopped or its contact changed"},
      {"a", with([](TaskSpec& s) { s.item = "w-none"; }), Origin{ExternalOrigin{}}, std::nullopt,
       "no board item `w-none`"},
      {"a", with([&](TaskSpec& s) { s.item = busy_item.id; }), Origin{ExternalOrigin{}}, std::nullopt,
       busy_item.id + " is being worked on by b (t-other); wait for it or pick another item"},
  };
  auto feed = orch_->events().subscribe();
  // The count is taken after the fixtures, which add a task of their own.
  const auto tasks_before = orch_->tasks().list().size();
  for (const auto& c : cases) {
    auto refused = create_task_for_agent(*orch_, c.agent, c.spec, c.origin, std::nullopt, c.handoff);
    ASSERT_FALSE(refused) << c.error;
    EXPECT_EQ(refused.error().message, c.error);
  }
  EXPECT_EQ(orch_->tasks().list().size(), tasks_before);
  // busy_item exists in the store, yet the board in memory must stay empty: a refused claim may
  // not bring it in.
  EXPECT_TRUE(orch_->work().items().empty());
  EXPECT_TRUE(drain(feed).empty());

  // An external origin skips the sender check; an unknown parent is kept but changes nothing.
  auto made = create_task_for_agent(*orch_, "a", spec_of("do it"), Origin{ExternalOrigin{}}, "t-nobody", "hk");
  ASSERT_TRUE(made) << made.error().full_text();
  EXPECT_EQ(stored_task(*made)->parent, "t-nobody");
  // With no `after` the task is queued at once; the first test's task, which names t-before, is
  // stored as pending.
  EXPECT_EQ(stored_task(*made)->state, TaskState::queued);
}

TEST_F(TaskCreation, ATakenIdIsDrawnAgainAndTheBindingsFollowTheTask) {
  auto taken = task_of("t-taken", "z");
  // Ids must be unique across projects, since the new task belongs to p1 and still may not take
  // this one.
  taken.project = "p2";  // another project's task holds the id
  ASSERT_TRUE(store::store_record_put(*store_, kTaskRecordKind, "t-taken", "p2", taken.write_json()));
  auto task = task_of("t-taken", "a");
  const RuleBinding rules[] = {RuleBinding{"style", std::nullopt, RuleScope{ProjectRuleScope{"p1"}}}};
  // The last argument draws a new id when the one in `task` is taken. `task` is changed in place,
  // so the caller reads the final id from it.
  auto created = store_create_task_tx(*store_, "p1", "do it", std::nullopt, "a", task, rules, [] { return std::string("t-fresh"); });
  ASSERT_TRUE(created) << created.error().full_text();
  EXPECT_EQ(task.id, "t-fresh");
  EXPECT_TRUE(stored_task("t-fresh"));
  EXPECT_EQ(stored_task("t-taken")->owner, "z");  // untouched
  auto bound = rule_bindings_of_scope(*store_, RuleScope{TaskRuleScope{"t-fresh"}});
  ASSERT_TRUE(bound);
  EXPECT_EQ(bound->size(), 1u);
  // Bindings written under the first id would attach to the other project's task; they must be
  // filed under the id that was finally used.
  auto none = rule_bindings_of_scope(*store_, RuleScope{TaskRuleScope{"t-taken"}});
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

}  // namespace
}  // namespace qiv::orchestrate
