// What every tool that takes one artifact shares: its input schema, the
// reading of its `artifact` field, and the artifact's stored bytes.
//
//   d.input_schema = artifact_field_schema("art:<id> of the diagram");
//   const std::string id = QIV_TRY(input_artifact_field("diagram.read", input));
//   const std::string bytes = QIV_TRY(artifact_bytes(context, id));
//
// The engine has already replaced an `artifact` reference (an "art:" id, a
// name or an id prefix) with the full id when the call reaches the tool.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "qiv/core/json.hpp"
#include "qiv/core/records/tool_error.hpp"
#include "qiv/runtime/engine/adapter.hpp"

namespace qiv::tools {

// {"type":"object","required":["artifact"],"properties":{"artifact":
// {"type":"string","description":<description>}}}, keys in that order.
Json artifact_field_schema(std::string_view description);

// The input's `artifact` string; BadInput for the action with "missing
// string field `artifact`" when it is absent or no string.
[[nodiscard]] std::expected<std::string, ToolError> input_artifact_field(std::string_view action, const Json& input);

// The artifact's stored bytes (its blob, checked against its address, with
// no size limit); ArtifactNotFound "<id>: <the store's error>" otherwise.
[[nodiscard]] std::expected<std::string, ToolError> artifact_bytes(const runtime::CallContext& context,
                                                                   std::string_view id);

}  // namespace qiv::tools
