/*
 * Exercises guarded_call against a scripted back end: the answer a step gives, the error text a
 * failed one turns into, and the points at which a call refuses or abandons its step. Threads are
 * ordered by one-shot signals instead of sleeps: a hook or step sets one signal on arrival, then
 * waits on another until the test lets it go. The last test swaps in its own back end to watch a
 * call's flag from outside the step.
 */
#include "qiv/computer/guarded_call.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

#include "qiv/computer/state.hpp"
#include "qiv/computer/test_support.hpp"
#include "qiv/core/oneshot.hpp"

namespace qiv::computer {
namespace {

using scripted::Rig;

// The step makes a single back end call, which the script counts under "window_frame", so a count
// of zero proves that the step never ran.
std::expected<Frame, ToolError> frame_of(const ComputerCaller& caller) {
  return guarded_call<Frame>(caller, [](ComputerBackEnd& b, std::stop_token) { return b.window_frame("Notes"); });
}

TEST(GuardedCall, AnswersTheStepOrItsFailureText) {
  Rig rig({});
  auto frame = frame_of(rig.caller());
  ASSERT_TRUE(frame.has_value());
  EXPECT_EQ(*frame, (Frame{0, 0, 800, 600}));
  // The scripted failure is keyed by method name; the step's plain string must come back as a tool
  // error with the same words.
  rig.back_end->failures["window_frame"] = "Notes has no window";
  EXPECT_EQ(frame_of(rig.caller()).error(), ToolError::tool("Notes has no window"));
}

// Each case changes the Computer between the call's start and its step's start.
TEST(GuardedCall, AStepThatMayNoLongerRunCallsNothing) {
  struct Case {
    const char* name;
    std::function<void(Rig&, std::stop_source&)> meanwhile;
    std::string text;
  };
  // Giving up and an epoch move both count as canceled, while losing the Computer, by the switch
  // or to another holder, counts as taken back.
  const Case cases[] = {
      {"caller gave up", [](Rig&, std::stop_source& stop) { stop.request_stop(); }, std::string(kCanceledBeforeDispatch)},
      {"epoch moved", [](Rig& rig, std::stop_source&) { rig.state->epoch_move(); }, std::string(kCanceledBeforeDispatch)},
      {"turned off", [](Rig& rig, std::stop_source&) { rig.state->set_on(false); }, std::string(kTakenBack)},
      {"another holder", [](Rig& rig, std::stop_source&) { rig.hold("other"); }, std::string(kTakenBack)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Shared, because the worker may still sit in the hook after the caller has its answer.
    auto reached = std::make_shared<OneShot<void>>();
    auto release = std::make_shared<OneShot<void>>();
    auto step_seen = std::make_shared<OneShot<std::string>>();
    ComputerHooks hooks;
    hooks.before_step = [reached, release] {
      reached->set();
      release->wait({});
    };
    Rig rig({}, hooks);
    std::stop_source stop;
    std::thread call([&] {
      auto answer = frame_of(rig.caller("agent", stop.get_token()));
      step_seen->set(answer ? std::string("ran") : answer.error().text());
    });
    // The step waits at its start; change the Computer, then let it go.
    reached->wait({});
    c.meanwhile(rig, stop);
    if (stop.stop_requested()) {
      // The caller returns at once; the worker still holds the step back.
      auto text = step_seen->wait({});
      EXPECT_EQ(*text, "tool error: the Computer operation was canceled before dispatch");
    }
    release->set();
    call.join();
    if (!stop.stop_requested()) {
      EXPECT_EQ(*step_seen->try_get(), "tool error: " + c.text);
    }
    // Read the count only after this: in the gave-up case the worker is released after the caller
    // returned and might otherwise still be on its way.
    rig.state->workers().shutdown();
    EXPECT_EQ(rig.back_end->count("window_frame"), 0u);
  }
}

TEST(GuardedCall, ACallerThatStopsWaitingForARunningStepGetsNoAnswer) {
  Rig rig({});
  auto running = std::make_shared<OneShot<void>>();
  auto release = std::make_shared<OneShot<void>>();
  std::stop_source stop;
  // The stop comes only after the step reports that it runs; an earlier one would give the
  // canceled-before-dispatch text instead.
  std::thread stopper([&] {
    running->wait({});
    stop.request_stop();
  });
  auto answer = guarded_call<int>(rig.caller("agent", stop.get_token()), [=](ComputerBackEnd&, std::stop_token step) {
    running->set();
    release->wait({});
    // The step's own token fell with the flag when the caller left.
    return std::expected<int, std::string>(step.stop_requested() ? 1 : 0);
  });
  stopper.join();
  EXPECT_EQ(answer.error(), ToolError::tool("the computer did not answer: the call was stopped"));
  // The step is blocked until here, so the answer above cannot have come from it.
  release->set();
}

TEST(GuardedCall, AStepThatDiesGivesNoAnswer) {
  Rig rig({});
  // The exception's what() text becomes the end of the answer.
  auto answer = guarded_call<int>(rig.caller(), [](ComputerBackEnd&, std::stop_token) -> std::expected<int, std::string> {
    throw std::runtime_error("bus gone");
  });
  EXPECT_EQ(answer.error(), ToolError::tool("the computer did not answer: bus gone"));
}

// A platform's own back end for one call sees the call's flag fall.
class WatchingBackEnd : public scripted::ScriptedBackEnd {
 public:
  // Hands back this same object instead of one made for the call, so the test can read what it was
  // given. shared_from_this needs the object to be owned by a shared_ptr, as make_shared arranges.
  std::shared_ptr<ComputerBackEnd> scoped(std::shared_ptr<const EpochCounter>, std::uint64_t epoch_value,
                                          std::shared_ptr<const StillWanted> flag) override {
    seen_epoch = epoch_value;
    wanted = flag;
    return shared_from_this();
  }
  // Starts at a value the test does not expect, so a call that skipped scoped would show.
  std::uint64_t seen_epoch = 99;
  std::shared_ptr<const StillWanted> wanted;
};

TEST(GuardedCall, TheScopedBackEndSeesTheFlagFallWhenTheCallEnds) {
  auto back_end = std::make_shared<WatchingBackEnd>();
  ComputerSettings settings;
  settings.back_end = back_end;
  settings.on = true;
  auto state = ComputerState::make(std::move(settings));
  state->lock()->holder = Holder{"agent", std::chrono::steady_clock::now()};
  // One move makes the expected epoch 1, distinct from the counter's starting value.
  state->epoch_move();
  bool wanted_in_step = false;
  auto ran = guarded_call<int>(ComputerCaller{state, "agent", {}}, [&](ComputerBackEnd&, std::stop_token stop) {
    wanted_in_step = back_end->wanted->wanted() && !stop.stop_requested();
    return std::expected<int, std::string>(1);
  });
  ASSERT_TRUE(ran.has_value());
  EXPECT_TRUE(wanted_in_step);
  EXPECT_EQ(back_end->seen_epoch, 1u);
  EXPECT_FALSE(back_end->wanted->wanted());
  EXPECT_TRUE(back_end->wanted->stop_token().stop_requested());
}

}  // namespace
}  // namespace qiv::computer
