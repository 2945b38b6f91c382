/*
 * Renders a ToolError in two forms from the same fields: a plain line for people and models, and a
 * log form led by the kind's name. What first and second mean depends on the kind, so both
 * switches must read them the way the header's factories fill them. The plain line inserts the
 * fields raw, while the cases of the log form pass strings through the JSON string writer.
 */
#include "qiv/core/records/tool_error.hpp"

#include "qiv/core/json.hpp"

namespace qiv {
namespace {

std::string debug_quote(std::string_view text) {
  std::string out;
  append_json_string(out, text);
  return out;
}

std::string one(std::string_view name, std::string_view field) {
  return std::string(name) + "(" + debug_quote(field) + ")";
}

// Only the values are quoted; name and keys go in as given, so a detail of "no path" shows as
// detail: "no path".
std::string two(std::string_view name, std::string_view k1, std::string_view v1, std::string_view k2,
                 std::string_view v2) {
  return std::string(name) + " { " + std::string(k1) + ": " + debug_quote(v1) + ", " + std::string(k2) + ": " +
         debug_quote(v2) + " }";
}

}  // namespace

std::string ToolError::text() const {
  switch (kind) {
    case ToolErrorKind::UnknownAction: return "unknown action: " + first;
    case ToolErrorKind::BadInput: return "invalid input for `" + first + "`: " + second;
    case ToolErrorKind::ArtifactNotFound: return "artifact not found: " + first;
    case ToolErrorKind::ToolUnavailable: return "tool `" + first + "` unavailable: " + second;
    case ToolErrorKind::ToolFailed:
      return "tool `" + first + "` failed (exit " + std::to_string(code) + "): " + second;
    case ToolErrorKind::Parse: return "parse error: " + first;
    case ToolErrorKind::Tool: return "tool error: " + first;
    case ToolErrorKind::Io: return "io: " + first;
    case ToolErrorKind::Json: return "json: " + first;
  }
  // Reached only when kind holds a value outside the enumerators, since each named case returns.
  return first;
}

std::string ToolError::debug() const {
  switch (kind) {
    case ToolErrorKind::UnknownAction: return one("UnknownAction", first);
    case ToolErrorKind::BadInput: return two("BadInput", "action", first, "detail", second);
    case ToolErrorKind::ArtifactNotFound: return one("ArtifactNotFound", first);
    case ToolErrorKind::ToolUnavailable: return two("ToolUnavailable", "tool", first, "detail", second);
    case ToolErrorKind::ToolFailed:
      return "ToolFailed { tool: " + debug_quote(first) + ", code: " + std::to_string(code) + ", stderr: " +
             debug_quote(second) + " }";
    case ToolErrorKind::Parse: return one("Parse", first);
    case ToolErrorKind::Tool: return one("Tool", first);
    case ToolErrorKind::Io: return one("Io", first);
    case ToolErrorKind::Json: return one("Json", first);
  }
  return first;
}

}  // namespace qiv
