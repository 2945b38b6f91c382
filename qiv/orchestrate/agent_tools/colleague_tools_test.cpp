// Colleagues a task's turn creates, the independent starts it makes, the
// schedule tools it is offered and the lines that name its hand-offs: the
// tools called straight on an orchestrator over a real store.
#include <gtest/gtest.h>

#include "qiv/core/records/session.hpp"
#include "qiv/orchestrate/agent_tools/colleague_tools.hpp"
#include "qiv/orchestrate/agent_tools/project_tools.hpp"
#include "qiv/orchestrate/agent_tools/work_tools.hpp"
#include "qiv/orchestrate/execution/execution_test_support.hpp"
#include "qiv/orchestrate/state/agents.hpp"
#include "qiv/orchestrate/state/opening.hpp"
#include "qiv/orchestrate/state/tasks.hpp"
#include "qiv/store/conversations.hpp"
#include "qiv/store/projects.hpp"

namespace qiv::orchestrate {
namespace {

using namespace testing;  // the fixtures of the orchestrator's tests

// Opens an orchestrator over the fixture's store with project p1, agent ana and her running task
// t1, the default caller in these tests. Every task the tools offer for dispatch is noted in
// `offered_`.
class ColleagueCalls : public ExecFixture {
 protected:
  // The base set-up runs first because the store and the models used below belong to it.
  void SetUp() override {
    ExecFixture::SetUp();
    auto hooks = std::make_shared<OpeningHooks>();
    // Stands in for the dispatcher: it records the id and reports success, so an offered task is
    // not run by this hook and a test can count the offers.
    hooks->dispatch_ready = [this](Orchestrator&, const std::string& task) -> std::expected<void, OrchError> {
      offered_.push_back(task);
      return {};
    };
    auto c = config();
    c.models = models_;
    c.hooks = hooks;
    auto opened = Orchestrator::open(std::move(c));
    ASSERT_TRUE(opened) << opened.error().full_text();
    orch_ = std::move(*opened);
    ASSERT_TRUE(store::store_project_put(*store_, project_named("p1")));
    add_agent(*orch_, agent_of("ana"));
    add_task(*orch_, task_of("t1", "ana", TaskState::running));
  }

  // Builds the tool configuration anew for each call, so a change a test makes to the agent or
  // task is seen by the next one. A reply comes back as printed JSON and an error as its text,
  // which lets tests compare whole strings.
  std::string call(std::string_view action, const Json& input, const std::string& task = "t1",
                   const std::string& agent = "ana") {
    auto got = agent_tool_call(project_agent_tool_config(*orch_, agent, task), action, input, runtime::CallContext{});
    return got ? print_json(*got) : got.error().text();
  }
  // The defaults are valid, so a test need only vary the field it is about.
  Json create_input(std::string name, std::string role = "analyses data", std::string instructions = "") {
    return Json::object({{"name", std::move(name)}, {"role", std::move(role)}, {"instructions", std::move(instructions)}});
  }
  // Taken before and after a call to show whether an agent was made.
  std::size_t agent_count() { return orch_->agents().list().size(); }

