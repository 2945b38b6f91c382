/*
 * Lists the capabilities an agent can draw on and runs the sign-ins that connect an account for
 * them. A sign-in starts in one of two ways: capability_connect_start hands the page's address to
 * its caller and finishes on a spawned thread, while CapabilitySignInApprover opens the page
 * itself and holds the agent's question until the sign-in ends. Both call connect on the shared
 * store and then finish on the pending connection, which is moved along because finishing uses it
 * up. A failed sign-in is logged in both, and the approver also answers deny.
 */
#include "qiv/interact/interaction/capabilities.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "qiv/connect/connections/disconnect.hpp"
#include "qiv/core/log.hpp"
#include "qiv/runtime/plugins/registry.hpp"
#include "qiv/sdk/runtime.hpp"

namespace qiv::interact {

namespace {

constexpr std::string_view kLogTarget = "qiv_interact::capabilities";

void not_connected(const std::string& label, std::string_view why) {
  log::warn(kLogTarget, fmt::format("{} not connected: {}", label, why));
}

// The capability's scopes the account lacks, space-separated as OAuth writes them.
std::string missing_scopes(const connect::Capability& capability, const connect::Account& account) {
  std::string out;
  for (const auto& scope : capability.scopes) {
    if (std::ranges::find(account.scopes, scope) != account.scopes.end()) continue;
    if (!out.empty()) out += ' ';
    out += scope;
  }
  return out;
}

}  // namespace

// Names from the runtime's own tool sources come first, then those of the project's plugins. Both
// the engine and its plugins may be absent, which just leaves their names out. Repeated names are
// kept.
std::vector<std::string> namespaces_at_hand(const sdk::QivRuntime& runtime, std::string_view project) {
  std::vector<std::string> names;
  for (const auto& source : runtime.tool_sources) {
    for (const auto& adapter : source->adapters()) names.push_back(adapter->namespace_name());
  }
  if (const auto& engine = runtime.engine()) {
    if (const auto plugins = engine->plugins()) {
      for (const auto& adapter : plugins->adapters(project)) names.push_back(adapter->namespace_name());
    }
  }
  return names;
}

std::vector<connect::CapabilityView> capabilities_view(const connect::ConnectionStore* store,
                                                       const std::vector<std::string>& namespaces,
                                                       const runtime::PluginRegistry* plugins,
                                                       const model::Environment& env) {
  // Without a store there are no accounts to look up, so the rows come from the built-in catalog
  // alone and env plays no part.
  const auto rows = store ? connect::capability_rows(*store, namespaces, env)
                          : connect::catalog_capability_rows(connect::Catalog::builtin(), namespaces);
  std::vector<connect::CapabilityView> out;
  for (const auto& row : rows) out.push_back({.row = row, .added = false, .can_switch = false});
  if (plugins == nullptr) return out;
  // Servers the person added follow the catalog rows, with the server's name as both id and label.
  // One that is not running stays in the list as unavailable, with its error as the reason, or
  // "stopped" when it gave none.
  for (const auto& server : plugins->list()) {
    connect::CapabilityRow row{.id = server.name,
                               .label = server.name,
                               .says = fmt::format("{} tools from a server you added", server.tools.size()),
                               .provider = std::nullopt,
                               .account = std::nullopt,
                               .state = connect::CapabilityState::ready,
                               .why = std::nullopt};
    if (!server.running) {
      row.state = connect::CapabilityState::unavailable;
      row.why = server.error.value_or("stopped");
    }
    out.push_back({.row = std::move(row), .added = true, .can_switch = false});
  }
  return out;
}

// Blocks until the sign-in ends or the time limit passes, so it belongs on a thread of its own.
// The outcome goes only to the log, as the caller that started the sign-in has already returned.
void connection_finish_task(connect::PendingConnection pending, const std::string& label, std::stop_token stop) {
  auto account = std::move(pending).finish(connect::kSignInTimeout, std::move(stop));
  if (account) {
    log::info(kLogTarget, fmt::format("{} connected as {}", label, account->name));
  } else {
    not_connected(label, account.error().message);
  }
}

std::expected<std::string, std::string> capability_connect_start(std::string_view name,
                                                                 const connect::SharedConnections& store,
                                                                 const TaskSpawner& spawn,
                                                                 const model::Environment& env) {
  if (!store) return std::unexpected(std::string(connect::kNoConnections));
  // Refuses early when the capability needs no account or already has one. A name that is no known
  // capability is not refused here but passed to connect, whose error then reaches the caller.
  if (const auto* capability = store->catalog().find_capability(name)) {
    if (!capability->provider) return std::unexpected(capability->label + " needs no account");
    if (store->account_for_capability(*capability)) return std::unexpected(capability->label + " is already connected");
  }
  auto begun = store->connect(name, env);
  if (!begun) return std::unexpected(begun.error().message);
  auto [pending, address] = std::move(*begun);
  // Looked up again because the earlier pointer ended with its if. The label stays empty when the
  // name is no capability but connect accepted it.
  const auto* capability = store->catalog().find_capability(name);
  std::string label = capability ? capability->label : std::string();
  // The thread body must be movable-only; the pending sign-in rides in it.
  auto body = [pending = std::make_shared<connect::PendingConnection>(std::move(pending)),
               label = std::move(label)](std::stop_token stop) mutable {
    connection_finish_task(std::move(*pending), label, std::move(stop));
  };
  // A missing spawner and one that refuses the thread are treated alike: no address is returned,
  // since nobody would be waiting for the sign-in.
  if (!spawn || !spawn("qiv-connect", std::move(body))) {
    return std::unexpected(std::string("the app is shutting down"));
  }
  return address;
}

// A null opener is replaced by the system's own. The environment is kept as a pointer, so it must
// outlive the approver, and the store must not be null because ask_person uses it directly.
CapabilitySignInApprover::CapabilitySignInApprover(std::shared_ptr<runtime::ApprovalAsker> inner,
                                                   connect::SharedConnections store,
                                                   std::shared_ptr<LinkOpener> opener, const model::Environment& env)
    : inner_(std::move(inner)),
      store_(std::move(store)),
      opener_(opener ? std::move(opener) : std::make_shared<SystemLinkOpener>()),
      env_(&env) {}

// Turns a request for a capability into a sign-in, and passes every other question to the inner
// approver unchanged. Allow is given only once the store has an account that serves the
// capability.
std::optional<runtime::ApprovalDecision> CapabilitySignInApprover::ask_person(const runtime::ApprovalRequest& request,
                                                                              std::stop_token stop) {
  using runtime::ApprovalDecision;
  if (request.action != "acquire_capability") return inner_->ask_person(request, std::move(stop));
  // Stays empty when the input is no object or its need is missing or not a text.
  std::string need;
  if (request.input.is_object()) {
    const auto it = request.input.find("need");
    if (it != request.input.end() && it->is_string()) need = it->get<std::string>();
  }
  const connect::Capability* capability = store_->capability_for_need(need);
  if (capability == nullptr) return inner_->ask_person(request, std::move(stop));
  // Already connected, so the person is not asked again.
  if (store_->account_for_capability(*capability)) return ApprovalDecision::allow_once;

  const connect::Provider* provider = capability->provider ? store_->catalog().provider(*capability->provider) : nullptr;
  const std::string provider_label = provider ? provider->label : std::string();
  // Works on a copy: the person sees new wording, while the action and input stay as the agent
  // sent them.
  runtime::ApprovalRequest asked = request;
  asked.summary = fmt::format("Connect {} so QIV can {}. You sign in on {}'s own page.", provider_label,
                              capability->says, provider_label);
  asked.preview = fmt::format("Connect {}", capability->label);
  const auto answer = inner_->ask_person(asked, stop);
  if (!answer) return std::nullopt;  // withdrawn: the turn stopped
  // Any form of allow starts the sign-in, but the final answer is allow_once at most, so a wider
  // allow is not passed on.
  if (*answer == ApprovalDecision::deny) return ApprovalDecision::deny;

  auto begun = store_->connect(capability->id, *env_);
  if (!begun) {
    not_connected(capability->label, begun.error().message);
    return ApprovalDecision::deny;
  }
  auto [pending, address] = std::move(*begun);
  // A page that fails to open does not end the sign-in: the address is logged for opening by hand,
  // and the wait below goes on.
  if (auto opened = opener_->open(address); !opened) {
    log::warn(kLogTarget, fmt::format("open this page to connect {}: {}", capability->label, address));
  }
  // A stop ends the wait and, with the pending sign-in gone, its port.
  auto account = std::move(pending).finish(connect::kSignInTimeout, stop, *env_);
  if (!account) {
    not_connected(capability->label, account.error().message);
    return ApprovalDecision::deny;
  }
  // A scope unticked on the consent page leaves an account that does not
  // serve the capability: allowing would hand the agent nothing.
  if (!store_->account_for_capability(*capability)) {
    // Names just the scopes still lacking: if the capability needs "a b c" and the account has
    // "b", the log shows "a c".
    not_connected(capability->label, "the account did not grant " + missing_scopes(*capability, *account));
    return ApprovalDecision::deny;
  }
  return ApprovalDecision::allow_once;
}

}  // namespace qiv::interact
