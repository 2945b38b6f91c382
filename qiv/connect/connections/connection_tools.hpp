// The tools a connected account brings: the service implementations that
// turn an account into a tool adapter, and the tool source that offers the
// adapters of every connected capability to the engine.
//
//   connection_service_register("google.mail", make_mail_tools);   // once, at start
//   engine.try_register_source(std::make_shared<ConnectionTools>(store));
//
// A service name no implementation was registered for yields no adapter, so
// a capability whose service is not in this build is shown as connected but
// gives agents nothing to call.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "qiv/connect/connections/store.hpp"
#include "qiv/runtime/engine/adapter.hpp"

namespace qiv::connect {

// Makes a service's adapter for one account of the store.
using ConnectionServiceFactory =
    std::function<std::shared_ptr<runtime::ToolAdapter>(const SharedConnections& store, const std::string& account_id)>;

// Registers (or replaces) the implementation of a service, process-wide.
void connection_service_register(std::string name, ConnectionServiceFactory factory);

// The adapter of the named service for that account; none for a service
// this build has no implementation of.
std::shared_ptr<runtime::ToolAdapter> connection_service_adapter(std::string_view service, const SharedConnections& store,
                                                                 const std::string& account_id);

// The tool source of the connected accounts: ConnectionStore::connected_tools,
// asked afresh on every listing; it reserves no namespace.
class ConnectionTools final : public runtime::ToolSource {
 public:
  explicit ConnectionTools(SharedConnections store) : store_(std::move(store)) {}
  std::vector<std::shared_ptr<runtime::ToolAdapter>> adapters() const override;

 private:
  SharedConnections store_;
};

}  // namespace qiv::connect
