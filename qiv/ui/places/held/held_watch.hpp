// The place watchers of held chats: for every place (linked computer) that
// holds chats of this host, one task of the host follows the holding
// runtime's page events and hands each to the relay (apply_held_event), in
// arrival order.
//
//   add_held_place_watchers(options);          // the host's wait for a place, and a watcher per place at opening
//   host->places().held_chats->wait_for_place(place, kPlaceWait, stop);   // until connected, at most 5 s
//   host->places().held_chats->stop_place("lab");                         // the watcher ended and joined
//
// One round of a watcher: while the place's link answers, the event stream
// is opened (at most 8 s); once open the connected signal is true, the pause
// goes back to 1 s and the place's watched chats (those with a live state
// here, and the open one) are read again; a chat whose turn ran before and
// no longer runs is announced as finished, `resync` true and `ok` as the
// fresh read tells it (null when it tells nothing). A stream that ends, or
// stays silent for 40 s, is closed. Between rounds the watcher pauses 1, 2,
// 4 ... 30 s, woken at once by a notice of the links registry. Failures are
// never shown; they only lengthen the pause.
//
// A watcher holds the host weakly (a strong reference only for one step,
// never across a wait) and runs as a task of the host, so the host's close
// stops and joins it; stop_place stops one alone and waits for it, from any
// thread but its own.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>

#include "qiv/core/state_watch.hpp"
#include "qiv/ui/host/places.hpp"
#include "qiv/ui/places/places_call.hpp"

namespace qiv::ui {

class Host;
struct HostOptions;

struct HeldWatchTimes {
  std::chrono::milliseconds open_limit{8'000};  // opening the place's event stream
  std::chrono::milliseconds silence{40'000};    // a stream without an event this long is closed
  std::chrono::milliseconds first_pause{1'000};
  std::chrono::milliseconds max_pause{30'000};
};

struct HeldWatchOptions {
  HeldWatchTimes times;
  // Told after each pause how long it was to last and whether a notice of
  // the links ended it early (none: nobody is told).
  std::function<void(std::chrono::milliseconds pause, bool woken)> paused;
};

// The connected signal of one place's watcher.
enum class PlaceConnection : std::uint8_t {
  waiting,    // not connected (yet, or again)
  connected,  // the event stream is open
  ended,      // the watcher ended
};
using PlaceSignal = StateWatch<PlaceConnection>;

// The host's table of place watchers (place -> its task's stop and its
// connected signal), under its own lock.
class HeldPlaceWatchers final : public HeldChatWait {
 public:
  explicit HeldPlaceWatchers(HeldWatchOptions options = {});
  ~HeldPlaceWatchers() override;

  // Binds the host and starts a watcher for each distinct place among the
  // stored held chats. Run once, when the host has opened.
  void start(const std::shared_ptr<Host>& host);

  // The place's connected signal: its running watcher's, or that of a new
  // one started now (none runs, or the last one ended). After the host's
  // close, or before start, a signal that has ended.
  std::shared_ptr<const PlaceSignal> watch(const std::string& place);

  // Until the place's watcher is connected or ends, at most `limit`; what
  // happened is not reported.
  void wait_for_place(const PlaceLink& place, std::chrono::milliseconds limit, std::stop_token stop) override;

  // Takes the place's watcher out of the table, ends it and waits for it to
  // end; nothing when none runs.
  void stop_place(std::string_view place) override;

 private:
  struct Entry {
    std::shared_ptr<std::stop_source> stop;
    std::shared_ptr<PlaceSignal> signal;
  };

  const std::shared_ptr<const HeldWatchOptions> options_;
  std::mutex mutex_;
  std::weak_ptr<Host> host_;
  std::map<std::string, Entry, std::less<>> watchers_;
};

// Publishes the summary of the chat the page shows: the open held chat's
// view, else the current local chat's.
void publish_current_summary(const PlacesCall& call);

// Gives the host options the place watchers: the held chats' wait for a
// place, and the start of a watcher per place once the host has opened.
// The table, for a caller that reads it.
// Defined in places_call.cpp, which sees the host's options.
std::shared_ptr<HeldPlaceWatchers> add_held_place_watchers(HostOptions& options, HeldWatchOptions watch = {});

}  // namespace qiv::ui
