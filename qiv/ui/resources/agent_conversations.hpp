// The agents of every project of this runtime as the page lists them, read
// from the store alone (no orchestrator, no lock): one entry per agent that
// is not terminated, newest change first, each with whether it asks the
// person something, a one-line preview of its latest conversation and the
// folder it works in.
//
//   entry keys, in order: project, project_name, name, title, look, role,
//   state, asking, running, updated_ms, preview, program, model,
//   description, folder, own_folder
//
//   Json list = QIV_TRY(agent_conversations_list(store));   // declared in services.hpp
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "qiv/core/json.hpp"
#include "qiv/core/records/project.hpp"
#include "qiv/orchestrate/records/agent_record.hpp"
#include "qiv/orchestrate/records/task_record.hpp"
#include "qiv/store/store.hpp"
#include "qiv/ui/error.hpp"
#include "qiv/ui/resources/services.hpp"

namespace qiv::ui {

inline constexpr std::string_view kAgentConversationsLog = "qiv_ui::host::agent_conversations";

// One agent with the project it belongs to.
struct AgentEntry {
  orchestrate::AgentRecord agent;
  Project project;
};

// Every agent of every project, projects newest first, within a project in
// the store's order; a record that does not read, names another project, or
// whose own context is gone or under another project is left out with the
// warning "skipping an agent record".
[[nodiscard]] std::expected<std::vector<AgentEntry>, UiError> project_agent_records(store::Store& store);

// Which agents a listing in the form of agent_conversations_list holds: those
// that are not terminated (that list itself), or the terminated ones alone,
// which the person may bring back.
enum class AgentsListed { live, ended };

// The entries of the agents `which` names, in the form and order of
// agent_conversations_list.
[[nodiscard]] std::expected<Json, UiError> agent_entries_list(store::Store& store, AgentsListed which);

// The project's tasks started from outside in a conversation of their own
// (not delegated, no conversation, run or submission), oldest first.
[[nodiscard]] std::expected<std::vector<orchestrate::TaskRecord>, UiError> project_conversation_tasks(
    store::Store& store, std::string_view project);

}  // namespace qiv::ui
