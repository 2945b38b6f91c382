/*
 * Exercises the life of a General turn slot against a real store: reading a conversation's next
 * slot, checking whether a message may go, claiming the slot for this process and releasing it.
 * Tests put records in place through the fixture, call these functions and compare refusal texts
 * word for word, so rewording a refusal breaks them. The state that carries over between steps is
 * the stored slot, whose optional owner tells a waiting message from one already starting. The
 * last test needs no store and fixes the exact text a submission turns into.
 */
#include "qiv/orchestrate/general/general_slots.hpp"

#include <gtest/gtest.h>

#include "qiv/core/process_identity.hpp"
#include "qiv/orchestrate/general/general_test_support.hpp"
#include "qiv/orchestrate/general/work_results.hpp"
#include "qiv/orchestrate/records/automation_run.hpp"
#include "qiv/testing/child_process.hpp"

namespace qiv::orchestrate {
namespace {

using testing::GeneralFixture;

// Process id and start time are those of the running test, so this owner counts as alive. Only the
// token varies, which lets a test pose as another runtime within the same process.
GeneralOwner this_process(std::string token) {
  return GeneralOwner{.token = std::move(token), .pid = current_process_id(), .pid_start = current_process_start()};
}

using GeneralSlots = GeneralFixture;

TEST_F(GeneralSlots, ReadGivesTheItemTheNextSlotAndTheNewestTopLevelTarget) {
  submit("wr-a", "first", 0, 3);
  // submit() writes a General target, so the changed copy is stored again under the same id. It
  // gets no slot, which leaves turn 0 to wr-a.
  auto agent = submit("wr-b", "second", 1, 3, false);
  agent.target = AgentTarget{.name = "ann"};
  put_submission(agent);  // listed later: the newest of equal sequences
  // Sequence 9 is above the 3 of the others, so this child's General target would be the one read
  // if submissions with a parent counted. The agent target expected below shows that they are
  // passed over.
  auto child = submit("wr-c", "child", 2, 9, false);
  child.receipt.parent = GeneralRunRef{.receipt = "wr-a"};
  put_submission(child);

  auto read = general_slot_read(*orch_, "c1");
  ASSERT_TRUE(read) << read.error().message;
  EXPECT_EQ(read->work_item, "w-1");
  EXPECT_EQ(read->receipt, "wr-a");
  ASSERT_TRUE(read->target);
  ASSERT_TRUE(std::holds_alternative<AgentTarget>(*read->target));

  // c2 is stored but bound to no work item, while "gone" was never stored; the two are told apart
  // by their texts.
  conversation("c2", std::nullopt);
  EXPECT_EQ(general_slot_read(*orch_, "c2").error().message, "this conversation has no work binding");
  EXPECT_EQ(general_slot_read(*orch_, "gone").error().message, "the conversation was deleted");
}

TEST_F(GeneralSlots, CheckRefusals) {
  conversation("plain", std::nullopt);
  // A conversation without a work item accepts any text, and so does a bound one whose next turn
  // has no slot yet.
  EXPECT_TRUE(check_general_conversation(*orch_, "plain", "anything"));
  EXPECT_TRUE(check_general_conversation(*orch_, "c1", "no slot yet"));

  // With an ownerless slot the given text is compared with the admitted one: the same text may
  // start, another is refused.
  submit("wr-a", "the admitted text");
  EXPECT_TRUE(check_general_conversation(*orch_, "c1", "the admitted text"));
  EXPECT_EQ(check_general_conversation(*orch_, "c1", "another").error().message,
            "this conversation has a different admitted message waiting to start");

  // Same text and same receipt, but now with a live owner, so even the matching message is
  // refused.
  slot(0, "wr-a", this_process("k"));
  EXPECT_EQ(check_general_conversation(*orch_, "c1", "the admitted text").error().message,
            "this message is already starting; reopen the conversation");

  // An owner whose process ended lets the same message go again.
  qiv::testing::WaitingChild child;
  // The start time is taken while the child still runs; the slot then names a process that existed
  // and has ended.
  auto start = process_start_of(child.pid());
  child.end();
  slot(0, "wr-a", GeneralOwner{.token = "k", .pid = child.pid(), .pid_start = start});
  EXPECT_TRUE(check_general_conversation(*orch_, "c1", "the admitted text"));

  // The slot points at a receipt with no stored submission, so there is no admitted text to
  // compare with.
  slot(0, "wr-missing", std::nullopt);
  EXPECT_EQ(check_general_conversation(*orch_, "c1", "x").error().message, "the admitted message is missing");
  EXPECT_EQ(check_general_conversation(*orch_, "gone", "x").error().message, "the conversation was deleted");
  conversation("c3", "w-none");
  EXPECT_EQ(check_general_conversation(*orch_, "c3", "x").error().message, "the work item is unavailable");
}

// Each check reads the conversation as it is stored then, whatever an earlier
// check read of it.
TEST_F(GeneralSlots, ACheckFollowsTheConversationAsStoredNow) {
  conversation("later", std::nullopt);
  // Checked twice before the record changes, so an answer kept from either call would show up as a
  // wrong pass after the rebinding to w-none.
  EXPECT_TRUE(check_general_conversation(*orch_, "later", "x"));
  EXPECT_TRUE(check_general_conversation(*orch_, "later", "x"));
  conversation("later", "w-none");
  const auto refused = check_general_conversation(*orch_, "later", "x");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "the work item is unavailable");
  conversation("later", std::nullopt);
  EXPECT_TRUE(check_general_conversation(*orch_, "later", "x"));
}

TEST_F(GeneralSlots, CheckWaitsForAnAutomationRun) {
  // The local variable hides the fixture's method of the same name even in its own initializer,
  // hence the explicit this.
  auto item = *this->item();
  item.run = "r-1";
  put_item(item);
  // The item already names r-1 while no such run is stored; that is a refusal, not a free pass.
  EXPECT_EQ(check_general_conversation(*orch_, "c1", "x").error().message, "the automation execution is missing");
  struct Case {
    RunPhase phase;
    bool refused;
  };
  // A completed run still refuses the message, just like a running or waiting one. Failed,
  // cancelled and interrupted runs let it through.
  for (auto [phase, refused] : {Case{RunPhase::running, true}, Case{RunPhase::waiting_approval, true},
                                Case{RunPhase::completed, true}, Case{RunPhase::failed, false},
                                Case{RunPhase::cancelled, false}, Case{RunPhase::interrupted, false}}) {
    orchestrate::Run run;
    run.id = "r-1";
    run.project = "p1";
    run.phase = phase;
    // The id stays r-1, so each case replaces the phase stored by the case before it.
    record(kRunKind, "r-1", rec::write_value(run));
    auto checked = check_general_conversation(*orch_, "c1", "x");
    EXPECT_EQ(!checked, refused) << static_cast<int>(phase);
    if (!checked) {
      EXPECT_EQ(checked.error().message, "wait for this automation to finish before adding a message");
    }
  }
}

TEST_F(GeneralSlots, ClaimAndRelease) {
  submit("wr-a", "hello");
  auto claim = claim_general_slot(*orch_, "wr-a");
  ASSERT_TRUE(claim) << claim.error().message;
  EXPECT_TRUE(claim->claimed);
  EXPECT_EQ(claim->admitted_text, "hello");
  auto slot = stored_slot(0);
  ASSERT_TRUE(slot && slot->owner);
  // The token is the orchestrator's own id; release later relies on it to recognise its own claim.
  EXPECT_EQ(slot->owner->token, orch_->owner_id());
  EXPECT_EQ(slot->owner->pid, current_process_id());
  EXPECT_EQ(slot->owner->pid_start, current_process_start());

  // Claimed by a live process: starting, so a second claim finds it started.
  auto again = claim_general_slot(*orch_, "wr-a");
  // The second call succeeds but reports claimed as false, which begin_general_turn turns into its
  // "already started" refusal.
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->claimed);

