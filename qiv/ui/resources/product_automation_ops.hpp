// The product's automation operations: each arm's call handed to the
// orchestrator's automation service on the chat's orchestrator.
//
//   automation_validate   the draft's reference issues (agents and project
//                         files that are not there), the activation issues
//                         and the save check: {can_save, issues,
//                         activation_issues}
//   automation_save       save_automation, or with `cancel` the settling of
//                         a save the page gave up on: {"saved": receipt|null}
//   automation_layout     the canvas positions under their version
//   automation_preview    the draft's digest, trigger and coming occurrences
//   automation_begin_start / automation_run / automation_acknowledge_start
//                         the manual-start protocol; a run is handed to
//                         settlement (its driver) and answered as settled
//   automation_prepare    the latest revision's authority frozen as a
//                         prepared Activation (`expected`: "which revision?")
//   automation_activate / automation_pause
//                         the Definition as switched on or off
//   automation_revoke     {} once the grant is withdrawn
//   automation_cancel_start
//                         the pending start withdrawn: {"run": Run|null}
//   automation_preview_inputs
//                         a webhook body as the expected revision takes it
//   automation_start      a run handed to settlement, answered as settled
//   automation_execution  a run as stored
//
// Deriving a run's authority takes the orchestrator's model leases, action
// descriptors, agent programs and agent tools (AuthorityServices), made for
// each call over the chat's orchestrator.
#pragma once

#include <functional>
#include <stop_token>
#include <vector>

#include "qiv/orchestrate/automation/authority.hpp"
#include "qiv/ui/resources/automation_arms.hpp"

namespace qiv::ui {

// Per step, in step order: an agent step whose agent is not there or ended
// ("Responsible": "Choose an available agent"), then one issue when any of
// its inputs is bound to a project file that is gone ("Inputs": "Choose an
// available project file"). Only the named agents' records are read; one of
// them that does not read fails the check with a sentence naming the agent.
[[nodiscard]] std::expected<std::vector<orchestrate::ValidationIssue>, orchestrate::OrchError> draft_reference_issues(
    store::StoreTxn& tx, const orchestrate::Draft& draft);

// The authority services of one call over its orchestrator; `stop` ends the
// call's waits for model capacity.
using AuthorityFactory = std::function<orchestrate::AuthorityServices(orchestrate::Orchestrator&, std::stop_token stop)>;

// The orchestrator's automation operations the automation arms call;
// answers and errors are the orchestrator's. `input` is the operation's
// whole input, for the members the operation reads itself.
class AutomationOperations {
 public:
  // Without a factory the services are orchestrator_authority_services
  // (each leased model client asked whether it routes its actions through
  // the host); a made set without `activation_issues` gets the draft's own
  // issue (draft_issues), then draft_reference_issues.
  explicit AutomationOperations(AuthorityFactory authority = {});

  // automations: one page of the project's automations after `cursor`.
  [[nodiscard]] std::expected<Json, UiError> list(orchestrate::Orchestrator& orch, std::optional<std::string> cursor,
                                                  std::optional<std::uint32_t> limit);
  // automation_history: one page of the automation's runs.
  [[nodiscard]] std::expected<Json, UiError> history(orchestrate::Orchestrator& orch, std::string automation,
                                                     std::optional<std::string> cursor,
                                                     std::optional<std::uint32_t> limit);
  // automation_get: {entry, layout, activation}, or {legacy} for an old
  // schedule's equivalent draft.
  [[nodiscard]] std::expected<Json, UiError> get(orchestrate::Orchestrator& orch,
                                                 std::optional<std::string> legacy_schedule,
                                                 std::string automation);
  [[nodiscard]] std::expected<Json, UiError> preview(orchestrate::Orchestrator& orch, orchestrate::Draft draft,
                                                     const Json& input);
  [[nodiscard]] std::expected<Json, UiError> validate(orchestrate::Orchestrator& orch, orchestrate::Draft draft,
                                                      const Json& input);
  [[nodiscard]] std::expected<Json, UiError> save(orchestrate::Orchestrator& orch, orchestrate::Draft draft,
                                                  std::optional<LegacyAdoption> legacy, const Json& input);
  [[nodiscard]] std::expected<Json, UiError> layout(orchestrate::Orchestrator& orch, std::string automation,
                                                    std::uint64_t expected, orchestrate::Layout layout);
  // automation_run, automation_begin_start and automation_acknowledge_start;
  // `stop` is the call's, and ends the run's model preflights that wait.
  [[nodiscard]] std::expected<Json, UiError> start(orchestrate::Orchestrator& orch, ResourceOperationKind kind,
                                                   orchestrate::ManualStart start, std::stop_token stop);
  // automation_prepare, automation_activate, automation_pause and
  // automation_revoke, each reading its input's members; `stop` is the
  // call's.
  [[nodiscard]] std::expected<Json, UiError> activation(orchestrate::Orchestrator& orch, ResourceOperationKind kind,
                                                        const Json& input, std::stop_token stop);
  // Withdraws the pending start of `request`: {"run": the run it already
  // started, or null}.
  [[nodiscard]] std::expected<Json, UiError> cancel_start(orchestrate::Orchestrator& orch, std::string automation,
                                                          std::uint64_t expected, std::string request,
                                                          InputValues inputs);
  // The inputs as the expected revision of a webhook automation would take
  // them, with the steps they feed.
  [[nodiscard]] std::expected<Json, UiError> preview_inputs(orchestrate::Orchestrator& orch,
                                                            std::string automation, std::uint64_t expected,
                                                            InputValues inputs);
  // automation_start: the run's finished turns settled and its next work set
  // going in the background; the run as stored after, without waiting.
  [[nodiscard]] std::expected<Json, UiError> settle(orchestrate::Orchestrator& orch, std::string run);
  // automation_execution: the run as stored.
  [[nodiscard]] std::expected<Json, UiError> execution(orchestrate::Orchestrator& orch, std::string run);

 private:
  // The factory's services, with the draft's and its references' issues
  // when it gave no activation issues.
  orchestrate::AuthorityServices services(orchestrate::Orchestrator& orch, std::stop_token stop = {}) const;

  AuthorityFactory authority_;
};

// Hands the run to the orchestrator's settlement (which claims it and
// starts its driver when nobody alive drives it); the run as stored after.
[[nodiscard]] std::expected<orchestrate::Run, orchestrate::OrchError> settle_run(orchestrate::Orchestrator& orch,
                                                                                 const std::string& run);

}  // namespace qiv::ui
