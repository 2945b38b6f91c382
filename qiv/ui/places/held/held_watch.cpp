/*
 * Follows the event stream of each place that holds chats and keeps this host's copy of them
 * current. HeldPlaceWatchers::watch spawns a host task that runs watch_place, which opens the
 * stream, has reread_place catch up, hands each event to apply_held_event and rests in pause_for
 * between rounds. The PlaceSignal is what the threads share: watch_place moves it between waiting
 * and connected, the task's ending guard sets it to ended, and wait_for_place and stop_place block
 * on it. start has to bind the host first, since watch returns an already ended signal without
 * one.
 */
#include "qiv/ui/places/held/held_watch.hpp"

#include <algorithm>
#include <optional>
#include <set>
#include <utility>
#include <variant>
#include <vector>

#include "qiv/core/limited_stop.hpp"
#include "qiv/core/wait.hpp"
#include "qiv/interact/interaction/links.hpp"
#include "qiv/ui/chat/held_open.hpp"
#include "qiv/ui/host/call_reads.hpp"
#include "qiv/ui/host/engine.hpp"
#include "qiv/ui/host/event_hub.hpp"
#include "qiv/ui/host/held_chat.hpp"
#include "qiv/ui/host/host_parts.hpp"
#include "qiv/ui/host/page_events.hpp"
#include "qiv/ui/places/held/held_relay.hpp"

