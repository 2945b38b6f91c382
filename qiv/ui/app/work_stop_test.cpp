// The product's stop: Host::stop cancels the action engine's root scope and
// then waits, within the grace, until no tool run of the engine is left;
// a second interrupt drops the wait, and a grace that runs out says so.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>

#include "qiv/runtime/engine/engine_test_support.hpp"
#include "qiv/testing/expected.hpp"
#include "qiv/ui/app/host_defaults.hpp"
#include "qiv/ui/app/host_options.hpp"
#include "qiv/ui/host/test_support.hpp"

namespace qiv::ui {
namespace {

using namespace std::chrono_literals;

// A tool that runs until its gate opens, stop or no stop.
struct Gate {
  std::mutex mutex;
  std::condition_variable opened_cv;
  bool opened = false;
  void open() {
    {
      std::lock_guard lock(mutex);
      opened = true;
    }
    opened_cv.notify_all();
  }
  std::shared_ptr<runtime::testing::TestAdapter> adapter() {
    auto wait = runtime::ActionDescriptor::make("gate.wait", "wait for the gate", RiskTier::read);
    return std::make_shared<runtime::testing::TestAdapter>(
        "gate", std::vector{wait}, [this](std::string_view, const Json&, const runtime::CallContext&) {
          std::unique_lock lock(mutex);
          opened_cv.wait(lock, [&] { return opened; });
          return runtime::ToolResult(runtime::ToolOutput{});
        });
  }
};

// Waits, within a generous bound, until the engine has a tool run in flight.
bool tool_running(const runtime::Engine& engine) {
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (engine.actions_in_flight() == 0) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::yield();
  }
  return true;
}

struct StopCase : testing::HostFixture {
  Gate gate;  // outlives the engine, whose end joins the tool runs
  runtime::testing::StoreFixture actions_fx;
  std::shared_ptr<runtime::Engine> actions = actions_fx.engine();
  std::shared_ptr<Host> host;

  StopCase() {
    EXPECT_THAT(actions->try_register_adapter(gate.adapter()), qiv::testing::HasValue());
    HostOptions options;
    options.engine = engine;
    options.work_stop = product_work_stop(actions, engine);
    auto opened = Host::open(with_host_defaults(std::move(options)), {});
    EXPECT_TRUE(opened) << (opened ? std::string() : opened.error().full_text());
    host = opened->host;
  }
  ~StopCase() {
    gate.open();
    if (host) host->close();
  }
  std::future<runtime::CallResult> call() {
    return std::async(std::launch::async, [this] { return actions->execute("p1", "gate.wait", Json::object()); });
  }
};

TEST(ProductWorkStop, TheStopWaitsForTheGatedToolAndEndsInTimeOnceItOpens) {
  StopCase c;
  auto running = c.call();
  ASSERT_TRUE(tool_running(*c.actions));
  auto stopped = std::async(std::launch::async, [&] { return c.host->stop(7s, {}); });

  // The waiting call is told to stop at once (its row failed); its tool is
  // not cut off.
  const auto cancelled = running.get();
  ASSERT_TRUE(cancelled) << cancelled.error().message();
  EXPECT_EQ(cancelled->status, InvocationStatus::failed);
  EXPECT_EQ(stopped.wait_for(200ms), std::future_status::timeout) << "the tool still runs";
  c.gate.open();
  EXPECT_EQ(stopped.get(), StopOutcome::in_time);
  EXPECT_EQ(c.actions->actions_in_flight(), 0U);

  auto refused = c.actions->execute("p1", "gate.wait", Json::object());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "the action was cancelled before it ran") << "no call starts after the stop";
}

TEST(ProductWorkStop, ASecondInterruptDropsTheWaitAndAGraceThatRunsOutSaysSo) {
  {
    StopCase c;
    auto running = c.call();
    ASSERT_TRUE(tool_running(*c.actions));
    std::stop_source second;
    auto stopped = std::async(std::launch::async, [&] { return c.host->stop(7s, second.get_token()); });
    EXPECT_EQ(stopped.wait_for(100ms), std::future_status::timeout);
    second.request_stop();
    EXPECT_EQ(stopped.get(), StopOutcome::dropped);
  }
  {
    StopCase c;
    auto running = c.call();
    ASSERT_TRUE(tool_running(*c.actions));
    EXPECT_EQ(c.host->stop(0ms, {}), StopOutcome::grace_ran_out);
  }
  StopCase idle;
  EXPECT_EQ(idle.host->stop(0ms, {}), StopOutcome::in_time) << "nothing ran";
}

}  // namespace
}  // namespace qiv::ui
