/*
 * Turns two kinds of standing instructions into text for a turn: a project's own instruction file
 * and the rule sets bound to the turn. Relevance is measured the same way for both: the task and
 * each section or rule become sets of stemmed words, and the overlap is the score. The notes
 * builder reads the first usable candidate file, walks two folder levels, splits the text at
 * headings and picks sections by score within a token budget; the rules builder scores, sorts and
 * fills line by line. Each records what it showed as references and the rest as a count, and a
 * merge joins the two results. Nothing is kept between calls.
 */
#include "qiv/runtime/engine/bound_rules.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <limits>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "qiv/core/text.hpp"
#include "qiv/core/utf8.hpp"
#include "qiv/model/client.hpp"
#include "qiv/runtime/harness/turn_text.hpp"
#include "qiv/runtime/limits.hpp"

namespace qiv::runtime {
namespace {

namespace fs = std::filesystem;
namespace tt = harness::turn_text;

// Compared with lower-cased words before stemming, so entries must be lower case and inflected
// forms need their own entry, as with "use" and "using".
constexpr std::array<std::string_view, 35> kStopWords = {
    "the",  "and", "for", "with", "that", "this",  "from",  "into", "are",  "was",  "were", "has",
    "have", "not", "but", "you",  "your", "its",   "all",   "any",  "can",  "will", "should", "must",
    "every", "each", "what", "when", "how", "why", "who", "use", "using", "make", "about"};

constexpr std::array<std::string_view, 7> kSkippedFolders = {"node_modules", "target", "dist",       "build",
                                                             "vendor",       "venv",   "__pycache__"};

std::uint32_t tokens(std::string_view text) { return model::text_tokens(text); }

// Compares b with the room left above a before adding, so the sum cannot wrap. A wrapped overhead
// would look small and leave too much budget for sections.
std::uint32_t add_saturating(std::uint32_t a, std::uint32_t b) {
  return b > std::numeric_limits<std::uint32_t>::max() - a ? std::numeric_limits<std::uint32_t>::max() : a + b;
}

// Keeps leading blanks. The trimmed view lies inside text, so its offset plus its size is where
// the last non-blank character ends: for "  a " that is 2 + 1 = 3, giving "  a".
std::string_view trim_end(std::string_view text) {
  const std::string_view inner = trim_unicode_whitespace(text);
  // A blank text returns here, so the pointer subtraction never depends on where an empty view
  // points.
  if (inner.empty()) return text.substr(0, 0);
  return text.substr(0, static_cast<std::size_t>(inner.data() - text.data()) + inner.size());
}

std::string_view trim_start(std::string_view text) {
  const std::string_view inner = trim_unicode_whitespace(text);
  if (inner.empty()) return text.substr(text.size());
  return text.substr(static_cast<std::size_t>(inner.data() - text.data()));
}

bool is_blank(std::string_view text) { return trim_unicode_whitespace(text).empty(); }

// The first 64 KiB of a regular file (never a link, a folder or a FIFO),
// decoded with invalid bytes replaced; none when it cannot be read.
std::optional<std::string> read_notes_file(const fs::path& path) {
  // O_NOFOLLOW makes the open fail when the last path component is a link; O_NONBLOCK keeps a FIFO
  // without a writer from blocking the call.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  std::optional<std::string> out;
  // The type is checked on the open descriptor, not the path, so it describes the very file that
  // is read even if the path is replaced meanwhile.
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    std::string bytes(kNotesReadBytes, '\0');
    std::size_t got = 0;
    bool failed = false;
    // One read may return fewer bytes than asked, so reading goes on until the buffer is full or a
    // read returns 0 at the end of the file.
    while (got < bytes.size()) {
      const ssize_t n = ::read(fd, bytes.data() + got, bytes.size() - got);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        failed = true;
        break;
      }
      if (n == 0) break;
      got += static_cast<std::size_t>(n);
    }
    bytes.resize(got);
    // After a read error the bytes already read are dropped, so a partial text is not passed off
    // as the file. A character cut by the size limit becomes a replacement character.
    if (!failed) out = utf8::decode_lossy(bytes);
  }
  ::close(fd);
  return out;
}

// The status is that of the link itself, so a link to a regular file does not count.
bool is_regular_file_here(const fs::path& path) {
  std::error_code ec;
  return fs::symlink_status(path, ec).type() == fs::file_type::regular && !ec;
}

bool skipped_folder(const std::string& name) {
  return name.starts_with('.') ||
         std::find(kSkippedFolders.begin(), kSkippedFolders.end(), name) != kSkippedFolders.end();
}

