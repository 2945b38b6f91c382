// The content of an automation as the person edits it:
//
//   Trigger        what starts a run: {"kind":"manual"}, {"kind":"webhook"}
//                  (both ignore other keys) or {"kind":"schedule","when":..}.
//   StepAction     what a step does: an agent turn on a prompt, an approval
//                  with a title, or the run's result; each with its bindings.
//   Draft          name, trigger, inputs, one to eight steps, authority.
//   Layout         where each step stands on the canvas, kept apart from the
//                  draft so that moving a step makes no new revision.
//
// Every form but Layout refuses keys it does not know. Nothing is trimmed or
// bounded here: that is the draft check's. The digest of a draft hashes its
// compact text, so key order and spelling are stored data.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <string>
#include <variant>
#include <vector>

#include "qiv/core/record.hpp"
#include "qiv/orchestrate/records/automation_values.hpp"
#include "qiv/orchestrate/records/orch_error.hpp"
#include "qiv/orchestrate/records/schedule_timing.hpp"
#include "qiv/orchestrate/records/work.hpp"

namespace qiv::orchestrate {

struct ManualTrigger {};
struct ScheduleTrigger {
  When when;
};
struct WebhookTrigger {};
struct Trigger : std::variant<ManualTrigger, ScheduleTrigger, WebhookTrigger> {
  using variant::variant;
};

// Whether a run started by `origin` may run a revision with this trigger; a
// manual start is admitted whatever the trigger.
bool trigger_admits(const Trigger& trigger, const RunOrigin& origin);

struct AgentAction {
  WorkTarget target;
  std::string prompt;
  std::vector<Binding> inputs;
};
struct ApprovalAction {
  std::string title;
  std::vector<Binding> inputs;
};
struct ResultAction {
  std::vector<Binding> inputs;
};
struct StepAction : std::variant<AgentAction, ApprovalAction, ResultAction> {
  using variant::variant;
};

// The bindings of any kind of step.
const std::vector<Binding>& step_action_inputs(const StepAction& action);

struct Step {
  std::string id;
  std::string name;
  StepAction action;
};

struct Input {
  std::string name;
  Port port = Port::text;
  bool required = false;
};

struct AllowedAction {
  std::string action;
  std::map<std::string, Bound> inputs;
  bool unattended = false;
  std::uint32_t per_run = 0;
  Quota quota;
};

struct Authority {
  std::vector<AllowedAction> actions;
  std::uint32_t max_calls = 256;
  std::uint32_t max_mutations = 32;
};

struct Draft {
  std::string name;
  Trigger trigger;
  std::vector<Input> inputs;
  std::vector<Step> steps;
  Authority authority;
};

// "v1:" and the BLAKE3 hex of the draft's compact text.
std::string draft_digest(const Draft& draft);

struct Position {
  double x = 0;
  double y = 0;
};

struct Layout {
  std::uint64_t version = 0;
  std::map<std::string, Position> positions;
};

// At most 8 positions, each naming a step of the draft, with finite
// coordinates of at most 100000 either way.
[[nodiscard]] std::expected<void, OrchError> layout_check(const Layout& layout, const Draft& draft);

}  // namespace qiv::orchestrate

template <>
struct qiv::rec::Form<qiv::orchestrate::ScheduleTrigger> {
  using T = qiv::orchestrate::ScheduleTrigger;
  static constexpr std::string_view name = "Schedule";
  static constexpr bool deny_unknown = true;
  static constexpr auto fields = Table{required("when", &T::when)};
};
template <>
struct qiv::rec::UnionForm<qiv::orchestrate::Trigger> {
  static constexpr std::string_view name = "Trigger";
  static constexpr Tagging tagging = internal_tag("kind");
  static constexpr auto variants =
      Table{variant<qiv::orchestrate::ManualTrigger>("manual"),
            variant<qiv::orchestrate::ScheduleTrigger>("schedule"), variant<qiv::orchestrate::WebhookTrigger>("webhook")};
};

