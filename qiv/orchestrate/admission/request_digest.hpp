// What makes a request for work recognisable: its digest, and the files it
// passes on.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "qiv/orchestrate/records/orch_error.hpp"
#include "qiv/orchestrate/records/task_spec.hpp"
#include "qiv/orchestrate/records/work.hpp"

namespace qiv::orchestrate {

// "v1:" and the BLAKE3 hex of the compact text [target,spec]; with an
// earlier receipt continued, "v2:" over [target,spec,receipt].
[[nodiscard]] std::expected<std::string, OrchError> request_digest(const WorkTarget& target, const TaskSpec& spec,
                                                                   const std::optional<std::string>& receipt);

// The artifact names a request passes on: the spec's `artifacts` in order,
// then each "art:" reference (8 to 64 hex digits right after it; a longer
// run is no reference) of the objective, a line break and the context, once
// each. More than 32 distinct references in the text: "pass at most 32 files
// in one message".
[[nodiscard]] std::expected<std::vector<std::string>, OrchError> admission_artifact_names(const TaskSpec& spec);

}  // namespace qiv::orchestrate
