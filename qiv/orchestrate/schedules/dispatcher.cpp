/*
 * Carries out a dispatch pass: reads the project's schedules from the store, picks those due,
 * refreshes the in-memory state and deals with the slots one by one. Schedules with a target go
 * through the automation transaction and its admission callback, the others through decide_slot
 * and start_schedule_run. Changes to an agent schedule's copy are written by schedule_save, while
 * a successful start is recorded by admission and read back. The end of a run comes in separately
 * through schedule_note_run_end, which edits and saves the record under the schedule lock.
 */
#include "qiv/orchestrate/schedules/dispatcher.hpp"

#include <map>

#include <fmt/format.h>

#include "qiv/core/log.hpp"
#include "qiv/core/text.hpp"
#include "qiv/orchestrate/records/work.hpp"
#include "qiv/orchestrate/state/event.hpp"
#include "qiv/orchestrate/state/opening.hpp"
#include "qiv/runtime/session/results.hpp"
#include "qiv/orchestrate/schedules/automation_occurrence.hpp"
#include "qiv/orchestrate/schedules/dispatch_rules.hpp"
#include "qiv/orchestrate/schedules/next_run.hpp"
#include "qiv/orchestrate/schedules/operations.hpp"
#include "qiv/orchestrate/records/work_submission.hpp"
#include "qiv/orchestrate/schedules/schedule_store.hpp"
#include "qiv/orchestrate/state/events.hpp"
#include "qiv/orchestrate/state/orchestrator.hpp"
#include "qiv/orchestrate/state/schedules.hpp"
#include "qiv/store/guarded_txn.hpp"
#include "qiv/store/txn_ops.hpp"