template <>
struct qiv::rec::Form<qiv::orchestrate::AgentAction> {
  using T = qiv::orchestrate::AgentAction;
  static constexpr std::string_view name = "Agent";
  static constexpr auto fields =
      Table{required("target", &T::target), required("prompt", &T::prompt), defaulted("inputs", &T::inputs, always)};
};
template <>
struct qiv::rec::Form<qiv::orchestrate::ApprovalAction> {
  using T = qiv::orchestrate::ApprovalAction;
  static constexpr std::string_view name = "Approval";
  static constexpr auto fields = Table{required("title", &T::title), defaulted("inputs", &T::inputs, always)};
};
template <>
struct qiv::rec::Form<qiv::orchestrate::ResultAction> {
  using T = qiv::orchestrate::ResultAction;
  static constexpr std::string_view name = "Result";
  static constexpr auto fields = Table{required("inputs", &T::inputs)};
};
template <>
struct qiv::rec::UnionForm<qiv::orchestrate::StepAction> {
  static constexpr std::string_view name = "StepAction";
  static constexpr Tagging tagging = internal_tag("kind");
  static constexpr bool deny_unknown = true;
  static constexpr auto variants =
      Table{variant<qiv::orchestrate::AgentAction>("agent"), variant<qiv::orchestrate::ApprovalAction>("approval"),
            variant<qiv::orchestrate::ResultAction>("result")};
};

template <>
struct qiv::rec::Form<qiv::orchestrate::Step> {
  using T = qiv::orchestrate::Step;
  static constexpr std::string_view name = "Step";
  static constexpr bool deny_unknown = true;
  static constexpr auto fields =
      Table{required("id", &T::id), required("name", &T::name), required("action", &T::action)};
};
template <>
struct qiv::rec::Form<qiv::orchestrate::Input> {
  using T = qiv::orchestrate::Input;
  static constexpr std::string_view name = "Input";
  static constexpr bool deny_unknown = true;
  static constexpr auto fields =
      Table{required("name", &T::name), required("port", &T::port), defaulted("required", &T::required, always)};
};
template <>
struct qiv::rec::Form<qiv::orchestrate::AllowedAction> {
  using T = qiv::orchestrate::AllowedAction;
  static constexpr std::string_view name = "AllowedAction";
  static constexpr bool deny_unknown = true;
  static constexpr auto fields =
      Table{required("action", &T::action), required("inputs", &T::inputs),
            defaulted("unattended", &T::unattended, always), required("per_run", &T::per_run), required("quota", &T::quota)};
};
template <>
struct qiv::rec::Form<qiv::orchestrate::Authority> {
  using T = qiv::orchestrate::Authority;
  static constexpr std::string_view name = "Authority";
  static constexpr bool deny_unknown = true;
  static constexpr auto fields = Table{defaulted("actions", &T::actions, always), defaulted("max_calls", &T::max_calls, always),
                                       defaulted("max_mutations", &T::max_mutations, always)};
};
template <>
struct qiv::rec::Form<qiv::orchestrate::Draft> {
  using T = qiv::orchestrate::Draft;
  static constexpr std::string_view name = "Draft";
  static constexpr bool deny_unknown = true;
  static constexpr auto fields = Table{required("name", &T::name), required("trigger", &T::trigger),
                                       defaulted("inputs", &T::inputs, always), required("steps", &T::steps),
                                       defaulted("authority", &T::authority, always)};
};
template <>
struct qiv::rec::Form<qiv::orchestrate::Position> {
  using T = qiv::orchestrate::Position;
  static constexpr std::string_view name = "Position";
  static constexpr bool deny_unknown = true;
  static constexpr auto fields = Table{required("x", &T::x), required("y", &T::y)};
};
template <>
struct qiv::rec::Form<qiv::orchestrate::Layout> {
  using T = qiv::orchestrate::Layout;
  static constexpr std::string_view name = "Layout";
  static constexpr auto fields = Table{required("version", &T::version), required("positions", &T::positions)};
};

// Compiled once, in automation_draft.cpp.
QIV_RECORD_OUT_OF_LINE(qiv::orchestrate::ScheduleTrigger);
QIV_RECORD_OUT_OF_LINE(qiv::orchestrate::Trigger);
QIV_RECORD_OUT_OF_LINE(qiv::orchestrate::AgentAction);
QIV_RECORD_OUT_OF_LINE(qiv::orchestrate::ApprovalAction);
QIV_RECORD_OUT_OF_LINE(qiv::orchestrate::ResultAction);
QIV_RECORD_OUT_OF_LINE(qiv::orchestrate::StepAction);
QIV_RECORD_OUT_OF_LINE(qiv::orchestrate::Step);
QIV_RECORD_OUT_OF_LINE(qiv::orchestrate::Input);
QIV_RECORD_OUT_OF_LINE(qiv::orchestrate::AllowedAction);
QIV_RECORD_OUT_OF_LINE(qiv::orchestrate::Authority);
QIV_RECORD_OUT_OF_LINE(qiv::orchestrate::Draft);
QIV_RECORD_OUT_OF_LINE_CAN_FAIL(qiv::orchestrate::Position);
QIV_RECORD_OUT_OF_LINE_CAN_FAIL(qiv::orchestrate::Layout);
