#include "qiv/orchestrate/execution/turn_setup.hpp"

#include <optional>
#include <string>
#include <vector>

#include "qiv/core/text.hpp"
#include "qiv/orchestrate/execution/turn_conversation.hpp"
#include "qiv/orchestrate/execution/turn_tools.hpp"
#include "qiv/orchestrate/state/agents.hpp"
#include "qiv/orchestrate/state/orchestrator.hpp"
#include "qiv/runtime/engine/adapter.hpp"
#include "qiv/store/conversations.hpp"

namespace qiv::orchestrate {

namespace {

// The thread a task's turn talks in beside the agent's own conversation.
std::optional<std::string> side_thread(const TurnToolRequest& turn) {
  const auto& t = turn.task;
  if (t.conversation || t.run || t.submission || !t.thread || t.thread == turn.agent.session) return std::nullopt;
  return t.thread;
}

}  // namespace

runtime::harness::TurnToolsRequest task_turn_tools(Orchestrator& orch, const TaskTurnConfig& config,
                                                   const TurnToolRequest& turn, const std::string& scope) {
  runtime::harness::TurnToolsRequest tools;
  tools.base = config.engine;
  tools.scope = scope;
  // The runtime's turn tools are offered as the engine's are.
  for (const auto& provider : orch.agent_settings().tool_providers) {
    if (auto adapter = provider ? provider(runtime::task_turn_tool_owner(turn.task.id)) : nullptr)
      tools.offered.push_back(std::move(adapter));
  }
  // A step's task is offered only the actions its run grants: the run's
  // authority refuses every other one.
  std::optional<std::vector<std::string>> granted;
  if (turn.run) {
    granted.emplace();
    for (const auto& allowed : turn.run->revision.draft.authority.actions) granted->push_back(allowed.action);
  }
  const auto within_grant = [granted](runtime::AdapterList adapters) {
    return granted ? adapters_limited_to_actions(adapters, *granted) : adapters;
  };
  tools.narrow = [&orch, spec = turn.agent.spec, step = turn.task.run.has_value(),
                  within_grant](runtime::AdapterList offered) {
    // The agent's profile narrows the tools before the agent's own patterns.
    if (auto limit = profile_tool_patterns(spec, orch.profiles())) {
      offered = adapters_matching_tool_patterns(offered, *limit, false);
    }
    return within_grant(adapters_matching_tool_patterns(offered, spec.tools, step));
  };
  runtime::AdapterList adapters;
  for (const auto* more : {&config.agent_tools, &config.turn_tools}) {
    if (!*more) continue;
    for (auto& adapter : (*more)(orch, turn)) adapters.push_back(std::move(adapter));
  }
  tools.after = within_grant(std::move(adapters));
  // Beside the diagram.create the turn preloads, whatever the agent's tool
  // patterns or its run's grant say: the agent's setting alone offers them.
  if (turn.agent.spec.diagrams && config.diagrams) tools.unless_present = {config.diagrams};
  tools.settings = [task = turn.task.id, step = turn.task.run.has_value()](runtime::EngineSettings& settings) {
    settings.task = task;
    // The calls of a step's task are the task's work: its run finds them so.
    if (step) settings.work = task;
  };
  return tools;
}

runtime::harness::PromptSet task_turn_prompts(Orchestrator& orch, const TaskTurnConfig& config,
                                              const TurnToolRequest& turn) {
  runtime::harness::PromptSet prompts = config.prompts;
  const auto& spec = turn.agent.spec;
  const auto approval = turn_approval_text(ApprovalFacts{
      .automation_step = turn.task.run.has_value(),
      .approval_route = config.approvals != nullptr,
      .allow_mutate = spec.allow_mutate,
      .changes_need_asking = spec.allow_mutate && orch.agents().origin_chain_has_group_contact(turn.task.origin, spec.name)});
  // An agent without instructions of its own or its profile's takes the
  // runtime's, else the turn's prompts'.
  const std::string& runtime_base = orch.agent_settings().base_settings.instructions;
  const std::string& fallback =
      trim_unicode_whitespace(runtime_base).empty() ? config.prompts.instructions : runtime_base;
  prompts.instructions =
      turn_instructions(turn_base_instructions(spec, orch.profiles(), fallback), spec, turn.contacts, approval.text);
  add_always_offered(prompts.start_actions, !turn.contacts.empty(), spec.diagrams);
  return prompts;
}

std::expected<runtime::session::OpenSession, TurnOutcome> task_turn_conversation(Orchestrator& orch,
                                                                                 const TurnToolRequest& turn,
                                                                                 const std::string& scope) {
  namespace session = runtime::session;
  auto& store = orch.store();
  if (const auto& id = turn.task.conversation) {
    // A step's task carries on its run's own conversation: a prefix could
    // name another, and only a work conversation holds the run's work.
    auto found = turn.task.run ? session::session_record_decode(store, *id)
                               : session::store_find_session_by_prefix(store, *id);
    if (!found) return std::unexpected(TurnOutcome::failed(found.error().message()));
    if (!*found) return std::unexpected(TurnOutcome::failed("the work conversation was deleted"));
    const auto& project = (*found)->record.project;
    if (project != orch.project_id() && project != turn.task.execution_scope) {
      return std::unexpected(TurnOutcome::failed("the work conversation belongs to another project"));
    }
    return std::move(**found);
  }
  if (auto thread = side_thread(turn)) {
    if (auto mine = session_of_agent_conversation(store, turn.agent, *thread); !mine) {
      return std::unexpected(TurnOutcome::failed(mine.error().full_text()));
    }
    auto found = session::store_find_session_by_prefix(store, *thread);
    if (!found) return std::unexpected(TurnOutcome::retryable(found.error().message()));
    if (!*found) return std::unexpected(TurnOutcome::failed("the conversation was deleted"));
    return std::move(**found);
  }
  if (const auto& own = turn.agent.session) {
    auto stored = store::store_session_get(store, *own);
    if (!stored) return std::unexpected(TurnOutcome::retryable(RuntimeError::from_store(stored.error()).message()));
    if (*stored) {
      auto record = SessionRecord::from_json(**stored);
      if (!record) return std::unexpected(TurnOutcome::retryable(RuntimeError::from_json(record.error()).message()));
      auto opened = session::session_open(store, std::move(*record));
      if (!opened) return std::unexpected(TurnOutcome::retryable(opened.error().message()));
      return std::move(*opened);
    }
  }
  auto made = session_insert_new(store, scope);
  if (!made) return std::unexpected(TurnOutcome::retryable(made.error().full_text()));
  auto opened = session::session_open(store, std::move(*made));
  if (!opened) return std::unexpected(TurnOutcome::retryable(opened.error().message()));
  return std::move(*opened);
}

}  // namespace qiv::orchestrate
