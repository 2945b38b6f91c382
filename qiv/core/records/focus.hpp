// What the person is looking at (Focus: a surface of the workspace and a
// selection on it), what a model asks the page to show (PresentDirective),
// and the one-line texts both are given as in prompts and transcripts.
//
// JSON forms (keys in this order; absent optional members left out, null
// read as absent):
//   SurfaceRef        {"kind_tag":"document","title":"Report","artifact":"…","path":"…","locator":"…"}
//                     kind_tag required; title left out when empty, "" when
//                     missing (null refused); array form one to five elements.
//   Selection         {"text":"…","line":12,<further members>}
//                     further members of any value are kept in byte order of
//                     their keys and written after text and line; object only.
//   Focus             {"surface":{…},"selection":{…}}; other keys ignored; an
//                     empty focus is {}.
//   PresentDirective  {"view":"file","artifact":…,"path":…,"locator":…,"pane":…,"note":…}
//                     view required; array form one to six elements.
//
// Text forms:
//   focus_text               "The user is currently viewing a document surface \"Report\"
//                             (file docs/report.md) [artifact 0123456789ab]; selection:
//                             line 12, selected \"net income\"." (one line)
//   present_directive_text   "show file docs/report.md [0123456789ab] — a note"
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "qiv/core/json.hpp"
#include "qiv/core/record.hpp"

namespace qiv {

struct SurfaceRef {
  std::string kind_tag;  // free text: "document", "board", "terminal", …
  std::string title;     // may be empty
  std::optional<std::string> artifact;
  std::optional<std::string> path;
  std::optional<std::string> locator;  // where on the surface, as free text
};

struct Selection {
  std::optional<std::string> text;
  std::optional<std::uint32_t> line;
  // Any further members the page sends. A key "text" or "line" here is
  // never written: the named members own those keys.
  std::map<std::string, Json> extra;
};

struct Focus {
  std::optional<SurfaceRef> surface;
  std::optional<Selection> selection;

  Json write_json() const;
  [[nodiscard]] static std::expected<Focus, rec::ReadError> from_json(const Json& value);
};

struct PresentDirective {
  std::string view;  // "file", "artifact", "evidence", "terminal", "browser", or a view an app adds
  std::optional<std::string> artifact;
  std::optional<std::string> path;
  std::optional<std::string> locator;
  std::optional<std::string> pane;  // carried, never shown in the text
  std::optional<std::string> note;
};

// True when there is no surface and no selection that says anything: no
// text, no line and no further member other than null.
bool focus_context_is_empty(const Focus& focus);

// The further member's value as text: none when missing or null, a JSON
// string without quotes, anything else as its compact JSON text.
std::optional<std::string> selection_member_text(const Selection& selection, std::string_view key);

// (key, text) of the further members in key order, leaving out those
// selection_member_text gives nothing for.
std::vector<std::pair<std::string, std::string>> selection_members(const Selection& selection);

// The focus sentence for a model's prompt, or none for an empty focus. A
// selected text is cut to its first 120 characters, line feeds made blanks.
std::optional<std::string> focus_text(const Focus& focus);

// The one-line text of a present step; the pane is not shown.
std::string present_directive_text(const PresentDirective& directive);

}  // namespace qiv

// A selection keeps the members it does not name beside the named ones; the
// record kit flattens only tagged unions, so the selection has a codec of its
// own built on the form of its named members.
template <>
struct qiv::rec::detail::Codec<qiv::Selection, qiv::rec::detail::Auto> {
  static constexpr bool can_fail = false;
  static bool read(const Json& in, Selection& out, ReadContext& cx);
  static bool write(const Selection& v, Json& out, WriteContext& w);
  static bool append(const Selection& v, std::string& out, WriteContext& w);
  static bool equal(const Selection& a, const Selection& b);
};

template <>
struct qiv::rec::Form<qiv::SurfaceRef> {
  static constexpr std::string_view name = "SurfaceRef";
  static constexpr auto fields = Table{
      required("kind_tag", &SurfaceRef::kind_tag),
      defaulted("title", &SurfaceRef::title, omit_empty),
      defaulted("artifact", &SurfaceRef::artifact, omit_none),
      defaulted("path", &SurfaceRef::path, omit_none),
      defaulted("locator", &SurfaceRef::locator, omit_none)};
};

template <>
struct qiv::rec::Form<qiv::Focus> {
  static constexpr std::string_view name = "Focus";
  static constexpr auto fields = Table{defaulted("surface", &Focus::surface, omit_none),
                                       defaulted("selection", &Focus::selection, omit_none)};
};

template <>
struct qiv::rec::Form<qiv::PresentDirective> {
  static constexpr std::string_view name = "PresentDirective";
  static constexpr auto fields = Table{
      required("view", &PresentDirective::view),
      defaulted("artifact", &PresentDirective::artifact, omit_none),
      defaulted("path", &PresentDirective::path, omit_none),
      defaulted("locator", &PresentDirective::locator, omit_none),
      defaulted("pane", &PresentDirective::pane, omit_none),
      defaulted("note", &PresentDirective::note, omit_none)};
};
