/*
 * Runs the callbacks given at opening against the host that owns them, so a call can use them
 * without holding the host itself. Each wrapper tests its callback first and gives a neutral
 * answer when it is empty, except starting a turn, which is refused because the caller must not
 * believe one began.
 */
#include "qiv/ui/host/call_routes.hpp"

#include <utility>

#include "qiv/ui/host/host.hpp"

namespace qiv::ui {

HostCallbacks::HostCallbacks(Host& host, CallRoutes routes, PendingAttention pending, VisitRuntime visit,
                             PushKick kick)
    : host_(host),
      routes_(std::move(routes)),
      pending_(std::move(pending)),
      visit_(std::move(visit)),
      kick_(std::move(kick)) {}

std::vector<Json> HostCallbacks::pending_attention() const {
  return pending_ ? pending_(host_) : std::vector<Json>{};
}

std::expected<void, UiError> HostCallbacks::visit_runtime(const std::string& runtime, const std::string& id) const {
  // Without a hook this reports success, so callers that need to know whether a window exists ask
  // opens_windows.
  return visit_ ? visit_(host_, runtime, id) : std::expected<void, UiError>{};
}

void HostCallbacks::push_kick() const {
  // The Notifier is made at opening, after these callbacks.
  if (const auto& notifier = host_.notifier(); kick_ && notifier) kick_(host_, *notifier);
}

std::vector<Json> HostCallbacks::work_approvals(const std::vector<Json>& collected) const {
  return routes_.work_approvals ? routes_.work_approvals(host_, collected) : std::vector<Json>{};
}

std::vector<Json> HostCallbacks::held_approvals() const {
  return routes_.held_approvals ? routes_.held_approvals(host_) : std::vector<Json>{};
}

std::optional<Json> HostCallbacks::held_chat_summary(const std::string& session) const {
  // No value means no route, which a caller can tell apart from a summary the route did return.
  if (!routes_.held_chat_summary) return std::nullopt;
  return routes_.held_chat_summary(host_, session);
}

std::vector<Json> HostCallbacks::held_chat_sessions(const std::optional<std::string>& project) const {
  return routes_.held_chat_sessions ? routes_.held_chat_sessions(host_, project) : std::vector<Json>{};
}

std::expected<void, UiError> HostCallbacks::begin_turn(const std::shared_ptr<ChatHandle>& chat,
                                                       TurnInput input) const {
  if (!routes_.begin_turn) return std::unexpected(ui_refusal("this host begins no chat turns"));
  // The route gets shared ownership because the turn outlives this call; the host must therefore
  // itself be owned by a shared_ptr. The returned control is dropped here, and only a failure is
  // passed on.
  auto begun = routes_.begin_turn(host_.shared_from_this(), chat, std::move(input));
  if (!begun) return std::unexpected(std::move(begun).error());
  return {};
}

CallResult HostCallbacks::models(std::stop_token stop) const {
  return host_.call("models", Json::object(), {}, std::move(stop));
}

}  // namespace qiv::ui
