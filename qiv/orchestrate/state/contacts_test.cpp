// Contacts between agents, the names they use for one another and where a
// turn creates agents.
#include <gtest/gtest.h>

#include "qiv/orchestrate/execution/execution_test_support.hpp"
#include "qiv/orchestrate/state/agent_names.hpp"
#include "qiv/orchestrate/state/agents.hpp"
#include "qiv/orchestrate/state/orchestrator_state.hpp"
#include "qiv/orchestrate/state/tasks.hpp"

namespace qiv::orchestrate {
namespace {

using testing::add_agent;
using testing::add_task;
using testing::agent_of;
using testing::ExecFixture;
using testing::task_of;

// Checks how a typed name is matched to an agent, who may contact whom, and which root, limit and
// model a creating turn gets. The name tests call the matching functions directly on candidate
// lists. The Contacts tests build agents and tasks in an orchestrator through add and add_owned,
// then ask its agents() face. Several tests go on to change a seeded record and ask again, so
// their steps depend on the order in which they stand.
TEST(AgentNames, ResolutionAndItsRefusals) {
  const std::vector<AgentCandidate> researcher{{"Researcher", "researcher"}, {"Al", ""}};
  // The blank title of "Al" must not show up as empty brackets, and the message sorts the names:
  // "Al, Bob (Writer)".
  const std::vector<AgentCandidate> titled{{"Bob", "Writer"}, {"Al", "  "}};
  // Two names that differ only in case: "Ana" is found because it matches exactly, while "ana"
  // matches both equally and is refused as ambiguous.
  const std::vector<AgentCandidate> twins{{"Ana", ""}, {"ANA", ""}};
  const std::vector<AgentCandidate> none;
  struct Case {
    std::string asked;
    const std::vector<AgentCandidate>* candidates;
    std::expected<std::string, std::string> expected;
  };
  const Case cases[] = {
      {"  Researcher ", &researcher, "Researcher"},
      {"researcher", &researcher, "Researcher"},
      {"ana", &twins, std::unexpected("`ana` could be ANA, Ana; use one of these names")},
      {"Ana", &twins, "Ana"},
      {"Zed", &titled, std::unexpected("no agent you can reach is called `Zed`. Agents: Al, Bob (Writer)")},
      {"  ", &titled, std::unexpected("no agent you can reach is called ``. Agents: Al, Bob (Writer)")},
      {"x", &none, std::unexpected("there are no other agents you can reach")},
  };
  for (const auto& c : cases) EXPECT_EQ(reachable_agent_resolve(c.asked, *c.candidates), c.expected) << c.asked;
  EXPECT_EQ(candidate_label({"Researcher", "Finds sources"}), "Researcher (Finds sources)");
}

TEST(AgentNames, LooseMatchingOfNames) {
  // Two edits: drop the "f" from "flaw" and add an "n" at the end.
  EXPECT_EQ(edit_distance("flaw", "lawn"), 2u);
  EXPECT_EQ(edit_distance("", "abc"), 3u);
  EXPECT_EQ(edit_distance("\u00e9", "e"), 1u) << "characters, not bytes";
  // The order of words does not count, since the sorted forms of both names are equal.
  EXPECT_EQ(name_distance(NameForm::of("Review Lead"), NameForm::of("lead review")), 0u);
  EXPECT_EQ(name_distance(NameForm::of("planner"), NameForm::of("planer")), 1u);
  // The names are just one edit apart, but they differ in a digit. Numbered agents are different
  // agents, so this is no match at all instead of a near one.
  EXPECT_EQ(name_distance(NameForm::of("agent2"), NameForm::of("agent3")), kNoNameMatch);
  // "---" leaves no letters or digits to compare, so it has no distance to any name.
  EXPECT_EQ(name_distance(NameForm::of("x"), NameForm::of("---")), kNoNameMatch);
  const auto form = NameForm::of("Data-Bot 2");
  EXPECT_EQ(form.tokens, (std::vector<std::string>{"data", "bot", "2"}));
  EXPECT_EQ(form.compact, "databot2");
  // The words are sorted before they are joined: "2", "bot", "data".
  EXPECT_EQ(form.sorted, "2botdata");
  EXPECT_EQ(NameForm::of("\u00c9COLE").compact, "\u00e9cole") << "full Unicode lower-casing";

  using Names = std::vector<std::string>;
  struct Case {
    std::string asked;
    std::vector<AgentCandidate> candidates;
    Names expected;  // one name: found; several: ambiguous; none: no match
  };
  // The rows show how closer kinds of match win. An exact name beats one that differs in case, and
  // a whole word in "Bob Smith" beats "rob", which is one letter away. A missing letter is
  // forgiven in "resarch" but not in the shorter "revew". Titles match as names do, so "data
  // analyst" finds "d7". A name made of signs alone is found only when written exactly.
  const Case cases[] = {
      {" writer ", {{"WRITER", ""}, {"writer", ""}}, {"writer"}},
      {"agent2", {{"agent3", ""}}, {}},
      {"researcer", {{"researcher", ""}, {"writer", ""}}, {"researcher"}},
      {"resarch", {{"research", ""}}, {"research"}},
      {"revew", {{"review", ""}}, {}},
      {"Writer", {{"writer", ""}, {"WRITER", ""}}, {"writer", "WRITER"}},
      {"data analyst", {{"data-analyst", ""}}, {"data-analyst"}},
      {"data analyst", {{"analyst_data", ""}}, {"analyst_data"}},
      {"data analyst", {{"data-analyst", ""}, {"analyst_data", ""}}, {"data-analyst", "analyst_data"}},
      {"data analyst", {{"d7", "Data Analyst"}, {"writer", ""}}, {"d7"}},
      {"data bot", {{"Data-Bot", ""}, {"Research", ""}}, {"Data-Bot"}},
      {"bob", {{"rob", ""}, {"Bob Smith", ""}}, {"Bob Smith"}},
      {"lead", {{"Review Lead", ""}, {"Build Lead", ""}}, {"Review Lead", "Build Lead"}},
      {"--", {{"x", ""}}, {}},
      {"--", {{"--", ""}}, {"--"}},
      {"x", {{"---", "x"}}, {"---"}},
      {"anyone", {}, {}},
  };
  for (const auto& c : cases) {
    auto match = match_name_in_candidates(c.asked, c.candidates);
    // Folds both outcomes into one list, so that one name means found and several mean ambiguous.
    // Several names keep the order of the candidates.
    Names got = match.one ? Names{*match.one} : match.several;
    EXPECT_EQ(got, c.expected) << c.asked;
  }
  // The label leaves out a title that only repeats the name, as "BO" does for "bo", and the list
  // is sorted by name whatever order it was given in.
  const std::vector<AgentCandidate> listed{{"zed", ""}, {"amy", "Lead"}, {"bo", "BO"}};
  EXPECT_EQ(join_comma_list(listed), "amy (Lead), bo, zed");
}

class Contacts : public ExecFixture {
 protected:
  // Adds an agent with just the contact fields set. It has no parent and no creation task; tests
  // that need those build the record themselves.
  void add(std::string name, std::vector<std::string> delegates = {}, std::vector<std::string> groups = {},
           AgentState state = AgentState::idle) {
    auto agent = agent_of(std::move(name), state);
    agent.spec.delegates_to = std::move(delegates);
    agent.spec.groups = std::move(groups);
    add_agent(*orch_, std::move(agent));
  }
  // The task starts as running, so it counts as an active turn of its owner unless shape changes
  // that.
  void add_owned(std::string id, std::string owner, std::function<void(TaskRecord&)> shape) {
    auto task = task_of(std::move(id), std::move(owner), TaskState::running);
    shape(task);
    add_task(*orch_, std::move(task));
  }

