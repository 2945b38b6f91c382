/*
 * Tests how ModelAccess turns an agent's key and an optional model spec into a fast and a strong
 * client, taken from the runtime's own pair, a registered client, a session lane or a newly built
 * client. The fixture wires a fake lane table, a router over two stubs and a make_client that logs
 * its calls, so a test can tell which source answered. config() reads the fixture's table_ and
 * router_ at the moment of the call, so a test that replaces either pointer does so first. The
 * account checks use their own fake accounts, and the expiry test builds its own lanes so that it
 * can move their clock.
 */
#include "qiv/orchestrate/models/model_access.hpp"

#include <gtest/gtest.h>

#include "qiv/runtime/models/models_test_support.hpp"

namespace qiv::orchestrate {
namespace {

using runtime::models_test::FakeLanes;
using runtime::models_test::stub;
using runtime::models_test::StubClient;

// Gives null for an empty client as well as for one that is not a LimitedClient, so a non-null
// result also proves that the client is limited. The pointer is borrowed and is valid only while
// the shared client lives.
const model::LimitedClient* limited(const model::SharedClient& client) {
  return dynamic_cast<const model::LimitedClient*>(client.get());
}

class FakeAccounts final : public model::ModelAccounts {
 public:
  std::vector<model::ModelAccount> accounts;
  bool failing = false;

  // An account marked removed is still returned, because the flag is not looked at here; judging
  // it is left to the caller. An unknown id is a success without a value, which is distinct from
  // the error given while failing is set.
  std::expected<std::optional<model::ModelAccount>, model::ModelError> find(std::string_view id) const override {
    if (failing) return std::unexpected(model::provider_error("accounts", "unavailable"));
    for (const auto& account : accounts)
      if (account.id == id) return account;
    return std::nullopt;
  }
  std::expected<void, model::ModelError> resolve(const model::ModelAccount&) const override { return {}; }
  // Building through the accounts fails each time, so a client obtained in these tests cannot have
  // come from here.
  std::expected<std::unique_ptr<model::ModelClient>, model::ModelError> client_create(const model::ModelAccount&,
                                                                                     std::string_view) const override {
    return std::unexpected(model::provider_error("accounts", "no clients here"));
  }
  model::SharedBackend backend_for(std::string_view, std::string_view) const override { return nullptr; }
};

class ModelAccessTest : public ::testing::Test {
 protected:
  ModelAccessConfig config() {
    ModelAccessConfig c;
    c.lanes = table_;
    c.router = router_;
    // The callback captures the fixture, so a ModelAccess made from this configuration must not
    // call it after the test has ended.
    c.make_client = [this](std::string_view provider, const std::optional<std::string>& model) -> model::ClientResult {
      // Logged before the failure branch, so a build that fails is listed too. The spec
      // "openai:gpt" leaves "openai|gpt", and a missing model leaves "openai|(none)".
      built_.push_back(std::string(provider) + "|" + model.value_or("(none)"));
      if (provider == "broken") return std::unexpected(model::provider_error("broken", "cannot build"));
      return std::make_unique<StubClient>(std::string(provider) + ":" + model.value_or("default"));
    };
    return c;
  }

