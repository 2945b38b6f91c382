// What a task's turn is given when it runs through the worker on a real
// store: the tools its agent's patterns allow, its skills, planner and
// critic, a coordinator's profile, the calls of an earlier attempt and the
// task's bound rules; and how the turn's question waits for its answer.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <mutex>

#include "qiv/core/records/invocation.hpp"
#include "qiv/core/records/session.hpp"
#include "qiv/model/mock.hpp"
#include "qiv/orchestrate/execution/lane_model_source.hpp"
#include "qiv/orchestrate/execution/program_work.hpp"
#include "qiv/orchestrate/execution/spawn_agent.hpp"
#include "qiv/orchestrate/execution/task_brief.hpp"
#include "qiv/orchestrate/execution/task_run_test_support.hpp"
#include "qiv/orchestrate/execution/task_wait.hpp"
#include "qiv/orchestrate/ops/answers.hpp"
#include "qiv/orchestrate/records/agent_record.hpp"
#include "qiv/orchestrate/records/rule_bindings.hpp"
#include "qiv/orchestrate/records/stored_record.hpp"
#include "qiv/orchestrate/records/stored_runs.hpp"
#include "qiv/orchestrate/state/agents.hpp"
#include "qiv/orchestrate/state/approval_routing.hpp"
#include "qiv/orchestrate/state/changes.hpp"
#include "qiv/orchestrate/state/tasks.hpp"
#include "qiv/runtime/engine/approvals.hpp"
#include "qiv/runtime/engine/engine_test_support.hpp"
#include "qiv/runtime/harness/words.hpp"
#include "qiv/runtime/models/models_test_support.hpp"
#include "qiv/runtime/session/session.hpp"
#include "qiv/store/conversations.hpp"
#include "qiv/store/guarded_txn.hpp"
#include "qiv/store/invocations.hpp"
#include "qiv/store/projects.hpp"
#include "qiv/store/records.hpp"
#include "qiv/store/test_support.hpp"
#include "qiv/store/turn_test_support.hpp"
#include "qiv/testing/eventually.hpp"
#include "qiv/testing/expected.hpp"
#include "qiv/testing/log_capture.hpp"
#include "qiv/testing/temp_dir.hpp"

namespace qiv::orchestrate {
namespace {

using namespace testing;  // the fixtures of the orchestrator's tests

// A step gate that lets every step's task through.
void open_step_gate(TaskTurnConfig& config) {
  config.step_gate = [](Orchestrator&, const TaskRecord&) -> std::expected<StepTurnGate, OrchError> {
    return StepTurnGate{};
  };
}

// An automation run of the project, stored.
qiv::orchestrate::Run put_run(store::Store& store, const std::string& project, const std::string& id) {
  qiv::orchestrate::Run run;  // gtest's Test::Run hides the record's name
  run.id = id;
  run.project = project;
  EXPECT_TRUE(store::store_guarded_txn(store, project, [&](store::StoreTxn& tx) {
    return store_record(tx, kRunKind, run.id, run, true);
  }));
  return run;
}

// A step's task acts only under its run's authority: a turn given no way
// to open that gate fails before asking the model.
TEST_F(TaskRun, AStepsTaskWithoutItsRunsGateFailsWithoutActing) {
  open_with_harness([](TaskTurnConfig& config) { config.step_gate = nullptr; });
  model::MockSetup mock;
  mock.replies = {model::ModelReply{.text = "Acted.", .tool_calls = {}, .usage = {}}};
  auto client = std::make_shared<model::MockClient>(std::move(mock));
  add_bound_agent("x", client);
  auto task = task_of("t1", "x");
  task.run = "r-1";
  task.execution_step = "s1";
  add_task(*orch_, task);
  dispatch("t1");
  const auto end = ended("t1");
  EXPECT_EQ(end.state, TaskState::failed);
  EXPECT_EQ(end.error.value_or(""), kRunUnavailable);
  EXPECT_TRUE(client->requests().empty());
}

// A step's task carries on in its run's conversation, read by that exact id
// and only as a work conversation; a task of no run may name its work
// conversation by the start of its id.
TEST_F(TaskRun, AStepsTaskTalksOnlyInTheWorkConversationOfItsExactId) {
  open_with_harness(open_step_gate);
  model::MockSetup mock;
  mock.replies = {model::ModelReply{.text = "Stepped.", .tool_calls = {}, .usage = {}},
                  model::ModelReply{.text = "Worked.", .tool_calls = {}, .usage = {}}};
  auto client = std::make_shared<model::MockClient>(std::move(mock));
  add_bound_agent("x", client);
  const auto run = put_run(*store_, orch_->project_id(), "r-1");
  for (const auto& [id, item] : {std::pair<std::string, std::optional<std::string>>{"c-work-1", "w-1"},
                                 {"c-plain-1", std::nullopt}}) {
    auto conversation = SessionRecord::make(id, orch_->project_id(), CarryPolicy{}, std::nullopt);
    conversation.work_item = item;
    ASSERT_TRUE(store::store_session_put(*store_, id, orch_->project_id(), *conversation.write_json()));
  }

  struct Case {
    std::string task;
    std::optional<std::string> run;
    std::string conversation;
    std::optional<std::string> error;  // none: the turn answers
  };
  const Case cases[] = {
      {"t1", "r-1", "c-work-1", std::nullopt},
      {"t2", "r-1", "c-work", "the work conversation was deleted"},
      {"t3", "r-1", "c-plain-1", "execution recovery requires a work conversation"},
      {"t4", std::nullopt, "c-work", std::nullopt},
  };
  std::size_t asked = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.task);
    auto task = task_of(c.task, "x");
    task.run = c.run;
    if (c.run) task.execution_step = "s1";
    task.conversation = c.conversation;
    add_task(*orch_, task);
    dispatch(c.task);
    const auto end = ended(c.task);
    if (c.error) {
      EXPECT_EQ(end.state, TaskState::failed);
      EXPECT_EQ(end.error, c.error);
      EXPECT_EQ(client->requests().size(), asked) << "refused before asking the model";
    } else {
      EXPECT_EQ(end.state, TaskState::done) << end.error.value_or("");
      asked = client->requests().size();
    }
  }
  auto turns = store::store_session_turns_recent(*store_, "c-work-1", 5);
  ASSERT_TRUE(turns);
  ASSERT_EQ(turns->size(), 2u);
  EXPECT_EQ((*turns)[0]["answer"], "Stepped.");
  EXPECT_EQ((*turns)[1]["answer"], "Worked.");
}

