// The agents tools of an automation run (namespace "agents"): in the turn of
// an agent step, and of every task that step delegates, they stand in for
// the ordinary agent tools. agents.delegate hands one task to an agent of
// the run and always waits for it; agents.wait waits for one to 32 tasks the
// same step (and the same delegating task) delegated. A delegated child is
// made once per delegating call, under the run's frozen grant and authority,
// and counts as the run's work. While a turn waits it gives its capacity
// permits back, so that its children can run; the last wait to end verifies
// the run again and takes them back. A child that did not finish as done
// stops the run with its error.
//
//   auto capacity = std::make_shared<TurnCapacity>(lease.account);
//   capacity->hold(std::move(account_permit), std::move(turn_permit));
//   adapters.push_back(std::make_shared<AutomationAgentTools>(
//       DelegationContext{orch.upgrade_self(), run, step.id, std::nullopt, capacity}));
#pragma once

#include <cstddef>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "qiv/core/json.hpp"
#include "qiv/core/records/tool_error.hpp"
#include "qiv/core/sync.hpp"
#include "qiv/orchestrate/records/automation_run.hpp"
#include "qiv/orchestrate/records/orch_error.hpp"
#include "qiv/runtime/engine/adapter.hpp"

namespace qiv::orchestrate {

class Orchestrator;

inline constexpr std::size_t kMostAwaitedTasks = 32;
inline constexpr std::string_view kWaitsForEveryTask = "an automation waits for every delegated task";
inline constexpr std::string_view kAwaitedTaskCount = "choose one to 32 tasks from this step";
inline constexpr std::string_view kNotDelegatedHere = "that task was not delegated by this step";
inline constexpr std::string_view kOtherDelegation = "that task belongs to another delegation";
inline constexpr std::string_view kChildIncomplete = "a delegated task did not complete";

// The capacity a step's turn holds while it works: the permit of its model
// account's key and its turn slot. Every call of the turn that waits for
// children shares it: the first wait gives both back, the last to end takes
// them back.
class TurnCapacity {
 public:
  explicit TurnCapacity(std::string key) : key_(std::move(key)) {}

  void hold(std::optional<Semaphore::Guard> key_permit, std::optional<Semaphore::Guard> execution_permit);

  // A wait begins: both permits are given back if this turn still holds them.
  void give_back();
  // A wait ends: when it was the last, the run's authority is verified and
  // both permits are taken again (the key's, then a turn slot); a failed
  // verification or a stop leaves both given back.
  [[nodiscard]] std::expected<void, OrchError> take_back(Orchestrator& orch, const std::string& run,
                                                         std::stop_token stop);

  std::size_t waits() const;
  bool holds() const;

 private:
  const std::string key_;
  mutable std::mutex mutex_;
  std::size_t waits_ = 0;
  std::optional<Semaphore::Guard> key_permit_;
  std::optional<Semaphore::Guard> execution_permit_;
};

// What one turn's agents tools delegate from.
struct DelegationContext {
  std::shared_ptr<Orchestrator> orch;
  Run run;                             // as the turn began; its id names the execution
  std::string step;                    // the step's id
  std::optional<std::string> parent;   // the delegating task; none in the step's own turn
  std::shared_ptr<TurnCapacity> capacity;  // none for a turn that holds no permits
};

// One call of the run's agents tools; `invocation` is the running call's id.
[[nodiscard]] std::expected<Json, ToolError> automation_agents_call(const DelegationContext& context,
                                                                    std::string_view action, const Json& input,
                                                                    const std::optional<std::string>& invocation,
                                                                    std::stop_token stop);

class AutomationAgentTools final : public runtime::ToolAdapter {
 public:
  explicit AutomationAgentTools(DelegationContext context) : context_(std::move(context)) {}

  std::string namespace_name() const override { return "agents"; }
  // agents.delegate (waiting only) and agents.wait over the run's agents
  // other than the delegating one; none without such agents.
  std::vector<runtime::ActionDescriptor> descriptors() const override;
  [[nodiscard]] runtime::ToolResult call(std::string_view action, const Json& input,
                                         const runtime::CallContext& context) const override;

 private:
  const DelegationContext context_;
};

}  // namespace qiv::orchestrate
