// What went wrong in a General conversation turn, apart from the turn itself:
// whoever only reports a turn's failure includes this and not the turn.
#pragma once

#include <optional>
#include <string>

#include "qiv/core/records/runtime_error.hpp"

namespace qiv::interact {

enum class TurnErrorKind { NoModel, Provider, Runtime, ResultNotStored, AdmissionRejected };

struct TurnError {
  TurnErrorKind kind = TurnErrorKind::Runtime;
  std::optional<RuntimeError> runtime;  // Runtime
  std::string detail;                   // Provider: the model's text; ResultNotStored, AdmissionRejected: the reason
  std::string answer;                   // ResultNotStored: the answer that was not saved

  static TurnError admission_rejected(std::string reason);
  static TurnError from_runtime(RuntimeError error);
  static TurnError result_not_stored(std::string answer, std::string reason);
  static TurnError no_model();

  // What the person reads: "the answer could not be saved: <reason>", the
  // refusal itself, the error's own text, or "no model configured: ...".
  std::string text() const;
};

}  // namespace qiv::interact
