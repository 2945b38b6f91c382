/*
 * Turns the input of each automation operation into typed values and hands them to the shared
 * AutomationOperations. run_automation_arm first finds the chat's orchestrator, so a failure there
 * is reported before any fault in the input. It then picks a helper by kind; the helpers that need
 * a record read it in full and return the first error without calling the operations. Operations
 * that list or read automations also register the page's reference for later changes.
 */
#include "qiv/ui/resources/automation_arms.hpp"

#include <fmt/format.h>

#include "qiv/orchestrate/automation/layout.hpp"

#include "qiv/orchestrate/state/orchestrator_fwd.hpp"
#include "qiv/ui/host/params.hpp"
#include "qiv/ui/limits.hpp"
#include "qiv/ui/resources/product_automation_ops.hpp"
#include "qiv/ui/resources/services.hpp"

namespace qiv::ui {

namespace {

using K = ResourceOperationKind;
using orchestrate::Draft;
using orchestrate::ManualStart;

// The operation's orchestrator side, after its records were read.
AutomationOperations& operations(const ArmContext& arm) { return *arm.services.automations; }

// Reads a bare JSON value where Params::typed would look up a named member, and keeps only the
// message of the reader's error.
template <typename T>
std::expected<T, std::string> read_record(const Json& value) {
  auto read = rec::read<T>(value);
  if (!read) return std::unexpected(read.error().message);
  return std::move(*read);
}

CallResult save(const ArmContext& arm, orchestrate::Orchestrator& orch, const ResourceContext& cx) {
  const Params p(cx.input);
  auto draft = p.typed<Draft>("draft");
  if (!draft) return std::unexpected(std::move(draft).error());
  std::optional<LegacyAdoption> legacy;
  // A missing or null member means that no schedule is adopted; any other value must read as a
  // whole record, or the save is refused.
  if (const Json* given = p.find("legacy"); given && !given->is_null()) {
    auto read = read_record<LegacyAdoption>(*given);
    if (!read) return std::unexpected(std::move(read).error());
    legacy = std::move(*read);
  }
  // The raw input goes along with the parsed records, so the operation can still see members that
  // are not read here.
  return operations(arm).save(orch, std::move(*draft), std::move(legacy), cx.input);
}

CallResult layout(const ArmContext& arm, orchestrate::Orchestrator& orch, const ResourceContext& cx) {
  const Params p(cx.input);
  auto read = p.typed<orchestrate::Layout>("layout");
  if (!read) return std::unexpected(std::move(read).error());
  // A missing revision is passed on as 0 here, unlike in preview_inputs and cancel_start, which
  // refuse the call without one.
  return operations(arm).layout(orch, p.text("automation"), p.count("expected").value_or(0), std::move(*read));
}

// Serves both preview and validate, which read the same draft and differ only in the operation
// called at the end.
CallResult draft_operation(const ArmContext& arm, orchestrate::Orchestrator& orch, const ResourceContext& cx) {
  auto draft = Params(cx.input).typed<Draft>("draft");
  if (!draft) return std::unexpected(std::move(draft).error());
  AutomationOperations& ops = operations(arm);
  if (cx.kind == K::automation_preview) return ops.preview(orch, std::move(*draft), cx.input);
  return ops.validate(orch, std::move(*draft), cx.input);
}

CallResult start(const ArmContext& arm, orchestrate::Orchestrator& orch, const ResourceContext& cx) {
  // An empty array lacks `automation`, the first member an array must hold
  // (`previous` before it may be left out only with it).
  if (cx.input.is_array() && cx.input.empty()) {
    return std::unexpected(std::string("invalid length 1, expected struct ManualStart with 5 elements"));
  }
  // The whole input is the record, not a member of it, so an array is also handed to the reader;
  // only the empty array is answered beforehand.
  auto request = read_record<ManualStart>(cx.input);
  if (!request) return std::unexpected(std::move(request).error());
  // Three kinds share this path, so the kind is passed along to tell the operation which of them
  // was asked.
  return operations(arm).start(orch, cx.kind, std::move(*request), arm.stop);
}

// A webhook body is bounded before anything else of the input is read, so
// an oversized body is refused whatever else is missing.
CallResult preview_inputs(const ArmContext& arm, orchestrate::Orchestrator& orch, const ResourceContext& cx) {
  const Params p(cx.input);
  const Json* given = p.find("inputs");
  // The size is that of the printed JSON including the "inputs" wrapper, not of the values alone.
  // A missing member is measured as null, and a body of exactly the cap still passes.
  if (print_json(Json{{"inputs", given ? *given : Json(nullptr)}}).size() > kWebhookBodyCap) {
    return std::unexpected(fmt::format("the webhook body exceeds {} KiB", kWebhookBodyCap / 1024));
  }
  std::string automation = p.text("automation");
  const auto expected = p.count("expected");
  // The revision is checked before the inputs are parsed, so a call lacking both is told about the
  // revision.
  if (!expected) return std::unexpected(std::string("which revision?"));
  auto inputs = p.typed<InputValues>("inputs");
  if (!inputs) return std::unexpected(std::move(inputs).error());
  return operations(arm).preview_inputs(orch, std::move(automation), *expected, std::move(*inputs));
}

// The checks run in a fixed order, revision first and then inputs, and the first failure is the
// answer. The request text is not checked here but passed on as read.
CallResult cancel_start(const ArmContext& arm, orchestrate::Orchestrator& orch, const ResourceContext& cx) {
  const Params p(cx.input);
  std::string automation = p.text("automation");
  const auto expected = p.count("expected");
  if (!expected) return std::unexpected(std::string("which revision?"));
  std::string request = p.text("request");
  auto inputs = p.typed<InputValues>("inputs");
  if (!inputs) return std::unexpected(std::move(inputs).error());
  return operations(arm).cancel_start(orch, std::move(automation), *expected, std::move(request), std::move(*inputs));
}

CallResult one_run(const ArmContext& arm, orchestrate::Orchestrator& orch, const ResourceContext& cx) {
  std::string run = Params(cx.input).text("run");
  AutomationOperations& ops = operations(arm);
  // Despite its name, the automation_start kind settles the run it names; new starts go through
  // start with a ManualStart.
  if (cx.kind == K::automation_start) return ops.settle(orch, std::move(run));
  return ops.execution(orch, std::move(run));
}

std::optional<std::string> cursor_of(const Params& p) {
  const Json* cursor = p.find("cursor");
  // A cursor that is not a string is treated as absent, so the call is not refused for it.
  if (!cursor || !cursor->is_string()) return std::nullopt;
  return cursor->get<std::string>();
}

std::optional<std::uint32_t> limit_of(const Params& p) {
  const auto limit = p.count("limit");
  if (!limit) return std::nullopt;
  // The limit is clamped before it is narrowed: 4,294,967,296 becomes 4,294,967,295, where a bare
  // cast would wrap it to 0.
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(*limit, UINT32_MAX));
}

CallResult read_arm(const ArmContext& arm, orchestrate::Orchestrator& orch, const ResourceContext& cx) {
  const Params p(cx.input);
  AutomationOperations& ops = operations(arm);
  switch (cx.kind) {
    case K::automations:
      return ops.list(orch, cursor_of(p), limit_of(p));
    case K::automation_history:
      return ops.history(orch, p.text("automation"), cursor_of(p), limit_of(p));
    // Reached for automation_get, the one remaining kind that the dispatcher sends here. A legacy
    // schedule that is not a string counts as not given.
    default: {
      std::optional<std::string> legacy;
      if (const Json* given = p.find("legacy_schedule"); given && given->is_string()) legacy = given->get<std::string>();
      return ops.get(orch, std::move(legacy), p.text("automation"));
    }
  }
}

}  // namespace

