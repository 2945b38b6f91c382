/*
 * Fills the store with boards, tasks, agents and runs for the work-item tests and collects the
 * events the orchestrator sends. The put functions write records directly under project "p1".
 * event_tags and events drain the same feed, so what one returns the other no longer sees.
 */
#include "qiv/orchestrate/work/work_test_support.hpp"
#include "qiv/orchestrate/records/task_record.hpp"
#include "qiv/orchestrate/state/event.hpp"
#include "qiv/orchestrate/state/opening.hpp"
#include "qiv/orchestrate/state/state_test_support.hpp"
#include "qiv/orchestrate/state/work.hpp"
#include "qiv/orchestrate/state/events.hpp"

namespace qiv::orchestrate::testing {

void WorkFixture::SetUp() {
  GeneralFixture::SetUp();
  // Follows the base set-up because it needs the open orchestrator; events sent before this point
  // are not in the feed.
  feed_.emplace(orch_->events().subscribe());
}

void WorkFixture::put_board(std::string id, std::string goal, std::uint64_t created_ms) {
  Board board;
  board.id = std::move(id);
  board.project = "p1";
  board.goal = std::move(goal);
  board.by = "user";
  board.created_ms = created_ms;
  record(kBoardKind, board.id, rec::write_value(board));
  orch_->work().put(board);
}

void WorkFixture::put_task(TaskRecord task) { record(kTaskRecordKind, task.id, task.write_json()); }

void WorkFixture::put_agent(std::string name, AgentState state) {
  auto agent = agent_of(std::move(name), state);
  record(kAgentRecordKind, agent_record_id("p1", agent.name), agent.write_json());
}

void WorkFixture::put_run(std::string id, RunPhase phase) {
  // Qualified because gtest's Test class has a member function called Run, which would hide the
  // record type here.
  orchestrate::Run run;
  run.id = std::move(id);
  run.project = "p1";
  run.phase = phase;
  record(kRunKind, run.id, rec::write_value(run));
}

void WorkFixture::reopen_with(std::shared_ptr<OpeningHooks> hooks) {
  auto c = config();
  c.hooks = std::move(hooks);
  auto opened = Orchestrator::open(std::move(c));
  // A failed assertion leaves just this function, so the test goes on with the former orchestrator
  // and feed.
  ASSERT_TRUE(opened) << opened.error().full_text();
  orch_ = std::move(*opened);
  // The old feed belongs to the replaced orchestrator; events not yet drained from it are dropped.
  feed_.emplace(orch_->events().subscribe());
}

std::vector<std::string> WorkFixture::event_tags() {
  std::vector<std::string> tags;
  for (const auto& event : drain(*feed_)) tags.push_back(written_type(event.kind));
  return tags;
}

std::vector<OrchEvent> WorkFixture::events() { return drain(*feed_); }

std::vector<std::string> WorkFixture::log_texts(const WorkItem& item) {
  std::vector<std::string> texts;
  for (const auto& step : item.log) texts.push_back(step.text);
  return texts;
}

}  // namespace qiv::orchestrate::testing
