// Switching an automation on: its latest revision prepared (the authority
// frozen and kept as a prepared activation the person reviews), activated
// (its trigger bound), paused and revoked, and the current activation read.
//
// Preparing leases models outside any transaction, then one guarded
// transaction rechecks everything the authority relied on and stores the
// activation. Activate, Pause and Revoke each take the schedule lock and the
// state lock, run one guarded transaction, put a schedule record they
// returned into the orchestrator's table and emit one `automation` event; a
// refusal changes nothing and emits nothing.
//
//   auto prepared = prepare_automation(orch, services, "a-…", 3);
//   auto definition = activate_automation(orch, "a-…", prepared->value.id, prepared->value.digest);
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <stop_token>
#include <string_view>

#include "qiv/orchestrate/automation/authority.hpp"
#include "qiv/orchestrate/records/activation.hpp"
#include "qiv/orchestrate/records/automation_run.hpp"
#include "qiv/orchestrate/records/orch_error.hpp"
#include "qiv/store/store.hpp"

namespace qiv::store {
class StoreTxn;
}

namespace qiv::orchestrate {

class Orchestrator;

// Called between the authority and its transaction; tests change the store
// there as another writer would.
using AfterAuthority = std::function<void()>;

[[nodiscard]] std::expected<PreparedActivation, OrchError> prepare_automation(Orchestrator& orch,
                                                                            const AuthorityServices& services,
                                                                            std::string_view automation,
                                                                            std::uint64_t expected,
                                                                            const AfterAuthority& after_authority = {});

// The recheck and the insert, in the caller's transaction: the adopted
// schedule, the revision, the observed agents and, for a webhook trigger,
// the freshly verified connection, whose snapshot enters the activation and
// its digest.
[[nodiscard]] std::expected<void, OrchError> prepare_activation_txn(store::StoreTxn& tx, const Revision& revision,
                                                                    std::uint64_t expected,
                                                                    PreparedActivation& prepared,
                                                                    std::uint64_t now_ms);

[[nodiscard]] std::expected<Definition, OrchError> activate_automation(Orchestrator& orch,
                                                                       std::string_view automation,
                                                                       std::string_view activation,
                                                                       std::string_view digest,
                                                                       std::stop_token stop = {});
[[nodiscard]] std::expected<Definition, OrchError> pause_automation(Orchestrator& orch, std::string_view automation,
                                                                    std::stop_token stop = {});
[[nodiscard]] std::expected<void, OrchError> revoke_activation(Orchestrator& orch, std::string_view activation,
                                                               std::string_view digest, std::stop_token stop = {});

// The automation's current activation, its observed specs left out; none
// when it was never activated.
[[nodiscard]] std::expected<std::optional<Activation>, OrchError> current_activation(store::Store& store,
                                                                                     std::string_view project,
                                                                                     std::string_view automation);

}  // namespace qiv::orchestrate
