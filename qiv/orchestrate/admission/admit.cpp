// Admitting a request for work: key, digest and replay; the checks and
// preparation outside any lock; the transaction, then taking its records
// into memory and publishing them.
#include <algorithm>
#include <cctype>
#include <utility>
#include <vector>

#include "qiv/core/digest.hpp"
#include "qiv/core/text.hpp"
#include "qiv/orchestrate/admission/admit.hpp"

#include "qiv/orchestrate/admission/admission_txn.hpp"
#include "qiv/orchestrate/admission/request_digest.hpp"
#include "qiv/orchestrate/records/work_submission.hpp"
#include "qiv/orchestrate/execution/agent_programs.hpp"
#include "qiv/orchestrate/execution/task_pictures.hpp"
#include "qiv/orchestrate/records/rule_bindings.hpp"
#include "qiv/orchestrate/records/work.hpp"
#include "qiv/orchestrate/schedules/dispatcher.hpp"
#include "qiv/orchestrate/schedules/operations.hpp"
#include "qiv/orchestrate/state/event.hpp"
#include "qiv/orchestrate/state/orchestrator.hpp"
#include "qiv/orchestrate/state/events.hpp"
#include "qiv/orchestrate/state/general_threads.hpp"
#include "qiv/orchestrate/state/tasks.hpp"
#include "qiv/orchestrate/state/work.hpp"
#include "qiv/store/projects.hpp"
#include "qiv/store/records.hpp"

