/*
 * Builds the one-field input schema, pulls that field out of a call's JSON, and reads the bytes
 * stored under an id. Failures come back as a ToolError in the expected, so a caller reads the
 * field first and passes its string on as the id.
 */
#include "qiv/tools/artifact_input.hpp"

namespace qiv::tools {

Json artifact_field_schema(std::string_view description) {
  Json field = Json::object();
  field["type"] = "string";
  field["description"] = std::string(description);
  Json schema = Json::object();
  schema["type"] = "object";
  schema["required"] = Json::array({"artifact"});
  schema["properties"] = Json::object({{"artifact", std::move(field)}});
  return schema;
}

std::expected<std::string, ToolError> input_artifact_field(std::string_view action, const Json& input) {
  if (input.is_object()) {
    if (auto it = input.find("artifact"); it != input.end() && it->is_string()) return it->get<std::string>();
  }
  return std::unexpected(ToolError::bad_input(std::string(action), "missing string field `artifact`"));
}

std::expected<std::string, ToolError> artifact_bytes(const runtime::CallContext& context, std::string_view id) {
  // The context may carry no blob store, so this is tested before it is dereferenced.
  if (!context.blobs) return std::unexpected(ToolError::artifact_not_found(std::string(id) + ": this store has no blob folder"));
  auto bytes = context.blobs->read(id);
  if (!bytes) return std::unexpected(ToolError::artifact_not_found(std::string(id) + ": " + bytes.error().full_text()));
  return std::move(*bytes);
}

}  // namespace qiv::tools
