// An MCP server's tools as one tool adapter: the plugin's name is the
// namespace, each listed tool an action "<plugin>.<tool>" with the tool's
// description, input schema and a risk read from its annotations.
//
//   auto plugin = QIV_TRY(mcp_connect({.name = "docs", .command = "node", .args = {"server.js"}, .limit = 20s}));
//   engine.try_register_adapter(plugin);   // or handed to the plugin registry
//
// Risk from "annotations": "x-qiv-risk" of read, observe or mutate (any case)
// wins; else destructiveHint true is mutate; else readOnlyHint true is read,
// or observe with openWorldHint true; else mutate.
//
// A call sends tools/call with the tool's name and the input as arguments
// (with "path" added for an "artifact" the tool's schema can take as a path)
// and answers {"plugin", "tool", "structured"?, "result" | "text"}: the
// content's texts joined by line feeds, under "result" when they parse as a
// JSON object or array, else under "text"; pictures and other content are
// skipped. "isError" true fails the call with that text. The call waits until
// the server answers, the call is stopped (the turn cancelled) or the server
// ends: the limit the plugin was started with (the registry's 20 s) bounds
// only the start-up exchange, since a tool may work for as long as it needs.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "qiv/core/json.hpp"
#include "qiv/core/records/tool_error.hpp"
#include "qiv/runtime/engine/adapter.hpp"
#include "qiv/runtime/plugins/plugin_spec.hpp"
#include "qiv/tools/mcp/client.hpp"

namespace qiv::tools {

struct McpToolInfo {
  std::string name;  // "tool" when the server gave no string
  std::string description;
  Json input_schema;
  RiskTier risk = RiskTier::mutate;
};

McpToolInfo mcp_tool_info(const Json& tool);
runtime::ActionDescriptor mcp_tool_to_action(std::string_view plugin, const McpToolInfo& tool);
// The "text" members of the result's "content" items, joined by line feeds.
std::string mcp_content_text(const Json& result);
// The output object of a successful call.
Json mcp_result_to_output(std::string_view plugin, std::string_view tool, const Json& result);

class McpPlugin final : public runtime::PluginClient {
 public:
  McpPlugin(std::string name, std::vector<runtime::ActionDescriptor> descriptors, std::string label,
            std::shared_ptr<McpClient> client);

  std::string namespace_name() const override { return name_; }
  std::vector<runtime::ActionDescriptor> descriptors() const override { return descriptors_; }
  // "MCP plugin {label} ({n} tools)" while the server runs, else "MCP server
  // is not running"; never waits for a call in progress.
  runtime::AdapterHealth health(std::stop_token stop) const override;
  [[nodiscard]] runtime::ToolResult call(std::string_view action, const Json& input,
                                         const runtime::CallContext& context) const override;
  bool is_alive() const override { return client_->is_running(); }

  const std::string& server_label() const { return label_; }

 private:
  std::string name_;
  std::vector<runtime::ActionDescriptor> descriptors_;
  std::string label_;
  std::shared_ptr<McpClient> client_;
};

// Starts the server, lists its tools and makes the adapter, the handshake
// and the listing each waiting at most launch.limit; a failed listing ends
// the server.
[[nodiscard]] std::expected<std::shared_ptr<McpPlugin>, ToolError> mcp_connect(const runtime::PluginLaunch& launch);

// mcp_connect as the plugin registry's connector (the error's text).
runtime::PluginConnector mcp_plugin_connector();

}  // namespace qiv::tools
