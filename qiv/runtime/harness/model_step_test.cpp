#include "qiv/runtime/harness/model_step.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "qiv/core/clock.hpp"
#include "qiv/model/error.hpp"
#include "qiv/testing/log_capture.hpp"

namespace qiv::runtime::harness {
namespace {

using namespace std::chrono_literals;
using model::ModelError;
using model::ModelReply;

// One scripted answer: pieces streamed first, then either a reply or an
// error. A step may also cancel a scope while the request runs and then
// hold the request until it is stopped, as a slow service would.
struct Step {
  std::vector<std::string> pieces;
  std::optional<ModelError> error;
  std::string text = "done";
  std::shared_ptr<CancelScope> cancel_during;
};

class StepScriptedClient final : public model::ModelClient {
 public:
  explicit StepScriptedClient(std::vector<Step> steps) : steps_(steps.begin(), steps.end()) {}

  model::ReplyResult ask(std::string_view, model::Messages, model::Tools, std::stop_token) const override {
    return std::unexpected(model::plain_error("scripted", "only the streamed ask is scripted"));
  }
  model::ReplyResult ask_streamed(std::string_view, model::Messages, model::Tools, const model::TextSink& sink,
                                  std::stop_token stop) const override {
    Step step;
    {
      std::lock_guard lock(mutex_);
      ++asks_;
      if (steps_.empty()) return std::unexpected(model::plain_error("scripted", "script finished"));
      step = steps_.front();
      steps_.pop_front();
    }
    for (const auto& piece : step.pieces) sink(piece);
    if (step.cancel_during) {
      step.cancel_during->cancel();
      std::mutex m;
      std::condition_variable_any cv;
      std::unique_lock lock(m);
      cv.wait(lock, stop, [] { return false; });
      return std::unexpected(model::cancelled_error());
    }
    if (step.error) return std::unexpected(*step.error);
    ModelReply reply;
    reply.text = step.text;
    reply.usage = {120, 7, true, 3, 0};
    return reply;
  }
  std::string label() const override { return "scripted model"; }
  std::string spec() const override { return "scripted:model"; }
  bool enforces_permissions() const override { return enforces; }

  bool enforces = true;

  int asks() const {
    std::lock_guard lock(mutex_);
    return asks_;
  }

 private:
  mutable std::mutex mutex_;
  mutable std::deque<Step> steps_;
  mutable int asks_ = 0;
};

// A clock whose pauses cancel the turn: the call is stopped while it waits
// between two attempts.
class CancellingClock final : public qiv::Clock {
 public:
  explicit CancellingClock(std::shared_ptr<CancelScope> scope) : scope_(std::move(scope)) {}
  Instant now() const override { return Instant{}; }
  std::uint64_t unix_ms() const override { return 0; }
  bool sleep_until(Instant, std::stop_token stop) const override {
    ++pauses;
    scope_->cancel();
    return !stop.stop_requested();
  }
  mutable int pauses = 0;

 private:
  std::shared_ptr<CancelScope> scope_;
};

Step ok(std::vector<std::string> pieces = {}) {
  Step s;
  s.pieces = std::move(pieces);
  return s;
}
Step fail(ModelError error, std::vector<std::string> pieces = {}) {
  Step s = ok(std::move(pieces));
  s.error = std::move(error);
  return s;
}
Step hang(std::shared_ptr<CancelScope> scope, std::vector<std::string> pieces = {}) {
  Step s = ok(std::move(pieces));
  s.cancel_during = std::move(scope);
  return s;
}

ModelError status(std::uint16_t code, std::optional<std::chrono::nanoseconds> after = std::nullopt) {
  return model::returned_error("scripted", code, "busy", after);
}

class ModelStepTest : public ::testing::Test {
 protected:
  ModelCallInput input(std::shared_ptr<StepScriptedClient> client) {
    ModelCallInput in;
    in.fast_client = client;
    in.strong_client = client;
    in.signals.cancel = cancel;
    in.signals.interrupt = interrupt;
    in.role = ModelRole::reason;
    in.system = "system";
    in.messages = messages;
    in.metrics = &metrics;
    in.events = &sink;
    in.clock = clock;
    return in;
  }

  std::vector<std::string> tags() const {
    std::vector<std::string> out;
    for (const auto& e : events) out.push_back(harness_event_write(e)["type"].get<std::string>());
    return out;
  }
  template <typename E>
  std::vector<E> of() const {
    std::vector<E> out;
    for (const auto& e : events)
      if (auto* p = std::get_if<E>(&e)) out.push_back(*p);
    return out;
  }

