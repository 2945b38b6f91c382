// What happens to a lane's vendor session, as events: opened, resumed, a call
// failed, released. And the guard that releases a lane when a call on it is
// abandoned.
//
// Every event a lane emits becomes its last event (shown by its snapshot)
// and goes to its observer, when it has one. The observer is called on the
// emitting thread with no lock of the lane held, so it may read the lane; the
// orchestrator's observer writes the event into its event log before it
// returns.
//
//   lane->set_observer(std::make_shared<SessionObserver>(
//       [](const SessionEvent& event) { log_it(rec::write_text(event)); }));
//
// JSON form of an event, keys in this order, the kind's fields flattened in:
//   {"lane": "session/c1", "vendor": "v1" | null, "context_tokens": 120,
//    "at_ms": 1700000000000, "kind": "opened", "reason": "first", "sent_tokens": 120}
// Kinds and their fields: "opened" (reason: an OpenReason name, sent_tokens),
// "resumed" (sent_tokens, saved_tokens), "failed" (error: the error's display
// text), "released" (reason: a text such as "idle").
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "qiv/core/record.hpp"
#include "qiv/model/lanes/lane_record.hpp"

namespace qiv::model {

class ModelSession;

struct SessionOpened {
  OpenReason reason = OpenReason::first;
  std::uint32_t sent_tokens = 0;
  friend bool operator==(const SessionOpened&, const SessionOpened&) = default;
};
struct SessionResumed {
  std::uint32_t sent_tokens = 0;
  std::uint32_t saved_tokens = 0;
  friend bool operator==(const SessionResumed&, const SessionResumed&) = default;
};
struct SessionFailed {
  std::string error;
  friend bool operator==(const SessionFailed&, const SessionFailed&) = default;
};
struct SessionReleased {
  std::string reason;
  friend bool operator==(const SessionReleased&, const SessionReleased&) = default;
};

struct SessionEventKind : std::variant<SessionOpened, SessionResumed, SessionFailed, SessionReleased> {
  using variant::variant;
};

struct SessionEvent {
  std::string lane;                   // the lane's key
  std::optional<std::string> vendor;  // the record's vendor when the event was made
  std::uint32_t context_tokens = 0;   // the record's context_tokens then
  std::uint64_t at_ms = 0;            // milliseconds since the Unix epoch
  SessionEventKind kind;
  friend bool operator==(const SessionEvent&, const SessionEvent&) = default;
};

// Receives a lane's events; shared by reference count.
using SessionObserver = std::function<void(const SessionEvent&)>;
using SharedObserver = std::shared_ptr<const SessionObserver>;

// The guard of one call on a lane, armed just before the back end is asked.
// Destroyed without complete() (the call was abandoned), it releases the
// lane: not busy, not in flight, no vendor session, reopen "cancelled",
// context and turns 0, nothing seen, last used now, record saved; then a
// "released" event with the reason "cancelled"; then, unless the lane keeps
// files, the vendor session the call used is closed on a background thread
// of the lane's table (left alone when the table has shut down).
class TurnGuard {
 public:
  TurnGuard(const ModelSession& lane, std::optional<std::string> vendor) : lane_(lane), vendor_(std::move(vendor)) {}
  TurnGuard(const TurnGuard&) = delete;
  TurnGuard& operator=(const TurnGuard&) = delete;
  ~TurnGuard();

  // The call ended on its own; destruction does nothing.
  void complete() { completed_ = true; }

 private:
  const ModelSession& lane_;
  std::optional<std::string> vendor_;
  bool completed_ = false;
};

}  // namespace qiv::model

template <>
struct qiv::rec::Form<qiv::model::SessionOpened> {
  static constexpr std::string_view name = "Opened";
  static constexpr auto fields = Table{required("reason", &qiv::model::SessionOpened::reason),
                                       required("sent_tokens", &qiv::model::SessionOpened::sent_tokens)};
};
template <>
struct qiv::rec::Form<qiv::model::SessionResumed> {
  static constexpr std::string_view name = "Resumed";
  static constexpr auto fields = Table{required("sent_tokens", &qiv::model::SessionResumed::sent_tokens),
                                       required("saved_tokens", &qiv::model::SessionResumed::saved_tokens)};
};
template <>
struct qiv::rec::Form<qiv::model::SessionFailed> {
  static constexpr std::string_view name = "Failed";
  static constexpr auto fields = Table{required("error", &qiv::model::SessionFailed::error)};
};
template <>
struct qiv::rec::Form<qiv::model::SessionReleased> {
  static constexpr std::string_view name = "Released";
  static constexpr auto fields = Table{required("reason", &qiv::model::SessionReleased::reason)};
};
template <>
struct qiv::rec::UnionForm<qiv::model::SessionEventKind> {
  static constexpr std::string_view name = "SessionEventKind";
  static constexpr Tagging tagging = internal_tag("kind");
  static constexpr auto variants =
      Table{variant<qiv::model::SessionOpened>("opened"), variant<qiv::model::SessionResumed>("resumed"),
            variant<qiv::model::SessionFailed>("failed"), variant<qiv::model::SessionReleased>("released")};
};
template <>
struct qiv::rec::Form<qiv::model::SessionEvent> {
  using E = qiv::model::SessionEvent;
  static constexpr std::string_view name = "SessionEvent";
  static constexpr auto fields =
      Table{required("lane", &E::lane), optional("vendor", &E::vendor, always),
            required("context_tokens", &E::context_tokens), required("at_ms", &E::at_ms),
            flatten(&E::kind)};
};

// Compiled once, in session_events.cpp.
QIV_RECORD_OUT_OF_LINE(qiv::model::SessionEvent);
