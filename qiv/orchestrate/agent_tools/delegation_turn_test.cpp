// Agents hand work to one another through their turns' agents tools: mock
// models, the task worker and a real store.
#include <gtest/gtest.h>

#include <functional>
#include <mutex>

#include "qiv/model/mock.hpp"
#include "qiv/orchestrate/agent_tools/chat_tools.hpp"
#include "qiv/orchestrate/agent_tools/project_tools.hpp"
#include "qiv/orchestrate/execution/model_source.hpp"
#include "qiv/orchestrate/execution/turn_test_support.hpp"
#include "qiv/orchestrate/state/event.hpp"

namespace qiv::orchestrate {
namespace {

using namespace testing;  // the fixtures of the orchestrator's tests

// A model whose each reply is made from the tool results it has read so far.
class ReadingClient final : public model::ModelClient {
 public:
  using Step = std::function<model::ModelReply(const std::vector<std::string>& tool_results)>;
  explicit ReadingClient(std::vector<Step> steps) : steps_(std::move(steps)) {}

  bool streams_text() const override { return false; }
  model::ReplyResult ask(std::string_view, model::Messages messages, model::Tools, std::stop_token) const override {
    std::vector<std::string> results;
    for (const auto& m : messages) {
      if (m.role == model::ChatRole::tool) results.push_back(m.content);
    }
    std::lock_guard lock(mutex_);
    if (next_ >= steps_.size()) return says("(no more steps)");
    read_ = results;
    return steps_[next_++](results);
  }
  model::ReplyResult ask_streamed(std::string_view system, model::Messages messages, model::Tools tools,
                                  const model::TextSink&, std::stop_token stop) const override {
    return ask(system, std::move(messages), std::move(tools), std::move(stop));
  }
  std::string label() const override { return "mock reading"; }
  std::string spec() const override { return "mock:reading"; }

  std::vector<std::string> read() const {
    std::lock_guard lock(mutex_);
    return read_;
  }

 private:
  const std::vector<Step> steps_;
  mutable std::mutex mutex_;
  mutable std::size_t next_ = 0;
  mutable std::vector<std::string> read_;
};

// The task id a delegation's result names.
std::string task_named(const std::string& result) {
  const auto at = result.find("task=");
  return at == std::string::npos ? "" : result.substr(at + 5, 10);
}

class DelegationTurns : public TaskTurns {
 protected:
  DelegationTurns() { keep_critic_ = true; }

  std::shared_ptr<model::MockClient> agent(const std::string& name, std::vector<model::ModelReply> replies,
                                           std::vector<std::string> delegates_to = {}) {
    model::MockSetup setup;
    setup.replies = std::move(replies);
    auto client = std::make_shared<model::MockClient>(std::move(setup));
    bind(name, client, std::move(delegates_to));
    return client;
  }
  std::shared_ptr<ReadingClient> reading_agent(const std::string& name, std::vector<ReadingClient::Step> steps,
                                               std::vector<std::string> delegates_to = {}) {
    auto client = std::make_shared<ReadingClient>(std::move(steps));
    bind(name, client, std::move(delegates_to));
    return client;
  }
  void bind(const std::string& name, std::shared_ptr<model::ModelClient> client, std::vector<std::string> delegates_to) {
    auto record = agent_of(name);
    record.spec.delegates_to = std::move(delegates_to);
    add_agent(*orch_, record);
    TaskTurns::bind(name, std::move(client));
  }

  TaskRecord run(const std::string& task, const std::string& owner, std::optional<std::uint32_t> max_delegations = {}) {
    auto record = task_of(task, owner);
    record.budget.max_delegations = max_delegations;
    add_task(*orch_, record);
    EXPECT_TRUE(worker_->dispatch(*orch_, task));
    auto end = orch_->wait_task_end(task);
    EXPECT_TRUE(end) << (end ? "" : end.error().full_text());
    return end ? *end : TaskRecord{};
  }

