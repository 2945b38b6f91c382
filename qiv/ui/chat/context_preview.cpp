#include "qiv/ui/chat/context_preview.hpp"

#include "qiv/interact/turn/turn_control.hpp"
#include "qiv/ui/chat/operations.hpp"
#include "qiv/ui/host/interaction_adapter.hpp"
#include "qiv/ui/turns/interaction_turn.hpp"
#include "qiv/ui/turns/services.hpp"

namespace qiv::ui {

namespace {

// What the session record itself tells of what the request left out; the
// counts the project's stored calls, cards and transcript would add are
// not gathered here.
ContextCounts session_counts(const interact::GeneralConversation& conversation,
                             const runtime::ContextReport& report) {
  const SessionRecord& record = conversation.record();
  ContextCounts counts;
  counts.turns_stored = record.turn_count;
  counts.conversation_tokens = report.conversation;
  counts.gist_turns = record.gists.size();
  counts.merged_turns = record.dropped_turns;
  counts.artifact_count = conversation.artifacts.size();
  counts.compaction_count = record.compactions;
  return counts;
}

std::expected<ContextView, std::string> idle_view(Host& host, ChatSession& session) {
  auto* engine_session = dynamic_cast<InteractionSession*>(&session);
  if (!engine_session) return std::unexpected(std::string("this chat's context cannot be measured here"));
  auto parts = general_turn_parts(*engine_session, turn_services_of(host).prompts);
  if (!parts) return std::unexpected(parts.error().text());
  auto measured = interact::general_context_preview("", parts->conversation, parts->deps);
  if (!measured) return std::unexpected(measured.error().text());
  const ContextCounts counts = session_counts(parts->conversation, *measured);
  if (const auto& last = engine_session->engine().last_request()) {
    return context_view_build(*last, false, measured->total, counts);
  }
  return context_view_build(*measured, true, std::nullopt, counts);
}

}  // namespace

std::expected<ContextView, std::string> chat_context_view(Host& host, ChatHandle& chat, std::stop_token stop) {
  if (auto turn = chat.running_turn(); turn && turn->control) {
    std::optional<runtime::ContextReport> last;
    {
      auto live = turn->control->live();
      for (const auto& timed : live->events) {
        if (const auto* context = std::get_if<runtime::event::Context>(&timed.event)) last = context->report;
      }
    }
    if (!last) return std::unexpected(std::string("no context yet"));
    return context_view_build(*last, false, std::nullopt, ContextCounts{});
  }
  auto lock = chat.lock_session(std::move(stop));
  if (!lock) return std::unexpected(std::string(kCallStopped));
  return idle_view(host, lock->session());
}

}  // namespace qiv::ui
