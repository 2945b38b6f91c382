/*
 * Runs the lookups on submissions written by the fixture: one that is stored, one that is missing
 * and one found through its request. It keeps refusals, compared by their exact text, apart from
 * successful lookups that hold no receipt. The limits on origin and request length are probed from
 * both sides.
 */
#include "qiv/orchestrate/general/submission_lookups.hpp"

#include <gtest/gtest.h>

#include "qiv/orchestrate/general/general_test_support.hpp"

namespace qiv::orchestrate {
namespace {

using SubmissionLookups = testing::GeneralFixture;

TEST_F(SubmissionLookups, ReadsAStoredSubmission) {
  submit("wr-a", "hello");
  EXPECT_EQ(submission_admitted_text(*orch_, "wr-a").value(), "hello");
  // Its slot has no owner and no result is stored, which reads as pending.
  EXPECT_EQ(submission_general_state(*orch_, "wr-a").value(), GeneralWorkState::pending);
  auto receipt = submission_receipt(*orch_, "wr-a");
  ASSERT_TRUE(receipt && *receipt);
  EXPECT_EQ((*receipt)->conversation, "c1");

  auto agent = submit("wr-b", "x", 1, 1, false);
  // The target stays General, so the refusal below rests on the missing turn alone.
  agent.receipt.turn.reset();
  put_submission(agent);
  EXPECT_EQ(submission_admitted_text(*orch_, "wr-b").error().message, "this work uses an agent");
}

TEST_F(SubmissionLookups, AMissingSubmission) {
  EXPECT_EQ(submission_admitted_text(*orch_, "wr-x").error().message, "the admitted message is unavailable");
  EXPECT_EQ(submission_general_state(*orch_, "wr-x").error().message, "no work submission with that identity");
  auto receipt = submission_receipt(*orch_, "wr-x");
  ASSERT_TRUE(receipt);
  EXPECT_FALSE(*receipt);
}

TEST_F(SubmissionLookups, ByRequestKey) {
  auto key = submission_key("p1", "manual", "native:1");
  ASSERT_TRUE(key);
  // Stored under the derived key, because the lookup by request uses that key as the receipt id.
  submit(*key, "hello");
  for (int i = 0; i < 2; ++i) {
    auto found = submission_receipt_for(*orch_, "manual", "native:1");
    ASSERT_TRUE(found && *found);
    EXPECT_EQ((*found)->id, *key);
  }
  // An origin of 64 bytes is the longest accepted: it passes the key check and yields none, while
  // the 65 bytes below are refused.
  const std::string origin64(64, 'o');
  auto unknown = submission_receipt_for(*orch_, origin64, "k");
  ASSERT_TRUE(unknown);
  EXPECT_FALSE(*unknown);
  // Each pair breaks one bound and keeps the other half valid: origin of 65, origin empty, request
  // of 257, request empty.
  for (auto [origin, request] : {std::pair{std::string(65, 'o'), std::string("k")},
                                 std::pair{std::string(), std::string("k")},
                                 std::pair{std::string("manual"), std::string(257, 'k')},
                                 std::pair{std::string("manual"), std::string()}}) {
    auto refused = submission_receipt_for(*orch_, origin, request);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "a submission needs an origin and a bounded request key");
  }
}

}  // namespace
}  // namespace qiv::orchestrate
