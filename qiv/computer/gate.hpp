// The call gate: what every computer.* call but computer.apps passes before
// it may touch the screen, so that the person comes first. The Computer must
// still be on, the safety state fresh, access granted, the Computer held for
// the caller (waiting while another owner acts), the person paused, and no
// message hazard in the way; the activity phases tell the page each step.
//
// Every wait reads the Computer's clock and ends when the caller stops.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "qiv/computer/guarded_call.hpp"
#include "qiv/core/json.hpp"
#include "qiv/runtime/engine/adapter.hpp"

namespace qiv::computer {

inline constexpr std::string_view kTurnedOff =
    "the person turned the Computer off; stop using it and tell them what is left to do";
inline constexpr std::string_view kNotAllowedYet = "QIV is not allowed to use apps yet. ";

// computer.apps: {"apps": [...]}; needs no holder, no wait, records nothing.
[[nodiscard]] std::expected<runtime::ToolOutput, ToolError> computer_apps_list(const ComputerCaller& caller);

// The app computer.active_window works on, if one is remembered.
std::optional<std::string> remembered_app(ComputerState& state);

// Until the platform lets the program use apps: asks once, then checks every
// 500 ms for 120 s; the failure names the first reason the back end gave.
[[nodiscard]] std::expected<void, std::string> permission_wait(ComputerState& state, std::stop_token stop);

// The gate, then the action's handler, then the closing phase.
[[nodiscard]] std::expected<runtime::ToolOutput, ToolError> computer_gate_run(const ComputerCaller& caller,
                                                                             std::string_view action,
                                                                             std::string_view app, const Json& input);

}  // namespace qiv::computer