// A client that runs the actions it chooses itself, and counts the times it
// was asked.
class ActsOnItsOwn final : public model::ModelClient {
 public:
  bool enforces_permissions() const override { return false; }
  model::ReplyResult ask(std::string_view, model::Messages, model::Tools, std::stop_token) const override {
    ++asked_;
    return model::ModelReply{.text = "Did it myself.", .tool_calls = {}, .usage = {}};
  }
  std::string label() const override { return "own model"; }
  std::string spec() const override { return "own:model"; }
  std::size_t asked() const { return asked_.load(); }

 private:
  mutable std::atomic<std::size_t> asked_ = 0;
};

// A step's task whose agent now thinks with a model that acts on its own,
// through its main client or its fast one, is refused before either is
// asked; the step was admitted on a model that routed its actions.
TEST_F(TaskRun, AStepsTaskOnAModelThatActsOnItsOwnIsRefusedBeforeAsking) {
  open_with_harness(open_step_gate);
  const auto run = put_run(*store_, orch_->project_id(), "r-1");
  auto own = std::make_shared<ActsOnItsOwn>();
  model::MockSetup mock;
  mock.replies = {model::ModelReply{.text = "Routed.", .tool_calls = {}, .usage = {}}};
  auto routed = std::make_shared<model::MockClient>(std::move(mock));

  struct Case {
    std::string agent;
    model::SharedClient main;
    model::SharedClient fast;
  };
  const Case cases[] = {{"on-its-own", own, nullptr}, {"fast-on-its-own", routed, own}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.agent);
    add_agent(*orch_, agent_of(c.agent));
    models_->bind_as(agent_record_id(orch_->project_id(), c.agent), ModelBinding{"acct", "mock:m", c.main, nullptr, c.fast});
    auto made = spawn_agent(*orch_, orch_->agents().get(c.agent)->spec);
    ASSERT_TRUE(made) << made.error().full_text();
    auto task = task_of("t-" + c.agent, c.agent);
    task.run = run.id;
    task.execution_step = "s1";
    add_task(*orch_, task);
    dispatch(task.id);
    const auto end = ended(task.id);
    EXPECT_EQ(end.state, TaskState::failed);
    EXPECT_EQ(end.error, kUnroutedModel);
  }
  EXPECT_EQ(own->asked(), 0u);
  EXPECT_TRUE(routed->requests().empty());
}

TEST_F(TaskRun, TheTurnOffersWhatTheAgentsPatternsAllowAndSaysWhoItIs) {
  std::vector<std::string> told;
  open_with_harness([&](TaskTurnConfig& config) {
    EXPECT_THAT(config.engine->try_register_adapter(tool_family("files", {"files.read", "files.write"})), qiv::testing::HasValue());
    EXPECT_THAT(config.engine->try_register_adapter(tool_family("mail", {"mail.send"})), qiv::testing::HasValue());
    config.prompts.instructions = "Work carefully.";
    config.turn_tools = [&](Orchestrator&, const TurnToolRequest& req) {
      for (const auto& c : req.contacts) told.push_back(c.name);
      return runtime::AdapterList{tool_family("agents", {"agents.delegate", "agents.wait"})};
    };
  });
  model::MockSetup mock;
  mock.replies = {model::ModelReply{.text = "Drafted.", .tool_calls = {}, .usage = {}}};
  auto client = std::make_shared<model::MockClient>(std::move(mock));
  add_bound_agent("x", client);
  add_agent(*orch_, agent_of("editor"));
  orch_->agents().change("x", [](AgentRecord& agent) {
    agent.spec.role = "drafts notes";
    agent.spec.tools = {"files.read"};
    agent.spec.delegates_to = {"*"};
  });
  add_task(*orch_, task_of("t1", "x"));
  dispatch("t1");
  EXPECT_EQ(ended("t1").state, TaskState::done);

  EXPECT_EQ(told, (std::vector<std::string>{"editor"}));
  const auto requests = client->requests();
  ASSERT_FALSE(requests.empty());
  const auto& system = requests[0].system;
  EXPECT_NE(system.find("Work carefully.\n\nYou are the agent \"x\" (drafts notes)."), std::string::npos) << system;
  EXPECT_NE(system.find("Your contacts:\n- editor: -"), std::string::npos) << system;
  std::string tools;
  for (const auto& r : requests) {
    for (const auto& t : r.tools) tools += t.name + " ";
  }
  for (const auto& m : requests[0].messages) tools += m.content;
  tools += system;
  EXPECT_NE(tools.find("files.read"), std::string::npos) << tools;
  EXPECT_NE(tools.find("agents.delegate"), std::string::npos) << tools;
  EXPECT_EQ(tools.find("files.write"), std::string::npos) << tools;
  EXPECT_EQ(tools.find("mail.send"), std::string::npos) << tools;
}

// A task the person gives an agent may look into the chats of its project
// other than the one it talks in, once one of them has a turn; a work
// item's chat is not one it could read.
TEST_F(TaskRun, ATurnRecallsTheProjectsOtherPlainChatsOnceOneHasTurns) {
  open_with_harness();
  struct Case {
    const char* name;
    void (*other)(SessionRecord&);  // the project's other chat
    bool offered;
  };
  const Case cases[] = {
      {"another chat without turns", [](SessionRecord&) {}, false},
      {"a work item's chat with turns",
       [](SessionRecord& s) {
         s.turn_count = 2;
         s.work_item = "w-1";
       },
       false},
      {"another plain chat with turns", [](SessionRecord& s) { s.turn_count = 2; }, true},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string at = std::to_string(n++);
    const std::string project = "recall-" + at, agent = "r" + at, task = "t-recall-" + at;
    ASSERT_TRUE(store::store_project_put(*store_, testing::project_named(project)));
    const auto put = [&](const std::string& id, void (*shape)(SessionRecord&)) {
      auto session = SessionRecord::make(id, project, CarryPolicy{}, std::nullopt);
      shape(session);
      auto json = session.write_json();
      ASSERT_TRUE(json);
      ASSERT_TRUE(store::store_session_put(*store_, id, project, *json));
    };
    put("own-" + at, [](SessionRecord&) {});
    put("other-" + at, c.other);
    model::MockSetup mock;
    mock.replies = {model::ModelReply{.text = "Looked.", .tool_calls = {}, .usage = {}}};
    auto client = std::make_shared<model::MockClient>(std::move(mock));
    add_bound_agent(agent, client);
    orch_->agents().change(agent, [&](AgentRecord& a) {
      a.scope = project;
      a.session = "own-" + at;
    });
    add_task(*orch_, task_of(task, agent));
    dispatch(task);
    EXPECT_EQ(ended(task).state, TaskState::done);
    const std::string seen = shown_to_model(*client);
    EXPECT_EQ(seen.find("conversations.search") != std::string::npos, c.offered) << seen;
  }
}

