/*
 * Gathers schedules, automation runs and managed chat ids for the device views. Schedules come
 * from the project's orchestrator and are narrowed to one agent, while runs and session ids are
 * read straight from the store. The first error ends a call, so a caller gets a complete list or
 * an error, never a partial list.
 */
#include "qiv/ui/devices/views/agent_views.hpp"

#include <array>

#include "qiv/store/conversations.hpp"
#include "qiv/store/records.hpp"
#include "qiv/ui/turns/host_conversation_work.hpp"
#include "qiv/ui/views/schedule.hpp"

namespace qiv::ui {

Json AgentScheduleSummary::to_json() const {
  // A schedule with no next time still has the "next" key, written as null.
  return Json{{"id", id}, {"title", title}, {"when", when}, {"next", next ? Json(*next) : Json()}, {"state", state}};
}

std::expected<std::vector<AgentScheduleSummary>, UiError> agent_schedule_summaries(const ChatCall& call,
                                                                                   const AgentEntry& agent) {
  auto orch = agent_conversations_for_project(call, agent.project.id);
  if (!orch) return std::unexpected(std::move(orch).error());
  std::vector<AgentScheduleSummary> out;
  for (ScheduleView& view : schedule_views(**orch, std::nullopt)) {
    // Schedules are loaded for the whole project, so the agent is picked out here by name. The
    // test comes before the moves below, which empty the view.
    if (view.agent != agent.agent.name) continue;
    // A schedule's view names it by what it asks and says when in words.
    out.push_back(AgentScheduleSummary{.id = std::move(view.id),
                                       .title = std::move(view.objective),
                                       .when = std::move(view.says),
                                       .next = std::move(view.next),
                                       .state = std::move(view.state)});
  }
  return out;
}

namespace {

// Reads the runs in one of the given phases whose "updated_ms" reaches the bound. A single row
// that does not read as a run fails the whole call instead of being skipped.
std::expected<std::vector<orchestrate::Run>, UiError> runs_in(store::Store& store, std::span<const std::string> phases,
                                                              std::uint64_t since_ms) {
  auto rows = store::store_record_find_by_field(store, orchestrate::kRunKind, "phase", phases, "updated_ms", since_ms);
  if (!rows) return std::unexpected(ui_error(std::move(rows).error()));
  std::vector<orchestrate::Run> runs;
  runs.reserve(rows->size());
  for (const Json& row : *rows) {
    auto run = rec::read<orchestrate::Run>(row);
    if (!run) return std::unexpected(ui_error(std::move(run).error()));
    runs.push_back(std::move(*run));
  }
  return runs;
}

}  // namespace

std::expected<std::vector<orchestrate::Run>, UiError> automation_runs_for_view(store::Store& store,
                                                                              std::uint64_t since_ms) {
  static const std::array<std::string, 3> active = {"pending", "running", "waiting_approval"};
  static const std::array<std::string, 4> ended = {"completed", "failed", "cancelled", "interrupted"};
  // A bound of 0 puts no age limit on active runs, so one that has waited for approval for a month
  // is still listed.
  auto runs = runs_in(store, active, 0);
  if (!runs) return runs;
  // Only ended runs are cut by age: with since_ms 5000, a run completed at 4999 is left out and
  // one at 5000 is kept.
  auto recent = runs_in(store, ended, since_ms);
  if (!recent) return recent;
  for (auto& run : *recent) runs->push_back(std::move(run));
  return runs;
}

std::expected<std::set<std::string>, UiError> execution_managed_session_ids(store::Store& store) {
  auto sessions = store::store_session_list(store);
  if (!sessions) return std::unexpected(ui_error(std::move(sessions).error()));
  std::set<std::string> ids;
  for (const Json& session : *sessions) {
    if (!session.is_object()) continue;
    const auto managed = session.find("execution_managed");
    const auto id = session.find("id");
    // The type is checked before the value is taken, so a session whose flag is missing or is the
    // text "true" counts as not managed, and one without a text id is passed over.
    if (managed != session.end() && managed->is_boolean() && managed->get<bool>() && id != session.end() &&
        id->is_string()) {
      ids.insert(id->get<std::string>());
    }
  }
  return ids;
}

}  // namespace qiv::ui