CallResult run_automation_arm(const ArmContext& arm, const ResourceContext& cx) {
  // Every kind needs the orchestrator, even those that only read, so it is resolved once before
  // the switch.
  auto orch = chat_orchestrator(arm, cx.ref);
  if (!orch) return std::unexpected(std::move(orch).error());
  switch (cx.kind) {
    case K::automations:
    case K::automation_history:
      // Later changes of the project's automations reach the page that read them.
      arm.services.registry.insert({ResourceKind::project, cx.project.id, "orch"}, cx.ref);
      // The reference is registered before the read, so it is already in place when a change
      // follows the answer, and it stays registered even if the read fails.
      return read_arm(arm, **orch, cx);
    case K::automation_preview:
    case K::automation_validate:
      return draft_operation(arm, **orch, cx);
    case K::automation_save:
      return save(arm, **orch, cx);
    case K::automation_layout:
      return layout(arm, **orch, cx);
    // These three kinds carry a ManualStart, while automation_start further down carries only the
    // id of a run.
    case K::automation_run:
    case K::automation_begin_start:
    case K::automation_acknowledge_start:
      return start(arm, **orch, cx);
    case K::automation_get:
      // Later changes of the automation reach the page that read it.
      arm.services.registry.insert({ResourceKind::project, cx.project.id, "orch"}, cx.ref);
      return read_arm(arm, **orch, cx);
    case K::automation_preview_inputs:
      return preview_inputs(arm, **orch, cx);
    case K::automation_cancel_start:
      return cancel_start(arm, **orch, cx);
    case K::automation_start:
    case K::automation_execution:
      return one_run(arm, **orch, cx);
    case K::automation_prepare:
    case K::automation_activate:
    case K::automation_pause:
    case K::automation_revoke: {
      // The input is passed on unparsed, with the kind to tell the four apart and the stop token
      // so that the operation can notice a shutdown.
      return operations(arm).activation(**orch, cx.kind, cx.input, arm.stop);
    }
    default:
      // A kind routed here without a case of its own gets an error naming it, rather than falling
      // into a neighbouring operation.
      return std::unexpected(operation_not_built(cx.kind));
  }
}

}  // namespace qiv::ui
