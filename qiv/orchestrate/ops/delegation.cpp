// A running task hands work to another agent as a child task of its own.
#include <algorithm>
#include <utility>

#include "qiv/orchestrate/state/event.hpp"
#include "qiv/orchestrate/state/orchestrator.hpp"
#include "qiv/orchestrate/state/events.hpp"

namespace qiv::orchestrate {

std::expected<std::string, OrchError> Orchestrator::delegate_task(std::string_view from_agent,
                                                                  std::string_view from_task, std::string_view to_agent,
                                                                  TaskSpec spec) {
  {
    // One hold of the lock for every check and the count, so two delegations
    // from one task cannot both pass a budget with one delegation left.
    auto s = state();
    auto from = s->agents.find(from_agent);
    if (from == s->agents.end()) return std::unexpected(unknown_agent_error(from_agent));
    const AgentSpec& spec_of_from = from->second.record.spec;
    if (to_agent != spec_of_from.name &&
        !std::ranges::any_of(spec_of_from.delegates_to, [&](const std::string& p) { return p == "*" || p == to_agent; })) {
      return std::unexpected(orch_refusal(std::string(from_agent) + " may not delegate to " + std::string(to_agent)));
    }
    if (!s->agents.contains(to_agent)) return std::unexpected(unknown_agent_error(to_agent));
    // The chain of parents; it ends at a task not in the map. A chain that
    // loops (never written by this program) ends after one visit of each.
    std::optional<std::string> at{std::string(from_task)};
    for (std::size_t steps = 0; at && steps <= s->tasks.size(); ++steps) {
      auto it = s->tasks.find(*at);
      if (it == s->tasks.end()) break;
      if (it->second.record.owner == to_agent) {
        return std::unexpected(orch_refusal(std::string(to_agent) + " is already working on " + *at +
                                            ", which waits for this task; delegating to it would never finish"));
      }
      at = it->second.record.parent;
    }
    auto task = s->tasks.find(from_task);
    if (task == s->tasks.end()) return std::unexpected(unknown_task_error(from_task));
    auto& entry = task->second;
    if (auto most = entry.record.budget.max_delegations; most && entry.delegation_count >= *most) {
      return std::unexpected(orch_refusal("the task may delegate " + std::to_string(*most) + " times; it has"));
    }
    ++entry.delegation_count;
  }
  auto id = QIV_TRY(create_task_for_agent(to_agent, std::move(spec),
                                          Origin{AgentOrigin{std::string(from_agent), std::string(from_task)}},
                                          std::string(from_task), std::nullopt));
  events().emit(ev::Delegated{std::string(from_agent), std::string(from_task), std::string(to_agent), id});
  if (hooks_ && hooks_->dispatch_ready) QIV_TRY(hooks_->dispatch_ready(*this, id));
  return id;
}

}  // namespace qiv::orchestrate
