// Running the calls a reply's gate admitted, and the meta-tools.
//
// A batch runs its calls side by side and presents each result in call
// order (tool_results.hpp). The turn waits for the whole batch, or for a
// stop: the cancel handle always, the interrupt handle only when the batch
// is not a change (an interrupt never cuts a change short), and the caller
// dropping the turn; on a stop none of the batch's results is presented.
#include <algorithm>

#include "qiv/core/text.hpp"
#include "qiv/core/canonical_json.hpp"
#include "qiv/runtime/harness/meta_dispatch.hpp"
#include "qiv/runtime/harness/meta_tools.hpp"
#include "qiv/runtime/harness/tool_results.hpp"
#include "qiv/runtime/harness/turn_state.hpp"
#include "qiv/runtime/harness/turn_text.hpp"
#include "qiv/runtime/harness/words.hpp"
#include "qiv/runtime/harness/working_state.hpp"

namespace qiv::runtime::harness::detail {
namespace {

constexpr std::string_view kRepeatedMetaCall =
    "(you already made this exact call in this task; the result has not changed. Try something different or "
    "answer.)\n";

}  // namespace

void TurnRun::queue_call(QueuedCall call) { gate_.call_batch.push_back(std::move(call)); }

Res<bool> TurnRun::run_batch() {
  std::vector<PlannedCall> planned = std::exchange(gate_.call_batch, {});
  if (planned.empty()) return true;

  const EventSink events = [this](HarnessEvent e) { emit(std::move(e)); };
  ToolRunContext cx;
  cx.engine = gate_.reply_engine.get();
  cx.project = project_;
  cx.signals = signals();
  cx.strong_client = setup_.main_model;
  cx.distill = &prompts_.distill;
  cx.events = &events;
  cx.reply_hooks = &prompts_.reply_hooks;
  const std::size_t known = p.books.invocation_ids.size();
  auto ended = run_planned_calls(cx, planned, p.metrics, p.books, gate_.step_messages, drop_);
  p.cited.insert(p.cited.end(), p.books.invocation_ids.begin() + static_cast<std::ptrdiff_t>(known),
                 p.books.invocation_ids.end());
  if (dropped()) return std::unexpected(TurnHalt::dropped());
  if (!ended) return std::unexpected(TurnHalt(ended.error()));
  return *ended == ToolRunEnd::done;
}

Res<void> TurnRun::run_meta(const model::ToolCall& call) {
  const std::string key = call_digest(call.name, call.arguments);
  const bool repeat = !gate_.meta_calls_made.insert(key).second;
  const bool bookkeeping = harness_is_bookkeeping_tool(call.name);
  if (!repeat && bookkeeping) ++gate_.evidence_tool_calls;

  auto text = dispatch_meta(call);
  if (!text) return std::unexpected(std::move(text).error());
  std::string answer = std::move(*text);
  if (repeat && bookkeeping) answer = std::string(kRepeatedMetaCall) + answer;
  if (call.name == "get_evidence" || call.name == "search_evidence" || call.name == "search_knowledge") {
    p.knowledge_tokens += estimate_tokens(answer) + 4;
  }
  gate_.step_messages.push_back(tool_result_message(call, std::move(answer)));
  return {};
}

Res<std::string> TurnRun::dispatch_meta(const model::ToolCall& call) {
  Json research = research_state_to_json(p.research);
  const EventSink events = [this](HarnessEvent e) { emit(std::move(e)); };
  MetaToolInput in;
  in.engine = p.turn_engine.get();
  in.project = project_;
  in.session_id = setup_.session_id;
  in.changes_allowed = p.changes_allowed;
  in.unasked_acquire_allowed = setup_.acquire_unasked;
  in.approvals = setup_.approval_route;
  in.signals = signals();
  in.knowledge = prompts_.knowledge.get();
  in.capabilities = prompts_.capabilities.get();
  in.artifact_search = prompts_.artifact_search.get();
  in.approval_classifier = prompts_.approval_classifier;
  in.call = &call;
  in.loaded_actions = &p.loaded_actions;
  in.acquired_adapters = &p.acquired_adapters;
  in.research = &research;
  in.metrics = &p.metrics;
  in.events = &events;
  MetaToolOutcome reply = dispatch_meta_tool(in, drop_);
  if (auto changed = research_state_from_json(research)) p.research = std::move(*changed);
  if (dropped()) return std::unexpected(TurnHalt::dropped());
  if (!reply) return std::unexpected(TurnHalt(std::move(reply).error()));
  return std::move(*reply);
}

}  // namespace qiv::runtime::harness::detail