  void SetUp() override {
    // The base must be set up first, because open_exec relies on what it prepares.
    ExecFixture::SetUp();
    orch_ = open_exec();
    ASSERT_TRUE(orch_);
  }

  std::shared_ptr<Orchestrator> orch_;
};

TEST_F(Contacts, WhoMayReachWhom) {
  add("star", {"*"});
  add("a", {"b"});
  add("b");
  add("c", {}, {"team"});
  add("d", {}, {"team"});
  // "dead" may delegate to everyone and below owns a person's task, so only its terminated state
  // can be the reason for a refusal.
  add("dead", {"*"}, {}, AgentState::terminated);
  auto child = agent_of("child");
  child.spec.parent = "a";
  // Parent and creation task together make "child" an agent created by "a", which opens contact
  // both ways: the creator reaches its child, and the child its parent.
  child.creation_task = "t-a";
  add_agent(*orch_, child);
  auto person = [](TaskRecord& t) { t.person = true; };
  add_owned("t-person", "b", person);
  // This task and the two after it are a person's task with one further mark each, so every mark
  // is shown to close the contact by itself.
  add_owned("t-reply", "b", [](TaskRecord& t) { t.person = true, t.reply = true; });
  add_owned("t-schedule", "b", [](TaskRecord& t) { t.person = true, t.schedule = "s1"; });
  add_owned("t-item", "b", [](TaskRecord& t) { t.person = true, t.item = "i1"; });
  add_owned("t-dead", "dead", person);
  add_owned("t-a", "a", [](TaskRecord&) {});

  // The task is part of each case because reach can depend on it: "b" reaches "c" in "t-person"
  // but not in "t-reply", with the same two agents.
  struct Case {
    std::string from, task, to;
    bool reach;
  };
  const Case cases[] = {
      {"star", "t-a", "b", true},          {"star", "t-a", "star", false},     // never itself
      {"star", "t-a", "dead", false},      {"a", "t-a", "b", true},            // delegate
      {"b", "t-a", "a", false},            {"a", "t-a", "child", true},        // created by a
      {"child", "t-a", "a", true},         {"c", "t-a", "d", true},            // parent; group
      {"b", "t-person", "c", true},        {"b", "t-person", "b", false},      // person task
      {"b", "t-person", "dead", false},    {"b", "t-reply", "c", false},       // a reply
      {"b", "t-schedule", "c", false},     {"b", "t-item", "c", false},        // schedule, item
      {"dead", "t-dead", "a", false},      {"b", "t-missing", "c", false},     //
      {"a", "t-person", "c", false},       // a does not own the person task
  };
  for (const auto& c : cases) {
    EXPECT_EQ(orch_->agents().can_reach(c.from, c.task, c.to), c.reach) << c.from << " -> " << c.to << " in " << c.task;
  }

  EXPECT_TRUE(orch_->agents().group_only_contact("c", "d"));
  // The shared group stays; the added delegation alone ends the group-only contact.
  orch_->agents().change("c", [](AgentRecord& a) { a.spec.delegates_to = {"d"}; });
  EXPECT_FALSE(orch_->agents().group_only_contact("c", "d"));
  // "a" delegates to "b" but shares no group with it, so there is no group contact to begin with.
  EXPECT_FALSE(orch_->agents().group_only_contact("a", "b"));
}

TEST_F(Contacts, TheOriginChainPassesAGroupOnlyContact) {
  add("c", {}, {"team"});
  add("d", {}, {"team"});
  // "e" may delegate to "d" and is in no group, so "e" itself is never the group-only step. A true
  // result has to come from further up the chain.
  add("e", {"d"});
  add_owned("t1", "c", [](TaskRecord&) {});
  add_owned("t2", "e", [](TaskRecord& t) { t.origin = AgentOrigin{"c", "t1"}; });
  EXPECT_FALSE(orch_->agents().origin_chain_has_group_contact(Origin{ExternalOrigin{}}, "d"));
  // The chain breaks at a task that does not exist, which counts as an end without a group
  // contact.
  EXPECT_FALSE(orch_->agents().origin_chain_has_group_contact(Origin{AgentOrigin{"e", "t-missing"}}, "d"));
  // The walk tests "e", goes to "t2", whose origin is "c" in "t1", and finds that "c" reaches "d"
  // through the group only.
  EXPECT_TRUE(orch_->agents().origin_chain_has_group_contact(Origin{AgentOrigin{"e", "t2"}}, "d"));  // through c
  // The task is its own origin. Each step gives "e" again, so the walk runs out of steps and takes
  // the cautious answer, true.
  add_owned("loop", "e", [](TaskRecord& t) { t.origin = AgentOrigin{"e", "loop"}; });
  EXPECT_TRUE(orch_->agents().origin_chain_has_group_contact(Origin{AgentOrigin{"e", "loop"}}, "d"));  // no end
}

TEST_F(Contacts, NamesResolveAmongReachableOrListedAgents) {
  add("a", {"b"});
  add("b");
  add("c");
  add_owned("t-a", "a", [](TaskRecord&) {});
  // Blanks around the asked name are ignored.
  EXPECT_EQ(orch_->agents().resolve_reachable("a", "t-a", " b "), "b");
  // "c" exists but is not allowed, so the refusal names it. The unknown "zed" below gets the other
  // message, and that one lists only "b", so it does not reveal "c".
  EXPECT_EQ(orch_->agents().resolve_reachable("a", "t-a", "c"),
            std::unexpected(std::string("you may not reach `c`; you may reach: b")));
  EXPECT_EQ(orch_->agents().resolve_reachable("a", "t-a", "zed"),
            std::unexpected(std::string("no agent you can reach is called `zed`. Agents: b")));
  const std::vector<std::string> listed{"b", "c"};
  // "a" cannot reach "c" by the contact rules, yet the name resolves: for resolve_listed the list
  // alone decides.
  EXPECT_EQ(orch_->agents().resolve_listed("a", listed, "c"), "c");
  // first(1) cuts the list to "b", and the same name is now refused.
  EXPECT_EQ(orch_->agents().resolve_listed("a", std::span<const std::string>(listed).first(1), "c"),
            std::unexpected(std::string("you may not reach `c`; you may reach: b")));
  EXPECT_FALSE(orch_->agents().allows_mutation("a"));
  orch_->agents().change("a", [](AgentRecord& a) { a.spec.allow_mutate = true; });
  EXPECT_TRUE(orch_->agents().allows_mutation("a"));
  EXPECT_FALSE(orch_->agents().allows_mutation("missing"));
}

TEST_F(Contacts, ACreatingTurnsRootLimitAndModel) {
  auto a = agent_of("a");
  a.model = "record:model";
  add_agent(*orch_, a);
  add_owned("root", "a", [](TaskRecord&) {});
  // "t1" comes from "root", so the two tasks have separate budgets and both take part in the
  // limit.
  add_owned("t1", "a", [](TaskRecord& t) { t.origin = AgentOrigin{"a", "root"}; });
  auto made = agent_of("made");
  // One agent is already recorded under this root, which is the 1 expected as created below.
  made.creation_root = "root";
  add_agent(*orch_, made);

  struct Case {
    std::optional<std::uint32_t> root_limit, task_limit;
    std::uint32_t expected;
  };
  // With no budgets the ceiling of 8 applies, and a budget of 20 cannot raise it. In the last row
  // the calling task is the tighter one: the least of 20, 5 and 8 is 5.
  const Case limits[] = {{std::nullopt, std::nullopt, 8}, {std::nullopt, 20, 8}, {3, 20, 3}, {20, 5, 5}};
  for (const auto& c : limits) {
    orch_->tasks().change("root", [&](TaskRecord& t) { t.budget.max_delegations = c.root_limit; });
    orch_->tasks().change("t1", [&](TaskRecord& t) { t.budget.max_delegations = c.task_limit; });
    auto turn = orch_->agents().creation_context("a", "t1");
    ASSERT_TRUE(turn) << turn.error().full_text();
    EXPECT_EQ(turn->root, "root");
    EXPECT_EQ(turn->limit, c.expected);
    EXPECT_EQ(turn->created, 1u);
    EXPECT_EQ(turn->model, "record:model");
  }

  // The model: the run's, else the source's for the agent's token, else the spec's.
  orch_->agents().change("a", [](AgentRecord& r) { r.spec.model = "spec:model"; });
  // From here each step adds a model source of higher rank and leaves the lower ones set, so every
  // new answer shows that the higher one wins.
  EXPECT_EQ(orch_->agents().creation_context("a", "t1")->model, "spec:model");
  models_->set_token_model(7, "source:model");
  // The model set for token 7 has no effect until the agent holds that token.
  StateAccess::state(*orch_)->agents.at("a").source_token = 7;
  EXPECT_EQ(orch_->agents().creation_context("a", "t1")->model, "source:model");
  StateAccess::state(*orch_)->tasks.at("t1").run_model = "run:model";
  EXPECT_EQ(orch_->agents().creation_context("a", "t1")->model, "run:model");

  EXPECT_EQ(orch_->agents().creation_context("x", "t1").error().message, "no agent named `x`");
  EXPECT_EQ(orch_->agents().creation_context("a", "t-x").error().message, "no task `t-x`");
  // The stop is requested while "t1" is running. From then on the turn may not create agents, even
  // though it was allowed to a moment before.
  orch_->tasks().run_stop("t1", StopReason::cancelled());
  EXPECT_EQ(orch_->agents().creation_context("a", "t1").error().message,
            "the creating turn is no longer active");
  // Here the state is the reason for the refusal: the task is done, with no stop requested.
  add_owned("t2", "a", [](TaskRecord& t) { t.state = TaskState::done; });
  EXPECT_EQ(orch_->agents().creation_context("a", "t2").error().message,
            "the creating turn is no longer active");
  // Both tasks are running and owned by "a", so the check for an active turn passes and the
  // refusal comes from the search for the root.
  add_owned("c1", "a", [](TaskRecord& t) { t.continues = "c2"; });
  add_owned("c2", "a", [](TaskRecord& t) { t.continues = "c1"; });
  EXPECT_EQ(orch_->agents().creation_context("a", "c1").error().message, "cyclic conversation origin");
}

}  // namespace
}  // namespace qiv::orchestrate
