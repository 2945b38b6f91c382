#include "qiv/ui/chat/context_preview.hpp"

#include "qiv/interact/turn/turn_control.hpp"
#include "qiv/ui/chat/operations.hpp"
#include "qiv/ui/host/current_view.hpp"
#include "qiv/ui/host/idle_context.hpp"

namespace qiv::ui {

namespace {

// A running turn's latest context report, taken under the turn's own short
// lock; none before its first request.
std::optional<runtime::ContextReport> live_report(const RunningTurn& turn) {
  std::optional<runtime::ContextReport> last;
  auto live = turn.control->live();
  for (const auto& timed : live->events) {
    if (const auto* context = std::get_if<runtime::event::Context>(&timed.event)) last = context->report;
  }
  return last;
}

// What the session keeps outside the request, as the research summary
// counted it at the snapshot's refresh.
ContextCounts counts_of(const runtime::session::ConversationContextSummary& research) {
  return ContextCounts{.transcript_bytes = research.turn_text,
                       .turns_stored = research.turns,
                       .conversation_tokens = research.transcript_tokens,
                       .gist_turns = research.gists,
                       .merged_turns = research.dropped_turns,
                       .raw_tool_calls = research.invocations,
                       .raw_tool_output_bytes = research.invocation_output,
                       .evidence_card_count = research.evidence_cards,
                       .evidence_bytes = research.evidence_text,
                       .artifact_count = research.artifacts,
                       .working_state_over_cap = research.research_left_out,
                       .compaction_count = research.compactions};
}

}  // namespace

std::expected<ContextView, UiError> chat_context_view(const CallContext& call, ChatHandle& chat, std::stop_token stop) {
  if (auto turn = chat.running_turn(); turn && turn->control) {
    const auto last = live_report(*turn);
    if (!last) return std::unexpected(ui_refusal("no context yet"));
    return context_view_build(*last, false, std::nullopt, ContextCounts{});
  }
  auto lock = chat.lock_session(std::move(stop));
  if (!lock) return std::unexpected(call_stopped());
  return idle_context_view(call, lock->session());
}

std::expected<ContextView, UiError> current_chat_context(Host& host) {
  const std::shared_ptr<ChatHandle> chat = host.chats().current();
  if (auto turn = chat->running_turn(); turn && turn->control) {
    if (const auto last = live_report(*turn)) {
      const std::shared_ptr<const CurrentChatView> kept = host.current_view();
      const ContextCounts counts = kept && kept->research ? counts_of(*kept->research) : ContextCounts{};
      return context_view_build(*last, false, std::nullopt, counts);
    }
  } else if (auto lock = chat->try_lock_session()) {
    // An idle chat may hold more than its snapshot shows (a change made
    // without a refresh): measured again, it answers what it holds now.
    host.refresh_chat_view(*chat, lock->session());
  }
  const std::shared_ptr<const CurrentChatView> kept = host.current_view();
  if (!kept || !kept->context) return std::unexpected(ui_refusal("no context yet"));
  return *kept->context;
}

}  // namespace qiv::ui
