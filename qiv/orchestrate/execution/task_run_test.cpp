// Tasks run to their end through the worker behind dispatch_ready, on a real
// store: their waits, lanes, capacity, retries and the recording of the end.
#include <gtest/gtest.h>

#include <condition_variable>
#include <limits>
#include <mutex>

#include "qiv/core/records/invocation.hpp"
#include "qiv/model/mock.hpp"
#include "qiv/orchestrate/execution/execution_test_support.hpp"
#include "qiv/orchestrate/execution/model_source.hpp"
#include "qiv/orchestrate/execution/task_run.hpp"
#include "qiv/orchestrate/execution/task_worker.hpp"
#include "qiv/orchestrate/execution/turn_run.hpp"
#include "qiv/orchestrate/records/rule_bindings.hpp"
#include "qiv/orchestrate/records/work.hpp"
#include "qiv/orchestrate/state/changes.hpp"
#include "qiv/orchestrate/state/event.hpp"
#include "qiv/runtime/engine/engine_test_support.hpp"
#include "qiv/runtime/harness/store_services.hpp"
#include "qiv/store/conversations.hpp"
#include "qiv/store/invocations.hpp"
#include "qiv/store/projects.hpp"
#include "qiv/store/records.hpp"
#include "qiv/testing/temp_dir.hpp"

namespace qiv::orchestrate {
namespace {

using namespace testing;  // the fixtures of the orchestrator's tests

// A gate a scripted turn waits at until the test opens it.
struct Gate {
  std::mutex mutex;
  std::condition_variable cv;
  bool open = false;
  int arrived = 0;
  void pass() {
    std::unique_lock lock(mutex);
    ++arrived;
    cv.notify_all();
    cv.wait(lock, [this] { return open; });
  }
  void wait_arrived(int n) {
    std::unique_lock lock(mutex);
    cv.wait(lock, [&] { return arrived >= n; });
  }
  void release() {
    std::lock_guard lock(mutex);
    open = true;
    cv.notify_all();
  }
};

// A model that fails every ask with a provider error, or waits until the
// turn is stopped.
class TroubledClient final : public model::ModelClient {
 public:
  explicit TroubledClient(bool waits) : waits_(waits) {}
  model::ReplyResult ask(std::string_view, model::Messages, model::Tools, std::stop_token stop) const override {
    if (!waits_) return std::unexpected(model::provider_error("mock", "overloaded"));
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock lock(m);
    cv.wait(lock, stop, [] { return false; });
    return std::unexpected(model::cancelled_error());
  }
  model::ReplyResult ask_streamed(std::string_view system, model::Messages messages, model::Tools tools,
                                  const model::TextSink&, std::stop_token stop) const override {
    return ask(system, std::move(messages), std::move(tools), std::move(stop));
  }
  std::string label() const override { return "mock troubled"; }
  std::string spec() const override { return "mock:troubled"; }

 private:
  bool waits_;
};

class TaskRun : public ExecFixture {
 protected:
  void TearDown() override {
    threads_.shutdown();
    ExecFixture::TearDown();
  }

  // Opens the orchestrator with the worker; turns run through `turn`.
  void open_with(TurnRunner turn, std::uint64_t capacity = kDefaultTaskCapacity) {
    services_.turn = std::move(turn);
    worker_ = std::make_shared<TaskWorker>(threads_, services_);
    auto c = config();
    c.models = models_;
    c.runtime_stop = runtime_stop_;
    c.task_capacity = capacity;
    c.threads = &threads_;
    c.hooks = std::make_shared<OpeningHooks>(with_task_worker({}, worker_));
    c.approvals = approvals_;
    c.profiles = profiles_;
    c.agent_settings = agent_settings_;
    auto opened = Orchestrator::open(std::move(c));
    ASSERT_TRUE(opened) << opened.error().full_text();
    orch_ = std::move(*opened);
    feed_.emplace(orch_->subscribe());
  }

