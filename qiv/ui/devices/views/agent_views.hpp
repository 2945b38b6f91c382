// What the home and agent views read besides the chats: an agent's
// schedules, the automation runs worth showing, and the chats an execution
// manages (left out of the chat list).
//
//   auto schedules = QIV_TRY(agent_schedule_summaries(host, entry));   // {id, title, when, next, state}
//   auto runs = QIV_TRY(automation_runs_for_view(store, now_ms - kRecentRunsMs));
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "qiv/core/json.hpp"
#include "qiv/orchestrate/records/automation_run.hpp"
#include "qiv/store/store.hpp"
#include "qiv/ui/error.hpp"
#include "qiv/ui/host/chat_call.hpp"
#include "qiv/ui/resources/agent_conversations.hpp"

namespace qiv::ui {

// The home view shows runs that ended in the last seven days.
inline constexpr std::uint64_t kRecentRunsMs = 604'800'000;

struct AgentScheduleSummary {
  std::string id;
  std::string title;
  std::string when;
  std::optional<std::string> next;
  std::string state;
  Json to_json() const;  // id title when next state
};

// The schedules of the agent's project whose agent it is, in the
// orchestrator's order; the project's own errors pass through.
[[nodiscard]] std::expected<std::vector<AgentScheduleSummary>, UiError> agent_schedule_summaries(
    const ChatCall& call, const AgentEntry& agent);

// The active runs (pending, running, waiting for approval), then those that
// ended (completed, failed, cancelled, interrupted) at `since_ms` or later.
[[nodiscard]] std::expected<std::vector<orchestrate::Run>, UiError> automation_runs_for_view(
    store::Store& store, std::uint64_t since_ms);

// The ids of every project's conversations that an execution manages.
[[nodiscard]] std::expected<std::set<std::string>, UiError> execution_managed_session_ids(store::Store& store);

}  // namespace qiv::ui
