/*
 * Puts one admitted run through a table of ways a hold can end and checks the stored run and a
 * fresh queued task after each. Every case first rewrites the same run, then lets the hold go at
 * the end of an inner scope. Shutting the thread set down comes before any check, because the
 * release happens on one of its threads.
 */
#include "qiv/orchestrate/automation/execution_ownership.hpp"

#include <gtest/gtest.h>

#include "qiv/orchestrate/automation/run_settlement.hpp"
#include "qiv/orchestrate/automation/run_test_support.hpp"
#include "qiv/orchestrate/state/execution_lease.hpp"
#include "qiv/orchestrate/state/tasks.hpp"

namespace qiv::orchestrate {
namespace {

// One step is enough: the test sets the run's phase by hand and never drives it.
constexpr std::string_view kOneAgentStep = R"([
    {"id":"s1","name":"Write","action":{"kind":"agent","target":{"kind":"agent","name":"writer"},"prompt":"go"}}])";

class Ownership : public testing::RunFixture {};

TEST_F(Ownership, EveryEndGivesTheRunBackAndStopsItsTasks) {
  enum class End { dropped, runtime_stop };
  struct Case {
    std::string name;
    RunPhase phase;
    bool ours;       // the run's owner is this orchestrator
    bool deleted;    // the run record is gone before the end
    End end;
    RunPhase after;
    std::optional<std::string> error;
    bool owned_after;
    bool tasks_stopped;
  };
  const std::string cut(kRunCutOffError);
  const std::vector<Case> cases{
      {"a running run dropped", RunPhase::running, true, false, End::dropped, RunPhase::interrupted, cut, false, true},
      {"a completed run dropped", RunPhase::completed, true, false, End::dropped, RunPhase::completed, std::nullopt,
       false, true},
      {"another runtime's run", RunPhase::running, false, false, End::dropped, RunPhase::running, std::nullopt, true,
       true},
      {"the runtime stops", RunPhase::running, true, false, End::runtime_stop, RunPhase::running, std::nullopt, true,
       false},
      // Last: the run is gone for good.
      {"a deleted run", RunPhase::running, true, true, End::dropped, RunPhase::running, std::nullopt, false, true},
  };
  const auto id = admit(kOneAgentStep);
  // The capture spans all cases, so a release failure logged in one case also fails the check in
  // those after it.
  testing::LogCapture log;
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    change(id, [&](testing::RunRecord& r) {
      r.phase = c.phase;
      r.error.reset();
      r.output.text = "kept";
      // An old time serves as a marker: it is still 1 after a case that leaves the record alone,
      // and replaced where the release wrote it.
      r.updated_ms = 1;
      // With a foreign owner the release must leave the record as it is, yet this orchestrator's
      // task for the run is still stopped.
      r.owner = c.ours ? this_runtime(*orch_) : RunOwner{"another-runtime", 1, std::nullopt};
    });
    // A new name for each case, t-1 to t-5, keeps a stop reason left by an earlier case from
    // satisfying the check.
    const std::string task = "t-" + std::to_string(++n);
    auto queued = testing::task_of(task, "writer", TaskState::queued);
    queued.run = id;
    testing::add_task(*orch_, queued);
    // Deleted only after the task was queued, so the task still names a run that no longer exists.
    if (c.deleted) {
      ASSERT_TRUE(store::store_record_delete(*store_, kRunKind, id));
    }

    ThreadSet threads;
    {
      ExecutionOwnership owned(orch_, id, threads);
      // Moving the hold does not end it.
      ExecutionOwnership moved(std::move(owned));
      if (c.end == End::runtime_stop) moved.keep_for_next_claim();
    }
    threads.shutdown();  // the release has run

    EXPECT_EQ(orch_->tasks().stop_reason(task).has_value(), c.tasks_stopped);
    // No end fails, not even of a run already gone: it holds nothing to
    // give back.
    EXPECT_EQ(log.text().find("could not release automation execution ownership"), std::string::npos) << log.text();
    // No record is left to read, so the phase, error and owner values in that row are never
    // compared.
    if (c.deleted) continue;
    const testing::RunRecord after = run(id);
    EXPECT_EQ(after.phase, c.after);
    EXPECT_EQ(after.error, c.error);
    EXPECT_EQ(after.owner.has_value(), c.owned_after);
    EXPECT_EQ(after.output.text, "kept");
    // The completed run shows that giving back writes the record even when the phase stays: its
    // owner is cleared and its time moves from 1 to now. The equality needs the orchestrator's
    // clock to stand still between release and check.
    EXPECT_EQ(after.updated_ms, c.owned_after ? 1u : orch_->now_ms());
  }
}

}  // namespace
}  // namespace qiv::orchestrate
