/*
 * Builds records with fixed defaults, places them in an orchestrator's memory and store, and reads
 * the results back for assertions. OrchFixture opens its store in SetUp, which has to run before
 * config or open hands that store on. Orchestrators opened from one fixture share its store and
 * clock, so a second one can load what the first stored. FakeSteering and drain let a test see the
 * messages and events that the code under test sent.
 */
#include "qiv/orchestrate/state/state_test_support.hpp"

#include "qiv/orchestrate/agent_tools/schedule_tools_test_support.hpp"
#include "qiv/orchestrate/state/agents.hpp"
#include "qiv/orchestrate/state/event.hpp"
#include "qiv/orchestrate/state/opening.hpp"
#include "qiv/orchestrate/state/orchestrator_state.hpp"
#include "qiv/orchestrate/state/tasks.hpp"
#include "qiv/store/test_support.hpp"
#include "qiv/testing/log_capture.hpp"

namespace qiv::orchestrate::testing {

std::string written_type(const EventKind& kind) {
  OrchEvent event;
  event.kind = kind;
  auto written = write_orch_event(event);
  EXPECT_TRUE(written.has_value());
  // A failed write is recorded as a test failure and gives an empty string, so the calling test
  // runs on.
  return written ? written->at("type").get<std::string>() : std::string();
}

Project project_named(std::string id) {
  Project project;
  project.id = std::move(id);
  project.name = "Project " + project.id;
  return project;
}

TaskRecord task_of(std::string id, std::string owner, TaskState state) {
  TaskRecord task;
  task.id = std::move(id);
  // Matches the default project of OrchFixture::config and open; a test that opens another project
  // must set this field itself.
  task.project = "p1";
  task.owner = std::move(owner);
  task.objective = "do " + task.id;
  task.state = state;
  task.created_ms = 1000;
  return task;
}

AgentRecord agent_of(std::string name, AgentState state) {
  AgentRecord agent;
  agent.name = std::move(name);
  agent.project = "p1";
  agent.scope = "p1";
  agent.spec.name = agent.name;
  agent.state = state;
  agent.created_ms = 1000;
  return agent;
}

void add_agent(Orchestrator& orch, AgentRecord agent) {
  AgentCopy copy;
  {
    // The inner block ends the hold on the state before persist writes to the store; the copy
    // declared outside carries the record across.
    auto s = StateAccess::state(orch);
    auto name = agent.name;
    auto [it, added] = s->agents.insert_or_assign(name, AgentEntry(std::move(agent)));
    copy = it->second.changed();
  }
  orch.agents().persist(copy);
}

void add_task(Orchestrator& orch, TaskRecord task) {
  TaskCopy copy;
  {
    auto s = StateAccess::state(orch);
    // Copied out first because the same call below moves the task, and argument evaluation order
    // would not protect a read of task.id there.
    auto id = task.id;
    auto [it, added] = s->tasks.insert_or_assign(id, TaskEntry(std::move(task)));
    copy = it->second.changed();
  }
  orch.tasks().persist(copy);
}

void forget_agent(Orchestrator& orch, std::string_view name) {
  auto s = StateAccess::state(orch);
  if (auto it = s->agents.find(name); it != s->agents.end()) s->agents.erase(it);
}

std::function<std::uint64_t()> TestClock::fn() const {
  // Captures the shared counter and not the TestClock, so the function stays valid after the clock
  // is gone and sees later changes: once a test stores 5000 in now, the next call returns 5000.
  return [now = now] { return now->load(); };
}

OrchFixture::OrchFixture() = default;
OrchFixture::~OrchFixture() = default;

void OrchFixture::SetUp() {
  auto opened = store::store_open(dir_ / "store");
  // Leaves SetUp on failure, before the result is dereferenced below; the test body then does not
  // run.
  ASSERT_TRUE(opened) << opened.error().full_text();
  store_ = std::move(*opened);
}

OrchestratorConfig OrchFixture::config(std::string project) const {
  OrchestratorConfig c;
  c.project = project_named(std::move(project));
  c.store = store_;
  c.now_ms = clock_.fn();
  c.schedule_tools = agent_schedule_tools();
  return c;
}

std::shared_ptr<Orchestrator> OrchFixture::open(std::string project) {
  auto orch = Orchestrator::open(config(std::move(project)));
  EXPECT_TRUE(orch) << (orch ? "" : orch.error().full_text());
  // Null after a failed open, with the failure already recorded, so a test checks the pointer
  // before using it.
  return orch ? std::move(*orch) : nullptr;
}

std::optional<TaskRecord> OrchFixture::stored_task(std::string_view id) const {
  auto value = store::store_record_get(*store_, kTaskRecordKind, id);
  // A failed read and an absent record both come back as none; a record that is present but can't
  // be parsed also fails the test.
  if (!value || !*value) return std::nullopt;
  auto task = TaskRecord::read_json(**value);
  EXPECT_TRUE(task) << task.error().message;
  return task ? std::optional(std::move(*task)) : std::nullopt;
}

std::optional<AgentRecord> OrchFixture::stored_agent(std::string_view project, std::string_view name) const {
  auto value = store::store_record_get(*store_, kAgentRecordKind, agent_record_id(project, name));
  if (!value || !*value) return std::nullopt;
  auto agent = AgentRecord::read_json(**value);
  EXPECT_TRUE(agent) << agent.error().message;
  return agent ? std::optional(std::move(*agent)) : std::nullopt;
}

void OrchFixture::exec(const std::string& sql) { store::testing::RawDb(store_->root() / "meta.db").exec(sql); }

LogCapture::LogCapture() {
  EXPECT_TRUE(qiv::testing::redirect_log(dir_.path()));
  qiv::log::set_filter("warn");
}

std::string LogCapture::text() const {
  // Flushed first so that lines still buffered by the logger are in the file when it is read.
  qiv::log::flush();
  return qiv::testing::read_file(dir_ / "qiv.log");
}

FakeSteering::FakeSteering(std::size_t pending) : pending_(pending) {}
FakeSteering::~FakeSteering() = default;

std::size_t FakeSteering::pending_context_bytes() const {
  std::lock_guard lock(mutex_);
  return pending_;
}

std::expected<void, std::string> FakeSteering::push_with_context(std::string text, std::string context) {
  std::lock_guard lock(mutex_);
  // Checked before anything changes, so a refused push leaves the byte count and the pushed list
  // as they were. The refusal stays in force for later pushes.
  if (refusal_) return std::unexpected(*refusal_);
  // Counts the context and not the text: with 10 bytes pending, a 5-byte context makes 15 whatever
  // the text's length. The size is read before the context is moved away.
  pending_ += context.size();
  pushed_.emplace_back(std::move(text), std::move(context));
  return {};
}

void FakeSteering::refuse_with(std::string text) {
  std::lock_guard lock(mutex_);
  refusal_ = std::move(text);
}

std::vector<std::pair<std::string, std::string>> FakeSteering::pushed() const {
  std::lock_guard lock(mutex_);
  return pushed_;
}

std::vector<OrchEvent> drain(OrchEventFeed& feed) {
  std::vector<OrchEvent> out;
  for (;;) {
    auto next = feed.try_recv();
    if (auto* event = std::get_if<std::shared_ptr<const OrchEvent>>(&next)) {
      out.push_back(**event);
      continue;
    }
    // Empty is the normal end. Another outcome fails the test, yet the events gathered so far are
    // still returned.
    if (!std::holds_alternative<recv::Empty>(next)) ADD_FAILURE() << "the feed lagged or closed";
    return out;
  }
}

}  // namespace qiv::orchestrate::testing
