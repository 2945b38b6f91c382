/*
 * Withdraws one grant for `grant_remove` and lists the grants for whatever other kind arrives, so
 * the caller must send only grant operations here. Both act on the reference's own project, which
 * may differ from the opening conversation's work project.
 */
#include "qiv/ui/resources/grant_arms.hpp"

#include "qiv/runtime/engine/approvals.hpp"
#include "qiv/ui/host/params.hpp"

namespace qiv::ui {

CallResult run_grant_arm(const ArmContext& arm, const ResourceContext& cx) {
  if (cx.kind == ResourceOperationKind::grant_remove) {
    auto removed = runtime::approval_grant_remove(arm.store, cx.project.id, Params(cx.input).text("class"));
    if (!removed) return std::unexpected(std::move(removed).error());
    return Json{{"removed", *removed}};
  }
  auto grants = runtime::approval_grants_list(arm.store, cx.project.id);
  if (!grants) return std::unexpected(std::move(grants).error());
  Json listed = Json::array();
  for (const runtime::LastingGrant& grant : *grants) listed.push_back(rec::write_value(grant));
  return listed;
}

}  // namespace qiv::ui