TEST_F(TaskRun, AnAgentsTurnListsOnlyTheSkillsItsSpecNamesAndReadsThem) {
  qiv::testing::TempDir skills;
  skills.write("review/SKILL.md", "---\ndescription: Review a change.\n---\nRead the diff twice.\n");
  skills.write("release-notes/SKILL.md", "---\ndescription: Write release notes.\n---\nList the changes.\n");
  open_with_harness([&](TaskTurnConfig& config) { config.skill_folders = {skills.path()}; });
  const auto turn_of = [&](const std::string& agent, std::vector<std::string> names, const std::string& task) {
    model::MockSetup mock;
    mock.replies = {model::ModelReply{.text = "",
                                      .tool_calls = {model::ToolCall{"c1", "skills.read", Json{{"name", "review"}}}},
                                      .usage = {}},
                    model::ModelReply{.text = "Done.", .tool_calls = {}, .usage = {}}};
    auto client = std::make_shared<model::MockClient>(std::move(mock));
    add_bound_agent(agent, client);
    orch_->agents().change(agent, [&](AgentRecord& a) { a.spec.skills = std::move(names); });
    add_task(*orch_, task_of(task, agent));
    dispatch(task);
    EXPECT_EQ(ended(task).state, TaskState::done);
    // Every system text and message of the turn, tool results included.
    std::string seen;
    for (const auto& r : client->requests()) {
      seen += r.system + "\n";
      for (const auto& m : r.messages) seen += m.content + "\n";
    }
    return seen;
  };
  const std::string heading =
      "Instructions for kinds of work. When the task is one of these, call skills.read with its name first and "
      "follow what it says.\n";
  const std::string reviewer = turn_of("reviewer", {"review"}, "t1");
  EXPECT_NE(reviewer.find(heading + "- review: Review a change.\n"), std::string::npos) << reviewer;
  EXPECT_EQ(reviewer.find("release-notes"), std::string::npos) << reviewer;
  EXPECT_NE(reviewer.find("Read the diff twice."), std::string::npos) << reviewer;

  const std::string plain = turn_of("plain", {}, "t2");
  EXPECT_EQ(plain.find("Instructions for kinds of work."), std::string::npos) << plain;
  EXPECT_EQ(plain.find("- review:"), std::string::npos) << plain;
  EXPECT_EQ(plain.find("Read the diff twice."), std::string::npos) << plain;
}

TEST_F(TaskRun, AnAgentThatLeavesPlannerOrCriticUnsetTakesTheRuntimesDefault) {
  std::mutex seen_mutex;
  std::vector<std::pair<bool, bool>> seen;  // planner, critic of each turn
  std::vector<std::pair<std::uint64_t, std::optional<std::uint32_t>>> limits;  // steps, context budget
  agent_settings_.planner_default = true;
  agent_settings_.critic_default = false;
  agent_settings_.turn_width = 24;
  agent_settings_.turn_limit = 12000;
  open_with_harness([&](TaskTurnConfig& config) {
    auto tune = config.tune_setup;
    config.tune_setup = [&, tune](runtime::harness::HarnessSetup& s) {
      tune(s);
      std::lock_guard lock(seen_mutex);
      seen.emplace_back(s.planner, s.critic);
      limits.emplace_back(s.max_steps, s.context_budget_override);
    };
  });
  for (const auto* name : {"plain", "own"}) {
    model::MockSetup mock;
    // The planner asks the model first.
    for (int i = 0; i < 3; ++i) mock.replies.push_back(model::ModelReply{.text = "Done.", .tool_calls = {}, .usage = {}});
    add_bound_agent(name, std::make_shared<model::MockClient>(std::move(mock)));
  }
  orch_->agents().change("own", [](AgentRecord& agent) {
    agent.spec.planner = false;
    agent.spec.critic = true;
  });
  add_task(*orch_, task_of("t1", "plain"));
  dispatch("t1");
  EXPECT_EQ(ended("t1").state, TaskState::done);
  add_task(*orch_, task_of("t2", "own"));
  dispatch("t2");
  EXPECT_EQ(ended("t2").state, TaskState::done);
  std::lock_guard lock(seen_mutex);
  EXPECT_EQ(seen, (std::vector<std::pair<bool, bool>>{{true, false}, {false, true}}));
  for (const auto& [steps, budget] : limits) {
    EXPECT_EQ(steps, 24u) << "the runtime's step limit";
    EXPECT_EQ(budget, 12000u) << "and its context budget";
  }
}

// An agent that names no model is bound by the real model source to the
// runtime's pair: its turn plans with the fast client and takes its steps
// with the strong one.
TEST_F(TaskRun, AnAgentsTurnPlansWithTheRuntimesFastClientAndStepsWithItsStrongOne) {
  model::MockSetup replies;
  for (int i = 0; i < 3; ++i) replies.replies.push_back(model::ModelReply{.text = "Done.", .tool_calls = {}, .usage = {}});
  auto fast = std::make_shared<model::MockClient>(replies);
  auto strong = std::make_shared<model::MockClient>(replies);
  runtime::models_test::FakeLanes lanes;
  auto source = std::make_shared<LaneModelSource>(lanes.table(), "");
  ModelAccessConfig access;
  access.router = runtime::ModelRouter::create({fast, strong});
  source->agent_models(std::move(access));
  model_source_ = source;
  agent_settings_.planner_default = true;
  agent_settings_.critic_default = false;
  open_with_harness();
  add_agent(*orch_, agent_of("scout"));
  auto made = spawn_agent(*orch_, orch_->agents().get("scout")->spec);
  ASSERT_TRUE(made) << made.error().full_text();
  // A task long enough to be planned.
  auto task = task_of("t1", "scout");
  task.objective =
      "Read the three quarterly reports in the project folder, compare their totals and write a short note on "
      "what changed between them";
  add_task(*orch_, task);
  dispatch("t1");
  EXPECT_EQ(ended("t1").state, TaskState::done);

  const auto starts_with_goal = [](const model::MockClient::Request& request) {
    return !request.messages.empty() && request.messages.front().content.starts_with("Goal: ");
  };
  const auto planned = fast->requests();
  ASSERT_FALSE(planned.empty()) << "the plan is asked of the fast client";
  for (const auto& request : planned) EXPECT_TRUE(starts_with_goal(request)) << request.system;
  const auto stepped = strong->requests();
  ASSERT_FALSE(stepped.empty()) << "the steps are asked of the strong client";
  for (const auto& request : stepped) EXPECT_FALSE(starts_with_goal(request)) << "no plan asked of the strong client";
}

