/*
 * Lets an agent list and run actions of connected integrations, and lets the page browse, connect
 * and disconnect them, all through the cloud's plugin API. A run first turns a stored salt and the
 * invocation id into a nonce, trades that for a turn, executes under the turn and then gives it
 * back. The salt is made on the first run and kept in the secret store, so later runs build on the
 * same value. The tools are offered only while a loaded account is signed in.
 */
#include "app/cloud/integrations.hpp"

#include <openssl/rand.h>

#include <array>
#include <mutex>

#include "qiv/core/base64.hpp"
#include "qiv/core/digest.hpp"
#include "qiv/core/json_lookup.hpp"
#include "qiv/core/text.hpp"

namespace qiv::app {

namespace {

constexpr std::string_view kList = "integration.list";
constexpr std::string_view kRun = "integration.run";

// A missing member, one that is not text and an empty text all give false. Callers rely on this
// before they index the input and read the member as a string.
bool nonempty_text(const Json& input, std::string_view key) {
  const auto text = json_text_member(input, key);
  return text && !text->empty();
}

// An answer that is no object, or lacks the member, reads as null instead of throwing, so callers
// check just the type of what they get.
Json member_or_null(const Json& value, std::string_view key) {
  if (!value.is_object()) return nullptr;
  const auto found = value.find(std::string(key));
  return found == value.end() ? Json() : *found;
}

// One process-wide lock: two first runs at once would otherwise each store
// a salt, and the loser's nonce would come from a salt then overwritten.
std::mutex& salt_lock() {
  // A function-local static is set up once even when two threads arrive together.
  static std::mutex lock;
  return lock;
}

}  // namespace

// The same salt and invocation give the same nonce, and another invocation gives another one. Salt
// "s" and invocation "i1" hash the text "s:i1" into 64 hex digits.
std::string turn_nonce(std::string_view salt, std::string_view invocation) {
  return sha256_hex(std::string(salt) + ":" + std::string(invocation));
}

// Returns the stored salt or makes one. The lock covers the whole read, write and second read, so
// a second first run waits and then finds the salt of the first.
std::expected<std::string, std::string> integration_turn_salt(const CloudClient& client) {
  std::lock_guard lock(salt_lock());
  auto stored = client.secrets->get(kTurnSaltSecret);
  if (!stored) return std::unexpected(stored.error().message);
  // An empty stored value counts as none and is replaced below.
  if (*stored && !(*stored)->empty()) return std::move(**stored);
  std::array<unsigned char, 32> bytes{};
  // RAND_bytes reports success only with 1. On any other result the buffer must not be used, as a
  // salt made from it could be guessed.
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
    return std::unexpected(std::string("QIV could not create integration state."));
  }
  const auto made = base64url_encode(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  // A salt that could not be stored is not used: the next run would make another, and the same
  // invocation would then get a different nonce.
  if (auto put = client.secrets->put(kTurnSaltSecret, made); !put) return std::unexpected(put.error().message);
  // The value the store holds is the one every later run reads.
  auto kept = client.secrets->get(kTurnSaltSecret);
  if (!kept) return std::unexpected(kept.error().message);
  // A store that took the write but gives nothing back is a failure too, for the same reason.
  if (!*kept || (*kept)->empty()) return std::unexpected(std::string("QIV could not create integration state."));
  return std::move(**kept);
}

std::vector<runtime::ActionDescriptor> IntegrationTools::descriptors() const {
  auto list = runtime::ActionDescriptor::make(
      std::string(kList), "list the integrations connected to this QIV Account and their reviewed actions",
      RiskTier::observe);
  // No properties and no additional ones: the list takes an empty object.
  list.input_schema = Json{{"type", "object"}, {"additionalProperties", false}, {"properties", Json::object()}};
  auto run = runtime::ActionDescriptor::make(std::string(kRun), "run one reviewed action through a connected integration",
                                             RiskTier::mutate);
  // One action name stands for whatever operation the input names, so leave given for one call
  // would otherwise cover quite different ones.
  run.ask_each_time = true;
  const auto property = [](const char* type, const char* description) {
    return Json{{"type", type}, {"description", description}};
  };
  // All four members are required here, and call() checks them again before it sends anything.
  run.input_schema =
      Json{{"type", "object"},
           {"additionalProperties", false},
           {"required", Json::array({"connection", "offer", "operation", "arguments"})},
           {"properties",
            Json{{"connection", property("string", "Connection id from integration.list")},
                 {"offer", property("string", "Integration id paired with that connection from integration.list")},
                 {"operation", property("string", "Reviewed action id from integration.list")},
                 {"arguments", property("object", "Arguments required by that reviewed action")}}}};
  return {std::move(list), std::move(run)};
}

// Looks only at the account held in memory and asks no service, so ok means signed in, not that
// the cloud can be reached.
runtime::AdapterHealth IntegrationTools::health(std::stop_token) const {
  if (account::account_state_locked_get_b(*client_.account)) {
    return {.detail = "your connected QIV Account integrations", .ok = true};
  }
  return {.detail = "sign in to QIV to use managed integrations", .ok = false};
}

std::optional<std::string> IntegrationTools::summary() const {
  return "reviewed actions from services connected in Settings";
}

// Each step needs the one before, and a failure returns at once as a tool error. The exception is
// the execution, whose failure is reported only after its turn has been given back.
runtime::ToolResult IntegrationTools::call(std::string_view action, const Json& input,
                                           const runtime::CallContext& context) const {
  const auto stop = context.stop;
  if (action == kList) {
    // The list takes two requests, one after the other, and fails if either does, so a half-filled
    // answer is never returned. A member that an answer lacks appears as null.
    auto catalog = cloud_read_json(cloud_send(client_, "GET", "/v1/plugins/catalog", std::nullopt, stop));
    if (!catalog) return std::unexpected(ToolError::tool(catalog.error().message));
    auto connections = cloud_read_json(cloud_send(client_, "GET", "/v1/plugins/connections", std::nullopt, stop));
    if (!connections) return std::unexpected(ToolError::tool(connections.error().message));
    return runtime::ToolOutput::of(Json{{"integrations", member_or_null(*catalog, "offers")},
                                        {"connections", member_or_null(*connections, "connections")}});
  }
  if (action != kRun) return std::unexpected(ToolError::unknown_action(std::string(action)));
  const std::string name(action);
  // Input is checked before the first request, so a bad call costs no turn. An empty "offer" gives
  // "offer is required".
  for (const char* key : {"connection", "offer", "operation"}) {
    if (!nonempty_text(input, key)) return std::unexpected(ToolError::bad_input(name, std::string(key) + " is required"));
  }
  // The input is known to be an object here, as the loop above has found text members in it.
  if (!input.contains("arguments") || !input["arguments"].is_object()) {
    return std::unexpected(ToolError::bad_input(name, "arguments must be an object"));
  }
  // The invocation id goes into both the nonce and the execute request, so there is no run without
  // one.
  if (!context.invocation) return std::unexpected(ToolError::tool("QIV did not create an invocation id"));
  const std::string& invocation = *context.invocation;
  auto salt = integration_turn_salt(client_);
  if (!salt) return std::unexpected(ToolError::tool(salt.error()));

  // The service answers the nonce with a turn, which names this run in the execute, in the delete
  // and in the effect id.
  auto bound = cloud_read_json(
      cloud_send(client_, "POST", "/v1/plugins/turns", Json{{"nonce", turn_nonce(*salt, invocation)}}, stop));
  if (!bound) return std::unexpected(ToolError::tool(bound.error().message));
  const Json turn_value = member_or_null(*bound, "turn");
  if (!turn_value.is_string()) return std::unexpected(ToolError::tool("QIV Cloud did not bind this action."));
  const auto turn = turn_value.get<std::string>();

  // The tool's "connection" is sent as "binding"; the other members keep their names. The result
  // is held rather than checked here, so that the turn is given back first.
  auto executed = cloud_read_json(cloud_send(client_, "POST", "/v1/plugins/execute",
                                             Json{{"turn", turn},
                                                  {"binding", input["connection"]},
                                                  {"offer", input["offer"]},
                                                  {"operation", input["operation"]},
                                                  {"invocation", invocation},
                                                  {"arguments", input["arguments"]}},
                                             stop));
  // The turn goes back whatever the execution did; its answer is not ours.
  (void)cloud_send(client_, "DELETE", "/v1/plugins/turns/" + path_segment_encode(turn), std::nullopt, stop);
  if (!executed) return std::unexpected(ToolError::tool(executed.error().message));
  // Read before the next line moves the answer away.
  const bool unknown = member_or_null(*executed, "state") == Json("effect_unknown");
  auto output = runtime::ToolOutput::of(std::move(*executed));
  if (!unknown) return output;
  // The action may or may not have taken place, so the output carries an unconfirmed effect that
  // must not be retried: a second try could do it twice. Turn "t-1" gives the id
  // "integration:t-1".
  return std::move(output).with_effect(ExternalEffect{.id = "integration:" + turn,
                                                      .state = ExternalEffectState::unconfirmed,
                                                      .retry_allowed = false,
                                                      .user_message = std::string(kIntegrationEffectMessage)});
}

std::vector<std::shared_ptr<runtime::ToolAdapter>> IntegrationToolSource::adapters() const {
  // The runtime lists its sources while it is built; the account is read
  // when first asked for, not to answer that.
  if (!client_.account->loaded() || !account::account_state_locked_get_b(*client_.account)) return {};
  // When signed out the list is empty, so the agent sees no integration tools at all. An adapter
  // handed out earlier keeps its client and reports a later sign-out through health().
  return {std::make_shared<IntegrationTools>(client_)};
}

// The page gets the service's answer whole, while integration.list passes on only its "offers".
ui::DevirirResult devirir_plugins_catalog(const CloudClient& client, const ui::DevirirCallContext& context) {
  auto answer = cloud_read_json(cloud_send(client, "GET", "/v1/plugins/catalog", std::nullopt, context.stop));
  if (!answer) return std::unexpected(answer.error().message);
  return std::move(*answer);
}

ui::DevirirResult devirir_plugins_connections(const CloudClient& client, const ui::DevirirCallContext& context) {
  auto answer = cloud_read_json(cloud_send(client, "GET", "/v1/plugins/connections", std::nullopt, context.stop));
  if (!answer) return std::unexpected(answer.error().message);
  return std::move(*answer);
}

// The service is asked for a link first and the browser opened after. If the browser refuses, the
// page gets that error, though the service has already handled the request.
ui::DevirirResult devirir_plugins_connect(const CloudClient& client, const ui::DevirirCallContext& context,
                                          const Json& params) {
  if (!nonempty_text(params, "offer")) return std::unexpected(std::string("Choose an integration."));
  auto answer = cloud_read_json(
      cloud_send(client, "POST", "/v1/plugins/connections", Json{{"offer", params["offer"]}}, context.stop));
  if (!answer) return std::unexpected(answer.error().message);
  const Json link = member_or_null(*answer, "openUrl");
  // An answer without a text link ends here, before the browser is touched.
  if (!link.is_string()) return std::unexpected(std::string("QIV Cloud did not return a connection link."));
  if (!open_url_in_browser(client, link.get<std::string>())) return std::unexpected(std::string(kBrowserRefused));
  return std::move(*answer);
}

// Only whether the request succeeded matters: the answer's body is not read, and the page gets an
// empty object. The id is encoded because it becomes one segment of the path.
ui::DevirirResult devirir_plugins_disconnect(const CloudClient& client, const ui::DevirirCallContext& context,
                                             const Json& params) {
  if (!nonempty_text(params, "id")) return std::unexpected(std::string("Choose a connection."));
  const auto id = params["id"].get<std::string>();
  auto answer =
      cloud_send(client, "DELETE", "/v1/plugins/connections/" + path_segment_encode(id), std::nullopt, context.stop);
  if (!answer) return std::unexpected(answer.error().message);
  return Json::object();
}

}  // namespace qiv::app
