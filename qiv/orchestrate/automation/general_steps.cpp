/*
 * Runs an agent step as one model turn in the step's own conversation and makes the result last
 * across restarts. A step first looks for a kept result under its work key; if there is one, the
 * conversation is completed from it and no model runs. Otherwise a model is leased, capacity is
 * taken, earlier calls are settled and the turn runs under a watcher thread. The result record is
 * written before the conversation turn, and recovery relies on that order. The work key ties
 * together the step's calls, its result record and its produced files.
 */
#include "qiv/orchestrate/automation/general_steps.hpp"

#include <algorithm>
#include <set>
#include <thread>
#include <utility>

#include "qiv/core/log.hpp"
#include "qiv/core/records/invocation.hpp"
#include "qiv/orchestrate/automation/authority_gate.hpp"
#include "qiv/orchestrate/automation/automation_agents.hpp"
#include "qiv/orchestrate/automation/authority_services.hpp"
#include "qiv/orchestrate/automation/execution_authority.hpp"
#include "qiv/orchestrate/automation/execution_guard.hpp"
#include "qiv/orchestrate/automation/run_approvals.hpp"
#include "qiv/orchestrate/automation/run_settlement.hpp"
#include "qiv/orchestrate/automation/run_steps.hpp"
#include "qiv/orchestrate/records/orch_refuse.hpp"
#include "qiv/orchestrate/records/stored_runs.hpp"
#include "qiv/orchestrate/state/model_source.hpp"
#include "qiv/orchestrate/execution/step_turn_save.hpp"
#include "qiv/orchestrate/execution/turn_conversation.hpp"
#include "qiv/orchestrate/execution/turn_tools.hpp"
#include "qiv/orchestrate/records/stored_record.hpp"
#include "qiv/orchestrate/state/event.hpp"
#include "qiv/orchestrate/state/orchestrator.hpp"
#include "qiv/orchestrate/state/events.hpp"
#include "qiv/runtime/harness/turn_plan.hpp"
#include "qiv/store/guarded_txn.hpp"
#include "qiv/store/conversations.hpp"
#include "qiv/store/invocations.hpp"
#include "qiv/store/projects.hpp"
#include "qiv/store/txn_ops.hpp"
#include "qiv/orchestrate/execution/capacity.hpp"

namespace qiv::orchestrate {

namespace {

namespace harness = runtime::harness;

constexpr std::string_view kCancelled = "the execution was cancelled";

// Ends the step's turn once the run may no longer go on: its authority
// refuses (the refusal becomes the execution's stop reason), it is gone,
// cancelled or no longer live. Never writes the run.
class StepWatcher {
 public:
  // The orchestrator is captured by reference and must outlive the watcher; the rest is moved into
  // the thread. The thread starts right here, so the watcher is created only once the turn is
  // about to run.
  StepWatcher(Orchestrator& orch, std::shared_ptr<ExecutionAuthority> authority, std::string run,
              std::shared_ptr<runtime::CancelScope> cancel, std::shared_ptr<const Clock> clock,
              std::chrono::milliseconds poll)
      : thread_([&orch, authority = std::move(authority), run = std::move(run), cancel = std::move(cancel),
                 clock = std::move(clock), poll](std::stop_token stop) {
          // The wait comes before the check, so the first look at the run is one poll interval
          // after the start. When the wait returns false the loop ends and the turn is left alone.
          while (clock->sleep_for(poll, stop)) {
            // An effect that could not be confirmed stops the execution's
            // further actions, which the authority refuses, but not the turn:
            // its answer is that effect's message.
            const bool unconfirmed = authority->stop_reason() == kUnconfirmedStop;
            // For an unconfirmed effect the authority is not asked, since its refusal would end
            // the turn; an empty success takes its place. The run is still polled, so a
            // cancellation ends the turn in that state too.
            if (auto verified = unconfirmed ? std::expected<void, OrchError>{} : authority->verify(); !verified) {
              authority->stop(verified.error().message);
            } else if (auto seen = poll_run(orch.store(), orch.project_id(), run);
                       seen && !seen->cancel_requested && run_phase_live(seen->phase)) {
              // This is the one path that keeps watching. A poll that fails falls through and ends
              // the turn, because it cannot show that the run is still live.
              continue;
            }
            // Reached after a refusal, a failed poll, a requested cancel or a phase that is no
            // longer live. The thread returns afterwards, so a watcher cancels its turn at most
            // once.
            stop_execution_tasks(orch, run);
            cancel->cancel();
            return;
          }
        }) {}

