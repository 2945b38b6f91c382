/*
 * Sets up a General turn over the fixture's store and runs it against scripted model replies. The
 * engine, the research states and the seeding helpers all use that one store, so earlier turns,
 * calls and mode changes have to be written before the turn that should find them. Replies are
 * installed first, then the turn runs and its events pile up in the fixture for the test to
 * inspect.
 */
#include "qiv/interact/turn/general_turn_test_support.hpp"

#include "qiv/runtime/harness/store_services.hpp"
#include "qiv/runtime/harness/turn_test_support.hpp"
#include "qiv/store/conversations.hpp"
#include "qiv/store/invocations.hpp"

namespace qiv::interact::testing {

std::shared_ptr<model::MockClient> mock_of(std::vector<model::ModelReply> replies) {
  model::MockSetup setup;
  setup.replies = std::move(replies);
  return std::make_shared<model::MockClient>(std::move(setup));
}

model::ModelReply reply(std::string text, std::vector<model::ToolCall> calls) {
  return model::ModelReply{.text = std::move(text), .tool_calls = std::move(calls), .usage = {}};
}

std::shared_ptr<model::ModelClient> refusing_client(std::string why) {
  using runtime::harness::testing::ScriptedClient;
  std::vector<ScriptedClient::Step> steps(20, ScriptedClient::Step{model::refused_error("mock", why), {}});
  return std::make_shared<ScriptedClient>(std::move(steps));
}

// Leaves `tune_setup` unset, so unlike the fixture's own `deps_` it does not shorten the retry
// delays.
GeneralTurnDeps runtime_turn_deps(std::shared_ptr<runtime::Engine> engine,
                                  std::shared_ptr<const sdk::QivRuntime> runtime,
                                  const std::shared_ptr<store::Store>& store, const model::Environment& env) {
  GeneralTurnDeps deps;
  deps.engine = std::move(engine);
  deps.prompts.instructions = "You are General.";
  deps.runtime = std::move(runtime);
  deps.services.research = std::make_shared<runtime::harness::StoreResearchStates>(store);
  deps.env = &env;
  return deps;
}

void GeneralTurn::SetUp() {
  ConversationFixture::SetUp();
  deps_.engine = std::make_shared<runtime::Engine>(store_, runtime::EngineServices::of_store(store_));
  deps_.prompts.instructions = "You are General.";
  deps_.services.research = std::make_shared<runtime::harness::StoreResearchStates>(store_);
  deps_.env = &env_;
  // The cap is lowered with the base, so a retried request waits about 1 ms however many attempts
  // came before.
  deps_.tune_setup = [](runtime::harness::HarnessSetup& s) {
    s.retry_policy.base_delay = std::chrono::milliseconds(1);
    s.retry_policy.max_delay = std::chrono::milliseconds(1);
  };
}

void GeneralTurn::model(std::vector<model::ModelReply> replies) {
  // Each call replaces the mock, so `mock_->requests()` covers only the turns run since the latest
  // call.
  mock_ = mock_of(std::move(replies));
  // Both models are the same object, so a request to either takes from the one list of replies.
  conversation_.models = runtime::ModelPair{mock_, mock_};
}

GeneralTurnResult GeneralTurn::turn(std::string message) {
  // A new control for each turn keeps a cancellation of the last one from reaching this one.
  // `forwarded_` is not cleared, so it holds the events of successive turns in order.
  control_ = TurnControl::make();
  return run_general_turn(std::move(message), conversation_, *control_, deps_,
                          [this](runtime::HarnessEvent e) { forwarded_.push_back(std::move(e)); });
}

void GeneralTurn::set_mode(ExecutionMode mode) {
  conversation_.record().execution_mode = mode;
  ++conversation_.record().execution_mode_revision;
  ASSERT_TRUE(store::store_session_put(*store_, "c1", project_.id, *conversation_.record().write_json()));
}

// An absent trace gives nullopt quietly; a failed read gives nullopt too, but also fails the test.
std::optional<Json> GeneralTurn::trace(std::uint32_t index) {
  auto t = store::store_turn_trace_get(*store_, "c1", index);
  EXPECT_TRUE(t);
  return t ? *t : std::nullopt;
}

// Appends in the order given and stops at the first failure, leaving the turns before it stored.
void GeneralTurn::earlier(std::initializer_list<Turn> turns) {
  for (Turn t : turns)
    ASSERT_TRUE(runtime::session::session_turn_record_append(*store_, conversation_.session, std::move(t)));
}

Turn GeneralTurn::answered(std::uint32_t index, std::string input, std::string answer) {
  Turn t = Turn::make(index, std::move(input));
  t.incomplete = false;
  t.answer = std::move(answer);
  return t;
}

std::string GeneralTurn::write_call(std::uint32_t turn, std::string path, InvocationStatus status,
                                    std::optional<std::string> error) {
  // The work key ties the call to its turn: turn 3 gives "session:c1/3". A failed insert is a
  // non-fatal failure, so the id is returned even then.
  auto call = Invocation::make("files.write", RiskTier::mutate, Json{{"path", std::move(path)}});
  call.work = "session:c1/" + std::to_string(turn);
  call.status = status;
  call.error = std::move(error);
  EXPECT_TRUE(store::store_invocation_insert(*store_, project_.id, call));
  return call.id;
}

}  // namespace qiv::interact::testing