// The paths (relative, "/"-separated) of the own files of the folders one
// and two levels below the root, sorted, at most 12.
std::vector<std::string> nested_notes(const fs::path& root, std::span<const std::string> candidates) {
  std::vector<std::string> found;
  // Shared by all calls of list, so the limit covers the whole walk and not each folder.
  std::size_t examined = 0;
  bool stopped = false;
  // Scans one folder; prefix is its path relative to the root. Subfolders go into kept for the
  // next pass, and a null kept ends the descent at the second level.
  auto list = [&](const fs::path& folder, const std::string& prefix, std::vector<std::string>* kept) {
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) return;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) return;
      // Counted before the type is known, so plain files use up the limit too.
      if (++examined > kRulesWalkEntries) {
        stopped = true;
        return;
      }
      std::error_code type_ec;
      if (it->symlink_status(type_ec).type() != fs::file_type::directory || type_ec) continue;
      const std::string name = it->path().filename().string();
      if (skipped_folder(name)) continue;
      const std::string relative = prefix.empty() ? name : prefix + "/" + name;
      for (const std::string& candidate : candidates) {
        if (is_regular_file_here(it->path() / candidate)) {
          found.push_back(relative + "/" + candidate);
          // A folder is listed once, under the first candidate present in it. Its content is not
          // read here, so a blank file counts as well.
          break;
        }
      }
      if (kept) kept->push_back(relative);
    }
  };
  std::vector<std::string> first_level;
  // The root is scanned in full before its folders are entered, so when the limit is reached the
  // second level is what gets lost first.
  list(root, "", &first_level);
  for (const std::string& folder : first_level) {
    if (stopped) break;
    list(root / folder, folder, nullptr);
  }
  // Sorting comes before the cut, so the paths kept do not depend on the order in which the
  // directory yields them.
  std::sort(found.begin(), found.end());
  if (found.size() > kFoldersListed) found.resize(kFoldersListed);
  return found;
}

// The body includes the heading line, so title words take part in scoring and in the token count.
// The title is empty for text before the first heading.
struct Section {
  std::string title;
  std::string body;
};

// "#" to "######" and a blank; the title is what follows, trimmed.
std::optional<std::string> heading_title(std::string_view test) {
  std::size_t hashes = 0;
  while (hashes < test.size() && test[hashes] == '#') ++hashes;
  // The size check comes before the index, so a line of hashes alone is rejected without reading
  // past its end. "#Heading" lacks the blank and "####### x" has seven hashes, so neither is a
  // heading.
  if (hashes == 0 || hashes > 6 || hashes >= test.size() || test[hashes] != ' ') return std::nullopt;
  return std::string(trim_unicode_whitespace(test.substr(hashes)));
}

std::vector<Section> split_sections(std::string_view text) {
  std::vector<Section> sections;
  bool fenced = false;
  for (std::string_view line : split_lines(text)) {
    const std::string_view test = trim_start(line);
    // The fence state is updated before the heading test, so a "# comment" line inside a fenced
    // snippet stays body text.
    if (utf8::char_count(test) >= 3 && (test.starts_with("```") || test.starts_with("~~~"))) fenced = !fenced;
    std::optional<std::string> title = fenced ? std::nullopt : heading_title(test);
    if (title) {
      sections.push_back(Section{std::move(*title), {}});
    } else if (sections.empty()) {
      sections.push_back(Section{});
    }
    sections.back().body.append(line).push_back('\n');
  }
  // Blank lines before the first heading would otherwise form an untitled section and take the
  // first place, which is always shown. A heading with an empty title stays, since its body holds
  // the hash sign.
  std::erase_if(sections, [](const Section& s) { return s.title.empty() && is_blank(s.body); });
  return sections;
}

std::string folders_text(std::string_view name, const std::vector<std::string>& paths) {
  return fmt::format("Folders with their own {}: {}. Read the one for a folder before you change files in it.", name,
                     join_texts(paths, ", "));
}

}  // namespace

RulesBlock RulesBlock::merge(RulesBlock rules, RulesBlock project) {
  RulesBlock out;
  // The separator is added only when there is rule text, so merging with an empty rules block
  // gives the project block back unchanged.
  out.text = rules.text.empty() ? std::move(project.text) : project.text + "\n\n" + rules.text;
  out.applied = std::move(project.applied);
  out.applied.insert(out.applied.end(), std::make_move_iterator(rules.applied.begin()),
                     std::make_move_iterator(rules.applied.end()));
  out.held_back = rules.held_back + project.held_back;
  return out;
}

