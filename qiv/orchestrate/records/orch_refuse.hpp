// A refusal as the failed result of an orchestrator check, for the many
// operations that answer std::expected<..., OrchError> and refuse in words.
#pragma once

#include <expected>
#include <string_view>

#include "qiv/orchestrate/records/orch_error.hpp"

namespace qiv::orchestrate {

std::unexpected<OrchError> orch_refused(std::string_view message);

}  // namespace qiv::orchestrate