  // Release clears the owner and keeps the slot record, so the turn still belongs to wr-a and can
  // be claimed again.
  ASSERT_TRUE(release_general_ownership(*orch_, "wr-a"));
  slot = stored_slot(0);
  ASSERT_TRUE(slot);
  EXPECT_FALSE(slot->owner);
}

TEST_F(GeneralSlots, ClaimRefusals) {
  EXPECT_EQ(claim_general_slot(*orch_, "wr-none").error().message, "no work submission with that identity");
  // Its slot is stored and ownerless, so the agent target alone causes the refusal.
  auto agent = submit("wr-a", "x");
  agent.target = AgentTarget{.name = "ann"};
  put_submission(agent);
  EXPECT_EQ(claim_general_slot(*orch_, "wr-a").error().message, "this work runs with an agent");

  submit("wr-b", "x", 0);
  // Replaces the slot that submit() just wrote for turn 0, leaving wr-b with a turn that names
  // another receipt.
  slot(0, "wr-other", std::nullopt);
  EXPECT_EQ(claim_general_slot(*orch_, "wr-b").error().message, "the General turn belongs to another submission");
}

TEST_F(GeneralSlots, ReleaseRefusesAnotherRuntimesTurn) {
  submit("wr-a", "x");
  // The process is this very one and alive; the differing token alone makes the turn someone
  // else's.
  slot(0, "wr-a", this_process("someone else"));
  EXPECT_EQ(release_general_ownership(*orch_, "wr-a").error().message, "another runtime owns this General turn");
  EXPECT_EQ(release_general_ownership(*orch_, "wr-none").error().message, "the admitted message is missing");
}

TEST_F(GeneralSlots, ReleaseAfterACancelBeforeStartSucceeds) {
  submit("wr-a", "x");
  // Cancelling before any claim removes the slot. Release then has nothing to free and still
  // succeeds, whereas a submission that does not exist is refused in the test above.
  auto cancelled = cancel_work(*orch_, "wr-a");
  ASSERT_TRUE(cancelled) << cancelled.error().message;
  EXPECT_TRUE(*cancelled);
  EXPECT_FALSE(stored_slot(0));
  EXPECT_TRUE(release_general_ownership(*orch_, "wr-a"));
}

TEST(AdmittedMessageText, ContextAndInputs) {
  Submission s;
  s.spec.objective = "Summarise";
  EXPECT_EQ(admitted_message_text(s), "Summarise");
  // A context of white space adds nothing, not even the blank line that separates the parts.
  s.spec.context = " \n ";
  EXPECT_EQ(admitted_message_text(s), "Summarise");
  // Parts are joined by a blank line in the order objective, context, inputs, and the artifact
  // becomes one line with its id, name and kind.
  s.spec.context = "for the board";
  s.artifacts.push_back(Artifact::make("a1", "notes.md", artifact_kind::Text{}, 3, provenance::Produced{"inv"}));
  EXPECT_EQ(admitted_message_text(s), "Summarise\n\nfor the board\n\n== INPUTS ==\n- art:a1 notes.md (text)");
}

}  // namespace
}  // namespace qiv::orchestrate
