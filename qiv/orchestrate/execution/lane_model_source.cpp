/*
 * Answers the orchestrator's model and capacity questions from a shared lane table. Agent bindings
 * go through the ModelAccess that agent_models builds, while plain lanes open directly on the
 * table, unless the unserved_ hook supplies a client for a spec the table does not serve.
 * Configured capacities are registered with the table at construction and are also kept here,
 * where capacity_limit looks first. mutex_ guards the tokens and their models; limiters for specs
 * without a backend sit behind a lock of their own.
 */
#include "qiv/orchestrate/execution/lane_model_source.hpp"

#include <algorithm>
#include <utility>

#include "qiv/core/log.hpp"

namespace qiv::orchestrate {

namespace {
constexpr std::string_view kModelsLog = "qiv_orchestrate::models";

// Gathers the specs named in the configuration, the default and each capacity key, as the set
// check_spec passes on.
ConfiguredSpecs configured_specs(const std::string& default_model,
                                 const std::map<std::string, model::CapacityConfig>& account_capacities) {
  ConfiguredSpecs specs{default_model};
  for (const auto& [key, capacity] : account_capacities) specs.insert(key);
  return specs;
}
}  // namespace

// The capacities are copied rather than moved because configured_specs reads the parameter
// afterwards. It takes the member default_model_, not the moved-from parameter, so that member has
// to be declared before configured_.
LaneModelSource::LaneModelSource(model::SharedLaneTable table, std::string default_model,
                                 std::map<std::string, model::CapacityConfig> account_capacities)
    : table_(std::move(table)),
      default_model_(std::move(default_model)),
      account_capacities_(account_capacities.begin(), account_capacities.end()),
      configured_(configured_specs(default_model_, account_capacities)) {
  ModelAccessConfig access;
  if (!default_model_.empty()) access.default_spec = default_model_;
  agent_models(std::move(access));
  for (const auto& [key, capacity] : account_capacities_) {
    // A key the table does not serve is skipped without a warning but stays in
    // account_capacities_, so capacity_limit and capacity_for still use its numbers.
    if (!table_->serves(key)) continue;
    if (!table_->register_capacity(key, capacity))
      log::warn(kModelsLog, "the account is already in use; its capacity stays as it was", {{"account", key}});
  }
}

std::uint64_t LaneModelSource::capacity_limit(std::string_view key) {
  if (auto it = account_capacities_.find(key); it != account_capacities_.end()) return it->second.limit;
  return table_->lane_group(key)->limiter->config().limit;
}

// A token has a model only once open_binding has succeeded with it; one merely handed out by
// token() answers none.
std::optional<std::string> LaneModelSource::model_of_token(std::uint64_t token) {
  std::lock_guard lock(mutex_);
  auto it = token_models_.find(token);
  if (it == token_models_.end()) return std::nullopt;
  return it->second;
}

std::optional<std::string> LaneModelSource::model_of_key(std::string_view key) {
  auto lane = access_->lane_status(key);
  // A lane that reports no model yet is treated like no lane.
  if (!lane || lane->model.empty()) return std::nullopt;
  return lane->model;
}

std::uint64_t LaneModelSource::token() {
  std::lock_guard lock(mutex_);
  return ++last_token_;
}

std::expected<std::shared_ptr<model::ModelSession>, OrchError> LaneModelSource::open(
    std::string_view key, const std::optional<std::string>& model, std::stop_token stop) {
  const std::string spec = model.value_or(default_model_);
  auto backend = table_->backend_for(spec);
  if (!backend) return std::unexpected(orch_provider_error("no model account serves `" + spec + "`"));
  auto session = table_->find_or_open(key, std::move(backend), std::move(stop));
  if (!session) return std::unexpected(orch_provider_error("the model lane of `" + std::string(key) + "` did not open"));
  return session;
}

std::expected<std::optional<model::SharedClient>, OrchError> LaneModelSource::unlaned(const std::string& spec) {
  // None tells the caller to open a lane, either because the table serves the spec or because no
  // hook is set. An error from the hook is passed on rather than falling back to a lane.
  if (!unserved_ || table_->serves(spec)) return std::nullopt;
  return QIV_TRY(unserved_(spec));
}

void LaneModelSource::agent_models(ModelAccessConfig config) {
  // Overwrites whatever lanes the config carried, so bindings and plain lanes share one table.
  config.lanes = table_;
  access_ = std::make_shared<ModelAccess>(std::move(config));
}

std::expected<ModelBinding, OrchError> LaneModelSource::open_binding(std::string_view agent_key,
                                                                     const std::optional<std::string>& model,
                                                                     std::optional<std::uint64_t> token,
                                                                     std::stop_token stop) {
  std::optional<std::string_view> spec;
  if (model) spec = *model;
  auto clients = access_->agent_clients(agent_key, spec, std::move(stop));
  if (!clients) return std::unexpected(orch_provider_error(clients.error().message));
  // Tasks on a lane take the permits of its account's group.
  std::string account = clients->lane ? clients->lane->snapshot().account : clients->key;
  // The spec the access layer reports for these clients is what gets recorded, for the token and
  // in the binding alike, rather than the one asked for, which may be absent.
  std::string recorded = access_->model_spec_of(*clients);
  if (token) {
    std::lock_guard lock(mutex_);
    token_models_[*token] = recorded;
  }
  return ModelBinding{std::move(account), std::move(recorded), clients->strong, clients->lane, clients->fast};
}

// Closes the lane only; models recorded for tokens stay, so model_of_token still answers for
// earlier bindings.
void LaneModelSource::release(std::string_view agent_key) { table_->close_lane(agent_key, {}); }

bool LaneModelSource::binding_current(const ModelBinding& binding) {
  // Only a binding that has a client and no session is compared with the current clients; the
  // others count as current.
  if (binding.session || !binding.client) return true;
  AgentClients clients;
  clients.key = binding.account;
  clients.model = binding.model;
  clients.strong = binding.client;
  return access_->clients_current(clients);
}

std::expected<OpenedLane, OrchError> LaneModelSource::lane_open(std::string_view key,
                                                                const std::optional<std::string>& model,
                                                                std::stop_token stop) {
  const std::string spec = model.value_or(default_model_);
  // A client without a lane fills both places of the pair, and the model reported is the spec
  // itself. With a lane, the session's own snapshot names the model.
  if (auto client = QIV_TRY(unlaned(spec))) return OpenedLane{spec, runtime::ModelPair{*client, *client}};
  auto session = QIV_TRY(open(key, model, std::move(stop)));
  return OpenedLane{session->snapshot().model, runtime::ModelPair{session, session}};
}

void LaneModelSource::lane_close(std::string_view key) { table_->close_lane(key, {}); }

void LaneModelSource::maintain(std::stop_token stop) { access_->expire_idle_lanes(std::move(stop)); }

std::expected<void, OrchError> LaneModelSource::check_spec(std::string_view spec, std::stop_token stop) {
  return model_spec_check(configured_, rows_.get(), spec, std::move(stop));
}

// Wraps the client so that its calls count against a shared limiter. A spec with a backend uses
// its account's group, together with the lanes of that account; any other spec gets one limiter
// here, made on first use and reused afterwards.
model::SharedClient LaneModelSource::capacity_for(model::SharedClient client, std::string_view spec) {
  model::SharedLimiter limiter;
  if (auto backend = table_->backend_for(spec)) {
    limiter = table_->lane_group(backend->account_key())->limiter;
  } else {
    // Held across lookup and insertion, so two callers with the same new spec end up with the same
    // limiter.
    auto own = own_capacities_.lock();
    auto it = own->find(spec);
    if (it == own->end()) {
      auto given = account_capacities_.find(spec);
      // Without a configured capacity, the part before the colon picks the provider's:
      // "mock:default" asks for "mock". A spec with no colon is used whole.
      const auto config = given != account_capacities_.end()
                              ? given->second
                              : model::provider_capacity(spec.substr(0, spec.find(':')));
      it = own->emplace(std::string(spec),
                        std::make_shared<model::CapacityLimiter>(std::string(spec), config, table_->clock()))
               .first;
    }
    limiter = it->second;
  }
  return std::make_shared<model::LimitedClient>(std::move(client), std::move(limiter));
}

std::vector<model::CapacitySnapshot> LaneModelSource::capacities() {
  auto out = table_->capacity_snapshots();
  {
    auto own = own_capacities_.lock();
    for (const auto& [spec, limiter] : *own) out.push_back(limiter->snapshot());
  }
  // The sort is stable, so where keys are equal the table's snapshot stays ahead of the one added
  // here.
  std::ranges::stable_sort(out, {}, &model::CapacitySnapshot::key);
  return out;
}

}  // namespace qiv::orchestrate
