// Turning a name an agent wrote into the agent it means, or into a refusal
// that tells the calling model which names it may use.
//
//   std::vector<AgentCandidate> candidates{{"Researcher", "Finds sources"}, {"Al", ""}};
//   auto name = reachable_agent_resolve(" researcher ", candidates);   // "Researcher"
#pragma once

#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qiv::orchestrate {

struct AgentCandidate {
  std::string name;
  std::string title;  // may be empty
};

// What a name matches: one name, several close names, or nothing (both empty).
struct NameMatch {
  std::optional<std::string> one;
  std::vector<std::string> several;  // two or more distinct names
};

// Trims the asked name; the first candidate of exactly that name wins, else
// the names equal to it without regard to ASCII case (one or several).
NameMatch match_name_in_candidates(std::string_view asked, std::span<const AgentCandidate> candidates);

// The name alone when the trimmed title is empty or the name in other case;
// else "name (title)".
std::string candidate_label(const AgentCandidate& candidate);

std::string join_comma_list(std::span<const std::string> names);

// The labels of the candidates, sorted by bytes and joined with ", ".
std::string sorted_labels(std::span<const AgentCandidate> candidates);

// The one candidate's name, or the refusal: "there are no other agents you
// can reach", "no agent you can reach is called `<q>`. Agents: <labels>" or
// "`<q>` could be <labels>; use one of these names".
[[nodiscard]] std::expected<std::string, std::string> reachable_agent_resolve(std::string_view asked,
                                                                std::span<const AgentCandidate> candidates);

}  // namespace qiv::orchestrate