TEST_F(TaskRun, TheRuntimesTurnToolsAreOfferedAsTheAgentsPatternsAllow) {
  std::vector<std::string> owners;
  agent_settings_.tool_providers.push_back([&](std::string_view owner) -> std::shared_ptr<runtime::ToolAdapter> {
    owners.emplace_back(owner);
    return tool_family("web", {"web.search"});
  });
  agent_settings_.tool_providers.push_back([](std::string_view) { return std::shared_ptr<runtime::ToolAdapter>(); });
  agent_settings_.base_settings.instructions = "You work for the runtime.";
  open_with_harness();
  const auto offered_to = [&](const std::string& agent, std::vector<std::string> tools, const std::string& task) {
    model::MockSetup mock;
    mock.replies = {model::ModelReply{.text = "Looked.", .tool_calls = {}, .usage = {}}};
    auto client = std::make_shared<model::MockClient>(std::move(mock));
    add_bound_agent(agent, client);
    orch_->agents().change(agent, [&](AgentRecord& a) { a.spec.tools = std::move(tools); });
    add_task(*orch_, task_of(task, agent));
    dispatch(task);
    EXPECT_EQ(ended(task).state, TaskState::done);
    const auto requests = client->requests();
    EXPECT_FALSE(requests.empty());
    std::string offered = requests.empty() ? "" : requests[0].system;
    if (!requests.empty()) {
      for (const auto& t : requests[0].tools) offered += " " + t.name;
      for (const auto& m : requests[0].messages) offered += m.content;
    }
    return offered;
  };
  const std::string searcher = offered_to("searcher", {"web.*"}, "t1");
  EXPECT_NE(searcher.find("web.search"), std::string::npos) << searcher;
  EXPECT_TRUE(searcher.starts_with("You work for the runtime.")) << "the runtime's base instructions: " << searcher;
  const std::string reader = offered_to("reader", {"files.*"}, "t2");
  EXPECT_EQ(reader.find("web.search"), std::string::npos) << reader;
  EXPECT_EQ(owners, (std::vector<std::string>{"task:t1", "task:t2"}));
}

TEST_F(TaskRun, TheDiagramToolsJoinOnlyTheTurnsOfAnAgentThatDraws) {
  auto diagrams = tool_family("diagram", {"diagram.create", "diagram.read"});
  open_with_harness([&](TaskTurnConfig& config) { config.diagrams = diagrams; });
  // Each agent's model reads a diagram, then answers; the names it was
  // offered first are returned.
  const auto turn_of = [&](const std::string& agent, bool draws, const std::string& task) {
    model::MockSetup mock;
    mock.replies = {model::ModelReply{.text = "",
                                      .tool_calls = {model::ToolCall{"c1", "diagram.read", Json{{"artifact", "x"}}}},
                                      .usage = {}},
                    model::ModelReply{.text = "Done.", .tool_calls = {}, .usage = {}}};
    auto client = std::make_shared<model::MockClient>(std::move(mock));
    add_bound_agent(agent, client);
    orch_->agents().change(agent, [draws](AgentRecord& a) {
      // The agent's patterns do not decide: its spec does.
      a.spec.tools = {"files.*"};
      a.spec.diagrams = draws;
    });
    add_task(*orch_, task_of(task, agent));
    dispatch(task);
    EXPECT_EQ(ended(task).state, TaskState::done);
    std::vector<std::string> names;
    const auto requests = client->requests();
    EXPECT_FALSE(requests.empty());
    if (!requests.empty()) {
      for (const auto& t : requests[0].tools) {
        if (t.name.starts_with("diagram.")) names.push_back(t.name);
      }
    }
    return names;
  };
  EXPECT_EQ(turn_of("drawer", true, "t1"), std::vector<std::string>{"diagram.create"});
  EXPECT_EQ(diagrams->calls.load(), 1) << "the read reached the family";
  EXPECT_EQ(turn_of("writer", false, "t2"), std::vector<std::string>{});
  EXPECT_EQ(diagrams->calls.load(), 1) << "a turn without diagrams never reaches it";
}

TEST_F(TaskRun, ACoordinatorAgentsTurnOffersOnlyItsProfilesTools) {
  profiles_ = {AgentProfile{"coordinator", "", AgentSettings{"", std::vector<std::string>{"files.*"}}}};
  open_with_harness([&](TaskTurnConfig& config) {
    EXPECT_THAT(config.engine->try_register_adapter(tool_family("files", {"files.read"})), qiv::testing::HasValue());
    EXPECT_THAT(config.engine->try_register_adapter(tool_family("mail", {"mail.send"})), qiv::testing::HasValue());
  });
  model::MockSetup mock;
  mock.replies = {model::ModelReply{.text = "Planned.", .tool_calls = {}, .usage = {}}};
  auto client = std::make_shared<model::MockClient>(std::move(mock));
  add_bound_agent("lead", client);
  orch_->agents().change("lead", [](AgentRecord& agent) { agent.spec.profile_name = "coordinator"; });
  add_task(*orch_, task_of("t1", "lead"));
  dispatch("t1");
  EXPECT_EQ(ended("t1").state, TaskState::done);
  const auto requests = client->requests();
  ASSERT_FALSE(requests.empty());
  std::string offered = requests[0].system;
  for (const auto& t : requests[0].tools) offered += " " + t.name;
  for (const auto& m : requests[0].messages) offered += m.content;
  EXPECT_NE(offered.find("files.read"), std::string::npos) << offered;
  EXPECT_EQ(offered.find("mail.send"), std::string::npos) << offered;
}

// A profile taken away after the agent was made (a stored agent, or the
// spec of a work submission) leaves the agent unable to act as it was
// made to: its turn fails before the model is asked.
TEST_F(TaskRun, AnAgentWhoseProfileIsNotOfferedFailsBeforeAsking) {
  open_with_harness();
  model::MockSetup mock;
  mock.replies = {model::ModelReply{.text = "Acted.", .tool_calls = {}, .usage = {}}};
  auto client = std::make_shared<model::MockClient>(std::move(mock));
  add_bound_agent("lead", client);
  orch_->agents().change("lead", [](AgentRecord& agent) { agent.spec.profile_name = "reviewer"; });
  add_task(*orch_, task_of("t1", "lead"));
  dispatch("t1");
  const auto end = ended("t1");
  EXPECT_EQ(end.state, TaskState::failed);
  EXPECT_EQ(end.error, "the agent profile is unavailable");
  EXPECT_TRUE(client->requests().empty());
}

