// A model spec checked against the configuration and the back ends' rows,
// and the capacities of the runtime's model source.
#include <gtest/gtest.h>

#include <future>

#include "qiv/model/lanes/lane_test_support.hpp"
#include "qiv/orchestrate/execution/lane_model_source.hpp"
#include "qiv/orchestrate/models/model_checks.hpp"

namespace qiv::orchestrate {
namespace {

// Hands out the same rows on each call and counts the calls, so a test can tell whether a check
// went to the back ends or was settled before that.
class InjectedRows : public ModelBackendRows {
 public:
  explicit InjectedRows(std::vector<model::Backend> rows) : rows_(std::move(rows)) {}
  std::vector<model::Backend> rows(std::stop_token) override {
    ++reads;
    return rows_;
  }
  std::atomic<int> reads = 0;

 private:
  std::vector<model::Backend> rows_;
};

model::Backend row(std::string provider, bool ready, std::vector<std::string> models,
                   std::vector<model::ModelOption> options) {
  model::Backend b;
  b.provider = std::move(provider);
  b.ready = ready;
  b.models = std::move(models);
  b.model_options = std::move(options);
  return b;
}

// The check reads only the id and the efforts, so the other fields are left empty.
model::ModelOption option(std::string id, std::vector<std::string> efforts) {
  return model::ModelOption{std::move(id), "", std::move(efforts), std::nullopt};
}

TEST(ModelSpecCheck, ASpecIsAvailableOnlyWhereAReadyBackEndOffersIt) {
  // The provider "other" has two rows for one model with different efforts, so a search that
  // stopped at the first matching provider would miss "other:m@high". The names "x:y" and "a@b"
  // contain the separators themselves.
  auto rows = std::make_shared<InjectedRows>(std::vector<model::Backend>{
      row("anthropic", true, {"claude-5", "x:y"}, {option("claude-5", {"low", "high"}), option("x:y", {"a@b"})}),
      row("openai", false, {"gpt-5"}, {}),
      row("other", true, {"m"}, {option("m", {"low"})}),
      row("other", true, {"m"}, {option("m", {"high"})}),
  });
  const ConfiguredSpecs configured{"gpt-5", "mock:m"};
  // Traced for "anthropic:x:y@a@b": the first colon leaves "x:y@a@b", whose first at sign gives
  // the model "x:y" and the effort "a@b". For "anthropic:" the model is empty, and no row lists an
  // empty one.
  const struct {
    const char* spec;
    bool available;
  } cases[] = {
      {"anthropic:claude-5", true},
      {"anthropic:claude-5@high", true},
      {"anthropic:claude-5@max", false},
      {"gpt-5", true},  // listed by the configuration
      {"claude-5", false},
      {"openai:gpt-5", false},  // its back end is not ready
      {"OpenAI:gpt-5", false},
      {"Anthropic:claude-5", false},
      {"anthropic:x:y", true},  // the model keeps the second colon
      {"anthropic:x:y@a@b", true},  // the effort keeps the second at sign
      {"other:m@high", true},  // the second row of the provider offers it
      {"anthropic:", false},
  };
  for (const auto& c : cases) {
    auto checked = model_spec_check(configured, rows.get(), c.spec);
    EXPECT_EQ(checked.has_value(), c.available) << c.spec;
    if (!checked) {
      EXPECT_EQ(checked.error().full_text(), kModelUnavailable);
    }
  }
  // Taken after the loop, so that the comparison below covers just the one call for a configured
  // spec.
  const int reads = rows->reads;
  ASSERT_TRUE(model_spec_check(configured, rows.get(), "mock:m"));
  EXPECT_EQ(rows->reads, reads) << "a configured spec needs no rows";
  // With nothing configured and no source of rows, the spec is refused and the null pointer is not
  // followed.
  EXPECT_FALSE(model_spec_check({}, nullptr, "anthropic:claude-5"));
}

class RuntimeModelSource : public ::testing::Test {
 protected:
  // Each call replaces table_, so a test that compares with the table must do so after making its
  // source. The keys of accounts are specs, and they count as configured alongside "mock:default".
  std::shared_ptr<LaneModelSource> source(std::map<std::string, model::CapacityConfig> accounts = {}) {
    auto vendors = std::make_shared<model::lanes_test::FakeVendors>();
    vendors->backends["claude"] = std::make_shared<model::lanes_test::FakeBackend>();
    table_ = model::lanes_test::make_table(clock_, std::make_shared<model::MemoryLaneStore>(), {}, {}, vendors);
    return std::make_shared<LaneModelSource>(table_, "mock:default", std::move(accounts));
  }
  // Null means the client carries no limiter. Tests assert a limiter before comparing it, since
  // two nulls would be equal.
  static model::SharedLimiter limiter_of(const model::SharedClient& client) {
    auto limited = std::dynamic_pointer_cast<const model::LimitedClient>(client);
    return limited ? limited->limiter() : nullptr;
  }

  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
  model::SharedLaneTable table_;
};

TEST_F(RuntimeModelSource, TheConfiguredSpecsPassAndOthersAreAskedOfTheBackEnds) {
  auto models = source({{"acct:big", model::CapacityConfig{3, 0, 0}}});
  EXPECT_TRUE(models->check_spec("mock:default", {}));
  EXPECT_TRUE(models->check_spec("acct:big", {}));
  EXPECT_FALSE(models->check_spec("p:m", {})) << "no rows to read";
  auto rows = std::make_shared<InjectedRows>(std::vector<model::Backend>{row("p", true, {"m"}, {})});
  // Attaching the rows changes the answer for "p:m" on a source already in use. The row lists no
  // model options, which is enough for a spec without an effort.
  models->read_backends(rows);
  EXPECT_TRUE(models->check_spec("p:m", {}));
  EXPECT_TRUE(models->check_spec("p:m", {}));
  EXPECT_EQ(rows->reads, 2) << "the rows are read anew on every check";
}

TEST_F(RuntimeModelSource, OneCapacityPerSpecSharedByItsClientsAndListedInKeyOrder) {
  auto models = source({{"ollama:big", model::CapacityConfig{3, 0, 0}}});
  // One client is used under several specs, so limiters that differ below show that the capacity
  // belongs to the spec and not to the client.
  model::SharedClient client = std::make_shared<model::OneShotClient>(std::make_shared<model::lanes_test::FakeBackend>());
  // Two pairings made at once for one new spec share one capacity.
  auto first = std::async(std::launch::async, [&] { return models->capacity_for(client, "ollama:big"); });
  auto second = std::async(std::launch::async, [&] { return models->capacity_for(client, "ollama:big"); });
  auto a = limiter_of(first.get());
  auto b = limiter_of(second.get());
  ASSERT_TRUE(a);
  EXPECT_EQ(a, b);
  EXPECT_EQ(a->config().limit, 3u) << "the account capacity of the configuration";
  auto small = limiter_of(models->capacity_for(client, "ollama:small"));
  ASSERT_TRUE(small);
  // The two specs share a provider but not a limiter; the unconfigured one falls back to the
  // provider's usual capacity.
  EXPECT_NE(small, a);
  EXPECT_EQ(small->config(), model::provider_capacity("ollama"));
  // A spec the table serves takes its account's group.
  auto served = limiter_of(models->capacity_for(client, "claude:opus"));
  EXPECT_EQ(served, table_->lane_group("claude")->limiter);
  // Only the entry this creates matters. It is made last and must be listed first, which tells key
  // order from order of creation.
  models->capacity_for(client, "a:first");

  std::vector<std::string> keys;
  for (const auto& status : models->capacities()) keys.push_back(status.key);
  // The spec served by the table appears under its account key "claude" and not as "claude:opus".
  EXPECT_EQ(keys, (std::vector<std::string>{"a:first", "claude", "ollama:big", "ollama:small"}));
}

}  // namespace
}  // namespace qiv::orchestrate
