// What an action inside a running automation must prove before it is taken:
// the run exists in this project, is driven by this runtime, runs or waits
// for an approval, is not being cancelled, its frozen revision is intact and
// the grant it started under still stands. All of it runs inside the
// caller's guarded transaction and writes nothing (but for the run's save).
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "qiv/core/json.hpp"
#include "qiv/orchestrate/records/automation_run.hpp"
#include "qiv/orchestrate/records/effect.hpp"
#include "qiv/orchestrate/records/orch_error.hpp"
#include "qiv/orchestrate/records/stored_runs.hpp"

namespace qiv::store {
class StoreTxn;
}

namespace qiv::orchestrate {

// What an action taken inside an execution carries about it.
struct ExecutionClaim {
  std::string project;
  std::string run;
  std::string owner_token;  // compared with the run owner's token
};

// The run's frozen grant, as the automation runtime judges an action against
// it: the frozen descriptor of an action, and the action with its input
// against the grant. Each answers a refusal for the person.
class FrozenGrant {
 public:
  virtual ~FrozenGrant() = default;
  [[nodiscard]] virtual std::expected<runtime::ActionDescriptor, OrchError> descriptor(const ExecutionClaim& claim,
                                                                                      const Run& run,
                                                                                      std::string_view action) = 0;
  [[nodiscard]] virtual std::expected<void, OrchError> check(const ExecutionClaim& claim, const Run& run,
                                                             std::string_view action, const Json& input,
                                                             const runtime::ActionDescriptor& descriptor) = 0;
};

[[nodiscard]] std::expected<Run, OrchError> automation_run_authority_check(store::StoreTxn& tx,
                                                                           const ExecutionClaim& claim);

// Whether `scope` still belongs to a running step of the run: the step's own
// scope while it runs no task, or the scope of an unfinished task that this
// runtime started for that step.
[[nodiscard]] std::expected<void, OrchError> task_record_load_for_step(store::StoreTxn& tx,
                                                                       const ExecutionClaim& claim, const Run& run,
                                                                       std::string_view scope);

// An `agents.delegate` call of a running step: its effect reserved and
// running, its invocation running with this very input, the action frozen
// and within the grant.
[[nodiscard]] std::expected<Run, OrchError> automation_delegation_admit(store::StoreTxn& tx,
                                                                        const ExecutionClaim& claim,
                                                                        FrozenGrant& grant,
                                                                        std::string_view invocation_project,
                                                                        std::string_view invocation_id,
                                                                        const Json& input);

// Stored effect records in order; the first that does not read fails all.
[[nodiscard]] std::expected<std::vector<Effect>, OrchError> effects_from_values(const std::vector<Json>& values);

}  // namespace qiv::orchestrate
