/*
 * Runs one person's message through begin_general_turn, prepare_general_turn and
 * finish_general_turn against the fixture's orchestrator. Begin yields a receipt and claims the
 * conversation's slot, prepare opens a lane for that receipt, and finish keeps the result,
 * releases the lane and gives the slot up. The admission callback and the lanes are scripted and
 * write down how they were called, so the tests can check the order of calls as well as the
 * refusals.
 */
#include "qiv/orchestrate/general/work_path.hpp"

#include <gtest/gtest.h>

#include "qiv/core/process_identity.hpp"
#include "qiv/model/mock.hpp"
#include "qiv/orchestrate/execution/execution_test_support.hpp"
#include "qiv/orchestrate/state/model_source.hpp"
#include "qiv/orchestrate/general/general_slots.hpp"
#include "qiv/orchestrate/general/general_test_support.hpp"
#include "qiv/orchestrate/records/work.hpp"
#include "qiv/orchestrate/state/event.hpp"
#include "qiv/orchestrate/state/events.hpp"

namespace qiv::orchestrate {
namespace {

// Lanes whose model the test chooses; it records every open and release.
class ScriptedLanes final : public testing::ScriptedModels {
 public:
  // Reports the model asked for unless opens_on is set, which lets a test hand back a lane on a
  // model nobody admitted. Both entries of the model pair share one mock client.
  std::expected<OpenedLane, OrchError> lane_open(std::string_view key, const std::optional<std::string>& model,
                                                 std::stop_token) override {
    calls.push_back("open " + std::string(key) + " " + model.value_or("-"));
    auto client = std::make_shared<model::MockClient>(model::MockSetup{});
    return OpenedLane{.spec = opens_on.value_or(model.value_or("-")), .models = {client, client}};
  }
  void lane_close(std::string_view key) override { calls.push_back("release " + std::string(key)); }

  std::optional<std::string> opens_on;
  // In call order: "open <key> <model>", with "-" where no model was given, and "release <key>".
  std::vector<std::string> calls;
};

class WorkPath : public testing::GeneralFixture {
 protected:
  // Admission as the orchestrator does it for a conversation's message: the
  // submission and the ownerless slot of the conversation's next turn.
  GeneralAdmit admit() {
    return [this](const GeneralAdmission& a) -> std::expected<std::optional<WorkReceipt>, OrchError> {
      // Recorded before the busy check, so a refused attempt leaves an entry too.
      admitted.push_back(a);
      // An empty optional is no error of the callback's own; begin_general_turn turns it into its
      // "busy" refusal.
      if (busy) return std::nullopt;
      return submit("wr-new", a.message, 0, 5).receipt;
    };
  }
  std::string key() const { return general_lane_key("p1", "c1"); }