 private:
  std::jthread thread_;  // stopped and joined when the turn has ended
};

// Every call of the step that may have run settled before a new turn: a
// call never seen to end stops the step; one that waits for the person is
// asked again and, approved, runs once. The step's calls afterwards.
std::expected<std::vector<Invocation>, OrchError> settle_step_invocations(Orchestrator& orch,
                                                                          ExecutionAuthority& authority,
                                                                          runtime::Engine& engine,
                                                                          std::string_view scope,
                                                                          std::string_view work_key,
                                                                          runtime::Approvals& approvals,
                                                                          runtime::CancelScope& cancel) {
  // Asked before anything is resumed, so that a run which has lost its authority does not carry
  // out an old pending call.
  QIV_TRY(authority.verify());
  auto calls = QIV_TRY(orch_store(store::store_invocations_by_json_field(orch.store(), scope, work_key)));
  for (const auto& call : calls) {
    // A call still marked running here has no recorded end, so whether it took effect is unknown.
    // Starting a new turn could repeat it.
    if (call.status == InvocationStatus::running) {
      return orch_refused("an earlier action has no confirmed result; review it before continuing");
    }
    // Calls with other statuses are already settled and need nothing more.
    if (call.status != InvocationStatus::pending_approval) continue;
    auto resumed = engine.resume_pending(scope, call.id, approvals, cancel.stop_token());
    // Checked before the resume's own error, so that a cancellation during the wait is reported as
    // such and not as a runtime failure.
    if (cancel.is_cancelled()) return orch_refused(std::string(kCancelled));
    if (!resumed) return std::unexpected(orch_runtime_error(resumed.error()));
    if (resumed->status == InvocationStatus::denied) return orch_refused("the reviewed action was declined");
    // Waiting for a person can take long, so the authority is asked again after each resumed call
    // and before the next one.
    QIV_TRY(authority.verify());
  }
  // Read a second time because resuming changed the calls; the first list still holds their old
  // status.
  return orch_store(store::store_invocations_by_json_field(orch.store(), scope, work_key));
}

// The step's conversation, opened; it must be the step's own project's.
std::expected<runtime::session::OpenSession, OrchError> step_conversation(Orchestrator& orch,
                                                                          const StepExecution& step) {
  // Keeps apart a conversation that does not exist, one that cannot be parsed and one that belongs
  // to another project, so that the turn is not written outside the step's scope.
  auto value = QIV_TRY(orch_store(store::store_session_get(orch.store(), step.conversation)));
  if (!value) return orch_refused(std::string(kRunUnavailable));
  auto record = SessionRecord::from_json(*value);
  if (!record) return std::unexpected(orch_json_error(record.error().message));
  if (record->project != step.scope) return orch_refused("the step conversation changed projects");
  auto opened = runtime::session::session_open(orch.store(), std::move(*record));
  if (!opened) return std::unexpected(orch_runtime_error(opened.error()));
  return std::move(*opened);
}

// The turn of a kept result, checked against the conversation: it is the
// conversation's only turn, with the same input and answer.
std::expected<bool, OrchError> conversation_holds(Orchestrator& orch, const SessionRecord& conversation,
                                                  const SavedResult& kept) {
  // False means the result was kept but its turn was not saved yet, and the caller then writes it.
  // True means the two agree, and a conflict is an error.
  if (conversation.turn_count == 0) return false;
  // The conversation lives in the step's own project, an execution project
  // of the orchestrator's.
  auto turn = QIV_TRY(store::store_guarded_txn(orch.store(), orch.project_id(), [&](store::StoreTxn& tx) {
    return orch_store(store::store_tx_execution_turn_get(tx, conversation.id, kept.index));
  }));
  // The conversation counts a turn, but the one at the kept index cannot be found, so there is
  // nothing to compare with.
  if (!turn) return orch_refused(std::string(kRunUnavailable));
  // The pointers stay null when a field is missing or is not a string. The condition below tests
  // them before it reads the text, so its order matters.
  const auto* input = turn->contains("input") && (*turn)["input"].is_string() ? &(*turn)["input"] : nullptr;
  const auto* answer = turn->contains("answer") && (*turn)["answer"].is_string() ? &(*turn)["answer"] : nullptr;
  if (conversation.turn_count != 1 || !input || !answer || input->get<std::string>() != kept.input ||
      answer->get<std::string>() != kept.answer) {
    return orch_refused("the retained step result conflicts with its conversation");
  }
  return true;
}

// The limits of a step's turn: the configured planner, critic and context
// budget, at most kStepTurnMaxSteps rounds, and a short first reply taken
// as it is.
harness::TurnLimits step_turn_limits(const RuntimeAgentSettings& settings) {
  // The smaller number wins: the configured width can lower the rounds of a step but cannot raise
  // them above kStepTurnMaxSteps.
  return harness::TurnLimits{.max_steps = std::min(settings.turn_width, kStepTurnMaxSteps),
                             .context_budget = settings.turn_limit,
                             .planner = settings.planner_default,
                             .critic = settings.critic_default,
                             .changes_preapproved = false,
                             .short_reply_check = false};
}

// The plan of a step's turn: the lease's model for both roles, the run as
// its session, the run's authority and approvals, no rules, skills or
// earlier conversation, and the scope's tools and the runtime's turn tools
// (web, browser: with their own address guards, the run's authority deciding
// which of their actions may run) without "agents." actions, then the run's
// own agents tools in their place.
std::expected<harness::TurnPlan, OrchError> step_turn_plan(Orchestrator& orch, const TaskTurnConfig& config,
                                                           const harness::PermissionCheck& routes, const Run& run,
                                                           const StepExecution& step, const ModelBinding& lease,
                                                           std::shared_ptr<TurnCapacity> capacity,
                                                           std::shared_ptr<ExecutionGuard> guard,
                                                           std::shared_ptr<runtime::Approvals> approvals,
                                                           std::shared_ptr<runtime::CancelScope> cancel,
                                                           std::shared_ptr<runtime::CancelScope> interrupt) {
  // The tools are created under the same owner name that run_agent_step later hands to the release
  // callbacks. Both must build it the same way, or what the tools kept would not be found.
  const std::string owner = step_tool_owner(orch.project_id(), run.id, step.id);
  runtime::AdapterList offered;
  for (const auto& provider : orch.agent_settings().tool_providers) {
    // An empty provider, or one that returns no adapter for this owner, is skipped and does not
    // fail the plan.
    if (auto adapter = provider ? provider(owner) : nullptr) offered.push_back(std::move(adapter));
  }
  harness::TurnPlanRequest request;
  request.aux = lease.fast_client();
  request.main = lease.client;
  request.session_id = run.id;
  request.approvals = std::move(approvals);
  request.authority = std::move(guard);
  request.enforces_permissions = routes;
  request.cancel = std::move(cancel);
  request.interrupt = std::move(interrupt);
  request.limits = step_turn_limits(orch.agent_settings());
  request.tools.base = config.engine;
  request.tools.scope = step.scope;
  request.tools.offered = std::move(offered);
  // The pattern "*" admits every action name, so the narrowing here only concerns the agents
  // tools, which the list in `after` supplies again for this run.
  request.tools.narrow = [](runtime::AdapterList all) {
    const std::vector<std::string> every_action{"*"};
    return adapters_matching_tool_patterns(all, every_action, true);
  };
  // The delegation tools share the turn's capacity object, which is how a turn that waits for its
  // children can give its permits back.
  request.tools.after = {std::make_shared<AutomationAgentTools>(
      DelegationContext{orch.upgrade_self(), run, step.id, std::nullopt, std::move(capacity)})};
  // The key is captured by value, since the callback outlives this expression. It marks the
  // engine's calls with the step's work key, by which settling and output collection look them up.
  request.tools.settings = [work = step_work_key(run.id, step.id)](runtime::EngineSettings& settings) {
    settings.work = work;
  };
  request.tune = config.tune_setup;
  auto plan = harness::turn_plan_make(std::move(request));
  if (!plan) return std::unexpected(orch_runtime_error(plan.error()));
  return std::move(*plan);
}

}  // namespace

// Project p1, run ar-1 and step s-1 give "p1/automation/ar-1/s-1". Opening and releasing the lease
// must use the same key.
std::string step_lease_key(std::string_view project, std::string_view run, std::string_view step) {
  return std::string(project) + "/automation/" + std::string(run) + "/" + std::string(step);
}

// For the same ids this gives "p1/ar-1/s-1", a name of its own beside the lease key.
std::string step_tool_owner(std::string_view project, std::string_view run, std::string_view step) {
  return std::string(project) + "/" + std::string(run) + "/" + std::string(step);
}

// The prompt "Sum up" with the text "Notes" and a file f-1 named a.md of kind text becomes "Sum
// up", a blank line, "Notes", then "art:f-1 a.md (text)" on its own line. The result must be the
// same for the same input, because run_step compares it with the input of a kept result.
std::string general_step_prompt(std::string_view prompt, const Output& bound) {
  std::string out(prompt);
  if (!bound.text.empty()) out += "\n\n" + bound.text;
  for (const auto& file : bound.files) out += "\nart:" + file.id + " " + file.name + " (" + file.kind + ")";
  return out;
}

// Works on the run as stored now and not on the caller's copy, which may be older. A cancellation
// requested in the meantime is therefore seen before the step is marked running.
std::expected<void, OrchError> mark_step_turn_started(Orchestrator& orch, std::string_view run_id,
                                                      std::size_t index) {
  auto automation = QIV_TRY(store::store_guarded_txn(
      orch.store(), orch.project_id(), [&](store::StoreTxn& tx) -> std::expected<std::string, OrchError> {
        Run run = QIV_TRY(owned_run(tx, run_id, orch.owner_id()));
        if (run.cancel_requested) return orch_refused(std::string(kCancelled));
        // The index came from the caller's copy, so it is checked against the steps of the stored
        // run before it is used.
        if (index >= run.steps.size()) return orch_refused(std::string(kRunUnavailable));
        run.steps[index].phase = StepPhase::running;
        QIV_TRY(automation_run_save(tx, run, orch.now_ms()));
        return run.automation;
      }));
  // Sent only after the transaction succeeded; a refusal returns earlier and announces nothing.
  orch.events().emit(ev::Automation{std::move(automation), std::string(run_id)});
  return {};
}

// The result record and the run's output text are written in one transaction, so neither can be
// stored without the other. The value is turned into JSON first, so a failure there leaves the
// store untouched.
std::expected<void, OrchError> record_turn_result(Orchestrator& orch, std::string_view run_id,
                                                  std::string_view work_key, const SavedResult& saved) {
  auto json = rec::try_write_value(saved);
  if (!json) return std::unexpected(orch_json_error(json.error().message));
  auto automation = QIV_TRY(store::store_guarded_txn(
      orch.store(), orch.project_id(), [&](store::StoreTxn& tx) -> std::expected<std::string, OrchError> {
        Run run = QIV_TRY(owned_run(tx, run_id, orch.owner_id()));
        QIV_TRY(orch_store(store::store_tx_record_insert(tx, kTurnResultKind, work_key, *json)));
        // An empty answer leaves the output text the run already had.
        if (!saved.answer.empty()) run.output.text = saved.answer;
        QIV_TRY(automation_run_save(tx, run, orch.now_ms()));
        return run.automation;
      }));
  orch.events().emit(ev::Automation{std::move(automation), std::string(run_id)});
  return {};
}

// The files are gathered from the stored calls and not from the turn in memory, so a fresh turn
// and a kept result give their output by the same path.
std::expected<Output, OrchError> agent_step_output(Orchestrator& orch, std::string_view scope,
                                                   std::string_view work_key, std::string_view answer) {
  Output output{std::string(answer), {}};
  // Holds the ids already listed. If one call produced f-1 and a later delegation names f-1 and
  // f-2, the output has f-1 and f-2 once each, in the order they were first met.
  std::set<std::string, std::less<>> listed;
  for (const auto& call : QIV_TRY(orch_store(store::store_invocations_by_json_field(orch.store(), scope, work_key)))) {
    // A delegation's children handed their files to the step's scope; its
    // result names them.
    std::vector<std::string> ids = call.produced;
    if (call.status == InvocationStatus::ok && call.action.starts_with("agents.") && call.output.is_object() &&
        call.output.contains("results") && call.output["results"].is_array()) {
      for (const auto& child : call.output["results"]) {
        // A child without a proper list of files is passed over; it adds nothing and does not fail
        // the step.
        if (!child.is_object() || !child.contains("files") || !child["files"].is_array()) continue;
        for (const auto& file : child["files"]) {
          if (file.is_object() && file.contains("id") && file["id"].is_string()) ids.push_back(file["id"].get<std::string>());
        }
      }
    }
    for (const auto& id : ids) {
      auto artifact = QIV_TRY(orch_store(store::store_artifact_get(orch.store(), scope, id)));
      // A named file that cannot be found refuses the whole output, so the step does not complete
      // with a shorter list than its calls reported.
      if (!artifact) return orch_refused("a produced file is missing");
      // Only a boolean true under "before" leaves the artifact out; a missing field or another
      // type counts as false.
      const bool before = artifact->meta.is_object() && artifact->meta.contains("before") &&
                          artifact->meta["before"].is_boolean() && artifact->meta["before"].get<bool>();
      if (before || !listed.insert(artifact->id).second) continue;
      output.files.push_back(artifact_ref_of(*artifact));
    }
  }
  return output;
}

// The index must be in range for the given run, as it is used unchecked. Called again after a
// stop, this either completes the step from the kept result or refuses when the stored state does
// not fit; it does not answer the same step twice.
std::expected<Output, OrchError> GeneralStepTurns::run_step(Orchestrator& orch, const Run& run, std::size_t index,
                                                            const Step& step, const Output& bound,
                                                            const FrozenSelection& selection, std::stop_token stop) {
  if (!config_ || !config_->engine) return orch_refused("a General agent step cannot run in this runtime");
  const StepExecution& execution = run.steps[index];
  auto conversation = QIV_TRY(step_conversation(orch, execution));
  const std::string work_key = step_work_key(run.id, execution.id);

  // The bound files are copied where the step's calls can read them.
  std::vector<Artifact> files;
  // The files are all looked up before the first one is copied, so a missing file refuses the step
  // without leaving part of the set in its scope.
  QIV_TRY(store::store_guarded_txn(orch.store(), orch.project_id(),
                                   [&](store::StoreTxn& tx) -> std::expected<void, OrchError> {
                                     for (const auto& file : bound.files) {
                                       auto found = QIV_TRY(find_bound_artifact_txn(tx, run, index, file.id));
                                       if (!found) return orch_refused("an explicitly bound file is unavailable");
                                       files.push_back(std::move(*found));
                                     }
                                     return {};
                                   }));
  for (const auto& file : files) QIV_TRY(orch_store(store::store_artifact_put(orch.store(), execution.scope, file)));
  const std::string prompt = general_step_prompt(std::get<AgentAction>(step.action).prompt, bound);

  auto kept = QIV_TRY(store::store_guarded_txn(orch.store(), orch.project_id(), [&](store::StoreTxn& tx) {
    return read_retained_step_result_txn(tx, work_key);
  }));
  if (!kept) {
    // The result record is written before the conversation turn, so a turn without a record does
    // not follow from a normal stop. Running again would add a second turn to a conversation meant
    // to hold one.
    if (conversation.record.turn_count != 0) return orch_refused("the step already has a turn without its execution receipt");
    return run_agent_step(orch, run, index, selection, conversation, prompt, stop);
  }
  // Answered before a stop: the kept result completes the step, no turn runs.
  if (kept->conversation != conversation.record.id || kept->index != 0 || kept->input != prompt) {
    // The step's conversation holds a single turn, hence index 0. The input is compared as a
    // whole, so a change in the prompt, the bound text or a file's name is enough to refuse the
    // old answer.
    return orch_refused("the retained step result does not match its admitted input");
  }
  // A stop between the two saves of leased_turn leaves the record without its turn. The turn is
  // then built from the same prompt and filled with the kept outcome.
  if (!QIV_TRY(conversation_holds(orch, conversation.record, *kept))) {
    auto opening = session_turn_record_build(orch.store(), conversation, prompt, {});
    if (!opening) return std::unexpected(orch_runtime_error(opening.error()));
    if (auto saved =
            session_save_turn_result(orch.store(), conversation, opening->turn, turn_outcome_from_saved(*kept));
        !saved) {
      return std::unexpected(orch_runtime_error(saved.error()));
    }
  }
  return agent_step_output(orch, execution.scope, work_key, kept->answer);
}

// Brackets the turn with the lease and the clean-up. The turn's result is held in a variable and
// not returned early on an error, so the lease is released and the owner's tools are let go after
// a failure as well.
std::expected<Output, OrchError> GeneralStepTurns::run_agent_step(Orchestrator& orch, const Run& run,
                                                                  std::size_t index, const FrozenSelection& selection,
                                                                  runtime::session::OpenSession& conversation,
                                                                  const std::string& input, std::stop_token stop) {
  const auto& models = orch.capacity();
  if (!models) return orch_refused("models cannot be leased for automations here");
  const std::string key = step_lease_key(orch.project_id(), run.id, run.steps[index].id);
  auto lease = models->open_binding(key, selection.model, std::nullopt, stop);
  if (!lease) return std::unexpected(std::move(lease.error()));
  auto result = leased_turn(orch, run, index, selection, *lease, conversation, input, stop);
  models->release(key);
  // What the turn tools kept for the step (a browser page) goes with it, so
  // that a later attempt starts on blank ones.
  const std::string owner = step_tool_owner(orch.project_id(), run.id, run.steps[index].id);
  for (const auto& release : orch.agent_settings().owner_releases) {
    if (release) release(owner, stop);
  }
  return result;
}

// Takes what the turn needs in a fixed order: model, capacity, authority, plan, then the settled
// earlier calls. Only after that does the model run, and the outcome is stored before it is
// judged.
std::expected<Output, OrchError> GeneralStepTurns::leased_turn(Orchestrator& orch, const Run& run, std::size_t index,
                                                               const FrozenSelection& selection,
                                                               const ModelBinding& lease,
                                                               runtime::session::OpenSession& conversation,
                                                               const std::string& input, std::stop_token stop) {
  // The lease may carry another model than the one chosen for the run; the step is then refused
  // and does not run on a substitute.
  if (lease.model != selection.model) return orch_refused("the frozen model selection is unavailable");
  QIV_TRY(check_approval_routing(lease, routes_through_approvals_));
  // The runtime's stop cuts the turn off from outside; the run's own
  // cancellation comes through `cancel`.
  auto cancel = runtime::CancelScope::make();
  auto interrupt = runtime::CancelScope::make();
  // The callback refers to the local `interrupt`, which is declared earlier and so outlives it. If
  // the stop was already requested, the callback runs at once.
  std::stop_callback interrupted(stop, [&interrupt] { interrupt->cancel(); });
  // Joins the two ways to give up, so a wait for capacity ends on either the turn's cancellation
  // or the runtime's stop.
  runtime::LinkedStop waits({cancel->stop_token(), stop});
  // The account's permit is taken before the general task slot, so a step that waits for a busy
  // account does not occupy a slot meanwhile.
  auto account_permit = capacity_permits_for(orch, lease.account)->acquire(waits.token());
  if (!account_permit) return orch_refused(std::string(kCancelled));
  auto turn_permit = orch.task_slots().acquire(waits.token());
  if (!turn_permit) return orch_refused(std::string(kCancelled));
  // Held by the turn, and given back while it waits for what it delegated.
  auto capacity = std::make_shared<TurnCapacity>(lease.account);
  capacity->hold(std::move(account_permit), std::move(turn_permit));

  const StepExecution& step = run.steps[index];
  const std::string work_key = step_work_key(run.id, step.id);
  // Opened only once both permits are held, because the run may have changed during the wait.
  auto authority = QIV_TRY(ExecutionAuthority::open(orch, run.id, true));
  auto guard = std::make_shared<ExecutionGuard>(authority);
  auto approvals = std::make_shared<runtime::Approvals>(std::make_shared<AutomationApprovalHook>(
      orch.upgrade_self(), authority, ApprovalSource{run.id, index, std::nullopt, true}, config_->clock, poll_));
  auto plan = QIV_TRY(step_turn_plan(orch, *config_, routes_through_approvals_, run, step, lease, capacity, guard,
                                         approvals, cancel, interrupt));
  // The engine answers to the run's authority also outside the turn, where
  // the earlier calls are settled.
  plan.engine->add_guard(guard);

  // Comes before the earlier calls are settled, so the step already shows as running while a
  // person is asked about a pending call.
  QIV_TRY(mark_step_turn_started(orch, run.id, index));
  auto opening = session_turn_record_build(orch.store(), conversation, input, {});
  if (!opening) return std::unexpected(orch_runtime_error(opening.error()));
  // What the earlier attempts did is known only once settled, after the
  // turn's engine exists.
  plan.setup = std::move(plan.setup).with_earlier_changes_done(
      QIV_TRY(settle_step_invocations(orch, *authority, *plan.engine, step.scope, work_key, *approvals, *cancel)));
  // Settling may have waited for a person, so the authority is asked once more directly before the
  // model starts.
  QIV_TRY(authority->verify());

  // Declared outside the block so that the result outlives the watcher. Leaving the block stops
  // and joins the watcher's thread, so it can no longer cancel the scope when finish is called
  // below.
  std::optional<harness::TurnResult> ran;
  {
    StepWatcher watcher(orch, authority, run.id, cancel, config_->clock, poll_);
    ran = harness::run_turn(harness::discarding_sink(), input, plan.setup, plan.engine, config_->prompts, step.scope,
                            config_->services);
  }
  if (auto closed = cancel->finish(); !closed) return std::unexpected(orch_runtime_error(closed.error().message));
  if (!ran) return std::unexpected(orch_runtime_error("the turn was dropped"));
  if (!*ran) return std::unexpected(orch_runtime_error(ran->error()));
  const harness::TurnOutcome& outcome = **ran;

  // This record must come first. If the process stops before the next save, run_step finds the
  // record and adds the missing turn; in the opposite order it would find a turn without a record
  // and refuse.
  QIV_TRY(record_turn_result(orch, run.id, work_key,
                             saved_result_from_turn(conversation.record.id, opening->turn.index, input, outcome)));
  if (auto saved = session_save_turn_result(orch.store(), conversation, opening->turn, outcome); !saved) {
    return std::unexpected(orch_runtime_error(saved.error()));
  }
  // The checks come after both saves, so a refused step still has its record and its conversation
  // turn. The authority's reason goes first because it says why the execution stopped, where the
  // turn's flags only say that it did.
  if (auto reason = authority->stop_reason()) return orch_refused(*reason);
  // Either of the three flags is enough: an answer cut short is not passed on as the step's
  // output.
  if (outcome.stopped || outcome.interrupted || outcome.forced) return orch_refused(std::string(kPartialStepResult));
  if (auto undone = step_turn_left_undone(outcome)) return orch_refused(std::move(*undone));
  return agent_step_output(orch, step.scope, work_key, outcome.answer);
}

}  // namespace qiv::orchestrate
