// An agent program's request for permission: described as an approval
// request, decided from the person's grants or by asking, and answered with
// the agent's option that carries the decision.
#pragma once

#include <expected>
#include <optional>
#include <string>

#include "qiv/acp/updates.hpp"
#include "qiv/acp/worker.hpp"
#include "qiv/core/json.hpp"

namespace qiv::acp {

// The outcome object to send ({"outcome": "selected", "optionId": ...} or
// {"outcome": "cancelled"}); none when the run was cancelled first (the
// question is withdrawn); an error text that fails the run.
[[nodiscard]] std::expected<std::optional<Json>, std::string> acp_permission_request(const Json& params,
                                                                                   const AcpUpdateState& state,
                                                                                   const WorkerRequest& request);

}  // namespace qiv::acp