// The brief's size is counted as every other text of a turn is, by
// characters: a brief of two-byte letters is not counted twice over.
TEST_F(TaskRun, TheBriefIsCountedInTheTokensOfItsCharacters) {
  open_with_harness();
  model::MockSetup mock;
  mock.replies = {model::ModelReply{.text = "Noted.", .tool_calls = {}, .usage = {}}};
  auto client = std::make_shared<model::MockClient>(std::move(mock));
  add_bound_agent("x", client);
  auto task = task_of("t1", "x");
  task.objective.clear();
  for (int i = 0; i < 300; ++i) task.objective += "\u00e9";
  add_task(*orch_, task);
  dispatch("t1");
  const auto end = ended("t1");
  EXPECT_EQ(end.state, TaskState::done);
  const std::string brief = task_brief(BriefInputs{.task = task});
  const std::uint32_t expected = runtime::harness::estimate_tokens(brief);
  ASSERT_NE(expected, static_cast<std::uint32_t>(brief.size() / 4)) << "the letters take two bytes each";
  EXPECT_EQ(end.brief_tokens, expected);
  std::optional<std::uint32_t> announced;
  for (const auto& e : drain(*feed_)) {
    if (auto* started = std::get_if<ev::TaskStarted>(&e.kind)) announced = started->brief_tokens;
  }
  EXPECT_EQ(announced, expected);
}

// A task an earlier attempt started, suspended before it runs again, so
// that it resumes when it is taken up.
void add_resuming_task(Orchestrator& orch, const std::string& id, const std::string& agent) {
  auto task = task_of(id, agent);
  task.started_ms = 1000;
  task.attempts = 1;
  add_task(orch, task);
  orch.tasks().run_stop(id, StopReason::suspend());
}

TEST_F(TaskRun, AResumedTaskIsToldTheCallsNoTaskRecorded) {
  open_with_harness();
  model::MockSetup mock;
  mock.replies = {model::ModelReply{.text = "Carried on.", .tool_calls = {}, .usage = {}}};
  auto client = std::make_shared<model::MockClient>(std::move(mock));
  add_bound_agent("x", client);
  // The interrupted turn wrote a file before it could book the call.
  auto written = Invocation::make("files.write", RiskTier::mutate, Json::object());
  written.id = "inv-unbooked";
  written.status = InvocationStatus::ok;
  ASSERT_TRUE(store::store_invocation_insert(*store_, "p1", written));
  add_resuming_task(*orch_, "t1", "x");
  dispatch("t1");
  EXPECT_EQ(ended("t1").state, TaskState::done);
  const auto requests = client->requests();
  ASSERT_FALSE(requests.empty());
  std::string said;
  for (const auto& m : requests[0].messages) said += m.content;
  EXPECT_NE(said.find("- you already did, do not do again: files.write\n"), std::string::npos) << said;
}

// The agent `name` on the agent program `program`, made as the program's
// agents are, in a project of its own.
void add_program_agent(Orchestrator& orch, const std::string& name, const std::string& program) {
  auto agent = agent_of(name);
  agent.spec.model = "agent:" + program;
  add_agent(orch, agent);
  auto made = spawn_agent(orch, agent.spec);
  ASSERT_TRUE(made) << made.error().full_text();
}

// An agent program that answers at once and counts its runs.
class CountingProgram final : public AgentProgram {
 public:
  std::expected<ProgramRunResult, std::string> run(ProgramRunRequest) override {
    ++runs;
    return ProgramRunResult{"Carried on.", false};
  }
  void close_run(const Json&) override {}
  std::atomic<int> runs = 0;
};

// A resumed task whose earlier calls cannot be read from the store (a row
// of its scope's calls that does not read) fails before its turn starts,
// on an agent's model and on an agent's program: a turn not told what it
// already did would do it again.
class ResumedCalls : public TaskRun, public ::testing::WithParamInterface<bool> {};

TEST_P(ResumedCalls, EarlierCallsThatCannotBeReadFailTheResumedTask) {
  const bool on_program = GetParam();
  auto program = std::make_shared<CountingProgram>();
  const ProgramLookup lookup = [program](std::string_view name) -> std::shared_ptr<AgentProgram> {
    return name == "counting" ? program : nullptr;
  };
  if (on_program) programs_ = std::make_shared<LookupPrograms>(lookup);
  open_with_harness([&](TaskTurnConfig& config) {
    if (on_program) config.programs = std::make_shared<ProgramWork>(config.engine, lookup);
  });
  model::MockSetup mock;
  mock.replies = {model::ModelReply{.text = "Carried on.", .tool_calls = {}, .usage = {}}};
  auto client = std::make_shared<model::MockClient>(std::move(mock));
  if (on_program) {
    add_program_agent(*orch_, "x", "counting");
  } else {
    add_bound_agent("x", client);
  }
  const std::string scope = orch_->agents().get("x")->scope;
  store::testing::RawDb(store_->root() / "meta.db")
      .exec("INSERT INTO invocations(project_id, id, action, status, created_at, json) VALUES ('" + scope +
            "', 'inv-torn', 'files.write', 'ok', '2027-01-01T00:00:00Z', '{\"id\":')");
  add_resuming_task(*orch_, "t1", "x");
  dispatch("t1");
  const auto end = ended("t1");
  EXPECT_EQ(end.state, TaskState::failed);
  EXPECT_NE(end.error.value_or("").find("json"), std::string::npos) << end.error.value_or("");
  EXPECT_TRUE(client->requests().empty()) << "the model was not asked";
  EXPECT_EQ(program->runs.load(), 0) << "the program was not run";
}

INSTANTIATE_TEST_SUITE_P(Roads, ResumedCalls, ::testing::Bool(), [](const ::testing::TestParamInfo<bool>& info) {
  return info.param ? "OnAProgram" : "OnAModel";
});

