/*
 * Registers two adapters that offer the same action and checks which descriptor the lookup
 * returns, then that near misses of the name find nothing.
 */
#include "qiv/runtime/harness/action_lookup.hpp"

#include <gtest/gtest.h>

#include "qiv/runtime/harness/harness_test_support.hpp"
#include "qiv/testing/expected.hpp"

namespace qiv::runtime::harness {
namespace {

using testing::descriptor;
using testing::StubAdapter;

TEST(ActionLookup, ExactNamesOnlyAndTheFirstAdapterWins) {
  testing::StoreFixture fx;
  EXPECT_THAT(fx.engine->try_register_adapter(std::make_shared<StubAdapter>(
      "role", std::vector<ActionDescriptor>{descriptor("role.set", RiskTier::mutate, "first")})), qiv::testing::HasValue());
  EXPECT_THAT(fx.engine->try_register_adapter(std::make_shared<StubAdapter>(
      "role", std::vector<ActionDescriptor>{descriptor("role.set", RiskTier::read, "second")})), qiv::testing::HasValue());
  // The two descriptors differ in risk and summary, so "first" shows that registration order
  // decides.
  auto found = find_action(*fx.engine, "p", "role.set");
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->summary, "first");
  // Namespace alone, other case, a blank on either side, and the empty name.
  for (const char* name : {"role", "Role.set", " role.set", "role.set ", ""}) {
    EXPECT_FALSE(find_action(*fx.engine, "p", name).has_value()) << name;
  }
}

}  // namespace
}  // namespace qiv::runtime::harness
