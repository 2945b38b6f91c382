// The standing instructions a turn starts with, and its rules tools.
//
// The runtime's turn builder loads the rule sets bound to the turn's project
// (through the store's rule bindings) and hands them here with the project's
// folder; task execution hands the sets bound to the task, its agent and its
// project, and no folder (a task turn does not read the project's own file).
//
//   TurnRules rules = turn_rules_build(sets, project_folder, request, default_project_notes_names());
//   if (rules.block) setup.rule_block = *rules.block;
//   if (rules.tools) engine->try_register_adapter(rules.tools);  // only when a set is bound
//
// With at least one set bound: the bound rules within 400 tokens, with the
// project's notes (1,500 tokens) merged in front, and the rules tools over
// those sets. With none: the project's notes alone, or nothing, and no
// rules tools.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "qiv/core/records/rules.hpp"
#include "qiv/runtime/engine/bound_rules.hpp"
#include "qiv/runtime/engine/rules_tools.hpp"

namespace qiv::runtime {

struct TurnRules {
  std::optional<RulesBlock> block;
  std::shared_ptr<RulesAdapter> tools;
};

// The candidate names of the project's own instruction file by default:
// "AGENTS.md" alone.
std::vector<std::string> default_project_notes_names();

TurnRules turn_rules_build(std::vector<RuleSet> sets, const std::optional<std::filesystem::path>& project_folder,
                           std::string_view request, std::span<const std::string> candidate_names);

}  // namespace qiv::runtime
