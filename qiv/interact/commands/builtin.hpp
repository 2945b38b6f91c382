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

#include "qiv/interact/interaction/command_table.hpp"

namespace qiv::interact {

// Runs one command against the chat's interaction session with its trimmed
// argument text; an error is the text the command entry shows after the
// command word.
using CommandBody = std::expected<Reply, std::string> (*)(Interaction& session, std::string_view args,
                                                         std::stop_token stop);

// The body of the built-in command of that name; none for a command that is
// built elsewhere or not yet.
CommandBody builtin_command_body(std::string_view name);

// The command of a table row run by `body`.
SharedCommand body_command(const BuiltinCommandRow& row, CommandBody body);

// The bodies, one per command.
std::expected<Reply, std::string> help_command(Interaction& session, std::string_view args, std::stop_token stop);
std::expected<Reply, std::string> status_command(Interaction& session, std::string_view args, std::stop_token stop);
std::expected<Reply, std::string> config_command(Interaction& session, std::string_view args, std::stop_token stop);
std::expected<Reply, std::string> usage_command(Interaction& session, std::string_view args, std::stop_token stop);
std::expected<Reply, std::string> state_command(Interaction& session, std::string_view args, std::stop_token stop);
std::expected<Reply, std::string> tools_command(Interaction& session, std::string_view args, std::stop_token stop);
std::expected<Reply, std::string> trace_command(Interaction& session, std::string_view args, std::stop_token stop);
std::expected<Reply, std::string> grants_command(Interaction& session, std::string_view args, std::stop_token stop);
std::expected<Reply, std::string> context_command(Interaction& session, std::string_view args, std::stop_token stop);
std::expected<Reply, std::string> clear_command(Interaction& session, std::string_view args, std::stop_token stop);

}  // namespace qiv::interact
