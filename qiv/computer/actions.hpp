// The acting handler: what the computer.* actions do once the call gate let
// them through. Each acting action ends with one fresh look (a picture after
// computer.point) taken after a fixed settle wait, so the model sees what its
// action did without asking again.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "qiv/computer/guarded_call.hpp"
#include "qiv/core/json.hpp"
#include "qiv/runtime/engine/adapter.hpp"

namespace qiv::computer {

// Runs one of the thirteen actions the gate hands on (all but computer.apps);
// app is trimmed and non-empty.
[[nodiscard]] std::expected<runtime::ToolOutput, ToolError> computer_action_run(const ComputerCaller& caller,
                                                                               std::string_view action,
                                                                               std::string_view app, const Json& input);

// A menu path's parts: split at ">" and "›", each trimmed, empty ones dropped.
std::vector<std::string> menu_path_parts(std::string_view path);

// How far computer.scroll goes: `pages` when a number, else 1, held to 0.1 .. 10.
double scroll_pages(const Json& input);

}  // namespace qiv::computer
