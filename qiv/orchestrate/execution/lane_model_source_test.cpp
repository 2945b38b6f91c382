// The model source over the lane table: bindings, probes and limits.
#include "qiv/orchestrate/execution/lane_model_source.hpp"

#include <gtest/gtest.h>

#include <latch>
#include <thread>

#include "qiv/model/catalog/catalog_test_support.hpp"
#include "qiv/model/lanes/lane_test_support.hpp"
#include "qiv/model/mock.hpp"
#include "qiv/runtime/models/models_test_support.hpp"

namespace qiv::orchestrate {
namespace {

using namespace qiv::model;
using namespace qiv::model::lanes_test;

class LaneSource : public ::testing::Test {
 protected:
  void SetUp() override {
    auto vendors = std::make_shared<FakeVendors>();
    vendors->backends["claude"] = backend_;
    table_ = make_table(clock_, store_, {}, {{"claude~work", CapacityConfig{3, 0, 2}}}, vendors);
  }

  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>(1'700'000'000'000);
  std::shared_ptr<MemoryLaneStore> store_ = std::make_shared<MemoryLaneStore>();
  std::shared_ptr<FakeBackend> backend_ =
      std::make_shared<FakeBackend>(Identity{.spec = "claude:opus", .account = "claude~work"});
  SharedLaneTable table_;
};

TEST_F(LaneSource, BindsAgentsToLanesAndProbesWorkConversations) {
  LaneModelSource source(table_, "claude:opus");
  EXPECT_EQ(source.capacity_limit("claude~work"), 3u);

  const auto token = source.token();
  auto binding = source.open_binding("p1/scout", std::nullopt, token, {});
  ASSERT_TRUE(binding) << binding.error().full_text();
  EXPECT_EQ(binding->model, "claude:opus");
  EXPECT_EQ(binding->account, "claude~work");
  ASSERT_TRUE(binding->session);
  EXPECT_EQ(binding->session->key(), "p1/scout");
  EXPECT_EQ(binding->client, binding->session) << "the lane serves the agent's main roles";
  ASSERT_TRUE(binding->fast) << "and the spec's stateless client its quick ones";
  EXPECT_NE(binding->fast, binding->client);
  EXPECT_EQ(binding->fast_client(), binding->fast);
  EXPECT_EQ(source.model_of_token(token), "claude:opus");
  EXPECT_FALSE(source.model_of_token(token + 1));
  EXPECT_EQ(source.model_of_key("p1/scout"), "claude:opus") << "the lane kept under the agent's key";
  EXPECT_FALSE(source.model_of_key("p1/nobody"));
  source.release("p1/scout");
  EXPECT_TRUE(table_->snapshots().empty()) << "the released lane is closed";

  auto probed = source.lane_open("p1/work/wr-1", "claude:opus", {});
  ASSERT_TRUE(probed) << probed.error().full_text();
  EXPECT_EQ(probed->spec, "claude:opus");
  EXPECT_TRUE(probed->models.fast && probed->models.fast == probed->models.strong);
  EXPECT_EQ(table_->snapshots().size(), 1u);
  source.lane_close("p1/work/wr-1");
  EXPECT_EQ(table_->snapshots().size(), 0u);

  auto unserved = source.lane_open("p1/work/wr-2", "nobody:model", {});
  ASSERT_FALSE(unserved);
  EXPECT_EQ(unserved.error().full_text(), "no model account serves `nobody:model`");
}

// A model the table does not serve: a work conversation asks the unserved
// client without a lane, an agent the client its model access builds.
TEST_F(LaneSource, ModelsTheTableDoesNotServeAreAskedWithoutALane) {
  LaneModelSource source(table_, "mock:demo");
  auto direct = std::make_shared<MockClient>(MockSetup{});
  std::vector<std::string> asked;
  source.serve_unlaned([&](const std::string& spec) -> std::expected<SharedClient, OrchError> {
    asked.push_back(spec);
    return direct;
  });
  std::vector<std::string> built;
  ModelAccessConfig access;
  access.default_spec = "mock:demo";
  access.make_client = [&](std::string_view provider, const std::optional<std::string>& model) -> ClientResult {
    built.push_back(std::string(provider) + "|" + model.value_or("(none)"));
    if (provider == "broken") return std::unexpected(provider_error("broken", "missing credential: BROKEN_KEY"));
    return std::make_unique<runtime::models_test::StubClient>(std::string(provider) + ":" + model.value_or(""),
                                                              runtime::models_test::StubClient::Bind::keep);
  };
  source.agent_models(std::move(access));

  const auto token = source.token();
  auto binding = source.open_binding("p1/scout", std::nullopt, token, {});
  ASSERT_TRUE(binding) << binding.error().full_text();
  EXPECT_EQ(binding->model, "mock:demo");
  EXPECT_EQ(binding->account, "mock") << "limited by its provider";
  ASSERT_TRUE(binding->client);
  EXPECT_EQ(binding->client->spec(), "mock:demo");
  EXPECT_EQ(binding->fast_client(), binding->client) << "one client for both roles";
  EXPECT_FALSE(binding->session);
  EXPECT_EQ(source.model_of_token(token), "mock:demo");

  // A model the table serves still gets its lane.
  auto laned = source.open_binding("p1/writer", "claude:opus", std::nullopt, {});
  ASSERT_TRUE(laned) << laned.error().full_text();
  EXPECT_TRUE(laned->session);
  EXPECT_EQ(laned->account, "claude~work");
  // A binding opened without a creation's token (a task's own lane) leaves
  // the model of the last one made as it was.
  EXPECT_EQ(source.model_of_token(token), "mock:demo");

  auto probed = source.lane_open("p1/work/wr-1", "mock:demo", {});
  ASSERT_TRUE(probed) << probed.error().full_text();
  EXPECT_EQ(probed->spec, "mock:demo");
  EXPECT_EQ(probed->models.strong, direct);

  auto broken = source.open_binding("p1/other", "broken:x", std::nullopt, {});
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().full_text(), "broken error: missing credential: BROKEN_KEY") << "the builder's own words";
  EXPECT_EQ(built, (std::vector<std::string>{"mock|demo", "broken|x"}));
  EXPECT_EQ(asked, (std::vector<std::string>{"mock:demo"}));
}

// A creation takes its token and then opens its binding; another task's
// work or thread lane may open in between, from another thread. Only the
// creation's binding is kept for its token, and a creation that opens no
// binding (an agent program) leaves its token without a model.
TEST_F(LaneSource, ATokenKeepsTheModelOfItsOwnCreationsBinding) {
  LaneModelSource source(table_, "claude:opus");
  ModelAccessConfig access;
  access.default_spec = "claude:opus";
  access.make_client = [](std::string_view provider, const std::optional<std::string>& model) -> ClientResult {
    return std::make_unique<runtime::models_test::StubClient>(std::string(provider) + ":" + model.value_or(""),
                                                              runtime::models_test::StubClient::Bind::keep);
  };
  source.agent_models(std::move(access));

  std::latch token_taken(1);
  std::latch other_opened(1);
  std::uint64_t token = 0;
  std::optional<std::string> created_model;
  std::thread creation([&] {
    token = source.token();
    token_taken.count_down();
    other_opened.wait();
    auto bound = source.open_binding("p1/scout", "claude:opus", token, {});
    if (bound) created_model = bound->model;
  });
  std::optional<std::string> other_model;
  std::thread other([&] {
    token_taken.wait();
    auto bound = source.open_binding("p1/writer/thread/t1", "mock:demo", std::nullopt, {});
    if (bound) other_model = bound->model;
    other_opened.count_down();
  });
  creation.join();
  other.join();
  ASSERT_EQ(created_model, "claude:opus");
  ASSERT_EQ(other_model, "mock:demo");
  EXPECT_EQ(source.model_of_token(token), "claude:opus") << "not the model of the lane opened in between";

  // An agent program's creation: a token, then no binding of its own.
  const auto program_token = source.token();
  auto later = source.open_binding("p1/work/wr-1", "mock:demo", std::nullopt, {});
  ASSERT_TRUE(later) << later.error().full_text();
  EXPECT_FALSE(source.model_of_token(program_token)) << "a later task's lane is not the program's model";
  EXPECT_EQ(source.model_of_token(token), "claude:opus");
}

// An agent that names no model, or names the runtime's own, takes the
// runtime's pair: its fast client for the quick roles and its strong one for
// the rest. With no default model and no runtime pair, the sentence that
// says what to do.
TEST_F(LaneSource, AnAgentOnTheRuntimesModelTakesItsPairOrIsToldToChooseOne) {
  auto fast = std::make_shared<runtime::models_test::StubClient>("ollama:small");
  auto strong = std::make_shared<runtime::models_test::StubClient>("ollama:big");
  const struct {
    std::string_view name;
    std::optional<std::string> spec;
    std::shared_ptr<runtime::ModelRouter> router;
    bool bound;  // false: the binding fails with the sentence
  } cases[] = {
      {"no model named", std::nullopt, runtime::ModelRouter::create({fast, strong}), true},
      {"the runtime's own named", "ollama:big", runtime::ModelRouter::create({fast, strong}), true},
      {"neither a default nor a pair", std::nullopt, nullptr, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    LaneModelSource source(table_, "");
    ModelAccessConfig access;
    access.router = c.router;
    source.agent_models(std::move(access));
    auto binding = source.open_binding("p1/scout", c.spec, std::nullopt, {});
    if (!c.bound) {
      ASSERT_FALSE(binding);
      EXPECT_EQ(binding.error().full_text(), kNoModel);
      continue;
    }
    ASSERT_TRUE(binding) << binding.error().full_text();
    ASSERT_TRUE(binding->client && binding->fast);
    EXPECT_EQ(binding->client->spec(), "ollama:big");
    EXPECT_EQ(binding->fast->spec(), "ollama:small");
    EXPECT_EQ(binding->fast_client(), binding->fast);
    EXPECT_EQ(binding->model, "ollama:big");
    EXPECT_EQ(binding->account, "ollama");
    EXPECT_FALSE(binding->session);
  }
  // A source given no model access of its own and no default model says
  // the same.
  LaneModelSource bare(table_, "");
  auto none = bare.open_binding("p1/scout", std::nullopt, std::nullopt, {});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().full_text(), kNoModel);
}

// What an agent's record keeps of its model is the spec it can be bound to
// again, and a binding made for a model account goes stale once the account
// changes or goes; a lane's binding follows its account on its own.
TEST_F(LaneSource, BindingsRecordARebindableSpecAndGoStaleWithTheirAccount) {
  auto accounts = std::make_shared<ScriptedAccounts>();
  accounts->save({.id = "openai~me", .provider = "openai", .revision = 3});
  LaneModelSource source(table_, "");
  ModelAccessConfig access;
  access.accounts = accounts;
  access.make_client = [](std::string_view provider, const std::optional<std::string>& model) -> ClientResult {
    if (provider == "anthropic") {
      // The Anthropic client's spec is its bare model.
      auto bare = std::make_unique<runtime::models_test::StubClient>(model.value_or(""),
                                                                     runtime::models_test::StubClient::Bind::keep);
      bare->label_text = "anthropic " + model.value_or("");
      return bare;
    }
    return std::make_unique<runtime::models_test::StubClient>(
        std::string(provider) + ":" + model.value_or(""), runtime::models_test::StubClient::Bind::keep, "", 3);
  };
  source.agent_models(std::move(access));

  auto bare = source.open_binding("p1/writer", "anthropic:claude-sonnet", std::nullopt, {});
  ASSERT_TRUE(bare) << bare.error().full_text();
  EXPECT_EQ(bare->model, "anthropic:claude-sonnet") << "not the client's bare model";
  EXPECT_TRUE(source.binding_current(*bare)) << "a provider names no account";

  auto on_account = source.open_binding("p1/scout", "openai~me:gpt-5", std::nullopt, {});
  ASSERT_TRUE(on_account) << on_account.error().full_text();
  EXPECT_EQ(on_account->model, "openai~me:gpt-5");
  auto laned = source.open_binding("p1/reader", "claude:opus", std::nullopt, {});
  ASSERT_TRUE(laned && laned->session) << (laned ? "no lane" : laned.error().full_text());

  struct Case {
    const char* name;
    ModelAccount account;
    bool current;
  };
  const std::vector<Case> cases = {
      {"as it was", {.id = "openai~me", .provider = "openai", .revision = 3}, true},
      {"signed in again", {.id = "openai~me", .provider = "openai", .revision = 4}, false},
      {"removed", {.id = "openai~me", .provider = "openai", .revision = 3, .removed = true}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    accounts->save(c.account);
    EXPECT_EQ(source.binding_current(*on_account), c.current);
    EXPECT_TRUE(source.binding_current(*laned));
  }
}

}  // namespace
}  // namespace qiv::orchestrate
