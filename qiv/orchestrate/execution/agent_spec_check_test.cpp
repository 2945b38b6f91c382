// The checks of an agent as asked for.
#include "qiv/orchestrate/execution/agent_spec_check.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "qiv/orchestrate/execution/execution_test_support.hpp"

namespace qiv::orchestrate {
namespace {

// Repeats a whole string, since the `std::string(n, c)` constructor can repeat only a single byte
// and the multi-byte characters below need more.
std::string repeat(std::string_view piece, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += piece;
  return out;
}

TEST(AgentSpecCheck, LimitsNamesAndProfiles) {
  const std::vector<std::string> profiles{"coordinator"};
  const std::string metadata = "display metadata is too long";
  struct Case {
    std::function<void(AgentSpec&)> shape;
    std::string error;  // empty: accepted
  };
  // Each length limit is tried at its last accepted and first refused size, with multi-byte
  // characters so that counting bytes would fail: 500 three-byte characters are 1500 bytes and
  // must still pass. The case with both `standing` and `title` too long pins the order, as the
  // metadata message has to win.
  const Case cases[] = {
      {[](AgentSpec& s) { s.name = std::string(64, 'a'); }, ""},
      {[](AgentSpec& s) { s.name = std::string(65, 'a'); },
       "`" + std::string(65, 'a') + "` is not a valid agent name (letters, digits, - _ .)"},
      {[](AgentSpec& s) { s.name = ""; }, "`` is not a valid agent name (letters, digits, - _ .)"},
      {[](AgentSpec& s) { s.name = "a.b-c_D1"; }, ""},
      {[](AgentSpec& s) { s.name = "a b"; }, "`a b` is not a valid agent name (letters, digits, - _ .)"},
      {[](AgentSpec& s) { s.name = "a/b"; }, "`a/b` is not a valid agent name (letters, digits, - _ .)"},
      {[](AgentSpec& s) { s.name = "é"; }, "`é` is not a valid agent name (letters, digits, - _ .)"},
      {[](AgentSpec& s) { s.title = repeat("é", 120); }, ""},
      {[](AgentSpec& s) { s.title = repeat("é", 121); }, metadata},
      {[](AgentSpec& s) { s.description = repeat("日", 500); }, ""},
      {[](AgentSpec& s) { s.description = repeat("日", 501); }, metadata},
      {[](AgentSpec& s) { s.look = repeat("🙂", 64); }, ""},
      {[](AgentSpec& s) { s.look = repeat("🙂", 65); }, metadata},
      {[](AgentSpec& s) { s.standing = repeat("ß", 4000); }, ""},
      {[](AgentSpec& s) { s.standing = repeat("ß", 4001); }, "the standing role is too long"},
      {[](AgentSpec& s) { s.standing = repeat("ß", 4001), s.title = std::string(121, 't'); }, metadata},
      {[](AgentSpec& s) { s.profile_name = "coordinator"; }, ""},
      {[](AgentSpec& s) { s.profile_name = "x"; }, "no profile `x` (offered: coordinator)"},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    // Every case starts from a fresh spec with a valid name, so only what its `shape` sets can
    // cause a refusal.
    AgentSpec spec;
    spec.name = "agent";
    cases[i].shape(spec);
    auto checked = agent_spec_check(spec, profiles);
    if (cases[i].error.empty()) {
      // The streamed message is evaluated only when the expectation fails, so `error()` is not
      // read on an accepted spec.
      EXPECT_TRUE(checked) << i << ": " << checked.error().message;
    } else {
      // Must be an ASSERT: reading `error()` on an accepted spec in the next line would be
      // undefined.
      ASSERT_FALSE(checked) << i;
      EXPECT_EQ(checked.error().message, cases[i].error) << i;
    }
  }
  AgentSpec spec;
  spec.name = "agent";
  spec.profile_name = "x";
  // An empty profile list refuses any named profile, and the message says `none` instead of
  // leaving the brackets empty.
  EXPECT_EQ(agent_spec_check(spec, {}).error().message, "no profile `x` (offered: none)");
}

class AgentProfiles : public testing::OrchFixture {};

// The configuration lists its own `coordinator` first. After opening it stands last, with the
// built-in description in place of "mine" but the configured settings kept; a size of 2 proves
// that it was merged, not added twice.
TEST_F(AgentProfiles, TheBuiltInCoordinatorComesLastOnce) {
  auto c = config();
  const AgentSettings settings{"Coordinate.", std::vector<std::string>{"files.*"}};
  c.profiles = {AgentProfile{"coordinator", "mine", settings}, AgentProfile{"writer", "writes", {}}};
  auto orch = Orchestrator::open(std::move(c));
  ASSERT_TRUE(orch);
  const auto& profiles = (*orch)->profiles();
  ASSERT_EQ(profiles.size(), 2u);
  EXPECT_EQ(profiles[0].name, "writer");
  EXPECT_EQ(profiles[1].name, "coordinator");
  EXPECT_EQ(profiles[1].description, kCoordinatorDescription);
  EXPECT_EQ(profiles[1].settings, settings) << "the runtime's settings are the built-in profile's";
}

}  // namespace
}  // namespace qiv::orchestrate
