// The ids and digests by which automation executions, their requests, their
// effects and their delegated children are recognised again. Each is a
// BLAKE3 digest of a compact JSON text whose bytes are fixed.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "qiv/core/json.hpp"
#include "qiv/core/records/invocation.hpp"
#include "qiv/orchestrate/records/automation_values.hpp"
#include "qiv/orchestrate/records/orch_error.hpp"

namespace qiv::orchestrate {

// "ar-" over [project, automation, origin]: the run id of a trigger.
std::string execution_id_digest(std::string_view project, std::string_view automation, const RunOrigin& origin);

// "v1:" over [automation, number (null unless the origin is a manual start
// or a schedule's run-now), origin, inputs]: tells a repeated start from
// another start under the same run id.
std::string execution_input_digest(std::string_view automation, std::uint64_t number, const RunOrigin& origin,
                                   const std::map<std::string, InputValue>& inputs);

// "sr-" over [project, schedule, request], once the schedule and request
// pass as a trigger identity.
[[nodiscard]] std::expected<std::string, OrchError> request_inputs_digest(std::string_view project,
                                                                          std::string_view schedule,
                                                                          std::string_view request);

// The BLAKE3 hex over [action, input, risk word] of a recorded call.
std::string invocation_effect_digest(const Invocation& invocation);

// "t-" over "<run>/<invocation>": one delegated child per call.
std::string child_task_id(std::string_view run, std::string_view invocation);
// "wr-" over the child task id: the submission admission starts it from.
std::string child_submission_id(std::string_view child_task);
// The BLAKE3 hex over [run, step, parent or null, tool input].
std::string delegation_request_digest(std::string_view run, std::string_view step,
                                      const std::optional<std::string>& parent, const Json& input);

}  // namespace qiv::orchestrate
