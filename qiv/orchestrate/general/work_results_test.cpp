/*
 * Checks that a result is kept once, that it reaches the work item and the event feed, and that a
 * message can be cancelled only before its turn starts. SetUp admits "wr-a" for turn 0; a test
 * then stores an ended turn, claims the slot or does neither, and calls retain_general_result or
 * cancel_work. What follows is read from the store, from the orchestrator's own work items and
 * from the events sent.
 */
#include "qiv/orchestrate/general/work_results.hpp"

#include <gtest/gtest.h>

#include "qiv/core/process_identity.hpp"
#include "qiv/orchestrate/general/general_slots.hpp"
#include "qiv/orchestrate/general/general_test_support.hpp"
#include "qiv/orchestrate/records/work.hpp"
#include "qiv/orchestrate/state/event.hpp"
#include "qiv/orchestrate/state/loading.hpp"
#include "qiv/orchestrate/state/opening.hpp"
#include "qiv/orchestrate/work/general_state.hpp"
#include "qiv/orchestrate/state/events.hpp"
#include "qiv/orchestrate/state/work.hpp"

namespace qiv::orchestrate {
namespace {

using testing::drain;

class WorkResults : public testing::GeneralFixture {
 protected:
  void SetUp() override {
    GeneralFixture::SetUp();
    // Comes before the subscription, so that the feed holds only what the test itself brings
    // about.
    submit("wr-a", "hello");
    feed_.emplace(orch_->events().subscribe());
  }
  std::vector<OrchEvent> events() { return drain(*feed_); }
  // Optional because there is no orchestrator to subscribe to until the fixture's SetUp has run.
  std::optional<OrchEventFeed> feed_;
};

TEST_F(WorkResults, NoResultWhileTheTurnHasNotEnded) {
  auto kept = retain_general_result(*orch_, "wr-a");
  ASSERT_TRUE(kept) << kept.error().message;
  // The call succeeds and its optional is empty: a turn still to end is an ordinary answer,
  // whereas the unknown id below is an error.
  EXPECT_FALSE(*kept);
  EXPECT_FALSE(stored_result("wr-a"));
  EXPECT_TRUE(events().empty());
  EXPECT_EQ(retain_general_result(*orch_, "wr-none").error().message, "no work submission with that identity");
}

TEST_F(WorkResults, ACompletedTurnFinishesTheItemOnce) {
  // The blanks around the answer are there to show that the log line is trimmed.
  finished_turn(0, "  The plan is ready.  ");
  auto kept = retain_general_result(*orch_, "wr-a");
  ASSERT_TRUE(kept && *kept) << (kept ? "none" : kept.error().message);
  EXPECT_EQ((*kept)->state, GeneralWorkState::completed);
  ASSERT_TRUE(stored_result("wr-a"));

  auto item = this->item();
  ASSERT_TRUE(item);
  EXPECT_EQ(item->state, WorkState::done);
  EXPECT_EQ(item->done_ms, (*kept)->at_ms);
  EXPECT_EQ(item->log.back().text, "finished: The plan is ready.");
  EXPECT_EQ(item->log.back().by, "user");
  {
    // The orchestrator's own items must show the change too, without a reopening.
    ASSERT_TRUE(orch_->work().item("w-1").has_value());
    EXPECT_EQ(orch_->work().item("w-1").value().state, WorkState::done);
  }
  auto sent = events();
  ASSERT_EQ(sent.size(), 1u);
  auto* work = std::get_if<ev::Work>(&sent[0].kind);
  ASSERT_TRUE(work);
  EXPECT_EQ(work->by, "user");

  // Kept once: the second call recomputes and writes nothing.
  auto again = retain_general_result(*orch_, "wr-a");
  ASSERT_TRUE(again && *again);
  EXPECT_EQ((*again)->state, GeneralWorkState::completed);
  // The item was copied before the second call, so an equal log size means no line was added.
  EXPECT_EQ(this->item()->log.size(), item->log.size());
  EXPECT_TRUE(events().empty());
}

// How a turn ended, and what the item must show for it.
struct EndCase {
  std::string answer;
  std::optional<std::string> error;
  std::string blocked;  // empty: not blocked
  // Text of the item's last log entry.
  std::string step;
};

class WorkResultEnds : public WorkResults, public ::testing::WithParamInterface<EndCase> {};

TEST_P(WorkResultEnds, TheItemShowsHowTheMessageEnded) {
  const auto& c = GetParam();
  finished_turn(0, c.answer, c.error);
  ASSERT_TRUE(retain_general_result(*orch_, "wr-a"));
  auto item = this->item();
  ASSERT_TRUE(item);
  // An item without a block reads as the empty string, which is how the cases write "not blocked".
  EXPECT_EQ(item->blocked.value_or(""), c.blocked);
  EXPECT_EQ(item->log.back().text, c.step);
}

// An empty answer leaves just "finished:", without the blank that follows it in the code. Where a
// turn has both an answer and an error, the error decides: "x" shows up nowhere.
INSTANTIATE_TEST_SUITE_P(
    Cases, WorkResultEnds,
    ::testing::Values(EndCase{"", std::nullopt, "", "finished:"},
                      EndCase{"x", std::string("the model failed"), "the model failed", "the model failed"},
                      EndCase{"x", std::string(kTurnInterruptedError), std::string(kTurnInterruptedError),
                              std::string(kTurnInterruptedError)}));

TEST_F(WorkResults, AnItemWithAnOpenTaskIsLeftAlone) {
  auto task = testing::task_of("t1", "ann", TaskState::running);
  testing::add_task(*orch_, task);
  auto item = *this->item();
  // The item now lists a running task, which is unfinished and so keeps the item from being marked
  // done.
  item.tasks = {"t1"};
  put_item(item);
  finished_turn(0, "done");
  auto kept = retain_general_result(*orch_, "wr-a");
  ASSERT_TRUE(kept && *kept);
  // The result is kept even so; only the item and its event are held back.
  EXPECT_TRUE(stored_result("wr-a"));
  EXPECT_EQ(this->item()->state, WorkState::todo);
  EXPECT_TRUE(events().empty());
}

TEST_F(WorkResults, AtOpeningEveryEndedGeneralTurnIsKept) {
  // Three submissions meet the opening: "wr-a", whose turn 0 has ended, "wr-b" for turn 1, which
  // has not run, and one aimed at an agent. Only the first may gain a result.
  submit("wr-b", "second", 1, 2, true);
  auto agent = submit("wr-agent", "x", 5, 3, false);
  agent.target = AgentTarget{.name = "ann"};
  agent.receipt.turn = std::nullopt;  // as admission writes a task's receipt
  put_submission(agent);
  finished_turn(0, "First done.");
  auto cfg = config();
  OpeningHooks hooks;
  // The loading hook has to be given here, as with_general_results fills in the resync hook alone.
  hooks.load = load_records;
  cfg.hooks = std::make_shared<const OpeningHooks>(with_general_results(std::move(hooks)));
  auto reopened = Orchestrator::open(std::move(cfg));
  ASSERT_TRUE(reopened) << reopened.error().full_text();
  // Nobody called retain_general_result; the opening itself settled the item.
  EXPECT_EQ((*reopened)->work().item("w-1").value().state, WorkState::done);
  auto first = stored_result("wr-a");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->answer, "First done.");
  EXPECT_FALSE(stored_result("wr-b"));  // its turn has not run
  EXPECT_FALSE(stored_result("wr-agent"));
}

TEST_F(WorkResults, CancelBeforeStart) {
  auto cancelled = cancel_work(*orch_, "wr-a");
  ASSERT_TRUE(cancelled) << cancelled.error().message;
  EXPECT_TRUE(*cancelled);
  auto result = stored_result("wr-a");
  ASSERT_TRUE(result);
  EXPECT_EQ(result->state, GeneralWorkState::cancelled);
  // The slot goes together with the cancelled message, so no process can claim it later.
  EXPECT_FALSE(stored_slot(0));
  EXPECT_EQ(item()->log.back().text, "cancelled before starting");
  EXPECT_EQ(events().size(), 1u);

  // The stored cancellation is itself a result, so the message is no longer pending and the second
  // call answers false, not an error.
  auto twice = cancel_work(*orch_, "wr-a");
  ASSERT_TRUE(twice);
  EXPECT_FALSE(*twice);
  EXPECT_EQ(cancel_work(*orch_, "wr-none").error().message, "the admitted message is unavailable");
}

TEST_F(WorkResults, ACancelAfterTheClaimFindsTheTurnStarted) {
  // The turn's process has claimed the slot and may already have looked at
  // the state for the last time: the message runs, so nothing is cancelled.
  auto claim = claim_general_slot(*orch_, "wr-a");
  // Claimed by this very process, which is alive, so the slot counts as started.
  ASSERT_TRUE(claim && claim->claimed);
  auto cancelled = cancel_work(*orch_, "wr-a");
  ASSERT_TRUE(cancelled) << cancelled.error().message;
  EXPECT_FALSE(*cancelled);
  EXPECT_FALSE(stored_result("wr-a"));
  // The claim must survive the attempt, since the running turn still needs its slot.
  EXPECT_TRUE(stored_slot(0));
  EXPECT_TRUE(events().empty());
}

TEST_F(WorkResults, ACancelAfterTheTurnBeganWritesNothing) {
  finished_turn(0, "done");
  auto cancelled = cancel_work(*orch_, "wr-a");
  ASSERT_TRUE(cancelled);
  EXPECT_FALSE(*cancelled);
  // Cancelling does not settle the ended turn on the side; that is left to retain_general_result.
  EXPECT_FALSE(stored_result("wr-a"));
}

}  // namespace
}  // namespace qiv::orchestrate