  std::vector<TaskRecord> children_of(const std::string& parent) {
    std::vector<TaskRecord> out;
    for (auto& t : orch_->tasks_list()) {
      if (t.parent == parent) out.push_back(std::move(t));
    }
    return out;
  }
};

TEST_F(DelegationTurns, ATaskDelegatesAndReadsTheChildsOutcome) {
  auto ana = agent("ana", {calls("agents.delegate", {{"to", " bob "}, {"objective", "add 2 and 3"}}), says("It is 5.")},
                   {"bob"});
  agent("bob", {says("I added 2 and 3.\nThe sum is 5.")});
  auto end = run("t1", "ana");
  EXPECT_EQ(end.state, TaskState::done) << end.error.value_or("");
  EXPECT_EQ(end.result, "It is 5.");
  auto children = children_of("t1");
  ASSERT_EQ(children.size(), 1u);
  EXPECT_EQ(children[0].owner, "bob");
  EXPECT_EQ(children[0].state, TaskState::done);
  EXPECT_TRUE(std::holds_alternative<AgentOrigin>(children[0].origin));
  auto results = tool_results(*ana);
  ASSERT_EQ(results.size(), 1u);
  EXPECT_NE(results[0].find("The sum is 5."), std::string::npos) << results[0];
}

TEST_F(DelegationTurns, ATurnCreatesAColleagueAndStartsItWithoutWaiting) {
  model::MockSetup setup;
  // Its turn may ask more than once (the critic); each answer is the same.
  setup.replies = {says("The notes say three things."), says("The notes say three things."),
                   says("The notes say three things.")};
  auto colleague = std::make_shared<model::MockClient>(std::move(setup));
  auto ana = reading_agent(
      "ana",
      {[](const auto&) { return calls("agents.create", {{"name", " Data Scientist "}, {"role", "reads data"}}); },
       [this, colleague](const auto&) {
         // This test's model layer binds no client: the colleague gets its mock here.
         orch_->state()->agents.at("data-scientist").binding =
             std::make_shared<const ModelBinding>(ModelBinding{"acct", "mock:m", colleague, nullptr});
         return calls("agents.start", {{"to", "data scientist"}, {"objective", "summarise the notes"}}, "c2");
       },
       [](const auto&) { return says("Started."); }});
  // The person's own request: the colleague's result comes back to the chat.
  auto request = task_of("t1", "ana");
  request.person = true;
  add_task(*orch_, request);
  ASSERT_TRUE(worker_->dispatch(*orch_, "t1"));
  auto end = orch_->wait_task_end("t1");
  ASSERT_TRUE(end) << end.error().full_text();
  EXPECT_EQ(end->state, TaskState::done) << end->error.value_or("");
  auto read = ana->read();
  ASSERT_EQ(read.size(), 2u);
  EXPECT_NE(read[0].find("data-scientist"), std::string::npos) << read[0];
  EXPECT_NE(read[1].find("comes_back=true"), std::string::npos) << read[1];
  std::optional<std::string> started;
  for (const auto& t : orch_->tasks_list()) {
    if (t.owner == "data-scientist") started = t.id;
  }
  ASSERT_TRUE(started);
  auto ended = orch_->wait_task_end(*started);
  ASSERT_TRUE(ended) << ended.error().full_text();
  EXPECT_EQ(ended->state, TaskState::done) << ended->error.value_or("");
  EXPECT_EQ(ended->result, "The notes say three things.");
  EXPECT_EQ(ended->parent, std::nullopt);
  EXPECT_TRUE(children_of("t1").empty()) << "the start is no child of the calling task";
}

TEST_F(DelegationTurns, ALooselyWrittenNameReachesTheAgentItMeans) {
  agent("ana", {calls("agents.delegate", {{"to", "Data Analyst"}, {"objective", "count the rows"}}), says("12 rows.")},
        {"*"});
  agent("data-analyst", {says("There are 12 rows.")});
  agent("writer", {says("not me")});
  auto end = run("t1", "ana");
  EXPECT_EQ(end.state, TaskState::done) << end.error.value_or("");
  auto children = children_of("t1");
  ASSERT_EQ(children.size(), 1u);
  EXPECT_EQ(children[0].owner, "data-analyst");
}

TEST_F(DelegationTurns, ADelegationWithoutWaitIsCollectedWithAgentsWait) {
  auto ana = reading_agent(
      "ana",
      {[](const auto&) { return calls("agents.delegate", {{"to", "bob"}, {"objective", "add 2 and 3"}, {"wait", false}}); },
       [](const auto& read) {
         return calls("agents.wait", {{"tasks", Json::array({"t-unknown", task_named(read.at(0))})}}, "c2");
       },
       [](const auto&) { return says("Collected."); }},
      {"bob"});
  agent("bob", {says("I added 2 and 3.\nThe sum is 5.")});
  auto end = run("t1", "ana");
  EXPECT_EQ(end.state, TaskState::done) << end.error.value_or("");
  auto read = ana->read();
  ASSERT_EQ(read.size(), 2u);
  EXPECT_NE(read[0].find("state=queued"), std::string::npos) << read[0];
  EXPECT_EQ(read[0].find("The sum is 5."), std::string::npos) << read[0];
  EXPECT_NE(read[1].find("The sum is 5."), std::string::npos) << "the unknown id is dropped: " << read[1];
  EXPECT_NE(read[1].find(task_named(read[0])), std::string::npos) << read[1];
}

TEST_F(DelegationTurns, OnlyTheJsonFalseReturnsAtOnce) {
  auto ana = reading_agent(
      "ana",
      {[](const auto&) { return calls("agents.delegate", {{"to", "bob"}, {"objective", "add 2 and 3"}, {"wait", "false"}}); },
       [](const auto&) { return says("Done."); }},
      {"bob"});
  agent("bob", {says("I added 2 and 3.\nThe sum is 5.")});
  run("t1", "ana");
  auto read = ana->read();
  ASSERT_EQ(read.size(), 1u);
  EXPECT_NE(read[0].find("state=done"), std::string::npos) << read[0];
  EXPECT_NE(read[0].find("The sum is 5."), std::string::npos) << read[0];
}

TEST_F(DelegationTurns, ARefusedDelegationReachesTheModelAsAToolError) {
  auto ana = reading_agent("ana",
                           {[](const auto&) { return calls("agents.delegate", {{"to", "bob"}, {"objective", "add"}}); },
                            [](const auto&) { return says("I could not delegate."); }},
                           {"bob"});
  agent("bob", {says("unused")});
  auto end = run("t1", "ana", 0);
  EXPECT_EQ(end.state, TaskState::done);
  auto read = ana->read();
  ASSERT_EQ(read.size(), 1u);
  EXPECT_NE(read[0].find("tool error: the task may delegate 0 times; it has"), std::string::npos) << read[0];
  EXPECT_TRUE(children_of("t1").empty());
}

// The tools called straight, for the refusals of each step.
class DelegationCalls : public ExecFixture {
 protected:
  void SetUp() override {
    ExecFixture::SetUp();
    auto hooks = std::make_shared<OpeningHooks>();
    hooks->dispatch_ready = [](Orchestrator&, const std::string&) -> std::expected<void, OrchError> { return {}; };
    auto c = config();
    c.hooks = hooks;
    auto opened = Orchestrator::open(std::move(c));
    ASSERT_TRUE(opened) << opened.error().full_text();
    orch_ = std::move(*opened);
  }

