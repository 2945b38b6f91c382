// Rule bindings and rule sets in a real store: where a binding is kept, how a
// scope's bindings are read back, how rule sets load by version, and which
// rule sets a run's scopes resolve to.
#include "qiv/orchestrate/records/rule_bindings.hpp"

#include <gtest/gtest.h>

#include "qiv/orchestrate/records/record_test_support.hpp"
#include "qiv/store/records.hpp"
#include "qiv/store/test_support.hpp"
#include "qiv/testing/temp_dir.hpp"

namespace qiv::orchestrate {
namespace {

using testing::json;

// The description repeats the version ("v3" for 3), so a test can tell from the loaded content,
// not just the version field, which record came back.
RuleSet rule_set(std::string name, std::uint32_t version) {
  RuleSet set;
  set.name = std::move(name);
  set.version = version;
  set.description = "v" + std::to_string(version);
  set.rules = {Rule{"r1", "Be brief", {}, false}};
  return set;
}

// "style@2" for each set loaded, in order.
std::vector<std::string> labels(const std::vector<RuleSet>& sets) {
  std::vector<std::string> out;
  for (const auto& set : sets) out.push_back(set.name + "@" + std::to_string(set.version));
  return out;
}

// These spellings are stored as record ids and scopes, so changing one would leave rows written
// under the earlier spelling unfound.
TEST(RuleScopeKey, SpellingColonAndId) {
  EXPECT_EQ(rule_scope_key(ProjectRuleScope{"p1"}), "project:p1");
  EXPECT_EQ(rule_scope_key(AgentRuleScope{"a1"}), "agent:a1");
  EXPECT_EQ(rule_scope_key(TaskRuleScope{"t-9"}), "task:t-9");
  EXPECT_EQ(rule_binding_id(RuleBinding{"style", 2, AgentRuleScope{"a1"}}), "agent:a1|style");
  EXPECT_EQ(rule_set_record_id("style", 3), "style@3");
}

// Two of the four values read: the first has no version and comes out unpinned, the last is the
// array form with version 1 and its scope as a pair. The numeric ruleset and the null drop out
// without disturbing the order of the others.
TEST(RuleBindingRecords, ValuesThatDoNotReadAreSkipped) {
  const std::vector<Json> values = {json(R"({"ruleset":"style","scope":{"scope":"agent","id":"a1"}})"),
                                    json(R"({"ruleset":5,"scope":{"scope":"agent","id":"a1"}})"), json("null"),
                                    json(R"(["tone",1,["agent","a1"]])")};
  const auto bindings = rule_bindings_from_records(values);
  ASSERT_EQ(bindings.size(), 2u);
  EXPECT_EQ(bindings[0].ruleset, "style");
  EXPECT_FALSE(bindings[0].version);
  EXPECT_EQ(bindings[1].ruleset, "tone");
  EXPECT_EQ(bindings[1].version, 1u);
}

// Gives each test a store in a temporary directory. bind and save write through the store's
// functions, while raw opens the database file directly, to look at rows or plant ones the writers
// would not produce. tmp_ is declared before store_, so it is destroyed after it and outlives this
// handle to the store.
class RuleStore : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = store::store_open(tmp_ / "store");
    // A fatal failure in SetUp makes gtest skip the test body, so no test dereferences an unset
    // store_.
    ASSERT_TRUE(opened) << opened.error().message;
    store_ = *opened;
  }

  void bind(std::string ruleset, std::optional<std::uint32_t> version, RuleScope scope) {
    auto put = store_put_rule_binding(*store_, RuleBinding{std::move(ruleset), version, std::move(scope)});
    ASSERT_TRUE(put) << put.error().full_text();
  }

  void save(const RuleSet& set) {
    // Id and scope match what the loaders look up: the id serves a pinned version, the name as
    // scope serves the listing for the newest one.
    auto put = store::store_record_put(*store_, kRuleSetKind, rule_set_record_id(set.name, set.version), set.name,
                                       set.write_json());
    ASSERT_TRUE(put) << put.error().full_text();
  }

