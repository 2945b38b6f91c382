// What a paired device reads under /client/v1/: the home view, the chat
// list, one chat (an agent's conversation among them), an agent's
// conversations, the projects and the computers; and the new chat a device
// opens. Each view reads the host through its call interface, as the page
// does, and the store; it keeps nothing between requests and changes
// nothing, except the new chat.
//
//   auto home = client_home_view(host, stop);            // {sequence, attention, working, recent, mostRecentChat}
//   auto chats = client_chats_view(host, stop);          // {sequence, chats}
//   auto chat = client_chat_view(host, "agent:p1:scout", rows, stop);
//   auto projects = client_projects_view(host, stop);    // {sequence, projects}
//   auto computers = client_computers_view(host, stop);  // {here, computers}
//
// A view that fails fails whole: its route closes the connection without an
// answer, so a view's error texts never reach the device. Absent or
// mistyped members of the host's answers never fail a view; they fall back
// to fixed texts ("Working", "Project", "Computer", "Current model" ...).
#pragma once

#include <expected>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "qiv/core/json.hpp"
#include "qiv/orchestrate/records/task_record.hpp"
#include "qiv/ui/chat/client_chat.hpp"
#include "qiv/ui/devices/views/chat_entries.hpp"
#include "qiv/ui/host/call_context.hpp"
#include "qiv/ui/host/call_result.hpp"
#include "qiv/ui/resources/agent_conversations.hpp"

namespace qiv::ui {

class Host;

// ---- shared pieces ----

// The hello answer's `seq` as decimal text: "0" unless it is a
// non-negative integer.
std::string hello_sequence(const Json& hello);

// "Waiting to start", "Working", "Waiting", "Paused", the result (or
// "Done"), the error (or "Could not finish"), "Stopped".
std::string task_state_label(const orchestrate::TaskRecord& task);

// A question of this runtime (no `runtime`) about one of the conversation's
// tasks, asked by the agent in its project.
bool conversation_question_test(const Json& item, std::string_view project, std::string_view agent,
                                const std::set<std::string, std::less<>>& tasks);
// A question of this runtime asked in the chat.
bool chat_question_test(const Json& item, std::string_view chat);

// Stable, by the instant `updatedAt` names, newest first; chats without one
// (or with a text that names none) come last.
void home_chats_by_update(std::vector<Json>& chats);

// {name, state, projectTerminal, unavailableReason} of one place of the
// host's `places` answer.
Json place_computer_row(const Json& place);

// The Models view's rows as choice groups, every row in row order: a row's
// model options (else its model names), each model id "provider:model" and
// its efforts as options.
std::vector<ModelGroup> model_choice_groups(const Json& rows);

// {selection?, display, canSelect}.
Json conversation_model_json(const std::optional<ModelSelection>& selection, std::string display, bool can_select);

// ---- views ----

// Every chat, newest first: the ordinary chats (not those of an agent's
// context nor those an execution manages), each agent's main conversation
// and its other conversations (terminated agents have none).
[[nodiscard]] std::expected<std::vector<Json>, UiError> client_chat_list(Host& host, std::stop_token stop);

[[nodiscard]] CallResult client_chats_view(Host& host, std::stop_token stop);
[[nodiscard]] CallResult client_home_view(Host& host, std::stop_token stop);

// One chat by the id the device asked for, as it stands: an agent's
// conversation ("agent:<project>:<name>", or one of its conversations' ids)
// is answered by the agent's view; any other id must name a stored chat
// ("that chat no longer exists").
[[nodiscard]] CallResult client_chat_view(Host& host, std::string_view chat_id, const ModelRowsSource& rows,
                                          std::stop_token stop);

// The agent's conversation (none: its main one) as a transcript of its tasks.
[[nodiscard]] CallResult client_agent_conversation_view(Host& host, const AgentEntry& agent,
                                                        const std::optional<std::string>& thread,
                                                        const ModelRowsSource& rows, std::stop_token stop);

// The conversations of the live agent `name` of the project; none when the
// project has no such agent or it is terminated.
[[nodiscard]] std::expected<std::optional<Json>, UiError> client_agent_conversations(
    const CallContext& call, std::string_view project, std::string_view name);

[[nodiscard]] CallResult client_projects_view(Host& host, std::stop_token stop);
[[nodiscard]] CallResult client_computers_view(Host& host, std::stop_token stop);

// ---- new chat ----

enum class NewChatFailure { conflict, model_unavailable, other };
struct NewChatError {
  NewChatFailure kind = NewChatFailure::other;
  std::string cause;
};

// The chat the device's request opens (or opened before, for the same
// device and request id), as a chat entry.
[[nodiscard]] std::expected<Json, NewChatError> client_new_chat(Host& host, std::string_view owner_key,
                                                                const std::string& project, const std::string& request,
                                                                const std::optional<ModelSelection>& model,
                                                                const ModelRowsSource& rows, std::stop_token stop);

}  // namespace qiv::ui
