/*
 * Judges calls against what is stored in the run itself: the authority of its revision, its
 * descriptors, its inputs and its agents. check_action_grant finds the granted action, compares
 * the frozen descriptor with the live one and then checks the input; RunFrozenGrant offers the
 * same check to the execution code. Internal reads take another path: internal_read_check looks
 * only at the arguments, and internal_read_count_txn does the counting inside the caller's
 * transaction.
 */
#include "qiv/orchestrate/automation/frozen_grant.hpp"

#include <fmt/format.h>

#include "qiv/core/text.hpp"
#include "qiv/orchestrate/limits.hpp"
#include "qiv/orchestrate/records/effect.hpp"
#include "qiv/orchestrate/records/orch_refuse.hpp"
#include "qiv/orchestrate/records/stored_record.hpp"
#include "qiv/orchestrate/records/trace.hpp"
#include "qiv/store/txn_ops.hpp"
#include "qiv/store/txn_quota.hpp"

namespace qiv::orchestrate {
namespace {

constexpr std::size_t kInternalArgumentBytes = 4096;

// What must not change between freezing an action and calling it.
Json action_definition(const runtime::ActionDescriptor& d) {
  // A difference in any of these fields makes check_action_grant refuse the call. A missing grant
  // is written as null, so the array keeps its length and gaining or losing a grant shows as a
  // change.
  return Json::array({d.name, rec::write_value(d.risk), d.input_schema, d.ask_each_time, d.person_only,
                      d.auto_eligible, d.grant ? rec::write_value(*d.grant) : Json(nullptr)});
}

// The argument must equal the run's own input of the bound's name; a name the run has no input for
// fails. File ids are compared in order: for a run with files a, b the arrays [b, a] and [a] both
// fail.
bool input_bound_matches(const Run& run, const InputBound& bound, const Json& value) {
  auto it = run.inputs.find(bound.name);
  if (it == run.inputs.end()) return false;
  if (const auto* text = std::get_if<TextInput>(&it->second)) return value.is_string() && value.get_ref<const std::string&>() == text->value;
  const auto& ids = std::get<FilesInput>(it->second).ids;
  if (!value.is_array() || value.size() != ids.size()) return false;
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (!value[i].is_string() || value[i].get_ref<const std::string&>() != ids[i]) return false;
  }
  return true;
}

// Works in both directions: no argument without a bound, and no bound other than a free one
// without a matching argument. With "to" bound to the literal "x" and "note" free, {"to":"x"}
// passes, {"to":"x","cc":1} is refused for the extra key, and {"note":"hi"} is refused for the
// missing "to".
std::expected<void, OrchError> check_bounds(const Run& run, const AllowedAction& allowed, const Json& input) {
  if (!input.is_object()) return orch_refused("action arguments must be an object");
  for (const auto& [key, value] : input.items()) {
    if (!allowed.inputs.contains(key)) return orch_refused("the action contains an unapproved input");
  }
  for (const auto& [name, bound] : allowed.inputs) {
    if (std::holds_alternative<FreeBound>(bound)) continue;
    // Refused whatever the input holds, even when the argument is absent.
    if (std::holds_alternative<WorkspacePathBound>(bound)) {
      return orch_refused("the requested folder bound has no verified containment contract");
    }
    auto found = input.find(name);
    bool passes = false;
    if (found != input.end()) {
      if (const auto* literal = std::get_if<LiteralBound>(&bound)) {
        passes = json_equal(*found, literal->value);
      } else {
        passes = input_bound_matches(run, std::get<InputBound>(bound), *found);
      }
    }
    if (!passes) return orch_refused(name + " does not match the frozen input bound");
  }
  return {};
}

// An absent key passes, so a required argument needs its own check. The limit counts bytes, not
// characters, and exactly 4096 still passes.
bool is_bounded_string(const Json& input, std::string_view key) {
  auto it = input.find(key);
  return it == input.end() || (it->is_string() && it->get_ref<const std::string&>().size() <= kInternalArgumentBytes);
}

}  // namespace

std::expected<runtime::ActionDescriptor, OrchError> frozen_descriptor(const Run& run, std::string_view action,
                                                                    bool general) {
  if (general) {
    if (auto it = run.descriptors.find("general:" + std::string(action)); it != run.descriptors.end()) return it->second;
  }
  if (auto it = run.descriptors.find(std::string(action)); it != run.descriptors.end()) return it->second;
  return orch_refused("the action has no frozen descriptor");
}

