/*
 * Runs agent turns against scripted model replies, so that a test can look at what the model was
 * offered and what it read back. SetUp builds the turn config, puts it behind a task worker and
 * opens the orchestrator with hooks that lead to that worker. A test then registers an agent with
 * its script, sends it a task and waits for the end. The mock client returned by agent() keeps the
 * requests it received, and the two static readers pick the tool results and the offered names out
 * of them.
 */
#include "qiv/orchestrate/execution/task_wait.hpp"
#include "qiv/orchestrate/execution/turn_test_support.hpp"
#include "qiv/orchestrate/ops/task_turn_parts.hpp"
#include "qiv/orchestrate/state/opening.hpp"

namespace qiv::orchestrate::testing {

model::ModelReply says(std::string text) {
  return model::ModelReply{.text = std::move(text), .tool_calls = {}, .usage = {}};
}

model::ModelReply calls(std::string action, Json input, std::string id) {
  return model::ModelReply{
      .text = "", .tool_calls = {model::ToolCall{std::move(id), std::move(action), std::move(input)}}, .usage = {}};
}

TaskTurns::TaskTurns() = default;
TaskTurns::~TaskTurns() = default;

void TaskTurns::SetUp() {
  ExecFixture::SetUp();
  auto config = std::make_shared<TaskTurnConfig>();
  with_task_turn_parts(*config);
  config->engine = std::make_shared<runtime::Engine>(store_, runtime::EngineServices::of_store(store_));
  config->prompts.instructions = "You are an agent.";
  config->services.research = std::make_shared<runtime::harness::StoreResearchStates>(store_);
  // The critic setting is copied into the lambda here, so changing keep_critic_ after SetUp has no
  // effect. Retries are zero so that a failed model call is not repeated and does not use up
  // further scripted replies.
  config->tune_setup = [critic = keep_critic_](runtime::harness::HarnessSetup& s) {
    s.retry_policy.max_retries = 0;
    if (!critic) s.critic = false;
  };
  TaskRunServices services;
  services.turn = harness_turn_runner(config);
  worker_ = std::make_shared<TaskWorker>(threads_, services);
  // The this-> is needed because the local variable config hides the member function of the same
  // name.
  auto c = this->config();
  c.models = models_;
  c.runtime_stop = runtime_stop_;
  c.threads = &threads_;
  c.hooks = std::make_shared<OpeningHooks>(with_task_worker({}, worker_));
  c.input_checks = std::make_shared<AgentConversationChecks>(store_);
  auto opened = Orchestrator::open(std::move(c));
  ASSERT_TRUE(opened) << opened.error().full_text();
  orch_ = std::move(*opened);
  ASSERT_TRUE(store::store_project_put(*store_, project_named("p1")));
}

void TaskTurns::TearDown() {
  // The threads stop before the base fixture takes down what their tasks may still be using.
  threads_.shutdown();
  ExecFixture::TearDown();
}

std::shared_ptr<model::MockClient> TaskTurns::agent(const std::string& name, std::vector<model::ModelReply> replies,
                                                    std::vector<std::string> tools) {
  // Four spare replies follow the script, so a script of two gives the mock six in all.
  for (int i = 0; i < 4; ++i) replies.push_back(says("done"));
  model::MockSetup setup;
  setup.replies = std::move(replies);
  auto client = std::make_shared<model::MockClient>(std::move(setup));
  auto record = agent_of(name);
  record.spec.tools = std::move(tools);
  add_agent(*orch_, record);
  bind(name, client);
  return client;
}

void TaskTurns::bind(const std::string& name, std::shared_ptr<model::ModelClient> client) {
  bind_agent(*orch_, *models_, name, std::move(client));
}

TaskRecord TaskTurns::ask(const std::string& task, const std::string& owner, bool person) {
  auto record = task_of(task, owner);
  record.person = person;
  add_task(*orch_, record);
  EXPECT_TRUE(worker_->dispatch(*orch_, task));
  // Blocks until the task ends. A failed wait is recorded as a test failure and gives a default
  // TaskRecord, so the caller's later checks still run.
  auto end = wait_task_end(*orch_, task);
  EXPECT_TRUE(end) << (end ? "" : end.error().full_text());
  return end ? *end : TaskRecord{};
}

std::vector<std::string> TaskTurns::tool_results(const model::MockClient& client) {
  std::vector<std::string> out;
  auto requests = client.requests();
  if (requests.empty()) return out;
  // Only the last request is read, and all tool messages in it count, including those answering
  // calls of earlier rounds that it still carries.
  for (const auto& m : requests.back().messages) {
    if (m.role == model::ChatRole::tool) out.push_back(m.content);
  }
  return out;
}

std::vector<std::string> TaskTurns::offered(const model::MockClient& client) {
  std::vector<std::string> out;
  auto requests = client.requests();
  if (requests.empty()) return out;
  for (const auto& tool : requests.front().tools) out.push_back(tool.name);
  return out;
}

}  // namespace qiv::orchestrate::testing
