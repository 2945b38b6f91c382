/*
 * Sets up and reads an automation's webhook, and keeps the credentials and listener counts this
 * needs. A listener registers first and holds its registration while it serves; setup is refused
 * while none is counted. Setup then checks the base address, stores the endpoint through the
 * orchestrator, makes or finds the connection's credential and returns it with the receipt. The
 * WebhookState in the call's slot is shared by all of this: its listener registry has its own
 * lock, while credentials are guarded by one lock for the whole process.
 */
#include "qiv/ui/webhooks/webhook_state.hpp"

#include <fmt/format.h>
#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <mutex>

#include "qiv/connect/secrets/secret_store.hpp"
#include "qiv/core/base64.hpp"
#include "qiv/orchestrate/records/automation_run.hpp"
#include "qiv/orchestrate/records/bounded_text.hpp"
#include "qiv/orchestrate/records/stored_record.hpp"
#include "qiv/orchestrate/records/webhook_log.hpp"
#include "qiv/orchestrate/records/webhook_setup.hpp"
#include "qiv/orchestrate/state/event.hpp"
#include "qiv/orchestrate/state/events.hpp"
#include "qiv/orchestrate/state/orchestrator.hpp"
#include "qiv/store/guarded_txn.hpp"
#include "qiv/store/store.hpp"
#include "qiv/ui/host/params.hpp"
#include "qiv/ui/limits.hpp"

