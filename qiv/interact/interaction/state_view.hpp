// StateView: the research state of a conversation with the digest a turn
// would be given, what the digest leaves out, the uncertainty frontier and
// the project's artifacts.
//
//   Json view = state_view(research, artifacts);   // 7 keys, digest window 6
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "qiv/core/json.hpp"
#include "qiv/core/records/artifact.hpp"
#include "qiv/core/records/research_state.hpp"
#include "qiv/interact/limits.hpp"

namespace qiv::interact {

// An artifact as the page lists it; `path` left out when absent.
struct ArtifactSummary {
  std::string id;
  std::string short_;  // JSON key "short"
  std::string name;
  std::string kind;
  std::uint64_t size = 0;
  std::optional<std::string> path;
};

ArtifactSummary artifact_summary_of(const Artifact& artifact);

Json state_view(const ResearchState& state, const std::vector<Artifact>& artifacts);

}  // namespace qiv::interact

template <>
struct qiv::rec::Form<qiv::interact::ArtifactSummary> {
  using T = qiv::interact::ArtifactSummary;
  static constexpr std::string_view name = "ArtifactSummary";
  static constexpr auto fields =
      Table{required("id", &T::id),     required("short", &T::short_), required("name", &T::name),
            required("kind", &T::kind), required("size", &T::size),    defaulted("path", &T::path, omit_none)};
};