namespace qiv::orchestrate {

namespace {

// Clips only the text in the creation event; the task record taken into memory is not shortened by
// it.
constexpr std::size_t kEventObjectiveChars = 300;

// True when the spec asks for something that needs a task record to carry it. General work is
// admitted without one, so such a spec is refused for General.
bool has_task_policy(const TaskSpec& spec) {
  return !spec.after.empty() || !spec.rules.empty() || spec.budget || spec.max_attempts || spec.retry_delay_ms ||
         spec.work;
}

}  // namespace

// Gathers what the transaction needs into one PreparedSubmission, so that slow steps such as
// opening a model lane happen before it starts. What may change in the meantime, the key and the
// agent, is checked again inside.
std::expected<std::optional<WorkReceipt>, OrchError> admit_work_submission(Orchestrator& orch, WorkSubmission request,
                                                                         std::stop_token stop) {
  PreparedSubmission p;
  // Key and digest are taken from the request while it is whole, before its parts are moved away.
  // The key says which request this is, and the digest whether its content is the same.
  p.key = QIV_TRY(submission_key(orch.project_id(), request.origin, request.request));
  p.digest = QIV_TRY(request_digest(request.target, request.spec, request.receipt));
  p.project = orch.project_id();
  p.schedule = std::move(request.schedule);

  // A repeated request ends here with its stored receipt, without probing a model or publishing
  // anything.
  if (auto stored = QIV_TRY(orch_store(store::store_record_get(orch.store(), kSubmissionKind, p.key)))) {
    auto submission = QIV_TRY(orch_read(Submission::from_value(*stored)));
    QIV_TRY(submission_replay_check(submission, p.kind(), p.project, p.digest));
    return std::move(submission.receipt);
  }

  // A reference into `request`, usable only until the spec is moved into `p` further down.
  const TaskSpec& spec = request.spec;
  if (trim_unicode_whitespace(spec.objective).empty()) {
    return std::unexpected(orch_refusal("a task needs an objective"));
  }
  if (p.schedule && !spec.images.empty()) return std::unexpected(orch_refusal("a schedule cannot carry pictures"));

  std::optional<std::string> model;
  // Pictures are checked against the agent's own scope when there is an agent, and against the
  // project for General.
  std::string scope = orch.project_id();
  if (const auto* agent = std::get_if<AgentTarget>(&request.target)) {
    auto value = QIV_TRY(
        orch_store(store::store_record_get(orch.store(), "orch_agent", orch.project_id() + "/" + agent->name)));
    if (!value) return std::unexpected(unknown_agent_error(agent->name));
    auto record = QIV_TRY(orch_read(AgentRecord::read_json(*value)));
    if (record.state == AgentState::terminated) return std::unexpected(agent_terminated_error(agent->name));
    // The program check applies only when the agent names a model; otherwise the choice is left to
    // the lane opened below.
    if (record.spec.model) QIV_TRY(agent_program_check(orch.programs().get(), *record.spec.model));
    model = record.spec.model;
    scope = record.scope;
    p.agent = std::move(record);
  } else {
    model = std::get<GeneralTarget>(request.target).model;
  }
  // A schedule's pictures were refused above.
  p.images = QIV_TRY(task_images_check(orch.store(), spec, true, scope));
  if (!p.agent && has_task_policy(spec)) {
    return std::unexpected(orch_refusal("General accepts conversation messages; task policies require an agent"));
  }

  if (!orch.capacity()) return std::unexpected(orch_runtime_error("no model source to open the work conversation"));
  // The lane is only probed for the model it opens with; it is not kept.
  const auto lane = orch.project_id() + "/work/" + p.key;
  // The lane reports the model it really opened with, so the receipt and a new conversation record
  // a definite model even when the request named none. The lane's name contains the submission
  // key, which keeps probes for different requests apart.
  p.model = QIV_TRY(orch.capacity()->lane_open(lane, model, stop)).spec;
  orch.capacity()->lane_close(lane);

  auto names = QIV_TRY(admission_artifact_names(spec));
  for (const auto& name : names) {
    // A blank name is refused before the lookup, with the same answer as a name that is not found.
    if (trim_unicode_whitespace(name).empty()) {
      return std::unexpected(orch_refusal("no artifact `" + name + "` to pass on"));
    }
    // Names are resolved to artifact records now, and the task made in the transaction refers to
    // them by id.
    auto found = QIV_TRY(orch_store(store::store_artifact_find(orch.store(), orch.project_id(), name)));
    if (!found) return std::unexpected(orch_refusal("no artifact `" + name + "` to pass on"));
    p.artifacts.push_back(std::move(*found));
  }
  for (const auto& binding : spec.rules) {
    auto set = QIV_TRY(store_load_rule_set(orch.store(), binding.ruleset, binding.version));
    if (!set) return std::unexpected(orch_refusal("no rule set `" + binding.ruleset + "`"));
    // Binds the version that was actually loaded, not the one asked for, so the submission stores
    // a definite version.
    p.rules.push_back(RuleBinding{binding.ruleset, set->version, binding.scope});
  }
  // Only schedule runs may report into another conversation. For a work request the transaction
  // compares report_to with the conversation it settles on.
  if (p.schedule && spec.report_to) QIV_TRY(check_result_conversation(orch, *spec.report_to));
  // The last use of `spec` is above this line; from here on the request's parts belong to `p`,
  // which outlives the transaction.
  p.spec = std::move(request.spec);
  p.target = std::move(request.target);
  p.selected = std::move(request.receipt);
  p.origin = std::move(request.origin);
  p.request_key = std::move(request.request);

  // The transaction runs with the state lock released, inside the work
  // writes (state/work.hpp) since it may make a board and an item; its
  // records are taken into memory after it and announced with them.
  auto writing = orch.work().writing();
  auto outcome = QIV_TRY(admission_run(orch.store(), p, [&orch] { return orch.now_ms(); }));
  // Busy is passed on as an empty optional, so a caller can tell it from a refusal and try again
  // later.
  if (!outcome) return std::nullopt;
  // A replay found inside the transaction skips this block: it wrote nothing new, and its outcome
  // carries no board, item or task.
  if (outcome->fresh) {
    // The events are listed board, item, task, so that each one follows the record it depends on:
    // the item sits on the board and the task belongs to the item.
    std::vector<EventKind> entered;
    if (outcome->board) entered.emplace_back(ev::Board{*outcome->board, "user"});
    if (outcome->work) entered.emplace_back(ev::Work{*outcome->work, "user"});
    if (const auto& task = outcome->task) {
      entered.emplace_back(ev::TaskCreated{task->id, task->owner, task->origin, std::nullopt,
                                           clip_trimmed(task->objective, kEventObjectiveChars), task->after});
    }
    // Taken in and announced in one step: whatever acts on the task
    // meanwhile is logged after its creation.
    orch.events().emit_entering(
        [&] {
          // These calls leave the outcome's records in place, and the receipt is still to be taken
          // from it below.
          if (outcome->board) orch.work().put(*outcome->board);
          if (outcome->work) orch.work().put(*outcome->work);
          if (outcome->task) orch.tasks().put(*outcome->task);
        },
        std::move(entered));
  }
  return std::move(outcome->submission.receipt);
}

// For callers that have no separate path for busy work: the empty answer becomes a refusal with
// the busy text.
std::expected<WorkReceipt, OrchError> admit_work(Orchestrator& orch, WorkSubmission request, std::stop_token stop) {
  auto receipt = QIV_TRY(admit_work_submission(orch, std::move(request), std::move(stop)));
  if (!receipt) return std::unexpected(orch_refusal(std::string(kWorkBusyError)));
  return std::move(*receipt);
}

// Passes no schedule, so the submission counts as plain work: reusing a request key with a
// different target or spec is refused, not answered with the earlier receipt.
std::expected<WorkReceipt, OrchError> admit_work_request(Orchestrator& orch, WorkTarget target, TaskSpec spec,
                                                         std::string request_key, std::stop_token stop) {
  return admit_work(orch, WorkSubmission{std::move(target), std::move(spec), std::nullopt, std::string(kManualOrigin),
                                   std::move(request_key), std::nullopt},
                    std::move(stop));
}

// The earlier receipt's id becomes the selected submission. The transaction continues its
// conversation only if it has the same work item and target and no parent.
std::expected<WorkReceipt, OrchError> admit_work_request_continuing(Orchestrator& orch, WorkTarget target,
                                                                    TaskSpec spec, std::string request_key,
                                                                    std::string receipt, std::stop_token stop) {
  return admit_work(orch, WorkSubmission{std::move(target), std::move(spec), std::nullopt, std::string(kManualOrigin),
                                   std::move(request_key), std::move(receipt)},
                    std::move(stop));
}

// Admits the run and then hands its task to the dispatcher. The second step also follows a replay,
// so a run that was stored but not yet taken on is picked up when it is submitted again.
std::expected<std::string, OrchError> admit_scheduled_run(Orchestrator& orch, const ScheduledSubmission& submission) {
  const auto kind = submission.manual ? SubmissionOriginKind::manual : SubmissionOriginKind::scheduled;
  // No earlier receipt is passed, so a newly admitted run gets a conversation of its own.
  WorkSubmission request{AgentTarget{submission.agent}, submission.spec,
                         ScheduleOccurrence{kind, submission.schedule, submission.slot_ms, submission.now_ms,
                                            submission.receipt},
                         "schedule", submission.request, std::nullopt};
  auto receipt = QIV_TRY(admit_work(orch, std::move(request)));
  // Guards the dereference below, since receipts of General work carry a turn instead of a task.
  if (!receipt.task) return std::unexpected(orch_refusal("the scheduled execution has no agent task"));
  QIV_TRY(admit_submission(*orch.upgrade_self(), receipt.id));
  return std::move(*receipt.task);
}

// Connects the dispatcher to the real admission, note and pruning functions. What is not set here
// keeps its default until the caller fills it in.
ScheduleDispatchServices schedule_dispatch_services() {
  ScheduleDispatchServices services;
  services.admit_run = admit_scheduled_run;
  services.post_note = schedule_post_note;
  services.prune_tasks = [](Orchestrator& orch, const std::string& schedule) { prune_schedule_tasks(orch, schedule); };
  return services;
}

}  // namespace qiv::orchestrate
