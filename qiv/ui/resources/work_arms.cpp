#include "qiv/ui/resources/work_arms.hpp"

#include "qiv/core/record.hpp"
#include "qiv/orchestrate/general/submission_lookups.hpp"
#include "qiv/orchestrate/state/orchestrator.hpp"
#include "qiv/ui/chat/lookup.hpp"
#include "qiv/ui/turns/chat_turn.hpp"
#include "qiv/ui/dispatch/params.hpp"

namespace qiv::ui {

namespace {

using K = ResourceOperationKind;

constexpr std::string_view kManualOrigin = "manual";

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

CallResult receipt_or_null(std::expected<std::optional<orchestrate::WorkReceipt>, orchestrate::OrchError> found) {
  if (!found) return std::unexpected(found.error().full_text());
  return *found ? rec::write_value(**found) : Json(nullptr);
}

// A General receipt's turn begins in its conversation's chat, which takes
// the admitted message as its own; a turn that already began or ended is
// not begun again.
CallResult execute_general(Host& host, orchestrate::Orchestrator& orch, const orchestrate::WorkReceipt& receipt,
                           std::stop_token stop) {
  auto state = orchestrate::submission_general_state(orch, receipt.id);
  if (!state) return std::unexpected(state.error().full_text());
  if (*state != orchestrate::GeneralWorkState::pending) return rec::write_value(receipt);
  auto chat = find_chat(host, receipt.conversation, "", false, std::move(stop));
  if (!chat) return std::unexpected(std::move(chat).error());
  if ((*chat)->is_turn_running()) return std::unexpected(std::string("this conversation is already working"));
  auto text = orchestrate::submission_admitted_text(orch, receipt.id);
  if (!text) return std::unexpected(text.error().full_text());
  if (auto begun = begin_chat_turn(host.shared_from_this(), *chat, std::move(*text), true, {}, {}); !begun) {
    return std::unexpected(std::move(begun).error());
  }
  return rec::write_value(receipt);
}

CallResult work_execute(Host& host, orchestrate::Orchestrator& orch, const ResourceContext& cx, std::stop_token stop) {
  auto found = orchestrate::submission_receipt(orch, Params(cx.input).text("receipt"));
  if (!found) return std::unexpected(found.error().full_text());
  if (!*found) return std::unexpected(std::string("the admitted work is unavailable"));
  if (!(*found)->task) return execute_general(host, orch, **found, std::move(stop));
  auto admitted = orch.admit_submission((*found)->id);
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
    case K::work_receipt:
      return receipt_or_null(orchestrate::submission_receipt_for(**orch, kManualOrigin, Params(cx.input).text("request_id")));
    case K::work_execute:
      return work_execute(host, **orch, cx, std::move(stop));
    default:
      return std::unexpected("operation " + operation_display_name(cx.kind) + " is not built yet");
  }
}

}  // namespace qiv::ui