  // A turn that answers after counting itself.
  TurnRunner answering(std::string answer = "ok") {
    return [this, answer](Orchestrator&, const TurnRequest& req) {
      std::lock_guard lock(mutex_);
      turns_.push_back(req);
      return TurnOutcome::answered(answer);
    };
  }

  // Turns run by the harness turn loop; every clock is virtual.
  void open_with_harness(const std::function<void(TaskTurnConfig&)>& tune = {}) {
    auto config = std::make_shared<TaskTurnConfig>();
    config->engine = std::make_shared<runtime::Engine>(store_, runtime::EngineServices::of_store(store_));
    config->prompts.instructions = "You are an agent.";
    config->services.research = std::make_shared<runtime::harness::StoreResearchStates>(store_);
    config->clock = services_.clock;
    config->tune_setup = [clock = services_.clock](runtime::harness::HarnessSetup& s) {
      s.retry_policy.max_retries = 0;
      s.clock = clock;
    };
    if (tune) tune(*config);
    open_with(harness_turn_runner(config));
    ASSERT_TRUE(store::store_project_put(*store_, project_named("p1")));
  }

  void add_bound_agent(const std::string& name, std::shared_ptr<model::ModelClient> client = nullptr) {
    add_agent(*orch_, agent_of(name));
    auto s = orch_->state();
    s->agents.at(name).binding = std::make_shared<const ModelBinding>(ModelBinding{"acct", "mock:m", client, nullptr});
  }

  void dispatch(const std::string& id) { ASSERT_TRUE(worker_->dispatch(*orch_, id)); }

  TaskRecord ended(const std::string& id) {
    auto end = orch_->wait_task_end(id);
    EXPECT_TRUE(end) << (end ? "" : end.error().full_text());
    return end ? *end : TaskRecord{};
  }

  std::vector<std::string> queued_reasons(const std::string& id) {
    std::vector<std::string> out;
    for (const auto& e : drain(*feed_)) {
      if (auto* q = std::get_if<ev::TaskQueued>(&e.kind); q && q->task == id) out.push_back(q->reason);
    }
    return out;
  }

  // Reads the feed until the task is queued with the reason.
  void wait_queued(const std::string& id, const std::string& reason) {
    for (;;) {
      auto got = feed_->recv(std::stop_token{});
      auto* event = std::get_if<std::shared_ptr<const OrchEvent>>(&got);
      ASSERT_TRUE(event);
      auto* q = std::get_if<ev::TaskQueued>(&(*event)->kind);
      if (q && q->task == id && q->reason == reason) return;
    }
  }

  std::size_t turn_count() {
    std::lock_guard lock(mutex_);
    return turns_.size();
  }

