// The host's webhook state and the connection side of webhooks: the
// registry of listeners that can receive them, the address rules, the
// signing credentials, and the setup that binds an automation to a
// connection.
//
//   auto registration = QIV_TRY(webhook_listener_register(call, port, base));   // kept while serving
//   auto answer = webhook_connection_setup(call, orch, input);   // {receipt, endpoint, secret}
//
// Ids as the orchestrator's records make them: the endpoint "wh-" over
// [project, automation], the connection "hc-" over [project, automation,
// request] (so a new setup request gets a new connection and a new secret,
// and the same request replays both), the receipt's digest "v1:" over
// [automation, revision, url, limit]. A connection's credential is 32 random
// bytes as 43 characters of unpadded base64url, kept in the secret store
// under "automation-webhook/" and the connection id; a draft replaced by a
// new setup before it was ever active loses its credential.
//
// Locks: the registry and the reject throttle each behind their own mutex,
// held for a few map operations; one process-wide credential lock around
// every credential lookup or creation, taken before the secret store's own.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "qiv/connect/secrets/backend.hpp"
#include "qiv/core/json.hpp"
#include "qiv/core/sync.hpp"
#include "qiv/orchestrate/records/activation.hpp"
#include "qiv/tools/web/client.hpp"
#include "qiv/tools/web/url.hpp"
#include "qiv/ui/error.hpp"
#include "qiv/ui/webhooks/webhooks_call.hpp"

namespace qiv::orchestrate {
class Orchestrator;
}

namespace qiv::ui {

struct WebhookListeners {
  std::uint64_t count = 0;
  std::map<std::uint16_t, std::uint64_t> ports;
  std::map<std::string, std::uint64_t> bases;  // origins, no trailing "/"
};

struct WebhookState {
  // `secrets` none: the sealed secret file in `secrets_folder`, opened for
  // each credential call.
  explicit WebhookState(connect::SharedSecrets secrets = nullptr, std::filesystem::path secrets_folder = {});

  connect::SharedSecrets secrets;
  std::filesystem::path secrets_folder;
  Guarded<WebhookListeners> listeners{"webhook listeners"};
  // Endpoint id -> when a refused request was last logged for it.
  Guarded<std::map<std::string, std::uint64_t, std::less<>>> reject_throttle{"webhook reject throttle"};
  // Seams of the check and the intake; the product's by default.
  // The name lookup (the system resolver on a worker abandoned on stop).
  tools::web::Resolver resolve = tools::web::system_resolver();
  std::function<std::expected<std::int64_t, std::string>()> clock;  // none: the wall clock
  std::optional<std::string> ca_file;  // tests: the CA that stands for public ones
  // Tests: the port that stands for an address's own (a test cannot listen
  // on 443); the request keeps the host name, which the certificate must name.
  std::map<std::uint16_t, std::uint16_t> port_map;
};

// The host's state: the options' one, else one made on first use.
WebhookState& webhook_state(const WebhooksCall& call);

inline constexpr std::string_view kNoWebhookService = "No webhook connection is available on this runtime.";
inline constexpr std::string_view kWebhookBaseRule =
    "Use an HTTPS base on port443 or this runtime's local listener, without credentials or another path.";
inline constexpr std::string_view kCredentialRecovery = "the webhook credential needs setup recovery";

// The wall clock in milliseconds since 1970 (or the state's clock).
[[nodiscard]] std::expected<std::int64_t, UiError> webhook_now_ms(WebhookState& state);

// A loopback host: IPv4 127/8 or ::1 (a name such as localhost is not).
bool webhook_host_is_loopback(const tools::web::Url& url);

// The base rules: at most 4,096 bytes, a URL, no user, password, query or
// fragment, path "/", and https on 443 or http on a loopback address.
[[nodiscard]] std::expected<tools::web::Url, UiError> webhook_base_check(std::string_view address);

// scheme "://" host, and ":" port when it is not the scheme's default.
std::string webhook_origin(const tools::web::Url& url);

// Undoes its registration when destroyed.
class WebhookListenerRegistration {
 public:
  WebhookListenerRegistration(std::shared_ptr<WebhookState> state, std::uint16_t port,
                              std::optional<std::string> origin);
  ~WebhookListenerRegistration();
  WebhookListenerRegistration(const WebhookListenerRegistration&) = delete;
  WebhookListenerRegistration& operator=(const WebhookListenerRegistration&) = delete;

 private:
  std::shared_ptr<WebhookState> state_;
  std::uint16_t port_;
  std::optional<std::string> origin_;
};

// A listener on `port` (0: none) serving the public `base` (if any).
[[nodiscard]] std::expected<std::unique_ptr<WebhookListenerRegistration>, UiError> webhook_listener_register(
    const WebhooksCall& call, std::uint16_t port, const std::optional<std::string>& base);

// {available, bases}: each registered origin and "/", and
// "http://127.0.0.1:<port>/" for each port, sorted by bytes.
Json webhook_local_addresses(const WebhooksCall& call);

// The connection's credential; `create` false only looks it up. The secret
// store's failures keep their kinds.
[[nodiscard]] std::expected<std::string, UiError> webhook_credential_new(WebhookState& state,
                                                                        std::string_view connection, bool create);

// The endpoint in the orchestrator's project, in one guarded transaction.
[[nodiscard]] std::expected<orchestrate::WebhookEndpoint, UiError> webhook_store_txn(
    orchestrate::Orchestrator& orch, std::string_view endpoint);

// The resource operation webhook_setup: {base, automation, expected,
// request, max_per_hour} -> {receipt, endpoint, secret}.
[[nodiscard]] std::expected<Json, UiError> webhook_connection_setup(const WebhooksCall& call,
                                                                    orchestrate::Orchestrator& orch,
                                                                    const Json& input);

// The resource operation webhook_get: {automation} -> {endpoint, deliveries,
// connection}.
[[nodiscard]] std::expected<Json, UiError> webhook_get(const WebhooksCall& call, orchestrate::Orchestrator& orch,
                                                       const Json& input);

}  // namespace qiv::ui
