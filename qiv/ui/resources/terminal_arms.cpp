/*
 * Carries out Terminal operations on the host's TerminalTable and keeps the records beside it in
 * step: routes, chat owners and sharers, and the registry of watching references. Each request
 * first settles whether the reference's chat holds the Terminal, which picks a lookup by id alone
 * or by project. An open binds its route and writes use up the route's sequence numbers. A close,
 * a read that meets the end, or the exit watcher leads to the same clean-up, which announces the
 * end before it drops the entries. Events are published with the route lock released.
 */
#include "qiv/ui/resources/terminal_arms.hpp"

#include <cstdlib>
#include <filesystem>
#include <limits>
#include <vector>

#include "qiv/core/record.hpp"
#include "qiv/model/accounts.hpp"
#include "qiv/model/backends/cli_tools.hpp"
#include "qiv/os/user.hpp"
#include "qiv/proc/registry.hpp"
#include "qiv/proc/shell.hpp"
#include "qiv/store/conversations.hpp"
#include "qiv/ui/host/host.hpp"
#include "qiv/ui/host/page_events.hpp"
#include "qiv/ui/host/params.hpp"
#include "qiv/ui/resources/services.hpp"

namespace qiv::ui {

namespace {

using K = ResourceOperationKind;

// The pointer looks into `ref` and is good only as long as that lives. Null means the reference is
// on no route, and callers then skip the sequence check and the route clean-up.
const std::string* route_of(const ResourceRef& ref) {
  const ProjectAuthority* route = ref.authority.route();
  return route ? &route->route : nullptr;
}


// Binds the route to the Terminal the open answered.
std::expected<void, UiError> bind_route(ResourceServices& services, const std::string& route_id,
                                        const std::string& terminal, const std::string& generation) {
  // The lock is held over the lookup, the check and the change, so two opens on one route cannot
  // both find it unbound.
  auto routes = services.routes.lock();
  const auto it = routes->find(route_id);
  if (it == routes->end()) return std::unexpected(terminal_route_ended());
  ProjectRoute& route = it->second;
  // Binding the same Terminal again is allowed and refreshes the generation, which
  // project_terminal_route compares later.
  if (!route.terminal.empty() && route.terminal != terminal) {
    return std::unexpected(ui_refusal("that route belongs to another Terminal"));
  }
  route.terminal = terminal;
  route.generation = generation;
  return {};
}

// Accepts only the exact next number. With `next` at 5, a write numbered 5 passes and moves it to
// 6; a second 5, or a 7, is then refused and leaves it at 6.
std::expected<void, UiError> take_sequence(ResourceServices& services, const std::string& route_id,
                                           std::optional<std::uint64_t> sequence) {
  if (!sequence) return std::unexpected(ui_refusal("a project Terminal write needs a sequence"));
  auto routes = services.routes.lock();
  const auto it = routes->find(route_id);
  if (it == routes->end()) return std::unexpected(terminal_route_ended());
  std::uint64_t& next = it->second.next_sequence;
  if (*sequence != next) return std::unexpected(ui_refusal("that Terminal write is duplicate or out of order"));
  // The counter stops at the largest value, since wrapping to 0 would make old numbers valid
  // again.
  if (next != std::numeric_limits<std::uint64_t>::max()) ++next;
  return {};
}

// Turns a success that carries no value into JSON null, the answer of writes and resizes.
CallResult unit(std::expected<void, UiError> done) {
  if (!done) return std::unexpected(std::move(done).error());
  return Json(nullptr);
}

CallResult read_terminal(const ArmContext& arm, const ResourceContext& cx, bool chats) {
  const Params p(cx.input);
  const std::string generation = p.text("generation");
  const std::uint64_t after = p.count("after").value_or(0);
  TerminalTable& table = arm.services.terminals;
  if (chats) {
    auto back = table.read_output(cx.ref.id, generation, after);
    if (!back) return std::unexpected(std::move(back).error());
    return to_json(*back);
  }
  // The reader is registered before the read, so an end that comes later can reach it through
  // watchers_of.
  arm.services.registry.insert({ResourceKind::terminal, cx.project.id, cx.ref.id}, cx.ref);
  auto back = table.read_output_in_project(cx.project.id, cx.ref.id, generation, after);
  if (!back) return std::unexpected(std::move(back).error());
  // The read that meets the end still answers its output; ending the routes is a side effect,
  // after which lookups by those route ids say the route ended.
  if (back->ended && route_of(cx.ref)) {
    end_terminal_routes(arm, cx.ref.location.runtime, cx.ref.location.project, cx.ref.id);
  }
  return to_json(*back);
}

CallResult write_terminal(const ArmContext& arm, const ResourceContext& cx, bool chats) {
  const Params p(cx.input);
  // The number is taken before the table is asked, so a write the table then refuses has still
  // used it up and the client goes on with the following one.
  if (const std::string* route = route_of(cx.ref)) {
    if (auto taken = take_sequence(arm.services, *route, p.count("sequence")); !taken) {
      return std::unexpected(std::move(taken).error());
    }
  }
  const std::string data = p.text("data");
  TerminalTable& table = arm.services.terminals;
  if (chats) return unit(table.write(cx.ref.id, data, arm.stop));
  return unit(table.write_in_project(cx.project.id, cx.ref.id, data, arm.stop));
}

CallResult resize_terminal(const ArmContext& arm, const ResourceContext& cx, bool chats) {
  const Params p(cx.input);
  const std::uint16_t cols = p.terminal_size("cols", 24);
  const std::uint16_t rows = p.terminal_size("rows", 24);
  TerminalTable& table = arm.services.terminals;
  if (chats) return unit(table.resize(cx.ref.id, cols, rows));
  return unit(table.resize_in_project(cx.project.id, cx.ref.id, cols, rows));
}

CallResult close_terminal(const ArmContext& arm, const ResourceContext& cx, bool chats) {
  TerminalTable& table = arm.services.terminals;
  // Both chat records go with the Terminal, so chat_holds_terminal no longer matches its id.
  if (chats) {
    table.remove(cx.ref.id);
    arm.services.terminal_owners.lock()->erase(cx.ref.id);
    arm.services.terminal_sharers.lock()->erase(cx.ref.id);
  } else if (auto closed = table.close_in_project(cx.project.id, cx.ref.id); !closed) {
    return std::unexpected(std::move(closed).error());
  }
  // Reached only once the Terminal is closed; a refused project close has returned above with its
  // routes untouched.
  if (route_of(cx.ref)) end_terminal_routes(arm, cx.ref.location.runtime, cx.ref.location.project, cx.ref.id);
  return Json(nullptr);
}

}  // namespace

// Owner and sharers count alike, for closing as well as reading. An empty session holds nothing,
// which sends references without a chat down the project path. The owners' lock is released before
// the sharers' is taken, so the two are never held together here.
bool chat_holds_terminal(ResourceServices& services, const std::string& terminal, const std::string& session) {
  if (session.empty()) return false;
  {
    auto owners = services.terminal_owners.lock();
    const auto it = owners->find(terminal);
    if (it != owners->end() && it->second == session) return true;
  }
  auto sharers = services.terminal_sharers.lock();
  const auto it = sharers->find(terminal);
  return it != sharers->end() && it->second.contains(session);
}

void start_terminal_exit_watcher(Host& host) {
  // The exchange lets one caller through even when two threads start the watcher at once.
  if (resource_services(host).exit_watcher_started.exchange(true)) return;
  // The subscription is made here, before the task runs, so exits published in between are not
  // missed. The weak pointer keeps the task from holding the host alive.
  host.spawn_task("qiv-term-exits", [weak = host.weak_from_this(), feed = host.event_hub().subscribe_kind("term")](
                                        std::stop_token stop) mutable {
    for (;;) {
      auto next = feed.recv(stop);
      const auto* event = std::get_if<HostEvent>(&next);
      if (!event) {
        // Falling behind does not end the feed, so the watcher goes on with the next event.
        if (std::holds_alternative<recv::Lagged>(next)) continue;
        return;  // closed or stopped
      }
      const Json& e = **event;
      if (e.value("kind", "") != "term" || e.value("exit", Json()) != true) continue;
      auto ref = rec::read<ResourceRef>(e.value("ref", Json()));
      // The exit events that end_terminal_routes publishes under a route come back here too. That
      // stops by itself: once the routes and the registry entry are gone, another call finds
      // nothing to announce.
      if (!ref || !ref->authority.route()) continue;
      auto held = weak.lock();
      if (!held) return;
      end_terminal_routes(*held, ref->location.runtime, ref->location.project, ref->id);
    }
  });
}

CallResult open_project_terminal(const ArmContext& arm, const ResourceContext& cx) {
  const Params p(cx.input);
  const std::uint16_t cols = p.terminal_size("cols", 80);
  const std::uint16_t rows = p.terminal_size("rows", 24);
  // The Terminal's shell sees what the project's processes see.
  proc::Environment login;
  // Without a process service the login environment stays empty, and project_environment works
  // from that.
  if (arm.services.processes) {
    auto read = arm.services.processes->shell().environment(arm.stop);
    if (!read) return std::unexpected(std::string(kCallStopped));
    login = std::move(*read);
  }
  auto opened = arm.services.terminals.open_for_resource(arm.hub, cx.project.id, cx.folder, cols, rows,
                                                         proc::project_environment(std::move(login)));
  if (!opened) return std::unexpected(std::move(opened).error());
  // Only the id changes; location and authority are kept, so a later call with the answered
  // reference is still on the same route.
  ResourceRef answered = cx.ref;
  answered.id = opened->session;
  // Binding has to follow the open, because the Terminal's id and generation are known only from
  // its answer.
  if (const std::string* route = route_of(cx.ref)) {
    if (auto bound = bind_route(arm.services, *route, opened->session, opened->generation); !bound) {
      return std::unexpected(std::move(bound).error());
    }
  }
  arm.services.terminals.watch(cx.project.id, opened->session, answered);
  Json answer = to_json(*opened);
  answer["ref"] = rec::write_value(answered);
  return answer;
}

CallResult run_terminal_arm(const ArmContext& arm, const ResourceContext& cx) {
  const bool chats = chat_holds_terminal(arm.services, cx.ref.id, cx.ref.location.session);
  switch (cx.kind) {
    case K::terminal_read:
      return read_terminal(arm, cx, chats);
    case K::terminal_write:
      return write_terminal(arm, cx, chats);
    case K::terminal_resize:
      return resize_terminal(arm, cx, chats);
    case K::terminal_close:
      return close_terminal(arm, cx, chats);
    default:
      return std::unexpected(operation_not_built(cx.kind));
  }
}

namespace {

// The route id travels in the authority, where route_of finds it again, and the session stays
// empty. `route` points into the shared table, so call this with the routes lock held.
ResourceRef route_target(const std::string& id, const ProjectRoute& route) {
  return ResourceRef{{route.runtime, route.project, ""}, ResourceKind::terminal, route.terminal, ProjectAuthority{id}};
}

}  // namespace

UiError terminal_route_ended() { return ui_not_found("that project Terminal route ended"); }

std::expected<ResourceRef, UiError> project_terminal_route(const ArmContext& arm, const std::string& device,
                                                          const std::string& route_id,
                                                          const std::string& generation) {
  auto routes = arm.services.routes.lock();
  const auto it = routes->find(route_id);
  if (it == routes->end()) return std::unexpected(terminal_route_ended());
  const ProjectRoute& route = it->second;
  // Ownership is checked before the generation and the binding, so another device learns nothing
  // of either. A route without a client owner is refused to every device.
  if (!route.client_owner || *route.client_owner != device) {
    return std::unexpected(ui_refusal("that project Terminal belongs to another device"));
  }
  if (route.generation != generation) return std::unexpected(ui_refusal("that project Terminal generation changed"));
  if (route.terminal.empty()) return std::unexpected(ui_refusal("that project Terminal did not open"));
  return route_target(route_id, route);
}

bool route_owned_by_device(const ArmContext& arm, const std::string& device, const std::string& route_id) {
  auto routes = arm.services.routes.lock();
  const auto it = routes->find(route_id);
  return it != routes->end() && it->second.client_owner && *it->second.client_owner == device;
}

// Ends the device's hold on its routes without publishing an exit or touching the TerminalTable.
// An absent client owner never equals a device name, so routes without one stay.
void end_device_routes(const ArmContext& arm, const std::string& device) {
  ResourceServices& services = arm.services;
  std::vector<ResourceRef> targets;
  {
    // The references are built now because they need the route entries, which the second block
    // erases.
    auto routes = services.routes.lock();
    for (const auto& [id, route] : *routes) {
      if (route.client_owner == device) targets.push_back(route_target(id, route));
    }
  }
  {
    // Taken again: a route added for the device meanwhile goes too.
    auto routes = services.routes.lock();
    std::erase_if(*routes, [&](const auto& entry) { return entry.second.client_owner == device; });
  }
  for (const ResourceRef& target : targets) services.registry.remove_matching(target);
}

namespace {

// The Claude tool's installer, which the install step pipes to bash.
constexpr std::string_view kClaudeInstallScript = "https://claude.ai/install.sh";

// The error-code form does not throw; if the current folder cannot be read either, the path is
// empty.
std::filesystem::path home_folder() {
  if (auto home = os::home_folder()) return std::move(*home);
  std::error_code ec;
  return std::filesystem::current_path(ec);
}

// A size as the caller gave it, only its low 16 bits kept; `fallback` when
// it is no non-negative integer.
std::uint16_t low_bits_size(const Params& p, std::string_view key, std::uint16_t fallback) {
  // For example, 65616 keeps 80, while 65536 becomes 0 and not `fallback`, which stands in only
  // for a missing or unusable value.
  const auto given = p.count(key);
  return given ? static_cast<std::uint16_t>(*given & 0xFFFF) : fallback;
}

}  // namespace

// The program, the step, the installed tool and the chat are all checked before anything is
// opened, so a refusal leaves no Terminal behind.
CallResult chat_setup(const ArmContext& arm, const Json& params, const std::string& session) {
  const Params p(params);
  const std::string program = p.text("program");
  const auto tool = model::cli_tool_from_name(program);
  if (!tool) return std::unexpected("no program `" + program + "` here");
  const std::string step = p.text("step");
  std::vector<std::string> argv;
  if (step == "install") {
    const std::string command = *tool == model::CliTool::claude
                                    ? "curl -fsSL " + std::string(kClaudeInstallScript) + " | bash"
                                    : std::string(R"(npm install -g --prefix "$HOME/.local" @openai/codex)");
    // A shell is needed for the pipe in one command and for `$HOME` in the other; sign-in runs the
    // located program directly.
    argv = {"sh", "-c", command};
  } else if (step == "sign_in") {
    const auto located = model::cli_tool_locate(*tool);
    if (!located) return std::unexpected(std::string(model::cli_tool_label(*tool)) + " is not installed here");
    argv = *tool == model::CliTool::claude ? std::vector<std::string>{located->string(), "auth", "login"}
                                           : std::vector<std::string>{located->string(), "login", "--device-auth"};
  } else {
    return std::unexpected("no step `" + step + "`");
  }
  auto stored = store::store_session_get(arm.store, session);
  // A failed store read and a chat that does not exist are told apart: the first keeps the store's
  // error, the second gets its own message.
  if (!stored) return std::unexpected(ui_error(std::move(stored).error()));
  if (!*stored) return std::unexpected("there is no chat `" + session + "` here");
  const Json& record = **stored;
  // A project that is missing or not text becomes the empty string, and the set-up still goes on.
  const std::string project =
      record.is_object() && record.contains("project") && record["project"].is_string() ? record["project"].get<std::string>()
                                                                                        : std::string();
  const ResourceRef opener{{arm.runtime_id, project, session}, ResourceKind::terminal, "", ChatAuthority{}};
  return open_chat_terminal(arm, opener, std::move(argv), low_bits_size(p, "cols", 80), low_bits_size(p, "rows", 24));
}

CallResult open_chat_terminal(const ArmContext& arm, const ResourceRef& opener, std::vector<std::string> argv,
                              std::uint16_t cols, std::uint16_t rows) {
  ResourceServices& services = arm.services;
  auto opened = services.terminals.open(arm.hub,
                                        TerminalLaunch{.cwd = home_folder().string(),
                                                       .watcher = opener,
                                                       .argv = std::move(argv),
                                                       .env = {},
                                                       .cols = cols,
                                                       .rows = rows,
                                                       .clear_env = false});
  if (!opened) return std::unexpected(std::move(opened).error());
  // Ownership is recorded before the answer goes out, so the caller's first read with the new id
  // already finds the Terminal held by its chat.
  services.terminal_owners.lock()->insert_or_assign(opened->session, opener.location.session);
  ResourceRef answered = opener;
  answered.id = opened->session;
  Json answer = to_json(*opened);
  answer["ref"] = rec::write_value(answered);
  return answer;
}

// Works in three steps: gather the routes and watchers, publish their events, then erase. Only the
// route ids gathered at the start are erased, so a route added meanwhile is not dropped without an
// event.
void end_terminal_routes(const ArmContext& arm, const std::string& runtime, const std::string& project,
                         const std::string& id) {
  ResourceServices& services = arm.services;
  struct Ending {
    ResourceRef ref;
    std::optional<std::string> client_owner;
  };
  std::vector<Ending> endings;
  std::vector<std::string> route_ids;
  {
    auto routes = services.routes.lock();
    for (const auto& [route_id, route] : *routes) {
      // A route that has not opened yet has an empty `terminal`, so without the test for an empty
      // `id` such a call would end every unopened route of the project.
      if (route.runtime != runtime || route.project != project || route.terminal != id || id.empty()) continue;
      route_ids.push_back(route_id);
      endings.push_back({ResourceRef{{runtime, project, ""}, ResourceKind::terminal, id, ProjectAuthority{route_id}},
                         route.client_owner});
    }
  }
  for (ResourceRef& watcher : services.registry.watchers_of({ResourceKind::terminal, project, id})) {
    // Watchers carry no client owner; only events made from a route name the device.
    endings.push_back({std::move(watcher), std::nullopt});
  }
  for (const Ending& ending : endings) {
    arm.hub->publish(page_event(TermEvent{.session = ending.ref.location.session,
                                          .ref = rec::write_value(ending.ref),
                                          .exit = true,
                                          .client_owner = ending.client_owner}));
  }
  {
    auto routes = services.routes.lock();
    for (const std::string& route_id : route_ids) routes->erase(route_id);
  }
  // Comes last, because the watchers were read from this same entry.
  services.registry.remove({ResourceKind::terminal, project, id});
}

}  // namespace qiv::ui
