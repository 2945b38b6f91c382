/*
 * Answers the host's calls about agents by joining three sources: the live orchestrators, the
 * records in the store, and the agents placed on other computers. Reading calls need only a stored
 * project, also one under a parent, while ending and restoring go through the orchestrator of a
 * top-level project. Calls that can concern a placed agent ask its place first and fall back to
 * this computer. Errors of the lower layers are turned into UiError on the way out, and a failed
 * step ends the call without a partial answer.
 */
#include "qiv/ui/dispatch/agent_calls.hpp"

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "qiv/core/error.hpp"
#include "qiv/interact/interaction/graph_views.hpp"
#include "qiv/orchestrate/records/agent_record.hpp"
#include "qiv/orchestrate/state/agents.hpp"
#include "qiv/orchestrate/execution/agent_end.hpp"
#include "qiv/orchestrate/state/orchestrator.hpp"
#include "qiv/store/projects.hpp"
#include "qiv/store/records.hpp"
#include "qiv/ui/host/call_reads.hpp"
#include "qiv/ui/host/params.hpp"
#include "qiv/ui/places/placed/placed_calls.hpp"
#include "qiv/ui/places/placed/placed_record.hpp"
#include "qiv/ui/resources/agent_conversations.hpp"
#include "qiv/ui/resources/agent_folder.hpp"
#include "qiv/ui/resources/frame.hpp"
#include "qiv/ui/turns/host_conversation_work.hpp"
#include "qiv/ui/resources/services.hpp"
#include "qiv/ui/views/exchanges.hpp"
#include "qiv/orchestrate/execution/spawn_agent.hpp"

