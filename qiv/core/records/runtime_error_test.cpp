/*
 * Pins the exact wording of runtime errors, in the text for readers and in the debugging form. A
 * table holds at least one error of every kind, built by its factory, and checks three renderings
 * of it against literal strings. A second test goes through the converting factories and checks
 * that the wrapped error's text survives, and for a tool error its kind too. The errors are plain
 * values, so no case depends on another.
 */
#include "qiv/core/records/runtime_error.hpp"

#include <gtest/gtest.h>

#include "qiv/core/error.hpp"

namespace qiv {
namespace {

TEST(RuntimeErrorText, EveryKind) {
  struct Case {
    RuntimeError error;
    std::string_view text;
    std::string_view debug;
  };
  // Adapter and UnusableReply come twice, the second time with an empty stderr or detail: the
  // separator then stays, so the text ends in a colon and a space. A new kind needs its own row
  // here, as nothing else in the loop notices one that is absent.
  const Case cases[] = {
      {RuntimeError::not_allowed("Not in plan mode."), "Not in plan mode.", R"(NotAllowed("Not in plan mode."))"},
      {RuntimeError::memory_changed(),
       "project memory changed while waiting for the model; continue to use the current correction", "MemoryChanged"},
      {RuntimeError::unknown_action("files.raed"), "unknown action: files.raed", R"(UnknownAction("files.raed"))"},
      {RuntimeError::project_not_found("Alpha"), "project not found: Alpha", R"(ProjectNotFound("Alpha"))"},
      {RuntimeError::project_scope_mismatch(), "the tool view belongs to a different project", "ProjectScopeMismatch"},
      {RuntimeError::artifact_not_found("abc"), "artifact not found: abc", R"(ArtifactNotFound("abc"))"},
      {RuntimeError::io("the result's destination conversation is unavailable"),
       "io: the result's destination conversation is unavailable",
       R"(Io("the result's destination conversation is unavailable"))"},
      {RuntimeError::store("sqlite: disk I/O error"), "store: sqlite: disk I/O error",
       R"(Store("sqlite: disk I/O error"))"},
      {RuntimeError::adapter(ToolError::tool_unavailable("git", "not installed")),
       "adapter: tool `git` unavailable: not installed",
       R"(Adapter(ToolUnavailable { tool: "git", detail: "not installed" }))"},
      {RuntimeError::adapter(ToolError::tool_failed("make", -1, "")), "adapter: tool `make` failed (exit -1): ",
       R"(Adapter(ToolFailed { tool: "make", code: -1, stderr: "" }))"},
      {RuntimeError::from_provider("rate limited"), "provider: rate limited", R"(Provider("rate limited"))"},
      {RuntimeError::out_of_credit("cloud", "Add credit to continue."), "Add credit to continue.",
       R"(OutOfCredit { provider: "cloud", message: "Add credit to continue." })"},
      {RuntimeError::json("missing field `id`"), "json: missing field `id`", R"(Json("missing field `id`"))"},
      {RuntimeError::unusable_reply("ollama", "empty reply"), "the model's reply could not be used: empty reply",
       R"(UnusableReply { provider: "ollama", detail: "empty reply" })"},
      {RuntimeError::unusable_reply("ollama", ""), "the model's reply could not be used: ",
       R"(UnusableReply { provider: "ollama", detail: "" })"},
      {RuntimeError::plugin("Plugin crashed"), "Plugin crashed", R"(Plugin("Plugin crashed"))"},
      {RuntimeError::stale_execution_mode(), "the execution mode changed in another window", "StaleExecutionMode"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.message(), c.text);
    // The sink starts out non-empty, so a session_error_text that assigned instead of appending
    // would lose the "> " and fail.
    std::string sink = "> ";
    session_error_text(c.error, sink);
    EXPECT_EQ(sink, "> " + std::string(c.text));
    EXPECT_EQ(runtime_error_debug(c.error), c.debug);
  }
}

TEST(RuntimeErrorText, ConversionsKeepTheUnderlyingText) {
  enum class StoreKind { Sqlite };
  // A local enum is enough for the kind, since from_store asks only for a full_text() that
  // converts to a string. That text is "sqlite: locked" with ": busy" after it, and message() puts
  // "store: " in front.
  const Error<StoreKind> store_error = Error<StoreKind>(StoreKind::Sqlite, "sqlite: locked").because("busy");
  const auto from_store = RuntimeError::from_store(store_error);
  EXPECT_EQ(from_store.kind, RuntimeErrorKind::Store);
  EXPECT_EQ(from_store.message(), "store: sqlite: locked: busy");

  const auto from_tool = RuntimeError::from_tool(ToolError::bad_input("files.read", "`path` is required"));
  EXPECT_EQ(from_tool.message(), "adapter: invalid input for `files.read`: `path` is required");
  // Stops the test here when the optional is empty, as the next line dereferences it.
  ASSERT_TRUE(from_tool.tool);
  EXPECT_EQ(from_tool.tool->kind, ToolErrorKind::BadInput);  // the kind survives

  EXPECT_EQ(RuntimeError::from_json(rec::ReadError{"missing field `id`"}).message(), "json: missing field `id`");
}

}  // namespace
}  // namespace qiv
