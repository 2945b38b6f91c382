/*
 * Decides which run origins a trigger lets through, reaches a step's bindings whatever its kind,
 * hashes a draft and checks canvas positions against its steps. It also defines the record code
 * that the header declares out of line. The digest rests on that code, since it hashes the text
 * the writer gives.
 */
#include "qiv/orchestrate/records/automation_draft.hpp"

#include <cmath>

#include "qiv/core/digest.hpp"
#include "qiv/core/record_define.hpp"

namespace qiv::orchestrate {

bool trigger_admits(const Trigger& trigger, const RunOrigin& origin) {
  if (std::holds_alternative<ManualOrigin>(origin)) return true;
  if (std::holds_alternative<ScheduleTrigger>(trigger))
    return std::holds_alternative<ScheduleOrigin>(origin) || std::holds_alternative<ScheduleManualOrigin>(origin);
  if (std::holds_alternative<WebhookTrigger>(trigger)) return std::holds_alternative<WebhookOrigin>(origin);
  // A manual trigger ends here, as does a manual origin's absence: by now any other origin is
  // refused.
  return false;
}

const std::vector<Binding>& step_action_inputs(const StepAction& action) {
  // The spelled-out return type keeps this a reference; a deduced one would copy the vector and
  // leave the caller with a dangling reference.
  return std::visit([](const auto& a) -> const std::vector<Binding>& { return a.inputs; },
                    static_cast<const StepAction::variant&>(action));
}

std::string draft_digest(const Draft& draft) { return "v1:" + blake3_hex(rec::write_text(draft)); }

std::expected<void, OrchError> layout_check(const Layout& layout, const Draft& draft) {
  const auto refuse = [] {
    return std::unexpected(orch_refusal("canvas positions must name existing steps and stay within the canvas"));
  };
  // Bounds the loop below; an empty layout passes.
  if (layout.positions.size() > 8) return refuse();
  for (const auto& [id, position] : layout.positions) {
    bool known = false;
    for (const auto& step : draft.steps) known = known || step.id == id;
    const auto inside = [](double v) { return std::isfinite(v) && std::fabs(v) <= 100000.0; };
    if (!known || !inside(position.x) || !inside(position.y)) return refuse();
  }
  return {};
}

}  // namespace qiv::orchestrate

QIV_RECORD_DEFINE(qiv::orchestrate::ScheduleTrigger);
QIV_RECORD_DEFINE(qiv::orchestrate::Trigger);
QIV_RECORD_DEFINE(qiv::orchestrate::AgentAction);
QIV_RECORD_DEFINE(qiv::orchestrate::ApprovalAction);
QIV_RECORD_DEFINE(qiv::orchestrate::ResultAction);
QIV_RECORD_DEFINE(qiv::orchestrate::StepAction);
QIV_RECORD_DEFINE(qiv::orchestrate::Step);
QIV_RECORD_DEFINE(qiv::orchestrate::Input);
QIV_RECORD_DEFINE(qiv::orchestrate::AllowedAction);
QIV_RECORD_DEFINE(qiv::orchestrate::Authority);
QIV_RECORD_DEFINE(qiv::orchestrate::Draft);
QIV_RECORD_DEFINE(qiv::orchestrate::Position);
QIV_RECORD_DEFINE(qiv::orchestrate::Layout);
