// What makes a request for work recognisable: its digest, and the files it
// passes on.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qiv/orchestrate/records/orch_error.hpp"
#include "qiv/orchestrate/records/task_spec.hpp"
#include "qiv/orchestrate/records/work.hpp"

namespace qiv::orchestrate {

// "v1:" and the BLAKE3 hex of the compact text [target,spec]; with an
// earlier receipt continued, "v2:" over [target,spec,receipt].
[[nodiscard]] std::expected<std::string, OrchError> request_digest(const WorkTarget& target, const TaskSpec& spec,
                                                                   const std::optional<std::string>& receipt);

// Each "art:" reference of a text (8 to 64 hex digits right after it; a
// longer run is no reference), once each in the order first named. More than
// kMaxPassedFiles distinct references: "pass at most 32 files in one message".
// A chat message and a request for work are read by this one rule.
[[nodiscard]] std::expected<std::vector<std::string>, std::string> art_references(std::string_view text);

// The artifact names a request passes on: the spec's `artifacts` in order,
// then the art_references of the objective, a line break and the context.
[[nodiscard]] std::expected<std::vector<std::string>, OrchError> admission_artifact_names(const TaskSpec& spec);

}  // namespace qiv::orchestrate
