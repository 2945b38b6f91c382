/*
 * Turns a list of command objects into what help shows and finds the one a typed word means, and
 * holds the fixed wording of the built-in commands. Listing and lookup both walk the list from the
 * front, skip null entries and let the earlier command win, so the order of the list decides
 * conflicts. The two tables hold text alone: they carry no behaviour and no help group, and the
 * functions above them work on command objects and do not read them.
 */
#include "qiv/interact/interaction/command_table.hpp"

#include <set>

namespace qiv::interact {

// The values fill CommandDescription by position: summary comes before usage here, while the rows
// below put usage first. Both are strings, so a swap would still compile.
CommandDescription command_description(const ChatCommand& command) {
  return {command.name(), command.summary(), command.usage(), command.aliases(), command.group()};
}

std::vector<CommandDescription> command_descriptions(const std::vector<SharedCommand>& commands) {
  std::set<std::string, std::less<>> seen;
  std::vector<CommandDescription> out;
  for (const auto& command : commands) {
    if (!command) continue;
    // insert reports false for a name already present, so a repeated name keeps its first
    // description, the same one find_command would reach first by name. Aliases are not compared
    // here.
    if (!seen.insert(command->name()).second) continue;
    out.push_back(command_description(*command));
  }
  return out;
}

SharedCommand find_command(const std::vector<SharedCommand>& commands, std::string_view word) {
  for (const auto& command : commands) {
    if (!command) continue;
    if (command->name() == word) return command;
    // A command's aliases are tried before the next command's name. With "exit" and its alias
    // "quit" earlier in the list, a later command named "quit" would still be listed by
    // command_descriptions but could not be found by that word.
    for (const auto& alias : command->aliases()) {
      if (alias == word) return command;
    }
  }
  // Reached for an empty list too, so callers must check the result before using it.
  return nullptr;
}

// The rows are built on the first call, which C++ makes thread-safe, and live until the program
// ends, so callers may keep the reference. Their views point at string literals; text built at run
// time would leave them dangling.
const std::vector<BuiltinCommandRow>& builtin_session_rows() {
  static const std::vector<BuiltinCommandRow> rows = {
      {"help", "", "Show commands and keys", {"?"}},
      {"memory", "[show|accept|reject|forget <id> | remember <topic> | <correction> | replace <id> | <correction>]",
       "Review and remember project corrections", {}},
      {"new", "", "Start a new session (working state and evidence are kept)", {}},
      {"resume", "[session]", "Continue an earlier session", {}},
      {"sessions", "", "List sessions in this project", {"chats"}},
      {"history", "[words]", "List this agent's conversations, newest first", {}},
      {"rename", "<title>", "Give this session a title", {}},
      {"project", "[name]", "List projects, or switch: /project <name> (created if new)", {}},
      {"folder", "[path]", "Show the folder this project's tools work in, or change it: /folder <path>", {}},
      {"model", "[provider] [model]", "Show the model, or switch: /model <model> or /model <provider> <model>", {}},
      {"context", "[next message]", "What the model receives, by source, and what QIV kept out", {}},
      {"usage", "", "Tokens, model calls and tools used this session", {}},
      {"tools", "", "The tools this agent can use", {}},
      {"connect", "[capability]",
       "What QIV can use (Web, Mail, Calendar, \u2026); connect one with /connect <name>", {}},
      {"disconnect", "<capability>", "Disconnect an account: revoke QIV's access and forget it", {}},
      {"grants", "[remove <name>]", "What agents may do without asking; remove one with /grants remove <name>", {}},
      {"processes", "[stop <id> | <id>]", "What agents started and still runs; stop one with /processes stop <id>", {}},
      {"plugin", "[add <name> [KEY=VALUE\u2026] <command> [args\u2026] | remove <name> | restart <name>]",
       "MCP servers whose tools the agents can use: list, add, remove, restart", {}},
      {"skills", "[available | install <package> | remove <package>]",
       "Skills the conversation and agents can read, and where they are", {}},
      {"trace", "[n]", "Inspect the last turn: every step, call, and cost. /trace <n> shows call n", {}},
      {"state", "", "The working state the agent carries between turns", {}},
      {"status", "", "Agent, model, session and context at a glance", {}},
      {"compact", "", "Tighten the carried context (keeps goals, findings, open questions)", {}},
      {"clear", "", "Clear the screen (the conversation is kept)", {}},
      {"config", "", "Effective runtime configuration", {}},
      {"debug", "[on|off]", "Toggle the detailed view (arguments, durations, model calls)", {}},
      {"exit", "", "Leave (the session is saved; resume with --resume)", {"quit"}},
  };
  return rows;
}

// Kept apart from the session rows because these commands exist only with an orchestrator. "agent"
// and "agents" are separate commands, which works because find_command matches whole words.
const std::vector<BuiltinCommandRow>& builtin_orchestration_rows() {
  static const std::vector<BuiltinCommandRow> rows = {
      {"agents", "[task]", "Agents, the tasks they run and delegate, and one task's trace", {}},
      {"waiting", "[<n> [once|session|always|deny] | clear]",
       "What waits for you in any project: questions, work that failed, results", {}},
      {"agent", "new|pause|resume|end|message <name> \u2026",
       "Add, pause, resume, end or message an agent: /agent new <name> [model]", {}},
      {"task", "<agent> <objective> | cancel|retry <task> | answer <task> [question] once|session|always|deny",
       "Hand an agent a task, cancel, retry or answer one: /task <agent> <objective>", {}},
      {"schedules", "[run|pause|resume|stop <schedule>]", "Tasks agents run on their own at set times", {}},
      {"board", "[add <title> | done <item> | move <item> <column> | give <item> <agent> | remove <item>]",
       "The project's work: to do, in progress and done", {}},
  };
  return rows;
}

}  // namespace qiv::interact