namespace qiv::orchestrate {
namespace {

std::expected<std::vector<ScheduleRecord>, OrchError> read_schedules(Orchestrator& orch) {
  // Listing the rows and turning them into records share one guarded transaction, and an error in
  // either step fails the whole read.
  return store::store_guarded_txn(orch.store(), orch.project_id(),
                                  [](store::StoreTxn& tx) -> std::expected<std::vector<ScheduleRecord>, OrchError> {
                                    auto rows = QIV_TRY(orch_store(store::store_tx_record_list_scope(tx, kScheduleKind)));
                                    return orch_read(schedule_records_from_values(rows));
                                  });
}

// The facts of one schedule's tasks; none when the schedule left the state.
std::optional<SlotFacts> slot_facts(Orchestrator& orch, const ScheduleRecord& schedule, std::uint64_t slot_ms) {
  auto tasks = orch.schedules().slot_tasks(schedule, slot_ms);
  if (!tasks) return std::nullopt;
  SlotFacts facts;
  if (tasks->last) facts.last = ScheduleLastRun{tasks->last->id, tasks->last->state};
  facts.open = tasks->open;
  facts.slot_task = std::move(tasks->slot_task);
  return facts;
}

void post(Orchestrator& orch, const ScheduleDispatchServices& services, const ScheduleRecord& schedule,
          const std::optional<std::string>& note) {
  // Both the note and the callback are optional; without either, nothing is posted.
  if (note && services.post_note) services.post_note(orch, schedule, *note);
}

// Takes the schedule by value because the rules edit it; the state and the store see none of those
// edits until schedule_save.
void agent_slot(Orchestrator& orch, const ScheduleDispatchServices& services, ScheduleRecord schedule,
                std::uint64_t now_ms, std::vector<std::string>& started) {
  // Taken out first, because decide_slot may clear or advance `next_ms` on this copy.
  const std::uint64_t slot_ms = *schedule.next_ms;
  auto facts = slot_facts(orch, schedule, slot_ms);
  if (!facts) return;
  auto outcome = decide_slot(schedule, *facts, slot_ms, now_ms);
  // A pause has its own branch because it also announces the change as an event; behind, missed
  // and skipped only post their note, if they have one, and save.
  if (outcome.decision == SlotDecision::pause) {
    post(orch, services, schedule, outcome.note);
    orch.events().emit(ev::ScheduleChanged{schedule.id, schedule.agent, schedule.says, true});
    schedule_save(orch, schedule);
    return;
  }
  if (outcome.decision != SlotDecision::start) {
    post(orch, services, schedule, outcome.note);
    schedule_save(orch, schedule);
    return;
  }
  auto task = start_schedule_run(orch, services, schedule, slot_ms, now_ms);
  if (task) {
    // No schedule_save here: admission has recorded the start and start_schedule_run has put the
    // record it read back into the state, so this copy is already out of date.
    started.push_back(std::move(*task));
    return;
  }
  log::warn(kOrchestratorLog, "a scheduled run could not start",
            {{"schedule", schedule.id}, {"error", task.error().message}});
  // The first two failures in a row keep `next_ms` on this slot with a later retry time; the third
  // pauses the schedule and clears it.
  record_failed_start(schedule, slot_ms, now_ms, task.error().message);
  schedule_save(orch, schedule);
}

// A due slot of a schedule owned by an automation.
std::expected<std::optional<std::string>, OrchError> admit_scheduled_automation(
    Orchestrator& orch, const ScheduleDispatchServices& services, const std::string& id, std::uint64_t now_ms) {
  AutomationOccurrence occurrence =
      QIV_TRY(schedule_automation_occurrence_txn(orch.store(), orch.project_id(), id, now_ms));
  // Done before the checks below, so the state receives the record from the transaction even when
  // no run follows.
  orch.schedules().put(occurrence.schedule);
  // An empty result is not an error: this slot has nothing to run, and automation_slot ends
  // without logging.
  if (!occurrence.activation) return std::nullopt;
  if (!occurrence.schedule.target) return std::unexpected(orch_refusal("the scheduled automation changed"));
  if (!occurrence.schedule.next_ms) return std::unexpected(orch_refusal("the schedule occurrence changed"));
  if (!services.admit_automation_run) {
    return std::unexpected(orch_refusal("scheduled automation runs cannot be admitted here"));
  }
  return services.admit_automation_run(orch, occurrence.schedule, *occurrence.activation, now_ms);
}

void automation_slot(Orchestrator& orch, const ScheduleDispatchServices& services, const ScheduleRecord& schedule,
                     std::uint64_t now_ms, std::vector<std::string>& started) {
  auto run = admit_scheduled_automation(orch, services, schedule.id, now_ms);
  if (!run) {
    log::error(kOrchestratorLog, "could not admit scheduled automation",
               {{"schedule", schedule.id}, {"error", run.error().message}});
    return;
  }
  // The result has two layers: the outer one holds an error, the inner one is empty when no run
  // was admitted. Only past both checks is `**run` an id.
  if (!*run) return;
  // Without this callback an admitted run is listed as started straight away. With it, a run that
  // could not be dispatched is logged and left out of the list.
  if (services.settle_automation_run) {
    if (auto settled = services.settle_automation_run(orch, **run); !settled) {
      log::error(kOrchestratorLog, "could not dispatch admitted automation",
                 {{"run", **run}, {"error", settled.error().message}});
      return;
    }
  }
  started.push_back(std::move(**run));
}

}  // namespace

void schedule_post_note(Orchestrator& orch, const ScheduleRecord& schedule, const std::string& text) {
  if (!schedule.task.report_to) return;
  runtime::session::ResultToDeliver note{schedule.agent, clip_trimmed(schedule.task.objective, 80), text, std::nullopt,
                                         true};
  auto published = runtime::session::session_result_publish(orch.store(), *schedule.task.report_to, note);
  // The event below is emitted only once the note has been published, so listeners do not hear of
  // a post that failed to reach the conversation.
  if (!published) {
    log::warn(kOrchestratorLog, "could not post into the chat: " + published.error().message(),
              {{"schedule", schedule.id}});
    return;
  }
  Post post;
  post.from = note.from;
  post.title = note.title;
  post.text = note.text;
  post.at = Timestamp::now();
  orch.events().emit(ev::Posted{*schedule.task.report_to, schedule.last_task.value_or(""), std::move(post)});
}

std::expected<std::string, OrchError> start_schedule_run(Orchestrator& orch, const ScheduleDispatchServices& services,
                                                         const ScheduleRecord& schedule, std::uint64_t slot_ms,
                                                         std::uint64_t now_ms,
                                                         std::optional<ScheduledSubmission> manual) {
  if (!services.admit_run) return std::unexpected(orch_refusal("scheduled runs cannot be admitted here"));
  // The request key is built from the schedule and the slot, for example
  // "s-00000001/1791190800000", so trying the same slot again gives the same key.
  ScheduledSubmission submission{schedule.agent, scheduled_run_spec(schedule, slot_ms, now_ms),
                                 fmt::format("{}/{}", schedule.id, slot_ms), schedule, slot_ms, now_ms, false,
                                 std::nullopt};
  // Only the request key and the receipt are taken from `manual`; its agent, spec, schedule and
  // times are ignored in favour of the arguments.
  if (manual) {
    submission.manual = true;
    submission.request = std::move(manual->request);
    submission.receipt = std::move(manual->receipt);
  }
  auto task = QIV_TRY(services.admit_run(orch, submission));
  // The caller's record dates from before admission, so it is read again and the state gets the
  // version that includes the start.
  auto reread = QIV_TRY(reload_admitted_schedule(orch.store(), orch.project_id(), schedule));
  orch.schedules().put(std::move(reread));
  if (services.prune_tasks) services.prune_tasks(orch, schedule.id);
  return task;
}

std::vector<std::string> dispatch_due_schedules(Orchestrator& orch, const ScheduleDispatchServices& services,
                                                std::uint64_t now_ms) {
  // Comes before any slot is handled, and a failure here is only logged: the schedules still get
  // their pass.
  if (services.deliver_results) {
    if (auto delivered = services.deliver_results(orch); !delivered) {
      log::error(kOrchestratorLog, "could not recover pending automation result deliveries",
                 {{"error", delivered.error().debug()}});
    }
  }
  auto read = read_schedules(orch);
  // A failed read ends the pass before the state is touched, so the records it already holds stay
  // in place.
  if (!read) {
    log::error(kOrchestratorLog, "could not read schedules before dispatch", {{"error", read.error().debug()}});
    return {};
  }
  if (services.after_read) services.after_read();
  std::map<std::string, ScheduleRecord, std::less<>> read_by_id;
  for (const auto& schedule : *read) read_by_id.insert_or_assign(schedule.id, schedule);
  // `due` has its own copies of the records, which is why `read` can be moved into the state on
  // the next line.
  std::vector<ScheduleRecord> due = due_schedules(read_by_id, now_ms);
  // Must precede the loop: the slot handling looks tasks up through the state, and a schedule not
  // found there is passed over.
  orch.schedules().reload(std::move(*read));
  std::vector<std::string> started;
  for (auto& schedule : due) {
    if (schedule.target) {
      automation_slot(orch, services, schedule, now_ms, started);
      continue;
    }
    agent_slot(orch, services, std::move(schedule), now_ms, started);
  }
  return started;
}

std::function<void(Orchestrator&, std::stop_token)> schedule_dispatch_round(
    std::shared_ptr<const ScheduleDispatchServices> services) {
  // The lambda shares ownership of the services, so they live as long as the hook does. The stop
  // token is not looked at, so a pass that has begun goes through all its due slots.
  return [services = std::move(services)](Orchestrator& orch, std::stop_token) {
    dispatch_due_schedules(orch, *services, orch.now_ms());
  };
}

OpeningHooks with_schedule_dispatch(OpeningHooks hooks, std::shared_ptr<const ScheduleDispatchServices> services) {
  // Replaces any dispatch round the hooks already had.
  hooks.dispatch_round = schedule_dispatch_round(std::move(services));
  return hooks;
}

void schedule_note_run_end(Orchestrator& orch, const ScheduleDispatchServices& services, const TaskRecord& ended,
                           std::stop_token stop) {
  if (!ended.schedule) return;
  // `held` stays in scope until the function returns, so reading, counting and saving happen under
  // one hold of the schedule lock.
  auto held = orch.schedules().lock().acquire(std::move(stop));
  if (!held) return;
  // This is a copy; the count and the pause reach the state only through schedule_save at the end.
  std::optional<ScheduleRecord> schedule = orch.schedules().get(*ended.schedule);
  if (!schedule) return;
  auto account = note_run_end(*schedule, ScheduleLastRun{ended.id, ended.state});
  if (!account.save) return;
  if (account.pause_note) {
    post(orch, services, *schedule, account.pause_note);
    orch.events().emit(ev::ScheduleChanged{schedule->id, schedule->agent, schedule->says, true});
  }
  schedule_save(orch, *schedule);
}

void schedule_save(Orchestrator& orch, const ScheduleRecord& copy) {
  const auto tasks = orch.schedules().tasks_of(copy);
  // A schedule that has left the state is not written, so an old copy cannot bring it back.
  if (!tasks) return;
  const bool last_open = tasks->last && is_unfinished(tasks->last->state);
  // A one-time schedule whose slot was missed has no target, pause, next slot or open run, and is
  // removed. If its last run is still open it is kept, and the save after that run ends decides
  // again.
  const bool kept = copy.target || copy.paused || copy.next_ms || last_open;
  if (kept) {
    auto saved = store_update_schedule_tx(orch.store(), orch.project_id(), copy);
    if (!saved) {
      log::error(kOrchestratorLog, "could not retain schedule change",
                 {{"schedule", copy.id}, {"error", saved.error().message}});
      return;
    }
    // The state takes the record the store returned, not the caller's copy, so the two agree after
    // the save.
    orch.schedules().put(std::move(*saved));
    return;
  }
  // Passes the copy's version along, so the store is told which version of the record the decision
  // to remove was based on.
  auto removed = store_remove_finished_schedule_tx(orch.store(), orch.project_id(), copy.id, copy.target, copy.version);
  if (!removed) {
    log::error(kOrchestratorLog, "could not remove completed schedule",
               {{"schedule", copy.id}, {"error", removed.error().message}});
    return;
  }
  // Erased only after the store has removed it; when removal fails, the state goes on holding the
  // schedule.
  orch.schedules().erase(copy.id);
}

}  // namespace qiv::orchestrate
