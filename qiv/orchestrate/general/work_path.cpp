/*
 * Carries a message of a work-bound conversation from its slot to an open model lane and back. The
 * receipt returned by begin_general_turn links the three steps: prepare_general_turn uses its id
 * to load the stored submission afresh, and finish_general_turn uses it to free the slot and keep
 * the result. The lane itself is found again by a key built from project and conversation. Errors
 * of the layers below are reduced to plain text on the way up.
 */
#include "qiv/orchestrate/general/work_path.hpp"

#include <variant>

#include "qiv/core/log.hpp"
#include "qiv/core/records/session.hpp"
#include "qiv/core/records/uuid.hpp"
#include "qiv/orchestrate/execution/ready_task.hpp"
#include "qiv/orchestrate/general/general_slots.hpp"
#include "qiv/orchestrate/general/submission_lookups.hpp"
#include "qiv/orchestrate/general/work_results.hpp"
#include "qiv/orchestrate/records/submission.hpp"
#include "qiv/orchestrate/state/orchestrator.hpp"
#include "qiv/runtime/session/session.hpp"
#include "qiv/store/conversations.hpp"
#include "qiv/store/projects.hpp"
#include "qiv/store/records.hpp"

namespace qiv::orchestrate {
namespace {

constexpr std::string_view kInteractionLog = "qiv_interact::interaction";

// Keeps only the message of an OrchError, so that QIV_TRY can pass it on from functions whose
// error is a string. The void case has no value to move and needs its own branch.
template <typename T>
std::expected<T, std::string> text_of(std::expected<T, OrchError> result) {
  if (!result) return std::unexpected(std::move(result).error().message);
  if constexpr (std::is_void_v<T>)
    return {};
  else
    return std::move(*result);
}

}  // namespace

// Project "p1" and conversation "c1" give "p1/work/general/c1". Opening and closing must build the
// same key, or the lane would stay open.
std::string general_lane_key(std::string_view project, std::string_view conversation) {
  return std::string(project) + "/work/general/" + std::string(conversation);
}

std::expected<WorkReceipt, std::string> begin_general_turn(Orchestrator& orch, const GeneralAdmit& admit,
                                                           std::string_view conversation, std::string_view message,
                                                           const std::optional<std::string>& model) {
  // Reading, checking and admitting are separate calls, and the stored state may change between
  // them. The claim at the end settles who starts the turn.
  auto read = QIV_TRY(text_of(general_slot_read(orch, conversation)));
  QIV_TRY(text_of(check_general_conversation(orch, conversation, message)));
  WorkReceipt receipt;
  // Without a receipt the message is new and must be admitted. With one, the check above has
  // already compared the message with the admitted text.
  if (!read.receipt) {
    if (read.target && std::holds_alternative<AgentTarget>(*read.target))
      return std::unexpected("this conversation belongs to an agent; send the message through Work");
    // The fresh key makes this a new request even when the text repeats an earlier one. A message
    // that was admitted but never started takes the other branch instead.
    auto admitted = QIV_TRY(text_of(admit(GeneralAdmission{.conversation = std::string(conversation),
                                                           .work_item = read.work_item,
                                                           .message = std::string(message),
                                                           .model = model,
                                                           .request_key = new_uuid_v4()})));
    // A refusal by admission has already returned through QIV_TRY; an empty result means busy.
    if (!admitted) return std::unexpected("this work is busy; wait for its answer");
    receipt = std::move(*admitted);
  } else {
    // The model argument plays no part here: the lane is later opened with the model recorded in
    // this receipt.
    auto found = QIV_TRY(text_of(submission_receipt(orch, *read.receipt)));
    if (!found) return std::unexpected("the admitted message is missing");
    receipt = std::move(*found);
  }
  auto claim = QIV_TRY(text_of(claim_general_slot(orch, receipt.id)));
  // The claim call succeeded but the turn is not ours, and going on could run the same message
  // twice.
  if (!claim.claimed) return std::unexpected("this message already started; reopen the conversation to read its result");
  return receipt;
}

std::expected<OpenedLane, std::string> prepare_general_turn(Orchestrator& orch, CapacitySource& lanes,
                                                            const WorkReceipt& given, std::stop_token stop) {
  // Only the id of the given receipt is used; turn, model and conversation come from the stored
  // one.
  auto found = QIV_TRY(text_of(submission_receipt(orch, given.id)));
  if (!found) return std::unexpected("the admitted message is unavailable");
  const WorkReceipt receipt = std::move(*found);
  if (!receipt.turn) return std::unexpected("this work uses an agent");
  // The lookup above returns just the receipt, while the artifacts need the whole submission. This
  // is a second read, so the record may have gone in between and absence is tested again.
  auto value = store::store_record_get(orch.store(), kSubmissionKind, receipt.id);
  if (!value) return std::unexpected(value.error().full_text());
  if (!*value) return std::unexpected("the admitted message is unavailable");
  auto submission = Submission::from_value(**value);
  if (!submission) return std::unexpected(submission.error().message);

  auto session_value = store::store_session_find_prefix(orch.store(), receipt.conversation);
  if (!session_value) return std::unexpected(session_value.error().full_text());
  if (!*session_value) return std::unexpected("the work conversation was deleted");
  auto session = SessionRecord::from_json(**session_value);
  if (!session) return std::unexpected(session.error().message);
  // The conversation may have been bound to another item since admission. Testing this before the
  // artifacts are stored keeps them out of the wrong work context.
  if (session->work_item != receipt.work) return std::unexpected("the admitted message belongs to another conversation");
  auto work = runtime::session::session_work_context(orch.store(), *session);
  if (!work) return std::unexpected(work.error().message());
  // Done before the lane is opened, so a failure here leaves no lane to close.
  for (const auto& artifact : submission->artifacts) {
    if (auto put = store::store_artifact_put(orch.store(), *work, artifact); !put)
      return std::unexpected(put.error().full_text());
  }

  const auto key = general_lane_key(orch.project_id(), receipt.conversation);
  auto lane = lanes.lane_open(key, receipt.model, std::move(stop));
  if (!lane) return std::unexpected(lane.error().full_text());
  // The lane may come back with another model than the one asked for. It is closed here because
  // the caller receives only the error text.
  if (lane->spec != receipt.model) {
    lanes.lane_close(key);
    return std::unexpected(std::string(kAdmittedModelUnavailable));
  }
  return std::move(*lane);
}

void finish_general_turn(Orchestrator& orch, CapacitySource& lanes, const WorkReceipt& receipt) {
  // Finish also runs when prepare failed, so lane_close can be called for a key that has no open
  // lane.
  lanes.lane_close(general_lane_key(orch.project_id(), receipt.conversation));
  // A failed release is logged and does not stop the result from being kept below.
  if (auto released = release_general_ownership(orch, receipt.id); !released)
    log::error(kInteractionLog, "could not release General execution ownership",
               {{"work", receipt.work}, {"error", released.error().message}});
  if (auto kept = retain_general_result(orch, receipt.id); !kept)
    log::error(kInteractionLog, "could not retain General work result",
               {{"work", receipt.work}, {"error", kept.error().message}});
}

}  // namespace qiv::orchestrate
