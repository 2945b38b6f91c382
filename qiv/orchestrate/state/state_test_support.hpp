// Fixtures of the orchestrator's tests: a real store in a temporary folder,
// an orchestrator opened over it, records put into its state the way the
// orchestrator's own operations put them, a steering inbox double, and the
// log file read back.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "qiv/core/log.hpp"
#include "qiv/core/threads.hpp"
#include "qiv/orchestrate/state/orchestrator.hpp"
#include "qiv/store/records.hpp"
#include "qiv/store/store.hpp"
#include "qiv/testing/temp_dir.hpp"
#include "qiv/store/test_support.hpp"

namespace qiv::orchestrate::testing {

inline Project project_named(std::string id) {
  Project project;
  project.id = std::move(id);
  project.name = "Project " + project.id;
  return project;
}

inline TaskRecord task_of(std::string id, std::string owner, TaskState state = TaskState::queued) {
  TaskRecord task;
  task.id = std::move(id);
  task.project = "p1";
  task.owner = std::move(owner);
  task.objective = "do " + task.id;
  task.state = state;
  task.created_ms = 1000;
  return task;
}

inline AgentRecord agent_of(std::string name, AgentState state = AgentState::idle) {
  AgentRecord agent;
  agent.name = std::move(name);
  agent.project = "p1";
  agent.scope = "p1";
  agent.spec.name = agent.name;
  agent.state = state;
  agent.created_ms = 1000;
  return agent;
}

// Puts records into the orchestrator's state and stores them, as creation
// does.
inline void add_agent(Orchestrator& orch, AgentRecord agent) {
  AgentCopy copy;
  {
    auto s = orch.state();
    auto name = agent.name;
    auto [it, added] = s->agents.insert_or_assign(name, AgentEntry(std::move(agent)));
    copy = it->second.changed();
  }
  orch.persist_agent(copy);
}

inline void add_task(Orchestrator& orch, TaskRecord task) {
  TaskCopy copy;
  {
    auto s = orch.state();
    auto id = task.id;
    auto [it, added] = s->tasks.insert_or_assign(id, TaskEntry(std::move(task)));
    copy = it->second.changed();
  }
  orch.persist_task(copy);
}

// A fixed wall clock that tests move by hand.
struct TestClock {
  std::shared_ptr<std::atomic<std::uint64_t>> now = std::make_shared<std::atomic<std::uint64_t>>(1'700'000'000'000);
  std::function<std::uint64_t()> fn() const {
    return [now = now] { return now->load(); };
  }
};

class OrchFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = store::store_open(dir_ / "store");
    ASSERT_TRUE(opened) << opened.error().full_text();
    store_ = std::move(*opened);
  }

  OrchestratorConfig config(std::string project = "p1") const {
    OrchestratorConfig c;
    c.project = project_named(std::move(project));
    c.store = store_;
    c.now_ms = clock_.fn();
    return c;
  }

  std::shared_ptr<Orchestrator> open(std::string project = "p1") {
    auto orch = Orchestrator::open(config(std::move(project)));
    EXPECT_TRUE(orch) << (orch ? "" : orch.error().full_text());
    return orch ? std::move(*orch) : nullptr;
  }

  // The stored record of a task or an agent, read back from the store.
  std::optional<TaskRecord> stored_task(std::string_view id) const {
    auto value = store::store_record_get(*store_, kTaskRecordKind, id);
    if (!value || !*value) return std::nullopt;
    auto task = TaskRecord::read_json(**value);
    EXPECT_TRUE(task) << task.error().message;
    return task ? std::optional(std::move(*task)) : std::nullopt;
  }

  std::optional<AgentRecord> stored_agent(std::string_view project, std::string_view name) const {
    auto value = store::store_record_get(*store_, kAgentRecordKind, agent_record_id(project, name));
    if (!value || !*value) return std::nullopt;
    auto agent = AgentRecord::read_json(**value);
    EXPECT_TRUE(agent) << agent.error().message;
    return agent ? std::optional(std::move(*agent)) : std::nullopt;
  }

  // Runs SQL on the store's database from outside (to make the store fail).
  void exec(const std::string& sql) { store::testing::RawDb(store_->root() / "meta.db").exec(sql); }

  qiv::testing::TempDir dir_;
  std::shared_ptr<store::Store> store_;
  TestClock clock_;
};

// The warnings the program wrote while the object lived.
class LogCapture {
 public:
  LogCapture() {
    EXPECT_TRUE(qiv::log::redirect_for_tests(dir_.path()));
    qiv::log::set_filter("warn");
  }
  std::string text() const {
    qiv::log::flush();
    return qiv::testing::read_file(dir_ / "qiv.log");
  }

 private:
  qiv::testing::TempDir dir_;
};

// A running turn's steering inbox, as the turn loop keeps one.
class FakeSteering : public SteeringInbox {
 public:
  explicit FakeSteering(std::size_t pending = 0) : pending_(pending) {}

  std::size_t pending_context_bytes() const override {
    std::lock_guard lock(mutex_);
    return pending_;
  }
  [[nodiscard]] std::expected<void, std::string> push_with_context(std::string text, std::string context) override {
    std::lock_guard lock(mutex_);
    if (refusal_) return std::unexpected(*refusal_);
    pending_ += context.size();
    pushed_.emplace_back(std::move(text), std::move(context));
    return {};
  }

  void refuse_with(std::string text) {
    std::lock_guard lock(mutex_);
    refusal_ = std::move(text);
  }
  std::vector<std::pair<std::string, std::string>> pushed() const {
    std::lock_guard lock(mutex_);
    return pushed_;
  }

 private:
  mutable std::mutex mutex_;
  std::size_t pending_;
  std::optional<std::string> refusal_;
  std::vector<std::pair<std::string, std::string>> pushed_;
};

// Every event a feed holds now, as values (a lag or the end fails the test).
inline std::vector<OrchEvent> drain(OrchEventFeed& feed) {
  std::vector<OrchEvent> out;
  for (;;) {
    auto next = feed.try_recv();
    if (auto* event = std::get_if<std::shared_ptr<const OrchEvent>>(&next)) {
      out.push_back(**event);
      continue;
    }
    if (!std::holds_alternative<recv::Empty>(next)) ADD_FAILURE() << "the feed lagged or closed";
    return out;
  }
}

}  // namespace qiv::orchestrate::testing
