// Agents hand work to one another through their turns' agents tools: mock
// models, the task worker and a real store.
#include <gtest/gtest.h>

#include <functional>
#include <mutex>

#include "qiv/model/mock.hpp"
#include "qiv/orchestrate/state/model_source.hpp"
#include "qiv/orchestrate/execution/task_wait.hpp"
#include "qiv/orchestrate/execution/turn_test_support.hpp"
#include "qiv/orchestrate/state/tasks.hpp"

namespace qiv::orchestrate {
namespace {

using namespace testing;  // the fixtures of the orchestrator's tests

// A model whose each reply is made from the tool results it has read so far.
class ReadingClient final : public model::ModelClient {
 public:
  using Step = std::function<model::ModelReply(const std::vector<std::string>& tool_results)>;
  explicit ReadingClient(std::vector<Step> steps) : steps_(std::move(steps)) {}

  bool streams_text() const override { return false; }
  // Gathers the tool messages of the conversation in order and gives them to the next step. Each
  // call gets the whole conversation, so a third step sees the results of the first two turns of
  // tools. Past the last step it answers a fixed text, which lets an unexpected extra request end
  // in words and not in an index out of range.
  model::ReplyResult ask(std::string_view, model::Messages messages, model::Tools, std::stop_token) const override {
    std::vector<std::string> results;
    for (const auto& m : messages) {
      if (m.role == model::ChatRole::tool) results.push_back(m.content);
    }
    // The lock is held while the step runs, so a step must not call `ask` or `read` on the same
    // client; the mutex is not recursive and would block for good.
    std::lock_guard lock(mutex_);
    if (next_ >= steps_.size()) return says("(no more steps)");
    // Replaced and not appended to, since `results` already holds the earlier ones. A call past
    // the last step leaves it untouched.
    read_ = results;
    return steps_[next_++](results);
  }
  // The sink is never written to, in keeping with `streams_text` being false; the whole reply
  // comes back at once.
  model::ReplyResult ask_streamed(std::string_view system, model::Messages messages, model::Tools tools,
                                  const model::TextSink&, std::stop_token stop) const override {
    return ask(system, std::move(messages), std::move(tools), std::move(stop));
  }
  std::string label() const override { return "mock reading"; }
  std::string spec() const override { return "mock:reading"; }

  // Returns a copy of what the latest step was given, taken under the lock because the turn may
  // run on another thread.
  std::vector<std::string> read() const {
    std::lock_guard lock(mutex_);
    return read_;
  }

 private:
  const std::vector<Step> steps_;
  // `ask` is const in the interface, yet it has to move on to the next step, so the progress and
  // its lock are mutable.
  mutable std::mutex mutex_;
  mutable std::size_t next_ = 0;
  mutable std::vector<std::string> read_;
};

// The task id a delegation's result names.
std::string task_named(const std::string& result) {
  // Skips the five characters of `task=` and takes the next ten as the id, so it depends on ids of
  // that length. Without the mark it gives an empty text.
  const auto at = result.find("task=");
  return at == std::string::npos ? "" : result.substr(at + 5, 10);
}

class DelegationTurns : public TaskTurns {
 protected:
  // Set in the constructor because gtest calls `SetUp` only afterwards, so the flag already stands
  // by then.
  DelegationTurns() { keep_critic_ = true; }

  // Binds an agent to fixed replies. The returned client lets a test look at what the model was
  // told; where a reply depends on an earlier result, `reading_agent` is needed instead.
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
  // Stores the agent's record and then binds its model. This method hides the base one of the same
  // name, so the call to `TaskTurns::bind` must be qualified.
  void bind(const std::string& name, std::shared_ptr<model::ModelClient> client, std::vector<std::string> delegates_to) {
    auto record = agent_of(name);
    record.spec.delegates_to = std::move(delegates_to);
    add_agent(*orch_, record);
    TaskTurns::bind(name, std::move(client));
  }

  // Stores, dispatches and waits for one task. Leaving out `max_delegations` sets no limit in the
  // budget, which differs from 0, where the first delegation is refused. If the wait fails, an
  // empty record comes back, so the caller's checks fail without reading a missing value; gtest's
  // ASSERT macros cannot be used in a function that returns a value.
  TaskRecord run(const std::string& task, const std::string& owner, std::optional<std::uint32_t> max_delegations = {}) {
    auto record = task_of(task, owner);
    record.budget.max_delegations = max_delegations;
    add_task(*orch_, record);
    EXPECT_TRUE(worker_->dispatch(*orch_, task));
    auto end = wait_task_end(*orch_, task);
    EXPECT_TRUE(end) << (end ? "" : end.error().full_text());
    return end ? *end : TaskRecord{};
  }

