/*
 * Tests of the steps that prepare a turn and of the choice of a conversation's clients. The first
 * group runs the steps against a bare runtime whose per-turn tools are small fakes, and checks two
 * things together: what the turn received, and that the runtime and the base engine stayed as they
 * were. The second group uses stub clients that record what they were bound to and a lane table
 * over fake vendors, so a client can be told apart by its type, its binding or its address.
 */
#include "qiv/sdk/turn_preparation.hpp"

#include <gtest/gtest.h>

#include "qiv/model/lanes/lane_test_support.hpp"
#include "qiv/runtime/engine/engine_test_support.hpp"
#include "qiv/runtime/models/models_test_support.hpp"

namespace qiv::sdk {
namespace {

// An adapter that only has names to show: its actions are listed under exactly the texts given,
// which need not begin with its namespace. That lets two adapters name the same action.
class NamedAdapter final : public runtime::ToolAdapter {
 public:
  NamedAdapter(std::string ns, std::vector<std::string> actions) : ns_(std::move(ns)), actions_(std::move(actions)) {}
  std::string namespace_name() const override { return ns_; }
  std::vector<runtime::ActionDescriptor> descriptors() const override {
    std::vector<runtime::ActionDescriptor> out;
    for (const auto& a : actions_) {
      runtime::ActionDescriptor d;
      d.name = a;
      // An empty object, so that the descriptor carries a schema of the right kind and not a null.
      d.input_schema = Json::object();
      out.push_back(std::move(d));
    }
    return out;
  }
  runtime::ToolResult call(std::string_view, const Json&, const runtime::CallContext&) const override { return {}; }

 private:
  std::string ns_;
  std::vector<std::string> actions_;
};

// Presents nothing; the tests only count these handlers or compare their addresses.
class NoteHandler final : public runtime::harness::TurnHandler {
 public:
  std::optional<runtime::harness::Summary> present(std::string_view, const Json&) const override {
    return std::nullopt;
  }
};

// A capability source whose only say is its note.
class FixedContext final : public runtime::CapabilitySource {
 public:
  explicit FixedContext(std::string text) : text_(std::move(text)) {}
  std::string find(std::string_view, std::stop_token) override { return {}; }
  std::string propose(std::string_view, std::stop_token) override { return {}; }
  runtime::AcquireOutcome acquire(std::string_view, bool, std::stop_token) override { return {}; }
  // Says yes although find and the other answers are empty, so that the note is taken into
  // account.
  bool has_connectable() const override { return true; }
  std::optional<std::string> connectable_note() const override { return text_; }
  bool knows(std::string_view) const override { return false; }

 private:
  std::string text_;
};

// Gives the same context source for any owner, a null one included, and makes a new adapter with
// one action, "<namespace>.open", on each call. It has no handler of its own.
class Provider final : public TurnToolProvider {
 public:
  Provider(std::string ns, std::shared_ptr<runtime::CapabilitySource> context)
      : ns_(std::move(ns)), context_(std::move(context)) {}
  std::shared_ptr<runtime::ToolAdapter> turn_adapter(std::string_view owner) override {
    // Kept so that a test can see which owner was asked for, and how often.
    owners.emplace_back(owner);
    return std::make_shared<NamedAdapter>(ns_, std::vector<std::string>{ns_ + ".open"});
  }
  std::shared_ptr<const runtime::harness::TurnHandler> turn_handler(std::string_view) override { return nullptr; }
  std::shared_ptr<runtime::CapabilitySource> turn_context(std::string_view) override { return context_; }
  std::vector<std::string> owners;

