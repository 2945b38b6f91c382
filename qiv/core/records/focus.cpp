/*
 * Gives a selection its own JSON codec, so that members it has no field for survive reading and
 * writing, and turns a focus or a present directive into a line of text. The codec leaves text and
 * line to a small helper record and handles the remaining keys itself through extra. For the
 * sentence, focus_text first rules out an empty focus, then joins the surface part and the
 * selection part. A further member that is null is kept in JSON but counts as nothing in the text.
 */
#include "qiv/core/records/focus.hpp"

#include <algorithm>

#include "qiv/core/ids.hpp"
#include "qiv/core/limits.hpp"
#include "qiv/core/text.hpp"

namespace qiv {
namespace {

// The members a selection names; everything else is a further member.
struct SelectionNamed {
  std::optional<std::string> text;
  std::optional<std::uint32_t> line;
};

// Must match the keys in the form of SelectionNamed: a key listed there but not here would be read
// into both its named member and extra.
bool named_key(std::string_view key) { return key == "text" || key == "line"; }

}  // namespace
}  // namespace qiv

template <>
struct qiv::rec::Form<qiv::SelectionNamed> {
  static constexpr std::string_view name = "Selection";
  static constexpr auto fields = Table{defaulted("text", &SelectionNamed::text, omit_none),
                                       defaulted("line", &SelectionNamed::line, omit_none)};
};

namespace qiv::rec::detail {

bool Codec<Selection, Auto>::read(const Json& in, Selection& out, ReadContext& cx) {
  // Records can also be read from arrays, so without this check ["t",1] would reach the named form
  // as text and line.
  if (!in.is_object()) return fail_type(cx, in, "struct Selection");
  SelectionNamed named;
  if (!Codec<SelectionNamed, Auto>::read(in, named, cx)) return false;
  // Filled apart from out, so a read refused earlier leaves the caller's selection unchanged.
  Selection read;
  read.text = std::move(named.text);
  read.line = named.line;
  // A key repeated in text holds every entry here; the later one wins, as it
  // does for a parsed value.
  for (const auto& [key, value] : in.get_ref<const Json::object_t&>()) {
    if (named_key(key)) continue;
    Json kept;
    read_any(value, kept, cx);
    read.extra.insert_or_assign(key, std::move(kept));
  }
  out = std::move(read);
  return true;
}

bool Codec<Selection, Auto>::write(const Selection& v, Json& out, WriteContext& w) {
  if (!Codec<SelectionNamed, Auto>::write(SelectionNamed{v.text, v.line}, out, w)) return false;
  for (const auto& [key, value] : v.extra)
    if (!named_key(key)) set_any(add_key(out, key), value);
  return true;
}

// Goes through write, so both routes share the same key order and the same skipping of named keys.
// Nothing is appended when write fails.
bool Codec<Selection, Auto>::append(const Selection& v, std::string& out, WriteContext& w) {
  Json value;
  if (!write(v, value, w)) return false;
  append_json(out, value);
  return true;
}

bool Codec<Selection, Auto>::equal(const Selection& a, const Selection& b) {
  // The size check must come first: the std::equal below takes no end for b and would run past a
  // shorter map. Both maps are sorted by key, so comparing them pairwise is enough.
  if (a.text != b.text || a.line != b.line || a.extra.size() != b.extra.size()) return false;
  return std::equal(a.extra.begin(), a.extra.end(), b.extra.begin(), [](const auto& x, const auto& y) {
    return x.first == y.first && json_equal(x.second, y.second);
  });
}

}  // namespace qiv::rec::detail

namespace qiv {
namespace {

// Goes by presence, not content: {"a":null} says nothing, while {"text":""} does say something.
bool selection_says_nothing(const Selection& s) {
  return !s.text && !s.line &&
         std::all_of(s.extra.begin(), s.extra.end(), [](const auto& member) { return member.second.is_null(); });
}

// An empty title is left out, but the optional members are tested only for presence, so an empty
// path would still get its brackets.
std::string surface_part(const SurfaceRef& surface) {
  std::string out = "a " + surface.kind_tag + " surface";
  if (!surface.title.empty()) out += " \"" + surface.title + "\"";
  if (surface.path) out += " (file " + *surface.path + ")";
  if (surface.locator) out += " (" + *surface.locator + ")";
  if (surface.artifact) out += " [artifact " + id_short12(*surface.artifact) + "]";
  return out;
}

std::string selection_part(const Selection& selection) {
  std::vector<std::string> pieces;
  for (const auto& [key, text] : selection_members(selection)) pieces.push_back(key + " " + text);
  if (selection.line) pieces.push_back("line " + std::to_string(*selection.line));
  if (selection.text) {
    // Each line feed becomes one blank, so replacing after the cut leaves the length alone. Quotes
    // inside the text are not escaped.
    std::string text(first_chars(*selection.text, kSelectedTextChars));
    std::replace(text.begin(), text.end(), '\n', ' ');
    pieces.push_back("selected \"" + text + "\"");
  }
  return "selection: " + join_texts(pieces, ", ");
}

}  // namespace

Json Focus::write_json() const { return rec::write_value(*this); }

std::expected<Focus, rec::ReadError> Focus::from_json(const Json& value) { return rec::read<Focus>(value); }

bool focus_context_is_empty(const Focus& focus) {
  return !focus.surface && (!focus.selection || selection_says_nothing(*focus.selection));
}

std::optional<std::string> selection_member_text(const Selection& selection, std::string_view key) {
  // The map has no transparent comparator, so the lookup needs a real std::string.
  const auto it = selection.extra.find(std::string(key));
  if (it == selection.extra.end() || it->second.is_null()) return std::nullopt;
  if (it->second.is_string()) return it->second.get<std::string>();
  return print_json(it->second);
}

std::vector<std::pair<std::string, std::string>> selection_members(const Selection& selection) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& [key, value] : selection.extra)
    if (auto text = selection_member_text(selection, key)) out.emplace_back(key, std::move(*text));
  return out;
}

std::optional<std::string> focus_text(const Focus& focus) {
  if (focus_context_is_empty(focus)) return std::nullopt;
  std::vector<std::string> parts;
  if (focus.surface) parts.push_back(surface_part(*focus.surface));
  // Checked again because a surface alone gets past the first test; an empty selection beside it
  // would otherwise add a bare "selection: ".
  if (focus.selection && !selection_says_nothing(*focus.selection)) parts.push_back(selection_part(*focus.selection));
  return "The user is currently viewing " + join_texts(parts, "; ") + ".";
}

// The artifact comes after path and locator, unlike in the JSON: view x, path p, locator l and
// artifact abc give "show x p l [abc]".
std::string present_directive_text(const PresentDirective& directive) {
  std::string out = "show " + directive.view;
  if (directive.path) out += " " + *directive.path;
  if (directive.locator) out += " " + *directive.locator;
  if (directive.artifact) out += " [" + id_short12(*directive.artifact) + "]";
  if (directive.note) out += " \u2014 " + *directive.note;
  return out;
}

}  // namespace qiv
