// The executor's Terminal operations on the host's TerminalTable:
// `terminal_open` {cols?, rows?} (the project's Terminal, opened or taken up
// again; answers it with `ref`, the reference naming the Terminal),
// `terminal_read` {generation, after?}, `terminal_write` {data, sequence
// on a route}, `terminal_resize` {cols?, rows?} and `terminal_close`.
//
// A Terminal the chat of the reference owns (one its set-up opened) is
// reached by id alone; any other is the project's, keyed by the project id.
// On a project Terminal route the open binds the route, writes carry the
// route's next sequence, and a close, or a read that finds the Terminal
// ended, ends the routes bound to it (end_terminal_routes).
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "qiv/ui/host/call_result.hpp"
#include "qiv/ui/resources/frame.hpp"

namespace qiv::ui {

class Host;

// terminal_read, terminal_write, terminal_resize and terminal_close.
[[nodiscard]] CallResult run_terminal_arm(const ArmContext& arm, const ResourceContext& cx);

// What ResourceServices::terminal_open holds in the product.
[[nodiscard]] CallResult open_project_terminal(const ArmContext& arm, const ResourceContext& cx);

// The Terminal's end: every route bound to (runtime, project, id) and every
// watcher of the Terminal get one {kind "term", session, ref, exit: true,
// _client_owner} event; then those routes leave the route table and the
// Terminal's entry leaves the registry. Does not fail.
void end_terminal_routes(const ArmContext& arm, const std::string& runtime, const std::string& project,
                         const std::string& id);

// The host's terminal exit watcher, started when the host opens: every
// "term" exit event sent under a route ends the routes of its Terminal
// (end_terminal_routes). A second start does nothing.
void start_terminal_exit_watcher(Host& host);

// A device's project Terminal routes: the reference of the route's Terminal
// for the device that owns it ("that project Terminal route ended",
// "… belongs to another device", "… generation changed", "… did not open");
// whether the route is the device's; and the end of every route of a device,
// whose references then leave the registry.
// "that project Terminal route ended": the route is gone from the registry.
UiError terminal_route_ended();
[[nodiscard]] std::expected<ResourceRef, UiError> project_terminal_route(const ArmContext& arm,
                                                                         const std::string& device,
                                                                         const std::string& route,
                                                                         const std::string& generation);
bool route_owned_by_device(const ArmContext& arm, const std::string& device, const std::string& route);
void end_device_routes(const ArmContext& arm, const std::string& device);

// The chat call `chat_setup` {program: "claude" | "codex", step: "install" |
// "sign_in", cols?, rows?}: a new Terminal in the home folder running the
// tool's install or sign-in, owned by the chat `session`; its opening's
// answer with `ref`.
[[nodiscard]] CallResult chat_setup(const ArmContext& arm, const Json& params, const std::string& session);

// A new Terminal in the person's home folder (else the current folder)
// running `argv`, watched by the chat reference `opener` and owned by its
// session; its opening's answer with `ref`.
[[nodiscard]] CallResult open_chat_terminal(const ArmContext& arm, const ResourceRef& opener,
                                            std::vector<std::string> argv, std::uint16_t cols, std::uint16_t rows);

// Whether the Terminal is one the chat `session` owns.
bool chat_holds_terminal(ResourceServices& services, const std::string& terminal, const std::string& session);

}  // namespace qiv::ui