 private:
  std::string ns_;
  std::shared_ptr<runtime::CapabilitySource> context_;
};

TEST(TurnPreparation, ItemsComeInOrderAndAddEachActionOnce) {
  runtime::testing::StoreFixture fx;
  QivRuntime rt;
  auto web = std::make_shared<Provider>("web", nullptr);
  rt.turn_tools = {web};
  // Both adapters name "mode.set", and only the first item has a handler. The repeated action and
  // the single handler are what the checks below depend on.
  std::vector<ToolItem> caller = {
      {std::make_shared<NamedAdapter>("mode", std::vector<std::string>{"mode.set"}), std::make_shared<NoteHandler>()},
      {std::make_shared<NamedAdapter>("mode2", std::vector<std::string>{"mode.set", "mode.get"}), nullptr}};
  // The null model rules out the image tool, so the two caller's items and the provider's one make
  // three.
  auto items = turn_tool_items(rt, caller, nullptr, "session:c1");
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(items[2].adapter->namespace_name(), "web");
  EXPECT_EQ(web->owners, std::vector<std::string>{"session:c1"});

  auto base = fx.engine();
  auto guard = std::make_shared<runtime::testing::RecordingGuard>();
  // Added before the items are applied, so that the guard can be found again in the copy.
  base->add_guard(guard);
  auto applied = apply_turn_items(rt, base, items);
  EXPECT_NE(applied.engine, base);
  // A copy of the base, not a new engine: the base's guard and store stay, and
  // every item's adapter is served in order, even one whose action another has.
  EXPECT_EQ(applied.engine->guard(), guard);
  EXPECT_EQ(applied.engine->store(), base->store());
  std::vector<std::string> served;
  for (const auto& adapter : applied.engine->all_adapters()) served.push_back(adapter->namespace_name());
  EXPECT_EQ(served, (std::vector<std::string>{"mode", "mode2", "web"}));
  // Four names were listed and three remain: the second "mode.set" is dropped, while its adapter
  // is still served above.
  EXPECT_EQ(applied.config.added_actions, (std::vector<std::string>{"mode.set", "mode.get", "web.open"}));
  EXPECT_EQ(applied.config.get().turn_handlers.size(), 1u);
  EXPECT_TRUE(rt.harness.turn_handlers.empty());  // the runtime's own stays as it was
  // The base engine gained nothing, so other turns that share it do not see this turn's tools.
  EXPECT_TRUE(base->all_adapters().empty());

  // With no items there is nothing to add, so the very same engine comes back and no configuration
  // is copied.
  auto none = apply_turn_items(rt, base, {});
  EXPECT_EQ(none.engine, base);
  EXPECT_TRUE(none.config.is_shared());
}

TEST(TurnPreparation, ContextProvidersJoinTheRuntimesOwn) {
  QivRuntime rt;
  // This provider has a null context, which must not cause a copy: the configuration stays shared.
  rt.turn_tools = {std::make_shared<Provider>("web", nullptr)};
  TurnHarnessConfig unchanged(rt.harness);
  turn_context_provider(rt, unchanged, "session:c1");
  EXPECT_TRUE(unchanged.is_shared());

  rt.harness.context_provider = std::make_shared<FixedContext>("runtime");
  // The web provider is still in the list, so a null context and a real one are now met in one
  // pass, and only the real one is joined.
  rt.turn_tools.push_back(std::make_shared<Provider>("computer", std::make_shared<FixedContext>("screen")));
  TurnHarnessConfig config(rt.harness);
  turn_context_provider(rt, config, "session:c1");
  ASSERT_FALSE(config.is_shared());
  // The joined source gives both notes, one to a line, the runtime's before the turn's.
  EXPECT_EQ(config.get().context_provider->connectable_note(), "runtime\nscreen");
}

// What the turn runs with: the prompt set's own handlers first, then the
// configuration's; the prompt set's own capability source wins over the
// configuration's context provider.
TEST(TurnPreparation, TheConfigurationJoinsThePromptSet) {
  HarnessConfig config;
  auto presenter = std::make_shared<const NoteHandler>();
  config.turn_handlers = {presenter};
  config.context_provider = std::make_shared<FixedContext>("runtime");
  auto own_handler = std::make_shared<const NoteHandler>();
  auto own_source = std::make_shared<FixedContext>("own");
  for (const bool has_own : {false, true}) {
    SCOPED_TRACE(has_own ? "a prompt set with its own source" : "a prompt set without one");
    runtime::harness::PromptSet prompts;
    prompts.distill.handlers = {own_handler};
    if (has_own) prompts.capabilities = own_source;
    turn_prompts_apply(config, prompts);
    // The order is the same in both rounds: handlers are added to the prompt set's own, while the
    // capability source is replaced by neither and only filled in where it is null.
    EXPECT_EQ(prompts.distill.handlers,
              (std::vector<std::shared_ptr<const runtime::harness::TurnHandler>>{own_handler, presenter}));
    EXPECT_EQ(prompts.capabilities, has_own ? own_source : config.context_provider);
  }
}

TEST(TurnPreparation, TheSetupTakesTheRuntimesTurnSettings) {
  QivRuntime rt;
  // Each setting is given a value here, the critic off and the planner on, so that two settings
  // swapped on the way would show.
  rt.max_steps = 7;
  rt.context_budget = 9000;
  rt.planner = true;
  rt.critic = false;
  rt.changes_without_asking = true;
  model::MapEnvironment env;
  runtime::harness::TurnPlanRequest request;
  // The request keeps only the address, so the environment has to live until the plan is made.
  request.env = &env;
  request.limits = turn_limits(rt);
  // Goes through the real plan maker, so the limits are checked where the turn reads them and not
  // just in the struct that carries them.
  auto plan = runtime::harness::turn_plan_make(std::move(request));
  ASSERT_TRUE(plan);
  const runtime::harness::HarnessSetup& setup = plan->setup;
  EXPECT_EQ(setup.max_steps, 7u);
  EXPECT_EQ(setup.context_budget_override, 9000u);
  EXPECT_TRUE(setup.planner);
  EXPECT_FALSE(setup.critic);
  EXPECT_TRUE(setup.changes_preapproved);
}

// A conversation's clients: both bound to the conversation, and its lane as
// the strong one where lanes are reused and a session back end serves the
// model, with quick calls kept out of the lane's vendor session.
class ConversationClients : public ::testing::Test {
 protected:
  using Stub = runtime::models_test::StubClient;

