/*
 * Pins the exact text that the prompt builders give for the two command-line tools, without
 * running either tool. Long fixed texts are checked by length or offset, composed ones by whole
 * strings or by how they end. Blank lines and trailing newlines are part of the comparison, so a
 * change of wording or spacing in the builders needs a matching change here.
 */
#include "qiv/model/cli/prompts.hpp"

#include <gtest/gtest.h>

namespace qiv::model::cli {
namespace {

// The outer blanks and the three dots are there to be trimmed: the system prompt keeps "Reads a
// file...", while the claude entry ends in a single dot.
const ToolDef kRead{"read", "  Reads a file... ", Json{{"type", "object"}}};

TEST(CliPrompts, FixedTextsHaveTheirLengths) {
  EXPECT_EQ(kHostToolsRepairText.size(), 191u);
  const auto claude = cli_system_prompt(CliTool::claude, "", {}, false);
  const auto codex = cli_system_prompt(CliTool::codex, "", {}, false);
  // The offset equals the length of the text before the phrase, so it pins each tool's own opening
  // without quoting it.
  EXPECT_EQ(claude.find("Answer every turn"), 392u);
  EXPECT_EQ(codex.find("Answer every turn"), 697u);
}

TEST(CliPrompts, SystemPromptPieces) {
  // Instructions of nothing but whitespace count as none, so their heading must be absent too.
  const auto none = cli_system_prompt(CliTool::claude, "  \n", {}, false);
  EXPECT_TRUE(none.ends_with("\nNo host tools are available in this turn. Use \"reply\".\n"));
  EXPECT_EQ(none.find("# Instructions"), std::string::npos);
  const auto kept = cli_system_prompt(CliTool::codex, " Be brief. ", {kRead}, true);
  EXPECT_NE(kept.find("arguments as a JSON object, as the reply schema shapes it)"), std::string::npos);
  EXPECT_NE(kept.find("\nThis conversation continues over several requests."), std::string::npos);
  EXPECT_TRUE(kept.ends_with("\n# Host tools\n\n## read\nReads a file...\nParameters (JSON Schema): {\"type\":\"object\"}\n"
                             "\n# Instructions from the application\n\nBe brief.\n"));
  EXPECT_EQ(cli_tool_entry(CliTool::claude, kRead), "- `read`: Reads a file. Arguments: {\"type\":\"object\"}\n");
}

TEST(CliPrompts, MessageBlocksAndTranscripts) {
  ChatMessage assistant = ChatMessage::with_text(ChatRole::assistant, "  ");
  assistant.tool_calls.push_back({"c1", "read", Json{{"p", 1}}});
  ChatMessage result = ChatMessage::with_text(ChatRole::tool, "done");
  // Null bytes are enough here, since the transcript mentions a picture but does not carry its
  // data.
  result.pictures.push_back({"image/png", nullptr});
  const std::vector<ChatMessage> messages = {ChatMessage::with_text(ChatRole::system, "s"),
                                             ChatMessage::with_text(ChatRole::user, "u"), assistant, result};
  EXPECT_EQ(cli_transcript(messages),
            "<transcript>\n<system>\ns\n</system>\n<user>\nu\n</user>\n<assistant>\n"
            "<tool_call id=\"c1\" name=\"read\">{\"p\":1}</tool_call>\n</assistant>\n"
            "<tool_result id=\"\" name=\"\">\ndone\n(its picture is attached to this message)\n</tool_result>\n"
            "</transcript>\nContinue as the assistant with one action.\n");
}

TEST(CliPrompts, HostUpdatesAndNewMessages) {
  ConversationDelta delta;
  // A list that is set but empty says that no tools are left, which differs from a list that is
  // not set.
  delta.tool_names = std::vector<std::string>{};
  delta.instructions = "  ";
  delta.messages.push_back(ChatMessage::with_text(ChatRole::user, "hi"));
  EXPECT_EQ(cli_new_messages(CliTool::claude, delta),
            "<host_update>\nNo host tools are available now. Use \"reply\".\n</host_update>\n"
            "<host_update>\nThe application's instructions changed. These replace the earlier ones:\n\n\n</host_update>\n"
            "<new_messages>\n<user>\nhi\n</user>\n</new_messages>\nContinue as the assistant with one action.\n");
  ConversationDelta named;
  named.tool_names = std::vector<std::string>{"read", "write"};
  // Both names are listed as available, but just the tools given here get an entry, so "write" has
  // none.
  named.tools = {kRead};
  EXPECT_EQ(cli_host_update(CliTool::claude, named),
            "<host_update>\nHost tools available now: read, write.\n- `read`: Reads a file. Arguments: "
            "{\"type\":\"object\"}\n</host_update>\n");
}

}  // namespace
}  // namespace qiv::model::cli
