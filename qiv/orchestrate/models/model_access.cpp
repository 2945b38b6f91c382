/*
 * Turns an agent's optional model spec into the clients its turn talks to. agent_clients picks the
 * source; with_spec and with_runtime_pair build the result, and the latter may hand over to
 * with_spec but never the other way, so the choice ends. Clients built outside a session lane are
 * first bound to the agent's lane key and then wrapped by limited, which makes agents with the
 * same key share one limiter. That limiter map is the only state changed directly here, under its
 * own lock; the configuration stays constant.
 */
#include "qiv/orchestrate/models/model_access.hpp"

#include <utility>

#include "qiv/runtime/models/lane_binding.hpp"

namespace qiv::orchestrate {
namespace {

constexpr std::string_view kStatelessInvariant = "a spec with a session has a stateless form";

std::string agent_binding(std::string_view lane_key) { return "agent/" + std::string(lane_key); }

// "provider model" as "provider:model".
std::string label_as_spec(const model::ModelClient& client) {
  // Only the first blank is replaced: "ollama qwen3" becomes "ollama:qwen3", and a label without a
  // blank is returned as it is.
  std::string label = client.label();
  if (auto blank = label.find(' '); blank != std::string::npos) label[blank] = ':';
  return label;
}

// A null result from bind, as opposed to an error, means the client has no separate bound form,
// and the given one is used on.
std::expected<model::SharedClient, model::ModelError> bound(model::SharedClient client, std::string_view name) {
  model::SharedClient replacement = QIV_TRY(client->bind(name));
  return replacement ? replacement : client;
}

}  // namespace

ModelAccess::ModelAccess(ModelAccessConfig config) : config_(std::move(config)) {
  if (!config_.lanes) qiv::fatal("model access needs a lane table");
}

std::expected<AgentClients, model::ModelError> ModelAccess::agent_clients(std::string_view lane_key,
                                                                          std::optional<std::string_view> spec,
                                                                          std::stop_token stop) {
  std::optional<runtime::ModelPair> pair;
  // The pair is read once, so the comparison and the clients built from it agree even if the
  // router moves to another pair meanwhile.
  if (config_.router) pair = config_.router->current();
  // A registered spec skips this shortcut, so a configured client wins even when it names the
  // runtime's strong model.
  if (pair && spec && !config_.registered.contains(*spec)) {
    if (*spec == pair->strong->spec() || *spec == label_as_spec(*pair->strong))
      return with_runtime_pair(lane_key, *pair, std::move(stop));
  }
  if (spec) return with_spec(lane_key, std::string(*spec), std::move(stop));
  if (config_.default_spec) return with_spec(lane_key, *config_.default_spec, std::move(stop));
  if (pair) return with_runtime_pair(lane_key, *pair, std::move(stop));
  return std::unexpected(model::plain_error("", std::string(kNoModel)));
}

std::expected<AgentClients, model::ModelError> ModelAccess::with_spec(std::string_view lane_key,
                                                                      const std::string& spec, std::stop_token stop) {
  if (const auto registered = config_.registered.find(spec); registered != config_.registered.end()) {
    // One client serves as both fast and strong, and the whole spec is the capacity key rather
    // than its provider.
    model::SharedClient client = limited(QIV_TRY(bound(registered->second, agent_binding(lane_key))), spec);
    return AgentClients{spec, spec, client, client, capacity_of(spec), nullptr};
  }
  const model::SpecParts parts = model::split_spec(spec);
  if (model::SharedBackend backend = config_.lanes->backend_for(spec)) {
    // The lane is the strong client and is returned again as the lane, while the stateless client
    // serves as the fast one. Neither is wrapped by limited here.
    auto lane = config_.lanes->find_or_open(lane_key, std::move(backend), std::move(stop));
    model::SharedClient stateless = config_.lanes->stateless_client(spec);
    if (!stateless) qiv::fatal(kStatelessInvariant);
    return AgentClients{parts.provider, lane->spec(), std::move(stateless), lane, capacity_of(parts.provider), lane};
  }
  // A spec that names only a provider passes no model, which leaves the choice to the client
  // maker.
  const std::optional<std::string> model =
      parts.model.empty() ? std::nullopt : std::optional<std::string>(parts.model);
  auto built = config_.make_client ? config_.make_client(parts.provider, model)
                                   : model::model_client_create(parts.provider, model);
  if (!built) return std::unexpected(std::move(built).error());
  model::SharedClient client(std::move(*built));
  // The spec is read now because the next statement moves the client away. It can tell more than
  // the given spec did, such as the model chosen when none was named.
  const std::string built_spec = client->spec();
  client = limited(QIV_TRY(bound(std::move(client), agent_binding(lane_key))), parts.provider);
  return AgentClients{parts.provider, built_spec, client, client, capacity_of(parts.provider), nullptr};
}

std::expected<AgentClients, model::ModelError> ModelAccess::with_runtime_pair(std::string_view lane_key,
                                                                              const runtime::ModelPair& pair,
                                                                              std::stop_token stop) {
  const runtime::ModelPair clients = QIV_TRY(runtime::lane_resolve_model(pair, agent_binding(lane_key)));
  const std::string strong_spec = clients.strong->spec();
  // Binding comes first, so this test and the spec handed on are those of the bound strong client.
  if (config_.lanes->serves(label_as_spec(*clients.strong))) return with_spec(lane_key, strong_spec, std::move(stop));
  // Cuts at the first colon or blank: "ollama:qwen3" gives "ollama", and a spec with neither is
  // taken whole.
  const std::string provider = strong_spec.substr(0, strong_spec.find_first_of(": "));
  return AgentClients{provider,
                      strong_spec,
                      limited(clients.fast, provider),
                      limited(clients.strong, provider),
                      capacity_of(provider),
                      nullptr};
}

model::SharedClient ModelAccess::limited(model::SharedClient client, std::string_view key) {
  model::SharedLimiter limiter;
  if (config_.lanes->backend_for(key)) {
    limiter = config_.lanes->lane_group(key)->limiter;
  } else {
    // The lock is held from the lookup through the insertion, so two agents arriving together
    // cannot make two limiters for one key and get double the capacity. capacity_of runs under it
    // and must therefore not take this lock.
    auto limiters = limiters_.lock();
    auto found = limiters->find(key);
    if (found == limiters->end()) {
      found = limiters->emplace(std::string(key), std::make_shared<model::CapacityLimiter>(
                                                      std::string(key), capacity_of(key), config_.lanes->clock()))
                  .first;
    }
    limiter = found->second;
  }
  return std::make_shared<model::LimitedClient>(std::move(client), std::move(limiter));
}

model::CapacityConfig ModelAccess::capacity_of(std::string_view key) {
  // Configured capacities come first, then the lane group's limiter, then the provider's default.
  // A limiter made earlier in limited keeps the capacity it was built with.
  if (const auto registered = config_.capacities.find(key); registered != config_.capacities.end())
    return registered->second;
  if (config_.lanes->backend_for(key)) return config_.lanes->lane_group(key)->limiter->config();
  return model::provider_capacity(key);
}

std::uint64_t ModelAccess::expire_idle_lanes(std::stop_token stop) { return config_.lanes->expire_idle(std::move(stop)); }

std::string ModelAccess::model_spec_of(const AgentClients& clients) const {
  if (config_.registered.contains(clients.model)) return clients.model;
  return label_as_spec(*clients.strong);
}

bool ModelAccess::clients_current(const AgentClients& clients) const {
  // A key without "~" belongs to no account, so there is nothing that could have gone stale.
  if (clients.key.find('~') == std::string::npos) return true;
  // The revision the strong client reports is compared with the account's present one; any
  // difference, not just a higher number, makes the clients outdated.
  const std::uint64_t revision = clients.strong->account_revision();
  const auto accounts = config_.accounts ? config_.accounts : model::model_accounts();
  if (!accounts) return false;
  const auto found = accounts->find(clients.key);
  // The lookup has two ways to come back without an account, failing or finding none, and both
  // count as not current, so the caller asks for new clients.
  if (!found || !*found) return false;
  return !(*found)->removed && (*found)->revision == revision;
}

std::optional<model::SessionSnapshot> ModelAccess::lane_status(std::string_view lane_key) const {
  return config_.lanes->snapshot(lane_key);
}

}  // namespace qiv::orchestrate
