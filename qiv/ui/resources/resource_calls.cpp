/*
 * Checks who is asking for a resource operation, then passes the parsed reference and operation to
 * run_resource_operation. A chat's call is matched by its session. A project call is matched
 * against the route table in resource_services, which project_resource_open fills and
 * project_resource reads, so the open has to succeed first. Forgetting a chat works the other way
 * and strips its session out of the registry, the terminal tables and the browser. The functions
 * at the bottom fit the calls to the one signature the chat calls' table uses.
 */
#include "qiv/ui/resources/resource_calls.hpp"

#include <string>
#include <vector>

#include "qiv/browser/sessions.hpp"
#include "qiv/runtime/engine/adapter.hpp"
#include "qiv/ui/chat/held_origin.hpp"
#include "qiv/ui/host/params.hpp"
#include "qiv/ui/resources/executor.hpp"
#include "qiv/ui/resources/resource_ref.hpp"
#include "qiv/ui/resources/services.hpp"
#include "qiv/ui/resources/terminal_arms.hpp"

namespace qiv::ui {

namespace {

CallResult fail(std::string text) { return std::unexpected(std::move(text)); }

// The route id of a project authority.
std::expected<std::string, std::string> project_route_of(const ResourceRef& ref) {
  // Null when the reference carries some other kind of authority, which ends the call before any
  // route is looked up.
  const ProjectAuthority* route = ref.authority.route();
  if (!route) return std::unexpected(std::string("a project resource needs project authority"));
  return route->route;
}

// The caller that opened or uses a route: the runtime and its project.
struct RouteCaller {
  std::string origin;
  std::string origin_project;
};

// Reads the claimed origin and lets claims_another_origin judge it against the same params. Both
// project calls go through here, so a route is opened and used under the same rule.
std::expected<RouteCaller, std::string> route_caller(const Json& params) {
  const Params p(params);
  RouteCaller caller{p.text("origin"), p.text("origin_project")};
  if (claims_another_origin(params, caller.origin)) {
    return std::unexpected("a project route is used by the runtime that asks, not `" + caller.origin + "`");
  }
  return caller;
}

}  // namespace

CallResult chat_resource(const CallContext& call, const Json& params, const std::string& session,
                         std::stop_token stop) {
  const Params p(params);
  auto ref = p.typed<ResourceRef>("ref");
  if (!ref) return std::unexpected(std::move(ref).error());
  // The session argument says which chat is calling, while the reference carries its own. They
  // must agree, or one chat could act on another's resource by sending its reference.
  if (ref->location.session != session) return fail("the resource belongs to another chat");
  auto operation = p.typed<ResourceOperation>("operation");
  if (!operation) return std::unexpected(std::move(operation).error());
  return run_resource_operation(call, *ref, *operation, stamped_caller(params), std::move(stop));
}

CallResult project_resource(const CallContext& call, const Json& params, std::stop_token stop) {
  const Params p(params);
  auto ref = p.typed<ResourceRef>("ref");
  if (!ref) return std::unexpected(std::move(ref).error());
  auto route = project_route_of(*ref);
  if (!route) return fail(std::move(route).error());
  auto caller = route_caller(params);
  if (!caller) return fail(std::move(caller).error());
  {
    // The lock lives only in this block, so the table is free again before the operation runs,
    // however long that takes.
    const auto routes = resource_services(call).routes.lock();
    const auto it = routes->find(*route);
    if (it == routes->end()) return std::unexpected(terminal_route_ended());
    if (it->second.origin != caller->origin) return fail("that route belongs to another origin");
    // The origin alone is not enough. A route opened by a runtime for its project A is refused
    // when the same runtime asks on behalf of its project B.
    if (it->second.source_project != caller->origin_project) return fail("that route belongs to another source project");
  }
  auto operation = p.typed<ResourceOperation>("operation");
  if (!operation) return std::unexpected(std::move(operation).error());
  return run_resource_operation(call, *ref, *operation, ResourceCaller::forwarded, std::move(stop));
}

// Works in three stages: refuse references that cannot start a route, claim the route's id in the
// table, then run the open. From the claim onwards a failure has to take the entry out again.
CallResult project_resource_open(const CallContext& call, const Json& params, std::stop_token stop) {
  const Params p(params);
  auto ref = p.typed<ResourceRef>("ref");
  if (!ref) return std::unexpected(std::move(ref).error());
  auto route = project_route_of(*ref);
  if (!route) return fail(std::move(route).error());
  if (ref->kind != ResourceKind::terminal) return fail("only a Terminal may use project authority");
  // The Terminal does not exist until the open has run, so an id here could only point at a
  // different one.
  if (!ref->id.empty()) return fail("a new project route cannot name a Terminal");
  if (!ref->location.session.empty()) return fail("a project route cannot name a chat");
  auto caller = route_caller(params);
  if (!caller) return fail(std::move(caller).error());
  // Makes the origin's project copy here when there is none, even when a
  // later rule refuses the call.
  auto local = held_origin_project(call.store, caller->origin, caller->origin_project, p.text("name"));
  if (!local) return std::unexpected(std::move(local).error());
  if (ref->location.runtime != call.runtime_id) return fail("that route names another runtime");
  // This can be checked only once the local copy is known, which is why the copy is fetched first.
  if (ref->location.project != local->id) return fail("that route names another project copy");
  {
    auto routes = resource_services(call).routes.lock();
    // The check and the insert share one lock, so of two opens racing for the same route id just
    // one gets it. The loser returns here without touching the winner's entry.
    if (routes->contains(*route)) return fail("that project route already exists");
    ProjectRoute made;
    // Two ids for one project: source_project is the origin's own id, which later calls are
    // compared with, and project is the id of the copy held here.
    made.source_project = caller->origin_project;
    made.project = local->id;
    made.runtime = call.runtime_id;
    made.origin = caller->origin;
    routes->emplace(*route, std::move(made));
  }
  // Takes the routes lock itself, so it must run after the block above has released it.
  const auto drop_route = [&] { resource_services(call).routes.lock()->erase(*route); };
  auto operation = p.typed<ResourceOperation>("operation");
  if (!operation) {
    drop_route();
    return std::unexpected(std::move(operation).error());
  }
  if (operation->kind != ResourceOperationKind::terminal_open) {
    drop_route();
    return fail("a new project route must open a Terminal");
  }
  auto opened = run_resource_operation(call, *ref, *operation, ResourceCaller::forwarded, std::move(stop));
  // On success the entry stays, and project_resource finds it by the same route id.
  if (!opened) drop_route();
  return opened;
}

CallResult chat_forget_resources(const ArmContext& arm, const std::string& session, std::stop_token stop) {
  auto& resources = arm.services;
  Json out = Json::object();
  out["forgotten"] = true;
  // An empty session names no chat: the references without one are the
  // window's own, not a chat's to drop.
  if (session.empty()) return out;
  resources.registry.drop_subscriber(session);
  // The chat's own Terminals (its set-ups') go with it.
  std::vector<std::string> owned;
  {
    // Ids are gathered and unlinked under the lock, and the Terminals are removed after it is
    // released, so remove never runs with this table held.
    auto owners = resources.terminal_owners.lock();
    for (auto it = owners->begin(); it != owners->end();) {
      if (it->second == session) {
        owned.push_back(it->first);
        // Erasing yields the next iterator, so only the other branch may advance.
        it = owners->erase(it);
      } else {
        ++it;
      }
    }
  }
  for (const std::string& terminal : owned) resources.terminals.remove(terminal);
  // Terminals it was attached to stay with their own chats.
  {
    auto sharers = resources.terminal_sharers.lock();
    for (auto it = sharers->begin(); it != sharers->end();) {
      // Each Terminal maps to the sessions attached to it. With t1 shared by s1 and s2 and t2 by
      // s1 alone, forgetting s1 leaves t1 with s2 and drops t2's entry.
      it->second.erase(session);
      it = it->second.empty() ? sharers->erase(it) : std::next(it);
    }
  }
  if (resources.browser) {
    // Closing is best effort: a browser that is gone took the pages with it.
    (void)resources.browser->close_owner("person:" + session, stop);
    // Pages opened by the chat's turns are held under a different owner key than the person's
    // page, so each key needs its own call.
    resources.browser->release_owner(runtime::chat_turn_tool_owner(session), stop);
  }
  return out;
}

CallResult chat_setup_arm(const ChatCallServices&, const CallContext& call, const Json& params,
                          const std::string& session, std::stop_token) {
  return chat_setup(call, params, session);
}

CallResult chat_resource_arm(const ChatCallServices&, const CallContext& call, const Json& params,
                             const std::string& session, std::stop_token stop) {
  return chat_resource(call, params, session, std::move(stop));
}

CallResult chat_forget_resources_arm(const ChatCallServices&, const CallContext& call, const Json&,
                                     const std::string& session, std::stop_token stop) {
  return chat_forget_resources(call, session, std::move(stop));
}

// The session is ignored, because a project call is judged by its route and origin and not by a
// chat.
CallResult project_resource_arm(const ChatCallServices&, const CallContext& call, const Json& params,
                                const std::string&, std::stop_token stop) {
  return project_resource(call, params, std::move(stop));
}

CallResult project_resource_open_arm(const ChatCallServices&, const CallContext& call, const Json& params,
                                     const std::string&, std::stop_token stop) {
  return project_resource_open(call, params, std::move(stop));
}

}  // namespace qiv::ui
