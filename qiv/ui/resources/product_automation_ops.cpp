/*
 * Carries out the automation operations: drafts are previewed, checked and saved, activations
 * prepared and ended, runs started, settled and listed. Each method builds the orchestrator's
 * request from its input, calls one or more orchestrate functions, and shapes the result as JSON,
 * with an OrchError turned into a UiError on the way out. draft_reference_issues serves two paths:
 * validate reports its findings directly, and services() puts it into the activation check handed
 * on when preparing, starting a run or previewing inputs. The class keeps only the authority
 * factory; definitions, activations and runs are reached through the orchestrator given to each
 * call.
 */
#include "qiv/ui/resources/product_automation_ops.hpp"

#include <fmt/format.h>

#include "qiv/interact/interaction/graph_views.hpp"
#include "qiv/orchestrate/automation/activations.hpp"
#include "qiv/orchestrate/automation/authority_services.hpp"
#include "qiv/orchestrate/automation/draft_validation.hpp"
#include "qiv/orchestrate/automation/layout.hpp"
#include "qiv/orchestrate/automation/listing.hpp"
#include "qiv/orchestrate/automation/manual_starts.hpp"
#include "qiv/orchestrate/automation/preview.hpp"
#include "qiv/orchestrate/automation/run_admission.hpp"
#include "qiv/orchestrate/automation/saving.hpp"
#include "qiv/orchestrate/records/agent_record.hpp"
#include "qiv/orchestrate/records/stored_runs.hpp"
#include "qiv/orchestrate/state/orchestrator.hpp"
#include "qiv/orchestrate/work/work_executions.hpp"
#include "qiv/store/guarded_txn.hpp"
#include "qiv/store/txn_ops.hpp"
#include "qiv/ui/host/params.hpp"

