// A chat turn on the interaction engine's own session: the General
// conversation turn, run on a conversation opened from the chat's stored
// session, with the engine's models, approvals, focus and runtime (its turn
// settings and per-turn tools), the host's prompt set and the project's
// standing instructions (bound rule sets, AGENTS.md). A conversation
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
// what its turns run on: the engine's models, focus, approvals, runtime, the
// prompt set (none: the harness defaults) and the project's standing
// instructions for `request` (its bound rule sets and instruction files,
// and the rules tools when a set is bound).
struct GeneralTurnParts {
  interact::GeneralConversation conversation;
  interact::GeneralTurnDeps deps;
};
[[nodiscard]] std::expected<GeneralTurnParts, interact::TurnError> general_turn_parts(
    InteractionSession& session, const std::shared_ptr<const runtime::harness::PromptSet>& prompts,
    std::string_view request);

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
  // The index of the turn running on this session: the one its stored
  // placeholder carries until the turn is saved.
  std::optional<std::uint32_t> current_turn_index() const override;
  // The running conversation keeps the message, so a turn recorded as
  // failed still carries it.
  void keep_steered(std::string text) override;

 private:
  InteractionSession& session_;
  std::shared_ptr<const runtime::harness::PromptSet> prompts_;
  interact::GeneralConversation* running_ = nullptr;  // while handle_input runs the turn
};

}  // namespace qiv::ui
