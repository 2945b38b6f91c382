// The page-event hub: the one road of everything the page learns without
// asking.
//
// Host code hands it page events (JSON objects with a `kind`). The hub
// numbers each with the next `seq` (written into the event, replacing any
// `seq` the publisher put there, in its place or last), keeps the newest
// 8,192 for a page that reconnects (events_after), keeps the events of every
// running chat turn from its `turn_started` to its `turn_finished` (at most
// 20,000 per turn) for a page that opens that chat (session_events), and
// sends each to every subscriber. What it keeps is also bounded by the
// bytes the events hold (kKeptBytes for the newest ones and the feed,
// kTurnBytes for each turn), so a flood of large events, such as a
// process's output a read at a time, holds no more memory than small ones. Numbering, keeping and sending happen under
// one lock, so subscribers see events in `seq` order without gaps unless they
// lag; a lagging receiver's next receive says how many it lost.
//
//   auto hub = std::make_shared<HostEventHub>();
//   auto rx = hub->subscribe();
//   hub->publish(page_event(AttentionEvent{}));  // the forms of page_events.hpp
//   auto r = rx.recv(stop);   // HostEvent, recv::Lagged, recv::Closed or recv::Stopped
//
// Each event is one immutable copy shared by the ring, the turn list and
// every receiver. Once the ring alone holds it (every receiver took it and
// its turn's list is gone), the ring keeps it as its compact text, several
// times lighter than the value, and reads it back for a replay; texts taken
// kBlockEvents at a time are deflated together, since they repeat their keys
// and sessions and a full ring is most of what a served program holds. Streamed
// agent text alone goes out unnumbered (send_unnumbered): it reaches current
// subscribers between the numbered events and is never replayed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "qiv/core/broadcast.hpp"
#include "qiv/core/json.hpp"
#include "qiv/core/sync.hpp"
#include "qiv/ui/limits.hpp"

namespace qiv::ui {

using HostEvent = std::shared_ptr<const Json>;

class HostEventHub {
 public:
  static constexpr std::size_t kKept = kPageEventsKept;
  static constexpr std::size_t kTurnEvents = kTurnEventsKept;
  static constexpr std::size_t kKeptBytes = kPageEventsBytes;
  static constexpr std::size_t kTurnBytes = kTurnEventsBytes;
  static constexpr std::size_t kBlockEvents = 64;

  struct SessionEvents {
    std::uint64_t seq = 0;  // the last number given out when the list was taken
    std::vector<HostEvent> events;
  };

  HostEventHub();
  HostEventHub(const HostEventHub&) = delete;
  HostEventHub& operator=(const HostEventHub&) = delete;

  // Numbers, keeps and sends the event. A value that is not a JSON object is
  // a programming error and fatal. Sending with no subscriber drops the event
  // for the feed only (it is still kept).
  void publish(Json event);

  // Publishes {"kind": "ext", "name": name, "payload": payload}.
  void publish_ext(std::string name, Json payload);

  // Sends the event to current subscribers without a number, without the hub
  // lock; it is kept nowhere.
  void send_unnumbered(Json event);

  // The current `seq` and the events of the session's running turn (empty
  // when no turn of that session is open).
  SessionEvents session_events(std::string_view session) const;

  // The kept events numbered above `after`, oldest first; none when the hub
  // cannot give all of them (numbers it never gave, or events already gone).
  std::optional<std::vector<HostEvent>> events_after(std::uint64_t after) const;

  // A receiver of every event sent from now on.
  BroadcastReceiver<HostEvent> subscribe() const;

  // A receiver of the numbered events of one `kind` published from now on,
  // for a listener that acts on that kind alone: the others neither wake it
  // nor wait in its feed. Its lag counts events of that kind only.
  BroadcastReceiver<HostEvent> subscribe_kind(std::string kind) const;

  // While the returned handle lives, `call` runs on the sending thread for
  // every event that reaches the receivers of subscribe(), numbered or not,
  // and once as the feed closes, each time after the receivers' values are
  // in and the hub's lock is let go: for a listener that wakes readers of
  // its own, which then drain their receivers, rather than keeping a thread
  // asleep on a receiver only to wake them. A call must be short, must not
  // block and must not send on the hub. The handle's end waits for a call
  // under way, so nothing the call uses is touched after it.
  class SendHook {
   public:
    SendHook(SendHook&& other) noexcept : hub_(std::exchange(other.hub_, nullptr)), id_(other.id_) {}
    SendHook& operator=(SendHook&&) = delete;
    SendHook(const SendHook&) = delete;
    ~SendHook();

   private:
    friend class HostEventHub;
    SendHook(const HostEventHub* hub, std::uint64_t id) : hub_(hub), id_(id) {}
    const HostEventHub* hub_;
    std::uint64_t id_;
  };
  [[nodiscard]] SendHook on_send(std::function<void()> call) const;

  // The event's compact text (print_json), printed once: a stream that
  // writes out an event the ring still holds takes its text from here, and
  // the ring keeps that text rather than printing the event again.
  std::string text_of(const HostEvent& event);

  // Ends the feed: receivers get what is kept for them, then recv::Closed.
  // Later events are still numbered and kept but reach no receiver.
  void close();

 private:
  // An event of the ring: its value while others share it, else its text;
  // both once a stream had its text while others still shared it (`bytes`
  // then counts both).
  struct Kept {
    std::uint64_t seq = 0;
    HostEvent event;
    std::string text;
    std::size_t bytes = 0;
  };
  // The texts of kBlockEvents events numbered from first_seq on, one after
  // another, deflated; ends[i] is where the i-th one's text ends.
  struct Block {
    std::uint64_t first_seq = 0;
    std::vector<std::uint32_t> ends;
    std::string deflated;
  };
  struct TurnEvents {
    std::vector<HostEvent> events;
    std::size_t bytes = 0;
  };
  // The ring: the events of `blocks` (but the first `dropped` of the
  // oldest block, already let go), then those of `ring`, numbered on
  // without a gap. `ring_bytes` counts a kept text by its length, deflated
  // or not, so what is kept does not hang on how well it deflates.
  struct State {
    std::deque<std::shared_ptr<const Block>> blocks;
    std::size_t dropped = 0;
    std::size_t block_events = 0;
    std::deque<Kept> ring;
    std::size_t ring_bytes = 0;
    std::size_t texts = 0;  // ring[0, texts) is kept as text
    std::map<std::string, TurnEvents, std::less<>> by_session;
    std::map<std::string, Broadcast<HostEvent>, std::less<>> by_kind;
    std::uint64_t seq = 0;
    bool closed = false;
  };

  static void keep_as_text(State& state);
  // The ring's entry of the event while it holds the value, else null.
  static Kept* holding(State& state, const HostEvent& event);
  static void drop_oldest(State& state);
  void run_send_hooks() const;

  struct SendHooks {
    std::uint64_t next_id = 0;
    std::vector<std::pair<std::uint64_t, std::function<void()>>> calls;
  };

  mutable Guarded<State> state_{"host event hub"};
  Broadcast<HostEvent> sender_{kKept, kKeptBytes};
  // Apart from the hub's lock: the calls run once it is let go, and many
  // senders may run them at once.
  mutable std::shared_mutex send_hooks_mutex_;
  mutable SendHooks send_hooks_;
};

}  // namespace qiv::ui
