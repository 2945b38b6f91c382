// The agents of every project as the page lists them, on a real store.
#include "qiv/ui/resources/agent_conversations.hpp"

#include <gtest/gtest.h>

#include <deque>

#include "qiv/core/records/session.hpp"
#include "qiv/store/conversations.hpp"
#include "qiv/store/projects.hpp"
#include "qiv/store/records.hpp"
#include "qiv/testing/log_capture.hpp"
#include "qiv/testing/temp_dir.hpp"

namespace qiv::ui {
namespace {

using orchestrate::AgentRecord;
using orchestrate::TaskRecord;

// Gives each test a real store in its own temporary directory. The helpers write projects, agents
// and conversations straight to the store, while tasks are gathered in memory until store_tasks
// writes them.
class AgentConversationsTest : public ::testing::Test {
 protected:
  // With a parent given, the stored project can serve as an agent's context, which is how agent()
  // uses it.
  Project project(std::string name, std::optional<std::string> workspace = {}, std::optional<std::string> parent = {}) {
    Project p = Project::make(std::move(name), "");
    p.workspace = std::move(workspace);
    p.parent = std::move(parent);
    EXPECT_TRUE(store::store_project_put(*store, p));
    return p;
  }

  // An agent of `owner` whose own context is `scope` (made under the owner).
  AgentRecord agent(const Project& owner, std::string name, std::uint64_t updated_ms,
                    std::optional<std::string> scope_folder = {}) {
    // The context is a direct child of the owner, which is what refusal accepts; tests that want a
    // refusal change the record afterwards and put it again.
    const Project scope = project(owner.name + "/" + name, std::move(scope_folder), owner.id);
    AgentRecord record;
    record.name = name;
    record.project = owner.id;
    record.scope = scope.id;
    record.spec.name = name;
    record.spec.title = "The " + name;
    record.spec.role = "helps";
    record.updated_ms = updated_ms;
    put(record);
    return record;
  }

  // Stored in the scope of `listed_under`, its record's own project by default.
  void put(const AgentRecord& record, std::optional<std::string> listed_under = {}) {
    // The key is built from scope and name, so putting a changed record under the same scope
    // replaces the earlier one instead of adding a second agent.
    const std::string scope = listed_under.value_or(record.project);
    ASSERT_TRUE(store::store_record_put(*store, "orch_agent", scope + "/" + record.name, scope, record.write_json()));
  }

  // Adds a task in memory and returns it for further changes. Origin, conversation, run and
  // submission keep their defaults, which project_conversation_tasks lets through, so such a task
  // can give a preview its title.
  TaskRecord& task(std::string id, const Project& in, std::string owner, std::uint64_t created_ms) {
    TaskRecord t;
    t.id = std::move(id);
    t.project = in.id;
    t.owner = std::move(owner);
    t.objective = "objective of " + t.id;
    t.created_ms = created_ms;
    tasks.push_back(std::move(t));
    return tasks.back();
  }

  // Writes the tasks as they are now. Call it after the last change through a reference from
  // task(), or that change never reaches the store.
  void store_tasks() {
    for (const auto& t : tasks) ASSERT_TRUE(store::store_record_put(*store, "orch_task", t.id, t.project, t.write_json()));
  }

  // The order of calls matters: the conversation written last counts as the latest, and writing an
  // id again moves it to the front.
  void conversation(std::string id, const std::string& scope, std::uint32_t turns, bool managed = false) {
    SessionRecord s = SessionRecord::make(id, scope, CarryPolicy{}, std::nullopt);
    s.turn_count = turns;
    s.execution_managed = managed;
    ASSERT_TRUE(store::store_session_put(*store, id, scope, s.write_json().value()));
  }

  // Uses EXPECT because a fatal ASSERT cannot stand in a function that returns a value; on failure
  // the test goes on with a null Json.
  Json list() {
    auto listed = agent_conversations_list(*store);
    EXPECT_TRUE(listed) << listed.error();
    return listed.value_or(Json());
  }

