/*
 * Turns action descriptors into the texts a model reads about its tools, and picks the actions to
 * load ahead from the words of a task. For the picks, the text is split into words and file
 * extensions, score_one rates each descriptor against them, and preload_actions ranks the results
 * and keeps the top scores and their namespaces. The names chosen can then go to
 * render_ready_to_call. Three function-local caches outlive a call: the words of action texts,
 * guarded by a mutex, the rendered index, and the picks. They are allocated once and not
 * destroyed, so they remain usable while the program shuts down.
 */
#include "qiv/runtime/harness/turn_capabilities.hpp"

#include <algorithm>
#include <array>
#include <map>
#include <mutex>
#include <set>

#include "qiv/core/ascii_case.hpp"
#include "qiv/core/text.hpp"
#include "qiv/runtime/engine/offered_kept.hpp"
#include "qiv/runtime/harness/meta_tools.hpp"
#include "qiv/runtime/harness/turn_text.hpp"

namespace qiv::runtime::harness {
namespace {

// Entries must be in lower case and at least 3 bytes long to have an effect, since text_words
// drops shorter pieces and folds case before it looks here. The array size has to follow the
// number of entries.
constexpr std::array<std::string_view, 41> kCapabilityStopWords = {
    "the", "and", "for",  "with",   "that",  "this",  "from", "what",  "which",  "then",  "tell",
    "all", "her", "his",  "its",    "their", "them",  "are",  "was",   "were",   "has",   "have",
    "can", "you", "your", "please", "into",  "about", "now",  "after", "before", "there", "here",
    "how", "why", "when", "who",    "get",   "any",   "one",  "two"};

bool is_stop_word(std::string_view word) {
  return std::find(kCapabilityStopWords.begin(), kCapabilityStopWords.end(), word) != kCapabilityStopWords.end();
}

// Equal, or the shorter of the two (at least 4 bytes) begins the other.
bool words_match(std::string_view a, std::string_view b) {
  if (a == b) return true;
  // "report" matches "reports", while "log" does not match "login" because 3 bytes are too few for
  // a prefix.
  const std::string_view shorter = a.size() <= b.size() ? a : b;
  const std::string_view longer = a.size() <= b.size() ? b : a;
  return shorter.size() >= 4 && longer.starts_with(shorter);
}


// Splits at whitespace only, so that "report.xlsx" stays whole for word_file_extension. Splitting
// into alphanumeric pieces, as text_words does, would lose the dot.
std::vector<std::string> file_extensions(std::string_view text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  bool in_word = false;
  auto take = [&](std::size_t end) {
    if (auto ext = word_file_extension(text.substr(start, end - start))) out.push_back(std::move(*ext));
  };
  for (const turn_text::Char& c : turn_text::decode(text)) {
    if (turn_text::is_space(c.cp)) {
      if (in_word) take(c.offset);
      in_word = false;
    } else if (!in_word) {
      start = c.offset;
      in_word = true;
    }
  }
  // The last word has no space after it to end it, so it is taken here.
  if (in_word) take(text.size());
  return out;
}

// The words of an action's name or summary. Every turn scores every action
// it offers, and those texts seldom change while decoding and case-folding
// them again each time was a good part of a turn: kept by their text, so a
// changed text is a new entry, and forgotten all at once past a bound.
std::shared_ptr<const std::vector<std::string>> action_text_words(std::string_view text) {
  constexpr std::size_t kKeptTexts = 4096;
  static auto* mutex = new std::mutex();
  // The transparent comparator lets find take the string_view without building a string for each
  // lookup.
  static auto* kept = new std::map<std::string, std::shared_ptr<const std::vector<std::string>>, std::less<>>();
  {
    std::lock_guard lock(*mutex);
    if (auto found = kept->find(text); found != kept->end()) return found->second;
  }
  // The words are computed with the lock released, so two threads may do the same text at once.
  // emplace then keeps the first entry, and both callers hold equal lists.
  auto words = std::make_shared<const std::vector<std::string>>(text_words(text));
  std::lock_guard lock(*mutex);
  // Clearing does not invalidate lists in use, because callers share ownership of them.
  if (kept->size() >= kKeptTexts) kept->clear();
  kept->emplace(std::string(text), words);
  return words;
}

// Rates one action. For the words summarise, report and xlsx with the extension xlsx, an action
// "files.read" with the summary "Read an xlsx report" scores 5: 2 for the extension, 2 for
// "report", which has 6 bytes on both sides, and 1 for the shorter "xlsx". A repeated word would
// count again, so the caller removes repeats first.
std::uint32_t score_one(const ActionDescriptor& d, const std::vector<std::string>& words,
                        const std::vector<std::string>& extensions) {
  // These pointers keep the word lists alive while they are read, even if another thread clears
  // the cache meanwhile.
  const auto name_held = action_text_words(d.name);
  const auto summary_held = action_text_words(d.summary);
  const std::vector<std::string>& name_words = *name_held;
  const std::vector<std::string>& summary_words = *summary_held;
  std::uint32_t score = 0;
  for (const std::string& ext : extensions) {
    if (std::find(summary_words.begin(), summary_words.end(), ext) != summary_words.end()) {
      // Extensions give 2 points in total, however many of them match.
      score = 2;
      break;
    }
  }
  for (const std::string& t : words) {
    const bool in_name =
        std::any_of(name_words.begin(), name_words.end(), [&](const std::string& n) { return words_match(t, n); });
    // A match in the name is worth 2 and ends the work on this word, so it does not also score in
    // the summary.
    if (in_name) {
      score += 2;
      continue;
    }
    auto s = std::find_if(summary_words.begin(), summary_words.end(),
                          [&](const std::string& w) { return words_match(t, w); });
    if (s != summary_words.end()) score += (t.size() >= 6 && s->size() >= 6) ? 2 : 1;
  }
  return score;
}

}  // namespace

std::string_view risk_label(RiskTier risk) {
  switch (risk) {
    case RiskTier::read:
      return "read-only";
    case RiskTier::observe:
      return "observe";
    case RiskTier::mutate:
      return "changes-state";
  }
  return "read-only";
}

std::pair<std::string, std::string> split_action_name(std::string_view name) {
  // Only the first dot splits, so "a.b.c" gives "a" and "b.c".
  const std::size_t dot = name.find('.');
  if (dot == std::string_view::npos) return {std::string(name), std::string()};
  return {std::string(name.substr(0, dot)), std::string(name.substr(dot + 1))};
}

std::optional<std::pair<std::string, std::string>> adapter_summary_entry(const ToolAdapter& adapter) {
  auto summary = adapter.summary();
  if (!summary) return std::nullopt;
  return std::pair{adapter.namespace_name(), std::move(*summary)};
}

namespace {

std::string capability_index_text(const std::map<std::string, std::string>& summaries,
                                  std::span<const ActionDescriptor> descriptors) {
  struct Entry {
    std::string rest;
    RiskTier risk;
  };
  // The map puts the namespaces in byte order, whatever order the adapters came in.
  std::map<std::string, std::vector<Entry>> groups;
  for (const ActionDescriptor& d : descriptors) {
    auto [ns, rest] = split_action_name(d.name);
    groups[ns].push_back(Entry{std::move(rest), d.risk});
  }
  std::string out = "Tools (use load_action(name) to get an action's schema before calling it):\n";
  for (auto& [ns, entries] : groups) {
    std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.rest < b.rest; });
    RiskTier highest = RiskTier::read;
    // std::max compares the enumerators by value, so the label depends on RiskTier listing its
    // tiers from lowest to highest risk.
    for (const Entry& e : entries) highest = std::max(highest, e.risk);
    out += "- " + ns + " [" + std::string(risk_label(highest)) + "]: ";
    for (std::size_t i = 0; i < entries.size(); ++i) {
      if (i > 0) out += ", ";
      out += ns + "." + entries[i].rest;
    }
    // Only namespaces that have actions are walked, so the summary of an adapter with none does
    // not appear.
    if (auto s = summaries.find(ns); s != summaries.end()) out += " (" + s->second + ")";
    out += "\n";
  }
  return out;
}

}  // namespace

