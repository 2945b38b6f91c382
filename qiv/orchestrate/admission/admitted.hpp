// What a stored submission's task runs on, read back and checked in one
// guarded transaction that only reads: the submission, its task and the
// task's agent (and the task's automation run, checked and dropped).
#pragma once

#include <expected>
#include <string_view>

#include "qiv/orchestrate/records/agent_record.hpp"
#include "qiv/orchestrate/records/orch_error.hpp"
#include "qiv/orchestrate/records/submission.hpp"
#include "qiv/orchestrate/records/task_record.hpp"
#include "qiv/store/store.hpp"

namespace qiv::orchestrate {

struct AdmittedWork {
  Submission submission;
  TaskRecord task;
  AgentRecord agent;
};

// Refusals, in check order: "no work submission with that identity",
// "General runs in its conversation", "no task `<id>`", "no agent named
// `<owner>`", "the selected agent is paused", "agent `<name>` is
// terminated", "the execution is unavailable", "this task is outside the
// current automation step", "the task no longer matches this submission".
[[nodiscard]] std::expected<AdmittedWork, OrchError> load_admission_context(store::Store& store,
                                                                               std::string_view project,
                                                                               std::string_view key,
                                                                               std::string_view owner_token);

}  // namespace qiv::orchestrate
