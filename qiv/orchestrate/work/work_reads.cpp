/*
 * Reads work items with everything that hangs off them, and works out which of their runs have
 * failed and whether the asking person has settled that failure. read_work_item and
 * work_items_page check the identity, open a guarded transaction and hand each item to
 * work_item_detail. That function loads the submissions, the task tree and the General turns, then
 * passes the tasks and receipts to work_item_failures. A failure is known by a digest of stored
 * values, so a person's mark holds while a freshly computed digest still equals the marked one.
 * The functions that take a transaction open none themselves and see one state of the store
 * throughout.
 */
#include "qiv/orchestrate/work/work_reads.hpp"

#include <algorithm>
#include <set>
#include <tuple>

#include "qiv/core/digest.hpp"
#include "qiv/orchestrate/records/report_delivery.hpp"
#include "qiv/orchestrate/records/stored_record.hpp"
#include "qiv/orchestrate/records/submission.hpp"
#include "qiv/orchestrate/state/orchestrator.hpp"
#include "qiv/orchestrate/work/general_state.hpp"
#include "qiv/store/txn_ops.hpp"
#include "qiv/store/txn_windows.hpp"

namespace qiv::orchestrate {

namespace {

constexpr std::string_view kNeedsUser = "a user identity is required";

// Called before the transaction is opened, so an empty identity is refused without touching the
// store.
std::expected<void, OrchError> check_reader(std::string_view user) {
  if (user.empty()) return std::unexpected(orch_refusal(std::string(kNeedsUser)));
  return {};
}

// Absent, empty and whitespace-only text all count as blank, since all_of is true for an empty
// range. The unsigned char parameter matters: isspace is undefined for negative values, which
// bytes above 127 can be as plain char.
bool blank(const std::optional<std::string>& text) {
  return !text || std::ranges::all_of(*text, [](unsigned char c) { return std::isspace(c) != 0; });
}

// The digest covers `value` alone, not the error text shown to the person. Adding, dropping or
// reordering an entry in the arrays the callers build changes every digest made from them, and
// marks already stored then stop matching. `resolved` starts false and is settled later by
// work_item_failures.
WorkFailure failure_of(WorkRunRef run, const Json& value, std::string error, bool interrupted) {
  return WorkFailure{.run = std::move(run),
                     .digest = prefixed_digest("v1:", value),
                     .error = std::move(error),
                     .resolved = false,
                     .interrupted = interrupted};
}

std::expected<std::optional<WorkFailure>, OrchError> automation_failure(store::StoreTxn& tx, const AutomationRunRef& ref) {
  const auto run = QIV_TRY(stored_record<Run>(tx, kRunKind, ref.run));
  // A run that is gone counts as no failure here; work_item_detail is the one that refuses an item
  // whose run is missing.
  if (!run || (run->phase != RunPhase::failed && run->phase != RunPhase::interrupted)) return std::nullopt;
  // Error and output are both part of the digest, so a run that fails again with another error, or
  // whose output changes, shows as unresolved even if the person had settled it before.
  const Json value = Json::array({rec::write_value(run->phase), text_json_or_null(run->error), rec::write_value(run->output)});
  return failure_of(ref, value, run->error.value_or("The execution stopped"), run->phase == RunPhase::interrupted);
}

std::expected<std::optional<WorkFailure>, OrchError> task_failure(store::StoreTxn& tx, const TaskRunRef& ref) {
  const auto task = QIV_TRY(stored_record<TaskRecord>(tx, kTaskRecordKind, ref.task));
  if (!task || task->state != TaskState::failed) return std::nullopt;
  // The finish time is included so that a repeated failure is a new one: the same error with
  // finished_ms 1000 and then 2000 gives two digests, and a mark on the first does not cover the
  // second.
  const Json value =
      Json::array({rec::write_value(task->state), task->finished_ms ? Json(*task->finished_ms) : Json(nullptr),
                   text_json_or_null(task->error), text_json_or_null(task->result), rec::write_value(task->outputs)});
  return failure_of(ref, value, task->error.value_or("Could not finish"), false);
}

std::expected<GeneralWorkState, OrchError> general_state(store::StoreTxn& tx, const WorkReceipt& receipt,
                                                         const std::optional<GeneralWorkResult>& result) {
  // A settled result decides the state; the receipt's own record is asked when there is no result.
  if (result) return result->state;
  return general_work_result_record(tx, receipt);
}

std::expected<std::optional<WorkFailure>, OrchError> general_failure(store::StoreTxn& tx, const GeneralRunRef& ref) {
  const auto submission = QIV_TRY(stored_record<Submission>(tx, kSubmissionKind, ref.receipt));
  if (!submission) return std::nullopt;
  // The reference holds a submission's id, so the receipt comes from the stored submission, and a
  // submission that is gone means no failure.
  const auto result = QIV_TRY(general_work_result_settle(tx, submission->receipt));
  const auto state = QIV_TRY(general_state(tx, submission->receipt, result));
  std::string fallback;
  switch (state) {
    case GeneralWorkState::completed:
      // A completed turn still counts as failed when it left nothing behind. An answer of two
      // spaces with no outputs gives "No result was saved", while the same answer with one output
      // is a success.
      if (result && (!blank(result->answer) || !result->outputs.empty())) return std::nullopt;
      fallback = "No result was saved";
      break;
    // Both states share the fallback text, but the interrupted flag set below is true for the
    // second alone.
    case GeneralWorkState::failed:
    case GeneralWorkState::interrupted:
      fallback = "The conversation was interrupted";
      break;
    default:
      // A turn in any other state, such as pending, has no failure to report yet.
      return std::nullopt;
  }
  // A missing result is written as null, so a result that arrives later changes the digest and
  // reopens a failure marked without it.
  const Json value = Json::array({rec::write_value(state), result ? result->write_json() : Json(nullptr)});
  std::string error = result && result->error ? *result->error : std::move(fallback);
  return failure_of(ref, value, std::move(error), state == GeneralWorkState::interrupted);
}

// Compares the written forms, so two references are the same when they would be stored alike.
bool same_run(const WorkRunRef& a, const WorkRunRef& b) { return rec::write_value(a) == rec::write_value(b); }

// The latest root submission: by sequence, created_ms, then id; of equals
// the later listed.
const Submission* latest_root(const std::vector<Submission>& submissions) {
  // The result points into the caller's vector, so it must be used before that vector is changed
  // or its receipts are moved out. It is null when there are no submissions or each has a parent.
  const Submission* latest = nullptr;
  for (const auto& s : submissions) {
    if (s.receipt.parent) continue;
    if (!latest || std::tie(s.receipt.sequence, s.receipt.created_ms, s.receipt.id) >=
                       std::tie(latest->receipt.sequence, latest->receipt.created_ms, latest->receipt.id)) {
      latest = &s;
    }
  }
  return latest;
}

std::expected<std::vector<TaskRecord>, OrchError> tasks_by_field(store::StoreTxn& tx, std::string_view field,
                                                                  std::string_view id) {
  std::vector<TaskRecord> tasks;
  for (const auto& row : QIV_TRY(orch_store(store::store_tx_records_by_field(tx, kTaskRecordKind, field, id)))) {
    // One row that cannot be read as a task fails the whole call instead of being skipped.
    tasks.push_back(QIV_TRY(read_record_as<TaskRecord>(row)));
  }
  return tasks;
}

// The item's own tasks, those naming it, and every task delegated from
// them at any depth; ids named but not stored go to `missing`.
std::expected<void, OrchError> gather_tasks(store::StoreTxn& tx, const WorkItem& item, WorkItemDetail& detail) {
  // Walks the tree with an explicit stack, so deep delegation costs no call depth. Ids come from
  // the item's list and from tasks naming the item, and may repeat.
  std::vector<std::string> stack = item.tasks;
  for (auto& task : QIV_TRY(tasks_by_field(tx, "item", item.id))) stack.push_back(std::move(task.id));
  std::set<std::string> taken;
  while (!stack.empty()) {
    std::string id = std::move(stack.back());
    stack.pop_back();
    // Drops ids already handled. A task both listed by the item and naming it is pushed twice but
    // taken once, and a loop of parents ends here instead of running forever.
    if (!taken.insert(id).second) continue;
    auto task = QIV_TRY(stored_record<TaskRecord>(tx, kTaskRecordKind, id));
    if (!task) {
      detail.missing_tasks.push_back(std::move(id));
      // The lookup of children is passed over for a missing id, so tasks delegated from it appear
      // only if another path leads to them.
      continue;
    }
    for (auto& child : QIV_TRY(tasks_by_field(tx, "parent", id))) stack.push_back(std::move(child.id));
    detail.tasks.push_back(std::move(*task));
  }
  // The stack yields tasks in no useful order, so the order promised to readers is made here.
  std::ranges::stable_sort(detail.tasks, [](const TaskRecord& a, const TaskRecord& b) {
    return std::tie(a.created_ms, a.id) < std::tie(b.created_ms, b.id);
  });
  return {};
}

// Looks among the tasks already gathered, so gather_tasks must have run first; a missing task is
// not cancellable.
bool cancellable_task(const std::vector<TaskRecord>& tasks, const std::string& id) {
  const auto task = std::ranges::find(tasks, id, &TaskRecord::id);
  return task != tasks.end() && task_not_started(*task);
}

}  // namespace

Json text_json_or_null(const std::optional<std::string>& text) { return text ? Json(*text) : Json(nullptr); }

bool task_not_started(const TaskRecord& task) {
  return is_unfinished(task.state) && !task.started_ms && !task.execution_owner;
}

std::expected<std::optional<WorkFailure>, OrchError> work_run_failure(store::StoreTxn& tx, const WorkRunRef& run) {
  return std::visit(
      [&](const auto& ref) -> std::expected<std::optional<WorkFailure>, OrchError> {
        using R = std::decay_t<decltype(ref)>;
        if constexpr (std::is_same_v<R, AutomationRunRef>) {
          return automation_failure(tx, ref);
        } else if constexpr (std::is_same_v<R, TaskRunRef>) {
          return task_failure(tx, ref);
        } else {
          // Takes whatever alternative the branches above leave, so a new kind of run needs a
          // branch of its own before this one.
          return general_failure(tx, ref);
        }
      },
      static_cast<const WorkRunRef::variant&>(run));
}

std::expected<std::vector<WorkFailure>, OrchError> work_item_failures(store::StoreTxn& tx, std::string_view user,
                                                                      const WorkItem& item,
                                                                      const std::vector<TaskRecord>& tasks,
                                                                      const std::vector<WorkReceipt>& general) {
  std::vector<WorkRunRef> runs;
  for (const auto& task : tasks) {
    // A task that belongs to an automation run gets no entry of its own.
    if (!task.run) runs.emplace_back(TaskRunRef{task.id});
  }
  for (const auto& receipt : general) runs.emplace_back(GeneralRunRef{receipt.id});
  if (item.run) runs.emplace_back(AutomationRunRef{*item.run});
  std::vector<WorkFailure> failures;
  for (const auto& run : runs) {
    auto failure = QIV_TRY(work_run_failure(tx, run));
    if (!failure) continue;
    // The key is built from person, item and run, so settling a failure for one person leaves it
    // open for others.
    const auto key = work_resolution_key(user, item.id, failure->run);
    if (const auto mark = QIV_TRY(stored_record<WorkResolution>(tx, kWorkResolutionKind, key))) {
      // The stored mark is compared field by field, not trusted because its key was found. If the
      // person settled digest A and the run now has digest B, the mark is found but the failure
      // stays unresolved.
      failure->resolved = mark->work == item.id && mark->user == user && same_run(mark->run, failure->run) &&
                          mark->digest == failure->digest;
    }
    failures.push_back(std::move(*failure));
  }
  return failures;
}

std::expected<std::vector<Submission>, OrchError> work_submissions(store::StoreTxn& tx, std::string_view work) {
  // The rows of this index are decoded as Submission below, so the build must stop if the index is
  // ever set on another kind of record.
  static_assert(kSubmissionKind == std::string_view(store::kSubmissionsByWork.kind));
  std::vector<Submission> submissions;
  for (const auto& row : QIV_TRY(orch_store(store::store_tx_records_indexed(tx, store::kSubmissionsByWork, work)))) {
    submissions.push_back(QIV_TRY(read_record_as<Submission>(row)));
  }
  return submissions;
}

std::expected<WorkItemDetail, OrchError> work_item_detail(store::StoreTxn& tx, WorkItem item, std::string_view user) {
  WorkItemDetail detail;
  const std::vector<Submission> submissions = QIV_TRY(work_submissions(tx, item.id));
  // The cancellable check and the failures below both read detail.tasks, so the tree has to be
  // gathered before them.
  QIV_TRY(gather_tasks(tx, item, detail));
  if (item.conversation) {
    // Set when the item names a conversation the store does not have; an item without one leaves
    // the flag false.
    detail.conversation_missing = !QIV_TRY(orch_store(store::store_tx_session_get_scoped(tx, *item.conversation)));
  }
  std::set<std::string> origins;
  for (const auto& s : submissions) origins.insert(s.receipt.origin);
  detail.origins.assign(origins.begin(), origins.end());

  if (const Submission* root = latest_root(submissions)) {
    detail.target = root->target;
    // The latest root submission can be cancelled in one of two ways: its turn is still pending,
    // or, having no turn, its task has not started. A submission with neither offers no
    // cancellation.
    if (root->receipt.turn) {
      if (QIV_TRY(general_work_result_record(tx, root->receipt)) == GeneralWorkState::pending) {
        detail.cancellable_receipt = root->receipt.id;
      }
    } else if (root->receipt.task && cancellable_task(detail.tasks, *root->receipt.task)) {
      detail.cancellable_receipt = root->receipt.id;
    }
  }
  for (const auto& s : submissions) {
    // Submissions without a turn are left out, which is what lets the sort below dereference
    // `turn`.
    if (!s.receipt.turn) continue;
    auto result = QIV_TRY(general_work_result_settle(tx, s.receipt));
    const auto state = QIV_TRY(general_state(tx, s.receipt, result));
    detail.general_runs.push_back(GeneralRun{s.receipt, std::move(result), state});
  }
  std::ranges::stable_sort(detail.general_runs, [](const GeneralRun& a, const GeneralRun& b) {
    return std::tie(*a.receipt.turn, a.receipt.created_ms) < std::tie(*b.receipt.turn, b.receipt.created_ms);
  });
  std::vector<WorkReceipt> general;
  for (const auto& run : detail.general_runs) general.push_back(run.receipt);
  detail.failures = QIV_TRY(work_item_failures(tx, user, item, detail.tasks, general));

  if (item.run) {
    auto run = QIV_TRY(stored_record<Run>(tx, kRunKind, *item.run));
    // A missing automation run refuses the whole detail, whereas missing tasks are merely listed.
    if (!run) return std::unexpected(orch_refusal("the automation execution is missing"));
    // The report post is stored under the run's own id; without one the delivery error stays
    // empty.
    if (const auto post = QIV_TRY(stored_record<ReportDelivery>(tx, kReportPostKind, run->id))) {
      detail.delivery_error = post->error;
    }
    detail.run = std::move(*run);
  }
  // Comes last because it moves the receipts out of `submissions`, which `root` points into. The
  // target is filed first, while the receipt still holds its id.
  for (auto& s : submissions) {
    detail.targets.insert_or_assign(s.receipt.id, s.target);
    detail.receipts.push_back(std::move(s.receipt));
  }
  detail.item = std::move(item);
  return detail;
}

std::expected<std::optional<WorkItemDetail>, OrchError> read_work_item(Orchestrator& orch, std::string_view user,
                                                                       std::string_view id) {
  QIV_TRY(check_reader(user));
  return store::store_guarded_txn(
      orch.store(), orch.project_id(),
      [&](store::StoreTxn& tx) -> std::expected<std::optional<WorkItemDetail>, OrchError> {
        auto item = QIV_TRY(stored_record<WorkItem>(tx, kWorkItemKind, id));
        if (!item) return std::nullopt;
        return QIV_TRY(work_item_detail(tx, std::move(*item), user));
      });
}

std::expected<WorkItemPage, OrchError> work_items_page(Orchestrator& orch, std::string_view user, bool archived,
                                                       std::optional<std::string> cursor, std::uint64_t limit) {
  QIV_TRY(check_reader(user));
  // A limit of 0 becomes 1 and a limit of 500 becomes 100.
  limit = std::clamp<std::uint64_t>(limit, 1, kWorkPageMost);
  return store::store_guarded_txn(
      orch.store(), orch.project_id(), [&](store::StoreTxn& tx) -> std::expected<WorkItemPage, OrchError> {
        std::vector<std::pair<WorkItem, std::string>> kept;  // each with its cursor
        for (;;) {
          // Rows are read in full batches whatever the limit, because the archive filter runs
          // afterwards and may drop many of them.
          const auto rows = QIV_TRY(orch_store(store::store_tx_records_page_desc(
              tx, kWorkItemKind, "updated_ms", cursor ? std::optional<std::string_view>(*cursor) : std::nullopt,
              kWorkPageMost, std::nullopt)));
          for (const auto& row : rows) {
            auto item = QIV_TRY(read_record_as<WorkItem>(row));
            // Taken for each row, dropped ones too, so that the next batch goes on after the last
            // row looked at. It must be built before the item is moved into `kept`.
            cursor = print_json(Json::array({item.updated_ms, item.id}));
            if ((std::ranges::find(item.archived_by, user) != item.archived_by.end()) != archived) continue;
            kept.emplace_back(std::move(item), *cursor);
            // One item beyond the limit is collected, purely to learn that another page exists.
            if (kept.size() > limit) break;
          }
          // A batch shorter than asked for means the list has ended.
          if (rows.size() < kWorkPageMost || kept.size() > limit) break;
        }
        WorkItemPage page;
        if (kept.size() > limit) {
          // With a limit of 2 and three matches, the third is cut and `next` is the second's
          // cursor, so the following page begins with the third. With two matches or fewer `next`
          // stays empty.
          kept.resize(limit);
          page.next = kept.back().second;
        }
        // Details are loaded after the cut, so the extra item costs no further reads.
        for (auto& [item, at] : kept) page.items.push_back(QIV_TRY(work_item_detail(tx, std::move(item), user)));
        return page;
      });
}

}  // namespace qiv::orchestrate
