/*
 * Decides whether a resource reference may be used, and resolves the projects, conversation and
 * orchestrator behind it. A reference is checked first against the runtime, then against either
 * the shared route table, read under its lock, or the chat it was opened from; the result is the
 * stored record of the project it names. That record then goes into choosing the project whose
 * folder serves, which repeats the agent lookup made during the check. Separately, the opening
 * conversation is resolved to a work project, which heads the list of projects searched for
 * records.
 */
#include "qiv/ui/resources/frame.hpp"

#include <algorithm>

#include "qiv/core/json_lookup.hpp"
#include "qiv/core/records/session.hpp"
#include "qiv/orchestrate/records/stored_agents.hpp"
#include "qiv/runtime/session/session.hpp"
#include "qiv/store/conversations.hpp"
#include "qiv/store/projects.hpp"
#include "qiv/store/records.hpp"
#include "qiv/ui/chat/lookup.hpp"
#include "qiv/ui/host/call_reads.hpp"
#include "qiv/ui/host/host.hpp"
#include "qiv/ui/resources/services.hpp"
#include "qiv/ui/resources/terminal_arms.hpp"

namespace qiv::ui {

namespace {

// A key holding null counts as absent, so a record with `"work_item": null` is still treated as
// having no work item.
bool present(const Json& value, std::string_view key) {
  const auto it = value.find(key);
  return it != value.end() && !it->is_null();
}

// The store's answer has two layers: the outer one carries a failure, the inner one is empty when
// no record has the id. Each gets its own error, and the double dereference is valid only after
// both checks.
std::expected<Project, UiError> stored_project(store::Store& store, const std::string& id) {
  auto found = store::store_project_get(store, id);
  if (!found) return std::unexpected(ui_error(std::move(found).error()));
  if (!*found) return std::unexpected(no_project_here(id));
  return std::move(**found);
}

// The project of the chat: the open chat's, else the stored conversation's.
std::expected<std::string, UiError> chat_project_id(const ArmContext& arm, const std::string& session) {
  if (auto chat = arm.chats.resolve(session)) return chat->view().project;
  auto stored = store::store_session_get(arm.store, session);
  if (!stored) return std::unexpected(ui_error(std::move(stored).error()));
  if (*stored) {
    // A stored chat without a readable `project` falls through to the same "there is no chat"
    // answer as a chat that is not stored.
    if (auto project = json_text_member(**stored, "project")) return std::move(*project);
  }
  return std::unexpected(ui_not_found("there is no chat `" + session + "` here"));
}

// A route replaces the chat as proof of access, so it is accepted for a terminal only and must not
// come with a session. The table entry must then agree with the reference on runtime, project,
// kind and terminal id; the first mismatch gives the answer.
std::expected<void, UiError> check_route(const ArmContext& arm, const ResourceRef& ref,
                                         const std::string& route_id) {
  if (ref.kind != ResourceKind::terminal) return std::unexpected(ui_refusal("that project route is not a Terminal"));
  if (!ref.location.session.empty()) return std::unexpected(ui_refusal("a project route cannot name a chat"));
  // Held until the function returns, because `it` and `route` point into the locked table.
  auto routes = arm.services.routes.lock();
  const auto it = routes->find(route_id);
  if (it == routes->end()) return std::unexpected(terminal_route_ended());
  const ProjectRoute& route = it->second;
  if (route.runtime != arm.runtime_id) {
    return std::unexpected(ui_refusal("that route belongs to another runtime"));
  }
  if (route.project != ref.location.project) {
    return std::unexpected(ui_refusal("that route belongs to another project"));
  }
  if (route.kind != ResourceKind::terminal) {
    return std::unexpected(ui_refusal("that route belongs to another resource kind"));
  }
  if (route.terminal != ref.id) return std::unexpected(ui_refusal("that route belongs to another Terminal"));
  return {};
}

}  // namespace

ArmContext::ArmContext(Host& host, std::stop_token stop) : ArmContext(CallContext(host), std::move(stop)) {}

ArmContext::ArmContext(const CallContext& call, std::stop_token stop)
    : CallContext(call), services(resource_services(call)), stop(std::move(stop)) {}

std::expected<std::shared_ptr<orchestrate::Orchestrator>, UiError> chat_orchestrator(const ArmContext& arm,
                                                                                  const ResourceRef& ref) {
  auto chat = find_chat(arm, ref.location.session, "", false, arm.stop);
  if (!chat) return std::unexpected(std::move(chat).error());
  auto orch = (*chat)->view().orchestrator;
  // A chat may have no orchestrator. Turning null into a refusal here means a successful answer
  // can be dereferenced without another check.
  if (!orch) return std::unexpected(ui_refusal("this app runs a single agent"));
  return orch;
}

std::expected<OpeningConversation, UiError> opening_conversation(const ArmContext& arm, const ResourceContext& cx) {
  const std::string& session = cx.ref.location.session;
  if (session.empty()) return OpeningConversation{.session = {}, .project = cx.project.id};
  // Read from the store, not from the open chat: a conversation admitted
  // under an execution scope keeps its turns' state in the scope's project,
  // which only its stored record names.
  auto stored = store::store_session_get(arm.store, session);
  // The whole id is tried first, so with ids "ab" and "abc" a reference to "ab" finds "ab" itself.
  // The prefix search runs only when the store answered and held nothing; a store failure skips it
  // and is reported on the next line.
  if (stored && !*stored) stored = store::store_session_find_prefix(arm.store, session);
  if (!stored) return std::unexpected(ui_error(std::move(stored).error()));
  if (!*stored) return std::unexpected(ui_not_found("the opening conversation is unavailable"));
  auto record = SessionRecord::from_json(**stored);
  if (!record) return std::unexpected(ui_error(std::move(record).error()));
  auto work = runtime::session::session_work_context(arm.store, *record);
  if (!work) return std::unexpected(ui_error(work.error()));
  // The id comes from the record, not the reference, so a caller who gave only a beginning gets
  // the whole id back. It is moved out last, after session_work_context has read the record.
  return OpeningConversation{.session = std::move(record->id), .project = std::move(*work)};
}

std::expected<std::string, UiError> opening_project(const ArmContext& arm, const ResourceContext& cx) {
  auto opening = opening_conversation(arm, cx);
  if (!opening) return std::unexpected(std::move(opening).error());
  return std::move(opening->project);
}

std::expected<std::vector<std::string>, UiError> record_projects(const ArmContext& arm, const ResourceContext& cx) {
  auto opening = opening_project(arm, cx);
  if (!opening) return std::unexpected(std::move(opening).error());
  std::vector<std::string> projects{std::move(*opening)};
  const auto add = [&](const std::string& id) {
    // Keeps the first place of a repeated id, as the order is the search order. With opening
    // project "p", reference project "p" and agent scopes "a" and "p", the result is "p", "a".
    if (std::ranges::find(projects, id) == projects.end()) projects.push_back(id);
  };
  add(cx.project.id);
  auto agents = orchestrate::project_agents_load(arm.store, cx.project.id);
  if (!agents) return std::unexpected(ui_error_message(std::move(agents).error()));
  for (const auto& [name, agent] : *agents) add(agent.scope);
  return projects;
}

std::optional<std::string> kind_refusal(ResourceOperationKind operation, ResourceKind kind) {
  if (operation_fits(operation, kind)) return std::nullopt;
  return "operation " + operation_display_name(operation) + " is not valid for " +
         std::string(kind_display_name(kind));
}

// Three outcomes: an error when the store fails, nullopt when a condition does not hold, and the
// conversation's own project id (not its record) when they all do. Callers must keep the first two
// apart. The conversation's record is tested first, so agents are read only for a conversation
// that could qualify.
std::expected<std::optional<std::string>, UiError> session_record_for_agent(store::Store& store,
                                                                            std::string_view project,
                                                                            std::string_view session) {
  auto stored = store::store_session_get(store, session);
  if (!stored) return std::unexpected(ui_error(std::move(stored).error()));
  if (!*stored || !(*stored)->is_object()) return std::nullopt;
  const Json& record = **stored;
  const auto own = json_text_member(record, "project");
  if (!own) return std::nullopt;
  // A conversation of work (an item's, an execution's) is never an agent's own.
  if (present(record, "work_item") || present(record, "execution_scope")) return std::nullopt;
  // The type is tested before the value is taken, so a member that is not a boolean does not
  // exclude the conversation; only a true one does.
  if (const auto managed = record.find("execution_managed");
      managed != record.end() && managed->is_boolean() && managed->get<bool>()) {
    return std::nullopt;
  }
  auto agents = store::store_record_list(store, "orch_agent", project);
  if (!agents) return std::unexpected(ui_error(std::move(agents).error()));
  // An agent without a `scope` cannot match, because `own` holds a value here. An agent without a
  // `state` does count as live, because an absent text differs from "terminated".
  const bool live_agent = std::ranges::any_of(*agents, [&](const Json& agent) {
    return json_text_member(agent, "scope") == own && json_text_member(agent, "state") != "terminated";
  });
  if (!live_agent) return std::nullopt;
  auto child = store::store_project_get(store, *own);
  if (!child) return std::unexpected(ui_error(std::move(child).error()));
  // A matching agent is not enough: the conversation's project must also be a direct child. For
  // `project` "p" and own project "c", the parent of "c" has to be "p"; a grandchild gives
  // nullopt.
  if (!*child || (*child)->parent != project) return std::nullopt;
  return own;
}

std::expected<Project, UiError> check_project_route(const ArmContext& arm, const ResourceRef& ref) {
  const ResourceLocation& at = ref.location;
  if (at.runtime != arm.runtime_id) {
    return std::unexpected(ui_refusal("that resource belongs to another runtime"));
  }
  // With a route the chat checks below are skipped, and check_route has already refused a
  // reference that names a session as well.
  if (const ProjectAuthority* route = ref.authority.route()) {
    if (auto checked = check_route(arm, ref, route->route); !checked) return std::unexpected(checked.error());
    return stored_project(arm.store, at.project);
  }
  if (at.session.empty()) return std::unexpected(ui_refusal("the resource has no opening chat"));
  auto chat_project = chat_project_id(arm, at.session);
  if (!chat_project) return std::unexpected(std::move(chat_project).error());
  if (*chat_project != at.project) {
    static const std::string mismatch = "the resource's project does not match its chat";
    // Only a file may name a project other than its chat's. If an agent's chat works in "c" and
    // the file names its parent "p", the reference passes when session_record_for_agent reaches
    // "c"; a terminal with the same mismatch is refused.
    if (ref.kind != ResourceKind::file) return std::unexpected(ui_refusal(mismatch));
    auto reached = session_record_for_agent(arm.store, at.project, at.session);
    if (!reached) return std::unexpected(std::move(reached).error());
    if (!*reached) return std::unexpected(ui_refusal(mismatch));
  }
  // This is the named project's record even when an agent's chat reached it; operation_project_id
  // is what switches to the agent's own project.
  return stored_project(arm.store, at.project);
}

// Meant to run after check_project_route. Here nullopt from the lookup simply falls back to
// `project`, without telling an ordinary chat from a mismatched one. In the example of "c" working
// under "p", the record passed in is that of "p" and the answer is "c".
std::expected<std::string, UiError> operation_project_id(store::Store& store, const ResourceRef& ref,
                                                         const Project& project) {
  if (ref.kind == ResourceKind::file && !ref.location.session.empty()) {
    auto reached = session_record_for_agent(store, ref.location.project, ref.location.session);
    if (!reached) return std::unexpected(std::move(reached).error());
    if (*reached) return std::move(**reached);
  }
  return project.id;
}

}  // namespace qiv::ui
