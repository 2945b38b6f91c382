// The host calls about chats: the `chat_` methods and the workspace methods
// that act on the current chat.
//
// `chat_call` answers the `chat_` names (the route of Host::call for names
// beginning with "chat_" or "project_resource"); a name of the chat table
// not built yet answers "`<name>` is not built yet", any other
// "unknown method `<name>`".
//
//   HostOptions options;
//   options.routes.chat = [services](Host& h, std::string_view m, const Json&
//   p, std::stop_token s) {
//     return chat_call_with(services, h, m, p, std::move(s));
//   };
#pragma once

#include <span>
#include <stop_token>
#include <string_view>

#include "qiv/core/json.hpp"
#include "qiv/ui/chat/conversation_page.hpp"
#include "qiv/ui/host/host.hpp"

namespace qiv::ui {

// What the chat calls take from parts built elsewhere, or in tests.
struct ChatCallServices {
  TranscriptEntries transcript_entries;  // `chat_read`'s transcript (none: full_transcript_rows)
  // The rows of the model back ends this runtime offers, as the Models view
  // shows them (`chat_models`, and `models` through the chat route); none:
  // "the model list is not built yet".
  std::function<std::expected<Json, std::string>(std::stop_token)> model_rows;
  // Test hook: runs in `chat_read` between reading the running turn and
  // reading the transcript.
  std::function<void()> before_transcript;
};

CallResult chat_call(Host& host, std::string_view method, const Json& params, std::stop_token stop);
CallResult chat_call_with(const ChatCallServices& services, Host& host, std::string_view method, const Json& params,
                          std::stop_token stop);

// The 28 names chat_call answers, in byte order.
std::span<const std::string_view> chat_method_names();

// Workspace methods on the current chat (or, for steer and cancel, the chat
// a non-empty `session` names when it is open here).
CallResult workspace_send(Host& host, const Json& params, std::stop_token stop);
CallResult workspace_steer(Host& host, const Json& params, std::stop_token stop);
CallResult workspace_cancel(Host& host, const Json& params, std::stop_token stop);
CallResult workspace_approve(Host& host, const Json& params, std::stop_token stop);
CallResult workspace_execution_mode(Host& host, const Json& params, std::stop_token stop);
// `trace` {index}: the current chat's turn trace, null when there is none.
CallResult workspace_trace(Host& host, const Json& params, std::stop_token stop);
// `call` {index, n}: call n of that trace {call, invocation, entries}.
CallResult workspace_call(Host& host, const Json& params, std::stop_token stop);

}  // namespace qiv::ui
