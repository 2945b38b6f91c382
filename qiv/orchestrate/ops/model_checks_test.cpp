// A model spec checked against the configuration and the back ends' rows.
#include <gtest/gtest.h>

#include "qiv/orchestrate/ops/model_checks.hpp"

namespace qiv::orchestrate {
namespace {

class InjectedRows : public ModelBackendRows {
 public:
  explicit InjectedRows(std::vector<ModelBackendRow> rows) : rows_(std::move(rows)) {}
  std::vector<ModelBackendRow> rows() override {
    ++reads;
    return rows_;
  }
  int reads = 0;

 private:
  std::vector<ModelBackendRow> rows_;
};

TEST(ModelSpecCheck, ASpecIsAvailableOnlyWhereAReadyBackEndOffersIt) {
  auto rows = std::make_shared<InjectedRows>(std::vector<ModelBackendRow>{
      {"anthropic", true, {"claude-5", "x:y"}, {{"claude-5", {"low", "high"}}, {"x:y", {"a@b"}}}},
      {"openai", false, {"gpt-5"}, {}},
      {"other", true, {"m"}, {{"m", {"low"}}}},
      {"other", true, {"m"}, {{"m", {"high"}}}},
  });
  ModelSpecCheck check({"gpt-5", "mock:m"}, rows);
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
    auto checked = check.check_spec(c.spec);
    EXPECT_EQ(checked.has_value(), c.available) << c.spec;
    if (!checked) {
      EXPECT_EQ(checked.error().full_text(), kModelUnavailable);
    }
  }
  const int reads = rows->reads;
  ASSERT_TRUE(check.check_spec("mock:m"));
  EXPECT_EQ(rows->reads, reads) << "a configured spec needs no rows";
  EXPECT_FALSE(ModelSpecCheck({}, nullptr).check_spec("anthropic:claude-5"));
}

}  // namespace
}  // namespace qiv::orchestrate
