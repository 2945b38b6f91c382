// The webhook operations of a project resource, each on the orchestrator of
// the reference's chat ("this app runs a single agent" without one):
//   webhook_setup   {base, automation, expected, request, max_per_hour}
//                   -> {receipt, endpoint, secret}
//   webhook_get     {automation} -> {endpoint, deliveries, connection}
//   webhook_probe   {endpoint, connection} -> the endpoint after its check
#pragma once

#include "qiv/ui/host/call_result.hpp"
#include "qiv/ui/resources/frame.hpp"

namespace qiv::ui {

[[nodiscard]] CallResult run_webhook_arm(const ArmContext& arm, const ResourceContext& cx);

}  // namespace qiv::ui
