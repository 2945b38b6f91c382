/*
 * Turns a finished invocation into a short evidence card, renders a card as text, and finds the
 * lines of a stored blob that best match a query. Building a card runs a chain of summarizers and
 * takes the first that answers: an empty optional passes the output on to the next, and the last
 * one always answers. They read the output leniently, so a missing or mistyped member gives a
 * poorer text, not a failed card. The line search stands apart: it splits the query into terms,
 * scores each line, and returns an empty list when the blob cannot be found or opened.
 */
#include "qiv/runtime/harness/evidence.hpp"

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>
#include <system_error>
#include <utility>

#include <fmt/format.h>
#include <unicode/utf8.h>

#include "qiv/core/ids.hpp"
#include "qiv/core/json_lookup.hpp"
#include "qiv/core/text.hpp"
#include "qiv/core/utf8.hpp"
#include "qiv/core/canonical_json.hpp"
#include "qiv/runtime/harness/words.hpp"
#include "qiv/runtime/limits.hpp"
#include "qiv/store/projects.hpp"

namespace qiv::runtime::harness {
namespace {

// Output fields: a missing or mistyped text reads as "", a missing or
// mistyped count as its default.
std::optional<std::uint64_t> count_of(const Json& o, std::string_view key) {
  if (!o.is_object()) return std::nullopt;
  auto it = o.find(std::string(key));
  if (it == o.end()) return std::nullopt;
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  // The JSON library stores a number built from a signed C++ integer as signed even when it is not
  // negative, so that form is accepted too. -1, 2.0 and "2" all give nullopt.
  if (it->is_number_integer() && it->get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(it->get<std::int64_t>());
  return std::nullopt;
}

std::uint64_t count_or(const Json& o, std::string_view key, std::uint64_t fallback) {
  return count_of(o, key).value_or(fallback);
}

// Tests presence only: a member holding null counts, so callers still check the type.
bool has(const Json& o, std::string_view key) { return o.is_object() && o.contains(std::string(key)); }

// Summaries for actions known by their full name. nullopt lets distill_evidence_card try its next
// step; only rules.lookup gives it for a name listed here, when its output has no "rules" array.
std::optional<Summary> special_tool(std::string_view action, const Json& out) {
  if (action == "rules.get") {
    const std::string id = json_text_or_empty(out, "id");
    return Summary{"[" + id + "] " + json_text_or_empty(out, "text"), {id}};
  }
  if (action == "rules.lookup") {
    if (!out.is_object()) return std::nullopt;
    auto it = out.find("rules");
    if (it == out.end() || !it->is_array()) return std::nullopt;
    // An empty list is an answer in itself, so it is reported with the query and not passed on as
    // unrecognized.
    if (it->empty()) return Summary{"no bound rule matches \"" + json_text_or_empty(out, "query") + "\"", {}};
    Summary s;
    std::string pieces;
    for (const auto& rule : *it) {
      const std::string id = json_text_or_empty(rule, "id");
      if (!pieces.empty()) pieces += " | ";
      pieces += "[" + id + "] " + json_text_or_empty(rule, "text");
      s.identifiers.push_back(id);
    }
    // Two rules give "2 rules: [a] first text | [b] second text", with identifiers a and b.
    s.text = fmt::format("{} rules: {}", it->size(), pieces);
    return s;
  }
  if (action == "diagram.create") {
    return Summary{fmt::format("stored {} diagram \"{}\" v{} ({} lines) as {}", json_text_or_empty(out, "kind"),
                               json_text_or_empty(out, "title"), count_or(out, "version", 1), count_or(out, "lines", 0),
                               json_text_or_empty(out, "stored")),
                   {}};
  }
  if (action == "diagram.read") {
    return Summary{
        fmt::format("{} diagram \"{}\" v{}:\n{}", json_text_or_empty(out, "kind"), json_text_or_empty(out, "title"),
                    count_or(out, "version", 1), clip_chars(json_text_or_empty(out, "source"), 4000)),
        {json_text_or_empty(out, "artifact")}};
  }
  return std::nullopt;
}

std::optional<std::int64_t> exit_code_of(const Json& out) {
  if (!out.is_object()) return std::nullopt;
  auto it = out.find("exit_code");
  if (it == out.end()) return std::nullopt;
  if (it->is_number_integer()) return it->get<std::int64_t>();
  if (it->is_number_unsigned() && it->get<std::uint64_t>() <= static_cast<std::uint64_t>(INT64_MAX)) {
    return static_cast<std::int64_t>(it->get<std::uint64_t>());
  }
  return std::nullopt;
}

bool is_any(std::string_view verb, std::initializer_list<std::string_view> names) {
  return std::find(names.begin(), names.end(), verb) != names.end();
}

// Word runs of a search query longer than two characters, lower-cased.
std::vector<std::string> query_terms(std::string_view query) {
  std::vector<std::string> terms;
  std::size_t start = 0;
  std::size_t chars = 0;
  // Closes the current run at byte offset end. Length is counted in characters, not bytes, so a
  // two-letter word in a multi-byte script is dropped like "ok" is. "is the cache ok" gives "the"
  // and "cache".
  auto flush = [&](std::size_t end) {
    if (chars > 2) terms.push_back(to_lower_full(query.substr(start, end - start)));
    chars = 0;
  };
  utf8::for_each_char(query, [&](const utf8::Char& c) {
    // An invalid byte ends a run just as a blank does.
    if (c.valid && is_word_char(c.cp)) {
      if (chars == 0) start = c.offset;
      ++chars;
    } else {
      flush(c.offset);
    }
  });
  // A run that reaches the end of the query has no following character to close it.
  flush(query.size());
  return terms;
}

}  // namespace

// No value becomes 0, which turns off the whole-result step in distill_evidence_card.
std::uint32_t whole_result_tokens_from_env(const model::Environment& env) {
  auto value = model::env_unsigned(env, "QIV_WHOLE_RESULT_TOKENS", std::numeric_limits<std::uint32_t>::max(), false);
  return value ? static_cast<std::uint32_t>(*value) : 0;
}

// Only the exact text "0" turns inline rows off.
bool inline_rows_from_env(const model::Environment& env) { return env.text("QIV_INLINE_ROWS") != "0"; }

DistillConfig DistillConfig::from_env(const model::Environment& env) {
  DistillConfig c;
  c.whole_result_tokens = whole_result_tokens_from_env(env);
  return c;
}

// Recognizes an output by the action's verb, the part after the first dot: "files.ls" gives "ls",
// "a.b.read" gives "b.read" and matches no branch, and a name without a dot is its own verb. Each
// branch also requires a telltale member, so an unrelated action sharing the verb falls through
// with nullopt. Those checks also establish that the output is an object before it is indexed.
std::optional<Summary> distill_structured_summary(std::string_view action, const Json& out) {
  const auto dot = action.find('.');
  const std::string_view verb = dot == std::string_view::npos ? action : action.substr(dot + 1);

  if (is_any(verb, {"ls", "list"})) {
    if (!has(out, "entries")) return std::nullopt;
    const Json& entries = out["entries"];
    Summary s;
    const std::size_t n = entries.is_array() ? entries.size() : 0;
    // An output without a path (a listing of the top folder) names no place.
    const std::string path = json_text_or_empty(out, "path");
    if (n == 0) {
      s.text = path.empty() ? "nothing found" : "nothing found under " + path;
    } else {
      s.text = path.empty() ? fmt::format("{} entry(ies)", n) : fmt::format("{} entry(ies) under {}", n, path);
    }
    if (entries.is_array()) {
      for (const auto& e : entries) {
        // The cap limits the identifiers only; the text still counts all n entries, including
        // those that are not strings.
        if (s.identifiers.size() == kMaxIdentifiers) break;
        if (e.is_string()) s.identifiers.push_back(e.get<std::string>());
      }
    }
    return s;
  }
  if (is_any(verb, {"run", "exec"})) {
    if (!has(out, "command") && !has(out, "exit_code")) return std::nullopt;
    const auto code = exit_code_of(out);
    const std::string status = !code ? "ran" : *code == 0 ? "ok" : fmt::format("exit {}", *code);
    std::string tail;
    // A string "summary" wins even when empty; "stdout_tail" is then not consulted.
    if (auto it = out.find("summary"); it != out.end() && it->is_string()) {
      tail = it->get<std::string>();
    } else if (auto it = out.find("stdout_tail"); it != out.end() && it->is_string()) {
      tail = it->get<std::string>();
    }
    Summary s;
    s.text = clip_chars(json_text_or_empty(out, "command"), 60) + " \u2014 " + status;
    if (!tail.empty()) s.text += ": " + clip_chars(tail, 100);
    // Success adds no identifier. A missing or unreadable code is marked "exit=", and code 2 gives
    // "exit=2", so an unknown outcome stays distinct from a good one.
    if (!code) {
      s.identifiers.push_back("exit=");
    } else if (*code != 0) {
      s.identifiers.push_back(fmt::format("exit={}", *code));
    }
    return s;
  }
  if (verb == "read") {
    if (!has(out, "path") && !has(out, "lines")) return std::nullopt;
    const std::string path = json_text_or_empty(out, "path");
    // The path may be "" when only "lines" is present; evidence_card_text leaves empty identifiers
    // out.
    return Summary{fmt::format("read {} ({} lines)", path, count_or(out, "lines", 0)), {path}};
  }
  if (is_any(verb, {"grep", "search"})) {
    if (!has(out, "matches") && !has(out, "count")) return std::nullopt;
    const Json& matches = out.contains("matches") ? out["matches"] : Json();
    // A reported count takes precedence over the length of the array, so a count of 50 with 10
    // matches listed still reads as 50.
    const std::uint64_t count = count_of(out, "count").value_or(matches.is_array() ? matches.size() : 0);
    Summary s;
    s.text = fmt::format("{} match(es) for {}", count, json_text_or_empty(out, "query"));
    if (matches.is_array()) {
      for (const auto& m : matches) {
        if (s.identifiers.size() == kMaxIdentifiers) break;
        // Matches without a text path are skipped before they use up a place under the cap.
        if (!m.is_object() || !m.contains("path") || !m["path"].is_string()) continue;
        const std::string path = m["path"].get<std::string>();
        const auto line = count_of(m, "line");
        s.identifiers.push_back(line ? fmt::format("{}:{}", path, *line) : path);
      }
    }
    return s;
  }
  if (is_any(verb, {"edit", "write", "apply"})) {
    if (!has(out, "path")) return std::nullopt;
    const std::string path = json_text_or_empty(out, "path");
    Summary s{"edited " + path, {path}};
    const auto added = count_of(out, "added");
    const auto removed = count_of(out, "removed");
    // Shown only when both counts are known, so that a missing one is not passed off as 0.
    if (added && removed) s.text += fmt::format(" (+{} -{})", *added, *removed);
    return s;
  }
  if (verb == "diff") {
    if (!has(out, "files") && !has(out, "added") && !has(out, "removed")) return std::nullopt;
    return Summary{fmt::format("diff: {} file(s), +{} -{}", count_or(out, "files", 0), count_or(out, "added", 0),
                               count_or(out, "removed", 0)),
                   {}};
  }
  return std::nullopt;
}

// The fallback for any output: it never declines, and its text is never empty for an object. With
// inline_rows off, {"n":3,"rows":[7,8]} gives "n=3, rows=2 items".
Summary distill_rows_summary(const Json& output, bool inline_rows) {
  if (output.is_null()) return {"output recorded", {}};
  if (!output.is_object()) return {clip_chars(print_json(output), 200), {}};
  std::string text;
  bool hidden = false;
  std::size_t seen = 0;
  // The limit counts members visited, not pieces written: nulls and nested objects are skipped
  // below but still use up one of the six.
  for (auto it = output.begin(); it != output.end() && seen < 6; ++it, ++seen) {
    const Json& v = it.value();
    std::string piece;
    if (v.is_boolean() || v.is_number()) {
      piece = it.key() + "=" + print_json(v);
    } else if (v.is_string()) {
      piece = it.key() + "=" + clip_chars(v.get_ref<const std::string&>(), 40);
    } else if (v.is_array()) {
      std::string compact = print_json(v);
      // Arrays are shown whole or not at all, since a clipped one could pass for the full list.
      // The limit is on the printed size in bytes.
      if (inline_rows && compact.size() <= 400) {
        piece = it.key() + "=" + compact;
      } else {
        piece = fmt::format("{}={} items", it.key(), v.size());
        hidden = true;
      }
    } else {
      continue;
    }
    if (!text.empty()) text += ", ";
    text += piece;
  }
  if (text.empty()) text = "output recorded";
  // Points the reader to the rows only if an array was reduced to its item count while inlining
  // was on.
  if (inline_rows && hidden) text += " (rows not shown: get_evidence on this result, with `match`, reads them)";
  return {std::move(text), {}};
}

// Builds the card from one invocation. A failed call is described by its error alone and its
// output is ignored. For a successful one the order is: configured handlers, known action names,
// the verb's shape, the whole output if it is small enough, then the first few members. Moving a
// step changes which text wins.
EvidenceCard distill_evidence_card(const Invocation& inv, const DistillConfig& config) {
  const bool ok = inv.status == InvocationStatus::ok;
  Summary summary;
  if (!ok) {
    summary.text = "failed: " + inv.error.value_or("unknown error");
  } else {
    std::optional<Summary> found;
    for (const auto& handler : config.handlers) {
      // Null handlers are skipped, and the first one to return a summary ends the search.
      if (handler && (found = handler->present(inv.action, inv.output))) break;
    }
    if (!found) found = special_tool(inv.action, inv.output);
    if (!found && config.structured) found = distill_structured_summary(inv.action, inv.output);
    if (!found && config.whole_result_tokens > 0) {
      std::string whole = print_json(inv.output);
      // An output over the token limit is not cut to fit; it goes on to the row summary.
      if (estimate_tokens(whole) <= config.whole_result_tokens) found = Summary{std::move(whole), {}};
    }
    if (!found) found = distill_rows_summary(inv.output, inline_rows_from_env());
    // found is always set by now, because distill_rows_summary returns a plain Summary.
    summary = std::move(*found);
  }
  EvidenceCard card = EvidenceCard::make(inv.id, inv.action, ok, std::move(summary.text));
  card.identifiers = std::move(summary.identifiers);
  card.produced = inv.produced;
  card.confidence = ok ? 1.0F : 0.3F;
  // Digests the input as recorded; harness_artifact_arg is not applied here.
  card.call_digest = call_digest(inv.action, inv.input);
  return card;
}

std::string evidence_card_text(const EvidenceCard& card) {
  const std::string id8 = id_short8(card.invocation);
  std::string out = "[inv:" + id8 + "] " + card.action + ": " + card.summary;
  // These are views into card.identifiers, which outlives them. Empty identifiers are dropped
  // before counting, so they take no place under the cap.
  std::vector<std::string_view> named;
  for (const auto& id : card.identifiers) {
    if (named.size() == kMaxIdentifiers) break;
    if (!id.empty()) named.push_back(id);
  }
  if (!named.empty()) {
    out += "\n  identifiers: ";
    for (std::size_t i = 0; i < named.size(); ++i) {
      if (i > 0) out += ", ";
      out += named[i];
    }
  }
  if (!card.produced.empty()) {
    out += "\n  produced: ";
    for (std::size_t i = 0; i < card.produced.size(); ++i) {
      if (i > 0) out += ", ";
      out += "art:" + id_short12(card.produced[i]);
    }
  }
  // The same short id opens the card and appears in this hint, so the citation and the call to
  // read it match.
  out += "\n  (get_evidence(\"inv:" + id8 + "\") reads exact rows; add match to filter)";
  return out;
}

// Counts how many terms occur in the line, each at most once however often it repeats: "Cache,
// cache" against "cache" and "miss" scores 1. Terms match inside longer words too. Only the line
// is lower-cased here, so terms must arrive lower-cased, as query_terms makes them. The line is
// returned in its original case.
std::optional<std::pair<std::size_t, std::string>> harness_line_term_hits(std::string line,
                                                                          std::span<const std::string> terms) {
  if (terms.empty()) return std::nullopt;
  const std::string lower = to_lower_full(line);
  const auto hits = static_cast<std::size_t>(std::count_if(
      terms.begin(), terms.end(), [&](const std::string& term) { return lower.find(term) != std::string::npos; }));
  if (hits == 0) return std::nullopt;
  return std::pair{hits, std::move(line)};
}

std::vector<std::string> evidence_matching_lines(const Engine& engine, std::string_view artifact_id,
                                                 std::string_view query) {
  const std::vector<std::string> terms = query_terms(query);
  if (terms.empty() || artifact_id.empty()) return {};
  const auto& blobs = engine.blobs();
  if (!blobs) return {};
  const auto path = blobs->find(artifact_id);
  if (!path) return {};
  std::error_code ec;
  const auto size = std::filesystem::file_size(*path, ec);
  // The size is checked before reading, so that an oversized blob is never loaded into memory.
  if (ec || size > kMaxMatchBlobBytes) return {};
  std::ifstream in(*path, std::ios::binary);
  if (!in) return {};
  std::ostringstream buffer;
  buffer << in.rdbuf();
  const std::string text = std::move(buffer).str();
  // The whole text must be valid UTF-8; one bad byte, as in most binary files, means no lines at
  // all.
  if (!utf8::is_valid(text)) return {};

  struct Scored {
    // A view into text, which must stay alive and unchanged until the result is copied out.
    std::string_view line;
    std::size_t score;
    std::size_t position;
  };
  std::vector<Scored> scored;
  std::size_t position = 0;
  std::size_t start = 0;
  // Using <= lets an empty text or the end after a final newline yield one empty line, which
  // scores nothing. The break below stops the loop once a line reaches the end.
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string_view line(text.data() + start, end - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (auto hits = harness_line_term_hits(std::string(line), terms)) scored.push_back({line, hits->first, position});
    ++position;
    if (end == text.size()) break;
    start = end + 1;
  }
  // Stability keeps file order among equal scores. For terms "cache" and "miss", the lines "cache
  // hit", "cache miss", "miss" score 1, 2, 1, so the second line is returned first, then the
  // first.
  std::stable_sort(scored.begin(), scored.end(),
                   [](const Scored& a, const Scored& b) { return a.score > b.score; });
  std::vector<std::string> out;
  for (std::size_t i = 0; i < scored.size() && i < 2; ++i) {
    out.push_back(clip_trimmed(scored[i].line, 200));
  }
  return out;
}

}  // namespace qiv::runtime::harness
