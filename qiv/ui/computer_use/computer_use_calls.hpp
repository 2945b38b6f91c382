// The page's five Computer rows: computer_context (null without a Computer
// state), computer_review, computer_acknowledge, computer_stop and
// computer_check ("this app does not use the computer" without one).
#pragma once

#include <stop_token>

#include "qiv/core/json.hpp"
#include "qiv/ui/host/call_result.hpp"

namespace qiv::ui {

class ComputerUse;

// Each takes the engine's port of computer use (qiv/ui/host/computer_use.hpp),
// none without computer use.
[[nodiscard]] CallResult computer_context_call(ComputerUse* use, const Json& params, std::stop_token stop);
[[nodiscard]] CallResult computer_review_call(ComputerUse* use, const Json& params, std::stop_token stop);
[[nodiscard]] CallResult computer_acknowledge_call(ComputerUse* use, const Json& params, std::stop_token stop);
[[nodiscard]] CallResult computer_stop_call(ComputerUse* use, const Json& params, std::stop_token stop);
[[nodiscard]] CallResult computer_check_call(ComputerUse* use, const Json& params, std::stop_token stop);

}  // namespace qiv::ui
