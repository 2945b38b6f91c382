// The checks that keep every action of an automation run inside the grant
// frozen into the run when it started: the action allowed, its descriptor
// unchanged since approval, its input within the frozen bounds, a delegation
// only to an approved agent; whether the person must still approve it live;
// and the internal reads, which need no effect record but are bounded and
// counted against the run's call limit.
#pragma once

#include <cstdint>
#include <expected>
#include <string_view>

#include "qiv/core/json.hpp"
#include "qiv/orchestrate/automation/execution_authority.hpp"
#include "qiv/orchestrate/records/automation_run.hpp"
#include "qiv/orchestrate/records/orch_error.hpp"

namespace qiv::store {
class StoreTxn;
}

namespace qiv::orchestrate {

// The frozen descriptor of the action: for General's turns the one kept
// under "general:<action>" first, else the one under the action's name.
[[nodiscard]] std::expected<runtime::ActionDescriptor, OrchError> frozen_descriptor(const Run& run,
                                                                                  std::string_view action,
                                                                                  bool general);

// The allowed action the call falls under, or the first refusal.
[[nodiscard]] std::expected<AllowedAction, OrchError> check_action_grant(const Run& run, std::string_view action,
                                                                       const Json& input,
                                                                       const runtime::ActionDescriptor& live,
                                                                       bool general);

// A changing action needs the person's live approval, unless the run was
// started under an activation and the action was granted unattended and
// asks neither each time nor once a turn.
bool needs_live_approval(const Run& run, const AllowedAction& allowed, const runtime::ActionDescriptor& live);

inline constexpr std::uint32_t kAutomationCallsPerHour = 1000;
inline constexpr std::string_view kAutomationAllCallsQuota = "automation:all-calls";

// The shape of an internal read ("list_actions", "get_evidence",
// "search_evidence", "load_actions"): an explicit query or reference, bounded
// arguments, at most 100 results, and only actions of the grant loaded.
[[nodiscard]] std::expected<void, OrchError> internal_read_check(const Run& run, std::string_view action,
                                                               const Json& input);
// Counts an internal read in the caller's transaction: within the run's call
// limit (internal reads and effects not abandoned together) and the hourly
// limit of all automation calls; a refusal writes nothing.
[[nodiscard]] std::expected<void, OrchError> internal_read_count_txn(store::StoreTxn& tx, const Run& run,
                                                                   std::uint64_t now_ms);

// The run's frozen grant as the execution checks take it.
class RunFrozenGrant : public FrozenGrant {
 public:
  explicit RunFrozenGrant(bool general) : general_(general) {}
  [[nodiscard]] std::expected<runtime::ActionDescriptor, OrchError> descriptor(const ExecutionClaim& claim,
                                                                              const Run& run,
                                                                              std::string_view action) override;
  [[nodiscard]] std::expected<void, OrchError> check(const ExecutionClaim& claim, const Run& run,
                                                     std::string_view action, const Json& input,
                                                     const runtime::ActionDescriptor& descriptor) override;

 private:
  bool general_;
};

}  // namespace qiv::orchestrate
