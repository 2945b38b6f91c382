/*
 * Builds the JSON view of a research state: the full state beside the shortened digest, so that a
 * reader can compare what is held with what would be sent. The digest is rendered once, and its
 * text, token estimate and left-out counts all come from that one result. Artifacts are cut down
 * to summaries before they are listed.
 */
#include "qiv/interact/interaction/state_view.hpp"

#include <array>
#include <string_view>

#include "qiv/core/text.hpp"
#include "qiv/runtime/harness/words.hpp"

namespace qiv::interact {

namespace {

// By ResearchSection.
constexpr std::array<std::string_view, kResearchSections> kSectionNames = {
    "findings", "hypotheses", "interesting", "questions", "rejected", "next actions", "frontier"};

}  // namespace

ArtifactSummary artifact_summary_of(const Artifact& artifact) {
  ArtifactSummary out;
  out.id = artifact.id;
  out.short_ = first_chars(artifact.id, 12);
  out.name = artifact.name;
  // A kind whose written form is not a string is listed as "blob".
  const Json kind = rec::write_value(artifact.kind);
  out.kind = kind.is_string() ? kind.get<std::string>() : "blob";
  out.size = artifact.size;
  // The object test comes before the lookup, and a path that is not a string counts as absent.
  if (artifact.meta.is_object()) {
    const auto it = artifact.meta.find("path");
    if (it != artifact.meta.end() && it->is_string()) out.path = it->get<std::string>();
  }
  return out;
}

Json state_view(const ResearchState& state, const std::vector<Artifact>& artifacts) {
  const ResearchText digest = research_state_render_counted(state, kStateDigestWindow);
  Json not_sent = Json::array();
  for (std::size_t i = 0; i < kResearchSections; ++i) {
    // Sections sent whole are skipped; a count of 3 at index 1 gives ["hypotheses", 3].
    if (digest.left_out[i] > 0) not_sent.push_back(Json::array({kSectionNames[i], digest.left_out[i]}));
  }
  Json listed = Json::array();
  for (const Artifact& artifact : artifacts) listed.push_back(rec::write_value(artifact_summary_of(artifact)));
  return Json{{"state", state.to_json()},
              {"digest", digest.text},
              {"digest_tokens", runtime::harness::estimate_tokens(digest.text)},
              {"per_section", kStateDigestWindow},
              {"not_sent", std::move(not_sent)},
              {"frontier", uncertainty_frontier(state.graph)},
              {"artifacts", std::move(listed)}};
}

}  // namespace qiv::interact
