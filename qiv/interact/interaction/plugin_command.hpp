// /plugin: the person's MCP servers whose tools the agents use.
//
//   /plugin                                  the list (also /plugin list)
//   /plugin add docs LOG=1 node server.js    add one from a typed line
//   /plugin add {"mcpServers": {...}}        or from pasted JSON
//   /plugin remove docs    /plugin restart docs
//
// The add line: a name, KEY=VALUE settings, the command and its arguments;
// double quotes keep blanks in a word and are no part of it, with no escapes.
// The JSON: an object with "mcpServers" (name to server), or "plugins" (the
// plugins.json form), or one server object with "command" (its name under
// "name"). Import and the list text are shared with the host's plugin calls.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "qiv/interact/interaction/command_table.hpp"
#include "qiv/interact/interaction/commands.hpp"
#include "qiv/runtime/engine/engine.hpp"
#include "qiv/runtime/plugins/registry.hpp"

namespace qiv::interact {

[[nodiscard]] std::expected<runtime::PluginSpec, std::string> plugin_add_parse(std::string_view text);
[[nodiscard]] std::expected<std::vector<runtime::PluginSpec>, std::string> plugins_import_json(std::string_view text);
Report plugin_list_text(const std::vector<runtime::PluginStatus>& statuses);

// The command's answer for its argument text. Without a registry: "This app
// has no plugins." whatever the argument.
[[nodiscard]] std::expected<Reply, std::string> plugin_view(const runtime::Engine& engine,
                                                            runtime::PluginRegistry* registry, std::string_view args);

// The command of the table's row, run against the chat's runtime.
SharedCommand plugin_command(const BuiltinCommandRow& row);

}  // namespace qiv::interact
