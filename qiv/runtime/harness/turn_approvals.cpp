// The approval stage of a turn: whether a call may run without asking, and
// for a change that needs consent, the question to the person and the wait
// for the answer. The wait ends first when the turn stops: the question is
// then withdrawn, the prepared call stays stored as pending_approval, and
// nothing the answer would grant is kept. What an answer grants for later
// calls is recorded only once the turn has taken the answer.
#include <algorithm>

#include "qiv/runtime/harness/meta_tools.hpp"
#include "qiv/runtime/harness/tool_call_prepare.hpp"
#include "qiv/runtime/harness/turn_state.hpp"
#include "qiv/store/invocations.hpp"

namespace qiv::runtime::harness::detail {
namespace {

constexpr std::string_view kNobodyToAsk =
    "denied: this action changes state and needs human approval, and no one can approve it in this run, so it did "
    "not run. Do not retry. Say in your answer what you would have changed and that it needs approval; work from "
    "what you can read.";
constexpr std::string_view kDeclined =
    "denied: the user declined this action. Do not retry it; continue from read-only evidence or ask the user.";


}  // namespace

Res<bool> TurnRun::approve(const model::ToolCall& call, const ActionDescriptor& d, std::optional<bool> guard_allowed,
                           bool cut_short, QueuedCall& queued) {
  auto class_of = [&](const Json& input) {
    if (d.grant) {
      if (auto rendered = grant_key_render(*d.grant, input)) return *rendered;
    }
    return prompts_.approval_class(call.name, input);
  };
  const bool approved_this_turn = d.once_a_turn && gate_.approved_classes.contains(class_of(queued.call.arguments));
  const bool auto_allowed =
      setup_.execution_mode == ExecutionMode::auto_ && !d.ask_each_time && (setup_.approval_route || d.auto_eligible);
  bool pre_approved = false;
  if (guard_allowed) {
    pre_approved = *guard_allowed && !cut_short && !d.person_only;
  } else {
    const bool preapproved_changes =
        setup_.changes_preapproved && ((!d.ask_each_time && !d.once_a_turn) || !setup_.approval_route);
    pre_approved = !cut_short && !d.person_only && (auto_allowed || approved_this_turn || preapproved_changes);
  }
  if (d.risk != RiskTier::mutate || pre_approved) {
    queued.pre_approved = pre_approved;
    return true;
  }

  if (!setup_.approval_route) {
    emit(event::NeedsApproval{call.name});
    refuse_call(call, queued.key,
                "was refused: it changes state and needs approval, and no one can approve it in this run",
                std::string(kNobodyToAsk));
    return false;
  }

  if (dropped()) return std::unexpected(TurnHalt::dropped());
  auto staged = harness_tool_call_prepare(*gate_.reply_engine, project_, call.name, queued.call.arguments);
  if (!staged) return std::unexpected(TurnHalt(std::move(staged).error()));
  Invocation prepared = std::move(*staged);

  ApprovalRequest request;
  request.invocation = prepared.id;
  request.project = project_;
  request.action = call.name;
  request.summary = d.summary;
  request.risk = d.risk;
  request.input = prepared.input;
  request.class_ = class_of(prepared.input);
  request.preview = format_call_brief(call.name, prepared.input);
  request.ask_each_time = guard_allowed.has_value() || d.ask_each_time || d.once_a_turn || cut_short;
  request.cut_short = cut_short;

  Approvals& approvals = *setup_.approval_route;
  if (request.ask_each_time || !approvals.find_grant(request.class_)) emit(event::ApprovalRequested{request});

  auto decided = until_cancelled(signals(), drop_, [&](std::stop_token t) { return approvals.decide_unrecorded(request, nullptr, nullptr, t); });
  if (dropped()) return std::unexpected(TurnHalt::dropped());
  if (!decided || !*decided) {
    p.stop_requested = true;
    return false;
  }
  const ApprovalDecision decision = (*decided)->decision;
  if ((*decided)->from_person) approvals.save_grant(request, decision);
  emit(event::ApprovalResolved{call.name, request.class_, decision});

  if (decision == ApprovalDecision::deny) {
    Invocation denied = prepared;
    denied.status = InvocationStatus::denied;
    denied.finished_at = Timestamp::now();
    if (auto stamped = store::store_invocation_transition(store(), project_, prepared, denied); !stamped) {
      return std::unexpected(TurnHalt(RuntimeError::from_store(stamped.error())));
    } else if (!*stamped) {
      // Someone else moved the stored call while the person was deciding;
      // saying it was declined would hide what became of it.
      return std::unexpected(
          TurnHalt(RuntimeError::not_allowed("the approval's action changed before it was declined")));
    }
    refuse_call(call, queued.key, "was declined by the person", std::string(kDeclined));
    return false;
  }

  gate_.changes_cut_short.erase(queued.key);
  if (d.once_a_turn) gate_.approved_classes.insert(request.class_);
  queued.pre_approved = true;
  queued.call.arguments = prepared.input;
  queued.prepared = std::move(prepared);
  return true;
}

}  // namespace qiv::runtime::harness::detail
