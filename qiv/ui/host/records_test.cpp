/*
 * Checks how turn results and errors become the texts, credit details and JSON the page receives,
 * and how approval requests and artifact summaries are written. Errors and results are built by
 * hand, so no engine or store is needed.
 */
#include "qiv/ui/host/records.hpp"

#include <gtest/gtest.h>

#include "qiv/runtime/engine/approvals.hpp"

namespace qiv::ui {
namespace {

TEST(HostRecords, PersonErrorTextRewritesOnlyUnusableReplies) {
  const auto provider = [](std::string text) {
    TurnError error;
    error.kind = TurnErrorKind::Provider;
    error.detail = std::move(text);
    return error;
  };
  const auto unusable = [](std::string detail) {
    return TurnError::from_runtime(RuntimeError::unusable_reply("lab", std::move(detail)));
  };
  // The detail is dropped for this kind, whether it says something or is empty.
  EXPECT_EQ(person_error_text(unusable("no JSON")), "The model's reply could not be used.");
  EXPECT_EQ(person_error_text(unusable("")), "The model's reply could not be used.");
  // The missing full stop matters: it shows that the provider's own text came back, not the fixed
  // sentence.
  EXPECT_EQ(person_error_text(provider("The model's reply could not be used")), "The model's reply could not be used");
  // Being a runtime error is not enough for the rewrite; the io kind keeps its own text, prefix
  // included.
  EXPECT_EQ(person_error_text(TurnError::from_runtime(RuntimeError::io("gone"))), "io: gone");
  EXPECT_EQ(person_error_text(provider("")), "");
  // The kind decides, not the words: a provider's text that reads like one stays as it is.
  EXPECT_EQ(person_error_text(provider("the model's reply could not be used: x")),
            "the model's reply could not be used: x");
}

TEST(HostRecords, OnlyAnOutOfCreditErrorGivesCreditDetails) {
  const EndpointLabel label = [](std::string_view p) -> std::optional<std::string> {
    return p == "lab" ? std::optional<std::string>("The Lab") : std::nullopt;
  };
  const TurnError credit = TurnError::from_runtime(RuntimeError::out_of_credit("lab", "no credit"));
  EXPECT_EQ(out_of_credit_of_error(credit, label),
            (OutOfCredit{"lab", "no credit", "Add credit to your The Lab account, or pick another model."}));
  // A null label becomes an empty std::function, which must be tested before it is called; the
  // provider id then stands in the hint.
  EXPECT_EQ(out_of_credit_of_error(credit, nullptr)->hint, "Add credit to your lab account, or pick another model.");
  TurnError other;
  other.kind = TurnErrorKind::Provider;
  // The text names a provider, yet the Provider kind alone rules out credit details.
  other.detail = "anthropic error: x";
  EXPECT_FALSE(out_of_credit_of_error(other, label));
  ChatTurnOutcome failed{{}, {}, std::unexpected(other), std::nullopt, 0};
  EXPECT_FALSE(out_of_credit_of_outcome(failed, label));
  EXPECT_EQ(failure_text_of_outcome(failed), "anthropic error: x");
  ChatTurnOutcome ok{{}, {}, TurnAnswer{"a", 1, false}, std::nullopt, 0};
  EXPECT_FALSE(failure_text_of_outcome(ok));
  // Compared as parsed JSON, so the spacing of the literal does not matter.
  EXPECT_EQ(
      rec::write_value(*out_of_credit_of_error(credit, label)),
      Json::parse(
          R"j({"provider":"lab","message":"no credit","hint":"Add credit to your The Lab account, or pick another model."})j"));
}

TEST(HostRecords, AGeneralTurnsResultReadsAsTheChatTurnsOutcome) {
  runtime::harness::TurnOutcome answered;
  answered.answer = "done";
  answered.steps = 3;
  answered.stopped = true;
  // In order: the outcome, the footer phrases, the steering left over, the recorded flag, the
  // newest index and the elapsed milliseconds. With the flag true, index 4 must carry over.
  interact::GeneralTurnResult ok{answered, {"3 steps"}, {{"later", ""}}, true, 4, 120};
  const ChatTurnOutcome a = chat_turn_outcome(ok);
  ASSERT_TRUE(a.result);
  EXPECT_EQ(a.result->text, "done");
  EXPECT_EQ(a.result->steps, 3U);
  // The harness outcome's `stopped` arrives as the answer's `cancelled`.
  EXPECT_TRUE(a.result->cancelled);
  EXPECT_EQ(a.footer, std::vector<std::string>{"3 steps"});
  EXPECT_EQ(a.undelivered, std::vector<std::string>{"later"});
  EXPECT_EQ(a.index, 4U);
  EXPECT_EQ(a.elapsed_ms, 120U);

  // Here the recorded flag is false, so the 0 after it must not appear as an index, and the error
  // must pass through with its text.
  interact::GeneralTurnResult refused{std::unexpected(TurnError::admission_rejected("busy")), {}, {}, false, 0, 5};
  const ChatTurnOutcome b = chat_turn_outcome(refused);
  ASSERT_FALSE(b.result);
  EXPECT_EQ(failure_text_of_outcome(b), "busy");
  EXPECT_FALSE(b.index);
}

TEST(HostRecords, ApprovalRequestsWriteOnlyWhatTheyCarry) {
  runtime::ApprovalRequest r;
  r.action = "files.write";
  r.summary = "s";
  r.risk = RiskTier::mutate;
  r.input = Json::object();
  r.class_ = "files.write";
  r.preview = "p";
  Json plain = rec::write_value(r);
  std::vector<std::string> keys;
  for (const auto& [k, v] : plain.items()) keys.push_back(k);
  // The keys come in this exact order, and cut_short is absent while it is unset.
  EXPECT_EQ(keys, (std::vector<std::string>{"action", "summary", "risk", "input", "class", "preview"}));
  r.cut_short = true;
  EXPECT_EQ(rec::write_value(r).items().begin().key(), "action");
  // Once set, the flag is written last: the first key is still "action", and the last value is
  // true.
  EXPECT_EQ(rec::write_value(r).back(), true);
}

TEST(HostRecords, ArtifactSummaries) {
  Artifact short_id = Artifact::make("abcd1234", "a.md", artifact_kind::Text{}, 5, Provenance{});
  // A path that is a number is not text, so the summary leaves the key out and still succeeds.
  short_id.meta = Json::object({{"path", 3}});
  EXPECT_EQ(rec::write_value(artifact_summary_of(short_id)),
            Json::parse(R"j({"id":"abcd1234","short":"abcd1234","name":"a.md","kind":"text","size":5})j"));
  Artifact long_id = Artifact::make("0123456789abcdef", "r.pdf", artifact_kind::Binary{}, 9, Provenance{});
  long_id.meta = Json::object({{"path", "docs/r.pdf"}});
  const ArtifactSummary s = artifact_summary_of(long_id);
  // The 16-character id is cut to its first 12 characters, while the 8-character id above stays
  // whole.
  EXPECT_EQ(s.short_, "0123456789ab");
  EXPECT_EQ(s.path, "docs/r.pdf");
}

}  // namespace
}  // namespace qiv::ui
