// The host's own record forms of a chat turn, and what it derives from a
// turn's outcome for the page: the person-facing failure text, the
// out-of-credit details, and the artifact summary the page lists.
//
//   ChatTurnOutcome outcome = ...;                 // what the engine's input handling returned
//   std::optional<std::string> error = failure_text_of_outcome(outcome);
//   std::optional<OutOfCredit> credit = out_of_credit_of_outcome(outcome, endpoint_labels);
//
// Every function here is pure; the endpoint labels are looked up through the
// function the caller hands in.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qiv/core/json.hpp"
#include "qiv/core/record.hpp"
#include "qiv/core/records/artifact.hpp"
#include "qiv/interact/interaction/state_view.hpp"
#include "qiv/core/records/runtime_error.hpp"
#include "qiv/interact/turn/general_turn.hpp"
#include "qiv/ui/host/engine.hpp"

namespace qiv::ui {

// The outcome of a General conversation turn as the host's turn reads it:
// the usage phrases as the footer, the steering left in the queue as
// undelivered, the newest turn's index when the turn recorded one.
ChatTurnOutcome chat_turn_outcome(interact::GeneralTurnResult result);

// The provider's credit ran out. JSON {provider, message, hint}, all written.
struct OutOfCredit {
  std::string provider;
  std::string message;
  std::string hint;
  friend bool operator==(const OutOfCredit&, const OutOfCredit&) = default;
};

// The display label of a named model endpoint, none when no endpoint has
// that name.
using EndpointLabel = std::function<std::optional<std::string>(std::string_view provider)>;

// The text shown to the person for a turn's error: an unusable model reply
// reads as one plain sentence, any other error as its own text.
std::string person_error_text(const TurnError& error);

// The out-of-credit details of a failed turn's error: a runtime error of
// kind OutOfCredit (a provider's error carries only its text); none for any
// other error.
std::optional<OutOfCredit> out_of_credit_of_error(const TurnError& error, const EndpointLabel& label);
std::optional<OutOfCredit> out_of_credit_of_outcome(const ChatTurnOutcome& outcome, const EndpointLabel& label);

// None when the turn succeeded; else the error's person-facing text.
std::optional<std::string> failure_text_of_outcome(const ChatTurnOutcome& outcome);

using interact::ArtifactSummary;
using interact::artifact_summary_of;

}  // namespace qiv::ui

template <>
struct qiv::rec::Form<qiv::ui::OutOfCredit> {
  using T = qiv::ui::OutOfCredit;
  static constexpr std::string_view name = "OutOfCredit";
  static constexpr auto fields =
      Table{required("provider", &T::provider), required("message", &T::message), required("hint", &T::hint)};
};
