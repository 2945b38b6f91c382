/*
 * Refreshes a held chat, asks its place for the copy state, and passes the count on to the host's
 * callback and the page. Each step relies on the one before it, and the spawned task runs this
 * same path.
 */
#include "qiv/ui/places/copy/copy_refresh.hpp"

#include "qiv/ui/chat/held_open.hpp"
#include "qiv/ui/host/call_routes.hpp"
#include "qiv/ui/host/event_hub.hpp"
#include "qiv/ui/host/host_parts.hpp"
#include "qiv/ui/host/page_events.hpp"
#include "qiv/ui/host/params.hpp"
#include "qiv/ui/places/copy/copy_origin.hpp"
#include "qiv/ui/places/places_call.hpp"

namespace qiv::ui {

void held_chat_changes_refresh(Host& host, const interact::HeldChat& held, std::stop_token stop) {
  if (!held_chat_read(host, held, stop)) return;
  const PlacesCall call(host);
  if (auto state = copy_query_state(call, held, stop)) {
    const std::uint64_t count = Params(*state).count("count").value_or(0);
    // The count is kept before the event is published, so whoever reacts to the event finds the
    // new number in place.
    if (const auto& keep = call.callbacks.routes().held_chat_changes) keep(host, held.session, count);
    call.hub->publish(page_event(PlaceChanges{.session = held.session, .place = held.place, .count = count}));
  }
  // Read again from the store because `held` is the caller's copy and may be older than the
  // refresh above. This runs even when the count failed.
  if (auto stored = interact::store_get_held_chat(call.store, held.session)) refresh_current_held_chat(call, *stored);
}

void start_held_chat_changes_refresh(const std::shared_ptr<Host>& host, interact::HeldChat held) {
  // The task holds only a weak pointer, so a waiting task does not keep the host alive; if the
  // host is gone by then, it does nothing.
  std::weak_ptr<Host> weak = host;
  (void)PlacesCall(*host).tasks.spawn("held chat changes", [weak, held = std::move(held)](std::stop_token stop) {
    if (const auto strong = weak.lock()) held_chat_changes_refresh(*strong, held, stop);
  });
}

}  // namespace qiv::ui
