// The capacity source the runtime gives its orchestrators: agents get their
// clients from the model access over the model layer's lane table (a lane
// where a session back end serves their model), work conversations get
// lanes of the same table, capacity keys the limits of its account groups,
// and maintenance retires idle lanes.
//
//   auto models = std::make_shared<LaneModelSource>(lane_table, "mock:default");
//   auto models = std::make_shared<LaneModelSource>(lane_table, "mock:default", account_capacities);
//   ModelAccessConfig access;
//   access.router = runtime_router;             // the runtime's fast and strong pair
//   models->agent_models(std::move(access));
//   config.models = models;
//
// An agent's binding is ModelAccess::agent_clients under the agent's key:
// its client the strong one, its fast client the one of the quick roles, its
// account the lane's account when it has a lane, else the capacity key, and
// its model the spec ModelAccess records for it (model_spec_of).
// Until agent_models is given, that access knows only the table and the
// default model (none when it is empty).
//
// Account capacities given at construction are registered in the table for
// the keys it serves (split at the first ":" into provider and model); a key
// it does not serve is skipped silently. An account whose group is already
// in use with another capacity keeps its capacity, and a warning names it.
// capacity_limit prefers a given account capacity, then the table's.
//
// The default model and the specs of the account capacities are the
// configured specs: check_spec passes them without asking the back ends.
// capacity_for limits a client by the table's group of a spec the table
// serves, else by a capacity of this source's own (the account capacity
// given for the spec, else the provider's), made on first use;
// capacities lists both kinds by key.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "qiv/core/sync.hpp"
#include "qiv/model/lanes/lane_table.hpp"
#include "qiv/orchestrate/models/model_access.hpp"
#include "qiv/orchestrate/models/model_checks.hpp"
#include "qiv/orchestrate/state/model_source.hpp"

namespace qiv::orchestrate {

// The client of a model the lane table does not serve (an API model the
// runtime asks directly); an error when there is none.
using UnservedModelClient = std::function<std::expected<model::SharedClient, OrchError>(const std::string& spec)>;

class LaneModelSource final : public ModelSource {
 public:
  // `default_model` ("provider:model") serves an agent or work that names
  // no model.
  LaneModelSource(model::SharedLaneTable table, std::string default_model,
                  std::map<std::string, model::CapacityConfig> account_capacities = {});

  std::uint64_t capacity_limit(std::string_view key) override;
  std::optional<std::string> model_of_token(std::uint64_t token) override;
  // The lane table's lane of the key, live or stored.
  std::optional<std::string> model_of_key(std::string_view key) override;
  std::uint64_t token() override;
  [[nodiscard]] std::expected<ModelBinding, OrchError> open_binding(std::string_view agent_key,
                                                                    const std::optional<std::string>& model,
                                                                    std::optional<std::uint64_t> token,
                                                                    std::stop_token stop) override;
  void release(std::string_view agent_key) override;
  // A lane's binding is always current: its reuse check follows the
  // account on its own.
  bool binding_current(const ModelBinding& binding) override;
  [[nodiscard]] std::expected<OpenedLane, OrchError> lane_open(std::string_view key,
                                                               const std::optional<std::string>& model,
                                                               std::stop_token stop) override;
  void lane_close(std::string_view key) override;
  // Retires the table's idle lanes.
  void maintain(std::stop_token stop) override;

  [[nodiscard]] std::expected<void, OrchError> check_spec(std::string_view spec, std::stop_token stop) override;
  model::SharedClient capacity_for(model::SharedClient client, std::string_view spec) override;
  std::vector<model::CapacitySnapshot> capacities() override;

  // Where check_spec reads the model back ends' rows; without them only the
  // configured specs pass. Set before the source is shared.
  void read_backends(std::shared_ptr<ModelBackendRows> rows) { rows_ = std::move(rows); }

  // A work conversation's model the table does not serve is asked through
  // `unserved`'s client, without a lane. Set before the source is shared.
  void serve_unlaned(UnservedModelClient unserved) { unserved_ = std::move(unserved); }

  // Agents' clients are chosen with `config` in place of the default model
  // alone (its lane table is always this source's). Set before the source
  // is shared.
  void agent_models(ModelAccessConfig config);

 private:
  [[nodiscard]] std::expected<std::shared_ptr<model::ModelSession>, OrchError> open(std::string_view key,
                                                                      const std::optional<std::string>& model,
                                                                      std::stop_token stop);

  // The client for a spec the table does not serve; none without a fallback.
  [[nodiscard]] std::expected<std::optional<model::SharedClient>, OrchError> unlaned(const std::string& spec);

  const model::SharedLaneTable table_;
  UnservedModelClient unserved_;
  const std::string default_model_;
  const std::map<std::string, model::CapacityConfig, std::less<>> account_capacities_;
  const ConfiguredSpecs configured_;
  std::shared_ptr<ModelBackendRows> rows_;
  std::shared_ptr<ModelAccess> access_;
  // The capacities of specs the table does not serve; taken before the
  // table's locks.
  Guarded<std::map<std::string, model::SharedLimiter, std::less<>>> own_capacities_{"model source capacities"};
  std::mutex mutex_;
  std::uint64_t last_token_ = 0;
  // The model of the binding each token was passed to; a binding opened
  // without one (a task's work or thread lane) is kept under none.
  std::map<std::uint64_t, std::string> token_models_;
};

}  // namespace qiv::orchestrate
