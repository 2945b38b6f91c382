// The agents tools of a person's chat with the agents of one project
// (namespace "agents"): delegate to an agent, wait for what was handed off,
// create an agent, and the schedule tools. Built per chat turn by
// agent_tool_adapter; the adapter keeps the orchestrator alive.
//
// A delegation reports to the chat (its report_to): a wait of this chat
// holds the post of the task's outcome back and marks an outcome it received
// reported; a delegation under a turn that continues an interrupted one
// takes up the task that turn handed off instead of handing it off again.
//
//   auto adapter = agent_tool_adapter(*orch, "c-1", "Europe/Madrid");
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "qiv/core/json.hpp"
#include "qiv/core/records/tool_error.hpp"
#include "qiv/orchestrate/state/model_source.hpp"
#include "qiv/orchestrate/schedules/schedule_tool.hpp"
#include "qiv/runtime/engine/adapter.hpp"
#include "qiv/runtime/engine/engine.hpp"

namespace qiv::orchestrate {

class Orchestrator;

// What the chat's tools use beyond the orchestrator (whose capacity source
// checks a chosen model and whose schedule services serve the schedule
// tools). The engine names the capabilities a new agent may be given (the
// namespaces of its adapters for the project); without it none.
struct ChatToolServices {
  std::shared_ptr<const runtime::Engine> engine;
};

// The schedule services of the runtime's agents tools: runs started through
// `runs`, and agents the schedule tool ends ended by end_agent.
std::shared_ptr<const ScheduleToolServices> agents_schedule_services(ScheduleDispatchServices runs);

// "hand a self-contained task to an agent and get its result. Do quick work
// yourself; ..." and the roster: 157 characters before the roster.
inline constexpr std::string_view kChatDelegateSummary =
    "hand a self-contained task to an agent and get its result. Do quick work yourself; hand off work that is long, "
    "can run in parallel, or fits an agent's role. ";

class ChatAgentTools final : public runtime::ToolAdapter {
 public:
  ChatAgentTools(std::optional<std::string> result_conversation, std::optional<std::string> time_zone,
                 std::shared_ptr<Orchestrator> orchestrator, ChatToolServices services = {});

  static constexpr std::string_view kNamespace = "agents";
  std::string namespace_name() const override { return std::string(kNamespace); }
  // agents.delegate, agents.wait, agents.create, agents.schedule,
  // agents.unschedule, their texts read afresh from the orchestrator and the
  // descriptors built again when one of them changed.
  std::vector<runtime::ActionDescriptor> descriptors() const override { return *descriptor_list(); }
  runtime::DescriptorList descriptor_list() const override;
  std::optional<runtime::ActionDescriptor> descriptor(std::string_view action) const override {
    return runtime::descriptor_in_namespace(*this, kNamespace, action);
  }
  [[nodiscard]] runtime::ToolResult call(std::string_view action, const Json& input,
                                         const runtime::CallContext& context) const override;

  // The call's answer; `continued` are the work keys of the interrupted
  // turns the calling turn continues.
  [[nodiscard]] std::expected<Json, ToolError> call_json(std::string_view action, const Json& input,
                                                         const std::optional<std::string>& work,
                                                         const std::vector<std::string>& continued,
                                                         std::stop_token stop) const;

  // The capabilities a new agent may be given: the namespaces of the
  // engine's adapters for the project, each once, in order.
  std::vector<std::string> capability_choices() const;

 private:
  [[nodiscard]] std::expected<Json, ToolError> delegate(const Json& input, const std::optional<std::string>& work,
                                                        const std::vector<std::string>& continued,
                                                        std::stop_token stop) const;
  [[nodiscard]] std::expected<Json, ToolError> wait(const Json& input, std::stop_token stop) const;
  [[nodiscard]] std::expected<Json, ToolError> create(const Json& input, std::stop_token stop) const;
  ScheduleToolContext schedule_context() const;
  // The descriptors ending on the texts of the moment given.
  std::vector<runtime::ActionDescriptor> chat_agent_descriptors(const ScheduleToolContext& schedules,
                                                                std::string_view agents, std::string_view choices,
                                                                const ScheduleTexts& schedule_texts) const;

  const std::optional<std::string> result_conversation_;
  const std::optional<std::string> time_zone_;
  const std::shared_ptr<Orchestrator> orch_;
  const ChatToolServices services_;
};

// The agents tools of a person's chat with the orchestrator's agents: results
// reported into `result_conversation`, schedules in `time_zone` (the
// computer's when none), the engine of the orchestrator's configuration.
std::shared_ptr<runtime::ToolAdapter> agent_tool_adapter(Orchestrator& orch, std::string result_conversation,
                                                         std::optional<std::string> time_zone);

}  // namespace qiv::orchestrate
