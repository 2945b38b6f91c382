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
//
// A change (add, remove, restart) runs on a thread of its own while the chat
// waits for it; the chat's stop ends the wait, not the change, which goes on
// to its end: a server that started is added, one that was removed ends.
#pragma once

#include <expected>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "qiv/core/threads.hpp"

#include "qiv/interact/interaction/command_table.hpp"
#include "qiv/interact/interaction/commands.hpp"
#include "qiv/runtime/engine/engine.hpp"
#include "qiv/runtime/plugins/registry.hpp"

namespace qiv::interact {

[[nodiscard]] std::expected<runtime::PluginSpec, std::string> plugin_add_parse(std::string_view text);
[[nodiscard]] std::expected<std::vector<runtime::PluginSpec>, std::string> plugins_import_json(std::string_view text);
Report plugin_list_text(const std::vector<runtime::PluginStatus>& statuses);

// The argument text read as a change: the first word (empty for none) and
// the rest, each trimmed. "add", "remove" and "restart" change the plugins.
struct PluginArgs {
  std::string sub;
  std::string rest;
};
PluginArgs plugin_args_split(std::string_view args);

// The command's answer for its argument text. Without a registry: "This app
// has no plugins." whatever the argument. The adds of an import stop at
// `stop` between two plugins; the ones added stay.
[[nodiscard]] std::expected<Reply, std::string> plugin_view(const runtime::Engine& engine,
                                                            runtime::PluginRegistry* registry, std::string_view args,
                                                            std::stop_token stop = {});

// What a waiter gets when a plugin change ends without answering.
inline constexpr std::string_view kEndedUnanswered = "the plugin change ended without an answer";

// plugin_view on a thread of `changes`, waited for until `stop`: then "the
// plugin change goes on; the chat stopped waiting for it", and the change
// runs on. A change that ends without an answer is an error.
[[nodiscard]] std::expected<Reply, std::string> plugin_view_awaited(ThreadSet& changes,
                                                                    std::shared_ptr<const runtime::Engine> engine,
                                                                    std::shared_ptr<runtime::PluginRegistry> registry,
                                                                    std::string args, std::stop_token stop);

// The command of the table's row, run against the chat's runtime.
SharedCommand plugin_command(const BuiltinCommandRow& row);

}  // namespace qiv::interact
