// Test doubles of the turn loop's tests: a model client that follows a list
// of steps (replies, failures, or waiting until it is stopped), a clock
// whose pauses wait until stopped, an in-memory research store, an event
// log, and a fixture that runs whole turns over a real store and engine
// with the mock back end.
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
  void set() {
    std::lock_guard lock(mutex_);
    set_ = true;
    cv_.notify_all();
  }
  // False when the generous bound passed first (the test then fails rather
  // than hangs).
  bool wait() {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, std::chrono::seconds(30), [&] { return set_; });
  }
  bool is_set() {
    std::lock_guard lock(mutex_);
    return set_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool set_ = false;
};

// Waits on the stop token; tells `entered` first.
inline void block_until_stopped(Signal& entered, std::stop_token stop) {
  entered.set();
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock lock(m);
  cv.wait(lock, stop, [] { return false; });
}

// A model client that answers from a list of steps, in order.
class ScriptedClient final : public model::ModelClient {
 public:
  struct Block {};  // waits until the call is stopped
  struct Step {
    std::variant<model::ModelReply, model::ModelError, Block> what;
    std::vector<std::string> pieces;  // streamed before the result
  };

  explicit ScriptedClient(std::vector<Step> steps, std::string spec = "test:scripted")
      : steps_(steps.begin(), steps.end()), spec_(std::move(spec)) {}

  static Step reply(std::string text, std::vector<model::ToolCall> calls = {}) {
    return Step{model::ModelReply{text, std::move(calls), model::Usage{10, 5, true, 0, 0}}, {text}};
  }
  static Step error(model::ModelError e, std::vector<std::string> pieces = {}) { return Step{std::move(e), pieces}; }
  static Step block() { return Step{Block{}, {}}; }

  [[nodiscard]] model::ReplyResult ask(std::string_view system, model::Messages messages, model::Tools tools,
                         std::stop_token stop) const override {
    return ask_streamed(
        system, messages, tools, [](std::string_view) {}, stop);
  }
  [[nodiscard]] model::ReplyResult ask_streamed(std::string_view system, model::Messages messages, model::Tools tools,
                                  const model::TextSink& sink, std::stop_token stop) const override {
    Step step;
    {
      std::lock_guard lock(mutex_);
      requests_.push_back(model::MockClient::Request{
          std::string(system), {messages.begin(), messages.end()}, {tools.begin(), tools.end()}});
      if (steps_.empty()) {
        step = reply("(the script is finished)");
      } else {
        step = std::move(steps_.front());
        steps_.pop_front();
      }
    }
    for (const std::string& piece : step.pieces) {
      if (!piece.empty()) sink(piece);
    }
    if (std::holds_alternative<Block>(step.what)) {
      block_until_stopped(blocked, stop);
      return std::unexpected(model::cancelled_error());
    }
    if (auto* e = std::get_if<model::ModelError>(&step.what)) return std::unexpected(*e);
    return std::get<model::ModelReply>(step.what);
  }
  bool accepts_pictures() const override { return pictures; }
  bool keeps_conversation() const override { return keeps; }
  std::string label() const override { return "scripted"; }
  std::string spec() const override { return spec_; }

  std::vector<model::MockClient::Request> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }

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
  Instant now() const override { return Instant{}; }
  std::uint64_t unix_ms() const override { return 0; }
  bool sleep_until(Instant, std::stop_token stop) const override {
    block_until_stopped(sleeping, stop);
    return false;
  }
  mutable Signal sleeping;
};