namespace qiv::ui {

namespace {

// The stored project, also one under a parent; a missing one is told as
// local_project tells it.
std::expected<Project, UiError> stored_project(const CallContext& call, std::string_view id) {
  auto found = store::store_project_get(call.store, id);
  if (!found) return std::unexpected(ui_error_message(std::move(found).error()));
  // Reached only when the store has no such project; local_project is asked for the wording of its
  // refusal.
  if (!*found) return local_project(call, id);
  return std::move(**found);
}

// The orchestrator of a top-level project of this computer.
std::expected<std::shared_ptr<orchestrate::Orchestrator>, UiError> project_orchestrator(const CallContext& call,
                                                                                       const std::string& id) {
  if (auto local = local_project(call, id); !local) return std::unexpected(std::move(local).error());
  return agent_conversations_for_project(call, id);
}

}  // namespace

// Gathers live rows, then ended ones, then placed ones. The sort must come last, as it orders the
// three groups as one list.
CallResult agents_call(const ArmContext& arm, const Json&) {
  auto listed = arm.services.agent_conversations(arm.store);
  if (!listed) return std::unexpected(std::move(listed).error());
  std::vector<Json> rows;
  if (listed->is_array()) rows.assign(listed->begin(), listed->end());
  // Ended agents stay listed so that they can be brought back; one moved to
  // another computer is ended here too, and its place's row stands for it.
  auto ended = agent_entries_list(arm.store, AgentsListed::ended);
  if (!ended) return std::unexpected(std::move(ended).error());
  for (auto& row : *ended) {
    // An ended row is dropped when a placed record has the same project and name, or the agent
    // would show twice.
    if (!placed_get(arm.store, row["project"].get_ref<const std::string&>(), row["name"].get_ref<const std::string&>()))
      rows.push_back(std::move(row));
  }
  append_placed_rows(arm, rows, arm.stop);
  order_by_updated_ms(rows);
  Json out = Json::array();
  for (auto& row : rows) out.push_back(std::move(row));
  return out;
}

// One record that does not read, or that names another project than the one it is filed under,
// refuses the whole list.
CallResult agent_contacts_call(const CallContext& call, const Json& params, std::stop_token) {
  const std::string project = Params(params).text("project");
  (void)QIV_TRY(stored_project(call, project));
  auto values = store::store_record_list(call.store, orchestrate::kAgentRecordKind, project);
  if (!values) return std::unexpected(ui_error_message(std::move(values).error()));
  std::vector<orchestrate::AgentRecord> agents;
  for (const Json& value : *values) {
    auto agent = orchestrate::AgentRecord::read_json(value);
    if (!agent) return std::unexpected(std::move(agent).error());
    if (agent->project != project) return std::unexpected(std::string("agent belongs to another project"));
    agents.push_back(std::move(*agent));
  }
  // Names compare as plain strings, so capitals come first: "Alpha", "alpha", "beta".
  std::ranges::stable_sort(agents, {}, &orchestrate::AgentRecord::name);
  Json out = Json::array();
  for (const auto& agent : agents) out.push_back(interact::agent_contact(agent));
  return out;
}

CallResult agent_end_call(const CallContext& call, const Json& params, std::stop_token stop) {
  const Params p(params);
  const std::string project = p.text("project");
  const std::string agent = p.text("agent");
  // An empty answer means that the agent is not placed, and the call goes on here. The stop token
  // is passed on uncopied only at its last use, in end_agent.
  if (auto placed = placed_agent_end(call, project, agent, stop)) return std::move(*placed);
  auto orch = QIV_TRY(project_orchestrator(call, project));
  // Only an unknown name is refused here; an agent that has already ended is still found, so
  // ending it twice succeeds.
  if (!orch->agents().get(agent)) return std::unexpected("no agent `" + agent + "` in `" + project + "`");
  if (auto ended = orchestrate::end_agent(*orch, agent, std::move(stop)); !ended) {
    return std::unexpected(ui_error_message(std::move(ended).error()));
  }
  return Json::object();
}

CallResult agent_folder_call(const CallContext& call, const Json& params, std::stop_token stop) {
  const Params p(params);
  // Checked before the place is asked, so a bad path is refused alike for placed agents and for
  // those here.
  auto path = agent_folder_input(p.find("path"), true);
  if (!path) return std::unexpected(std::move(path).error());
  if (auto placed = placed_agent_folder(call, p.text("project"), p.text("agent"), *path, stop)) return std::move(*placed);
  return host_agent_folder(call, params, std::move(stop));
}

// Spawns the agent again from the spec in its record, under the same name, rather than changing
// the state of the ended one.
CallResult agent_restore_call(const CallContext& call, const Json& params, std::stop_token stop) {
  const Params p(params);
  const std::string project = p.text("project");
  const std::string agent = p.text("agent");
  auto orch = QIV_TRY(project_orchestrator(call, project));
  // This list must live until spawn_agent returns, since record points into it.
  const auto agents = orch->agents().list();
  const auto record = std::ranges::find(agents, agent, &orchestrate::AgentRecord::name);
  if (record == agents.end()) return std::unexpected("no agent `" + agent + "` in `" + project + "`");
  // Held until the function returns, so the spawn does not run beside another change that takes
  // this lock. An acquire given up by the stop token is told as a stop, not as a failure.
  auto held = orch->agent_tool_lock().acquire(stop);
  if (!held) return std::unexpected(ui_stopped("the restore was stopped"));
  if (auto made = orchestrate::spawn_agent(*orch, record->spec, {}, std::move(stop)); !made) {
    return std::unexpected(ui_error_message(std::move(made).error()));
  }
  return Json::object();
}

CallResult exchange_talk_call(const CallContext& call, const Json& params, std::stop_token) {
  const Params p(params);
  const std::string project = p.text("project");
  (void)QIV_TRY(stored_project(call, project));
  // The order of a and b is kept: it is the order of the two in the answer's "with".
  auto talk = exchange_talk_read(call.store, project, p.text("a"), p.text("b"));
  if (!talk) return std::unexpected(ui_error_message(std::move(talk).error()));
  return talk->write_json();
}

CallResult exchange_lines_call(const CallContext& call, const Json& params, std::stop_token) {
  const Params p(params);
  const std::string project = p.text("project");
  (void)QIV_TRY(stored_project(call, project));
  std::optional<std::string> session;
  // "" becomes no session at all, which stands for the agent's main chat.
  if (std::string s = p.text("session"); !s.empty()) session = std::move(s);
  auto lines = exchange_lines_read(call.store, project, p.text("agent"), std::move(session));
  if (!lines) return std::unexpected(ui_error_message(std::move(lines).error()));
  return orchestrate::write_lines_json(*lines);
}

}  // namespace qiv::ui
