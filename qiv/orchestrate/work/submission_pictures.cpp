/*
 * Reads the image list of one stored submission inside a transaction, then loads the files after
 * that transaction has ended, so slow file reading does not hold it open. Paths and pictures both
 * follow the order of that list.
 */
#include "qiv/orchestrate/work/submission_pictures.hpp"

#include "qiv/orchestrate/records/stored_record.hpp"
#include "qiv/orchestrate/records/submission.hpp"
#include "qiv/orchestrate/state/orchestrator.hpp"
#include "qiv/runtime/engine/workspace.hpp"
#include "qiv/store/guarded_txn.hpp"

namespace qiv::orchestrate {

std::expected<SubmissionPictures, OrchError> load_submission_pictures(Orchestrator& orch, std::string_view receipt) {
  auto images = store::store_guarded_txn(
      orch.store(), orch.project_id(), [&](store::StoreTxn& tx) -> std::expected<std::vector<TaskImage>, OrchError> {
        auto submission = QIV_TRY(stored_record<Submission>(tx, kSubmissionKind, receipt));
        if (!submission) return std::unexpected(orch_refusal("the admitted message is unavailable"));
        return std::move(submission->images);
      });
  if (!images) return std::unexpected(std::move(images).error());
  SubmissionPictures out;
  if (images->empty()) return out;
  auto folder = runtime::project_workspace(orch.store(), orch.project_id());
  // Only the text of the folder's failure is kept; to the caller it is a refusal like the others.
  if (!folder) return std::unexpected(orch_refusal(folder.error().message()));
  out.pictures = QIV_TRY(load_task_images(*folder, kProjectFolderLabel, *images));
  for (const auto& image : *images) out.paths.push_back(image.path);
  return out;
}

}  // namespace qiv::orchestrate
