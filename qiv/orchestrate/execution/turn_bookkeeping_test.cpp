// What a task's turn leaves in the records: produced artifacts and the
// steering messages it did not take.
#include <gtest/gtest.h>

#include "qiv/core/records/invocation.hpp"
#include "qiv/orchestrate/execution/execution_test_support.hpp"
#include "qiv/orchestrate/execution/turn_bookkeeping.hpp"
#include "qiv/orchestrate/state/agents.hpp"
#include "qiv/orchestrate/state/event.hpp"
#include "qiv/orchestrate/state/tasks.hpp"
#include "qiv/orchestrate/state/events.hpp"
#include "qiv/store/invocations.hpp"
#include "qiv/store/projects.hpp"

namespace qiv::orchestrate {
namespace {

using namespace testing;  // the fixtures of the orchestrator's tests

class TurnBookkeeping : public ExecFixture {
 protected:
  // Every test starts with project "p1" in the store, a running agent "a" and a subscribed feed.
  // The helpers below rely on that project id.
  void SetUp() override {
    ExecFixture::SetUp();
    orch_ = open_exec();
    ASSERT_TRUE(store::store_project_put(*store_, project_named("p1")));
    add_agent(*orch_, agent_of("a", AgentState::running));
    feed_.emplace(orch_->events().subscribe());
  }

  // With `before` set, the artifact carries the mark that is_before_snapshot looks for. The ASSERT
  // leaves only this helper when it fails, so the test body still runs on.
  void put_artifact(std::string id, std::string name, bool before, const std::string& invocation) {
    auto artifact = Artifact::make(std::move(id), std::move(name), artifact_kind::Text{}, 2,
                                   provenance::Produced{invocation});
    if (before) artifact.meta = Json::object({{"before", true}});
    ASSERT_TRUE(store::store_artifact_put(*store_, "p1", artifact));
  }
  void put_call(std::string id, std::vector<std::string> produced) {
    auto call = Invocation::make("files.write", RiskTier::mutate, Json::object());
    call.id = std::move(id);
    call.produced = std::move(produced);
    ASSERT_TRUE(store::store_invocation_insert(*store_, "p1", call));
  }

  // Draining empties the feed, so each call returns just the artifacts announced since the last
  // one. Other kinds of event are dropped, and the task and agent are checked here, which ties the
  // helper to tests using "t1" and "a".
  std::vector<ArtifactRef> announced() {
    std::vector<ArtifactRef> out;
    for (const auto& e : drain(*feed_)) {
      if (auto* p = std::get_if<ev::ArtifactProduced>(&e.kind)) {
        EXPECT_EQ(p->task, "t1");
        EXPECT_EQ(p->agent, "a");
        out.push_back(p->artifact);
      }
    }
    return out;
  }

  std::shared_ptr<Orchestrator> orch_;
  std::optional<OrchEventFeed> feed_;
};

// Covers the three kinds of tool-call record in one task: "inv-1" is in the store, "inv-missing"
// is not, and the empty id names no invocation. Only the first leads to artifacts, and of its two
// "art-old" is passed over as a snapshot, which leaves "art-new".
TEST_F(TurnBookkeeping, AProducedFileBecomesAnOutputOnceAndASnapshotNever) {
  put_artifact("art-old", "notes.md", true, "inv-1");
  put_artifact("art-new", "notes.md", false, "inv-1");
  put_call("inv-1", {"art-old", "art-new"});
  auto task = task_of("t1", "a", TaskState::running);
  for (std::string invocation : {"inv-1", "inv-missing", ""}) {
    ToolCallRecord call;
    call.id = "c-" + invocation;
    call.action = "files.write";
    call.invocation = invocation;
    call.ok = true;
    task.tool_calls.push_back(call);
  }
  add_task(*orch_, task);

  const ArtifactRef file{"art-new", "notes.md", "text"};
  record_produced_artifacts(*orch_, "t1", "a", "p1");
  EXPECT_EQ(orch_->tasks().get("t1")->outputs, std::vector{file});
  // The output has to reach the stored record too, not just the one the orchestrator hands out.
  EXPECT_EQ(stored_task("t1")->outputs, std::vector{file});
  EXPECT_EQ(announced(), std::vector{file});

  // On the second pass "art-new" is already known from the task's outputs and "art-old" is turned
  // down as a snapshot again, so nothing is left to add or announce.
  record_produced_artifacts(*orch_, "t1", "a", "p1");
  EXPECT_EQ(orch_->tasks().get("t1")->outputs, std::vector{file});
  EXPECT_TRUE(announced().empty());
}

// Two messages are left in the queue, one plain and one with a context, to show that both the
// order and the context survive the move into the agent's inbox.
TEST_F(TurnBookkeeping, StepsTheTurnLeftBecomeMailInTheirOrder) {
  add_task(*orch_, task_of("t1", "a", TaskState::running));
  auto queue = std::make_shared<runtime::harness::SteerQueue>();
  orch_->tasks().set_steering("t1", queue);
  queue->push("first");
  ASSERT_TRUE(queue->push_with_context("second", "see row 4"));

  orch_->agents().steering_to_inbox("t1", "a", queue, std::string("s-9"));
  EXPECT_EQ(orch_->tasks().steering("t1"), nullptr) << "nothing steers the ended turn";
  const auto inbox = orch_->agents().get("a")->inbox;
  ASSERT_EQ(inbox.size(), 2u);
  EXPECT_EQ(inbox[0].from, "?");
  EXPECT_EQ(inbox[0].text, "first");
  EXPECT_EQ(inbox[1].text, "second");
  EXPECT_EQ(inbox[1].context, "see row 4");
  for (const auto& mail : inbox) {
    // The mail is tied to the conversation passed in, "s-9", and not to the task whose turn was
    // being steered.
    EXPECT_EQ(mail.task, std::nullopt);
    EXPECT_EQ(mail.thread, "s-9");
    EXPECT_FALSE(mail.result);
  }
  EXPECT_EQ(stored_agent("p1", "a")->inbox, inbox);
  // An emptied queue means that the same messages cannot be taken a second time.
  EXPECT_TRUE(queue->take().empty());
}

}  // namespace
}  // namespace qiv::orchestrate
