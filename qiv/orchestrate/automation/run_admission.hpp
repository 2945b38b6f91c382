// The one way a run of an automation comes into being, whatever started it:
// the run id follows from project, automation and origin, so the same start
// always lands on the same run; the admission transaction refuses, answers
// the stored run of a repeated start, or creates the run with its work item
// and conversations. Admission does not drive the run.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "qiv/orchestrate/automation/execution_admission.hpp"
#include "qiv/orchestrate/records/activation.hpp"
#include "qiv/orchestrate/records/automation_run.hpp"
#include "qiv/orchestrate/records/orch_error.hpp"
#include "qiv/orchestrate/records/schedule.hpp"
#include "qiv/orchestrate/records/stored_runs.hpp"
#include "qiv/store/store.hpp"

namespace qiv::orchestrate {

class Orchestrator;
struct ScheduleDispatchServices;

struct PreparedStart {
  RunOrigin origin;
  std::string automation;
  std::uint64_t revision = 0;  // the revision the run executes
  std::map<std::string, InputValue> inputs;
  PreparedActivation prepared;  // the frozen authority and the agents it observed
  std::optional<std::uint64_t> timer_ms;                  // a schedule's occurrence
  std::optional<VerifiedConnection> verified_connection;  // a webhook delivery
};

struct AdmittedRun {
  Run run;
  bool work_created = false;
};

// Under the work writes and the emit lock: the transaction, which logs the
// events `work` (a new item) and `automation` in its own commit, then the
// maps (schedule, board and work item replaced by id), then the events sent.
[[nodiscard]] std::expected<AdmittedRun, OrchError> admit_run(Orchestrator& orch, const PreparedStart& start);

// A due slot of an automation schedule cleared to run: its run admitted under
// the stored activation, with no inputs; the run's id.
[[nodiscard]] std::expected<std::string, OrchError> admit_scheduled_automation_run(
    Orchestrator& orch, const ScheduleRecord& schedule, const PreparedActivation& activation, std::uint64_t now_ms);

// Run now of an automation schedule under a request key: the run the same key
// started, or a new run admitted under the automation's active activation;
// the run's id.
[[nodiscard]] std::expected<std::string, OrchError> admit_schedule_manual_run(Orchestrator& orch,
                                                                            const std::string& schedule,
                                                                            const std::string& key);

// The schedule services with the automation side's admissions filled in;
// dispatching an admitted run stays the caller's.
void with_automation_admission(ScheduleDispatchServices& services);

}  // namespace qiv::orchestrate