namespace qiv::ui {

namespace {

using std::chrono::milliseconds;

// How a turn that ended while the stream was closed went, as far as the
// fresh read tells it: the outcome of the last turn_finished among the
// chat's kept events, when no turn started after it.
std::optional<bool> told_outcome(const std::vector<Json>& live) {
  // Walked from the newest event back, so the first turn event met decides: a finish followed by a
  // start tells nothing, as it belongs to an earlier turn.
  for (auto it = live.rbegin(); it != live.rend(); ++it) {
    if (!it->is_object()) continue;
    const Json kind = it->value("kind", Json());
    if (kind == "turn_started") return std::nullopt;
    if (kind != "turn_finished") continue;
    const Json ok = it->value("ok", Json());
    if (!ok.is_boolean()) return std::nullopt;
    // A cancelled turn counts as not ok: ok true with cancelled true gives false.
    return ok.get<bool>() && !it->value("cancelled", false);
  }
  return std::nullopt;
}

// The place's watched chats read again: those with a live state here and
// the open one, one after the other.
void reread_place(Host& host, std::string_view place, std::stop_token stop) {
  const PlacesCall call(host);
  std::vector<HeldChat> chats;
  for (HeldChat& chat : held_chats_list(call.store, std::nullopt)) {
    if (chat.place == place) chats.push_back(std::move(chat));
  }
  const auto open = call.held.current();
  for (const HeldChat& chat : chats) {
    if (stop.stop_requested()) return;
    // Taken before the read, which can change the live state; this copy is how a turn that ended
    // in between is noticed.
    const auto before = call.held.mirror(chat.session);
    if (!before && open != chat.session) continue;
    const auto was_running = before ? before->running : std::nullopt;
    // After a failed read nothing is known about the turn, so no ending is announced for this
    // chat.
    if (!held_chat_read(host, chat, stop)) continue;
    const auto after = call.held.mirror(chat.session);
    if (was_running && !(after && after->running)) {
      const auto outcome = told_outcome(after ? after->live : std::vector<Json>{});
      // Asked again after the read, during which another chat may have been opened. The summary
      // goes along only for the chat now shown.
      const bool shown = call.held.current() == chat.session;
      call.hub->publish(page_event(TurnResynced{.session = chat.session,
                                                .ok = outcome,
                                                .summary = shown ? held_chat_view(call, chat) : Json()}));
      publish_working(call);
    }
    refresh_current_held_chat(call, chat);
  }
  publish_current_summary(call);
}

enum class Pause : std::uint8_t { passed, woken, stopped };

Pause pause_for(BroadcastReceiver<interact::LinkNotice>& notices, milliseconds pause, std::stop_token stop) {
  // The limited token fires for the stop request and for the end of the pause alike, so stop is
  // checked first to tell them apart.
  LimitedStop limited(stop, pause);
  const auto got = notices.recv(limited.token());
  if (stop.stop_requested()) return Pause::stopped;
  if (std::holds_alternative<recv::Stopped>(got)) return Pause::passed;
  // A registry gone (closed) is waited out like the pause itself.
  if (std::holds_alternative<recv::Closed>(got)) return sleep_for(pause, stop) ? Pause::passed : Pause::stopped;
  // Whatever else arrives ends the pause. It is not matched against the place, so a notice about
  // another link also brings on the next round early.
  return Pause::woken;
}

// One place's watcher, until the host is gone or stop is requested.
void watch_place(const std::weak_ptr<Host>& weak, const std::string& place, PlaceSignal& signal,
                 const HeldWatchOptions& options, std::stop_token stop) {
  const HeldWatchTimes& times = options.times;
  milliseconds pause = times.first_pause;
  while (!stop.stop_requested()) {
    std::shared_ptr<interact::Links> links;
    {
      auto host = weak.lock();
      if (!host) return;
      links = PlacesCall(*host).engine.links();
    }
    if (!links) return;
    // Subscribed before the status is read: a change that falls between the two is then waiting in
    // the receiver and cuts the pause short.
    auto notices = links->subscribe();
    if (links->status(place) == interact::kLinkAnswering) {
      std::unique_ptr<interact::RuntimeEventStream> stream;
      if (auto link = links->get(place); link && (*link)->client()) {
        LimitedStop limited(stop, times.open_limit);
        // A refused or timed-out opening leaves the stream null, and the round goes straight to
        // its pause.
        if (auto opened = (*link)->client()->subscribe(limited.token())) stream = std::move(*opened);
      }
      if (stop.stop_requested()) return;
      if (stream) {
        // Published before the chats are read again, so a caller in wait_for_place is released
        // without waiting for those reads.
        signal.publish(PlaceConnection::connected);
        pause = times.first_pause;
        {
          auto host = weak.lock();
          if (!host) return;
          reread_place(*host, place, stop);
        }
        for (;;) {
          // A new limit for each event, so the silence is measured from the last one. No event
          // means silence, the stream's end or a stop, and all three leave the loop.
          LimitedStop limited(stop, times.silence);
          auto event = stream->next(limited.token());
          if (!event) break;
          auto host = weak.lock();
          if (!host) return;
          apply_held_event(*host, place, *event);
        }
        signal.publish(PlaceConnection::waiting);
        stream.reset();
        if (stop.stop_requested()) return;
      }
    }
    // Reached after a lost stream too, so a stream that ends as soon as it opens is not reopened
    // without a rest.
    const Pause paused = pause_for(notices, pause, stop);
    if (paused == Pause::stopped) return;
    if (options.paused) options.paused(pause, paused == Pause::woken);
    // With the default times the pauses run 1, 2, 4, 8, 16 and then 30 s, as 32 is capped. Being
    // woken doubles the next pause as well; only an opened stream sets it back.
    pause = std::min(pause * 2, times.max_pause);
  }
}

// The watcher on whose thread this code runs, if any: stop_place cannot
// wait for its own thread.
thread_local const PlaceSignal* current_watcher = nullptr;

}  // namespace

void publish_current_summary(const PlacesCall& call) {
  if (const auto held = call.held.current()) {
    // If the open chat's record does not read, the local chat's summary below is published
    // instead.
    if (auto record = store_get_held_chat(call.store, *held)) {
      call.hub->publish(page_event(SummaryEvent{.summary = held_chat_view(call, *record)}));
      return;
    }
  }
  call.hub->publish(page_event(SummaryEvent{.summary = chat_resource_scope(call)}));
}

HeldPlaceWatchers::HeldPlaceWatchers(HeldWatchOptions options)
    : options_(std::make_shared<const HeldWatchOptions>(std::move(options))) {}

// Only asks the tasks to stop and does not wait. They hold the signal, stop source and options by
// shared pointers and never this table, so they may outlive it.
HeldPlaceWatchers::~HeldPlaceWatchers() {
  for (auto& [place, entry] : watchers_) entry.stop->request_stop();
}

void HeldPlaceWatchers::start(const std::shared_ptr<Host>& host) {
  {
    std::lock_guard lock(mutex_);
    // The lock is released before watch is called below, because watch takes the same
    // non-recursive mutex.
    host_ = host;
  }
  std::set<std::string> places;
  for (const HeldChat& chat : held_chats_list(PlacesCall(*host).store, std::nullopt)) places.insert(chat.place);
  for (const std::string& place : places) (void)watch(place);
}

std::shared_ptr<const PlaceSignal> HeldPlaceWatchers::watch(const std::string& place) {
  // Held from the lookup through the spawn to the insert, so that callers asking at once share one
  // watcher and one signal.
  std::lock_guard lock(mutex_);
  if (const auto it = watchers_.find(place);
      it != watchers_.end() && it->second.signal->current() != PlaceConnection::ended) {
    return it->second.signal;
  }
  auto signal = std::make_shared<PlaceSignal>(PlaceConnection::waiting);
  auto host = host_.lock();
  if (!host) {
    // An ended signal, not a waiting one, lets wait_for_place return at once when no watcher can
    // run.
    signal->publish(PlaceConnection::ended);
    return signal;
  }
  auto own = std::make_shared<std::stop_source>();
  const bool started = PlacesCall(*host).tasks.spawn(
      "qiv-held-watch", [weak = std::weak_ptr<Host>(host), place, signal, own, options = options_](
                            std::stop_token task) {
        // Ended by the host's close or by stop_place, whichever comes first.
        std::stop_callback forward(task, [own] { own->request_stop(); });
        // However the watch ends, a throw included: the thread may run
        // another body next, and a stop_place waits for the ended signal.
        struct Ending {
          PlaceSignal& signal;
          ~Ending() {
            current_watcher = nullptr;
            signal.publish(PlaceConnection::ended);
          }
        } ending{*signal};
        current_watcher = signal.get();
        watch_place(weak, place, *signal, *options, own->get_token());
      });
  if (!started) {
    signal->publish(PlaceConnection::ended);
    return signal;
  }
  // Replaces the entry of a watcher that has ended, which stays in the table until then.
  watchers_.insert_or_assign(place, Entry{std::move(own), signal});
  return signal;
}

void HeldPlaceWatchers::wait_for_place(const PlaceLink& place, std::chrono::milliseconds limit, std::stop_token stop) {
  const auto signal = watch(place.name);
  // Either result other than waiting ends the wait; an ended watcher would otherwise hold the
  // caller for the whole limit.
  LimitedStop limited(std::move(stop), limit);
  (void)signal->wait_until(limited.token(), [](PlaceConnection c) { return c != PlaceConnection::waiting; });
}

void HeldPlaceWatchers::stop_place(std::string_view place) {
  std::optional<Entry> entry;
  {
    std::lock_guard lock(mutex_);
    const auto it = watchers_.find(place);
    if (it == watchers_.end()) return;
    // The entry is taken out under the lock but waited for without it, so the table stays usable
    // meanwhile and a new watch of this place starts a fresh watcher.
    entry = std::move(it->second);
    watchers_.erase(it);
    entry->stop->request_stop();
  }
  // On the watcher's own thread the stop is already requested, and its loop ends once control
  // returns to it.
  if (current_watcher == entry->signal.get()) return;
  (void)entry->signal->wait_until(std::stop_token{}, [](PlaceConnection c) { return c == PlaceConnection::ended; });
}

}  // namespace qiv::ui