// The order of suffixes matters, and a suffix that would leave fewer than 3 characters is passed
// over for the next: "parties" gives "part", but "ties" fails "ies" and "es" and loses only its
// "s". Stems need not be words; "policies" gives "polic", which does not match "policy".
std::string word_stem(std::string_view word) {
  const std::size_t length = utf8::char_count(word);
  for (std::string_view suffix : {"ing", "ies", "es", "ed", "s"}) {
    // The suffixes are ASCII: their characters are their bytes.
    if (word.ends_with(suffix) && length >= suffix.size() + 3) {
      return std::string(word.substr(0, word.size() - suffix.size()));
    }
  }
  return std::string(word);
}

WordSet query_words(std::string_view text) {
  WordSet words;
  for (std::string_view run : tt::alnum_pieces(text)) {
    if (utf8::char_count(run) < 3) continue;
    const std::string lower = to_lower_full(run);
    // Tested before stemming: "uses" is not in the list, so it passes and is stored as "use".
    if (std::find(kStopWords.begin(), kStopWords.end(), lower) != kStopWords.end()) continue;
    words.insert(word_stem(lower));
  }
  return words;
}

// A tag is stemmed as one string and skips the length and stop-word filters. "Code Review" becomes
// "code review", which the separate words of a task do not match.
WordSet tag_words(std::span<const std::string> tags) {
  WordSet words;
  for (const std::string& tag : tags) words.insert(word_stem(to_lower_full(tag)));
  return words;
}

std::uint32_t count_shared_words(const WordSet& a, const WordSet& b) {
  std::uint32_t n = 0;
  for (const std::string& w : a) n += b.contains(w) ? 1 : 0;
  return n;
}

// A word found in both text and tags counts twice: "Run the tests" tagged "testing" scores 1 + 3 =
// 4 for a task about tests. Repeating a word adds nothing, since sets are compared.
std::uint32_t rule_score(const Rule& rule, const WordSet& words) {
  return count_shared_words(query_words(rule.text), words) + 3 * count_shared_words(tag_words(rule.tags), words);
}