class MemoryResearch final : public ResearchStates {
 public:
  [[nodiscard]] std::expected<std::optional<ResearchState>, RuntimeError> load(std::string_view project,
                                                                 std::string_view session) override {
    std::lock_guard lock(mutex_);
    if (fail_load) return std::unexpected(RuntimeError::store("no such table"));
    auto it = states_.find(std::string(project) + "/" + std::string(session));
    if (it == states_.end()) return std::optional<ResearchState>();
    return std::optional<ResearchState>(it->second);
  }
  [[nodiscard]] std::expected<void, RuntimeError> store(std::string_view project, std::string_view session,
                                          const ResearchState& state) override {
    std::lock_guard lock(mutex_);
    ++stores;
    if (fail_store_after && stores > *fail_store_after) return std::unexpected(RuntimeError::store("disk full"));
    states_[std::string(project) + "/" + std::string(session)] = state;
    return {};
  }
  std::string render(const ResearchState& state, std::size_t limit) const override {
    std::string out = "GOAL: " + state.goal;
    if (!state.next_actions.empty()) {
      out += "\nNEXT ACTIONS:";
      for (std::size_t i = 0; i < state.next_actions.size() && i < limit; ++i) out += "\n- " + state.next_actions[i];
    }
    return out;
  }
  std::optional<ResearchState> stored(std::string_view project, std::string_view session) {
    std::lock_guard lock(mutex_);
    auto it = states_.find(std::string(project) + "/" + std::string(session));
    if (it == states_.end()) return std::nullopt;
    return it->second;
  }
  int store_count() {
    std::lock_guard lock(mutex_);
    return stores;
  }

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
  EventSink sink() {
    return [this](HarnessEvent e) {
      std::function<void(const HarnessEvent&)> hook;
      {
        std::lock_guard lock(mutex_);
        events_.push_back(e);
        hook = on_event;
      }
      if (hook) hook(e);
    };
  }
  std::vector<HarnessEvent> events() {
    std::lock_guard lock(mutex_);
    return events_;
  }
  // The tags in order, runs of text_delta shown once.
  std::vector<std::string> tags() {
    std::vector<std::string> out;
    for (const auto& e : events()) {
      std::string tag(harness_event_tag(e));
      if (tag == "text_delta" && !out.empty() && out.back() == "text_delta") continue;
      out.push_back(std::move(tag));
    }
    return out;
  }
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

inline model::ToolCall call(std::string id, std::string name, Json arguments) {
  return model::ToolCall{std::move(id), std::move(name), std::move(arguments)};
}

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

  TurnFixture() {
    project.workspace = (fx.dir / "site").string();
    EXPECT_TRUE(store::store_project_put(*fx.store, project));
    services.research = research;
    prompts.instructions = "You are a careful agent.";
  }

  void add(std::shared_ptr<ToolAdapter> adapter) { engine->register_adapter(std::move(adapter)); }

  // The mock back end, from a script written to the store's folder.
  std::shared_ptr<model::MockClient> script(const Json& steps) {
    const auto path = fx.dir / ("script" + std::to_string(++scripts_) + ".json");
    std::ofstream(path) << print_json(steps);
    model::MapEnvironment env{{"QIV_MOCK_DELAY_MS", "0"}};
    auto mock = model::MockClient::from_script(path, env);
    EXPECT_TRUE(mock) << (mock ? "" : mock.error().message);
    std::shared_ptr<model::MockClient> shared = std::move(*mock);
    client = shared;
    return shared;
  }

  HarnessSetup setup() const {
    model::MapEnvironment env;
    HarnessSetup s = HarnessSetup::make(client, client, env);
    s.session_id = "chat-1";
    s.retry_policy.base_delay = std::chrono::milliseconds(1);
    s.retry_policy.max_delay = std::chrono::milliseconds(1);
    return s;
  }

  std::optional<TurnResult> run(std::string_view input, const HarnessSetup& s, std::stop_token drop = {}) {
    return run_turn(log.sink(), input, s, engine, prompts, project.id, services, drop);
  }
  TurnOutcome answered(std::string_view input, const HarnessSetup& s) {
    auto r = run(input, s);
    EXPECT_TRUE(r && *r) << (r && !*r ? r->error().message() : "dropped");
    return r && *r ? **r : TurnOutcome{};
  }

  std::vector<Invocation> invocations() const { return fx.invocations(project.id); }

  // The first column of every row a query gives, as text.
  std::vector<std::string> rows(std::string_view sql) const {
    return store::testing::RawDb(fx.store->root() / "meta.db").rows(std::string(sql));
  }

 private:
  int scripts_ = 0;
};

}  // namespace qiv::runtime::harness::testing
