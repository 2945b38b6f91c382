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
#include "qiv/orchestrate/records/task_record.hpp"
#include "qiv/orchestrate/state/event.hpp"
#include "qiv/orchestrate/state/opening.hpp"
#include "qiv/orchestrate/state/orchestrator.hpp"
#include "qiv/orchestrate/state/steering.hpp"
#include "qiv/store/records.hpp"
#include "qiv/store/store.hpp"
#include "qiv/testing/temp_dir.hpp"

namespace qiv::orchestrate::testing {

// The tag an event of this kind is written under, its "type" ("task_queued").
std::string written_type(const EventKind& kind);

Project project_named(std::string id);
TaskRecord task_of(std::string id, std::string owner, TaskState state = TaskState::queued);
AgentRecord agent_of(std::string name, AgentState state = AgentState::idle);

// Puts records into the orchestrator's state and stores them, as creation
// does.
void add_agent(Orchestrator& orch, AgentRecord agent);
void add_task(Orchestrator& orch, TaskRecord task);
// Drops the agent from memory only (its stored record stays), as in an
// orchestrator that loaded before another process made the agent.
void forget_agent(Orchestrator& orch, std::string_view name);

// A fixed wall clock that tests move by hand.
struct TestClock {
  std::shared_ptr<std::atomic<std::uint64_t>> now = std::make_shared<std::atomic<std::uint64_t>>(1'700'000'000'000);
  std::function<std::uint64_t()> fn() const;
};

class OrchFixture : public ::testing::Test {
 protected:
  OrchFixture();
  ~OrchFixture() override;
  void SetUp() override;

  OrchestratorConfig config(std::string project = "p1") const;
  std::shared_ptr<Orchestrator> open(std::string project = "p1");

  // The stored record of a task or an agent, read back from the store.
  std::optional<TaskRecord> stored_task(std::string_view id) const;
  std::optional<AgentRecord> stored_agent(std::string_view project, std::string_view name) const;

  // Runs SQL on the store's database from outside (to make the store fail).
  void exec(const std::string& sql);

  qiv::testing::TempDir dir_;
  std::shared_ptr<store::Store> store_;
  TestClock clock_;
};

// The warnings the program wrote while the object lived.
class LogCapture {
 public:
  LogCapture();
  std::string text() const;

 private:
  qiv::testing::TempDir dir_;
};

// A running turn's steering inbox, as the turn loop keeps one.
class FakeSteering : public SteeringInbox {
 public:
  explicit FakeSteering(std::size_t pending = 0);
  ~FakeSteering() override;

  std::size_t pending_context_bytes() const override;
  [[nodiscard]] std::expected<void, std::string> push_with_context(std::string text, std::string context) override;

  void refuse_with(std::string text);
  std::vector<std::pair<std::string, std::string>> pushed() const;

 private:
  mutable std::mutex mutex_;
  std::size_t pending_;
  std::optional<std::string> refusal_;
  std::vector<std::pair<std::string, std::string>> pushed_;
};

// Every event a feed holds now, as values (a lag or the end fails the test).
std::vector<OrchEvent> drain(OrchEventFeed& feed);

}  // namespace qiv::orchestrate::testing
