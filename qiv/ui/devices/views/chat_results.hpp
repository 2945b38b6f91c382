// The results a chat lists to a paired device, and the reader its result
// download uses.
//
// A chat id is either an agent conversation key, "agent:" + project id + ":"
// + agent name (1 to 128 and 1 to 64 of A-Z a-z 0-9 "-" "." "_"), which
// stands for the agent's main conversation, or a stored conversation's id:
// one of an agent's (its `session`, or another conversation in the agent's
// own context) or an ordinary chat's.
//
//   auto results = QIV_TRY(agent_conversation_results(store, chat_id));   // at most 50, newest first
//   auto file = client_result_read(host, chat_id, result_id, 52'428'800);
//
// An agent's results are the artifacts its tasks in that conversation
// produced; an ordinary chat's, those produced by the invocations its turn
// traces name. Each carries the download path of the chat id it was listed
// for, so a thread's result downloads from that thread.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qiv/core/json.hpp"
#include "qiv/orchestrate/records/task_record.hpp"
#include "qiv/store/store.hpp"
#include "qiv/ui/devices/client_services.hpp"
#include "qiv/ui/error.hpp"
#include "qiv/ui/host/chat_call.hpp"
#include "qiv/ui/limits.hpp"
#include "qiv/ui/resources/agent_conversations.hpp"

namespace qiv::ui {

inline constexpr std::string_view kAgentUnavailable = "that agent conversation is unavailable";

struct AgentConversationKey {
  std::string project;
  std::string name;
};

// None for a text that does not begin "agent:"; "that agent conversation
// is unavailable" (not found) for one that does but breaks the key's rules.
[[nodiscard]] std::expected<std::optional<AgentConversationKey>, UiError> agent_conversation_key(
    std::string_view chat_id);

// The agent a chat id stands for; none for an ordinary chat; not found for
// an agent's id that names no agent.
[[nodiscard]] std::expected<std::optional<AgentEntry>, UiError> conversation_agent_entry(store::Store& store,
                                                                                         std::string_view chat_id);

// The agent's tasks in one conversation (none: its main one), by created_ms
// then id bytes. A task record that does not read, or of another project,
// fails the call.
[[nodiscard]] std::expected<std::vector<orchestrate::TaskRecord>, UiError> agent_conversation_tasks(
    store::Store& store, const AgentEntry& agent, const std::optional<std::string>& conversation);

struct ResultSummary {
  std::string id;
  std::string title;
  std::string project;
  std::string created_at;
  std::string kind;
  std::optional<std::uint64_t> byte_count;
  std::optional<std::string> preview_text;
  std::optional<std::string> download_path;
  Json to_json() const;  // id title project createdAt kind byteCount previewText downloadPath
};

[[nodiscard]] std::expected<std::vector<ResultSummary>, ResultReadError> agent_conversation_results(
    store::Store& store, std::string_view chat_id);

// "could not read results: ChatMissing" (or ResultMissing, TooLarge), or
// "could not read results: Store (cause)".
std::string results_read_error(const ResultReadError& error);

// The download's reader: the listed result's bytes, at most `limit`.
[[nodiscard]] std::expected<ResultFile, ResultReadError> client_result_read(const ChatCall& call,
                                                                            std::string_view chat,
                                                                            std::string_view result,
                                                                            std::uint64_t limit);

}  // namespace qiv::ui
