// The orchestrator's view of the model layer, its capacity source: what task
// execution, admission and the turns of work conversations ask of it, and
// its maintenance. The runtime gives one in the orchestrator's configuration
// (LaneModelSource over the runtime's lane table); tests give a scripted one.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "qiv/model/client.hpp"
#include "qiv/model/lanes/lane_table.hpp"
#include "qiv/model/limiter.hpp"
#include "qiv/orchestrate/records/orch_error.hpp"
#include "qiv/runtime/models/router.hpp"

namespace qiv::orchestrate {

// What an agent thinks with: the account and model it is bound to, the
// client it asks, and the lane the model source keeps for it (none for an
// agent program). The fast client serves a turn's quick roles (planning,
// summing up, choosing); without one the client serves them too.
struct ModelBinding {
  std::string account;
  std::string model;
  model::SharedClient client;
  std::shared_ptr<model::ModelSession> session;
  model::SharedClient fast = nullptr;

  const model::SharedClient& fast_client() const { return fast ? fast : client; }
};

// A model lane opened under a key: the spec it runs on and the clients a
// turn asks through it.
struct OpenedLane {
  std::string spec;  // "provider:model"
  runtime::ModelPair models;
};

class CapacitySource {
 public:
  virtual ~CapacitySource() = default;

  // How many tasks may hold a permit of the capacity key at once; 0 is
  // taken as 1 by the caller.
  virtual std::uint64_t capacity_limit(std::string_view key) = 0;

  // The model of the binding the token was handed out for, when known.
  virtual std::optional<std::string> model_of_token(std::uint64_t token) = 0;

  // The model of the lane kept under the key ("<project>/<name>"), live or
  // stored, when the source keeps one.
  virtual std::optional<std::string> model_of_key(std::string_view /*key*/) { return std::nullopt; }

  // A fresh token, kept in the entry of the agent a creation makes; what it
  // means is the source's own.
  virtual std::uint64_t token() = 0;
  // Binds the agent under its key ("<project>/<name>") to the model (the
  // source's default when none), opening its lane. A creation passes the
  // token it took, so that model_of_token answers this binding's model for
  // it whatever else opens meanwhile; any other binding passes none.
  [[nodiscard]] virtual std::expected<ModelBinding, OrchError> open_binding(std::string_view agent_key,
                                                                            const std::optional<std::string>& model,
                                                                            std::optional<std::uint64_t> token,
                                                                            std::stop_token stop) = 0;
  // Gives up the agent key's lane and waits until it is released.
  virtual void release(std::string_view agent_key) = 0;
  // False when the binding's clients were made for a model account that has
  // since changed or gone, so that the agent is bound anew.
  virtual bool binding_current(const ModelBinding& /*binding*/) { return true; }

  // Opens the model lane of a conversation under `key` with the model (the
  // source's default when none), or takes the one already open under it. A
  // stop ends the wait with an error; nothing stays open then.
  [[nodiscard]] virtual std::expected<OpenedLane, OrchError> lane_open(std::string_view key,
                                                                        const std::optional<std::string>& model,
                                                                        std::stop_token stop) = 0;
  // Closes the lane of `key` and waits until it is closed; closing a lane
  // that is not open does nothing.
  virtual void lane_close(std::string_view key) = 0;

  // One round of the periodic maintenance (every kMaintenancePeriod while
  // its orchestrator lives): a source that keeps lanes retires the idle
  // ones. A source that keeps nothing idle has nothing to do.
  virtual void maintain(std::stop_token /*stop*/) {}

  // ---- Model and account checks (qiv/orchestrate/models/model_checks.hpp does them) ----

  // Whether a new agent may be given the spec; may wait for the model back
  // ends. A source that knows no back end refuses every spec.
  [[nodiscard]] virtual std::expected<void, OrchError> check_spec(std::string_view /*spec*/, std::stop_token /*stop*/) {
    return std::unexpected(orch_refusal(std::string(kModelUnavailable)));
  }
  // The client with the spec's capacity: each of its calls takes a permit of
  // that capacity. A source that keeps no capacities limits nothing.
  virtual model::SharedClient capacity_for(model::SharedClient client, std::string_view /*spec*/) { return client; }
  // The state of every capacity the source keeps, by key.
  virtual std::vector<model::CapacitySnapshot> capacities() { return {}; }
};

// The name task execution and admission know it by.
using ModelSource = CapacitySource;

}  // namespace qiv::orchestrate
