// The lasting grants of a project, as the page reviews them: `grants` lists
// them ({class, action, preview, granted_at} each, oldest write first; rows
// that no longer read are hidden) and `grant_remove` {class} withdraws one
// ({"removed": bool}). A store failure answers the store's text.
#pragma once

#include "qiv/ui/host/host.hpp"
#include "qiv/ui/resources/frame.hpp"

namespace qiv::ui {

[[nodiscard]] CallResult run_grant_arm(const ArmContext& arm, const ResourceContext& cx);

}  // namespace qiv::ui