// A step's task that names no step of its run is refused before its model
// is asked: the run's agents tools work on the step.
TEST_F(TaskRun, AStepsTaskWithoutItsStepFailsWithoutActing) {
  open_with_harness(open_step_gate);
  const auto run = put_run(*store_, orch_->project_id(), "r-1");
  model::MockSetup mock;
  mock.replies = {model::ModelReply{.text = "Acted.", .tool_calls = {}, .usage = {}}};
  auto client = std::make_shared<model::MockClient>(std::move(mock));
  add_bound_agent("x", client);
  auto task = task_of("t1", "x");
  task.run = run.id;
  add_task(*orch_, task);
  dispatch("t1");
  const auto end = ended("t1");
  EXPECT_EQ(end.state, TaskState::failed);
  EXPECT_EQ(end.error.value_or(""), "the task has no execution step");
  EXPECT_TRUE(client->requests().empty());
}

TEST_F(TaskRun, TheTasksBoundRulesGoIntoTheTurnAndAreRecorded) {
  open_with_harness();
  RuleSet set;
  set.name = "style";
  set.version = 1;
  set.rules = {Rule{"short", "Keep every answer under fifty words.", {}, true}};
  ASSERT_TRUE(store::store_record_put(*store_, kRuleSetKind, rule_set_record_id("style", 1), "style", set.write_json()));
  ASSERT_TRUE(store_put_rule_binding(*store_, RuleBinding{"style", 1, TaskRuleScope{"t1"}}));
  model::MockSetup mock;
  mock.replies = {model::ModelReply{.text = "Short.", .tool_calls = {}, .usage = {}}};
  auto client = std::make_shared<model::MockClient>(std::move(mock));
  add_bound_agent("x", client);
  add_task(*orch_, task_of("t1", "x"));
  dispatch("t1");
  const auto end = ended("t1");
  EXPECT_EQ(end.state, TaskState::done);
  ASSERT_EQ(end.rules.size(), 1u);
  EXPECT_EQ(end.rules_held_back, 0u);

  std::vector<std::string> kinds;
  for (const auto& e : drain(*feed_)) {
    if (std::holds_alternative<ev::TaskStarted>(e.kind)) kinds.push_back("task_started");
    if (auto* r = std::get_if<ev::RulesApplied>(&e.kind)) {
      kinds.push_back("rules_applied");
      EXPECT_EQ(r->applied, end.rules);
    }
  }
  EXPECT_EQ(kinds, (std::vector<std::string>{"task_started", "rules_applied"}));
  const auto requests = client->requests();
  ASSERT_FALSE(requests.empty());
  std::string seen = requests[0].system;
  for (const auto& m : requests[0].messages) seen += m.content;
  EXPECT_NE(seen.find("Keep every answer under fifty words."), std::string::npos) << seen;
  EXPECT_NE(seen.find("rules."), std::string::npos) << "the rules tools are offered";
}

// A task with no conversation of its own takes its turn in its agent's
// conversation. Where its opening cannot be stored there (another program's
// turn runs at that count), the turn runs all the same with a warning, the
// answer is the task's, and the turn there is left as it was.
TEST_F(TaskRun, ATurnWhoseOpeningIsRefusedRunsAndLeavesTheTurnThere) {
  open_with_harness();
  model::MockSetup mock;
  mock.replies = {model::ModelReply{.text = "Counted.", .tool_calls = {}, .usage = {}}};
  auto client = std::make_shared<model::MockClient>(std::move(mock));
  ASSERT_TRUE(runtime::session::session_record_insert(*store_, "own", "p1", CarryPolicy{}, std::nullopt));
  Json theirs = *Turn::make(0, "their question").write_json();
  theirs["pid"] = static_cast<std::uint32_t>(::getppid());
  theirs.erase("pid_start");
  ASSERT_TRUE(store::testing::put_turn(*store_, "own", 0, theirs));
  AgentRecord agent = agent_of("x");
  agent.session = "own";
  add_agent(*orch_, agent);
  bind_agent(*orch_, *models_, "x", client);

  qiv::testing::LogCapture log("warn");
  add_task(*orch_, task_of("t1", "x"));
  dispatch("t1");
  const auto end = ended("t1");
  EXPECT_EQ(end.state, TaskState::done);
  EXPECT_EQ(end.result.value_or(""), "Counted.");
  const std::string text = log.text();
  EXPECT_NE(text.find("could not record the turn start: io: the conversation changed before its turn could start"),
            std::string::npos)
      << text;
  auto stored = store::store_session_turn_get(*store_, "own", 0);
  ASSERT_TRUE(stored && *stored);
  EXPECT_EQ(**stored, theirs);
  auto conversation = store::store_session_get(*store_, "own");
  ASSERT_TRUE(conversation && *conversation);
  EXPECT_EQ((**conversation)["turn_count"], 0);
}

class WritingAgent : public TaskRun {
 protected:
  // The agent x on a model that writes the file once with `input`, then
  // answers "Written.".
  void add_writing_agent(const Json& input) {
    model::MockSetup mock;
    mock.replies = {model::ModelReply{.text = "",
                                      .tool_calls = {model::ToolCall{"c1", "files.write", input}},
                                      .usage = {}},
                    model::ModelReply{.text = "Written.", .tool_calls = {}, .usage = {}}};
    add_bound_agent("x", std::make_shared<model::MockClient>(std::move(mock)));
    orch_->agents().change("x", [](AgentRecord& agent) { agent.spec.tools = {"files.write"}; });
  }
};

// A task whose turn writes a file, a change the person must allow: the host
// asks through `asker`.
class TaskQuestions : public WritingAgent {
 protected:
  void open(std::vector<runtime::ApprovalDecision> host_answers = {}) {
    asker_ = std::make_shared<runtime::testing::ScriptedAsker>(std::move(host_answers));
    approvals_ = std::make_shared<runtime::Approvals>(asker_);
    auto write = runtime::ActionDescriptor::make("files.write", "write a file", RiskTier::mutate);
    files_ = std::make_shared<runtime::testing::TestAdapter>("files", std::vector{write});
    open_with_harness([this](TaskTurnConfig& config) {
      EXPECT_THAT(config.engine->try_register_adapter(files_), qiv::testing::HasValue());
      config.approvals = approvals_;
    });
    add_writing_agent(input_);
    add_task(*orch_, task_of("t1", "x"));
    dispatch("t1");
  }

  // The kinds of the question's events, in order, up to the task's end.
  std::vector<std::string> question_events(ev::Asked* asked = nullptr) {
    std::vector<std::string> kinds;
    for (;;) {
      auto got = feed_->recv(std::stop_token{});
      auto* event = std::get_if<std::shared_ptr<const OrchEvent>>(&got);
      if (!event) return kinds;
      const auto& kind = (*event)->kind;
      if (auto* a = std::get_if<ev::Asked>(&kind)) {
        if (asked) *asked = *a;
        kinds.push_back("asked");
      }
      if (std::holds_alternative<ev::Answered>(kind)) kinds.push_back("answered");
      if (std::holds_alternative<ev::TaskResumed>(kind)) kinds.push_back("task_resumed");
      if (std::holds_alternative<ev::TaskFinished>(kind)) return kinds;
    }
  }

