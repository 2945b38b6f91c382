/*
 * Gathers what the user is looking at in a project and renders it as a block of text.
 * focus_context_build settles the focused artifact first, because without one no evidence is
 * looked up. A card is near the focus when its invocation consumed or produced that artifact, or
 * when one of its identifiers contains a selected text. focus_context_render_clip works from the
 * finished context alone, without the store.
 */
#include "qiv/store/focus_context.hpp"

#include <algorithm>
#include <unordered_set>
#include <utility>

#include "qiv/core/ascii_case.hpp"
#include "qiv/core/ids.hpp"
#include "qiv/core/text.hpp"
#include "qiv/store/invocations.hpp"
#include "qiv/store/projects.hpp"
#include "qiv/store/research.hpp"

namespace qiv::store {
namespace {

// Lengths are measured after trimming and in bytes, so an accented letter in UTF-8 counts as two.
// Very short texts are dropped because names_a_term matches substrings, and they would match
// almost any identifier.
std::vector<std::string> selection_terms(const std::optional<Focus>& focus) {
  std::vector<std::string> terms;
  if (!focus || !focus->selection) return terms;
  for (const auto& [key, text] : selection_members(*focus->selection)) {
    const std::string_view trimmed = trim_unicode_whitespace(text);
    if (trimmed.size() >= kMinTermBytes) terms.push_back(ascii_lowered(trimmed));
  }
  return terms;
}

// The terms must be lowered already; only the identifier is lowered here. The match runs one way:
// the term "abc1" finds the identifier "ABC12", but "abc12" does not find "ABC1".
bool names_a_term(const EvidenceCard& card, const std::vector<std::string>& terms) {
  for (const auto& identifier : card.identifiers) {
    const std::string lower = ascii_lowered(identifier);
    for (const auto& term : terms) {
      if (lower.find(term) != std::string::npos) return true;
    }
  }
  return false;
}

bool holds(const std::vector<std::string>& ids, const std::string& id) {
  return std::find(ids.begin(), ids.end(), id) != ids.end();
}

}  // namespace

std::expected<FocusContext, StoreError> focus_context_build(Store& store, const std::optional<Focus>& turn_focus,
                                                            std::string_view project_id) {
  const auto project = QIV_TRY(store_project_get(store, project_id));

  FocusContext context;
  // A project that is not found is no error: the label keeps its default and the build goes on.
  if (project) {
    context.project_label = project->name;
    if (!project->target.empty()) context.project_label += " \u2014 " + project->target;
  }
  focus_context_with_focus(context, turn_focus);
  // Read from the turn's own focus, since the call above may have dropped the context's copy as
  // empty. Once set, this artifact takes precedence over that of any focus put in later.
  if (turn_focus && turn_focus->surface && turn_focus->surface->artifact) {
    context.artifact = turn_focus->surface->artifact;
  }
  const auto artifact = focus_context_focused_artifact(context);
  if (!artifact) return context;

  const std::vector<std::string> terms = selection_terms(turn_focus);

  std::unordered_set<std::string> touched;
  for (const auto& call : QIV_TRY(store_invocation_list(store, project_id))) {
    if (holds(call.consumed, *artifact) || holds(call.produced, *artifact)) touched.insert(call.id);
  }

  auto cards = QIV_TRY(store_evidence_cards_list(store, project_id));
  // Newest first, and stable, so cards of the same instant keep the order of the list. The loop
  // below relies on this order: it takes the first near card of each invocation and stops at
  // kFocusEvidenceRows.
  std::stable_sort(cards.begin(), cards.end(), [](const EvidenceCard& a, const EvidenceCard& b) {
    return a.created_at.unix_nanos() > b.created_at.unix_nanos();
  });

  std::unordered_set<std::string> shown;
  for (const auto& card : cards) {
    if (context.evidence.size() >= kFocusEvidenceRows) break;
    const bool near = touched.contains(card.invocation) || (!terms.empty() && names_a_term(card, terms));
    // An invocation is marked as shown only when a near card of it is found, as the insert is
    // skipped otherwise. If its newest card names no term but an older one does, the older one
    // still gets the row.
    if (!near || !shown.insert(card.invocation).second) continue;
    context.evidence.push_back(evidence_row_text(card));
  }
  return context;
}

// An empty focus is stored as none, so rendering need only test whether a focus is there.
void focus_context_with_focus(FocusContext& context, std::optional<Focus> focus) {
  if (focus && focus_context_is_empty(*focus)) focus.reset();
  context.focus = std::move(focus);
}

std::optional<std::string> focus_context_focused_artifact(const FocusContext& context) {
  if (context.artifact) return context.artifact;
  if (context.focus && context.focus->surface) return context.focus->surface->artifact;
  return std::nullopt;
}

std::string evidence_row_text(const EvidenceCard& card) {
  std::string_view line = card.summary;
  // Only the first line of the summary is kept, and a CRLF ending goes whole: "ok\r\nmore" gives
  // "ok". The cut to kSummaryChars comes after.
  if (const auto feed = line.find('\n'); feed != std::string_view::npos) {
    line = line.substr(0, feed);
    if (line.ends_with('\r')) line.remove_suffix(1);
  }
  std::string row = "[inv:" + id_short8(card.invocation) + "] " + card.action + " \u2014 ";
  row += first_chars(line, kSummaryChars);
  return row;
}

// A context with nothing but a project label gives none, as the label is not rendered.
std::optional<std::string> focus_context_render_clip(const FocusContext& context, std::size_t limit) {
  const auto artifact = focus_context_focused_artifact(context);
  if (!context.focus && !artifact && !context.session && context.evidence.empty()) return std::nullopt;

  std::string block =
      "The user is working in a live workspace. Resolve on-screen references (\"this\", \"here\", \"it\") against "
      "what they are looking at:\n";
  if (context.focus) {
    if (auto sentence = focus_text(*context.focus)) block += "- " + *sentence + "\n";
  }
  if (artifact) {
    block += "- The focused artifact id is " + *artifact +
             " \u2014 pass it as the `artifact` argument for a tool call.\n";
  }
  if (context.session) block += "- Active session: " + *context.session + ".\n";
  if (!context.evidence.empty()) {
    block += "- Evidence already gathered near this focus (retrieve rows with get_evidence):\n";
    // With five rows and a limit of 2, two are listed and the last line says "+3 more"; a limit of
    // 0 leaves just the heading and "+5 more".
    const std::size_t shown = std::min(limit, context.evidence.size());
    for (std::size_t i = 0; i < shown; ++i) block += "    " + context.evidence[i] + "\n";
    if (context.evidence.size() > shown) {
      block += "    \u2026 (+" + std::to_string(context.evidence.size() - shown) +
               " more \u2014 search_evidence to find them)\n";
    }
  }
  return block;
}

}  // namespace qiv::store
