/*
 * Checks which event a stopped turn ends with and how the guarded waits react to each signal. The
 * waits fire the signals themselves from inside the callable, so a stop in mid-wait is tested on
 * one thread without timing.
 */
#include "qiv/runtime/harness/waits.hpp"

#include <gtest/gtest.h>

#include <chrono>

#include "qiv/core/wait.hpp"

namespace qiv::runtime::harness {
namespace {

using namespace std::chrono_literals;

TEST(TurnSignals, StopEventByWhichSignalFired) {
  struct Case {
    bool have_cancel, cancel, have_interrupt, interrupt;
    bool stop;
    const char* event;
  };
  // A signal may be marked as fired only in a row that also has it, since the loop calls
  // `cancel()` through the pointer.
  const Case cases[] = {
      {false, false, false, false, false, "cancelled"}, {true, false, true, false, false, "cancelled"},
      {true, true, true, true, true, "cancelled"},      {true, false, true, true, true, "interrupted"},
      {true, true, true, false, true, "cancelled"},     {false, false, true, true, true, "interrupted"},
  };
  for (const auto& c : cases) {
    TurnSignals s;
    if (c.have_cancel) s.cancel = CancelScope::make();
    if (c.have_interrupt) s.interrupt = CancelScope::make();
    if (c.cancel) s.cancel->cancel();
    if (c.interrupt) s.interrupt->cancel();
    EXPECT_EQ(s.stop_requested(), c.stop);
    EXPECT_EQ(harness_event_write(s.stop_event())["type"], c.event);
  }
}

TEST(UntilCancelled, AStoppedTurnNeverStartsTheWait) {
  TurnSignals s{CancelScope::make(), CancelScope::make()};
  s.cancel->cancel();
  bool started = false;
  // The assignment doubles as the wait's bool result and as proof that the body ran.
  EXPECT_FALSE(until_cancelled(s, {}, [&](std::stop_token) { return started = true; }).has_value());
  EXPECT_FALSE(started);
}

TEST(UntilCancelled, ACancellationCutsTheWaitShort) {
  // The wait cancels the turn itself, as a stop coming in while it waits
  // would, and then waits for its token (which would otherwise never fire).
  for (bool second : {false, true}) {
    TurnSignals s{CancelScope::make(), CancelScope::make()};
    auto out = until_cancelled(s, {}, [&](std::stop_token t) {
      (second ? s.interrupt : s.cancel)->cancel();
      // The hour is never meant to pass: the linked token has to end the sleep for either signal.
      return qiv::sleep_for(std::chrono::hours(1), t);
    });
    EXPECT_FALSE(out.has_value()) << second;
  }
}

TEST(UntilFirstSignal, OnlyTheCancelSignalEndsIt) {
  TurnSignals s{CancelScope::make(), CancelScope::make()};
  auto out = until_first_signal(s, {}, [&](std::stop_token t) {
    s.interrupt->cancel();
    // The interrupt has fired by now, yet this token must stay quiet because only the cancel
    // signal is linked to it.
    return !t.stop_requested();
  });
  ASSERT_TRUE(out.has_value());
  EXPECT_TRUE(*out);
  auto cut = until_first_signal(s, {}, [&](std::stop_token t) {
    s.cancel->cancel();
    return qiv::sleep_for(std::chrono::hours(1), t);
  });
  EXPECT_FALSE(cut.has_value());
  // Absent signals never fire, and a wait returning void yields a plain bool.
  EXPECT_TRUE(until_cancelled(TurnSignals{}, {}, [](std::stop_token) {}));
}

}  // namespace
}  // namespace qiv::runtime::harness