  FakeLanes lanes_;
  // Members are initialised in the order of declaration: the back end is registered with lanes_
  // before the table is made from it, and both stubs exist before the router takes them.
  std::shared_ptr<model::lanes_test::FakeBackend> claude_ = lanes_.serve("claude", "claude:opus");
  model::SharedLaneTable table_ = lanes_.table();
  std::shared_ptr<StubClient> runtime_fast_ = std::make_shared<StubClient>("ollama:small");
  std::shared_ptr<StubClient> runtime_strong_ = std::make_shared<StubClient>("ollama:big");
  std::shared_ptr<runtime::ModelRouter> router_ = runtime::ModelRouter::create({runtime_fast_, runtime_strong_});
  std::vector<std::string> built_;
};

TEST_F(ModelAccessTest, TheRuntimesOwnModelUsesTheRuntimePair) {
  ModelAccess access(config());
  // The text equals the spec of the router's strong stub, so the whole pair is used and the fast
  // client is the router's "ollama:small". The key is the part before the colon.
  auto clients = access.agent_clients("a1", std::string_view("ollama:big"));
  ASSERT_TRUE(clients);
  EXPECT_EQ(clients->key, "ollama");
  EXPECT_EQ(clients->model, "ollama:big");
  EXPECT_EQ(clients->lane, nullptr);
  ASSERT_TRUE(limited(clients->strong));
  EXPECT_EQ(limited(clients->fast)->limiter(), limited(clients->strong)->limiter());
  EXPECT_EQ(limited(clients->fast)->spec(), "ollama:small");
  EXPECT_EQ(runtime_strong_->binds.load(), 1) << "bound to agent/a1";

  // A client whose spec is the bare model is matched by its label.
  auto bare_spec = std::make_shared<StubClient>("claude-sonnet");
  bare_spec->label_text = "anthropic claude-sonnet";
  // The access already exists and still sees the new pair, because its configuration shares this
  // router object.
  router_->set({runtime_fast_, bare_spec});
  auto by_label = access.agent_clients("a1", std::string_view("anthropic:claude-sonnet"));
  ASSERT_TRUE(by_label);
  // The result carries the client's bare spec and not the requested text. With no colon to split
  // at, the key is the whole spec.
  EXPECT_EQ(by_label->model, "claude-sonnet");
  EXPECT_EQ(by_label->key, "claude-sonnet");
  EXPECT_TRUE(built_.empty()) << "nothing is built for the runtime's own model";
  router_->set({runtime_fast_, runtime_strong_});

  // No spec and no default: the runtime pair; without a runtime either, none.
  auto runtime = access.agent_clients("a2", std::nullopt);
  ASSERT_TRUE(runtime);
  EXPECT_EQ(runtime->model, "ollama:big");
  ModelAccessConfig bare = config();
  bare.router = nullptr;
  auto none = ModelAccess(bare).agent_clients("a3", std::nullopt);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().full_text(), "no model: set a default model or give the agent one");
  bare.default_spec = "openai:gpt";
  auto by_default = ModelAccess(bare).agent_clients("a3", std::nullopt);
  ASSERT_TRUE(by_default);
  EXPECT_EQ(by_default->model, "openai:gpt");
}

TEST_F(ModelAccessTest, ARuntimeModelWithASessionBackEndGetsALane) {
  // This spec fits both the router's strong client and the back end the lane table serves; the
  // lane has to win.
  router_->set({runtime_fast_, std::make_shared<StubClient>("claude:opus")});
  ModelAccess access(config());
  auto clients = access.agent_clients("agent-lane", std::string_view("claude:opus"));
  ASSERT_TRUE(clients);
  ASSERT_TRUE(clients->lane);
  // The lane is named after the agent, while the clients' key names the account group "claude"
  // that agents share.
  EXPECT_EQ(clients->lane->key(), "agent-lane");
  EXPECT_EQ(clients->strong, clients->lane);
  EXPECT_EQ(clients->key, "claude");
}

TEST_F(ModelAccessTest, SessionModelsGetALaneWhateverTheReuseSetting) {
  model::LaneSettings settings;
  settings.reuse = false;
  // The table must be replaced before config() copies the pointer, or the access would work on the
  // default settings.
  table_ = lanes_.table(settings);
  ModelAccess access(config());
  auto clients = access.agent_clients("k1", std::string_view("claude:opus"));
  ASSERT_TRUE(clients) << clients.error().full_text();
  ASSERT_TRUE(clients->lane);
  EXPECT_EQ(clients->lane->key(), "k1");
  EXPECT_EQ(clients->model, "claude:opus");
  EXPECT_EQ(clients->key, "claude");
  EXPECT_TRUE(limited(clients->fast)) << "the spec's stateless client";
  EXPECT_EQ(access.lane_status("k1")->lane, "k1");
  table_->close_lane("k1", {});
  EXPECT_FALSE(access.lane_status("k1")->state == model::SessionState::busy);
}

TEST_F(ModelAccessTest, RegisteredSpecsAlwaysGetTheirClient) {
  auto registered = std::make_shared<StubClient>("claude:opus");
  ModelAccessConfig c = config();
  c.registered["claude:opus"] = registered;
  ModelAccess access(c);
  auto clients = access.agent_clients("k1", std::string_view("claude:opus"));
  ASSERT_TRUE(clients);
  EXPECT_EQ(clients->lane, nullptr);
  // A registered client is keyed by its full spec and not by "claude", so it stays apart from the
  // lane group of that provider.
  EXPECT_EQ(clients->key, "claude:opus");
  EXPECT_EQ(clients->fast, clients->strong);
  // One client fills both roles, and it is bound once rather than once for each role.
  EXPECT_EQ(registered->binds.load(), 1);
  EXPECT_EQ(access.model_spec_of(*clients), "claude:opus");
}

TEST_F(ModelAccessTest, BuiltClientsAreBoundAndShareTheirKeysLimiter) {
  ModelAccess access(config());
  auto first = access.agent_clients("k1", std::string_view("openai:gpt"));
  auto second = access.agent_clients("k2", std::string_view("openai:mini"));
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->key, "openai");
  // Two agents with two models of one provider draw on the same limit, since the limiter belongs
  // to the key "openai".
  EXPECT_EQ(limited(first->strong)->limiter(), limited(second->strong)->limiter());
  EXPECT_EQ(first->capacity, model::provider_capacity("openai"));
  auto lane_a = access.agent_clients("k3", std::string_view("claude:opus"));
  auto lane_b = access.agent_clients("k4", std::string_view("claude:opus"));
  ASSERT_TRUE(lane_a && lane_b);
  // The stateless client beside a lane also takes the lane group's limiter, so its calls count
  // against the same limit as the lanes.
  EXPECT_EQ(limited(lane_a->fast)->limiter(), table_->lane_group("claude")->limiter);
  EXPECT_EQ(limited(lane_b->fast)->limiter(), table_->lane_group("claude")->limiter);