  std::vector<TaskRecord> children_of(const std::string& parent) {
    std::vector<TaskRecord> out;
    for (auto& t : orch_->tasks().list()) {
      if (t.parent == parent) out.push_back(std::move(t));
    }
    return out;
  }
};

TEST_F(DelegationTurns, ATaskDelegatesAndReadsTheChildsOutcome) {
  // No `wait` is given, so the call holds ana's turn until bob's task ends and its outcome becomes
  // the tool result. The blanks around the name are dropped.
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
  // The child is marked as made by an agent, not as coming from outside.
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
  // The colleague the turn creates is bound to its mock.
  models_->bind_as(agent_record_id("p1", "data-scientist"), ModelBinding{"acct", "mock:m", colleague, nullptr});
  // The steps run in one turn: create, start, then answer. The name is written differently in the
  // first two, yet both lead to `data-scientist`.
  auto ana = reading_agent(
      "ana",
      {[](const auto&) { return calls("agents.create", {{"name", " Data Scientist "}, {"role", "reads data"}}); },
       [](const auto&) {
         return calls("agents.start", {{"to", "data scientist"}, {"objective", "summarise the notes"}}, "c2");
       },
       [](const auto&) { return says("Started."); }});
  // The person's own request: the colleague's result comes back to the chat.
  auto request = task_of("t1", "ana");
  // Without this flag the task would not count as the person's own request, and the start would
  // not answer `comes_back=true`.
  request.person = true;
  add_task(*orch_, request);
  ASSERT_TRUE(worker_->dispatch(*orch_, "t1"));
  auto end = wait_task_end(*orch_, "t1");
  ASSERT_TRUE(end) << end.error().full_text();
  EXPECT_EQ(end->state, TaskState::done) << end->error.value_or("");
  auto read = ana->read();
  ASSERT_EQ(read.size(), 2u);
  EXPECT_NE(read[0].find("data-scientist"), std::string::npos) << read[0];
  EXPECT_NE(read[1].find("comes_back=true"), std::string::npos) << read[1];
  std::optional<std::string> started;
  // The start ran inside ana's turn, so the test does not know the new task's id and finds it by
  // its owner.
  for (const auto& t : orch_->tasks().list()) {
    if (t.owner == "data-scientist") started = t.id;
  }
  ASSERT_TRUE(started);
  // ana's task can end before the colleague's does, so the second one needs a wait of its own.
  auto ended = wait_task_end(*orch_, *started);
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
  // With `*` this agent is a target too, so the loose name has to pick between two.
  agent("writer", {says("not me")});
  auto end = run("t1", "ana");
  EXPECT_EQ(end.state, TaskState::done) << end.error.value_or("");
  auto children = children_of("t1");
  ASSERT_EQ(children.size(), 1u);
  EXPECT_EQ(children[0].owner, "data-analyst");
}

TEST_F(DelegationTurns, ADelegationWithoutWaitIsCollectedWithAgentsWait) {
  // The child's id is known only once the first result is read, so the second step takes it from
  // there.
  auto ana = reading_agent(
      "ana",
      {[](const auto&) { return calls("agents.delegate", {{"to", "bob"}, {"objective", "add 2 and 3"}, {"wait", false}}); },
       [](const auto& read) {
         // The unknown id is not a child of t1 and is dropped; the real one keeps the list from
         // being empty, which would be refused.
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
  // The first answer was given without waiting, so it cannot hold the outcome.
  EXPECT_EQ(read[0].find("The sum is 5."), std::string::npos) << read[0];
  EXPECT_NE(read[1].find("The sum is 5."), std::string::npos) << "the unknown id is dropped: " << read[1];
  EXPECT_NE(read[1].find(task_named(read[0])), std::string::npos) << read[1];
}

TEST_F(DelegationTurns, OnlyTheJsonFalseReturnsAtOnce) {
  // Here `wait` is the text `false`, not the JSON value, so the call still waits and reads the
  // finished child.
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
  // With a budget of 0 the very first delegation is over the limit. The refusal is an ordinary
  // tool result, so the turn goes on and the task ends as done.
  auto end = run("t1", "ana", 0);
  EXPECT_EQ(end.state, TaskState::done);
  auto read = ana->read();
  ASSERT_EQ(read.size(), 1u);
  EXPECT_NE(read[0].find("tool error: the task may delegate 0 times; it has"), std::string::npos) << read[0];
  // The budget is checked before a child is stored, so the refusal leaves none behind.
  EXPECT_TRUE(children_of("t1").empty());
}

}  // namespace
}  // namespace qiv::orchestrate