  std::vector<std::string> run_labels(std::string_view task, std::string_view agent, std::string_view project) {
    const auto scopes = task_rule_scopes(task, agent, project);
    auto sets = ruleset_load_for_run(*store_, scopes);
    // gtest's ASSERT macros return without a value and so cannot stand in a function that has a
    // result. On failure the empty list goes back to the caller's comparison instead.
    EXPECT_TRUE(sets) << sets.error().full_text();
    return sets ? labels(*sets) : std::vector<std::string>{};
  }

  store::testing::RawDb raw() { return store::testing::RawDb(tmp_ / "store/meta.db"); }

  qiv::testing::TempDir tmp_;
  std::shared_ptr<store::Store> store_;
};

TEST_F(RuleStore, ABindingIsKeptUnderItsScopeAndASecondOneReplacesIt) {
  bind("style", std::nullopt, AgentRuleScope{"a1"});
  bind("style", 2, AgentRuleScope{"a1"});
  // The row's columns are joined by "|", which the id contains as well: "agent:a1|style" is the
  // id, the next "agent:a1" the scope, the rest the JSON. One row with version 2 shows that the
  // second bind replaced the first.
  EXPECT_EQ(raw().rows("SELECT id, scope, json FROM records WHERE kind='rule_binding'"),
            std::vector<std::string>{
                R"(agent:a1|style|agent:a1|{"ruleset":"style","version":2,"scope":{"scope":"agent","id":"a1"}})"});

  auto bindings = rule_bindings_of_scope(*store_, AgentRuleScope{"a1"});
  ASSERT_TRUE(bindings) << bindings.error().full_text();
  ASSERT_EQ(bindings->size(), 1u);
  EXPECT_EQ((*bindings)[0].version, 2u);
}

TEST_F(RuleStore, AScopesBindingsInWriteOrderWithAnUnreadableOneSkipped) {
  bind("style", std::nullopt, ProjectRuleScope{"p1"});
  // Planted directly because the JSON lacks the required scope, which a written binding has. The
  // row's scope column is still "project:p1", so the listing finds it and the reader has to skip
  // it.
  raw().exec(R"(INSERT INTO records(kind,id,scope,updated_at,json) VALUES)"
             R"(('rule_binding','project:p1|broken','project:p1','2000-01-01T00:00:00Z','{"ruleset":"broken"}'))");
  bind("tone", 1, ProjectRuleScope{"p1"});
  bind("other", 1, ProjectRuleScope{"p2"});
  bind("agent-only", 1, AgentRuleScope{"p1"});  // same id text, another kind of scope

  auto bindings = rule_bindings_of_scope(*store_, ProjectRuleScope{"p1"});
  ASSERT_TRUE(bindings) << bindings.error().full_text();
  ASSERT_EQ(bindings->size(), 2u);
  EXPECT_EQ((*bindings)[0].ruleset, "style");
  EXPECT_EQ((*bindings)[1].ruleset, "tone");
}

TEST_F(RuleStore, ARuleSetLoadsAtItsVersionOrItsNewest) {
  // Saved in the order 1, 3, 2, so taking the last one written would give 2; only comparing
  // versions gives 3.
  save(rule_set("style", 1));
  save(rule_set("style", 3));
  save(rule_set("style", 2));
  save(rule_set("styles", 9));  // another name that starts alike

  struct Case {
    const char* name;
    std::optional<std::uint32_t> version;
    // None where the load succeeds but finds no such set, as for style at 4 when the versions stop
    // at 3.
    std::optional<std::string> loaded;
  };
  const Case cases[] = {
      {"style", std::nullopt, "style@3"}, {"style", 2, "style@2"},      {"style", 4, std::nullopt},
      {"gone", std::nullopt, std::nullopt}, {"gone", 1, std::nullopt},
  };
  for (const auto& c : cases) {
    auto set = store_load_rule_set(*store_, c.name, c.version);
    ASSERT_TRUE(set) << set.error().full_text();
    EXPECT_EQ(*set ? std::optional(labels({**set})[0]) : std::nullopt, c.loaded)
        << c.name << "@" << c.version.value_or(0);
  }
  auto latest = store_load_latest_rule_set(*store_, "style");
  ASSERT_TRUE(latest && *latest);
  EXPECT_EQ((*latest)->description, "v3");
}

