// Whether a model binding can be held to an execution's approvals: both of
// its clients must send every action back to the host as a tool call. An
// automation's preflight, a General step's lease and an automation task's
// turn ask it before the model is asked anything.
#pragma once

#include <expected>
#include <string_view>

#include "qiv/orchestrate/records/orch_error.hpp"
#include "qiv/orchestrate/state/model_source.hpp"
#include "qiv/runtime/harness/model_step.hpp"

namespace qiv::orchestrate {

inline constexpr std::string_view kUnroutedModel =
    "the selected model cannot verify that all actions pass through this execution's approvals";

// Whether the binding's client and its fast client send every action back
// through the host (`routes` empty: each client's own answer); a binding
// without a client cannot.
[[nodiscard]] std::expected<void, OrchError> check_approval_routing(const ModelBinding& binding,
                                                                    const runtime::harness::PermissionCheck& routes);

}  // namespace qiv::orchestrate