std::optional<RulesBlock> project_notes_build(const fs::path& root, std::span<const std::string> candidates,
                                              std::string_view task, std::uint32_t budget) {
  std::optional<std::string> name;
  std::string file_text;
  // Candidates are tried in order of preference; an unreadable or blank one gives way to the next.
  for (const std::string& candidate : candidates) {
    auto text = read_notes_file(root / candidate);
    if (!text || is_blank(*text)) continue;
    name = candidate;
    file_text = std::move(*text);
    break;
  }
  const std::vector<std::string> nested = nested_notes(root, candidates);
  if (!name && nested.empty()) return std::nullopt;

  std::optional<std::string> folders;
  if (!nested.empty()) {
    const std::string shown_name = name ? *name : (candidates.empty() ? std::string() : candidates.front());
    folders = folders_text(shown_name, nested);
  }
  // Without a name the nested list cannot be empty, because of the return above, so folders holds
  // a value. No reference is recorded, as no file text is shown.
  if (!name) return RulesBlock{{}, *folders, 0};

  const std::string header = fmt::format(
      "From the project's own file {} (written for this project, not by QIV). Follow it where it applies to this "
      "task; the person's request comes first.\n",
      *name);
  const std::uint32_t overhead = add_saturating(add_saturating(tokens(header), folders ? tokens(*folders) : 0),
                                                kNotesOverhead);
  const std::uint32_t available = overhead > budget ? 0 : budget - overhead;
  // Sections keep at least a quarter of the budget even when header and folder list use it up, so
  // the block may exceed the budget: with 100 and an overhead of 90, sections get 25, not 10.
  const std::uint32_t section_budget = std::max(available, budget / 4);

  const std::vector<Section> sections = split_sections(file_text);
  std::vector<std::size_t> order;
  if (!sections.empty()) {
    const WordSet task_words = query_words(task);
    std::vector<std::pair<std::uint32_t, std::size_t>> rest;
    for (std::size_t i = 1; i < sections.size(); ++i) {
      rest.emplace_back(count_shared_words(query_words(sections[i].body), task_words), i);
    }
    // The stable sort keeps file order among equal scores, so an empty task leaves the sections as
    // they stand in the file.
    std::stable_sort(rest.begin(), rest.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    order.push_back(0);
    for (const auto& [score, i] : rest) order.push_back(i);
  }
  std::vector<bool> selected(sections.size(), false);
  std::uint64_t used = 0;
  for (std::size_t i : order) {
    const std::uint64_t t = tokens(sections[i].body);
    // A section that does not fit is skipped without ending the loop, so a shorter, less relevant
    // one can still use the room left.
    if (i != 0 && used + t > section_budget) continue;
    selected[i] = true;
    // An oversized first section is charged the whole section budget and no more, matching the cut
    // made when it is written out.
    used += std::min<std::uint64_t>(section_budget, t);
  }

  RulesBlock block;
  std::string text = header;
  std::vector<std::string> not_shown;
  // Selection went by relevance, but output follows the file, so the flags are read in index
  // order.
  for (std::size_t i = 0; i < sections.size(); ++i) {
    const Section& s = sections[i];
    const std::string title(first_chars(s.title, kRuleTitleChars));
    if (!selected[i]) {
      not_shown.push_back(title);
      continue;
    }
    std::string_view body = s.body;
    // Only the first section can be this large, since the others had to fit. The cut allows 4
    // characters per token: 25 tokens give 100 characters.
    if (tokens(body) > section_budget) body = first_chars(body, 4 * static_cast<std::size_t>(section_budget));
    text += "\n";
    text += trim_end(body);
    text += "\n";
    block.applied.push_back(RuleRef{*name, 0, s.title.empty() ? std::string("intro") : title});
  }
  if (!not_shown.empty()) {
    block.held_back = not_shown.size();
    std::string named;
    for (std::size_t i = 0; i < not_shown.size() && i < kTitlesNamed; ++i) {
      if (i > 0) named += "; ";
      named += not_shown[i];
    }
    const std::string more =
        not_shown.size() > kTitlesNamed ? fmt::format(" and {} more", not_shown.size() - kTitlesNamed) : "";
    text += fmt::format("\nNot shown here (read {} for them): {}{}.\n", *name, named, more);
  }
  if (folders) text += "\n" + *folders;
  block.text = std::string(trim_unicode_whitespace(text));
  return block;
}

RulesBlock session_context_lines(std::span<const RuleSet> sets, std::string_view task, std::uint32_t budget) {
  struct Candidate {
    std::uint32_t score;
    std::size_t position;
    const RuleSet* set;
    const Rule* rule;
  };
  const WordSet words = query_words(task);
  std::vector<Candidate> candidates;
  std::size_t total = 0;
  for (const RuleSet& set : sets) {
    for (const Rule& rule : set.rules) {
      const std::size_t position = total++;
      // The highest score puts rules marked always ahead of the others and past the filter below,
      // even when they share no word with the task.
      const std::uint32_t score = rule.always ? std::numeric_limits<std::uint32_t>::max() : rule_score(rule, words);
      if (score > 0) candidates.push_back(Candidate{score, position, &set, &rule});
    }
  }
  if (total == 0) return {};
  // Positions run across all sets and are unique, so no two candidates compare equal and a plain
  // sort gives a fixed order.
  std::sort(candidates.begin(), candidates.end(), [](const Candidate& a, const Candidate& b) {
    return a.score != b.score ? a.score > b.score : a.position < b.position;
  });

  RulesBlock block;
  std::string lines;
  std::uint64_t used = 0;
  for (const Candidate& c : candidates) {
    const std::string line = fmt::format("- [{}] {}\n", c.rule->id, c.rule->text);
    const std::uint32_t t = tokens(line);
    // Rules marked always are added even over the budget, and their tokens count. As they come
    // first, they reduce what is left for the matched rules.
    if (used + t > budget && !c.rule->always) continue;
    used += t;
    lines += line;
    block.applied.push_back(RuleRef{c.set->name, c.set->version, c.rule->id});
  }
  // Counts both the rules that scored 0 and those that matched but did not fit.
  block.held_back = total - block.applied.size();

  std::string labels;
  for (const RuleSet& set : sets) {
    if (!labels.empty()) labels += ", ";
    labels += fmt::format("{} v{}", set.name, set.version);
  }
  std::string text = "Follow these rules (" + labels + "):\n" + lines;
  if (block.applied.empty()) text += "(none matched this task)\n";
  if (block.held_back > 0) {
    text += fmt::format(
        "{} more rules cover other kinds of work. Only if this task needs one that is not listed, rules.lookup(query) "
        "finds it.",
        block.held_back);
  }
  block.text = std::string(trim_end(text));
  return block;
}

}  // namespace qiv::runtime
