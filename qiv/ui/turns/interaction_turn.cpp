#include "qiv/ui/turns/interaction_turn.hpp"

#include "qiv/interact/turn/general_turn.hpp"
#include "qiv/interact/turn/orchestrator_work_path.hpp"
#include "qiv/orchestrate/state/orchestrator.hpp"
#include "qiv/runtime/harness/store_services.hpp"
#include "qiv/runtime/session/session.hpp"
#include "qiv/ui/turns/records.hpp"

namespace qiv::ui {

std::expected<GeneralTurnParts, interact::TurnError> general_turn_parts(
    InteractionSession& session, const std::shared_ptr<const runtime::harness::PromptSet>& prompts) {
  interact::Interaction& engine = session.engine();
  const std::shared_ptr<store::Store>& store = engine.runtime().store();
  auto opened = runtime::session::session_open(*store, engine.session());
  if (!opened) return std::unexpected(interact::TurnError::from_runtime(opened.error()));

  GeneralTurnParts parts;
  interact::GeneralConversation& conversation = parts.conversation;
  conversation.store = store;
  conversation.session = std::move(*opened);
  conversation.focus = engine.focus();
  conversation.orchestrator = engine.orchestrator();
  conversation.models = runtime::ModelPair{engine.runtime().model(), engine.runtime().model()};
  interact::load_project_artifacts(conversation);

  interact::GeneralTurnDeps& deps = parts.deps;
  deps.engine = engine.runtime().runtime().engine();
  deps.runtime = engine.runtime().runtime_handle();
  deps.prompts = prompts ? *prompts : runtime::harness::PromptSet::defaults();
  deps.services.research = std::make_shared<runtime::harness::StoreResearchStates>(store);
  deps.approvals = engine.approvals();
  // A conversation bound to a work item goes through its project's
  // orchestrator: its admission, and lanes of its capacity source.
  if (const auto& orch = engine.orchestrator(); orch && orch->capacity()) {
    deps.work = std::make_shared<interact::OrchestratorWorkPath>(orch, orch->capacity());
  }
  return parts;
}

ChatTurnOutcome InteractionTurns::handle_input(std::string_view input, const TurnMessage&, std::string_view,
                                               interact::TurnControl& control, const TurnEventSink& sink) {
  interact::Interaction& engine = session_.engine();
  auto parts = general_turn_parts(session_, prompts_);
  if (!parts) return ChatTurnOutcome{{}, {}, std::unexpected(std::move(parts).error()), std::nullopt, 0};
  auto& [conversation, deps] = *parts;

  auto result = interact::run_general_turn(std::string(input), conversation, control, deps,
                                           [&](runtime::HarnessEvent event) { sink(event); });
  // The turn may have changed the conversation (its mode, its turn count).
  engine.session_mut() = conversation.record();
  engine.turns().push_back(*control.live());
  return chat_turn_outcome(std::move(result));
}

}  // namespace qiv::ui
