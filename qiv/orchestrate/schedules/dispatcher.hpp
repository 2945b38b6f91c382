// The schedule dispatcher's pass over one project, and the saving of a
// schedule's copy after a change.
//
// A pass reads every stored schedule, swaps them into the state, and deals
// with each due slot by the dispatch rules: an agent schedule's run goes to
// admission, an automation schedule's slot to the automation side. Nothing
// in a pass fails it: failures are logged and the next schedule comes.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "qiv/orchestrate/records/activation.hpp"
#include "qiv/orchestrate/records/orch_error.hpp"
#include "qiv/orchestrate/records/schedule.hpp"
#include "qiv/orchestrate/records/task_record.hpp"
#include "qiv/orchestrate/records/task_spec.hpp"

namespace qiv::orchestrate {

class Orchestrator;
struct OpeningHooks;

// A run of an agent schedule, as admission takes it.
struct ScheduledSubmission {
  std::string agent;
  TaskSpec spec;
  std::string request;  // "<schedule id>/<slot ms>", or a manual run's key
  ScheduleRecord schedule;
  std::uint64_t slot_ms = 0;
  std::uint64_t now_ms = 0;
  bool manual = false;                  // run now, not a dispatched slot
  std::optional<std::string> receipt;   // run now's request text: admission stores its receipt
};

// What a pass uses of the parts around it.
struct ScheduleDispatchServices {
  // Delivers the pending automation results whose time has come.
  std::function<std::expected<void, OrchError>(Orchestrator&)> deliver_results;
  // Admits a run (checking the schedule again in its own transaction and
  // recording the start on it) and takes the task on; the task's id.
  std::function<std::expected<std::string, OrchError>(Orchestrator&, const ScheduledSubmission&)> admit_run;
  // Admits a run of the automation for a slot cleared to run (binding the
  // activation's inputs, recording the start on the schedule); the run's id.
  std::function<std::expected<std::string, OrchError>(Orchestrator&, const ScheduleRecord&,
                                                      const PreparedActivation&, std::uint64_t now_ms)>
      admit_automation_run;
  // Admits a run-now of the automation under the request key, or answers
  // the run the same key already started; the run's id.
  std::function<std::expected<std::string, OrchError>(Orchestrator&, const std::string& schedule,
                                                      const std::string& key)>
      admit_automation_manual_run;
  // Dispatches an admitted automation run.
  std::function<std::expected<void, OrchError>(Orchestrator&, const std::string& run)> settle_automation_run;
  // Posts a note into the schedule's report conversation.
  std::function<void(Orchestrator&, const ScheduleRecord&, const std::string& text)> post_note;
  // Prunes the schedule's old finished tasks.
  std::function<void(Orchestrator&, const std::string& schedule)> prune_tasks;
  // Runs between reading the store and swapping the records in (tests).
  std::function<void()> after_read;
  // Told where a run-now of an agent schedule is (tests): "waits" when
  // another run-now of the schedule holds it up, "counted" between the count
  // of its open runs and the admission.
  std::function<void(std::string_view step)> run_now_step;
};

// Posts a note into the conversation the schedule's task reports to, as the
// schedule's agent, titled with its objective; dropped when it reports
// nowhere. A failure is logged.
void schedule_post_note(Orchestrator& orch, const ScheduleRecord& schedule, const std::string& text);

// Starts a run of the agent schedule for the slot: its task submitted,
// admitted and taken on, the record read again, old runs pruned. `receipt`
// marks run now (the request text, when given, gets a receipt); the task's
// id.
[[nodiscard]] std::expected<std::string, OrchError> start_schedule_run(
    Orchestrator& orch, const ScheduleDispatchServices& services, const ScheduleRecord& schedule,
    std::uint64_t slot_ms, std::uint64_t now_ms, std::optional<ScheduledSubmission> manual = std::nullopt);

// One pass at `now_ms`; the ids of the tasks and automation runs started.
std::vector<std::string> dispatch_due_schedules(Orchestrator& orch, const ScheduleDispatchServices& services,
                                                std::uint64_t now_ms);

// The dispatcher round of the opening hooks: one pass at the orchestrator's
// clock.
std::function<void(Orchestrator&, std::stop_token)> schedule_dispatch_round(
    std::shared_ptr<const ScheduleDispatchServices> services);

// The opening's hooks with the dispatcher's round added: its first pass at
// opening, then one every 20 seconds, holding the orchestrator only by a
// weak reference between passes.
OpeningHooks with_schedule_dispatch(OpeningHooks hooks, std::shared_ptr<const ScheduleDispatchServices> services);

// Records the end of a scheduled task on its schedule, when it is the
// schedule's last run: counted once, paused after the third failure in a row
// (with its note and event), then saved. Takes the schedule lock, then the
// state lock; a stop while waiting for the schedule lock leaves it uncounted
// (the dispatcher's next pass counts it).
void schedule_note_run_end(Orchestrator& orch, const ScheduleDispatchServices& services, const TaskRecord& ended,
                           std::stop_token stop = {});

// Stores the caller's copy of a schedule while the state still holds it: kept
// (saved over the version it was taken from) while it may still run or its
// last run is open, else removed as finished. Failures are logged.
void schedule_save(Orchestrator& orch, const ScheduleRecord& copy);

}  // namespace qiv::orchestrate
