// The work a conversation carries: found through its work item's detail, the
// receipt of the greatest sequence, and the refusals when the two disagree.
#include <gtest/gtest.h>

#include "qiv/orchestrate/work/conversation_work.hpp"
#include "qiv/orchestrate/work/work_test_support.hpp"
#include "qiv/store/conversations.hpp"

namespace qiv::orchestrate {
namespace {

using namespace testing;  // the fixtures of the orchestrator's tests

// Lets a test see whether the lookup reached the resolver (resolved_) and make the resolver fail
// as if the project were gone (project_gone_).
class ConversationWorkLookup : public WorkFixture {
 protected:
  // The returned function captures the fixture by pointer and reads project_gone_ when called, so
  // a test may change the flag between lookups.
  ConversationServiceResolver resolver() {
    return [this](std::string_view project) -> std::expected<std::shared_ptr<Orchestrator>, OrchError> {
      ++resolved_;
      EXPECT_EQ(project, "p1");
      if (project_gone_) return std::unexpected(unknown_project_error(project, "project no longer exists"));
      return orch_;
    };
  }
  bool project_gone_ = false;
  int resolved_ = 0;
};

TEST_F(ConversationWorkLookup, TheConversationsLatestReceiptAndItsTarget) {
  // The last argument is the sequence the receipt gets. Both submissions are for c1, so 7 must win
  // over 4.
  submit("r-4", "first", 0, 4);
  submit("r-7", "second", 1, 7);
  auto found = conversation_work(*store_, "c1", resolver());
  ASSERT_TRUE(found) << found.error().full_text();
  ASSERT_TRUE(*found);
  EXPECT_EQ((*found)->receipt.id, "r-7");
  EXPECT_EQ((*found)->receipt.sequence, 7u);
  // The target has to come from the same receipt: these submissions go to the General agent with
  // no model chosen.
  auto* general = std::get_if<GeneralTarget>(&(*found)->target);
  ASSERT_TRUE(general);
  EXPECT_EQ(general->model, std::nullopt);
  EXPECT_EQ((*found)->orchestrator, orch_);
}

TEST_F(ConversationWorkLookup, NothingOrARefusalWithoutAnAgreeingReceipt) {
  conversation("c-free", std::nullopt);
  // With the project gone, a resolver call would turn the next two lookups into errors, so their
  // empty results show that they end earlier.
  project_gone_ = true;
  auto unknown = conversation_work(*store_, "c-none", resolver());
  ASSERT_TRUE(unknown);
  EXPECT_FALSE(*unknown);
  auto free = conversation_work(*store_, "c-free", resolver());
  ASSERT_TRUE(free);
  EXPECT_FALSE(*free);
  EXPECT_EQ(resolved_, 0) << "a conversation without work never asks for its project";
  // c1 does have a work item, so this lookup goes on to the resolver and meets the error.
  EXPECT_EQ(conversation_work(*store_, "c1", resolver()),
            std::unexpected(unknown_project_error("p1", "project no longer exists")))
      << "the resolver's error passes under its own kind";

  project_gone_ = false;
  // The resolver succeeds again, but the record points to a work item that the store does not
  // hold, which is a refusal and not an empty result.
  conversation("c-lost", "w-gone");
  EXPECT_EQ(conversation_work(*store_, "c-lost", resolver()),
            std::unexpected(orch_refusal("the conversation's work is unavailable")));
  // The work item of c1 exists and is read here; nothing was submitted for c1, so its receipts are
  // filtered out by conversation.
  auto no_receipt = conversation_work(*store_, "c1", resolver());
  ASSERT_TRUE(no_receipt) << no_receipt.error().full_text();
  EXPECT_FALSE(*no_receipt) << "receipts only of other conversations give nothing";
}

TEST_F(ConversationWorkLookup, AConversationRecordThatDoesNotReadFailsAsJson) {
  // The stored id is a number, which the record's decoder rejects. The row exists, so the outcome
  // is a Json error instead of none, and it comes before the resolver is asked.
  ASSERT_TRUE(store::store_session_put(*store_, "c-bad", "p1", Json{{"id", 7}}));
  auto read = conversation_work(*store_, "c-bad", resolver());
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().kind, OrchErrorKind::Json) << read.error().full_text();
  EXPECT_EQ(resolved_, 0);
}

// Calls conversation_receipt directly on views built by hand, so that ties and disagreeing
// receipts can be set up without a store.
TEST(ConversationReceipt, TheGreatestSequenceWinsAndMustAgreeWithTheConversation) {
  auto session = SessionRecord::make("c1", "p1", CarryPolicy{}, std::nullopt);
  session.work_item = "w-1";
  // Defaults agree with the session above (c1, p1, w-1); each case changes just the part it is
  // about.
  auto receipt = [](std::string id, std::uint64_t sequence, std::string conversation = "c1") {
    WorkReceipt r;
    r.id = std::move(id);
    r.project = "p1";
    r.conversation = std::move(conversation);
    r.work = "w-1";
    r.sequence = sequence;
    return r;
  };
  struct Case {
    std::string name;
    std::vector<WorkReceipt> receipts;
    std::expected<std::optional<std::string>, OrchError> expected;  // the chosen receipt
  };
  auto elsewhere = receipt("r-x", 9);
  elsewhere.project = "p2";
  auto other_work = receipt("r-y", 9);
  other_work.work = "w-2";
  // An expected value has three forms: an error, none, or the id of the chosen receipt. In "4 then
  // 7" the receipt of sequence 9 belongs to c2, so it is dropped before sequences are compared and
  // r-7 wins.
  const Case cases[] = {
      {"none", {}, std::nullopt},
      {"other conversations only", {receipt("r-a", 3, "c2")}, std::nullopt},
      {"4 then 7", {receipt("r-4", 4), receipt("r-7", 7), receipt("r-9", 9, "c2")}, "r-7"},
      {"7 then 4", {receipt("r-7", 7), receipt("r-4", 4)}, "r-7"},
      {"equal 7: the later wins", {receipt("r-a", 7), receipt("r-b", 7), receipt("r-1", 1)}, "r-b"},
      {"another project", {elsewhere}, std::unexpected(orch_refusal("the conversation's work belongs to another project"))},
      {"another work item", {other_work},
       std::unexpected(orch_refusal("the conversation's work belongs to another project"))},
      {"no target", {receipt("r-untargeted", 1)},
       std::unexpected(orch_refusal("the conversation's admitted target is unavailable"))},
  };
  for (const auto& c : cases) {
    WorkItemDetail view;
    view.receipts = c.receipts;
    for (const auto& r : c.receipts) {
      // Each target is named after its receipt, so the last check below can tell that target and
      // receipt were taken as a pair. The id r-untargeted is left out to bring about the refusal
      // for a lacking target.
      if (r.id != "r-untargeted") view.targets.emplace(r.id, AgentTarget{"agent-" + r.id});
    }
    auto got = conversation_receipt(session, view);
    // The error is compared whole, so a case with the right kind but the wrong message fails too.
    if (!c.expected) {
      EXPECT_EQ(got, std::unexpected(c.expected.error())) << c.name;
      continue;
    }
    ASSERT_TRUE(got) << c.name << ": " << got.error().full_text();
    if (!*c.expected) {
      EXPECT_FALSE(*got) << c.name;
      continue;
    }
    ASSERT_TRUE(*got) << c.name;
    EXPECT_EQ((*got)->second.id, **c.expected) << c.name;
    EXPECT_EQ(std::get<AgentTarget>((*got)->first).name, "agent-" + **c.expected) << c.name;
  }
}

}  // namespace
}  // namespace qiv::orchestrate