std::string render_capability_index(const Adapters& adapters, const DescriptorList& descriptors) {
  // The summaries are read afresh: an adapter's may change while its list
  // does not.
  std::map<std::string, std::string> summaries;
  for (const auto& adapter : adapters) {
    // If two adapters share a namespace, the summary of the later one replaces the earlier.
    if (auto entry = adapter_summary_entry(*adapter)) summaries[entry->first] = std::move(entry->second);
  }
  static auto& kept = *new OfferedKept<std::map<std::string, std::string>, std::string>;
  // The summaries belong to the key because the text quotes them: the same descriptors with a
  // changed summary need a new index.
  return kept.get(descriptors, summaries, [&] { return capability_index_text(summaries, *descriptors); });
}

std::vector<std::string> text_words(std::string_view text) {
  std::vector<std::string> out;
  for (std::string_view piece : turn_text::alnum_pieces(text)) {
    // The length is in bytes, so "no" is dropped while "né", which takes 3 bytes in UTF-8, is
    // kept.
    if (piece.size() < 3) continue;
    std::string word = to_lower_full(piece);
    // Checked after lower-casing, so that "The" is recognised as well.
    if (is_stop_word(word)) continue;
    out.push_back(std::move(word));
  }
  return out;
}

std::optional<std::string> word_file_extension(std::string_view word) {
  const auto chars = turn_text::decode(word);
  std::size_t first = 0;
  while (first < chars.size() && !turn_text::is_alnum(chars[first].cp)) ++first;
  std::size_t last = chars.size();
  while (last > first && !turn_text::is_alnum(chars[last - 1].cp)) --last;
  if (first == last) return std::nullopt;
  // The character positions are turned back into byte offsets here, and the size of the last
  // character is added so that a multi-byte one is not cut.
  const std::size_t begin = chars[first].offset;
  const std::size_t end = chars[last - 1].offset + chars[last - 1].size;
  const std::string_view trimmed = word.substr(begin, end - begin);
  const std::size_t dot = trimmed.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  const std::string_view ext = trimmed.substr(dot + 1);
  if (ext.size() < 2 || ext.size() > 5) return std::nullopt;
  if (!std::all_of(ext.begin(), ext.end(), turn_text::ascii_alnum)) return std::nullopt;
  // Requiring a letter keeps numbers out: "3.14" would otherwise give the extension "14".
  if (!std::any_of(ext.begin(), ext.end(), turn_text::ascii_alpha)) return std::nullopt;
  return ascii_lowered(ext);
}