  void expect_recorded(const TaskRecord& end) {
    EXPECT_EQ(end.state, TaskState::done) << end.error.value_or("");
    EXPECT_EQ(end.result, "Written.");
    EXPECT_EQ(files_->calls.load(), 1);
    EXPECT_EQ(end.question, std::nullopt);
    EXPECT_EQ(end.usage.asked, 1u);
    ASSERT_EQ(end.decisions.size(), 1u);
    EXPECT_EQ(end.decisions[0].key, decision_key("files.write", input_));
    EXPECT_EQ(end.decisions[0].attempt, 1u);
    EXPECT_FALSE(end.decisions[0].carry);
    EXPECT_EQ(end.decisions[0].decision, runtime::ApprovalDecision::allow_once);
  }

  const Json input_ = Json::object({{"path", "notes.md"}, {"text", "hi"}});
  std::shared_ptr<runtime::testing::ScriptedAsker> asker_;
  std::shared_ptr<runtime::testing::TestAdapter> files_;
};

TEST_F(TaskQuestions, TheTaskWaitsForTheAnswerToItsOwnQuestion) {
  open();
  // The host's card stays up until the answer comes through the question.
  ev::Asked asked;
  for (;;) {
    auto got = feed_->recv(std::stop_token{});
    auto* event = std::get_if<std::shared_ptr<const OrchEvent>>(&got);
    ASSERT_TRUE(event);
    if (auto* a = std::get_if<ev::Asked>(&(*event)->kind)) {
      asked = *a;
      break;
    }
  }
  EXPECT_EQ(asked.task, "t1");
  EXPECT_EQ(asked.agent, "x");
  EXPECT_EQ(asked.preview.find("files.write"), 0u) << asked.preview;
  EXPECT_EQ(asked.question.size(), 10u);
  EXPECT_TRUE(asked.question.starts_with("q-")) << asked.question;
  {
    auto t = orch_->tasks().get("t1");
    ASSERT_TRUE(t && t->question);
    EXPECT_EQ(t->state, TaskState::waiting);
    EXPECT_EQ(t->waiting_on, "your answer");
    EXPECT_EQ(t->question->id, asked.question);
    EXPECT_EQ(t->usage.asked, 1u);
    auto stored = stored_task("t1");
    ASSERT_TRUE(stored && stored->question);
    EXPECT_EQ(stored->question->id, asked.question);
  }
  // Waited on for the answer and for a task at once, the note tells both.
  const std::vector<std::string> other{"t9"};
  ASSERT_TRUE(begin_task_wait(*orch_, "t1", other));
  EXPECT_EQ(orch_->tasks().get("t1")->waiting_on, "your answer; tasks t9");
  end_task_wait(*orch_, "t1", other, true);
  EXPECT_EQ(orch_->tasks().get("t1")->waiting_on, "your answer");

  // The card goes up on the turn's thread beside the question; an answer that came first would take it down
  // before it showed, so the answer waits until both are up.
  EXPECT_TRUE(qiv::testing::eventually([&] { return asker_->asked() == 1u; }))
      << "the host showed its card beside the question";
  ASSERT_TRUE(answer_question(*orch_, "t1", asked.question, runtime::ApprovalDecision::allow_once));
  EXPECT_EQ(question_events(), (std::vector<std::string>{"answered", "task_resumed"}));
  expect_recorded(ended("t1"));
  EXPECT_EQ(asker_->asked(), 1u) << "the host showed its card beside the question";
}

TEST_F(TaskQuestions, AnAnswerOnTheHostsCardClearsTheQuestion) {
  open({runtime::ApprovalDecision::allow_once});
  EXPECT_EQ(question_events(), (std::vector<std::string>{"asked", "answered", "task_resumed"}));
  expect_recorded(ended("t1"));
  auto stored = stored_task("t1");
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->question, std::nullopt);
}

// An agent program that asks once to write the file, as a program asks the
// person through its turn's approvals, and answers what it was told.
class AskingProgram final : public AgentProgram {
 public:
  explicit AskingProgram(runtime::ApprovalRequest request) : request_(std::move(request)) {}
  std::expected<ProgramRunResult, std::string> run(ProgramRunRequest run) override {
    if (!run.approvals) return std::unexpected(std::string("the program has no approvals"));
    const auto decided = run.approvals->decide(request_, nullptr, nullptr, run.stop);
    if (!decided || *decided == runtime::ApprovalDecision::deny) return ProgramRunResult{"Refused.", false};
    return ProgramRunResult{"Written.", false};
  }
  void close_run(const Json&) override {}

 private:
  const runtime::ApprovalRequest request_;
};

// A task given a project of its own to work in (p2, an execution project of
// p1, its agent's): what the person allows for good on the host's card is
// kept for p2, on the road of an agent on a model and on that of an agent on
// a program. The host keeps its own answers for the session only here, so
// every lasting grant stored is the turn's.
class ScopedGrants : public WritingAgent, public ::testing::WithParamInterface<bool> {
 protected:
  bool on_program() const { return GetParam(); }

  // The host's card answers with `card`, in turn, then waits; with
  // `host_project` the host keeps its lasting grants there.
  void open_road(std::vector<runtime::ApprovalDecision> card = {runtime::ApprovalDecision::allow_always},
                 std::optional<std::string> host_project = std::nullopt) {
    asker_ = std::make_shared<runtime::testing::ScriptedAsker>(std::move(card));
    approvals_ = std::make_shared<runtime::Approvals>(asker_);
    if (host_project) approvals_->set_route(store_, *host_project);
    auto write = runtime::ActionDescriptor::make("files.write", "write a file", RiskTier::mutate);
    auto files = std::make_shared<runtime::testing::TestAdapter>("files", std::vector{write});
    runtime::ApprovalRequest request;
    request.action = "files.write";
    request.class_ = "files.write";
    request.summary = "write notes.md";
    request.risk = RiskTier::mutate;
    request.input = input_;
    request.preview = "files.write notes.md";
    auto program = std::make_shared<AskingProgram>(request);
    const ProgramLookup lookup = [program](std::string_view name) -> std::shared_ptr<AgentProgram> {
      return name == "asking" ? program : nullptr;
    };
    if (on_program()) programs_ = std::make_shared<LookupPrograms>(lookup);
    open_with_harness([&](TaskTurnConfig& config) {
      EXPECT_THAT(config.engine->try_register_adapter(files), qiv::testing::HasValue());
      config.approvals = approvals_;
      if (on_program()) config.programs = std::make_shared<ProgramWork>(config.engine, lookup);
    });
    Project scope = project_named("p2");
    scope.parent = "p1";
    ASSERT_TRUE(store::store_project_put(*store_, scope));
    if (on_program()) {
      add_program_agent(*orch_, "x", "asking");
    } else {
      add_writing_agent(input_);
    }
  }

