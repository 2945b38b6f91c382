/*
 * Puts the orchestrator's work-item functions behind the UI's error and bundle types. Reads come
 * back as a WorkItemDetail, which work_bundle_of moves into a WorkBundle; changes end in
 * work_done, which turns an OrchError into a UiError by ui_error and otherwise reports plain
 * success. Nothing is kept between calls: the orchestrator passed in holds the state, and the
 * checks of ids, digests and decisions are left to the functions called.
 */
#include "qiv/ui/resources/product_work_ops.hpp"

#include "qiv/orchestrate/automation/run_settlement.hpp"
#include "qiv/orchestrate/general/work_results.hpp"
#include "qiv/orchestrate/ops/answers.hpp"
#include "qiv/orchestrate/state/orchestrator.hpp"
#include "qiv/orchestrate/work/work_executions.hpp"
#include "qiv/orchestrate/work/work_marks.hpp"
#include "qiv/ui/resources/product_automation_ops.hpp"

namespace qiv::ui {

namespace {

using orchestrate::OrchError;
using runtime::ApprovalDecision;

// Chosen for results that carry no value: a plain function wins over the template below when both
// fit equally well.
std::expected<void, UiError> work_done(std::expected<void, OrchError> result) {
  if (!result) return std::unexpected(ui_error(std::move(result).error()));
  return {};
}

// For changes that answer with a value. The value is dropped, so a caller learns that the change
// succeeded and nothing of what the orchestrator returned.
template <typename T>
std::expected<void, UiError> work_done(std::expected<T, OrchError> result) {
  if (!result) return std::unexpected(ui_error(std::move(result).error()));
  return {};
}

}  // namespace

// Takes the detail by value, because its strings and lists are moved out member by member. A
// caller that is done with its detail passes it with std::move, as page and item do, and must not
// read it afterwards.
WorkBundle work_bundle_of(orchestrate::WorkItemDetail detail) {
  WorkBundle bundle;
  // An item without a target counts as general work, so the bundle's target is set in either case.
  bundle.target = detail.target.value_or(orchestrate::WorkTarget{orchestrate::GeneralTarget{}});
  bundle.tasks = std::move(detail.tasks);
  for (auto& general : detail.general_runs) {
    std::string conversation = general.receipt.conversation;
    bundle.turns.push_back(GeneralTurnRecord{std::move(general.receipt.id), std::move(conversation), general.state,
                                             std::move(general.result)});
  }
  bundle.receipts = std::move(detail.receipts);
  bundle.run = std::move(detail.run);
  bundle.failures = std::move(detail.failures);
  bundle.delivery_error = std::move(detail.delivery_error);
  bundle.start_receipt = std::move(detail.cancellable_receipt);
  bundle.unreadable = std::move(detail.missing_tasks);
  bundle.conversation_missing = detail.conversation_missing;
  bundle.item = std::move(detail.item);
  return bundle;
}

// The cursor is handed on untouched and the next one is returned as the orchestrator gave it, so
// paging is a matter of passing `next` back. The bundles keep the order of the items read.
std::expected<WorkPage, UiError> WorkItemOperations::page(orchestrate::Orchestrator& orch,
                                                                 std::string_view user, bool archived,
                                                                 std::optional<std::string> cursor,
                                                                 std::size_t size) {
  auto read = orchestrate::work_items_page(orch, user, archived, std::move(cursor), size);
  if (!read) return std::unexpected(ui_error(std::move(read).error()));
  WorkPage page;
  for (auto& detail : read->items) page.items.push_back(work_bundle_of(std::move(detail)));
  page.next = std::move(read->next);
  return page;
}

// Has three outcomes: an error when the read failed, an empty optional when there is no such item,
// and otherwise the bundle. Callers must test both layers.
std::expected<std::optional<WorkBundle>, UiError> WorkItemOperations::item(orchestrate::Orchestrator& orch,
                                                                                 std::string_view user,
                                                                                 std::string_view work) {
  auto read = orchestrate::read_work_item(orch, user, work);
  if (!read) return std::unexpected(ui_error(std::move(read).error()));
  // The outer test above was for a failed read; this one is for an item that is absent, which is
  // not an error.
  if (!*read) return std::nullopt;
  return work_bundle_of(std::move(**read));
}

// One call serves both directions: `archived` is the state wanted, not a toggle, so the caller has
// to say which one it means.
std::expected<void, UiError> WorkItemOperations::archive(orchestrate::Orchestrator& orch,
                                                                std::string_view user, std::string_view work,
                                                                bool archived) {
  return work_done(orchestrate::archive_work_item(orch, user, work, archived));
}

// As with archive, `resolved` is the wanted state. The run and the digest go on unchanged, and a
// mismatch found by the orchestrator comes back as the UiError.
std::expected<void, UiError> WorkItemOperations::resolve(orchestrate::Orchestrator& orch,
                                                                std::string_view user, std::string_view work,
                                                                orchestrate::WorkRunRef run, std::string digest,
                                                                bool resolved) {
  return work_done(orchestrate::resolve_work_failure(orch, user, work, run, digest, resolved));
}

// Question and digest may both be absent. They are passed on as empty optionals, not as empty
// strings, so the orchestrator can tell "not given" from "given but blank".
std::expected<void, UiError> WorkItemOperations::answer_run_question(orchestrate::Orchestrator& orch,
                                                                            std::string_view run,
                                                                            std::optional<std::string> question,
                                                                            std::optional<std::string> digest,
                                                                            ApprovalDecision decision) {
  return work_done(orchestrate::answer_run_question(orch, run, question, digest, decision));
}

// Looks the submission up in the orchestrator's own store under its own project id, so a work id
// is read within that project. The answer is the record's JSON form, not a bundle.
std::expected<Json, UiError> WorkItemOperations::work_template(orchestrate::Orchestrator& orch,
                                                                      std::string_view work,
                                                                      std::string_view receipt) {
  auto original =
      orchestrate::work_submission_original_txn(orch.store(), orch.project_id(), work, std::string(receipt));
  if (!original) return std::unexpected(ui_error(std::move(original).error()));
  return rec::write_value(*original);
}

// The three stops differ in the id they take: a run here, a task in cancel_task and a receipt in
// cancel_general. The ids are plain strings, so the compiler does not catch one passed for
// another.
std::expected<void, UiError> WorkItemOperations::cancel_run(orchestrate::Orchestrator& orch,
                                                                   std::string_view run) {
  return work_done(orchestrate::cancel_work_item_run(orch, run));
}

std::expected<void, UiError> WorkItemOperations::cancel_task(orchestrate::Orchestrator& orch,
                                                                    std::string_view task) {
  return work_done(orchestrate::task_cancel(orch, task));
}

std::expected<void, UiError> WorkItemOperations::cancel_general(orchestrate::Orchestrator& orch,
                                                                       std::string_view receipt) {
  // A turn that already began is stopped with its chat; only one not begun
  // is settled here.
  return work_done(orchestrate::cancel_work(orch, receipt));
}

std::expected<void, UiError> WorkItemOperations::answer_task_question(orchestrate::Orchestrator& orch,
                                                                             std::string_view task,
                                                                             std::string_view question,
                                                                             ApprovalDecision decision) {
  return work_done(orchestrate::answer_question(orch, task, std::string(question), decision));
}

}  // namespace qiv::ui
