// ToolError: what a tool adapter's call returns when the tool cannot do what
// was asked. The engine records it in the call's invocation (status failed,
// `error` = text()); it is a result of the call, not a failure of it. The
// engine's own failures are qiv::RuntimeError (qiv/core/records/
// runtime_error.hpp), whose Adapter kind carries a whole ToolError, kind and
// fields (RuntimeError::adapter).
//
// text() is the short lower-case line a person or model sees and the
// invocation keeps; debug() is the form for logs: the kind's name, then its
// fields ("ToolFailed { tool: \"git\", code: -1, stderr: \"\" }",
// "UnknownAction(\"x.y\")").
//
//   return std::unexpected(ToolError::bad_input("files.read", "`path` is required"));
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qiv {

enum class ToolErrorKind {
  UnknownAction,     // "unknown action: {action}"
  BadInput,          // "invalid input for `{action}`: {detail}"
  ArtifactNotFound,  // "artifact not found: {reference}"
  ToolUnavailable,   // "tool `{tool}` unavailable: {detail}"
  ToolFailed,        // "tool `{tool}` failed (exit {code}): {stderr}"
  Parse,             // "parse error: {text}"
  Tool,              // "tool error: {text}"
  Io,                // "io: {text}"
  Json,              // "json: {text}", the prefix of the engine error's Json kind
};

struct ToolError {
  ToolErrorKind kind = ToolErrorKind::Tool;
  std::string first;   // action, reference, tool or text
  std::string second;  // detail or stderr
  std::int32_t code = 0;

  static ToolError of(ToolErrorKind kind, std::string first, std::string second = {}, std::int32_t code = 0) {
    ToolError e;
    e.kind = kind;
    e.first = std::move(first);
    e.second = std::move(second);
    e.code = code;
    return e;
  }
  static ToolError unknown_action(std::string action) { return of(ToolErrorKind::UnknownAction, std::move(action)); }
  static ToolError bad_input(std::string action, std::string detail) {
    return of(ToolErrorKind::BadInput, std::move(action), std::move(detail));
  }
  static ToolError artifact_not_found(std::string reference) {
    return of(ToolErrorKind::ArtifactNotFound, std::move(reference));
  }
  static ToolError tool_unavailable(std::string tool, std::string detail) {
    return of(ToolErrorKind::ToolUnavailable, std::move(tool), std::move(detail));
  }
  static ToolError tool_failed(std::string tool, std::int32_t code, std::string stderr_text) {
    return of(ToolErrorKind::ToolFailed, std::move(tool), std::move(stderr_text), code);
  }
  static ToolError parse(std::string text) { return of(ToolErrorKind::Parse, std::move(text)); }
  static ToolError tool(std::string text) { return of(ToolErrorKind::Tool, std::move(text)); }
  static ToolError io(std::string text) { return of(ToolErrorKind::Io, std::move(text)); }
  static ToolError json(std::string text) { return of(ToolErrorKind::Json, std::move(text)); }

  std::string text() const;
  std::string full_text() const { return text(); }
  std::string debug() const;

  friend bool operator==(const ToolError&, const ToolError&) = default;
};

}  // namespace qiv
