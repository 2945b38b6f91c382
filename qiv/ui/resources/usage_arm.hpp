// `usage` on a chat: {"usage": its UsageView, "running": false}, the same
// record /usage shows. While a turn of the chat runs the totals are not
// settled, so the operation fails with "usage updates when this turn
// finishes". The current chat's figures come from the host's snapshot
// (qiv/ui/host/current_view.hpp) without waiting for the chat; another
// chat's are read under its lock.
#pragma once

#include <stop_token>

#include "qiv/ui/host/host.hpp"
#include "qiv/ui/resources/frame.hpp"

namespace qiv::ui {

[[nodiscard]] CallResult run_usage_arm(const ArmContext& arm, const ResourceContext& cx);

}  // namespace qiv::ui