TEST_F(RuleStore, AStoredRuleSetThatDoesNotReadIsAJsonError) {
  save(rule_set("style", 1));
  // This version 2 has no `rules`. The pinned load meets it directly, the unpinned one because it
  // reads every version before choosing, so the readable version 1 does not rescue it.
  raw().exec(R"(INSERT INTO records(kind,id,scope,updated_at,json) VALUES)"
             R"(('ruleset','style@2','style','2000-01-01T00:00:00Z','{"name":"style","version":2}'))");
  for (const auto version : {std::optional<std::uint32_t>{}, std::optional<std::uint32_t>{2}}) {
    auto set = store_load_rule_set(*store_, "style", version);
    ASSERT_FALSE(set);
    EXPECT_EQ(set.error().kind, OrchErrorKind::Json);
    EXPECT_EQ(set.error().message, "missing field `rules`");
  }
}

// For t1 the walk meets style in the task's scope and tone in the agent's, so of the project's
// three bindings only house is new. For t2 the first two scopes are empty and the project decides
// all three names.
TEST_F(RuleStore, ARunTakesTheFirstBindingOfEachSetInTaskAgentProjectOrder) {
  for (std::uint32_t v = 1; v <= 3; ++v) save(rule_set("style", v));
  save(rule_set("tone", 1));
  save(rule_set("tone", 2));
  save(rule_set("house", 1));
  bind("style", 2, TaskRuleScope{"t1"});
  bind("style", std::nullopt, ProjectRuleScope{"p1"});
  bind("tone", 1, AgentRuleScope{"a1"});
  bind("tone", std::nullopt, ProjectRuleScope{"p1"});
  bind("house", std::nullopt, ProjectRuleScope{"p1"});

  // The task's pinned style beats the project's; the agent's tone the project's.
  EXPECT_EQ(run_labels("t1", "a1", "p1"), (std::vector<std::string>{"style@2", "tone@1", "house@1"}));
  // Another task of another agent gets the project's bindings, at the newest versions.
  EXPECT_EQ(run_labels("t2", "a2", "p1"), (std::vector<std::string>{"style@3", "tone@2", "house@1"}));
}

// The task's bindings settle both style, pinned to an absent version, and gone, which was never
// saved. The project's unpinned style would have loaded style@1 but comes too late, so tone alone
// remains.
TEST_F(RuleStore, AMissingSetIsPassedOverWhileItsNameStillHidesLaterScopes) {
  save(rule_set("style", 1));
  save(rule_set("tone", 1));
  bind("style", 7, TaskRuleScope{"t1"});  // no version 7
  bind("gone", std::nullopt, TaskRuleScope{"t1"});
  bind("style", std::nullopt, ProjectRuleScope{"p1"});
  bind("gone", std::nullopt, AgentRuleScope{"a1"});
  bind("tone", std::nullopt, AgentRuleScope{"a1"});

  EXPECT_EQ(run_labels("t1", "a1", "p1"), std::vector<std::string>{"tone@1"});
}

// style loads first, from the task's scope, yet the call gives back only the error: sets gathered
// before a failure are not returned.
TEST_F(RuleStore, TheFirstFailureFailsTheWholeRun) {
  save(rule_set("style", 1));
  bind("style", std::nullopt, TaskRuleScope{"t1"});
  bind("tone", std::nullopt, ProjectRuleScope{"p1"});
  // This text is not JSON at all, so the failure comes from the store's listing and has kind
  // Store; a row that parses but lacks a field gives kind Json instead.
  raw().exec(R"(INSERT INTO records(kind,id,scope,updated_at,json) VALUES)"
             R"(('ruleset','tone@1','tone','2000-01-01T00:00:00Z','{not json'))");

  const auto scopes = task_rule_scopes("t1", "a1", "p1");
  auto sets = ruleset_load_for_run(*store_, scopes);
  ASSERT_FALSE(sets);
  EXPECT_EQ(sets.error().kind, OrchErrorKind::Store);
}

}  // namespace
}  // namespace qiv::orchestrate
