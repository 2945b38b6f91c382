// The rule sets of a task's turn: bound sets, then the owner's group sets.
#include "qiv/orchestrate/execution/turn_rule_sets.hpp"

#include <gtest/gtest.h>

#include "qiv/orchestrate/execution/execution_test_support.hpp"
#include "qiv/store/records.hpp"

namespace qiv::orchestrate {
namespace {

using namespace testing;  // the fixtures of the orchestrator's tests

// Task "t1" and project "p1" both bind "style", and agent "a" is in three groups, of which "gamma"
// has no stored set. The tests read the outcome as "name@version" labels.
class TurnRuleSets : public ExecFixture {
 protected:
  void SetUp() override {
    ExecFixture::SetUp();
    orch_ = open_exec();
    auto agent = agent_of("a");
    agent.spec.groups = {"alpha", "beta", "gamma"};
    add_agent(*orch_, agent);
    save("style", 1);
    save("style", 2);
    save("group-alpha", 1);
    // Version 2 is missing on purpose of the lookup: the newest stored version, 3, is what the
    // group must yield.
    save("group-alpha", 3);
    save("group-beta", 1);
    ASSERT_TRUE(store_put_rule_binding(*store_, RuleBinding{"style", 2, TaskRuleScope{"t1"}}));
    ASSERT_TRUE(store_put_rule_binding(*store_, RuleBinding{"style", std::nullopt, ProjectRuleScope{"p1"}}));
  }
  void save(const std::string& name, std::uint32_t version) {
    RuleSet set;
    set.name = name;
    set.version = version;
    ASSERT_TRUE(store::store_record_put(*store_, kRuleSetKind, rule_set_record_id(name, version), name,
                                        set.write_json()));
  }
  // Writes over the record with the same id. A number where the name belongs makes the set
  // unreadable while its row still exists.
  void break_set(const std::string& name, std::uint32_t version) {
    ASSERT_TRUE(store::store_record_put(*store_, kRuleSetKind, rule_set_record_id(name, version), name,
                                        Json::object({{"name", 7}})));
  }
  // The task is always "t1", the one SetUp binds "style" to, so only the owner's groups vary
  // between calls.
  std::vector<std::string> labels(const std::string& owner) {
    std::vector<std::string> out;
    for (const auto& set : task_turn_rule_sets(*orch_, task_of("t1", owner))) {
      out.push_back(set.name + "@" + std::to_string(set.version));
    }
    return out;
  }
  std::shared_ptr<Orchestrator> orch_;
};

TEST_F(TurnRuleSets, GroupSetsComeAfterTheBoundOnes) {
  EXPECT_EQ(labels("a"), (std::vector<std::string>{"style@2", "group-alpha@3", "group-beta@1"}));
  EXPECT_EQ(labels("stranger"), std::vector<std::string>{"style@2"});  // no owner, no groups
}

TEST_F(TurnRuleSets, UnreadableSetsAreWarnedAboutAndLeftOut) {
  // The capture has to exist before `labels` runs, or the warnings would be missed.
  LogCapture log;
  break_set("style", 2);
  break_set("group-beta", 1);
  // The two passes fail separately: losing the bound "style" does not stop the groups, and losing
  // "group-beta" does not cost "group-alpha".
  EXPECT_EQ(labels("a"), std::vector<std::string>{"group-alpha@3"});
  const auto text = log.text();
  EXPECT_NE(text.find("could not read rule sets: "), std::string::npos) << text;
  EXPECT_NE(text.find("could not read group rules: "), std::string::npos) << text;
}

}  // namespace
}  // namespace qiv::orchestrate
