#include "qiv/ui/resources/webhook_arms.hpp"

#include "qiv/core/oneshot.hpp"
#include "qiv/core/record.hpp"
#include "qiv/ui/host/host_parts.hpp"
#include "qiv/ui/host/params.hpp"
#include "qiv/ui/webhooks/check.hpp"
#include "qiv/ui/webhooks/webhook_state.hpp"

namespace qiv::ui {
namespace {

// The check runs as a task of the host, never on the worker that serves the
// call: a preview sent to this runtime's own listener is answered by one of
// those workers. A stop of the call abandons the wait; the check ends alone
// (within its 8 seconds) and records what it found, or stops with the host.
CallResult probe(const ArmContext& arm, const std::shared_ptr<orchestrate::Orchestrator>& orch,
                 const ResourceContext& cx) {
  const Params p(cx.input);
  using Outcome = std::expected<Json, UiError>;
  auto done = std::make_shared<OneShot<Outcome>>();
  const bool started = arm.tasks.spawn_holding_owner(
      "webhook check", [call = CallContext(arm), orch, done, endpoint = p.text("endpoint"),
                        connection = p.text("connection")](std::stop_token stop) {
        auto checked = webhook_check(call, *orch, endpoint, connection, stop);
        done->set(checked ? Outcome(rec::write_value(*checked)) : Outcome(std::unexpected(std::move(checked).error())));
      });
  if (!started) return std::unexpected(std::string("the runtime is closing"));
  auto outcome = done->wait(arm.stop);
  if (!outcome) return std::unexpected(std::string("cancelled"));
  return std::move(*outcome);
}

}  // namespace

CallResult run_webhook_arm(const ArmContext& arm, const ResourceContext& cx) {
  auto orch = chat_orchestrator(arm, cx.ref);
  if (!orch) return std::unexpected(std::move(orch).error());
  switch (cx.kind) {
    case ResourceOperationKind::webhook_setup:
      return webhook_connection_setup(arm, **orch, cx.input);
    case ResourceOperationKind::webhook_get:
      return webhook_get(arm, **orch, cx.input);
    default:
      return probe(arm, *orch, cx);
  }
}

}  // namespace qiv::ui