namespace qiv::ui {
namespace {

using tools::web::HostKind;
using tools::web::Url;

// One lock for every host's credentials, so that two callers never make two
// credentials for one connection.
std::mutex& credential_lock() {
  // A function static is built on first use, and the language makes that safe when several threads
  // arrive together.
  static std::mutex lock;
  return lock;
}

std::string credential_name(std::string_view connection) {
  // Creating and removing a credential both go through this name, so changing it would orphan the
  // credentials already stored.
  return "automation-webhook/" + std::string(connection);
}

std::expected<connect::SharedSecrets, UiError> secrets_of(WebhookState& state) {
  // A store handed in at construction wins. Otherwise the folder is opened anew on each call and
  // the result is not kept in the state.
  if (state.secrets) return state.secrets;
  auto opened = connect::SecretStore::open(state.secrets_folder);
  if (!opened) return std::unexpected(ui_error(std::move(opened).error()));
  return connect::SharedSecrets(std::move(*opened));
}

}  // namespace

WebhookState::WebhookState(connect::SharedSecrets secrets, std::filesystem::path secrets_folder)
    : secrets(std::move(secrets)), secrets_folder(std::move(secrets_folder)) {}

WebhookState& webhook_state(const WebhooksCall& call) {
  auto slot = call.webhooks.lock();
  // The first call fills the slot while holding its lock, so two callers cannot build two states.
  // The secrets are null here, which makes secrets_of open the store's root folder when needed.
  // The returned reference outlives the lock and relies on the slot to keep the state alive.
  if (!*slot) *slot = std::make_shared<WebhookState>(nullptr, call.store.root());
  return **slot;
}

std::expected<std::int64_t, UiError> webhook_now_ms(WebhookState& state) {
  // A clock set on the state replaces the system clock, and its failure becomes a refusal.
  if (state.clock) {
    auto now = state.clock();
    if (!now) return std::unexpected(ui_refusal(std::move(now).error()));
    return *now;
  }
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  // A system clock set before 1970 gives a negative count, which is refused instead of being
  // returned as a negative timestamp.
  if (since.count() < 0) return std::unexpected(ui_refusal("second time provided was later than self"));
  return std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
}

bool webhook_host_is_loopback(const Url& url) {
  if (url.host_kind == HostKind::Ipv4) return (url.ipv4 >> 24) == 127;
  if (url.host_kind == HostKind::Ipv6) return url.ipv6 == std::array<std::uint16_t, 8>{0, 0, 0, 0, 0, 0, 0, 1};
  return false;
}

namespace {

// Whether the path as written, from the first slash or backslash (which
// the reader takes for a slash) after the host up to the query, is "/" or
// nothing: the reader resolves "/x/../" and "/%2e%2e/" to "/", and a base
// written so names another path all the same.
bool written_path_is_root(std::string_view address) {
  const auto scheme = address.find("://");
  if (scheme == std::string_view::npos) return false;
  const std::string_view rest = address.substr(scheme + 3);
  const auto path = rest.find_first_of("/\\?#");
  if (path == std::string_view::npos) return true;
  const std::string_view written = rest.substr(path, rest.find_first_of("?#", path) - path);
  return written.empty() || written == "/";
}

}  // namespace

std::expected<Url, UiError> webhook_base_check(std::string_view address) {
  // The length is checked first, so an overlong text never reaches the parser.
  if (address.size() > kWebhookAddressMax) return std::unexpected(ui_refusal("The webhook address is too long."));
  auto url = tools::web::parse_url(address);
  if (!url) return std::unexpected(ui_refusal(std::string(tools::web::url_error_text(url.error()))));
  // Both path tests are needed: pathname() sees the resolved path, and written_path_is_root the
  // text as given.
  const bool plain = url->username.empty() && url->password.empty() && !url->query && !url->fragment &&
                     !url->opaque_path && url->pathname() == "/" && written_path_is_root(address);
  const bool https = url->scheme == "https" && url->port_or_default() == 443;
  const bool local = url->scheme == "http" && webhook_host_is_loopback(*url);
  if (!plain || !(https || local)) return std::unexpected(ui_refusal(std::string(kWebhookBaseRule)));
  return std::move(*url);
}

std::string webhook_origin(const Url& url) {
  // There is no slash at the end; webhook_local_addresses adds one when it lists the origin.
  std::string origin = url.scheme + "://" + std::string(url.host_text().value_or(""));
  if (url.port) origin += ":" + std::to_string(*url.port);
  return origin;
}

// Counts nothing itself: webhook_listener_register raises the counts first, and the destructor
// lowers them. An object built any other way would take away a count it never added.
WebhookListenerRegistration::WebhookListenerRegistration(std::shared_ptr<WebhookState> state, std::uint16_t port,
                                                         std::optional<std::string> origin)
    : state_(std::move(state)), port_(port), origin_(std::move(origin)) {}

WebhookListenerRegistration::~WebhookListenerRegistration() {
  auto registry = state_->listeners.lock();
  if (registry->count > 0) --registry->count;
  if (port_ != 0) {
    if (auto found = registry->ports.find(port_); found != registry->ports.end()) {
      // The last user removes the key instead of leaving a zero, because setup tests for a port
      // with contains and the address list shows each key present.
      if (found->second < 2) {
        registry->ports.erase(found);
      } else {
        --found->second;
      }
    }
  }
  if (origin_) {
    if (auto found = registry->bases.find(*origin_); found != registry->bases.end()) {
      if (found->second <= 1) {
        registry->bases.erase(found);
      } else {
        --found->second;
      }
    }
  }
}

std::expected<std::unique_ptr<WebhookListenerRegistration>, UiError> webhook_listener_register(
    const WebhooksCall& call, std::uint16_t port, const std::optional<std::string>& base) {
  std::optional<std::string> origin;
  if (base) {
    // Checked before anything is counted, so a refused base leaves the registry as it was.
    auto checked = webhook_base_check(*base);
    if (!checked) return std::unexpected(std::move(checked).error());
    origin = webhook_origin(*checked);
  }
  webhook_state(call);
  // The registration gets its own shared pointer, so the state is still there when the destructor
  // needs it.
  std::shared_ptr<WebhookState> state = *call.webhooks.lock();
  {
    auto registry = state->listeners.lock();
    ++registry->count;
    // Port 0 stands for no port: it is not listed, and the destructor skips it too. The listener
    // still counts towards availability.
    if (port != 0) ++registry->ports[port];
    if (origin) ++registry->bases[*origin];
  }
  return std::make_unique<WebhookListenerRegistration>(std::move(state), port, std::move(origin));
}

Json webhook_local_addresses(const WebhooksCall& call) {
  auto& state = webhook_state(call);
  std::vector<std::string> bases;
  bool available = false;
  {
    // One lock covers the count and both maps, so the flag and the lists describe the same moment.
    auto registry = state.listeners.lock();
    available = registry->count > 0;
    for (const auto& [origin, count] : registry->bases) bases.push_back(origin + "/");
    for (const auto& [port, count] : registry->ports) bases.push_back("http://127.0.0.1:" + std::to_string(port) + "/");
  }
  // The order is that of text, not of port numbers: port 10000 comes before port 9000.
  std::ranges::sort(bases);
  Json list = Json::array();
  for (auto& base : bases) list.push_back(std::move(base));
  return Json{{"available", available}, {"bases", std::move(list)}};
}

std::expected<std::string, UiError> webhook_credential_new(WebhookState& state, std::string_view connection,
                                                          bool create) {
  // Held from the lookup to the put. Without it two callers could both find nothing, and the
  // second put would replace the credential the first had already returned.
  std::lock_guard lock(credential_lock());
  auto secrets = secrets_of(state);
  if (!secrets) return std::unexpected(std::move(secrets).error());
  const std::string name = credential_name(connection);
  auto stored = (*secrets)->get(name);
  if (!stored) return std::unexpected(ui_error(std::move(stored).error()));
  // An existing credential is returned unchanged, so asking again for the same connection does not
  // rotate it.
  if (*stored) return std::move(**stored);
  // Without create this is only a lookup, and a missing credential is an error.
  if (!create) return std::unexpected(ui_refusal(std::string(kCredentialRecovery)));
  // 32 bytes are 256 bits, which take 43 base64url characters when unpadded, the length the
  // signing side uses as its key.
  std::array<unsigned char, 32> bytes{};
  if (RAND_priv_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
    return std::unexpected(ui_refusal("a secure webhook credential could not be generated"));
  }
  std::string credential = base64url_encode(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  // The credential is returned only once stored, so no caller is shown one that was not kept.
  if (auto put = (*secrets)->put(name, credential); !put) return std::unexpected(ui_error(std::move(put).error()));
  return credential;
}

std::expected<orchestrate::WebhookEndpoint, UiError> webhook_store_txn(orchestrate::Orchestrator& orch,
                                                                       std::string_view endpoint) {
  // Despite its name this only loads the endpoint, inside a guarded transaction on the
  // orchestrator's project.
  auto loaded = store::store_guarded_txn(orch.store(), orch.project_id(), [&](store::StoreTxn& tx) {
    return orchestrate::webhook_endpoint_load(tx, endpoint);
  });
  if (!loaded) return std::unexpected(ui_error(std::move(loaded).error()));
  return std::move(*loaded);
}

std::expected<Json, UiError> webhook_connection_setup(const WebhooksCall& call, orchestrate::Orchestrator& orch,
                                                      const Json& input) {
  WebhookState& state = webhook_state(call);
  if (state.listeners.lock()->count == 0) return std::unexpected(ui_refusal(std::string(kNoWebhookService)));
  const Params p(input);
  auto base = webhook_base_check(p.text("base"));
  if (!base) return std::unexpected(std::move(base).error());
  // A loopback base is this runtime's only on a port one of its listeners
  // serves: on any other, no delivery would ever reach it.
  if (base->scheme == "http" && !state.listeners.lock()->ports.contains(base->port_or_default().value_or(0))) {
    return std::unexpected(ui_refusal(std::string(kWebhookBaseRule)));
  }
  const std::string automation = p.text("automation");
  // The revision the caller believes is current has no default; it goes into both the request and
  // its digest.
  const auto expected = p.count("expected");
  if (!expected) return std::unexpected(ui_refusal("which revision?"));
  const std::string request_id = p.text("request");
  std::uint64_t hourly = kWebhookHourlyDefault;
  // A missing or null value takes the default, but 0 is refused and does not mean unlimited.
  if (const Json* given = p.find("max_per_hour"); given && !given->is_null()) {
    const auto count = p.count("max_per_hour");
    if (!count || *count < 1 || *count > kWebhookHourlyMax) {
      return std::unexpected(ui_refusal(
          fmt::format("Requests admitted per hour must be a whole number from 1 to {}.", kWebhookHourlyMax)));
    }
    hourly = *count;
  }
  // The orchestrator's side of the setup, in its own words.
  if (!orchestrate::is_bounded_text(request_id, kWebhookRequestIdMax)) {
    return std::unexpected(ui_refusal("a webhook setup needs a bounded request identity"));
  }
  orchestrate::WebhookSetupRequest request;
  request.project = orch.project_id();
  request.automation = automation;
  request.request = request_id;
  request.expected_revision = *expected;
  request.max_per_hour = static_cast<std::uint32_t>(hourly);
  // The endpoint id is made from the project and automation alone, while the connection id also
  // takes the request identity. Another request for the same automation thus addresses the same
  // endpoint with a different connection.
  request.endpoint = orchestrate::webhook_endpoint_id(request.project, automation);
  request.setup = orchestrate::webhook_connection_id(request.project, automation, request_id);
  // The base is "/"-ended by the check, so the path joins onto it.
  request.url = base->href() + "webhooks/v1/" + request.endpoint;
  request.digest = orchestrate::webhook_setup_digest(automation, *expected, request.url, request.max_per_hour);
  // The draft this setup replaces, if it was never active, loses its
  // credential: whoever held its secret can sign nothing any more.
  std::optional<orchestrate::WebhookEndpoint> before;
  // This must be read before the setup is stored, since afterwards the old draft could no longer
  // be told from the new one. A failed read counts as no earlier draft and only skips the removal
  // below.
  if (auto found = webhook_store_txn(orch, request.endpoint)) before = std::move(*found);
  auto receipt = orchestrate::store_setup_webhook_tx(orch.store(), request, orch.now_ms());
  if (!receipt) return std::unexpected(ui_error(std::move(receipt).error()));
  // Sent once the setup is stored. An error returned after this point does not undo the setup.
  orch.events().emit(orchestrate::ev::Automation{automation, std::nullopt});
  auto secret = webhook_credential_new(state, receipt->connection.id, true);
  if (!secret) return std::unexpected(std::move(secret).error());
  auto endpoint = webhook_store_txn(orch, receipt->endpoint);
  if (!endpoint) return std::unexpected(std::move(endpoint).error());
  // If draft A was never activated and this request made draft B, A's credential goes. If the ids
  // are equal the request kept its draft, and if A is the active connection its deliveries still
  // need the credential.
  if (before && before->draft.id != endpoint->draft.id &&
      !(endpoint->active && endpoint->active->id == before->draft.id)) {
    // webhook_credential_new has released this lock by now; taking it while still held would
    // deadlock, as the mutex is not recursive. A failed removal is ignored and does not fail the
    // setup.
    std::lock_guard lock(credential_lock());
    if (auto secrets = secrets_of(state)) (void)(*secrets)->remove(credential_name(before->draft.id));
  }
  return Json{{"receipt", rec::write_value(*receipt)},
              {"endpoint", rec::write_value(*endpoint)},
              {"secret", std::move(*secret)}};
}

std::expected<Json, UiError> webhook_get(const WebhooksCall& call, orchestrate::Orchestrator& orch, const Json& input) {
  const std::string automation = Params(input).text("automation");
  Json endpoint = nullptr;
  Json deliveries = Json::array();
  // The definition and its endpoint are read in one transaction, so they agree with each other.
  // The delivery log is read separately afterwards and may be newer.
  auto found = store::store_guarded_txn(
      orch.store(), orch.project_id(),
      [&](store::StoreTxn& tx) -> std::expected<std::optional<orchestrate::WebhookEndpoint>, orchestrate::OrchError> {
        auto definition =
            QIV_TRY(orchestrate::stored_record<orchestrate::Definition>(tx, orchestrate::kDefinitionKind, automation));
        if (!definition) return std::unexpected(orchestrate::orch_refusal("the automation is unavailable"));
        // An automation without a webhook is no error: the reply has a null endpoint and no
        // deliveries. An unknown automation is refused above.
        if (!definition->webhook) return std::nullopt;
        return orchestrate::webhook_endpoint_find(tx, *definition->webhook);
      });
  if (!found) return std::unexpected(ui_error(std::move(found).error()));
  if (*found) {
    endpoint = rec::write_value(**found);
    auto log = orchestrate::webhook_log_read_tx(orch.store(), orch.project_id(), (*found)->id);
    if (!log) return std::unexpected(ui_error(std::move(log).error()));
    for (const auto& entry : *log) deliveries.push_back(rec::write_value(entry));
  }
  // "connection" holds this runtime's listener addresses, not the endpoint's connection record,
  // and is filled even when there is no endpoint.
  return Json{{"endpoint", std::move(endpoint)},
              {"deliveries", std::move(deliveries)},
              {"connection", webhook_local_addresses(call)}};
}

}  // namespace qiv::ui
