// The callbacks other parts hand the host at opening (the held-chat and
// copy routes, the chat turns' start, the pending attention, the window's
// visit of a linked runtime, the push kick), and the host part that keeps
// them and runs them on the host's behalf, so that a call reaches them
// through its context (qiv/ui/host/call_context.hpp) without holding the
// host.
//
//   call.callbacks.pending_attention();              // [] without a source
//   if (auto summary = call.callbacks.held_chat_summary(session)) ...
//
// Each callback is optional; a missing one answers as its wrapper says.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "qiv/core/json.hpp"
#include "qiv/ui/error.hpp"
#include "qiv/ui/host/call_result.hpp"

namespace qiv::interact {
class TurnControl;  // qiv/interact/turn/turn_control.hpp
}

namespace qiv::ui {

class ChatHandle;  // qiv/ui/host/chat_handle.hpp
class Host;
class Notifier;  // qiv/ui/notify/notifier.hpp
struct TurnInput;  // qiv/ui/host/engine.hpp

// Routes of calls that other parts answer. An empty route declines (the
// held-chat router) or leaves the name unknown (copying).
struct CallRoutes {
  // Sees every call first: none declines, otherwise its answer is final.
  std::function<std::optional<CallResult>(Host&, std::string_view method, const Json& params, std::stop_token)>
      held_chat;
  // Names beginning with `copy_`.
  std::function<CallResult(Host&, std::string_view method, const Json& params, std::stop_token)> copy;
  // A copy_put part whose bytes came raw rather than as its `data`.
  std::function<CallResult(Host&, const Json& params, std::span<const std::uint8_t> bytes, std::stop_token)> copy_raw;
  // Approvals that running work of the workspace waits for, leaving out
  // those already collected; then those the held-chat tables keep.
  std::function<std::vector<Json>(Host&, const std::vector<Json>& collected)> work_approvals;
  std::function<std::vector<Json>(Host&)> held_approvals;
  // The summary of a chat another runtime holds, shown as current.
  std::function<Json(Host&, const std::string& session)> held_chat_summary;
  // The session rows of the held chats of a project (none: of every
  // project), listed after the local ones.
  std::function<std::vector<Json>(Host&, const std::optional<std::string>& project)> held_chat_sessions;
  // Keeps the number of changes waiting at a held chat's place with the
  // chat's entry, which its view shows (none: no entry keeps a count).
  std::function<void(Host&, const std::string& session, std::uint64_t count)> held_chat_changes;
  // Begins a turn of one of the host's chats, which runs on in the host
  // after the call that began it (the program's: begin_chat_turn of
  // qiv/ui/turns/chat_turn.hpp; none: no turn begins).
  std::function<std::expected<std::shared_ptr<interact::TurnControl>, UiError>(
      const std::shared_ptr<Host>&, const std::shared_ptr<ChatHandle>&, TurnInput)>
      begin_turn;
};

// This runtime's pending attention items as JSON `Item`s.
using PendingAttention = std::function<std::vector<Json>(Host&)>;
// The window's visit of a linked runtime's page at one of its waiting items.
using VisitRuntime = std::function<std::expected<void, UiError>(Host&, const std::string& runtime, const std::string& id)>;
// Tells the host's Notifier that what waits for the person may have changed.
using PushKick = std::function<void(Host&, Notifier&)>;

// The host's callbacks, owned by the host and run on it: good while the
// host lives, as every part of a call's context.
class HostCallbacks {
 public:
  HostCallbacks(Host& host, CallRoutes routes, PendingAttention pending, VisitRuntime visit, PushKick kick);
  HostCallbacks(const HostCallbacks&) = delete;
  HostCallbacks& operator=(const HostCallbacks&) = delete;

  const CallRoutes& routes() const { return routes_; }

  // The pending attention items, empty without a source.
  std::vector<Json> pending_attention() const;
  // Opens a linked runtime's page at an item; nothing without the window's hook.
  [[nodiscard]] std::expected<void, UiError> visit_runtime(const std::string& runtime, const std::string& id) const;
  // Whether this host has a window that visit_runtime can point elsewhere
  // (the served program has none).
  bool opens_windows() const { return static_cast<bool>(visit_); }
  // Kicks the host's Notifier; nothing without push hooks or a Notifier.
  void push_kick() const;

  // The routes' answers: none or empty without the route.
  std::vector<Json> work_approvals(const std::vector<Json>& collected) const;
  std::vector<Json> held_approvals() const;
  std::optional<Json> held_chat_summary(const std::string& session) const;
  std::vector<Json> held_chat_sessions(const std::optional<std::string>& project) const;

  // Begins a turn of `chat` on this host through the route; the route's
  // refusal, or "this host begins no chat turns" without one.
  [[nodiscard]] std::expected<void, UiError> begin_turn(const std::shared_ptr<ChatHandle>& chat,
                                                        TurnInput input) const;

  // The host's own `models` call, answered by its method table with the chat
  // calls' services the table holds.
  [[nodiscard]] CallResult models(std::stop_token stop) const;

 private:
  Host& host_;
  const CallRoutes routes_;
  const PendingAttention pending_;
  const VisitRuntime visit_;
  const PushKick kick_;
};

}  // namespace qiv::ui
