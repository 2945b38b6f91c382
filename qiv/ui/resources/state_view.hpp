// StateView: the research state of a conversation with the digest a turn
// would be given, what the digest leaves out, the uncertainty frontier and
// the project's artifacts.
//
//   Json view = state_view(research, artifacts);   // 7 keys, digest window 6
#pragma once

#include <cstddef>
#include <vector>

#include "qiv/core/json.hpp"
#include "qiv/core/records/artifact.hpp"
#include "qiv/core/records/research_state.hpp"

namespace qiv::ui {

inline constexpr std::size_t kStateDigestWindow = 6;

Json state_view(const ResearchState& state, const std::vector<Artifact>& artifacts);

}  // namespace qiv::ui
