// The adapter shape both setup tools share: one action in its own
// namespace, served for one agent's task through a weak reference to the
// orchestrator (a call after it closed answers "the orchestrator is gone").
#pragma once

#include <expected>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "qiv/core/json.hpp"
#include "qiv/core/records/tool_error.hpp"
#include "qiv/runtime/engine/adapter.hpp"

namespace qiv::orchestrate {

class Orchestrator;

using SetupToolHandler = std::expected<Json, ToolError> (*)(const std::weak_ptr<Orchestrator>& orch,
                                                            std::string_view agent, std::string_view task,
                                                            std::string_view action, const Json& input,
                                                            std::stop_token stop);

// Binds a plain handler function to one agent and one task. The model supplies only the action and
// its input, so it cannot name another agent or task to act on.
class SetupTool : public runtime::ToolAdapter {
 public:
  SetupTool(std::string ns, runtime::ActionDescriptor descriptor, SetupToolHandler handler,
            std::weak_ptr<Orchestrator> orch, std::string agent, std::string task)
      : ns_(std::move(ns)),
        descriptor_(std::move(descriptor)),
        handler_(handler),
        orch_(std::move(orch)),
        agent_(std::move(agent)),
        task_(std::move(task)) {}

  std::string namespace_name() const override { return ns_; }
  std::vector<runtime::ActionDescriptor> descriptors() const override { return {descriptor_}; }
  // Passes the call to the handler with the stored identity and the call's stop token, then wraps
  // the JSON value as tool output or hands the handler's error on unchanged.
  [[nodiscard]] runtime::ToolResult call(std::string_view action, const Json& input,
                                         const runtime::CallContext& context) const override {
    // The comparison is with the full action name, such as "role.set", not with the part after the
    // namespace.
    if (action != descriptor_.name) return std::unexpected(ToolError::unknown_action(std::string(action)));
    auto value = handler_(orch_, agent_, task_, action, input, context.stop);
    if (!value) return std::unexpected(std::move(value).error());
    runtime::ToolOutput out;
    out.value = std::move(*value);
    return out;
  }

 private:
  // All members are const and call() is const, so the adapter itself keeps no state between calls;
  // what a call changes lives in the orchestrator.
  const std::string ns_;
  const runtime::ActionDescriptor descriptor_;
  const SetupToolHandler handler_;
  // Being weak, this does not keep the orchestrator alive. The handler receives it unlocked and
  // must check that it can still be locked.
  const std::weak_ptr<Orchestrator> orch_;
  const std::string agent_;
  const std::string task_;
};

}  // namespace qiv::orchestrate
