// The orchestrator's one way to its agents' models. An agent names its
// model by a spec ("provider:model") or names none; ModelAccess turns that
// into a fast and a strong client, the capacity that limits them and, when
// the model keeps a conversation on its own side, the agent's lane.
//
//   auto access = std::make_shared<ModelAccess>(ModelAccessConfig{.default_spec = "ollama:qwen3",
//                                                                 .lanes = table, .router = router});
//   AgentClients clients = QIV_TRY(access->agent_clients(lane_key, agent.model, stop));
//   record.model = access->model_spec_of(clients);
//   if (!access->clients_current(clients)) { /* the account changed: ask again */ }
//
// Choosing (agent_clients):
//   1. a spec that is the runtime's strong model (by spec, or by its label
//      with the first blank made ":") and not registered uses the runtime
//      pair (step 4);
//   2. the spec given, else the default spec; with neither, the runtime pair,
//      else "no model: set a default model or give the agent one";
//   3. with a spec: a registered client (always, even where a session back
//      end exists), bound to "agent/<lane key>" and limited by the spec; else
//      a session back end's lane under the lane key with the spec's
//      stateless client as the fast one (whatever the reuse setting); else a
//      client from the factory, bound and limited by the provider;
//   4. the runtime pair bound to "agent/<lane key>": a strong model a
//      session back end serves continues at 3 with its spec; otherwise both
//      clients limited by the provider.
// Limiting a client by a key wraps it in a LimitedClient on the key's
// lane-group limiter when a session back end serves the key, else on this
// object's own limiter of the key, made on first use and shared by every
// agent limited by it.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "qiv/core/sync.hpp"
#include "qiv/model/accounts.hpp"
#include "qiv/model/error.hpp"
#include "qiv/model/factory.hpp"
#include "qiv/model/lanes/lane_table.hpp"
#include "qiv/model/limiter.hpp"
#include "qiv/orchestrate/state/orchestrator_fwd.hpp"
#include "qiv/runtime/models/router.hpp"

namespace qiv::orchestrate {

inline constexpr std::string_view kNoModel = "no model: set a default model or give the agent one";

struct ModelAccessConfig {
  std::optional<std::string> default_spec;
  model::SharedLaneTable lanes;  // required
  // Clients configured under a spec.
  std::map<std::string, model::SharedClient, std::less<>> registered;
  // The runtime's current fast and strong clients; none without a runtime.
  std::shared_ptr<const runtime::ModelRouter> router;
  // Capacities configured for keys.
  std::map<std::string, model::CapacityConfig, std::less<>> capacities;
  // Where model accounts are looked up; null: the installed accounts.
  std::shared_ptr<const model::ModelAccounts> accounts;
  // Builds a client for a provider and a model; empty: the provider factory.
  model::ClientMaker make_client;
};

// The clients chosen for an agent.
struct AgentClients {
  std::string key;    // the key of the capacity that limits them: a spec or a provider
  std::string model;  // the spec shown for the agent's model
  model::SharedClient fast;
  model::SharedClient strong;
  model::CapacityConfig capacity;
  std::shared_ptr<model::ModelSession> lane;  // when the strong client is a lane
};

class ModelAccess {
 public:
  explicit ModelAccess(ModelAccessConfig config);
  ModelAccess(const ModelAccess&) = delete;
  ModelAccess& operator=(const ModelAccess&) = delete;

  [[nodiscard]] std::expected<AgentClients, model::ModelError> agent_clients(std::string_view lane_key,
                                                                             std::optional<std::string_view> spec,
                                                                             std::stop_token stop = {});
  // Retires the lanes idle past the idle setting; how many.
  std::uint64_t expire_idle_lanes(std::stop_token stop = {});

  // The registered spec the agent was given, else the strong client's label
  // with its first blank made ":".
  std::string model_spec_of(const AgentClients& clients) const;
  // False when the clients were made for a model account (a key with "~")
  // that has since changed revision, been removed or gone, or cannot be
  // looked up.
  bool clients_current(const AgentClients& clients) const;
  // What the lane table knows of the lane key.
  std::optional<model::SessionSnapshot> lane_status(std::string_view lane_key) const;

 private:
  [[nodiscard]] std::expected<AgentClients, model::ModelError> with_spec(std::string_view lane_key, const std::string& spec,
                                                           std::stop_token stop);
  [[nodiscard]] std::expected<AgentClients, model::ModelError> with_runtime_pair(std::string_view lane_key,
                                                                   const runtime::ModelPair& pair,
                                                                   std::stop_token stop);
  model::SharedClient limited(model::SharedClient client, std::string_view key);
  model::CapacityConfig capacity_of(std::string_view key);

  const ModelAccessConfig config_;
  Guarded<std::map<std::string, model::SharedLimiter, std::less<>>> limiters_{"model access limiters"};
};

}  // namespace qiv::orchestrate
