// The installed skills an agent may use, chosen by its `skills` patterns:
// "*" selects every skill; any other pattern selects the skill of exactly
// that name (letter case counts). An empty pattern list selects none.
//
//   auto chosen = skill_select_by_patterns(installed, agent.skills);  // copies, in installed order
#pragma once

#include <algorithm>
#include <span>
#include <string>
#include <vector>

namespace qiv::runtime::harness {

// `Skill` is any record with a `name` text member.
template <typename Skill>
std::vector<Skill> skill_select_by_patterns(std::span<const Skill> skills, std::span<const std::string> patterns) {
  const bool all = std::find(patterns.begin(), patterns.end(), "*") != patterns.end();
  std::vector<Skill> out;
  for (const Skill& skill : skills) {
    if (all || std::find(patterns.begin(), patterns.end(), skill.name) != patterns.end()) out.push_back(skill);
  }
  return out;
}

}  // namespace qiv::runtime::harness
