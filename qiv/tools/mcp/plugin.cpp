/*
 * Presents a connected MCP server as a plugin of the runtime. Connecting starts the client, reads
 * the tool list and turns each entry into an action descriptor named after plugin and tool. A call
 * strips the plugin prefix again, sends the arguments through the shared client and reshapes the
 * answer into the plugin's output. Failures travel as ToolError until the connector reduces them
 * to text.
 */
#include "qiv/tools/mcp/plugin.hpp"

#include "qiv/core/ascii_case.hpp"
#include "qiv/core/text.hpp"

namespace qiv::tools {

namespace {

// Only a JSON true counts: a missing key, the text "true" and the number 1 all give false.
bool is_true(const Json& object, const char* key) {
  return object.is_object() && object.contains(key) && object[key].is_boolean() && object[key].get<bool>();
}

// `tool` must be an object. A known x-qiv-risk word, in any letter case, wins over the hints; an
// unknown one falls through to them. The destructive hint is tested before the read-only one, so a
// tool that claims both is mutate, as is one without hints. Read-only together with open-world
// gives observe.
RiskTier risk_of(const Json& tool) {
  // A named local, so that the reference below has an object to refer to when there are no
  // annotations.
  const Json none = Json::object();
  const Json& notes = tool.contains("annotations") && tool["annotations"].is_object() ? tool["annotations"] : none;
  if (notes.contains("x-qiv-risk") && notes["x-qiv-risk"].is_string()) {
    const std::string word = ascii_lowered(notes["x-qiv-risk"].get<std::string>());
    if (word == "read") return RiskTier::read;
    if (word == "observe") return RiskTier::observe;
    if (word == "mutate") return RiskTier::mutate;
  }
  if (is_true(notes, "destructiveHint")) return RiskTier::mutate;
  if (is_true(notes, "readOnlyHint")) return is_true(notes, "openWorldHint") ? RiskTier::observe : RiskTier::read;
  return RiskTier::mutate;
}

}  // namespace

// Does not reject an entry: without a usable name it is called "tool", and an entry that is not an
// object is rated mutate. The schema is taken whatever its type, so its readers must check it.
McpToolInfo mcp_tool_info(const Json& tool) {
  McpToolInfo info;
  const bool object = tool.is_object();
  info.name = object && tool.contains("name") && tool["name"].is_string() ? tool["name"].get<std::string>() : "tool";
  if (object && tool.contains("description") && tool["description"].is_string()) {
    info.description = tool["description"].get<std::string>();
  }
  info.input_schema = object && tool.contains("inputSchema") ? tool["inputSchema"]
                                                             : Json{{"type", "object"}, {"properties", Json::object()}};
  info.risk = object ? risk_of(tool) : RiskTier::mutate;
  return info;
}

// The name is joined with a dot, "files" and "read" giving "files.read"; McpPlugin::call removes
// the same prefix, so the two must change together.
runtime::ActionDescriptor mcp_tool_to_action(std::string_view plugin, const McpToolInfo& tool) {
  auto descriptor = runtime::ActionDescriptor::make(std::string(plugin) + "." + tool.name, tool.description, tool.risk);
  descriptor.input_schema = tool.input_schema;
  return descriptor;
}

std::string mcp_content_text(const Json& result) {
  std::string text;
  if (!result.is_object() || !result.contains("content") || !result["content"].is_array()) return text;
  // A flag rather than a test for empty text, so that an empty first item still counts as a line:
  // "" and "a" give "\na".
  bool first = true;
  for (const auto& item : result["content"]) {
    if (!item.is_object() || !item.contains("text") || !item["text"].is_string()) continue;
    if (!first) text += '\n';
    text += item["text"].get<std::string>();
    first = false;
  }
  return text;
}

Json mcp_result_to_output(std::string_view plugin, std::string_view tool, const Json& result) {
  Json out{{"plugin", std::string(plugin)}, {"tool", std::string(tool)}};
  if (result.is_object() && result.contains("structuredContent")) out["structured"] = result["structuredContent"];
  const std::string text = mcp_content_text(result);
  if (text.empty()) return out;
  auto parsed = parse_json(trim_unicode_whitespace(text));
  // Only objects and arrays are unpacked: the text {"sum":5} becomes "result", while 5 stays as
  // "text", so a bare number or word keeps its exact spelling.
  if (parsed && (parsed->is_object() || parsed->is_array())) {
    out["result"] = std::move(*parsed);
  } else {
    out["text"] = text;
  }
  return out;
}

// `client` must not be null: health() and call() use it without a check.
McpPlugin::McpPlugin(std::string name, std::vector<runtime::ActionDescriptor> descriptors, std::string label,
                     std::shared_ptr<McpClient> client)
    : name_(std::move(name)),
      descriptors_(std::move(descriptors)),
      label_(std::move(label)),
      client_(std::move(client)) {}

runtime::AdapterHealth McpPlugin::health(std::stop_token) const {
  if (!client_->is_running()) return {"MCP server is not running", false};
  return {"MCP plugin " + label_ + " (" + std::to_string(descriptors_.size()) + " tools)", true};
}

runtime::ToolResult McpPlugin::call(std::string_view action, const Json& input,
                                    const runtime::CallContext& context) const {
  const std::string prefix = name_ + ".";
  // An action without the prefix is taken as the tool name as it stands.
  const std::string tool(action.starts_with(prefix) ? action.substr(prefix.size()) : action);
  Json arguments = input;
  // An input that names an artifact but no path gets the blob's file as "path", provided the
  // tool's schema declares that property. "artifact" itself stays in the arguments, and when the
  // lookup finds nothing they go out unchanged.
  if (arguments.is_object() && arguments.contains("artifact") && arguments["artifact"].is_string() &&
      !arguments.contains("path") && context.blobs) {
    for (const auto& descriptor : descriptors_) {
      if (descriptor.name != action) continue;
      const Json& schema = descriptor.input_schema;
      if (schema.is_object() && schema.contains("properties") && schema["properties"].is_object() &&
          schema["properties"].contains("path")) {
        if (auto file = context.blobs->find(arguments["artifact"].get<std::string>())) {
          arguments["path"] = file->string();
        }
      }
      break;
    }
  }
  // The client is held for the whole call, so removing or restarting the
  // plugin meanwhile ends its server only after this call.
  const std::shared_ptr<McpClient> client = client_;
  auto result = client->call_tool(tool, std::move(arguments), context.stop);
  if (!result) return std::unexpected(std::move(result.error()));
  // A tool that fails still sends an ordinary answer, which the client reports as success; the
  // isError flag is turned into an error here.
  if (result->is_object() && result->contains("isError") && (*result)["isError"].is_boolean() &&
      (*result)["isError"].get<bool>()) {
    return std::unexpected(
        ToolError::tool("plugin tool `" + tool + "` reported an error: " + mcp_content_text(*result)));
  }
  return runtime::ToolOutput::of(mcp_result_to_output(name_, tool, *result)).with_command({"mcp", name_, tool});
}

std::expected<std::shared_ptr<McpPlugin>, ToolError> mcp_connect(const runtime::PluginLaunch& launch) {
  // The limit applies to each request separately: with 20s, the waits for "initialize" and
  // "tools/list" can add up to 40s.
  auto client = QIV_TRY(McpClient::start({launch.command, launch.args, launch.env}, launch.limit));
  std::string label = client->server_label();
  // If this fails, `client` is the last handle, and dropping it ends the server that was just
  // started.
  const auto tools = QIV_TRY(client->list_tools(launch.limit));
  std::vector<runtime::ActionDescriptor> descriptors;
  descriptors.reserve(tools.size());
  for (const auto& tool : tools) descriptors.push_back(mcp_tool_to_action(launch.name, mcp_tool_info(tool)));
  return std::make_shared<McpPlugin>(launch.name, std::move(descriptors), std::move(label), std::move(client));
}

runtime::PluginConnector mcp_plugin_connector() {
  return [](const runtime::PluginLaunch& launch) -> std::expected<std::shared_ptr<runtime::PluginClient>, std::string> {
    auto plugin = mcp_connect(launch);
    if (!plugin) return std::unexpected(plugin.error().text());
    return std::shared_ptr<runtime::PluginClient>(std::move(*plugin));
  };
}

}  // namespace qiv::tools
