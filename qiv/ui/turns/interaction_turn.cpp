#include "qiv/ui/turns/interaction_turn.hpp"

#include "qiv/core/log.hpp"
#include "qiv/interact/turn/general_turn.hpp"
#include "qiv/interact/turn/orchestrator_work_path.hpp"
#include "qiv/orchestrate/agent_tools/result_texts.hpp"
#include "qiv/orchestrate/records/rule_bindings.hpp"
#include "qiv/orchestrate/state/orchestrator.hpp"
#include "qiv/runtime/engine/turn_rules.hpp"
#include "qiv/runtime/engine/workspace.hpp"
#include "qiv/runtime/harness/store_services.hpp"
#include "qiv/runtime/session/session.hpp"
#include "qiv/ui/turns/records.hpp"

namespace qiv::ui {

namespace {

constexpr std::string_view kLogTarget = "qiv_ui::turns";

// The project's standing instructions for a turn on `request`: the rule sets
// bound to the project and its own instruction files, pushed into the turn;
// with a set bound, the rules tools over those sets. A failed read of the
// bindings is logged and leaves the turn the project's files alone.
void add_turn_rules(GeneralTurnParts& parts, const sdk::QivRuntime& runtime, std::string_view request) {
  store::Store& store = *parts.conversation.store;
  const std::string project = parts.conversation.record().project;
  std::vector<RuleSet> sets;
  const std::vector<orchestrate::RuleScope> scopes{orchestrate::ProjectRuleScope{project}};
  if (auto bound = orchestrate::ruleset_load_for_run(store, scopes)) {
    sets = std::move(*bound);
  } else {
    log::warn(kLogTarget, "could not read the project's rule sets: " + bound.error().full_text(),
              {{"project", project}});
  }
  std::optional<std::filesystem::path> folder;
  if (auto found = runtime::project_workspace(store, project)) folder = std::move(*found);
  const std::vector<std::string> names =
      runtime.instruction_files.empty() ? runtime::default_project_notes_names() : runtime.instruction_files;
  runtime::TurnRules rules = runtime::turn_rules_build(std::move(sets), folder, request, names);
  if (rules.block) {
    parts.deps.tune_setup = [block = std::move(*rules.block),
                             then = std::move(parts.deps.tune_setup)](runtime::harness::HarnessSetup& setup) {
      setup = std::move(setup).with_rules(block);
      if (then) then(setup);
    };
  }
  if (rules.tools) parts.deps.turn_adapters.push_back(std::move(rules.tools));
}

}  // namespace

std::expected<GeneralTurnParts, interact::TurnError> general_turn_parts(
    InteractionSession& session, const std::shared_ptr<const runtime::harness::PromptSet>& prompts,
    std::string_view request) {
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
  add_turn_rules(parts, engine.runtime().runtime(), request);
  // With the project's agents at hand the chat can delegate to them; their
  // results come back into this conversation.
  if (const auto& orch = engine.orchestrator()) {
    deps.turn_adapters.push_back(orch->agent_tool_adapter(conversation.record().id, engine.time_zone()));
    deps.prompts.distill.handlers.push_back(orchestrate::agent_tool_result_presenter());
  }
  return parts;
}

ChatTurnOutcome InteractionTurns::handle_input(std::string_view input, const TurnMessage&, std::string_view,
                                               interact::TurnControl& control, const TurnEventSink& sink) {
  interact::Interaction& engine = session_.engine();
  auto parts = general_turn_parts(session_, prompts_, input);
  if (!parts) return ChatTurnOutcome{{}, {}, std::unexpected(std::move(parts).error()), std::nullopt, 0};
  auto& [conversation, deps] = *parts;

  running_ = &conversation;
  auto result = interact::run_general_turn(std::string(input), conversation, control, deps,
                                           [&](runtime::HarnessEvent event) { sink(event); });
  running_ = nullptr;
  // The turn may have changed the conversation (its mode, its turn count).
  engine.session_mut() = conversation.record();
  engine.turns().push_back(*control.live());
  return chat_turn_outcome(std::move(result));
}

std::optional<std::uint32_t> InteractionTurns::current_turn_index() const {
  if (!running_) return std::nullopt;
  return running_->record().turn_count;
}

void InteractionTurns::keep_steered(std::string text) {
  if (running_) running_->running.steered.push_back(std::move(text));
}

}  // namespace qiv::ui
