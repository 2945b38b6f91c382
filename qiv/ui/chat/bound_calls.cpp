/*
 * Each call here reads its params, then hands a closure to `run_on_idle_chat`, which refuses while
 * a turn runs, locks the current chat's session, applies the closure and refreshes the chat. The
 * summary is built and published after that lock is released. A closure that returns an error ends
 * the call before the refresh and the event, so a refused change is not announced. Store writes
 * happen inside the closures, under the current chat's lock even when they concern another session
 * or a project.
 */
#include "qiv/ui/host/page_events.hpp"
#include "qiv/ui/chat/bound_calls.hpp"

#include "qiv/interact/interaction/model_answer.hpp"
#include "qiv/model/backends/ollama.hpp"
#include "qiv/orchestrate/records/bounded_text.hpp"
#include "qiv/store/conversations.hpp"
#include "qiv/store/projects.hpp"
#include "qiv/ui/chat/operations.hpp"
#include "qiv/ui/chat/project_calls.hpp"
#include "qiv/ui/host/call_reads.hpp"
#include "qiv/ui/host/params.hpp"

namespace qiv::ui {

namespace {

// Runs `op` on the current chat's session while no turn runs, then refreshes
// and publishes the chat's summary.
template <typename Op>
CallResult run_on_idle_chat(Host& host, std::stop_token stop, Op&& op) {
  // One handle is taken and used for the check, the lock and the refresh, so a switch of chats
  // midway cannot split the work between two chats.
  const auto chat = host.chats().current();
  if (chat->is_turn_running()) {
    return std::unexpected(std::string(kAgentWorking));
  }
  {
    auto lock = chat->lock_session(std::move(stop));
    if (!lock) return std::unexpected(call_stopped());
    if (auto done = std::forward<Op>(op)(lock->session()); !done) return std::unexpected(std::move(done).error());
    // A switch may have made another chat current meanwhile.
    refresh_changed_chat(host, *chat, lock->session());
  }
  // This takes the host, not `chat`, so the summary describes whichever chat is current by now.
  Json summary = chat_resource_scope(host);
  host.publish_event(page_event(SummaryEvent{.summary = summary}));
  return summary;
}

}  // namespace

std::expected<bool, UiError> rename_stored_session(store::Store& store, std::string_view prefix,
                                                   std::string_view title) {
  // The lookup has three outcomes: a store error, an empty optional that becomes false, or the
  // record's JSON.
  auto found = store::store_session_find_prefix(store, prefix);
  if (!found) return std::unexpected(ui_error_message(std::move(found).error()));
  if (!*found) return false;
  auto record = SessionRecord::from_json(**found);
  if (!record) return std::unexpected(ui_error(std::move(record).error()));
  // Tidying comes after the lookup, so a title that tidies to nothing still answers false for an
  // unknown prefix and true, with no write, for a known one.
  std::string tidy = QIV_TRY(tidy_title(title));
  if (tidy.empty()) return true;
  record->title = std::move(tidy);
  auto value = record->write_json();
  if (!value) return std::unexpected(ui_error(std::move(value).error()));
  // The key is the full id from the record: prefix `4f` that found `4f9c` writes under `4f9c`.
  if (auto put = store::store_session_put(store, record->id, record->project, *value); !put) {
    return std::unexpected(ui_error_message(std::move(put).error()));
  }
  return true;
}

CallResult host_rename_session(Host& host, const Json& params, std::stop_token stop) {
  const Params p(params);
  const std::string id = p.text("id");
  const std::string title = p.text("title");
  // The given id may be a shortened one: with current session `4f9c`, `4f` means the current chat
  // and `4f9c01` does not. The current chat wins without asking the store whether other sessions
  // share the prefix.
  const bool current = id.empty() || host.chats().current()->session_id().starts_with(id);
  if (!current) {
    // `run_on_idle_chat` tests the current chat alone, so another open chat with a running turn
    // has to be refused here.
    if (auto other = host.chats().resolve(id); other && other->is_turn_running()) {
      return std::unexpected(std::string("this chat is working; rename it when it finishes"));
    }
  }
  return run_on_idle_chat(host, std::move(stop), [&](ChatSession& session) -> std::expected<void, UiError> {
    if (current) return rename_session(session, title);
    // No stored session matching is no error: nothing is renamed.
    if (auto renamed = rename_stored_session(host.store(), id, title); !renamed) {
      return std::unexpected(std::move(renamed).error());
    }
    return {};
  });
}

CallResult host_change_model(Host& host, const Json& params, std::stop_token stop) {
  const std::string spec = Params(params).text("spec");
  std::optional<std::string> chosen;
  std::optional<std::string> unanswered;
  // `stop` is copied rather than moved because the provider query below needs it too.
  auto answer = run_on_idle_chat(host, stop, [&](ChatSession& session) -> std::expected<void, UiError> {
    if (auto changed = session.change_model(spec); !changed) return std::unexpected(std::move(changed).error());
    chosen = session.record().model;
    unanswered = interact::unanswered_model(session.engine());
    return {};
  });
  // This notice comes first and skips the provider query. It reaches just the caller, since the
  // summary event went out before it was added.
  if (answer && answer->is_object() && unanswered) {
    (*answer)["notice"] = std::move(*unanswered);
    return answer;
  }
  // Asked of the provider after the chat's lock is let go: the choice
  // stands either way, and the person is told what the provider lacks.
  if (answer && answer->is_object() && chosen) {
    if (auto notice = model::ollama_model_notice(model::split_spec(*chosen), model::process_environment(), stop)) {
      (*answer)["notice"] = std::move(*notice);
    }
  }
  return answer;
}

CallResult host_rename_project(Host& host, const Json& params, std::stop_token stop) {
  const Params p(params);
  const std::string id = p.text("id");
  const std::string name = p.trimmed_text("name");
  return run_on_idle_chat(host, std::move(stop), [&](ChatSession& session) -> std::expected<void, UiError> {
    if (name.empty()) return std::unexpected(ui_refusal("a project needs a name"));
    if (auto problem = orchestrate::project_name_problem(name)) return std::unexpected(ui_refusal(std::move(*problem)));
    auto projects = top_level_projects(host.store());
    if (!projects) return std::unexpected(std::move(projects).error());
    for (const auto& project : *projects) {
      // Leaving out the project's own id lets it keep its present name. The comparison is exact,
      // so `Site` and `site` count as different names.
      if (project.name == name && project.id != id) {
        return std::unexpected(ui_refusal("a project named " + name + " already exists"));
      }
    }
    auto project = project_by_id(host.store(), id);
    if (!project) return std::unexpected(std::move(project).error());
    project->name = name;
    if (auto put = store::store_project_put(host.store(), *project); !put) {
      return std::unexpected(ui_error_message(std::move(put).error()));
    }
    // The session takes the new project after the store has accepted it, so a failed write leaves
    // the session as it was.
    replace_session_project(session, std::move(*project));
    return {};
  });
}

CallResult host_project_folder(Host& host, const Json& params, std::stop_token stop) {
  const Params p(params);
  const std::string id = p.text("id");
  const std::string path = p.text("path");
  return run_on_idle_chat(host, std::move(stop), [&](ChatSession& session) -> std::expected<void, UiError> {
    // The lookup result serves as a check: an id it rejects ends the call before the folder is
    // touched.
    auto project = project_by_id(host.store(), id);
    if (!project) return std::unexpected(std::move(project).error());
    auto moved = set_project_workspace(host.store(), id, path);
    if (!moved) return std::unexpected(ui_refusal(std::move(moved).error()));
    replace_session_project(session, std::move(*moved));
    return {};
  });
}

}  // namespace qiv::ui
