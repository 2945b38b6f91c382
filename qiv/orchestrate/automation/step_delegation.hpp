// Delegation from a running automation step: an agent working in the step
// hands part of its work to another frozen agent. One guarded transaction
// checks the execution, the step, the target, the delegating task and its
// ancestors, then creates the child's execution project, conversation,
// task, submission and Child record; a repeat of the same call answers the
// stored Child and creates nothing.
#pragma once

#include <expected>
#include <optional>
#include <string>

#include "qiv/core/json.hpp"
#include "qiv/orchestrate/automation/execution_authority.hpp"
#include "qiv/orchestrate/records/automation_run.hpp"
#include "qiv/orchestrate/records/orch_error.hpp"
#include "qiv/orchestrate/records/task_record.hpp"

namespace qiv::orchestrate {

class Orchestrator;

struct DelegationRequest {
  ExecutionClaim claim;              // the step's authority; its project is the orchestrator's
  std::string execution_scope;       // where the delegating side works
  std::string step;
  std::string invocation;
  std::optional<std::string> parent;  // the delegating task, when an agent works as a task of the step
  std::string child_task;             // child_task_id(run, invocation)
  std::string digest;                 // delegation_request_digest(...)
  Json input;                         // the agent's `agents.delegate` input
};

struct DelegationOutcome {
  Child child;
  bool created = false;  // false for a repeat answered from the stored Child
};

// The transaction's body. `memory_parent` is the orchestrator's own copy of
// the delegating task when it holds one: it is newer than the stored record
// (changes are written after the state lock is released), so the budget and
// state checks read it, and the caller appends the child to it. The stored
// parent gets the child in this transaction either way.
[[nodiscard]] std::expected<DelegationOutcome, OrchError> record_step_delegation(
    store::StoreTxn& tx, FrozenGrant& grant, const DelegationRequest& request,
    const std::optional<TaskRecord>& memory_parent, std::uint64_t now_ms);

// Runs the delegation holding its parent's delegation lock (one delegation
// of a parent at a time; the state lock is not held across the store), then
// appends a new child to the in-memory parent and persists it as a versioned
// change, so an older copy of the parent written later cannot drop it for
// good.
// "the delegation was stopped" when `stop` ends the wait for the lock.
[[nodiscard]] std::expected<DelegationOutcome, OrchError> delegate_from_step(Orchestrator& orchestrator,
                                                                           FrozenGrant& grant,
                                                                           const DelegationRequest& request,
                                                                           std::uint64_t now_ms,
                                                                           std::stop_token stop);

}  // namespace qiv::orchestrate
