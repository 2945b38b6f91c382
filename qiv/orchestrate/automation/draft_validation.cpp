/*
 * Checks a draft through draft_check and turns the error, which is only a message, into an issue
 * naming a step and a field. The step is found by applying the broken rule again to the steps in
 * order, and both the rule and the label are chosen by the message's wording. The phrases and
 * limits here must therefore match those of draft_check: a reworded message finds no step or falls
 * through to a later label.
 */
#include "qiv/orchestrate/automation/draft_validation.hpp"

#include <set>
#include <string_view>

#include "qiv/orchestrate/records/bounded_text.hpp"
#include "qiv/orchestrate/records/draft_check.hpp"

namespace qiv::orchestrate {
namespace {

// True means the step breaks the rule. A prompt of 16000 bytes passes and one of 16001 fails; a
// general target without a model passes.
bool agent_step_fails(const AgentAction& agent) {
  if (is_blank(agent.prompt) || agent.prompt.size() > 16000) return true;
  if (const auto* named = std::get_if<AgentTarget>(&agent.target)) return !is_bounded_text(named->name, 64);
  const auto& general = std::get<GeneralTarget>(agent.target);
  return general.model && !is_bounded_text(*general.model, 1000);
}

// Tests only the rule that `m` names: a binding of another kind than the message is about returns
// false, even if it is wrong in its own way.
bool binding_fails(std::string_view m, const Binding& binding, const Draft& draft, const Step* previous) {
  if (const auto* artifact = std::get_if<ArtifactBinding>(&binding)) {
    return m.starts_with("an artifact") && !is_bounded_text(artifact->id, 128);
  }
  if (const auto* input = std::get_if<InputBinding>(&binding)) {
    if (!m.starts_with("an input binding")) return false;
    for (const auto& declared : draft.inputs) {
      // Name and port must both agree; an input of the right name with another port does not
      // count.
      if (declared.name == input->name && declared.port == input->port) return false;
    }
    return true;
  }
  if (const auto* from = std::get_if<StepBinding>(&binding)) {
    // Only the step directly before will do. In steps a, b, c a binding of c to a fails, and in
    // the first step every step binding does.
    return m.starts_with("a binding must") && (previous == nullptr || from->step != previous->id);
  }
  const auto& literal = std::get<LiteralBinding>(binding);
  return m.starts_with("a literal") && literal.text.size() > 16000;
}

// The step a failure is about: the first one that breaks the rule named.
const Step* step_of_failure(std::string_view m, const Draft& draft) {
  std::set<std::string> seen;
  const Step* previous = nullptr;
  for (const auto& step : draft.steps) {
    bool matches = false;
    if (m.starts_with("step identifiers")) {
      matches = !is_identifier(step.id) || !is_bounded_text(step.name, 240) || seen.contains(step.id);
    } else if (m.starts_with("an agent step")) {
      const auto* agent = std::get_if<AgentAction>(&step.action);
      matches = agent != nullptr && agent_step_fails(*agent);
    } else if (m.starts_with("an approval")) {
      const auto* approval = std::get_if<ApprovalAction>(&step.action);
      matches = approval != nullptr && !is_bounded_text(approval->title, 500);
    } else if (m.starts_with("a step supports")) {
      matches = step_action_inputs(step.action).size() > 32;
    } else {
      for (const auto& binding : step_action_inputs(step.action)) {
        // The assignment is meant: it keeps the result for the test after the loop.
        if ((matches = binding_fails(m, binding, draft, previous))) break;
      }
    }
    if (matches) return &step;
    // Added after the check, so that a step is not taken for its own duplicate; of a, b, a the
    // third is reported.
    seen.insert(step.id);
    previous = &step;
  }
  return nullptr;
}

std::string label_of(std::string_view m, const Draft& draft, bool step_found, std::uint64_t now_ms) {
  if (m.starts_with("an agent step")) return "Task";
  if (m.starts_with("an approval")) return "Question";
  if (m.starts_with("step identifiers") || m.starts_with("an automation needs a name")) return "Name";
  if (m.find("one to eight") != std::string_view::npos) return "Steps";
  if (m.starts_with("an authority") || m.starts_with("action")) return "Permissions";
  // The other step rules have returned by now, which leaves a bad binding or too many inputs.
  if (step_found) return "Inputs";
  if (m.find("input") != std::string_view::npos || m.find("binding") != std::string_view::npos) return "Inputs";
  // Judged by checking the time again, not by wording, so it needs the same now_ms as the
  // validation.
  if (const auto* schedule = std::get_if<ScheduleTrigger>(&draft.trigger); schedule && !schedule->when.checked(now_ms)) {
    return "Start";
  }
  return "Permissions";
}

}  // namespace

std::expected<Draft, OrchError> validate_draft(Draft draft, std::uint64_t now_ms) {
  return draft_check(std::move(draft), [now_ms](const When& when) { return when.checked(now_ms); });
}

// Gives at most one issue, as the check stops at one error. An issue without a step concerns the
// draft as a whole.
std::vector<ValidationIssue> draft_issues(const Draft& draft, std::uint64_t now_ms) {
  auto checked = validate_draft(draft, now_ms);
  if (checked) return {};
  const std::string& message = checked.error().message;
  const Step* step = step_of_failure(message, draft);
  ValidationIssue issue;
  if (step) issue.step = step->id;
  issue.field = label_of(message, draft, step != nullptr, now_ms);
  issue.message = message;
  return {std::move(issue)};
}

// Kept apart from draft_issues, so a caller has to ask for both. The first required input is
// enough for the single notice.
std::vector<ValidationIssue> schedule_inputs_unsupported_notice(const Draft& draft) {
  if (!std::holds_alternative<ScheduleTrigger>(draft.trigger)) return {};
  for (const auto& input : draft.inputs) {
    if (input.required) {
      return {ValidationIssue{std::nullopt, "Execution inputs",
                              "Schedules cannot supply required inputs. Use explicit step values or make these "
                              "inputs optional."}};
    }
  }
  return {};
}

}  // namespace qiv::orchestrate
