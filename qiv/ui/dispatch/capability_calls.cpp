/*
 * Answers the host calls behind the Capabilities view by handing them to the interact and connect
 * layers and turning what comes back into JSON or an error. The stores and the tool namespaces
 * come from ChatCallServices, while the current chat, the background tasks and the Computer come
 * from CallContext. Nothing is kept between calls, so the rows are worked out afresh on each
 * request.
 */
#include "qiv/ui/dispatch/capability_calls.hpp"

#include <fmt/format.h>

#include "qiv/computer/state.hpp"
#include "qiv/connect/connections/disconnect.hpp"
#include "qiv/core/text.hpp"
#include "qiv/interact/interaction/capabilities.hpp"
#include "qiv/ui/host/computer_use.hpp"
#include "qiv/ui/host/host_parts.hpp"
#include "qiv/ui/host/params.hpp"

namespace qiv::ui {

CallResult capabilities_call(const ChatCallServices& services, const CallContext& call, const Json&, const std::string&,
                             std::stop_token) {
  // Without a current chat the project is the empty string, and the namespaces are still asked for
  // with it.
  const auto chat = call.chats.current();
  const std::string project = chat ? chat->view().project : std::string();
  const auto namespaces = services.tool_namespaces ? services.tool_namespaces(project) : std::vector<std::string>{};
  Json out = Json::array();
  ComputerUse* const computer = call.computer_use;
  // `view` is a copy, so the changes below affect this answer alone.
  for (auto view : interact::capabilities_view(services.connections.get(), namespaces, services.plugins.get())) {
    // The Computer's row is the one the person switches, where there is a Computer.
    if (view.row.id == "computer" && computer) {
      view.can_switch = true;
      if (!computer->state()->on()) view.row.state = connect::CapabilityState::off;
    }
    out.push_back(connect::capability_view_json(view));
  }
  return out;
}

CallResult capability_connect_call(const ChatCallServices& services, const CallContext& call, const Json& params,
                                   const std::string&, std::stop_token) {
  // Returns the address at once while the rest runs on a spawned task. The lambda holds `call` by
  // reference, so it may be used only until this function returns.
  auto url = interact::capability_connect_start(
      Params(params).text("id"), services.connections,
      [&call](std::string name, ThreadBody body) { return call.tasks.spawn(std::move(name), std::move(body)); });
  if (!url) return std::unexpected(url.error());
  return Json{{"url", *url}};
}

CallResult capability_disconnect_call(const ChatCallServices& services, const CallContext&, const Json& params,
                                      const std::string&, std::stop_token stop) {
  auto gone = connect::capability_disconnect_run(Params(params).text("id"), services.connections, std::move(stop));
  // Of its own kind, with its message alone, as the page has always shown it.
  if (!gone) return std::unexpected(ui_error_message(std::move(gone).error()));
  return connect::disconnected_json(*gone);
}

CallResult capability_turn_call(const ChatCallServices&, const CallContext& call, const Json& params,
                                const std::string&, std::stop_token) {
  const Params p(params);
  // The Computer is the chat's runtime's to switch, wherever the chat runs.
  // Eight bytes that lower to "computer" are its name in ASCII letters only.
  const std::string id = p.text("id");
  // "COMPUTER" matches, but " computer " is ten bytes and goes on to computer_switch, which
  // refuses it. This test precedes the one for `on`, so a held chat gets this error even when `on`
  // is missing.
  if (id.size() == 8 && to_lower_full(id) == "computer" && call.held.current()) {
    return std::unexpected(std::string("Computer belongs to the chat's runtime; this chat is running elsewhere"));
  }
  // Only a JSON boolean will do: the string "yes" is refused before anything is switched.
  const Json* on = p.find("on");
  if (on == nullptr || !on->is_boolean()) return std::unexpected(std::string("capability_turn needs `on`"));
  if (auto turned = computer_switch(call.computer_use, id, on->get<bool>()); !turned) return std::unexpected(turned.error());
  return Json::object();
}

}  // namespace qiv::ui
