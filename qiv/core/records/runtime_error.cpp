#include "qiv/core/records/runtime_error.hpp"

#include <array>
#include <cstddef>

namespace qiv {

namespace {

constexpr std::string_view kUnusableReplyText = "the model's reply could not be used";

RuntimeError with(RuntimeErrorKind kind, std::string detail = {}, std::string provider = {}) {
  RuntimeError e;
  e.kind = kind;
  e.detail = std::move(detail);
  e.provider = std::move(provider);
  return e;
}

constexpr std::array<std::string_view, 15> kKindNames = {
    "NotAllowed", "MemoryChanged", "UnknownAction", "ProjectNotFound", "ProjectScopeMismatch",
    "ArtifactNotFound", "Io", "Store", "Adapter", "Provider",
    "OutOfCredit", "Json", "UnusableReply", "Plugin", "StaleExecutionMode"};

std::string json_quoted(std::string_view text) {
  std::string out;
  append_json_string(out, text);
  return out;
}

}  // namespace

std::string person_error_text_of(std::string_view error) {
  if (error.starts_with(kUnusableReplyText)) return std::string(kUnusableReplyPersonText);
  return std::string(error);
}

RuntimeError RuntimeError::not_allowed(std::string text) { return with(RuntimeErrorKind::NotAllowed, std::move(text)); }
RuntimeError RuntimeError::memory_changed() { return with(RuntimeErrorKind::MemoryChanged); }
RuntimeError RuntimeError::unknown_action(std::string name) {
  return with(RuntimeErrorKind::UnknownAction, std::move(name));
}
RuntimeError RuntimeError::project_not_found(std::string project) {
  return with(RuntimeErrorKind::ProjectNotFound, std::move(project));
}
RuntimeError RuntimeError::project_scope_mismatch() { return with(RuntimeErrorKind::ProjectScopeMismatch); }
RuntimeError RuntimeError::artifact_not_found(std::string id) {
  return with(RuntimeErrorKind::ArtifactNotFound, std::move(id));
}
RuntimeError RuntimeError::io(std::string text) { return with(RuntimeErrorKind::Io, std::move(text)); }
RuntimeError RuntimeError::store(std::string text) { return with(RuntimeErrorKind::Store, std::move(text)); }
RuntimeError RuntimeError::adapter(ToolError error) {
  RuntimeError e = with(RuntimeErrorKind::Adapter, error.text());
  e.tool = std::move(error);
  return e;
}
RuntimeError RuntimeError::from_provider(std::string text) {
  return with(RuntimeErrorKind::Provider, std::move(text));
}
RuntimeError RuntimeError::out_of_credit(std::string provider, std::string message) {
  return with(RuntimeErrorKind::OutOfCredit, std::move(message), std::move(provider));
}
RuntimeError RuntimeError::json(std::string text) { return with(RuntimeErrorKind::Json, std::move(text)); }
RuntimeError RuntimeError::unusable_reply(std::string provider, std::string detail) {
  return with(RuntimeErrorKind::UnusableReply, std::move(detail), std::move(provider));
}
RuntimeError RuntimeError::plugin(std::string text) { return with(RuntimeErrorKind::Plugin, std::move(text)); }
RuntimeError RuntimeError::stale_execution_mode() { return with(RuntimeErrorKind::StaleExecutionMode); }

std::string RuntimeError::message() const {
  std::string out;
  session_error_text(*this, out);
  return out;
}

void session_error_text(const RuntimeError& error, std::string& sink) {
  switch (error.kind) {
    case RuntimeErrorKind::NotAllowed:
    case RuntimeErrorKind::OutOfCredit:
    case RuntimeErrorKind::Plugin:
      sink += error.detail;
      return;
    case RuntimeErrorKind::MemoryChanged:
      sink += "project memory changed while waiting for the model; continue to use the current correction";
      return;
    case RuntimeErrorKind::UnknownAction:
      sink += "unknown action: " + error.detail;
      return;
    case RuntimeErrorKind::ProjectNotFound:
      sink += "project not found: " + error.detail;
      return;
    case RuntimeErrorKind::ProjectScopeMismatch:
      sink += "the tool view belongs to a different project";
      return;
    case RuntimeErrorKind::ArtifactNotFound:
      sink += "artifact not found: " + error.detail;
      return;
    case RuntimeErrorKind::Io:
      sink += "io: " + error.detail;
      return;
    case RuntimeErrorKind::Store:
      sink += "store: " + error.detail;
      return;
    case RuntimeErrorKind::Adapter:
      sink += "adapter: " + error.detail;
      return;
    case RuntimeErrorKind::Provider:
      sink += "provider: " + error.detail;
      return;
    case RuntimeErrorKind::Json:
      sink += "json: " + error.detail;
      return;
    case RuntimeErrorKind::UnusableReply:
      sink += std::string(kUnusableReplyText) + ": " + error.detail;
      return;
    case RuntimeErrorKind::StaleExecutionMode:
      sink += "the execution mode changed in another window";
      return;
  }
}

std::string_view runtime_error_kind_name(RuntimeErrorKind kind) {
  return kKindNames.at(static_cast<std::size_t>(kind));
}

std::string runtime_error_debug(const RuntimeError& error) {
  const std::string name(runtime_error_kind_name(error.kind));
  switch (error.kind) {
    case RuntimeErrorKind::MemoryChanged:
    case RuntimeErrorKind::ProjectScopeMismatch:
    case RuntimeErrorKind::StaleExecutionMode:
      return name;
    case RuntimeErrorKind::OutOfCredit:
      return name + " { provider: " + json_quoted(error.provider) + ", message: " + json_quoted(error.detail) + " }";
    case RuntimeErrorKind::UnusableReply:
      return name + " { provider: " + json_quoted(error.provider) + ", detail: " + json_quoted(error.detail) + " }";
    case RuntimeErrorKind::Adapter:
      if (error.tool) return name + "(" + error.tool->debug() + ")";
      return name + "(" + json_quoted(error.detail) + ")";
    default:
      return name + "(" + json_quoted(error.detail) + ")";
  }
}

}  // namespace qiv
