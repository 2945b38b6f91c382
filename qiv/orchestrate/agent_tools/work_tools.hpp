// The work adapter of a chat turn (namespace "work"), whose one tool
// `work.later` hands the agent's own work to the background: a new task of
// the same agent, in a background conversation of its own, whose answer
// comes back into the chat as the agent's next message.
//
//   if (offers_work_later(task, agent)) adapters.push_back(std::make_shared<WorkTools>(orch.weak_from_this(), agent.name, task.id));
//
// One hand-off per turn: the hand-off key is made from the calling task, so
// a second call answers `already` true. The orchestrator's hand-off lock is
// held for the whole call; a turn stopped meanwhile leaves the new task
// stopped ("this turn was stopped").
#pragma once

#include <expected>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "qiv/core/json.hpp"
#include "qiv/core/records/tool_error.hpp"
#include "qiv/orchestrate/agent_tools/catalogue.hpp"
#include "qiv/orchestrate/records/agent_record.hpp"
#include "qiv/orchestrate/records/task_record.hpp"
#include "qiv/runtime/engine/adapter.hpp"

namespace qiv::orchestrate {

class Orchestrator;

inline constexpr std::string_view kWorkLaterAction = "work.later";
inline constexpr std::size_t kWorkLaterBriefChars = 8000;
inline constexpr std::size_t kLaterAnswersOnTheirWay = 3;

std::vector<runtime::ActionDescriptor> work_tool_catalogue();

// A chat turn (a direct request of the person) of an agent on a model, not
// on an agent program: the turns offered work.later and the schedule tools.
bool own_chat_turn_of_model_agent(const TaskRecord& task, const AgentRecord& agent);

// The turn may hand off: such a turn whose tool patterns offer "work.later".
bool offers_work_later(const TaskRecord& task, const AgentRecord& agent);

// The schedule tools of such a turn, judged by the execution mode of its
// chat (the task's thread, else the agent's session): none in `plan` mode or
// when no pattern of the spec's `tools` matches either tool; `auto_approve`
// in `auto` mode or when the chat or its mode is unknown. A chat that cannot
// be read offers none, with the warning "could not read the chat's mode; no
// schedule tools".
std::optional<ScheduleOffer> schedule_tool_offer(Orchestrator& orch, const AgentSpec& spec, const TaskRecord& task,
                                                 const AgentRecord& agent);

// Refusals, in the order checked: "brief: 1 to 8000 characters" (invalid
// input), then as tool errors "the orchestrator is gone", "no task `<id>`",
// "this turn is no longer active", "only a chat turn can answer later",
// "3 answers are already on their way; wait for one", "no agent named
// `<name>`", "this turn has no chat", "<name> runs on an agent program, one
// conversation", store and creation failures, "this turn was stopped".
[[nodiscard]] std::expected<Json, ToolError> work_later_tool(const std::weak_ptr<Orchestrator>& orch,
                                                             std::string_view agent, std::string_view task,
                                                             std::string_view action, const Json& input,
                                                             std::stop_token stop);

class WorkTools final : public runtime::ToolAdapter {
 public:
  WorkTools(std::weak_ptr<Orchestrator> orch, std::string agent, std::string task)
      : orch_(std::move(orch)), agent_(std::move(agent)), task_(std::move(task)) {}

  std::string namespace_name() const override { return "work"; }
  std::vector<runtime::ActionDescriptor> descriptors() const override { return work_tool_catalogue(); }
  [[nodiscard]] runtime::ToolResult call(std::string_view action, const Json& input,
                                         const runtime::CallContext& context) const override;

 private:
  const std::weak_ptr<Orchestrator> orch_;
  const std::string agent_;
  const std::string task_;
};

}  // namespace qiv::orchestrate
