/*
 * Lists the linked runtimes and forwards calls to them, on top of the links registry. The registry
 * is fetched anew through links_ for each operation and may be null: snapshot then gives no places
 * and forward answers not found. forward runs the call on the caller's thread while a second
 * thread keeps the time limit. engine_place_links supplies a links_ that reaches the registry
 * through the engine.
 */
#include "qiv/ui/host/place_links.hpp"

#include <atomic>

#include "qiv/core/threads.hpp"
#include "qiv/core/wait.hpp"
#include "qiv/interact/interaction/link_wording.hpp"
#include "qiv/ui/host/interaction_adapter.hpp"

namespace qiv::ui {

std::vector<PlaceLink> RegistryPlaceLinks::snapshot() {
  std::vector<PlaceLink> places;
  const auto links = links_();
  if (!links) return places;
  for (const auto& entry : links->entries()) {
    places.push_back({entry.name, entry.status == interact::kLinkAnswering, entry.project_terminal,
                      links->runtime_id(entry.name)});
  }
  return places;
}

std::expected<Json, UiError> RegistryPlaceLinks::forward(const PlaceLink& place, std::string_view method,
                                                         Json params, std::chrono::seconds limit,
                                                         std::stop_token stop) {
  const auto links = links_();
  if (!links) return std::unexpected(ui_not_found(place.name + " is not linked here"));
  auto link = links->get(place.name);
  if (!link) return std::unexpected(ui_not_found(std::move(link).error()));
  const interact::LinkNames names{place.name, (*link)->url(), (*link)->token()};
  const interact::RuntimeClientError not_answering(interact::LinkFailureKind::not_answering, "no answer");
  const auto& client = (*link)->client();
  if (!client) return std::unexpected(ui_error(not_answering, names));

  // The call ends at the caller's stop or at the limit, whichever comes first.
  std::stop_source ended;
  // Passes the caller's stop on to `ended`, the one source the client call listens to, which the
  // limiter also triggers.
  std::stop_callback caller_stopped(stop, [&ended] { ended.request_stop(); });
  std::atomic<bool> timed_out{false};
  Thread limiter = spawn("qiv-place-limit", [&ended, &timed_out, limit](std::stop_token done) {
    // A true result means the whole limit passed; when the finished call stops the limiter first,
    // timed_out stays false.
    if (sleep_for(limit, done)) {
      timed_out = true;
      ended.request_stop();
    }
  });
  auto answer = client->call(method, params, ended.get_token());
  // The join must come before timed_out is read and before the locals captured by reference go
  // away. Stopping first spares a quick call from waiting out the limit.
  limiter.request_stop();
  limiter.join();
  // Tested before the answer, so a call ended by the limit is reported as not answering rather
  // than with the error its cancellation produced.
  if (timed_out) return std::unexpected(ui_error(not_answering, names));
  if (!answer) return std::unexpected(ui_error(answer.error(), names));
  return std::move(*answer);
}

std::shared_ptr<PlaceLinks> engine_place_links(const std::shared_ptr<InteractionEngine>& engine) {
  // An engine that is not an InteractionAdapter gives no PlaceLinks at all, which find_place
  // treats as having no places.
  if (!std::dynamic_pointer_cast<InteractionAdapter>(engine)) return nullptr;
  // Weak: the host holds both the engine and these services.
  std::weak_ptr<InteractionEngine> weak = engine;
  return std::make_shared<RegistryPlaceLinks>([weak]() -> std::shared_ptr<const interact::Links> {
    const auto engine = weak.lock();
    return engine ? engine->links() : nullptr;
  });
}

}  // namespace qiv::ui
