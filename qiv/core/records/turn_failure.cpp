/*
 * Sorts a stored turn's error text into a failure kind, by whole match for an interruption and by
 * prefix for an unusable reply.
 */
#include "qiv/core/records/turn_failure.hpp"

#include <string>

#include "qiv/core/records/runtime_error.hpp"

namespace qiv {

std::optional<TurnFailure> turn_failure(const Turn& turn) {
  if (!turn.error) return std::nullopt;
  if (*turn.error == kInterruptedTurnError) return TurnFailure::interrupted;
  // The kind's fixed words, which its detail follows.
  static const std::string unusable = RuntimeError::unusable_reply({}, {}).message();
  if (turn.error->starts_with(unusable)) return TurnFailure::unusable_reply;
  return TurnFailure::other;
}

}  // namespace qiv