  void agent(const std::string& name, std::vector<std::string> delegates_to = {}, std::vector<std::string> groups = {},
             bool allow_mutate = false, AgentState state = AgentState::idle) {
    auto record = agent_of(name, state);
    record.spec.delegates_to = std::move(delegates_to);
    record.spec.groups = std::move(groups);
    record.spec.allow_mutate = allow_mutate;
    add_agent(*orch_, record);
  }

  std::string call(const AgentToolConfig& config, std::string_view action, std::string_view input) {
    auto got = agent_tool_call(config, action, Json::parse(input), runtime::CallContext{});
    return got ? got->dump() : got.error().text();
  }

  std::shared_ptr<Orchestrator> orch_;
};

TEST_F(DelegationCalls, EachRefusalOfADelegationInItsWords) {
  agent("ana", {"bob", "cid"});
  agent("bob");
  agent("cid");
  agent("dan", {"*"});
  auto parent = task_of("t0", "bob");
  add_task(*orch_, parent);
  auto child = task_of("t1", "ana");
  child.parent = "t0";
  add_task(*orch_, child);
  auto config = project_agent_tool_config(*orch_, "ana", "t1");
  ASSERT_EQ(config.delegate_targets.size(), 2u);
  const struct {
    const char* input;
    std::string want;
  } cases[] = {
      {R"({"to":"dan","objective":"x"})",
       "invalid input for `agents.delegate`: you may not reach `dan`; you may reach: bob, cid"},
      {R"({"to":"zoe","objective":"x"})",
       "invalid input for `agents.delegate`: no agent you can reach is called `zoe`. Agents: bob, cid"},
      {R"({"to":"cid","objective":"  "})", "invalid input for `agents.delegate`: an objective is required"},
      {R"({"to":"bob","objective":"x"})",
       "tool error: bob is already working on t0, which waits for this task; delegating to it would never finish"},
  };
  for (const auto& c : cases) EXPECT_EQ(call(config, "agents.delegate", c.input), c.want) << c.input;

  // A target the caller's spec stopped allowing since the turn began.
  orch_->change_agent("ana", [](AgentRecord& a) { a.spec.delegates_to = {"bob"}; });
  EXPECT_EQ(call(config, "agents.delegate", R"({"to":"cid","objective":"x"})"), "tool error: ana may not delegate to cid");

  EXPECT_EQ(call(config, "agents.wait", R"({"tasks":["t0","t1","nope"]})"),
            "invalid input for `agents.wait`: name tasks you delegated from this task");
  EXPECT_EQ(call(config, "agents.Delegate", "{}"), "unknown action: agents.Delegate");
  EXPECT_EQ(call(config, "agents.wait ", "{}"), "unknown action: agents.wait ");
  EXPECT_EQ(call(config, "agents.schedule", "{}"), "unknown action: agents.schedule");
  config.schedule_offer = ScheduleOffer{false, true, false};
  EXPECT_EQ(call(config, "agents.schedule", "{}"), "unknown action: agents.schedule");
  EXPECT_EQ(call(config, "agents.unschedule", "{}"), "tool error: agents.unschedule is not built yet")
      << "an orchestrator without schedule services";

  orch_.reset();
  EXPECT_EQ(call(config, "agents.create", "{}"), "tool error: the orchestrator is gone");
  EXPECT_EQ(call(config, "agents.nothing", "{}"), "tool error: the orchestrator is gone");
}

TEST_F(DelegationCalls, ADelegationWithoutWaitAnswersTheQueuedChild) {
  agent("ana", {"bob"});
  agent("bob");
  add_task(*orch_, task_of("t1", "ana"));
  auto config = project_agent_tool_config(*orch_, "ana", "t1");
  auto got = Json::parse(call(config, "agents.delegate", R"({"to":"bob","objective":"x","artifacts":"art:a","wait":false})"));
  ASSERT_TRUE(got.contains("task")) << got.dump();
  EXPECT_EQ(got["agent"], "bob");
  EXPECT_EQ(got["state"], "queued");
  auto stored = stored_task(got["task"].get<std::string>());
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->parent, "t1");
  EXPECT_TRUE(stored->inputs.empty()) << "artifacts given as one text are ignored";
  EXPECT_TRUE(orch_->task_has_parent(stored->id, "t1"));
}

TEST_F(DelegationCalls, AMessageGoesToAReachableAgentUnlessItIsAGroupPeerActingWithoutAsking) {
  agent("ana", {"bob"}, {"g"});
  agent("bob");
  agent("eve", {}, {"g"}, true);
  agent("fay", {}, {"g"}, false);
  add_task(*orch_, task_of("t1", "ana"));
  auto config = project_agent_tool_config(*orch_, "ana", "t1");
  const struct {
    const char* input;
    std::string want;
  } cases[] = {
      {R"({"to":" bob ","text":"hello"})", R"({"to":"bob","delivered":"kept for its next task"})"},
      {R"({"to":"fay","text":"hello"})", R"({"to":"fay","delivered":"kept for its next task"})"},
      {R"({"to":"eve","text":"hello"})",
       "invalid input for `agents.message`: `eve` acts without asking; use agents.start to ask it for work"},
      {R"({"to":"bob"})", "tool error: an empty message"},
  };
  for (const auto& c : cases) EXPECT_EQ(call(config, "agents.message", c.input), c.want) << c.input;
  auto s = orch_->state();
  ASSERT_EQ(s->agents.at("bob").record.inbox.size(), 1u);
  EXPECT_EQ(s->agents.at("bob").record.inbox[0].from, "ana");
}

TEST_F(DelegationCalls, OfferedScheduleToolsScheduleForTheChatTheTaskReportsTo) {
  auto c = config();
  c.schedule_tools = agents_schedule_services({});
  auto opened = Orchestrator::open(std::move(c));
  ASSERT_TRUE(opened);
  orch_ = std::move(*opened);
  agent("ana");
  add_task(*orch_, task_of("t-quiet", "ana"));
  auto reporting = task_of("t-chat", "ana");
  reporting.report_to = "c-1";
  add_task(*orch_, reporting);
  constexpr std::string_view kInput = R"({"objective":"water the plants","to":"ana","every_minutes":120})";

  auto quiet = project_agent_tool_config(*orch_, "ana", "t-quiet");
  quiet.schedule_offer = ScheduleOffer{true, true, false};
  EXPECT_EQ(call(quiet, "agents.schedule", kInput), "invalid input for `agents.schedule`: this turn has no chat");

  auto chat = project_agent_tool_config(*orch_, "ana", "t-chat");
  chat.schedule_offer = ScheduleOffer{true, true, false};
  const std::string answer = call(chat, "agents.schedule", kInput);
  ASSERT_TRUE(answer.starts_with("{")) << answer;
  auto made = Json::parse(answer);
  ASSERT_TRUE(made.contains("schedule")) << made.dump();
  auto schedule = orch_->schedule_get(made["schedule"].get<std::string>());
  ASSERT_TRUE(schedule);
  EXPECT_EQ(schedule->task.report_to, "c-1");
  EXPECT_EQ(schedule->agent, "ana");
}

TEST_F(DelegationCalls, DelegateTaskChecksInItsOrder) {
  agent("ana", {"*"});
  agent("bob");
  agent("solo");
  auto t1 = task_of("t1", "ana");
  t1.budget.max_delegations = 2;
  add_task(*orch_, t1);
  const struct {
    const char* from;
    const char* task;
    const char* to;
    std::string want;
  } refusals[] = {
      {"nobody", "t1", "bob", "no agent named `nobody`"},
      {"solo", "t1", "bob", "solo may not delegate to bob"},
      {"ana", "t1", "ghost", "no agent named `ghost`"},
      {"ana", "t1", "ana", "ana is already working on t1, which waits for this task; delegating to it would never finish"},
      {"ana", "t-missing", "bob", "no task `t-missing`"},
  };
  for (const auto& r : refusals) {
    TaskSpec spec;
    spec.objective = "x";
    auto got = orch_->delegate_task(r.from, r.task, r.to, spec);
    ASSERT_FALSE(got) << r.from << " " << r.to;
    EXPECT_EQ(got.error().full_text(), r.want);
  }
  auto feed = orch_->subscribe();
  for (int i = 0; i < 2; ++i) {
    TaskSpec spec;
    spec.objective = "x";
    EXPECT_TRUE(orch_->delegate_task("ana", "t1", "bob", spec));
  }
  TaskSpec spec;
  spec.objective = "x";
  auto third = orch_->delegate_task("ana", "t1", "bob", spec);
  ASSERT_FALSE(third);
  EXPECT_EQ(third.error().full_text(), "the task may delegate 2 times; it has");
  int delegated = 0;
  for (const auto& e : drain(feed)) {
    if (auto* d = std::get_if<ev::Delegated>(&e.kind)) {
      ++delegated;
      EXPECT_EQ(d->from_agent, "ana");
      EXPECT_EQ(d->from_task, "t1");
      EXPECT_EQ(d->to_agent, "bob");
    }
  }
  EXPECT_EQ(delegated, 2);
  EXPECT_EQ(orch_->state()->tasks.at("t1").record.children.size(), 2u);
}

}  // namespace
}  // namespace qiv::orchestrate
