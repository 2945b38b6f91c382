// The built-in chat commands whose bodies live in this folder, and the one
// command object every one of them is served by.
//
//   if (CommandBody body = builtin_command_body(row.name)) list.push_back(body_command(row, body));
//
// A command's first five operations come from its row of the built-in table
// (command_table.hpp); its run is the body. Adding a command here is one body
// function and one line of the name table in builtin.cpp.
#pragma once

#include <expected>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "qiv/interact/interaction/command_table.hpp"
#include "qiv/model/client.hpp"

namespace qiv::interact {

// Runs one command against the chat's interaction session with its trimmed
// argument text; an error is the text the command entry shows after the
// command word.
using CommandBody = std::expected<Reply, std::string> (*)(Interaction& session, std::string_view args,
                                                         std::stop_token stop);

// The body of the built-in command of that name; none for a command that is
// built elsewhere.
CommandBody builtin_command_body(std::string_view name);

// The command of a table row run by `body`.
SharedCommand body_command(const BuiltinCommandRow& row, CommandBody body);

// The 27 session commands, in table order; every row has its body here or
// in the interaction.
std::vector<SharedCommand> builtin_session_commands();
// The 6 orchestration commands, in table order.
std::vector<SharedCommand> builtin_orchestration_commands();
// Both lists, as whoever opens an interaction hands them in.
BuiltinCommands builtin_commands();

// The bodies, one per command.
[[nodiscard]] std::expected<Reply, std::string> help_command(Interaction& session, std::string_view args, std::stop_token stop);
[[nodiscard]] std::expected<Reply, std::string> status_command(Interaction& session, std::string_view args, std::stop_token stop);
[[nodiscard]] std::expected<Reply, std::string> config_command(Interaction& session, std::string_view args, std::stop_token stop);
[[nodiscard]] std::expected<Reply, std::string> usage_command(Interaction& session, std::string_view args, std::stop_token stop);
[[nodiscard]] std::expected<Reply, std::string> state_command(Interaction& session, std::string_view args, std::stop_token stop);
[[nodiscard]] std::expected<Reply, std::string> tools_command(Interaction& session, std::string_view args, std::stop_token stop);
[[nodiscard]] std::expected<Reply, std::string> trace_command(Interaction& session, std::string_view args, std::stop_token stop);
[[nodiscard]] std::expected<Reply, std::string> grants_command(Interaction& session, std::string_view args, std::stop_token stop);
[[nodiscard]] std::expected<Reply, std::string> context_command(Interaction& session, std::string_view args, std::stop_token stop);
[[nodiscard]] std::expected<Reply, std::string> clear_command(Interaction& session, std::string_view args, std::stop_token stop);
[[nodiscard]] std::expected<Reply, std::string> new_command(Interaction& session, std::string_view args, std::stop_token stop);
[[nodiscard]] std::expected<Reply, std::string> resume_command(Interaction& session, std::string_view args, std::stop_token stop);
[[nodiscard]] std::expected<Reply, std::string> sessions_command(Interaction& session, std::string_view args, std::stop_token stop);
[[nodiscard]] std::expected<Reply, std::string> history_command(Interaction& session, std::string_view args, std::stop_token stop);
[[nodiscard]] std::expected<Reply, std::string> rename_command(Interaction& session, std::string_view args, std::stop_token stop);
[[nodiscard]] std::expected<Reply, std::string> project_command(Interaction& session, std::string_view args, std::stop_token stop);
[[nodiscard]] std::expected<Reply, std::string> folder_command(Interaction& session, std::string_view args, std::stop_token stop);
[[nodiscard]] std::expected<Reply, std::string> model_command(Interaction& session, std::string_view args, std::stop_token stop);
[[nodiscard]] std::expected<Reply, std::string> debug_command(Interaction& session, std::string_view args, std::stop_token stop);
[[nodiscard]] std::expected<Reply, std::string> exit_command(Interaction& session, std::string_view args, std::stop_token stop);
[[nodiscard]] std::expected<Reply, std::string> memory_command(Interaction& session, std::string_view args, std::stop_token stop);
[[nodiscard]] std::expected<Reply, std::string> compact_command(Interaction& session, std::string_view args, std::stop_token stop);

// The chat's models in words: "fast=<label> · strong=<label>", or
// "<label> (single tier)" when one client answers both.
std::string routing_text(const model::SharedClient& fast, const model::SharedClient& strong);

// A reply that is the report alone, or one line of text in that tone.
Reply reply_of(Report report);
Reply one_text(std::string text, Tone tone);

// The orchestration commands; without an orchestrator each answers "This app
// runs a single agent." whatever the argument.
[[nodiscard]] std::expected<Reply, std::string> agents_command(Interaction& session, std::string_view args, std::stop_token stop);
[[nodiscard]] std::expected<Reply, std::string> agent_command(Interaction& session, std::string_view args, std::stop_token stop);
[[nodiscard]] std::expected<Reply, std::string> task_command(Interaction& session, std::string_view args, std::stop_token stop);
[[nodiscard]] std::expected<Reply, std::string> schedules_command(Interaction& session, std::string_view args, std::stop_token stop);
[[nodiscard]] std::expected<Reply, std::string> board_command(Interaction& session, std::string_view args, std::stop_token stop);
// What waits for the person in any project (waiting_list.hpp): the list,
// one item opened, a question answered, what is done or failed cleared.
[[nodiscard]] std::expected<Reply, std::string> waiting_command(Interaction& session, std::string_view args, std::stop_token stop);

}  // namespace qiv::interact
