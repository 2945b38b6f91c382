/*
 * Finds a stored call from the id a model cites and turns its JSON output into a short reply. The
 * caller looks the call up first, then hands its output and an EvidenceView to the renderer. The
 * dotted path picks one value, the match is trimmed and lower-cased once, and the kind of value
 * decides between numbered items, matching members and indented JSON. Nothing is kept between
 * calls, so reading on depends on the offset the caller passes next.
 */
#include "qiv/runtime/harness/evidence_lookup.hpp"

#include <algorithm>
#include <cctype>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "qiv/core/text.hpp"
#include "qiv/core/utf8.hpp"
#include "qiv/runtime/harness/words.hpp"
#include "qiv/runtime/limits.hpp"
#include "qiv/store/invocations.hpp"

namespace qiv::runtime::harness {
namespace {

std::string item_text(const Json& v) { return v.is_string() ? v.get<std::string>() : print_json(v); }

// The piece after the last newline is kept even when empty, so there is at least one line: ""
// gives one empty line and "a\n" gives "a" and an empty line.
std::vector<std::string> evidence_lines(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    std::size_t end = text.find('\n', start);
    std::string line = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    out.push_back(std::move(line));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return out;
}

bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The part of the output the path names, or none.
const Json* follow(const Json& output, std::string_view path) {
  // Objects are tried first, so the piece "0" names a member in an object but a position in a
  // list. An empty piece, as in "a..b", can only find a member with an empty name, and a name that
  // holds a dot cannot be reached.
  const Json* at = &output;
  std::size_t start = 0;
  for (;;) {
    const std::size_t dot = path.find('.', start);
    const std::string_view piece = path.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (at->is_object()) {
      auto it = at->find(std::string(piece));
      if (it == at->end()) return nullptr;
      at = &*it;
    } else if (at->is_array() && all_digits(piece) && piece.size() < 19) {
      // At most 18 digits get here, so the number fits in 64 bits and stoull cannot throw.
      const auto index = std::stoull(std::string(piece));
      if (index >= at->size()) return nullptr;
      at = &(*at)[index];
    } else {
      return nullptr;
    }
    if (dot == std::string_view::npos) return at;
    start = dot + 1;
  }
}

std::string top_level_keys(const Json& output) {
  if (!output.is_object() || output.empty()) return "none";
  std::vector<std::string> keys;
  for (auto it = output.begin(); it != output.end(); ++it) keys.push_back(it.key());
  std::sort(keys.begin(), keys.end());
  std::string out;
  for (std::size_t i = 0; i < keys.size(); ++i) out += (i ? ", " : "") + keys[i];
  return out;
}

std::string indented(const Json& value) {
  std::string text = print_json_pretty(value);
  if (!text.empty() && text.back() == '\n') text.pop_back();
  if (utf8::char_count(text) <= kLookupTextChars) return text;
  return std::string(first_chars(text, kLookupTextChars)) + "\n\u2026 (truncated; narrow with `path` or `match`)";
}

struct Item {
  // The index in the list before filtering, so it still works as the last piece of a path.
  std::size_t position;
  std::string text;
};

// `match` is lower-cased for the test; `shown_match` is what the model wrote.
std::string render_items(const std::vector<Item>& all, const std::optional<std::string>& match,
                         std::string_view shown_match, const EvidenceView& view) {
  std::vector<const Item*> kept;
  for (const auto& item : all) {
    if (!match || to_lower_full(item.text).find(*match) != std::string::npos) kept.push_back(&item);
  }
  const std::string header = match ? fmt::format("{} of {} items match `{}`", kept.size(), all.size(), shown_match)
                                   : fmt::format("{} items", all.size());
  if (match && kept.empty()) return header + ".";
  const std::uint64_t limit = std::max<std::uint64_t>(view.limit, 1);
  // The offset counts kept items, not positions: with matches at positions 0 and 2, offset 1
  // starts at the item shown as [2]. The clamp keeps it from running past the kept items.
  const std::size_t offset = static_cast<std::size_t>(std::min<std::uint64_t>(view.offset.value_or(0), kept.size()));

  // The header names the range shown and the next offset, so its length changes with the count. It
  // is therefore built anew for each count tried.
  auto head_for = [&](std::size_t shown) {
    std::string head = header;
    const bool remain = offset + shown < kept.size();
    if (view.offset || remain) {
      head += fmt::format(" (showing {}-{}", offset + 1, offset + shown);
      if (remain) head += fmt::format("; pass offset={} for more", offset + shown);
      head += ")";
    }
    return head + ":";
  };
  std::string pieces;
  std::size_t shown = 0;
  for (std::size_t i = offset; i < kept.size() && shown < limit; ++i) {
    std::string piece = fmt::format("\n[{}] {}", kept[i]->position, kept[i]->text);
    // Measures the whole reply, with this item and the header that would go with it, so a reply
    // with at least one item stays within kLookupReplyBytes. Items are shown whole or left out.
    if (head_for(shown + 1).size() + pieces.size() + piece.size() > kLookupReplyBytes) break;
    pieces += piece;
    ++shown;
  }
  return head_for(shown) + pieces;
}

std::string render_object_match(const Json& object, const std::string& match, std::string_view shown_match,
                                const EvidenceView& view) {
  std::vector<std::string> lines;
  for (auto it = object.begin(); it != object.end(); ++it) {
    // The match is tested on name and value joined, so it can hit either one, or run across both
    // as "n: 2" does.
    std::string line = it.key() + ": " + item_text(it.value());
    if (to_lower_full(line).find(match) != std::string::npos) lines.push_back(std::move(line));
  }
  if (lines.empty()) return fmt::format("nothing here matches `{}`.", shown_match);
  const std::uint64_t limit = std::max<std::uint64_t>(view.limit, 1);
  std::string out;
  std::size_t shown = 0;
  for (const auto& line : lines) {
    if (shown == limit || out.size() + line.size() + 1 > kLookupReplyBytes) break;
    if (shown) out += "\n";
    out += line;
    ++shown;
  }
  if (shown < lines.size()) {
    out += fmt::format("\n\u2026 (+{} more of {}; use offset or match)", lines.size() - shown, lines.size());
  }
  return out;
}

}  // namespace

std::expected<std::optional<Invocation>, store::StoreError> invocation_lookup_by_locator(store::Store& store,
                                                                                         std::string_view project,
                                                                                         std::string_view locator) {
  std::string_view rest = locator;
  while (rest.starts_with("inv:")) rest.remove_prefix(4);
  // An empty rest would be a prefix of every id: it names nothing.
  if (rest.empty()) return std::optional<Invocation>{};
  // A full id has to win before prefixes are tried: if one id is also the beginning of another,
  // the prefix search could return the other, older call.
  auto exact = QIV_TRY(store::store_invocation_get(store, project, rest));
  if (exact) return exact;
  return store::store_invocation_find_prefix(store, project, rest);
}

std::string evidence_view_render(const Json& output, const EvidenceView& view) {
  const Json* at = &output;
  if (view.path && !view.path->empty()) {
    at = follow(output, *view.path);
    if (!at) {
      // Lists the keys of the whole output even when the path failed deeper down, because a path
      // starts from there.
      return fmt::format("no such path `{}` in this evidence (top-level keys: {}).", *view.path, top_level_keys(output));
    }
  }
  std::optional<std::string> match;
  std::string_view shown_match;
  if (view.match) {
    shown_match = trim_unicode_whitespace(*view.match);
    // A blank match stays unset, since an empty needle would be found in every item.
    if (!shown_match.empty()) match = to_lower_full(shown_match);
  }
  const std::uint64_t limit = std::max<std::uint64_t>(view.limit, 1);
  if (at->is_array()) {
    std::vector<Item> items;
    for (std::size_t i = 0; i < at->size(); ++i) items.push_back({i, item_text((*at)[i])});
    return render_items(items, match, shown_match, view);
  }
  if (at->is_string()) {
    const std::vector<std::string> lines = evidence_lines(at->get<std::string>());
    // With no match, a text that has no more lines than the limit falls through to the JSON form,
    // where it is quoted and its newlines are escaped.
    if (match || lines.size() > limit) {
      std::vector<Item> items;
      for (std::size_t i = 0; i < lines.size(); ++i) items.push_back({i, lines[i]});
      return render_items(items, match, shown_match, view);
    }
  }
  // A match on a number, boolean or null is ignored and the value itself is shown.
  if (at->is_object() && match) return render_object_match(*at, *match, shown_match, view);
  return indented(*at);
}

}  // namespace qiv::runtime::harness
