/*
 * Judges a model's reply by fixed word lists and string rules, with no state kept between calls.
 * Two of the checks share one path: harness_reply_sentences cuts the text into pieces,
 * announces_work reads the last three, and unwritten_names reads all of them for claims of saved
 * files. The names it finds are tested against the turn's written files, then against the disk,
 * and what is left is meant for files_claim_reask to put into words. restates_answer works from
 * the calls instead, and compares their paths with the written ones after both are normalized.
 */
#include "qiv/runtime/harness/turn_checks.hpp"

#include <algorithm>
#include <array>
#include <set>
#include <system_error>

#include "qiv/core/ascii_case.hpp"
#include "qiv/core/text.hpp"
#include "qiv/core/text_replace.hpp"
#include "qiv/core/utf8.hpp"
#include "qiv/runtime/harness/turn_text.hpp"
#include "qiv/runtime/harness/words.hpp"

namespace qiv::runtime::harness {
namespace {

// Searched as substrings of a piece that is already lower-cased and has straight apostrophes, so a
// new entry must be written that way or it cannot match.
constexpr std::array<std::string_view, 15> kAnnouncePhrases = {
    "i will now",     "i'll now",     "now i will",  "now i'll",      "let me now",
    "i will proceed", "i'll proceed", "i will call", "i'll call",     "i will execute",
    "i will perform", "i will run",   "i'll run",    "i am going to", "i'm going to"};
// Also substrings, so "confirm" covers "confirmed" as well. A single hit cancels any announcement
// in the same piece.
constexpr std::array<std::string_view, 9> kAnnounceExceptions = {
    "?", "if you", "once you", "when you", "you'd like", "you want", "confirm", "wait", "approval"};

constexpr std::array<std::string_view, 8> kWriteVerbs = {"saved",   "wrote",    "stored",   "written",
                                                         "created", "exported", "produced", "generated"};
constexpr std::array<std::string_view, 5> kNegationWords = {"not", "fail", "failed", "cannot", "unable"};
// These are checked against a second split of the piece, made with unit_words(unit, true), and not
// against the words used for the other lists.
constexpr std::array<std::string_view, 7> kContractions = {"won't",  "isn't",   "didn't",  "wasn't",
                                                           "hasn't", "haven't", "couldn't"};
// Endings of site names, which would otherwise pass the length and letter tests of
// is_candidate_name and be taken for files.
constexpr std::array<std::string_view, 10> kNotFileEndings = {"io",  "ai",  "co",  "com", "org",
                                                              "net", "dev", "app", "edu", "gov"};

template <std::size_t N>
bool one_of(std::string_view word, const std::array<std::string_view, N>& list) {
  return std::find(list.begin(), list.end(), word) != list.end();
}

// Works on decoded characters, so a white-space character of several bytes is removed whole. The
// result is a view into the argument and is valid only as long as that text; all-blank input gives
// an empty view.
std::string_view trim_start(std::string_view text) {
  for (const turn_text::Char& c : turn_text::decode(text)) {
    if (!turn_text::is_space(c.cp)) return text.substr(c.offset);
  }
  return {};
}

std::string_view trim_end(std::string_view text) {
  const auto chars = turn_text::decode(text);
  // Counts characters, not bytes, so the cut must be worked out from the offset and size of the
  // last character kept.
  std::size_t end = chars.size();
  while (end > 0 && turn_text::is_space(chars[end - 1].cp)) --end;
  return end == 0 ? std::string_view{} : text.substr(0, chars[end - 1].offset + chars[end - 1].size);
}


// Expects leading white space to be gone already. The "-", "*" or "+" needs no blank after it, so
// "**Total**" under a heading counts as an item too. For "12. run it" the part before ". " is
// "12", all digits, while "Step 1. run it" fails on its letters.
bool is_list_item(std::string_view stripped) {
  if (stripped.empty()) return false;
  const char first = stripped.front();
  if (first == '-' || first == '*' || first == '+') return true;
  const std::size_t cut = stripped.find(". ");
  if (cut == std::string_view::npos) return false;
  const std::string_view before = stripped.substr(0, cut);
  return std::all_of(before.begin(), before.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::set<std::string> similarity_words(std::string_view text) {
  std::set<std::string> out;
  for (std::string_view piece : turn_text::alnum_pieces(text)) {
    // The length is counted in characters, so a short word is not let in for having multi-byte
    // letters. The set makes a repeated word count once.
    if (utf8::char_count(piece) >= 3) out.insert(to_lower_full(piece));
  }
  return out;
}


std::string_view file_name_of(std::string_view path) {
  const std::size_t slash = path.find_last_of("/\\");
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

bool is_candidate_name(std::string_view word) {
  const std::string lower = ascii_lowered(word);
  if (word.find("://") != std::string_view::npos) return false;
  if (lower.starts_with("www.")) return false;
  if (word.find('@') != std::string_view::npos) return false;
  const std::size_t dot = word.rfind('.');
  if (dot == std::string_view::npos) return false;
  const std::string_view ending = word.substr(dot + 1);
  // The length test comes first, which makes front() valid for a word that ends in a dot. A
  // version such as "v1.22" stops at the letter test.
  if (ending.size() < 2 || ending.size() > 5 || !turn_text::ascii_alpha(ending.front())) return false;
  if (!std::all_of(ending.begin(), ending.end(), turn_text::ascii_alnum)) return false;
  if (one_of(ascii_lowered(ending), kNotFileEndings)) return false;
  // Something readable must stand before the dot in the last path part: for "out/.env" the stem is
  // "out/", its file name is empty, and the word is refused.
  const std::string_view stem = file_name_of(word.substr(0, dot));
  const auto chars = turn_text::decode(stem);
  return std::any_of(chars.begin(), chars.end(), [](const turn_text::Char& c) { return turn_text::is_alnum(c.cp); });
}

// A name that stays inside the folder it is joined to: relative, and never
// climbing above it.
std::optional<std::filesystem::path> inside_folder(std::string_view name) {
  std::string text(name);
  // Done before the other tests so that a name written with backslashes meets the same rules on
  // platforms where a backslash does not separate folders.
  std::replace(text.begin(), text.end(), '\\', '/');
  if (text.empty() || text.front() == '/') return std::nullopt;
  if (text.size() >= 2 && text[1] == ':') return std::nullopt;  // a drive letter
  // Folds the dots by text alone, without the disk: "a/../b.md" becomes "b.md", and "a/../../b.md"
  // becomes "../b.md". In a relative path, any ".." that cannot be folded ends up in front, so
  // looking at the first part is enough.
  const std::filesystem::path relative = std::filesystem::path(text).lexically_normal();
  if (relative.empty() || relative.is_absolute()) return std::nullopt;
  const auto first = relative.begin();
  if (first != relative.end() && *first == "..") return std::nullopt;
  return relative;
}

bool written_since(const std::filesystem::path& folder, std::string_view name, std::filesystem::file_time_type since) {
  const auto relative = inside_folder(name);
  if (!relative) return false;
  // The error_code overloads keep a disk error from throwing out of a check on a reply. A failed
  // lookup counts as not written, so the name stays reported.
  std::error_code ec;
  const std::filesystem::path full = folder / *relative;
  if (!std::filesystem::is_regular_file(full, ec) || ec) return false;
  const auto modified = std::filesystem::last_write_time(full, ec);
  if (ec) return false;
  // A file stamped exactly at the given time counts as written.
  return modified >= since;
}

}  // namespace

std::vector<std::string> harness_reply_sentences(std::string_view text) {
  std::vector<std::string> units;
  std::optional<std::string> lead_in;
  for (std::string_view line : split_lines(text)) {
    if (blank_text(line)) continue;
    const std::string_view stripped = trim_start(line);
    // The heading stays pending after an item, so each item of a list gets it. This puts verb and
    // file in one piece: "Saved:" followed by "- a.md" gives "Saved: - a.md", which
    // unwritten_names can read as a claim; the item alone has no verb.
    if (lead_in && is_list_item(stripped)) {
      units.push_back(*lead_in + " " + std::string(stripped));
      continue;
    }
    lead_in.reset();
    std::size_t start = 0;
    // Stopping one byte early keeps line[i + 1] in range. The dot in "notes.md" is no cut, as no
    // blank follows it, and comparing bytes is sound because ASCII values do not occur inside a
    // multi-byte UTF-8 character.
    for (std::size_t i = 0; i + 1 < line.size(); ++i) {
      if ((line[i] == '.' || line[i] == '!' || line[i] == '?') && line[i + 1] == ' ') {
        units.emplace_back(line.substr(start, i + 1 - start));
        start = i + 1;
      }
    }
    const std::string_view rest = trim_end(line.substr(start));
    // May be empty: "Done. " gives "Done." and then "". Such a piece still takes one of the three
    // places that announces_work looks at.
    units.emplace_back(rest);
    if (rest.ends_with(':')) lead_in = std::string(rest);
  }
  return units;
}

bool announces_work(std::string_view text) {
  const std::vector<std::string> units = harness_reply_sentences(text);
  // Limits the count to the pieces there are, so the index from the end cannot wrap below zero;
  // with no pieces the loop does not run.
  const std::size_t look = std::min<std::size_t>(3, units.size());
  for (std::size_t k = 0; k < look; ++k) {
    const std::string unit = replace_all(to_lower_full(units[units.size() - 1 - k]), "\u2019", "'");
    const bool announces = std::any_of(kAnnouncePhrases.begin(), kAnnouncePhrases.end(),
                                       [&](std::string_view p) { return unit.find(p) != std::string::npos; });
    const bool excepted = std::any_of(kAnnounceExceptions.begin(), kAnnounceExceptions.end(),
                                      [&](std::string_view p) { return unit.find(p) != std::string::npos; });
    if (announces && !excepted) return true;
  }
  return false;
}

bool is_one_short_line(std::string_view text) {
  std::optional<std::string_view> only;
  for (std::string_view line : turn_text::lines(text)) {
    if (blank_text(line)) continue;
    if (only) return false;
    only = line;
  }
  // An empty or all-blank reply is not a short line and gives false.
  if (!only) return false;
  const std::string_view trimmed = trim_unicode_whitespace(*only);
  if (utf8::char_count(trimmed) > 240) return false;
  if (trimmed.ends_with("?") || trimmed.ends_with("\uFF1F")) return false;
  return trimmed.find("inv:") == std::string_view::npos;
}

bool writes_tool_call_as_text(std::string_view text, const std::vector<model::ToolDef>& tools) {
  // The name starts at the first argument and the second is its length, so the byte right after it
  // is the "(" of the needle and the substr past it cannot go out of range.
  auto counts_at = [&](std::size_t at, std::size_t length) {
    if (at > 0) {
      // Steps back to the first byte of the character before the name, so that a multi-byte letter
      // is decoded whole and recognised as a letter.
      std::size_t prev = at - 1;
      while (prev > 0 && utf8::is_continuation_byte(text[prev])) --prev;
      const auto before = turn_text::decode(text.substr(prev, at - prev));
      if (!before.empty()) {
        const char32_t cp = before.front().cp;
        if (turn_text::is_alnum(cp) || cp == U'.' || cp == U'_') return false;
      }
    }
    const std::string_view after = trim_start(text.substr(at + length + 1));
    // Tells a call from a mention: "files.read({" and "files.read()" count, "files.read(path)"
    // does not.
    return !after.empty() && (after.front() == '{' || after.front() == ')');
  };
  for (const model::ToolDef& tool : tools) {
    if (tool.name.empty()) continue;
    const std::string spellings[] = {tool.name, replace_all(tool.name, ".", "__")};
    for (const std::string& spelling : spellings) {
      const std::string needle = spelling + "(";
      // Moves on by one byte after a refused hit, so a mention early in the text does not hide a
      // real call later.
      for (std::size_t at = text.find(needle); at != std::string_view::npos; at = text.find(needle, at + 1)) {
        if (counts_at(at, spelling.size())) return true;
      }
    }
  }
  return false;
}

bool texts_similar(std::string_view a, std::string_view b) {
  const std::set<std::string> wa = similarity_words(a);
  const std::set<std::string> wb = similarity_words(b);
  if (wa.empty() || wb.empty()) return false;
  // On equal sizes the first set is the smaller and the second the larger, so the two references
  // name different sets and a set is not compared with itself.
  const std::set<std::string>& smaller = wa.size() <= wb.size() ? wa : wb;
  const std::set<std::string>& larger = wa.size() <= wb.size() ? wb : wa;
  std::size_t shared = 0;
  for (const std::string& w : smaller) shared += larger.contains(w) ? 1 : 0;
  // The share is taken of the smaller set, which was checked to be non-empty. With 4 and 10 words
  // and 2 in common it is 2 / 4 = 0.5, just enough, so a short text contained in a long one counts
  // as similar.
  return static_cast<float>(shared) / static_cast<float>(smaller.size()) >= 0.5F;
}

std::string normalize_check_path(std::string_view path) {
  std::string out(trim_unicode_whitespace(path));
  // Backslashes go first so that the two loops below also trim ".\out\", which ends as "out". A
  // lone "/" or "./" becomes empty, while "." stays as it is; restates_answer refuses both
  // results.
  std::replace(out.begin(), out.end(), '\\', '/');
  while (out.starts_with("./")) out.erase(0, 2);
  while (!out.empty() && out.back() == '/') out.pop_back();
  return out;
}

bool restates_answer(std::string_view text, const std::vector<model::ToolCall>& calls,
                     const std::vector<std::string>& files_written, const ActionInfo& info) {
  // Without the test for calls, a reply with no calls could reach the end of the loop untested and
  // be taken for a restatement.
  if (files_written.empty() || calls.empty()) return false;
  if (utf8::char_count(trim_unicode_whitespace(text)) < 600) return false;
  std::size_t non_blank = 0;
  for (std::string_view line : turn_text::lines(text)) non_blank += blank_text(line) ? 0 : 1;
  if (non_blank < 3) return false;
  std::vector<std::string> written;
  written.reserve(files_written.size());
  for (const std::string& f : files_written) written.push_back(normalize_check_path(f));
  for (const model::ToolCall& call : calls) {
    const CheckedAction action = info(call.name);
    // One call that may do something new settles it: a meta tool, an action without a descriptor,
    // or one that changes state makes the whole answer no restatement.
    if (action.meta_tool || !action.descriptor || action.descriptor->risk == RiskTier::mutate) return false;
    if (!call.arguments.is_object()) return false;
    const auto path = call.arguments.find("path");
    if (path == call.arguments.end() || !path->is_string()) return false;
    const std::string p = normalize_check_path(path->get<std::string>());
    if (p.empty() || p == ".") return false;
    const bool of_written = std::any_of(written.begin(), written.end(), [&](const std::string& w) {
      // A folder covers what was written below it: "out" matches "out/summary.md". The slash test
      // keeps it from matching "output/a.md", and the size test before it keeps the index in
      // range.
      return w == p || (w.size() > p.size() && w.starts_with(p) && w[p.size()] == '/');
    });
    if (!of_written) return false;
  }
  return true;
}

std::vector<std::string> unwritten_names(std::string_view text, const std::vector<std::string>& files_written,
                                         const std::optional<std::filesystem::path>& folder,
                                         std::filesystem::file_time_type turn_started) {
  std::vector<std::string> candidates;
  for (const std::string& unit : harness_reply_sentences(text)) {
    const std::vector<std::string> words = unit_words(unit);
    std::vector<std::string> lower;
    lower.reserve(words.size());
    for (const std::string& w : words) lower.push_back(to_lower_full(w));
    // A piece needs a write verb to be a claim at all. The tests after it drop the whole piece on
    // a negation, a contraction or a duty such as "has to be saved", so a real claim in the same
    // piece goes unreported instead of a doubtful one being raised.
    if (std::none_of(lower.begin(), lower.end(), [](const std::string& w) { return one_of(w, kWriteVerbs); })) {
      continue;
    }
    if (std::any_of(lower.begin(), lower.end(), [](const std::string& w) { return one_of(w, kNegationWords); })) {
      continue;
    }
    const std::vector<std::string> whole = unit_words(unit, true);
    if (std::any_of(whole.begin(), whole.end(),
                    [](const std::string& w) { return one_of(to_lower_full(w), kContractions); })) {
      continue;
    }
    bool obligation = false;
    for (std::size_t i = 0; i + 1 < lower.size(); ++i) {
      if ((lower[i] == "has" || lower[i] == "have") && lower[i + 1] == "to") obligation = true;
    }
    if (obligation) continue;
    for (std::size_t i = 0; i < words.size(); ++i) {
      // A name right after "using" or "from" is a source: "created chart.png from data.csv" yields
      // only chart.png. Only the word directly before the name is looked at.
      if (i > 0 && (lower[i - 1] == "using" || lower[i - 1] == "from")) continue;
      if (!is_candidate_name(words[i])) continue;
      if (std::find(candidates.begin(), candidates.end(), words[i]) == candidates.end()) {
        candidates.push_back(words[i]);
      }
    }
  }
  std::vector<std::string> out;
  for (const std::string& name : candidates) {
    const std::string_view base = file_name_of(name);
    // Compares file names without folders, because a reply often shortens the path: "summary.md"
    // is covered by a written "out/summary.md".
    const bool written = std::any_of(files_written.begin(), files_written.end(),
                                     [&](const std::string& f) { return file_name_of(f) == base; });
    if (written) continue;
    // Catches files that appeared on disk without being listed as written. Unlike the test above,
    // this uses the name with its folders as the reply gave it.
    if (folder && written_since(*folder, name, turn_started)) continue;
    out.push_back(name);
  }
  return out;
}

// Meant for at least one name; an empty list would leave a gap in the sentence and choose "them".
std::string files_claim_reask(const std::vector<std::string>& names, const std::vector<std::string>& files_written) {
  std::string listed;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) listed += ", ";
    listed += names[i];
  }
  const std::string_view pronoun = names.size() == 1 ? "it" : "them";
  std::string summary;
  if (files_written.empty()) {
    summary = "This turn wrote no files.";
  } else {
    std::string joined;
    const std::string* previous = nullptr;
    for (const std::string& f : files_written) {
      // Drops only neighbouring repeats: a, a, b is listed as "a, b", while a, b, a keeps all
      // three. The pointer refers into files_written, which does not change during the loop.
      if (previous && *previous == f) continue;
      if (previous) joined += ", ";
      joined += f;
      previous = &f;
    }
    summary = "This turn wrote: " + joined + ".";
  }
  return "Your answer says " + listed + " was saved, but no tool call in this turn wrote " + std::string(pronoun) +
         ". " + summary + " Save " + std::string(pronoun) +
         " now with a tool, or reply with an answer that names only the files that were written.";
}

}  // namespace qiv::runtime::harness
