// Which conversation a task belongs to, under which model-lane key its turn
// runs, what a thread is titled, in which execution mode a task's turn runs,
// and a few conversation helpers of the General turn and the background
// hand-off. Lookups read the orchestrator's maps under its state lock and
// release it before any store access.
//
//   conversation of a task   its `thread`, else its agent's `session`
//   side thread              agent work (no conversation, run or submission)
//                            in a thread other than the agent's session
//   agent-program reference  "agent:<name>[:<rest>]" as an agent's model
#pragma once

#include <expected>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "qiv/core/records/session.hpp"
#include "qiv/orchestrate/records/agent_record.hpp"
#include "qiv/orchestrate/records/orch_error.hpp"
#include "qiv/orchestrate/records/task_record.hpp"
#include "qiv/store/store.hpp"

namespace qiv::orchestrate {

class Orchestrator;

inline constexpr std::string_view kThreadsLog = "qiv_orchestrate::orchestrator::threads";
inline constexpr std::size_t kThreadTitleChars = 60;

struct AgentReference {
  std::string name;
  std::optional<std::string> rest;
  friend bool operator==(const AgentReference&, const AgentReference&) = default;
};

std::optional<AgentReference> parse_agent_reference(std::string_view model);
// "<name> runs on an agent program, one conversation" for such an agent.
[[nodiscard]] std::expected<void, OrchError> refuse_agent_program(const AgentRecord& agent);

bool is_agent_work(const TaskRecord& task);
bool is_person_message(const TaskRecord& task);
bool is_chat_turn(const TaskRecord& task);

std::string main_lane_key(std::string_view project, std::string_view agent);
std::string thread_lane_key(std::string_view project, std::string_view agent, std::string_view thread);

std::optional<std::string> task_side_thread(Orchestrator& orch, std::string_view task);

// The first task (in the given order) of each of the agent's conversations
// names it; blank objectives name nothing.
std::map<std::string, std::string> agent_thread_titles(const AgentRecord& agent, std::span<const TaskRecord> tasks);

[[nodiscard]] std::expected<void, OrchError> check_result_conversation(Orchestrator& orch,
                                                                       std::string_view conversation);

ExecutionMode task_execution_mode(Orchestrator& orch, const TaskRecord& task, const AgentRecord& agent,
                                  const SessionRecord& turn_conversation);

// The one conversation whose id begins with `prefix`, completed as the store
// loads conversations; none for no match or an ambiguous prefix.
[[nodiscard]] std::expected<std::optional<SessionRecord>, OrchError> store_find_session_by_prefix(
    store::Store& store, std::string_view prefix);

[[nodiscard]] std::expected<std::string, OrchError> require_turn_chat(const std::optional<std::string>& chat);

[[nodiscard]] std::expected<void, OrchError> conversation_mark_background(store::Store& store,
                                                                          SessionRecord& conversation);

}  // namespace qiv::orchestrate
