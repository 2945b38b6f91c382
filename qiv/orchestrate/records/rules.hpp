// Rule records that travel with tasks:
//
//   RuleScope    what a rule set is bound to: {"scope":"agent","id":"a1"}
//                (also ["agent","a1"]); kinds project, agent, task.
//   RuleBinding  {"ruleset","version","scope"}: one rule set, pinned to a
//                version or (null) the newest, bound to a scope.
//   RuleRef      {"set","version","id"}: one rule of one version of a set,
//                as a task records the rules it used; the harness's own
//                type (qiv/runtime/events/turn_records.hpp), named here.
//
// Read and written with qiv::rec (read<RuleBinding>, write_value, ...).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "qiv/core/record.hpp"
#include "qiv/runtime/events/turn_records.hpp"

namespace qiv::orchestrate {

struct ProjectRuleScope {
  std::string id;
};
struct AgentRuleScope {
  std::string id;
};
struct TaskRuleScope {
  std::string id;
};
struct RuleScope : std::variant<ProjectRuleScope, AgentRuleScope, TaskRuleScope> {
  using variant::variant;
};

struct RuleBinding {
  std::string ruleset;
  std::optional<std::uint32_t> version;  // none: the newest version when resolved
  RuleScope scope;
};

using runtime::RuleRef;

}  // namespace qiv::orchestrate

template <>
struct qiv::rec::UnionForm<qiv::orchestrate::RuleScope> {
  static constexpr std::string_view name = "RuleScope";
  static constexpr Tagging tagging = adjacent_tag("scope", "id");
  static constexpr auto variants = Table{newtype("project", &qiv::orchestrate::ProjectRuleScope::id),
                                         newtype("agent", &qiv::orchestrate::AgentRuleScope::id),
                                         newtype("task", &qiv::orchestrate::TaskRuleScope::id)};
};

template <>
struct qiv::rec::Form<qiv::orchestrate::RuleBinding> {
  using T = qiv::orchestrate::RuleBinding;
  static constexpr std::string_view name = "RuleBinding";
  static constexpr auto fields = Table{required("ruleset", &T::ruleset),
                                       defaulted("version", &T::version, always),
                                       required("scope", &T::scope)};
};

// Compiled once, in rules.cpp.
QIV_RECORD_OUT_OF_LINE(qiv::orchestrate::RuleScope);
QIV_RECORD_OUT_OF_LINE(qiv::orchestrate::RuleBinding);
