/*
 * Carries a General turn through the orchestrator as submitted work. Beginning a turn yields a
 * receipt, and that receipt is what the later steps use to prepare the turn's spec and models,
 * read its state and finish it. Failures of the first three steps reach the caller as plain
 * strings.
 */
#include "qiv/interact/turn/orchestrator_work_path.hpp"

#include "qiv/orchestrate/admission/admit.hpp"
#include "qiv/orchestrate/records/work_submission.hpp"
#include "qiv/orchestrate/general/submission_lookups.hpp"

namespace qiv::interact {

orchestrate::GeneralAdmit orchestrator_general_admit(std::shared_ptr<orchestrate::Orchestrator> orch) {
  // The callable shares ownership of the orchestrator, which therefore lives as long as any copy
  // of it. The admission's request key passes through unchanged, and the work carries no schedule.
  return [orch = std::move(orch)](const orchestrate::GeneralAdmission& a) {
    orchestrate::TaskSpec spec;
    spec.objective = a.message;
    spec.item = a.work_item;
    return admit_work_submission(*orch, orchestrate::WorkSubmission{.target = orchestrate::GeneralTarget{a.model},
                                                                   .spec = std::move(spec),
                                                                   .schedule = std::nullopt,
                                                                   .origin = "conversation",
                                                                   .request = a.request_key,
                                                                   .receipt = std::nullopt});
  };
}

std::expected<orchestrate::WorkReceipt, std::string> OrchestratorWorkPath::begin(
    std::string_view conversation, std::string_view message, const std::optional<std::string>& model) {
  return orchestrate::begin_general_turn(*orch_, admit_, conversation, message, model);
}

std::expected<GeneralWorkPath::Prepared, std::string> OrchestratorWorkPath::prepare(
    const orchestrate::WorkReceipt& receipt) {
  auto lane = QIV_TRY(orchestrate::prepare_general_turn(*orch_, *lanes_, receipt));
  // Only the lane's spec and models are handed out; `finish` later goes back to the same `lanes_`
  // with the receipt.
  return Prepared{.spec = std::move(lane.spec), .models = std::move(lane.models)};
}

std::expected<orchestrate::GeneralWorkState, std::string> OrchestratorWorkPath::state(
    const orchestrate::WorkReceipt& receipt) {
  auto state = orchestrate::submission_general_state(*orch_, receipt.id);
  // Just the message of the orchestrator's error is kept, to fit this interface's string errors.
  if (!state) return std::unexpected(std::move(state).error().message);
  return *state;
}

void OrchestratorWorkPath::finish(const orchestrate::WorkReceipt& receipt) {
  orchestrate::finish_general_turn(*orch_, *lanes_, receipt);
}

}  // namespace qiv::interact