  auto broken = access.agent_clients("k5", std::string_view("broken:x"));
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().full_text(), "broken error: cannot build");
  EXPECT_EQ(built_.front(), "openai|gpt");
  // Nothing after the colon reaches make_client as an absent model and not as an empty string,
  // which the log shows as "(none)".
  auto empty_model = access.agent_clients("k6", std::string_view("openai:"));
  ASSERT_TRUE(empty_model);
  EXPECT_EQ(built_.back(), "openai|(none)");
}

TEST_F(ModelAccessTest, ModelSpecAndAccountChecks) {
  ModelAccess access(config());
  AgentClients anthropic;
  anthropic.key = "anthropic";
  anthropic.model = "claude-sonnet";
  auto strong = std::make_shared<StubClient>("claude-sonnet");
  strong->label_text = "anthropic claude-sonnet";
  anthropic.strong = strong;
  EXPECT_EQ(access.model_spec_of(anthropic), "anthropic:claude-sonnet");

  auto accounts = std::make_shared<FakeAccounts>();
  accounts->accounts = {{.id = "claude~work", .provider = "claude", .revision = 3}, {.id = "claude~old", .provider = "claude", .revision = 1, .removed = true}};
  ModelAccessConfig c = config();
  c.accounts = accounts;
  ModelAccess checked(c);
  struct Case {
    const char* name;
    std::string key;
    std::uint64_t revision;
    bool current;
  };
  // The fake finds no account for either "openai" or "claude~gone", yet only the first counts as
  // current, so a lookup without a result does not settle the matter alone. Where an account
  // exists, its revision must equal the client's: 3 against 3 passes and 2 against 3 does not.
  const std::vector<Case> cases = {
      {"no account", "openai", 9, true},
      {"same revision", "claude~work", 3, true},
      {"re-added with a new revision", "claude~work", 2, false},
      {"removed", "claude~old", 1, false},
      {"deleted", "claude~gone", 0, false},
  };
  for (const auto& k : cases) {
    AgentClients clients;
    clients.key = k.key;
    clients.strong = std::make_shared<StubClient>("claude:opus", StubClient::Bind::keep, "", k.revision);
    EXPECT_EQ(checked.clients_current(clients), k.current) << k.name;
  }
  // Key and revision match the stored account, as in the passing case above; the failed lookup
  // alone makes the clients count as outdated.
  accounts->failing = true;
  AgentClients failing;
  failing.key = "claude~work";
  failing.strong = std::make_shared<StubClient>("claude:opus", StubClient::Bind::keep, "", 3);
  EXPECT_FALSE(checked.clients_current(failing));
}

TEST(ModelAccessLaneExpiry, OnlyLanesIdlePastTheSettingRetire) {
  FakeLanes lanes;
  lanes.serve("claude", "claude:opus");
  ModelAccessConfig c;
  c.lanes = lanes.table();
  auto access = std::make_shared<ModelAccess>(c);
  auto clients = access->agent_clients("k1", std::string_view("claude:opus"));
  ASSERT_TRUE(clients);
  const std::vector<model::ChatMessage> messages = {model::lanes_test::user("hi")};
  ASSERT_TRUE(clients->strong->ask("system", messages, {}, {}));
  ASSERT_EQ(access->lane_status("k1")->state, model::SessionState::idle);

  EXPECT_EQ(access->expire_idle_lanes(), 0u);
  EXPECT_EQ(access->lane_status("k1")->state, model::SessionState::idle) << "not idle long enough yet";
  // The table was made with default settings, so one second beyond their idle time is just enough
  // for the lane to retire.
  lanes.clock->advance(std::chrono::seconds(model::LaneSettings{}.idle_seconds + 1));
  EXPECT_EQ(access->expire_idle_lanes(), 1u);
  EXPECT_EQ(access->lane_status("k1")->state, model::SessionState::closed);
}

}  // namespace
}  // namespace qiv::orchestrate
