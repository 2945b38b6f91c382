// The structured reply of the command-line model tools, the schemas that
// constrain it, and its reader.
//
// Every answer is one JSON object {"action": "reply" | "call_tools",
// "text": ..., "tool_calls": [{"name", "arguments"}]}: the tools never run
// host tools themselves, they ask for them here.
//
//   ReplySchema schema = typed_reply_schema(tools);   // or open / legacy
//   ... the tool answers within schema.schema ...
//   auto [text, calls] = QIV_TRY(read_structured_reply("codex", counter, object, schema));
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "qiv/core/json.hpp"
#include "qiv/model/client.hpp"
#include "qiv/model/error.hpp"
#include "qiv/model/limits.hpp"
#include "qiv/model/reply/argument_plan.hpp"

namespace qiv::model::reply {

// The fixed texts: the open schema (arguments as objects, also handed to
// `claude` as it is) and the legacy schema (arguments as JSON text).
extern const std::string_view kOpenReplySchemaText;
extern const std::string_view kLegacyReplySchemaText;

struct ReplySchema {
  Json schema;
  std::map<std::string, ArgumentPlan> plans;  // by tool name; typed schemas only
  bool typed = false;
};

ReplySchema open_reply_schema();
ReplySchema legacy_reply_schema();
// The typed schema of `tools` (the first definition of a name wins), or the
// legacy schema when there are none or a limit is passed.
ReplySchema typed_reply_schema(const std::vector<ToolDef>& tools);

[[nodiscard]] std::expected<Json, std::string> decode_tool_arguments(const ReplySchema& schema, std::string_view name,
                                                                     const Json& arguments);

struct StructuredReply {
  std::string text;
  std::vector<ToolCall> calls;
};

// `tool` ("claude" or "codex") names the errors and the call ids
// ({tool}_{n}_{i}); every reply that is not "reply" takes the next n from
// `call_counter`.
[[nodiscard]] std::expected<StructuredReply, ModelError> read_structured_reply(std::string_view tool,
                                                                               std::atomic<std::uint64_t>& call_counter,
                                                                               const Json& object,
                                                                               const ReplySchema& schema);

}  // namespace qiv::model::reply
