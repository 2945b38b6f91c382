// The turn of a task admitted through a work submission: what the
// submission brings into the turn, the checks its work conversation must
// pass, and its result kept as the submission's before the conversation
// hears of it, so that a stop in between loses nothing.
//
//   auto spec = QIV_TRY(task_apply_work_submission(orch, task, scope));  // files, rule bindings
//   if (spec) agent.spec = std::move(*spec);
//   QIV_TRY(submitted_agent_check(orch, agent.name));
//   QIV_TRY(submitted_work_context_check(store, conversation, scope, task.item));
//   ... the turn runs ...
//   QIV_TRY(automation_step_turn_save(orch, task.id, session, opening, outcome));  // the one keep-once save
#pragma once

#include <expected>
#include <optional>
#include <string_view>

#include "qiv/core/records/session.hpp"
#include "qiv/core/records/turn.hpp"
#include "qiv/orchestrate/records/saved_result.hpp"
#include "qiv/orchestrate/records/agent_spec.hpp"
#include "qiv/orchestrate/records/orch_error.hpp"
#include "qiv/orchestrate/records/task_record.hpp"
#include "qiv/runtime/harness/turn_loop.hpp"
#include "qiv/runtime/session/session.hpp"
#include "qiv/store/store.hpp"

namespace qiv::orchestrate {

class Orchestrator;

inline constexpr std::string_view kSelectedAgentMissing = "the selected agent is missing";
inline constexpr std::string_view kSelectedAgentUnavailable = "the selected agent is unavailable";
inline constexpr std::string_view kWorkContextMismatch = "the work conversation does not match its private context";

// Puts the submission's files into `project`'s artifacts and binds its rule
// sets to the task, each in order, stopping at the first failure; answers
// the agent spec the submission was admitted with. None when the task names
// no submission or the submission carries no spec. The loader's refusals
// ("the work submission is missing", "... does not match this task") come
// back as they are.
[[nodiscard]] std::expected<std::optional<AgentSpec>, OrchError> task_apply_work_submission(Orchestrator& orch,
                                                                                           const TaskRecord& task,
                                                                                           std::string_view project);

// The agent as stored now, not as this process last saw it: "the selected
// agent is missing" or "... is unavailable" when it is paused or ended.
[[nodiscard]] std::expected<void, OrchError> submitted_agent_check(Orchestrator& orch, std::string_view agent);

// The conversation works in the turn's scope and on the task's work item.
[[nodiscard]] std::expected<void, OrchError> submitted_work_context_check(store::Store& store,
                                                                        const SessionRecord& conversation,
                                                                        std::string_view scope,
                                                                        const std::optional<std::string>& item);

}  // namespace qiv::orchestrate
