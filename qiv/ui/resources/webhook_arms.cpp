#include "qiv/ui/resources/webhook_arms.hpp"

#include "qiv/core/record.hpp"
#include "qiv/ui/host/params.hpp"
#include "qiv/ui/webhooks/check.hpp"
#include "qiv/ui/webhooks/webhook_state.hpp"

namespace qiv::ui {

CallResult run_webhook_arm(const ArmContext& arm, const ResourceContext& cx) {
  auto orch = chat_orchestrator(arm, cx.ref);
  if (!orch) return std::unexpected(std::move(orch).error());
  switch (cx.kind) {
    case ResourceOperationKind::webhook_setup:
      return webhook_connection_setup(arm.host, **orch, cx.input);
    case ResourceOperationKind::webhook_get:
      return webhook_get(arm.host, **orch, cx.input);
    default: {
      const Params p(cx.input);
      auto checked = webhook_check(arm.host, **orch, p.text("endpoint"), p.text("connection"), arm.stop);
      if (!checked) return std::unexpected(std::move(checked).error());
      return rec::write_value(*checked);
    }
  }
}

}  // namespace qiv::ui
