#include "qiv/ui/resources/work_arms.hpp"

#include "qiv/core/record.hpp"
#include "qiv/orchestrate/state/orchestrator.hpp"
#include "qiv/ui/dispatch/params.hpp"

namespace qiv::ui {

namespace {

using K = ResourceOperationKind;

CallResult work_admit(orchestrate::Orchestrator& orch, const ResourceContext& cx, std::stop_token stop) {
  const Params p(cx.input);
  auto target = p.typed<orchestrate::WorkTarget>("target");
  if (!target) return std::unexpected(std::move(target).error());
  auto spec = p.typed<orchestrate::TaskSpec>("task");
  if (!spec) return std::unexpected(std::move(spec).error());
  const Json* receipt = p.find("receipt");
  std::string request = p.text("request_id");
  auto admitted = receipt && receipt->is_string()
                      ? orch.admit_work_request_continuing(std::move(*target), std::move(*spec), std::move(request),
                                                           receipt->get<std::string>(), std::move(stop))
                      : orch.admit_work_request(std::move(*target), std::move(*spec), std::move(request),
                                                std::move(stop));
  if (!admitted) return std::unexpected(admitted.error().full_text());
  return rec::write_value(*admitted);
}

}  // namespace

CallResult run_work_arm(Host& host, const ResourceContext& cx, std::stop_token stop) {
  auto orch = chat_orchestrator(host, cx.ref, stop);
  if (!orch) return std::unexpected(std::move(orch).error());
  switch (cx.kind) {
    case K::work_admit:
      return work_admit(**orch, cx, std::move(stop));
    default:
      return std::unexpected("operation " + operation_display_name(cx.kind) + " is not built yet");
  }
}

}  // namespace qiv::ui
