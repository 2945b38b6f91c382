// Reading an app's front window and picturing it.
//
//   observe       the plain read: the Observation, nothing kept.
//   look          observe, answer at most 150 elements (focused first, then
//                 the controls, put back in window order) and 8000
//                 characters of text, and keep every element with its handle
//                 as the owner's last look, so any number shown resolves.
//   take_picture  a PNG of the window (1280 on its longest side), kept as the
//                 owner's last picture and as the app's newest (8 apps kept).
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include "qiv/computer/back_end.hpp"
#include "qiv/computer/guarded_call.hpp"
#include "qiv/computer/limits.hpp"
#include "qiv/core/json.hpp"
#include "qiv/runtime/engine/adapter.hpp"

namespace qiv::computer {

using runtime::ToolOutput;

[[nodiscard]] std::expected<Observation, ToolError> observe(const ComputerCaller& caller, std::string_view app);
[[nodiscard]] std::expected<ToolOutput, ToolError> look(const ComputerCaller& caller, std::string_view app);
[[nodiscard]] std::expected<ToolOutput, ToolError> take_picture(const ComputerCaller& caller, std::string_view app);

// The look answer's object for a read (no state touched).
[[nodiscard]] std::expected<Json, ToolError> look_answer(const Observation& read);

// The key pictures of one app share: trimmed, then lower-cased.
std::string picture_app_key(std::string_view app);

}  // namespace qiv::computer
