// The texts a command-line tool gets as a model: the system prompt (the host
// owns the tools; answer with one structured reply) and the conversation,
// as a tagged transcript or, in a kept conversation, only what is new.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qiv/model/accounts.hpp"
#include "qiv/model/client.hpp"

namespace qiv::model::cli {

// Sent once when a model gave up because it tried to call host tools itself.
extern const std::string_view kHostToolsRepairText;

// What a later turn of a kept conversation adds.
struct ConversationDelta {
  std::vector<ToolDef> tools;                      // new or changed definitions
  std::vector<ChatMessage> messages;               // added since the last turn
  std::optional<std::string> instructions;         // when they changed
  std::optional<std::vector<std::string>> tool_names;  // all tools now, when the list changed
};

std::string cli_system_prompt(CliTool tool, std::string_view instructions, const std::vector<ToolDef>& tools,
                              bool kept_conversation);
std::string cli_tool_entry(CliTool tool, const ToolDef& def);
std::string cli_message_block(const ChatMessage& message);
std::string cli_transcript(Messages messages);
std::string cli_host_update(CliTool tool, const ConversationDelta& delta);
std::string cli_new_messages(CliTool tool, const ConversationDelta& delta);
// The pictures of the messages, in message order.
std::vector<MessagePicture> message_pictures(Messages messages);
// Both runs' tokens; measured only when both were.
Usage usage_sum(const Usage& a, const Usage& b);

// The <new_messages> block that asks the model to answer again.
std::string cli_repair_continuation();

}  // namespace qiv::model::cli
