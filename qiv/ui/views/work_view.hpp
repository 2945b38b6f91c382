// WorkView: one work item as the person sees it, derived each time from the
// item's records (its WorkBundle) and the approvals waiting in the host. The
// state is not stored: it comes from the item's tasks, General turns,
// automation run, failures and questions.
//
//   Json view = build_work_view(bundle, approvals);   // 24 keys, always
//   std::optional<std::string> kept = work_item_result_text(bundle);
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "qiv/core/json.hpp"
#include "qiv/core/record.hpp"
#include "qiv/orchestrate/records/automation_run.hpp"
#include "qiv/orchestrate/records/general_work.hpp"
#include "qiv/orchestrate/records/task_record.hpp"
#include "qiv/orchestrate/records/work.hpp"
#include "qiv/orchestrate/records/work_item.hpp"
#include "qiv/runtime/engine/approvals.hpp"

namespace qiv::ui {

inline constexpr std::size_t kWorkSummaryChars = 600;
inline constexpr std::size_t kWorkErrorChars = 500;

// One recorded failure of an execution of a work item.
using WorkFailure = orchestrate::WorkFailure;

// A General turn of the item, with its result once it ended.
struct GeneralTurnRecord {
  std::string receipt;
  std::string conversation;
  orchestrate::GeneralWorkState state = orchestrate::GeneralWorkState::pending;
  std::optional<orchestrate::GeneralWorkResult> result;
};

// What the orchestrator's work-item reads give for one item.
struct WorkBundle {
  orchestrate::WorkItem item;
  orchestrate::WorkTarget target;
  std::vector<orchestrate::TaskRecord> tasks;
  std::vector<GeneralTurnRecord> turns;
  std::vector<orchestrate::WorkReceipt> receipts;
  std::optional<orchestrate::Run> run;
  std::vector<WorkFailure> failures;
  std::optional<std::string> delivery_error;
  std::optional<std::string> start_receipt;
  std::vector<std::string> unreadable;  // records that could not be read
  bool conversation_missing = false;
};

// A host approval waiting for the person, as copied under the approval lock.
struct PendingApprovalEntry {
  std::uint64_t id = 0;
  std::optional<std::string> session;
  runtime::ApprovalRequest request;
  std::string title;
  std::string line;
};

enum class WorkViewState : std::uint8_t {
  attention, in_progress, waiting, completed, resolved, failed, cancelled, interrupted
};

std::string_view work_state_label(WorkViewState state);

Json build_work_view(const WorkBundle& bundle, const std::vector<PendingApprovalEntry>& approvals);

// The item's result text, unclipped; none when there is none.
std::optional<std::string> work_item_result_text(const WorkBundle& bundle);

}  // namespace qiv::ui

template <>
struct qiv::rec::EnumForm<qiv::ui::WorkViewState> {
  static constexpr std::string_view names[] = {"attention", "in_progress", "waiting", "completed",
                                               "resolved",  "failed",      "cancelled", "interrupted"};
};
