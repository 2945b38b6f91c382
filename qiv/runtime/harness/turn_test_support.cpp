/*
 * Lets tests run whole turns with no outside model or real waiting, and lets a test thread meet
 * the running turn at chosen points. A turn started by the fixture takes its replies from the
 * current client, reports through the event log and keeps research state in memory, while projects
 * and invocations go to a real store. The doubles may be used from the turn's thread and the
 * test's thread at once, so each guards its records with its own mutex and hands out copies. A
 * script has to be loaded before a setup is made, because the setup takes the client as it is
 * then.
 */
#include "qiv/runtime/harness/turn_test_support.hpp"
#include "qiv/testing/expected.hpp"

namespace qiv::runtime::harness::testing {

// The flag is never cleared, so a wait that starts after this returns at once, and a second event
// on the same signal cannot be told from the first.
void Signal::set() {
  std::lock_guard lock(mutex_);
  set_ = true;
  cv_.notify_all();
}

bool Signal::wait() {
  std::unique_lock lock(mutex_);
  // The predicate guards against spurious wakeups and against a set() that came before the wait.
  // On timeout its last value is returned, so a signal set at the final moment still counts as
  // true.
  return cv_.wait_for(lock, std::chrono::seconds(30), [&] { return set_; });
}

bool Signal::is_set() {
  std::lock_guard lock(mutex_);
  return set_;
}

// The predicate is constantly false, so only a stop request ends the wait. A token without a stop
// source would therefore block forever.
void block_until_stopped(Signal& entered, std::stop_token stop) {
  // Announced before waiting, so that a test can hold its stop request until the call has really
  // got here. A stop that arrives before the wait begins is not lost, since the wait checks the
  // token itself.
  entered.set();
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock lock(m);
  cv.wait(lock, stop, [] { return false; });
}

ScriptedClient::ScriptedClient(std::vector<Step> steps, std::string spec)
    : steps_(steps.begin(), steps.end()), spec_(std::move(spec)) {}

// The text goes in twice, as the final reply and as its single streamed piece, which is why it is
// copied rather than moved into the first.
ScriptedClient::Step ScriptedClient::reply(std::string text, std::vector<model::ToolCall> calls) {
  return Step{model::ModelReply{text, std::move(calls), model::Usage{10, 5, true, 0, 0}}, {text}};
}

ScriptedClient::Step ScriptedClient::error(model::ModelError e, std::vector<std::string> pieces) {
  return Step{std::move(e), pieces};
}

ScriptedClient::Step ScriptedClient::block() { return Step{Block{}, {}}; }

// Takes a step from the same script as the streamed form and records the request in the same way;
// only the pieces are discarded.
model::ReplyResult ScriptedClient::ask(std::string_view system, model::Messages messages, model::Tools tools,
                                       std::stop_token stop) const {
  return ask_streamed(
      system, messages, tools, [](std::string_view) {}, stop);
}

model::ReplyResult ScriptedClient::ask_streamed(std::string_view system, model::Messages messages,
                                                model::Tools tools, const model::TextSink& sink,
                                                std::stop_token stop) const {
  Step step;
  {
    // The lock covers only recording the request and taking the step. The sink and a blocking step
    // run without it, so another thread can call requests() while this call is still waiting.
    std::lock_guard lock(mutex_);
    // Copied into owning containers, because the caller's views need not outlive the call. The
    // request is recorded even when the script has run out.
    requests_.push_back(model::MockClient::Request{
        std::string(system), {messages.begin(), messages.end()}, {tools.begin(), tools.end()}});
    if (steps_.empty()) {
      step = reply("(the script is finished)");
    } else {
      step = std::move(steps_.front());
      steps_.pop_front();
    }
  }
  // Pieces go out before the outcome is looked at, so an error step can fail after part of its
  // text was streamed. A reply with empty text streams nothing.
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

bool ScriptedClient::accepts_pictures() const { return pictures; }
bool ScriptedClient::keeps_conversation() const { return keeps; }
std::string ScriptedClient::label() const { return "scripted"; }
std::string ScriptedClient::spec() const { return spec_; }

std::vector<model::MockClient::Request> ScriptedClient::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

Clock::Instant StoppedOnlyClock::now() const { return Instant{}; }
std::uint64_t StoppedOnlyClock::unix_ms() const { return 0; }
bool StoppedOnlyClock::sleep_until(Clock::Instant, std::stop_token stop) const {
  block_until_stopped(sleeping, stop);
  return false;
}

std::expected<std::optional<ResearchState>, RuntimeError> MemoryResearch::load(std::string_view project,
                                                                               std::string_view session) {
  std::lock_guard lock(mutex_);
  if (fail_load) return std::unexpected(RuntimeError::store("no such table"));
  auto it = states_.find(std::string(project) + "/" + std::string(session));
  // An unknown session is a success holding no state, distinct from the error that fail_load
  // causes.
  if (it == states_.end()) return std::optional<ResearchState>();
  return std::optional<ResearchState>(it->second);
}

std::expected<void, RuntimeError> MemoryResearch::store(std::string_view project, std::string_view session,
                                                        const ResearchState& state) {
  std::lock_guard lock(mutex_);
  // Counted before the failure check, so store_count() includes refused attempts. With
  // fail_store_after = 2, the first two stores succeed and the third fails, leaving the state
  // saved earlier in place.
  ++stores;
  if (fail_store_after && stores > *fail_store_after) return std::unexpected(RuntimeError::store("disk full"));
  states_[std::string(project) + "/" + std::string(session)] = state;
  return {};
}

// The limit applies to the next actions only; the goal is always written, and a limit of 0 leaves
// the heading without items.
std::string MemoryResearch::render(const ResearchState& state, std::size_t limit) const {
  std::string out = "GOAL: " + state.goal;
  if (!state.next_actions.empty()) {
    out += "\nNEXT ACTIONS:";
    for (std::size_t i = 0; i < state.next_actions.size() && i < limit; ++i) out += "\n- " + state.next_actions[i];
  }
  return out;
}

std::optional<ResearchState> MemoryResearch::stored(std::string_view project, std::string_view session) {
  std::lock_guard lock(mutex_);
  auto it = states_.find(std::string(project) + "/" + std::string(session));
  if (it == states_.end()) return std::nullopt;
  return it->second;
}

int MemoryResearch::store_count() {
  std::lock_guard lock(mutex_);
  return stores;
}

// The returned sink holds a pointer to this log, so the log must outlive it.
EventSink EventLog::sink() {
  return [this](HarnessEvent e) {
    std::function<void(const HarnessEvent&)> hook;
    {
      std::lock_guard lock(mutex_);
      events_.push_back(e);
      // Copied under the lock and called after its release, so that a hook may call events() or
      // tags() without deadlocking on the mutex. The event is already in the log when the hook
      // sees it.
      hook = on_event;
    }
    if (hook) hook(e);
  };
}

std::vector<HarnessEvent> EventLog::events() {
  std::lock_guard lock(mutex_);
  return events_;
}

std::vector<std::string> EventLog::tags() {
  std::vector<std::string> out;
  for (const auto& e : events()) {
    const std::string tag = harness_event_write(e)["type"].get<std::string>();
    // Only neighbouring repeats are merged: two text_delta events, another event and a third
    // text_delta give three tags.
    if (tag == "text_delta" && !out.empty() && out.back() == "text_delta") continue;
    out.push_back(std::move(tag));
  }
  return out;
}

model::ToolCall call(std::string id, std::string name, Json arguments) {
  return model::ToolCall{std::move(id), std::move(name), std::move(arguments)};
}

// The workspace is set before the project is put in the store, so the stored record carries it.
// The services share the research object with the fixture, which lets a test inspect or fail it
// during a turn.
TurnFixture::TurnFixture() {
  project.workspace = (fx.dir / "site").string();
  EXPECT_TRUE(store::store_project_put(*fx.store, project));
  services.research = research;
  prompts.instructions = "You are a careful agent.";
}

void TurnFixture::add(std::shared_ptr<ToolAdapter> adapter) {
  EXPECT_THAT(engine->try_register_adapter(std::move(adapter)), qiv::testing::HasValue());
}

std::shared_ptr<model::MockClient> TurnFixture::script(const Json& steps) {
  // The counter gives each script its own file, script1.json and then script2.json, so a later
  // script does not overwrite an earlier one.
  const auto path = fx.dir / ("script" + std::to_string(++scripts_) + ".json");
  // The stream is a temporary, closed at the end of this statement, so the file is complete before
  // the client reads it.
  std::ofstream(path) << print_json(steps);
  model::MapEnvironment env{{"QIV_MOCK_DELAY_MS", "0"}};
  auto mock = model::MockClient::from_script(path, env);
  EXPECT_TRUE(mock) << (mock ? "" : mock.error().message);
  std::shared_ptr<model::MockClient> shared = std::move(*mock);
  client = shared;
  return shared;
}

HarnessSetup TurnFixture::setup() const {
  model::MapEnvironment env;
  HarnessSetup s = HarnessSetup::make(client, client, env);
  s.session_id = "chat-1";
  // Tiny delays keep retries in a test from waiting noticeably.
  s.retry_policy.base_delay = std::chrono::milliseconds(1);
  s.retry_policy.max_delay = std::chrono::milliseconds(1);
  return s;
}

// Events are appended to the one log, so a second run adds to those of the first.
std::optional<TurnResult> TurnFixture::run(std::string_view input, const HarnessSetup& s, std::stop_token drop) {
  return run_turn(log.sink(), input, s, engine, prompts, project.id, services, drop);
}

// An empty result means the turn was dropped, while an inner error means it failed. Either one
// fails the test, and a default outcome is returned so that the caller can carry on.
TurnOutcome TurnFixture::answered(std::string_view input, const HarnessSetup& s) {
  auto r = run(input, s);
  EXPECT_TRUE(r && *r) << (r && !*r ? r->error().message() : "dropped");
  return r && *r ? **r : TurnOutcome{};
}

std::vector<Invocation> TurnFixture::invocations() const { return fx.invocations(project.id); }

std::vector<std::string> TurnFixture::rows(std::string_view sql) const {
  return store::testing::RawDb(fx.store->root() / "meta.db").rows(std::string(sql));
}

}  // namespace qiv::runtime::harness::testing
