/*
 * Answers questions about a stored submission along one shared path: a guarded transaction loads
 * the record by receipt id and hands it to a small body that picks the answer. A missing
 * submission reaches the body as an empty optional, so each question decides for itself between a
 * refusal and a plain none. The lookup by origin and request derives the id first and then follows
 * the same path.
 */
#include "qiv/orchestrate/general/submission_lookups.hpp"

#include "qiv/orchestrate/general/general_slots.hpp"
#include "qiv/orchestrate/general/general_store.hpp"
#include "qiv/orchestrate/records/submission.hpp"
#include "qiv/orchestrate/state/orchestrator.hpp"
#include "qiv/orchestrate/work/general_state.hpp"

namespace qiv::orchestrate {
namespace {

// The body runs inside the transaction, so what it reads through tx belongs with the submission
// just loaded. Callers name T because it cannot be deduced from the body.
template <typename T, typename Body>
std::expected<T, OrchError> read_submission(Orchestrator& orch, std::string_view receipt, Body body) {
  return store::store_guarded_txn(orch.store(), orch.project_id(),
                                  [&](store::StoreTxn& tx) -> std::expected<T, OrchError> {
                                    auto submission = QIV_TRY(tx_submission(tx, receipt));
                                    return body(tx, submission);
                                  });
}

}  // namespace

std::expected<std::string, OrchError> submission_admitted_text(Orchestrator& orch, std::string_view receipt) {
  return read_submission<std::string>(
      orch, receipt,
      [](store::StoreTxn&, const std::optional<Submission>& s) -> std::expected<std::string, OrchError> {
        if (!s) return std::unexpected(orch_refusal("the admitted message is unavailable"));
        // Tests whether a turn is present, not its value: turn 0 passes, and a receipt without a
        // turn is taken as agent work.
        if (!s->receipt.turn) return std::unexpected(orch_refusal("this work uses an agent"));
        return admitted_message_text(*s);
      });
}

std::expected<GeneralWorkState, OrchError> submission_general_state(Orchestrator& orch, std::string_view receipt) {
  return read_submission<GeneralWorkState>(
      orch, receipt,
      [](store::StoreTxn& tx, const std::optional<Submission>& s) -> std::expected<GeneralWorkState, OrchError> {
        if (!s) return std::unexpected(orch_refusal("no work submission with that identity"));
        return general_work_result_record(tx, s->receipt);
      });
}

std::expected<std::optional<WorkReceipt>, OrchError> submission_receipt(Orchestrator& orch,
                                                                        std::string_view receipt) {
  return read_submission<std::optional<WorkReceipt>>(
      orch, receipt,
      [](store::StoreTxn&, const std::optional<Submission>& s) -> std::expected<std::optional<WorkReceipt>, OrchError> {
        // Absence is a success holding an empty optional, so callers check for the error first and
        // for the receipt second.
        if (!s) return std::nullopt;
        return s->receipt;
      });
}

std::expected<std::optional<WorkReceipt>, OrchError> submission_receipt_for(Orchestrator& orch,
                                                                            std::string_view origin,
                                                                            std::string_view request) {
  // The same project, origin and request give the same key, which is the receipt id; asking again
  // therefore finds the same submission.
  auto key = QIV_TRY(submission_key(orch.project_id(), origin, request));
  return submission_receipt(orch, key);
}

}  // namespace qiv::orchestrate
