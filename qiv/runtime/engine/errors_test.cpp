/*
 * Checks the two printed forms of a ToolError, the sentence from text() and the constructor-like
 * form from debug(), over a table of errors built by its factory functions.
 */
#include "qiv/runtime/engine/errors.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qiv::runtime {
namespace {

TEST(ToolErrorTest, TextAndDebugForms) {
  struct Case {
    ToolError error;
    std::string text;
    std::string debug;
  };
  // The rows take in the awkward values: an empty detail leaves the text ending in a colon and a
  // space, a negative exit code keeps its sign, and a double quote inside the message stays plain
  // in text() but gets a backslash in debug().
  const std::vector<Case> cases = {
      {ToolError::unknown_action("x.y"), "unknown action: x.y", R"(UnknownAction("x.y"))"},
      {ToolError::bad_input("files.read", ""), "invalid input for `files.read`: ",
       R"(BadInput { action: "files.read", detail: "" })"},
      {ToolError::artifact_not_found("art:3f"), "artifact not found: art:3f", R"(ArtifactNotFound("art:3f"))"},
      {ToolError::tool_unavailable("git", "not installed"), "tool `git` unavailable: not installed",
       R"(ToolUnavailable { tool: "git", detail: "not installed" })"},
      {ToolError::tool_failed("git", -1, ""), "tool `git` failed (exit -1): ",
       R"(ToolFailed { tool: "git", code: -1, stderr: "" })"},
      {ToolError::parse("bad \"x\""), "parse error: bad \"x\"", R"(Parse("bad \"x\""))"},
      {ToolError::tool("boom"), "tool error: boom", R"(Tool("boom"))"},
      {ToolError::io("denied"), "io: denied", R"(Io("denied"))"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(c.error.text(), c.text);
    EXPECT_EQ(c.error.debug(), c.debug);
  }
}

}  // namespace
}  // namespace qiv::runtime
