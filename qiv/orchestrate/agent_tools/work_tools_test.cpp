// work.later on a real store: the background task and its conversation, one
// hand-off per turn, and the refusals in the order they are checked.
#include "qiv/orchestrate/agent_tools/work_tools.hpp"

#include <gtest/gtest.h>

#include <mutex>

#include "qiv/core/records/session.hpp"
#include "qiv/orchestrate/execution/conversation_checks.hpp"
#include "qiv/orchestrate/execution/execution_test_support.hpp"
#include "qiv/orchestrate/state/opening.hpp"
#include "qiv/orchestrate/state/tasks.hpp"
#include "qiv/orchestrate/state/agents.hpp"
#include "qiv/runtime/session/session.hpp"
#include "qiv/store/conversations.hpp"
#include "qiv/store/projects.hpp"

namespace qiv::orchestrate {
namespace {

using namespace testing;  // the fixtures of the orchestrator's tests

// Each test starts from a turn that may hand off: project p1, chat1 in plan mode, agent x with
// chat1 as its session, and x's running task t1, marked as a person's request. The refusal cases
// each break one part of this setup.
class WorkLater : public ExecFixture {
 protected:
  // The order matters: the base fixture comes first, the project is stored before the chat that
  // names it, and chat1 exists before the agent whose session points at it.
  void SetUp() override {
    ExecFixture::SetUp();
    ASSERT_TRUE(store::store_project_put(*store_, project_named("p1")));
    auto hooks = std::make_shared<OpeningHooks>();
    // The hook only notes the task id and reports success, so a test can see what was handed over
    // for dispatch. It takes mutex_, as does each test that reads dispatched_.
    hooks->dispatch_ready = [this](Orchestrator&, const std::string& task) -> std::expected<void, OrchError> {
      std::lock_guard lock(mutex_);
      dispatched_.push_back(task);
      return {};
    };
    auto c = config();
    c.models = models_;
    c.hooks = hooks;
    c.input_checks = std::make_shared<AgentConversationChecks>(store_);
    auto opened = Orchestrator::open(std::move(c));
    ASSERT_TRUE(opened) << opened.error().full_text();
    orch_ = std::move(*opened);
    chat("chat1", ExecutionMode::plan);
    AgentRecord x = agent_of("x");
    x.session = "chat1";
    x.spec.tools = {"work.*"};
    add_agent(*orch_, x);
    TaskRecord turn = task_of("t1", "x", TaskState::running);
    turn.person = true;
    add_task(*orch_, turn);
  }

  // Inserting a session gives it the default mode, so the record is changed and stored again under
  // the same id.
  void chat(const std::string& id, ExecutionMode mode) {
    auto made = runtime::session::session_record_insert(*store_, id, "p1", CarryPolicy{}, std::nullopt);
    ASSERT_TRUE(made);
    made->record.execution_mode = mode;
    made->record.execution_mode_revision = 1;  // a mode never changed reads as auto
    auto value = made->record.write_json();
    ASSERT_TRUE(value);
    ASSERT_TRUE(store::store_session_put(*store_, id, "p1", *value));
  }

  // Calls the tool as agent x with an empty stop token, so no call made here can be stopped
  // halfway.
  std::expected<Json, ToolError> later(std::string brief, std::string task = "t1") {
    Json input = Json::object();
    input["brief"] = std::move(brief);
    return work_later_tool(orch_->weak_from_this(), "x", task, "work.later", input, {});
  }

  // An unexpected success fails the test and yields an empty string, so error() is not called on a
  // result that holds a value.
  std::string refusal(std::expected<Json, ToolError> result) {
    EXPECT_FALSE(result);
    return result ? "" : result.error().text();
  }

  // Filters on the `later` mark, which keeps t1 and the plain reply tasks r1 to r3 out of the
  // count.
  std::vector<TaskRecord> handed_off() {
    std::vector<TaskRecord> out;
    for (auto& task : orch_->tasks().list()) {
      if (task.later) out.push_back(std::move(task));
    }
    return out;
  }

  // The store answer has two layers: the outer one tells whether the read worked, the inner one
  // whether the session exists.
  SessionRecord conversation(const std::string& id) {
    auto value = store::store_session_get(*store_, id);
    EXPECT_TRUE(value && *value);
    auto record = SessionRecord::from_json(**value);
    EXPECT_TRUE(record);
    return *record;
  }

