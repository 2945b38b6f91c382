#include "qiv/ui/dispatch/capability_calls.hpp"

#include <fmt/format.h>

#include "qiv/connect/connections/disconnect.hpp"
#include "qiv/interact/interaction/capabilities.hpp"
#include "qiv/ui/host/params.hpp"

namespace qiv::ui {

namespace {

CallResult no_connections() { return std::unexpected(std::string("this app connects no accounts")); }

}  // namespace

CallResult capabilities_call(const ChatCallServices& services, Host&, const Json&, const std::string&,
                             std::stop_token) {
  const auto namespaces = services.tool_namespaces ? services.tool_namespaces() : std::vector<std::string>{};
  const auto rows = services.connections ? connect::capability_rows(*services.connections, namespaces)
                                         : connect::catalog_capability_rows(connect::Catalog::builtin(), namespaces);
  Json out = Json::array();
  for (const auto& row : rows) out.push_back(connect::capability_view_json({.row = row, .added = false, .can_switch = false}));
  return out;
}

CallResult capability_connect_call(const ChatCallServices& services, Host& host, const Json& params,
                                   const std::string&, std::stop_token) {
  if (!services.connections) return no_connections();
  const std::string id = Params(params).text("id");
  const auto& store = services.connections;
  if (const auto* capability = store->catalog().find_capability(id)) {
    if (store->account_for_capability(*capability)) {
      return std::unexpected(fmt::format("{} is already connected", capability->label));
    }
  }
  auto begun = store->connect(id);
  if (!begun) return std::unexpected(begun.error().message);
  auto [pending, address] = std::move(*begun);
  const std::string label = store->catalog().find_capability(id)->label;
  auto shared = std::make_shared<connect::PendingConnection>(std::move(pending));
  if (!host.spawn_task("qiv-connect", [shared, label](std::stop_token stop) {
        interact::connection_finish_task(std::move(*shared), label, std::move(stop));
      })) {
    return std::unexpected(std::string("the host is shutting down"));
  }
  return Json{{"url", address}};
}

CallResult capability_disconnect_call(const ChatCallServices& services, Host&, const Json& params,
                                      const std::string&, std::stop_token stop) {
  auto gone = connect::capability_disconnect_run(Params(params).text("id"), services.connections, std::move(stop));
  if (!gone) return std::unexpected(gone.error().message);
  return connect::disconnected_json(*gone);
}

CallResult capability_turn_call(const ChatCallServices&, Host&, const Json& params, const std::string&,
                                std::stop_token) {
  const Params p(params);
  const Json* on = p.find("on");
  if (on == nullptr || !on->is_boolean()) return std::unexpected(std::string("capability_turn needs `on`"));
  return std::unexpected(fmt::format("`{}` is not one this app turns on and off", p.text("id")));
}

}  // namespace qiv::ui