  // Declared before the store, which is opened inside it. Members are destroyed in reverse order,
  // so the fixture lets go of the store before the directory goes.
  qiv::testing::TempDir dir;
  std::shared_ptr<store::Store> store = store::store_open(dir.path() / "store").value();
  // A deque keeps references to its elements valid when more are pushed at the end. Tests hold
  // several results of task() at once, which a growing vector would leave dangling.
  std::deque<TaskRecord> tasks;
};

// Covers both ways to have nothing: no project at all, and a project without agents.
TEST_F(AgentConversationsTest, NoAgentsGiveAnEmptyList) {
  EXPECT_EQ(list(), Json::array());
  project("empty");
  EXPECT_EQ(list(), Json::array());
}

// The writer has no folder of its own and shows the project's, with own_folder false; the tester's
// context has one, which wins over "/work/site".
TEST_F(AgentConversationsTest, AnEntryHasSixteenKeysAndTheFolderItWorksIn) {
  const Project p = project("site", "/work/site");
  agent(p, "writer", 5);
  agent(p, "tester", 5, "/work/tests");
  const Json l = list();
  ASSERT_EQ(l.size(), 2u);
  // Equal times keep the store's order.
  EXPECT_EQ(l[0], (Json{{"project", p.id},   {"project_name", "site"}, {"name", "writer"},
                        {"title", "The writer"}, {"look", ""},        {"role", "helps"},
                        {"state", "idle"},     {"asking", false},      {"running", Json::array()},
                        {"updated_ms", 5},     {"preview", nullptr},   {"program", false},
                        {"model", nullptr},    {"description", ""},    {"folder", "/work/site"},
                        {"own_folder", false}}));
  EXPECT_EQ(l[1]["folder"], "/work/tests");
  EXPECT_EQ(l[1]["own_folder"], true);
}

// Of all the agents stored, only new (9), coder (3) and old (1) may remain, in that order across
// both projects.
TEST_F(AgentConversationsTest, NewestChangeFirstWithoutTerminatedOrForeignAgents) {
  const Project p = project("a");
  const Project q = project("b");
  agent(p, "old", 1);
  // Its time of 50 would put it at the head of the list if the state filter let it through.
  AgentRecord gone = agent(p, "gone", 50);
  gone.state = orchestrate::AgentState::terminated;
  gone.running = {"t9"};
  put(gone);
  const AgentRecord fresh = agent(q, "new", 9);
  AgentRecord borrowed = agent(p, "borrowed", 6);
  borrowed.scope = fresh.scope;  // a context under the other project
  put(borrowed);
  AgentRecord program = agent(q, "coder", 3);
  program.spec.model = "agent:codex";
  put(program);
  // A record under another project, one whose context is gone, one that does not read.
  AgentRecord stray = agent(q, "stray", 7);
  // The record now names project a but stays stored under b, so it comes up among b's rows and
  // fails the first check in refusal.
  stray.project = p.id;
  put(stray, q.id);
  // Only a name, too little for AgentRecord to read, so it is skipped before refusal is asked.
  ASSERT_TRUE(store::store_record_put(*store, "orch_agent", p.id + "/lost", p.id,
                                      Json{{"name", "lost"}}));
  AgentRecord orphan = agent(p, "orphan", 8);
  orphan.scope = "no-such-project";
  put(orphan);
  // Capture begins after the setup, so the text searched below comes from the listing.
  qiv::testing::LogCapture logs;

  const Json l = list();
  std::vector<std::string> names;
  for (const auto& e : l) names.push_back(e["name"]);
  EXPECT_EQ(names, (std::vector<std::string>{"new", "coder", "old"}));
  EXPECT_EQ(l[1]["program"], true);
  EXPECT_EQ(l[1]["model"], "agent:codex");
  EXPECT_EQ(l[2]["program"], false);
  const std::string text = logs.text();
  for (const char* reason : {"agent belongs to another project", "agent context no longer exists",
                             "agent context belongs to another project"}) {
    EXPECT_NE(text.find(reason), std::string::npos) << reason;
  }
}

// Both projects have a "writer", so a question in b must not mark the agent of the same name in a.
// The times 2, 1 and 0 fix the order, which lets the checks go by index.
TEST_F(AgentConversationsTest, AskingCountsOnlyOpenQuestionsOfUnfinishedTasksInTheAgentsProject) {
  const Project p = project("a");
  const Project q = project("b");
  agent(p, "writer", 2);
  agent(q, "writer", 1);
  agent(p, "idle", 0);
  // The one task that counts: it is unfinished and its question has no answer.
  TaskRecord& open = task("t1", q, "writer", 1);
  open.state = orchestrate::TaskState::waiting;
  open.question = orchestrate::Question{"q1", {}, 5, std::nullopt};
  // The question is still open but the task is done, so is_unfinished rules it out.
  TaskRecord& finished = task("t2", p, "writer", 1);
  finished.state = orchestrate::TaskState::done;
  finished.question = orchestrate::Question{"q2", {}, 5, std::nullopt};
  // The reverse case: the task is still waiting, but its question already has an answer.
  TaskRecord& answered = task("t3", p, "idle", 1);
  answered.state = orchestrate::TaskState::waiting;
  answered.question = orchestrate::Question{"q3", {}, 5, runtime::ApprovalDecision::allow_once};
  store_tasks();
  // A numeric id keeps the row from reading as a task. It must cost a warning and not fail the
  // listing.
  ASSERT_TRUE(store::store_record_put(*store, "orch_task", "broken", p.id, Json{{"id", 3}}));
  qiv::testing::LogCapture logs;

  const Json l = list();
  ASSERT_EQ(l.size(), 3u);
  EXPECT_EQ(l[0]["project"], p.id);
  EXPECT_EQ(l[0]["asking"], false);
  EXPECT_EQ(l[1]["project"], q.id);
  EXPECT_EQ(l[1]["asking"], true);
  EXPECT_EQ(l[2]["asking"], false);
  const std::string text = logs.text();
  const std::string_view line = "skipped a task record that does not read";
  ASSERT_NE(text.find(line), std::string::npos);
  EXPECT_EQ(text.find(line), text.rfind(line));  // once, though two previews read the rows too
}

// Two things are told apart here: the order of the conversations picks which one is shown, and the
// thread's first task gives the title.
TEST_F(AgentConversationsTest, ThePreviewIsTheTitleOfTheLatestConversationAPersonHolds) {
  const Project p = project("a");
  const AgentRecord writer = agent(p, "writer", 1);
  TaskRecord& first = task("t1", p, "writer", 1);
  first.thread = "c-old";
  first.objective = "Draft the plan";
  TaskRecord& second = task("t2", p, "writer", 2);
  second.thread = "c-new";
  second.objective = "Fix the intro";
  // The newest task of all, yet in the older conversation. It must neither make c-old the latest
  // nor replace the title "Draft the plan" taken from t1.
  TaskRecord& later = task("t3", p, "writer", 3);
  later.thread = "c-old";
  later.objective = "A later task of the old one";
  store_tasks();
  conversation("c-old", writer.scope, 2);
  conversation("c-new", writer.scope, 1);
  // c-new was written after c-old, so its only task, t2, gives the title.
  EXPECT_EQ(list()[0]["preview"], "Fix the intro");
  // A newer conversation that is empty or managed is passed over.
  conversation("c-empty", writer.scope, 0);
  conversation("c-managed", writer.scope, 3, true);
  EXPECT_EQ(list()[0]["preview"], "Fix the intro");
  conversation("c-old", writer.scope, 3);  // written last: now the latest
  EXPECT_EQ(list()[0]["preview"], "Draft the plan");
}

}  // namespace
}  // namespace qiv::ui
