/*
 * Runs a table of error texts through turn_failure; several are built by the same functions and
 * constant that supply the real texts, so the cases follow their wording.
 */
#include "qiv/core/records/turn_failure.hpp"

#include <gtest/gtest.h>

#include "qiv/core/records/runtime_error.hpp"

namespace qiv {
namespace {

TEST(TurnFailure, ReadsTheTwoEndsTheProgramWritesAndNothingElse) {
  struct Case {
    std::string_view name;
    std::optional<std::string> error;
    std::optional<TurnFailure> failure;
  };
  // The added full stop shows that an interruption must match whole, while the unusable reply with
  // and without detail shows that only its opening counts. An empty string is still an error that
  // is present, so it gives other and not nullopt.
  const Case cases[] = {
      {"no error", std::nullopt, std::nullopt},
      {"interrupted", std::string(kInterruptedTurnError), TurnFailure::interrupted},
      {"interrupted, more after it", std::string(kInterruptedTurnError) + ".", TurnFailure::other},
      {"unusable reply", RuntimeError::unusable_reply("lab", "no JSON").message(), TurnFailure::unusable_reply},
      {"unusable reply, no detail", RuntimeError::unusable_reply("lab", "").message(), TurnFailure::unusable_reply},
      {"another kind's text", RuntimeError::from_provider("overloaded").message(), TurnFailure::other},
      {"capitalised like the page's sentence", "The model's reply could not be used.", TurnFailure::other},
      {"an unreadable record", read_turn_record(Json::array()).error, TurnFailure::other},
      {"empty", std::string(), TurnFailure::other},
  };
  for (const auto& c : cases) {
    Turn turn = Turn::make(0, "hi");
    turn.error = c.error;
    EXPECT_EQ(turn_failure(turn), c.failure) << c.name;
  }
}

}  // namespace
}  // namespace qiv
