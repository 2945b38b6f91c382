// AgentSpec: an agent as asked for. Stored as the `spec` of an agent record
// and the `agent` of a submission; its compact text is hashed into creation
// request digests, so one spec always gives the very same bytes.
//
// Written in this order: name; title, description, look only when not empty;
// role; instructions; standing only when not empty; model (null when none);
// tools; delegates_to; allow_mutate; parent (null when none); budget (all
// five limits); diagrams; groups, skills only when not empty; planner, critic
// (null when none); profile_name only when present. 12 to 19 keys.
// Read from an object (only name required; unknown keys skipped) or an array
// of 1 to 19 elements. A missing `tools` reads as ["*"]; an empty one stays
// empty.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "qiv/core/record.hpp"
#include "qiv/orchestrate/records/budget.hpp"

namespace qiv::orchestrate {

struct AgentSpec {
  std::string name;
  std::string title;
  std::string description;
  std::string look;
  std::string role;
  std::string instructions;
  std::string standing;
  std::optional<std::string> model;
  std::vector<std::string> tools{"*"};
  std::vector<std::string> delegates_to;  // "*" admits any agent
  bool allow_mutate = false;
  std::optional<std::string> parent;
  Budget budget;
  bool diagrams = false;
  std::vector<std::string> groups;
  std::vector<std::string> skills;
  std::optional<bool> planner;  // none: the orchestrator-wide setting applies
  std::optional<bool> critic;
  std::optional<std::string> profile_name;

  friend bool operator==(const AgentSpec&, const AgentSpec&) = default;
};

}  // namespace qiv::orchestrate

template <>
struct qiv::rec::Form<qiv::orchestrate::AgentSpec> {
  using T = qiv::orchestrate::AgentSpec;
  static constexpr std::string_view name = "AgentSpec";
  static constexpr auto fields = Table{required("name", &T::name),
                                       defaulted("title", &T::title, omit_empty),
                                       defaulted("description", &T::description, omit_empty),
                                       defaulted("look", &T::look, omit_empty),
                                       defaulted("role", &T::role, always),
                                       defaulted("instructions", &T::instructions, always),
                                       defaulted("standing", &T::standing, omit_empty),
                                       defaulted("model", &T::model, always),
                                       defaulted("tools", &T::tools, always),
                                       defaulted("delegates_to", &T::delegates_to, always),
                                       defaulted("allow_mutate", &T::allow_mutate, always),
                                       defaulted("parent", &T::parent, always),
                                       defaulted("budget", &T::budget, always),
                                       defaulted("diagrams", &T::diagrams, always),
                                       defaulted("groups", &T::groups, omit_empty),
                                       defaulted("skills", &T::skills, omit_empty),
                                       defaulted("planner", &T::planner, always),
                                       defaulted("critic", &T::critic, always),
                                       defaulted("profile_name", &T::profile_name, omit_none)};
};

// Compiled once, in agent_spec.cpp.
QIV_RECORD_OUT_OF_LINE(qiv::orchestrate::AgentSpec);
