// Test doubles of the turn loop's tests: a model client that follows a list
// of steps (replies, failures, or waiting until it is stopped), a clock
// whose pauses wait until stopped, an in-memory research store, an event
// log, and a fixture that runs whole turns over a real store and engine
// with the mock back end. Their bodies are compiled once, in
// turn_test_support.cpp, not again in every test file that uses them.
#pragma once

#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "qiv/core/clock.hpp"
#include "qiv/model/mock.hpp"
#include "qiv/runtime/engine/engine_test_support.hpp"
#include "qiv/runtime/harness/turn_loop.hpp"
#include "qiv/store/projects.hpp"
#include "qiv/store/test_support.hpp"

namespace qiv::runtime::harness::testing {

// Something that happens once on another thread, waited for without
// sleeping.
class Signal {
 public:
  void set();
  // False when the generous bound passed first (the test then fails rather
  // than hangs).
  bool wait();
  bool is_set();

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool set_ = false;
};

// Waits on the stop token; tells `entered` first.
void block_until_stopped(Signal& entered, std::stop_token stop);

// A model client that answers from a list of steps, in order.
class ScriptedClient final : public model::ModelClient {
 public:
  struct Block {};  // waits until the call is stopped
  struct Step {
    std::variant<model::ModelReply, model::ModelError, Block> what;
    std::vector<std::string> pieces;  // streamed before the result
  };

  explicit ScriptedClient(std::vector<Step> steps, std::string spec = "test:scripted");

  static Step reply(std::string text, std::vector<model::ToolCall> calls = {});
  static Step error(model::ModelError e, std::vector<std::string> pieces = {});
  static Step block();

  [[nodiscard]] model::ReplyResult ask(std::string_view system, model::Messages messages, model::Tools tools,
                                       std::stop_token stop) const override;
  [[nodiscard]] model::ReplyResult ask_streamed(std::string_view system, model::Messages messages,
                                                model::Tools tools, const model::TextSink& sink,
                                                std::stop_token stop) const override;
  bool accepts_pictures() const override;
  bool keeps_conversation() const override;
  std::string label() const override;
  std::string spec() const override;

  std::vector<model::MockClient::Request> requests() const;

  bool pictures = false;
  bool keeps = false;
  mutable Signal blocked;

 private:
  mutable std::mutex mutex_;
  mutable std::deque<Step> steps_;
  mutable std::vector<model::MockClient::Request> requests_;
  std::string spec_;
};

// A clock whose pauses last until they are stopped.
class StoppedOnlyClock final : public qiv::Clock {
 public:
  Instant now() const override;
  std::uint64_t unix_ms() const override;
  bool sleep_until(Instant, std::stop_token stop) const override;
  mutable Signal sleeping;
};

class MemoryResearch final : public ResearchStates {
 public:
  [[nodiscard]] std::expected<std::optional<ResearchState>, RuntimeError> load(std::string_view project,
                                                                               std::string_view session) override;
  [[nodiscard]] std::expected<void, RuntimeError> store(std::string_view project, std::string_view session,
                                                        const ResearchState& state) override;
  std::string render(const ResearchState& state, std::size_t limit) const override;
  std::optional<ResearchState> stored(std::string_view project, std::string_view session);
  int store_count();

  bool fail_load = false;
  std::optional<int> fail_store_after;

 private:
  std::mutex mutex_;
  std::map<std::string, ResearchState> states_;
  int stores = 0;
};

// The events of a turn, in order; an optional hook sees each as it comes.
class EventLog {
 public:
  EventSink sink();
  std::vector<HarnessEvent> events();
  // The tags in order, runs of text_delta shown once.
  std::vector<std::string> tags();
  template <typename E>
  std::vector<E> all() {
    std::vector<E> out;
    for (const auto& e : events()) {
      if (auto* x = std::get_if<E>(&e)) out.push_back(*x);
    }
    return out;
  }
  std::function<void(const HarnessEvent&)> on_event;

 private:
  std::mutex mutex_;
  std::vector<HarnessEvent> events_;
};

model::ToolCall call(std::string id, std::string name, Json arguments);

// A whole turn over a real store and engine: a project, tool adapters, the
// mock back end scripted through a script file, and the turn's services.
struct TurnFixture {
  qiv::runtime::testing::StoreFixture fx;
  std::shared_ptr<Engine> engine = fx.engine();
  Project project = Project::make("Site", "");
  std::shared_ptr<MemoryResearch> research = std::make_shared<MemoryResearch>();
  TurnServices services;
  PromptSet prompts;
  EventLog log;
  std::shared_ptr<const model::ModelClient> client;

  TurnFixture();

  void add(std::shared_ptr<ToolAdapter> adapter);

  // The mock back end, from a script written to the store's folder.
  std::shared_ptr<model::MockClient> script(const Json& steps);

  HarnessSetup setup() const;

  std::optional<TurnResult> run(std::string_view input, const HarnessSetup& s, std::stop_token drop = {});
  TurnOutcome answered(std::string_view input, const HarnessSetup& s);

  std::vector<Invocation> invocations() const;

  // The first column of every row a query gives, as text.
  std::vector<std::string> rows(std::string_view sql) const;

 private:
  int scripts_ = 0;
};

}  // namespace qiv::runtime::harness::testing
