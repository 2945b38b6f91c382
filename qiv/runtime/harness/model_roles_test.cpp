/*
 * Checks which provider and model name reach the maker for given environment variables, and that a
 * failed build surfaces as the error. The table test swaps in a map for the environment and a
 * maker that records its arguments and returns a mock client; the error test goes through the real
 * factory.
 */
#include "qiv/runtime/harness/model_roles.hpp"

#include <gtest/gtest.h>

#include "qiv/model/mock.hpp"

namespace qiv::runtime::harness {
namespace {

struct Asked {
  std::string provider;
  std::optional<std::string> model;
  friend bool operator==(const Asked&, const Asked&) = default;
};

TEST(ModelForRole, VariablesOfTheRole) {
  struct Case {
    std::string_view label;
    model::MapEnvironment env;
    std::string_view role;
    std::optional<Asked> asked;  // none: no model of its own, nothing built
  };
  // The unsuffixed QIV_MODEL gives a role nothing, as the first row shows. In the second,
  // QIV_MODEL_FAST alone triggers a build and the provider comes from QIV_PROVIDER, giving openai
  // and small.
  const std::vector<Case> cases{
      {"neither set", {{"QIV_PROVIDER", "openai"}, {"QIV_MODEL", "m"}}, "FAST", std::nullopt},
      {"only the model, fallback provider", {{"QIV_PROVIDER", "openai"}, {"QIV_MODEL_FAST", "small"}}, "FAST",
       Asked{"openai", "small"}},
      {"only the model, default provider", {{"QIV_MODEL_FAST", "small"}}, "FAST", Asked{"ollama", "small"}},
      {"only the provider", {{"QIV_PROVIDER_STRONG", "anthropic"}}, "STRONG", Asked{"anthropic", std::nullopt}},
      {"an empty provider counts as set", {{"QIV_PROVIDER_FAST", ""}, {"QIV_PROVIDER", "openai"}}, "FAST",
       Asked{"", std::nullopt}},
      {"the role's case is kept", {{"QIV_MODEL_FAST", "small"}}, "fast", std::nullopt},
      {"lower-case variables for a lower-case role", {{"QIV_MODEL_fast", "tiny"}}, "fast", Asked{"ollama", "tiny"}},
      {"not valid UTF-8 counts as unset", {{"QIV_MODEL_FAST", "\xff"}}, "FAST", std::nullopt},
  };
  for (const Case& c : cases) {
    // Fresh for each case and filled only when the maker runs, so an empty value afterwards proves
    // that nothing was built.
    std::optional<Asked> asked;
    const ClientMaker make = [&](std::string_view provider, const std::optional<std::string>& m) -> model::ClientResult {
      asked = Asked{std::string(provider), m};
      return std::make_unique<model::MockClient>(model::MockSetup{});
    };
    auto client = model_for_role(c.role, c.env, make);
    // Must stop the test on failure, because the checks below dereference client. The outer result
    // holds in all the cases; whether a client was built is told by the inner optional.
    ASSERT_TRUE(client) << c.label;
    EXPECT_EQ(asked, c.asked) << c.label;
    EXPECT_EQ(client->has_value(), c.asked.has_value()) << c.label;
  }
}

TEST(ModelForRole, TheMakersErrorIsPassedOn) {
  const model::MapEnvironment env{{"QIV_PROVIDER_FAST", "nowhere"}};
  auto client = model_for_role("FAST", env, [](std::string_view p, const std::optional<std::string>& m) {
    return model::model_client_create(p, m);
  });
  ASSERT_FALSE(client);
  EXPECT_EQ(client.error().provider, "nowhere");
}

}  // namespace
}  // namespace qiv::runtime::harness
