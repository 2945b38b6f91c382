// Questions about a stored work submission (kind "orch_work_submission", id
// its receipt's), each one read-only guarded transaction of the
// orchestrator's project; no orchestrator lock is taken.
//
//   submission_admitted_text   the text its General turn is given; refuses
//                              "the admitted message is unavailable" and
//                              "this work uses an agent"
//   submission_general_state   the state of its General work; refuses "no
//                              work submission with that identity"
//   submission_receipt         its receipt, none when there is no such
//                              submission
//   submission_receipt_for     the same for the submission a request makes:
//                              origin 1 to 64 bytes, request key 1 to 256
//                              ("a submission needs an origin and a bounded
//                              request key", refused before the store is
//                              touched)
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "qiv/orchestrate/records/general_work.hpp"
#include "qiv/orchestrate/records/orch_error.hpp"
#include "qiv/orchestrate/records/work.hpp"

namespace qiv::orchestrate {

class Orchestrator;

[[nodiscard]] std::expected<std::string, OrchError> submission_admitted_text(Orchestrator& orch,
                                                                             std::string_view receipt);
[[nodiscard]] std::expected<GeneralWorkState, OrchError> submission_general_state(Orchestrator& orch,
                                                                                  std::string_view receipt);
[[nodiscard]] std::expected<std::optional<WorkReceipt>, OrchError> submission_receipt(Orchestrator& orch,
                                                                                      std::string_view receipt);
[[nodiscard]] std::expected<std::optional<WorkReceipt>, OrchError> submission_receipt_for(Orchestrator& orch,
                                                                                          std::string_view origin,
                                                                                          std::string_view request);

}  // namespace qiv::orchestrate
