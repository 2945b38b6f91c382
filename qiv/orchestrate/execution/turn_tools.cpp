/*
 * Decides by action name which tools stay in a list of adapters. Both filters pass a yes-or-no
 * test on the name to restrict_adapters, one built from patterns and the other from a list of
 * exact names.
 */
#include "qiv/orchestrate/execution/turn_tools.hpp"

#include <algorithm>

#include "qiv/runtime/engine/restricted_adapter.hpp"

namespace qiv::orchestrate {

namespace {

std::string_view trimmed(std::string_view text) {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  return text;
}

}  // namespace

// For "files.*" the last two characters are cut and "files" is compared with the part of
// "files.read" before its first dot. That part never holds a dot, so "a.b.*" matches only an
// action spelled exactly so.
bool tool_pattern_matches(std::string_view pattern, std::string_view action) {
  pattern = trimmed(pattern);
  if (pattern == "*" || pattern == action) return true;
  if (!pattern.ends_with(".*")) return false;
  // The family is the part before the first "." (the whole name without one).
  return action.substr(0, action.find('.')) == pattern.substr(0, pattern.size() - 2);
}

AdapterList adapters_matching_tool_patterns(const AdapterList& adapters, std::span<const std::string> patterns,
                                            bool automation_step) {
  return runtime::restrict_adapters(adapters, [&](std::string_view action) {
    // Tested before the patterns, so not even "*" brings these actions back.
    if (automation_step && action.starts_with("agents.")) return false;
    return std::ranges::any_of(patterns, [&](const std::string& p) { return tool_pattern_matches(p, action); });
  });
}

// An empty list allows no action.
AdapterList adapters_limited_to_actions(const AdapterList& adapters, std::span<const std::string> actions) {
  return runtime::restrict_adapters(
      adapters, [&](std::string_view action) { return std::ranges::find(actions, action) != actions.end(); });
}

}  // namespace qiv::orchestrate
