#include "qiv/runtime/harness/action_lookup.hpp"

#include <gtest/gtest.h>

#include "qiv/runtime/harness/harness_test_support.hpp"

namespace qiv::runtime::harness {
namespace {

using testing::descriptor;
using testing::StubAdapter;

TEST(ActionLookup, ExactNamesOnlyAndTheFirstAdapterWins) {
  testing::StoreFixture fx;
  fx.engine->register_adapter(std::make_shared<StubAdapter>(
      "role", std::vector<ActionDescriptor>{descriptor("role.set", RiskTier::mutate, "first")}));
  fx.engine->register_adapter(std::make_shared<StubAdapter>(
      "role", std::vector<ActionDescriptor>{descriptor("role.set", RiskTier::read, "second")}));
  auto found = find_action(*fx.engine, "p", "role.set");
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->summary, "first");
  for (const char* name : {"role", "Role.set", " role.set", "role.set ", ""}) {
    EXPECT_FALSE(find_action(*fx.engine, "p", name).has_value()) << name;
  }
}

TEST(ActionLookup, ApprovalClassFromTheGrantKey) {
  auto d = descriptor("process.start", RiskTier::mutate);
  d.grant = GrantKey{"process.start", {"command", "folder"}, false};
  struct Case {
    const char* input;
    std::string want;
  };
  const Case cases[] = {
      {R"({"command":"npm  run   dev  "})", "process.start:npm run dev@"},
      {R"({"folder":"web"})", "process.start:@web"},
      {R"({"command":"a\tb\nc"})", "process.start:a b c@"},
      {R"({"command":"   "})", "process.start"},
      {R"({"command":5,"folder":true})", "process.start:5@true"},
      {R"({"command":null})", "process.start"},
      {R"({})", "process.start"},
      {R"([1])", "process.start"},
      {R"("text")", "process.start"},
  };
  for (const auto& c : cases) EXPECT_EQ(call_approval_class(d, *parse_json(c.input)), c.want) << c.input;

  d.grant = GrantKey{"computer", {}, false};
  EXPECT_EQ(call_approval_class(d, Json("anything")), "computer");
  d.grant = GrantKey{"g", {"x"}, true};
  EXPECT_EQ(call_approval_class(d, *parse_json(R"({"x":["A","B"]})")), R"(g:["a","b"])");
  EXPECT_EQ(call_approval_class(d, *parse_json(R"({"x":"  \u00C9T\u00C9  "})")), "g:\u00E9t\u00E9");
  d.grant->fold_case = false;
  EXPECT_EQ(call_approval_class(d, *parse_json(R"({"x":["A","B"]})")), R"(g:["A","B"])");
  d.grant.reset();
  EXPECT_EQ(call_approval_class(d, Json::object()), "process.start");
}

}  // namespace
}  // namespace qiv::runtime::harness
