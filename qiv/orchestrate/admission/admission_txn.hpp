// The body of the one guarded transaction a work request is admitted in:
// replay, the agent and dependencies rechecked, the work item and its
// board, the conversation and its execution project, the General turn slot
// or the agent's task (with a schedule's checks and updates), the receipt
// sequence, the work item and the stored submission.
//
// Busy (the work is already in hand) is answered after the body rolled back
// everything it wrote, like a refusal: a retry adds no conversation,
// execution project or board.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "qiv/core/records/artifact.hpp"
#include "qiv/orchestrate/records/work_submission.hpp"
#include "qiv/orchestrate/records/agent_record.hpp"
#include "qiv/orchestrate/records/board.hpp"
#include "qiv/orchestrate/records/orch_error.hpp"
#include "qiv/orchestrate/records/rules.hpp"
#include "qiv/orchestrate/records/submission.hpp"
#include "qiv/orchestrate/records/task_image.hpp"
#include "qiv/orchestrate/records/task_record.hpp"
#include "qiv/orchestrate/records/work_item.hpp"
#include "qiv/store/store.hpp"

namespace qiv::orchestrate {

// What the checks and preparation hand to the transaction.
struct PreparedSubmission {
  std::string key;     // the submission key
  std::string digest;  // the request digest
  std::string project;  // the orchestrator's project: the transaction's scope
  std::optional<ScheduleOccurrence> schedule;
  std::optional<AgentRecord> agent;  // none: the General agent
  TaskSpec spec;
  WorkTarget target;
  std::optional<std::string> selected;
  std::string model;  // the model spec the work conversation's lane opened with
  std::vector<TaskImage> images;
  std::vector<Artifact> artifacts;
  std::vector<RuleBinding> rules;  // pinned to the versions found
  std::string origin;
  std::string request_key;

  SubmissionOriginKind kind() const { return schedule ? schedule->kind : SubmissionOriginKind::work; }
};

struct AdmissionOutcome {
  Submission submission;
  std::optional<WorkItem> work;
  std::optional<Board> board;  // made by this admission
  bool fresh = false;          // false: the key was stored already (replay)
  std::optional<TaskRecord> task;
};

// Runs the whole admission in one guarded transaction of the store; none
// when the work is busy (nothing was written). `now_ms` is the clock.
[[nodiscard]] std::expected<std::optional<AdmissionOutcome>, OrchError> admission_run(
    store::Store& store, const PreparedSubmission& prepared, const std::function<std::uint64_t()>& now_ms);

// The replay rule: for a request not made by a schedule, a stored
// submission under the key must be of the same project and digest.
[[nodiscard]] std::expected<void, OrchError> submission_replay_check(const Submission& stored,
                                                                     SubmissionOriginKind kind,
                                                                     std::string_view project,
                                                                     std::string_view digest);

}  // namespace qiv::orchestrate
