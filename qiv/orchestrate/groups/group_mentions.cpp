/*
 * Finds the members a text names by walking it once, character by character. Each agent id and
 * name becomes a lowered candidate; at a place where a name may start, the candidates are compared
 * with the lowered text and the longest fit is taken. Boundaries are judged on the original
 * characters, names on the lowered ones.
 */
#include "qiv/orchestrate/groups/group_mentions.hpp"

#include <algorithm>
#include <string>

#include "qiv/core/text.hpp"
#include "qiv/core/utf8.hpp"
#include "qiv/runtime/harness/turn_text.hpp"

namespace qiv::orchestrate {

namespace {

using runtime::harness::turn_text::is_alnum;

bool is_name_char(char32_t c) { return is_alnum(c) || c == U'-' || c == U'_'; }

// One character's full lower-case mapping, as text.
std::string lowered(char32_t c) {
  std::string one;
  utf8::append(one, c);
  return to_lower_full(one);
}

struct Candidate {
  // One entry can hold several code points, so a letter that lowers to two still counts as one and
  // positions match those of the text.
  std::vector<std::string> chars;  // lowered, one entry per character
  std::size_t member = 0;
};

}  // namespace

std::vector<Member> group_message_route(std::string_view text, std::span<const LiveMember> live, MentionMode mode) {
  std::vector<Candidate> candidates;
  for (std::size_t i = 0; i < live.size(); ++i) {
    for (const std::string* name : {&live[i].agent, &live[i].name}) {
      if (name->empty()) continue;
      Candidate candidate{.chars = {}, .member = i};
      for (const auto& c : utf8::decode(*name)) candidate.chars.push_back(lowered(c.cp));
      candidates.push_back(std::move(candidate));
    }
  }
  const std::vector<utf8::Char> chars = utf8::decode(text);
  std::vector<std::string> low;
  low.reserve(chars.size());
  for (const auto& c : chars) low.push_back(lowered(c.cp));

  std::vector<Member> out;
  std::size_t p = 0;
  while (p < chars.size()) {
    std::size_t from = p;
    if (mode == MentionMode::at_sign) {
      if (chars[p].cp != U'@' || (p > 0 && is_alnum(chars[p - 1].cp))) {
        ++p;
        continue;
      }
      from = p + 1;
    } else if (p > 0 && is_name_char(chars[p - 1].cp)) {
      ++p;
      continue;
    }
    const Candidate* best = nullptr;
    for (const auto& candidate : candidates) {
      const std::size_t n = candidate.chars.size();
      if (from + n > chars.size()) continue;
      if (!std::equal(candidate.chars.begin(), candidate.chars.end(), low.begin() + static_cast<std::ptrdiff_t>(from)))
        continue;
      // Rejects "bob" inside "@bobby". In "@Bob Smith" both "bob" (3) and "bob smith" (9) fit at
      // 1, and the longer one wins.
      if (from + n < chars.size() && is_name_char(chars[from + n].cp)) continue;
      if (!best || n > best->chars.size()) best = &candidate;
    }
    if (!best) {
      ++p;
      continue;
    }
    const Member member{live[best->member].project, live[best->member].agent};
    if (std::ranges::find(out, member) == out.end()) out.push_back(member);
    // Skips the whole name, also for a member already listed: after "@Bob Smith" reading goes on
    // at 10, so "Smith" is not tried as a name of its own.
    p = from + best->chars.size();
  }
  return out;
}

}  // namespace qiv::orchestrate
