// `command`: a line typed into the chat box, run on the idle current chat.
// A slash command runs the engine's command of that name (an unknown or
// failing one answers a one-block report, not an error); any other line
// with text is sent to the agent as a message. A command that opens a
// session another runtime holds answers that held chat's view.
#pragma once

#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "qiv/core/json.hpp"
#include "qiv/ui/host/host.hpp"

namespace qiv::ui {

struct CommandLine {
  std::string name;
  std::string args;
  friend bool operator==(const CommandLine&, const CommandLine&) = default;
};

// The command a line names: after leading white space, "/" followed by a
// character other than a blank; the name runs to the first white space, the
// rest, trimmed, is the arguments. None for any other line.
std::optional<CommandLine> command_line_parse(std::string_view line);

[[nodiscard]] CallResult host_command(Host& host, const Json& params, std::stop_token stop);

}  // namespace qiv::ui