  std::vector<GeneralAdmission> admitted;
  bool busy = false;
  ScriptedLanes lanes;
};

TEST_F(WorkPath, AdmitsClaimsPreparesAndFinishes) {
  // Subscribed before the first step, so that the count at the end covers begin, prepare and
  // finish together.
  auto feed = orch_->events().subscribe();
  auto receipt = begin_general_turn(*orch_, admit(), "c1", "hello", std::string("mock:m1"));
  ASSERT_TRUE(receipt) << receipt.error();
  ASSERT_EQ(admitted.size(), 1u);
  EXPECT_EQ(admitted[0].work_item, "w-1");
  EXPECT_EQ(admitted[0].model, "mock:m1");
  EXPECT_EQ(admitted[0].request_key.size(), 36u);
  auto slot = stored_slot(0);
  // Admission left the slot ownerless, so an owner found here was written by the claim in begin.
  ASSERT_TRUE(slot && slot->owner);
  EXPECT_EQ(slot->owner->token, orch_->owner_id());
  EXPECT_EQ(slot->owner->pid, current_process_id());

  auto lane = prepare_general_turn(*orch_, lanes, *receipt);
  ASSERT_TRUE(lane) << lane.error();
  // The lane is asked for "mock" and not "mock:m1": admit() passes only the message on to submit,
  // so the model given to begin never reaches this receipt.
  EXPECT_EQ(lanes.calls, (std::vector<std::string>{"open " + key() + " mock"}));

  // The ended turn has to be stored before finish, which otherwise would have no result to keep.
  finished_turn(0, "Done.");
  finish_general_turn(*orch_, lanes, *receipt);
  EXPECT_EQ(lanes.calls.back(), "release " + key());
  slot = stored_slot(0);
  ASSERT_TRUE(slot);
  // The slot itself outlives the turn; finish only takes the owner off it.
  EXPECT_FALSE(slot->owner);
  auto result = stored_result("wr-new");
  ASSERT_TRUE(result);
  EXPECT_EQ(result->state, GeneralWorkState::completed);
  // Adds one for each event that holds ev::Work; other kinds may be in the feed and do not count.
  std::size_t work_events = 0;
  for (const auto& e : testing::drain(feed)) work_events += std::holds_alternative<ev::Work>(e.kind);
  EXPECT_EQ(work_events, 1u);
}

TEST_F(WorkPath, AnAdmittedMessageWaitingInItsSlotIsTakenWithoutANewAdmission) {
  submit("wr-a", "hello");
  auto receipt = begin_general_turn(*orch_, admit(), "c1", "hello", std::nullopt);
  ASSERT_TRUE(receipt) << receipt.error();
  // The fixture's id, not the "wr-new" that admit() would have made.
  EXPECT_EQ(receipt->id, "wr-a");
  EXPECT_TRUE(admitted.empty());
}

TEST_F(WorkPath, BeginRefusals) {
  busy = true;
  EXPECT_EQ(begin_general_turn(*orch_, admit(), "c1", "hello", std::nullopt).error(),
            "this work is busy; wait for its answer");

  auto agent = submit("wr-agent", "x", 0, 9, false);
  agent.target = AgentTarget{.name = "ann"};
  put_submission(agent);
  // The busy attempt above left an entry; with it gone, the empty list below shows that the
  // agent's conversation is refused before admission is asked.
  admitted.clear();
  EXPECT_EQ(begin_general_turn(*orch_, admit(), "c1", "hello", std::nullopt).error(),
            "this conversation belongs to an agent; send the message through Work");
  EXPECT_TRUE(admitted.empty());

  // A conversation that names no work item.
  conversation("plain", std::nullopt);
  EXPECT_EQ(begin_general_turn(*orch_, admit(), "plain", "hello", std::nullopt).error(),
            "this conversation has no work binding");
}

TEST_F(WorkPath, AMessageWhoseTurnBeganIsRefusedAtTheClaim) {
  submit("wr-a", "hello");
  finished_turn(0, "Done.");
  // The slot of the next turn names the same submission: its turn has begun.
  slot(1, "wr-a", std::nullopt);
  EXPECT_EQ(begin_general_turn(*orch_, admit(), "c1", "hello", std::nullopt).error(),
            "this message already started; reopen the conversation to read its result");
}

TEST_F(WorkPath, ALaneOnAnotherModelIsReleasedBeforeTheRefusal) {
  auto receipt = begin_general_turn(*orch_, admit(), "c1", "hello", std::nullopt);
  ASSERT_TRUE(receipt);
  // Set only after begin, so the mismatch first shows when prepare opens the lane.
  lanes.opens_on = "other:model";
  EXPECT_EQ(prepare_general_turn(*orch_, lanes, *receipt).error(), "the admitted model selection is unavailable");
  // The release must follow the open: a refusal that kept the lane would leave it open with no
  // turn to use it.
  EXPECT_EQ(lanes.calls, (std::vector<std::string>{"open " + key() + " mock", "release " + key()}));
}

TEST_F(WorkPath, APrepareRefusalStillFinishes) {
  auto receipt = begin_general_turn(*orch_, admit(), "c1", "hello", std::nullopt);
  ASSERT_TRUE(receipt);
  // Binds the conversation to another work item after the message was admitted for the first,
  // which prepare notices before it opens a lane.
  conversation("c1", "w-other");
  EXPECT_EQ(prepare_general_turn(*orch_, lanes, *receipt).error(),
            "the admitted message belongs to another conversation");
  EXPECT_TRUE(lanes.calls.empty());
  // Finish is owed after each successful begin, even when prepare refused: it releases a lane that
  // was never opened, and without it the slot would stay claimed.
  finish_general_turn(*orch_, lanes, *receipt);
  EXPECT_EQ(lanes.calls, (std::vector<std::string>{"release " + key()}));
  auto slot = stored_slot(0);
  ASSERT_TRUE(slot);
  EXPECT_FALSE(slot->owner);
}

}  // namespace
}  // namespace qiv::orchestrate