  std::shared_ptr<Orchestrator> orch_;
  std::mutex mutex_;
  std::vector<std::string> dispatched_;
};

TEST_F(WorkLater, HandsTheWorkToABackgroundTaskOncePerTurn) {
  auto first = later("  look into the build logs \n");
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_EQ(first->dump(),
            R"({"started":true,"already":false,"note":"Its answer will arrive in this chat as your next message. )"
            R"(Tell the person in one short line that you will look into it, and stop."})");

  auto tasks = handed_off();
  ASSERT_EQ(tasks.size(), 1u);
  const TaskRecord& task = tasks[0];
  EXPECT_EQ(task.owner, "x");
  // The spaces and the line break around the brief are trimmed before it becomes the objective.
  EXPECT_EQ(task.objective, "look into the build logs");
  EXPECT_EQ(task.work, "t1");
  // t1 has no thread of its own, so the answer goes to the session of its agent.
  EXPECT_EQ(task.report_to, "chat1");
  EXPECT_TRUE(task.reply);
  EXPECT_TRUE(std::holds_alternative<ExternalOrigin>(task.origin));
  EXPECT_TRUE(task.handoff_key);
  ASSERT_TRUE(task.thread);
  {
    // The lock is kept to this small block because the hook takes the same non-recursive mutex;
    // holding it across the second call below could deadlock if that call dispatched.
    std::lock_guard lock(mutex_);
    EXPECT_EQ(dispatched_, (std::vector<std::string>{task.id}));
  }
  const auto background = conversation(*task.thread);
  EXPECT_TRUE(background.background);
  EXPECT_EQ(background.project, "p1");
  EXPECT_EQ(background.execution_mode, ExecutionMode::plan) << "the chat's mode";
  // Revision 1 has to come with the mode, since at revision 0 the plan mode would read as auto.
  EXPECT_EQ(background.execution_mode_revision, 1u);

  // The brief differs, yet this is still the same hand-off, because the key depends on the calling
  // task and not on the text.
  auto second = later("something else");
  ASSERT_TRUE(second);
  EXPECT_EQ((*second)["already"], true);
  EXPECT_EQ(handed_off().size(), 1u);
}

// chat2 is stored with mode revision 1, but the background conversation stays at revision 0: an
// auto mode is not written over, as it is already what a new conversation reads as.
TEST_F(WorkLater, AChatInAutoModeLeavesTheBackgroundConversationAsMade) {
  chat("chat2", ExecutionMode::auto_);
  // The turn's own thread wins over the agent's session, which is still chat1.
  orch_->tasks().change("t1", [](auto& r) { r.thread = "chat2"; });
  ASSERT_TRUE(later("check the figures"));
  auto tasks = handed_off();
  ASSERT_EQ(tasks.size(), 1u);
  EXPECT_EQ(tasks[0].report_to, "chat2");
  const auto background = conversation(*tasks[0].thread);
  EXPECT_EQ(background.execution_mode, ExecutionMode::auto_);
  EXPECT_EQ(background.execution_mode_revision, 0u);
}

TEST_F(WorkLater, ABriefIsOneTo8000CharactersCountedAsCharacters) {
  EXPECT_EQ(refusal(later(" \n\t ")), "invalid input for `work.later`: brief: 1 to 8000 characters");
  // A missing brief gets the same refusal as one that is blank after trimming.
  EXPECT_EQ(refusal(work_later_tool(orch_->weak_from_this(), "x", "t1", "work.later", Json::object(), {})),
            "invalid input for `work.later`: brief: 1 to 8000 characters");
  // "é" is two bytes in UTF-8, so the longest accepted brief is 16000 bytes; one more character
  // makes 8001 and is refused. A limit counted in bytes would already fail at 4001 of them.
  std::string longest;
  for (int i = 0; i < 8000; ++i) longest += "é";
  EXPECT_EQ(refusal(later(longest + "é")), "invalid input for `work.later`: brief: 1 to 8000 characters");
  EXPECT_TRUE(later(longest)) << "8000 characters of two bytes each";
}

// A turn that cannot hand off: what the test changes first, and the refusal.
struct NoHandOff {
  // Used as the test name suffix, so it must be unique within the suite and hold only letters,
  // digits and underscores.
  std::string name;
  std::function<void(Orchestrator&)> arrange;
  std::string error;
};

