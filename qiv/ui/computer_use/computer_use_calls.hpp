// The page's five Computer rows: computer_context (null without a Computer
// state), computer_review, computer_acknowledge, computer_stop and
// computer_check ("this app does not use the computer" without one).
#pragma once

#include <stop_token>

#include "qiv/ui/host/call_result.hpp"
#include "qiv/core/json.hpp"

namespace qiv::ui {

struct CallContext;

[[nodiscard]] CallResult computer_context_call(const CallContext& call, const Json& params, std::stop_token stop);
[[nodiscard]] CallResult computer_review_call(const CallContext& call, const Json& params, std::stop_token stop);
[[nodiscard]] CallResult computer_acknowledge_call(const CallContext& call, const Json& params, std::stop_token stop);
[[nodiscard]] CallResult computer_stop_call(const CallContext& call, const Json& params, std::stop_token stop);
[[nodiscard]] CallResult computer_check_call(const CallContext& call, const Json& params, std::stop_token stop);

}  // namespace qiv::ui
