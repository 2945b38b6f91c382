// Fixtures of the work-item tests: the General fixture's orchestrator over a
// real store (with item w-1 and conversation c1), plus boards, tasks, agents
// and runs written as their own operations write them, and the events sent.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "qiv/orchestrate/general/general_test_support.hpp"
#include "qiv/orchestrate/records/automation_run.hpp"
#include "qiv/orchestrate/records/board.hpp"
#include "qiv/orchestrate/records/task_record.hpp"
#include "qiv/orchestrate/state/opening.hpp"

namespace qiv::orchestrate::testing {

class WorkFixture : public GeneralFixture {
 protected:
  void SetUp() override;

 public:
  // Open to the arranging lambdas of table-driven cases.
  using GeneralFixture::submit;

  // Stored, and held in memory as every writer of boards leaves it.
  void put_board(std::string id, std::string goal, std::uint64_t created_ms = 1000);
  void put_task(TaskRecord task);
  void put_agent(std::string name, AgentState state = AgentState::idle);
  void put_run(std::string id, RunPhase phase);

  // The orchestrator opened again over the same store with these hooks, and
  // the event feed following the new one.
  void reopen_with(std::shared_ptr<OpeningHooks> hooks);

  // The tags of the events sent since the last call.
  std::vector<std::string> event_tags();
  std::vector<OrchEvent> events();
  std::vector<std::string> log_texts(const WorkItem& item);

 protected:
  std::optional<OrchEventFeed> feed_;
};

}  // namespace qiv::orchestrate::testing
