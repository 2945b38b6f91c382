/*
 * Answers the window's calls by reading their parameters and handing the work to the extension
 * table, the frame probe or the client chats. A refusal inside QIV_TRY ends the call with that
 * error.
 */
#include "qiv/ui/dispatch/window_calls.hpp"

#include "qiv/core/error.hpp"
#include "qiv/core/records/uuid.hpp"
#include "qiv/ui/chat/client_chat.hpp"
#include "qiv/ui/dispatch/frame_probe.hpp"
#include "qiv/ui/host/call_reads.hpp"
#include "qiv/ui/host/params.hpp"
#include "qiv/ui/resources/extension_arm.hpp"
#include "qiv/ui/resources/extensions.hpp"
#include "qiv/ui/resources/services.hpp"

namespace qiv::ui {

CallResult ext_call(const CallContext& call, const Json& params, std::stop_token stop) {
  const Params p(params);
  const auto* handler =
      QIV_TRY(extension_handler(resource_services(call).extensions.get(), p.text("name"), ExtensionScope::window));
  // The context is made with an empty project, since a window handler belongs to none.
  return handler->call(extension_context(call, ""), p.value("params"), std::move(stop));
}

CallResult frame_check_call(const CallContext&, const Json& params, std::stop_token stop) {
  return frame_probe(Params(params).text("url"), FrameProbeConfig{}, std::move(stop));
}

CallResult window_new_session_call(const ChatCallServices& services, Host& host, const Json& params,
                                   const std::string&, std::stop_token stop) {
  std::string project = Params(params).text("project");
  if (project.empty()) project = QIV_TRY(chat_project(host)).id;
  // The fresh uuid makes each call a request of its own, so two calls give two chats.
  return open_client_chat(host, {std::string(kWindowClient), std::move(project), new_uuid_v4(), std::nullopt},
                          services.model_rows, std::move(stop));
}

}  // namespace qiv::ui