class WorkLaterRefused : public WorkLater, public ::testing::WithParamInterface<NoHandOff> {};

// Besides the message, this checks that a refused call leaves nothing behind: no handed-off task
// in the table and no dispatch.
TEST_P(WorkLaterRefused, WithoutMakingATask) {
  GetParam().arrange(*orch_);
  EXPECT_EQ(refusal(later("look into it")), GetParam().error);
  EXPECT_TRUE(handed_off().empty());
  std::lock_guard lock(mutex_);
  EXPECT_TRUE(dispatched_.empty());
}

// Each case changes one thing in the valid setup, so the checks before the expected one still pass
// and the message shows which check refused.
INSTANTIATE_TEST_SUITE_P(
    Turns, WorkLaterRefused,
    ::testing::Values(
        NoHandOff{"GoneTurn", [](Orchestrator& o) { o.tasks().remove("t1"); }, "tool error: no task `t1`"},
        NoHandOff{"StoppedTurn",
                  [](Orchestrator& o) { o.tasks().run_stop("t1", StopReason::cancelled()); },
                  "tool error: this turn is no longer active"},
        NoHandOff{"FinishedTurn", [](Orchestrator& o) { o.tasks().change("t1", [](auto& r) { r.state = TaskState::done; }); },
                  "tool error: this turn is no longer active"},
        NoHandOff{"DelegatedTask",
                  [](Orchestrator& o) { o.tasks().change("t1", [](auto& r) { r.origin = AgentOrigin{"lead", "t0"}; }); },
                  "tool error: only a chat turn can answer later"},
        NoHandOff{"ThreeAnswersOnTheirWay",
                  [](Orchestrator& o) {
                    // Three tasks of x that owe a reply reach kLaterAnswersOnTheirWay exactly, so
                    // the limit refuses at 3 and not only above it.
                    for (const char* id : {"r1", "r2", "r3"}) {
                      TaskRecord r = task_of(id, "x");
                      r.reply = true;
                      add_task(o, r);
                    }
                  },
                  "tool error: 3 answers are already on their way; wait for one"},
        NoHandOff{"NoChat", [](Orchestrator& o) { o.agents().change("x", [](auto& r) { r.session.reset(); }); },
                  "tool error: this turn has no chat"},
        NoHandOff{"AgentProgram",
                  [](Orchestrator& o) { o.agents().change("x", [](auto& r) { r.spec.model = "agent:outside"; }); },
                  "tool error: x runs on an agent program, one conversation"}),
    [](const ::testing::TestParamInfo<NoHandOff>& info) { return info.param.name; });

TEST(WorkTool, IsOfferedToChatTurnsOfModelAgentsThatNameIt) {
  TaskRecord chat = task_of("t1", "x");
  chat.person = true;
  AgentRecord agent = agent_of("x");
  // The second pattern has spaces around it and must still match.
  agent.spec.tools = {"files.*", " work.later "};
  EXPECT_TRUE(offers_work_later(chat, agent));
  agent.spec.tools = {"files.*"};
  EXPECT_FALSE(offers_work_later(chat, agent));
  // "*" covers the tool, so the refusal that follows can only come from the agent program.
  agent.spec.tools = {"*"};
  agent.spec.model = "agent:outside";
  EXPECT_FALSE(offers_work_later(chat, agent));
  // Clears the agent program, so that the delegated origin is what the last refusal rests on.
  agent.spec.model.reset();
  TaskRecord delegated = chat;
  delegated.origin = AgentOrigin{"lead", "t0"};
  EXPECT_FALSE(offers_work_later(delegated, agent));

  const auto catalogue = work_tool_catalogue();
  ASSERT_EQ(catalogue.size(), 1u);
  EXPECT_EQ(catalogue[0].name, "work.later");
  EXPECT_EQ(catalogue[0].reuse, runtime::Reuse::volatile_);
  EXPECT_TRUE(catalogue[0].ends_with_short_reply);
  // The schema shown to the model must state the same limit that the tool enforces,
  // kWorkLaterBriefChars.
  EXPECT_EQ(catalogue[0].input_schema["properties"]["brief"]["maxLength"], 8000);
}

}  // namespace
}  // namespace qiv::orchestrate
