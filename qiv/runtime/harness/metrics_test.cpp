/*
 * Checks how model calls add up in a turn's Metrics, how model errors read once they are turn
 * errors, and how two helpers from the services header treat missing or blank input. The first
 * test books three calls into one Metrics, so its expectations depend on all the earlier bookings.
 * The second is table-driven, and the third changes a stub's note between calls.
 */
#include "qiv/runtime/harness/metrics.hpp"

#include <gtest/gtest.h>

#include "qiv/runtime/harness/services.hpp"

namespace qiv::runtime::harness {
namespace {

// Completion and cached counts are fixed at 10 and 1, so totals of those fields follow from the
// number of calls, while the prompt size and the measured flag vary per call.
model::Usage usage(std::uint32_t prompt, bool measured = true) {
  model::Usage u;
  u.prompt_tokens = prompt;
  u.completion_tokens = 10;
  u.cached_tokens = 1;
  u.measured = measured;
  return u;
}

TEST(TurnMetrics, BooksCallsByRoleAndModel) {
  Metrics m = Metrics::start();
  count_model_call(m, ModelRole::reason, "a:x", usage(1200));
  // This one unmeasured call is enough to make tokens_measured false for the whole turn, although
  // the call booked after it is measured again.
  count_model_call(m, ModelRole::reason, "a:x", usage(5400, false));
  count_model_call(m, ModelRole::synthesize, "b:y", usage(3000));
  EXPECT_EQ(m.model_calls["reason"], 2U);
  EXPECT_EQ(m.model_calls["synthesize"], 1U);
  EXPECT_EQ(m.calls_by_model["a:x"], 2U);
  EXPECT_EQ(metrics_total(m.model_calls), 3U);
  EXPECT_EQ(metrics_total(m.calls_by_model), 3U);
  EXPECT_EQ(metrics_total({}), 0U);
  // Prompt tokens are summed, 1200 + 5400 + 3000 = 9600, while the peak keeps the largest single
  // call, 5400. Cached tokens are 1 per call, hence 3.
  EXPECT_EQ(m.prompt_tokens, 9600U);
  EXPECT_EQ(m.peak_prompt_tokens, 5400U);
  EXPECT_EQ(m.cached_tokens, 3U);
  EXPECT_FALSE(m.tokens_measured);
}

TEST(TurnMetrics, ModelErrorsBecomeTurnErrors) {
  struct Case {
    model::ModelError error;
    RuntimeErrorKind kind;
    std::string text;
  };
  // The last two rows both take the default branch, so their texts show the "provider: " prefix
  // put before the model error's own message, such as "http: timed out".
  const Case cases[] = {
      {model::plain_error("anthropic", "Your credit balance is too low"), RuntimeErrorKind::OutOfCredit,
       "Your credit balance is too low"},
      {model::malformed_error("openai", "bad json"), RuntimeErrorKind::UnusableReply,
       "the model's reply could not be used: bad json"},
      {model::http_error(model::http::HttpError(model::http::HttpErrorKind::Timeout, "timed out")), RuntimeErrorKind::Provider,
       "provider: http: timed out"},
      {model::returned_error("p", 500, "oops"), RuntimeErrorKind::Provider, "provider: p returned 500: oops"},
  };
  for (const auto& c : cases) {
    const RuntimeError e = model_error_to_turn_error(c.error);
    EXPECT_EQ(e.kind, c.kind) << c.text;
    EXPECT_EQ(e.message(), c.text);
  }
}

// has_connectable stays true throughout, so the differing results in the test come from text
// alone, which is public to let the test change the note between calls.
class Service final : public CapabilitySource {
 public:
  std::string find(std::string_view, std::stop_token) override { return ""; }
  std::string propose(std::string_view, std::stop_token) override { return ""; }
  AcquireOutcome acquire(std::string_view, bool, std::stop_token) override { return {}; }
  bool has_connectable() const override { return true; }
  std::optional<std::string> connectable_note() const override { return text; }
  bool knows(std::string_view) const override { return true; }
  std::optional<std::string> text;
};

TEST(TurnServices, CanBeAddedTextAndApprovalClass) {
  EXPECT_EQ(can_be_added_text(nullptr), std::nullopt);
  Service s;
  // A note of nothing but whitespace counts as no note, yet the next case shows that a note with
  // content comes back with its surrounding whitespace untouched.
  s.text = " \n ";
  EXPECT_EQ(can_be_added_text(&s), std::nullopt);
  s.text = " calendar \n";
  EXPECT_EQ(can_be_added_text(&s), std::optional<std::string>(" calendar \n"));
  s.text.reset();
  EXPECT_EQ(can_be_added_text(&s), std::nullopt);
  // An empty classifier leaves the action's name as its own class; a given one decides the class,
  // here "x" becoming "c:x".
  EXPECT_EQ(approval_class({}, "files.write", Json::object()), "files.write");
  EXPECT_EQ(approval_class([](std::string_view a, const Json&) { return "c:" + std::string(a); }, "x", Json()), "c:x");
}

}  // namespace
}  // namespace qiv::runtime::harness
