// How a stored turn that did not finish failed, for the readers that word an
// interrupted turn or an unusable model reply their own way:
//
//   switch (turn_failure(turn).value_or(TurnFailure::other)) { ... }
//
// The stored turn keeps only its error's text (its form has no kind), so the
// kind is read here, once, from the two texts the program itself writes for
// those ends: kInterruptedTurnError and an UnusableReply RuntimeError's text.
// Every other error, an old one included, is `other`.
#pragma once

#include <optional>
#include <string_view>

#include "qiv/core/records/turn.hpp"

namespace qiv {

// The error of a turn stored but never finished whose process is gone.
inline constexpr std::string_view kInterruptedTurnError = "interrupted: the app stopped before this turn finished";

enum class TurnFailure { interrupted, unusable_reply, other };

// None when the turn carries no error.
std::optional<TurnFailure> turn_failure(const Turn& turn);

}  // namespace qiv