  std::shared_ptr<Orchestrator> orch_;
  std::vector<std::string> offered_;
};

// Each limit is tried at its last allowed value and one past it, so an off-by-one error in either
// direction fails a case.
TEST_F(ColleagueCalls, CreateReadsItsNameRoleAndInstructionsWithinTheirLimits) {
  // The numbers are written out and not taken from the constants, so changing a limit makes this
  // test fail.
  const std::string limits =
      "invalid input for `agents.create`: name: at most 64 bytes; role: 1 to 500 characters; instructions: at most "
      "16000 characters";
  // 40 letters of two bytes make 80 bytes: under 64 when counted as characters, over it when
  // counted as bytes.
  std::string two_byte_letters;
  for (int i = 0; i < 40; ++i) two_byte_letters += "\u00e9";
  const struct {
    const char* label;
    Json input;
    std::string want;  // the made agent, or the whole refusal
  } cases[] = {
      {"blanks around and between words", create_input(" Data Scientist "), "data-scientist"},
      {"a name of 64 bytes", create_input(std::string(64, 'n')), std::string(64, 'n')},
      {"a name of 65 bytes", create_input(std::string(65, 'n')), limits},
      {"40 two-byte letters", create_input(two_byte_letters), limits},
      {"an empty name", create_input(""), limits},
      {"a name holding a slash", create_input("a/b"), limits},
      {"a role of 500 characters", create_input("r500", std::string(500, 'r')), "r500"},
      {"a role of 501 characters", create_input("r501", std::string(501, 'r')), limits},
      {"a blank role", create_input("blank", "   "), limits},
      {"instructions of 16000 characters", create_input("i16000", "x", std::string(16000, 'i')), "i16000"},
      {"instructions of 16001 characters", create_input("i16001", "x", std::string(16001, 'i')), limits},
  };
  for (const auto& c : cases) {
    const std::size_t before = agent_count();
    const std::string got = call("agents.create", c.input);
    // The expected text also tells the two kinds of case apart: one that begins like a refusal
    // must match whole and make nothing, any other is the name of the agent made.
    if (c.want.starts_with("invalid input")) {
      EXPECT_EQ(got, c.want) << c.label;
      EXPECT_EQ(agent_count(), before) << c.label << ": nothing is made";
      continue;
    }
    const Json reply = Json::parse(got);
    EXPECT_EQ(reply["agent"], c.want) << c.label << ": " << got;
    EXPECT_EQ(reply["state"], "idle") << c.label;
    auto stored = stored_agent("p1", c.want);
    ASSERT_TRUE(stored) << c.label;
    // t1 continues no earlier task, so it is both the creating task and the root of its
    // conversation.
    EXPECT_EQ(stored->creation_task, "t1");
    EXPECT_EQ(stored->creation_root, "t1");
    EXPECT_EQ(stored->spec.parent, "ana");
  }
  // Refused names must leave no record behind, either under an empty name or under one whose slash
  // would reach into another key.
  EXPECT_FALSE(stored_agent("p1", ""));
  EXPECT_FALSE(stored_agent("p1", "a/b"));
}

// Follows one request through its repeat, then through near-repeats that must be refused, and last
// up to the allowance.
TEST_F(ColleagueCalls, ACreationIsMadeOncePerRequestAndBoundedPerConversation) {
  const Json asked = create_input("Data Scientist");
  ASSERT_EQ(call("agents.create", asked), R"({"agent":"data-scientist","role":"analyses data","state":"idle"})");
  auto made = stored_agent("p1", "data-scientist");
  ASSERT_TRUE(made);
  // b3sum of ["ana","t1","data-scientist","analyses data","",{"model":null,"reasoning":null}]
  EXPECT_EQ(made->creation_request, "colleague:126666efc34a2b7c62eb18d9334fa81127335cffbc1b536f2f69705ade3b9989");
  // 10 characters of "colleague:" and 64 hex digits.
  EXPECT_EQ(made->creation_request->size(), 74u);

  const std::size_t count = agent_count();
  EXPECT_EQ(call("agents.create", asked), R"({"agent":"data-scientist","role":"analyses data","state":"idle"})");
  EXPECT_EQ(agent_count(), count) << "a repeat makes nothing";
  // The allowance counts agents made, not calls, so a retried turn does not use it up.
  EXPECT_EQ(orch_->agents().creation_context("ana", "t1")->created, 1u) << "and counts once";

  // The input is the same but the task is not. The task is part of the key, so this is a new
  // request for a name already taken.
  add_task(*orch_, task_of("t2", "ana", TaskState::running));
  EXPECT_EQ(call("agents.create", asked, "t2"), "tool error: agent `data-scientist` already exists; use agents.start");
  // Made available so that a missing model cannot be the reason for the refusal that follows.
  models_->make_available("mock:other");
  Json other_model = asked;
  other_model["model"] = "mock:other";
  EXPECT_EQ(call("agents.create", other_model), "tool error: agent `data-scientist` already exists; use agents.start")
      << "another model is another request";

  // Eight per conversation, or fewer when a task says so.
  for (int i = 1; i < 8; ++i) ASSERT_NE(call("agents.create", create_input("c" + std::to_string(i))).find("\"agent\""), std::string::npos);
  // data-scientist and c1 to c7 make eight; the repeat and the two refused calls did not count.
  EXPECT_EQ(call("agents.create", create_input("c8")), "tool error: this request may create 8 agents");
  // t3 begins a conversation of its own, so its count starts at zero and its smaller budget of 2
  // applies.
  auto limited = task_of("t3", "ana", TaskState::running);
  limited.budget.max_delegations = 2;
  add_task(*orch_, limited);
  ASSERT_NE(call("agents.create", create_input("l1"), "t3").find("\"agent\""), std::string::npos);
  ASSERT_NE(call("agents.create", create_input("l2"), "t3").find("\"agent\""), std::string::npos);
  EXPECT_EQ(call("agents.create", create_input("l3"), "t3"), "tool error: this request may create 2 agents");
}

// Covers a model inherited as it is, reasoning added to an inherited model, and the tool patterns
// that allow creation.
TEST_F(ColleagueCalls, TheNewAgentsModelComesFromTheTurnOrTheChoice) {
  // The new agent has no model of its own in the input, so the creator's is the one it should
  // receive.
  orch_->agents().change("ana", [](AgentRecord& a) { a.spec.model = "mock:turn"; });
  ASSERT_NE(call("agents.create", create_input("same")).find("\"agent\""), std::string::npos);
  EXPECT_EQ(stored_agent("p1", "same")->spec.model, "mock:turn");
  // "mock:turn" has not been made available, so this creation would fail if inherited models were
  // checked.
  EXPECT_EQ(stored_agent("p1", "same")->model, "mock:turn") << "no model check without a choice";

  // Reasoning alone is a choice too: it joins the inherited model as "mock:turn@high", and that
  // combination is then checked.
  Json effort = create_input("thinker");
  effort["reasoning"] = "high";
  EXPECT_EQ(call("agents.create", effort), "tool error: that model, account or reasoning effort is unavailable");
  models_->make_available("mock:turn@high");
  // The same input succeeds now, which also shows that the refused call left no agent holding the
  // name.
  ASSERT_NE(call("agents.create", effort).find("\"agent\""), std::string::npos);
  EXPECT_EQ(stored_agent("p1", "thinker")->spec.model, "mock:turn@high");

  // No pattern here matches agents.create. The call is refused and the configuration reports the
  // same, so the two cannot disagree.
  orch_->agents().change("ana", [](AgentRecord& a) { a.spec.tools = {"files.*"}; });
  EXPECT_EQ(call("agents.create", create_input("nobody")), "tool error: this agent may not create agents");
  EXPECT_FALSE(project_agent_tool_config(*orch_, "ana", "t1").may_create);
  orch_->agents().change("ana", [](AgentRecord& a) { a.spec.tools = {"agents.*"}; });
  EXPECT_TRUE(project_agent_tool_config(*orch_, "ana", "t1").may_create);
}

TEST_F(ColleagueCalls, AColleagueWorksInItsCreatorsWorkspaceWhenTheCreatorIsAnAgentsProject) {
  // ana works in a project made under p1 with a folder of its own.
  Project own = project_named("ana-home");
  // The parent matters as much as the folder: without one, the creator's workspace is not passed
  // on.
  own.parent = "p1";
  own.workspace = (dir_ / "ana-folder").string();
  ASSERT_TRUE(store::store_project_put(*store_, own));
  // Moves ana into that project before the call, since the creator's scope is looked up when the
  // new agent has been made.
  orch_->agents().change("ana", [](AgentRecord& a) { a.scope = "ana-home"; });
  ASSERT_NE(call("agents.create", create_input("helper")).find("\"agent\""), std::string::npos);
  auto helper = stored_agent("p1", "helper");
  ASSERT_TRUE(helper);
  // The workspace belongs to the new agent's own project, found through its scope, and not to the
  // agent record.
  auto project = store::store_project_get(*store_, helper->scope);
  ASSERT_TRUE(project && *project);
  EXPECT_EQ((*project)->workspace, own.workspace);

  // A creator in a project without a parent leaves the new one as made.
  orch_->agents().change("ana", [](AgentRecord& a) { a.scope = "p1"; });
  ASSERT_NE(call("agents.create", create_input("loner")).find("\"agent\""), std::string::npos);
  project = store::store_project_get(*store_, stored_agent("p1", "loner")->scope);
  ASSERT_TRUE(project && *project);
  // p1 has no parent, so the helper's project keeps the empty workspace it was made with.
  EXPECT_EQ((*project)->workspace, std::nullopt);
}

// Takes one brief through its first start, its repeat and a changed record, then tries the length
// limits and an ended turn.
TEST_F(ColleagueCalls, AStartHandsABriefOverOncePerKey) {
  auto bob = agent_of("bob");
  add_agent(*orch_, bob);
  // Lets ana reach bob; the target must be reachable before the brief is even read.
  orch_->agents().change("ana", [](AgentRecord& a) { a.spec.delegates_to = {"bob"}; });
  // The blanks around the objective are deliberate: the digest below is of the trimmed text.
  const Json brief = Json::object(
      {{"to", "bob"}, {"objective", " summarise the notes "}, {"context", "the notes are in notes.md"}});
  const std::string first = call("agents.start", brief);
  const Json reply = Json::parse(first);
  ASSERT_TRUE(reply.contains("task")) << first;
  EXPECT_EQ(reply["agent"], "bob");
  EXPECT_EQ(reply["independent"], true);
  EXPECT_EQ(reply["comes_back"], false);
  const std::string id = reply["task"];
  auto task = stored_task(id);
  ASSERT_TRUE(task);
  // b3sum of ["t1","bob","summarise the notes","the notes are in notes.md"]
  EXPECT_EQ(task->handoff_key, "6f0edced8938bbd2a41f5c4127150fb2fd495c3e542ab983dece1f319dc39e6a");
  EXPECT_EQ(task->parent, std::nullopt) << "an independent start is no child";
  const auto* origin = std::get_if<AgentOrigin>(&task->origin);
  ASSERT_TRUE(origin);
  EXPECT_EQ(origin->task, "t1");
  // One start makes exactly one offer, of the task named in the reply.
  EXPECT_EQ(offered_, std::vector<std::string>{id});

  EXPECT_EQ(call("agents.start", brief), first) << "a repeated brief gives the same task";
  // Still one offer, so the repeat did not dispatch the task again.
  EXPECT_EQ(offered_.size(), 1u);
  // Changes the stored context but leaves the stored key, so the key still matches while the brief
  // does not.
  orch_->tasks().change(id, [](TaskRecord& t) { t.context = "changed since"; });
  EXPECT_EQ(call("agents.start", brief), "tool error: the handoff key already names a different request");

  // One objective past its limit, one that is blank and so trims to nothing, and one context past
  // its limit. All three must give the same complete text.
  const struct {
    const char* label;
    Json input;
  } refused[] = {
      {"an objective of 8001 characters", Json::object({{"to", "bob"}, {"objective", std::string(8001, 'o')}})},
      {"a blank objective", Json::object({{"to", "bob"}, {"objective", "   "}})},
      {"a context of 16001 characters",
       Json::object({{"to", "bob"}, {"objective", "o"}, {"context", std::string(16001, 'c')}})},
  };
  for (const auto& c : refused) {
    EXPECT_EQ(call("agents.start", c.input),
              "invalid input for `agents.start`: objective: 1 to 8000 characters; context: at most 16000 characters")
        << c.label;
  }
  // Exactly at both limits, 8000 and 16000, the brief is accepted.
  EXPECT_NE(call("agents.start", Json::object({{"to", "bob"},
                                               {"objective", std::string(8000, 'o')},
                                               {"context", std::string(16000, 'c')}}))
                .find("\"independent\":true"),
            std::string::npos);

  // Ends the sending turn. The brief that follows is new, because a repeated one would be answered
  // without asking whether the turn is active.
  orch_->tasks().change("t1", [](TaskRecord& t) { t.state = TaskState::done; });
  EXPECT_EQ(call("agents.start", Json::object({{"to", "bob"}, {"objective", "more"}})),
            "tool error: the sending turn is no longer active");
}

// Shows that the allowance belongs to the conversation and not to the single task that makes the
// call.
TEST_F(ColleagueCalls, StartsAreBoundedUnderTheConversationRoot) {
  add_agent(*orch_, agent_of("bob"));
  orch_->agents().change("ana", [](AgentRecord& a) { a.spec.delegates_to = {"bob"}; });
  // The number in the objective gives every start its own key; equal briefs would return the first
  // task and never reach the limit.
  auto start = [&](int n, const std::string& task = "t1") {
    return call("agents.start", Json::object({{"to", "bob"}, {"objective", "part " + std::to_string(n)}}), task);
  };
  // 0 to 7 are the eight allowed starts, so number 8 is the ninth.
  for (int n = 0; n < 8; ++n) ASSERT_NE(start(n).find("\"independent\""), std::string::npos) << n;
  EXPECT_EQ(start(8), "tool error: this request may start 8 independent turns");
  EXPECT_EQ(orch_->tasks().handoff_count_under_root("t1"), 8u);

  auto root = task_of("r1", "ana", TaskState::running);
  root.budget.max_delegations = 3;
  add_task(*orch_, root);
  auto later = task_of("r2", "ana", TaskState::running);
  // Makes r1 the conversation root of r2, so hand-offs from either are counted together.
  later.continues = "r1";
  add_task(*orch_, later);
  // One start comes from r1 and two from r2, which together use the root's three.
  for (int n = 0; n < 3; ++n) ASSERT_NE(start(n, n == 0 ? "r1" : "r2").find("\"independent\""), std::string::npos);
  EXPECT_EQ(start(3, "r2"), "tool error: this request may start 3 independent turns") << "the root's limit holds";

  // The walk to the root must end even when a task names itself as the one it continues.
  auto looping = task_of("loop", "ana", TaskState::running);
  looping.continues = "loop";
  add_task(*orch_, looping);
  EXPECT_EQ(orch_->tasks().conversation_root("loop"), "loop") << "a task that continues itself is its own root";
}

// Covers each form of the status text, the clipping of the objective, and the tasks that must give
// no line.
TEST_F(ColleagueCalls, HandedOffTaskLines) {
  // One character past the 100 an objective may take in a line. h5 has exactly 100 and stays
  // whole, while h6 loses its last letter and gains an ellipsis.
  const std::string long_objective(101, 'o');
  const struct {
    const char* id;
    TaskState state;
    std::optional<std::string> work;
    std::string objective;
    std::optional<std::string> result;
    std::optional<std::string> error;
    std::string line;  // none: no line
  } cases[] = {
      {"h1", TaskState::running, "w1", "  summarise the notes ", std::nullopt, std::nullopt,
       "handed off to reviewer (task h1): summarise the notes (running, still under way; its result is posted in this "
       "chat)"},
      {"h2", TaskState::failed, "w1", "check", std::nullopt, "no network", "handed off to reviewer (task h2): check (failed: no network)"},
      {"h3", TaskState::done, "w1", "write", "a draft", std::nullopt,
       "handed off to reviewer (task h3): write (finished: a draft)"},
      {"h4", TaskState::cancelled, "w1", "drop", std::nullopt, std::nullopt,
       "handed off to reviewer (task h4): drop (cancelled)"},
      {"h5", TaskState::queued, "w1", std::string(100, 'o'), std::nullopt, std::nullopt,
       "handed off to reviewer (task h5): " + std::string(100, 'o') +
           " (queued, still under way; its result is posted in this chat)"},
      {"h6", TaskState::queued, "w1", long_objective, std::nullopt, std::nullopt,
       "handed off to reviewer (task h6): " + std::string(100, 'o') +
           "\u2026 (queued, still under way; its result is posted in this chat)"},
      {"h7", TaskState::queued, std::nullopt, "no work", std::nullopt, std::nullopt, ""},
      {"h8", TaskState::queued, "w-other", "other work", std::nullopt, std::nullopt, ""},
  };
  std::vector<std::string> want;
  for (const auto& c : cases) {
    auto task = task_of(c.id, "reviewer", c.state);
    task.work = c.work;
    task.objective = c.objective;
    task.result = c.result;
    task.error = c.error;
    add_task(*orch_, task);
    // h7 has no work key and h8 has another one, so neither adds an expected line. The rest are
    // collected in the order the tasks are added, which the lines must keep.
    if (!c.line.empty()) want.push_back(c.line);
  }
  EXPECT_EQ(handed_off_task_lines(*orch_, {"w1"}), want);
  // No keys means no lines, not the lines of every task.
  EXPECT_TRUE(handed_off_task_lines(*orch_, {}).empty());
  ProjectAgentTools adapter(project_agent_tool_config(*orch_, "ana", "t1"));
  EXPECT_EQ(adapter.extras({"w1"}), want) << "the adapter's extras are these lines";
}

// Calls schedule_tool_offer directly with a task and agent changed for each case; of the cases'
// data, only the chats are stored.
TEST_F(ColleagueCalls, TheScheduleToolsAChatTurnIsOffered) {
  auto agent = agent_of("ana");
  // Stores a chat in the given execution mode. An ASSERT that fails in here leaves only this
  // lambda, not the whole test.
  auto chat_of = [&](std::string id, ExecutionMode mode) {
    auto session = SessionRecord::make(id, "p1", CarryPolicy{}, std::nullopt);
    session.execution_mode = mode;
    session.execution_mode_revision = 1;
    auto value = session.write_json();
    ASSERT_TRUE(value);
    ASSERT_TRUE(store::store_session_put(*store_, id, "p1", *value));
  };
  chat_of("s-plan", ExecutionMode::plan);
  chat_of("s-manual", ExecutionMode::manual);
  chat_of("s-auto", ExecutionMode::auto_);
  using Offer = std::optional<ScheduleOffer>;
  // Plan mode gets no offer even with every tool allowed, and manual mode gets one without
  // automatic approval. A chat that is not stored is offered the tools as in auto mode.
  const struct {
    const char* label;
    std::optional<std::string> thread;
    std::vector<std::string> tools;
    Offer want;
  } cases[] = {
      {"plan mode, every tool", "s-plan", {"*"}, std::nullopt},
      {"manual mode, the agents family", "s-manual", {"agents.*"}, ScheduleOffer{true, true, false}},
      {"auto mode, unschedule alone", "s-auto", {"agents.unschedule"}, ScheduleOffer{false, true, true}},
      {"no chat at all", std::nullopt, {"agents.schedule"}, ScheduleOffer{true, false, true}},
      {"a chat not stored", "s-none", {"*"}, ScheduleOffer{true, true, true}},
      {"no pattern matches", "s-auto", {"files.*"}, std::nullopt},
  };
  for (const auto& c : cases) {
    auto task = task_of("t1", "ana", TaskState::running);
    task.thread = c.thread;
    agent.spec.tools = c.tools;
    const Offer got = schedule_tool_offer(*orch_, agent.spec, task, agent);
    // Both must be present or both absent, since the comparisons below read into each of them.
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.label;
    if (!got) continue;
    EXPECT_EQ(got->schedule, c.want->schedule) << c.label;
    EXPECT_EQ(got->unschedule, c.want->unschedule) << c.label;
    EXPECT_EQ(got->auto_approve, c.want->auto_approve) << c.label;
  }

  // Starts capturing before the table goes, so the message about the failed read is caught.
  LogCapture log;
  // Makes reading the chat fail, which differs from the chat not being found: a missing chat still
  // gets an offer, a failed read gets none and is logged.
  exec("DROP TABLE sessions");
  auto task = task_of("t1", "ana", TaskState::running);
  task.thread = "s-auto";
  agent.spec.tools = {"*"};
  EXPECT_FALSE(schedule_tool_offer(*orch_, agent.spec, task, agent));
  EXPECT_NE(log.text().find("could not read the chat's mode; no schedule tools"), std::string::npos) << log.text();
}

}  // namespace
}  // namespace qiv::orchestrate
