// The one guarded transaction every start of an automation passes: it hands
// back the run a repeated request already made, refuses with a sentence, or
// creates the run with its work item, its conversations and one execution
// project per step, all in one commit.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include "qiv/core/records/session.hpp"
#include "qiv/orchestrate/records/activation.hpp"
#include "qiv/orchestrate/records/automation_run.hpp"
#include "qiv/orchestrate/records/board.hpp"
#include "qiv/orchestrate/records/orch_error.hpp"
#include "qiv/orchestrate/records/schedule.hpp"
#include "qiv/orchestrate/records/work_item.hpp"

namespace qiv::store {
class StoreTxn;
}

namespace qiv::orchestrate {

struct VerifiedConnection {
  std::string connection;
  std::uint64_t verified_ms = 0;
};

struct ExecutionAdmissionRequest {
  std::string execution_id;
  std::string input_digest;
  RunOrigin origin;
  std::string automation;
  std::uint64_t revision = 0;
  PreparedActivation prepared;
  std::map<std::string, InputValue> inputs;
  std::optional<std::uint64_t> timer_ms;  // schedule occurrences only
  std::optional<VerifiedConnection> verified_connection;  // webhook deliveries only
};

struct ExecutionAdmission {
  Run run;
  std::optional<WorkItem> work_item;  // the three only for a new run
  std::optional<Board> board;
  std::optional<ScheduleRecord> schedule;
};

// The schedules' next slot of a timing after an admitted occurrence: the
// first one after `slot_ms` when that lies after `timer_ms`, else the first
// after `timer_ms`; none for a timing that runs once or has no more.
using AdvanceNext =
    std::function<std::optional<std::uint64_t>(const ScheduleRecord&, std::uint64_t slot_ms, std::uint64_t timer_ms)>;

struct AdmissionContext {
  std::string project;  // the orchestrator's
  std::uint64_t now_ms = 0;
  AdvanceNext advance_next;
};

// The body of the admission's guarded transaction; the caller holds the
// orchestrator's state lock around it.
[[nodiscard]] std::expected<ExecutionAdmission, OrchError> admit_execution(store::StoreTxn& tx,
                                                                         const AdmissionContext& context,
                                                                         const ExecutionAdmissionRequest& request);

// The carry policy of execution conversations.
CarryPolicy execution_carry_policy();

// A refusal because an admission limit was reached (a webhook's open runs or
// its hourly quota): the sentence, with the limit it met carried as its
// "limit" field. The webhook intake answers these 429 and other refusals 409.
OrchError admission_limit_refusal(std::string sentence, std::uint64_t limit);
// Whether the error is such a refusal.
bool is_admission_limit(const OrchError& error);

}  // namespace qiv::orchestrate
