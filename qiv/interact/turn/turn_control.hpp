// TurnControl: the handles of one chat turn, made by whoever starts the turn
// (the host) and shared by everything that touches it while it runs.
//
//   cancel    the turn's cancel scope; cancelling it stops the turn
//   steer     the person's messages sent while the turn runs
//   mode      the chat mode the turn's `mode.set` tool asks for, applied
//             to the chat after the turn
//   live      the turn's live TurnRecord (the host's live log), behind its
//             lock; note_event appends each harness event with its time
//             since the handles were made
//   pictures  the message's pictures; picture_names their names as sent
//   entries   named entries the turn hands to its harness setup
//   share_state  whether the conversation's shared handle goes to the harness
//   stored    set once the turn's record is in the store (none), could not be
//             stored (the store's error), or the turn ended before storing
//             anything (none); the sender of the message waits on it, so a
//             message the store cannot take is refused rather than "started"
//
//   auto control = TurnControl::make();
//   control->note_event(event);                 // at_ms = ms since make()
//   { auto live = control->live(); live->error = "..."; }
//   control->cancel->cancel();
//
// Everything here may be used from any thread. A lock whose holder failed is
// fatal when next taken.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "qiv/core/clock.hpp"
#include "qiv/core/oneshot.hpp"
#include "qiv/core/sync.hpp"
#include "qiv/interact/interaction/mode_slot.hpp"
#include "qiv/interact/interaction/turn_record.hpp"
#include "qiv/model/client.hpp"
#include "qiv/runtime/cancel_scope.hpp"
#include "qiv/runtime/events/harness_event.hpp"
#include "qiv/runtime/harness/turn_steer_queue.hpp"

namespace qiv::interact {

class TurnControl {
  struct Passkey {};

 public:
  // Fresh handles: a new cancel scope, an empty steering queue and mode
  // slot, an empty live record, no pictures or entries, the flag set. Times
  // of events count from now on `clock`.
  static std::shared_ptr<TurnControl> make(std::shared_ptr<const Clock> clock = system_clock());

  TurnControl(Passkey, std::shared_ptr<const Clock> clock);
  TurnControl(const TurnControl&) = delete;
  TurnControl& operator=(const TurnControl&) = delete;

  const std::shared_ptr<runtime::CancelScope> cancel;
  const std::shared_ptr<runtime::harness::SteerQueue> steer;
  const std::shared_ptr<ModeSlot> mode;
  const std::shared_ptr<OneShot<std::optional<std::string>>> stored;

  std::vector<model::MessagePicture> pictures;
  std::vector<std::string> picture_names;
  std::vector<std::string> entries;
  bool share_state = true;

  [[nodiscard]] Guarded<TurnRecord>::Lock live() { return live_.lock(); }

  // Milliseconds since the handles were made.
  std::uint64_t elapsed_ms() const;
  Clock::Instant started() const { return started_; }

  // Appends the event to the live record, stamped with elapsed_ms(), and
  // returns the stamped copy.
  Timed note_event(runtime::HarnessEvent event);

 private:
  std::shared_ptr<const Clock> clock_;
  Clock::Instant started_;
  Guarded<TurnRecord> live_{"live turn record"};
};

}  // namespace qiv::interact
