// Standing instructions of a turn: the project's own instruction file
// ("AGENTS.md" by default) and the rule sets bound to the turn, each turned
// into a block of text within a token budget, then merged into the one
// block the turn receives. Bound rules only instruct the agent: nothing
// here allows or refuses an action.
//
//   auto notes = project_notes_build(root, {"AGENTS.md"}, request, kProjectNotesBudget);
//   RulesBlock block = session_context_lines(sets, request, kBoundRulesBudget);
//   if (notes) block = RulesBlock::merge(std::move(block), std::move(*notes));
//
// Words. A text's word set holds its runs of Unicode letters and digits of
// at least 3 characters, lower-cased, without 35 common English words
// ("the", "and", "use", ...), each with one suffix removed ("ing", "ies",
// "es", "ed", "s", whichever comes first and leaves 3 characters). A rule's
// score against a word set is the number of its text's words in the set
// plus three for each of its tags (lower-cased and stemmed whole) in it.
//
// The project file. Only a regular file counts: a symbolic link is never
// followed (it could point anywhere outside the project), nor is a folder or
// a FIFO opened; its first 64 KiB are read, invalid UTF-8 replaced. Its
// sections (split at Markdown headings outside fenced blocks) are shown in
// file order, the first always and the others most relevant first while
// they fit; the rest are named. Folders one and two levels below the root
// that carry their own file are listed (at most 12, in byte order); the walk
// examines at most 4,000 entries and never enters hidden folders,
// node_modules, target, dist, build, vendor, venv or __pycache__.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "qiv/core/records/rules.hpp"
#include "qiv/runtime/events/turn_records.hpp"
#include "qiv/runtime/limits.hpp"

namespace qiv::runtime {

inline constexpr std::string_view kDefaultProjectNotesName = "AGENTS.md";

using WordSet = std::set<std::string>;

// The standing instructions a turn receives.
struct RulesBlock {
  std::vector<RuleRef> applied;  // the items `text` shows, in its order
  std::string text;
  std::uint64_t held_back = 0;  // items that exist but are not shown

  // The project block's text first, then (after one empty line) the bound
  // rules'; the project's references first; the counts added.
  static RulesBlock merge(RulesBlock rules, RulesBlock project);

  friend bool operator==(const RulesBlock&, const RulesBlock&) = default;
};

WordSet query_words(std::string_view text);
std::string word_stem(std::string_view word);
WordSet tag_words(std::span<const std::string> tags);
std::uint32_t count_shared_words(const WordSet& a, const WordSet& b);
std::uint32_t rule_score(const Rule& rule, const WordSet& words);

// The block of the project's own file and of the folders that carry their
// own; none when there is neither.
std::optional<RulesBlock> project_notes_build(const std::filesystem::path& root,
                                              std::span<const std::string> candidates, std::string_view task,
                                              std::uint32_t budget);

// The bound rules for one task: rules marked always, then the others that
// share a word with the task, best first, while they fit the budget; the
// sentence that rules.lookup finds the rest. Empty when the sets hold no
// rule.
RulesBlock session_context_lines(std::span<const RuleSet> sets, std::string_view task, std::uint32_t budget);

}  // namespace qiv::runtime