  std::shared_ptr<CancelScope> cancel = CancelScope::make();
  std::shared_ptr<CancelScope> interrupt = CancelScope::make();
  std::vector<ChatMessage> messages{user_message("hello")};
  Metrics metrics = Metrics::start();
  std::vector<HarnessEvent> events;
  EventSink sink = [this](HarnessEvent e) { events.push_back(std::move(e)); };
  std::shared_ptr<qiv::ManualClock> clock = std::make_shared<qiv::ManualClock>();
};

TEST_F(ModelStepTest, RetryableStatusIsRetriedWithGrowingPausesThenSucceeds) {
  auto client = std::make_shared<StepScriptedClient>(
      std::vector<Step>{fail(status(503)), fail(status(503)), fail(status(503)), fail(status(503)), ok()});
  auto out = call_model(input(client));
  ASSERT_TRUE(std::holds_alternative<ModelReply>(out));
  EXPECT_EQ(client->asks(), 5);
  const auto retries = of<event::Retry>();
  ASSERT_EQ(retries.size(), 4U);
  const auto pauses = clock->sleeps();
  ASSERT_EQ(pauses.size(), 4U);
  for (std::uint32_t i = 0; i < 4; ++i) {
    EXPECT_EQ(retries[i].attempt, i + 1);
    EXPECT_EQ(retries[i].role, "reason");
    EXPECT_FALSE(retries[i].repair);
    EXPECT_EQ(retries[i].error, "scripted returned 503: busy");
    // 0.5 s × 2^i, spread over [0.5, 1).
    const auto full = 500ms * (1 << i);
    EXPECT_GE(pauses[i], full / 2) << i;
    EXPECT_LT(pauses[i], full) << i;
    EXPECT_EQ(retries[i].delay_ms, std::chrono::duration_cast<std::chrono::milliseconds>(pauses[i]).count());
  }
  const auto calls = of<event::ModelCall>();
  ASSERT_EQ(calls.size(), 1U);
  EXPECT_EQ(calls[0].retries, 4U);
  EXPECT_EQ(calls[0].model, "scripted:model");
  EXPECT_EQ(calls[0].role, "reason");
  EXPECT_FALSE(calls[0].first_token_ms.has_value());
  EXPECT_EQ(metrics.provider_retries, 4U);
  EXPECT_EQ(metrics.model_calls["reason"], 1U);
  EXPECT_EQ(metrics.prompt_tokens, 120U);
}

TEST_F(ModelStepTest, RetriesStopAtThePolicyCount) {
  auto client = std::make_shared<StepScriptedClient>(std::vector<Step>{fail(status(429)), fail(status(429)), fail(status(429))});
  auto in = input(client);
  in.retry_policy.max_retries = 2;
  auto out = call_model(in);
  ASSERT_TRUE(std::holds_alternative<RuntimeError>(out));
  EXPECT_EQ(std::get<RuntimeError>(out).message(), "provider: scripted returned 429: busy");
  EXPECT_EQ(client->asks(), 3);
  EXPECT_EQ(of<event::Retry>().size(), 2U);
  EXPECT_TRUE(of<event::ModelCall>().empty());
}

// A local model server that times out is not "offline": it gets the
// ordinary retries only, not the offline window's.
TEST_F(ModelStepTest, ALocalServersTimeOutIsNotRetriedPastTheBudget) {
  struct Case {
    const char* host;
    int asks;
  };
  for (const Case c : {Case{"127.0.0.1", 3}, Case{"localhost", 3}, Case{"api.example.test", 6}}) {
    SCOPED_TRACE(c.host);
    events.clear();
    auto timeout = model::http_error(model::http::HttpError(model::http::HttpErrorKind::ConnectTimeout, "connect timed out"));
    timeout.host = c.host;
    // Past the fifth failure the script itself ends the call.
    auto client = std::make_shared<StepScriptedClient>(std::vector<Step>(5, fail(timeout)));
    auto in = input(client);
    in.retry_policy.max_retries = 2;
    ASSERT_TRUE(std::holds_alternative<RuntimeError>(call_model(in)));
    EXPECT_EQ(client->asks(), c.asks);
  }
}

TEST_F(ModelStepTest, RetryAfterSetsTheLeastPause) {
  struct Case {
    std::chrono::nanoseconds after;
    std::chrono::nanoseconds want;
  };
  for (const Case c : {Case{2s, 2s}, Case{120s, 30s}}) {
    events.clear();
    clock = std::make_shared<qiv::ManualClock>();
    auto client = std::make_shared<StepScriptedClient>(std::vector<Step>{fail(status(429, c.after)), ok()});
    ASSERT_TRUE(std::holds_alternative<ModelReply>(call_model(input(client))));
    ASSERT_EQ(clock->sleeps().size(), 1U);
    EXPECT_EQ(clock->sleeps()[0], c.want);
  }
}

TEST_F(ModelStepTest, FailuresThatAreNotRetried) {
  struct Case {
    const char* name;
    ModelError error;
    std::string text;
  };
  const Case cases[] = {
      {"status 400", status(400), "provider: scripted returned 400: busy"},
      {"status 404", status(404), "provider: scripted returned 404: busy"},
      {"plain", model::plain_error("scripted", "out of credit"), "out of credit"},
      {"retired", model::retired_error("scripted", "m1"), "provider: m1 was retired by scripted. Pick another model."},
      {"credential", model::missing_credential("key"), "provider: missing credential: key"},
  };
  for (const auto& c : cases) {
    events.clear();
    auto client = std::make_shared<StepScriptedClient>(std::vector<Step>{fail(c.error), ok()});
    auto out = call_model(input(client));
    ASSERT_TRUE(std::holds_alternative<RuntimeError>(out)) << c.name;
    EXPECT_EQ(std::get<RuntimeError>(out).message(), c.text) << c.name;
    EXPECT_EQ(client->asks(), 1) << c.name;
    EXPECT_TRUE(events.empty()) << c.name;
  }
}

TEST_F(ModelStepTest, ProviderErrorLinesHoldNoKey) {
  qiv::testing::LogCapture log("warn");
  const std::string key = "sk-ant-" + std::string(30, 'Q');
  const std::string said = "invalid x-api-key " + key;
  auto client = std::make_shared<StepScriptedClient>(std::vector<Step>{
      fail(model::returned_error("scripted", 503, said)), fail(model::returned_error("scripted", 401, said))});
  ASSERT_TRUE(std::holds_alternative<RuntimeError>(call_model(input(client))));
  const std::string text = log.text();
  EXPECT_NE(text.find("model call failed; retrying"), std::string::npos) << text;
  EXPECT_NE(text.find("model call failed "), std::string::npos) << text;
  EXPECT_EQ(text.find("QQQQQQQQ"), std::string::npos) << text;
}

TEST_F(ModelStepTest, MalformedReplyWithUnusableTextIsWithdrawnNotRetried) {
  auto client = std::make_shared<StepScriptedClient>(
      std::vector<Step>{fail(model::malformed_error("scripted", "no closing brace"), {"Let me ", "look"}), ok()});
  std::string unusable = "earlier text";
  auto in = input(client);
  in.stream = true;
  in.unusable_text = &unusable;
  auto out = call_model(in);
  ASSERT_TRUE(std::holds_alternative<RuntimeError>(out));
  EXPECT_EQ(std::get<RuntimeError>(out).message(), "the model's reply could not be used: no closing brace");
  EXPECT_EQ(unusable, "Let me look");
  EXPECT_EQ(client->asks(), 1);
  EXPECT_THAT(tags(), ::testing::ElementsAre("text_delta", "text_delta", "text_withdrawn"));
  EXPECT_EQ(of<event::TextWithdrawn>()[0].text, "Let me look");
}

TEST_F(ModelStepTest, MalformedReplyWithoutUnusableTextIsRetried) {
  auto client = std::make_shared<StepScriptedClient>(
      std::vector<Step>{fail(model::malformed_error("scripted", "bad"), {"half"}), ok({"whole"})});
  auto in = input(client);
  in.stream = true;
  ASSERT_TRUE(std::holds_alternative<ModelReply>(call_model(in)));
  EXPECT_THAT(tags(),
              ::testing::ElementsAre("text_delta", "text_withdrawn", "retry", "text_delta", "model_call"));
  EXPECT_EQ(of<event::Retry>()[0].attempt, 1U);
  EXPECT_FALSE(of<event::Retry>()[0].repair);
  EXPECT_EQ(of<event::TextWithdrawn>()[0].text, "half");
}

TEST_F(ModelStepTest, PiecesWithoutStreamingOnlyTimeTheFirstToken) {
  auto client = std::make_shared<StepScriptedClient>(
      std::vector<Step>{ok({"a", "b", "c", "d", "e", "f", "g", "h", "i", "j"})});
  auto out = call_model(input(client));
  ASSERT_TRUE(std::holds_alternative<ModelReply>(out));
  EXPECT_THAT(tags(), ::testing::ElementsAre("model_call"));
  EXPECT_EQ(of<event::ModelCall>()[0].first_token_ms, std::optional<std::uint64_t>(0));
}

TEST_F(ModelStepTest, CancellingDuringTheRequestEndsAtOnceWithoutFurtherEvents) {
  for (auto* which : {&cancel, &interrupt}) {
    events.clear();
    cancel = CancelScope::make();
    interrupt = CancelScope::make();
    auto client = std::make_shared<StepScriptedClient>(std::vector<Step>{hang(*which, {"partial"}), ok()});
    auto in = input(client);
    in.stream = true;
    auto out = call_model(in);
    EXPECT_TRUE(std::holds_alternative<ModelCallCancelled>(out));
    EXPECT_EQ(client->asks(), 1);
    EXPECT_THAT(tags(), ::testing::ElementsAre("text_delta"));
  }
}

TEST_F(ModelStepTest, CancellingDuringTheBackOffMakesNoFurtherAttempt) {
  auto client = std::make_shared<StepScriptedClient>(std::vector<Step>{fail(status(503)), ok()});
  auto cancelling = std::make_shared<CancellingClock>(cancel);
  auto in = input(client);
  in.clock = cancelling;
  auto out = call_model(in);
  EXPECT_TRUE(std::holds_alternative<ModelCallCancelled>(out));
  EXPECT_EQ(cancelling->pauses, 1);
  EXPECT_EQ(client->asks(), 1);
  EXPECT_THAT(tags(), ::testing::ElementsAre("retry"));
}

TEST_F(ModelStepTest, AStoppedTurnAsksNothing) {
  auto client = std::make_shared<StepScriptedClient>(std::vector<Step>{ok()});
  interrupt->cancel();
  EXPECT_TRUE(std::holds_alternative<ModelCallCancelled>(call_model(input(client))));
  std::stop_source caller;
  caller.request_stop();
  interrupt = CancelScope::make();
  EXPECT_TRUE(std::holds_alternative<ModelCallCancelled>(call_model(input(client), caller.get_token())));
  EXPECT_EQ(client->asks(), 0);
  EXPECT_TRUE(events.empty());
}

TEST_F(ModelStepTest, ExecutionNeedsAClientThatEnforcesPermissions) {
  // The turn's own check decides; without one, the client's own answer.
  const struct {
    const char* name;
    PermissionCheck check;
    bool client_enforces;
  } cases[] = {
      {"the turn's check refuses", [](const model::ModelClient&) { return false; }, true},
      {"the client says it cannot", {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    events.clear();
    auto client = std::make_shared<StepScriptedClient>(std::vector<Step>{ok(), ok()});
    client->enforces = c.client_enforces;
    auto in = input(client);
    in.enforces_permissions = c.check;
    in.has_execution = true;
    auto out = call_model(in);
    ASSERT_TRUE(std::holds_alternative<RuntimeError>(out));
    EXPECT_EQ(std::get<RuntimeError>(out).message(), kCannotEnforcePermissions);
    EXPECT_EQ(client->asks(), 0);
    EXPECT_TRUE(events.empty());
    in.has_execution = false;
    EXPECT_TRUE(std::holds_alternative<ModelReply>(call_model(in)));
  }
}

// Memories whose list the test changes between two attempts.
class ChangingMemories final : public ProjectMemories {
 public:
  std::expected<std::vector<ProjectMemory>, RuntimeError> list(std::string_view) const override { return now; }
  std::expected<ProjectMemory, std::string> propose(std::string_view, std::string_view, std::string_view,
                                                    std::string_view, const std::optional<std::string>&) const override {
    return std::unexpected(std::string("not here"));
  }
  mutable std::vector<ProjectMemory> now;
};

// A client that changes the project memory while its first attempt fails.
class MemoryChangingClient final : public model::ModelClient {
 public:
  explicit MemoryChangingClient(std::shared_ptr<ChangingMemories> m) : memories(std::move(m)) {}
  model::ReplyResult ask(std::string_view, model::Messages, model::Tools, std::stop_token) const override {
    ++asks;
    ProjectMemory added;
    added.id = "m1";
    added.topic = "deploy steps";
    added.body = "run the deploy script";
    added.state = memory_state::Active{};
    memories->now.push_back(added);
    return std::unexpected(model::overloaded_error("scripted", "later"));
  }
  std::string label() const override { return "x"; }
  std::string spec() const override { return "x:y"; }
  std::shared_ptr<ChangingMemories> memories;
  mutable int asks = 0;
};

TEST_F(ModelStepTest, MemoryThatChangesDuringAPauseEndsTheCall) {
  auto memories = std::make_shared<ChangingMemories>();
  auto client = std::make_shared<MemoryChangingClient>(memories);
  MemoryCheck check{memories, "p", "how do I deploy", 6000, std::nullopt};
  ModelCallInput in;
  in.fast_client = in.strong_client = client;
  in.metrics = &metrics;
  in.events = &sink;
  in.clock = clock;
  in.memory_check = &check;
  auto out = call_model(in);
  ASSERT_TRUE(std::holds_alternative<RuntimeError>(out));
  EXPECT_EQ(std::get<RuntimeError>(out).kind, RuntimeErrorKind::MemoryChanged);
  EXPECT_EQ(client->asks, 1);
  EXPECT_THAT(tags(), ::testing::ElementsAre("retry"));
}

}  // namespace
}  // namespace qiv::runtime::harness
