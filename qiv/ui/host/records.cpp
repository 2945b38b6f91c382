/*
 * Converts an engine's turn result into the chat outcome, moving its texts, and derives the
 * failure details from that outcome. The two outcome functions answer none for a successful turn
 * and otherwise hand its error to the matching error function, where the error's kind, not its
 * wording, decides.
 */
#include "qiv/ui/host/records.hpp"

namespace qiv::ui {

ChatTurnOutcome chat_turn_outcome(interact::GeneralTurnResult result) {
  ChatTurnOutcome out{std::move(result.phrases), {}, TurnAnswer{}, std::nullopt, result.elapsed_ms};
  for (auto& message : result.steering) out.undelivered.push_back(std::move(message.text));
  if (result.outcome) {
    out.result = TurnAnswer{std::move(result.outcome->answer), result.outcome->steps, result.outcome->stopped};
  } else {
    out.result = std::unexpected(std::move(result.outcome).error());
  }
  // An unrecorded turn leaves the index empty, so its newest_index of 0 is not taken for a real
  // position.
  if (result.recorded) out.index = result.newest_index;
  return out;
}

std::string person_error_text(const TurnError& error) {
  if (error.kind == TurnErrorKind::Runtime && error.runtime && error.runtime->kind == RuntimeErrorKind::UnusableReply)
    return std::string(kUnusableReplyPersonText);
  return error.text();
}

std::optional<OutOfCredit> out_of_credit_of_error(const TurnError& error, const EndpointLabel& label) {
  if (error.kind != TurnErrorKind::Runtime || !error.runtime) return std::nullopt;
  if (error.runtime->kind != RuntimeErrorKind::OutOfCredit) return std::nullopt;
  OutOfCredit out;
  out.provider = error.runtime->provider;
  out.message = error.runtime->detail;
  // An empty function and a label that is not found both fall back to the provider id, as in "Add
  // credit to your lab account".
  std::optional<std::string> name = label ? label(out.provider) : std::nullopt;
  out.hint = "Add credit to your " + name.value_or(out.provider) + " account, or pick another model.";
  return out;
}

std::optional<OutOfCredit> out_of_credit_of_outcome(const ChatTurnOutcome& outcome, const EndpointLabel& label) {
  if (outcome.result) return std::nullopt;
  return out_of_credit_of_error(outcome.result.error(), label);
}

std::optional<std::string> failure_text_of_outcome(const ChatTurnOutcome& outcome) {
  if (outcome.result) return std::nullopt;
  return person_error_text(outcome.result.error());
}

}  // namespace qiv::ui
