/*
 * Finds the agent a loosely written name means by trying ever looser comparisons and stopping at
 * the first that gives an answer. Names and titles are reduced to a NameForm, compared by edit
 * distance and, if nothing is near, word by word. reachable_agent_resolve runs that match and
 * turns an ambiguity or a miss into a refusal listing labelled candidates. Nothing is kept between
 * calls.
 */
#include "qiv/orchestrate/state/agent_names.hpp"

#include <algorithm>
#include <ranges>

#include "qiv/core/ascii_case.hpp"
#include "qiv/core/text.hpp"
#include "qiv/core/utf8.hpp"
#include "qiv/orchestrate/limits.hpp"
#include "qiv/runtime/harness/turn_text.hpp"

namespace qiv::orchestrate {

namespace {


std::string ascii_digits(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c >= '0' && c <= '9') out += c;
  }
  return out;
}

// A name equal to the one before it is the same agent met twice.
void push_unless_last(std::vector<std::string>& names, const std::string& name) {
  // Looks at the last entry alone, so candidates of the same name must stand next to each other to
  // count as one.
  if (names.empty() || names.back() != name) names.push_back(name);
}

}  // namespace

// "Data-Fetcher 2" gives the tokens data, fetcher, 2, the compact text "datafetcher2" and the
// sorted text "2datafetcher". The sorted text is what makes "fetcher data 2" equal to it.
NameForm NameForm::of(std::string_view text) {
  NameForm form;
  for (auto piece : runtime::harness::turn_text::alnum_pieces(text)) form.tokens.push_back(to_lower_full(piece));
  auto sorted = form.tokens;
  std::ranges::sort(sorted);
  for (const auto& t : form.tokens) form.compact += t;
  for (const auto& t : sorted) form.sorted += t;
  return form;
}

bool agent_name_is_valid(std::string_view name) {
  // Plain ranges rather than isalnum keep the answer independent of the locale and refuse every
  // byte of a non-ASCII letter.
  return !name.empty() && name.size() <= kAgentNameMaxBytes && std::ranges::all_of(name, [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '.' ||
           c == '-';
  });
}

// Keeps one row of the usual table: after some characters of `a`, row[j] is the distance from
// those to the first j characters of `b`. A swap of neighbours costs two, so "agnet" lies 2 from
// "agent".
std::size_t edit_distance(std::string_view a, std::string_view b) {
  std::vector<char32_t> bs;
  utf8::for_each_char(b, [&](const utf8::Char& c) { bs.push_back(c.cp); });
  std::vector<std::size_t> row(bs.size() + 1);
  for (std::size_t j = 0; j < row.size(); ++j) row[j] = j;
  std::size_t i = 0;
  utf8::for_each_char(a, [&](const utf8::Char& c) {
    std::size_t diagonal = row[0];
    row[0] = ++i;
    for (std::size_t j = 1; j < row.size(); ++j) {
      // Saved before it is overwritten, because the next column needs it as its diagonal.
      const std::size_t above = row[j];
      row[j] = std::min({row[j - 1] + 1, above + 1, diagonal + (bs[j - 1] == c.cp ? 0 : 1)});
      diagonal = above;
    }
  });
  return row.back();
}

std::size_t name_distance(const NameForm& query, const NameForm& candidate) {
  if (candidate.compact.empty()) return kNoNameMatch;
  const std::size_t d =
      std::min(edit_distance(query.compact, candidate.compact), edit_distance(query.sorted, candidate.sorted));
  // Comes before the digits are compared, so "2 agent 1" and "1 agent 2" still agree: both sort to
  // "12agent", though their digits read 21 and 12.
  if (d == 0) return 0;
  return ascii_digits(query.compact) == ascii_digits(candidate.compact) ? d : kNoNameMatch;
}

NameMatch match_name_in_candidates(std::string_view asked, std::span<const AgentCandidate> candidates) {
  const auto q = trim_unicode_whitespace(asked);
  for (const auto& c : candidates) {
    if (c.name == q) return {.one = c.name, .several = {}};
  }
  // Two names differing only in case do not settle it here. Both then reach distance 0 below and
  // come back as an ambiguity.
  std::vector<std::string> same_case;
  for (const auto& c : candidates) {
    if (ascii_iequals(c.name, q)) push_unless_last(same_case, c.name);
  }
  if (same_case.size() == 1) return {.one = std::move(same_case.front()), .several = {}};

  const auto form = NameForm::of(q);
  // A text such as "--" has no tokens, and the word search below would find every candidate to
  // hold all of none.
  if (form.compact.empty()) return {};
  // Whole division: up to 5 characters allow no edit, 6 to 11 allow one. "researchr" has 9, so it
  // finds "researcher" at distance 1.
  const std::size_t limit = utf8::char_count(form.compact) / 6;
  struct Forms {
    NameForm name;
    NameForm alias;
  };
  std::vector<Forms> forms;
  forms.reserve(candidates.size());
  for (const auto& c : candidates) forms.push_back({NameForm::of(c.name), NameForm::of(c.title)});

  std::size_t best = kNoNameMatch;
  std::vector<std::string> nearest;
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    const std::size_t d = std::min(name_distance(form, forms[i].name), name_distance(form, forms[i].alias));
    // Equal distances are kept side by side; only a strictly smaller one clears the list.
    if (d == kNoNameMatch || d > limit || d > best) continue;
    if (d < best) {
      best = d;
      nearest.clear();
    }
    push_unless_last(nearest, candidates[i].name);
  }
  if (nearest.empty()) {
    // All words must be in the name or all in the title, not split between them. "finds" reaches
    // an agent titled "Finds sources" this way.
    auto holds_every_word = [&](const NameForm& f) {
      return std::ranges::all_of(form.tokens, [&](const std::string& t) { return std::ranges::find(f.tokens, t) != f.tokens.end(); });
    };
    for (std::size_t i = 0; i < candidates.size(); ++i) {
      if (holds_every_word(forms[i].name) || holds_every_word(forms[i].alias)) push_unless_last(nearest, candidates[i].name);
    }
  }
  if (nearest.size() == 1) return {.one = std::move(nearest.front()), .several = {}};
  return {.one = std::nullopt, .several = std::move(nearest)};
}

std::string candidate_label(const AgentCandidate& candidate) {
  const auto title = trim_unicode_whitespace(candidate.title);
  if (title.empty() || ascii_iequals(title, candidate.name)) return candidate.name;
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

std::string join_comma_list(std::span<const AgentCandidate> candidates) {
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
    // The match returns bare names, so the candidates are picked out again to show their titles in
    // the refusal.
    std::vector<AgentCandidate> named;
    for (const auto& c : candidates) {
      if (std::ranges::find(match.several, c.name) != match.several.end()) named.push_back(c);
    }
    return std::unexpected("`" + q + "` could be " + join_comma_list(named) + "; use one of these names");
  }
  // Asked first, so that the last refusal never ends in an empty list.
  if (candidates.empty()) return std::unexpected(std::string("there are no other agents you can reach"));
  return std::unexpected("no agent you can reach is called `" + q + "`. Agents: " + join_comma_list(candidates));
}

}  // namespace qiv::orchestrate