  ThreadSet threads_;
  TaskRunServices services_ = [] {
    TaskRunServices s;
    s.clock = std::make_shared<ManualClock>();
    return s;
  }();
  std::shared_ptr<TaskWorker> worker_;
  std::shared_ptr<Orchestrator> orch_;
  std::optional<OrchEventFeed> feed_;
  std::mutex mutex_;
  std::vector<TurnRequest> turns_;
  std::shared_ptr<runtime::Approvals> approvals_;
  std::vector<AgentProfile> profiles_;
  RuntimeAgentSettings agent_settings_;
};

TEST_F(TaskRun, AMockModelAnswerEndsTheTaskDoneAndLeavesTheAgentIdle) {
  open_with_harness();
  model::MockSetup mock;
  mock.replies = {model::ModelReply{.text = "The answer is 42.", .tool_calls = {}, .usage = {}}};
  add_bound_agent("x", std::make_shared<model::MockClient>(std::move(mock)));
  add_task(*orch_, task_of("t1", "x"));
  dispatch("t1");

  auto end = ended("t1");
  EXPECT_EQ(end.state, TaskState::done) << end.error.value_or("");
  EXPECT_EQ(end.result, "The answer is 42.");
  EXPECT_EQ(end.attempts, 1u);
  EXPECT_TRUE(end.finished_ms);
  EXPECT_TRUE(orch_->state()->tasks.at("t1").finished->current());
  EXPECT_EQ(orch_->agent_state_of("x"), AgentState::idle);
  EXPECT_TRUE(orch_->state()->agents.at("x").record.running.empty());

  std::vector<std::string> kinds;
  for (const auto& e : drain(*feed_)) {
    if (std::holds_alternative<ev::TaskStarted>(e.kind)) kinds.push_back("task_started");
    if (auto* f = std::get_if<ev::TaskFinished>(&e.kind)) {
      kinds.push_back("task_finished");
      EXPECT_EQ(f->state, TaskState::done);
      EXPECT_EQ(f->result, "The answer is 42.");
    }
  }
  EXPECT_EQ(kinds, (std::vector<std::string>{"task_started", "task_finished"}));
  auto stored = stored_task("t1");
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->state, TaskState::done);
}

TEST_F(TaskRun, TheTurnOffersWhatTheAgentsPatternsAllowAndSaysWhoItIs) {
  std::vector<std::string> told;
  open_with_harness([&](TaskTurnConfig& config) {
    config.engine->register_adapter(tool_family("files", {"files.read", "files.write"}));
    config.engine->register_adapter(tool_family("mail", {"mail.send"}));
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
  {
    auto s = orch_->state();
    auto& spec = s->agents.at("x").record.spec;
    spec.role = "drafts notes";
    spec.tools = {"files.read"};
    spec.delegates_to = {"*"};
  }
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
    orch_->state()->agents.at(agent).record.spec.skills = std::move(names);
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
  {
    auto s = orch_->state();
    auto& own = s->agents.at("own").record.spec;
    own.planner = false;
    own.critic = true;
  }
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
    orch_->state()->agents.at(agent).record.spec.tools = std::move(tools);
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
    {
      auto s = orch_->state();
      auto& spec = s->agents.at(agent).record.spec;
      // The agent's patterns do not decide: its spec does.
      spec.tools = {"files.*"};
      spec.diagrams = draws;
    }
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
    config.engine->register_adapter(tool_family("files", {"files.read"}));
    config.engine->register_adapter(tool_family("mail", {"mail.send"}));
  });
  model::MockSetup mock;
  mock.replies = {model::ModelReply{.text = "Planned.", .tool_calls = {}, .usage = {}}};
  auto client = std::make_shared<model::MockClient>(std::move(mock));
  add_bound_agent("lead", client);
  orch_->state()->agents.at("lead").record.spec.profile_name = "coordinator";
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
  auto task = task_of("t1", "x");
  task.started_ms = 1000;
  task.attempts = 1;
  add_task(*orch_, task);
  orch_->state()->tasks.at("t1").reload_mark = true;
  dispatch("t1");
  EXPECT_EQ(ended("t1").state, TaskState::done);
  const auto requests = client->requests();
  ASSERT_FALSE(requests.empty());
  std::string said;
  for (const auto& m : requests[0].messages) said += m.content;
  EXPECT_NE(said.find("- you already did, do not do again: files.write\n"), std::string::npos) << said;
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

TEST_F(TaskRun, TurnsAreRecordedInTheAgentsConversationAndCarriedToItsNextTurn) {
  open_with_harness();
  model::MockSetup mock;
  mock.replies = {model::ModelReply{.text = "The plan is ready.", .tool_calls = {}, .usage = {}},
                  model::ModelReply{.text = "Sent.", .tool_calls = {}, .usage = {}}};
  auto client = std::make_shared<model::MockClient>(std::move(mock));
  add_bound_agent("x", client);
  add_task(*orch_, task_of("t1", "x"));
  dispatch("t1");
  ASSERT_EQ(ended("t1").state, TaskState::done);

  // The agent had no conversation: one was made and is its session now.
  const auto session = orch_->state()->agents.at("x").record.session;
  ASSERT_TRUE(session);
  add_task(*orch_, task_of("t2", "x"));
  dispatch("t2");
  ASSERT_EQ(ended("t2").state, TaskState::done);
  EXPECT_EQ(orch_->state()->agents.at("x").record.session, session);

  auto turns = store::store_session_turns_recent(*store_, *session, 5);
  ASSERT_TRUE(turns);
  ASSERT_EQ(turns->size(), 2u);
  EXPECT_EQ((*turns)[0]["input"], "Task t1.\n\n== OBJECTIVE ==\ndo t1") << "the brief opens the turn";
  EXPECT_EQ((*turns)[0]["answer"], "The plan is ready.");
  EXPECT_EQ((*turns)[1]["input"], "Task t2.\n\n== OBJECTIVE ==\ndo t2");
  EXPECT_EQ((*turns)[1]["answer"], "Sent.");
  // The second turn saw the first.
  const auto requests = client->requests();
  ASSERT_EQ(requests.size(), 2u);
  std::string seen = requests[1].system;
  for (const auto& m : requests[1].messages) seen += m.content;
  EXPECT_NE(seen.find("The plan is ready."), std::string::npos) << seen;
}

// Admitted work is claimed for this runtime when it is handed to the
// worker, runs in its work conversation, ends with its answer there and
// gives its claim back.
TEST_F(TaskRun, AdmittedWorkIsClaimedAndAnsweredInItsConversation) {
  open_with_harness();
  model::MockSetup mock;
  mock.replies = {model::ModelReply{.text = "Done.", .tool_calls = {}, .usage = {}}};
  add_bound_agent("x", std::make_shared<model::MockClient>(std::move(mock)));
  TaskSpec spec;
  spec.objective = "Write the note.";
  auto receipt = orch_->admit_work_request(AgentTarget{"x"}, spec, "r1");
  ASSERT_TRUE(receipt) << receipt.error().full_text();
  ASSERT_TRUE(receipt->task);
  ASSERT_TRUE(orch_->admit_submission(receipt->id));

  const auto end = ended(*receipt->task);
  EXPECT_EQ(end.state, TaskState::done) << end.error.value_or("");
  ASSERT_TRUE(end.result);
  threads_.shutdown();  // the job's last steps follow the task's end
  auto stored = stored_task(*receipt->task);
  ASSERT_TRUE(stored);
  EXPECT_FALSE(stored->execution_owner) << "an ended task's claim is given back";
  auto turns = store::store_session_turns_recent(*store_, receipt->conversation, 5);
  ASSERT_TRUE(turns);
  ASSERT_EQ(turns->size(), 1u);
  EXPECT_EQ((*turns)[0]["input"], "Write the note.");
  EXPECT_EQ((*turns)[0]["answer"], *end.result);
}

TEST_F(TaskRun, AWorkConversationThatIsGoneFailsTheTaskBeforeATurn) {
  open_with_harness();
  auto client = std::make_shared<model::MockClient>(model::MockSetup{});
  add_bound_agent("x", client);
  auto t = task_of("t1", "x");
  t.conversation = "c-deleted";
  add_task(*orch_, t);
  dispatch("t1");
  const auto end = ended("t1");
  EXPECT_EQ(end.state, TaskState::failed);
  EXPECT_EQ(end.error, "the work conversation was deleted");
  EXPECT_TRUE(client->requests().empty());
}

TEST_F(TaskRun, APictureNotInTheAgentsFolderFailsTheTaskBeforeATurn) {
  open_with_harness();
  auto client = std::make_shared<model::MockClient>(model::MockSetup{});
  add_bound_agent("x", client);
  auto task = task_of("t1", "x");
  task.images = {TaskImage{"gone.png", std::string(64, 'a'), 10}};
  add_task(*orch_, task);
  dispatch("t1");
  const auto end = ended("t1");
  EXPECT_EQ(end.state, TaskState::failed);
  EXPECT_EQ(end.error, "The picture gone.png is not in x's folder.");
  EXPECT_EQ(end.attempts, 0u);
  EXPECT_TRUE(client->requests().empty());
}

TEST_F(TaskRun, AProviderErrorIsRetriedThenFailedAtMaxAttempts) {
  open_with_harness();
  add_bound_agent("x", std::make_shared<TroubledClient>(false));
  auto t = task_of("t", "x");
  t.max_attempts = 2;
  add_task(*orch_, t);
  dispatch("t");
  auto end = ended("t");
  EXPECT_EQ(end.state, TaskState::failed);
  EXPECT_EQ(end.attempts, 2u);
  ASSERT_TRUE(end.error);
  EXPECT_NE(end.error->find("overloaded"), std::string::npos) << *end.error;
  std::size_t retries = 0;
  for (const auto& e : drain(*feed_)) retries += std::holds_alternative<ev::TaskRetry>(e.kind);
  EXPECT_EQ(retries, 1u);
}

TEST_F(TaskRun, TheTimeLimitStopsTheTurnOverBudget) {
  open_with_harness();
  add_bound_agent("x", std::make_shared<TroubledClient>(true));
  auto t = task_of("t", "x");
  t.budget.timeout_secs = 30;
  add_task(*orch_, t);
  dispatch("t");
  auto end = ended("t");
  EXPECT_EQ(end.state, TaskState::failed);
  EXPECT_EQ(end.error, "budget exceeded: time: 30s");
}

TEST_F(TaskRun, InterruptedRunsPutTheirTasksBackUnfinished) {
  // A runtime that stops interrupts the turn that runs and the run that
  // waits for the agent's lane; both tasks are left for the next process.
  open_with_harness();
  add_bound_agent("x", std::make_shared<TroubledClient>(true));
  add_task(*orch_, task_of("t1", "x"));
  add_task(*orch_, task_of("t2", "x"));
  dispatch("t1");
  for (;;) {
    auto got = feed_->recv(std::stop_token{});
    auto* event = std::get_if<std::shared_ptr<const OrchEvent>>(&got);
    ASSERT_TRUE(event);
    if (std::holds_alternative<ev::TaskStarted>((*event)->kind)) break;
  }
  dispatch("t2");
  wait_queued("t2", "agent x is busy");

  worker_->interrupt_runs();
  threads_.shutdown();
  for (const std::string id : {"t1", "t2"}) {
    SCOPED_TRACE(id);
    auto s = orch_->state();
    const auto& entry = s->tasks.at(id);
    EXPECT_EQ(entry.record.state, TaskState::queued);
    EXPECT_EQ(entry.record.waiting_on, std::string(kRestartedReason));
    EXPECT_FALSE(entry.finished->current());
  }
  for (const auto& e : drain(*feed_)) EXPECT_FALSE(std::holds_alternative<ev::TaskFinished>(e.kind));
}

TEST_F(TaskRun, ADependencyThatFailedFailsTheTaskWithoutATurn) {
  open_with(answering());
  add_bound_agent("x");
  add_task(*orch_, task_of("a", "x", TaskState::done));
  add_task(*orch_, task_of("b", "x", TaskState::failed));
  for (auto id : {"a", "b"}) orch_->state()->tasks.at(id).finished->publish(true);
  auto t = task_of("t", "x");
  t.after = {"a", "b"};
  add_task(*orch_, t);
  dispatch("t");
  auto end = ended("t");
  EXPECT_EQ(end.state, TaskState::failed);
  EXPECT_EQ(end.error, "task b, which this task runs after, is failed");
  EXPECT_EQ(turn_count(), 0u);
  EXPECT_EQ(queued_reasons("t"), std::vector<std::string>{"tasks a, b"});
}

TEST_F(TaskRun, ACancelDuringTheQuestionWaitEndsCancelled) {
  open_with(answering());
  add_bound_agent("x");
  auto t = task_of("t", "x");
  t.question = Question{};
  add_task(*orch_, t);
  dispatch("t");
  orch_->task_run_stop("t", StopReason::cancelled());
  auto end = ended("t");
  EXPECT_EQ(end.state, TaskState::cancelled);
  EXPECT_EQ(end.error, "cancelled");
  EXPECT_EQ(turn_count(), 0u);
}

TEST_F(TaskRun, ASecondTaskOfOneAgentWaitsForTheLane) {
  Gate gate;
  open_with([&](Orchestrator&, const TurnRequest& req) {
    if (req.task == "t1") gate.pass();
    return TurnOutcome::answered(req.task);
  });
  add_bound_agent("x");
  add_task(*orch_, task_of("t1", "x"));
  add_task(*orch_, task_of("t2", "x"));
  dispatch("t1");
  gate.wait_arrived(1);
  dispatch("t2");
  // t2 shows why it waits before t1 goes on.
  wait_queued("t2", "agent x is busy");
  gate.release();
  EXPECT_EQ(ended("t1").result, "t1");
  EXPECT_EQ(ended("t2").result, "t2");
}

TEST_F(TaskRun, ATaskLimitOfTwoQueuesTheThirdTask) {
  Gate gate;
  open_with(
      [&](Orchestrator&, const TurnRequest& req) {
        if (req.task != "t3") gate.pass();
        return TurnOutcome::answered(req.task);
      },
      2);
  models_->set_limit("acct", 10);
  for (auto name : {"x", "y", "z"}) add_bound_agent(name);
  add_task(*orch_, task_of("t1", "x"));
  add_task(*orch_, task_of("t2", "y"));
  add_task(*orch_, task_of("t3", "z"));
  dispatch("t1");
  dispatch("t2");
  gate.wait_arrived(2);
  dispatch("t3");
  wait_queued("t3", "capacity: 2 tasks running, the limit");
  gate.release();
  for (auto id : {"t1", "t2", "t3"}) EXPECT_EQ(ended(id).state, TaskState::done);
}

TEST_F(TaskRun, ARetryableTurnIsTriedAgainThenFailedAtMaxAttempts) {
  open_with([&](Orchestrator& orch, const TurnRequest& req) {
    orch.task_begin_run(req.task, RunFacts{});
    std::lock_guard lock(mutex_);
    turns_.push_back(req);
    return TurnOutcome::retryable("provider: overloaded");
  });
  add_bound_agent("x");
  auto t = task_of("t", "x");
  t.max_attempts = 3;
  add_task(*orch_, t);
  dispatch("t");
  auto end = ended("t");
  EXPECT_EQ(end.state, TaskState::failed);
  EXPECT_EQ(end.error, "provider: overloaded");
  EXPECT_EQ(turn_count(), 3u);
  std::vector<std::uint64_t> delays;
  for (const auto& e : drain(*feed_)) {
    if (auto* r = std::get_if<ev::TaskRetry>(&e.kind)) delays.push_back(r->delay_ms);
  }
  EXPECT_EQ(delays, (std::vector<std::uint64_t>{1000, 2000}));
}

TEST_F(TaskRun, ATaskTakenUpBeforeItsRetryTimeWaitsForItOnTheRunsClock) {
  open_with(answering());
  add_bound_agent("x");
  auto clock = std::static_pointer_cast<const ManualClock>(services_.clock);
  auto t = task_of("t", "x");
  t.retry_at_ms = clock->unix_ms() + 60'000;  // a minute away: no real test waits that long
  add_task(*orch_, t);
  dispatch("t");
  EXPECT_EQ(ended("t").state, TaskState::done);
  EXPECT_EQ(turn_count(), 1u);
  EXPECT_GE(clock->unix_ms(), *t.retry_at_ms);
  const auto reasons = queued_reasons("t");
  ASSERT_FALSE(reasons.empty());
  EXPECT_TRUE(reasons[0].starts_with("trying again at ")) << reasons[0];
  EXPECT_FALSE(stored_task("t")->retry_at_ms);
}

// An assembly that fails before its turn starts raises no attempt itself; a
// lasting fault must still end at max_attempts.
TEST_F(TaskRun, RetryableEndsBeforeATurnStartsCountTowardMaxAttempts) {
  open_with([&](Orchestrator&, const TurnRequest& req) {
    std::lock_guard lock(mutex_);
    turns_.push_back(req);
    return TurnOutcome::retryable("store: disk I/O error");
  });
  add_bound_agent("x");
  auto t = task_of("t", "x");
  t.max_attempts = 2;
  add_task(*orch_, t);
  dispatch("t");
  auto end = ended("t");
  EXPECT_EQ(end.state, TaskState::failed);
  EXPECT_EQ(turn_count(), 2u);
  EXPECT_EQ(end.attempts, 2u);
}

TEST_F(TaskRun, TurnEndsMapToTheirTaskEnds) {
  struct Case {
    TurnOutcome turn;
    TaskState state;
    std::optional<std::string> result;
    std::optional<std::string> error;
  };
  const std::vector<Case> cases = {
      {TurnOutcome::answered("r"), TaskState::done, "r", std::nullopt},
      {TurnOutcome::failed_with_result("r", "not saved"), TaskState::failed, "r", "not saved"},
      {TurnOutcome::failed("out of credit"), TaskState::failed, std::nullopt, "out of credit"},
      {TurnOutcome::stopped(StopReason::budget("time: 30s")), TaskState::failed, std::nullopt,
       "budget exceeded: time: 30s"},
  };
  std::size_t i = 0;
  open_with([&](Orchestrator&, const TurnRequest&) { return cases[i].turn; });
  add_bound_agent("x");
  for (; i < cases.size(); ++i) {
    const std::string id = "t" + std::to_string(i);
    add_task(*orch_, task_of(id, "x"));
    dispatch(id);
    auto end = ended(id);
    EXPECT_EQ(end.state, cases[i].state) << i;
    EXPECT_EQ(end.result, cases[i].result) << i;
    EXPECT_EQ(end.error, cases[i].error) << i;
  }
}

TEST_F(TaskRun, APauseMidTurnWaitsSuspendedThenResumes) {
  Gate gate;
  services_.clock = system_clock();
  services_.suspended_recheck = std::chrono::hours(1);  // the watch wakes the run
  open_with([&](Orchestrator& orch, const TurnRequest& req) {
    {
      std::lock_guard lock(mutex_);
      turns_.push_back(req);
      if (turns_.size() > 1) return TurnOutcome::answered("after the pause");
    }
    gate.pass();
    return TurnOutcome::stopped(*orch.task_stop_reason(req.task));
  });
  add_bound_agent("x");
  add_task(*orch_, task_of("t", "x"));
  dispatch("t");
  gate.wait_arrived(1);
  {
    auto s = orch_->state();
    s->agents.at("x").record.running = {"t"};
  }
  ASSERT_TRUE(orch_->pause_agent("x"));
  gate.release();
  wait_queued("t", "agent x is suspended");
  ASSERT_TRUE(orch_->resume_agent("x"));
  auto end = ended("t");
  EXPECT_EQ(end.result, "after the pause");
  std::lock_guard lock(mutex_);
  ASSERT_EQ(turns_.size(), 2u);
  EXPECT_FALSE(turns_[0].resuming);
  EXPECT_TRUE(turns_[1].resuming);
}

TEST(TaskRetryDelay, DoublesUpToSixAndSaturates) {
  struct Case {
    std::uint32_t attempts;
    std::optional<std::uint64_t> base;
    std::uint64_t delay;
  };
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  const std::vector<Case> cases = {
      {0, std::nullopt, 500},   {1, std::nullopt, 1000}, {4, std::nullopt, 8000},
      {6, std::nullopt, 32000}, {9, std::nullopt, 32000}, {1, 3000, 3000},
      {3, 3000, 12000},         {0, 3000, 3000},          {4, 1ULL << 62, kMax},
      {20, kMax, kMax},
  };
  for (const auto& c : cases) EXPECT_EQ(task_retry_delay_ms(c.attempts, c.base), c.delay) << c.attempts;
}

TEST(TaskRetryDelay, TheRetryTimeNeverWrapsIntoThePast) {
  const std::uint64_t now = 1'700'000'000'000;
  EXPECT_EQ(task_retry_at_ms(now, 16000), now + 16000);
  EXPECT_EQ(task_retry_at_ms(now, std::numeric_limits<std::uint64_t>::max()), kLatestTimestampMs);
  EXPECT_EQ(task_retry_at_ms(kLatestTimestampMs + 5, 1), kLatestTimestampMs);
}

TEST(TaskRetryDelay, TheEventErrorIsTrimmedAndCut) {
  EXPECT_EQ(retry_event_error("  boom \n"), "boom");
  auto cut = retry_event_error(std::string(400, 'e'));
  EXPECT_EQ(cut, std::string(300, 'e') + "…");
}

TEST(TurnErrors, KindsThatEndForGoodAndKindsWorthAnotherAttempt) {
  EXPECT_EQ(classify_turn_error(RuntimeError::out_of_credit("acct", "no credit")).kind, TurnOutcome::Kind::Failed);
  EXPECT_EQ(classify_turn_error(RuntimeError::unknown_action("x.y")).kind, TurnOutcome::Kind::Failed);
  EXPECT_EQ(classify_turn_error(RuntimeError::from_provider("overloaded")).kind, TurnOutcome::Kind::Retryable);
  EXPECT_EQ(classify_turn_error(RuntimeError::io("disk")).kind, TurnOutcome::Kind::Retryable);
}



// A task whose turn writes a file, a change the person must allow: the host
// asks through `asker`.
class TaskQuestions : public TaskRun {
 protected:
  void open(std::vector<runtime::ApprovalDecision> host_answers = {}) {
    asker_ = std::make_shared<runtime::testing::ScriptedAsker>(std::move(host_answers));
    approvals_ = std::make_shared<runtime::Approvals>(asker_);
    auto write = runtime::ActionDescriptor::make("files.write", "write a file", RiskTier::mutate);
    files_ = std::make_shared<runtime::testing::TestAdapter>("files", std::vector{write});
    open_with_harness([this](TaskTurnConfig& config) {
      config.engine->register_adapter(files_);
      config.approvals = approvals_;
    });
    model::MockSetup mock;
    mock.replies = {model::ModelReply{.text = "",
                                      .tool_calls = {model::ToolCall{"c1", "files.write", input_}},
                                      .usage = {}},
                    model::ModelReply{.text = "Written.", .tool_calls = {}, .usage = {}}};
    add_bound_agent("x", std::make_shared<model::MockClient>(std::move(mock)));
    orch_->state()->agents.at("x").record.spec.tools = {"files.write"};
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
    auto t = orch_->task_get("t1");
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
  ASSERT_TRUE(orch_->begin_task_wait("t1", other));
  EXPECT_EQ(orch_->task_get("t1")->waiting_on, "your answer; tasks t9");
  orch_->end_task_wait("t1", other, true);
  EXPECT_EQ(orch_->task_get("t1")->waiting_on, "your answer");

  ASSERT_TRUE(orch_->answer_question("t1", asked.question, runtime::ApprovalDecision::allow_once));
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

}  // namespace
}  // namespace qiv::orchestrate
