/*
 * Checks how the fast and strong model clients are chosen from environment variables, swapped at
 * run time and bound to a name. Stub clients stand in for real back ends and report a
 * "provider:model" spec, so the tests can tell which settings reached which tier. Pointer equality
 * between the two roles matters throughout: it shows whether one client serves both.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "qiv/runtime/models/lane_binding.hpp"
#include "qiv/runtime/models/models_test_support.hpp"
#include "qiv/runtime/models/router.hpp"

namespace qiv::runtime {
namespace {

using models_test::stub;
using models_test::StubClient;

// A maker called without a model would show up as "(none)" in the spec and fail the comparison.
model::BackEndMaker stub_maker(std::string provider) {
  // The HTTP back ends always receive a model: the factory fills in the default.
  return [provider](const std::optional<std::string>& model) -> model::ClientResult {
    return std::make_unique<StubClient>(provider + ":" + model.value_or("(none)"));
  };
}

TEST(ModelPairFromEnvTest, TiersFollowTheirVariables) {
  struct Case {
    const char* name;
    model::MapEnvironment env;
    std::string fast;
    std::string strong;
    bool fast_is_default;
    bool strong_is_default;
  };
  std::vector<Case> cases;
  cases.push_back({"nothing set", {}, "ollama:qwen3:4b-instruct", "ollama:qwen3:4b-instruct", true, true});
  // One tier's variable leaves the other on the default, so the pair holds two different clients.
  cases.push_back({"only the fast model", {{"QIV_MODEL_FAST", "small"}}, "ollama:small", "ollama:qwen3:4b-instruct", false, true});
  cases.push_back({"fast model under the default provider",
                   {{"QIV_PROVIDER", "openai"}, {"QIV_MODEL", "big"}, {"QIV_MODEL_FAST", "mini"}},
                   "openai:mini",
                   "openai:big",
                   false,
                   true});
  // The strong tier names a provider but no model, so it gets that provider's default model, while
  // the fast tier stays on the overall default.
  cases.push_back({"strong provider without a model",
                   {{"QIV_PROVIDER_STRONG", "openai"}},
                   "ollama:qwen3:4b-instruct",
                   "openai:gpt-4o-mini",
                   true,
                   false});
  // The factory is built from the same environment the pair is read from, so each case sees its
  // own variables alone.
  for (auto& c : cases) {
    model::ProviderFactory factory(c.env);
    factory.register_back_end(model::BackEnd::ollama, stub_maker("ollama"));
    factory.register_back_end(model::BackEnd::openai, stub_maker("openai"));
    auto pair = model_pair_from_env(factory, c.env);
    ASSERT_TRUE(pair) << c.name << ": " << pair.error().full_text();
    EXPECT_EQ(pair->fast->spec(), c.fast) << c.name;
    EXPECT_EQ(pair->strong->spec(), c.strong) << c.name;
    // The tiers share one client exactly when neither has a setting of its own.
    EXPECT_EQ(pair->fast == pair->strong, c.fast_is_default && c.strong_is_default) << c.name;
  }
}

TEST(ModelPairFromEnvTest, TheFirstFailingTierEndsIt) {
  // The fast tier resolves here, so the error can only come from the strong provider.
  model::MapEnvironment env{{"QIV_MODEL_FAST", "small"}, {"QIV_PROVIDER_STRONG", "nowhere"}};
  model::ProviderFactory factory(env);
  factory.register_back_end(model::BackEnd::ollama, stub_maker("ollama"));
  auto strong_fails = model_pair_from_env(factory, env);
  ASSERT_FALSE(strong_fails);
  EXPECT_NE(strong_fails.error().full_text().find("unknown provider"), std::string::npos);

  // Now the roles are reversed: the strong provider is valid and the fast one is unknown.
  env.set("QIV_PROVIDER_FAST", "also-nowhere");
  env.set("QIV_PROVIDER_STRONG", "ollama");
  model::ProviderFactory second(env);
  second.register_back_end(model::BackEnd::ollama, stub_maker("ollama"));
  auto fast_fails = model_pair_from_env(second, env);
  ASSERT_FALSE(fast_fails);
  EXPECT_NE(fast_fails.error().full_text().find("unknown provider"), std::string::npos);
}

// Four threads read while the main thread swaps the pair twice. A reader counts a fault when the
// generation falls below its last value or when either client is null.
TEST(ModelRouterTest, GenerationsRiseUnderConcurrentReaders) {
  auto first = std::make_shared<StubClient>("a:1");
  auto second = std::make_shared<StubClient>("b:2");
  auto third = std::make_shared<StubClient>("c:3");
  auto router = ModelRouter::create({first, first});
  EXPECT_EQ(router->generation(), 0u);

  std::atomic<bool> done{false};
  std::atomic<int> bad{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < 4; ++i) {
    readers.emplace_back([&] {
      std::uint64_t seen = 0;
      while (!done.load()) {
        // Generation and pair are read in separate calls, so a swap may fall between them; the
        // check therefore does not expect them to match.
        const std::uint64_t now = router->generation();
        const ModelPair pair = router->current();
        if (now < seen || !pair.fast || !pair.strong) ++bad;
        seen = now;
      }
    });
  }
  router->set({second, second});
  router->set({second, third});
  done = true;
  // Joining first ensures that no reader can still raise the count checked below.
  for (auto& reader : readers) reader.join();
  EXPECT_EQ(bad.load(), 0);
  // Creation leaves the generation at 0 and each of the two set calls adds one.
  EXPECT_EQ(router->generation(), 2u);
  const ModelPair now = router->current();
  EXPECT_EQ(now.fast, second);
  EXPECT_EQ(now.strong, third);
}

TEST(LaneResolveModel, BindsBothClientsOnceWhenTheyAreOne) {
  auto one = std::make_shared<StubClient>("ollama:q");
  auto clients = lane_resolve_model({one, one}, "chat/c1");
  ASSERT_TRUE(clients);
  // Both roles hold the same client, so a second bind would be wasted and could split the pair.
  EXPECT_EQ(one->binds.load(), 1);
  EXPECT_EQ(clients->fast, clients->strong);
  EXPECT_EQ(stub(clients->strong)->bound_to(), "chat/c1");

  // The clients differ now, so the strong one is bound separately. Its failure is returned even
  // though the fast one bound without error.
  auto failing = std::make_shared<StubClient>("ollama:q", StubClient::Bind::fail);
  auto refused = lane_resolve_model({one, failing}, "chat/c1");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().full_text(), "stub error: cannot bind chat/c1");
}

}  // namespace
}  // namespace qiv::runtime
