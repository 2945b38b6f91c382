/*
 * Builds the JSON view of a research state: the whole state beside a shortened digest of it, with
 * the digest's estimated tokens and what it left out. The text and the counts come from one
 * rendering, so they agree with each other.
 */
#include "qiv/ui/resources/state_view.hpp"

#include <array>
#include <string_view>

#include "qiv/runtime/harness/words.hpp"
#include "qiv/ui/turns/records.hpp"

namespace qiv::ui {

namespace {

// By ResearchSection.
constexpr std::array<std::string_view, kResearchSections> kSectionNames = {
    "findings", "hypotheses", "interesting", "questions", "rejected", "next actions", "frontier"};

}  // namespace

Json state_view(const ResearchState& state, const std::vector<Artifact>& artifacts) {
  const ResearchText digest = research_state_render_counted(state, kStateDigestWindow);
  Json not_sent = Json::array();
  for (std::size_t i = 0; i < kResearchSections; ++i) {
    // Only sections that lost entries appear: three findings left out give ["findings", 3], and a
    // digest that dropped nothing gives an empty array.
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

}  // namespace qiv::ui
