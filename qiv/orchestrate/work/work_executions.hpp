// What the page's work operations ask of one execution of a work item:
//
//   work_submission_original_txn  the submission that started the item (no
//                                 receipt given) or the conversation of the
//                                 given receipt: of those, the earliest by
//                                 (sequence, created_ms), the first listed
//                                 on a full tie. Answers its target and its
//                                 task's objective and artifacts. One
//                                 guarded transaction that writes nothing.
//   run_question_answer_txn       writes the decision into the run's
//                                 question (its steps first, then its own
//                                 questions; id and digest both equal) in
//                                 one guarded transaction, keeping the
//                                 question's index entry, and saves the run
//                                 with `now_ms` as its updated_ms. The same
//                                 decision given again changes nothing.
//   answer_run_question           records the person's decision on a
//                                 question an automation run asks, tells the
//                                 event log, and takes the run over when no
//                                 live process owns it (its owner's pid and
//                                 start time are compared, so a reused pid
//                                 does not count).
//
// Refusals: "the selected submission belongs to another work item", "the
// original work submission is unavailable"; "an execution approval applies
// only to this question" (allow_session, allow_always; nothing is read),
// "the automation execution is unavailable", "the approval changed; reload
// it before answering", "the retained approval changed identity" (an index
// entry naming another run, question or digest; one that does not read is a
// JSON failure), "this question already has another answer", "this
// execution is no longer waiting for an answer", "automation runs are not
// driven in this runtime" (no driver to take the run over).
//
//   auto original = QIV_TRY(work_submission_original_txn(store, "p1", "w-1", receipt));
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qiv/orchestrate/records/automation_run.hpp"
#include "qiv/orchestrate/records/orch_error.hpp"
#include "qiv/orchestrate/records/work.hpp"
#include "qiv/runtime/engine/approvals.hpp"
#include "qiv/store/store.hpp"

namespace qiv::orchestrate {

class Orchestrator;

// The template a new work item like this one starts from.
struct WorkTemplate {
  std::string objective;
  std::vector<std::string> artifacts;
  WorkTarget target;
};

[[nodiscard]] std::expected<WorkTemplate, OrchError> work_submission_original_txn(
    store::Store& store, std::string_view project, std::string_view work, const std::optional<std::string>& receipt);

[[nodiscard]] std::expected<Run, OrchError> run_question_answer_txn(store::Store& store, std::string_view project,
                                                                    std::string_view run,
                                                                    const std::optional<std::string>& question,
                                                                    const std::optional<std::string>& digest,
                                                                    runtime::ApprovalDecision decision,
                                                                    std::uint64_t now_ms);

[[nodiscard]] std::expected<Run, OrchError> answer_run_question(Orchestrator& orch, std::string_view run,
                                                                const std::optional<std::string>& question,
                                                                const std::optional<std::string>& digest,
                                                                runtime::ApprovalDecision decision);

// Hands a run nobody alive drives to this process's run driver.
[[nodiscard]] std::expected<void, OrchError> take_over_run(Orchestrator& orch, const std::string& run);

}  // namespace qiv::orchestrate

template <>
struct qiv::rec::Form<qiv::orchestrate::WorkTemplate> {
  using T = qiv::orchestrate::WorkTemplate;
  static constexpr std::string_view name = "WorkTemplate";
  static constexpr auto fields = Table{required("objective", &T::objective),
                                       required("artifacts", &T::artifacts), required("target", &T::target)};
};
