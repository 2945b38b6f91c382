// The turn's two cancellation signals and the waits they cut short.
//
// A turn holds two optional cancel scopes: `cancel` (the person stopped the
// turn: it ends as cancelled) and `interrupt` (the turn was cut off from
// outside, say by a shutdown: alone it ends the turn as interrupted). An
// absent signal never fires. The turn counts as stopped as soon as either
// fires, and every wait of a turn that may last is raced against them with
// the stop checked first: a wait that finished at the same moment as a stop
// still ends with nothing.
//
// Waits here are blocking calls on the turn's own thread. The guarded wait is
// a callable taking a std::stop_token that is requested as soon as the race
// is lost; it must return promptly then (everything in this system that
// blocks does). The caller's own stop token (the turn thread's) counts as a
// cancellation too: the turn is being abandoned.
//
//   TurnSignals signals{cancel_scope, interrupt_scope};
//   // A pause that a cancellation cuts short:
//   if (!until_cancelled(signals, stop, [&](std::stop_token t) { return clock.sleep_for(delay, t); }))
//     return cancelled;
//   // The person's decision, or nothing when the turn was stopped first:
//   auto decided = until_cancelled(signals, stop, [&](std::stop_token t) { return gate.decide(request, ..., t); });
#pragma once

#include <memory>
#include <optional>
#include <stop_token>
#include <type_traits>
#include <utility>

#include "qiv/runtime/cancel_scope.hpp"
#include "qiv/runtime/events/harness_event.hpp"

namespace qiv::runtime::harness {

struct TurnSignals {
  std::shared_ptr<CancelScope> cancel;
  std::shared_ptr<CancelScope> interrupt;

  bool cancel_fired() const { return cancel && cancel->is_cancelled(); }
  bool interrupt_fired() const { return interrupt && interrupt->is_cancelled(); }

  // Either signal has fired: the turn must stop now.
  bool stop_requested() const { return cancel_fired() || interrupt_fired(); }

  // How a stopped turn ends: `interrupted` when only the interrupt fired,
  // `cancelled` in every other case (both, only cancel, or neither).
  HarnessEvent stop_event() const;

  // Tokens that are requested when the signal fires (never, when absent).
  std::stop_token cancel_token() const { return cancel ? cancel->stop_token() : std::stop_token{}; }
  std::stop_token interrupt_token() const { return interrupt ? interrupt->stop_token() : std::stop_token{}; }
};

// The result type of a guarded wait W called with a stop token.
template <typename W>
using WaitResult = std::invoke_result_t<W, std::stop_token>;

namespace detail {

// The race of `wait` against `stop`, the cancel signal and, when
// `with_interrupt`, the interrupt signal; see until_cancelled.
template <typename W>
auto race_signals(const TurnSignals& signals, bool with_interrupt, std::stop_token stop, W&& wait) {
  using R = WaitResult<W>;
  auto stopped = [&] {
    return signals.cancel_fired() || (with_interrupt && signals.interrupt_fired()) || stop.stop_requested();
  };
  LinkedStop linked{signals.cancel_token(), with_interrupt ? signals.interrupt_token() : std::stop_token{}, stop};
  if constexpr (std::is_void_v<R>) {
    if (stopped()) return false;
    std::forward<W>(wait)(linked.token());
    return !stopped();
  } else {
    if (stopped()) return std::optional<R>{};
    R result = std::forward<W>(wait)(linked.token());
    if (stopped()) return std::optional<R>{};
    return std::optional<R>{std::move(result)};
  }
}

}  // namespace detail

// Runs `wait` unless the turn is already stopped, handing it a token that
// fires on either signal or on `stop`. Ends with the wait's result, or with
// nothing when the turn was stopped (or `stop` requested) first; the check
// for a stop comes before the result is taken. A wait returning void gives
// a bool: true when it completed.
template <typename W>
auto until_cancelled(const TurnSignals& signals, std::stop_token stop, W&& wait) {
  return detail::race_signals(signals, true, std::move(stop), std::forward<W>(wait));
}

// The same race against the cancel signal alone (and `stop`): an interrupt
// does not end it. Without a cancel signal only the wait (or `stop`) ends it.
template <typename W>
auto until_first_signal(const TurnSignals& signals, std::stop_token stop, W&& wait) {
  return detail::race_signals(signals, false, std::move(stop), std::forward<W>(wait));
}

}  // namespace qiv::runtime::harness
