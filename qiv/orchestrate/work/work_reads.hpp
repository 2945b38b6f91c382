// What a person's page reads of the project's work items, each inside one
// guarded transaction and without the orchestrator's state lock:
//
//   work_run_failure     the present failure of one run (a task, a General
//                        turn done for a work submission, an automation
//                        run); none when it has not failed or is gone.
//   work_item_failures   the failures of an item's runs, each marked
//                        resolved when this person's resolution names the
//                        very same failure (its digest).
//   work_item_detail     everything that carries an item out: its
//                        submissions, its whole task tree, its General turns
//                        with their states, its run and report error, its
//                        failures.
//   read_work_item       one item's detail for a person; none when the item
//                        is not there.
//   work_items_page      one page of a person's active list or archive,
//                        newest change first, with the cursor of the next.
//   work_submissions     an item's submissions, by id, from the store's
//                        index of submissions by item (any transaction of
//                        the project, the writer's included).
//
//   auto page = QIV_TRY(work_items_page(orch, "user", false, std::nullopt, 50));
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qiv/orchestrate/records/automation_run.hpp"
#include "qiv/orchestrate/records/general_work.hpp"
#include "qiv/orchestrate/records/orch_error.hpp"
#include "qiv/orchestrate/records/submission.hpp"
#include "qiv/orchestrate/records/task_record.hpp"
#include "qiv/orchestrate/records/work.hpp"
#include "qiv/orchestrate/records/work_item.hpp"
#include "qiv/store/guarded_txn.hpp"

namespace qiv::orchestrate {

// The text, or null when there is none, as the failure digests write it.
Json text_json_or_null(const std::optional<std::string>& text);

class Orchestrator;

[[nodiscard]] std::expected<std::vector<Submission>, OrchError> work_submissions(store::StoreTxn& tx,
                                                                                std::string_view work);

inline constexpr std::size_t kWorkPageMost = 100;
inline constexpr std::size_t kUserIdentityMaxBytes = 256;

// One General turn done for a submission of the item.
struct GeneralRun {
  WorkReceipt receipt;
  std::optional<GeneralWorkResult> result;
  GeneralWorkState state = GeneralWorkState::pending;
};

struct WorkItemDetail {
  WorkItem item;
  std::optional<WorkTarget> target;  // of the latest root submission
  std::optional<Run> run;
  std::vector<WorkReceipt> receipts;  // in submission order
  std::vector<TaskRecord> tasks;      // the whole tree, by created_ms then id
  std::vector<std::string> missing_tasks;
  std::vector<GeneralRun> general_runs;  // by turn, then created_ms
  std::vector<std::string> origins;      // distinct, by bytes
  std::vector<WorkFailure> failures;
  std::optional<std::string> delivery_error;       // of the run's report post
  std::optional<std::string> cancellable_receipt;  // the latest root submission, not started yet
  std::map<std::string, WorkTarget> targets;       // by receipt id
  bool conversation_missing = false;
};

struct WorkItemPage {
  std::vector<WorkItemDetail> items;
  std::optional<std::string> next;
};

// Whether the task can still be stopped before it starts: open, never
// started and owned by no process.
bool task_not_started(const TaskRecord& task);

[[nodiscard]] std::expected<std::optional<WorkFailure>, OrchError> work_run_failure(store::StoreTxn& tx,
                                                                                    const WorkRunRef& run);

// The runs in this order: the tasks outside any automation run, the General
// runs, then the item's automation run.
[[nodiscard]] std::expected<std::vector<WorkFailure>, OrchError> work_item_failures(
    store::StoreTxn& tx, std::string_view user, const WorkItem& item, const std::vector<TaskRecord>& tasks,
    const std::vector<WorkReceipt>& general);

[[nodiscard]] std::expected<WorkItemDetail, OrchError> work_item_detail(store::StoreTxn& tx, WorkItem item,
                                                                        std::string_view user);

// "a user identity is required" for an empty identity.
[[nodiscard]] std::expected<std::optional<WorkItemDetail>, OrchError> read_work_item(Orchestrator& orch,
                                                                                     std::string_view user,
                                                                                     std::string_view id);

// `limit` is kept between 1 and 100. A cursor whose item changed or went
// fails with "the list changed; refresh it".
[[nodiscard]] std::expected<WorkItemPage, OrchError> work_items_page(Orchestrator& orch, std::string_view user,
                                                                     bool archived, std::optional<std::string> cursor,
                                                                     std::uint64_t limit);

}  // namespace qiv::orchestrate
