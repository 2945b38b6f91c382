// The workspace focus context of a turn: what the person is looking at, the
// artifact in view, the active conversation and a few rows of evidence that
// earlier calls gathered about that artifact, read from the store when a turn
// starts and written as the block that opens the turn's prompt.
//
//   auto context = QIV_TRY(focus_context_build(store, turn_focus, project_id));
//   context.session = conversation_id;                       // when the turn has one
//   if (auto block = focus_context_render_clip(context, kFocusRowsShown)) prompt += *block;
//
// Evidence near the focus: the focused artifact is the context's own
// `artifact`, else the one on the focus's surface; without one there is no
// evidence. A card is near when its call produced or consumed that artifact,
// or when one of its identifiers contains (ignoring ASCII case) a term of the
// selection: the text of each further selection member, trimmed, of at
// least 2 bytes. Cards are taken newest first, one row per call, at most
// kFocusEvidenceRows.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qiv/core/records/evidence.hpp"
#include "qiv/core/records/focus.hpp"
#include "qiv/store/error.hpp"
#include "qiv/store/limits.hpp"
#include "qiv/store/store.hpp"

namespace qiv::store {

struct FocusContext {
  // The project's name, then " — " and its target when that is not empty;
  // empty when the project is not stored. Not part of the block.
  std::string project_label;
  std::vector<std::string> evidence;  // newest first, at most kFocusEvidenceRows
  std::optional<std::string> artifact;
  std::optional<std::string> session;  // the active conversation; the turn fills it
  std::optional<Focus> focus;          // never an empty focus
};

// Reads the project, its calls and its evidence cards for the focus the page
// reported for the turn (none when it reported nothing). A store failure
// fails the whole build; a project that is not stored is no failure.
[[nodiscard]] std::expected<FocusContext, StoreError> focus_context_build(Store& store, const std::optional<Focus>& turn_focus,
                                                            std::string_view project_id);

// Keeps the focus, or none when it is empty.
void focus_context_with_focus(FocusContext& context, std::optional<Focus> focus);

// The context's artifact, else the artifact of its focus's surface.
std::optional<std::string> focus_context_focused_artifact(const FocusContext& context);

// "[inv:<first 8 of the call id>] <action> — <first line of the summary, at
// most 160 characters>".
std::string evidence_row_text(const EvidenceCard& card);

// The workspace block (every line ending in a line feed) showing at most
// `limit` evidence rows and a count of the rest; none when the context has
// no focus, artifact, session or evidence.
std::optional<std::string> focus_context_render_clip(const FocusContext& context, std::size_t limit);

}  // namespace qiv::store
