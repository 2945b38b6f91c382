// Turning a name an agent wrote into the agent it means, or into a refusal
// that tells the calling model which names it may use.
//
//   std::vector<AgentCandidate> candidates{{"Researcher", "Finds sources"}, {"Al", ""}};
//   auto name = reachable_agent_resolve(" researcher ", candidates);   // "Researcher"
#pragma once

#include <cstddef>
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

// A text reduced for loose comparison: its runs of letters and digits
// (Unicode alphabetic or numeric), each fully lower-cased, in order; those
// runs joined, and joined after sorting them by bytes.
struct NameForm {
  std::vector<std::string> tokens;
  std::string compact;
  std::string sorted;

  static NameForm of(std::string_view text);
};

// Levenshtein distance counted in characters, not bytes.
// 1 to 64 bytes of ASCII letters, digits, ".", "_" and "-": a name that
// can stand in the keys built from it ("<project>/<name>", ...).
bool agent_name_is_valid(std::string_view name);

std::size_t edit_distance(std::string_view a, std::string_view b);

inline constexpr std::size_t kNoNameMatch = static_cast<std::size_t>(-1);

// 0 when the compact or sorted texts agree; else the smaller edit distance
// of the two, but only when both hold the same ASCII digits in the same
// order ("agent2" never loosely matches "agent3"). kNoNameMatch for a
// candidate without letters or digits, or when the digits differ.
std::size_t name_distance(const NameForm& query, const NameForm& candidate);

// The agent a loosely written name means, deciding in this order: the
// first candidate of exactly the trimmed name; the one name equal to it
// without regard to ASCII case; the candidates nearest in name or title
// within one edit per six letters of the text; the candidates whose name or
// title holds every word of the text. Several at the deciding step are an
// ambiguity; none anywhere is no match.
NameMatch match_name_in_candidates(std::string_view asked, std::span<const AgentCandidate> candidates);

// The name alone when the trimmed title is empty or the name in other case;
// else "name (title)".
std::string candidate_label(const AgentCandidate& candidate);

std::string join_comma_list(std::span<const std::string> names);

// The labels of the candidates, sorted by bytes and joined with ", ".
std::string join_comma_list(std::span<const AgentCandidate> candidates);

// The one candidate's name, or the refusal: "there are no other agents you
// can reach", "no agent you can reach is called `<q>`. Agents: <labels>" or
// "`<q>` could be <labels>; use one of these names".
[[nodiscard]] std::expected<std::string, std::string> reachable_agent_resolve(std::string_view asked,
                                                                std::span<const AgentCandidate> candidates);

}  // namespace qiv::orchestrate
