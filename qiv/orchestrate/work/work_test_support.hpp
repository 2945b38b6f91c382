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

namespace qiv::orchestrate::testing {

class WorkFixture : public GeneralFixture {
 protected:
  void SetUp() override {
    GeneralFixture::SetUp();
    feed_.emplace(orch_->subscribe());
  }

 public:
  // Open to the arranging lambdas of table-driven cases.
  using GeneralFixture::submit;

  // Stored, and held in memory as every writer of boards leaves it.
  void put_board(std::string id, std::string goal, std::uint64_t created_ms = 1000) {
    Board board;
    board.id = std::move(id);
    board.project = "p1";
    board.goal = std::move(goal);
    board.by = "user";
    board.created_ms = created_ms;
    record(kBoardKind, board.id, rec::write_value(board));
    orch_->state()->boards.insert_or_assign(board.id, board);
  }

  void put_task(TaskRecord task) { record(kTaskRecordKind, task.id, task.write_json()); }

  void put_agent(std::string name, AgentState state = AgentState::idle) {
    auto agent = agent_of(std::move(name), state);
    record(kAgentRecordKind, agent_record_id("p1", agent.name), agent.write_json());
  }

  void put_run(std::string id, RunPhase phase) {
    orchestrate::Run run;
    run.id = std::move(id);
    run.project = "p1";
    run.phase = phase;
    record(kRunKind, run.id, rec::write_value(run));
  }

  // The orchestrator opened again over the same store with these hooks, and
  // the event feed following the new one.
  void reopen_with(std::shared_ptr<OpeningHooks> hooks) {
    auto c = config();
    c.hooks = std::move(hooks);
    auto opened = Orchestrator::open(std::move(c));
    ASSERT_TRUE(opened) << opened.error().full_text();
    orch_ = std::move(*opened);
    feed_.emplace(orch_->subscribe());
  }

  // The tags of the events sent since the last call.
  std::vector<std::string> event_tags() {
    std::vector<std::string> tags;
    for (const auto& event : drain(*feed_)) tags.emplace_back(event_kind_tag(event.kind));
    return tags;
  }

  std::vector<OrchEvent> events() { return drain(*feed_); }

  std::vector<std::string> log_texts(const WorkItem& item) {
    std::vector<std::string> texts;
    for (const auto& step : item.log) texts.push_back(step.text);
    return texts;
  }

 protected:
  std::optional<OrchEventFeed> feed_;
};

}  // namespace qiv::orchestrate::testing