std::expected<AllowedAction, OrchError> check_action_grant(const Run& run, std::string_view action, const Json& input,
                                                         const runtime::ActionDescriptor& live, bool general) {
  const AllowedAction* allowed = nullptr;
  // The first entry with the action's name decides; a later duplicate is not looked at.
  for (const auto& candidate : run.revision.draft.authority.actions) {
    if (candidate.action == action) {
      allowed = &candidate;
      break;
    }
  }
  if (allowed == nullptr) return orch_refused(std::string(action) + " is outside this execution's authority");
  // Being listed in the grant is not enough for other agent operations; they are refused before
  // any descriptor is compared.
  if (action.starts_with("agents.") && action != "agents.wait" && action != "agents.delegate") {
    return orch_refused("this agent operation cannot preserve the execution's authority");
  }
  const auto frozen = QIV_TRY(frozen_descriptor(run, action, general));
  if (!json_equal(action_definition(frozen), action_definition(live))) return orch_refused("the action changed since approval");
  // The comparison above covers person_only, so a live descriptor cannot turn it on after approval
  // to skip the input bounds.
  if (!live.person_only) {
    QIV_TRY(check_bounds(run, *allowed, input));
    // The target must be among the run's agents even when the bound on "to" is free.
    if (action == "agents.delegate") {
      auto to = input.find("to");
      if (to == input.end() || !to->is_string()) return orch_refused("delegation needs an approved agent");
      if (!run.agents.contains(to->get<std::string>())) {
        return orch_refused("the delegation target was not approved for this execution");
      }
    }
  }
  return *allowed;
}

bool needs_live_approval(const Run& run, const AllowedAction& allowed, const runtime::ActionDescriptor& live) {
  if (live.risk != RiskTier::mutate) return false;
  // One missing condition brings the approval back: an action granted unattended still needs it in
  // a run without an activation.
  const bool standing = run.activation && allowed.unattended && !live.ask_each_time && !live.once_a_turn;
  return !standing;
}

std::expected<void, OrchError> internal_read_check(const Run& run, std::string_view action, const Json& input) {
  if (action != "list_actions" && action != "get_evidence" && action != "search_evidence" && action != "load_actions") {
    return orch_refused("this internal operation has no guarded effect contract");
  }
  // Text of nothing but whitespace counts as missing, so a query of three spaces is refused.
  auto explicit_text = [&](std::string_view key) {
    auto it = input.find(key);
    return it != input.end() && it->is_string() && !trim_unicode_whitespace(it->get_ref<const std::string&>()).empty();
  };
  if (!input.is_object() || (action == "get_evidence" && !explicit_text("invocation")) ||
      (action == "search_evidence" && !explicit_text("query"))) {
    return orch_refused("internal reads need their explicit query or evidence reference");
  }
  bool bounded = true;
  // An absent limit passes. 1 and 100 pass; 0, 101, the string "50" and the fraction 2.5 do not.
  if (auto limit = input.find("limit"); limit != input.end()) {
    bounded = limit->is_number_integer() && limit->get<std::int64_t>() >= 1 && limit->get<std::int64_t>() <= 100;
  }
  for (auto key : {"invocation", "path", "match", "query", "name"}) bounded = bounded && is_bounded_string(input, key);
  if (!bounded) return orch_refused("internal reads need bounded arguments and at most 100 results");
  if (action == "load_actions") {
    auto name = input.find("name");
    // Stays false when the name is missing or not a string, so loading without a name is refused
    // too.
    bool granted = false;
    if (name != input.end() && name->is_string()) {
      for (const auto& allowed : run.revision.draft.authority.actions) granted = granted || allowed.action == *name;
    }
    if (!granted) return orch_refused("that action is outside the frozen grant");
  }
  return {};
}

// Effects are listed for all runs and filtered down to this one. With max_calls 10, 6 counted
// reads and 3 effects not abandoned make 9, so the read goes ahead and is stored as 7; the next
// one finds 10 and is refused.
std::expected<void, OrchError> internal_read_count_txn(store::StoreTxn& tx, const Run& run, std::uint64_t now_ms) {
  const std::uint64_t calls = QIV_TRY(meta_calls_in_transaction(tx, run.id));
  const auto rows = QIV_TRY(orch_store(store::store_tx_record_list_scope(tx, kEffectKind)));
  std::uint64_t effects = 0;
  for (const auto& effect : QIV_TRY(effects_from_values(rows))) {
    if (effect.run == run.id && effect.phase != EffectPhase::abandoned) ++effects;
  }
  if (calls + effects >= run.revision.draft.authority.max_calls) return orch_refused("this execution's call limit was reached");
  // The extra parentheses keep the comma inside the braces from splitting the macro's argument.
  const std::uint64_t window = QIV_TRY((Quota{kAutomationCallsPerHour, kHourMs}.window_start(now_ms)));
  // Taken after the run's own limit has passed, so a run that is used up spends nothing of the
  // hourly quota shared by all runs. The quota and the run's count change in one transaction; a
  // caller must not commit it when the last write returns an error.
  if (!QIV_TRY(orch_store(store::store_tx_quota_take(tx, kAutomationAllCallsQuota, window, kAutomationCallsPerHour)))) {
    return orch_refused("the automation account limit was reached");
  }
  return meta_calls_put_in_transaction(tx, run.id, MetaCalls{calls + 1});
}

std::expected<runtime::ActionDescriptor, OrchError> RunFrozenGrant::descriptor(const ExecutionClaim&, const Run& run,
                                                                              std::string_view action) {
  return frozen_descriptor(run, action, general_);
}

std::expected<void, OrchError> RunFrozenGrant::check(const ExecutionClaim&, const Run& run, std::string_view action,
                                                     const Json& input, const runtime::ActionDescriptor& descriptor) {
  // Only a refusal travels on; the allowed action that was found is dropped.
  QIV_TRY(check_action_grant(run, action, input, descriptor, general_));
  return {};
}

}  // namespace qiv::orchestrate
