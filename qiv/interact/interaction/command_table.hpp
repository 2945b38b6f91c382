// The chat command interface and the table of built-in commands.
//
// A chat line that begins with "/" runs the command whose name or alias is
// the word after the slash. Every command is a stateless shared object that
// tells its name, one-line summary, argument synopsis, aliases and help group,
// and runs against the chat's interaction engine:
//
//   for (const SharedCommand& c : engine.commands()) ...
//   std::vector<CommandDescription> listed = command_descriptions(engine_commands);
//   auto reply = command->run(engine, "arguments", stop);   // Reply or the error text
#pragma once

#include <expected>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "qiv/core/json.hpp"
#include "qiv/core/record.hpp"
#include "qiv/interact/interaction/commands.hpp"

namespace qiv::interact {

class Interaction;

class ChatCommand {
 public:
  virtual ~ChatCommand() = default;
  // The command word without the slash, lower case ("status").
  virtual std::string name() const = 0;
  virtual std::string summary() const = 0;
  // The argument synopsis; "" when the command takes none.
  virtual std::string usage() const { return {}; }
  virtual std::vector<std::string> aliases() const { return {}; }
  // The heading under which help lists the command.
  virtual std::string group() const { return "Session"; }
  // `args` is everything after the command word, trimmed; a command that
  // takes no arguments ignores it. An error ends the command with its text.
  // May be called concurrently on different engines.
  [[nodiscard]] virtual std::expected<Reply, std::string> run(Interaction& engine, std::string_view args,
                                                              std::stop_token stop) const = 0;
};

// What the page and help list of a command: its first five operations.
struct CommandDescription {
  std::string name;
  std::string summary;
  std::string usage;
  std::vector<std::string> aliases;
  std::string group;
  friend bool operator==(const CommandDescription&, const CommandDescription&) = default;
};

CommandDescription command_description(const ChatCommand& command);

// One description per name, in list order; a later command of a name
// already listed is left out.
std::vector<CommandDescription> command_descriptions(const std::vector<SharedCommand>& commands);

// The command of the list whose name or alias is `word` (exact); the first
// such command wins. None for an unknown word.
SharedCommand find_command(const std::vector<SharedCommand>& commands, std::string_view word);

// One row of the built-in table.
struct BuiltinCommandRow {
  std::string_view name;
  std::string_view usage;
  std::string_view summary;
  std::vector<std::string_view> aliases;
};

// The session commands (27) and the orchestration commands (6), in order.
const std::vector<BuiltinCommandRow>& builtin_session_rows();
const std::vector<BuiltinCommandRow>& builtin_orchestration_rows();

}  // namespace qiv::interact

template <>
struct qiv::rec::Form<qiv::interact::CommandDescription> {
  using T = qiv::interact::CommandDescription;
  static constexpr std::string_view name = "CommandDescription";
  static constexpr auto fields = Table{required("name", &T::name), required("summary", &T::summary),
                                       required("usage", &T::usage), required("aliases", &T::aliases),
                                       required("group", &T::group)};
};
