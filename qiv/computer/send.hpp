// Sending: computer.send sends the staged draft and nothing else. It proves
// the conversation and the exact text once more, records on disk that a
// message may have been submitted, presses return once, and confirms only a
// new outgoing message with an empty composer. A send it cannot confirm is a
// successful call that says so, forbids a retry and leaves the hazard for
// the person to check.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "qiv/computer/draft.hpp"

namespace qiv::computer {

inline constexpr std::string_view kSendAction = "computer.send";

// input {recipient, text}; app as the caller gave it.
[[nodiscard]] std::expected<ToolOutput, ToolError> computer_send(const ComputerCaller& caller, std::string_view app,
                                                                 const Json& input);

// The unconfirmed answer: the staged draft goes while the hazard carries
// this effect id, and the activity says "submitted_unconfirmed".
ToolOutput computer_send_unconfirmed(const ComputerCaller& caller, std::string_view app, std::string_view recipient,
                                     std::string_view effect_id, std::optional<Frame> target,
                                     std::optional<std::string> reason);

}  // namespace qiv::computer
