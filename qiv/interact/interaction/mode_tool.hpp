// The mode tool: the action `mode.set`, offered to the agent in every chat
// turn, through which the agent sets the chat's execution mode for the
// person's next message (the person approves each call; the running turn
// keeps its own mode).
//
//   auto slot = std::make_shared<ModeSlot>();
//   engine_adapters.push_back(std::make_shared<ModeTool>(slot, session.execution_mode));
//   ... after the turn: if (auto mode = slot->get()) ...
//   if (auto reply = mode_reply(action, output)) ...   // the agent's short reply
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qiv/core/json.hpp"
#include "qiv/core/records/session.hpp"
#include "qiv/interact/interaction/mode_slot.hpp"
#include "qiv/runtime/engine/adapter.hpp"

namespace qiv::interact {

inline constexpr std::string_view kModeSetAction = "mode.set";

// "plan", "manual" or "auto".
std::string_view execution_mode_name(ExecutionMode mode);

class ModeTool final : public runtime::ToolAdapter {
 public:
  ModeTool(std::shared_ptr<ModeSlot> slot, ExecutionMode turn_mode) : slot_(std::move(slot)), turn_mode_(turn_mode) {}

  std::string namespace_name() const override { return "mode"; }
  std::vector<runtime::ActionDescriptor> descriptors() const override { return *descriptor_list(); }
  // mode.set alone, whatever the turn's mode: the same list every time.
  runtime::DescriptorList descriptor_list() const override;
  // {"result": text to tell the person}; a mode other than "plan", "manual"
  // or "auto" is the invalid-input error "mode is plan, manual or auto".
  [[nodiscard]] runtime::ToolResult call(std::string_view action, const Json& input,
                                         const runtime::CallContext& context) const override;

 private:
  std::shared_ptr<ModeSlot> slot_;
  ExecutionMode turn_mode_;
};

// The reply hook that goes with the mode tool: for "mode.set", the output's
// "result" text ("" when missing or not text) as the agent's short reply;
// for any other action, none.
std::optional<std::string> mode_reply(std::string_view action, const Json& output);

}  // namespace qiv::interact