  // Makes a fresh table with an empty lane store each time, but over the fixture's two back ends.
  // Only "claude" and "codex" are served; any other vendor, such as "ollama", has no back end and
  // so gets no lane.
  model::SharedLaneTable table(bool reuse) {
    auto vendors = std::make_shared<model::lanes_test::FakeVendors>();
    vendors->backends["claude"] = claude_;
    vendors->backends["codex"] = codex_;
    model::LaneSettings settings;
    settings.reuse = reuse;
    return model::lanes_test::make_table(clock_, std::make_shared<model::MemoryLaneStore>(), settings, {}, vendors);
  }

  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>(1'700'000'000'000);
  std::shared_ptr<model::lanes_test::FakeBackend> claude_ = std::make_shared<model::lanes_test::FakeBackend>();
  std::shared_ptr<model::lanes_test::FakeBackend> codex_ =
      std::make_shared<model::lanes_test::FakeBackend>(model::lanes_test::Identity{.spec = "codex:gpt-5", .account = "codex"});
};

TEST_F(ConversationClients, BoundToTheConversationWithItsLaneWhereOneServes) {
  enum class Fast { bound, stateless };
  // One row of the table: the two clients given and the setting of the lanes, then whether a lane
  // is expected and which kind of fast client.
  struct Case {
    const char* name;
    bool reuse;
    std::string strong;
    bool one_client;  // one client serves both roles
    bool laned;
    Fast fast;
  };
  const std::vector<Case> cases = {
      {"reuse off", false, "claude:opus", true, false, Fast::bound},
      {"a model without a session back end", true, "ollama:big", true, false, Fast::bound},
      {"one client on a session model", true, "claude:opus", true, true, Fast::stateless},
      {"two clients on a session model", true, "claude:opus", false, true, Fast::bound},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto lanes = table(c.reuse);
    auto strong = std::make_shared<Stub>(c.strong);
    // With one client the two pointers are equal, which is what the code under test looks at. The
    // separate fast client has another model, so the last check can tell it from the strong one.
    auto fast = c.one_client ? strong : std::make_shared<Stub>("ollama:small");
    auto got = conversation_clients({fast, strong}, lanes, "c1");
    ASSERT_TRUE(got) << got.error().message;
    ASSERT_TRUE(got->fast && got->strong);
    if (c.laned) {
      EXPECT_EQ(got->strong->spec(), "claude:opus");
      ASSERT_TRUE(lanes->snapshot("session/c1"));
      // The live lane: find_or_open answers it and opens none, the backend fitting.
      EXPECT_EQ(lanes->find_or_open("session/c1", claude_, {}), got->strong);
      EXPECT_EQ(lanes->snapshots().size(), 1u);
    } else {
      // A lane is not a stub, so a successful cast shows that the strong client is the chat's own
      // and no lane took its place.
      const auto* bound = dynamic_cast<const Stub*>(got->strong.get());
      ASSERT_NE(bound, nullptr);
      EXPECT_EQ(bound->bound_to(), "chat/c1");
      // The table was given all the same; no lane may be opened in it as a side effect.
      EXPECT_TRUE(lanes->snapshots().empty());
    }
    if (c.fast == Fast::stateless) {
      // If both were the lane, quick calls would enter the conversation's session.
      EXPECT_NE(got->fast, got->strong);
      EXPECT_EQ(dynamic_cast<const Stub*>(got->fast.get()), nullptr) << "not the chat's own client";
    } else {
      const auto* bound = dynamic_cast<const Stub*>(got->fast.get());
      ASSERT_NE(bound, nullptr);
      EXPECT_EQ(bound->bound_to(), "chat/c1");
      EXPECT_EQ(bound->spec(), c.one_client ? c.strong : "ollama:small");
    }
  }
}

TEST_F(ConversationClients, AFailedBindingOpensNothingAndAnUnboundClientStandsForItself) {
  auto lanes = table(true);
  // The model has a back end and reuse is on, so a lane would have been opened if the failed
  // binding had not ended the call first.
  auto refusing = std::make_shared<Stub>("claude:opus", Stub::Bind::fail);
  auto failed = conversation_clients({refusing, refusing}, lanes, "c1");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "stub error: cannot bind chat/c1");
  EXPECT_FALSE(lanes->snapshot("session/c1"));

