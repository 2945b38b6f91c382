// RuntimeError: the one error of the runtime's conversation sessions, the
// turn harness and the tool layer. Its text is what a person, the page or a
// model finally reads when a turn or a tool call fails, and what the log
// writes.
//
// Fifteen kinds, each with a fixed text (lower case, no final full stop;
// carried texts are written unchanged):
//   NotAllowed            the carried text
//   MemoryChanged         "project memory changed while waiting for the model; continue to use the current correction"
//   UnknownAction         "unknown action: <name>"
//   ProjectNotFound       "project not found: <project>"
//   ProjectScopeMismatch  "the tool view belongs to a different project"
//   ArtifactNotFound      "artifact not found: <id>"
//   Io                    "io: <the input/output error's text>"
//   Store                 "store: <the store error's text>"
//   Adapter               "adapter: <the tool error's text>"
//   Provider              "provider: <text>"
//   OutOfCredit           the message alone (the provider is kept, not shown)
//   Json                  "json: <the JSON reader's or writer's text>"
//   UnusableReply         "the model's reply could not be used: <detail>" (provider not shown)
//   Plugin                the carried text
//   StaleExecutionMode    "the execution mode changed in another window"
//
// The store's error lives in a higher module; it comes in through
// from_store, which takes any qiv::Error-like value and keeps its full text.
// A tool's error (tool_error.hpp) is kept whole by the Adapter kind.
#pragma once

#include <concepts>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "qiv/core/record.hpp"
#include "qiv/core/records/tool_error.hpp"

namespace qiv {

enum class RuntimeErrorKind {
  NotAllowed,
  MemoryChanged,
  UnknownAction,
  ProjectNotFound,
  ProjectScopeMismatch,
  ArtifactNotFound,
  Io,
  Store,
  Adapter,
  Provider,
  OutOfCredit,
  Json,
  UnusableReply,
  Plugin,
  StaleExecutionMode,
};

struct RuntimeError {
  RuntimeErrorKind kind = RuntimeErrorKind::NotAllowed;
  // What the kind carries: the text, action name, project, artifact id, the
  // underlying error's text, OutOfCredit's message or UnusableReply's
  // detail. Empty for the kinds that carry nothing.
  std::string detail;
  std::string provider;  // OutOfCredit and UnusableReply only
  // Adapter only: the tool's error whole, so its kind and fields survive.
  std::optional<ToolError> tool;

  static RuntimeError not_allowed(std::string text);
  static RuntimeError memory_changed();
  static RuntimeError unknown_action(std::string name);
  static RuntimeError project_not_found(std::string project);
  static RuntimeError project_scope_mismatch();
  static RuntimeError artifact_not_found(std::string id);
  static RuntimeError io(std::string text);
  static RuntimeError store(std::string text);
  static RuntimeError adapter(ToolError error);
  static RuntimeError from_provider(std::string text);
  static RuntimeError out_of_credit(std::string provider, std::string message);
  static RuntimeError json(std::string text);
  static RuntimeError from_json(const rec::ReadError& e) { return json(e.message); }
  static RuntimeError from_json(const rec::WriteError& e) { return json(e.message); }
  static RuntimeError unusable_reply(std::string provider, std::string detail);
  static RuntimeError plugin(std::string text);
  static RuntimeError stale_execution_mode();

  template <typename E>
    requires requires(const E& e) {
      { e.full_text() } -> std::convertible_to<std::string>;
    }
  static RuntimeError from_store(const E& e) {
    return store(e.full_text());
  }
  static RuntimeError from_tool(const ToolError& e) { return adapter(e); }

  // The text of the table above.
  std::string message() const;

  friend bool operator==(const RuntimeError&, const RuntimeError&) = default;
};

// Appends the error's text to the sink.
void session_error_text(const RuntimeError& error, std::string& sink);

// What a person is shown of an unusable reply: one sentence, without the
// reply's detail, which is the model's and means nothing to them.
inline constexpr std::string_view kUnusableReplyPersonText = "The model's reply could not be used.";

// An error's text as kept (a task's `error`) as a person is shown it: an
// unusable reply's text becomes kUnusableReplyPersonText, any other is as it is.
std::string person_error_text_of(std::string_view error);

// The kind's name: "NotAllowed", …, "StaleExecutionMode".
std::string_view runtime_error_kind_name(RuntimeErrorKind kind);

// The debugging form: the kind's name with what it carries, for example
// UnknownAction("files.raed") or OutOfCredit { provider: "p", message: "m" }.
std::string runtime_error_debug(const RuntimeError& error);

}  // namespace qiv
