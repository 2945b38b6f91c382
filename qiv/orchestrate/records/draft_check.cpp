/*
 * Takes a draft by value and passes it through the checks of name and step count, trigger, inputs,
 * steps and authority, returning at the first refusal. The declared inputs are gathered into a map
 * before the steps and the allowed actions are looked at, because both look input names up in it.
 * Normalization changes only the local copy, so a refused draft leaves nothing half changed
 * behind. The written size is measured last, on the form that is returned.
 */
#include "qiv/orchestrate/records/draft_check.hpp"

#include <algorithm>
#include <map>
#include <set>
#include <string_view>

#include "qiv/orchestrate/records/bounded_text.hpp"
#include "qiv/orchestrate/records/orch_refuse.hpp"

namespace qiv::orchestrate {

namespace {

// Relative, not empty, only plain names and "." between '/' or '\'.
bool is_workspace_prefix(std::string_view prefix) {
  if (prefix.empty() || prefix.front() == '/' || prefix.front() == '\\') return false;
  std::size_t start = 0;
  // The bound includes the size itself: for "src/" the second round starts at 4, where substr
  // still gives an empty last part instead of throwing.
  while (start <= prefix.size()) {
    const auto end = prefix.find_first_of("/\\", start);
    // Whole parts are compared, so "src/../x" is refused at its second part while a name such as
    // "..notes" passes.
    const auto part = prefix.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    // A drive ("C:") or device prefix has a colon; ".." leaves the workspace.
    if (part == ".." || part.find(':') != std::string_view::npos) return false;
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return true;
}

// The caller keeps `seen` and `previous` up to date between calls; `previous` is null for the
// first step.
std::expected<void, OrchError> check_step(const Step& step, const std::set<std::string>& seen,
                                          const std::string* previous, const std::map<std::string, Port>& inputs) {
  if (!is_identifier(step.id) || !is_bounded_text(step.name, 240) || seen.contains(step.id))
    return orch_refused("step identifiers and names must be bounded and unique");
  if (const auto* agent = std::get_if<AgentAction>(&step.action)) {
    // Stays true for a general target without a model, which has nothing to measure.
    bool target_ok = true;
    if (const auto* named = std::get_if<AgentTarget>(&agent->target))
      target_ok = is_bounded_text(named->name, 64);
    else if (const auto* general = std::get_if<GeneralTarget>(&agent->target))
      target_ok = !general->model || is_bounded_text(*general->model, 1000);
    // Sizes are in bytes, and the limit itself is allowed: 16000 pass, 16001 do not.
    if (!target_ok || is_blank(agent->prompt) || agent->prompt.size() > 16000)
      return orch_refused("an agent step needs an existing agent and a bounded prompt");
  } else if (const auto* approval = std::get_if<ApprovalAction>(&step.action)) {
    if (!is_bounded_text(approval->title, 500)) return orch_refused("an approval needs a bounded title");
  }
  const auto& bindings = step_action_inputs(step.action);
  if (bindings.size() > 32) return orch_refused("a step supports at most 32 bindings");
  for (const auto& binding : bindings) {
    if (const auto* literal = std::get_if<LiteralBinding>(&binding)) {
      if (literal->text.size() > 16000) return orch_refused("a literal input is too long");
    } else if (const auto* artifact = std::get_if<ArtifactBinding>(&binding)) {
      if (!is_bounded_text(artifact->id, 128)) return orch_refused("an artifact reference is invalid");
    } else if (const auto* input = std::get_if<InputBinding>(&binding)) {
      // Name and port must both match; a declared name bound with another port gets the same
      // refusal as an unknown name.
      const auto found = inputs.find(input->name);
      if (found == inputs.end() || found->second != input->port)
        return orch_refused("an input binding must match a declared port");
    } else if (const auto* from = std::get_if<StepBinding>(&binding)) {
      // With steps a, b and c, c may bind to b but not to a, and the first step cannot bind to a
      // step at all.
      if (previous == nullptr || from->step != *previous)
        return orch_refused("a binding must name the immediately preceding step");
    }
  }
  return {};
}

std::expected<void, OrchError> check_action(const AllowedAction& action, const std::map<std::string, Port>& inputs) {
  if (action.inputs.size() > 64) return orch_refused("an action has too many input bounds");
  for (const auto& [key, bound] : action.inputs) {
    if (const auto* literal = std::get_if<LiteralBound>(&bound)) {
      // The value is measured as JSON text, so quotes and escapes count: a plain string of 15999
      // characters becomes 16001 bytes and is refused.
      if (print_json(literal->value).size() > 16000) return orch_refused("an authority value is too long");
    } else if (const auto* input = std::get_if<InputBound>(&bound)) {
      // Only the name is looked up here; the bound is not compared with the input's port.
      if (!inputs.contains(input->name)) return orch_refused("an authority binding names an unknown input");
    } else if (const auto* path = std::get_if<WorkspacePathBound>(&bound)) {
      if (!is_workspace_prefix(path->prefix)) return orch_refused("a path bound must stay within the workspace");
    }
  }
  return {};
}

}  // namespace

std::expected<Draft, OrchError> draft_check(Draft draft, const ScheduleCheck& schedule_check) {
  if (!is_bounded_text(draft.name, kAutomationNameMax)) return orch_refused(kAutomationNameRule);
  if (draft.steps.empty() || draft.steps.size() > 8) return orch_refused("an automation needs one to eight steps");

  if (auto* schedule = std::get_if<ScheduleTrigger>(&draft.trigger)) {
    // Called for schedule triggers only; an empty function would throw std::bad_function_call
    // here.
    auto checked = schedule_check(schedule->when);
    if (!checked) return orch_refused(std::move(checked.error()));
    schedule->when = std::move(*checked);
  }

  if (draft.inputs.size() > 32) return orch_refused("an automation supports at most 32 inputs");
  std::map<std::string, Port> inputs;
  for (const auto& input : draft.inputs) {
    // Duplicates are refused before the insertion, since emplace would silently keep the first
    // port.
    if (!is_identifier(input.name) || inputs.contains(input.name))
      return orch_refused("input names must be unique identifiers");
    inputs.emplace(input.name, input.port);
  }

  std::set<std::string> seen;
  const std::string* previous = nullptr;
  for (const auto& step : draft.steps) {
    QIV_TRY(check_step(step, seen, previous, inputs));
    // Points into the set, whose elements stay in place when later ids are inserted, so the
    // pointer is still good in the next round.
    previous = &*seen.insert(step.id).first;
  }

  auto& authority = draft.authority;
  // The mutation limit may equal the call limit: 10 of 10 passes, 11 of 10 does not.
  if (authority.max_calls < 1 || authority.max_calls > 1000 || authority.max_mutations > authority.max_calls)
    return orch_refused("run limits must allow one to 1000 calls with no larger mutation limit");
  if (authority.actions.size() > 128) return orch_refused("an automation supports at most 128 allowed actions");
  std::set<std::string> names;
  for (const auto& action : authority.actions) {
    // The quota window runs from one second to 30 days in milliseconds; its count has only a lower
    // bound.
    const bool bounded = is_bounded_text(action.action, 128) && !names.contains(action.action) &&
                         action.per_run >= 1 && action.per_run <= 1000 && action.quota.count >= 1 &&
                         action.quota.window_ms >= 1000 && action.quota.window_ms <= 2592000000ULL;
    if (!bounded) return orch_refused("action limits must be explicit, positive and bounded");
    names.insert(action.action);
    QIV_TRY(check_action(action, inputs));
  }

  // Names are unique by now, so the order depends on them alone. Sorting after the loop lets
  // refusals follow the order in which the caller listed the actions.
  std::stable_sort(authority.actions.begin(), authority.actions.end(),
                   [](const AllowedAction& a, const AllowedAction& b) { return a.action < b.action; });

  // The single limits do not keep the total small: one step may carry 32 literals of 16000 bytes,
  // 512000 in all.
  if (rec::write_text(draft).size() > 262144) return orch_refused("the automation definition is too large");
  return draft;
}

}  // namespace qiv::orchestrate