namespace qiv::ui {

namespace {

using orchestrate::OrchError;
using orchestrate::ValidationIssue;
using K = ResourceOperationKind;

// Changes only the error's type; the value passes through as it is.
template <typename T>
std::expected<T, UiError> text_of(std::expected<T, OrchError> result) {
  if (!result) return std::unexpected(ui_error(std::move(result).error()));
  return std::move(*result);
}

// Fails in two ways: with the operation's own error, or with a JSON error when the operation
// succeeded but its record cannot be written.
template <typename T>
std::expected<Json, UiError> json_of(std::expected<T, OrchError> result) {
  if (!result) return std::unexpected(ui_error(std::move(result).error()));
  auto value = rec::try_write_value(*result);
  if (!value) return std::unexpected(ui_error(orchestrate::orch_json_error(std::move(value.error().message))));
  return std::move(*value);
}

// {key: the record, or null when there is none}.
template <typename T>
std::expected<Json, UiError> keyed_or_null(const char* key, std::expected<std::optional<T>, OrchError> result) {
  if (!result) return std::unexpected(ui_error(std::move(result).error()));
  // Finding no record is a success, so the caller can tell it from a failure: with the key "run"
  // the answer is {"run": null}.
  if (!*result) return Json{{key, nullptr}};
  // The record is wrapped again as a successful result so that json_of does the writing and
  // reports a failure to write.
  auto value = json_of(std::expected<T, OrchError>(std::move(**result)));
  if (!value) return value;
  return Json{{key, std::move(*value)}};
}

// Shared by list and get, so an automation has the same shape in a listing and on its own.
Json entry_json(const orchestrate::AutomationSummary& entry) {
  return Json{{"active", rec::write_value(entry.active)},
              {"last_start", rec::write_value(entry.receipt)},
              {"pending_start", rec::write_value(entry.pending)},
              {"webhook_availability", rec::write_value(entry.webhook)},
              {"definition", rec::write_value(entry.definition)},
              {"revision", rec::write_value(entry.current)}};
}

// The counterpart of json_of for a value the caller has already taken out of its result; the value
// is only read and stays with the caller.
template <typename T>
std::expected<Json, UiError> orch_written(const T& value) {
  auto json = rec::try_write_value(value);
  if (!json) return std::unexpected(ui_error(orchestrate::orch_json_error(std::move(json.error().message))));
  return std::move(*json);
}



// The reference points into the action's current alternative, so it is valid only while the action
// lives and keeps that alternative. The cast gives std::visit the variant that StepAction derives
// from. An alternative without an `inputs` list of this type does not compile, so a new kind of
// step cannot escape the file check unnoticed.
const std::vector<orchestrate::Binding>& step_inputs(const orchestrate::StepAction& action) {
  return std::visit([](const auto& a) -> const std::vector<orchestrate::Binding>& { return a.inputs; },
                    static_cast<const orchestrate::StepAction::variant&>(action));
}

}  // namespace

// Separates what the person can mend from what stops the check. A missing or terminated agent or a
// missing file becomes an issue of its step, while a failing store or an unreadable record ends
// the whole check with an error. For example, a step naming a terminated agent and two missing
// files gives two issues, one for Responsible and one for Inputs. All reads use the caller's
// transaction.
std::expected<std::vector<ValidationIssue>, OrchError> draft_reference_issues(store::StoreTxn& tx,
                                                                               const orchestrate::Draft& draft) {
  std::vector<ValidationIssue> issues;
  for (const auto& step : draft.steps) {
    if (const auto* agent = std::get_if<orchestrate::AgentAction>(&step.action)) {
      // A step whose target is not an agent by name gets no Responsible issue here.
      if (const auto* named = std::get_if<orchestrate::AgentTarget>(&agent->target)) {
        // Only the named agent's record is read: another agent's damaged
        // record is no problem of this draft.
        const auto row = QIV_TRY(orchestrate::orch_store(store::store_tx_record_get_scoped(
            tx, orchestrate::kAgentRecordKind, orchestrate::agent_record_id(tx.scope(), named->name))));
        // Stays false both when there is no record and when the record is of a terminated agent;
        // an agent in another state counts as available.
        bool available = false;
        if (row) {
          auto record = orchestrate::AgentRecord::read_json(*row);
          if (!record) {
            return std::unexpected(orchestrate::orch_json_error(
                fmt::format("the record of agent `{}` cannot be read: {}", named->name, record.error().message)));
          }
          available = record->state != orchestrate::AgentState::terminated;
        }
        if (!available) issues.push_back({step.id, "Responsible", "Choose an available agent"});
      }
    }
    // One issue for the step, however many of its files are gone.
    for (const auto& binding : step_inputs(step.action)) {
      // Only a binding to a stored file can name something that is gone; the other kinds are
      // passed over.
      const auto* file = std::get_if<orchestrate::ArtifactBinding>(&binding);
      if (file == nullptr) continue;
      // A failing store returns from the function here; a file that is not found only adds an
      // issue.
      if (!QIV_TRY(orchestrate::orch_store(store::store_tx_artifact_get_checked(tx, tx.scope(), file->id)))) {
        issues.push_back({step.id, "Inputs", "Choose an available project file"});
        break;
      }
    }
  }
  return issues;
}

// Builds the services anew for each call, so they carry that call's stop token.
orchestrate::AuthorityServices AutomationOperations::services(orchestrate::Orchestrator& orch,
                                                                    std::stop_token stop) const {
  auto services = authority_(orch, std::move(stop));
  // A check supplied by the factory is kept, and this one fills the gap. It captures the time as a
  // number when the services are built, so the draft is judged against that moment however late
  // the check runs, and the function holds no reference to the orchestrator.
  if (!services.activation_issues) {
    // An unfinished draft can be saved, but is not activated: its own issue
    // comes before those of the records it names.
    services.activation_issues = [now_ms = orch.now_ms()](store::StoreTxn& tx, const orchestrate::Draft& draft)
        -> std::expected<std::vector<ValidationIssue>, OrchError> {
      auto issues = orchestrate::draft_issues(draft, now_ms);
      // If the references cannot be read, that error is returned in place of the issues already
      // found.
      auto references = QIV_TRY(draft_reference_issues(tx, draft));
      issues.insert(issues.end(), references.begin(), references.end());
      return issues;
    };
  }
  return services;
}

// The run is loaded only after the take-over, so the answer is the run as stored by then, not a
// copy from before. If the take-over fails, nothing is loaded and its error is returned.
std::expected<orchestrate::Run, OrchError> settle_run(orchestrate::Orchestrator& orch, const std::string& run) {
  QIV_TRY(orchestrate::take_over_run(orch, run));
  return orchestrate::load_run(orch.store(), orch.project_id(), run);
}

AutomationOperations::AutomationOperations(AuthorityFactory authority)
    : authority_(std::move(authority)) {
  // After this, authority_ always holds a function. services() relies on that and calls it without
  // a test; calling an empty std::function would throw.
  if (!authority_) {
    authority_ = [](orchestrate::Orchestrator& orch, std::stop_token stop) {
      return orchestrate::orchestrator_authority_services(orch, {.routes = runtime::harness::client_enforces_permissions, .programs = {}, .stop = std::move(stop)});
    };
  }
}

std::expected<Json, UiError> AutomationOperations::preview(orchestrate::Orchestrator& orch,
                                                                  orchestrate::Draft draft, const Json&) {
  // The preview gets only the draft and the current time, not the store, so agents and files the
  // draft names are not looked up here.
  return json_of(orchestrate::preview_automation(std::move(draft), orch.now_ms()));
}

std::expected<Json, UiError> AutomationOperations::validate(orchestrate::Orchestrator& orch,
                                                                   orchestrate::Draft draft, const Json&) {
  // The save's own hard limits speak first; a draft within them still needs
  // the full check before the page offers to save it.
  auto checked = orchestrate::automation_definition_check(draft, orch.now_ms());
  // The second check runs only if the first passed and then replaces its result, so at most one
  // Definition issue is reported.
  if (checked) checked = orchestrate::validate_draft(draft, orch.now_ms());
  std::vector<ValidationIssue> issues;
  // The empty step id marks an issue of the draft as a whole, not of one step.
  if (!checked) issues.push_back({std::nullopt, "Definition", checked.error().full_text()});
  // The definition's own issues come before those only the store shows.
  auto references = text_of(store::store_guarded_txn(
      orch.store(), orch.project_id(),
      [&](store::StoreTxn& tx) { return draft_reference_issues(tx, draft); }));
  if (!references) return std::unexpected(std::move(references).error());
  issues.insert(issues.end(), references->begin(), references->end());
  const auto activation_issues = orchestrate::schedule_inputs_unsupported_notice(draft);
  // can_save follows the definition checks alone. A sound draft that names a terminated agent
  // therefore answers can_save true together with a Responsible issue, and activation_issues does
  // not change can_save either.
  return Json{{"can_save", checked.has_value()},
              {"issues", rec::write_value(issues)},
              {"activation_issues", rec::write_value(activation_issues)}};
}

std::expected<Json, UiError> AutomationOperations::save(orchestrate::Orchestrator& orch,
                                                               orchestrate::Draft draft,
                                                               std::optional<LegacyAdoption> legacy,
                                                               const Json& input) {
  const Params p(input);
  orchestrate::SaveRequest request{.request = p.text("request"),
                                   .automation = std::nullopt,
                                   .expected = p.count("expected"),
                                   .draft = std::move(draft)};
  // A member that is absent or not a string, null included, leaves the request without an
  // automation id.
  if (const Json* automation = p.find("automation"); automation && automation->is_string()) {
    request.automation = automation->get<std::string>();
  }
  if (legacy) request.legacy = orchestrate::LegacyAdoption{legacy->schedule, legacy->expected, legacy->config};
  // Saving and cancelling a save take the same request, built above, but answer in different
  // shapes. A save gives the record itself; a cancel gives {"saved": record}, or {"saved": null}
  // when there is none.
  if (!p.flag("cancel")) return json_of(orchestrate::save_automation(orch, std::move(request)));
  return keyed_or_null("saved", orchestrate::cancel_automation_save(orch, std::move(request)));
}

std::expected<Json, UiError> AutomationOperations::layout(orchestrate::Orchestrator& orch,
                                                                 std::string automation, std::uint64_t expected,
                                                                 orchestrate::Layout layout) {
  return json_of(orchestrate::save_automation_layout(orch.store(), orch.project_id(), automation, expected, layout));
}

// Beginning and acknowledging a start answer with their own records. They need no authority
// services and settle no run.
std::expected<Json, UiError> AutomationOperations::start(orchestrate::Orchestrator& orch,
                                                                ResourceOperationKind kind,
                                                                orchestrate::ManualStart start,
                                                                std::stop_token stop) {
  switch (kind) {
    case K::automation_begin_start:
      return json_of(orchestrate::begin_manual_start(orch, start));
    case K::automation_acknowledge_start:
      return json_of(orchestrate::acknowledge_manual_start(orch, start));
    // Every other kind reaches this branch and starts a run, so the caller must pass only start
    // operations.
    default: {
      auto run = orchestrate::start_manual_run(orch, services(orch, std::move(stop)), start);
      if (!run) return std::unexpected(ui_error(std::move(run).error()));
      // Only the id of the started run is used: the run is settled and read again, so the answer
      // shows it after the take-over.
      return json_of(settle_run(orch, run->id));
    }
  }
}

// One entry for the activation steps. Only preparing needs a revision and the authority services;
// activating and revoking name an activation together with its digest.
std::expected<Json, UiError> AutomationOperations::activation(orchestrate::Orchestrator& orch,
                                                                     ResourceOperationKind kind, const Json& input,
                                                                     std::stop_token stop) {
  const Params p(input);
  const std::string automation = p.text("automation");
  switch (kind) {
    case K::automation_prepare: {
      const auto expected = p.count("expected");
      // Preparing without a revision is refused before the services are built.
      if (!expected) return std::unexpected(ui_refusal("which revision?"));
      auto prepared = orchestrate::prepare_automation(orch, services(orch, std::move(stop)), automation, *expected);
      if (!prepared) return std::unexpected(ui_error(std::move(prepared).error()));
      // Only the prepared value is answered, wrapped as a success so that json_of can write it.
      return json_of(std::expected<orchestrate::Activation, OrchError>(std::move(prepared->value)));
    }
    case K::automation_activate:
      return json_of(orchestrate::activate_automation(orch, automation, p.text("activation"), p.text("digest")));
    case K::automation_pause:
      return json_of(orchestrate::pause_automation(orch, automation));
    case K::automation_revoke: {
      // The activation is named by its own id and digest; the automation read above plays no part
      // in revoking.
      auto revoked = orchestrate::revoke_activation(orch, p.text("activation"), p.text("digest"));
      if (!revoked) return std::unexpected(ui_error(std::move(revoked).error()));
      // Revoking has no record to show, so success is an empty object.
      return Json::object();
    }
    // Unlike start, a kind that does not belong here is refused by name.
    default:
      return std::unexpected(
          ui_refusal("operation " + operation_display_name(kind) + " is not an activation operation"));
  }
}

std::expected<Json, UiError> AutomationOperations::cancel_start(orchestrate::Orchestrator& orch,
                                                                       std::string automation,
                                                                       std::uint64_t expected, std::string request,
                                                                       InputValues inputs) {
  // The same kind of record that start receives, here with no previous start named.
  const orchestrate::ManualStart start{.previous = std::nullopt,
                                       .automation = std::move(automation),
                                       .expected = expected,
                                       .request = std::move(request),
                                       .inputs = std::move(inputs)};
  // The answer is {"run": record}, or {"run": null} when the cancel succeeds and there is no run
  // to show.
  return keyed_or_null("run", orchestrate::cancel_manual_start(orch, start));
}

std::expected<Json, UiError> AutomationOperations::preview_inputs(orchestrate::Orchestrator& orch,
                                                                         std::string automation,
                                                                         std::uint64_t expected,
                                                                         InputValues inputs) {
  // Only the activation check is taken from the services, so the preview applies the same check as
  // preparing and starting. No stop token is passed, and the temporary services last until this
  // call has returned.
  auto preview = orchestrate::preview_automation_inputs(orch.store(), orch.project_id(), automation, expected,
                                                        rec::write_value(inputs), services(orch).activation_issues);
  if (!preview) return std::unexpected(ui_error(std::move(preview).error()));
  // Each binding is reduced to its step, input and port; an input with no bindings to show gives
  // an empty array, not null.
  Json bindings = Json::array();
  for (const auto& binding : preview->bindings) {
    bindings.push_back(
        Json{{"step", binding.step}, {"input", binding.input}, {"port", rec::write_value(binding.port)}});
  }
  return Json{{"revision", preview->revision},
              {"inputs", rec::write_value(preview->inputs)},
              {"bindings", std::move(bindings)}};
}

std::expected<Json, UiError> AutomationOperations::settle(orchestrate::Orchestrator& orch,
                                                                 std::string run) {
  // Takes the run over before reading it, as start does after creating one; use execution to read
  // a run without that.
  return json_of(settle_run(orch, run));
}

std::expected<Json, UiError> AutomationOperations::execution(orchestrate::Orchestrator& orch,
                                                                    std::string run) {
  // A plain read of the stored run: unlike settle, it does not take the run over.
  return json_of(orchestrate::load_run(orch.store(), orch.project_id(), run));
}

std::expected<Json, UiError> AutomationOperations::list(orchestrate::Orchestrator& orch,
                                                               std::optional<std::string> cursor,
                                                               std::optional<std::uint32_t> limit) {
  // Cursor and limit are handed on as given, absent ones included; the page's `next` goes back
  // beside the entries so the caller can ask for what follows.
  auto page = orchestrate::list_automations(orch.store(), orch.project_id(), cursor, limit);
  if (!page) return std::unexpected(ui_error(std::move(page).error()));
  Json entries = Json::array();
  for (const auto& entry : page->entries) entries.push_back(entry_json(entry));
  return Json{{"entries", std::move(entries)}, {"next", rec::write_value(page->next)}};
}

std::expected<Json, UiError> AutomationOperations::history(orchestrate::Orchestrator& orch,
                                                                  std::string automation,
                                                                  std::optional<std::string> cursor,
                                                                  std::optional<std::uint32_t> limit) {
  auto page = orchestrate::automation_run_history(orch.store(), orch.project_id(), automation, cursor, limit);
  if (!page) return std::unexpected(ui_error(std::move(page).error()));
  Json runs = Json::array();
  // Runs are shown in their summary form; execution gives the full record of a single run.
  for (const auto& run : page->runs) runs.push_back(interact::run_summary_view(run));
  return Json{{"runs", std::move(runs)}, {"next", rec::write_value(page->next)}};
}

// The automation with its layout and the activation in force, each read in
// its own transaction; or the equivalent draft of an old schedule alone.
std::expected<Json, UiError> AutomationOperations::get(orchestrate::Orchestrator& orch,
                                                              std::optional<std::string> legacy_schedule,
                                                              std::string automation) {
  // A schedule id decides the path: when it is given, the automation id is not used and the answer
  // has the single member "legacy".
  if (legacy_schedule) {
    auto projected = orchestrate::legacy_projection(orch.store(), orch.project_id(), *legacy_schedule, orch.now_ms());
    if (!projected) return std::unexpected(ui_error(std::move(projected).error()));
    auto legacy_json = orch_written(*projected);
    if (!legacy_json) return std::unexpected(std::move(legacy_json).error());
    return Json{{"legacy", std::move(*legacy_json)}};
  }
  // The three reads run in turn and the first failure ends the call, so the answer never lacks a
  // part because its read failed.
  auto entry = orchestrate::load_start_context(orch.store(), orch.project_id(), automation);
  if (!entry) return std::unexpected(ui_error(std::move(entry).error()));
  auto layout = orchestrate::read_automation_layout(orch.store(), orch.project_id(), automation);
  if (!layout) return std::unexpected(ui_error(std::move(layout).error()));
  auto activation = orchestrate::current_activation(orch.store(), orch.project_id(), automation);
  if (!activation) return std::unexpected(ui_error(std::move(activation).error()));
  // The layout is written before the answer is put together, so a failure to write it is returned
  // as an error.
  auto layout_json = orch_written(*layout);
  if (!layout_json) return std::unexpected(std::move(layout_json).error());
  return Json{{"entry", entry_json(*entry)}, {"layout", std::move(*layout_json)}, {"activation", rec::write_value(*activation)}};
}

}  // namespace qiv::ui
