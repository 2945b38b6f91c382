// The host calls about chats: the arms of the chat calls (the `chat_` and
// `project_resource` rows of the host's method table, qiv/ui/dispatch) and
// of the workspace methods that act on the current chat.
//
// A chat call's arm takes the services below and the chat the call's
// `session` param names; `models` shares the arm of `chat_models`.
#pragma once

#include <expected>
#include <functional>
#include <stop_token>
#include <string>
#include <string_view>

#include "qiv/core/json.hpp"
#include "qiv/ui/chat/conversation_page.hpp"
#include "qiv/ui/host/call_context.hpp"
#include "qiv/ui/host/host.hpp"

namespace qiv::connect {
class ApiKeyStore;
class ConnectionStore;
class ModelAccountStore;
}  // namespace qiv::connect

namespace qiv::acp {
class AgentProgramTable;
}

namespace qiv::runtime {
class PluginRegistry;
}  // namespace qiv::runtime

namespace qiv::model {
struct ProviderRowsContext;
}  // namespace qiv::model

namespace qiv::ui {

// The Models view's rows of the model back ends this runtime offers, built
// anew at every call: from the process's own environment, keys and tools,
// or from `rows`.
std::function<std::expected<Json, UiError>(std::stop_token)> offered_model_rows();
std::function<std::expected<Json, UiError>(std::stop_token)> offered_model_rows(model::ProviderRowsContext rows);

// What the chat calls take from parts built elsewhere, or in tests.
struct ChatCallServices {
  TranscriptEntries transcript_entries;  // `chat_read`'s transcript (none: full_transcript_rows)
  // The rows of the model back ends this runtime offers, as the Models view
  // shows them (`chat_models` and `models`).
  std::function<std::expected<Json, UiError>(std::stop_token)> model_rows = offered_model_rows();
  // Test hook: runs in `chat_read` between reading the running turn and
  // reading the transcript.
  std::function<void()> before_transcript;
  // The saved API keys (none: this runtime keeps no keys) and the saved
  // model accounts (none: this computer cannot save accounts).
  std::shared_ptr<connect::ApiKeyStore> api_keys;
  std::shared_ptr<connect::ModelAccountStore> model_accounts;
  // The agent programs this runtime offers (none: `worker_offers` answers
  // [] and `worker_setup` "this runtime offers no agent programs").
  std::shared_ptr<const acp::AgentProgramTable> workers;
  // The connected accounts (none: "this app connects no accounts"), the
  // tool namespaces at hand in a project (interact::namespaces_at_hand) and
  // the servers the person added (none: no rows of their own).
  std::shared_ptr<connect::ConnectionStore> connections;
  std::function<std::vector<std::string>(std::string_view project)> tool_namespaces;
  std::shared_ptr<runtime::PluginRegistry> plugins;
};

// A chat call's arm takes the call's context; the few that reach more of
// the host than a context holds take the host.
using ChatArm = CallResult (*)(const ChatCallServices&, const CallContext&, const Json& params,
                               const std::string& session, std::stop_token);
using HostChatArm = CallResult (*)(const ChatCallServices&, Host&, const Json& params, const std::string& session,
                                   std::stop_token);

// The chat calls, by the name of their row without the `chat_` (the
// resource calls, qiv/ui/resources/resource_calls.hpp, keep their `_arm`
// names).
[[nodiscard]] CallResult chat_send(const ChatCallServices&, Host&, const Json&, const std::string& session, std::stop_token);
[[nodiscard]] CallResult chat_steer(const ChatCallServices&, const CallContext&, const Json&,
                                    const std::string& session, std::stop_token);
[[nodiscard]] CallResult chat_cancel(const ChatCallServices&, const CallContext&, const Json&,
                                     const std::string& session, std::stop_token);
[[nodiscard]] CallResult chat_approve(const ChatCallServices&, const CallContext&, const Json&,
                                      const std::string& session, std::stop_token);
[[nodiscard]] CallResult chat_rename(const ChatCallServices&, Host&, const Json&, const std::string& session, std::stop_token);
[[nodiscard]] CallResult chat_execution_mode(const ChatCallServices&, Host&, const Json&, const std::string& session,
                               std::stop_token);
[[nodiscard]] CallResult chat_model(const ChatCallServices&, Host&, const Json&, const std::string& session, std::stop_token);
[[nodiscard]] CallResult chat_context(const ChatCallServices&, const CallContext&, const Json&,
                                      const std::string& session, std::stop_token);
[[nodiscard]] CallResult chat_new(const ChatCallServices&, Host&, const Json&, const std::string& session, std::stop_token);
[[nodiscard]] CallResult chat_read(const ChatCallServices&, const CallContext&, const Json&, const std::string& session,
                                   std::stop_token);
[[nodiscard]] CallResult chat_trace(const ChatCallServices&, const CallContext&, const Json&,
                                    const std::string& session, std::stop_token);
[[nodiscard]] CallResult chat_subscription_usage(const ChatCallServices&, const CallContext&, const Json&,
                                                 const std::string& session, std::stop_token);
// Checks and saves an API key given in a chat.
[[nodiscard]] CallResult chat_key(const ChatCallServices&, const CallContext&, const Json&, const std::string& session,
                                  std::stop_token);
// The rows of the model back ends (`chat_models` and `models`).
[[nodiscard]] CallResult chat_models(const ChatCallServices&, const CallContext&, const Json&,
                                     const std::string& session, std::stop_token);

// Workspace methods on the current chat (or, for steer and cancel, the chat
// a non-empty `session` names when it is open here).
[[nodiscard]] CallResult workspace_send(Host& host, const Json& params, std::stop_token stop);
[[nodiscard]] CallResult workspace_steer(const CallContext& call, const Json& params, std::stop_token stop);
[[nodiscard]] CallResult workspace_cancel(const CallContext& call, const Json& params, std::stop_token stop);
[[nodiscard]] CallResult workspace_approve(const CallContext& call, const Json& params, std::stop_token stop);
// `approve` with a text id: a waiting question of an automation run (found
// through the question index; it takes a one-time answer or a refusal, and
// the same answer again changes nothing) or of a task of an open project.
// Who may answer is project_answerer_check's, `person` saying whether the
// caller is the person's own page or window (or a computer paired here as
// one, which carries its person's answer).
[[nodiscard]] std::expected<void, UiError> answer_waiting_question(const CallContext& call, std::string_view id,
                                                                   runtime::ApprovalDecision decision, bool person);
[[nodiscard]] CallResult workspace_execution_mode(const CallContext& call, const Json& params, std::stop_token stop);
// `context`: the current chat's context view.
[[nodiscard]] CallResult workspace_context(Host& host, const Json& params, std::stop_token stop);
// `trace` {index}: the current chat's turn trace, null when there is none.
[[nodiscard]] CallResult workspace_trace(const CallContext& call, const Json& params, std::stop_token stop);
// `call` {index, n}: call n of that trace {call, invocation, entries}.
[[nodiscard]] CallResult workspace_call(const CallContext& context, const Json& params, std::stop_token stop);

}  // namespace qiv::ui