  std::vector<std::string> grants(std::string_view project) {
    std::vector<std::string> classes;
    for (const auto& grant : lasting(project)) classes.push_back(grant.class_);
    return classes;
  }

  std::vector<runtime::LastingGrant> lasting(std::string_view project) {
    auto listed = runtime::approval_grants_list(*store_, project);
    EXPECT_TRUE(listed) << project;
    return listed ? *listed : std::vector<runtime::LastingGrant>{};
  }

  // A lasting grant of the write kept in `project` earlier, as an "Always"
  // answered there keeps it.
  void grant_in(std::string_view project) {
    runtime::ApprovalRequest request;
    request.action = "files.write";
    request.class_ = "files.write";
    request.preview = "files.write notes.md";
    runtime::approval_grant_keep(*store_, project, request);
    ASSERT_EQ(grants(project), std::vector<std::string>{"files.write"}) << project;
  }

  void add_scoped_task() {
    auto task = task_of("t1", "x");
    task.execution_scope = "p2";
    add_task(*orch_, task);
    dispatch("t1");
  }

  // The question of the task, once it is asked.
  std::string asked_question() {
    for (;;) {
      auto got = feed_->recv(std::stop_token{});
      auto* event = std::get_if<std::shared_ptr<const OrchEvent>>(&got);
      if (!event) return {};
      if (auto* a = std::get_if<ev::Asked>(&(*event)->kind)) return a->question;
    }
  }

  void expect_written(const TaskRecord& end) {
    EXPECT_EQ(end.state, TaskState::done) << end.error.value_or("");
    EXPECT_EQ(end.result.value_or(""), "Written.");
  }

  const Json input_ = Json::object({{"path", "notes.md"}, {"text", "hi"}});
  std::shared_ptr<runtime::testing::ScriptedAsker> asker_;
};

TEST_P(ScopedGrants, ALastingGrantIsKeptForTheProjectTheTaskWorksIn) {
  open_road();
  auto task = task_of("t1", "x");
  task.execution_scope = "p2";
  add_task(*orch_, task);
  dispatch("t1");
  const auto end = ended("t1");
  EXPECT_EQ(end.state, TaskState::done) << end.error.value_or("");
  EXPECT_EQ(end.result.value_or(""), "Written.");
  EXPECT_EQ(asker_->asked(), 1u);
  EXPECT_EQ(grants("p2"), (std::vector<std::string>{"files.write"}));
  EXPECT_EQ(grants("p1"), std::vector<std::string>{}) << "the agent's own project was given nothing";
}

// The host keeps its grants for the agent's project, p1, where the write
// was allowed for good. A task scoped to p2 is not let through by that
// grant: the person is asked, and what they allow for good is kept for p2,
// while p1's grant stays as it was.
TEST_P(ScopedGrants, AGrantOfTheAgentsProjectDoesNotLetATaskScopedElsewhereRun) {
  open_road({runtime::ApprovalDecision::allow_always}, "p1");
  grant_in("p1");
  const auto before = lasting("p1");
  add_scoped_task();
  expect_written(ended("t1"));
  EXPECT_EQ(asker_->asked(), 1u) << "the person was asked";
  EXPECT_EQ(grants("p2"), std::vector<std::string>{"files.write"});
  const auto after = lasting("p1");
  ASSERT_EQ(after.size(), 1u);
  EXPECT_EQ(after[0].granted_at, before[0].granted_at) << "p1's grant was not written again";
}

// With the write allowed for good in p1 and in p2, the task scoped to p2
// runs without asking, and neither grant is written again.
TEST_P(ScopedGrants, AGrantOfTheTasksScopeLetsItRunWithoutAsking) {
  open_road({runtime::ApprovalDecision::allow_always}, "p1");
  grant_in("p1");
  grant_in("p2");
  const auto p1 = lasting("p1");
  const auto p2 = lasting("p2");
  add_scoped_task();
  expect_written(ended("t1"));
  EXPECT_EQ(asker_->asked(), 0u);
  ASSERT_EQ(lasting("p1").size(), 1u);
  ASSERT_EQ(lasting("p2").size(), 1u);
  EXPECT_EQ(lasting("p1")[0].granted_at, p1[0].granted_at);
  EXPECT_EQ(lasting("p2")[0].granted_at, p2[0].granted_at);
}

// An "Always" for the task scoped to p2, on the host's card or as the answer
// to the task's question, is kept for p2 and not for the host's p1.
TEST_P(ScopedGrants, AnAlwaysOnTheHostsCardIsKeptInTheTasksScopeOnly) {
  open_road({runtime::ApprovalDecision::allow_always}, "p1");
  add_scoped_task();
  expect_written(ended("t1"));
  EXPECT_EQ(asker_->asked(), 1u);
  EXPECT_EQ(grants("p2"), std::vector<std::string>{"files.write"});
  EXPECT_EQ(grants("p1"), std::vector<std::string>{}) << "the host's project was given nothing";
}

TEST_P(ScopedGrants, AnAlwaysAnsweringTheTasksQuestionIsKeptInItsScopeOnly) {
  open_road({}, "p1");
  add_scoped_task();
  const auto question = asked_question();
  ASSERT_FALSE(question.empty());
  // The card is up beside the question before the answer takes it down.
  ASSERT_TRUE(qiv::testing::eventually([&] { return asker_->asked() == 1u; }));
  ASSERT_THAT(answer_question(*orch_, "t1", question, runtime::ApprovalDecision::allow_always),
              qiv::testing::HasValue());
  expect_written(ended("t1"));
  EXPECT_EQ(grants("p2"), std::vector<std::string>{"files.write"});
  EXPECT_EQ(grants("p1"), std::vector<std::string>{}) << "the host's project was given nothing";
}

INSTANTIATE_TEST_SUITE_P(Roads, ScopedGrants, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "OnAProgram" : "OnAModel";
                         });

}  // namespace
}  // namespace qiv::orchestrate