  // A client that answers the binding with itself is passed on as it is. Its model has no back
  // end, so no lane hides that, and both roles still hold the one object.
  auto unbound = std::make_shared<Stub>("ollama:big", Stub::Bind::keep);
  auto kept = conversation_clients({unbound, unbound}, lanes, "c1");
  ASSERT_TRUE(kept) << kept.error().message;
  EXPECT_EQ(kept->strong, unbound);
  EXPECT_EQ(kept->fast, unbound);
}

TEST_F(ConversationClients, AnotherModelMovesTheConversationsLane) {
  auto lanes = table(true);
  auto first = conversation_clients({std::make_shared<Stub>("claude:opus"), std::make_shared<Stub>("claude:opus")},
                                    lanes, "c1");
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_EQ(lanes->snapshot("session/c1")->model, "claude:opus");
  // The same conversation id with a model of another vendor: the lane is found by its key
  // "session/c1", does not fit the new back end, and is replaced.
  auto moved = conversation_clients({std::make_shared<Stub>("codex:gpt-5"), std::make_shared<Stub>("codex:gpt-5")},
                                    lanes, "c1");
  ASSERT_TRUE(moved) << moved.error().message;
  EXPECT_NE(moved->strong, first->strong);
  EXPECT_EQ(moved->strong->spec(), "codex:gpt-5");
  EXPECT_EQ(lanes->snapshot("session/c1")->model, "codex:gpt-5");
  // The count stays at one because the key names the conversation and not the model, so a change
  // of model leaves no second lane behind.
  EXPECT_EQ(lanes->snapshots().size(), 1u);
}

}  // namespace
}  // namespace qiv::sdk
