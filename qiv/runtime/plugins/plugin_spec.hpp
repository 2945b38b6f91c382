// A plugin: an outside program that serves tools over the Model Context
// Protocol, added by the person under a short name that becomes its tools'
// namespace ("docs" serves "docs.search").
//
// PluginSpec is one plugin as configured, in its JSON form in plugins.json:
//   {"name": "docs", "command": "node", "args": ["server.js"], "env": {"K": "v"}, ...}
// `args` and `env` are left out when empty; every other key of the object is
// kept in place so that writing the file back loses nothing.
//
// The MCP client lives in a module above this one: the registry starts a
// plugin through a PluginConnector that the runtime builder hands it, and
// holds the running server as a PluginClient.
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "qiv/core/json.hpp"
#include "qiv/runtime/engine/adapter.hpp"

namespace qiv::runtime {

struct PluginSpec {
  std::string name;
  std::string command;
  std::vector<std::string> args;
  std::map<std::string, std::string> env;  // ordered by key, bytewise
  Json kept = Json::object();              // the other keys, in their order

  // From an already parsed object (a key given twice keeps its last value).
  // Errors: "missing field `name`", "invalid type: ... expected a string",
  // "invalid type: ..., expected struct PluginSpec".
  [[nodiscard]] static std::expected<PluginSpec, std::string> from_json(const Json& value);
  Json to_json() const;

  friend bool operator==(const PluginSpec&, const PluginSpec&) = default;
};

// A started plugin server as the registry holds it: a tool adapter whose
// namespace is the plugin's name, and whether its process still runs (asked
// without waiting for any call in progress). Dropping the last handle ends
// the server.
class PluginClient : public ToolAdapter {
 public:
  virtual bool is_alive() const = 0;
};

// What a connector is given to start one plugin: the command and arguments
// already resolved against the registry folder.
struct PluginLaunch {
  std::string name;
  std::string command;
  std::vector<std::string> args;
  std::map<std::string, std::string> env;
  std::chrono::milliseconds limit;  // for each request of the start-up exchange; a tool call has none
};

// Starts a plugin server; the error is the text shown as the plugin's error.
using PluginConnector =
    std::function<std::expected<std::shared_ptr<PluginClient>, std::string>(const PluginLaunch& launch)>;

}  // namespace qiv::runtime
