// QIV Cloud's managed integrations: the Settings page's four methods
// (catalog, connections, connect, disconnect) and, while someone is signed
// in, the agent tools integration.list and integration.run.
//
// A run binds a turn with a nonce made from this computer's turn salt and
// the call's invocation id, executes the reviewed action under it, and
// releases the turn whatever the execution did, so a retried invocation
// sends the same nonce and the cloud runs a mutating action once.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/cloud/cloud_client.hpp"
#include "qiv/runtime/engine/adapter.hpp"
#include "qiv/ui/app/devirir_app.hpp"

namespace qiv::app {

inline constexpr std::string_view kIntegrationEffectMessage =
    "QIV could not confirm whether the integration action completed. Check the connected service before trying "
    "again.";

// The lower-case hex SHA-256 of "{salt}:{invocation}".
std::string turn_nonce(std::string_view salt, std::string_view invocation);

// The stored turn salt; when none is stored one is made (32 random bytes,
// unpadded base64url), stored and read back, all under one process-wide
// lock, so two first runs at once use one salt. The text of the failure.
[[nodiscard]] std::expected<std::string, std::string> integration_turn_salt(const CloudClient& client);

// The integration adapter: the client itself, answering for "integration".
class IntegrationTools final : public runtime::ToolAdapter {
 public:
  explicit IntegrationTools(CloudClient client) : client_(std::move(client)) {}
  std::string namespace_name() const override { return "integration"; }
  std::vector<runtime::ActionDescriptor> descriptors() const override;
  runtime::AdapterHealth health(std::stop_token stop) const override;
  [[nodiscard]] runtime::ToolResult call(std::string_view action, const Json& input,
                                         const runtime::CallContext& context) const override;
  std::optional<std::string> summary() const override;

 private:
  CloudClient client_;
};

// Hands the runtime the integration adapter only while a profile is held
// (none before the account was first used).
class IntegrationToolSource final : public runtime::ToolSource {
 public:
  explicit IntegrationToolSource(CloudClient client) : client_(std::move(client)) {}
  std::vector<std::shared_ptr<runtime::ToolAdapter>> adapters() const override;

 private:
  CloudClient client_;
};

[[nodiscard]] ui::DevirirResult devirir_plugins_catalog(const CloudClient& client, const ui::DevirirCallContext& context);
[[nodiscard]] ui::DevirirResult devirir_plugins_connections(const CloudClient& client, const ui::DevirirCallContext& context);
// {offer}: the connect answer after its openUrl opened in the browser.
[[nodiscard]] ui::DevirirResult devirir_plugins_connect(const CloudClient& client, const ui::DevirirCallContext& context,
                                          const Json& params);
// {id}: {} once the cloud removed the connection.
[[nodiscard]] ui::DevirirResult devirir_plugins_disconnect(const CloudClient& client, const ui::DevirirCallContext& context,
                                             const Json& params);

}  // namespace qiv::app
