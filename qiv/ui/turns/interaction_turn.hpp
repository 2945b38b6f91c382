// A chat turn on the interaction engine's own session: the General
// conversation turn, run on a conversation opened from the chat's stored
// session, with the engine's models, approvals, focus and runtime (its turn
// settings and per-turn tools) and the host's prompt set. A conversation
// bound to a work item takes the work path of the engine's orchestrator
// (admission, turn slot, a lane of its capacity source); without an
// orchestrator such a conversation is refused.
//
//   InteractionTurns turns(session, prompts);   // the chat's session, under its lock
//   ChatTurnOutcome outcome = turns.handle_input(input, message, session_id, *control, sink);
#pragma once

#include <memory>

#include "qiv/interact/turn/general_turn.hpp"
#include "qiv/runtime/harness/turn_setup_record.hpp"
#include "qiv/ui/host/interaction_adapter.hpp"
#include "qiv/ui/turns/turn_helpers.hpp"

namespace qiv::ui {

// The General conversation of the engine session's stored session, with
// what its turns run on: the engine's models, focus, approvals, runtime and
// the prompt set (none: the harness defaults).
struct GeneralTurnParts {
  interact::GeneralConversation conversation;
  interact::GeneralTurnDeps deps;
};
[[nodiscard]] std::expected<GeneralTurnParts, interact::TurnError> general_turn_parts(
    InteractionSession& session, const std::shared_ptr<const runtime::harness::PromptSet>& prompts);

class InteractionTurns final : public TurnSession {
 public:
  // No prompt set: the harness defaults.
  explicit InteractionTurns(InteractionSession& session,
                            std::shared_ptr<const runtime::harness::PromptSet> prompts = nullptr)
      : session_(session), prompts_(std::move(prompts)) {}

  ChatTurnOutcome handle_input(std::string_view input, const TurnMessage& message, std::string_view session,
                               interact::TurnControl& control, const TurnEventSink& sink) override;
  // The engine keeps no live view of its own beyond the turn's live record.
  void note_event(const runtime::HarnessEvent&) override {}
  void set_last_request(const runtime::ContextReport& report) override { session_.engine().last_request() = report; }
  void set_focus(std::optional<Focus> focus) override { session_.engine().focus() = std::move(focus); }
  // The harness keeps the steering messages with the turn it saves.
  std::optional<std::uint32_t> current_turn_index() const override { return std::nullopt; }
  void keep_steered(std::string) override {}

 private:
  InteractionSession& session_;
  std::shared_ptr<const runtime::harness::PromptSet> prompts_;
};

}  // namespace qiv::ui
