/*
 * Reads, sets or resets the folder an agent works in and answers with the folder now in effect.
 * Both entry points, run_agent_folder_arm and host_agent_folder, go through folder_with, which
 * checks the path before it asks for the orchestrator, so a malformed path is refused before
 * anything is stored. change_agent_folder then finds the agent's context, applies the change and
 * reads the result back. thread_id_input stands apart and checks another input key.
 */
#include "qiv/ui/resources/agent_folder.hpp"

#include "qiv/interact/interaction/project_folder.hpp"
#include "qiv/orchestrate/state/agents.hpp"
#include "qiv/orchestrate/state/orchestrator.hpp"
#include "qiv/runtime/engine/workspace.hpp"
#include "qiv/store/projects.hpp"
#include "qiv/ui/host/host.hpp"
#include "qiv/ui/host/params.hpp"
#include "qiv/ui/turns/host_conversation_work.hpp"

namespace qiv::ui {

namespace {

// Compared with std::string::size, which counts bytes: 43 characters of three bytes each make 129
// and are over.
constexpr std::size_t kThreadIdMostBytes = 128;

// The folder an agent of the orchestrator's project works in, after the
// change the input asks.
CallResult change_agent_folder(store::Store& store, orchestrate::Orchestrator& orch, std::string_view agent,
                               const FolderInput& input) {
  std::optional<std::string> scope;
  for (const auto& record : orch.agents().list()) {
    if (record.name == agent) {
      scope = record.scope;
      break;
    }
  }
  if (!scope) return std::unexpected("no agent `" + std::string(agent) + "` in `" + orch.project_id() + "`");

  // NotGiven matches neither branch, so nothing is written and the call only reports.
  if (const auto* set = std::get_if<folder_input::Set>(&input)) {
    auto moved = interact::set_project_workspace(store, *scope, set->path);
    if (!moved) return std::unexpected(std::move(moved).error());
  } else if (std::holds_alternative<folder_input::Reset>(input)) {
    auto found = store::store_project_get(store, *scope);
    if (!found) return std::unexpected(std::move(found).error());
    if (!*found) return std::unexpected("`" + std::string(agent) + "` has no context");
    // The record is written back whole, so it starts from the stored one; only the workspace is
    // cleared and the other fields stay.
    Project project = std::move(**found);
    project.workspace.reset();
    if (auto put = store::store_project_put(store, project); !put) return std::unexpected(std::move(put).error());
  }
  // Read again after the change, so the answer shows what the store now holds: after a reset
  // own_folder is false and the folder is what project_workspace gives.
  auto stored = store::store_project_get(store, *scope);
  if (!stored) return std::unexpected(std::move(stored).error());
  const bool own = *stored && (*stored)->workspace.has_value();
  auto folder = runtime::project_workspace(store, *scope);
  if (!folder) return std::unexpected(folder.error());
  return Json{{"folder", folder->string()}, {"own_folder", own}};
}

CallResult folder_with(const CallContext& call, const std::string& project, const Json& input,
                       bool reset_when_absent) {
  const Params p(input);
  auto folder = agent_folder_input(p.find("path"), reset_when_absent);
  if (!folder) return std::unexpected(std::move(folder).error());
  auto orch = agent_conversations_for_project(call, project);
  if (!orch) return std::unexpected(std::move(orch).error());
  return change_agent_folder(call.store, **orch, p.text("agent"), *folder);
}

}  // namespace

std::expected<FolderInput, UiError> agent_folder_input(const Json* path, bool reset_when_absent) {
  if (!path) return reset_when_absent ? FolderInput{folder_input::Reset{}} : FolderInput{folder_input::NotGiven{}};
  if (path->is_null()) return FolderInput{folder_input::Reset{}};
  if (!path->is_string()) return std::unexpected(ui_refusal("the folder is a path, or null for the project's"));
  std::string text = path->get<std::string>();
  // An empty text is refused here too, as it has no leading slash; null is the way to ask for a
  // reset.
  if (!text.starts_with('/')) return std::unexpected(ui_refusal("give the folder's full path, starting with /"));
  return FolderInput{folder_input::Set{std::move(text)}};
}

std::expected<std::optional<std::string>, UiError> thread_id_input(const Json& input) {
  const auto it = input.is_object() ? input.find("thread") : input.end();
  // Input that is not an object is treated like a missing key and gives none, not a refusal.
  if (!input.is_object() || it == input.end() || it->is_null()) return std::nullopt;
  if (it->is_string()) {
    const auto& id = it->get_ref<const std::string&>();
    // An empty id does not count as absent: it falls through to the refusal below, as does a value
    // that is not text.
    if (!id.empty() && id.size() <= kThreadIdMostBytes) return std::optional<std::string>(id);
  }
  return std::unexpected(ui_refusal("a conversation is named by its id"));
}

CallResult run_agent_folder_arm(const ArmContext& arm, const ResourceContext& cx) {
  // The project comes from the resource context, not from the input, and an absent path leaves the
  // folder as it is.
  return folder_with(arm, cx.project_id, cx.input, false);
}

CallResult host_agent_folder(const CallContext& call, const Json& params, std::stop_token) {
  const Params p(params);
  // Here the caller names the project in the params, and leaving out the path resets the folder.
  return folder_with(call, p.text("project"), params, true);
}

}  // namespace qiv::ui
