// `usage` on a chat: {"usage": its UsageView, "running": false}, the same
// record /usage shows. While a turn of the chat runs the totals are not
// settled, so the operation fails with "usage updates when this turn
// finishes".
#pragma once

#include <stop_token>

#include "qiv/ui/host/host.hpp"
#include "qiv/ui/resources/frame.hpp"

namespace qiv::ui {

[[nodiscard]] CallResult run_usage_arm(Host& host, const ResourceContext& cx, std::stop_token stop);

}  // namespace qiv::ui