std::vector<ScoredAction> score_actions_for_text(std::span<const ActionDescriptor> descriptors,
                                                 const std::vector<std::string>& words,
                                                 const std::vector<std::string>& extensions) {
  std::vector<ScoredAction> out;
  for (const ActionDescriptor& d : descriptors) {
    const std::uint32_t score = score_one(d, words, extensions);
    // One short word found only in the summary scores 1 and is not enough to be picked.
    if (score >= 2) out.push_back(ScoredAction{score, d.name});
  }
  return out;
}

namespace {

std::vector<std::string> preload_actions(std::span<const ActionDescriptor> descriptors, std::string_view text,
                                         std::uint64_t limit) {
  std::vector<std::string> words = text_words(text);
  std::sort(words.begin(), words.end());
  // Repeats go because score_one adds points for each entry, and a word used twice in the task
  // should not weigh double.
  words.erase(std::unique(words.begin(), words.end()), words.end());
  const std::vector<std::string> extensions = file_extensions(text);
  // Nothing to match: every action scores 0.
  if (words.empty() && extensions.empty()) return {};

  std::vector<ScoredAction> scored = score_actions_for_text(descriptors, words, extensions);
  if (scored.empty()) return {};
  std::stable_sort(scored.begin(), scored.end(), [](const ScoredAction& a, const ScoredAction& b) {
    // Ties are settled by name, so the picks do not depend on the order of the adapters.
    if (a.score != b.score) return a.score > b.score;
    return a.name < b.name;
  });
  // Each score here is at least 2, so the subtraction cannot wrap, and the check for an empty list
  // above makes front() valid.
  const std::uint32_t threshold = scored.front().score - 1;
  std::set<std::string> favoured;
  for (const ScoredAction& s : scored) {
    if (s.score >= threshold) favoured.insert(split_action_name(s.name).first);
  }
  std::vector<std::string> out;
  for (const ScoredAction& s : scored) {
    if (out.size() >= limit) break;
    // With files.read at 5, web.search at 4, mail.send at 3 and files.list at 2, the threshold is
    // 4 and files and web are favoured. files.list is then taken for its namespace, while
    // mail.send is passed over despite its higher score.
    if (s.score >= threshold || favoured.contains(split_action_name(s.name).first)) out.push_back(s.name);
  }
  return out;
}

}  // namespace

std::vector<std::string> choose_preload_actions(const DescriptorList& descriptors, std::string_view text,
                                                std::uint64_t limit) {
  // A limit of 0 returns before the cache is touched, so it leaves no entry.
  if (limit == 0) return {};
  static auto& kept = *new OfferedKept<std::pair<std::string, std::uint64_t>, std::vector<std::string>>;
  return kept.get(descriptors, std::pair{std::string(text), limit},
                  [&] { return preload_actions(*descriptors, text, limit); });
}

std::optional<std::string> render_ready_to_call(bool ready_list, std::span<const ActionDescriptor> descriptors,
                                                const std::vector<std::string>& names) {
  if (names.empty() || !ready_list) return std::nullopt;
  std::string out = "Already loaded; call these directly, without load_action:";
  // The lines follow the order of names, so a list from choose_preload_actions is shown best
  // first.
  for (const std::string& name : names) {
    const auto found = std::ranges::find(descriptors, name, &ActionDescriptor::name);
    if (found != descriptors.end()) out += "\n- " + name + ": " + found->summary;
  }
  return out;
}

model::ToolDef action_tool_def(ActionDescriptor descriptor) {
  return model::ToolDef{std::move(descriptor.name),
                        "[" + std::string(risk_label(descriptor.risk)) + "] " + descriptor.summary,
                        std::move(descriptor.input_schema)};
}

std::string abilities_summary_line(std::span<const ActionDescriptor> descriptors, bool changes_allowed, bool pictures) {
  bool terminal = false;
  bool pages = false;
  bool computer = false;
  for (const ActionDescriptor& d : descriptors) {
    // A hidden action must not switch an ability on: if process.start is not visible under
    // changes_allowed, the line says "terminal: no".
    if (!action_visible(d, changes_allowed)) continue;
    terminal = terminal || d.name == "process.start";
    pages = pages || d.name == "browser.open";
    computer = computer || d.name.starts_with("computer.");
  }
  return std::string("terminal: ") + (terminal ? "yes" : "no") + ". local pages: " + (pages ? "yes" : "no") +
         ". pictures: " + (pictures ? "yes" : "no") + ". Computer: " + (computer ? "on" : "off") + ".";
}

}  // namespace qiv::runtime::harness
