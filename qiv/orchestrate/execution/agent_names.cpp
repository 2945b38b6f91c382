/*
 * Matches a written name against candidate agents in two passes, exact first and then without
 * regard to ASCII case, and words the refusal when no single name comes out. The resolver builds
 * on the matcher: one name is returned, several become a request to choose, and none leads to a
 * list of what can be reached.
 */
#include "qiv/orchestrate/execution/agent_names.hpp"

#include <algorithm>
#include <ranges>

#include "qiv/core/text.hpp"

namespace qiv::orchestrate {

namespace {

// Bytes outside A to Z pass unchanged, so letters beyond ASCII must match byte for byte: "É" and
// "é" stay different.
char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::ranges::equal(a, b, {}, ascii_lower, ascii_lower);
}

}  // namespace

NameMatch match_name_in_candidates(std::string_view asked, std::span<const AgentCandidate> candidates) {
  const auto q = trim_unicode_whitespace(asked);
  // The exact pass covers all candidates before case is ignored. With agents "al" and "Al", asking
  // for "Al" gives "Al" and is not ambiguous.
  for (const auto& c : candidates) {
    if (c.name == q) return {.one = c.name, .several = {}};
  }
  std::vector<std::string> close;
  for (const auto& c : candidates) {
    // A name held by two candidates is kept once, so "al" against "Al" and "Al" is still one
    // match.
    if (equal_ignoring_ascii_case(c.name, q) && std::ranges::find(close, c.name) == close.end()) {
      close.push_back(c.name);
    }
  }
  if (close.size() == 1) return {.one = std::move(close.front()), .several = {}};
  return {.one = std::nullopt, .several = std::move(close)};
}

std::string candidate_label(const AgentCandidate& candidate) {
  const auto title = trim_unicode_whitespace(candidate.title);
  if (title.empty() || equal_ignoring_ascii_case(title, candidate.name)) return candidate.name;
  return candidate.name + " (" + std::string(title) + ")";
}

std::string join_comma_list(std::span<const std::string> names) {
  std::string out;
  for (const auto& name : names) {
    if (!out.empty()) out += ", ";
    out += name;
  }
  return out;
}

std::string sorted_labels(std::span<const AgentCandidate> candidates) {
  std::vector<std::string> labels;
  for (const auto& c : candidates) labels.push_back(candidate_label(c));
  std::ranges::stable_sort(labels);
  return join_comma_list(labels);
}

std::expected<std::string, std::string> reachable_agent_resolve(std::string_view asked,
                                                                std::span<const AgentCandidate> candidates) {
  const std::string q(trim_unicode_whitespace(asked));
  auto match = match_name_in_candidates(asked, candidates);
  if (match.one) return std::move(*match.one);
  if (!match.several.empty()) {
    // The match carries names only, so the candidates are walked again to get the titles their
    // labels need.
    std::vector<AgentCandidate> named;
    for (const auto& c : candidates) {
      if (std::ranges::find(match.several, c.name) != match.several.end()) named.push_back(c);
    }
    return std::unexpected("`" + q + "` could be " + sorted_labels(named) + "; use one of these names");
  }
  if (candidates.empty()) return std::unexpected(std::string("there are no other agents you can reach"));
  return std::unexpected("no agent you can reach is called `" + q + "`. Agents: " + sorted_labels(candidates));
}

}  // namespace qiv::orchestrate
